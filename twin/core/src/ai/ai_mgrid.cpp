// The inspection's height grids. The twin answers a heights request with a grid of at most a few
// hundred cells a side, so long areas are cut into pieces snapped onto the height field's lattice:
// neighbouring pieces then share cell centres and a point never falls between two grids' cells.
#include "ai/ai_mgrid.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "inspect/probe.h"

namespace {

// Sends the request through the set's hook with its context when one is set, else to the call's
// twin through rq; either way the caller owns the parsed answer, which may be null.
json_node *mg_ask(ai_call *c, mgrid_t *g, const char *request, double timeout_s)
{
    if (g->ask) return g->ask(g->ask_context, c, request, timeout_s);
    return rq(c, "%s", timeout_s, request);
}

// Keeps a grid that reads; the answer goes with it.
bool mg_keep(json_node *answer, inspect_grid_t *grid)
{
    // False for a null answer or one inspect_grid_of cannot read. On true the caller must keep the
    // answer alive, because the grid's heights stay in it.
    if (!answer || !inspect_grid_of(answer, grid)) return false;
    return true;
}

// Fetches one coarse grid. Once all MGRID_COARSE slots are full it asks nothing. An unreadable
// answer is freed and nothing is stored. A kept grid and its answer go to the same index, so
// mgrid_free can free them together.
void mg_coarse(ai_call *c, mgrid_t *g, const char *request)
{
    if (g->n_coarse >= MGRID_COARSE) return;
    json_node *a = mg_ask(c, g, request, 60);
    inspect_grid_t grid = {};
    if (!mg_keep(a, &grid)) {
        json_free(a);
        return;
    }
    g->coarse[g->n_coarse] = grid;
    g->coarse_ans[g->n_coarse++] = a;
    // g->cell is 0 before the first grid, so that grid sets it. After that it only shrinks to the
    // finest coarse cell seen.
    g->cell = g->cell > 0 ? fmin(g->cell, grid.cell) : grid.cell;
}

// Floors v onto the lattice origin + k·cell. The 1e-6 cell of slack keeps a value already on a
// lattice point from dropping one cell after rounding error. For example, with origin 0 and cell
// 0.5, v = 1.2 gives floor(2.4) = 2, so 1.0. A v of 0.99999999 still gives 1.0.
double mg_snap(double v, double origin, double cell)
{
    return origin + floor((v - origin) / cell + 1e-6) * cell;
}

// H is √½, so every entry of DIRS8 is a unit vector. DIRS8 runs every 45° and DIRS4 every 90°,
// both counterclockwise from +x.
const double H = 0.70710678118654752;
const double DIRS8[8][2] = {{1, 0}, {H, H}, {0, 1}, {-H, H}, {-1, 0}, {-H, -H}, {0, -1}, {H, -H}};
const double DIRS4[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};

// The nominal of the first check with that name, or NaN when the item has none; callers test the
// result with isfinite.
double item_nominal(const inspect_item_t *item, const char *name)
{
    for (int i = 0; i < item->n_checks; i++)
        if (!strcmp(item->checks[i].name, name)) return item->checks[i].nominal;
    return NAN;
}

}   // namespace

// Frees only the first n_coarse and n_fine answers, which are the ones stored. The memset zeroes
// the counts and cell, so the next coarse grid sets the cell afresh. lattice is set to NaN,
// meaning unknown, rather than left at 0. The ask hook and its context are saved first and put
// back.
void mgrid_free(mgrid_t *g)
{
    for (int i = 0; i < g->n_coarse; i++) json_free(g->coarse_ans[i]);
    for (int i = 0; i < g->n_fine; i++) json_free(g->fine_ans[i]);
    mgrid_ask_fn ask = g->ask;
    void *context = g->ask_context;
    memset(g, 0, sizeof *g);
    g->lattice[0] = g->lattice[1] = NAN;
    g->ask = ask;
    g->ask_context = context;
}

// Cell centres lie at x0 + i·c for i in 0..nx−1, so the covered extent reaches half a cell past
// the outer centres. With x0 = 10, c = 0.5 and nx = 4, x runs over [9.75, 11.75]. The edges are
// inclusive, so a point on the seam of two pieces counts in both, and callers take the first
// match.
bool grid_has(const inspect_grid_t *grid, double x, double y)
{
    double c = grid->cell;
    return x >= grid->x0 - c / 2 && x <= grid->x0 + (grid->nx - 0.5) * c && y >= grid->y0 - c / 2 &&
           y <= grid->y0 + (grid->ny - 0.5) * c;
}

// Fine grids are searched before coarse ones, so finer data wins where both hold the point. The
// void pointer lets this be passed as a callback with the set as its argument.
double mgrid_top(void *set, double *centre, double x, double y)
{
    const mgrid_t *g = (const mgrid_t *)set;
    for (int i = 0; i < g->n_fine; i++)
        if (grid_has(&g->fine[i], x, y)) return inspect_grid_top(&g->fine[i], centre, x, y);
    for (int i = 0; i < g->n_coarse; i++)
        if (grid_has(&g->coarse[i], x, y)) return inspect_grid_top(&g->coarse[i], centre, x, y);
    if (centre) centre[0] = centre[1] = NAN;
    return -INFINITY;
}

// When no fine grid holds the point this returns the coarse cell, which is still 0 if no coarse
// grid was ever read.
double mgrid_cell(void *set, double x, double y)
{
    const mgrid_t *g = (const mgrid_t *)set;
    for (int i = 0; i < g->n_fine; i++)
        if (grid_has(&g->fine[i], x, y)) return g->fine[i].cell;
    return g->cell;
}

// Each pass of the loop takes one of four cases. With no cell yet, the twin picks the cell and
// mg_coarse records it. With an unknown lattice, the whole area is asked at that cell, unsnapped.
// Otherwise the lower corner is snapped to the lattice, and an area that fits within MGRID_SIDE
// cells is asked in one request. An area that does not fit has a piece of exactly MGRID_SIDE cells
// cut off its longer side, fetched by a recursive call, and the loop goes on with the rest.
void mgrid_add_d(ai_call *c, mgrid_t *g, int depth, double x0, double y0, double x1, double y1)
{
    char request[240];
    for (;;) {
        if (g->n_coarse >= MGRID_COARSE || depth >= MGRID_DEPTH) return;
        if (!(g->cell > 0)) {
            snprintf(request, sizeof request, "{\"cmd\":\"heights\",\"area\":[%.6f,%.6f,%.6f,%.6f]}", x0, y0, x1, y1);
            mg_coarse(c, g, request);
            return;
        }
        double cell = g->cell;
        if (!std::isfinite(g->lattice[0]) || !std::isfinite(g->lattice[1])) {
            snprintf(request, sizeof request, "{\"cmd\":\"heights\",\"area\":[%.6f,%.6f,%.6f,%.6f],\"cell\":%.9g}", x0,
                     y0, x1, y1, cell);
            mg_coarse(c, g, request);
            return;
        }
        x0 = mg_snap(x0, g->lattice[0], cell);
        y0 = mg_snap(y0, g->lattice[1], cell);
        // The 1e-9 of slack lets a piece of exactly MGRID_SIDE cells, as cut below, pass as
        // fitting. The upper corner x1/y1 is never snapped; only the lower one is.
        double most = (double)MGRID_SIDE * cell + 1e-9, wx = x1 - x0, wy = y1 - y0;
        if (wx <= most && wy <= most) {
            snprintf(request, sizeof request, "{\"cmd\":\"heights\",\"area\":[%.6f,%.6f,%.6f,%.6f],\"cell\":%.9g}", x0,
                     y0, x1, y1, cell);
            mg_coarse(c, g, request);
            return;
        }
        // Worked example: cell 0.1 gives pieces of 47.4. For an area 100 by 10, a piece at depth 1
        // and another at depth 2 are cut. The 5.2 left over is asked directly. Because the piece
        // is a whole number of cells, the advanced x0 or y0 stays on the lattice, and the snap on
        // the next pass leaves it unchanged.
        double piece = (double)MGRID_SIDE * cell;
        if (wx >= wy) {
            mgrid_add_d(c, g, depth + 1, x0, y0, x0 + piece, y1);
            x0 += piece;
        } else {
            mgrid_add_d(c, g, depth + 1, x0, y0, x1, y0 + piece);
            y0 += piece;
        }
        // Each cut also counts toward MGRID_DEPTH, so the number of pieces cut from one area is
        // bounded by the depth limit as well as by MGRID_COARSE.
        depth++;
    }
}

// The nine cycle slots are read in a fixed order. Values outside 0..INSPECT_CYCLES−1, such as a
// negative unused slot, are skipped. Duplicates are kept.
int item_cycles(const inspect_item_t *item, int out[9])
{
    int list[9] = {item->main_cycle, item->floor_cycle, item->touch_cycle[0], item->touch_cycle[1],
                   item->touch_cycle[2], item->touch_cycle[3], item->form_cycle, item->straight_cycle[0],
                   item->straight_cycle[1]};
    int n = 0;
    for (int v : list)
        if (v >= 0 && v < INSPECT_CYCLES) out[n++] = v;
    return n;
}

// The first request asks only for the field's box (grid false). mgrid_free comes after that
// request, since it preserves the hook the request used. Box elements 0 and 1 are read as the low
// corner and 3 and 4 as the high corner. When the box is missing, the lattice stays NaN and the
// cell stays 0, so mgrid_add_d lets the twin choose both.
void mgrid_of(ai_call *c, const inspect_plan_t *plan, mgrid_t *g)
{
    double margin = fmax(plan->ball_d / 2 + 0.5, 1);
    json_node *box_answer = mg_ask(c, g, "{\"cmd\":\"heights\",\"grid\":false}", 60);
    json_node *box = json_get(box_answer, "box");
    mgrid_free(g);
    double bx0 = json_num(json_at(box, 0), NAN), by0 = json_num(json_at(box, 1), NAN);
    double bx1 = json_num(json_at(box, 3), NAN), by1 = json_num(json_at(box, 4), NAN);
    json_free(box_answer);
    g->lattice[0] = bx0;
    g->lattice[1] = by0;
    if (std::isfinite(bx0) && std::isfinite(by0)) {
        json_node *ra = mg_ask(c, g, "{\"cmd\":\"refine\"}", 30);
        json_node *regions = json_get(ra, "regions");
        // These are four 0.2-wide squares at the box's corners. The first one whose square
        // overlaps no refined region's area is sampled without a cell, and the cell of that sample
        // becomes g->cell. When every square overlaps a region, the first corner is used.
        double corners[4][2] = {{bx0, by0}, {bx1 - 0.2, by0}, {bx0, by1 - 0.2}, {bx1 - 0.2, by1 - 0.2}};
        int pick = 0;
        for (int k = 0; k < 4; k++) {
            bool overlaps = false;
            double x = corners[k][0], y = corners[k][1];
            // A region whose area has missing bounds gives NaN. NaN fails every comparison, so
            // that region never counts as overlapping.
            for (size_t i = 0; regions && regions->kind == JSON_ARRAY && i < regions->count && !overlaps; i++) {
                json_node *a = json_get(json_at(regions, i), "area");
                overlaps = json_num(json_at(a, 0), NAN) < x + 0.2 && json_num(json_at(a, 2), NAN) > x &&
                           json_num(json_at(a, 1), NAN) < y + 0.2 && json_num(json_at(a, 3), NAN) > y;
            }
            if (!overlaps) {
                pick = k;
                break;
            }
        }
        json_free(ra);
        char request[200];
        snprintf(request, sizeof request, "{\"cmd\":\"heights\",\"area\":[%.6f,%.6f,%.6f,%.6f]}", corners[pick][0],
                 corners[pick][1], corners[pick][0] + 0.2, corners[pick][1] + 0.2);
        json_node *sample = mg_ask(c, g, request, 60);
        inspect_grid_t grid = {};
        if (mg_keep(sample, &grid)) g->cell = grid.cell;
        json_free(sample);
    }
    for (int f = 0; f < plan->n_items; f++) {
        int cyc[9], n = item_cycles(&plan->items[f], cyc);
        double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
        for (int k = 0; k < n; k++) {
            // A cycle slot with no text is skipped, and so is a cycle whose JSON or probe job
            // cannot be read.
            if (!plan->cycles[cyc[k]]) continue;
            json_node *j = json_parse(plan->cycles[cyc[k]], nullptr, 0);
            probe_job_t job = {};
            char msg[300];
            bool read = j && probe_job_read(j, &job, msg, sizeof msg);
            json_free(j);
            if (!read) continue;
            for (int t = 0; t < job.n_touches; t++) {
                const probe_touch_t *p = &job.touches[t];
                for (int a = 0; a < 2; a++) {
                    // Each touch spans from its start, taken relative to the plan origin, to start
                    // + dir·reach. Both ends widen the item's bounding box, whichever way the
                    // touch points.
                    double s = p->from[a] - plan->origin[a], e = s + p->dir[a] * p->reach;
                    lo[a] = fmin(lo[a], fmin(s, e));
                    hi[a] = fmax(hi[a], fmax(s, e));
                }
            }
        }
        // lo > hi means no touch was read for this item, so no grid is fetched for it. Otherwise
        // the box, padded by margin on every side, is cut into coarse grids. margin is at least 1,
        // or the ball radius + 0.5 when that is larger.
        if (lo[0] <= hi[0] && lo[1] <= hi[1])
            mgrid_add_d(c, g, 0, lo[0] - margin, lo[1] - margin, hi[0] + margin, hi[1] + margin);
    }
    // The reference touch gets a square of side 2·margin centred on top_at.
    if (plan->top_cycle >= 0)
        mgrid_add_d(c, g, 0, plan->top_at[0] - margin, plan->top_at[1] - margin, plan->top_at[0] + margin,
                    plan->top_at[1] + margin);
}

// Skips a region whose area has fewer than four entries, whose res is missing or not above 0, or
// whose bounds are NaN, since NaN fails the inside test. On a tie in res the first region is kept.
double region_res_at(json_node *regions, double x, double y, double margin, json_node **which)
{
    double best = INFINITY;
    if (which) *which = nullptr;
    for (size_t i = 0; regions && regions->kind == JSON_ARRAY && i < regions->count; i++) {
        json_node *r = json_at(regions, i), *a = json_get(r, "area");
        if (!a || a->kind != JSON_ARRAY || a->count < 4) continue;
        double res = json_num(json_get(r, "res"), 0);
        double ax0 = json_num(json_at(a, 0), NAN), ay0 = json_num(json_at(a, 1), NAN);
        double ax1 = json_num(json_at(a, 2), NAN), ay1 = json_num(json_at(a, 3), NAN);
        if (!(res > 0) || !(x >= ax0 + margin && x <= ax1 - margin && y >= ay0 + margin && y <= ay1 - margin)) continue;
        if (res < best) {
            best = res;
            if (which) *which = r;
        }
    }
    return best;
}

// Chooses the touch points by check name. Sized checks (diameter, width, size_x, size_y) without a
// finite measured value give none. Any name not handled here also gives none.
int fit_check_points(const inspect_plan_t *plan, const inspect_item_t *item, const inspect_check_t *check,
                     double pts[8][2])
{
    double cx = item->centre[0], cy = item->centre[1];
    double d = item_nominal(item, "diameter"), sx = item_nominal(item, "size_x"), sy = item_nominal(item, "size_y");
    const char *name = check->name;
    bool sized = !strcmp(name, "diameter") || !strcmp(name, "width") || !strcmp(name, "size_x") ||
                 !strcmp(name, "size_y");
    if (sized && !std::isfinite(check->measured)) return 0;
    // The ring lambda writes n points at radius r around the item centre, using DIRS8 when n is 8
    // and DIRS4 otherwise, and returns n.
    auto ring = [&](int n, double r) {
        for (int i = 0; i < n; i++) {
            const double *dir = n == 8 ? DIRS8[i] : DIRS4[i];
            pts[i][0] = cx + dir[0] * r;
            pts[i][1] = cy + dir[1] * r;
        }
        return n;
    };
    if (!strcmp(name, "circularity")) return std::isfinite(d) ? ring(8, d / 2) : 0;
    if (!strcmp(name, "diameter"))
        return plan->class2 && std::isfinite(d) ? ring(8, d / 2) : ring(4, check->nominal / 2);
    if (!strcmp(name, "perpendicular")) {
        if (std::isfinite(d)) return ring(4, d / 2);
        if (!std::isfinite(sx) || !std::isfinite(sy)) return 0;
        // Without a diameter the four points fall on the midpoints of the sides of the size_x by
        // size_y rectangle.
        for (int i = 0; i < 4; i++) {
            pts[i][0] = cx + DIRS4[i][0] * sx / 2;
            pts[i][1] = cy + DIRS4[i][1] * sy / 2;
        }
        return 4;
    }
    double n[2] = {0, 0};
    if (!strcmp(name, "width")) {
        n[0] = item->slot_normal[0];
        n[1] = item->slot_normal[1];
    } else if (!strcmp(name, "size_x")) {
        n[0] = 1;
    } else if (!strcmp(name, "size_y")) {
        n[1] = 1;
    } else {
        return 0;
    }
    // The two points lie ±nominal/2 along the normal. For size_x with nominal 20 and centre (5,
    // 5), they are (15, 5) and (−5, 5).
    double h = check->nominal / 2;
    pts[0][0] = cx + n[0] * h;
    pts[0][1] = cy + n[1] * h;
    pts[1][0] = cx - n[0] * h;
    pts[1][1] = cy - n[1] * h;
    return 2;
}

// Relies on g->cell from mgrid_of. While it is 0, no region's res can pass the res < cell test, so
// no fine grid is fetched. pad is two coarse cells + 0.1, or 0.2 without a cell. margin is the
// ball radius, at most 1.
void mgrid_fine_of(ai_call *c, const inspect_plan_t *plan, mgrid_t *g)
{
    json_node *ra = mg_ask(c, g, "{\"cmd\":\"refine\"}", 30);
    json_node *regions = json_get(ra, "regions");
    if (!regions || regions->kind != JSON_ARRAY) {
        json_free(ra);
        return;
    }
    double pad = g->cell > 0 ? 2 * g->cell + 0.1 : 0.2, margin = fmin(plan->ball_d / 2, 1);
    for (int f = 0; f < plan->n_items && g->n_fine < MGRID_FINE; f++) {
        const inspect_item_t *item = &plan->items[f];
        // Items with a why text set, or with no checks, are skipped.
        if (item->why[0] || !item->n_checks) continue;
        for (int k = 0; k < item->n_checks && g->n_fine < MGRID_FINE; k++) {
            double pts[8][2];
            int n = fit_check_points(plan, item, &item->checks[k], pts);
            for (int p = 0; p < n && g->n_fine < MGRID_FINE; p++) {
                double x = pts[p][0], y = pts[p][1];
                json_node *region = nullptr;
                double res = region_res_at(regions, x, y, margin, &region);
                bool covered = false;
                // A point counts as covered when one existing fine grid holds both corners of a
                // pad-wide square centred on it. In that case, no second request is made for
                // nearby points.
                for (int i = 0; i < g->n_fine && !covered; i++)
                    covered = grid_has(&g->fine[i], x - pad / 2, y - pad / 2) &&
                              grid_has(&g->fine[i], x + pad / 2, y + pad / 2);
                // A point is also skipped when no region holds it at least margin inside its
                // edges, or when that region's res is no finer than the coarse cell.
                if (covered || !region || !(res < g->cell - 1e-12)) continue;
                json_node *a = json_get(region, "area");
                double ox = json_num(json_at(a, 0), 0), oy = json_num(json_at(a, 1), 0);
                char request[240];
                // The requested lower corner is snapped onto the region's own lattice at its res,
                // and the square reaches pad past the point. With cell 0.1 the pad is 0.3, so the
                // request spans about 0.6 in each direction.
                snprintf(request, sizeof request, "{\"cmd\":\"heights\",\"area\":[%.6f,%.6f,%.6f,%.6f],\"cell\":%.9g}",
                         mg_snap(x - pad, ox, res), mg_snap(y - pad, oy, res), x + pad, y + pad, res);
                json_node *ans = mg_ask(c, g, request, 60);
                inspect_grid_t grid = {};
                // The answer is kept only when the twin actually returned a cell finer than the
                // coarse one. Otherwise it is freed.
                if (mg_keep(ans, &grid) && grid.cell < g->cell) {
                    g->fine[g->n_fine] = grid;
                    g->fine_ans[g->n_fine++] = ans;
                } else {
                    json_free(ans);
                }
            }
        }
    }
    json_free(ra);
}
