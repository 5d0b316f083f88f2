// The twin's measured height grids of one inspection: coarse grids over the touches of every
// measured feature and the reference touch, finer grids in the twin's refined regions at each
// check's points, and the height and cell size at a point for the prediction.
#pragma once

#include <cstddef>

#include "inspect/inspect.h"

struct ai_call;

enum { MGRID_COARSE = 388, MGRID_FINE = 160, MGRID_SIDE = 474, MGRID_DEPTH = 65 };

// One request to the twin: its parsed answer, or null. The set's own, so a test can answer.
typedef json_node *(*mgrid_ask_fn)(void *context, ai_call *c, const char *request, double timeout_s);

struct mgrid_t {
    int n_coarse;
    inspect_grid_t coarse[MGRID_COARSE];
    json_node *coarse_ans[MGRID_COARSE];   // the grids' heights live in these
    double cell;                           // the finest coarse cell so far, 0 before the first
    double lattice[2];                     // the height field's origin, NaN when unknown
    int n_fine;
    inspect_grid_t fine[MGRID_FINE];
    json_node *fine_ans[MGRID_FINE];
    mgrid_ask_fn ask;                      // null: the call's twin
    void *ask_context;
};

// Frees the answers and empties the set (the hook stays).
void mgrid_free(mgrid_t *g);
// The coarse grids over the plan's touches and its reference touch.
void mgrid_of(ai_call *c, const inspect_plan_t *plan, mgrid_t *g);
// The fine grids in the twin's refined regions at each check's points.
void mgrid_fine_of(ai_call *c, const inspect_plan_t *plan, mgrid_t *g);
// Fetches coarse grids covering the area, split so no side passes 474 cells.
void mgrid_add_d(ai_call *c, mgrid_t *g, int depth, double x0, double y0, double x1, double y1);
// The height at the point from the first fine grid holding it, else the first coarse one; -inf
// (centre NaN) where none does.
double mgrid_top(void *set, double *centre, double x, double y);
// The cell of the first fine grid holding the point, else the coarse cell.
double mgrid_cell(void *set, double x, double y);
bool grid_has(const inspect_grid_t *grid, double x, double y);
// The finest "res" above 0 among the regions holding the point at least margin inside each edge,
// and that region in *which; +inf and null when none does.
double region_res_at(json_node *regions, double x, double y, double margin, json_node **which);
// The XY points (0, 2, 4 or 8) at which the check's touches land.
int fit_check_points(const inspect_plan_t *plan, const inspect_item_t *item, const inspect_check_t *check,
                     double pts[8][2]);
// The plan's cycle indices of one item (up to nine, none negative).
int item_cycles(const inspect_item_t *item, int out[9]);
