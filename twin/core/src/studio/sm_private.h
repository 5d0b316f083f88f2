// The studio model's state shared by its sm_ files (and the tests that look inside): settings,
// the snapshot copy, the program record, the generator report, the outline's per-line arrays,
// the manual-control record, the recovery's next action and the run history.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "studio/studio.h"

// ---- settings and snapshot ---------------------------------------------------------------------------

struct sm_settings_state_t {
    int32_t level;   // 0 Demo … 4 Researcher
    int32_t look;    // 0 system, 1 light, 2 dark
    bool shop;
    int32_t rev;
    bool selftest;
    char model[48];
};
extern sm_settings_state_t sm_set;
// Writes the three settings and saves them as the operator's change; nothing in the self-test.
void sm_settings_save(void);
// The top bar's machine name (the registry's current machine, else the model) and level label.
void sm_top_bar_names(void);

struct sm_snap_state_t {
    bridge_state_t snap;
    bool have;
};
extern sm_snap_state_t sm_snap;

// ---- program record ------------------------------------------------------------------------------------

struct program_text_t {
    char *text;
    char **line_starts;
    int32_t line_count;
    int32_t comment_line;   // -1 after every load
    char comment[160];
};
extern program_text_t sm_prog;

struct gops_op_t {
    char name[16];
    int32_t first, last;
    int32_t layer0, layer_count;
    int32_t pass0, pass_count;
};
struct gops_layer_t {
    float z;
    int32_t first, last;
};
struct gops_pass_t {
    int32_t colour;   // 2 roughing, 3 floor or surface, 4 walls, 0 other
    int32_t label;    // 1 roughing, 2 walls, 3 floor, 0 none
    int32_t first, last;
};
struct gops_t {
    uint64_t text_hash;
    gops_op_t *ops;
    int32_t op_count;
    gops_layer_t *layers;
    int32_t layer_count;
    gops_pass_t *passes;
    int32_t pass_count;
};
extern gops_t sm_gops;
// The report describes the loaded program: it has lines and the report's hash is its text's.
bool gops_matches(void);

// The snapshot update's distance-to-go reader: the lines before the executing one, read once.
struct sm_dtg_state_t {
    int32_t next;   // next program line to read (1-based); lines before it are read
    bool inch, incremental;
    int32_t motion;
    double pos[3];
    bool known[3];
};
extern sm_dtg_state_t sm_dtg;
void sm_dtg_clear(void);

// ---- outline ------------------------------------------------------------------------------------------

struct outline_section_t {
    int32_t first, last;
    int32_t layer0, layer_count;
    int32_t kind;   // 0 operation, 1 start, 2 end, 3 whole program
    char label[120];
    char op[16];
    int32_t ordinal;
    int32_t gen_first, gen_rough_last, gen_last;
    int32_t pass_label;
    int32_t colour;
    bool by_pass;
};
struct outline_layer_t {
    int32_t first, last;
    char z[24];
};
struct outline_state_t {
    outline_section_t *sections;
    int32_t section_count, section_cap;
    outline_layer_t *layers;
    int32_t layer_count, layer_cap;
    float *done_times;     // [lines + 1], null when none
    float *run_times;
    float *plan_times;
    int32_t *sample_lines;
    float *sample_times;
    int32_t sample_count;
    double done_total;
    int32_t run_line;
    int32_t stop_line;
    int32_t rev;
    uint32_t rows_key;
    bool from_generator;
    uint8_t *pass_kinds;
    int32_t pass_kinds_rev;
};
extern outline_state_t sm_outl;

void outline_parse(void);            // rebuilds the outline from the program record
void outline_plan_times(void);       // plan_times from the kept samples
char *outline_where(int32_t line, char *buf, size_t size);
bool outline_layer_of(int32_t line, int32_t *layer, int32_t *count);
void outline_rows(void);

// ---- neighbours of the snapshot update ------------------------------------------------------------------

struct sm_manual_t {
    int32_t step, feed, mpg_axis, mpg_factor;
    double rpm;
    int32_t ov_feed, ov_spindle;
    bool live, jog_ok, mpg_live;
    int32_t held_axis;
    int32_t mpg_lost, ov_burst_max;
};
const sm_manual_t *sm_manual(void);
double sm_tick(double now);

extern int32_t sm_next_act;     // the pending recovery action: 0 none, 1-8
int32_t sm_next_action(void);
void sm_advise(sm_machine_bar_t *bar);

struct sm_run_t {
    char name[96];
    double started_utc, started_t, duration;
    int32_t end;
    bool check;
    char msg[240];
};
struct sm_runs_state_t {
    sm_run_t runs[64];
    int32_t count;
    int32_t rev;
};
extern sm_runs_state_t sm_hist;
void sm_runs_update(const bridge_state_t *s);

struct fits_request_t {
    bool waiting, asked;
    double asked_at;
    char name[256];
};
extern fits_request_t sm_fits;

char *tool_short(const char *spec, char *out, size_t size);
void sm_info_update(const bridge_state_t *s, int level);
void sd_update(const bridge_state_t *s);

// ---- texts ------------------------------------------------------------------------------------------------

// Copy and append cut before the first character that does not fit whole; always terminated.
char *sm_copy(char *dst, size_t size, const char *src);
char *sm_append(char *dst, size_t size, const char *src);
char *sm_copyn(char *dst, size_t size, const char *src, size_t len);   // the first len bytes of src
// A (translated) format through the positional formatter, then cut as sm_copy does.
char *sm_fmt(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *sm_vfmt(char *dst, size_t size, const char *fmt, va_list ap);
template <size_t N> inline char *sm_copy(char (&dst)[N], const char *src) { return sm_copy(dst, N, src); }

// Ring results, valid for seven more calls of the same kind.
const char *grouped(int64_t value);           // 12 345 with U+2009 from four digits on
const char *group_num(double value);          // rounded whole number, grouped
const char *minsec(double seconds);           // "m:ss" of the rounded seconds
