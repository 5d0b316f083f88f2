// The 3D view's model: one plain record a view with the camera, the display switches, the copy of
// the twin's state, the playback and trail, the workpiece display and the path previews; and the
// functions over it that the view window, the overlay and the main window call.
#pragma once

#include <cstdint>

#include "foundation/bridge.h"
#include "stock/stock.h"
#include "ui/bridge.h"
#include "view/carve.h"
#include "view/srnd.h"
#include "view/stock_tiles.h"
#include "view/trail.h"
#include "view/vmesh.h"

struct scene_t;

// A path in machine millimetres: the program's preview or one another page shows.
struct spath_t {
    int32_t version, count;
    float *pts;               // 3 a point; Z already lowered by the tool length when built that way
    uint8_t *kinds;           // 0 none, 1 rapid, 2 and 3 feed: the move that ends here
    int32_t *lines;           // file line, or null
    float *times;             // s from the start, ascending, or null
    int32_t n_marks;
    float marks[16][3];
    int64_t cap;
};

// Segments in scene points, taken in pairs.
struct path_lines_t {
    float *pts;
    int32_t count, cap;
    int32_t version;
};

enum { V3D_TOOLS = 16, V3D_LISTS = 7 };

struct v3d_tool_entry {
    double from;              // s
    char spec[64];
    double length;            // mm
    stock_tool_t tool;
    int32_t serial;
};

struct v3d_detail_req {
    int32_t x, y, w, h;       // fine cells
    double cell;              // mm
    int32_t serial;
};

struct view3d {
    const scene_t *scene;
    bridge_state_t snap;
    bool have_snap;
    pb_t pb;
    trail_t trail;
    int32_t player_rev;
    stock_copy_t stock, incoming;
    bool stock_pending;
    stock_tiles_t tiles;
    stock_copy_t detail;
    stock_tiles_t fine;
    v3d_detail_req req;
    bool detail_shown;
    vmesh_t *merged;
    int32_t merged_cap;
    carve_t carver;
    int32_t stock_mode;
    v3d_tool_entry tools[V3D_TOOLS];
    int32_t n_tools;
    int32_t tool_serials;
    int32_t drawn_serial;
    char drawn_name[64];
    vmesh_t tool_mesh, blur_mesh;
    spath_t prog_path, set_path;
    bool set_shown;
    float *ghost_pts;
    uint8_t *ghost_kinds;
    int32_t n_ghost;
    path_lines_t lists[V3D_LISTS];
    uint8_t *passes;
    int32_t n_passes;
    int32_t layer_first, layer_last;
    vmesh_t marks_mesh, fixture_mesh, flip_mesh;
    uint32_t fixture_rev;
    bool fixture_built;
    double spin_time, spin_angle;
    float spin_blur;
    bool turning;
    // camera
    float target[3];
    double yaw, pitch, dist;
    double glide_t0, glide_len;
    double glide_yaw, glide_pitch, glide_dist;
    float glide_target[3];
    bool gliding, glides;
    double tick_time;
    int32_t preset;
    bool following;
    bool pip_off;
    double saved_yaw, saved_pitch, saved_dist;
    float saved_target[3];
    int32_t saved_preset;
    bool saved_following, saved;
    // motor routes
    float route_pos[3][3];
    int32_t route_group[3];
    bool route_present[3];
    double pos[3];
    bool zero_known;
    double zero[3];
    bool dirty, moved;
    bool show_trail, show_path;
    double frame_time;
};

// ---- camera ----------------------------------------------------------------------------------
view3d *v3d_new(const scene_t *scene);
void v3d_free(view3d *v);
double v3d_preset(view3d *v, int n);
int32_t v3d_preset_of(const view3d *v);
void v3d_orbit(view3d *v, double dx, double dy, double scale);
void v3d_pan(view3d *v, double dx, double dy, double scale);
double v3d_zoom(view3d *v, double steps, double x, double y, double width, double height);
void v3d_follow(view3d *v, bool on);
bool v3d_following(const view3d *v);
void v3d_glides(view3d *v, bool on);
bool v3d_frame_stock(view3d *v);
bool v3d_frame_stock_close(view3d *v);
bool v3d_frame_stock_top(view3d *v);
bool v3d_frame_back(view3d *v);
void v3d_pip_set(view3d *v, bool on);
bool v3d_pip_on(const view3d *v);
void v3d_pip_camera(const view3d *v, float eye[3], float target[3]);
bool v3d_project(const view3d *v, const float point[3], float *x, float *y, float width, float height);
bool v3d_project_mm(const view3d *v, const double point[3], float *x, float *y, float width, float height);
// Shared with the intake: the eye for a camera, the camera as shown mid-glide, the tool tip, a
// machine point in the scene, and the start of a glide.
void camera_eye(double yaw, double pitch, double dist, const float target[3], float eye[3]);
void camera_shown(const view3d *v, double *yaw, double *pitch, double *dist, float target[3]);
void tip_scene(const view3d *v, float out[3]);
void v3d_mm_scene(const view3d *v, const double mm[3], float out[3]);
void v3d_glide_start(view3d *v);

// ---- paths -------------------------------------------------------------------------------------
void path_rebuild(view3d *v);
void v3d_path_show(view3d *v, const spath_t *path);
void v3d_path_ghost(view3d *v, const float *points, const uint8_t *kinds, int n);
void v3d_path_passes(view3d *v, const uint8_t *kinds, int n);
void v3d_path_layer(view3d *v, int first, int last);
const spath_t *v3d_path(const view3d *v);
bool v3d_path_shown(const view3d *v);
double v3d_path_len(const view3d *v);
bool v3d_path_at(const view3d *v, float out[3], int32_t *line, double t);
int32_t v3d_path_bucket(const view3d *v, int i);
int32_t v3d_path_points(const view3d *v, int32_t *total);
bool spath_build(const char *text, const bridge_state_t *snap, int flags, spath_t *out);
void spath_free(spath_t *p);
void spath_zero(const bridge_state_t *snap, double out[3]);

// ---- intake and frame --------------------------------------------------------------------------
void v3d_take(view3d *v, const bridge_state_t *snap);
bool v3d_tick(view3d *v, bool allow_spin, double now);
void stock_apply(view3d *v);
void v3d_frame(view3d *v, srnd_frame_t *out, bool read_back);
void v3d_drawn(view3d *v, double now);
// Asks for a new frame (true); `v3d_is_dirty` reads whether one is due.
bool v3d_dirty(view3d *v);
bool v3d_is_dirty(const view3d *v);
bool v3d_moving(const view3d *v);
void v3d_show(view3d *v, bool trail, bool path);
void v3d_trail_mode(view3d *v, uint32_t mode);
uint32_t v3d_trail_mode_of(const view3d *v);
void v3d_stock_mode(view3d *v, uint32_t mode);
uint32_t v3d_stock_mode_of(const view3d *v);
void v3d_program(view3d *v, uint32_t version);
void v3d_clear_trail(view3d *v);
void v3d_r5_detail_allow(bool on);
void v3d_r5_detail(const view3d *v, uint64_t *cells, int32_t *triangles);
double v3d_r5_rebuild(view3d *v, int32_t *triangles);
void v3d_r5_dump(const view3d *v, const char *path);
void v3d_flip_block(view3d *v, const double box[6]);
void v3d_motors(view3d *v, const char *machine_json);
bool v3d_motor_scene(const view3d *v, int route, float out[3]);
void v3d_listener(const view3d *v, double extra_yaw);
bool v3d_listener_test(view3d *v, double *pan_front, double *pan_back);
const stock_copy_t *v3d_stock(const view3d *v);
const trail_t *v3d_trail(const view3d *v);
int32_t v3d_stock_tiles(const view3d *v);
int64_t v3d_carve_cells(const view3d *v);
int v3d_stock_colours(const view3d *v, int n);
bool v3d_tool_spin(const view3d *v, int32_t *vertices, int32_t *blur_indices, uint32_t *blur, uint8_t *turning);
const char *v3d_tool_drawn(const view3d *v);
// Releases what the intake and the paths own (called by v3d_free).
void v3d_intake_free(view3d *v);
void v3d_paths_free(view3d *v);
