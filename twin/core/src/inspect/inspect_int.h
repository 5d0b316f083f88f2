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

} // namespace inspect_in
