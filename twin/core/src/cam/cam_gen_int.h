// The generator's working record and the helpers its operations share.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"
#include "cam/cam_import.h"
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

struct gen_tab_t {
    int32_t feature;
    double x, y;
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
double hole_top(const gen_state_t *g, double x, double y, double r);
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
int engrave_shape(gen_op_t *o, cam_shape_t *shape, double *depth, char *label);
