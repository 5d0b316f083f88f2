// The generator's working record and the helpers its operations share.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "cam/cam_dropcutter.h"
#include "cam/cam_gen.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "cam/cam_path.h"
#include "cam/cam_tp.h"
#include "cam/fits.h"

struct json_node;

// A row of the cutting table: vc m/min; fz, ap and fd per mm of tool diameter.
struct gen_mat_t {
    const char *name;
    double vc, fz, ap, fd;
};

struct gen_faced_t {
    double x0, y0, x1, y1, depth;
};

struct gen_hole_t {
    double x, y, d, depth;
};

// The twin's height grid of the workpiece (gen_params_t's stock_grid): cell (0, 0)'s centre at
// (x0, y0), z the top over each cell row by row in Y, Z0 the blank's top.
struct gen_hgrid_t {
    double x0, y0, cell;
    int32_t nx, ny;
    const float *z;
};

struct gen_state_t {
    cam_tp_t tp;   // first: the state passes where a toolpath record is wanted
    cam_cut_t cut;
    double tool_d;
    double rpm;
    double feed_max, feed_max_z;
    double tool_angle, tool_head, tool_neck, tool_L, tool_shank, tool_reach;
    double ref_L;
    double tool_corner;
    int32_t flutes;
    int32_t tool_kind;   // 0 flat, 1 ball, 2 bull, 3 V, 4 drill, ...
    char notes[800];
    gen_probe_t *probes;
    int32_t *probe_feature;
    int32_t probe_count, probe_cap;
    cam_paths_t bands[64];   // per feature: the area it cut
    gen_hole_t *holes;
    int32_t hole_count, hole_cap;
    int32_t feature_index;
    uint8_t has_first_cut;
    double first_cut[3];   // ae, ap, feed
    gen_cut_rec_t cuts[12];
    int32_t cut_count;
    char spec[64];
    int32_t tool_no, tool_changes;
    cam_cut_t main_cut;
    double main_rpm;
    double leave_wall, leave_floor;
    uint8_t reamer;
    char reamer_class[8];
    double vc;
    cam_paths_t cleared[64];    // per feature: the region it cleared to its floor
    double cleared_depth[64];
    gen_faced_t faced[16];
    int32_t faced_count;
    int32_t has_fit;   // the current feature's fitted sizes: 0, 1 or 2
    fits_t fit[2];
    char fit_axes[2];   // 'd' diameter, 'w' width, 'x' and 'y' a rectangle's
    double fit_mid[2];  // the middle of each zone
    double runout;      // the twin's estimate for the tool; 0 when its model is off
    double top_z;
    gen_tab_t *tabs;
    int32_t tab_count, tab_cap;
    uint8_t blank;
    double blank_box[4];   // x0, y0, x1, y1 in program mm
    double blank_bottom;
    double g54_z;          // NaN: not known
    uint8_t f32_safe;
    // The surface later features stand on: the mesh of the last 3D work (loaded when first asked).
    char surf_name[200];
    int32_t surf_v;
    char surf_next[200];   // the last 3D feature's mesh, made the surface by surf_set
    int32_t surf_next_v;
    double surf_offset;    // added to drops
    double surf_box[4];
    uint8_t surf_set, surf_loaded, surf_failed;
    cam_mesh_t surf_mesh;
    cam_dc_t surf_dc;
    const json_node *features;   // the job's, for the holes a mesh is capped over
    const gen_hgrid_t *stock_grid;   // null without a twin
};

struct gen_op_t {
    json_node *feature;
    char *err;
    size_t err_size;
    const char *op;
    gen_state_t *g;
};

enum { GEN_FLAT = 0, GEN_BALL = 1, GEN_BULL = 2, GEN_V = 3, GEN_DRILL = 4 };

void comment(gen_state_t *g, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(gen_state_t *g, const char *format, ...) __attribute__((format(printf, 2, 3)));
void machine_top(gen_state_t *g);
void prog_free(gen_state_t *g);
double own_speed(const json_node *feature, const gen_params_t *p);
void cut_kind(gen_state_t *g, const char *strategy, char kind, double ae, double ap, double feed);
// Numbers for messages and comments, alike in every locale: %g's six digits, or fixed decimals.
struct gen_num_t {
    char s[48];
};
gen_num_t gen_g(double x);
gen_num_t gen_f(double x, int decimals);
// Half away from zero.
double gen_round(double v);
// ceil with an exact multiple adding nothing.
int gen_count(double x, int most);

const gen_mat_t *mat_of(const char *material);
int use_tool(gen_state_t *g, const gen_params_t *p, const gen_mat_t *row, const char *spec, int own, char *err,
             size_t err_size);
bool same_tool(const char *a, const char *b);
int feature_tool(const gen_params_t *p, const json_node *tool, int ref, int *number, char *spec, size_t spec_size,
                 char *err, size_t err_size);
int table_tool(const gen_params_t *p, const json_node *tool, int *number, char *spec, size_t spec_size, char *err,
               size_t err_size);
void tool_comment(gen_state_t *g, const gen_params_t *p, int number);
int need(gen_op_t *o, const char *key, double *out);
int depth_of(gen_op_t *o, double *out);
int end_mill(gen_op_t *o);
int reach_ok(gen_op_t *o, double depth);

// The clearance height must stand 1 over the top; false with the sentence in the op's buffer.
int clear_over(gen_op_t *o, double safe_z, double top);
// A table key from a size or designation text (its first `length` bytes): blanks cut at both
// ends, letters upper case, runs of blanks and hyphens one blank; 0 when it does not fit.
int size_key(const char *text, size_t length, char *out, size_t size);
// The key of a pipe thread's designation with `word` taken out and quotes dropped (48 bytes).
int pipe_key(const char *text, const char *word, char out[48]);

// The import may read the program store, the shape library, the documents and the fonts only.
void gen_import_roots(void);
int shape_of(gen_state_t *g, gen_op_t *o, cam_shape_t *shape, char *label);
// A feature's "from_program" (and "version"): the stored program's outline as a polygon of *points.
int gen_outline_shape(gen_op_t *o, cam_shape_t *shape, int *points);
int region_of(gen_op_t *o, const cam_shape_t *shape, cam_paths_t *region);
int place(gen_op_t *o, cam_shape_t *shape);
void round_rect(cam_path_t *path, double x0, double y0, double x1, double y1, double r);
// The feature's "points", at most 256, into out; 0 with the sentence when there are none.
int points_of(gen_op_t *o, double (*out)[2]);
// Where 3D work goes ("area", else the blank, else the mesh's box grown by the tool's radius)
// and what it is clipped to.
int area_of(gen_state_t *g, gen_op_t *o, const gen_params_t *p, const double mesh_box[4], double area[4],
            double clip[4]);
void area_points(gen_state_t *g, const double (*pts)[2], int count, double radius);

double faced_top(const gen_state_t *g, double x0, double y0, double x1, double y1);
// The top over a region: a pocket cleared before that holds all the tool reaches in it lowers
// it to that pocket's floor (*lowered set).
double region_top(gen_state_t *g, const cam_paths_t *region, int *lowered, double top, double depth);
// The top over a hole of radius r at (x, y): faced, or the floor of a region cleared round it.
double hole_top(gen_state_t *g, double x, double y, double r);
void faced_nothing(gen_state_t *g, const char *op, double top, double depth);
void ramp(gen_state_t *g, double x0, double y0, double x1, double y1, double z);
void stadium(gen_state_t *g, double x0, double y0, double x1, double y1, double r);

void probe_add(gen_state_t *g, char kind, double x, double y, double z, double tol);
void probe_edges(gen_state_t *g, const cam_paths_t *paths, char kind, double z);
void probe_grid(gen_state_t *g, const cam_paths_t *region, const cam_paths_t *holes, char kind, double z);
void hole_add(gen_state_t *g, double x, double y, double d, double depth);
// Hands the points to the summary: tops cut away later dropped, at most 4000.
void probes_out(gen_state_t *g, gen_info_t *info);
void area_box(gen_state_t *g, const double box[4], double grow);
void area_band(gen_state_t *g, const cam_paths_t *paths, double width);

// The feature's ISO 286 fits: *copy (the caller frees it) gets the feature with its sizes cut to
// the middle of their zones, or null without a fit; *spring the laps the fit asks for.
int gen_fit_sizes(gen_state_t *g, const gen_params_t *p, int i, const char *op, json_node *f, json_node **copy,
                  int *spring, char *err, size_t size);
// The fits' comments and note once the feature's spring is known; its summary record's fit fields.
void gen_fit_comments(gen_state_t *g, int i, const char *op);
void gen_fit_record(const gen_state_t *g, gen_feat_t *r);

int op_face(gen_state_t *g, gen_op_t *o);
int op_slot(gen_state_t *g, gen_op_t *o);
int op_contour(gen_state_t *g, gen_op_t *o);
int op_drill(gen_state_t *g, gen_op_t *o);
int op_bore(gen_state_t *g, gen_op_t *o);
int op_ream(gen_state_t *g, gen_op_t *o);
int op_groove(gen_state_t *g, gen_op_t *o);
int op_thread(gen_state_t *g, gen_op_t *o);
int op_perlage(gen_state_t *g, gen_op_t *o);
int op_pocket(gen_state_t *g, gen_op_t *o);
int engrave_shape(gen_op_t *o, cam_shape_t *shape, double *depth, char *label);

// The surface of 3D work.
// The mesh a 3D feature's "geometry" names, with the job's holes capped (unless "holes": "cut"),
// its drop-cutter and a label; it becomes the pending surface. The caller frees mesh and dc.
int mesh_of(gen_state_t *g, gen_op_t *o, const gen_params_t *p, cam_mesh_t *mesh, cam_dc_t *dc, char *label);
// The tool in the spindle as a 3D cutter.
int cutter_of(gen_state_t *g, gen_op_t *o, cam_cutter_t *c);
// The "rest_from" tool: larger than the cutter given.
int rest_cutter(const gen_params_t *p, gen_op_t *o, const cam_cutter_t *c, cam_cutter_t *rest);
// The holder's rings (and the shank) above the tool's tip, at most 7; their count.
int rings_of(const gen_state_t *g, const gen_params_t *p, cam_ring_t rings[7]);
// The pending mesh becomes the surface of later features.
void surf_set(gen_state_t *g, const double box[4], double offset);
// The mesh and drop-cutter of the surface, loaded once; false when there is none or it failed.
bool surf_load(gen_state_t *g);
void surf_free(gen_state_t *g);
// The lowest Z of the surface over the box {x0, y0, x1, y1}.
double surface_low(const cam_dc_t *dc, const double box[4], double step);
// The user of rest_on: a cutter dropped on a drop-cutter.
struct gen_rest_on_t {
    const cam_dc_t *dc;
    cam_cutter_t c;
};
// The cutter's tip on the mesh at (x, y), NaN where it misses.
double rest_on(void *user, double x, double y);
// Inspection points on a 3D surface: a grid over box, slopes from drops either side.
void surface_probes(gen_state_t *g, const cam_dc_t *dc, const double box[4], const cam_cutter_t *c,
                    const cam_ring_t *rings, int nrings, double base, double per_slope, double z_max);
// Inspection points of a V-carving, the top round it, and its band.
void vcarve_probes(gen_state_t *g, const cam_paths_t *region, bool floor_left, double tan_half, double w_max);

// 3D finishing: the feature's operation and the driver (the CAM self-tests call it too).
int op_finish3d(gen_state_t *g, gen_op_t *o, const gen_params_t *p);
struct cam_finish_t;
struct cam_op_info_t;
int cam_op_finish3d(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c,
                    const cam_finish_t *f, const char *label, cam_op_info_t *info, char *err, size_t err_size);

// 3D roughing: flat layers of a mesh cleared by adaptive plans (the CAM self-tests call the
// driver too).
struct cam_rough3d_t {
    double ae;                 // width cut beside the tool, mm
    double allowance;          // left on the part, mm
    double area[4];            // x0, y0, x1, y1: where the tool's centre goes
    double reach[4];           // what the cut regions are clipped to: the blank's rectangle, else area
    const double *layer_z;     // layer floors, descending
    int layers;
    double top;                // the blank's top Z
    double cell;               // height-grid step; 0 automatic
    double floor;              // Z where the mesh is absent
    const cam_ring_t *rings;   // holder and shank (at most 8 used)
    int nrings;
    const std::atomic<int32_t> *cancel;   // may be null
    const cam_cutter_t *rest;  // the larger cutter that roughed before, or null
    double rest_allowance;     // what it left
    double rest_stepdown;      // its layers' step
};
int op_rough3d(gen_state_t *g, gen_op_t *o, const gen_params_t *p);
int cam_op_rough3d(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_rough3d_t *r, const char *label,
                   cam_op_info_t *info, char *err, size_t err_size);

// The features the generator cuts itself.
int gen_chamfer(gen_state_t *g, gen_op_t *o);
int gen_engrave(gen_state_t *g, gen_op_t *o);
int gen_vcarve(gen_state_t *g, gen_op_t *o);
