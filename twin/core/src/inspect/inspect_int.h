// Shared by the inspection planner's files: adding items, checks and probe cycles to a plan,
// the tool of a feature, and the form checks of ISO 2768-2.
#pragma once

#include "inspect/inspect.h"

struct cam_paths_t;

// Where a check's tolerance comes from.
enum { INSPECT_SRC_SIZE, INSPECT_SRC_DEPTH, INSPECT_SRC_POSITION, INSPECT_SRC_CHAMFER, INSPECT_SRC_ANGLE };

namespace inspect_in {

inspect_item_t *item_new(inspect_plan_t *plan, int feature, int hole, const char *op, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The new check, or null when the item has 10.
inspect_check_t *check_add(inspect_plan_t *plan, inspect_item_t *item, const char *name, int source, double nominal);
// The new cycle's index, -1 when 256 exist: the head formatted, then safe_z, probe and env.
int cycle_add(inspect_plan_t *plan, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
double tool_d(const inspect_plan_t *plan, json_node *feature);
double tool_angle(const inspect_plan_t *plan, json_node *feature);
double knum(json_node *feature, const char *key);
void ball_would(inspect_item_t *item, double width);

inspect_check_t *form_add(inspect_plan_t *plan, inspect_item_t *item, const char *name, int table, double length);
double second_depth(const inspect_plan_t *plan, double depth, double first, double band);
void form_rect(inspect_plan_t *plan, inspect_item_t *item, const char *cycle, double cx, double cy, double sx,
               double sy, double depth, double first, double band);
void form_round(inspect_plan_t *plan, inspect_item_t *item, const char *cycle, double cx, double cy, double d,
                double depth, double first, double band);

// The planners of chamfers and of V grooves (engravings, V-carvings) that the walk hands those
// features to; false when the item limit ends the walk.
bool chamfer_plan(inspect_plan_t *plan, json_node *features, json_node *feature, int number, int index);
bool groove_plan(inspect_plan_t *plan, json_node *features, json_node *feature, int number, int index);
// The distance along the unit direction from the point to the region's boundary (within 1e-5),
// or reach when the ray stays clear of it that far.
double ray_out(const cam_paths_t *region, const double point[2], const double dir[2], double reach);

// The prediction's callbacks.
struct twin_t {
    inspect_top_fn top;
    void *context;
    double coarse;
    inspect_cell_fn cell;
};
// The height of a ball's centre of radius rho lowered onto the stock at (x, y); -inf on nothing.
double ball_drop(const twin_t *tw, double x, double y, double rho);
// A chamfer's (width, depth, angle) from two ball-centre heights, radius r and top T.
bool chamfer_of(const inspect_item_t *item, double z0, double z1, double r, double T, double out[3]);
// A V groove's (width, depth, angle, offset) from four ball-centre heights.
bool groove_of(const inspect_item_t *item, const double z[4], double r, double T, double out[4]);
// The walls' lean between the first and second touch depths, scaled to the wall's height.
double lean_of(const inspect_item_t *item, const double f[4], const double s[4]);

} // namespace inspect_in
