// The feature-to-program generator: a job's features become one G-code program with a line map,
// a summary per feature and the cutting data used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cam/cam_path.h"
#include "cam/cam_tp.h"

struct json_node;

struct gen_tool_t {
    int32_t number;
    char spec[64];
};
struct gen_ring_t {
    double radius, height;
};
struct gen_params_t {
    char material[16];
    char material_text[128];   // as the job wrote it, when that differs
    char tool[80];             // in the spindle at the start
    double safe_z;
    double rpm_min, rpm_max;
    double feed_max, feed_max_z;
    double accel;
    uint8_t pump;
    double rpm, feed, plunge, ap, ae, finish_ap;   // the job tool's own; 0 computed
    uint8_t no_corner_steps;
    char name[80];
    const void *stock_grid;
    gen_tool_t tools[16];
    int32_t tool_count;
    double tip_over_top;   // 0: not known
    double top_z;
    uint8_t blank;
    double blank_box[4];
    double blank_bottom;
    gen_ring_t holder[6];
    int32_t holder_count;
    double holder_ref;
    double g54_z;
    uint8_t f32_safe;
    uint8_t runout;
    uint8_t runout_seed[8];
    void (*progress)(void *user, int index, int count, const char *op);
    void *user;
    const std::atomic<int32_t> *cancel;
};

// The cutting data handed to the strategies: lengths in mm, feeds in mm/min, Z 0 on the blank.
struct cam_cut_t {
    double r;          // tool radius
    uint8_t no_side;   // a V-bit or a drill: no cutting on its side
    double feed, plunge;
    double feed_ramp;   // ramps and helixes
    double ap, ae;
    double finish_ap;   // 0: walls in one step
    double clear;       // left on walls by clearing for the finishing lap
    double safe_z;
    double ramp_slope;   // Z drop per mm along a ramp
    double top;          // the stock's top over the feature
    double feed_link;    // links through cleared room
    double floor;        // floor allowance
    int32_t spring;      // extra laps at size
    int32_t corner_steps;
};

struct gen_cut_rec_t {
    double ae, ap, feed;
    char kind;
    char strategy[24];
};

struct gen_feat_t {
    char op[16];
    char strategy[16];
    int32_t tool_no;
    int32_t first_line, last_line;   // from 1; 0 none
    double rpm, feed, ap, ae;
    double ap_set, feed_set;
    uint8_t entry_kind;
    double entry_d, entry_angle, entry_feed;
    double leave_wall, leave_floor;
    int32_t layer_base, layer_count;
    char fit_class[8];
    uint8_t fit_hole;
    int32_t fit_grade;
    double fit_nominal, fit_lower, fit_upper, fit_mid;
    char fit_text[24];
    char fit_kind;
    double fit2_nominal, fit2_lower, fit2_upper, fit2_mid;
    double runout;
    int32_t spring;
    char fit_pair[24];   // the mating fit as written; empty for none
    double defl;         // the finishing pass's measured deflection (mm); NaN when not measured
};

// A point where the finished part can be checked: z the depth expected below Z 0, tol how near an
// edge it may come; kind 'i' cut floor, 'o' untouched top, 's' 3D surface, 'v' V-carved groove.
struct gen_probe_t {
    double x, y;
    float z;
    float tol;
    char kind;
    float slope;
    float tol2;
};

// A contour's tab: its feature (from 0) and the tool centre's X and Y over it.
struct gen_tab_t {
    int32_t feature;
    double x, y;
};

struct gen_layer_t {
    float z;
    int32_t first_line, last_line;
};

struct gen_info_t {
    double rpm, feed, plunge, ap, ae;
    double feed_len, rapid_len;
    int32_t lines;
    cam_line_tag_t *map;
    char notes[800];
    gen_probe_t *probes;
    int32_t probe_count;
    gen_cut_rec_t cuts[12];
    int32_t cut_count;
    int32_t tool_changes;
    gen_feat_t feats[64];
    int32_t feat_count;
    gen_layer_t *layers;
    int32_t layer_count;
    int32_t through;
    int32_t *feat_tools;
    int32_t feat_total;   // features in the program, feat_tools' entries; feat_count lists the first 64
    gen_tab_t *tabs;      // every contour's tabs, in the order cut
    int32_t tab_count;
};

void gen_defaults(gen_params_t *p);
// The G-code of the features (the caller frees it), or null with the reason; info is cleared first.
char *gen_program(const json_node *features, const gen_params_t *p, gen_info_t *info, char *err, size_t size);
void gen_info_free(gen_info_t *info);
struct cam_paths_t;
// The region, or the box {x0, y0, x1, y1}, of a feature's stored or imported shape, for callers
// outside the generator (nesting, set-up sheets, reach checks); 0 with the sentence.
int gen_shape_region(json_node *feature, cam_paths_t *region, char *err, size_t size);
int gen_shape_box(json_node *feature, double box[4], char *err, size_t size);
int gen_shape_extent(json_node *feature, double box[4]);
// The op a feature without "op" most likely means, from its keys; "" when none.
const char *gen_op_of(const json_node *feature);
// A thread designation (M8, M8x1, 1/4-20 UNC, G1/4, 1/4 NPT, Rc1/4) read into its nominal diameter
// and pitch (mm), profile angle (degrees), taper on the diameter per length, the profile's depth
// factor (0: the angle's own) and a label of up to 63 characters; 0 with the reason.
int thread_of(const char *text, double *d, double *pitch, double *angle, double *taper, double *k, char *label,
              char *err, size_t err_size);
// 1 with the nominal diameter of a designation, 0 for none or one thread_of refuses.
int gen_thread_d(const char *text, double *d);
// An engraving's strokes and depth, or a V-carving's region and "max_depth" (*vcarve set).
int gen_groove(const json_node *feature, cam_paths_t *paths, double *depth, bool *vcarve, char *err, size_t size);
// The outline of the feature's shape.
int gen_feature_outline(const json_node *feature, cam_paths_t *paths, char *err, size_t size);
// The features' keys and meanings, as the assistant's program tool publishes them.
const char *gen_features_doc(void);

// How a feature with an ISO 286 fit will be made and whether its tool can make it.
struct gen_fit_t {
    uint8_t ok;
    int32_t code;   // 0 fine, 1 no fit, 2 and 3 a wrong fit, 4 a drill, 5 the tool, 6 to 11 tool and size
    char kind;      // 'b' bore, 'p' pocket, 's' slot, 'c' contour, 'r' ream
    int32_t tool_no;
    double size, size2;   // the sizes cut; NaN when none
    double min_tool, max_tool;
    double ream_d;
    char ream_class[8];
    double drill_d;
    double ream_speed, ream_speed_want;   // m/min
    uint8_t ream_fast;
    char text[400];
};
// 1 when the fit's way is fine (code 0); fit filled either way.
int gen_fit_way(json_node *feature, const gen_params_t *params, gen_fit_t *fit);
// The closed outline a program cuts at its deepest level: count x, y pairs (the caller frees
// them) at Z *z; null with the sentence.
double *gen_outline_of_program(const char *program, int *count, double *z, char *err, size_t err_size);
