// Analysis pictures, shared inside the module only: the scene read from the twin's answer, the
// page frame, axes, cameras and the drawing of each kind (aimg_stock, aimg_path, aimg_time).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/img.h"
#include "inspect/aimg.h"

struct jb_buf;
struct json_node;

constexpr int AIMG_MAX_PRIMS = 48;
constexpr double AIMG_MAX_CELLS = 4000000.0;

struct aimg_prim_t {
    bool box;              // a rectangle, else a cylinder
    double cx, cy;         // centre relative to the table's origin
    double hx, hy;         // half sizes
    double ang, r;         // rotation about Z (rad), radius
    double h0, h1;         // heights over the table top
    int32_t part;          // fixture palette index
};

struct aimg_scene_t {
    bool present;
    int32_t nx, ny;
    double u0, v0, res, height;
    double at_x, at_y, angle, cs, sn, z;   // pose: frame origin, rotation, Z of the blank's bottom
    int32_t colour;
    char material[32];
    char tool[64];
    float *top;            // nx*ny heights over the bottom, NaN: no material
    uint32_t *line;        // nx*ny exec tags of the line that cut last
    float *dev;            // nx*ny stock minus part, or null without a design part
    double lo[3], hi[3];   // the blank's box, machine mm
    aimg_prim_t prims[AIMG_MAX_PRIMS];
    int32_t nprims;
    double table_x, table_y, table_z;
};

struct aimg_page_t {
    img_t *im;
    double x0, y0, x1, y1;   // plot rectangle
    double lx;               // where the legend column begins
};

struct aimg_v3 {
    double x, y, z;
};

struct aimg_cam_t {
    aimg_v3 right, up, fwd;   // fwd: from the eye into the scene
    double scale, ox, oy;     // pixels per mm, screen offsets
    aimg_v3 centre;
    bool iso;
};

// What draw_surface colours by.
struct aimg_legend_t {
    int32_t mode;             // 0 material, 1 height, 2 program line, 3 deviation
    double min_top, max_top;
    double tol, scale;
    int32_t min_line, max_line;
};

// One program line of a profile.
struct aimg_pline_t {
    int32_t line, limit;             // limit index
    double t_s, f_prog, f_reach;     // s, mm/min
    char kind[8];
};

namespace aimg {
constexpr int32_t WHITE = 0xFFFFFF, INK = 0x202428, GREY = 0x6A7078, FOOTER = 0xB8BEC6, FRAME = 0x9098A0,
                  TICK = 0x707880, PANEL = 0xFAFBFC, RED = 0xD0342C;
constexpr uint32_t LINE_MASK = 0x1FFFFF;

// Scene.
bool scene_load(json_node *scene_json, aimg_scene_t *s);
void scene_free(aimg_scene_t *s);
uint8_t *b64_decode(const char *text, size_t n);
int64_t cell_at(const aimg_scene_t *s, double x, double y);
int prim_outline(const aimg_prim_t *p, img_pt *pts, double ox, double oy);   // 4 or 20 points
void stock_point(const aimg_scene_t *s, double u, double v, double *x, double *y);

// Page.
bool page(aimg_page_t *pg, int w, int h, const char *title, const char *subtitle, double legend_w);
void fit(char *dst, size_t size, const char *text, int scale, double max_w);
int page_png(aimg_page_t *pg, jb_buf *png);
void axis_ticks(img_t *im, const char *x_label, const char *y_label, double x0, double y0, double x1, double y1,
                double vx0, double vx1, double vy0, double vy1);
int oom(char *err, size_t err_size);   // "out of memory", 0

// Views.
const char *view_of(const char *view);
void cam_view(aimg_cam_t *c, const char *view);
void cam_fit(aimg_cam_t *c, const double lo[3], const double hi[3], double w, double h);
img_pt3 project(const aimg_cam_t *c, aimg_v3 p);
aimg_v3 norm3(aimg_v3 v);
double dot3(aimg_v3 a, aimg_v3 b);
double light(const aimg_cam_t *c, aimg_v3 n);
void face(img_t *im, const aimg_cam_t *c, const aimg_v3 *pts, int n, aimg_v3 normal, int32_t colour);
void triad(img_t *im, const aimg_cam_t *c, double x, double y);
img_t *d3_begin(const aimg_page_t *pg);   // doubled, depth-buffered canvas of the plot
void d3_end(aimg_page_t *pg, img_t *d3, const aimg_cam_t *c);   // halve, paste, triad; frees d3

// Output helpers.
void json_head(jb_buf *b, const char *kind, const char *of);   // {"kind":…,"of":…
void jnum(jb_buf *b, double v, int decimals);   // fixed decimals, null when not finite
void words_add(char *words, size_t size, const char *part);   // appended only when it fits whole

// The kinds.
int32_t dev_color(double v, double tol, double scale);
void draw_surface(img_t *im, const aimg_cam_t *c, const aimg_scene_t *s, const aimg_legend_t *lg);
int32_t fixture_colour(int32_t part);
void dev_bar(img_t *im, double x0, double y0, double x1, double y1, double tol, double scale);
int draw_workpiece(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                   size_t words_size, char *err, size_t err_size);
int draw_deviation(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                   size_t words_size, char *err, size_t err_size);
int draw_toolpath(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                  size_t words_size, char *err, size_t err_size);
int draw_profile(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                 size_t words_size, char *err, size_t err_size);
int draw_timeline(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                  size_t words_size, char *err, size_t err_size);
int draw_comparison(const aimg_src_t *a, const aimg_src_t *b, const aimg_opts_t *o, jb_buf *png, jb_buf *json,
                    char *words, size_t words_size, char *err, size_t err_size);
int limit_index(const char *limit, const char *kind);
void pline_reason(const aimg_pline_t *r, char *out, size_t size);   // why its feed fell short, or ""
}   // namespace aimg
