// libFuzzer target for the inspection planner: any text read as a job's features is planned or
// refused with a sentence, never past the plan's limits, and every cycle it wrote is JSON.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "inspect/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 20000) return 0;
    std::string text((const char *)data, size);
    char err[300], msg[400] = "";
    json_node *features = json_parse(text.c_str(), err, sizeof err);
    if (!features) return 0;
    // The input's length picks the options, so both planning with and without form checks run.
    json_node *options = json_parse(size % 2 ? "{\"tol\":{\"class\":\"mK\"}}" : "{}", err, sizeof err);
    auto *plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    if (!plan) abort();
    plan->origin[0] = 100;
    plan->origin[1] = 50;
    plan->top_z = -10;
    plan->blank[2] = 50;
    plan->blank[3] = 40;
    plan->height = 20;
    plan->ball_d = 1 + (double)(size % 3);
    plan->stylus = size % 5 ? 0 : 12;
    plan->body_d = 10;
    plan->job_tool_d = 6;
    plan->job_v_angle = size % 7 ? 90 : 0;
    snprintf(plan->probe_json, sizeof plan->probe_json, "{\"d\":%g}", plan->ball_d);
    int ok = inspect_plan(plan, features, options, msg, sizeof msg);
    if (!ok && !msg[0]) abort();
    if (plan->n_items > INSPECT_ITEMS || plan->n_cycles > INSPECT_CYCLES) abort();
    for (int i = 0; i < plan->n_items; i++)
        if (plan->items[i].n_checks > INSPECT_CHECKS) abort();
    for (int i = 0; i < plan->n_cycles; i++) {
        json_node *c = json_parse(plan->cycles[i], err, sizeof err);
        if (!c) abort();
        json_free(c);
    }
    inspect_free(plan);
    free(plan);
    json_free(features);
    json_free(options);
    return 0;
}
