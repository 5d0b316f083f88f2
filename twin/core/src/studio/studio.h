// The studio model: the main window's toolkit-free model. Its command table with every command's
// live label, tooltip, shown, enabled and checked state; the user level, appearance and shop
// mode; the copy of the twin's latest snapshot and the records the top bar, the machine bar and
// the right column draw; the loaded program line by line. Window thread only; texts live in the
// model's static buffers until the next call that writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bridge.h"

struct bridge_profile_t;

// ---- command table --------------------------------------------------------------------------------

typedef uint32_t sm_cmd_t;   // 0-162, the row of the table; menu id 6100 + index, hit id = index
enum { SM_CMD_COUNT = 163 };

struct sm_cmd_info_t {
    const char *id;      // "machine.power"; empty for the reserved row 157
    const char *kind;    // the control it is shown as, and its label's translation context
    const char *label;   // English
    const char *key;     // shortcut as shown, "" when none
    const char *menu;    // menu key, "" when none
    char radio;          // radio group letter, 0 when none
};

// Reaches the pages above this layer; filled in the program's wiring. An unset entry counts as
// "none".
struct sm_hooks_t {
    int (*inspect_rows)(void);   // rows of the inspection results view
};
extern sm_hooks_t sm_hook;

const sm_cmd_info_t *sm_cmd_info(sm_cmd_t cmd);   // null above 162
sm_cmd_t sm_cmd_find(const char *id);             // 163 when none
const char *sm_menu_title(const char *key);       // the key itself when unknown
const char *sm_cmd_label(sm_cmd_t cmd);
const char *sm_text(const char *context, const char *text);
const char *sm_cmd_tip(sm_cmd_t cmd);
const char *sm_tip(const char *part);
const char *sm_workspace_name(int ws);
const char *sm_level_name(int level);
int sm_level(void);
int sm_look(void);
bool sm_shop(void);
int sm_settings_rev(void);
const char *sm_app_title(void);
bool sm_kernel(void);
const char *sm_settings_imported_text(const char *folder);

bool sm_workspace_shown(int ws);
bool sm_is_view_cmd(sm_cmd_t cmd);
bool sm_cmd_shown(sm_cmd_t cmd);
bool sm_cmd_enabled(sm_cmd_t cmd);
bool sm_cmd_checked(sm_cmd_t cmd);

void sm_init(const char *model_name, bool selftest);
bool sm_run(sm_cmd_t cmd);   // runs a command; false when it did not run
void sm_settings_reload(void);

// ---- snapshot and bar records ----------------------------------------------------------------------

struct sm_top_bar_t {
    int32_t rev;
    char machine[96];
    int32_t state_kind;   // 0 empty, 1 idle, 2 moving, 3 held, 4 alarm, 5 off, 6 other
    char state[48];
    bool running;
    char ai[64];
    char level[48];
};

struct sm_machine_bar_t {
    int32_t rev;
    int32_t clock_rev;
    int32_t state_kind;
    char state[48];
    char program[200];
    char progress[200];
    char where[160];
    double fraction;
    int32_t line;
    int32_t advice_level;
    char advice[600];
    char next_action[64];
    char sim_time[64];
    char speed[64];
    int32_t key_single_block;
    int32_t key_cycle_start;
    int32_t key_feed_hold;
    int32_t key_stop;
    bool estop_pressed;
    char part_name[120];
    char part_line[160];
    char part_percent[16];
    char part_time[96];
    char alarm_line[200];
    char next_step[200];
    char clock[64];
    char clock_label[24];
    bool lite;
    bool slow;
    bool to_end;
    char slow_text[400];
};

struct sm_gauge_t {
    double value;
    double max;
    double target;   // -1 none
    double warn;     // zone starts as fractions of max, 0 none
    double alarm;
    int32_t level;   // 0 or 1 normal, 2 warning, 3 alarm, 4 idle
    char value_text[40];
    char title[80];
    char detail[160];
    char label[40];
    char unit[16];
};

struct sm_bar_t {
    double value;
    double max;
    double warn;
    double alarm;
    int32_t level;   // 1 normal, 2 above warn, 3 above alarm, 4 no value
    char label[80];
    char value_text[40];
    char unit[24];
    bool bands;
    double mark;     // fraction of the width, -1 none
};

struct sm_readouts_t {
    int32_t rev;
    bool controller_on;
    char unit[16];
    char wcs[8];
    char pos[3][3][24];   // per axis: work, machine, actual
    char to_go[3][24];
    uint32_t homed;
    uint32_t untrusted;
    char modal[200];
    char program_modal[160];
    char homing[200];
    sm_gauge_t gauges[3];
    sm_bar_t bars[6];
    int32_t ov_feed;
    int32_t ov_spindle;
    int32_t ov_rapid;
    int32_t spindle_state;   // 0 stopped, 1 turning, 2 at speed
    char spindle[80];
    bool pump;
    bool cw;
    char vfd[96];
    char jog_note[160];
    char last_cut[160];
    char offset[200];
    char workpiece[160];
    char tool[96];
};

void sm_update(const bridge_state_t *snapshot);
const bridge_state_t *sm_state(void);   // null before the first update
const sm_top_bar_t *sm_top_bar(void);
const sm_machine_bar_t *sm_machine_bar(void);
const sm_readouts_t *sm_readouts(void);
const char *sm_state_label(const char *state);
int sm_fault_label(char *buf, size_t size);
int32_t sm_stop_line(void);
char *sm_where_short(char *buf, size_t size);
char *sm_events_text(unsigned bits, char *buf, size_t size);
uint64_t text_sum(const char *text);
const char *op_label(const char *key);

// ---- program record, generator report and per-line times ----------------------------------------------

struct line_words_t {
    bool has_x, has_y, has_z;
    double x, y, z;        // as written, program units
    int32_t motion;        // -1 none, 0-3 G0-G3, 4 probing and cycles, 5 G80
    int32_t distance;      // 90, 91 or 0
    int32_t units;         // 20, 21 or 0
    bool machine_coords;   // G53
    bool unfollowed;       // the axis words are not a plain target
};

void sm_program(const char *name, const char *text);
const char *pline(int32_t index, int32_t *len);   // null outside the program
bool gline_read(int32_t index, line_words_t *out);
int32_t exec_line(void);
void sm_program_ops(const char *result);
void sm_plan(const int32_t *lines, const float *times, int32_t n);
void sm_profile(const bridge_profile_t *profile);
double sm_gen_lines_time(int32_t first, int32_t last);

// ---- command execution, manual control, recent programs and runs ---------------------------------------

struct json_node;
struct sm_run_t;

bool sm_start_waits(void);   // a fits refinement is pending and no program runs
void sm_on_log(void (*fn)(const char *line));   // console notes; null clears

bool sm_jog_press(int direction, bool held);   // 0 X−, 1 X+, 2 Y−, 3 Y+, 4 Z−, 5 Z+
void sm_jog_release(void);
void sm_knob_turn(int knob, int percent);      // 0 feed, 1 spindle
void sm_mpg_turn(int detents);
bool sm_rpm_editable(void);
bool sm_rpm_turning(void);
const char *sm_rpm_text(int kind);
bool sm_rpm_read(const char *text, double *value, char *msg, size_t size);
bool sm_rpm_apply(double rpm);

int sm_recent(const char **paths, int n);
void sm_recent_add(const char *path);
void sm_recent_remove(const char *path);
void sm_recent_clear(void);
bool sm_open_file(const char *path, char *err, size_t size);
int sm_examples(int max, char (*ids)[32], char (*labels)[200]);
void sm_example_load(const char *id);
int sm_runs(const sm_run_t **runs);
int sm_runs_rev(void);
const char *sm_run_end_text(int kind);
bool job_fits(json_node *features);
void fits_ask(void);
void fits_done(uintptr_t user, const char *result, const char *error);
const char *sm_keys_text(void);
void sm_seek(double t);

char *tool_brief(const char *spec, char *out);   // out: 160 bytes
const char *sm_tool_name(const char *spec);
const char *sm_test_tool_brief(void);
