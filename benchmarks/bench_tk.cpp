// Speed of the per-tooth force kernel: one chunk's contact cells into the engagement map and the
// forces of a revolution, for a 6 mm flat, ball, bull nose and V tool 1 mm deep in a slot, with
// and without a 24-point size-effect table. "x_realtime" is chunks per wall second over the 800
// a virtual second needs at a chunk per tooth period (2 flutes, 24,000 rpm); the flat end mill
// should reach at least 1. No allocation is allowed ("allocs/chunk").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>

#include "stock/tk.h"

extern std::atomic<long> g_allocs;   // counted by the malloc wrapper of bench_loc.cpp

namespace {

tk_tool_t tool(int kind, bool table)
{
    tk_tool_t t = {};
    t.kind = kind, t.radius = 3, t.flutes = 2, t.lever = 15;
    t.corner = kind == 2 ? 1 : 0, t.half_angle = kind == 3 ? M_PI / 4 : 0;
    t.helix = kind == 3 ? 0 : M_PI / 6;
    t.runout = 0.005, t.runout_phase = 0.3, t.h_min = 0.0006;
    t.ktc = 750, t.krc = 250, t.kac = 150, t.kte = 5, t.kre = 5, t.kae = 2;
    if (table) {
        t.points = TK_POINTS;
        for (int i = 0; i < TK_POINTS; i++) {
            t.h[i] = 0.0001 * pow(10, 3.5 * i / 23);
            for (int k = 0; k < 3; k++) t.factor[i][k] = 1 + 0.5 / (1 + 100 * t.h[i]);
        }
    }
    return t;
}

// The contact cells of one chunk: two rows of 0.02 mm cells across the slot, 1 mm deep.
void chunk(const tk_tool_t &t, tk_eng_t *map, double r[TK_OUT])
{
    const double cell = 0.02, ap = 1;
    tk_eng_begin(map, ap);
    for (int row = 0; row < 2; row++)
        for (double y = -3 + cell / 2; y < 3; y += cell) tk_eng_cell(map, &t, y, cell / 2, 0, ap);
    tk_eng_end(map);
    tk_forces(&t, map, r, 0.05);
}

void BM_ToothKernel(benchmark::State &state)
{
    static tk_eng_t map;
    tk_tool_t t = tool((int)state.range(0), state.range(1) != 0);
    double r[TK_OUT];
    chunk(t, &map, r);   // the first call builds the tables
    long before = g_allocs.load();
    chunk(t, &map, r);
    long allocs = g_allocs.load() - before;
    for (auto _ : state) {
        chunk(t, &map, r);
        benchmark::DoNotOptimize(r[1]);
    }
    state.counters["x_realtime"] = benchmark::Counter((double)state.iterations() / 800, benchmark::Counter::kIsRate);
    state.counters["allocs/chunk"] = (double)allocs;
}
// kind 0 flat, 1 ball, 2 bull nose, 3 V; table 0 or 1
BENCHMARK(BM_ToothKernel)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

}   // namespace
