// Chatter limits for the running twin: the limit depth at a speed (lobe table first, the
// time-domain search when the cut comes near it), the worst limit over a window of speeds
// around it, and the best speed and best window of a range, each found once per cut and range
// and remembered for the process's life.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/pool.h"
#include "stock/chatter_in.h"

namespace {

struct best_speed_t {
    chatter::cut_key_t key;
    double rpm_lo, rpm_hi, rpm;   // rpm NaN: no speed
    double limit;                 // specific
};

struct best_window_t {
    chatter::cut_key_t key;
    double lo, hi, frac, rpm;   // rpm NaN: no speed
    double value;               // Kt times the window's limit
};

template <typename T> struct list_t {
    T *at;
    int n, cap;
    bool add(const T &r)
    {
        if (n == cap) {
            int c = cap ? 2 * cap : 64;
            T *p = (T *)realloc(at, (size_t)c * sizeof(T));
            if (!p) return false;
            at = p, cap = c;
        }
        at[n++] = r;
        return true;
    }
};

list_t<best_speed_t> bests;
list_t<best_window_t> wbests;

const double X_DIR[2] = {1, 0};

double capped(double v) { return std::isfinite(v) && v <= 20 ? v : INFINITY; }

bool usable(const chatter_model_t *m, int N, double Kt)
{
    return m && N > 0 && Kt > 0 && m->fn_tool > 0 && m->fn_x > 0 && m->fn_y > 0;
}

bool same_key(const chatter::cut_key_t &a, const chatter::cut_key_t &b) { return !memcmp(&a, &b, sizeof a); }

// The crests of the lobe diagram in [rpm_lo, rpm_hi]; six rounds of time-domain searches on
// the highest of them, the deepest limit winning.
best_speed_t best_speed(const chatter::cut_env_t &e, int N, int kind, double rpm_lo, double rpm_hi)
{
    best_speed_t b = {e.key, rpm_lo, rpm_hi, NAN, -1};
    static double L[chatter::BINS];
    static int cand[chatter::BINS];
    int n = 0;
    for (int j = 0; j < chatter::BINS; j++) L[j] = lim_at(e, j);
    for (int j = 1; j < chatter::BINS - 1; j++) {
        double speed = 1000 + 20.0 * j;
        if (!(speed >= rpm_lo && speed <= rpm_hi)) continue;
        if (L[j - 1] <= L[j] && L[j] >= L[j + 1] && (std::isfinite(L[j]) || std::isfinite(L[j - 1]))) cand[n++] = j;
    }
    if (!n) return b;
    for (int round = 0; round < 6; round++) {
        int pick = cand[0];
        for (int i = 1; i < n; i++)
            if (L[cand[i]] > L[pick]) pick = cand[i];
        double speed = 1000 + 20.0 * pick, v;
        if (!e.hi) {
            v = chatter::td_limit(e.model, N, e.dir, kind, speed, e.pst, e.pex, e.Kr, L[pick]);
        } else {
            v = fmin(chatter::td_limit(e.model, N, e.dir, kind, speed, e.pst, e.pex, e.Kr, e.table->lim[pick]),
                     chatter::td_limit_lat(e.model, N, X_DIR, speed, e.pst, e.pex, e.Kr, e.hi->lim[pick]));
        }
        if (v > b.limit) b.limit = v, b.rpm = speed;
        L[pick] = -1;
    }
    return b;
}

const best_speed_t *find_best(const chatter::cut_key_t &key, double rpm_lo, double rpm_hi)
{
    for (int i = 0; i < bests.n; i++)
        if (same_key(bests.at[i].key, key) && bests.at[i].rpm_lo == rpm_lo && bests.at[i].rpm_hi == rpm_hi)
            return &bests.at[i];
    return nullptr;
}

const best_window_t *find_window(const chatter::cut_key_t &key, double lo, double hi, double frac)
{
    for (int i = 0; i < wbests.n; i++) {
        const best_window_t &w = wbests.at[i];
        if (same_key(w.key, key) && w.lo == lo && w.hi == hi && w.frac == frac) return &w;
    }
    return nullptr;
}

}   // namespace

bool chatter_limit(const chatter_model_t *model, int N, const double dir[2], bool search, chatter_limit_t *result,
                   double rpm, double pst, double pex, double Kt, double Kr, double rpm_lo, double rpm_hi, double ap)
{
    if (!usable(model, N, Kt) || !std::isfinite(rpm)) return false;
    if (pool_here() > 1 && !chatter::td_batch_open()) {
        // The cut's and the bending mode's searches do not wait on each other: a dry pass notes
        // them, they run side by side, and the answer below finds them remembered.
        chatter_limit_t dry;
        chatter::td_batch_begin();
        chatter_limit(model, N, dir, false, &dry, rpm, pst, pex, Kt, Kr, rpm_lo, rpm_hi, ap);
        chatter::td_batch_end();
    }
    double u[2];
    chatter::unit_dir(dir, u);
    chatter::cut_env_t e;
    if (!cut_env(*model, N, u, &e, pst, pex, Kr)) return false;
    double r = 200 * floor(rpm / 200 + 0.5);
    int bin = chatter::bin_of(r), kind = e.hi ? 1 : 0;
    bool inside = bin >= 0 && bin < chatter::BINS, bending_asked = false;
    double v, freq;
    if (!inside) {
        v = td_at(e.table, e.model, N, e.dir, kind, bin, r, e.pst, e.pex, e.Kr);
        freq = 0;
    } else if (double z = e.table->lim[bin] / Kt; ap > 0 && std::isfinite(z) && ap < z / 4) {
        // Well inside the lobes: no time-domain search for the cut itself.
        if (!e.hi) {
            *result = {z, e.table->freq[bin], r, z};
            return true;
        }
        double b = td_at(e.hi, e.model, N, X_DIR, 2, bin, r, e.pst, e.pex, e.Kr);
        if (e.table->lim[bin] > b) v = b, freq = e.hi->freq[bin];
        else v = e.table->lim[bin], freq = e.table->freq[bin];
        double limit = capped(v / Kt);
        if (ap < limit / 4) {
            *result = {limit, freq, r, limit};
            return true;
        }
        bending_asked = true;
    } else {
        v = td_at(e.table, e.model, N, e.dir, kind, bin, r, e.pst, e.pex, e.Kr);
        freq = e.table->freq[bin];
    }
    if (e.hi && !bending_asked) {
        double b = td_at(e.hi, e.model, N, X_DIR, 2, bin, r, e.pst, e.pex, e.Kr);
        if (v > b) v = b, freq = inside ? e.hi->freq[bin] : 0;
    }
    double limit = capped(v / Kt);
    *result = {limit, freq, r, limit};
    const best_speed_t *b = find_best(e.key, rpm_lo, rpm_hi);
    if (!b && search) {
        bests.add(best_speed(e, N, kind, rpm_lo, rpm_hi));
        b = find_best(e.key, rpm_lo, rpm_hi);
    }
    if (b && b->limit > v) result->best_rpm = b->rpm, result->best_limit = capped(b->limit / Kt);
    return true;
}

bool chatter_limit_window(const chatter_model_t *model, int N, const double dir[2], chatter_limit_t *result,
                          double rpm, double frac, double pst, double pex, double Kt, double Kr, double ap)
{
    if (!usable(model, N, Kt) || !(rpm > 0) || !(frac >= 0)) return false;
    double u[2];
    chatter::unit_dir(dir, u);
    chatter::cut_env_t e;
    if (!cut_env(*model, N, u, &e, pst, pex, Kr)) return false;
    if (!chatter_limit(model, N, dir, false, result, rpm, pst, pex, Kt, Kr, 0, INFINITY, ap)) return false;
    double lo = fmax(0, ceil(((1 - frac - 0.02) * rpm - 1000) / 20));
    double hi = fmin(chatter::BINS - 1, floor(((1 + frac) * rpm - 1000) / 20));
    int worst = -1;
    double least = INFINITY;
    for (double j = lo; j <= hi; j++) {
        double L = lim_at(e, (int)j);
        if (L < least) least = L, worst = (int)j;
    }
    chatter_limit_t w;
    if (worst >= 0 && chatter_limit(model, N, dir, false, &w, 1000 + 20.0 * worst, pst, pex, Kt, Kr, 0, INFINITY, ap) &&
        w.limit < result->limit)
        result->limit = w.limit, result->freq = w.freq;
    result->best_rpm = rpm, result->best_limit = result->limit;
    return true;
}

bool chatter_best_window(const chatter_model_t *model, int N, const double dir[2], bool search,
                         chatter_limit_t *result, double rpm, double pst, double pex, double Kt, double Kr, double lo,
                         double hi, double frac, double ap)
{
    if (!chatter_limit(model, N, dir, false, result, rpm, pst, pex, Kt, Kr, lo, hi, ap)) return false;
    double u[2];
    chatter::unit_dir(dir, u);
    chatter::cut_env_t e;
    if (!cut_env(*model, N, u, &e, pst, pex, Kr)) return false;
    const best_window_t *found = find_window(e.key, lo, hi, frac);
    if (!found && !search) return true;
    best_window_t rec = {e.key, lo, hi, frac, NAN, -1};
    if (found) {
        rec = *found;
    } else {
        if (hi > lo && lo > 0) {
            // Their searches are independent: a dry pass finds them, then they run side by side.
            chatter::td_batch_begin();
            for (int i = 0; i <= 23; i++) {
                chatter_limit_t w;
                chatter_limit_window(model, N, dir, &w, round(lo * pow(hi / lo, i / 23.0)), frac, pst, pex, Kt, Kr, ap);
            }
            chatter::td_batch_end();
        }
        if (hi > lo && lo > 0)
            for (int i = 0; i <= 23; i++) {
                double s = round(lo * pow(hi / lo, i / 23.0));
                chatter_limit_t w;
                if (chatter_limit_window(model, N, dir, &w, s, frac, pst, pex, Kt, Kr, ap) && Kt * w.limit > rec.value)
                    rec.value = Kt * w.limit, rec.rpm = s;
            }
        wbests.add(rec);
    }
    chatter_limit_t w;
    result->best_rpm = rpm;
    result->best_limit = chatter_limit_window(model, N, dir, &w, rpm, frac, pst, pex, Kt, Kr, ap) ? w.limit : 0;
    if (std::isnan(rec.rpm)) return true;
    double g = capped(rec.value / Kt);
    if (std::isinf(g)) {
        if (!std::isinf(result->best_limit)) result->best_rpm = rec.rpm, result->best_limit = INFINITY;
    } else if (g > result->best_limit) {
        result->best_rpm = rec.rpm, result->best_limit = g;
    }
    return true;
}
