// The remedy step of program generation: the measures of a run (worst chatter, load over the
// spindle's rating, finishing deflection, spring passes due) and the changes to the job that the
// next version is written from, each noted in the adjustments text and as a value's reason; the
// narrower, semi-finishing and 3D roughing remedies that change the shape of the machining.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"
#include "foundation/json.h"

// The eight reasons of a job's (or a feature's) cutting values, in this order.
enum {
    WHY_RPM = 0,
    WHY_FEED,
    WHY_AP,
    WHY_AE,
    WHY_FINISH,
    WHY_FIT,
    WHY_ALLOWANCE,
    WHY_SEMI,
    WHY_ENTRIES
};
enum { REMEDY_FEATS = 64, ADJUST_SIZE = 1000 };

// One reason: where a value came from and a JSON fragment (members without braces).
struct why_t {
    char src[16];
    char frag[160];
};
struct why_rec {
    why_t e[WHY_ENTRIES];
};

// What one step changed, so that it can be taken back.
struct remedy_undo_t {
    uint8_t valid;
    uint8_t speed_fixed;
    uint8_t feature_speed_fixed[REMEDY_FEATS];
    uint8_t narrowed[REMEDY_FEATS];
    gen_params_t options;
    why_rec reasons;
    why_rec *feature_reasons;   // REMEDY_FEATS sets, made on first use and kept with the record
    size_t adjust_len;
};

// The remedy record. The features, kept job, cutting object, program text, per-line rows,
// reasons and adjustments text are the caller's; the record owns only its undo copy.
struct remedy_state_t {
    json_node *features;   // the job's features as the request gave them
    json_node *kept;       // the features as the remedies so far left them, or null
    json_node *cutting;    // the request's "cutting", or null
    double first_ap;
    uint8_t speed_fixed;
    uint8_t ap_fixed;
    uint8_t feature_speed_fixed[REMEDY_FEATS];
    double feature_first_ap[REMEDY_FEATS];
    double feature_first_ae[REMEDY_FEATS];
    uint8_t narrowed[REMEDY_FEATS];
    uint8_t left[REMEDY_FEATS];
    const char *program;
    json_node *per_line;
    why_rec *reasons;
    why_rec *feature_reasons;   // REMEDY_FEATS sets
    char *adjust;
    size_t adjust_size;
    remedy_undo_t undo;
};

// A run's line that wants a remedy: 'c' chatter, 'd' deflection, 'l' load, 's' spring.
struct finding_t {
    double value;
    int32_t line;
    char kind;
    const json_node *row;
};

void remedy_init(remedy_state_t *r, json_node *features, json_node *cutting, bool speed_fixed, why_rec *reasons,
                 why_rec *feature_reasons, double first_ap, char *adjust, size_t adjust_size);
void remedy_free(remedy_state_t *r);   // the undo copy only; null allowed

// The number of remedies written; *out the job's features with this step's edits (null when only
// the options changed), the caller's to free.
int remedy_step(remedy_state_t *r, gen_params_t *p, gen_info_t *info, json_node *per_line, json_node **out);
// Takes back the last step; the adjustments text's length.
size_t remedy_back(remedy_state_t *r, gen_params_t *p);
void remedy_undo(remedy_state_t *r, gen_params_t *p, const char *message);

void why_set(why_t *e, const char *src, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends one part to the adjustments text, "; " before it unless the text is empty; never past
// the text's size.
void remedy_note(remedy_state_t *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A new features array with feature i's "cutting" member name set to the number (or, raw, with the
// feature's own member name set to the JSON text); null when it cannot be built.
json_node *features_with(const json_node *features, int i, const char *name, double number);
json_node *features_with_raw(const json_node *features, int i, const char *name, const char *text);
// The features the next edit starts from: the kept job, else the request's.
const json_node *remedy_base(const remedy_state_t *r);
// Whether the object's "cutting" gives the member above 0.
bool cutting_gives(const json_node *cutting, const char *name);
const json_node *feature_cutting(const remedy_state_t *r, int f);

bool no_layers(const char *op);
// The time factor of a shallower step x of feature f; *count its new layer count.
double layers_cost(const gen_info_t *info, int f, double x, int32_t *count);
int rough_before(const remedy_state_t *r, const gen_info_t *info, int f);

// The measures of a run's per-line rows.
double worst_of(const json_node *rows, int32_t *line);
double over_max(const json_node *rows);
double defl_feats(const json_node *rows, const gen_info_t *info, double *ratios, int32_t *lines,
                  const json_node **picked);
double fit_defl_feats(const json_node *rows, const gen_info_t *info, double *ratios, int32_t *lines,
                      const json_node **picked);
void fit_defl_set(gen_info_t *info, const json_node *rows);
double spring_m(const gen_feat_t *feature, double deflection);
bool spring_due(const json_node *rows, const gen_info_t *info);
// Whether a run wants a remedy: chatter or load above 1, deflection ratio above 1.2, a spring due.
bool remedy_wanted(const json_node *rows, const gen_info_t *info);
int hot_cmp(const finding_t *a, const finding_t *b);

// ---- remedies that change the machining's shape --------------------------------------------------
int remedy_narrower(remedy_state_t *r, gen_params_t *p, const gen_info_t *info, int32_t line, bool cheaper,
                    json_node **out, double margin, double ae_row, double factor);
int remedy_semi(remedy_state_t *r, gen_params_t *p, const gen_info_t *info, int f, int32_t line, json_node **out,
                double margin, double ap_row);
int remedy_rough3d(remedy_state_t *r, const gen_info_t *info, int f, int32_t line, int way, json_node **out,
                   double margin, double ap_row);
double feature_tool_d(const gen_params_t *p, const gen_info_t *info, int f);
int semi_pass_of(const char *program, int32_t line);
int boxes_merge(double (*boxes)[4], int count);
