// Chatter stability: the maps of the regenerative stability limit over the spindle speed.
#pragma once

#include <cstdint>

// Sets the maps' lowest speed: the speed itself, at most 30,000, when it is finite and above
// 1,000, else 1,000; returns the speed given, clamped to 30,000 when it was above 1,000.
double chatter_set_rpm_floor(double rpm);
double chatter_rpm_floor(void);

// The tool-tip modal model: structure modes along X and Y, the tool's mode in its holder and
// the tool's own bending mode (compliances mm/N, frequencies Hz, damping ratios).
struct chatter_model_t {
    double c_x, c_y, fn_x, fn_y, c_tool, fn_tool, zeta_s, zeta_t, c_bend, fn_bend, zeta_b;
};

// limit: depth of cut (mm) at the speed asked for, +inf when none; freq: Hz at that limit;
// best_rpm and best_limit: the recommended speed and its limit depth.
struct chatter_limit_t {
    double limit, freq, best_rpm, best_limit;
};

// A surface-location request quantised: equal keys give equal answers.
struct sle_key_t {
    int64_t v[20];
};

// The cut: N teeth, feed direction dir in machine X and Y, speed rpm, entry and exit angles
// pst and pex (rad), Kt (N/mm2), Kr (radial to tangential), ap and fz (mm).
bool chatter_limit(const chatter_model_t *model, int N, const double dir[2], bool search, chatter_limit_t *result,
                   double rpm, double pst, double pex, double Kt, double Kr, double rpm_lo, double rpm_hi, double ap);
bool chatter_limit_window(const chatter_model_t *model, int N, const double dir[2], chatter_limit_t *result,
                          double rpm, double frac, double pst, double pex, double Kt, double Kr, double ap);
bool chatter_best_window(const chatter_model_t *model, int N, const double dir[2], bool search,
                         chatter_limit_t *result, double rpm, double pst, double pex, double Kt, double Kr, double lo,
                         double hi, double frac, double ap);
bool chatter_sle_key(const chatter_model_t *model, int N, const double dir[2], sle_key_t *key, double rpm,
                     double pst, double pex, double Kt, double Kr, double ap, double fz);
// out: the surface-location errors (um) at the entry and the exit angle.
bool chatter_sle_compute(const chatter_model_t *model, int N, const double dir[2], double out[2], double rpm,
                         double pst, double pex, double Kt, double Kr, double ap, double fz);
