// The top bar's, machine bar's and right panel's Update per tick under a 30 Hz stream of
// snapshots whose positions move (and, in the second case, the spindle speed and feed too), on a
// private X server. Reports the three updates' time as a share of a 16.7 ms frame (target below
// 1 %) and the right panel's whole repaints per second of the stream (target 0: only values move).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include <wx/frame.h>

#include "bench_report.h"
#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static double bp_thread_us(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static double bp_now = 100;

// The right panel counting its whole repaints.
struct bp_right : RightPanel {
    using RightPanel::RightPanel;
    int whole = 0;
    void Refresh(bool erase, const wxRect *rect) override
    {
        if (!rect) whole++;
        RightPanel::Refresh(erase, rect);
    }
};

// speeds: the spindle speed and the feed move too, not only the positions.
static void bp_run(benchmark::State &state, bool speeds)
{
    sm_init("KR-5", true);
    tokens_set(false);
    panel_hook.now = [] { return bp_now; };
    wxFrame *top = new wxFrame(nullptr, wxID_ANY, "panels", wxDefaultPosition, wxSize(1600, 1000));
    TopBar *tb = new TopBar(top, nullptr);
    MachineBar *mb = new MachineBar(top, nullptr);
    bp_right *rp = new bp_right(top, nullptr);
    tb->SetSize(0, 0, 1600, 48);
    mb->SetSize(0, 900, 1600, 64);
    rp->SetSize(1200, 48, 400, 850);
    top->Show();
    static bridge_state_t s;
    memset(&s, 0, sizeof s);
    strcpy(s.state, "Run");
    s.mcu = 1;
    s.spindle.present = 1;
    s.spindle.rpm = 12000;
    s.feed = 800;
    sm_update(&s);
    for (int i = 0; i < 3; i++) {
        tb->Update(true), mb->Update(true), rp->Update(true);
        settle();
    }
    rp->whole = 0;
    double spent = 0, start = bp_now;
    int64_t ticks = 0;
    for (auto _ : state) {
        bp_now += 1.0 / 30;
        s.t = bp_now;
        for (int a = 0; a < 3; a++) s.wpos[a] = s.mpos[a] = 10 * sin(bp_now + a);
        if (speeds) s.spindle.rpm = 12000 + 500 * sin(bp_now), s.feed = 800 + 100 * cos(bp_now);
        sm_update(&s);
        double t0 = bp_thread_us();
        tb->Update(false);
        mb->Update(false);
        rp->Update(false);
        spent += bp_thread_us() - t0;
        if (++ticks % 8 == 0) wxTheApp->Yield(true);
    }
    double us = spent / (double)state.iterations();
    state.counters["us_per_tick"] = us;
    state.counters["frame_share"] = us / 16700;
    state.counters["right_whole_per_s"] = rp->whole / std::max(1e-9, bp_now - start);
    top->Destroy();
    settle();
}
static void BM_PanelUpdatesPositions(benchmark::State &state) { bp_run(state, false); }
static void BM_PanelUpdatesPositionsAndSpeeds(benchmark::State &state) { bp_run(state, true); }
BENCHMARK(BM_PanelUpdatesPositions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PanelUpdatesPositionsAndSpeeds)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
