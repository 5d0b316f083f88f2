// The milling simulation: the modal set stepped through the cut with each tooth's real chip (no
// chip, no force), the regenerative displacement early and late, once-per-period positions for
// their scatter, and the tool's x on two frequency grids (linear up to 2.5 times the highest
// structure or holder mode, geometric above it up to the bending mode) for the chatter frequency.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "stock/chatter_in.h"
#include "stock/chatter_sim.h"

namespace chatter {

// Returns the index of the largest amplitude among frequencies lying more than 3% of f_tp from the
// nearest tooth-passing harmonic, or -1 when none has a positive amplitude. Example: f_tp = 100
// and f = 205 gives k = 2 and |205 − 200| = 5 > 3, so it is kept; f = 202 is skipped.
int sim_pick(const double *f, const double *amp, int n, double f_tp)
{
    int best = -1;
    double top = 0;
    for (int i = 0; i < n; i++) {
        double k = floor(f[i] / f_tp + 0.5);
        // The negated test also skips a NaN frequency.
        if (!(fabs(f[i] - k * f_tp) > 0.03 * f_tp)) continue;
        if (amp[i] > top) top = amp[i], best = i;
    }
    return best;
}

namespace {

// Each bin has a frequency f and running cosine and sine sums c and s; the geometric grid also
// keeps each bin's current phasor and the turn it takes between samples.
struct grid_t {
    int n = 0;
    double *f = nullptr, *c = nullptr, *s = nullptr;
    double *pc = nullptr, *ps = nullptr, *tc = nullptr, *ts = nullptr;   // geometric: phasor and its turn
};

// The work arrays, allocated once per run and freed together.
struct work_t {
    double *px = nullptr, *py = nullptr, *ox = nullptr, *oy = nullptr;
    grid_t lin, geo;
    ~work_t()
    {
        // Arrays never allocated are still null here, and free ignores them.
        for (double *p : {px, py, ox, oy, lin.f, lin.c, lin.s, geo.f, geo.c, geo.s, geo.pc, geo.ps, geo.tc, geo.ts})
            free(p);
    }
};

// At least one element is allocated, so a null return always means the allocation failed.
double *zeros(int64_t n) { return (double *)calloc((size_t)(n > 0 ? n : 1), sizeof(double)); }

// Single precision for a sample; a finite value beyond its range keeps its sign at the largest.
float single(double v) { return std::isfinite(v) ? (float)fmax(fmin(v, FLT_MAX), -FLT_MAX) : (float)v; }

// On failure the arrays already allocated stay in g, and work_t's destructor frees them.
bool grid_alloc(grid_t *g, int n, bool phasors)
{
    g->n = n;
    g->f = zeros(n), g->c = zeros(n), g->s = zeros(n);
    if (phasors) g->pc = zeros(n), g->ps = zeros(n), g->tc = zeros(n), g->ts = zeros(n);
    return g->f && g->c && g->s && (!phasors || (g->pc && g->ps && g->tc && g->ts));
}

// x at step i onto the linear grid 50 + 2l Hz: the angles step evenly, so one rotation walks them.
void add_linear(grid_t &g, double x, double dt, int64_t i)
{
    // a0 is bin 0's angle (50 Hz) at step i and d the step between neighbouring bins (2 Hz). Bin l
    // thus gets the angle 2π(50+2l)·dt·i by repeated rotation, without a cos or sin per bin.
    double a0 = 2 * M_PI * 50 * dt * (double)i, d = 2 * M_PI * 2 * dt * (double)i;
    double c = cos(a0), s = sin(a0), cd = cos(d), sd = sin(d);
    for (int l = 0; l < g.n; l++) {
        g.c[l] += x * c, g.s[l] += x * s;
        double nc = c * cd - s * sd;
        s = s * cd + c * sd, c = nc;
    }
}

// Each phasor starts at the angle of step s0 and turns by d2 steps after each use, so this is only
// right when called at s0, s0+d2, s0+2·d2 and so on.
void add_geometric(grid_t &g, double x)
{
    for (int k = 0; k < g.n; k++) {
        g.c[k] += x * g.pc[k], g.s[k] += x * g.ps[k];
        double nc = g.pc[k] * g.tc[k] - g.ps[k] * g.ts[k];
        g.ps[k] = g.ps[k] * g.tc[k] + g.pc[k] * g.ts[k], g.pc[k] = nc;
    }
}

// The geometric grid is sampled every d2 steps and the linear one every d1 ≥ d2 steps, so the
// geometric sums are scaled by d2/d1 to compare with the linear ones. Returns 0 Hz when allocation
// fails or no bin qualifies.
double dominant(const work_t &w, double d2_over_d1, double f_tp)
{
    int n = w.lin.n + w.geo.n;
    double *f = zeros(n), *amp = zeros(n);
    double hz = 0;
    if (f && amp) {
        for (int l = 0; l < w.lin.n; l++) f[l] = w.lin.f[l], amp[l] = hypot(w.lin.c[l], w.lin.s[l]);
        for (int k = 0; k < w.geo.n; k++)
            f[w.lin.n + k] = w.geo.f[k], amp[w.lin.n + k] = hypot(w.geo.c[k], w.geo.s[k]) * d2_over_d1;
        int at = sim_pick(f, amp, n, f_tp);
        hz = at >= 0 ? f[at] : 0;
    }
    free(f), free(amp);
    return hz;
}

// Gives the RMS distance of the once-per-period positions from their mean over the last third.
// Example: P = 9 uses periods 6 to 8, so n = 3.
double scatter_of(const double *ox, const double *oy, int64_t P)
{
    int64_t from = 2 * P / 3, n = P - from;
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (int64_t p = from; p < P; p++) mx += ox[p], my += oy[p];
    mx /= n, my /= n;
    double v = 0;
    for (int64_t p = from; p < P; p++) v += (ox[p] - mx) * (ox[p] - mx) + (oy[p] - my) * (oy[p] - my);
    return sqrt(fmax(v / n, 0));
}

}   // namespace

}   // namespace chatter

bool chatter_sim(const chatter_model_t *model, int N, const double dir[2], chatter_xy_t *samples, int max_samples,
                 chatter_sim_t *result, double rpm, double pst, double pex, double Kt, double Kr, double ap, double fz,
                 double T)
{
    *result = chatter_sim_t{};
    if (!(ap > 0) || !(rpm > 0) || N < 1) return false;
    double u[2];
    chatter::unit_dir(dir, u);
    chatter::mode_set_t set;
    td_modes(*model, u, 0, &set);
    // The step count gives at least 40 steps per period of the fastest mode, and never fewer than
    // 400. Example: f_max = 2000 Hz, N = 2, rpm = 6000 gives tau = 0.005 s, 2000·0.005·40 = 400,
    // so m = 400.
    double tau = 60 / (N * rpm);
    double steps = fmax(ceil(set.f_max * tau * 40), 400);
    if (!(steps <= 100000)) return false;
    int m = (int)steps;
    double dt = tau / m, omega = 2 * M_PI * rpm / 60, f_tp = N * rpm / 60;
    double total = T > 0 ? trunc(T / dt) : 0;
    if (!(total < 1e15)) return false;
    int64_t S = (int64_t)total, P = S / m;
    // The stride keeps the recorded samples within max_samples.
    int64_t stride = (int64_t)fmax(ceil((double)S / (max_samples > 1 ? max_samples : 1)), 1);
    result->dt = stride * dt;

    const chatter_model_t &md = *model;
    double f3 = fmax(md.fn_y, fmax(md.fn_x, md.fn_tool));
    chatter::work_t w;
    w.px = chatter::zeros(m), w.py = chatter::zeros(m), w.ox = chatter::zeros(P + 1), w.oy = chatter::zeros(P + 1);
    if (!w.px || !w.py || !w.ox || !w.oy) return *result = chatter_sim_t{}, false;
    // s0 marks the last third of the run; the frequency sums start there.
    int64_t d1 = 1, d2 = 1, s0 = 2 * S / 3;
    if (f3 > 0) {
        // L + 1 bins run from 50 Hz up to 2.5·f3 in 2 Hz steps. Example: f3 = 1000 gives L = 1225,
        // so bins 50 to 2500. When 2.5·f3 < 50, L is negative and the linear grid stays empty.
        double L = trunc((2.5 * f3 - 50) * 0.5);
        if (!(L < 1e7)) return *result = chatter_sim_t{}, false;   // a grid no memory holds
        if (L >= 0 && !grid_alloc(&w.lin, (int)L + 1, false)) return *result = chatter_sim_t{}, false;
        for (int l = 0; l < w.lin.n; l++) w.lin.f[l] = 50 + 2.0 * l;
        // Sampling roughly 20 times per period of f3.
        d1 = (int64_t)fmin(fmax(floor(1 / (20 * f3 * dt)), 1), 1e15);
        if (md.c_bend > 0 && md.fn_bend > 0 && md.fn_bend > f3) {
            // Neighbouring geometric bins differ by the factor 1 + ζ/4, with ζ clamped to [0.005,
            // 0.1]. Kd bins are enough to reach fn_bend from 2.5·f3.
            double g = log(1 + fmin(fmax(md.zeta_b, 0.005), 0.1) * 0.25);
            double Kd = ceil(log(md.fn_bend / f3) / g) + 1;
            if (!(Kd < 1e7)) return *result = chatter_sim_t{}, false;
            int K = (int)Kd;
            if (!grid_alloc(&w.geo, K, true)) return *result = chatter_sim_t{}, false;
            d2 = (int64_t)fmax(floor(1 / (20 * md.fn_bend * dt)), 1);
            for (int k = 0; k < K; k++) {
                double f = 2.5 * f3 * exp(k * g), a = 2 * M_PI * f * dt * (double)s0, t = 2 * M_PI * f * dt * d2;
                w.geo.f[k] = f, w.geo.pc[k] = cos(a), w.geo.ps[k] = sin(a), w.geo.tc[k] = cos(t), w.geo.ts[k] = sin(t);
            }
        }
    }

    int n = set.n;
    double q[chatter::MODES_MAX], v[chatter::MODES_MAX] = {};
    for (int k = 0; k < n; k++) q[k] = set.q0[k];
    int64_t engaged = 0, lost = 0;
    int idx = 0;
    bool blown = false;
    for (int64_t i = 0; i < S; i++) {
        int64_t p = i / m;
        double x = 0, y = 0;
        for (int k = 0; k < n; k++) x += q[k] * set.ux[k], y += q[k] * set.uy[k];
        double dx = x, dy = y;
        // px/py is a ring of one period, so before it is overwritten, slot idx holds the position
        // from one tooth period earlier. The first period has no earlier cut.
        if (i >= m) dx -= w.px[idx], dy -= w.py[idx];
        double Fx = 0, Fy = 0;
        bool in = false, gone = false;
        for (int j = 0; j < N; j++) {
            double phi = fmod(j * 2 * M_PI / N + omega * dt * (double)i, 2 * M_PI);
            if (phi < 0) phi += 2 * M_PI;
            if (!(pst <= phi && phi <= pex)) continue;
            in = true;
            // The chip is the feed's share fz·sin φ plus the regenerative displacement along the
            // tooth's normal.
            double sn = sin(phi), cs = cos(phi), h = fz * sn + dx * sn + dy * cs;
            // With no chip the tooth exerts no force, and the step counts toward contact_lost.
            if (!(h > 0)) {
                gone = true;
                continue;
            }
            double Ft = Kt * ap * h;
            Fx += -Ft * cs - Kr * Ft * sn, Fy += Ft * sn - Kr * Ft * cs;
        }
        engaged += in, lost += in && gone;
        w.px[idx] = x, w.py[idx] = y;
        for (int k = 0; k < n; k++) {
            // The velocity is updated first and the position then uses the new velocity.
            v[k] += dt * (set.ux[k] * Fx + set.uy[k] * Fy - set.b[k] * v[k] - set.k[k] * q[k]) / set.m[k];
            q[k] += dt * v[k];
        }
        // Measured in µm (1000 × x) and zero in the first period, where there is no delay.
        double r = i >= m ? 1000 * hypot(dx, dy) : 0;
        // The early window covers steps 20–40% of the run and the late window the last 20%.
        if (i >= S / 5 && i < 2 * S / 5) result->amp_early = fmax(result->amp_early, r);
        if (i >= 4 * S / 5) result->amp_late = fmax(result->amp_late, r);
        if (idx == 0 && p <= P) w.ox[p] = 1000 * x, w.oy[p] = 1000 * y;
        if (i >= s0) {
            // add_linear uses the absolute step i, while add_geometric depends on being called
            // exactly every d2 steps from s0.
            if ((i - s0) % d1 == 0) add_linear(w.lin, x, dt, i);
            if (w.geo.n && (i - s0) % d2 == 0) add_geometric(w.geo, x);
        }
        if (samples && i % stride == 0 && result->count < max_samples) {
            samples[result->count].x = chatter::single(1000 * x), samples[result->count].y = chatter::single(1000 * y);
            result->count++;
        }
        // A nonfinite position or |x| > 10 (10,000 µm once scaled) ends the run early and marks it
        // as chatter.
        if (!std::isfinite(x) || fabs(x) > 10) {
            blown = true;
            break;
        }
        if (++idx == m) idx = 0;
    }
    result->chatter_hz = dominant(w, (double)d2 / (double)d1, f_tp);
    result->scatter = chatter::scatter_of(w.ox, w.oy, P);
    result->contact_lost = engaged ? (double)lost / (double)engaged : 0;
    // Otherwise chatter needs a late scatter and late amplitude both above 0.5 µm, with the late
    // amplitude at least 20% of the early one.
    result->chatter = blown || (result->scatter > 0.5 && result->amp_late > 0.5 && result->amp_late > 0.2 * result->amp_early);
    if (!result->chatter) result->chatter_hz = 0;
    return true;
}
