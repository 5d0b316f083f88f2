// The top bar's, machine bar's and right panel's Update per tick under a 30 Hz stream of
// snapshots whose positions move (and, in the second case, the spindle speed and feed too), on a
// private X server. Reports the three updates' time as a share of a 16.7 ms frame (target below
// 1 %) and the right panel's whole repaints per second of the stream (target 0: only values move).
// The curves view: a second of rows at 8,192 a second plus one paced repaint of a full ring at
// 1,200 px as a share of a 16.7 ms frame (target below 10 %); the CSV export of a full ring
// beside Python's csv writer on the same rows (target: not slower).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include <string>
#include <vector>

#include <wx/dcmemory.h>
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

static std::vector<double> bp_rows(int n, double t0)
{
    std::vector<double> r((size_t)n * 15);
    for (int i = 0; i < n; i++) {
        double t = t0 + i / 8192.0;
        r[(size_t)i * 15] = t;
        for (int c = 1; c < 15; c++) r[(size_t)i * 15 + c] = 100 * c + 50 * sin(t * c);
    }
    return r;
}

// One frame's share: 1/60 s of rows at 8,192 a second, and a repaint of a full ring every 6th
// frame (the paced 10 a second), averaged per frame.
static void BM_CurvesAddAndPacedRepaint(benchmark::State &state)
{
    tokens_set(false);
    wxFrame *top = new wxFrame(nullptr, wxID_ANY, "curves", wxDefaultPosition, wxSize(1300, 400));
    CurvesView *v = new CurvesView(top, nullptr);
    std::vector<double> rows = bp_rows(2 * CURVES_RING, 0);
    v->Add(rows.data(), CURVES_RING);
    wxBitmap bm(1200, 300, 24);
    const int per_frame = 8192 / 60;
    size_t at = 0;
    int64_t frames = 0;
    double spent = 0;
    for (auto _ : state) {
        double t0 = bp_thread_us();
        if (at + per_frame > (size_t)CURVES_RING) at = 0;
        v->Add(rows.data() + (CURVES_RING + at) * 15, per_frame);
        at += per_frame;
        if (frames++ % 6 == 0) {
            wxMemoryDC dc(bm);
            v->Render(dc, wxSize(1200, 300));
        }
        spent += bp_thread_us() - t0;
    }
    state.counters["us_per_frame"] = spent / (double)state.iterations();
    state.counters["frame_share"] = spent / (double)state.iterations() / 16700;
    top->Destroy();
    settle();
}
BENCHMARK(BM_CurvesAddAndPacedRepaint)->Unit(benchmark::kMicrosecond);

// The export of a full ring, and Python's csv writer writing the same rows.
static void BM_CurvesExport(benchmark::State &state)
{
    wxFrame *top = new wxFrame(nullptr, wxID_ANY, "curves", wxDefaultPosition, wxSize(400, 300));
    CurvesView *v = new CurvesView(top, nullptr);
    std::vector<double> rows = bp_rows(CURVES_RING, 0);
    v->Add(rows.data(), CURVES_RING);
    char path[64];
    snprintf(path, sizeof path, "/tmp/kr5_bench_curves_%d.csv", (int)getpid());
    double wall = 0;
    for (auto _ : state) {
        timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        benchmark::DoNotOptimize(v->Export(path));
        clock_gettime(CLOCK_MONOTONIC, &b);
        wall += (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    }
    double ours = wall / (double)state.iterations();
    // Python reads our file's numbers first (not timed), then times its writer on them.
    char cmd[512];
    snprintf(cmd, sizeof cmd,
             "python3 -c 'import csv,sys,time\n"
             "rows=[[float(x) for x in r] for r in list(csv.reader(open(sys.argv[1],encoding=\"utf-8-sig\")))[1:]]\n"
             "t=time.perf_counter()\n"
             "w=csv.writer(open(sys.argv[1]+\".py\",\"w\",newline=\"\"))\n"
             "w.writerows(rows)\n"
             "print((time.perf_counter()-t)*1e3)' %s",
             path);
    double py = -1;
    if (FILE *p = popen(cmd, "r")) {
        if (fscanf(p, "%lf", &py) != 1) py = -1;
        pclose(p);
    }
    state.counters["ms_export"] = ours;
    state.counters["ms_python_csv"] = py;
    state.counters["vs_python"] = py > 0 ? ours / py : -1;
    remove(path);
    std::string pyfile = std::string(path) + ".py";
    remove(pyfile.c_str());
    top->Destroy();
    settle();
}
BENCHMARK(BM_CurvesExport)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
