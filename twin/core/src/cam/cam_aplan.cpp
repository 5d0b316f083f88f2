// The adaptive clearing planner. A grid of square cells covers the pocket: a cut map (outside,
// still to cut, cut), the room where the tool's centre may go with its clearance, and the
// distance to the reachable material still to cut, both exact squared Euclidean distance
// transforms. A walker steps along the material, turning towards it or away so that each step
// cuts near ae x step; where a walk ends, a breadth-first search through cleared room finds the
// next place to cut, else a new helix entry is sought near the nearest material.
#include "cam/cam_aplan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "foundation/cam_math.h"

static const double ap_inf = 1e20;       // a distance no cell reaches
static const double ap_forbid = 1e20;    // the score of a step out of the room
// The largest turn, in radians, that ap_choose tries to either side of the heading. It searches
// every turn between -ap_turn and +ap_turn.
static const double ap_turn = 1.8849555921538759;
// ap_count_step fails the whole plan once the number of feed steps goes past this.
static const int64_t ap_max_steps = 3000000;
// ap_link fails the plan once the number of links goes past this.
static const long ap_max_links = 100000;
// ap_setup refuses a grid whose padded size (W / c + 3) x (H / c + 3) is larger than this.
static const double ap_max_cells = 3000000;

// Each thread has its own counters. edt_cells and edt_ns keep adding up across plans, and nothing
// here resets them.
static thread_local aplan_counts_t ap_counts;

// Gives the calling thread's counters.
aplan_counts_t *aplan_counts(void) { return &ap_counts; }

struct ap_box_t {
    // The bounds are inclusive. {1, 1, 0, 0} is the empty box that ap_update_material leaves
    // behind.
    int i0, j0, i1, j1;   // empty when i0 > i1
};

// The state of one planning run. cut, room and reach share one allocation of 3N bytes. clr, mat
// and tmp share 3N doubles. stamp, parent and queue share 3N int32 values. ef, ed and ez are three
// scan-line buffers of max(nx, ny) + 2 entries each.
struct ap_t {
    cam_aplan_t *plan;
    const char *suggest;
    // ap_setup sets these. R is the tool radius and ae is at least 0.01. L is the step length, T =
    // ae x L is the area each step aims to cut, and amin is the smallest area that still counts as
    // a step.
    double R, ae, L, T, amin;
    bool need_helix;
    // Cell (i, j) has its centre at (x0 + (i + 0.5) c, y0 + (j + 0.5) c).
    double x0, y0, c;
    int nx, ny;
    // N = nx x ny. Cell (i, j) is stored at index k = j x nx + i.
    size_t N;
    uint8_t *cut;     // 0 outside, 1 still to cut, 2 cut
    uint8_t *room;    // 1 where the tool's centre may go
    // ap_lobe and ap_new_entry clear a cell's flag when its material is given up, and count it off
    // remaining.
    uint8_t *reach;   // 1 where a cell to cut is within R - c of the room
    double *clr;      // squared cells from a room cell to the nearest cell outside the room
    double *mat;      // squared cells to the nearest reachable cell still to cut
    double *tmp;      // transforms of part of the grid
    // A cell counts as visited by the current search only when its stamp equals visit. Raising
    // visit therefore clears every mark without touching the array, which calloc set to zero.
    int32_t *stamp, *parent, *queue;
    int32_t visit;
    double *ef, *ed, *ez;   // one line of a transform
    int *ev;
    const cam_paths_t *room_set;
    cam_box_t *room_boxes;
    // The walker.
    double px, py, heading;
    int sense;
    // ap_choose uses this to ramp the aimed area up over the first steps after an entry or link.
    int64_t since;   // steps since the last entry or link
    int target;      // the link's target cell
    // The material still to cut, once tracking.
    bool tracking, full;
    // The number of cells with cut == 1 and reach set; it is counted when tracking begins.
    int64_t remaining;
    // This covers the reachable material cells changed since the last material update.
    // ap_update_material recomputes around it.
    ap_box_t dirty;
    double largest_lobe;
    char *err;
    size_t err_size;
};

// The hint added to the end of error messages. When the parameters give none, a default is used.
static const char *ap_suggest(const ap_t *a) { return a->suggest ? a->suggest : "strategy rings"; }

static double ap_cx(const ap_t *a, int i) { return a->x0 + (i + 0.5) * a->c; }
static double ap_cy(const ap_t *a, int j) { return a->y0 + (j + 0.5) * a->c; }

// Grows the dirty box to take in cell (i, j). An empty box becomes just that cell.
static void ap_widen(ap_t *a, int i, int j)
{
    ap_box_t &b = a->dirty;
    if (b.i0 > b.i1) {
        b = {i, j, i, j};
        return;
    }
    b.i0 = std::min(b.i0, i), b.j0 = std::min(b.j0, j), b.i1 = std::max(b.i1, i), b.j1 = std::max(b.j1, j);
}

// The move list doubles in size, starting at 1024. If realloc fails, the old moves stay valid and
// the plan keeps owning them.
static bool ap_grow(ap_t *a)
{
    cam_aplan_t *p = a->plan;
    if (p->count < p->cap) return true;
    int32_t cap = p->cap ? p->cap * 2 : 1024;
    void *grown = realloc(p->moves, sizeof(cam_aplan_move_t) * (size_t)cap);
    if (!grown) return false;
    p->moves = (cam_aplan_move_t *)grown;
    p->cap = cap;
    return true;
}

// Adds one move. The kinds used are 'e' (an entry, with r as the helix radius), 'f' (a feed step)
// and 'l' (a link point). Returns 0 with err set when out of memory.
static int ap_append(ap_t *a, uint8_t kind, double x, double y, double r)
{
    if (!ap_grow(a)) {
        snprintf(a->err, a->err_size, "adaptive: out of memory");
        return 0;
    }
    a->plan->moves[a->plan->count++] = {kind, x, y, r};
    return 1;
}

// --- Inside tests ---------------------------------------------------------------------------

// Non-zero winding against the room region, paths whose box misses the point skipped.
static bool ap_in_region(const ap_t *a, double x, double y)
{
    int w = 0;
    for (int k = 0; k < a->room_set->n; k++) {
        const cam_box_t &b = a->room_boxes[k];
        if (x < b.xmin || x > b.xmax || y < b.ymin || y > b.ymax) continue;
        // Windings from all paths are added together. For example, an outer path winding +1 and a
        // hole inside it winding -1 give 0, so the point counts as outside.
        w += cam_path_winding(&a->room_set->p[k], x, y);
    }
    return w != 0;
}

static int ap_cell_of(const ap_t *a, double x, double y)
{
    // The range is tested on the floored doubles before any cast to int. Coordinates off the grid
    // give -1, and so does NaN, which fails every comparison.
    double fi = std::floor((x - a->x0) / a->c), fj = std::floor((y - a->y0) / a->c);
    if (!(fi >= 0 && fj >= 0 && fi < a->nx && fj < a->ny)) return -1;
    return (int)fj * a->nx + (int)fi;
}

// Whether the point lies in the room region; cells three cells deep in the room answer at once.
static bool ap_inside(const ap_t *a, double x, double y)
{
    int idx = ap_cell_of(a, x, y);
    if (idx < 0) return false;
    // clr is in squared cells, so a value above 9 means the nearest cell outside the room is more
    // than three cells away. Only cells near the room's edge need the exact winding test.
    if (a->room[idx] && a->clr[idx] > 9) return true;
    return ap_in_region(a, x, y);
}

// --- Rasterising ----------------------------------------------------------------------------

struct ap_edge_t {
    // One non-horizontal edge. ya < yb, xa is x at ya, dxdy is the slope, and w is +1 when the
    // path runs towards larger y, -1 otherwise.
    double ya, yb, xa, dxdy;
    int w;
};

struct ap_cross_t {
    double x;
    int w;
};

// Cells whose centres the closed paths wind round (non-zero) set to `value` in map; 0 when out of
// memory.
static int ap_raster(ap_t *a, const cam_paths_t *set, uint8_t *map, uint8_t value)
{
    ap_edge_t *edges = nullptr;
    size_t n = 0, cap = 0;
    bool ok = true;
    for (int k = 0; ok && k < set->n; k++) {
        const cam_path_t *path = &set->p[k];
        if (!path->closed || path->n < 2) continue;
        int count = 0;
        // The returned point array is owned here and freed once its edges have been taken.
        double(*pts)[2] = cam_path_points(path, &count, a->c / 4);
        if (!pts) {
            ok = false;
            break;
        }
        for (int i = 0; ok && i < count; i++) {
            const double *p = pts[i], *q = pts[(i + 1) % count];
            // A horizontal edge never crosses a scan line under the half-open rule below, and its
            // dxdy would divide by zero.
            if (p[1] == q[1]) continue;
            if (n == cap) {
                cap = cap ? cap * 2 : 256;
                void *grown = realloc(edges, sizeof(ap_edge_t) * cap);
                if (!grown) {
                    ok = false;
                    break;
                }
                edges = (ap_edge_t *)grown;
            }
            // Each edge is stored from its lower end, so the scan can add it when yc reaches ya.
            const double *lo = p[1] < q[1] ? p : q, *hi = p[1] < q[1] ? q : p;
            edges[n++] = {lo[1], hi[1], lo[0], (hi[0] - lo[0]) / (hi[1] - lo[1]), q[1] > p[1] ? 1 : -1};
        }
        free(pts);
    }
    // At least one element is asked for, so that an empty edge list is not mistaken for a failed
    // malloc(0).
    ap_cross_t *cross = ok ? (ap_cross_t *)malloc(sizeof(ap_cross_t) * (n ? n : 1)) : nullptr;
    size_t *active = ok ? (size_t *)malloc(sizeof(size_t) * (n ? n : 1)) : nullptr;
    if (!cross || !active) {
        free(edges), free(cross), free(active);
        return 0;
    }
    // Edges are sorted by lower y, so each scan line only moves next forward to add the edges that
    // begin at or below it.
    std::sort(edges, edges + n, [](const ap_edge_t &l, const ap_edge_t &r) { return l.ya < r.ya; });
    size_t next = 0, nact = 0;
    for (int j = 0; j < a->ny; j++) {
        double yc = ap_cy(a, j);
        while (next < n && edges[next].ya <= yc) active[nact++] = next++;
        size_t keep = 0, nc = 0;
        for (size_t e = 0; e < nact; e++) {
            const ap_edge_t &ed = edges[active[e]];
            if (ed.yb <= yc) continue;
            active[keep++] = active[e];
            cross[nc++] = {ed.xa + (yc - ed.ya) * ed.dxdy, ed.w};
        }
        nact = keep;
        // Crossings are sorted by x, with ties broken by w, so equal x values always come out in
        // the same order.
        std::sort(cross, cross + nc,
                  [](const ap_cross_t &l, const ap_cross_t &r) { return l.x < r.x || (l.x == r.x && l.w < r.w); });
        // The running sum of w is the winding number between crossing e and crossing e + 1. Any
        // non-zero sum fills the cells in between.
        int sum = 0;
        for (size_t e = 0; e + 1 < nc; e++) {
            sum += cross[e].w;
            if (!sum) continue;
            // Cells whose centres lie in [x_e, x_e+1) are filled. For example, with x0 = 0, c = 1
            // and crossings at 2.0 and 5.0: i0 = ceil(1.5) = 2 and i1 = ceil(4.5) - 1 = 4, so the
            // centres 2.5, 3.5 and 4.5 are filled.
            int i0 = (int)std::max(0.0, std::ceil((cross[e].x - a->x0) / a->c - 0.5));
            int i1 = (int)std::min((double)a->nx - 1, std::ceil((cross[e + 1].x - a->x0) / a->c - 0.5) - 1);
            // Cells are only ever set, never cleared, so map must start at zero. calloc in
            // ap_setup provides that.
            for (int i = i0; i <= i1; i++) map[(size_t)j * a->nx + i] = value;
        }
    }
    free(edges), free(cross), free(active);
    return 1;
}

// --- Distance transforms --------------------------------------------------------------------

// The exact 1D squared distance transform of f[0..n) into d by the lower envelope of parabolas.
static void ap_edt1(const double *f, int n, double *d, int *v, double *z)
{
    // v holds the indexes of the parabolas that make up the lower envelope, and z holds the
    // boundaries between them. v needs n entries and z needs n + 1. The sentinels at +-1e300 keep
    // k from dropping below 0.
    int k = 0;
    v[0] = 0, z[0] = -1e300, z[1] = 1e300;
    for (int q = 1; q < n; q++) {
        // s is the x where parabola (x - q)^2 + f[q] crosses (x - v[k])^2 + f[v[k]].
        double s = ((f[q] + (double)q * q) - (f[v[k]] + (double)v[k] * v[k])) / (2.0 * q - 2.0 * v[k]);
        // If the new parabola takes over at or before the left edge of the top piece, that piece
        // is hidden entirely and is dropped.
        while (s <= z[k]) {
            k--;
            s = ((f[q] + (double)q * q) - (f[v[k]] + (double)v[k] * v[k])) / (2.0 * q - 2.0 * v[k]);
        }
        k++;
        v[k] = q, z[k] = s, z[k + 1] = 1e300;
    }
    k = 0;
    // The second pass reads the envelope piece that covers each q. For example, f = {0, inf, inf}
    // gives d = {0, 1, 4}.
    for (int q = 0; q < n; q++) {
        while (z[k + 1] < q) k++;
        double dq = q - v[k];
        d[q] = dq * dq + f[v[k]];
    }
}

// The squared distance transform in place over box b of field: columns, then rows.
static void ap_edt(ap_t *a, double *field, const ap_box_t &b)
{
    // The squared distance separates: a pass down each column, then one along each row, gives the
    // exact 2D result. Cells outside b are neither read nor written, so sources outside b are not
    // seen.
    int w = b.i1 - b.i0 + 1, h = b.j1 - b.j0 + 1;
    size_t nx = (size_t)a->nx;
    for (int i = b.i0; i <= b.i1; i++) {
        for (int j = 0; j < h; j++) a->ef[j] = field[(size_t)(b.j0 + j) * nx + i];
        ap_edt1(a->ef, h, a->ed, a->ev, a->ez);
        for (int j = 0; j < h; j++) field[(size_t)(b.j0 + j) * nx + i] = a->ed[j];
    }
    for (int j = b.j0; j <= b.j1; j++) {
        double *row = field + (size_t)j * nx + b.i0;
        memcpy(a->ef, row, sizeof(double) * (size_t)w);
        ap_edt1(a->ef, w, a->ed, a->ev, a->ez);
        memcpy(row, a->ed, sizeof(double) * (size_t)w);
    }
}

static ap_box_t ap_whole(const ap_t *a) { return {0, 0, a->nx - 1, a->ny - 1}; }

static void ap_room_clearance(ap_t *a)
{
    // Non-room cells are sources, so each room cell gets the squared cell distance to the nearest
    // non-room centre. A room cell next to a non-room cell gets 1.
    for (size_t k = 0; k < a->N; k++) a->clr[k] = a->room[k] ? ap_inf : 0;
    ap_edt(a, a->clr, ap_whole(a));
}

// The material source over box b into field: 0 at reachable cells still to cut.
static void ap_material_source(const ap_t *a, double *field, const ap_box_t &b)
{
    for (int j = b.j0; j <= b.j1; j++)
        for (int i = b.i0; i <= b.i1; i++) {
            size_t k = (size_t)j * a->nx + i;
            field[k] = a->cut[k] == 1 && a->reach[k] ? 0 : ap_inf;
        }
}

// The material distance brought up to date round the cells changed since the last time.
static void ap_update_material(ap_t *a)
{
    ap_box_t &d = a->dirty;
    if (!a->full && d.i0 > d.i1) return;
    // The source is rebuilt over wb, with a margin of 2m cells around the dirty box, and only ub,
    // with a margin of m, is copied back. Inside ub, any distance up to m cells is exact, because
    // every source that close lies within wb.
    int m = (int)std::ceil(a->R / a->c) + 3;
    ap_box_t ub = {std::max(d.i0 - m, 0), std::max(d.j0 - m, 0), std::min(d.i1 + m, a->nx - 1),
                   std::min(d.j1 + m, a->ny - 1)};
    ap_box_t wb = {std::max(d.i0 - 2 * m, 0), std::max(d.j0 - 2 * m, 0), std::min(d.i1 + 2 * m, a->nx - 1),
                   std::min(d.j1 + 2 * m, a->ny - 1)};
    double work = (double)(wb.i1 - wb.i0 + 1) * (wb.j1 - wb.j0 + 1);
    auto t0 = std::chrono::steady_clock::now();
    // The whole grid is redone when full is set or wb is larger than half the grid. For example, N
    // = 1,000,000 with wb at 800 x 800 = 640,000 is redone in full.
    if (a->full || 2 * work > (double)a->N) {
        ap_material_source(a, a->mat, ap_whole(a));
        ap_edt(a, a->mat, ap_whole(a));
        ap_counts.edt_cells += (int64_t)a->N;
    } else {
        ap_counts.edt_cells += (int64_t)work;
        ap_material_source(a, a->tmp, wb);
        ap_edt(a, a->tmp, wb);
        for (int j = ub.j0; j <= ub.j1; j++) {
            size_t k = (size_t)j * a->nx + ub.i0;
            memcpy(a->mat + k, a->tmp + k, sizeof(double) * (size_t)(ub.i1 - ub.i0 + 1));
        }
    }
    auto spent = std::chrono::steady_clock::now() - t0;
    ap_counts.edt_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    // Marks the dirty box empty again.
    d = {1, 1, 0, 0};
    a->full = false;
}

// --- Cutting ----------------------------------------------------------------------------------

// Cells still to cut whose centres lie within rad of (x, y): counted, and cut when `cut` is set.
static int64_t ap_disc(ap_t *a, double x, double y, double rad, bool cut)
{
    double c = a->c, r2 = rad * rad;
    // Rows j0..j1 hold every centre within rad in y. Each row then limits its columns to the chord
    // of half-width sqrt(rad^2 - dy^2).
    int j0 = std::max(0, (int)std::floor((y - rad - a->y0) / c - 0.5));
    int j1 = std::min(a->ny - 1, (int)std::ceil((y + rad - a->y0) / c - 0.5));
    int64_t n = 0;
    for (int j = j0; j <= j1; j++) {
        double dy = ap_cy(a, j) - y, rest = r2 - dy * dy;
        if (rest < 0) continue;
        double half = std::sqrt(rest);
        int i0 = std::max(0, (int)std::floor((x - half - a->x0) / c - 0.5));
        int i1 = std::min(a->nx - 1, (int)std::ceil((x + half - a->x0) / c - 0.5));
        uint8_t *row = a->cut + (size_t)j * a->nx;
        for (int i = i0; i <= i1; i++) {
            // Only cells still to cut count, so the result is the area this disc would newly
            // remove.
            if (row[i] != 1) continue;
            double dx = ap_cx(a, i) - x;
            if (dx * dx + dy * dy > r2) continue;
            n++;
            if (!cut) continue;
            row[i] = 2;
            // remaining and the dirty box change only for reachable cells, and only once tracking
            // has begun. Before that, ap_run counts remaining afresh.
            if (a->tracking && a->reach[(size_t)j * a->nx + i]) {
                a->remaining--;
                ap_widen(a, i, j);
            }
        }
    }
    return n;
}

static double ap_cut_disc(ap_t *a, double x, double y, double rad)
{
    // The area is the number of cells cut times c^2. It is also added to the plan's cut_area.
    double area = (double)ap_disc(a, x, y, rad, true) * a->c * a->c;
    a->plan->cut_area += area;
    return area;
}

static double ap_helix_radius(const ap_t *a, size_t k)
{
    // The room's clearance at the cell in mm, less half a cell and 0.01, capped at 0.6 R. For
    // example, clr = 100 with c = 0.1 gives 0.94, which R = 1 caps at 0.6.
    double rh = std::fmin(std::sqrt(a->clr[k]) * a->c - a->c / 2 - 0.01, 0.6 * a->R);
    // Without a required helix the radius is at least 0.05. With one it can be zero or negative,
    // and callers reject anything under R / 4.
    return a->need_helix ? rh : std::fmax(rh, 0.05);
}

static int ap_enter(ap_t *a, size_t k, double rh)
{
    double x = ap_cx(a, (int)(k % a->nx)), y = ap_cy(a, (int)(k / a->nx));
    if (!ap_append(a, 'e', x, y, rh)) return 0;
    a->plan->entries++;
    // The tool centre circles at radius rh, so everything within rh + R of the centre is cut.
    ap_cut_disc(a, x, y, rh + a->R);
    // The walker starts on the helix circle at (x + rh, y), heading in +y, which is tangent to the
    // circle.
    a->px = x + rh, a->py = y, a->heading = M_PI / 2, a->sense = 1, a->since = 0;
    return 1;
}

static int ap_count_step(ap_t *a)
{
    if (++a->plan->steps <= ap_max_steps) return 1;
    snprintf(a->err, a->err_size, "adaptive: more than %ld steps - a larger engagement (ae) or a larger tool",
             (long)ap_max_steps);
    return 0;
}

// --- The walk ---------------------------------------------------------------------------------

static double ap_wrap(double angle)
{
    // Brings any angle into [0, 2 pi).
    double w = std::fmod(angle, 2 * M_PI);
    return w < 0 ? w + 2 * M_PI : w;
}

// The area still to cut round the point len ahead after turning by t; ap_forbid out of the room.
static double ap_score(ap_t *a, double t, double len, double *x, double *y)
{
    double s, co;
    // The new heading is heading - sense x t, so with sense 1 a positive t turns clockwise.
    cam_sincos(&s, &co, a->heading - a->sense * t);
    *x = a->px + len * co, *y = a->py + len * s;
    // Both the step's end and its midpoint must lie in the room region, or the step scores
    // ap_forbid.
    if (!ap_inside(a, *x, *y) || !ap_inside(a, a->px + len / 2 * co, a->py + len / 2 * s)) return ap_forbid;
    return (double)ap_disc(a, *x, *y, a->R, false) * a->c * a->c;
}

// One step chosen so that its new area comes near the aim; false when the walk ends there.
static bool ap_choose(ap_t *a, double *t_out, double *len_out, double *o_out)
{
    // The aim ramps up after an entry or link. since = 0, 1, 2, 3 gives f = 0.25, 0.5, 0.75, 1.
    // With T = 0.5 and amin = 0.01, the aim is 0.125, 0.25, 0.375, 0.5.
    double f = std::fmin((double)(a->since + 1) * 0.25, 1.0);
    double aim = std::fmin(a->T, std::fmax(2 * a->amin, f * a->T));
    double x, y;
    for (int attempt = 0; attempt < 3; attempt++) {
        // The step length is L first, then L / 2, then L / 4.
        double len = a->L / (1 << attempt);
        // u is the score at the full turn one way and w the score at the full turn the other way.
        // The choice below treats u as the smaller and w as the larger.
        double u = ap_score(a, -ap_turn, len, &x, &y), w = ap_score(a, ap_turn, len, &x, &y);
        // If even the full turn into w yields less than amin, the walk ends here. A forbidden w
        // does not end it.
        if (w < a->amin) return false;
        // If the u side leaves the room, a shorter step is tried.
        if (u >= ap_forbid) continue;
        double t, o;
        if (u >= aim) {
            t = -ap_turn, o = u;
        } else if (w <= aim) {
            t = ap_turn, o = w;
        } else {
            double lo = -ap_turn, hi = ap_turn, at_lo = u;
            // Fourteen halvings of the turn interval. lo always keeps a score below the aim, so
            // the chosen turn cuts just under aim.
            for (int b = 0; b < 14; b++) {
                double mid = (lo + hi) / 2, s = ap_score(a, mid, len, &x, &y);
                if (s < aim) lo = mid, at_lo = s;
                else hi = mid;
            }
            t = lo, o = at_lo;
        }
        if (o >= ap_forbid) continue;
        *t_out = t, *len_out = len, *o_out = o;
        return true;
    }
    return false;
}

// Steps until one ends the walk: the number made, or -1 on failure.
static int64_t ap_walk(ap_t *a)
{
    int64_t made = 0;
    double t, len, o;
    // o can still be below amin, for example when u is too small as well. The walk then ends
    // without a step.
    while (ap_choose(a, &t, &len, &o) && o >= a->amin) {
        a->heading = ap_wrap(a->heading - a->sense * t);
        double s, co;
        cam_sincos(&s, &co, a->heading);
        a->px += len * co, a->py += len * s;
        ap_cut_disc(a, a->px, a->py, a->R);
        // A step over the limit or a failed append fails the whole plan, so -1 goes back to
        // ap_run.
        if (!ap_count_step(a) || !ap_append(a, 'f', a->px, a->py, 0)) return -1;
        a->since++;
        made++;
    }
    return made;
}

// --- Links ------------------------------------------------------------------------------------

static int ap_walker_cell(const ap_t *a)
{
    // Unlike ap_cell_of, a position off the grid is clamped to the nearest edge cell here.
    int i = (int)std::floor((a->px - a->x0) / a->c), j = (int)std::floor((a->py - a->y0) / a->c);
    i = std::min(std::max(i, 0), a->nx - 1), j = std::min(std::max(j, 0), a->ny - 1);
    return j * a->nx + i;
}

// Breadth-first through the room kept clear of material to a cell where the tool meets material
// at the engagement; -1 when there is none.
static int ap_link_search(ap_t *a)
{
    static const int di[8] = {1, 0, -1, 0, 1, -1, -1, 1}, dj[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    // hi and lo are in squared cells. At mat >= hi the tool touches no reachable material. Between
    // lo and hi it cuts with material at most ae deep. For example, R = 3, ae = 1, c = 0.1 gives
    // hi = 900 and lo = 400.
    double hi = (a->R / a->c) * (a->R / a->c);
    double lo = a->R > a->ae ? ((a->R - a->ae) / a->c) * ((a->R - a->ae) / a->c) : 0;
    int start = ap_walker_cell(a);
    int32_t visit = ++a->visit;
    // The start cell is stamped but never tested itself. Each cell is queued at most once, so N
    // entries suffice for the queue.
    a->stamp[start] = visit, a->parent[start] = -1;
    size_t head = 0, tail = 0;
    a->queue[tail++] = start;
    while (head < tail) {
        int cur = a->queue[head++], ci = cur % a->nx, cj = cur / a->nx;
        for (int d = 0; d < 8; d++) {
            int ni = ci + di[d], nj = cj + dj[d];
            if (ni < 0 || nj < 0 || ni >= a->nx || nj >= a->ny) continue;
            int k = nj * a->nx + ni;
            if (a->stamp[k] == visit) continue;
            a->stamp[k] = visit;
            // Non-room cells are stamped so they are skipped later, but they are never queued.
            if (!a->room[k]) continue;
            a->parent[k] = cur;
            // Only cells clear of material are expanded. A room cell with mat below lo is neither
            // expanded nor returned.
            if (a->mat[k] >= hi) a->queue[tail++] = k;
            else if (a->mat[k] >= lo) return k;
        }
    }
    return -1;
}

// Whether the straight line between two cells' centres keeps a cell clear of the material.
static bool ap_clear(const ap_t *a, int from, int to)
{
    double fx = ap_cx(a, from % a->nx), fy = ap_cy(a, from / a->nx);
    double tx = ap_cx(a, to % a->nx), ty = ap_cy(a, to / a->nx);
    // Every sample must be at least R + c from the material, one cell more than the tool radius.
    double need = (a->R / a->c + 1) * (a->R / a->c + 1);
    // The line is sampled every half cell. When both cells are the same, n = 0 and that one cell
    // is tested.
    int n = (int)std::ceil(cam_hypot(tx - fx, ty - fy) / (a->c / 2));
    for (int s = 0; s <= n; s++) {
        double u = n ? (double)s / n : 0;
        int k = ap_cell_of(a, fx + (tx - fx) * u, fy + (ty - fy) * u);
        if (k < 0 || !a->room[k] || a->mat[k] < need) return false;
    }
    return true;
}

// The heading along the material at the link's target: the material on the right.
static double ap_link_heading(const ap_t *a, int target)
{
    int i = target % a->nx, j = target / a->nx;
    // At the top and bottom rows there is no neighbour above or below, so the fixed heading 3 pi /
    // 2 is used. At the left and right columns, gx is taken as 0.
    if (j == 0 || j == a->ny - 1) return 3 * M_PI / 2;
    const double *m = a->mat + target;
    double gx = i == 0 || i == a->nx - 1 ? 0 : (std::sqrt(m[1]) - std::sqrt(m[-1])) / 2;
    double gy = (std::sqrt(m[a->nx]) - std::sqrt(m[-a->nx])) / 2;
    if (gx == 0 && gy == 0) return 3 * M_PI / 2;
    // The gradient of the distance (the square roots of mat) is taken by central differences. Its
    // negative points towards the material, and rotating that by +pi / 2 puts the material on the
    // walker's right.
    return ap_wrap(cam_atan2(-gy, -gx) + M_PI / 2);
}

// The link to the target found: its path shortened to clear straight lines, the walker at the
// target's parent.
static int ap_link(ap_t *a, int target)
{
    int32_t *chain = a->queue;   // the search is over
    int len = 0;
    // The chain runs from the target's parent back to the search's start, whose parent is -1. It
    // is then reversed, so chain[0] is the start and chain[last] is the target's parent.
    for (int k = a->parent[target]; k >= 0; k = a->parent[k]) chain[len++] = k;
    std::reverse(chain, chain + len);
    int last = len - 1;
    for (int cur = 0; cur < last;) {
        int best = -1, k = 1;
        while (cur + k <= last && ap_clear(a, chain[cur], chain[cur + k])) best = cur + k, k *= 2;
        if (best >= 0) {
            int lo = best, hi = std::min(cur + k, last + 1);
            while (hi - lo > 1) {
                int mid = (lo + hi) / 2;
                if (ap_clear(a, chain[cur], chain[mid])) lo = mid;
                else hi = mid;
            }
            best = lo;
        } else {
            best = cur + 1;   // cells next to the walk's end: the search kept them out of the material
        }
        // Each hop adds an 'l' move at the farthest cell found. A chain of one cell adds none.
        if (!ap_append(a, 'l', ap_cx(a, chain[best] % a->nx), ap_cy(a, chain[best] / a->nx), 0)) return 0;
        cur = best;
    }
    if (++a->plan->links > ap_max_links) {
        snprintf(a->err, a->err_size, "adaptive: more than %ld links - a larger engagement (ae), a larger tool or %s",
                 ap_max_links, ap_suggest(a));
        return 0;
    }
    // The walker stands at the target's parent, which the search kept clear of material. It keeps
    // the target for ap_onto_target.
    int at = chain[last];
    a->px = ap_cx(a, at % a->nx), a->py = ap_cy(a, at / a->nx);
    a->target = target;
    a->heading = ap_link_heading(a, target);
    a->sense = 1, a->since = 0;
    return 1;
}

// The walker straight onto the link's target.
static int ap_onto_target(ap_t *a)
{
    // Used when the walker cannot step from the link's end in either direction. The tool moves
    // onto the target and cuts there, so the material around it starts to go.
    a->px = ap_cx(a, a->target % a->nx), a->py = ap_cy(a, a->target / a->nx);
    ap_cut_disc(a, a->px, a->py, a->R);
    return ap_count_step(a) && ap_append(a, 'f', a->px, a->py, 0);
}

// --- New entries --------------------------------------------------------------------------------

static int ap_nearest_material(const ap_t *a)
{
    // The whole grid is scanned for the reachable cell still to cut that is nearest the walker.
    // Ties keep the first cell in row-major order.
    int best = -1;
    double bd = INFINITY;
    for (int j = 0; j < a->ny; j++) {
        double dy = ap_cy(a, j) - a->py;
        for (int i = 0; i < a->nx; i++) {
            size_t k = (size_t)j * a->nx + i;
            if (a->cut[k] != 1 || !a->reach[k]) continue;
            double dx = ap_cx(a, i) - a->px, d = dx * dx + dy * dy;
            if (d < bd) bd = d, best = (int)k;
        }
    }
    return best;
}

// The room cell to enter near material cell m, and its helix radius; -1 when none.
static int ap_entry_near(const ap_t *a, int m, double *rh_out)
{
    int mi = m % a->nx, mj = m / a->nx;
    double mx = ap_cx(a, mi), my = ap_cy(a, mj), c = a->c;
    // The search window is 1.6 R around m when a helix is needed, else R.
    int span = (int)std::ceil((a->need_helix ? 1.6 * a->R : a->R) / c);
    int best = -1;
    double best_rh = -INFINITY, best_d = INFINITY, best_clr = -1;
    for (int j = std::max(0, mj - span); j <= std::min(a->ny - 1, mj + span); j++)
        for (int i = std::max(0, mi - span); i <= std::min(a->nx - 1, mi + span); i++) {
            size_t k = (size_t)j * a->nx + i;
            if (!a->room[k]) continue;
            double x = ap_cx(a, i), y = ap_cy(a, j), d = cam_hypot(x - mx, y - my);
            if (a->need_helix) {
                double rh = ap_helix_radius(a, k);
                // The helix's cut disc of rh + R must reach m's centre with half a cell to spare.
                // Among the candidates, a larger rh wins, and within 1e-9 a nearer cell wins.
                if (d > std::fmax(rh, 0.0) + a->R - c / 2) continue;
                bool better = rh > best_rh + 1e-9 || (std::fabs(rh - best_rh) <= 1e-9 && d < best_d);
                // The costly exact test runs only for a cell that would beat the best so far.
                if (!better || !ap_in_region(a, x, y)) continue;
                best = (int)k, best_rh = rh, best_d = d;
            } else {
                // Without a helix, a cell must lie within R - c / 2 of m, and the widest clearance
                // wins.
                if (d > a->R - c / 2 || !(a->clr[k] > best_clr) || !ap_in_region(a, x, y)) continue;
                best = (int)k, best_clr = a->clr[k];
            }
        }
    if (best >= 0) *rh_out = ap_helix_radius(a, (size_t)best);
    return best;
}

// The connected room round cell `at`, where no helix of R / 4 enters, set aside with the material
// only it reaches.
static void ap_lobe(ap_t *a, int at)
{
    static const int di[8] = {1, 0, -1, 0, 1, -1, -1, 1}, dj[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    int32_t visit = ++a->visit;
    size_t head = 0, tail = 0;
    // An 8-connected flood through the room from at. The visited cells form the lobe.
    a->queue[tail++] = at, a->stamp[at] = visit;
    while (head < tail) {
        int cur = a->queue[head++], ci = cur % a->nx, cj = cur / a->nx;
        for (int d = 0; d < 8; d++) {
            int ni = ci + di[d], nj = cj + dj[d];
            if (ni < 0 || nj < 0 || ni >= a->nx || nj >= a->ny) continue;
            int k = nj * a->nx + ni;
            if (a->stamp[k] == visit || !a->room[k]) continue;
            a->stamp[k] = visit;
            a->queue[tail++] = k;
        }
    }
    // The distance to the room outside the lobe. Material within q = R / c - 1 cells of that room
    // can still be reached from elsewhere, and is kept.
    for (size_t k = 0; k < a->N; k++) a->tmp[k] = a->room[k] && a->stamp[k] != visit ? 0 : ap_inf;
    ap_edt(a, a->tmp, ap_whole(a));
    double q = a->R / a->c - 1;
    int64_t given = 0;
    for (size_t k = 0; k < a->N; k++) {
        if (a->cut[k] != 1 || !a->reach[k] || (q > 0 && a->tmp[k] <= q * q)) continue;
        // The material only the lobe reaches is given up. It is counted off remaining and marked
        // dirty so the material distance drops it.
        a->reach[k] = 0, a->remaining--, given++;
        ap_widen(a, (int)(k % a->nx), (int)(k / a->nx));
    }
    // The lobe's room is removed, so no later link search or entry goes into it.
    for (size_t e = 0; e < tail; e++) a->room[a->queue[e]] = 0;
    double area = (double)given * a->c * a->c;
    cam_aplan_t *p = a->plan;
    p->lobe_area += area;
    // lobe_area adds up every lobe, and lobe_x and lobe_y mark the entry cell of the largest lobe.
    if (++p->lobes == 1 || area > a->largest_lobe) {
        p->lobe_x = ap_cx(a, at % a->nx), p->lobe_y = ap_cy(a, at / a->nx);
        a->largest_lobe = area;
    }
}

// Where no link reaches: a new entry near the nearest material, or that material given up.
static int ap_new_entry(ap_t *a)
{
    int m = ap_nearest_material(a);
    if (m < 0) {   // the count ran ahead of the map: nothing is left
        a->remaining = 0;
        return 1;
    }
    double rh = 0;
    int at = ap_entry_near(a, m, &rh);
    if (at < 0) {
        // When no room cell can reach m, only that cell is given up. The run then looks for the
        // next nearest material.
        a->reach[m] = 0, a->remaining--;
        ap_widen(a, m % a->nx, m / a->nx);
        return 1;
    }
    if (a->need_helix && rh < a->R / 4) {
        ap_lobe(a, at);
        return 1;
    }
    // The entry's cut disc of rh + R holds m's centre, because of the distance test in
    // ap_entry_near, so m is cut here.
    return ap_enter(a, (size_t)at, rh);
}

// --- Set-up -----------------------------------------------------------------------------------

static int ap_setup(ap_t *a, const cam_paths_t *area, const cam_paths_t *room, const cam_aplan_params_t *prm)
{
    cam_aplan_t *plan = a->plan;
    // ae is raised to at least 0.01.
    a->R = prm->radius, a->ae = std::fmax(prm->ae, 0.01), a->need_helix = prm->need_helix != 0;
    a->suggest = prm->suggest;
    if (!(a->R > 0) || !std::isfinite(a->R) || !std::isfinite(a->ae)) {
        snprintf(a->err, a->err_size, "adaptive: a tool of radius %s mm and %s mm beside it - both more than 0",
                 gen_g(a->R).s, gen_g(a->ae).s);
        return 0;
    }
    if (!cam_paths_count(room, 1)) {
        snprintf(a->err, a->err_size, "adaptive: no room for the tool's centre in the pocket");
        plan->too_narrow = 1;
        return 0;
    }
    cam_box_t box;
    cam_paths_bbox(area, &box);
    double W = box.xmax - box.xmin, H = box.ymax - box.ymin;
    if (!(W > 0 && H > 0)) {
        snprintf(a->err, a->err_size, "adaptive: the pocket has no area");
        return 0;
    }
    // The cell size is taken from the parameters, else min(R / 10, ae / 4). It is then raised to
    // at least 0.005 and to at least sqrt(W x H / 1,500,000).
    double s = prm->cell > 0 ? prm->cell : std::fmin(a->R / 10, a->ae / 4);
    // For example, a 100 x 100 pocket with R = 3 and ae = 1 gives s = 0.25, the floor sqrt(10000 /
    // 1.5e6) is about 0.082, and so c = 0.25.
    double c = std::fmax(std::fmax(std::sqrt(W * H / 1500000), 0.005), s);
    a->c = c;
    plan->cell = c;
    if ((W / c + 3) * (H / c + 3) > ap_max_cells) {
        snprintf(a->err, a->err_size,
                 "adaptive: the pocket is %s x %s mm - too long and thin for the walk's grid (cells of %s mm); %s",
                 gen_g(W).s, gen_g(H).s, gen_f(c, 3).s, ap_suggest(a));
        return 0;
    }
    // The origin sits one cell below and left of the pocket's box. With the extra two cells in nx
    // and ny, this leaves a ring of outside cells round the pocket.
    a->x0 = box.xmin - c, a->y0 = box.ymin - c;
    a->nx = (int)std::ceil(W / c) + 2, a->ny = (int)std::ceil(H / c) + 2;
    // For the example above: L = min(1.5, max(1, 0.5)) = 1, T = 1, and amin = max(0.0625, 0.02) =
    // 0.0625.
    a->L = prm->step > 0 ? prm->step : std::fmin(a->R / 2, std::fmax(a->ae, 2 * c));
    a->T = a->ae * a->L;
    a->amin = std::fmax(c * c, 0.02 * a->T);
    // The aimed area must span at least four cells. Otherwise step areas are too coarsely counted
    // for the turn search to steer.
    if (4 * c * c > a->T) {
        snprintf(a->err, a->err_size,
                 "adaptive: the pocket is too large for the walk's grid at this engagement (cells of %s mm, %s mm "
                 "cut beside the tool) - a larger ae (%s mm at least), a larger tool, or %s",
                 gen_f(c, 3).s, gen_g(a->ae).s, gen_f(2 * c, 2).s, ap_suggest(a));
        return 0;
    }
    a->N = (size_t)a->nx * (size_t)a->ny;
    size_t line = (size_t)std::max(a->nx, a->ny) + 2;
    // calloc zeroes cut, room and reach, which ap_raster needs. It also zeroes every stamp, so a
    // first search with visit = 1 sees no cell as visited.
    a->cut = (uint8_t *)calloc(a->N, 3);
    a->clr = (double *)malloc(sizeof(double) * a->N * 3);
    a->stamp = (int32_t *)calloc(a->N * 3, sizeof(int32_t));
    a->ef = (double *)malloc(sizeof(double) * line * 3);
    a->ev = (int *)malloc(sizeof(int) * line);
    a->room_boxes = (cam_box_t *)malloc(sizeof(cam_box_t) * (size_t)(room->n ? room->n : 1));
    // A failed allocation leaves the others to be freed by cam_adaptive_plan. free on a null
    // pointer does nothing.
    if (!a->cut || !a->clr || !a->stamp || !a->ef || !a->ev || !a->room_boxes) {
        snprintf(a->err, a->err_size, "adaptive: out of memory (%ld cells)", (long)a->N);
        return 0;
    }
    a->room = a->cut + a->N, a->reach = a->room + a->N;
    a->mat = a->clr + a->N, a->tmp = a->mat + a->N;
    a->parent = a->stamp + a->N, a->queue = a->parent + a->N;
    a->ed = a->ef + line, a->ez = a->ed + line;
    a->room_set = room;
    for (int k = 0; k < room->n; k++) {
        a->room_boxes[k] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        cam_path_bbox(&room->p[k], &a->room_boxes[k]);
    }
    if (!ap_raster(a, area, a->cut, 1) || !ap_raster(a, room, a->room, 1)) {
        snprintf(a->err, a->err_size, "adaptive: out of memory");
        return 0;
    }
    // The room's edge cells are tested exactly at their centres.
    ap_room_clearance(a);
    for (int j = 0; j < a->ny; j++)
        for (int i = 0; i < a->nx; i++) {
            size_t k = (size_t)j * a->nx + i;
            if (a->room[k] && a->clr[k] <= 4 && !ap_in_region(a, ap_cx(a, i), ap_cy(a, j))) a->room[k] = 0;
        }
    // The clearance is redone because the check above can remove room cells.
    ap_room_clearance(a);
    double q = a->R / c - 1;
    if (q > 0) {
        // mat holds the distance to the room only for now. The first material update overwrites
        // it.
        for (size_t k = 0; k < a->N; k++) a->mat[k] = a->room[k] ? 0 : ap_inf;
        ap_edt(a, a->mat, ap_whole(a));
    }
    // A cell to cut is reachable when it lies within q cells of a room cell. If R is one cell or
    // less, q <= 0 and nothing is reachable.
    for (size_t k = 0; k < a->N; k++) a->reach[k] = a->cut[k] == 1 && q > 0 && a->mat[k] <= q * q;
    return 1;
}

static int ap_first_entry(ap_t *a)
{
    int best = -1;
    for (size_t k = 0; k < a->N; k++)
        if (a->room[k] && (best < 0 || a->clr[k] > a->clr[best])) best = (int)k;
    double R = a->R, c = a->c;
    if (best < 0) {
        snprintf(a->err, a->err_size, "adaptive: the pocket is narrower than the tool (%s mm) everywhere",
                 gen_g(2 * R).s);
        a->plan->too_narrow = 1;
        return 0;
    }
    double x = ap_cx(a, best % a->nx), y = ap_cy(a, best / a->nx);
    if (!ap_in_region(a, x, y)) {
        snprintf(a->err, a->err_size, "adaptive: no room for the tool's centre in the pocket");
        a->plan->too_narrow = 1;
        return 0;
    }
    double rh = ap_helix_radius(a, (size_t)best);
    if (a->need_helix && rh < R / 4) {
        // The figures in the message come from the widest clearance and the helix radius found
        // there.
        double wide = std::sqrt(a->clr[best]) * c - c / 2;
        snprintf(a->err, a->err_size,
                 "adaptive: no room to enter %s by a helix - %s mm round where it is widest (X%s Y%s) for the %s mm "
                 "cutter, a quarter of its radius (%s mm) at the least: a straight plunge it would be; a smaller "
                 "cutter (%s mm at the most)",
                 "the pocket", gen_f(std::fmax(rh, 0.0), 2).s, gen_f(x, 1).s, gen_f(y, 1).s, gen_g(2 * R).s,
                 gen_f(R / 4, 2).s, gen_f(2 * (wide + R - 0.01) / 1.25, 1).s);
        return 0;
    }
    return ap_enter(a, (size_t)best, rh);
}

static int ap_run(ap_t *a)
{
    bool at_link = false;
    for (;;) {
        int64_t made = ap_walk(a);
        if (made < 0) return 0;
        // If a link's end allows no step, the walker turns round and walks with the material on
        // its left. If that fails too, it moves onto the target.
        if (at_link && !made) {
            a->heading = ap_wrap(a->heading + M_PI), a->sense = -1;
            made = ap_walk(a);
            if (made < 0 || (!made && !ap_onto_target(a))) return 0;
        }
        at_link = false;
        // Tracking starts after the first walk. remaining is counted over the whole grid, and the
        // first material update covers all of it.
        if (!a->tracking) {
            a->full = true;
            a->remaining = 0;
            for (size_t k = 0; k < a->N; k++) a->remaining += a->cut[k] == 1 && a->reach[k];
            a->tracking = true;
        }
        ap_update_material(a);
        // Once the count is used up, the plan is done.
        if (a->remaining <= 0) return 1;
        int target = ap_link_search(a);
        if (target >= 0) {
            if (!ap_link(a, target)) return 0;
            at_link = true;
            continue;
        }
        // ap_new_entry either enters, or lowers remaining by giving material up.
        if (!ap_new_entry(a)) return 0;
    }
}

int cam_adaptive_plan(const cam_paths_t *area, const cam_paths_t *room, const cam_aplan_params_t *params,
                      cam_aplan_t *plan, char *err, size_t err_size)
{
    // The plan is zeroed first, so its fields start at zero whatever they held before.
    memset(plan, 0, sizeof *plan);
    ap_t a = {};
    a.plan = plan, a.err = err, a.err_size = err_size;
    a.dirty = {1, 1, 0, 0};
    int ok = ap_setup(&a, area, room, params) && ap_first_entry(&a) && ap_run(&a);
    if (ok) plan->left_area = (double)a.remaining * a.c * a.c;
    // The work arrays are freed on both success and failure. The plan keeps only its own move
    // list.
    free(a.cut), free(a.clr), free(a.stamp), free(a.ef), free(a.ev), free(a.room_boxes);
    if (!ok) {
        // On failure the moves are freed and the plan cleared, but too_narrow is kept so the
        // caller can tell a pocket narrower than the tool.
        uint8_t narrow = plan->too_narrow;
        cam_aplan_free(plan);
        plan->too_narrow = narrow;
    }
    return ok;
}

void cam_aplan_free(cam_aplan_t *plan)
{
    // The plan is zeroed after its moves are freed, so a second call frees a null pointer and does
    // nothing.
    free(plan->moves);
    memset(plan, 0, sizeof *plan);
}
