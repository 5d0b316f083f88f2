// Time-domain chatter: the modal set run through the regenerative cutting force for a fixed
// number of tooth periods; a cut whose late vibration stays below its early vibration is
// stable. On that test: a bisection for the limit depth (several depths at once on the pool), a
// search on a fixed lattice of depths for the bending mode alone, and the per-table memo in front
// of the depth cache file. All depths here are specific (Kt = 1).
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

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

}   // namespace

double td_growth_in(double *buffer, const chatter_model_t &m, int N, const double dir[2], int kind, double ap,
                    double rpm, double pst, double pex, double Kt, double Kr, bool decide)
{
    if (N <= 0 || !(rpm > 0)) return INFINITY;
    mode_set_t set;
    td_modes(m, dir, kind, &set);
    double tau = 60 / (rpm * N);
    double steps = fmax(ceil(set.f_max * tau * (kind == 2 ? 30 : 40)), 400);
    run_t r = {};
    r.set = &set;
    r.per = (int)fmin(steps, TD_STEPS_MAX);
    r.dt = tau / r.per;
    double omega = 2 * M_PI * rpm / 60;
    double *hxx = buffer, *hxy = buffer + TD_STEPS_MAX, *hyx = buffer + 2 * TD_STEPS_MAX;
    double *hyy = buffer + 3 * TD_STEPS_MAX;
    r.hxx = hxx, r.hxy = hxy, r.hyx = hyx, r.hyy = hyy;
    r.px = buffer + 4 * TD_STEPS_MAX, r.py = buffer + 5 * TD_STEPS_MAX;
    for (int i = 0; i < r.per; i++) {
        double h[4];
        coef_matrix(N, omega, i * r.dt, pst, pex, Kr, h);
        hxx[i] = h[0], hxy[i] = h[1], hyx[i] = h[2], hyy[i] = h[3];
        r.px[i] = r.py[i] = 0;
    }
    int64_t per = r.per;
    if (kind == 2) {
        double p = ceil(16 / (2 * M_PI * m.zeta_b * m.fn_bend * tau));
        int64_t periods = (int64_t)fmin(fmax(std::isnan(p) ? 160 : p, 64), 160);
        r.T = periods * per, r.e0 = r.T / 2, r.e1 = 3 * r.T / 4, r.l0 = 3 * r.T / 4;
    } else {
        r.T = 160 * per, r.e0 = 32 * per, r.e1 = 64 * per, r.l0 = 128 * per;
    }
    r.c = set.c_static, r.g = r.c * Kt * ap, r.cut = Kt * ap;
    r.stat = kind == 1 && r.c > 0;
    r.decide = decide;
    switch (set.n) {
    case 2: return integrate<2>(r);
    case 3: return integrate<3>(r);
    case 4: return integrate<4>(r);
    case 6: return integrate<6>(r);
    default: return integrate<-1>(r);
    }
}

double td_growth(const chatter_model_t &m, int N, const double dir[2], int kind, double ap, double rpm, double pst,
                 double pex, double Kt, double Kr, bool decide)
{
    // Kept for the thread's life: a search runs thousands of these.
    thread_local std::vector<double> buffer;
    if (buffer.empty()) buffer.resize(6 * TD_STEPS_MAX);
    return td_growth_in(buffer.data(), m, N, dir, kind, ap, rpm, pst, pex, Kt, Kr, decide);
}

// ---- evaluating several depths at once ----------------------------------------------------------

namespace {

struct td_ctx {
    const chatter_model_t *m;
    int N, kind;
    const double *dir;
    double rpm, pst, pex, Kr;
    const double *depth;
    bool *stable;
};

void td_one(void *context, int32_t index, int32_t)
{
    const td_ctx &c = *(const td_ctx *)context;
    c.stable[index] = td_growth(*c.m, c.N, c.dir, c.kind, c.depth[index], c.rpm, c.pst, c.pex, 1, c.Kr, true) < 1;
}

struct probe_t {
    td_ctx base;
    void run(int n, const double *depth, bool *stable) const
    {
        td_ctx c = base;
        c.depth = depth, c.stable = stable;
        if (n == 1)
            td_one(&c, 0, 0);
        else
            pool_for(n, td_one, &c);
    }
    bool one(double d) const
    {
        bool s;
        run(1, &d, &s);
        return s;
    }
};

int width_of(int width, int threads) { return width > 0 ? (width > 4 ? 4 : width) : td_width(threads); }

// From no hint: 400,000, then halving down from 200,000 until a depth is stable.
bool bracket_blind(const probe_t &p, int P, double *lo, double *hi)
{
    if (p.one(TOP)) return false;
    double prev = TOP;
    for (int k = 0; k < 39; k += P) {
        int n = 39 - k < P ? 39 - k : P;
        double d[4];
        bool s[4];
        for (int i = 0; i < n; i++) d[i] = 200000 / pow(2, k + i);
        p.run(n, d, s);
        for (int i = 0; i < n; i++) {
            if (s[i]) {
                *lo = d[i], *hi = i ? d[i - 1] : prev;
                return true;
            }
        }
        prev = d[n - 1];
    }
    *lo = *hi = 0;
    return true;
}

// From a hint: 2h, h/2 and 4h, then outwards until the limit lies between a stable and an
// unstable depth. Returns 0 to go on, 1 for stable without end, -1 for nothing stable.
int bracket_hint(const probe_t &p, int P, double h, double *lo, double *hi)
{
    double d[3] = {2 * h, h / 2, 4 * h};
    bool s[3] = {};
    if (P > 1) {
        p.run(3, d, s);
    } else {
        s[0] = p.one(d[0]);
        if (s[0]) s[2] = p.one(d[2]);
        else s[1] = p.one(d[1]);
    }
    if (s[0]) {
        double low = d[0], up = d[2];
        bool st = s[2];
        while (st) {
            if (up >= TOP) return 1;
            low = up;
            up = fmin(2 * up, TOP);
            st = p.one(up);
        }
        *lo = low, *hi = up;
        return 0;
    }
    double low = d[1], up = d[0];
    bool st = s[1];
    while (!st) {
        up = low;
        low = low / 2;
        if (low <= 1e-9 * h) return -1;
        st = p.one(low);
    }
    *lo = low, *hi = up;
    return 0;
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

double bisect(const probe_t &p, int P, double lo, double hi)
{
    for (int left = 11; left > 0;) {
        int E = left < P ? left : P, n = (1 << E) - 1;
        double mid[15];
        bool s[15];
        tree(lo, hi, 0, E, mid);
        p.run(n, mid, s);
        for (int at = 0, l = 0; l < E; l++) {
            if (s[at]) lo = mid[at], at = 2 * at + 2;
            else hi = mid[at], at = 2 * at + 1;
        }
        left -= E;
    }
    return lo;
}

}   // namespace

double td_limit(const chatter_model_t &m, int N, const double dir[2], int kind, double rpm, double pst, double pex,
                double Kr, double hint, int width)
{
    if (kind == 2) return td_limit_lat(m, N, dir, rpm, pst, pex, Kr, hint, width);
    int P = width_of(width, pool_here());
    probe_t p = {{&m, N, kind, dir, rpm, pst, pex, Kr, nullptr, nullptr}};
    double lo, hi;
    if (hint > 0 && std::isfinite(hint) && 4 * hint < TOP) {
        int r = bracket_hint(p, P, hint, &lo, &hi);
        if (r) return r > 0 ? INFINITY : 0;
    } else {
        if (!bracket_blind(p, P, &lo, &hi)) return INFINITY;
        if (hi == 0) return 0;
    }
    return bisect(p, P, lo, hi);
}

double td_limit_lat(const chatter_model_t &m, int N, const double dir[2], double rpm, double pst, double pex,
                    double Kr, double hint, int width)
{
    const double *d = lattice();
    int P = width_of(width, pool_threads());
    probe_t p = {{&m, N, 2, dir, rpm, pst, pex, Kr, nullptr, nullptr}};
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
    if (X < 0) {
        for (int step = 128, at = U;; step *= 2) {
            at = at - step < 0 ? 0 : at - step;
            if (p.one(d[at])) {
                X = at;
                break;
            }
            U = at;
            if (at == 0) return 0;
        }
    } else if (U == LATTICE) {
        for (int step = 128, at = X;; step *= 2) {
            at = at + step > LATTICE - 1 ? LATTICE - 1 : at + step;
            if (!p.one(d[at])) {
                U = at;
                break;
            }
            X = at;
            if (at == LATTICE - 1) return INFINITY;
        }
    }
    int K = (1 << P) - 1;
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

// One search on one thread: the bisection's answer is the same whatever its width; the lattice
// search keeps the width the pool would give it.
void td_req_run(void *context, int32_t index, int32_t)
{
    td_req &q = ((td_req *)context)[index];
    if (q.cached) return;
    int width = q.kind == 2 ? td_width(pool_threads()) : 1;
    q.v = td_limit(q.m, q.N, q.dir, q.kind, q.rpm, q.pst, q.pex, q.Kr, q.hint, width);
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
    pool_for(batch.n, td_req_run, batch.at);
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
