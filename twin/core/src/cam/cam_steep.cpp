// Steep and shallow finishing: slope maps over the tip grid, bands near each kind, parallel passes
// clipped to the shallow band, waterline loops kept on the steep band and mended where a straight
// piece would clip the mesh.
#include "cam/cam_steep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cam/cam_parfor.h"
#include "cam/cam_path.h"
#include "cam/cam_runs.h"
#include "foundation/cam_math.h"

namespace {
// Read-only context shared by every worker of the parallel loops.
struct steep_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const cam_grid_t *g;
    const cam_finish_t *f;
    // Rest heights, one float per grid node in the grid's row-major order; null when there is no
    // rest model.
    const float *rest;
    // How far the rest must stand above the tool's surface before steep_takes counts it as
    // material.
    double margin;
};
}   // namespace

// Capacity doubles from 64, and the new line starts zeroed. A pointer returned earlier into
// set->lines is invalid after a later add that grows the array.
static cam_line3_t *steep_line_add(cam_lines3_t *set)
{
    if (set->count == set->cap) {
        int32_t cap = set->cap ? set->cap * 2 : 64;
        cam_line3_t *grown = (cam_line3_t *)realloc(set->lines, sizeof(cam_line3_t) * (size_t)cap);
        if (!grown) return nullptr;
        set->lines = grown, set->cap = cap;
    }
    cam_line3_t *l = &set->lines[set->count++];
    *l = cam_line3_t{};
    return l;
}

static bool steep_p3_push(cam_line3_t *l, double x, double y, double z)
{
    if (l->count == l->cap) {
        int32_t cap = l->cap ? l->cap * 2 : 64;
        double(*grown)[3] = (double(*)[3])realloc(l->pts, sizeof(double[3]) * (size_t)cap);
        if (!grown) return false;
        l->pts = grown, l->cap = cap;
    }
    l->pts[l->count][0] = x, l->pts[l->count][1] = y, l->pts[l->count][2] = z;
    l->count++;
    return true;
}

// Judges the point by its nearest node. With x0 0 and step 0.5, x 1.3 rounds to node 3, at 1.5.
// Points off the grid are outside.
static bool steep_in_mask(const cam_grid_t *g, const uint8_t *map, double x, double y)
{
    double fx = floor((x - g->x0) / g->step + 0.5), fy = floor((y - g->y0) / g->step + 0.5);
    if (!(fx >= 0 && fx < g->nx && fy >= 0 && fy < g->ny)) return false;
    return map[(int64_t)fy * g->nx + (int64_t)fx] != 0;
}

// Whether the tool with its tip at (x, y, z) takes material the rest model holds.
static bool steep_takes(const steep_t *s, double x, double y, double z)
{
    const cam_grid_t *g = s->g;
    double R = s->c->radius;
    // Only nodes in the square round the tool, clipped to the grid, are visited; the hypot test
    // below keeps those under the tool's radius.
    int32_t ix0 = (int32_t)fmax(ceil((x - R - g->x0) / g->step), 0), ix1 = (int32_t)fmin(floor((x + R - g->x0) / g->step), g->nx - 1);
    int32_t iy0 = (int32_t)fmax(ceil((y - R - g->y0) / g->step), 0), iy1 = (int32_t)fmin(floor((y + R - g->y0) / g->step), g->ny - 1);
    for (int32_t iy = iy0; iy <= iy1; iy++)
        for (int32_t ix = ix0; ix <= ix1; ix++) {
            double d = hypot(g->x0 + ix * g->step - x, g->y0 + iy * g->step - y);
            if (d > R) continue;
            // The tool's surface over a node at distance d stands at z + cam_cutter_h(c, d). Rest
            // above that by more than margin is material taken, and the first such node answers
            // true.
            if (s->rest[(int64_t)iy * g->nx + ix] > z + cam_cutter_h(s->c, d) + s->margin) return true;
        }
    return false;
}

static double steep_drop(const steep_t *s, double x, double y, int32_t *near)
{
    const cam_finish_t *f = s->f;
    // near goes to either drop; callers keep one variable across nearby calls.
    if (f->nrings > 0) return cam_dc_drop_with_near(s->dc, s->c, f->rings, f->nrings, nullptr, x, y, f->floor, near);
    return cam_dc_drop_near(s->dc, s->c, x, y, f->floor, near);
}

static bool steep_in_area(const cam_finish_t *f, double x, double y)
{
    // Inclusive rectangle: area[0], area[1] the lower corner, area[2], area[3] the upper.
    return x >= f->area[0] && x <= f->area[2] && y >= f->area[1] && y <= f->area[3];
}

// The bands' radius in nodes.
static int32_t steep_radius(const cam_grid_t *g, const cam_finish_t *f)
{
    // Example: stepover 1.2 and step 0.5 give ceil(2.4) + 1 = 4 nodes. The radius is capped at 32.
    double k1 = ceil(f->stepover / g->step) + 1;
    return (int32_t)fmin(k1, 32);
}

namespace {
struct steep_map_work_t {
    const cam_grid_t *g;
    const uint8_t *mask;
    // The square of the steep angle's tangent, compared with the squared gradient, so no square
    // root is needed.
    double t2;
    int32_t k;
    uint8_t *steep, *near_steep, *near_shallow;
};
}   // namespace

static void steep_slope_rows(void *ctx, int32_t begin, int32_t end)
{
    const steep_map_work_t *w = (const steep_map_work_t *)ctx;
    const cam_grid_t *g = w->g;
    int32_t nx = g->nx, ny = g->ny;
    double s = g->step;
    auto z = [g](int32_t ix, int32_t iy) { return (double)g->z[(int64_t)iy * g->nx + ix]; };
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < nx; ix++) {
            // Central differences inside the grid, one-sided on its edges. A grid one node wide in
            // a direction has a gradient of 0 there.
            int32_t a = ix > 0 ? ix - 1 : ix, b = ix + 1 < nx ? ix + 1 : ix;
            int32_t c = iy > 0 ? iy - 1 : iy, d = iy + 1 < ny ? iy + 1 : iy;
            double gx = b > a ? (z(b, iy) - z(a, iy)) / ((b - a) * s) : 0;
            double gy = d > c ? (z(ix, d) - z(ix, c)) / ((d - c) * s) : 0;
            // Steep when |gradient|^2 > tan^2. At 45 degrees t2 is 1, so gx 1.2 and gy 0 give
            // 1.44, which is steep.
            w->steep[(size_t)iy * nx + ix] = w->t2 < gx * gx + gy * gy;
        }
}

static void steep_band_rows(void *ctx, int32_t begin, int32_t end)
{
    const steep_map_work_t *w = (const steep_map_work_t *)ctx;
    int32_t nx = w->g->nx, ny = w->g->ny, k = w->k;
    const uint8_t *steep = w->steep;
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < nx; ix++) {
            size_t at = (size_t)iy * nx + ix;
            // Nodes outside the mask keep the 0 they were assigned.
            if (w->mask && !w->mask[at]) continue;
            bool st = false, sh = false;
            // Looks over the disc of k nodes round the node, itself included, and stops once both
            // kinds are found. A node can be in both bands.
            for (int32_t j = -k; j <= k && !(st && sh); j++) {
                if (iy + j < 0 || iy + j >= ny) continue;
                for (int32_t i = -k; i <= k && !(st && sh); i++) {
                    if (ix + i < 0 || ix + i >= nx || i * i + j * j > k * k) continue;
                    bool v = steep[(size_t)(iy + j) * nx + ix + i];
                    st = st || v, sh = sh || !v;
                }
            }
            w->near_steep[at] = st, w->near_shallow[at] = sh;
        }
}

// The slope maps and the bands near steep and near shallow nodes; with a mask, nodes outside it are
// in neither band. Rows on the parallel loop: each node's bytes depend on the grid alone.
static bool steep_maps(const cam_grid_t *g, const cam_finish_t *f, const uint8_t *mask, double steep_deg,
                       std::vector<uint8_t> &near_steep, std::vector<uint8_t> &near_shallow)
{
    int64_t n = (int64_t)g->nx * g->ny;
    std::vector<uint8_t> steep;
    try {
        steep.assign((size_t)n, 0), near_steep.assign((size_t)n, 0), near_shallow.assign((size_t)n, 0);
    } catch (...) {
        return false;
    }
    double t = cam_tan(steep_deg * M_PI / 180);
    steep_map_work_t w = {g, mask, t * t, steep_radius(g, f), steep.data(), near_steep.data(), near_shallow.data()};
    // The band rows read steep bytes up to k rows away, so they run in a second loop after the
    // slope loop and not in the same one.
    cam_par_for_shared(g->ny, 8, 4, steep_slope_rows, &w);
    cam_par_for_shared(g->ny, 4, 2, steep_band_rows, &w);
    return true;
}

// The bands from the kept ones when they were made for this grid, angle and radius (made and kept
// first when they were not): the same bytes steep_maps gives.
static bool steep_maps_kept(const cam_grid_t *g, const cam_finish_t *f, const uint8_t *mask, double steep_deg,
                            cam_steep_maps_t *m, std::vector<uint8_t> &near_steep, std::vector<uint8_t> &near_shallow)
{
    // The kept maps are keyed by grid pointer, angle and radius. They are built without the mask
    // so they serve any mask; the mask is applied to the copy at the end.
    int32_t k = steep_radius(g, f);
    size_t n = (size_t)g->nx * g->ny;
    if (!(m->near_steep && m->grid == g && m->steep_deg == steep_deg && m->k == k)) {
        if (!steep_maps(g, f, nullptr, steep_deg, near_steep, near_shallow)) return false;
        // The old kept maps are freed only after both new buffers exist, so a failed allocation
        // leaves m as it was.
        uint8_t *st = (uint8_t *)malloc(n), *sh = (uint8_t *)malloc(n);
        if (!st || !sh) {
            free(st), free(sh);
            return false;
        }
        memcpy(st, near_steep.data(), n), memcpy(sh, near_shallow.data(), n);
        cam_steep_maps_free(m);
        *m = {g, steep_deg, k, st, sh};
    } else {
        try {
            near_steep.assign(m->near_steep, m->near_steep + n), near_shallow.assign(m->near_shallow, m->near_shallow + n);
        } catch (...) {
            return false;
        }
    }
    if (mask)
        for (size_t i = 0; i < n; i++)
            if (!mask[i]) near_steep[i] = near_shallow[i] = 0;
    return true;
}

void cam_steep_maps_init(cam_steep_maps_t *m)
{
    *m = cam_steep_maps_t{};
}

void cam_steep_maps_free(cam_steep_maps_t *m)
{
    free(m->near_steep), free(m->near_shallow);
    // Resets the fields after freeing, so a second free finds null pointers.
    cam_steep_maps_init(m);
}

// The pieces of the line (x0, y0)-(x1, y1) inside the area, as parameter intervals.
static bool steep_clip(const cam_paths_t *area, const double seg[4], std::vector<double> &cuts,
                       std::vector<std::pair<double, double>> &pieces)
{
    // Cuts hold parameters along the segment: its ends 0 and 1, plus every crossing with an area
    // edge.
    cuts.clear(), pieces.clear();
    cuts.push_back(0), cuts.push_back(1);
    double dx = seg[2] - seg[0], dy = seg[3] - seg[1];
    for (int p = 0; p < area->n; p++) {
        const cam_path_t &path = area->p[p];
        for (int i = 0; i < path.n; i++) {
            // The edge from the last vertex back to the first is included, so each area path is
            // taken as closed.
            const double *a = path.v[i], *b = path.v[(i + 1) % path.n];
            double ex = b[0] - a[0], ey = b[1] - a[1];
            double den = dx * ey - dy * ex;
            // Edges parallel to the segment cannot give a single crossing and are skipped.
            if (fabs(den) <= 1e-15) continue;
            double u = ((a[0] - seg[0]) * ey - (a[1] - seg[1]) * ex) / den;
            double v = ((a[0] - seg[0]) * dy - (a[1] - seg[1]) * dx) / den;
            // u is the crossing's place on the segment and v its place on the edge. Only crossings
            // strictly inside the segment and on the edge count.
            if (u > 0 && u < 1 && v >= 0 && v <= 1) cuts.push_back(u);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    // Each interval between neighbouring cuts is kept when its midpoint is inside. A segment from
    // (0, 0) to (10, 0) across a square spanning x 2 to 4 gives cuts 0, 0.2, 0.4 and 1, and only
    // [0.2, 0.4] has an inside midpoint.
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        double u0 = cuts[i], u1 = cuts[i + 1];
        if (u1 - u0 < 1e-9) continue;
        double um = 0.5 * (u0 + u1);
        if (!cam_paths_inside(area, 0, seg[0] + um * dx, seg[1] + um * dy)) continue;
        // A crossing at a vertex is found by both of its edges. The zero-length interval between
        // the two is skipped, and the pieces on either side are joined here.
        if (!pieces.empty() && fabs(pieces.back().second - u0) <= 1e-12) pieces.back().second = u1;
        else pieces.push_back({u0, u1});
    }
    return true;
}

// The sampled points as runs: all of them, or with a rest model the stretches that take material.
static bool steep_shallow_runs(const steep_t *s, const cam_line3_t *scratch, cam_lines3_t *out)
{
    // An empty sample yields no run.
    if (scratch->count == 0) return true;
    if (!s->rest) {
        cam_line3_t *l = steep_line_add(out);
        if (!l) return false;
        for (int32_t i = 0; i < scratch->count; i++)
            if (!steep_p3_push(l, scratch->pts[i][0], scratch->pts[i][1], scratch->pts[i][2])) return false;
        return true;
    }
    cam_line3_t *l = nullptr;
    // Each point the tool takes material at is appended to the current run. A point that takes
    // none ends the run, so the next kept point opens a new one.
    auto keep = [&](double x, double y, double z) {
        if (!steep_takes(s, x, y, z)) {
            l = nullptr;
            return true;
        }
        if (!l && !(l = steep_line_add(out))) return false;
        return steep_p3_push(l, x, y, z);
    };
    for (int32_t i = 0; i + 1 < scratch->count; i++) {
        const double *a = scratch->pts[i], *b = scratch->pts[i + 1];
        double len = hypot(b[0] - a[0], b[1] - a[1]);
        // Each segment is resampled at about one grid step. A length of 1.2 at step 0.5 gives 3
        // pieces, at t 0, 1/3 and 2/3. The 1e-9 keeps a length of exact steps from rounding up to
        // one more piece.
        double pieces = ceil(len / s->g->step - 1e-9);
        int32_t n = pieces < 1 ? 1 : pieces > 1e6 ? 1000000 : (int32_t)pieces;
        for (int32_t k = 0; k < n; k++) {
            double t = (double)k / n;
            if (!keep(a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2]))) return false;
        }
    }
    // The loop stops short of t 1 on every segment, so the last sampled point is judged here.
    const double *e = scratch->pts[scratch->count - 1];
    return keep(e[0], e[1], e[2]);
}

// The point to put between a and b so that the straight piece clears the mesh; false when none is
// wanted.
static bool steep_mend(const steep_t *s, const double *a, const double *b, double Z, double out[3])
{
    // Of the quarter points, the one whose drop stands highest above the straight line, by more
    // than 1e-6, becomes p. When none does, nothing is inserted.
    double best = 1e-6, p[3] = {0, 0, 0};
    bool any = false;
    int32_t near = -1;
    for (double t : {0.25, 0.5, 0.75}) {
        double x = a[0] + t * (b[0] - a[0]), y = a[1] + t * (b[1] - a[1]), line = a[2] + t * (b[2] - a[2]);
        double z = steep_drop(s, x, y, &near);
        if (z - line > best) best = z - line, p[0] = x, p[1] = y, p[2] = z, any = true;
    }
    if (!any) return false;
    double dx = b[0] - a[0], dy = b[1] - a[1], len = hypot(dx, dy);
    if (len > 0) {
        double reach = 2 * s->g->step;
        // Looks sideways from p, first to the left of a to b and then to the right, for a place
        // where the drop is back at or below Z within two steps.
        for (int side : {1, -1}) {
            double nx = -dy / len * side, ny = dx / len * side;
            if (!(steep_drop(s, p[0] + reach * nx, p[1] + reach * ny, &near) <= Z + 1e-6)) continue;
            double lo = 0, hi = reach;
            // p is too high and the far point is low enough, so 20 halvings close in on the
            // nearest low-enough place. With step 0.5 the reach is 1.0, and the gap is left under
            // 1e-6.
            for (int k = 0; k < 20; k++) {
                double mid = 0.5 * (lo + hi);
                if (steep_drop(s, p[0] + mid * nx, p[1] + mid * ny, &near) <= Z + 1e-6) hi = mid;
                else lo = mid;
            }
            double x = p[0] + hi * nx, y = p[1] + hi * ny;
            if (!steep_in_area(s->f, x, y)) continue;
            out[0] = x, out[1] = y, out[2] = Z;
            return true;
        }
    }
    // With no low place inside the area on either side, p itself is inserted at its drop height.
    memcpy(out, p, sizeof p);
    return true;
}

// Waterline runs of one level from the loops round what stands above it.
static bool steep_level(const steep_t *s, const cam_paths_t *loops, const uint8_t *near_steep, double Z,
                        cam_lines3_t *out)
{
    const cam_grid_t *g = s->g;
    std::vector<uint8_t> ok;
    std::vector<double> run;
    for (int p = 1; p < loops->n; p++) {
        const cam_path_t &loop = loops->p[p];
        int n = loop.n;
        if (n < 2) continue;
        try {
            ok.assign((size_t)n, 0);
        } catch (...) {
            return false;
        }
        int start = -1;
        for (int i = 0; i < n; i++) {
            double x = loop.v[i][0], y = loop.v[i][1];
            // A loop point is kept when it is in the area, its nearest node is near-steep, and,
            // with a rest model, the tool at Z takes material there.
            ok[i] = steep_in_area(s->f, x, y) && steep_in_mask(g, near_steep, x, y) &&
                    (!s->rest || steep_takes(s, x, y, Z));
            if (!ok[i] && start < 0) start = i;
        }
        // Walking starts at the first point not kept, so no run begins partway through a stretch
        // that wraps past the end. When every point is kept it starts at 0, and k reaching n
        // repeats point 0 so the run comes back on its first point.
        if (start < 0) start = 0;
        cam_line3_t *l = nullptr;
        for (int k = 0; k <= n; k++) {
            int i = (start + k) % n;
            if (!ok[i]) {
                l = nullptr;
                continue;
            }
            if (!l && !(l = steep_line_add(out))) return false;
            if (l->count) {
                double a[3] = {l->pts[l->count - 1][0], l->pts[l->count - 1][1], l->pts[l->count - 1][2]};
                double b[3] = {loop.v[i][0], loop.v[i][1], Z}, m[3];
                // steep_mend may insert one point between the run's last point and this one.
                if (steep_mend(s, a, b, Z, m) && !steep_p3_push(l, m[0], m[1], m[2])) return false;
            }
            if (!steep_p3_push(l, loop.v[i][0], loop.v[i][1], Z)) return false;
        }
    }
    return true;
}

static bool steep_cancelled(const cam_finish_t *f)
{
    // Read once per item, so a cancel is seen between pass lines or levels, not inside one.
    return f->cancel && f->cancel->load(std::memory_order_relaxed) != 0;
}

// The pass lines and the levels are worked on the parallel loop, each into a part of its own,
// and the parts joined in their order afterwards: the runs are the same on any number of threads.
namespace {
// calloc makes every part STEEP_DONE with empty runs until a worker says otherwise.
enum { STEEP_DONE, STEEP_NO_MEMORY, STEEP_CANCELLED, STEEP_SAID };
struct steep_part_t {
    cam_lines3_t runs;
    int32_t state;
    char said[200];   // a contour's own message
};
// Level parts come first in one array, and the line parts follow them from index nl.
struct steep_work_t {
    const steep_t *s;
    const cam_paths_t *area;        // the shallow area
    const double (*lines)[4];       // pass lines
    const double *levels;           // waterline heights, from the highest
    const uint8_t *near_steep;
    const uint8_t *need;            // nodes near which a loop's points can be kept
    steep_part_t *parts;            // a level's
    steep_part_t *line_parts;       // a pass line's
    int32_t nl;                     // levels, when both go on one loop
};
}   // namespace

static void steep_lines_body(void *ctx, int32_t begin, int32_t end)
{
    const steep_work_t *w = (const steep_work_t *)ctx;
    const steep_t *s = w->s;
    // Each call keeps its own scratch line and vectors and reuses them across its items; the
    // scratch points are freed at the end.
    cam_line3_t scratch = {};
    std::vector<double> cuts;
    std::vector<std::pair<double, double>> pieces;
    for (int32_t i = begin; i < end; i++) {
        steep_part_t *part = &w->line_parts[i];
        if (steep_cancelled(s->f)) {
            part->state = STEEP_CANCELLED;
            continue;
        }
        try {
            // steep_clip's vectors can throw on growth, which marks only this line as out of
            // memory.
            steep_clip(w->area, w->lines[i], cuts, pieces);
        } catch (...) {
            part->state = STEEP_NO_MEMORY;
            continue;
        }
        const double *sg = w->lines[i];
        for (const auto &pc : pieces) {
            scratch.count = 0;
            double x0 = sg[0] + pc.first * (sg[2] - sg[0]), y0 = sg[1] + pc.first * (sg[3] - sg[1]);
            double x1 = sg[0] + pc.second * (sg[2] - sg[0]), y1 = sg[1] + pc.second * (sg[3] - sg[1]);
            if (!cam_pass(s->dc, s->c, s->f, &scratch, x0, y0, x1, y1) || !steep_shallow_runs(s, &scratch, &part->runs)) {
                part->state = STEEP_NO_MEMORY;
                break;
            }
        }
    }
    free(scratch.pts);
}

static void steep_levels_body(void *ctx, int32_t begin, int32_t end)
{
    const steep_work_t *w = (const steep_work_t *)ctx;
    const steep_t *s = w->s;
    for (int32_t i = begin; i < end; i++) {
        steep_part_t *part = &w->parts[i];
        if (steep_cancelled(s->f)) {
            part->state = STEEP_CANCELLED;
            continue;
        }
        cam_paths_t loops;
        double Z = w->levels[i];
        // The level's loops, limited to the need nodes. A failure leaves its message in the part.
        if (!cam_grid_region_near(s->g, s->dc, s->c, &loops, part->said, sizeof part->said, s->f->floor, Z, w->need)) {
            part->state = STEEP_SAID;
            continue;
        }
        if (!steep_level(s, &loops, w->near_steep, Z, &part->runs)) part->state = STEEP_NO_MEMORY;
        cam_paths_free(&loops);
    }
}

// Levels first, the slowest items, then the pass lines filling in behind them: no thread waits
// at the end for one long level.
static void steep_both_body(void *ctx, int32_t begin, int32_t end)
{
    const steep_work_t *w = (const steep_work_t *)ctx;
    for (int32_t i = begin; i < end; i++) {
        // Indices below nl are levels, and the rest map to pass lines at i - nl.
        if (i < w->nl) steep_levels_body(ctx, i, i + 1);
        else steep_lines_body(ctx, i - w->nl, i - w->nl + 1);
    }
}

// Joins the parts' runs in order into out; the first part that failed says why (0).
static int steep_join(steep_part_t *parts, int32_t n, cam_lines3_t *out, char *err, size_t err_size)
{
    for (int32_t i = 0; i < n; i++) {
        steep_part_t *part = &parts[i];
        // An empty err after an out-of-memory part or a failed runs_take leaves the caller to
        // write the out-of-memory message. Runs joined before the failure stay in out.
        if (part->state == STEEP_CANCELLED) snprintf(err, err_size, "cancelled");
        else if (part->state == STEEP_SAID) snprintf(err, err_size, "%s", part->said);
        else if (part->state == STEEP_NO_MEMORY || !runs_take(out, &part->runs)) err[0] = 0;
        else continue;
        return 0;
    }
    return 1;
}

static void steep_parts_free(steep_part_t *parts, int32_t n)
{
    // The parts && test lets a null array with any n through to free.
    for (int32_t i = 0; parts && i < n; i++) cam_lines3_free(&parts[i].runs);
    free(parts);
}

// The nodes whose edges can carry a kept waterline point: near-steep, within a step of the area
// (a point is judged by its nearest node). False when there is none.
static bool steep_need(const cam_grid_t *g, const cam_finish_t *f, const std::vector<uint8_t> &near_steep,
                       std::vector<uint8_t> &need)
{
    bool any = false;
    for (int32_t iy = 0; iy < g->ny; iy++)
        for (int32_t ix = 0; ix < g->nx; ix++) {
            size_t at = (size_t)iy * g->nx + ix;
            double x = g->x0 + ix * g->step, y = g->y0 + iy * g->step;
            // Points are judged by their nearest node, so nodes up to a step outside the area
            // rectangle can still carry kept points.
            need[at] = near_steep[at] && x >= f->area[0] - g->step && x <= f->area[2] + g->step &&
                       y >= f->area[1] - g->step && y <= f->area[3] + g->step;
            any = any || need[at];
        }
    return any;
}

// How many levels may be contoured at once: each contour keeps a table of the whole grid.
static int32_t steep_level_grain(const cam_grid_t *g, int32_t levels)
{
    if (levels <= 1) return 1;
    // Eight bytes per node of the grid padded by one on each side, against a 256e6-byte budget. A
    // 1000 by 1000 grid gives about 8.03e6 bytes, so 31 at once; 100 levels then go 4 to an item.
    double bytes = 8.0 * (g->nx + 2.0) * (g->ny + 2.0);
    double at_once = floor(256e6 / bytes);
    // A grid too big for even one contour in the budget puts all levels in one item, so they are
    // worked one after another.
    if (at_once < 1) return levels;
    return (int32_t)ceil(levels / fmin(at_once, (double)levels));
}

int cam_steep_shallow(const cam_dc_t *dc, const cam_cutter_t *c, const cam_grid_t *g, const cam_finish_t *f,
                      const uint8_t *mask, const float *rest, double steep_deg, double z_step, double z_low,
                      double z_high, double margin, cam_lines3_t *shallow, cam_lines3_t *water, char *err,
                      size_t err_size)
{
    return cam_steep_shallow_kept(dc, c, g, f, mask, rest, steep_deg, z_step, z_low, z_high, margin, shallow, water,
                                  nullptr, err, err_size);
}

int cam_steep_shallow_kept(const cam_dc_t *dc, const cam_cutter_t *c, const cam_grid_t *g, const cam_finish_t *f,
                           const uint8_t *mask, const float *rest, double steep_deg, double z_step, double z_low,
                           double z_high, double margin, cam_lines3_t *shallow, cam_lines3_t *water,
                           cam_steep_maps_t *maps, char *err, size_t err_size)
{
    // The outputs are emptied first, so a failure never leaves old runs in them.
    cam_lines3_free(shallow), cam_lines3_free(water);
    *shallow = cam_lines3_t{}, *water = cam_lines3_t{};
    steep_t s = {dc, c, g, f, rest, margin};
    std::vector<uint8_t> near_steep, near_shallow, need;
    std::vector<double> levels;
    cam_paths_t area;
    cam_paths_init(&area);
    double(*lines)[4] = nullptr;
    steep_part_t *parts = nullptr;
    int32_t nparts = 0;
    int ok = 0;
    err[0] = 0;
    do {
        if (!(maps ? steep_maps_kept(g, f, mask, steep_deg, maps, near_steep, near_shallow)
                   : steep_maps(g, f, mask, steep_deg, near_steep, near_shallow)))
            break;
        std::vector<float> flags;
        try {
            flags.resize(near_shallow.size());
            need.resize(near_steep.size());
            // Levels go from z_high down by z_step; a z_step of 0 or less gives none. z_high 10,
            // z_low 4 and step 2 give 10, 8, 6 and 4, and the 1e-9 keeps z_low when repeated
            // subtraction lands just below it.
            for (double Z = z_high; z_step > 0 && Z >= z_low - 1e-9; Z -= z_step) levels.push_back(Z);
        } catch (...) {
            break;
        }
        // Shallow-band nodes become 0 and the rest 1. Contouring this flag grid at 0.5, halfway
        // between the two values, traces the shallow area's edge.
        for (size_t i = 0; i < flags.size(); i++) flags[i] = near_shallow[i] ? 0.0f : 1.0f;
        cam_grid_t flat = *g;
        flat.z = flags.data(), flat.rings = nullptr, flat.nrings = 0;
        if (!cam_grid_region(&flat, nullptr, nullptr, &area, err, err_size, f->floor, 0.5)) goto done;
        int32_t count = 0;
        lines = cam_pass_lines(f, &count, err, err_size);
        // A null result with an empty err means no pass lines, not a failure.
        if (!lines && err[0]) goto done;
        // No point of a loop can be kept without a near-steep node beside it: no contour then.
        if (!steep_need(g, f, near_steep, need)) levels.clear();
        int32_t nl = (int32_t)levels.size();
        // At least one part is allocated, so a run with no levels and no lines still gets an
        // array.
        parts = (steep_part_t *)calloc((size_t)(nl + count > 0 ? nl + count : 1), sizeof *parts);
        if (!parts) break;
        nparts = nl + count;
        steep_work_t w = {&s, &area, lines, levels.data(), near_steep.data(), need.data(), parts, parts + nl, nl};
        // When every level's contour table fits at once, levels and lines share one loop.
        int32_t grain = steep_level_grain(g, nl);
        if (grain == 1) {
            cam_par_for_shared(nl + count, 1, 1, steep_both_body, &w);
        } else {
            cam_par_for_shared(count, 1, 1, steep_lines_body, &w);
            cam_par_for_shared(nl, grain, 1, steep_levels_body, &w);
        }
        // Line parts give the shallow runs and level parts the waterline runs, each in index order
        // whatever the thread count.
        if (!steep_join(parts + nl, count, shallow, err, err_size)) goto done;
        if (!steep_join(parts, nl, water, err, err_size)) goto done;
        ok = 1;
    } while (false);
done:
    // Every failure without a message, whether from a break or a goto, is out of memory here. On
    // failure both outputs are freed, so the caller sees no partial runs.
    if (!ok && !err[0]) snprintf(err, err_size, "steep: out of memory");
    steep_parts_free(parts, nparts);
    free(lines);
    cam_paths_free(&area);
    if (!ok) cam_lines3_free(shallow), cam_lines3_free(water);
    return ok;
}
