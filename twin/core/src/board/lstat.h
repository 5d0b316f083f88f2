// Per-line run statistics and breakpoints: what the scheduler, the board, the workpiece and the
// machine tell them about a program's run, line by line, and the pauses they raise on it.
#pragma once

#include <cstddef>
#include <cstdint>

// A block the planner took for a line, speeds in mm/min.
struct lstat_blk {
    float feed;           // programmed, limited to the block's maximum, scaled by the override
    float nominal;        // programmed
    float max_speed, axis_rate, junction_speed;
    float accel;          // mm/s^2
    float length;         // mm
    uint8_t rapid, curved;
    float dir[3];         // unit direction at its start
};

// One file line's figures.
struct lstat_line_t {
    uint64_t t, move;              // ticks charged, of them while a block of the line moved
    double mm;
    float f_prog, f_nominal, f_reach, f_max, f_axis, dv_ms;
    uint16_t min_override;
    uint32_t blocks;
    uint8_t kind;                  // 1 rapid, 2 feed, 4 arc
    uint16_t min_queue;
    bool starved;
    uint16_t rx_lines;
    uint16_t events;               // LSTAT_EV_* bits
    float force_n, chip_mm, margin, load_pct, deflection_mm, ae_mm, ap_mm, power_w;
    float best_s, best_alim_mm, rpm, s, ferr_mm, near_mm;
    double removed_mm3, ae_sum, cut_mm, air_mm;
};

enum {
    LSTAT_EV_RAPID_CUT = 1, LSTAT_EV_STOPPED_CUT = 2, LSTAT_EV_COLLISION = 4, LSTAT_EV_NEAR_MISS = 8,
    LSTAT_EV_ALARM = 16, LSTAT_EV_HOLD = 32, LSTAT_EV_CHATTER = 64, LSTAT_EV_UNDERRUN = 128
};

struct lstat_totals_t {
    int32_t prog, max_line;
    bool running;
    uint64_t total, start, other, lines;   // ticks
    double removed_mm3;
    int32_t lines_timed;
    uint8_t complete;
};

// What the statistics ask of the layers above the board; a null entry reads as "not known".
struct lstat_hooks {
    bool (*all_sent)(void);   // the job has sent every line
};
extern lstat_hooks lstat_hook;

// A program run's statistics: its program id (1-2047) and highest source line; the end once,
// complete when the program ran to its end. A failed allocation leaves no statistics.
void lstat_begin(uint32_t prog_id, int32_t last_line);
void lstat_end(int complete);

void lstat_fg_poll(void);   // after a foreground turn, while the breakpoints ask for it
void lstat_parser(int32_t tag);
void lstat_exec(int32_t tag);   // a breakpoint on the line may set the scheduler's hold
void lstat_rate(float feed);
void lstat_idle(void);
void lstat_block(int32_t tag, const lstat_blk *b);
void lstat_trimmed(int32_t tag, double value);
void lstat_sync(double value);
void lstat_plan_reset(double value);

// A cut chunk: per line tag its removed volume (mm3) and path length (mm), the cut record (null
// when nothing was removed), rapid, spindle standing, chatter checks pending.
struct stock_cut_t;
void lstat_chunk(const uint32_t *tags, const double *mm3, const double *mm, int n, const stock_cut_t *cut, bool rapid,
                 bool standing, bool pending);
// A chunk's chatter check collected later: per line tag its removed volume, the record with its
// margin, whether to take the margin into the lines; nulls only test the margin breakpoint.
void lstat_chunk_margin(const uint32_t *tags, const double *mm3, int n, const stock_cut_t *cut, bool assign);

// A collision ("part/item") and a near miss's clearance (mm) for the line being executed.
void lstat_collision(const char *name);
void lstat_near(double mm);

bool lstat_running(void);
bool lstat_have(void);
uint32_t lstat_version(void);
uint32_t lstat_current(void);
uint64_t lstat_blocks_started(void);
const lstat_line_t *lstat_line(int32_t line);
int32_t lstat_max_line(void);
int lstat_limit(const lstat_line_t *l);
const char *lstat_limit_text(int kind);
const char *lstat_limit_en(int kind);
const char *lstat_limit_name(int kind);
void lstat_totals(lstat_totals_t *out);
struct jb_buf;
void lstat_json(jb_buf *jb, const char *sort, int32_t offset, int32_t limit, int32_t from, int32_t to);
bool lstat_last_dir(float out[3]);
uint32_t lstat_planned_tag(int k);

// ---- breakpoints ----------------------------------------------------------------------------

struct lstat_break_t {
    int32_t lines[64];
    int32_t count;
    double force_n, load_pct, ferr_mm, margin, near_mm;   // 0 = off
    uint8_t cut, rapid_cut, collision, alarm, state;
    uint32_t modal;   // groups watched, lstat_modal_bit
};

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

struct json_node;
int lstat_break_parse(json_node *spec, lstat_break_t *out, char *msg, size_t size);
void lstat_break_set(const lstat_break_t *spec);   // null disarms
bool lstat_break_armed(void);
const lstat_break_t *lstat_break_spec(void);
const lstat_stop_t *lstat_break_last(void);
void lstat_break_clear(void);
uint32_t lstat_break_count(void);   // pauses fired since the process began
void lstat_break_json(jb_buf *jb, const lstat_stop_t *stop);
uint32_t lstat_modal_bit(const char *name);
