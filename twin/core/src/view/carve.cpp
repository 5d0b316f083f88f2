// Carving the display copy: collinear tips grow one segment (a straight move costs one sweep),
// and a flush sweeps only what was added since the last one. Cells are sampled where the
// workpiece itself has its cells, so the display does not cut deeper than the twin will.
#include "view/carve.h"

#include <algorithm>
#include <cmath>

namespace {

// Squared distance, so a tip at most 0.005 mm off the running line is merged; carve_point compares
// it against d2 − t², the squared perpendicular offset.
const double MERGE_OFF2 = 2.5e-5;   // (0.005 mm)^2 off the line still merges
const int KIND_PROBE = 5;
const int KIND_UNDERCUT = 6;        // and above: a head that can cut under material

void set_tile_cut(stock_tiles_t *t, int i, int j)
{
    // Edge cells can fall into a partial tile past the last full one, so the tile index is
    // bounds-checked before it is written.
    int x = i / VIEW_TILE, y = j / VIEW_TILE;
    if (x < t->across && y < t->down) t->cut[y * t->across + x] = 1;
}

// A changed cell: its line, its tiles, the count.
void touched(carve_t *cv, stock_copy_t *c, stock_tiles_t *t, int i, int j, int64_t k)
{
    if (c->tags) c->tags[k] = (uint32_t)cv->line;
    stock_tiles_mark(t, i, j);
    set_tile_cut(t, i, j);
    cv->changed++;
}

int clamp_index(double v, int n)
{
    // NaN and negatives fall to 0 and values past the grid to n − 1; for n = 50, −3.2 gives 0 and
    // 57.9 gives 49.
    if (!(v > 0)) return 0;
    return v >= n - 1 ? n - 1 : (int)v;
}

// Nearest point of segment ab (u, v) to c.
void nearest(const double a[3], const double b[3], double cu, double cv, double out[2])
{
    double du = b[0] - a[0], dv = b[1] - a[1], L2 = du * du + dv * dv, t = 0;
    // The projection parameter is clamped to [0, 1] so the result stays on the segment; a segment
    // shorter than about 1e-9 gives a itself.
    if (L2 > 1e-18) t = std::clamp(((cu - a[0]) * du + (cv - a[1]) * dv) / L2, 0.0, 1.0);
    out[0] = a[0] + t * du, out[1] = a[1] + t * dv;
}

// The head of an undercutting tool spans [lo, hi] over cell k.
void head_cell(carve_t *cv, stock_copy_t *c, stock_tiles_t *t, int i, int j, int64_t k, double lo, double hi)
{
    double top = c->top[k], bot = c->bot[k];
    // Nothing happens on an empty cell, an inverted head, or a head that misses [bot, top].
    if (!(bot < top && hi > bot && top > lo && hi > lo)) return;
    // A head reaching the top removes everything above lo, like an ordinary cut, so it goes
    // through cell_lower.
    if (hi >= top) {
        cell_lower(cv, c, t, i, j, k, std::max(lo, bot));
        return;
    }
    float g[2][2], keep[3][2];
    // keep has three rows: at most two existing gaps plus the one being opened.
    int ng = cell_gap_list(c, k, g), nk = 0;
    if (lo <= bot) {
        // Under the material: the bottom rises, swallowing gaps that start below the head's top.
        double r = hi;
        // Example: bot 0, top 10, gap [3, 5], head [−1, 4]: the gap starts below 4, so r becomes 5
        // and the new bottom is 5 with no gap left.
        for (int q = 0; q < ng; q++) {
            if (g[q][0] < hi) r = std::max(r, (double)g[q][1]);
            else keep[nk][0] = g[q][0], keep[nk][1] = g[q][1], nk++;
        }
        c->bot[k] = (float)std::min(top, r);
        // Bit 2 marks a raised bottom; cell_lower sets bit 1 for a lowered top.
        if (c->cut) c->cut[k] |= 2;
        if (ng) cell_gap_set(c, k, keep, nk);
    } else {
        if (!c->glo || !c->ghi) return;   // no gap slots to open one in
        // A head wholly inside an existing gap removes nothing, so the cell is left untouched.
        for (int q = 0; q < ng; q++)
            if (g[q][0] <= lo && hi <= g[q][1]) return;
        double nlo = lo, nhi = hi;
        bool merged[2] = {false, false};
        // Merging repeats until nothing grows, because a widened span can reach a gap it missed on
        // the first pass.
        for (bool grew = true; grew;) {
            grew = false;
            for (int q = 0; q < ng; q++)
                if (!merged[q] && g[q][0] < nhi && g[q][1] > nlo) {
                    nlo = std::min(nlo, (double)g[q][0]), nhi = std::max(nhi, (double)g[q][1]);
                    merged[q] = grew = true;
                }
        }
        for (int q = 0; q < ng; q++)
            if (!merged[q]) keep[nk][0] = g[q][0], keep[nk][1] = g[q][1], nk++;
        keep[nk][0] = (float)nlo, keep[nk][1] = (float)nhi, nk++;
        // Insertion sort by lower end, so the two gaps stored are the lowest.
        for (int q = 1; q < nk; q++)
            for (int r = q; r > 0 && keep[r][0] < keep[r - 1][0]; r--) std::swap(keep[r], keep[r - 1]);
        cell_gap_set(c, k, keep, std::min(nk, 2));   // a third gap: the highest goes
    }
    touched(cv, c, t, i, j, k);
}

}  // namespace

void carve_reset(carve_t *cv)
{
    cv->active = cv->dir_ok = false;
    // −INFINITY marks that no tip time has been seen yet.
    cv->time = -INFINITY;
}

void carve_point(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles, const stock_tool_t *tool, int32_t tool_id,
                 double offset, double time, const double tip[3], int32_t line)
{
    // The time is recorded even when there is no tool.
    cv->time = time;
    if (!tool) return;
    // A new tool first sweeps what the old one left, then starts a zero-length segment at the tip
    // with no direction yet.
    if (!cv->active || tool_id != cv->tool_id) {
        carve_flush(cv, cells, tiles);
        cv->tool_id = tool_id;
        cv->active = true, cv->dir_ok = false;
        cv->tool = *tool;
        cv->offset = offset;
        for (int q = 0; q < 3; q++) cv->start[q] = cv->end[q] = cv->swept[q] = tip[q];
        cv->len = 0;
        cv->line = line;
        return;
    }
    double d[3] = {tip[0] - cv->start[0], tip[1] - cv->start[1], tip[2] - cv->start[2]};
    double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (cv->dir_ok) {
        double t = d[0] * cv->dir[0] + d[1] * cv->dir[1] + d[2] * cv->dir[2];
        // Only forward motion merges: start (0,0,0), dir (1,0,0), len 10, tip (12, 0.003, 0) gives
        // t = 12 and offset² 9e-6, so it merges; tip (11,0,0) has t < len and breaks the run.
        if (t >= cv->len - 1e-9 && d2 - t * t < MERGE_OFF2) {
            for (int q = 0; q < 3; q++) cv->end[q] = tip[q];
            cv->len = t, cv->line = line;
            return;
        }
        carve_flush(cv, cells, tiles);
        double e[3], L = 0;
        // The next segment starts at the old end, which the flush above has already swept.
        for (int q = 0; q < 3; q++) cv->start[q] = cv->swept[q] = cv->end[q], e[q] = tip[q] - cv->end[q];
        L = sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        if (L > 1e-6) {
            for (int q = 0; q < 3; q++) cv->dir[q] = e[q] / L, cv->end[q] = tip[q];
            cv->len = L, cv->dir_ok = true;
        } else {
            cv->dir_ok = false, cv->len = 0;
        }
        cv->line = line;
        return;
    }
    // Tips within 1e-6 of the start cannot give a direction, so they are dropped.
    if (d2 < 1e-12) return;
    double L = sqrt(d2);
    for (int q = 0; q < 3; q++) cv->dir[q] = d[q] / L, cv->end[q] = tip[q];
    cv->len = L, cv->dir_ok = true, cv->line = line;
}

void carve_flush(carve_t *cv, stock_copy_t *c, stock_tiles_t *t)
{
    if (!cv->active) return;
    // Only the part from swept to end is new; if they are equal there is nothing to carve.
    if (cv->end[0] == cv->swept[0] && cv->end[1] == cv->swept[1] && cv->end[2] == cv->swept[2]) return;
    // Tool kind 5 is never carved.
    if (!c || c->nx <= 0 || c->ny <= 0 || !c->top || !c->bot || !t || (int)cv->tool.kind == KIND_PROBE) return;
    double ca = cos(c->angle), sa = sin(c->angle), a[3], b[3];
    // The frame moves to the workpiece's origin, rotates by −angle and takes z from the
    // workpiece's base, less the tool offset.
    auto frame = [&](const double p[3], double out[3]) {
        double x = p[0] - c->x0, y = p[1] - c->y0;
        out[0] = x * ca + y * sa, out[1] = -x * sa + y * ca, out[2] = p[2] - cv->offset - c->z0;
    };
    frame(cv->swept, a);
    frame(cv->end, b);
    // swept advances before the checks below, so a segment that is skipped is not tried again.
    for (int q = 0; q < 3; q++) cv->swept[q] = cv->end[q];
    double H = c->height > 1e-9 ? c->height : 1;
    // A segment lying wholly at or above the workpiece height cannot cut.
    if (std::min(a[2], b[2]) >= H) return;
    for (int q = 0; q < 3; q++)
        if (!std::isfinite(a[q]) || !std::isfinite(b[q])) return;
    double R = cv->tool.radius, cs = c->cell;
    if (!(cs > 0)) return;
    int i0 = clamp_index(floor((std::min(a[0], b[0]) - R - c->u0) / cs), c->nx);
    int i1 = clamp_index(floor((std::max(a[0], b[0]) + R - c->u0) / cs), c->nx);
    int j0 = clamp_index(floor((std::min(a[1], b[1]) - R - c->v0) / cs), c->ny);
    int j1 = clamp_index(floor((std::max(a[1], b[1]) + R - c->v0) / cs), c->ny);
    if ((std::max(a[0], b[0]) + R - c->u0) < 0 || (std::min(a[0], b[0]) - R - c->u0) >= c->nx * cs ||
        (std::max(a[1], b[1]) + R - c->v0) < 0 || (std::min(a[1], b[1]) - R - c->v0) >= c->ny * cs)
        return;   // wholly beside the grid
    // A cell is tested only if its centre lies within one cell plus the radius of the path; the
    // sample must come within R − 0.01, or 0 for tiny tools.
    double reach = cs + R, reach2 = reach * reach, thr = R > 0.01 ? R - 0.01 : 0;
    double base = c->base_cell;
    bool finer = base > cs * (1 + 1e-9);
    int bnx = 0, bny = 0;
    if (finer) {
        // The base grid is taken to span 2|u0|, so it is centred on zero; u0 = −50 with base 2
        // gives 50 cells. The cap keeps the int conversion in range.
        bnx = (int)std::min(ceil(2 * fabs(c->u0) / base - 1e-9), 1e9);
        bny = (int)std::min(ceil(2 * fabs(c->v0) / base - 1e-9), 1e9);
    }
    // The base cell of axis range [b0, b1] nearest to p, clamped into the base grid.
    auto base_centre = [&](int idx, double p, double origin, int nb) {
        // Example: cs 0.5, base 2, idx 5: b0 = floor(2.5/2) = 1, b1 = max(floor(3/2) − 1, 1) = 1,
        // so the sample is base cell 1 at origin + 3.
        int b0 = (int)floor(idx * cs / base), b1 = std::max((int)floor((idx + 1) * cs / base) - 1, b0);
        b0 = std::clamp(b0, 0, std::max(nb - 1, 0)), b1 = std::clamp(b1, 0, std::max(nb - 1, 0));
        long n = lround(std::clamp((p - origin) / base - 0.5, (double)b0, (double)b1));
        return origin + (n + 0.5) * base;
    };
    bool undercut = (int)cv->tool.kind >= KIND_UNDERCUT;
    for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) {
            int64_t k = (int64_t)j * c->nx + i;
            // Empty cells have nothing to cut.
            if (!(c->bot[k] < c->top[k])) continue;
            double cu = c->u0 + (i + 0.5) * cs, cvv = c->v0 + (j + 0.5) * cs, p[2];
            nearest(a, b, cu, cvv, p);
            double dx = p[0] - cu, dy = p[1] - cvv;
            if (dx * dx + dy * dy > reach2) continue;
            double s[2] = {cu, cvv};
            // With a coarser base grid, the sample is the base cell centre nearest the path, so
            // the display cuts where the workpiece would.
            if (finer) s[0] = base_centre(i, p[0], c->u0, bnx), s[1] = base_centre(j, p[1], c->v0, bny);
            double q[2];
            nearest(a, b, s[0], s[1], q);
            if (hypot(q[0] - s[0], q[1] - s[1]) > thr) continue;
            if (!undercut) {
                double h = stock_tool_envelope(&cv->tool, s, a, b, 0);
                if (h < c->top[k]) cell_lower(cv, c, t, i, j, k, h);
            } else {
                double lo, hi;
                if (stock_tool_head(&cv->tool, s, a, b, &lo, &hi)) head_cell(cv, c, t, i, j, k, lo, hi);
            }
        }
}

void cell_lower(carve_t *cv, stock_copy_t *c, stock_tiles_t *t, int i, int j, int64_t k, double z)
{
    // The top never goes below the bottom.
    double old = c->top[k], nz = std::max((double)c->bot[k], z);
    float g[2][2], keep[2][2];
    int ng = cell_gap_list(c, k, g), nk = 0;
    if (ng) {
        // A gap the cut reaches loses its roof: the top drops to the gap's floor.
        double cut_to = nz;
        // Example: top 10, bot 0, gap [4, 6], cut to 5: the gap straddles 5, so the top drops to 4
        // and the gap goes. Gaps wholly above the cut are removed with no effect on the height.
        for (int q = 0; q < ng; q++) {
            if (g[q][1] <= cut_to) keep[nk][0] = g[q][0], keep[nk][1] = g[q][1], nk++;
            else if (g[q][0] < cut_to) nz = std::min(nz, (double)g[q][0]);
        }
        if (nk != ng) cell_gap_set(c, k, keep, nk);
    }
    // Comparing in float skips writes that would not change the stored value.
    if (!((float)nz < c->top[k])) return;
    c->top[k] = (float)nz;
    if (c->cut) c->cut[k] |= 1;
    // A NaN dlo means the cell has no deviation band; otherwise both bounds shift by the same
    // drop.
    if (c->dlo && !std::isnan(c->dlo[k])) {
        c->dlo[k] -= (float)(old - nz);
        if (c->dhi) c->dhi[k] -= (float)(old - nz);
    }
    touched(cv, c, t, i, j, k);
}
