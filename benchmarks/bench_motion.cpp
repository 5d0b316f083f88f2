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

namespace {

// The least of a board: a virtual clock, a store, and slices turned into step counts.
struct bench_board {
    kn_port port{};
    kn_kernel *k = new kn_kernel;
    uint64_t now = 0;
    uint64_t steps = 0;
    uint8_t nvs[4096] = {};

    bench_board();
    ~bench_board() { delete k; }
    void tick()
    {
        now += 24000;
        kn_motion_tick(k);
    }
};

bench_board *bb(void *u) { return static_cast<bench_board *>(u); }
uint64_t cb_now(void *u) { return bb(u)->now; }
void cb_step(void *u, uint64_t, int, int) { bb(u)->steps++; }

void cb_slice(void *u, const kn_slice *s)
{
    for (int axis = 0; axis < KN_AXES_MAX; axis++)
        if (s->moving & (1u << axis)) kn_slice_steps(s, axis, cb_step, u);
}

void cb_mask(void *, uint8_t) {}
void cb_coolant(void *, uint8_t) {}

bool cb_nvs_read(void *u, uint32_t addr, void *buf, uint32_t len)
{
    if (addr > 4096 || len > 4096 - addr) return false;
    memcpy(buf, bb(u)->nvs + addr, len);
    return true;
}

bool cb_nvs_write(void *u, uint32_t addr, const void *data, uint32_t len)
{
    if (addr > 4096 || len > 4096 - addr) return false;
    memcpy(bb(u)->nvs + addr, data, len);
    return true;
}

bench_board::bench_board()
{
    memset(k, 0, sizeof *k);
    port.user = this;
    port.clock = 24000000;
    port.now = cb_now;
    port.nvs_size = sizeof nvs;
    port.nvs_read = cb_nvs_read;
    port.nvs_write = cb_nvs_write;
    port.slice = cb_slice;
    port.enable = cb_mask;
    port.halt = cb_mask;
    port.coolant = cb_coolant;
    port.board_name = "KR-5 bench";
    port.driver_version = "260925";
    port.port_kind = "twin";
    port.link_kind = "usb";
    port.axes = 3;
    port.open_channels = 1;
    kn_init(k, &port);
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
