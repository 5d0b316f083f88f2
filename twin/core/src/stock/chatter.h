// Chatter stability: how deep a cut may go before it chatters, at which frequency it would, and
// which spindle speed is calmest. The workpiece simulation calls all of this under its chatter
// lock; nothing here locks.
#pragma once

#include <cstdint>

// The dynamics at the tool tip: two structure modes (X and Y), the tool's mode in its joint and
// the tool's own bending mode (present when c_bend and fn_bend are both positive). Compliances
// in mm/N, frequencies in Hz, dampings as ratios. frf_fill writes these eleven values in order.
struct chatter_model_t {
    double c_x, c_y, fn_x, fn_y, c_tool, fn_tool, zeta_s, zeta_t, c_bend, fn_bend, zeta_b;
};
static_assert(sizeof(chatter_model_t) == 11 * sizeof(double), "eleven doubles, in frf_fill's order");

// The answer of the limit operations: the limit depth (mm; +inf when none or above 20 mm), the
// chatter frequency there (Hz, 0 off the lobe table), the recommended speed and its limit.
struct chatter_limit_t {
    double limit, freq, best_rpm, best_limit;
};

// The cut: N teeth, feed direction dir (machine X, Y; any length, (1, 0) when zero), spindle
// speed rpm, entry and exit angles pst and pex (rad), Kt (N/mm^2), Kr (radial/tangential), axial
// depth ap (mm).

// The limit depth at rpm (rounded to 200 rpm) and, with search, the best speed of [rpm_lo,
// rpm_hi] for this cut. False for N <= 0, Kt <= 0, a structure or tool frequency not positive.
bool chatter_limit(const chatter_model_t *model, int N, const double dir[2], bool search, chatter_limit_t *result,
                   double rpm, double pst, double pex, double Kt, double Kr, double rpm_lo, double rpm_hi, double ap);
// The smallest limit over the speeds (1 - frac - 0.02)*rpm to (1 + frac)*rpm, allowing the speed
// to drift; best_rpm is rpm. False also for rpm <= 0 or frac < 0.
bool chatter_limit_window(const chatter_model_t *model, int N, const double dir[2], chatter_limit_t *result,
                          double rpm, double frac, double pst, double pex, double Kt, double Kr, double ap);
// chatter_limit over [lo, hi]; best_rpm and best_limit: the speed of [lo, hi] whose window of
// fraction frac is widest, when it beats the window at rpm (found once per cut, with search).
bool chatter_best_window(const chatter_model_t *model, int N, const double dir[2], bool search,
                         chatter_limit_t *result, double rpm, double pst, double pex, double Kt, double Kr, double lo,
                         double hi, double frac, double ap);

// The zeroth-order limit depth (mm) at speeds rpm0 + i*drpm into out[0..count-1], and at one
// speed; +inf outside 990 to 30,010 rpm.
int chatter_zoa_curve(const chatter_model_t *model, int N, const double dir[2], int count, double *out, double pst,
                      double pex, double Kt, double Kr, double rpm0, double drpm);
double chatter_zoa_limit(const chatter_model_t *model, int N, const double dir[2], double rpm, double pst, double pex,
                         double Kt, double Kr);
// The time-domain limit depth (mm) at one speed; +inf for Kt <= 0 or above 20 mm, NaN for no
// teeth or a spindle that does not turn.
double chatter_td_limit(const chatter_model_t *model, int N, const double dir[2], double rpm, double pst, double pex,
                        double Kt, double Kr);

// Sets the bending tables' lowest speed: the speed itself, at most 30,000, when it is finite and
// above 1,000, else 1,000; returns the speed given, clamped to 30,000 when it was above 1,000.
double chatter_set_rpm_floor(double rpm);
double chatter_rpm_floor(void);

// The depth cache file: time-domain limits kept across runs of this build. Open reads (and
// repairs) the file and keeps it open for appending; false when it cannot be written, with
// PLAT_NOT_REGULAR in *why when a pipe, folder or device is in its place.
bool chatter_disk_open(const char *path, int *why = nullptr);
void chatter_disk_close(void);
// Records, hits and misses so far; path null while no file is open.
void chatter_disk_stats(int *records, uint64_t *hits, uint64_t *misses, const char **path);
// The hash of the depth lattice the limit searches step on; count gets its 4,400 depths.
uint64_t chatter_lattice_fnv(int *count);
