// G-code throughput of the firmware alone: lines of short G1 moves received with kn_rx, taken
// by the foreground pass, executed and committed to the planner, in lines per second. The
// planner is emptied (outside the timing) whenever it fills, so no motion is simulated.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kn_channel.h"
#include "kn_hold.h"
#include "kn_ngc_exec.h"
#include "kn_planner.h"

#include "bench_board.h"

namespace {

using bench::bench_board;

// A program of short feed moves around a small square spiral.
std::vector<std::string> short_moves(int n)
{
    std::vector<std::string> lines;
    char text[64];
    for (int i = 0; i < n; i++) {
        snprintf(text, sizeof text, "G1 X%.3f Y%.3f F3000\n", (i % 4 < 2) * 0.5 + i * 0.001,
                 (i % 4 == 1 || i % 4 == 2) * 0.5);
        lines.push_back(text);
    }
    return lines;
}

void BM_GcodeShortMoves(benchmark::State &state)
{
    bench_board b;
    const std::vector<std::string> lines = short_moves(1000);
    uint8_t sink[512];
    size_t next = 0;
    for (auto _ : state) {
        if (kn_motion_room(b.k) < 2) {
            state.PauseTiming();
            kn_motion_abort(b.k);
            kn_ngc_sync_position(b.k);
            b.k->state = KN_IDLE;
            state.ResumeTiming();
        }
        for (char c : lines[next]) kn_rx(b.k, 0, (uint8_t)c);
        next = (next + 1) % lines.size();
        kn_poll(b.k);
        while (kn_tx_take(b.k, 0, sink, sizeof sink) > 0) {}
    }
    state.counters["blocks"] = benchmark::Counter((double)b.k->mo.committed, benchmark::Counter::kIsRate);
    state.counters["lines"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GcodeShortMoves);

} // namespace
