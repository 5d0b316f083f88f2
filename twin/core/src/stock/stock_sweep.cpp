// Tool envelopes and the row sweep: how low each tool's cutting surface reaches over a point
// while its tip runs along a segment, the z range an undercut head sweeps, and the per-row
// lists of cells a chunk cuts. Rows write only their own lists and their worker's scratch.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stock/stock_cut.h"

static const double GOLD = 0.6180339887498949;

// fmax and fmin as the C library's give them, but inline, where the calls cost more than the
// envelopes' arithmetic: the larger (smaller) number, the second of two that compare equal, the
// number beside one that is not.
static inline double most(double x, double y) { return x != x ? (y != y ? x + y : y) : y != y ? x : x > y ? x : y; }
static inline double least(double x, double y) { return x != x ? (y != y ? x + y : y) : y != y ? x : x < y ? x : y; }

static bool sweep_ball_kind(uint32_t k) { return k == TOOL_BALL || k == TOOL_PROBE || k == TOOL_LOLLIPOP; }

// Height of the cutting surface above the tip at a distance r from the axis.
static double profile(const stock_tool_t *t, double r, double tv)
{
    double R = t->radius;
    switch (t->kind) {
    case TOOL_BALL:
    case TOOL_PROBE:
    case TOOL_LOLLIPOP: {
        double q = R * R - r * r;
        return q > 0 ? R - sqrt(q) : R;
    }
    case TOOL_BULL: {
        double rc = t->corner;
        if (r <= R - rc) return 0;
        double x = r - R + rc, q = rc * rc - x * x;
        return q > 0 ? rc - sqrt(q) : rc;
    }
    case TOOL_V:
    case TOOL_DRILL: return tv > 0 ? r / tv : 0;
    default: return 0;
    }
}

// Minimises f over [a, b] by golden-section search with both ends as candidates.
template <class F> static double golden_min(F f, double a, double b, int steps)
{
    double x1 = b - GOLD * (b - a), x2 = a + GOLD * (b - a);
    double f1 = f(x1), f2 = f(x2);
    for (int k = 0; k < steps; k++) {
        if (f1 < f2) {
            b = x2, x2 = x1, f2 = f1;
            x1 = b - GOLD * (b - a), f1 = f(x1);
        } else {
            a = x1, x1 = x2, f1 = f2;
            x2 = a + GOLD * (b - a), f2 = f(x2);
        }
    }
    return std::min({f1, f2});
}

// The parameter range where p lies within rad of the axis over the segment; false when none.
static bool contact(const double p[2], const double a[3], const double b[3], double rad, double *t0, double *t1)
{
    double dx = b[0] - a[0], dy = b[1] - a[1], X = dx * dx + dy * dy;
    double px = p[0] - a[0], py = p[1] - a[1], Y = px * px + py * py;
    if (X < 1e-16) {
        if (Y > rad * rad) return false;
        *t0 = 0, *t1 = 1;
        return true;
    }
    double N = px * dx + py * dy, O = Y - rad * rad, disc = N * N - O * X;
    if (disc < 0) return false;
    double s = sqrt(disc);
    *t0 = most((N - s) / X, 0.0), *t1 = least((N + s) / X, 1.0);
    return *t0 <= *t1;
}

static double dist_at(const double p[2], const double a[3], const double b[3], double t)
{
    return hypot(a[0] + t * (b[0] - a[0]) - p[0], a[1] + t * (b[1] - a[1]) - p[1]);
}

double ball_low(const double p[2], const double a[3], const double b[3], double R)
{
    double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2], X = dx * dx + dy * dy;
    double px = p[0] - a[0], py = p[1] - a[1], w = px * px + py * py;
    if (X < 1e-16) return w > R * R ? HUGE_VAL : least(a[2], b[2]) + R - sqrt(R * R - w);
    double t = px * dx + py * dy, disc = t * t - (w - R * R) * X;
    if (disc < 0) return HUGE_VAL;
    double root = sqrt(disc), D = most((t - root) / X, 0.0), E = least((t + root) / X, 1.0);
    if (D > E) return HUGE_VAL;
    auto z = [&](double s) { return a[2] + s * dz + R - sqrt(most(R * R - most(w - 2 * s * t + s * s * X, 0.0), 0.0)); };
    double best = least(z(D), z(E));
    double F = most(w - t * t / X, 0.0), J = most((R * R - F) * X / (dz * dz + X), 0.0);
    double s = (t - sqrt(J) * dz) / X;
    if (D < s && s < E) best = least(best, z(s));
    return best;
}

double envelope_at(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double tv,
                   double e)
{
    double R = tool->radius, Re = R + e;
    double dx = b[0] - a[0], dy = b[1] - a[1], X = dx * dx + dy * dy;
    if (X < 1e-16) {
        double Y = (p[0] - a[0]) * (p[0] - a[0]) + (p[1] - a[1]) * (p[1] - a[1]);
        if (Y > Re * Re) return HUGE_VAL;
        return least(a[2], b[2]) + profile(tool, most(sqrt(Y) - e, 0.0), tv);
    }
    double t0, t1;
    if (!contact(p, a, b, Re, &t0, &t1)) return HUGE_VAL;
    auto z = [&](double t) { return a[2] + t * (b[2] - a[2]); };
    if (tool->kind == TOOL_FLAT) return b[2] >= a[2] ? z(t0) : z(t1);
    if (tool->kind == TOOL_BALL || tool->kind == TOOL_PROBE) {
        if (e == 0) return ball_low(p, a, b, R);
        double L = sqrt(X), tc = std::clamp(((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / X, 0.0, 1.0);
        double qx = a[0] + tc * dx - p[0], qy = a[1] + tc * dy - p[1], q = hypot(qx, qy);
        double ux = 0, uy = 0;
        if (q > 1e-12) ux = qx / q, uy = qy / q;
        double m = least(e, q), pt[2] = {p[0] + ux * m, p[1] + uy * m};
        double best = ball_low(pt, a, b, R);
        if (fabs(b[2] - a[2]) > 0.01 * L) {
            double sx = dx / L, sy = dy / L;
            if (b[2] > a[2]) sx = -sx, sy = -sy;
            // Three directions around the step, their sines and cosines worked out once.
            static const double turns[3][2] = {{cos(M_PI / 6), sin(M_PI / 6)},
                                               {cos(M_PI / 3), sin(M_PI / 3)},
                                               {cos(M_PI / 2), sin(M_PI / 2)}};
            for (const auto &cs : turns) {
                double c = cs[0], s = cs[1];
                double q2[2] = {p[0] + e * (c * ux + s * sx), p[1] + e * (c * uy + s * sy)};
                best = least(best, ball_low(q2, a, b, R));
            }
        }
        return best;
    }
    // A bull nose's flat bottom has the profile 0: a squared distance well inside it (by far more
    // than the roundings of the squares, the root and the subtraction) says so without the root.
    double A = tool->kind == TOOL_BULL ? R - tool->corner : -1, flat = A + e;
    double inside = A >= 0 && flat > 0 ? flat * flat * (1 - 1e-9) : -1;
    if (tool->kind == TOOL_BULL) {
        // The bull nose's profile written out here: most of the sweep's time for this tool.
        double rc = tool->corner;
        auto f = [&](double t) {
            double x = a[0] + t * (b[0] - a[0]) - p[0], y = a[1] + t * (b[1] - a[1]) - p[1];
            if (x * x + y * y < inside) return z(t) + 0.0;
            double r = most(hypot(x, y) - e, 0.0);
            if (r <= R - rc) return z(t) + 0.0;
            double w = r - R + rc, q = rc * rc - w * w;
            return z(t) + (q > 0 ? rc - sqrt(q) : rc);
        };
        return least(golden_min(f, t0, t1, 18), least(f(t0), f(t1)));
    }
    auto f = [&](double t) {
        double x = a[0] + t * (b[0] - a[0]) - p[0], y = a[1] + t * (b[1] - a[1]) - p[1];
        if (x * x + y * y < inside) return z(t) + 0.0;
        return z(t) + profile(tool, most(hypot(x, y) - e, 0.0), tv);
    };
    return least(golden_min(f, t0, t1, 18), least(f(t0), f(t1)));
}

double stock_tool_envelope(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double e)
{
    if (!tool || tool->kind > TOOL_DRILL) return HUGE_VAL;
    double tv = tool->kind == TOOL_V || tool->kind == TOOL_DRILL ? tan(tool->angle * M_PI / 360) : 0;
    return envelope_at(tool, p, a, b, tv, e);
}

bool stock_tool_head(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double *zlo,
                     double *zhi)
{
    return tool && head_of(tool, p, a, b, zlo, zhi);
}

bool capsule_row(const double a[3], const double b[3], double *lo, double *hi, double rho, double v)
{
    double ulo = HUGE_VAL, uhi = -HUGE_VAL;
    auto disc = [&](const double c[3]) {
        double dv = v - c[1];
        if (fabs(dv) > rho) return;
        double h = sqrt(rho * rho - dv * dv);
        ulo = least(ulo, c[0] - h), uhi = most(uhi, c[0] + h);
    };
    disc(a);
    disc(b);
    double dx = b[0] - a[0], dy = b[1] - a[1], L2 = dx * dx + dy * dy;
    if (L2 > 1e-18) {
        // The band: a linear function of u per constraint, each kept within its bounds.
        double L = sqrt(L2), from = -HUGE_VAL, to = HUGE_VAL;
        bool empty = false;
        auto keep = [&](double k, double c, double lo_v, double hi_v) {
            if (fabs(k) < 1e-15) {
                if (c < lo_v || c > hi_v) empty = true;
                return;
            }
            double x0 = (lo_v - c) / k, x1 = (hi_v - c) / k;
            if (x0 > x1) std::swap(x0, x1);
            from = most(from, x0), to = least(to, x1);
        };
        double vy = v - a[1];
        keep(dx / L2, (-a[0] * dx + vy * dy) / L2, 0, 1);
        keep(-dy / L, (a[0] * dy + vy * dx) / L, -rho, rho);
        if (!empty && from <= to) ulo = least(ulo, from), uhi = most(uhi, to);
    }
    if (ulo > uhi) return false;
    *lo = most(*lo, ulo), *hi = least(*hi, uhi);
    return *hi >= *lo;
}

double tool_reach(double e, double d)
{
    const stock_tool_t *t = &stock_tool;
    double R = t->radius;
    if (!std::isfinite(d) || !(d >= 0)) return R + e;
    switch (t->kind) {
    case TOOL_BALL: return d >= R ? R + e : least(R + e, sqrt(most(2 * R * d - d * d, 0.0)) + e);
    case TOOL_BULL: {
        double rc = t->corner;
        return d >= rc ? R + e : least(R + e, R - rc + sqrt(most(2 * rc * d - d * d, 0.0)) + e);
    }
    case TOOL_V:
    case TOOL_DRILL: return least(R + e, d * tan(t->angle * M_PI / 360) + e);
    default: return R + e;
    }
}

// Largest of f over [a, b] by golden-section search with both ends.
template <class F> static double golden_max(F f, double a, double b, int steps)
{
    return -golden_min([&](double t) { return -f(t); }, a, b, steps);
}

bool head_of(const stock_tool_t *tool, const double p[2], const double a[3], const double b[3], double *zlo,
             double *zhi)
{
    double R = tool->radius, T = tool->head_t, E, D;
    if (tool->kind < TOOL_TSLOT || tool->kind > TOOL_THREAD) return false;
    if (!contact(p, a, b, R, &E, &D)) return false;
    auto z = [&](double t) { return a[2] + t * (b[2] - a[2]); };
    double J = z(E), N = z(D);
    switch (tool->kind) {
    case TOOL_LOLLIPOP: {
        double ma[3] = {a[0], a[1], -a[2] - 2 * R}, mb[3] = {b[0], b[1], -b[2] - 2 * R};
        *zlo = ball_low(p, a, b, R), *zhi = -ball_low(p, ma, mb, R);
        return std::isfinite(*zlo) && std::isfinite(*zhi);
    }
    case TOOL_TSLOT: *zlo = least(J, N), *zhi = most(J, N) + T; return true;
    case TOOL_DOVETAIL: {
        double ta = tan(tool->angle * M_PI / 180);
        auto f = [&](double t) { return z(t) + least(T, ta * (R - dist_at(p, a, b, t))); };
        *zlo = least(J, N);
        *zhi = most(golden_max(f, E, D, 24), most(f(E), f(D)));
        return true;
    }
    default: {   // thread mill: a tooth of height T centred T/2 above the tip
        double ta = tan(tool->angle * M_PI / 360);
        auto half = [&](double t) { return least(T / 2, ta * (R - dist_at(p, a, b, t))); };
        auto lo = [&](double t) { return z(t) + T / 2 - half(t); };
        auto hi = [&](double t) { return z(t) + T / 2 + half(t); };
        *zlo = least(golden_min(lo, E, D, 24), least(lo(E), lo(D)));
        *zhi = most(golden_max(hi, E, D, 24), most(hi(E), hi(D)));
        return *zlo < *zhi;
    }
    }
}

// ---- the row sweep ------------------------------------------------------------------------------

struct seg_rec {
    double low, reach, box[4];   // u min, u max, v min, v max
    double zmin, dx, dy, X, slack;   // for the lower bound over the segment's line
    float low32;
};

struct sweep_rec {
    seg_rec seg[SWEEP_MAX_SEG];
    int32_t order[SWEEP_MAX_SEG];
    int nseg;
    float lowest;
    int i0, i1, j0, stride, rows, n;
    sweep_cell *cells;
    int32_t *counts, *visited;   // per row: cells listed, cells whose envelope was sought
    size_t cells_cap, counts_cap;
};
static sweep_rec sw;

struct cand {
    double lo, hi;
    int32_t seg;
};
static cand sweep_scratch[SWEEP_WORKERS][SWEEP_MAX_SEG + 1];

static void prepare_segments(int n, const double (*pts)[3], double reach_max, double grow)
{
    const stock_tool_t *t = &stock_tool;
    double e = stock_tool_env();
    sw.nseg = n - 1;
    for (int k = 0; k < sw.nseg; k++) {
        const double *a = pts[k], *b = pts[k + 1];
        seg_rec &s = sw.seg[k];
        double zmin = least(a[2], b[2]);
        s.low = a[2] == b[2] && !sweep_ball_kind(t->kind) ? a[2] : zmin - 1e-9;
        s.low32 = (float)s.low;
        if (grow > 0)
            s.reach = grow;
        else
            s.reach = (stock_defaults.sweep_reach ? least(tool_reach(e, stock.height - zmin + 1e-6), reach_max)
                                                  : reach_max) + 0.001;
        s.box[0] = least(a[0], b[0]) - s.reach, s.box[1] = most(a[0], b[0]) + s.reach;
        s.box[2] = least(a[1], b[1]) - s.reach, s.box[3] = most(a[1], b[1]) + s.reach;
        s.zmin = zmin, s.dx = b[0] - a[0], s.dy = b[1] - a[1], s.X = s.dx * s.dx + s.dy * s.dy;
        // Far more than the roundings of the envelopes' roots near the edge of contact (about
        // 1e-7 of the lengths involved) and of the bound's own.
        s.slack = 1e-5 * (1 + sqrt(s.X) + t->radius + e);
        sw.order[k] = k;
    }
    std::stable_sort(sw.order, sw.order + sw.nseg, [](int32_t x, int32_t y) {
        return sw.seg[x].low < sw.seg[y].low || (sw.seg[x].low == sw.seg[y].low && x < y);
    });
    sw.lowest = sw.nseg ? sw.seg[sw.order[0]].low32 : INFINITY;
}

static size_t g_sweep_cap = SIZE_MAX;   // entries a list may hold; lowered by tests
void sweep_list_cap(size_t entries) { g_sweep_cap = entries; }

static bool window(int n, int i0, int i1, int j0, int j1)
{
    sw.i0 = i0, sw.i1 = i1, sw.j0 = j0, sw.n = n;
    sw.stride = i1 - i0 + 1, sw.rows = j1 - j0 + 1;
    size_t want = (size_t)sw.stride * sw.rows;
    if (want > g_sweep_cap) return false;
    if (want > sw.cells_cap) {
        free(sw.cells);
        sw.cells = (sweep_cell *)malloc(want * sizeof(sweep_cell));
        sw.cells_cap = sw.cells ? want : 0;
    }
    if ((size_t)sw.rows > sw.counts_cap) {
        free(sw.counts);
        free(sw.visited);
        sw.counts = (int32_t *)malloc((size_t)sw.rows * sizeof(int32_t));
        sw.visited = (int32_t *)malloc((size_t)sw.rows * sizeof(int32_t));
        sw.counts_cap = sw.counts && sw.visited ? (size_t)sw.rows : 0;
    }
    return sw.cells && sw.counts && sw.visited;
}

bool sweep_prepare(int n, const double (*pts)[3], int i0, int i1, int j0, int j1, double reach)
{
    if (n < 2 || n - 1 > SWEEP_MAX_SEG || !window(n, i0, i1, j0, j1)) return false;
    prepare_segments(n, pts, reach, 0);
    return true;
}

float sweep_lowest(void) { return sw.lowest; }

static uint64_t g_visited;
uint64_t sweep_cells_visited(void) { return g_visited; }

const sweep_cell *sweep_list(int r, int *count)
{
    *count = sw.counts[r];
    g_visited += (uint64_t)sw.visited[r];
    return sw.cells + (size_t)r * sw.stride;
}

// No lower than this anywhere over the segment: the lowest tip height and the profile at the
// cell's distance from the segment, less the slack. The envelope looks no further from that
// distance than off; NaN or -inf when the bound says nothing.
static double seg_bound(const stock_tool_t *tool, const seg_rec &g, const double a[3], const double p[2], double tv,
                        double off)
{
    if (!(g.X >= 1e-12)) return -HUGE_VAL;
    double px = p[0] - a[0], py = p[1] - a[1], t = px * g.dx + py * g.dy;
    double u = t <= 0 ? 0 : t >= g.X ? 1 : t / g.X, qx = px - u * g.dx, qy = py - u * g.dy;
    return g.zmin + profile(tool, most(sqrt(qx * qx + qy * qy) - off, 0.0), tv) - g.slack;
}

// The row's candidates in low-z order with their u intervals; the union's bounds.
static int row_candidates(const sweep_ctx *c, double v, cand *out, double *ulo, double *uhi, bool narrow)
{
    int m = 0;
    *ulo = HUGE_VAL, *uhi = -HUGE_VAL;
    for (int k = 0; k < sw.nseg; k++) {
        int s = sw.order[k];
        const seg_rec &g = sw.seg[s];
        if (v < g.box[2] || v > g.box[3]) continue;
        double lo = g.box[0], hi = g.box[1];
        if (narrow && !capsule_row(c->pts[s], c->pts[s + 1], &lo, &hi, g.reach + 1e-6, v)) continue;
        out[m++] = {lo, hi, s};
        *ulo = least(*ulo, lo), *uhi = most(*uhi, hi);
    }
    return m;
}

static bool skip_block(int i, int j, float lowest, int *next)
{
    if (!stock_defaults.pyramid || !stock_blk_max) return false;
    if (lowest < stock_blk_max[(size_t)(j / STOCK_BLOCK) * stock_bnx + i / STOCK_BLOCK]) return false;
    *next = (i / STOCK_BLOCK + 1) * STOCK_BLOCK;
    return true;
}

void sweep_row(void *context, int32_t r, int32_t worker)
{
    const sweep_ctx *c = (const sweep_ctx *)context;
    int j = sw.j0 + r, count = 0, visited = 0;
    sweep_cell *list = sw.cells + (size_t)r * sw.stride;
    sw.visited[r] = 0;
    double v = (j + 0.5) * stock.cell - stock.hy, ulo, uhi;
    cand *cs = sweep_scratch[worker < SWEEP_WORKERS ? worker : 0];
    int m = row_candidates(c, v, cs, &ulo, &uhi, stock_defaults.sweep_reach);
    if (!m) {
        sw.counts[r] = 0;
        return;
    }
    // Tools whose cutting surface rises from the tip: a segment far from the cell cannot reach
    // below what is already found there. A ball's envelope with runout looks from points up to
    // (cos 30 + sin 30) e away, the others from e.
    bool bound = c->tool->kind != TOOL_FLAT && c->e >= 0;
    double off = c->e > 0 && (c->tool->kind == TOOL_BALL || c->tool->kind == TOOL_PROBE) ? 1.5 * c->e : c->e;
    int ia = sw.i0, ib = sw.i1;
    if (stock_defaults.sweep_reach) {
        ia = std::max(ia, (int)floor((ulo + stock.hx) / stock.cell - 0.5) - 1);
        ib = std::min(ib, (int)ceil((uhi + stock.hx) / stock.cell - 0.5) + 1);
    }
    for (int i = ia; i <= ib; i++) {
        int next;
        if (skip_block(i, j, sw.lowest, &next)) {
            i = next - 1;
            continue;
        }
        float bottom, top;
        stock_cell(i, j, &bottom, &top);
        if (bottom >= top || top <= sw.lowest) continue;
        double p[2] = {(i + 0.5) * stock.cell - stock.hx, v};
        visited++;
        float best = INFINITY, beyond = top;   // an envelope at or above beyond changes nothing
        int seg = 512;
        for (int k = 0; k < m; k++) {
            const cand &q = cs[k];
            const seg_rec &g = sw.seg[q.seg];
            float low = g.low32;
            if (low > best || low >= top) break;
            if (low == best && q.seg > seg) continue;
            if (p[0] < q.lo || p[0] > q.hi) continue;
            if (bound && seg_bound(c->tool, g, c->pts[q.seg], p, c->tv, off) >= beyond) continue;
            float z = (float)envelope_at(c->tool, p, c->pts[q.seg], c->pts[q.seg + 1], c->tv, c->e);
            if (z < best || (z == best && q.seg < seg)) {
                best = z, seg = q.seg;
                beyond = least(nextafterf(best, INFINITY), top);
            }
        }
        if (best <= bottom) {
            // Through the material: report the earliest segment that reached the bottom.
            best = INFINITY, seg = 512;
            for (int s = 0; s < sw.nseg; s++) {
                float z = (float)envelope_at(c->tool, p, c->pts[s], c->pts[s + 1], c->tv, c->e);
                if (z < best) best = z, seg = s;
                if (best <= bottom) break;
            }
        }
        if (best < top) list[count++] = {i, seg, best};
    }
    sw.counts[r] = count;
    sw.visited[r] = visited;
}

// ---- the undercut sweep -------------------------------------------------------------------------

struct urow {
    usweep_cell *cells;
    int32_t count, cap;
    uint8_t failed;
};
struct usweep_rec {
    urow *rows;
    int nrows_cap;
};
static usweep_rec uw;

bool usweep_prepare(int n, const double (*pts)[3], int i0, int i1, int j0, int j1, double grow)
{
    if (n < 2 || n - 1 > SWEEP_MAX_SEG) return false;
    sw.i0 = i0, sw.i1 = i1, sw.j0 = j0, sw.n = n, sw.stride = i1 - i0 + 1, sw.rows = j1 - j0 + 1;
    if (sw.rows > uw.nrows_cap) {
        urow *grown = (urow *)realloc(uw.rows, (size_t)sw.rows * sizeof(urow));
        if (!grown) return false;
        memset(grown + uw.nrows_cap, 0, (size_t)(sw.rows - uw.nrows_cap) * sizeof(urow));
        uw.rows = grown, uw.nrows_cap = sw.rows;
    }
    prepare_segments(n, pts, 0, grow);
    return true;
}

static bool urow_push(urow *row, const usweep_cell &cell)
{
    if (row->count == row->cap) {
        int32_t cap = row->cap ? row->cap * 2 : 256;
        if ((size_t)cap > g_sweep_cap) return false;
        usweep_cell *grown = (usweep_cell *)realloc(row->cells, (size_t)cap * sizeof(usweep_cell));
        if (!grown) return false;
        row->cells = grown, row->cap = cap;
    }
    row->cells[row->count++] = cell;
    return true;
}

void usweep_row(void *context, int32_t r, int32_t)
{
    const sweep_ctx *c = (const sweep_ctx *)context;
    urow *row = &uw.rows[r];
    row->count = 0, row->failed = 0;
    int j = sw.j0 + r;
    double v = (j + 0.5) * stock.cell - stock.hy;
    int cands[SWEEP_MAX_SEG], m = 0;
    for (int s = 0; s < sw.nseg; s++)
        if (v >= sw.seg[s].box[2] && v <= sw.seg[s].box[3]) cands[m++] = s;
    if (!m) return;
    for (int i = sw.i0; i <= sw.i1; i++) {
        int next;
        if (skip_block(i, j, sw.lowest, &next)) {
            i = next - 1;
            continue;
        }
        float bottom, top;
        stock_cell(i, j, &bottom, &top);
        if (bottom >= top) continue;
        double p[2] = {(i + 0.5) * stock.cell - stock.hx, v};
        for (int k = 0; k < m; k++) {
            int s = cands[k];
            if (p[0] < sw.seg[s].box[0] || p[0] > sw.seg[s].box[1]) continue;
            double lo, hi;
            if (!head_of(c->tool, p, c->pts[s], c->pts[s + 1], &lo, &hi)) continue;
            if (!urow_push(row, {i, s, lo, hi})) {
                row->count = 0, row->failed = 1;   // the row stays uncut
                return;
            }
        }
    }
}

const usweep_cell *usweep_list(int r, int *count)
{
    *count = uw.rows[r].failed ? -1 : uw.rows[r].count;
    return uw.rows[r].cells;
}
