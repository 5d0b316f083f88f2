// The workpiece set-up model behind the set-up page: a draft of the blank beside the set-up in
// force on the twin, the page's fields and buttons, the information text, the material names of
// the chooser, and arranging the draft with handles in the 3D view. One static record, window
// thread only; no toolkit.
#pragma once

#include <cstdint>

#include "view/ss_camera.h"

struct bridge_state_t;
struct scene_t;
struct setup_spec_t;
struct setup_geom_t;
struct srnd_frame_t;
struct stock_copy_t;
struct vmesh_t;

enum { SS_FIELDS = 7, SS_BUTTONS = 8, SS_SHAPES = 6, SS_FIXTURES = 8, SS_MATERIALS_MAX = 24 };

struct ss_field_t {
    char label[64];
    char text[32];
    bool shown, enabled, read_only;
};

// What the set-up page shows; rev rises whenever anything in it changes.
struct ss_panel_t {
    uint32_t rev;
    char title[96];
    int32_t shape, material, fixture;
    ss_field_t fields[SS_FIELDS];   // 0..2 sizes, 3 above the jaws, 4 X, 5 Y, 6 angle (°)
    bool buttons[SS_BUTTONS];
    bool can_set_up;
    int32_t tool;                   // standard cutter in the spindle, -1 without a snapshot
    bool arranging;
    char info[4000];
    bool info_warns;
};

struct ss_dialog_t {
    bool save;
    char message[160];
    char name[64];
    char ext[8];
    int32_t n_filters;
    char label[4][120];
    char pattern[4][16];
};

struct ss_selftest_t {
    bool have_confirmed;
    const setup_spec_t *confirmed, *draft;
    const setup_geom_t *build;
    bool changed, dirty, arranging;
    int32_t drag, hover;
    bool live, ghost;
    int32_t ghost_triangles, handle_triangles;
};

// What a pick ray met: the handle (0 none), and where it crosses the table's plane.
struct ss_pick_t {
    int32_t handle;
    bool on_table;
    double x, y;
};

void ss_on_log(void (*fn)(const char *line));
void ss_update(const bridge_state_t *s);
const ss_panel_t *ss_panel(void);

bool ss_set_shape(int shape);
void ss_set_material(int index);
void ss_set_material_typed(int index, const char *typed);
void ss_set_fixture(int row);
void ss_set_field(int field, const char *text);
const char *ss_field_reads(int field);
const char *ss_field_why(int field);
bool ss_stl(const char *path);
bool ss_run(int button);
bool ss_save(const char *path);
bool ss_open(const char *path);
bool ss_export(const char *path, int kind);
bool ss_part(const char *path);
void ss_part_clear(void);
const ss_dialog_t *ss_dialog(int kind);
const char *ss_json(void);

int ss_tools(void);
const char *ss_tool_name(int index);
const char *ss_tool_spec(int index);
int ss_tool_in_spindle(void);
bool ss_tool_change(int index);

const char *ss_label(int index);
const char *ss_button_label(int index);
const char *ss_shape_name(int index);
const char *ss_fixture_name(int index);

// Material names and typed search.
int ss_materials(void);
const char *ss_material_name(int index);
int ss_material_search(const char *typed, char *line, int size);
const char *ss_material_also(int index);
const char *ss_material_shown(const char *key);
const char *ss_material_note(void);

// Arranging in the 3D view; ss_camera_of, ss_ray and ss_to_screen come with the camera record.
void ss_init(const scene_t *scene);
void ss_arrange(bool on);
bool ss_arranging(void);
int ss_pick_ray(const ss_camera_t *cam, ss_pick_t *out, double x, double y);
int ss_hover(const ss_camera_t *cam, double x, double y);
bool ss_drag_begin(const ss_camera_t *cam, double x, double y);
void ss_drag_move(const ss_camera_t *cam, int modifiers, double x, double y);   // Shift 1, Ctrl 2
void ss_drag_end(void);
// Keys: 'E', 'e', 'Q', 'q', 0x10000 left, 0x10001 right, 0x10002 up, 0x10003 down, 0x10004
// Enter, 0x10005 Esc; mods Shift 1, Ctrl 2. True when taken.
bool ss_key(int key, int mods);
const vmesh_t *ss_ghost(void);
const vmesh_t *ss_handles(void);
uint32_t ss_view_rev(void);
bool ss_stock_xform(const stock_copy_t *placed, float out[16]);
void ss_frame(srnd_frame_t *frame, const stock_copy_t *placed);

ss_selftest_t ss_selftest(void);
