// Height grid and level regions: rows of drops through the parallel loop, and a marching-squares
// contour over a border of nodes at minus infinity so that every contour closes.
#include "cam/cam_grid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cam/cam_gen_int.h"
#include "cam/cam_parfor.h"
#include "cam/cam_path.h"

// Frees the heights and zeroes every field, so the rings pointer is dropped too and a second call
// only frees a null pointer.
void cam_grid_free(cam_grid_t *g)
{
    free(g->z);
    *g = {};
}

namespace {
// Context handed through cam_par_for_shared to grid_rows: the grid being filled, and the drop
// structure, cutter and floor that every node is dropped with.
struct grid_fill_t {
    cam_grid_t *g;
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    double floor;
};
}   // namespace

// Drops with the grid's rings when it has any, else without. near carries a triangle from one drop
// to the next and is updated by the call.
static double grid_drop_at(const cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, double x, double y,
                           double floor, int32_t *near = nullptr)
{
    if (g->nrings > 0) return cam_dc_drop_with_near(dc, c, g->rings, g->nrings, nullptr, x, y, floor, near);
    return cam_dc_drop_near(dc, c, x, y, floor, near);
}

// Fills rows begin to end-1 only, so calls on different row ranges write disjoint parts of z. Node
// (ix, iy) sits at x0 + ix * step: with x0 10, step 0.5 and ix 4, x is 12.
static void grid_rows(void *ctx, int32_t begin, int32_t end)
{
    grid_fill_t *f = (grid_fill_t *)ctx;
    cam_grid_t *g = f->g;
    // near restarts at -1 on each row: a row's first node lies a whole row width from the last
    // node of the row before.
    for (int32_t iy = begin; iy < end; iy++) {
        int32_t near = -1;   // the triangle under the node before
        for (int32_t ix = 0; ix < g->nx; ix++)
            g->z[(size_t)iy * g->nx + ix] =
                (float)grid_drop_at(g, f->dc, f->c, g->x0 + ix * g->step, g->y0 + iy * g->step, f->floor, &near);
    }
}

// Zeroes g first, so a failed call leaves no heights. rings is kept whenever nrings is positive,
// but nrings is zeroed when rings is null, so grid_drop_at uses rings only when both are given.
int cam_grid_drop_with(cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, const cam_ring_t *rings,
                       int32_t nrings, int32_t nx, double x0, double y0, double step, double floor, int32_t ny,
                       char *err, size_t err_size)
{
    *g = {};
    g->rings = nrings > 0 ? rings : nullptr;
    g->nrings = nrings > 0 && rings ? nrings : 0;
    // The node count is multiplied in 64 bits because 100000 x 100000 would overflow a 32-bit int.
    // !(step > 0) also refuses a NaN step.
    if (nx < 2 || ny < 2 || (int64_t)nx * ny > 50000000 || !(step > 0)) {
        snprintf(err, err_size,
                 "grid: %d x %d nodes of %s mm - 4 to 50 million: a smaller area, e.g. \"area\": [0, 0, 60, 40]", nx,
                 ny, gen_g(step).s);
        return 0;
    }
    g->z = (float *)malloc((size_t)nx * ny * sizeof(float));
    if (!g->z) {
        snprintf(err, err_size, "grid: out of memory (%d x %d nodes)", nx, ny);
        return 0;
    }
    g->x0 = x0, g->y0 = y0, g->step = step, g->nx = nx, g->ny = ny;
    grid_fill_t f = {g, dc, c, floor};
    // Rows are shared out among workers, each running grid_rows on a range of rows; all rows have
    // heights once this returns.
    cam_par_for_shared(ny, 4, 2, grid_rows, &f);
    return 1;
}

// The same fill with no rings. Its parameters come in a different order from cam_grid_drop_with's
// and are passed on in that function's order.
int cam_grid_drop(cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, int32_t nx, int32_t ny, char *err,
                  double x0, double y0, double step, double floor, size_t err_size)
{
    return cam_grid_drop_with(g, dc, c, nullptr, 0, nx, x0, y0, step, floor, ny, err, err_size);
}

// Appends one closed path x0,y0 → x1,y0 → x1,y1 → x0,y1, which runs counter-clockwise when x0 < x1
// and y0 < y1. Stops at the first corner that cannot be added.
bool rect(cam_paths_t *set, double x0, double y0, double x1, double y1)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) return false;
    p->closed = 1;
    return cam_path_add(p, x0, y0, 0) && cam_path_add(p, x1, y0, 0) && cam_path_add(p, x1, y1, 0) &&
           cam_path_add(p, x0, y1, 0);
}

// ---- level regions -----------------------------------------------------------------------------

namespace {
// One contour point on a lattice edge. link is the index of the next crossing along the contour,
// -1 until grid_link_cell sets it; used is set once grid_trace has put the point in a path.
struct grid_cross_t {
    double x, y;
    int32_t link;
    uint8_t used;
};

// The contour's working record over the extended lattice (one node of border all round).
struct grid_contour_t {
    const cam_grid_t *g;
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const uint8_t *need;     // nodes whose edges get bisected crossings; null: all
    double floor, level;
    int32_t ew, eh;          // extended lattice size
    int32_t (*node)[2];      // per extended node: crossing on its right edge, on its upper edge
    // Growable array of crossings: count in use and cap allocated. node holds indices into it.
    grid_cross_t *cross;
    int32_t count, cap;
    int32_t near;            // the triangle under the last bisecting drop
};
}   // namespace

// Extended coordinates run 0 to nx + 1 and 0 to ny + 1. ex 0 or nx + 1 (and likewise ey) is border
// and reads -INFINITY. With nx 3, only ex 1 to 3 read z, at column ex - 1. The border lies below
// any finite level, so the region above never reaches it.
static double grid_h(const grid_contour_t *k, int32_t ex, int32_t ey)
{
    if (ex <= 0 || ey <= 0 || ex > k->g->nx || ey > k->g->ny) return -INFINITY;
    return k->g->z[(size_t)(ey - 1) * k->g->nx + (ex - 1)];
}

// Strictly above: a node exactly at level counts as below, so it is inside the region.
static bool grid_above(const grid_contour_t *k, int32_t ex, int32_t ey)
{
    return grid_h(k, ex, ey) > k->level;
}

// Where the contour crosses the edge from node (ex, ey) by (dx, dy), as a fraction from the node.
static double grid_fraction(grid_contour_t *k, int32_t ex, int32_t ey, int32_t dx, int32_t dy)
{
    // On an edge to a border node, the fraction puts the crossing on the border node itself, one
    // step outside the grid, which lies on the rectangle that cam_grid_region_near adds.
    double h0 = grid_h(k, ex, ey), h1 = grid_h(k, ex + dx, ey + dy);
    if (std::isinf(h0) && h0 < 0) return 0;
    if (std::isinf(h1) && h1 < 0) return 1;
    const cam_grid_t *g = k->g;
    // The crossing is interpolated linearly when there is no drop structure, or when need is given
    // and marks neither end. For example h0 2, h1 6 and level 3 give 0.25. Both ends are real
    // nodes here because border edges returned above, so the need indices stay inside the grid.
    if (!k->dc || (k->need && !k->need[(size_t)(ey - 1) * g->nx + (ex - 1)] &&
                   !k->need[(size_t)(ey - 1 + dy) * g->nx + (ex - 1 + dx)]))
        return (k->level - h0) / (h1 - h0);
    // up and down are fractions known to lie above and at-or-below the level; each halving keeps
    // the crossing between them.
    double up = h0 > k->level ? 0 : 1, down = 1 - up;
    double x = g->x0 + (ex - 1) * g->step, y = g->y0 + (ey - 1) * g->step;
    // Six halvings leave an interval 1/64 of a step wide: with step 0.5 mm, under 0.008 mm. down
    // is returned, which is the end at or below the level.
    for (int i = 0; i < 6; i++) {
        double mid = 0.5 * (up + down);
        double z = grid_drop_at(g, k->dc, k->c, x + mid * dx * g->step, y + mid * dy * g->step, k->floor, &k->near);
        if (z > k->level) up = mid;
        else down = mid;
    }
    return down;
}

static bool grid_cross_add(grid_contour_t *k, int32_t ex, int32_t ey, int32_t dx, int32_t dy, int32_t *slot)
{
    if (grid_above(k, ex, ey) == grid_above(k, ex + dx, ey + dy)) return true;
    if (k->count == k->cap) {
        // Capacity doubles from 1024. A failed realloc leaves the old array in k->cross, which the
        // caller still frees.
        int32_t cap = k->cap ? 2 * k->cap : 1024;
        grid_cross_t *grown = (grid_cross_t *)realloc(k->cross, (size_t)cap * sizeof *grown);
        if (!grown) return false;
        k->cross = grown, k->cap = cap;
    }
    double f = grid_fraction(k, ex, ey, dx, dy), s = k->g->step;
    // The crossing's position along the edge is x0 + (ex - 1 + f * dx) * step. For example ex 3, f
    // 0.25, dx 1, step 2 and x0 0 give 4.5.
    k->cross[k->count] = {k->g->x0 + (ex - 1 + f * dx) * s, k->g->y0 + (ey - 1 + f * dy) * s, -1, 0};
    *slot = k->count++;
    return true;
}

// Edges whose ends lie on the same side (as up, one byte a node, tells) have no crossing.
static bool grid_crossings(grid_contour_t *k, const uint8_t *up)
{
    // Every extended node gets both slots set, -1 when there is no crossing, before any cell is
    // linked. This matters because grid_link_cell reads the slots of all four corners.
    for (int32_t ey = 0; ey < k->eh; ey++)
        for (int32_t ex = 0; ex < k->ew; ex++) {
            size_t at = (size_t)ey * k->ew + ex;
            int32_t *slots = k->node[at];
            slots[0] = slots[1] = -1;
            if (ex + 1 < k->ew && up[at] != up[at + 1] && !grid_cross_add(k, ex, ey, 1, 0, &slots[0])) return false;
            if (ey + 1 < k->eh && up[at] != up[at + k->ew] && !grid_cross_add(k, ex, ey, 0, 1, &slots[1]))
                return false;
        }
    return true;
}

// Links the crossings of one cell so that the side above lies to the left.
static void grid_link_cell(grid_contour_t *k, int32_t ex, int32_t ey)
{
    const int32_t cx[4] = {ex, ex + 1, ex + 1, ex}, cy[4] = {ey, ey, ey + 1, ey + 1};
    bool above[4];
    int n = 0;
    double sum = 0;
    for (int i = 0; i < 4; i++) above[i] = grid_above(k, cx[i], cy[i]), n += above[i], sum += grid_h(k, cx[i], cy[i]);
    if (n == 0 || n == 4) return;
    int32_t edge[4] = {k->node[(size_t)ey * k->ew + ex][0], k->node[(size_t)ey * k->ew + ex + 1][1],
                       k->node[(size_t)(ey + 1) * k->ew + ex][0], k->node[(size_t)ey * k->ew + ex][1]};
    bool leaving[4], entering[4];
    for (int e = 0; e < 4; e++) leaving[e] = above[e] && !above[(e + 1) % 4], entering[e] = !above[e] && above[(e + 1) % 4];
    // Only a saddle, with opposite corners above, offers two choices. Take corners 0 and 2 above
    // with the mean above: leaving edge 0 links forward to entering edge 1, cutting off corner 1
    // and joining the above corners through the middle. With the mean below, it links back to edge
    // 3 instead. A border corner makes the sum -INFINITY, so a saddle on the border separates its
    // above corners.
    bool mean_above = sum / 4 > k->level;
    for (int e = 0; e < 4; e++) {
        if (!leaving[e]) continue;
        for (int j = 1; j <= 3; j++) {
            int to = mean_above ? (e + j) % 4 : (e + 4 - j) % 4;
            if (entering[to]) {
                k->cross[edge[e]].link = edge[to];
                break;
            }
        }
    }
}

// Starts a closed path at each unused, linked crossing and follows the links until it meets a used
// crossing (the start, once the loop closes) or -1. Reversing the path puts the above side on the
// right.
static bool grid_trace(grid_contour_t *k, cam_paths_t *out)
{
    for (int32_t i = 0; i < k->count; i++) {
        if (k->cross[i].used || k->cross[i].link < 0) continue;
        cam_path_t *p = cam_paths_add(out);
        if (!p) return false;
        p->closed = 1;
        for (int32_t j = i; j >= 0 && !k->cross[j].used; j = k->cross[j].link) {
            k->cross[j].used = 1;
            if (!cam_path_add(p, k->cross[j].x, k->cross[j].y, 0)) return false;
        }
        cam_path_reverse(p);
    }
    return true;
}

// need null: every crossing is bisected when dc is given.
int cam_grid_region(const cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, cam_paths_t *out, char *err,
                    size_t err_size, double floor, double level)
{
    return cam_grid_region_near(g, dc, c, out, err, err_size, floor, level, nullptr);
}

int cam_grid_region_near(const cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, cam_paths_t *out,
                         char *err, size_t err_size, double floor, double level, const uint8_t *need)
{
    cam_paths_init(out);
    // The extended lattice is one node wider on every side. near starts at -1, with no triangle
    // known yet.
    grid_contour_t k = {g, dc, c, need, floor, level, g->nx + 2, g->ny + 2, nullptr, nullptr, 0, 0, -1};
    k.node = (int32_t(*)[2])malloc((size_t)k.ew * k.eh * sizeof *k.node);
    // Which nodes stand above the level, worked out once: most cells have all four on one side.
    uint8_t *up = (uint8_t *)malloc((size_t)k.ew * k.eh);
    if (up)
        for (int32_t ey = 0; ey < k.eh; ey++)
            for (int32_t ex = 0; ex < k.ew; ex++) up[(size_t)ey * k.ew + ex] = grid_above(&k, ex, ey);
    double s = g->step;
    // The rectangle is added first, so it is out's first path; its corners are the border nodes'
    // positions. Every step that can fail here fails only on allocation, which the one message
    // below reports.
    bool ok = k.node && up && rect(out, g->x0 - s, g->y0 - s, g->x0 + g->nx * s, g->y0 + g->ny * s) &&
              grid_crossings(&k, up);
    if (ok) {
        for (int32_t ey = 0; ey + 1 < k.eh; ey++)
            for (int32_t ex = 0; ex + 1 < k.ew; ex++) {
                size_t at = (size_t)ey * k.ew + ex;
                // Cells whose four corners sit on one side are skipped here through the up bytes,
                // before grid_link_cell is called.
                int n = up[at] + up[at + 1] + up[at + k.ew] + up[at + k.ew + 1];
                if (n != 0 && n != 4) grid_link_cell(&k, ex, ey);
            }
        ok = grid_trace(&k, out);
    }
    free(up);
    free(k.node);
    free(k.cross);
    // On any failure out is freed, so no partial contour is returned.
    if (!ok) {
        cam_paths_free(out);
        snprintf(err, err_size, "grid: out of memory for the contour");
        return 0;
    }
    return 1;
}
