// The renderer's frame description: everything one frame draws, filled by the view model and the
// set-up model and read by the renderer.
#pragma once

#include <cstdint>

struct trail_t;
struct vmesh_t;
struct path_lines_t;

enum { SRND_OVERLAYS = 5, SRND_PATHS = 7 };

struct srnd_overlay_t {
    const vmesh_t *mesh;
    float alpha;
    bool on_top;
};

struct srnd_frame_t {
    double pos[3];                    // axis positions, machine mm
    const trail_t *trail;
    bool show_trail;
    const vmesh_t *tiles;
    int32_t n_tiles;
    bool stock_placed;
    float stock_matrix[16];           // row-major, relative to the table group
    const vmesh_t *tool;
    float spin;                       // radians
    const vmesh_t *ghost;
    float ghost_alpha;
    srnd_overlay_t overlay[SRND_OVERLAYS];   // fixture, set-up ghost, handles, path marks, flip block
    const path_lines_t *paths[SRND_PATHS];
    int32_t path_colors[SRND_PATHS];  // 0xRRGGBB, 0 the default
    bool show_paths, show_tip_axes, show_gizmo;
    double tip[3];                    // machine mm
    float eye[3], target[3];          // scene metres
    float fov;                        // degrees, vertical
    bool read_back;
    float background[6];              // centre RGB, edge RGB; all zero: the light default
    void (*overlay_fn)(void *);
    void *overlay_arg;
    bool pip_on;
    int32_t pip_w, pip_h;
    float pip_eye[3], pip_target[3];
};

// The renderer: every GPU object of the 3D view. One alive a process (the kit's state is global).
#include "view/gfx.h"

struct scene_t;

enum { SRND_PIPES = 11, SRND_CHUNK = 32768 };

struct srnd_vslot_t {
    const vmesh_t *src;
    sg_buffer vb, ib;
    int64_t vcap, icap;
    int32_t version, generation;
    int32_t draw_count;
    int32_t triangles;
};

struct srnd_part_t {
    sg_buffer vb, ib, edges;
    int32_t n_indices, n_edge_vertices, group;
    float color[4];
    float spec, shine;
};

struct srnd_tube_t {
    sg_buffer vb, ib;
    int32_t n_indices, group;
};

struct srnd_chunk_t {
    sg_buffer vb, cb;
    int32_t count;
};

struct srnd_path_t {
    const path_lines_t *src;
    sg_buffer vb;
    int32_t cap, draw_count, version;
};

struct srnd_options_t {
    int32_t samples;
};

struct srnd_t {
    const scene_t *scene;
    int32_t samples;
    int32_t width, height, pixel_w, pixel_h;
    float scale;
    bool software, occluded;
    char description[200];
    struct {
        int32_t w, h;
        sg_image color, depth, resolve;
        sg_view color_view, depth_view, resolve_view, texture;
        double last;
        bool ready;
    } pip;
    float u[44];
    sg_shader prog_mesh, prog_vcol, prog_line, prog_cline, prog_bg;
    sg_pipeline pipes[SRND_PIPES];
    srnd_part_t *parts;
    int32_t n_parts;
    srnd_tube_t *tubes;
    int32_t n_tubes;
    sg_buffer loop_vb, loop_ib;
    int32_t loop_indices;
    float *scratch;
    size_t scratch_bytes;
    sg_buffer box_vb, box_ib;
    srnd_chunk_t *chunks;
    int32_t chunk_cap, n_chunks;
    int32_t swap_interval;
    srnd_path_t paths[SRND_PATHS];
    sg_buffer axes_vb;
    srnd_vslot_t tool, overlay[SRND_OVERLAYS], ghost;
    srnd_vslot_t *tiles;
    int32_t n_tiles;
    int32_t stock_triangles;
    float *links;
    uint8_t *pixels;
    int32_t pixels_w, pixels_h;
    size_t pixels_cap;
    double draw_ms, other_ms;
};

srnd_t *srnd_create(const srnd_options_t *opt, const scene_t *scene, int width, int height, char *err,
                    size_t err_size);
void srnd_destroy(srnd_t *r);
void srnd_resize(srnd_t *r, int width, int height, float scale);
double srnd_draw(srnd_t *r, const srnd_frame_t *frame);
const char *srnd_describe(const srnd_t *r);
bool srnd_software(const srnd_t *r);
bool srnd_occluded(const srnd_t *r);
void srnd_swap_interval(srnd_t *r, int n);
void srnd_timing(const srnd_t *r, double *draw_ms, double *other);
int32_t srnd_stock_triangles(const srnd_t *r);
const uint8_t *srnd_pixels(const srnd_t *r, int *w, int *h);
uint32_t srnd_pip_texture(const srnd_t *r);
extern bool srnd_trail_whole;

// Uploads of one frame (done by srnd_draw before any pass); open for the upload tests.
void srnd_upload_vslot(srnd_vslot_t *slot, const vmesh_t *src);
void srnd_upload_trail(srnd_t *r, trail_t *tr);
void srnd_upload_paths(srnd_t *r, const path_lines_t *const paths[SRND_PATHS]);
// Whether a GL renderer string names a software rasteriser.
bool srnd_is_software(const char *renderer);
void slog(const char *tag, uint32_t level, uint32_t item, const char *message, uint32_t line, const char *file,
          void *user);
// Test hooks: a renderer string in place of the driver's (null: the driver's), and a program
// (1..5) or pipeline (101..111, table number + 101) made to fail.
extern const char *srnd_test_renderer;
extern int srnd_test_break;
