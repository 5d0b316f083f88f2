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
