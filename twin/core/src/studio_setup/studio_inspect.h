// The inspection model: what of the program's CAM job the touch probe can measure and why not,
// the touches planned for it, the readiness lines, a measurement started through the window's
// tool runner, and its answer worded as rows, verdicts, deviations and a likely cause.
// Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge_state_t;

struct sin_item_t {
    int32_t feature;     // 1-based feature of the CAM job
    char title[160];
    char checks[300];
    char why[300];       // "not measured: …", else empty
    uint8_t on;
};

struct sin_line_t {
    int32_t state;       // 0 fine, 1 a note, 2 blocks measuring
    char text[300];
    char hint[200];
};

struct sin_row_t {
    char label[200];
    char design[64];
    char tol[96];
    char measured[80];
    char deviation[80];
    char twin[80];
    char verdict[160];
    int32_t sign;        // 1 within, -1 out, 0 anything else
    char why[400];
};

struct sin_mark_t {
    int32_t kind;        // 0 no outline, 1 circle, 2 rectangle
    double x, y, w, h;
    int32_t state;       // -1 a check is out, 1 all within, 0 otherwise
    char label[120];
};

struct sin_view_t {
    uint8_t has_job;
    uint8_t shadow;
    char program[200];
    char heading[300];
    int32_t n_items;
    sin_item_t items[24];
    int32_t tol_class;    // 0 f, 1 m, 2 c, 3 v
    int32_t form_class;   // 0 none, 1 H, 2 K, 3 L
    char form_line[300];
    int32_t n_lines;
    sin_line_t lines[6];
    char touches_line[200];
    int32_t n_touches;
    int32_t n_side;
    int32_t n_down;
    float touch_at[400][3];
    uint8_t touch_down[400];
    char side_line[160];
    char down_line[160];
    uint8_t planning;
    uint8_t ready;
    char why[600];
    int32_t state;        // 0 idle, 1 measuring, 2 results shown
    char progress[300];
    char summary[200];
    int32_t n_ok, n_out, n_not_judged;
    char ok_text[80], out_text[80], not_judged_text[80];
    int32_t n_out_lines;
    char out_lines[6][300];
    char out_measured[6][48];
    char cause[1000];
    int32_t n_rows;
    sin_row_t rows[96];
    int32_t n_marks;
    sin_mark_t marks[24];
    char run_error[600];
    int32_t rev;
    // working state, kept across the self-test's save and restore
    uint8_t shown;
    const bridge_state_t *snapshot;
    uint8_t was_running;
    uint8_t cut_known;
    char cut_program[256];
    double cut_zero[3];
    uint32_t plan_hash;
    uint32_t planned_hash;
    double hash_changed_at;
    uint8_t plan_busy;
    uint8_t plan_ready;
    uint8_t zero_known;
    double zero_mpos[3];
    char *plan_text;
    char plan_error[600];
    int32_t off[64];
    int32_t n_off;
    uint8_t init_done;
    uint8_t run_busy;
    double started_at;
    char *result_text;
    uint32_t look_hash;
};

const sin_view_t *sin_view(void);
const char *sin_plan_json(void);
const char *sin_text(int i);
const char *sin_class_name(unsigned cls, int form);
void sin_class(unsigned cls, unsigned form);
void sin_item_on(int index, int on);
void sin_shown(int on);
void sin_update(const bridge_state_t *s);
int sin_start(int again);
void sin_cancel(void);
const char *sin_test_reasons(void);

// The results table as tab-separated lines for the clipboard; the caller frees it. Null
// without rows.
char *sin_table_text(void);
// Self-test: reads an answer into the record, keeping a copy of it the first time; null puts
// the copy back.
void sin_test_result(const char *answer);
// The count the studio model's "Inspection results" command asks for.
int sin_rows(void);
