// Drop-cutter: the bucket index over a mesh and the contact of a cutter with a triangle (facet,
// corners, edges), which the heights of every 3D kernel come from.
#include "cam/cam_dropcutter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cam/cam_mesh.h"

static_assert(sizeof(cam_dc_tri_t) == 144, "the index's triangle record is 144 bytes");

void cam_dc_free(cam_dc_t *dc)
{
    free(dc->tris);
    free(dc->starts);
    free(dc->entries);
    free(dc->head);
    free(dc->strip);
    free(dc->block);
    free(dc->tops);
    free(dc->fbox);
    *dc = {};
}

// Keeps the triangle unless it has no area; coordinates that are not finite count as none.
static bool dc_take(cam_dc_tri_t *t, const cam_mesh_t *m, int i)
{
    for (int k = 0; k < 3; k++) {
        int v = m->triangles[3 * i + k];
        if (v < 0 || v >= m->nv) return false;
        for (int a = 0; a < 3; a++) t->p[k][a] = m->vertices[3 * v + a];
    }
    double u[3], w[3];
    for (int a = 0; a < 3; a++) u[a] = t->p[1][a] - t->p[0][a], w[a] = t->p[2][a] - t->p[0][a];
    double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(len > 0) || !std::isfinite(len)) return false;
    double sign = n[2] < 0 ? -1 : 1;
    for (int a = 0; a < 3; a++) t->n[a] = sign * n[a] / len;
    t->source = i;
    t->top = fmax(t->p[0][2], fmax(t->p[1][2], t->p[2][2]));
    t->box[0] = fmin(t->p[0][0], fmin(t->p[1][0], t->p[2][0]));
    t->box[1] = fmin(t->p[0][1], fmin(t->p[1][1], t->p[2][1]));
    t->box[2] = fmax(t->p[0][0], fmax(t->p[1][0], t->p[2][0]));
    t->box[3] = fmax(t->p[0][1], fmax(t->p[1][1], t->p[2][1]));
    return std::isfinite(t->top) && std::isfinite(t->box[0]) && std::isfinite(t->box[1]) &&
           std::isfinite(t->box[2]) && std::isfinite(t->box[3]);
}

// The float nearest v on the low (high) side: a box of these holds the box of doubles.
static float dc_float_down(double v)
{
    float f = (float)v;
    return (double)f > v ? nextafterf(f, -INFINITY) : f;
}

static float dc_float_up(double v)
{
    float f = (float)v;
    return (double)f < v ? nextafterf(f, INFINITY) : f;
}

// Bucket column (or row) of a coordinate, clamped to [0, count).
static int32_t dc_cell_of(double v, double origin, double cell, int32_t count)
{
    double k = floor((v - origin) / cell);
    if (!(k > 0)) return 0;
    return k >= count - 1 ? count - 1 : (int32_t)k;
}

static int32_t dc_cells(double span, double cell)
{
    double k = span / cell;
    if (!(k > 0)) return 1;
    return k >= 4000 ? 4001 : (int32_t)k + 1;
}

// Any failure leaves the index empty.
static int dc_fail(cam_dc_t *dc)
{
    cam_dc_free(dc);
    return 0;
}

static int dc_buckets(cam_dc_t *dc, char *err, size_t err_size)
{
    int64_t pairs = 0, buckets = (int64_t)dc->nx * dc->ny;
    for (int32_t i = 0; i < dc->count; i++) {
        const cam_dc_tri_t &t = dc->tris[i];
        int64_t cols = dc_cell_of(t.box[2], dc->x0, dc->cell, dc->nx) - dc_cell_of(t.box[0], dc->x0, dc->cell, dc->nx) + 1;
        int64_t rows = dc_cell_of(t.box[3], dc->y0, dc->cell, dc->ny) - dc_cell_of(t.box[1], dc->y0, dc->cell, dc->ny) + 1;
        pairs += cols * rows;
        if (pairs > 400000000) {
            snprintf(err, err_size,
                     "drop-cutter: more than 400 million bucket entries (large triangles over %d x %d buckets)",
                     dc->nx, dc->ny);
            return dc_fail(dc);
        }
    }
    dc->starts = (int32_t *)calloc((size_t)buckets + 1, sizeof(int32_t));
    if (!dc->starts) {
        snprintf(err, err_size, "drop-cutter: out of memory (%ld buckets)", (long)buckets);
        return dc_fail(dc);
    }
    dc->entries = (int32_t *)malloc((size_t)(pairs ? pairs : 1) * sizeof(int32_t));
    if (!dc->entries) {
        snprintf(err, err_size, "drop-cutter: out of memory (%ld bucket entries)", (long)pairs);
        return dc_fail(dc);
    }
    int32_t nstrips = (dc->nx + CAM_DC_STRIP - 1) / CAM_DC_STRIP;
    dc->head = (int32_t *)malloc((size_t)buckets * sizeof(int32_t));
    dc->strip = (int32_t *)malloc((size_t)dc->ny * nstrips * sizeof(int32_t));
    int32_t nbands = (dc->ny + CAM_DC_STRIP - 1) / CAM_DC_STRIP;
    dc->block = (int32_t *)malloc((size_t)nbands * nstrips * sizeof(int32_t));
    if (!dc->head || !dc->strip || !dc->block) {
        snprintf(err, err_size, "drop-cutter: out of memory (%ld buckets)", (long)buckets);
        return dc_fail(dc);
    }
    dc->nstrips = nstrips;
    for (int pass = 0; pass < 2; pass++) {
        for (int32_t i = 0; i < dc->count; i++) {
            const cam_dc_tri_t &t = dc->tris[i];
            int32_t c0 = dc_cell_of(t.box[0], dc->x0, dc->cell, dc->nx), c1 = dc_cell_of(t.box[2], dc->x0, dc->cell, dc->nx);
            int32_t r0 = dc_cell_of(t.box[1], dc->y0, dc->cell, dc->ny), r1 = dc_cell_of(t.box[3], dc->y0, dc->cell, dc->ny);
            for (int32_t r = r0; r <= r1; r++)
                for (int32_t c = c0; c <= c1; c++) {
                    int64_t k = (int64_t)r * dc->nx + c;
                    if (pass == 0) dc->starts[k + 1]++;
                    else dc->entries[dc->starts[k]++] = 4 * i + (c == c0) + 2 * (r == r0);
                }
        }
        if (pass == 0)
            for (int64_t k = 0; k < buckets; k++) dc->starts[k + 1] += dc->starts[k];
    }
    // The fill moved every start to the next bucket's; shift them back.
    for (int64_t k = buckets; k > 0; k--) dc->starts[k] = dc->starts[k - 1];
    dc->starts[0] = 0;
    for (int64_t k = 0; k < buckets; k++)
        dc->head[k] = dc->starts[k] < dc->starts[k + 1] ? dc->entries[dc->starts[k]] / 4 : INT32_MAX;
    for (int32_t r = 0; r < dc->ny; r++)
        for (int32_t s = 0; s < nstrips; s++) {
            int32_t least = INT32_MAX;
            for (int32_t c = s * CAM_DC_STRIP; c < dc->nx && c < (s + 1) * CAM_DC_STRIP; c++)
                least = std::min(least, dc->head[(int64_t)r * dc->nx + c]);
            dc->strip[(int64_t)r * nstrips + s] = least;
        }
    for (int32_t b = 0; b < nbands; b++)
        for (int32_t s = 0; s < nstrips; s++) {
            int32_t least = INT32_MAX;
            for (int32_t r = b * CAM_DC_STRIP; r < dc->ny && r < (b + 1) * CAM_DC_STRIP; r++)
                least = std::min(least, dc->strip[(int64_t)r * nstrips + s]);
            dc->block[(int64_t)b * nstrips + s] = least;
        }
    return 1;
}

// The triangles from the highest top down (the source number breaks ties): the short keys are
// sorted, and the 144-byte records then moved once each, round the permutation's cycles.
static bool dc_sort(cam_dc_t *dc)
{
    struct key_t {
        double top;
        int32_t source, at;
    };
    key_t *keys = (key_t *)malloc((size_t)dc->count * sizeof(key_t));
    if (!keys) return false;
    for (int32_t i = 0; i < dc->count; i++) keys[i] = {dc->tris[i].top, dc->tris[i].source, i};
    std::sort(keys, keys + dc->count, [](const key_t &a, const key_t &b) {
        return a.top != b.top ? a.top > b.top : a.source < b.source;
    });
    // Slot i takes the record at keys[i].at; a done slot is marked with -1.
    for (int32_t i = 0; i < dc->count; i++) {
        if (keys[i].at < 0 || keys[i].at == i) continue;
        cam_dc_tri_t held = dc->tris[i];
        int32_t to = i;
        for (;;) {
            int32_t from = keys[to].at;
            keys[to].at = -1;
            if (from == i) {
                dc->tris[to] = held;
                break;
            }
            dc->tris[to] = dc->tris[from];
            to = from;
        }
    }
    free(keys);
    return true;
}

int cam_dc_build(cam_dc_t *dc, const cam_mesh_t *mesh, char *err, size_t err_size, double cell)
{
    *dc = {};
    if (!mesh || mesh->nt <= 0) {
        snprintf(err, err_size, "drop-cutter: no triangles");
        return 0;
    }
    dc->tris = (cam_dc_tri_t *)malloc((size_t)mesh->nt * sizeof(cam_dc_tri_t));
    if (!dc->tris) {
        snprintf(err, err_size, "drop-cutter: out of memory (%d triangles)", mesh->nt);
        return 0;
    }
    double total = 0;
    for (int a = 0; a < 3; a++) dc->box[a] = INFINITY, dc->box[a + 3] = -INFINITY;
    for (int i = 0; i < mesh->nt; i++) {
        cam_dc_tri_t &t = dc->tris[dc->count];
        if (!dc_take(&t, mesh, i)) continue;
        for (int k = 0; k < 3; k++)
            for (int a = 0; a < 3; a++) dc->box[a] = fmin(dc->box[a], t.p[k][a]), dc->box[a + 3] = fmax(dc->box[a + 3], t.p[k][a]);
        total += (t.box[2] - t.box[0]) * (t.box[3] - t.box[1]);
        dc->span[0] = fmax(dc->span[0], t.box[2] - t.box[0]), dc->span[1] = fmax(dc->span[1], t.box[3] - t.box[1]);
        dc->count++;
    }
    if (!dc->count) {
        snprintf(err, err_size, "drop-cutter: no triangle with an area");
        return dc_fail(dc);
    }
    if (!dc_sort(dc)) {
        snprintf(err, err_size, "drop-cutter: out of memory (%d triangles)", dc->count);
        return dc_fail(dc);
    }
    dc->tops = (double *)malloc((size_t)dc->count * sizeof(double));
    if (!dc->tops) {
        snprintf(err, err_size, "drop-cutter: out of memory (%d triangles)", dc->count);
        return dc_fail(dc);
    }
    for (int32_t i = 0; i < dc->count; i++) dc->tops[i] = dc->tris[i].top;
    dc->fbox = (cam_dc_fbox_t *)malloc((size_t)dc->count * sizeof *dc->fbox);
    if (!dc->fbox) {
        snprintf(err, err_size, "drop-cutter: out of memory (%d triangles)", dc->count);
        return dc_fail(dc);
    }
    for (int32_t i = 0; i < dc->count; i++) {
        const cam_dc_tri_t &t = dc->tris[i];
        cam_dc_fbox_t &n = dc->fbox[i];
        n.box[0] = dc_float_down(t.box[0]), n.box[1] = dc_float_down(t.box[1]);
        n.box[2] = dc_float_up(t.box[2]), n.box[3] = dc_float_up(t.box[3]), n.top = dc_float_up(t.top);
    }
    double W = dc->box[3] - dc->box[0], H = dc->box[4] - dc->box[1];
    double s = cell > 0 ? cell : fmax(sqrt(W * H / 250000), sqrt(total / dc->count));
    dc->cell = fmax(fmax(fmax(W, H) / 4000, 0.001), s);
    if (!std::isfinite(dc->cell)) dc->cell = 1e300;
    dc->nx = dc_cells(W, dc->cell);
    dc->ny = dc_cells(H, dc->cell);
    dc->x0 = dc->box[0];
    dc->y0 = dc->box[1];
    return dc_buckets(dc, err, err_size);
}

// The libm pair as this platform's libm answers (an equal pair gives the second, a NaN the
// other), inline: the calls cost more than the contact sums they guard.
static inline double dc_max(double a, double b)
{
    return a > b || b != b ? a : b;
}

static inline double dc_min(double a, double b)
{
    return a < b || b != b ? a : b;
}

// Room left below a height for rounding in the contact sums before a part is skipped as lower.
static inline double dc_slack(double z)
{
    return 1e-7 + 1e-12 * fabs(z);
}

// ---- contact with one triangle ---------------------------------------------------------------

static double dc_facet(const cam_dc_tri_t *t, const cam_cutter_t *c, double x, double y)
{
    double nx = t->n[0], ny = t->n[1], nz = t->n[2];
    if (nz <= 1e-12) return -INFINITY;
    double F = sqrt(nx * nx + ny * ny), R = c->radius, r = c->corner, J = 0;
    switch (c->kind) {
    case CAM_CUT_BALL: J = F * R; break;
    case CAM_CUT_BULL: J = F > 0 ? R - r + r * F : 0; break;
    case CAM_CUT_V: J = F / nz > c->slope ? R : 0; break;
    default: J = F > 0 ? R : 0; break;
    }
    double px = x, py = y;
    if (J > 0 && F > 0) px -= nx * J / F, py -= ny * J / F;
    double s[3];
    for (int k = 0; k < 3; k++) {
        const double *a = t->p[k], *b = t->p[(k + 1) % 3];
        s[k] = (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]);
    }
    bool in = (s[0] >= 0 && s[1] >= 0 && s[2] >= 0) || (s[0] <= 0 && s[1] <= 0 && s[2] <= 0);
    if (!in) return -INFINITY;
    const double *p0 = t->p[0];
    return p0[2] - ((x - p0[0]) * nx + (y - p0[1]) * ny) / nz + (F / nz) * J - cam_cutter_h(c, J);
}

static double dc_rho(double x, double y, const double *a, double dx, double dy, double t)
{
    double ex = a[0] + t * dx - x, ey = a[1] + t * dy - y;
    return sqrt(ex * ex + ey * ey);
}

// The bull-nose's edge contact: bisection on the sign of dz/dt of the touching height.
static double dc_bull_edge(const cam_cutter_t *c, double x, double y, const double *a, double dx, double dy,
                           double dz, double L2, double t0, double lo, double hi)
{
    double R = c->radius, r = c->corner, mid = lo;
    for (int i = 0; i < 60; i++) {
        mid = 0.5 * (lo + hi);
        double rho = dc_rho(x, y, a, dx, dy, mid);
        double m = rho - (R - r), hd = 0;
        if (rho > R - r) {
            double q = r * r - m * m;
            if (q <= 0) {
                if (mid > t0) hi = mid;
                else lo = mid;
                continue;
            }
            hd = m / sqrt(q);
        }
        double drho = rho > 0 ? (mid - t0) * L2 / rho : 0;
        if (dz - hd * drho > 0) lo = mid;
        else hi = mid;
    }
    return mid;
}

// Whether a ball whose axis is sqrt(d2) or more from a point at height zmax surely rests below
// thr on it: zmax - R + sqrt(R^2 - d2) < thr, judged by squares. The distance is shrunk and the
// height raised by far more than the contact sums' rounding (h is steep near the rim), so that
// what is skipped never counted.
static inline bool dc_ball_below(double zmax, double d2, double R, double thr)
{
    double k = thr - zmax + R - 1e-9 * (1 + fabs(zmax) + R);
    if (!(k > 0)) return false;
    double q = R * R - dc_max(d2 * (1 - 1e-9) - 1e-20, 0);
    return q * (1 + 1e-12) < k * k * (1 - 1e-12);
}

static double dc_edge(const cam_cutter_t *c, double x, double y, const double *a, const double *b, double thr)
{
    double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2], L2 = dx * dx + dy * dy, R = c->radius;
    if (L2 <= 1e-24) return -INFINITY;
    double t0 = ((x - a[0]) * dx + (y - a[1]) * dy) / L2;
    double fx = a[0] + t0 * dx - x, fy = a[1] + t0 * dy - y, d2 = fx * fx + fy * fy;
    if (d2 > R * R) return -INFINITY;
    // No point of the edge is nearer the axis than the line's foot, nor higher than its top end.
    if (c->kind == CAM_CUT_BALL && dc_ball_below(dc_max(a[2], b[2]), d2, R, thr)) return -INFINITY;
    double half = sqrt((R * R - d2) / L2);
    double lo = dc_max(t0 - half, 0), hi = dc_min(t0 + half, 1);
    if (lo > hi) return -INFINITY;
    double t;
    switch (c->kind) {
    case CAM_CUT_BALL: t = t0 + sqrt(R * R - d2) * dz / (sqrt(dz * dz + L2) * sqrt(L2)); break;
    case CAM_CUT_BULL: t = dc_bull_edge(c, x, y, a, dx, dy, dz, L2, t0, lo, hi); break;
    case CAM_CUT_V: {
        double k2 = c->slope * c->slope * L2;
        if (dz * dz >= k2) t = dz > 0 ? hi : lo;
        else t = t0 + dz * sqrt(d2) / (sqrt(L2) * sqrt(k2 - dz * dz));
        break;
    }
    default: t = dz > 0 ? hi : lo; break;
    }
    t = dc_min(dc_max(t, lo), hi);
    return a[2] + t * dz - cam_cutter_h(c, dc_min(R, dc_rho(x, y, a, dx, dy, t)));
}

// A corner or an edge wholly below thr, or (a ball) too far out to come up to it, cannot carry
// the cutter above it (the end surface is never below the tip), so its square roots are skipped;
// what is left is the same maximum wherever it reaches thr.
// With rise, the triangle's own best so far counts as a floor like the query's: a facet contact
// (the commonest carrier on a fine mesh) leaves its corners and edges mostly unworked. Without,
// below -infinity, every part is worked: the plain maximum the index is checked against.
static double dc_tri_parts(const cam_dc_tri_t *t, const cam_cutter_t *c, double x, double y, double thr, bool rise)
{
    double z = dc_facet(t, c, x, y), R = c->radius, reach2 = R * R * (1 + 1e-9);
    bool ball = c->kind == CAM_CUT_BALL;
    if (rise) thr = dc_max(thr, z - dc_slack(z));
    for (int k = 0; k < 3; k++) {
        const double *p = t->p[k];
        if (p[2] < thr) continue;
        double d2 = (p[0] - x) * (p[0] - x) + (p[1] - y) * (p[1] - y);
        if (d2 > reach2) continue;
        if (ball && dc_ball_below(p[2], d2, R, thr)) continue;
        double d = sqrt(d2);
        if (d <= R) z = dc_max(z, p[2] - cam_cutter_h(c, d));
        if (rise) thr = dc_max(thr, z - dc_slack(z));
    }
    for (int k = 0; k < 3; k++) {
        const double *a = t->p[k], *b = t->p[(k + 1) % 3];
        if (a[2] < thr && b[2] < thr) continue;
        z = dc_max(z, dc_edge(c, x, y, a, b, thr));
        if (rise) thr = dc_max(thr, z - dc_slack(z));
    }
    return z;
}

static double dc_tri_above(const cam_dc_tri_t *t, const cam_cutter_t *c, double x, double y, double thr)
{
    return dc_tri_parts(t, c, x, y, thr, true);
}

double cam_dc_tri(const cam_dc_tri_t *t, const cam_cutter_t *c, double x, double y)
{
    return dc_tri_parts(t, c, x, y, -INFINITY, false);
}

// Whether a triangle surely carries the cutter below thr, judged by its plane: the cutter rests
// on a triangle no higher than on the whole plane through it, and no part of the triangle is
// nearer the axis than its box (sqrt(d2)). Along the plane's rise the resting height at distance
// rho, zp + rho tan - h(rho), climbs to the tangent point J and falls after, so the nearest
// distance past J bounds it. The margin is far more than the contact sums' rounding (h is steep
// at the rim).
static inline bool dc_plane_below(const cam_dc_tri_t *t, const cam_cutter_t *c, double x, double y, double d2,
                                  double thr)
{
    double nx = t->n[0], ny = t->n[1], nz = t->n[2];
    if (nz <= 1e-12) return false;
    const double *p0 = t->p[0];
    double lift = ((x - p0[0]) * nx + (y - p0[1]) * ny) / nz, zp = p0[2] - lift;
    double F = sqrt(nx * nx + ny * ny), tn = F / nz, R = c->radius, r = c->corner, J = 0;
    switch (c->kind) {
    case CAM_CUT_BALL: J = F * R; break;
    case CAM_CUT_BULL: J = R - r + r * F; break;
    case CAM_CUT_V: J = tn > c->slope ? R : 0; break;
    default: J = F > 0 ? R : 0; break;
    }
    double rho = dc_min(dc_max(sqrt(d2), J), R);
    double bound = zp + rho * tn - cam_cutter_h(c, rho);
    double margin = 1e-6 * (1 + R) + 1e-9 * (1 + fabs(p0[2]) + fabs(lift) + rho * tn + R);
    return bound + margin < thr;
}

// ---- the query -------------------------------------------------------------------------------

// Whether a part whose top is at most top, and no nearer the axis than sqrt(d2), surely carries
// the cutter below thr: a ball's judged by squares, without its square roots.
static inline bool dc_under(const cam_cutter_t *c, bool ball, double top, double d2, double thr)
{
    if (ball) return dc_ball_below(top, d2, c->radius, thr);
    return top - cam_cutter_h(c, dc_min(sqrt(d2), c->radius)) < thr;
}

// First triangle whose top is at most (or, open, below) z: tops descend, so every bucket's list,
// in the same order, ends there too.
static int32_t dc_cut(const double *tops, int32_t n, double z, bool open)
{
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (open ? tops[mid] < z : tops[mid] <= z) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// The same, knowing that every index from hi on already qualifies: a higher z moves the cut only
// a little way back, so it steps back in doubling strides before halving.
static int32_t dc_cut_back(const double *tops, int32_t hi, double z, bool open)
{
    int32_t lo = 0;
    for (int32_t step = 1;; step *= 2) {
        int32_t probe = hi - step;
        if (probe < 0) break;
        if (!(open ? tops[probe] < z : tops[probe] <= z)) {
            lo = probe + 1;
            break;
        }
        hi = probe;
        if (step > (1 << 29)) break;
    }
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (open ? tops[mid] < z : tops[mid] <= z) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Where the scan of a bucket stops for the best height so far: the triangles past it are too low.
// The part the seed sets is found once; the part the height so far sets moves back as it rises.
namespace {
struct dc_limit_t {
    bool who;
    int32_t by_result, by_seed;
    int32_t at() const { return who ? by_result : std::min(by_result, by_seed); }
};
}   // namespace

static dc_limit_t dc_limit(const cam_dc_t *dc, bool who, double result, double seed)
{
    if (who) return {true, dc_cut(dc->tops, dc->count, result - 1e-9, true), dc->count};
    return {false, dc_cut(dc->tops, dc->count, result, false), dc_cut(dc->tops, dc->count, seed - 1e-7, true)};
}

static void dc_limit_raise(const cam_dc_t *dc, dc_limit_t *l, double result)
{
    l->by_result = l->who ? dc_cut_back(dc->tops, l->by_result, result - 1e-9, true)
                          : dc_cut_back(dc->tops, l->by_result, result, false);
}

static double dc_query(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor_z, int32_t *who,
                       int32_t *near = nullptr)
{
    if (who) *who = -1;
    if (!dc->count) return floor_z;
    double R = c->radius, qx0 = x - R, qy0 = y - R, qx1 = x + R, qy1 = y + R;
    if (!(qx1 >= dc->box[0] && qx0 <= dc->box[3] && qy1 >= dc->box[1] && qy0 <= dc->box[4])) return floor_z;
    if (!(floor_z < dc->box[5])) return floor_z;
    double result = floor_z;
    // Past R (with a hair to spare for rounding) no part of the cutter reaches a triangle; a
    // cutter with a profile touches a triangle at least the box's distance d from its axis, so no
    // higher than the top less h(d).
    double reach2 = R * R * (1 + 1e-9);
    bool profile = c->kind != CAM_CUT_FLAT, ball = c->kind == CAM_CUT_BALL;
    // Without a who-request the answer is the highest contact of all, in any order: the bucket
    // under the axis, tried first, gives a height that the other triangles must come near to count.
    double seed = -INFINITY;
    if (!who) {
        int32_t k = dc_cell_of(y, dc->y0, dc->cell, dc->ny) * dc->nx + dc_cell_of(x, dc->x0, dc->cell, dc->nx);
        for (int32_t e = dc->starts[k]; e < dc->starts[k + 1]; e++) {
            const cam_dc_tri_t *t = &dc->tris[dc->entries[e] / 4];
            if (t->top <= seed) break;
            if (t->box[2] < qx0 || t->box[0] > qx1 || t->box[3] < qy0 || t->box[1] > qy1) continue;
            seed = dc_max(seed, dc_tri_above(t, c, x, y, seed - dc_slack(seed)));
        }
        // The triangle that carried the cutter at a point close by is likely to come near here
        // too; what it gives is a real contact, so no less than the answer can be skipped for it.
        if (near && *near >= 0 && *near < dc->count) {
            const cam_dc_tri_t *t = &dc->tris[*near];
            if (!(t->box[2] < qx0 || t->box[0] > qx1 || t->box[3] < qy0 || t->box[1] > qy1))
                seed = dc_max(seed, dc_tri_above(t, c, x, y, seed - dc_slack(seed)));
        }
    }
    int32_t c0 = dc_cell_of(qx0, dc->x0, dc->cell, dc->nx), c1 = dc_cell_of(qx1, dc->x0, dc->cell, dc->nx);
    int32_t r0 = dc_cell_of(qy0, dc->y0, dc->cell, dc->ny), r1 = dc_cell_of(qy1, dc->y0, dc->cell, dc->ny);
    // An index compare stands for the height one, so the lists never touch the records they skip.
    dc_limit_t cut = dc_limit(dc, who != nullptr, result, seed);
    int32_t limit = cut.at();
    // Every triangle of a bucket lies within the widest triangle box of the bucket's cell (with
    // a hair for the rounding of the cell bounds), and none is higher than the bucket's first.
    double gx = dc->span[0] + 1e-6 * (1 + dc->cell + fabs(x)), gy = dc->span[1] + 1e-6 * (1 + dc->cell + fabs(y));
    // Columns ca..cb of rows ra..rb out of reach, or all under the height so far given their
    // highest triangle `top`; far_or_under is the test once the distance is known.
    auto far_or_under = [&](double d2, int32_t top) {
        return d2 > reach2 || (profile && d2 > 0 && dc_under(c, ball, dc->tops[top], d2, dc_max(result, seed) - 1e-7));
    };
    // The distance across x from the axis to columns ca..cb.
    auto x_gap = [&](int32_t ca, int32_t cb) {
        double xlo = dc->x0 + ca * dc->cell - gx, xhi = dc->x0 + (cb + 1) * dc->cell + gx;
        return dc_max(dc_max(xlo - x, x - xhi), 0);
    };
    auto passes_by = [&](int32_t ra, int32_t rb, int32_t ca, int32_t cb, int32_t top) {
        double ylo = dc->y0 + ra * dc->cell - gy, yhi = dc->y0 + (rb + 1) * dc->cell + gy;
        double ey = dc_max(dc_max(ylo - y, y - yhi), 0), ex = x_gap(ca, cb);
        return far_or_under(ex * ex + ey * ey, top);
    };
    // Per run of columns, whether the square of buckets it makes with the band of rows the scan
    // is in was passed by as a whole when the scan entered the band: the height so far only
    // rises, so what skipped it then skips each of its rows after.
    constexpr int32_t kBlocks = 64;
    bool block_by[kBlocks];
    // Each column's distance from the axis across x, worked once for every row: the bucket test
    // below is the lambda's for one bucket, with the same sums.
    int32_t s0 = c0 / CAM_DC_STRIP, band = -1;
    constexpr int32_t kCols = 512;
    double col_ex[kCols];
    bool by_cols = c1 - c0 < kCols;
    for (int32_t col = c0; by_cols && col <= c1; col++) col_ex[col - c0] = x_gap(col, col);
    // The same for each run of columns.
    double strip_ex[kBlocks];
    for (int32_t sc = s0; sc <= c1 / CAM_DC_STRIP && sc - s0 < kBlocks; sc++) {
        int32_t ca = std::max(sc * CAM_DC_STRIP, c0), cb = std::min(sc * CAM_DC_STRIP + CAM_DC_STRIP - 1, c1);
        strip_ex[sc - s0] = x_gap(ca, cb);
    }
    for (int32_t row = r0; row <= r1; row++) {
        double by0 = dc->y0 + row * dc->cell - gy, by1 = dc->y0 + (row + 1) * dc->cell + gy;
        double bey = dc_max(dc_max(by0 - y, y - by1), 0), bey2 = bey * bey;
        if (bey2 > reach2) continue;
        const int32_t *heads = &dc->head[(int64_t)row * dc->nx], *strips = &dc->strip[(int64_t)row * dc->nstrips];
        if (row / CAM_DC_STRIP != band) {
            band = row / CAM_DC_STRIP;
            int32_t rb = std::min(band * CAM_DC_STRIP + CAM_DC_STRIP - 1, r1);
            const int32_t *blocks = &dc->block[(int64_t)band * dc->nstrips];
            for (int32_t sc = s0; sc <= c1 / CAM_DC_STRIP && sc - s0 < kBlocks; sc++) {
                int32_t ca = std::max(sc * CAM_DC_STRIP, c0), cb = std::min(sc * CAM_DC_STRIP + CAM_DC_STRIP - 1, c1);
                int32_t bh = blocks[sc];
                block_by[sc - s0] = bh >= limit || passes_by(row, rb, ca, cb, bh);
            }
        }
        for (int32_t sc = s0; sc <= c1 / CAM_DC_STRIP; sc++) {
            if (sc - s0 < kBlocks && block_by[sc - s0]) continue;
            // A run of buckets as a whole, by its highest triangle and its nearest column: what
            // skips it here would skip each of its buckets below.
            int32_t ca = std::max(sc * CAM_DC_STRIP, c0), cb = std::min(sc * CAM_DC_STRIP + CAM_DC_STRIP - 1, c1);
            int32_t sh = strips[sc];
            if (sh >= limit) continue;
            if (sc - s0 < kBlocks) {
                double ex = strip_ex[sc - s0];
                if (far_or_under(ex * ex + bey2, sh)) continue;
            } else if (passes_by(row, row, ca, cb, sh)) {
                continue;
            }
            for (int32_t col = ca; col <= cb; col++) {
                // The bucket as a whole: no triangle in it reaches the cutter, or none comes up to
                // the height so far (the test each triangle would fail on its own, with a nearer box).
                int32_t hk = heads[col];
                if (hk >= limit) continue;
                if (by_cols) {
                    double ex = col_ex[col - c0];
                    if (far_or_under(ex * ex + bey2, hk)) continue;
                } else if (passes_by(row, row, col, col, hk)) {
                    continue;
                }
                int64_t k = (int64_t)row * dc->nx + col;
                int32_t e1 = dc->starts[k + 1];
                for (int32_t e = dc->starts[k]; e < e1; e++) {
                    int32_t v = dc->entries[e];
                    if (v / 4 >= limit) break;
                    // A triangle over several buckets is taken in the first of them the scan
                    // meets: its own first column (or the scan's first), its own first row (or
                    // the scan's), told by the entry's marks before its record is read.
                    if (!((v & 1) || col == c0) || !((v & 2) || row == r0)) continue;
                    int32_t i = v / 4;
                    // The same tests as below on the small table of floats first, which only ever
                    // passes more: the record itself is read only for what may count.
                    const cam_dc_fbox_t *nb = &dc->fbox[i];
                    if (nb->box[2] < qx0 || nb->box[0] > qx1 || nb->box[3] < qy0 || nb->box[1] > qy1) continue;
                    double fx = dc_max(dc_max(nb->box[0] - x, x - nb->box[2]), 0), fy = dc_max(dc_max(nb->box[1] - y, y - nb->box[3]), 0);
                    double f2 = fx * fx + fy * fy;
                    if (f2 > reach2) continue;
                    if (profile && f2 > 0 && dc_under(c, ball, nb->top, f2, dc_max(result, seed) - 1e-7)) continue;
                    const cam_dc_tri_t *t = &dc->tris[i];
                    if (t->box[2] < qx0 || t->box[0] > qx1 || t->box[3] < qy0 || t->box[1] > qy1) continue;
                    double ex = dc_max(dc_max(t->box[0] - x, x - t->box[2]), 0), ey = dc_max(dc_max(t->box[1] - y, y - t->box[3]), 0);
                    double d2 = ex * ex + ey * ey;
                    if (d2 > reach2) continue;
                    if (profile && d2 > 0 && dc_under(c, ball, t->top, d2, dc_max(result, seed) - 1e-7))
                        continue;
                    if (dc_plane_below(t, c, x, y, d2, dc_max(result, seed) - 1e-7)) continue;
                    double z = dc_tri_above(t, c, x, y, result - dc_slack(result)), before = result;
                    if (!who) {
                        result = dc_max(result, z);
                        if (near && result != before) *near = i;
                    } else if (z > result + 1e-9) {
                        result = z;
                        *who = i;
                    } else if (*who >= 0 && fabs(z - result) <= 1e-9 && t->n[2] > dc->tris[*who].n[2]) {
                        result = dc_max(result, z);
                        *who = i;
                    }
                    if (result != before) dc_limit_raise(dc, &cut, result), limit = cut.at();
                }
            }
        }
    }
    return result;
}

double cam_dc_drop(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor)
{
    return dc_query(dc, c, x, y, floor, nullptr);
}

double cam_dc_drop_near(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor, int32_t *near)
{
    return dc_query(dc, c, x, y, floor, nullptr, near);
}

double cam_dc_drop_who(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor, int32_t *who)
{
    int32_t dummy;
    return dc_query(dc, c, x, y, floor, who ? who : &dummy);
}

double cam_dc_drop_with(const cam_dc_t *dc, const cam_cutter_t *c, const cam_ring_t *rings, int nrings,
                        uint8_t *hit, double x, double y, double floor)
{
    return cam_dc_drop_with_near(dc, c, rings, nrings, hit, x, y, floor, nullptr);
}

double cam_dc_drop_with_near(const cam_dc_t *dc, const cam_cutter_t *c, const cam_ring_t *rings, int nrings,
                             uint8_t *hit, double x, double y, double floor, int32_t *near)
{
    double z0 = dc_query(dc, c, x, y, floor, nullptr, near), z = z0;
    for (int i = 0; i < nrings; i++) {
        cam_cutter_t flat = {CAM_CUT_FLAT, rings[i].radius, 0, 0};
        z = dc_max(dc_query(dc, &flat, x, y, z + rings[i].z, nullptr) - rings[i].z, z);
    }
    if (hit) *hit = z > z0 + 1e-9;
    return z;
}
