// Time-domain chatter: the modal set run through the regenerative cutting force for a fixed
// number of tooth periods; a cut whose late vibration stays below its early vibration is
// stable. On that test: a bisection for the limit depth and a search on a fixed lattice of depths
// for the bending mode alone, each trying several depths at once in vector lanes on its own
// thread, several searches side by side on the pool, and the per-table memo in front of the depth
// cache file. All depths here are specific (Kt = 1).
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "foundation/plat.h"
#include "foundation/pool.h"
#include "stock/chatter_in.h"

namespace chatter {

static const double TOP = 400000;   // deeper than this counts as stable without end

const double *lattice(void)
{
    static const std::vector<double> d = [] {
        std::vector<double> v(LATTICE);
        for (int i = 0; i < LATTICE; i++) {
            double x = 0.01, f = 1.004;
            for (int b = i; b; b >>= 1) {
                if (b & 1) x *= f;
                f *= f;
            }
            v[i] = x;
        }
        return v;
    }();
    return d.data();
}

int td_width(int threads) { return threads >= 15 ? 4 : threads >= 7 ? 3 : threads >= 3 ? 2 : 1; }

// ---- growth -------------------------------------------------------------------------------------

namespace {

struct run_t {
    const mode_set_t *set;
    const double *hxx, *hxy, *hyx, *hyy;
    double *px, *py;
    int per;
    int64_t T, e0, e1, l0;
    double dt, cut, c, g;
    bool stat;     // kind 1 with a static compliance
    bool decide;   // only whether the ratio stays below 1 matters
    bool idle;     // some step of the period has no tooth cutting
};

// The integration, with the mode count fixed so that the loops over the modes unroll; the
// arithmetic is the same whatever the count.
template <int NM> double integrate(const run_t &r)
{
    const mode_set_t &set = *r.set;
    const int n = NM >= 0 ? NM : set.n;
    double q[MODES_MAX], v[MODES_MAX] = {};
    for (int k = 0; k < n; k++) q[k] = set.q0[k];
    double E1 = 0, E2 = 0;
    int idx = 0;
    for (int64_t i = 0; i < r.T; i++) {
        double x = 0, y = 0;
        for (int k = 0; k < n; k++) x += q[k] * set.ux[k], y += q[k] * set.uy[k];
        double dx = x, dy = y;
        if (i >= r.per) dx -= r.px[idx], dy -= r.py[idx];
        double hxx = r.hxx[idx], hxy = r.hxy[idx], hyx = r.hyx[idx], hyy = r.hyy[idx];
        double Fx = r.cut * (hxx * dx + hxy * dy), Fy = r.cut * (hyx * dx + hyy * dy);
        if (r.stat) {
            double g = r.g, D = (1 - g * hxx) * (1 - g * hyy) - g * g * hxy * hyx;
            if (D <= 1e-9) return INFINITY;
            double fx = ((1 - g * hyy) * Fx + g * hxy * Fy) / D;
            double fy = ((1 - g * hxx) * Fy + g * hyx * Fx) / D;
            Fx = fx, Fy = fy;
            x += r.c * Fx, y += r.c * Fy;
        }
        r.px[idx] = x, r.py[idx] = y;
        for (int k = 0; k < n; k++) {
            v[k] += r.dt * (set.ux[k] * Fx + set.uy[k] * Fy - set.b[k] * v[k] - set.k[k] * q[k]) / set.m[k];
            q[k] += r.dt * v[k];
        }
        double E = x * x + y * y;
        if (!std::isfinite(E) || E > 1e6) return INFINITY;
        if (i >= r.e0 && i < r.e1 && E > E1) E1 = E;
        if (i >= r.l0 && E > E2) {
            E2 = E;
            // The early window is over and the late maximum only grows: the ratio is 1 or more.
            if (r.decide && E1 > 0 && E2 >= E1) return INFINITY;
        }
        if (++idx == r.per) idx = 0;
    }
    return E1 == 0 ? 0 : sqrt(E2) / sqrt(E1);
}

// Several depths of one cut on one thread, four to a vector: each depth's arithmetic is
// integrate's, operation for operation (no fused multiply-adds, so every lane rounds as the plain
// loop does), and the G vectors are interleaved so that their chains of dependent steps overlap.
// A depth whose answer is known leaves the live mask; the run ends when none is left.
typedef double v4 __attribute__((vector_size(32)));
typedef int64_t m4 __attribute__((vector_size(32)));

// H > 0: the first H modes lie along x and the others along y (the bending mode alone, or a feed
// along one of the machine's axes), so the displacement is their sums and each mode takes its own
// axis's force: the same values as the sums with their ones and zeros, which only ever differ
// from these in the sign of a zero, and the run's answer cannot tell that apart.
// A step in which no tooth cuts (all four coefficients zero) has no force: it only moves the modes
// and stores the displacement, which is what the force's zeros would have left.
template <int NM, int G, int H = 0, bool I = true>
inline __attribute__((always_inline)) void lanes_body(const run_t &r, int L, const double *cut_in, const double *g_in,
                                                      v4 *past, double *out)
{
    const mode_set_t &set = *r.set;
    const int n = NM >= 0 ? NM : set.n;
    v4 q[G][MODES_MAX], v[G][MODES_MAX], cut[G], g[G], E1[G], E2[G];
    for (int a = 0; a < G; a++) {
        for (int l = 0; l < 4; l++) {
            int d = 4 * a + l < L ? 4 * a + l : 0;   // spare lanes repeat the first depth
            cut[a][l] = cut_in[d], g[a][l] = g_in[d];
        }
        for (int k = 0; k < n; k++) q[a][k] = v4{} + set.q0[k], v[a][k] = v4{};
        E1[a] = E2[a] = v4{};
    }
    unsigned live = (1u << L) - 1;
    const v4 zero = {}, one = zero + 1;
    int idx = 0;
    for (int64_t i = 0; i < r.T && live; i++) {
        double hxx = r.hxx[idx], hxy = r.hxy[idx], hyx = r.hyx[idx], hyy = r.hyy[idx];
        bool cutting = !I || hxx != 0 || hxy != 0 || hyx != 0 || hyy != 0;
#pragma GCC unroll 4
        for (int a = 0; a < G; a++) {
            if (G > 1 && !(live >> 4 * a & 15)) continue;   // all four answered: nothing left to run
            v4 *px = past + (size_t)idx * 2 * G + 2 * a, *py = px + 1;
            v4 x = zero, y = zero;
            if constexpr (H > 0) {
                x = q[a][0], y = q[a][H];
                for (int k = 1; k < H; k++) x += q[a][k], y += q[a][H + k];
            } else {
#pragma GCC unroll 6
                for (int k = 0; k < n; k++) x += q[a][k] * set.ux[k], y += q[a][k] * set.uy[k];
            }
            v4 Fx = zero, Fy = zero;
            m4 over = m4{};
            if (cutting) {
                v4 dx = x, dy = y;
                if (i >= r.per) dx -= *px, dy -= *py;
                Fx = cut[a] * (hxx * dx + hxy * dy), Fy = cut[a] * (hyx * dx + hyy * dy);
                if (r.stat) {
                    v4 ga = g[a], D = (one - ga * hxx) * (one - ga * hyy) - ga * ga * hxy * hyx;
                    over = D <= 1e-9;
                    v4 fx = ((one - ga * hyy) * Fx + ga * hxy * Fy) / D;
                    v4 fy = ((one - ga * hxx) * Fy + ga * hyx * Fx) / D;
                    Fx = fx, Fy = fy;
                    x += r.c * Fx, y += r.c * Fy;
                }
            }
            *px = x, *py = y;
#pragma GCC unroll 6
            for (int k = 0; k < n; k++) {
                v4 force;
                if constexpr (H > 0)
                    force = k < H ? Fx : Fy;
                else
                    force = set.ux[k] * Fx + set.uy[k] * Fy;
                v[a][k] += r.dt * (force - set.b[k] * v[a][k] - set.k[k] * q[a][k]) / set.m[k];
                q[a][k] += r.dt * v[a][k];
            }
            v4 E = x * x + y * y;
            over |= !(E <= 1e6);   // not finite, or beyond 1000 mm
            if (i >= r.e0 && i < r.e1) E1[a] = E > E1[a] ? E : E1[a];
            if (i >= r.l0) {
                E2[a] = E > E2[a] ? E : E2[a];
                if (r.decide) over |= (E1[a] > 0) & (E2[a] >= E1[a]);
            }
            for (int l = 0; l < 4; l++) {
                unsigned bit = 1u << (4 * a + l);
                if ((live & bit) && over[l]) out[4 * a + l] = INFINITY, live &= ~bit;
            }
        }
        if (++idx == r.per) idx = 0;
    }
    for (int d = 0; d < L; d++)
        if (live & (1u << d)) {
            double e1 = E1[d / 4][d % 4], e2 = E2[d / 4][d % 4];
            out[d] = e1 == 0 ? 0 : sqrt(e2) / sqrt(e1);
        }
}

template <int NM, int G, int H = 0, bool I = true>
__attribute__((target("avx2"))) void lanes_avx2(const run_t &r, int L, const double *cut, const double *g, v4 *past,
                                               double *out)
{
    lanes_body<NM, G, H, I>(r, L, cut, g, past, out);
}

template <int NM, int G, int H = 0, bool I = true>
void lanes_sse(const run_t &r, int L, const double *cut, const double *g, v4 *past, double *out)
{
    lanes_body<NM, G, H, I>(r, L, cut, g, past, out);
}

// When every mode lies along x or y, forwards or backwards, and as many along each: the same
// modes with those along x first and those along y after, each side in its old order, and each
// backward mode turned round (q0 negated). A turned mode's steps are the old ones negated, exactly,
// so the sums of the modes are the old displacement.
bool axis_set(const mode_set_t &set, mode_set_t *out)
{
    int order[MODES_MAX], nx = 0;
    for (int k = 0; k < set.n; k++)
        if (fabs(set.ux[k]) == 1 && set.uy[k] == 0) order[nx++] = k;
    int ny = nx;
    for (int k = 0; k < set.n; k++)
        if (set.ux[k] == 0 && fabs(set.uy[k]) == 1) order[ny++] = k;
    if (ny != set.n || 2 * nx != set.n) return false;
    *out = set;
    for (int j = 0; j < set.n; j++) {
        int k = order[j];
        double sign = j < nx ? set.ux[k] : set.uy[k];
        out->k[j] = set.k[k], out->b[j] = set.b[k], out->m[j] = set.m[k];
        out->ux[j] = j < nx, out->uy[j] = j >= nx;
        out->q0[j] = sign * set.q0[k];
    }
    return true;
}

// I: some step of the period has no tooth cutting (the run without the test is the plain one).
template <int G, bool I> void integrate_lanes(const run_t &r, int L, const double *cut, const double *g, v4 *past, double *out)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    auto pick = [&](auto body4, auto body2, auto body3, auto body6, auto body_n) {
        switch (r.set->n) {
        case 2: return body2(r, L, cut, g, past, out);
        case 3: return body3(r, L, cut, g, past, out);
        case 4: return body4(r, L, cut, g, past, out);
        case 6: return body6(r, L, cut, g, past, out);
        default: return body_n(r, L, cut, g, past, out);
        }
    };
    mode_set_t axes;
    if (axis_set(*r.set, &axes)) {
        run_t a = r;
        a.set = &axes;
        switch (axes.n) {
        case 2: return avx2 ? lanes_avx2<2, G, 1, I>(a, L, cut, g, past, out) : lanes_sse<2, G, 1, I>(a, L, cut, g, past, out);
        case 4: return avx2 ? lanes_avx2<4, G, 2, I>(a, L, cut, g, past, out) : lanes_sse<4, G, 2, I>(a, L, cut, g, past, out);
        case 6: return avx2 ? lanes_avx2<6, G, 3, I>(a, L, cut, g, past, out) : lanes_sse<6, G, 3, I>(a, L, cut, g, past, out);
        }
    }
    if (avx2)
        pick(lanes_avx2<4, G, 0, I>, lanes_avx2<2, G, 0, I>, lanes_avx2<3, G, 0, I>, lanes_avx2<6, G, 0, I>,
             lanes_avx2<-1, G, 0, I>);
    else
        pick(lanes_sse<4, G, 0, I>, lanes_sse<2, G, 0, I>, lanes_sse<3, G, 0, I>, lanes_sse<6, G, 0, I>,
             lanes_sse<-1, G, 0, I>);
}

// The run of one cut at its speed, without its depth: the modes, the steps and the coefficient
// matrices of one tooth period in the buffer. False when the cut cannot run.
bool run_setup(run_t *r, mode_set_t *set, double *buffer, const chatter_model_t &m, int N, const double dir[2],
               int kind, double rpm, double pst, double pex, double Kr, bool decide)
{
    if (N <= 0 || !(rpm > 0)) return false;
    td_modes(m, dir, kind, set);
    double tau = 60 / (rpm * N);
    double steps = fmax(ceil(set->f_max * tau * (kind == 2 ? 30 : 40)), 400);
    *r = run_t{};
    r->set = set;
    r->per = (int)fmin(steps, TD_STEPS_MAX);
    r->dt = tau / r->per;
    double omega = 2 * M_PI * rpm / 60;
    double *hxx = buffer, *hxy = buffer + TD_STEPS_MAX, *hyx = buffer + 2 * TD_STEPS_MAX;
    double *hyy = buffer + 3 * TD_STEPS_MAX;
    r->hxx = hxx, r->hxy = hxy, r->hyx = hyx, r->hyy = hyy;
    for (int i = 0; i < r->per; i++) {
        double h[4];
        coef_matrix(N, omega, i * r->dt, pst, pex, Kr, h);
        hxx[i] = h[0], hxy[i] = h[1], hyx[i] = h[2], hyy[i] = h[3];
        if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) r->idle = true;
    }
    int64_t per = r->per;
    if (kind == 2) {
        double p = ceil(16 / (2 * M_PI * m.zeta_b * m.fn_bend * tau));
        int64_t periods = (int64_t)fmin(fmax(std::isnan(p) ? 160 : p, 64), 160);
        r->T = periods * per, r->e0 = r->T / 2, r->e1 = 3 * r->T / 4, r->l0 = 3 * r->T / 4;
    } else {
        r->T = 160 * per, r->e0 = 32 * per, r->e1 = 64 * per, r->l0 = 128 * per;
    }
    r->c = set->c_static;
    r->stat = kind == 1 && r->c > 0;
    r->decide = decide;
    return true;
}

}   // namespace

double td_growth_in(double *buffer, const chatter_model_t &m, int N, const double dir[2], int kind, double ap,
                    double rpm, double pst, double pex, double Kt, double Kr, bool decide)
{
    mode_set_t set;
    run_t r;
    if (!run_setup(&r, &set, buffer, m, N, dir, kind, rpm, pst, pex, Kr, decide)) return INFINITY;
    r.px = buffer + 4 * TD_STEPS_MAX, r.py = buffer + 5 * TD_STEPS_MAX;
    for (int i = 0; i < r.per; i++) r.px[i] = r.py[i] = 0;
    r.g = r.c * Kt * ap, r.cut = Kt * ap;
    switch (set.n) {
    case 2: return integrate<2>(r);
    case 3: return integrate<3>(r);
    case 4: return integrate<4>(r);
    case 6: return integrate<6>(r);
    default: return integrate<-1>(r);
    }
}

void td_growth_lanes(double *buffer, const chatter_model_t &m, int N, const double dir[2], int kind, const double *ap,
                     int n, double *out, double rpm, double pst, double pex, double Kt, double Kr, bool decide)
{
    mode_set_t set;
    run_t r;
    if (!run_setup(&r, &set, buffer, m, N, dir, kind, rpm, pst, pex, Kr, decide)) {
        for (int d = 0; d < n; d++) out[d] = INFINITY;
        return;
    }
    // The past displacements of every lane, x and y vectors side by side per step, 32-byte aligned.
    v4 *past = (v4 *)(((uintptr_t)(buffer + 4 * TD_STEPS_MAX) + 31) & ~(uintptr_t)31);
    for (int at = 0; at < n; at += TD_LANES) {
        int L = n - at < TD_LANES ? n - at : TD_LANES;
        // Shallowest first: the deep lanes, the likeliest to end early, share a vector, which
        // stops once all four have ended. A lane's arithmetic does not depend on its place.
        int order[TD_LANES];
        for (int d = 0; d < L; d++) {
            int j = d;
            for (; j > 0 && ap[at + order[j - 1]] > ap[at + d]; j--) order[j] = order[j - 1];
            order[j] = d;
        }
        double cut[TD_LANES], g[TD_LANES], got[TD_LANES];
        for (int d = 0; d < L; d++) cut[d] = Kt * ap[at + order[d]], g[d] = r.c * Kt * ap[at + order[d]];
        if (L > 4) {
            memset(past, 0, (size_t)r.per * 4 * sizeof(v4));
            if (r.idle) integrate_lanes<2, true>(r, L, cut, g, past, got);
            else integrate_lanes<2, false>(r, L, cut, g, past, got);
        } else {
            memset(past, 0, (size_t)r.per * 2 * sizeof(v4));
            if (r.idle) integrate_lanes<1, true>(r, L, cut, g, past, got);
            else integrate_lanes<1, false>(r, L, cut, g, past, got);
        }
        for (int d = 0; d < L; d++) out[at + order[d]] = got[d];
    }
}

// Kept for the thread's life: a search runs thousands of evaluations. Zeroed pages from calloc,
// so the lanes' arrays cost memory only on the threads that use them.
static double *thread_buffer(void)
{
    thread_local struct held {
        double *at;
        ~held() { free(at); }
    } buffer = {nullptr};
    if (!buffer.at) buffer.at = (double *)calloc((size_t)(4 + 2 * TD_LANES) * TD_STEPS_MAX + 4, sizeof(double));
    return buffer.at;
}

double td_growth(const chatter_model_t &m, int N, const double dir[2], int kind, double ap, double rpm, double pst,
                 double pex, double Kt, double Kr, bool decide)
{
    double *buffer = thread_buffer();
    if (!buffer) return INFINITY;
    return td_growth_in(buffer, m, N, dir, kind, ap, rpm, pst, pex, Kt, Kr, decide);
}

// ---- evaluating several depths at once ----------------------------------------------------------

namespace {

// The depths of one search go side by side on the calling thread: up to eight cost about what
// one does (td_growth_lanes), so a search needs no more than its own thread and the pool is left
// for other searches.
struct probe_t {
    const chatter_model_t *m;
    int N, kind;
    const double *dir;
    double rpm, pst, pex, Kr;
    int spread;   // threads one round's depths may spread over, eight depths to a thread
    void own(int n, const double *depth, bool *stable) const
    {
        double *buffer = thread_buffer();
        if (n == 1) {
            stable[0] = buffer && td_growth_in(buffer, *m, N, dir, kind, depth[0], rpm, pst, pex, 1, Kr, true) < 1;
            return;
        }
        double g[16];
        for (int at = 0; at < n; at += 16) {
            int k = n - at < 16 ? n - at : 16;
            if (buffer) td_growth_lanes(buffer, *m, N, dir, kind, depth + at, k, g, rpm, pst, pex, 1, Kr, true);
            for (int i = 0; i < k; i++) stable[at + i] = buffer && g[i] < 1;
        }
    }
    void run(int n, const double *depth, bool *stable) const;
    int run_some(int n, int must, const double *depth, bool *stable, bool *have) const;
    bool one(double d) const
    {
        bool s;
        run(1, &d, &s);
        return s;
    }
    // How many depths a round may try for what one thread's lanes cost: more while the pool is
    // idle and the search may spread.
    int room() const { return spread > 1 && pool_idle() ? TD_LANES * spread : TD_LANES; }
    mutable double lanes_s = 0;   // how long the last round's first eight depths took, 0 unknown
};

struct spread_t {
    const probe_t *p;
    int n, must;
    const double *depth;
    bool *stable, *have;
    double start, late;   // eights past must not begun by start + late are left out; < 0 all, 0 none
    std::atomic<int> next;
};

bool leave_out;   // td_leave_out_late

// Eight depths a call, in order whichever thread takes them.
void spread_part(void *context, int32_t, int32_t)
{
    spread_t &c = *(spread_t *)context;
    int at = c.next.fetch_add(1) * TD_LANES, k = c.n - at < TD_LANES ? c.n - at : TD_LANES;
    if (at >= c.must && c.late != 0 && (c.late < 0 || plat_now() - c.start > c.late)) return;
    double t0 = at == 0 ? plat_now() : 0;
    c.p->own(k, c.depth + at, c.stable + at);
    if (at == 0) c.p->lanes_s = plat_now() - t0;
    if (c.have)
        for (int i = 0; i < k; i++) c.have[at + i] = true;
}

void probe_t::run(int n, const double *depth, bool *stable) const
{
    if (spread <= 1 || n <= TD_LANES) return own(n, depth, stable);
    spread_t c = {this, n, n, depth, stable, nullptr, 0, 0, {0}};
    pool_for((n + TD_LANES - 1) / TD_LANES, spread_part, &c);
}

// As run, but the depths from must on are only wanted if a thread takes them early: a worker
// that wakes late would hold the round up by a whole run of the lanes. have says which were tried;
// returns how many of the first were, in order.
int probe_t::run_some(int n, int must, const double *depth, bool *stable, bool *have) const
{
    for (int i = 0; i < n; i++) have[i] = false;
    if (spread <= 1 || n <= TD_LANES) {
        own(n, depth, stable);
        for (int i = 0; i < n; i++) have[i] = true;
        return n;
    }
    spread_t c = {this, n, must, depth, stable, have, plat_now(), leave_out ? -1 : lanes_s / 4, {0}};
    pool_for((n + TD_LANES - 1) / TD_LANES, spread_part, &c);
    int k = 0;
    while (k < n && have[k]) k++;
    return k;
}

// The bisection's width when the caller leaves it open: its answer is the same at any width, and
// seven midpoints cost about one on the lanes.
const int BISECT_WIDTH = 3;

int width_of(int width, int threads) { return width > 0 ? (width > 4 ? 4 : width) : td_width(threads); }

// The first depth of a sequence that is stable (want true) or unstable (want false), evaluating
// the sequence eight at a time; -1 when none of the n is.
int first_of(const probe_t &p, const double *seq, int n, bool want)
{
    for (int at = 0; at < n; at += TD_LANES) {
        int k = n - at < TD_LANES ? n - at : TD_LANES;
        bool s[TD_LANES];
        p.run(k, seq + at, s);
        for (int i = 0; i < k; i++)
            if (s[i] == want) return at + i;
    }
    return -1;
}

// The midpoints of a complete binary tree over [lo, hi], E levels deep, in heap order.
void tree(double lo, double hi, int at, int levels, double *mid)
{
    if (levels == 0) return;
    double m = 0.5 * (lo + hi);
    mid[at] = m;
    tree(lo, m, 2 * at + 1, levels - 1, mid);
    tree(m, hi, 2 * at + 2, levels - 1, mid);
}

// The tree's answers walked from its root, as E bisection steps one after another would go, as
// far as the depths tried (have, or all) reach; returns the levels walked.
int walk(const double *mid, const bool *s, int E, double *lo, double *hi, const bool *have = nullptr)
{
    int l = 0;
    for (int at = 0; l < E && (!have || have[at]); l++) {
        if (s[at]) *lo = mid[at], at = 2 * at + 2;
        else *hi = mid[at], at = 2 * at + 1;
    }
    return l;
}

// Where the last search from no hint found its bracket, per engagement, direction and kind, and
// over all (at 256): alike cuts have alike limits. Only a guess of what to try first; the answers
// never depend on it. Stored one up, so that 0 is none.
std::atomic<int> blind_at[257];

std::atomic<int> &blind_guess(const probe_t &p)
{
    double v[6] = {p.pst, p.pex, p.Kr, p.dir[0], p.dir[1], (double)(p.N * 4 + p.kind)};
    return blind_at[fnv(v, sizeof v) & 255];
}

// A round as deep as the room for depths allows, at least P levels.
int levels_for(int room, int P)
{
    int E = P;
    while (E < 6 && (2 << E) - 1 <= room) E++;
    return E;
}

// From no hint: 400,000, then halving down from 200,000 until a depth is stable. The first
// halvings go with 400,000 on the lanes, which costs what 400,000 alone does. With room for more,
// the first round stops its halvings past the last search's bracket and tries the first levels of
// the bisection inside it, and inside its neighbours, as deep as saves the bisection a round;
// *walked says how many levels that settled.
bool bracket_blind(const probe_t &p, double *lo, double *hi, int *walked)
{
    double d[40] = {TOP};
    for (int i = 0; i < 39; i++) d[i + 1] = 200000 / pow(2, i);
    const double *h = d + 1;   // the halvings
    int room = p.room(), first = room < 40 ? room : 40;
    std::atomic<int> &guess = blind_guess(p);
    int g = room > TD_LANES ? guess.load(std::memory_order_relaxed) - 1 : -1;
    if (g < 0 && room > TD_LANES) g = blind_at[256].load(std::memory_order_relaxed) - 1;
    double all[40 + 8 * TD_LANES * 4];
    // The trees: their brackets, where they start in all and their levels; the guess's first.
    int tb[7], tat[7], tE[7], nt = 0, n = first;
    if (g >= 0 && g + 2 < room && room <= (int)(sizeof all / sizeof *all)) {
        first = g + 3 < room && g + 3 <= 40 ? g + 3 : g + 2;   // one halving more: a near miss costs no round
        int Eb = levels_for(room, BISECT_WIDTH), deep = 0;
        auto rounds = [&](int w) { return (11 - w + Eb - 1) / Eb; };
        while (deep < 11 && first + (2 << deep) - 1 <= room) deep++;
        // The guess's tree as shallow as gives the fewest rounds, its neighbours' as deep as saves
        // one, and what room is left deepens the guess's again.
        int E = 0;
        while (E < deep && rounds(E) > rounds(deep)) E++;
        int En = 11 - Eb * (rounds(0) - 1), used = first + (1 << E) - 1;
        tb[nt] = g, tE[nt++] = E;
        for (int off : {1, -1, -2, 2, -3, 3}) {
            int b = g + off, need = (1 << En) - 1 + (b + 2 > first ? b + 2 - first : 0);
            if (b < 0 || b + 2 > 40 || used + need > room) continue;
            if (b + 2 > first) first = b + 2;
            tb[nt] = b, tE[nt++] = En, used += need;
        }
        while (tE[0] < deep && used + (1 << tE[0]) <= room) used += 1 << tE[0], tE[0]++;
        n = first;
        for (int i = 0; i < nt; i++) {
            tat[i] = n;
            tree(h[tb[i]], tb[i] ? h[tb[i] - 1] : TOP, 0, tE[i], all + n);
            n += (1 << tE[i]) - 1;
        }
    }
    memcpy(all, d, (size_t)first * sizeof *d);
    bool s[sizeof all / sizeof *all], have[sizeof all / sizeof *all];
    p.run_some(n, first, all, s, have);
    *walked = 0;
    if (s[0]) return false;
    int at = -1;
    for (int i = 1; i < first && at < 0; i++)
        if (s[i]) at = i - 1;
    if (at < 0 && (at = first_of(p, d + first, 40 - first, true)) >= 0) at += first - 1;
    if (at < 0) {
        *lo = *hi = 0;
        return true;
    }
    guess.store(at + 1, std::memory_order_relaxed);
    blind_at[256].store(at + 1, std::memory_order_relaxed);
    *lo = h[at], *hi = at ? h[at - 1] : TOP;
    for (int i = 0; i < nt; i++)
        if (tb[i] == at && tE[i]) *walked = walk(all + tat[i], s + tat[i], tE[i], lo, hi, have + tat[i]);
    return true;
}

// From a hint: 2h, h/2 and 4h, then outwards until the limit lies between a stable and an
// unstable depth. Returns 0 to go on, 1 for stable without end, -1 for nothing stable. The
// depths further out are tried with the first ones, as many as the lanes hold.
// With room for more, the first levels of the bisection between h/2 and 2h, where a near hint
// puts the limit, go with them; *walked says how many levels that settled.
int bracket_hint(const probe_t &p, double h, double *lo, double *hi, int *walked)
{
    double d[8 * TD_LANES * 4] = {2 * h, h / 2, 4 * h};
    int n = 3;
    for (double up = 4 * h; n < 6 && up < TOP; n++) d[n] = up = fmin(2 * up, TOP);   // past 4h
    int downs = n;
    for (double low = h / 2; n < TD_LANES; n++) d[n] = low = low / 2;                // below h/2
    int room = p.room(), E = 0;
    if (room <= (int)(sizeof d / sizeof *d))
        while (E < 11 && n + (2 << E) - 1 <= room) E++;
    tree(h / 2, 2 * h, 0, E, d + n);
    bool s[sizeof d / sizeof *d], have[sizeof d / sizeof *d];
    p.run_some(n + (1 << E) - 1, n, d, s, have);
    *walked = 0;
    if (s[0]) {
        // Doubling up from 4h: the known results first, then eight at a time.
        double low = d[0], up = d[2];
        bool st = s[2];
        for (int i = 3; i < downs && st; i++) {
            if (up >= TOP) return 1;
            low = up, up = d[i], st = s[i];
        }
        while (st) {
            if (up >= TOP) return 1;
            double seq[TD_LANES], u = up;
            int k = 0;
            while (k < TD_LANES && u < TOP) seq[k++] = u = fmin(2 * u, TOP);
            int at = first_of(p, seq, k, false);
            if (at < 0) {
                low = seq[k - 1], up = seq[k - 1];
                if (up >= TOP) return 1;
                continue;
            }
            low = at ? seq[at - 1] : up, up = seq[at], st = false;
        }
        *lo = low, *hi = up;
        return 0;
    }
    // Halving down from h/2.
    double low = d[1], up = d[0];
    bool st = s[1];
    if (st && E) {
        *lo = low, *hi = up;
        *walked = walk(d + n, s + n, E, lo, hi, have + n);
        return 0;
    }
    for (int i = downs; i < n && !st; i++) {
        up = low, low = d[i];
        if (low <= 1e-9 * h) return -1;
        st = s[i];
    }
    while (!st) {
        double seq[TD_LANES], l = low;
        int k = 0;
        while (k < TD_LANES) {
            l = l / 2;
            seq[k++] = l;
            if (l <= 1e-9 * h) break;
        }
        int at = first_of(p, seq, k, true);
        int stop = at < 0 ? k : at + 1;
        for (int i = 0; i < stop; i++) {
            up = low, low = seq[i];
            if (low <= 1e-9 * h) return -1;
        }
        st = at >= 0;
    }
    *lo = low, *hi = up;
    return 0;
}

double bisect(const probe_t &p, int P, double lo, double hi, int left)
{
    while (left > 0) {
        int E = p.spread > 1 ? levels_for(p.room(), P) : P, n;
        if (E > left) E = left;
        int rounds = (left + E - 1) / E;
        E = (left + rounds - 1) / rounds;   // as many rounds, each no deeper than they need
        n = (1 << E) - 1;
        double mid[63];
        bool s[63], have[63];
        tree(lo, hi, 0, E, mid);
        p.run_some(n, 1, mid, s, have);
        left -= walk(mid, s, E, &lo, &hi, have);
    }
    return lo;
}

// The lattice search one index a round (width 1), three rounds at a time: every index the next
// three rounds could try, as the tree of their outcomes, goes on the lanes together (seven cost
// about what one does), then the tree is walked as the rounds would have gone.
int lattice_halve(const probe_t &p, int X, int U)
{
    const double *d = lattice();
    while (U - X > 1) {
        int nx[7], nu[7], cand[7], at[7], n = 0;
        double dep[7];
        for (int i = 0; i < 7; i++) nx[i] = nu[i] = 0;   // a node under a finished one tries nothing
        nx[0] = X, nu[0] = U;
        for (int i = 0; i < 7; i++) {
            at[i] = -1;
            if (nu[i] - nx[i] <= 1) continue;
            cand[i] = nu[i] - nx[i] - 1 <= 1 ? nx[i] + 1 : nx[i] + (nu[i] - nx[i]) / 2;
            at[i] = n, dep[n++] = d[cand[i]];
            if (2 * i + 2 < 7) {
                nx[2 * i + 1] = nx[i], nu[2 * i + 1] = cand[i];   // unstable
                nx[2 * i + 2] = cand[i], nu[2 * i + 2] = nu[i];   // stable
            }
        }
        bool s[7];
        p.run(n, dep, s);
        for (int i = 0, l = 0; l < 3 && U - X > 1; l++) {
            if (s[at[i]]) X = cand[i], i = 2 * i + 2;
            else U = cand[i], i = 2 * i + 1;
        }
    }
    return X;
}

}   // namespace

double td_limit(const chatter_model_t &m, int N, const double dir[2], int kind, double rpm, double pst, double pex,
                double Kr, double hint, int width, int spread)
{
    if (kind == 2) return td_limit_lat(m, N, dir, rpm, pst, pex, Kr, hint, width);
    int P = width > 0 ? width_of(width, 1) : BISECT_WIDTH;
    probe_t p = {&m, N, kind, dir, rpm, pst, pex, Kr, width > 0 ? 1 : spread};
    double lo, hi;
    int walked = 0;
    if (hint > 0 && std::isfinite(hint) && 4 * hint < TOP) {
        int r = bracket_hint(p, hint, &lo, &hi, &walked);
        if (r) return r > 0 ? INFINITY : 0;
    } else {
        if (!bracket_blind(p, &lo, &hi, &walked)) return INFINITY;
        if (hi == 0) return 0;
    }
    return bisect(p, P, lo, hi, 11 - walked);
}

double td_limit_lat(const chatter_model_t &m, int N, const double dir[2], double rpm, double pst, double pex,
                    double Kr, double hint, int width)
{
    const double *d = lattice();
    int P = width_of(width, pool_threads());
    probe_t p = {&m, N, 2, dir, rpm, pst, pex, Kr, 1};
    auto stable_at = [&](const int *idx, int n, bool *s) {
        double dep[15];
        for (int i = 0; i < n; i++) dep[i] = d[idx[i]];
        p.run(n, dep, s);
    };
    int i0 = LATTICE - 1;
    if (hint > 0 && std::isfinite(hint))
        i0 = hint <= 0.01 ? 0 : (int)fmin(floor(log(hint / 0.01) / log(1.004)), LATTICE - 1);
    int idx[3], n = 0;
    for (int c : {i0, i0 - 64, i0 + 64})
        if (c >= 0 && c < LATTICE) idx[n++] = c;
    bool s[15];
    stable_at(idx, n, s);
    int X = -1, U = LATTICE;
    for (int i = 0; i < n; i++) {
        if (s[i] && idx[i] > X) X = idx[i];
        if (!s[i] && idx[i] < U) U = idx[i];
    }
    if (X >= 0 && U < LATTICE && X > U) U = LATTICE;
    // Stepping out by 128, 256, 512, ... indices: the whole way out is tried at once on the lanes,
    // then read in order.
    int out[16], k = 0;
    double dep[16];
    if (X < 0) {
        for (int step = 128, at = U; k == 0 || out[k - 1] > 0; step *= 2) {
            at = at - step < 0 ? 0 : at - step;
            out[k] = at, dep[k++] = d[at];
        }
        int j = first_of(p, dep, k, true);
        if (j < 0) return 0;
        X = out[j];
        if (j > 0) U = out[j - 1];
    } else if (U == LATTICE) {
        for (int step = 128, at = X; k == 0 || out[k - 1] < LATTICE - 1; step *= 2) {
            at = at + step > LATTICE - 1 ? LATTICE - 1 : at + step;
            out[k] = at, dep[k++] = d[at];
        }
        int j = first_of(p, dep, k, false);
        if (j < 0) return INFINITY;
        U = out[j];
        if (j > 0) X = out[j - 1];
    }
    int K = (1 << P) - 1;
    if (K == 1) return d[lattice_halve(p, X, U)];
    while (U - X > 1) {
        int cand[15], k = 0;
        if (U - X - 1 <= K)
            for (int i = X + 1; i < U; i++) cand[k++] = i;
        else
            for (int j = 1; j <= K; j++) cand[k++] = X + (U - X) * j / (1 << P);
        stable_at(cand, k, s);
        int u = U;
        for (int i = 0; i < k; i++)
            if (!s[i]) {
                u = cand[i];
                break;
            }
        for (int i = 0; i < k; i++)
            if (cand[i] < u && s[i]) X = cand[i];
        U = u;
    }
    return d[X];
}

void td_leave_out_late(bool on) { leave_out = on; }

// ---- remembered results -------------------------------------------------------------------------

// ---- remembered results, and several searches side by side ---------------------------------------

namespace {

// A search td_at would run: recorded during a dry pass, run by td_batch_end.
struct td_req {
    lobe_table_t *t;
    cut_key_t key;
    chatter_model_t m;
    int N, kind;
    double dir[2], rpm, pst, pex, Kr, hint, v;
    bool cached;   // answered by the depth cache file
};

struct {
    bool recording;
    td_req *at;
    int n, cap;
} batch;

void memo_put(lobe_table_t *t, double rpm, double v)
{
    int slot = t->memo_count % MEMO;
    t->memo_rpm[slot] = rpm;
    t->memo_value[slot] = v;
    t->memo_count++;
}

const double *memo_find(const lobe_table_t *t, double rpm)
{
    int known = t->memo_count < MEMO ? t->memo_count : MEMO;
    for (int i = 0; i < known; i++)
        if (t->memo_rpm[i] == rpm) return &t->memo_value[i];
    return nullptr;
}

depth_rec_t disk_key(const lobe_table_t *t, double rpm, int kind)
{
    depth_rec_t r = {};
    r.key = t->key, r.rpm = rpm, r.kind = kind, r.here = pool_here(), r.threads = pool_threads();
    return r;
}

// Kept in the file while there is room; only then in the cache.
void disk_keep(depth_rec_t *r, double v)
{
    r->result = v;
    if (disk_count() < DISK_MAX && disk_append(r)) disk_insert(r);
}

// One search: the bisection's answer is the same whatever its width and however many threads
// share its rounds; the lattice search keeps the width the pool would give it.
void td_req_search(td_req &q, int spread)
{
    int width = q.kind == 2 ? td_width(pool_threads()) : 0;
    q.v = td_limit(q.m, q.N, q.dir, q.kind, q.rpm, q.pst, q.pex, q.Kr, q.hint, width, spread);
}

void td_req_run(void *context, int32_t index, int32_t)
{
    td_req &q = ((td_req *)context)[index];
    if (!q.cached) td_req_search(q, 1);
}

// The other search of a pair runs on a thread of its own while the first spreads its rounds over
// the pool, which does not nest; the lattice search never spreads, so one thread is all it uses.
struct {
    std::atomic<uint32_t> state;   // 0 idle, 1 posted, 2 done
    td_req *q;
    bool tried, up;
} side;

void side_main(void *)
{
    plat_thread_name("kr5sim td side");
    for (;;) {
        uint32_t s = side.state.load(std::memory_order_acquire);
        if (s != 1) {
            plat_wait_while(&side.state, s, 1.0);
            continue;
        }
        td_req_search(*side.q, 1);
        side.state.store(2, std::memory_order_release);
        plat_wake_all(&side.state);
    }
}

// Two searches: the one that can spread takes the pool but a thread, the other the side thread.
// False when there is no side thread or too few threads to share.
bool pair_run(td_req &a, td_req &b)
{
    int here = pool_here();
    if (here < 3) return false;
    if (!side.tried) side.tried = true, side.up = plat_thread_try(side_main, nullptr) != nullptr;
    if (!side.up) return false;
    td_req &wide = b.kind == 2 ? a : b, &narrow = b.kind == 2 ? b : a;
    side.q = &narrow;
    side.state.store(1, std::memory_order_release);
    plat_wake_all(&side.state);
    td_req_search(wide, here - 1);
    for (uint32_t s; (s = side.state.load(std::memory_order_acquire)) != 2;) plat_wait_while(&side.state, s, 0.01);
    side.state.store(0, std::memory_order_relaxed);
    return true;
}

bool batch_add(lobe_table_t *t, const chatter_model_t &m, int N, const double dir[2], int kind, double rpm,
               double pst, double pex, double Kr, double hint)
{
    for (int i = 0; i < batch.n; i++)
        if (batch.at[i].t == t && batch.at[i].rpm == rpm) return true;
    if (batch.n == batch.cap) {
        int c = batch.cap ? 2 * batch.cap : 64;
        td_req *p = (td_req *)realloc(batch.at, (size_t)c * sizeof *p);
        if (!p) return false;
        batch.at = p, batch.cap = c;
    }
    batch.at[batch.n++] = {t, t->key, m, N, kind, {dir[0], dir[1]}, rpm, pst, pex, Kr, hint, 0, false};
    return true;
}

}   // namespace

void td_batch_begin(void) { batch.recording = true, batch.n = 0; }

bool td_batch_open(void) { return batch.recording; }

void td_batch_end(void)
{
    batch.recording = false;
    bool disk = disk_is_open();
    depth_rec_t *recs = disk ? (depth_rec_t *)malloc((size_t)(batch.n ? batch.n : 1) * sizeof *recs) : nullptr;
    if (disk && !recs) return;   // the calls that follow search one by one
    // The depth cache is asked in the order td_at would ask it, and kept in that order.
    for (int i = 0; i < batch.n && disk; i++) {
        td_req &q = batch.at[i];
        recs[i] = disk_key(q.t, q.rpm, q.kind);
        const depth_rec_t *found = disk_find(&recs[i]);
        disk_count_hit(found != nullptr);
        if (found) q.cached = true, q.v = found->result;
    }
    int open = 0, at[2] = {0, 0};
    for (int i = 0; i < batch.n; i++)
        if (!batch.at[i].cached && open++ < 2) at[open - 1] = i;
    // A search alone has the pool to itself: its rounds go deeper on the idle threads.
    if (open == 1) td_req_search(batch.at[at[0]], pool_here());
    else if (open != 2 || !pair_run(batch.at[at[0]], batch.at[at[1]])) pool_for(batch.n, td_req_run, batch.at);
    for (int i = 0; i < batch.n; i++) {
        td_req &q = batch.at[i];
        if (disk && !q.cached) disk_keep(&recs[i], q.v);
        if (!memcmp(&q.t->key, &q.key, sizeof q.key) && !memo_find(q.t, q.rpm)) memo_put(q.t, q.rpm, q.v);
    }
    free(recs);
    batch.n = 0;
}

double td_at(lobe_table_t *t, const chatter_model_t &m, int N, const double dir[2], int kind, int bin, double rpm,
             double pst, double pex, double Kr)
{
    if (const double *known = memo_find(t, rpm)) return *known;
    double hint = bin >= 0 && bin < BINS ? t->lim[bin] : INFINITY;
    // A dry pass: note the search and answer with the hint, which nobody keeps.
    if (batch.recording && batch_add(t, m, N, dir, kind, rpm, pst, pex, Kr, hint)) return hint;
    double v;
    if (disk_is_open()) {
        depth_rec_t r = disk_key(t, rpm, kind);
        const depth_rec_t *found = disk_find(&r);
        disk_count_hit(found != nullptr);
        if (found) {
            v = found->result;
        } else {
            v = td_limit(m, N, dir, kind, rpm, pst, pex, Kr, hint);
            disk_keep(&r, v);
        }
    } else {
        v = td_limit(m, N, dir, kind, rpm, pst, pex, Kr, hint);
    }
    memo_put(t, rpm, v);
    return v;
}

}   // namespace chatter

double chatter_td_limit(const chatter_model_t *model, int N, const double dir[2], double rpm, double pst, double pex,
                        double Kt, double Kr)
{
    double u[2];
    chatter::unit_dir(dir, u);
    if (!(Kt > 0)) return INFINITY;
    if (N <= 0 || !(rpm > 0)) return NAN;
    bool apart = chatter::bend_apart(*model, nullptr);
    double d = chatter::td_limit(*model, N, u, apart ? 1 : 0, rpm, pst, pex, Kr, -1);
    if (apart) {
        const double x[2] = {1, 0};
        d = fmin(d, chatter::td_limit(*model, N, x, 2, rpm, pst, pex, Kr, -1));
    }
    d /= Kt;
    return std::isfinite(d) && d <= 20 ? d : INFINITY;
}
