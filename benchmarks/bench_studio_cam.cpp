// The job page's form of a bore with a fit beside the window's frame: the fit row asks the
// generator how each tool of a full 16-tool table would make the fit, so the rebuild after a typed
// value must stay well inside one 16.7 ms frame (budget 25 %); and the 3D scenes asked with
// nothing changed, as the window asks every frame (budget 1 % of the frame each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "studio_cam/scm_internal.h"
#include "studio_cam/scm_port.h"
#include "studio_cam/scm_scenes.h"

namespace {

const char *bench_scm_table(int row, int *number, bool *current)
{
    static char specs[16][32];
    if (row < 0 || row >= 16) return nullptr;
    *number = row + 1;
    *current = row == 0;
    // drills, too big and too small end mills: the search finds no tool before the last rows
    snprintf(specs[row], sizeof specs[row], row < 6 ? "drill %d" : row < 12 ? "flat %d" : "ball %d", row < 6 ? 3 + row : row < 12 ? 10 + row : 2);
    return specs[row];
}

void bench_scm_bore(void)
{
    memset(&scm_c, 0, sizeof scm_c);
    scm_port_get()->sm_tool_table = bench_scm_table;
    scm_host_t host = {nullptr, "bench"};
    scm_init(&host);
    scm_op_t *o = &scm_c.ops[scm_c.n_ops++];
    memset(o, 0, sizeof *o);
    o->kind = 6, o->d = 10, o->depth = 5;
    snprintf(o->fit, sizeof o->fit, "H7");
    snprintf(o->points, sizeof o->points, "10,10");
    scm_c.rows_stale = 1;
    for (int i = 0; i < scm_rows(); i++) {
        scm_row_t r;
        if (scm_row(i, &r) && r.kind == 4) scm_select(i);
    }
}

// One call's share of a 16.7 ms frame, per cent.
void bench_scm_share(benchmark::State &state, std::chrono::steady_clock::time_point t0)
{
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (state.iterations() > 0) state.counters["frame_pct"] = 100.0 * s / static_cast<double>(state.iterations()) / 16.7e-3;
}

void BM_ScmFitFormRebuild(benchmark::State &state)
{
    bench_scm_bore();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        scm_c.fields_stale = 1;
        benchmark::DoNotOptimize(scm_fields());
    }
    bench_scm_share(state, t0);
    scm_end();
}
BENCHMARK(BM_ScmFitFormRebuild)->Unit(benchmark::kMillisecond);

void BM_ScmScenesUnchanged(benchmark::State &state)
{
    bench_scm_bore();
    scm_view3d();
    scm_nest3d();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(scm_view3d());
        benchmark::DoNotOptimize(scm_nest3d());
    }
    bench_scm_share(state, t0);
    scm_end();
}
BENCHMARK(BM_ScmScenesUnchanged)->Unit(benchmark::kMicrosecond);

}   // namespace

BENCHMARK_MAIN();
