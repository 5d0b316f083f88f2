// Speed of the probe's touch test: a 2 mm probe over a 100 x 100 x 20 mm block at 0.1 mm cells
// with a 40 x 40 x 10 mm pocket, moving in free air above it, then touching its floor and walls.
// Reports virtual seconds of probing per wall second: a virtual second asks 10,000 times (one
// query per 0.1 ms physics step); at least 1 keeps a probing cycle in real time.
#include <benchmark/benchmark.h>

#include "machine/machine.h"
#include "stock/stock_cut.h"

namespace {

void BM_ProbeTouch(benchmark::State &state)
{
    setup_spec_t blank = {};
    blank.kind = STOCK_KIND_BLOCK;
    blank.size[0] = blank.size[1] = 100, blank.size[2] = 20;
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[200];
    plant_cfg.tool_extra_mm = 0;
    if (!stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1) || !stock_set_tool("probe 2", msg, sizeof msg)) {
        state.SkipWithError(msg);
        return;
    }
    for (int i = 300; i < 700; i++)
        for (int j = 300; j < 700; j++) cell_cut(i, j, 10);
    const int n = 10000;
    uint64_t touched = 0;
    for (auto _ : state) {
        for (int k = 0; k < n; k++) {
            double f = (double)k / n, tip[3];
            if (k < n / 2) {   // free air above the pocket, moving down slowly
                tip[0] = -10 + 5 * f, tip[1] = -5, tip[2] = 15 - 4 * f;
            } else if (k < 3 * n / 4) {   // on the floor
                tip[0] = -5 + 10 * f, tip[1] = 0, tip[2] = 9.99;
            } else {   // against the wall at x = 20
                tip[0] = 19.01 + 0.001 * (k % 10), tip[1] = -10 + 20 * f, tip[2] = 12;
            }
            touched += (uint64_t)stock_probe_touch(tip, nullptr);
        }
    }
    benchmark::DoNotOptimize(touched);
    stock_remove();
    state.counters["virtual_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_ProbeTouch)->Unit(benchmark::kMillisecond);
