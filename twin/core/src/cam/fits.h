// ISO 286 fits: a size's tolerance class ("H7", "g6"), a pair ("H7/g6"), a common fit
// ("sliding") or a given tolerance ("+0.015/0") turned into limit deviations; fits written for
// comments and documents; the fitted sizes of CAM features, and feature lists whose sizes carry
// their fit in the text rewritten into plain numbers with a separate fit. Millimetres throughout.
#pragma once

#include <cstddef>

#include "foundation/json.h"

struct fits_t {
    double nominal;
    double lower, upper;   // limit deviations: the size lies within nominal + lower .. nominal + upper
    char class_text[8];    // "H7", "g6", "JS9"; empty for a given tolerance
    bool hole;             // the class's kind, or after the feature functions the size's
    int grade;             // IT grade 5 .. 11; 0 for a given tolerance
    char label[24];        // a pair as written, a common fit "H7/g6 (sliding)", else empty
};

// ISO 286-1's tables as this module holds them (micrometres; 13 size ranges, s by 22).
namespace fits_tab {
extern const double upto[13];
extern const int it_um[13][8];   // IT4 .. IT11
extern const int dev_f[13], dev_g[13], dev_k[13], dev_n[13], dev_p[13];
extern const double s_upto[22];
extern const int dev_s[22];
extern const char *const holes[7];
extern const char *const shafts[8];
}

// The standard tolerance (um) of IT4 .. IT11 for a size above 0 up to 500 mm; NaN otherwise.
double fits_it(int grade, double size);
int fits_class(const char *text, fits_t *fit, char *msg, size_t msgsz, double nominal);
int fits_given(const char *text, fits_t *fit, char *msg, size_t msgsz, double nominal);
// A diameter with its fit: "Ø8 H7", "8H7", "Ø8 +0.015/0"; a pair gives its hole's class.
int fits_parse(const char *text, fits_t *fit, char *msg, size_t msgsz);
// The common fit 0 .. 3: its name, pair and description; 0 for any other index.
int fits_common(int index, const char **name, const char **pair, const char **description);
// One deviation: "0" below 5e-7, else "%+.4f" with trailing zeros dropped down to six characters.
int fits_dev(char *buf, size_t size, double dev);
// "Ø8 H7 (+0.015/0)", "D8 H7 (+0.015/0)", "8 H7 (+0.015/0)"; "Ø8 +0.015/0" for a given tolerance.
int fits_text(const fits_t *fit, char *buf, size_t size);
int fits_text_ascii(const fits_t *fit, char *buf, size_t size);
int fits_text_size(const fits_t *fit, char *buf, size_t size);
// The fit of a circular feature's diameter; *has_fit tells whether it carries one at all.
int fits_of_feature(json_node *feature, fits_t *fit, int *has_fit, char *msg, size_t msgsz);
// The fitted sizes of any feature (1 or 2, axis letters d, w, x, y); 0 without a fit, -1 with a
// message when its fit is wrong.
int fits_sizes(json_node *feature, fits_t fits[2], char axes[2], char *msg, size_t msgsz);
// The feature's diameter: "d" as a number, or the size of a "d" text; NaN otherwise.
double fits_d(json_node *feature);
// A new object (the caller frees it): the feature's members without its fit, a text tol and the
// given keys, then the keys with their numbers; null if the copy cannot be parsed back.
json_node *fits_with(json_node *feature, const char *const *keys, const double *numbers, int count);
json_node *fits_with_d(json_node *feature, double d);
// A new array with every size written with its fit made a number and a fit or tol member; null
// when nothing needs it, or with *error set and a message when a feature's fit is wrong.
json_node *fits_features(json_node *features, int *error, char *msg, size_t msgsz);
