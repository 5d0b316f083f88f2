// The main window, the workspace panels and the set-up model sit above the 3D view; the view
// reaches them only through this record, which the program's wiring fills. An unset entry does
// nothing: a query answers "no", "none" or an empty text.
#pragma once

#include <cstdint>

class StudioFrame;
struct srnd_frame_t;
struct ss_camera_t;
struct stock_copy_t;

struct view_readouts_t {
    char stock[160];   // "Workpiece %s %s×%s×%s", empty when none
    char tool[96];     // "T%d %s", empty when none
};

struct view_legend_row_t {
    int32_t kind;      // 1 rapids, 2 cutting, 3 finishing, or the operation's own
    char label[120];
    char lines[16];
};

struct view_port {
    // main window
    bool (*pick)(StudioFrame *frame, double x, double y);
    int (*workspace)(StudioFrame *frame);   // 0 Setup … 5 Diagnostics; -1 without a top bar
    view_readouts_t (*readouts)(void);
    void (*where_short)(char *buf, int size);
    int (*fault_label)(char *buf, int size);
    int (*path_legend)(view_legend_row_t *rows, int n);
    const char *(*path_legend_title)(void);
    bool (*layer_at)(int line, int *layer, int *count, int *first, int *last);
    bool (*cmd_shown)(unsigned id);               // offered at the user's level
    const char *(*menu_title)(const char *name);  // a menu section's heading
    // set-up model
    void (*ss_frame)(srnd_frame_t *frame, const stock_copy_t *copy);
    int (*ss_hover)(const ss_camera_t *cam, double x, double y);
    bool (*ss_drag_begin)(const ss_camera_t *cam, double x, double y);
    void (*ss_drag_move)(const ss_camera_t *cam, int modifiers, double x, double y);
    void (*ss_drag_end)(void);
    bool (*ss_arranging)(void);
    uint32_t (*ss_view_rev)(void);
};
extern view_port view_hook;
