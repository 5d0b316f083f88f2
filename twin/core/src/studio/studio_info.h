// The studio model's outline of the program, the alarm advice and the restart from a line, the
// machine information texts and the electrical diagram model. Window thread only; the records
// are static in the model and the getters return stable pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bridge.h"
#include "studio/sgn.h"

struct json_node;

// ---- program outline -------------------------------------------------------------------------------

struct sm_outline_row_t {
    int32_t kind;   // 1 a section, 2 one or more layers
    int32_t first, last;
    char label[160];
    char lines[48];
    char time[40];
    int32_t state;   // 0 ahead, 1 executing, 2 behind, 3 stopped here, 4 marked in a layer row below
};

struct sm_outline_t {
    int32_t rev;
    int32_t row_count;
    sm_outline_row_t rows[40];
    int32_t marked;   // -1 none
    char machine_time[64];
    char part_title[32];
    char program_title[32];
    char part_times[40];
    char program_times[40];
};

struct sm_legend_row_t {
    int32_t colour;   // 1 rapids, 2 roughing or cutting, 3 finishing, 4 walls
    char label[120];
    char time[16];
};

const sm_outline_t *sm_outline(void);
bool sm_layer_at(int32_t line, int32_t *layer, int32_t *count, int32_t *first, int32_t *last);
int sm_path_legend(sm_legend_row_t *rows, int n);
const char *sm_path_legend_title(void);
const uint8_t *sm_pass_kinds(int32_t *count, int32_t *rev);
const char *sm_test_cam_sections(void);
char *outline_where_z(int32_t line, bool with_z, char *buf, size_t size);

// ---- alarm advice, recovery steps and restart from a line ------------------------------------------

struct sm_recovery_step_t {
    char name[96];
    char action_text[64];
    char detail[200];
    char key[16];
    bool is_action;
};

struct sm_recovery_t {
    int32_t n_steps;
    int32_t current;
    char title[160];
    char cause[400];
    sm_recovery_step_t steps[6];
};

struct sm_restart_view_t {
    int32_t rev;
    bool waiting;
    bool trying;
    int32_t asked_line;
    int32_t start_line;
    const char *program;
    char note[1200];
    char result[480];
    char preview_label[80];
    char advice[300];
    char try_label[60];
    char close_label[40];
    char status[200];
    char *owned;
};

const sm_recovery_t *sm_recovery(void);
void sm_fault_injected(const char *name);
void sm_reset_noted(void);   // command 3 notes the alarm it reset at
int32_t sm_restart_line(void);
const char *sm_restart_text(void);
void sm_restart_preview(int32_t line);
void sm_restart_take(void);
bool sm_restart_try(void);
void sm_restart_done(uintptr_t value, const char *result, const char *error);   // the try's completion
const sm_restart_view_t *sm_restart_view(void);

// The background tool runner's calls the restart uses, reached through sm_runner (the runner's own
// by default) so that a test can stand in for the runner.
struct sm_runner_t {
    bool (*start)(const char *name, const char *args_json, sgn_done_fn done, uintptr_t value);
    bool (*busy)(void);
};
extern sm_runner_t sm_runner;

// The CAM job page's one-line report of a simulation result's "structuredContent". The page sits
// above this layer, so the program's wiring hands its report function down; null gives no report.
extern bool (*sm_sim_report)(json_node *content, char *buf, size_t size);

// ---- machine information ---------------------------------------------------------------------------

struct sm_info_t {
    int32_t rev;
    char power[700];
    bool power_warn;
    char drives[1400];
    char spindle[600];
    bool spindle_warn;
    char cut[1600];
    bool cut_warn;
    char warnings[3000];
    char program[1400];
    char check[3200];
    bool check_bad;
    char tool[1400];
    bool macro_failed;
    char position[700];
    char model[300];
    char example[3000];
    int32_t step_state[7];   // 0 done, 1 current, 3 current with a problem, 4 to do
    int32_t step;            // -1 all done, 7 while a program runs
    char hint[500];
};

struct sm_tool_row_t {
    int32_t number;
    char spec[64];
    char name[160];
    bool current;
};

const sm_info_t *sm_info(void);
const char *sm_tool_label(const char *spec);
int sm_tool_table(sm_tool_row_t *rows, int n);
const char *sm_step_name(int k);
const char *sm_model_text(const char *renderer, int64_t triangles, const char *why, const int32_t ports[3],
                          const char *shadow, const char *replay);

// ---- electrical diagram ----------------------------------------------------------------------------

struct sd_part_t {
    char label[64];
    char value[96];
    int32_t state;   // 0 normal, 1 attention, 2 busy, 3 fault, 4 off
    bool present;
};

struct sd_led_t {
    char label[48];
    bool lit;
    int32_t kind;   // 0 limit switch, 1 tool setter, 2 E-stop, 3 drive alarm
};

int sd_rev(void);
const sd_part_t *sd_part(int i);
const char *sd_details(int i);
int sd_leds(const sd_led_t **out);
int sd_wires(void);
const char *sd_wire_label(int i);
const char *sd_wire_id(int i);
int sd_wire_mode(int i);
const char *sd_mode_name(int m);
void sd_fault(int wire, int mode);
bool sd_drive_alarm_ok(int axis);
void sd_drive_alarm(int axis);
void sd_on_log(void (*fn)(const char *line));
