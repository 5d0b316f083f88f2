// Speed of the inspection planner: a job of 20 pockets and 96 drilled holes, and the V-carving
// section search over a line of 20 letters 10 mm high. Each reports its share of the time the
// twin takes to run the probe program it planned at the rapid rate ("share", target below 0.05;
// the letters are too narrow for the ball, so the search runs whole and plans nothing).
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/probe.h"

namespace {

const double bip_rapid = 1000;   // mm/min

inspect_plan_t *bip_plan_new()
{
    auto *p = new inspect_plan_t{};
    p->origin[0] = 100, p->origin[1] = 50;
    p->top_z = -10;
    p->blank[2] = 300, p->blank[3] = 200;
    p->height = 20;
    p->ball_d = 1;
    p->job_tool_d = 6;
    p->job_v_angle = 90;
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":1}");
    return p;
}

// The probe program's run time (s) at the rapid rate.
double bip_probe_seconds(const inspect_plan_t *p)
{
    double s = 0;
    for (int i = 0; i < p->n_cycles; i++) {
        char err[200], msg[300];
        json_node *root = json_parse(p->cycles[i], err, sizeof err);
        probe_job_t job;
        if (root && probe_job_read(root, &job, msg, sizeof msg)) s += probe_seconds(&job, bip_rapid);
        json_free(root);
    }
    return s;
}

// A plan that finds nothing to measure still times the search (must_plan false).
void bip_run(benchmark::State &state, const std::string &features, bool must_plan)
{
    char err[200], msg[400];
    json_node *f = json_parse(features.c_str(), err, sizeof err);
    double probe_s = 0;
    int64_t plans = 0;
    for (auto _ : state) {
        inspect_plan_t *p = bip_plan_new();
        if (!inspect_plan(p, f, nullptr, msg, sizeof msg) && must_plan) state.SkipWithError(msg);
        if (!plans++) probe_s = bip_probe_seconds(p);
        inspect_free(p);
        delete p;
    }
    json_free(f);
    state.counters["probe_s"] = probe_s;
    state.counters["share"] = benchmark::Counter((double)plans * probe_s,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_InspectPlanJob(benchmark::State &state)
{
    std::string f = "[";
    for (int i = 0; i < 20; i++) {
        double x = 10 + (i % 5) * 55, y = 10 + (i / 5) * 45;
        f += "{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":" + std::to_string(x) + ",\"y0\":" + std::to_string(y) +
             ",\"x1\":" + std::to_string(x + 30) + ",\"y1\":" + std::to_string(y + 20) + ",\"depth\":5},";
    }
    f += "{\"op\":\"drill\",\"tool\":\"flat 5\",\"depth\":8,\"points\":[";
    for (int i = 0; i < 96; i++)
        f += std::string(i ? "," : "") + "[" + std::to_string(50 + (i % 12) * 5.5) + "," + std::to_string(190 - (i / 12)) + "]";
    f += "]}]";
    bip_run(state, f, true);
}
BENCHMARK(BM_InspectPlanJob)->Unit(benchmark::kMillisecond);

void BM_InspectVcarveText(benchmark::State &state)
{
    bip_run(state, R"([{"op":"vcarve","text":"INSPECTION OF GROOVE","font":"sans","x":10,"y":50,"height":10,)"
                   R"("tool":"v 12 90","max_depth":3}])",
            false);
}
BENCHMARK(BM_InspectVcarveText)->Unit(benchmark::kMillisecond);

} // namespace
