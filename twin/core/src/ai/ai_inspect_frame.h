// What the part inspection prepares and finishes with: the plan's frame from the twin's state,
// the planner's options, every planned touch's point, the ISO 2768-2 form checks' share, the
// batches of an inspection too long for one call, and a batch's result merged into the one before.
#pragma once

#include <cstddef>

#include "foundation/json.h"
#include "inspect/inspect.h"

struct ai_call;
struct stock_tool_t;

// Fills the plan's frame; without a probe the spindle's is checked (probe_ready, idle asked).
// False with a sentence (700 bytes).
bool inspect_frame(ai_call *c, json_node *frame, json_node *summary, inspect_plan_t *plan, const stock_tool_t *probe,
                   char *msg, size_t size);
// {"features":only,"tol":tol}, each when given; first_letter cuts the class to ISO 2768-1's. The
// caller frees the tree.
json_node *inspect_opts(ai_call *c, bool first_letter);
// The same from the arguments themselves.
json_node *inspect_opts_of(json_node *only, json_node *tol, bool first_letter);
// Every touch's contact point and direction (six numbers each, program X Y, Z from the top): the
// count, the array to *out (the caller frees it; null without cycles).
int plan_points(const inspect_plan_t *plan, double **out);

struct form_cost_t {
    int touches;
    double form_seconds, all_seconds;
};
// The touches and seconds that ISO 2768-2's form checks add; false when the class has none or a
// plan could not be made.
bool inspect_form_cost(ai_call *c, json_node *features, const char *tool_spec, const stock_tool_t *probe,
                       form_cost_t *out);
// Sets the cutting tool's diameter (6 without a spec that parses) and a V-bit's angle.
void plan_cutter(inspect_plan_t *plan, const char *tool_spec);
// The batch text for the budget ("only: [1, 2]; only: [3]"), empty when one batch holds all.
void inspect_batches(const inspect_plan_t *plan, const double *seconds, char *text, size_t size, double budget);
// The old and new results merged, as JSON text the caller frees; null when memory ran out.
char *inspect_merge(json_node *old_result, json_node *new_result);
