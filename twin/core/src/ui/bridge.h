// Window bridge: the only meeting point of the twin's simulation thread and the desktop window.
// Mailboxes keep the latest of each kind of news, rings keep samples, curve rows and console
// lines, two small queues keep part-library answers, and the window's commands go the other way.
// All under one mutex; without the window the bridge stays detached and every producer returns
// at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bridge.h"
#include "prog/gprev.h"

// One point of the tool's path.
struct path_sample_t {
    double t;
    double x, y, z;           // physical axis positions
    double feed;              // mm/min, 0 without controller
    double force;             // N
    double chip;              // um
    double margin;            // NaN while unknown
    double tag;               // exec tag of the executing block
};

// One row of the run curves, in the curve table's column order.
struct curve_row_t {
    double v[15];
};

struct curve_patch_t {
    double t, value;
};

struct bridge_pline_t {
    float t, f_prog, f_max, force_n, margin, removed_mm3;
    uint8_t limit, kind;
    uint16_t events;
};

struct bridge_profile_t {
    uint32_t version;
    int32_t prog;
    uint8_t running, complete;
    int32_t max_line;
    double total;
    bridge_pline_t *lines;    // max_line + 1 entries
};

struct lint_finding_t {
    int32_t line;
    uint8_t level;
    char rule[8];
    char text[600];
    char fix[200];
    uint8_t mark;
};

struct lint_report_t {
    int32_t request;
    int32_t count;
    lint_finding_t *findings;
    uint8_t checked, too_long;
    double plan_s;
    int32_t skipped;
    gprev_ctx ctx;
};

// A part-library answer: kind 0 a save, 1 a load.
struct part_answer_t {
    int32_t request;
    uint8_t ok;
    uint8_t flag;             // loads: the flag the part loader reports
    char part_id[200];
    char folder[1200];
    char msg[1000];
};

struct bridge_lobes_t {
    uint8_t from_cut;
    char tool[64];
    char material[24];
    double ae, ap, rpm_now, margin, best_rpm;
    double rpm_range[2];
    double rpm0, step;
    int32_t n_zoa, n_td;
    float zoa[400];
    float td_rpm[32], td_ap[32];
};

struct preview_copy_t {
    uint32_t version;
    int32_t count;
    float *pts;               // three per point
    uint8_t *kinds;
    int32_t *lines;
    float *lengths;           // cumulative
    uint32_t n_issues;        // at most 16
    float issues[16][3];
    uint64_t capacity;
};

// The window's request for a finely resolved part of the workpiece, in cells of the wanted size.
struct bridge_detail_t {
    int32_t col, row, cols, rows;
    double cell;
    int32_t request;
};

// The window's own copy of a workpiece view grid; the arrays are owned and only grow. A cell is
// empty when bot >= top; optional arrays are null.
struct stock_copy_t {
    int32_t version;          // a detail copy: the serial of the request it answers
    int32_t nx, ny;
    double u0, v0, cell;      // lower-left corner and cell size, workpiece frame (mm)
    double x0, y0, angle;     // placement: machine X, Y of the workpiece origin; radians about Z
    double z0, height;        // machine Z of the workpiece zero; blank height above it
    uint8_t lying, part;
    float color[3];           // material, sRGB
    float *top, *bot;
    uint8_t *cut;             // bit 0 lowered by cutting, 1 from below, 2 by the workpiece model
    uint8_t *cover;           // optional
    float *ptop;              // optional partial-top height
    uint8_t *pfrac;           // optional partial fraction
    uint32_t *tags;           // exec tag of the last cut
    float *dlo, *dhi;         // deviation bounds, NaN unknown
    uint8_t has_dev, detail;
    int32_t hole[4];          // x0, y0, x1, y1 in coarse cells, drawn by the fine tiles
    int32_t gaps;
    float *glo, *ghi;         // two gap slots a cell
    double t;                 // s of virtual time
    double base_cell;         // the workpiece's own cell, 0 when the grid is at that size
    int64_t cap;              // cells the arrays hold
};

// ---- set-up ---------------------------------------------------------------------------------------
void bridge_attach(void);
bool bridge_attached(void);
void bridge_on_news(void (*fn)(void));
void bridge_on_command(void (*fn)(void));
const char *bridge_check_state_name(int code);   // "none", "running", "done", "stale"

// ---- simulation thread: producers ------------------------------------------------------------------
void bridge_publish(const bridge_state_t *s);
void bridge_sample(const path_sample_t *p);
void bridge_curve(const curve_row_t *r);
void bridge_curve_patch(double t, double value);
void bridge_line(const char *text);              // at most 255 characters are kept
void bridge_program(int32_t version, int32_t prog, const char *name, const char *text);
void bridge_profile(const bridge_profile_t *p);
void bridge_lint(const lint_report_t *r);
void bridge_part_saved(const part_answer_t *a);
void bridge_part_loaded(const part_answer_t *a);
void bridge_machine_switch(const char *id);
void bridge_restart(const char *text, const char *title, int32_t number);
void bridge_lobes(const bridge_lobes_t *l);
void bridge_preview(uint32_t version, const float *pts, const uint8_t *kinds, const int32_t *lines, const float *lengths,
                    int32_t count, const float (*issues)[3], int32_t n_issues);
bool bridge_detail_wanted(bridge_detail_t *out);
void bridge_run_commands(void (*run)(const bridge_cmd_t *c));

// ---- window thread: consumers ------------------------------------------------------------------------
bool bridge_take_state(bridge_state_t *out);
int bridge_take_samples(path_sample_t *out, int max);
int bridge_take_curve(curve_row_t *out, int max);
int bridge_take_curve_patch(curve_patch_t *out, int max);
bool bridge_take_line(char *buf, size_t size);
bool bridge_take_program(int32_t *version, int32_t *prog, char *name, size_t name_size, char **text);
bool bridge_take_profile(bridge_profile_t *out);
bool bridge_take_lint(lint_report_t *out);
bool bridge_take_lobes(bridge_lobes_t *out);
bool bridge_take_machine_switch(char *buf, size_t size);
bool bridge_take_restart(char **text, char **title, int32_t *number);
int bridge_take_part_saved(int32_t *request, bool *ok, char *part_id, size_t id_size, char *path, size_t path_size,
                           char *msg, size_t msg_size);
int bridge_take_part_loaded(int32_t *request, bool *ok, bool *flag, char *msg, size_t msg_size);
bool bridge_take_preview(preview_copy_t *out);
// The simulation thread's newest whole-workpiece grid and fine-detail window (its version the
// serial of the request it answers); false when memory runs out.
bool bridge_stock(const stock_copy_t *grid);
bool bridge_stock_detail(const stock_copy_t *grid);
// The newest whole-workpiece and fine-detail grids; false when none is new or memory runs out.
bool bridge_take_stock(stock_copy_t *dst);
bool bridge_take_stock_detail(stock_copy_t *dst);
// A whole copy of a grid, growing dst's arrays; false when memory runs out.
bool bridge_stock_copy(stock_copy_t *dst, const stock_copy_t *src);
void bridge_stock_free(stock_copy_t *c);
void bridge_detail_ask(const bridge_detail_t *r);
void bridge_command(const bridge_cmd_t *c);
