// Speed of the motion tick with its planner, in simulated seconds of motion per wall second:
// dense 0.01 mm segments along a circle, and full G2 circles in arc pieces.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include "kn_arc.h"
#include "kn_hold.h"
#include "kn_init.h"
#include "kn_kernel.h"
#include "kn_line.h"
#include "kn_planner.h"
#include "kn_tick.h"

#include "bench_board.h"

namespace {

using bench::bench_board;


// The motion machine: 800 steps/mm, 5000 mm/min, 500 mm/s^2, drives kept on, motion started.
void motion_machine(bench_board &b)
{
    kn_kernel *k = b.k;
    for (int i = 0; i < 3; i++) {
        k->set.steps_per_mm[i] = 800;
        k->set.max_rate[i] = 5000;
        k->set.accel[i] = 500;
    }
    k->set.step_pulse_us = 5;
    k->set.junction_deviation = 0.01f;
    k->set.arc_tolerance = 0.002f;
    k->set.steppers_kept = 7;
    kn_motion_start(k);
}

void report(benchmark::State &state, const bench_board &b)
{
    state.counters["sim_s"] = benchmark::Counter((double)state.iterations() / 1000, benchmark::Counter::kIsRate);
    state.counters["steps"] = benchmark::Counter((double)b.steps, benchmark::Counter::kIsRate);
}

void BM_MotionDenseSegments(benchmark::State &state)
{
    bench_board b;
    motion_machine(b);
    kn_line_data ld = {};
    ld.feed = 3000;
    const double r = 20, step = 0.01 / r;   // 0.01 mm chords of a 20 mm circle
    long n = 0;
    for (auto _ : state) {
        while (kn_motion_free(b.k) > 0) {
            double t[KN_AXES_MAX] = {r * cos(n * step) - r, r * sin(n * step)};
            kn_motion_line(b.k, t, &ld);
            n++;
        }
        b.tick();
    }
    report(state, b);
}
BENCHMARK(BM_MotionDenseSegments);

void BM_MotionArcs(benchmark::State &state)
{
    bench_board b;
    motion_machine(b);
    kn_line_data ld = {};
    ld.feed = 3000;
    kn_arc *arc = &b.k->mo.arc;
    const double p[KN_AXES_MAX] = {}, off[2] = {10, 0};
    arc->pieces = arc->pieces_done = 0;
    for (auto _ : state) {
        while (kn_motion_free(b.k) > 0) {
            if (arc->pieces_done >= arc->pieces) kn_motion_arc_begin(b.k, arc, p, p, off, 0, 1, 2, -1);
            kn_motion_arc_piece(b.k, arc, &ld);
        }
        b.tick();
    }
    report(state, b);
}
BENCHMARK(BM_MotionArcs);

} // namespace
