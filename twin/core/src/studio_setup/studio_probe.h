// The probing model: the touch-probe cycle chosen with its fields, the readiness checks kept
// fresh by dry runs of the tool "probe_cycle", a cycle started through the window's tool runner,
// its result in words, and the G10 L2 line that makes the feature found the work zero.
// Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge_state_t;

struct spr_field_t {
    char text[32];
    bool shown;
    bool bad;
    char reason[160];
};

struct spr_check_t {
    int level;   // 0 fine, 1 note, 2 blocks
    char text[200];
    char detail[120];
};

struct spr_row_t {
    char label[64];
    char machine[48];
    char work[48];
    bool measure;
};

struct spr_panel_t {
    int rev;
    bool has_probe;
    char probe_title[96];
    int cal_state;   // -1 no probe, 0 calibrated for this ball, 1 not calibrated
    char cal_word[64];
    char cal_line[300];
    bool not_shadow, shadow;
    int cycle, side, corner;
    bool inside;
    int points;
    bool at_given;
    spr_field_t fields[6];
    char note[96];
    int n_checks;
    spr_check_t checks[8];
    bool ready;
    char why[240];
    char touch_line[300];
    int stage;   // 0 settings, 1 running, 2 result, 3 failed
    char progress[200];
    char result_title[200], result_when[96], col_machine[40], col_work[40];
    int n_rows;
    spr_row_t rows[6];
    char comp_line[400];
    int n_touches;
    char touches[25][128];
    char turn_note[300], fail_text[600];
    bool can_zero, is_cal, cal_kept;
    char cal_note[300];
    char zero_question[96], zero_what[300];
    bool axis_found[3], axis_on[3];
    char axis_lines[3][80];
    char zero_line[160], zero_help[300], zero_button[80];
    bool zero_ready;
    void (*on_log)(const char *line);
    double values[6];
    // kept state
    char tool_spec[64];
    char state_name[12];
    bool idle, homed, example_busy, spinning, probe_triggered, have_state, dirty;
    int wcs;
    double g92[3], tlo;
    int result_cycle;
    double started_at, started_utc, took;
    char *result_json;
    char program[6000];
    double found[3];
    char card_key[512];
};

struct spr_dry_t {
    uint32_t sig, asked_sig, answered_sig;
    double sig_changed_at, visible_at;
    bool running, start_after;
    char *answer;
    char error[400];
    char program[6000];
    int answered;
    char state_key[400];
    spr_check_t cached_checks[8];
    int cached_n, cached_for, cached_loc;
};

struct spr_answer_t {
    char cal_id[32];
    char set_word[3][32];
    int set_p;
};

void spr_set_cycle(int c);
void spr_set_side(int s);
void spr_set_corner(int c);
void spr_set_inside(bool b);
void spr_set_points(bool more);
void spr_set_at_given(bool b);
void spr_set_field(int i, const char *text);

spr_panel_t *spr_panel(void);
void spr_update(const bridge_state_t *s);
void spr_visible(bool shown);
bool spr_start(void);
void spr_again(void);
const char *spr_zero(void);
void spr_zero_check(int axis, bool on);
bool spr_zero_apply(void);
void spr_cal_keep(void);
void spr_cal_drop(void);
const char *spr_plan(int *answered);
const char *spr_program(void);
bool spr_dry_fresh(void);
bool spr_tools_wanted(void);
void spr_on_log(void (*fn)(const char *line));

const char *spr_cycle_name(int c);
const char *spr_side_name(int s);
const char *spr_corner_name(int c);
const char *spr_points_name(bool more);
const char *spr_label(int i);

const char *spr_test_checks(const char *json);
const char *spr_test_cal_ball(void);
