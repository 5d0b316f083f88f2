// Speed of one state publication: the record filled from a cutting twin of the built-in machine,
// written as the state message and handed to the window bridge. Reports publications per wall
// second and how many times the 30 a second of the real-time loop that is (the target is 100).
// Also one stability lobe diagram.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "machine/machine.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/bridge.h"
#include "ui/ui_lobes.h"
#include "ui/ui_state.h"

namespace {

void BM_StatePublication(benchmark::State &state)
{
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    char msg[300];
    if (!f || !plant_load_machine_text(std::string(f->begin, f->end).c_str(), msg, sizeof msg)) {
        state.SkipWithError("no machine");
        return;
    }
    setup_spec_t blank = {};
    blank.kind = STOCK_KIND_BLOCK;
    blank.size[0] = blank.size[1] = 100, blank.size[2] = 20;
    stock_pose_t pose = {0, 0, 0, 0};
    stock_set_tool("flat 6 n2", msg, sizeof msg);
    if (!stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1)) {
        state.SkipWithError(msg);
        return;
    }
    double from[3] = {-40, 0, 19}, to[3] = {-30, 0, 19};
    stock_move(from, to, 0, 24000);
    stock_flush();
    stock.cutting = 1;
    bridge_attach();
    static char text[65536];
    bridge_state_t s;
    for (auto _ : state) {
        fill_state(&s, 1);
        benchmark::DoNotOptimize(ui_state_json_open(&s, text, sizeof text));
        bridge_publish(&s);
    }
    stock_remove();
    double per_s = (double)state.iterations();
    state.counters["publications"] = benchmark::Counter(per_s, benchmark::Counter::kIsRate);
    state.counters["over_30"] = benchmark::Counter(per_s / 30, benchmark::Counter::kIsRate);
}

// One lobe diagram of the built-in machine's default slot: the curve and the thirteen
// time-domain limits, which are the costly part. Seconds a call.
void BM_UiLobes(benchmark::State &state)
{
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    char msg[300];
    json_node *root = f ? json_parse(std::string(f->begin, f->end).c_str(), msg, sizeof msg) : nullptr;
    if (!root) {
        state.SkipWithError("no machine");
        return;
    }
    stock_load(root);
    setup_load(root);
    json_free(root);
    stock_set_tool("flat 6 n2", msg, sizeof msg);
    double total = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        static bridge_lobes_t lb;
        auto t0 = std::chrono::steady_clock::now();
        ui_lobes(&lb);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), calls++;
        benchmark::DoNotOptimize(lb.td_ap[6]);
    }
    state.counters["s_per_call"] = total / (double)calls;
}

}  // namespace

BENCHMARK(BM_StatePublication)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UiLobes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
