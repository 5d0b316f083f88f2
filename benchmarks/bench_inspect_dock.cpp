// The inspection results table on a private X server: a full paint of 96 rows, every cell
// measured for the column widths. Reports ms per paint and the share of a 16.7 ms frame;
// target: at most 10 % of a frame. The second case changes a row before every paint, which is
// what a repaint after a new measurement costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/stopwatch.h>

#include "pages/inspect_dock.h"
#include "studio/studio.h"
#include "studio_setup/studio_inspect.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static wxFrame *bid_top;

// 96 rows, every fourth a centre pair on two lines, every fifth out of tolerance.
static void bid_rows(void)
{
    sin_view_t &v = *const_cast<sin_view_t *>(sin_view());
    v.n_rows = 96;
    for (int i = 0; i < 96; i++) {
        sin_row_t &r = v.rows[i];
        bool pair = i % 4 == 0;
        snprintf(r.label, sizeof r.label, pair ? "Bore %d centre\nY" : "Pocket %d width", i + 1);
        snprintf(r.design, sizeof r.design, pair ? "%d.000\n%d.500" : "%d.000", 10 + i, 5 + i);
        snprintf(r.tol, sizeof r.tol, "±0.%02d", 5 + i % 20);
        snprintf(r.measured, sizeof r.measured, pair ? "%d.012\n%d.493" : "%d.012", 10 + i, 5 + i);
        snprintf(r.deviation, sizeof r.deviation, pair ? "+0.012\n-0.007" : "+0.012");
        snprintf(r.twin, sizeof r.twin, "%d.010", 10 + i);
        r.sign = i % 5 == 0 ? -1 : 1;
        snprintf(r.verdict, sizeof r.verdict, "%s", r.sign < 0 ? "out by 0.012" : "within");
    }
}

// changed: a row's measured value differs at every paint, so nothing drawn before can be reused.
static void bid_measure(benchmark::State &state, bool changed)
{
    if (!bid_top) {
        sm_init("KR-5", true);
        tokens_set(false);
        bid_top = new wxFrame(nullptr, wxID_ANY, "inspect", wxDefaultPosition, wxSize(1000, 900));
        bid_top->Show();
    }
    bid_rows();
    InspectTable *table = new InspectTable(bid_top, nullptr, wxSize(900, 1));
    wxSize size(900, inspect_table_height());
    wxBitmap bm(size, 24);
    double t = 0;
    {
        // The first paint in the process loads the fonts; alone over the minimum time it would be
        // the whole measurement.
        wxMemoryDC dc(bm);
        table->Render(dc, size);
    }
    sin_row_t &row = const_cast<sin_view_t *>(sin_view())->rows[1];
    int n = 0;
    for (auto _ : state) {
        if (changed) snprintf(row.measured, sizeof row.measured, "%d.%03d", 11, n++ % 1000);
        wxStopWatch sw;
        wxMemoryDC dc(bm);
        table->Render(dc, size);
        t += sw.TimeInMicro().ToDouble();
    }
    double ms = t / 1000 / (double)std::max<int64_t>(1, state.iterations());
    state.counters["ms_per_paint"] = ms;
    state.counters["frame_share"] = ms / 16.7;
    table->Destroy();
}
static void BM_InspectTableDraw(benchmark::State &s) { bid_measure(s, false); }
static void BM_InspectTableDrawChanged(benchmark::State &s) { bid_measure(s, true); }
BENCHMARK(BM_InspectTableDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectTableDrawChanged)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!wx_env_start(argv[0])) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (bid_top) bid_top->Destroy();
    wx_env_stop();
    benchmark::Shutdown();
    return 0;
}
