// The right panel's and the machine bar's paints on a private X server: the right panel in full,
// over one gauge and over the position rows only, the machine bar in full and the clock only.
// Reports ms per paint and the share of a 16.7 ms frame; target: the partial and clock-only paints
// below 10 % of their full paint's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/stopwatch.h>

#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static wxFrame *bpp_top;

static void bpp_start(void)
{
    static bridge_state_t s;
    if (bpp_top) return;
    sm_init("KR-5", true);
    tokens_set(false);
    memset(&s, 0, sizeof s);
    strcpy(s.state, "Run");
    s.mcu = 1;
    s.spindle.present = 1;
    s.spindle.rpm = 12000;
    s.feed = 800;
    sm_update(&s);
    bpp_top = new wxFrame(nullptr, wxID_ANY, "paints", wxDefaultPosition, wxSize(1600, 1000));
    bpp_top->Show();
}

// Paints `w` into a bitmap of its size, as a window's paint gets one, with `box` as the damaged
// region (empty: all of it).
static void bpp_paint(Drawn *w, wxSize size, const wxRect &box)
{
    static wxBitmap bm;
    if (!bm.IsOk() || bm.GetSize() != size) bm = wxBitmap(size, 24);
    wxMemoryDC dc(bm);
    w->paint_box = box;
    w->Render(dc, size);
    w->paint_box = wxRect();
}

static const Drawn::Hit *bpp_hit(const Drawn *w, int id)
{
    for (const auto &h : w->hits)
        if (h.id == id) return &h;
    return nullptr;
}

// Repaints the region over and over; ms per paint and its share of a frame.
static void bpp_measure(benchmark::State &state, Drawn *w, wxSize size, const wxRect &box)
{
    double t = 0;
    for (auto _ : state) {
        wxStopWatch sw;
        bpp_paint(w, size, box);
        t += sw.TimeInMicro().ToDouble();
    }
    double ms = t / 1000 / (double)std::max<int64_t>(1, state.iterations());
    state.counters["ms_per_paint"] = ms;
    state.counters["frame_share"] = ms / 16.7;
}

// kind 0 full, 1 one gauge, 2 the position rows.
static void bpp_right(benchmark::State &state, int kind)
{
    bpp_start();
    RightPanel *rp = new RightPanel(bpp_top, nullptr);
    wxSize size(400, 900);
    rp->SetSize(size);
    bpp_paint(rp, size, wxRect());
    const Drawn::Hit *g = bpp_hit(rp, 1110);
    wxRect box = kind == 1 && g ? g->rect : kind == 2 ? rp->pos_rect : wxRect();
    if (kind && box.IsEmpty()) state.SkipWithError("no such region");
    bpp_measure(state, rp, size, box);
    rp->Destroy();
}

static void bpp_bar(benchmark::State &state, bool clock_only)
{
    bpp_start();
    MachineBar *mb = new MachineBar(bpp_top, nullptr);
    wxSize size(1600, 64);
    mb->SetSize(size);
    bpp_paint(mb, size, wxRect());
    wxRect box = clock_only ? mb->clock_rect : wxRect();
    bpp_measure(state, mb, size, box);
    mb->Destroy();
}

static void BM_RightFull(benchmark::State &s) { bpp_right(s, 0); }
static void BM_RightOneGauge(benchmark::State &s) { bpp_right(s, 1); }
static void BM_RightRowsOnly(benchmark::State &s) { bpp_right(s, 2); }
static void BM_BarFull(benchmark::State &s) { bpp_bar(s, false); }
static void BM_BarClockOnly(benchmark::State &s) { bpp_bar(s, true); }
BENCHMARK(BM_RightFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RightOneGauge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RightRowsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarClockOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!wx_env_start(argv[0])) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (bpp_top) bpp_top->Destroy();
    wx_env_stop();
    benchmark::Shutdown();
    return 0;
}
