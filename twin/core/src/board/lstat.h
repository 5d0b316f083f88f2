// Per-line run statistics: what the scheduler and the board tell them.
#pragma once

#include <cstdint>

// A block the planner took for a line, speeds in mm/min.
struct lstat_blk {
    float feed;           // programmed, limited to the block's maximum, scaled by the override
    float nominal;        // programmed
    float max_speed, axis_rate, junction_speed;
    float accel;          // mm/s^2
    float length;         // mm
    uint8_t rapid, curved;
};

// A program run's statistics: its program id (1-2047) and highest source line; the end once,
// complete when the program ran to its end. Stand-ins until the statistics are built.
void lstat_begin(uint32_t prog_id, int32_t last_line);
void lstat_end(int complete);

void lstat_fg_poll(void);   // after a foreground turn, while the statistics ask for it
void lstat_parser(int32_t tag);
void lstat_exec(int32_t tag);   // a breakpoint on the line may set the scheduler's hold
void lstat_rate(float feed);
void lstat_idle(void);
void lstat_block(int32_t tag, const lstat_blk *b);
void lstat_trimmed(int32_t tag, double value);
void lstat_sync(double value);
void lstat_plan_reset(double value);

// A cut chunk: per line tag its removed volume (mm3) and path length (mm), the cut record (null
// when nothing was removed), rapid, spindle standing, chatter checks pending. Stand-ins until
// the statistics keep cutting: the chunk is dropped and the statistics are never running.
struct stock_cut_t;
void lstat_chunk(const uint32_t *tags, const double *mm3, const double *mm, int n, const stock_cut_t *cut, bool rapid,
                 bool standing, bool pending);
bool lstat_running(void);
// A chunk's chatter check collected later: per line tag its removed volume, the record with its
// margin, whether to spread the margin over the lines; nulls only test the margin breakpoint.
// Stand-in until the statistics keep margins: nothing is kept.
void lstat_chunk_margin(const uint32_t *tags, const double *mm3, int n, const stock_cut_t *cut, bool assign);

// A collision ("part/item") and a near miss's clearance (mm) for the line being executed.
// Stand-ins until the statistics keep them: nothing is kept and no breakpoint stops the run.
void lstat_collision(const char *name);
void lstat_near(double mm);

// The last fired pause; fired 0 when none.
struct lstat_stop_t {
    uint8_t fired;
    uint64_t t;             // tick of firing
    int32_t line;
    char kind[16];
    double value;
    char text[160];         // English
    char text_loc[400];     // in the user's language
};

bool lstat_break_armed(void);
const lstat_stop_t *lstat_break_last(void);
uint32_t lstat_break_count(void);   // pauses fired since the process began
