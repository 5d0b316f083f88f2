// Speed of touch probing's planning and evaluation: a 5 x 5 surface grid and an eight-point
// ring-gauge calibration, each written as its program and evaluated from a full run's reports.
// A batch run of the twin takes about a second of wall time for either program, so a call must
// stay far below 10 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/json.h"
#include "inspect/probe.h"

namespace {

// Reports of a run that meets every surface where the job expects it.
std::vector<probe_prb_t> bench_probe_reports(const probe_job_t &job)
{
    probe_build_t st;
    char msg[200];
    probe_in::build(&job, nullptr, nullptr, &st, msg, sizeof msg);
    std::vector<probe_prb_t> reps;
    for (int i = 0; i < st.n_g38 && i < PROBE_MOVES; i++) {
        const probe_touch_t &t = job.touches[st.touch[i]];
        double way = st.role[i] == PROBE_PROTECT ? 0 : t.reach - job.search;
        probe_prb_t r = {{t.from[0] + t.dir[0] * way, t.from[1] + t.dir[1] * way, t.from[2] + t.dir[2] * way},
                         st.role[i] == PROBE_PROTECT ? 0 : 1};
        reps.push_back(r);
    }
    return reps;
}

void bench_probe_cycle(benchmark::State &state, const char *text)
{
    char err[200], msg[300];
    json_node *root = json_parse(text, err, sizeof err);
    probe_job_t job;
    if (!probe_job_read(root, &job, msg, sizeof msg)) {
        state.SkipWithError(msg);
        json_free(root);
        return;
    }
    json_free(root);
    std::vector<probe_prb_t> reps = bench_probe_reports(job);
    jb_buf prog = {}, out = {};
    for (auto _ : state) {
        prog.len = out.len = 0;
        probe_program(&job, &prog, nullptr, msg, sizeof msg);
        if (!probe_eval(&job, reps.data(), (int)reps.size(), &out, msg, sizeof msg)) state.SkipWithError(msg);
        benchmark::DoNotOptimize(out.text);
    }
    jb_free(&prog);
    jb_free(&out);
}

void BM_ProbeSurface25(benchmark::State &state)
{
    bench_probe_cycle(state, R"({"cycle":"surface","at":[-100,-75],"surface_z":-45.5,"grid":[5,5],"size":[40,40],)"
                             R"("safe_z":-30,"probe":{"d":2}})");
}
BENCHMARK(BM_ProbeSurface25)->Unit(benchmark::kMicrosecond);

void BM_ProbeCalibrate8(benchmark::State &state)
{
    bench_probe_cycle(state, R"({"cycle":"calibrate","center":[-100,-75],"d":20,"z":-51,"safe_z":-30,"probe":{"d":2}})");
}
BENCHMARK(BM_ProbeCalibrate8)->Unit(benchmark::kMicrosecond);

} // namespace
