// The main frame's tick on a private X server: idle (no news) and with an identical snapshot
// before each tick, as the twin publishes 30 times a second while nothing moves. Reports the tick's
// time as a share of a 16.7 ms frame (target below 2 %) and the drawn bars repainted meanwhile
// (none expected: nothing changed).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "bench_report.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "ui/bridge.h"
#include "widgets/tokens.h"
#include "window/studio_frame.h"
#include "wx_env.h"

static double thread_us(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static StudioFrame *frame(void)
{
    static StudioFrame *f;
    if (!f) {
        sm_init("KR-5", true);
        tokens_set(false);
        bridge_attach();
        f = new StudioFrame(nullptr, 0, "{}", nullptr);
        f->SetSize(1600, 1000);
        f->Show();
        settle();
    }
    return f;
}

static uint64_t repaints(StudioFrame *f)
{
    return f->top_bar->renders + f->machine_bar->renders + f->right_panel->renders + f->dock_tabs->renders;
}

static void tick_run(benchmark::State &state, bool snapshots)
{
    StudioFrame *f = frame();
    static bridge_state_t s;
    memset(&s, 0, sizeof s);
    strcpy(s.state, "Idle");
    bridge_publish(&s);
    f->Tick();
    settle();
    uint64_t before = repaints(f);
    double spent = 0;
    for (auto _ : state) {
        if (snapshots) bridge_publish(&s);
        double t0 = thread_us();
        f->Tick();
        spent += thread_us() - t0;
    }
    settle();
    double us = spent / (double)state.iterations();
    state.counters["us_per_tick"] = us;
    state.counters["frame_share"] = us / 16700;
    state.counters["repaints"] = (double)(repaints(f) - before);
}

static void BM_TickIdle(benchmark::State &state) { tick_run(state, false); }
static void BM_TickSameSnapshot(benchmark::State &state) { tick_run(state, true); }
BENCHMARK(BM_TickIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickSameSnapshot)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
