// The CAM job page's model: the one job being edited (operations, set-ups, a nest), its JSON
// both ways, its kept versions and undo. Used on the window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge_state_t;
struct json_node;

enum { SCM_OPS = 64, SCM_SETUPS = 8, SCM_PARTS = 16, SCM_SHAPES = 256, SCM_ROWS = 360, SCM_FIELDS = 24 };
enum { SCM_UNDO = 8 };

struct scm_host_t {
    void (*say)(const char *line);
    const char *author;
};

struct scm_op_t {
    int32_t kind;          // 0 pocket .. 8 thread, 9 a feature kept whole
    int32_t kept;          // kind 9: its kept text
    char keyword[24];
    uint8_t has_tool, tool_is_text;
    int32_t kept_values;   // the kept members stored beside it, 0 none
    char geometry[96];
    double depth, offset;
    double x, y, height;
    double x0, y0, x1, y1;
    double width, d, peck;
    char fit[40];
    int32_t side, font, align;
    int32_t shape;         // 0 the library shape, 1 rectangle, 2 circle, 3 polygon
    double cx, cy, r;
    int32_t strategy;      // 0 rings, 1 adaptive, 2 zigzag
    double ae, floor;
    uint8_t rest;
    int32_t tool;
    char text[200];
    char points[600];
    char thread[40];
    uint8_t by_ai;
    int32_t setup;
    int32_t part;
};

struct scm_setup_t {
    char name[96];
    int32_t turn;      // 0 about U, 1 about V, 2 not turned
    int32_t zero;      // 0 front left top, 1 centre of the top
    int32_t fixture;   // 0 not changed, 1 vise .. 6 fixed to the table
};

struct scm_part_t {
    char shape[96];
    char name[64];
    int32_t count;
    int32_t turns;     // bit k allows k × 90°
};

struct scm_nest_t {
    uint8_t on, own_plate;
    double plate[4];
    double depth, gap, margin;
    int32_t tabs, in_holes;
    scm_part_t parts[SCM_PARTS];
    int32_t n_parts;
};

struct scm_job_t {
    scm_op_t ops[SCM_OPS];
    int32_t n_ops;
    scm_setup_t setups[SCM_SETUPS];
    int32_t n_setups;
    scm_nest_t nest;
};

struct scm_shape_t {
    char name[96];
    char author[64];
    int32_t versions;
    double w, h;
};

struct scm_view_t {
    int32_t rev, rows_rev, fields_rev;
    char status[600];
    char error[600];
    char program_name[200];
    char title[328];
    char description[808];
    int32_t results_rev;
    int32_t version_no;
    char changed[96];
    uint8_t ai_unchanged;
    char same[120];
    uint8_t sim_fresh;
    uint8_t can_undo;
    char undo_tip[120];
    uint8_t can_simulate;
    int32_t newest_version;
    int32_t versions_rev, checks_rev;
};

// The shape being added to the library.
struct scm_pending_t {
    uint8_t on;
    int32_t source;   // 0 SVG path data, 1 SVG file, 2 formulas in t, 3 basic shapes, 4 text, 5 points
    char name[96];
    char text[2000];
    char fx[200], fy[200];
    char t_from[64], t_to[64];
    int32_t font;
    double text_height, width, cx, cy;
    uint8_t width_given, center_given;
};

// One row of the job tree, every text already translated and in the user's units.
struct scm_row_t {
    int32_t kind;    // 0 setup .. 12 cut-out
    int32_t depth;
    int32_t index;   // operation, setup, shape or part; -1 none, -2 the shape being added
    char title[160];
    char tag[96];
    int32_t value;
    char line[300];
    uint8_t by_other, bad, ok, open;
    int32_t setup;
    int32_t number;
    int32_t count;
    int32_t check;   // 1 passed, -1 problems, 0 none
    int32_t part;
    uint8_t short_;  // not all wanted copies could be placed
};

// One field of the selected row's form. The window reads only the members up to `mark`; the
// texts point into the record's own buffers and live until the form is rebuilt.
struct scm_field_t {
    int32_t kind;         // 0 choice .. 11 fit row
    const char *key;      // null for notes and boxes
    const char *label;
    const char *value;    // a check box holds "1" or "0"
    const char *unit;
    int32_t n_choices;
    int32_t chosen;       // -1 none; a check box 1 or 0
    const char *hint;
    int32_t origin;       // 0 none, 1 physics, 2 AI, 3 you, 4 material, 5 pulled in, 6 a fit
    const char *origin_tag;
    const char *origin_tip;
    const char *remark;
    const char *icon;
    int32_t mark;         // a fit row's verdict: 1 inside, -1 outside, 0 none

    char key_buf[24];
    char label_buf[480];
    char value_buf[1000];
    char unit_buf[120];
    char hint_buf[160];
    char tag_buf[64];
    char remark_buf[480];
    char icon_buf[16];
    const char *const *choices;   // English, translated when shown
    int32_t n_fixed;
};

// One stored version as listed.
struct scm_version_t {
    int32_t version;
    int32_t program;   // the program store version it made, 0 none
    char when[48];
    char who[120];
    char note[200];
};

void scm_init(const scm_host_t *host);
void scm_poll(const bridge_state_t *twin);
void scm_end(void);
const scm_view_t *scm_view(void);

// The job tree: rebuilt first when stale.
int scm_rows(void);
bool scm_row(int i, scm_row_t *out);
void scm_select(int i);
int scm_selected(void);

// Structure edits; the refusals leave a sentence in the view's error.
void scm_add_shape(int source);
void scm_add_op(int kind);
bool scm_add_setup(int turn);
bool scm_add_part(int shape);
bool scm_part_count(int part, const char *text);
bool scm_removable(void);
bool scm_remove(void);
void scm_move(int dir);
int scm_parts(void);
const char *scm_part_name(int part);
int scm_setups(void);

// The job as JSON (the caller frees it); null when an operation cannot be written.
char *scm_features_json(void);
char *scm_job_json(void);

// One point "x,y" or "x y" in the user's unit, in millimetres.
bool scm_point(const char *text, double *x, double *y);

// The kept versions of the job, newest first; the count filled.
int scm_versions(scm_version_t *out, int room);
// A stored time in words (the time of day alone for today) and an author in words; either
// output is skipped when null or of size 0.
void scm_when_who(const char *iso_time, const char *author, char *when, size_t when_size, char *who,
                  size_t who_size);
// Shows version n; false with the view's error when it cannot be read.
bool scm_version_take(int number);
// Puts back the newest undo snapshot.
bool scm_undo(void);

// The form of the selected row, rebuilt first when stale.
int scm_fields(void);
const scm_field_t *scm_field(int i);
const char *scm_choice(int i, int c);

// Edits of the form; a refusal returns false with its reason, if any, in the view's error.
bool scm_set(int i, const char *text);
bool scm_choose(int i, int c);
// How a text being typed will be read ("reads as ...") and why it would be refused; empty or a
// static text valid until the next call.
const char *scm_reads(int i, const char *text);
const char *scm_why(int i, const char *text);

// The shape being added, imported into the library and selected.
bool scm_import(void);
// A PNG of a stored shape's version (0 the newest), width pixels wide; the caller frees it.
uint8_t *scm_shape_png(const char *name, int version, int width, size_t *size);
const char *scm_op_name(int i);
const char *scm_source_name(int i);
const char *scm_turn_name(int i);

// Generating and simulating through the tool runner; a refusal leaves its reason in the view's
// error and returns false.
bool scm_generate(const bridge_state_t *state);
bool scm_simulate(void);
bool scm_busy(void);
// The one-line report of a simulation's "structuredContent"; false and empty without "completed".
bool scm_sim_report(json_node *report, char *out, size_t n);

// One line of the checks list: what was checked, what came out, and whether that is good.
struct scm_check_t {
    char check[160];
    char result[480];
    int32_t kind;         // 0 plain, 1 a setup's program, 2 a turn-over, 3 the setups' total, 4 the nest
    char program[200];
    char time[24];
    char collisions[16];
    char chatter[16];
    char cut_in[40];
    int32_t state;        // 1 good, 0 neutral or not known, -1 a problem
    char means[480];
};

// The checks list, at most max lines; the count filled.
int scm_checks(scm_check_t *out, int max);
// The program text of the selected setup (or of the job) from the results, null when there is
// none; key changes whenever the text does (0 with no text).
const char *scm_preview(int32_t *key);
// The model's own check of the kept-values round trip: "" when every value survives reading and
// writing back, else one sentence about the first that does not (valid until the next call).
const char *scm_test_kept(void);
