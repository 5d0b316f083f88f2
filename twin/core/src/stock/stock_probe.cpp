// Probe touch: whether the probe's ball touches the workpiece at a tip position, and how deep.
// Smooth surfaces are met at the cell's centre point; flat areas and wall edges as the cell's
// flat rectangle, so that a probing cycle measures a wall where it is, not half a cell in; the
// blank's rim as its outline. A free sphere remembered from the last miss answers the many
// queries of a probe moving in free air without a search.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "machine/machine.h"
#include "stock/stock.h"
#include "stock/stock_cut.h"

namespace {

enum { PB_OUTSIDE, PB_INSIDE, PB_STRADDLING };

struct search {
    double u, v, z;     // ball centre, blank frame
    double R, R2;
    bool want_depth;
    bool touched;
    double depth;       // deepest penetration
    double limit;       // R + 0.25
    double nearest;     // smallest distance from the centre to material
};

struct free_sphere {
    bool valid;
    uint64_t version;
    uint32_t gen;
    double u, v, z, R, free_r;
} g_free;

// The ball against material of top t at horizontal distance^2 d2.
void pb_meet(search &s, double d2, double t)
{
    if (d2 <= s.R2) {
        double low = s.z - sqrt(s.R2 - d2);
        if (t - low > 1e-9) {
            s.touched = true;
            s.depth = fmax(s.depth, t - low);
            return;
        }
    }
    double dz = fmax(s.z - t, 0);
    s.nearest = fmin(s.nearest, sqrt(d2 + dz * dz));
}

// The rectangle [u0, u1] x [v0, v1] at height t.
void pb_rect(search &s, double u0, double u1, double v0, double v1, double t)
{
    if (u0 > u1 || v0 > v1) return;
    double du = s.u < u0 ? u0 - s.u : s.u > u1 ? s.u - u1 : 0;
    double dv = s.v < v0 ? v0 - s.v : s.v > v1 ? s.v - v1 : 0;
    pb_meet(s, du * du + dv * dv, t);
}

// Where the rectangle with centre (cu, cv) and half sizes (hu, hv) lies against the outline.
int outline_side(double cu, double cv, double hu, double hv)
{
    const double *sz = stock.blank.size;
    auto rect = [&](double ru, double rv) {
        if (fabs(cu) - hu >= ru || fabs(cv) - hv >= rv) return PB_OUTSIDE;
        if (fabs(cu) + hu <= ru && fabs(cv) + hv <= rv) return PB_INSIDE;
        return PB_STRADDLING;
    };
    auto circle = [&](double r) {
        double d = hypot(cu, cv), cr = hypot(hu, hv);
        if (d - cr >= r) return PB_OUTSIDE;
        if (d + cr <= r) return PB_INSIDE;
        return PB_STRADDLING;
    };
    switch (stock.blank.kind) {
    case STOCK_KIND_BLOCK: return rect(sz[0] / 2, sz[1] / 2);
    case STOCK_KIND_ROD: return rect(sz[1] / 2, sz[0] / 2);
    case STOCK_KIND_CYLINDER: return circle(sz[0] / 2);
    case STOCK_KIND_TUBE: {
        int outer = circle(sz[0] / 2);
        if (outer == PB_OUTSIDE) return PB_OUTSIDE;
        double d = hypot(cu, cv), cr = hypot(hu, hv), bore = sz[1] / 2;
        if (d + cr <= bore) return PB_OUTSIDE;
        if (d - cr >= bore && outer == PB_INSIDE) return PB_INSIDE;
        return PB_STRADDLING;
    }
    case STOCK_KIND_HEX: {
        const double c30 = 0.8660254037844386, h = sz[0] / 2;
        // Three pairs of flats, corners on the v axis: normals (0, 1), (c30, 0.5), (c30, -0.5).
        const double n[3][2] = {{0, 1}, {c30, 0.5}, {c30, -0.5}};
        bool all_in = true;
        for (auto &k : n) {
            double c = fabs(k[0] * cu + k[1] * cv), e = fabs(k[0]) * hu + fabs(k[1]) * hv;
            if (c - e >= h) return PB_OUTSIDE;
            if (c + e > h) all_in = false;
        }
        return all_in ? PB_INSIDE : PB_STRADDLING;
    }
    default: return PB_STRADDLING;
    }
}

// The nearest point of a straddling cell's rectangle that lies within the outline, as a squared
// horizontal distance; negative when the clipped rectangle is empty.
double outline_dist2(const search &s, double u0, double u1, double v0, double v1)
{
    const double *sz = stock.blank.size;
    double ru = HUGE_VAL, rv = HUGE_VAL;
    if (stock.blank.kind == STOCK_KIND_BLOCK) ru = sz[0] / 2, rv = sz[1] / 2;
    if (stock.blank.kind == STOCK_KIND_ROD) ru = sz[1] / 2, rv = sz[0] / 2;
    u0 = fmax(u0, -ru), u1 = fmin(u1, ru), v0 = fmax(v0, -rv), v1 = fmin(v1, rv);
    if (u0 > u1 || v0 > v1) return -1;
    double du = s.u < u0 ? u0 - s.u : s.u > u1 ? s.u - u1 : 0;
    double dv = s.v < v0 ? v0 - s.v : s.v > v1 ? s.v - v1 : 0;
    if (stock.blank.kind == STOCK_KIND_BLOCK || stock.blank.kind == STOCK_KIND_ROD) return du * du + dv * dv;
    // Round and hexagonal outlines: the nearest point of the rectangle, pulled inside the
    // outline along its radius when it lies beyond it.
    double pu = s.u < u0 ? u0 : s.u > u1 ? u1 : s.u, pv = s.v < v0 ? v0 : s.v > v1 ? v1 : s.v;
    float lo, hi;
    if (stock_shape_column(&stock.blank, &lo, &hi, pu, pv)) return du * du + dv * dv;
    double r = hypot(pu, pv), out = stock.blank.kind == STOCK_KIND_HEX ? sz[0] / 2 : sz[0] / 2;
    if (r <= 0) return -1;
    double qu = pu * out / r, qv = pv * out / r;
    return (qu - s.u) * (qu - s.u) + (qv - s.v) * (qv - s.v);
}

// A grid the search passes over: the coarse grid (fine -1) or a finer region.
struct grid {
    double u0, v0, cell;
    int nx, ny;
    int fine;
};

grid coarse_grid(void) { return {-stock.hx, -stock.hy, stock.cell, stock.nx, stock.ny, -1}; }

grid fine_grid(int k)
{
    const stock_fine_t &f = fines[k];
    return {f.u_min, f.v_min, f.cell, f.nx, f.ny, k};
}

bool covers(const stock_fine_t &f, double u, double v)
{
    return u >= f.u_min && v >= f.v_min && u < f.u_min + f.nx * f.cell && v < f.v_min + f.ny * f.cell;
}

// Region a takes the point from region b (or from the coarse grid, b = -1).
bool finer(int a, int b)
{
    if (b < 0) return true;
    return fines[a].cell < fines[b].cell || (fines[a].cell == fines[b].cell && a < b);
}

// The grid that owns the point: the covering region with the smallest cell, the earlier on a
// tie; -1 the coarse grid.
int fine_owner(double u, double v)
{
    int best = -1;
    for (int k = 0; k < n_fines; k++)
        if (covers(fines[k], u, v) && (best < 0 || finer(k, best))) best = k;
    return best;
}

bool has_material(const grid &g, int i, int j, float *top)
{
    if (g.fine >= 0) {
        *top = fines[g.fine].top[(size_t)j * g.nx + i];
        return *top > 0;
    }
    float bottom;
    stock_cell(i, j, &bottom, top);
    return *top > bottom;
}

double pb_reach(const search &s) { return s.want_depth ? s.R : fmin(s.limit, s.nearest); }

// The flat rectangle less the parts that finer regions own, each left part tested here.
void pb_rect_rest(search &s, const grid &g, int from, double u0, double u1, double v0, double v1, double t)
{
    if (u0 >= u1 || v0 >= v1) return;
    for (int k = from; k < n_fines; k++) {
        if (k == g.fine || !finer(k, g.fine)) continue;
        const stock_fine_t &f = fines[k];
        double fu0 = f.u_min, fu1 = f.u_min + f.nx * f.cell, fv0 = f.v_min, fv1 = f.v_min + f.ny * f.cell;
        if (fu0 >= u1 || fu1 <= u0 || fv0 >= v1 || fv1 <= v0) continue;
        pb_rect_rest(s, g, k + 1, u0, fu0, v0, v1, t);
        pb_rect_rest(s, g, k + 1, fu1, u1, v0, v1, t);
        pb_rect_rest(s, g, k + 1, fmax(u0, fu0), fmin(u1, fu1), v0, fv0, t);
        pb_rect_rest(s, g, k + 1, fmax(u0, fu0), fmin(u1, fu1), fv1, v1, t);
        return;
    }
    pb_rect(s, u0, u1, v0, v1, t);
}

// One cell of a grid.
void pb_cell(search &s, const grid &g, int i, int j)
{
    float top;
    if (!has_material(g, i, j, &top)) return;
    double c = g.cell, u0 = g.u0 + i * c, v0 = g.v0 + j * c, u1 = u0 + c, v1 = v0 + c;
    double du = s.u < u0 ? u0 - s.u : s.u > u1 ? s.u - u1 : 0;
    double dv = s.v < v0 ? v0 - s.v : s.v > v1 ? s.v - v1 : 0;
    double dz = fmax(s.z - s.R - top, 0);
    if (sqrt(du * du + dv * dv + dz * dz) > s.R + pb_reach(s)) return;
    int side = outline_side(u0 + c / 2, v0 + c / 2, c / 2, c / 2);
    if (side == PB_OUTSIDE) return;
    if (side == PB_STRADDLING) {
        if (n_fines && fine_owner(u0 + c / 2, v0 + c / 2) != g.fine) return;
        double d2 = outline_dist2(s, u0, u1, v0, v1);
        if (d2 >= 0) pb_meet(s, d2, stock.blank.kind == STOCK_KIND_ROD ? top : fmin((double)top, stock.height));
        return;
    }
    const int nb[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    bool flat = false, all_same = true;
    for (auto &n : nb) {
        int a = i + n[0], b = j + n[1];
        if (a < 0 || b < 0 || a >= g.nx || b >= g.ny) continue;
        float t;
        if (!has_material(g, a, b, &t) || t < top - 2 * c) flat = true;
        if (t != top) all_same = false;
    }
    if (flat || all_same) {
        if (n_fines) pb_rect_rest(s, g, 0, u0, u1, v0, v1, top);
        else pb_rect(s, u0, u1, v0, v1, top);
        return;
    }
    double cu = u0 + c / 2, cv = v0 + c / 2;
    if (n_fines && fine_owner(cu, cv) != g.fine) return;
    pb_meet(s, (cu - s.u) * (cu - s.u) + (cv - s.v) * (cv - s.v), top);
}

// One row, from the centre's column outward to the right, then to the left.
void pb_run(search &s, const grid &g, int j, int ci)
{
    double c = g.cell;
    for (int dir = 1; dir >= -1; dir -= 2)
        for (int i = dir > 0 ? std::max(ci, 0) : std::min(ci - 1, g.nx - 1); i >= 0 && i < g.nx; i += dir) {
            double u0 = g.u0 + i * c, u1 = u0 + c;
            double du = s.u < u0 ? u0 - s.u : s.u > u1 ? s.u - u1 : 0;
            if (du > pb_reach(s)) break;
            pb_cell(s, g, i, j);
            if (s.touched && !s.want_depth) return;
        }
}

// Rows outward from the centre's row until a ring has no row left to search.
void pb_grid(search &s, const grid &g)
{
    double c = g.cell;
    double fi = floor((s.u - g.u0) / c), fj = floor((s.v - g.v0) / c);
    int ci = (int)fmax(-1, fmin(fi, g.nx)), cj = (int)fmax(-1e9, fmin(fj, 1e9));
    for (long k = 0;; k++) {
        bool any = false;
        for (int side = 0; side < (k ? 2 : 1); side++) {
            long j = side ? cj - k : cj + k;
            double v0 = g.v0 + j * c, v1 = v0 + c;
            double dv = s.v < v0 ? v0 - s.v : s.v > v1 ? s.v - v1 : 0;
            if (!(dv <= s.R || (!s.want_depth && dv < pb_reach(s)))) continue;
            any = true;
            if (j < 0 || j >= g.ny) continue;
            pb_run(s, g, (int)j, ci);
            if (s.touched && !s.want_depth) return;
        }
        if (!any) return;
    }
}

} // namespace

int stock_probe_touch(const double tip[3], double *depth)
{
    if (depth) *depth = 0;
    if (!stock.active || stock_tool.kind != TOOL_PROBE || !stock_tiles) return 0;
    double R = stock_tool.radius;
    if (tip[0] + R < stock.bounds[0] || tip[0] - R > stock.bounds[1] || tip[1] + R < stock.bounds[2] ||
        tip[1] - R > stock.bounds[3])
        return 0;
    if (n_fines) stock_flush();
    double b[3];
    local_tip(tip, b);
    if (b[2] > stock.height) return 0;   // the ball's bottom above the blank's top
    search s = {b[0], b[1], b[2] + R, R, R * R, depth != nullptr, false, 0, R + 0.25, HUGE_VAL};
    uint64_t version = stock_view_version();
    if (!depth && g_free.valid && g_free.version == version && g_free.gen == probe_gen && g_free.R == R &&
        hypot(hypot(s.u - g_free.u, s.v - g_free.v), s.z - g_free.z) < g_free.free_r)
        return 0;
    pb_grid(s, coarse_grid());
    for (int k = 0; k < n_fines && (!s.touched || s.want_depth); k++) pb_grid(s, fine_grid(k));
    if (s.touched) {
        if (depth) *depth = s.depth;
        return 1;
    }
    if (!depth) {
        double fr = fmin(s.limit, s.nearest) - R - 1e-6;
        g_free = {fr > 0, version, probe_gen, s.u, s.v, s.z, R, fr};
    }
    return 0;
}
