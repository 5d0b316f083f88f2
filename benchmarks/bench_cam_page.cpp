// The CAM page's idle tick: cam_update with the panel on screen and a model that has not moved,
// on a private X server. Reports µs per tick as a share of a 16.7 ms frame (target below 0.5 %).
// And one paint of the job tree over a model of 360 rows in a 900 px tall tree: µs per paint as a
// share of a frame (target below 10 %; the visible rows bound it, not the job).
#include <benchmark/benchmark.h>

#include <ctime>

#include <cstdio>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include "bench_report.h"
#include "pages/cam_page.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static double bcp_thread_us(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void BM_CamIdleTick(benchmark::State &state)
{
    scm_host_t host = {[](const char *) {}, "operator"};
    scm_init(&host);
    tokens_set(false);
    auto *top = new wxFrame(nullptr, wxID_ANY, "cam", wxDefaultPosition, wxSize(520, 640));
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(cam_panel_create(top, nullptr), 1, wxEXPAND);
    top->SetSizer(sizer);
    top->Show();
    settle();
    cam_update(nullptr, true);   // the form is built once; the ticks after it find nothing moved
    double spent = 0;
    for (auto _ : state) {
        double t0 = bcp_thread_us();
        cam_update(nullptr, false);
        spent += bcp_thread_us() - t0;
    }
    double us = spent / static_cast<double>(state.iterations());
    state.counters["us_per_tick"] = us;
    state.counters["frame_share"] = us / 16700;
    top->Destroy();
    settle();
}
BENCHMARK(BM_CamIdleTick)->Unit(benchmark::kMicrosecond)->Iterations(2000);

static scm_view_t bcp_view;
static int bcp_rows;

static void BM_CamTreePaint(benchmark::State &state)
{
    scm_host_t host = {[](const char *) {}, "operator"};
    scm_init(&host);
    tokens_set(false);
    cam_calls saved = cam_scm;
    snprintf(bcp_view.title, sizeof bcp_view.title, "Bracket");
    snprintf(bcp_view.status, sizeof bcp_view.status, "Ready to generate");
    bcp_view.version_no = 3, bcp_view.can_undo = 1;
    cam_scm.view = [] { return static_cast<const scm_view_t *>(&bcp_view); };
    bcp_rows = static_cast<int>(state.range(0));
    cam_scm.rows = [] { return bcp_rows; };
    cam_scm.selected = [] { return 4; };
    cam_scm.row = [](int i, scm_row_t *out) {
        if (i < 0 || i >= bcp_rows) return false;
        *out = scm_row_t{};
        out->kind = i % 9 == 0 ? 0 : i % 9 == 8 ? 8 : 4;
        out->depth = out->kind == 4 ? 1 : 0;
        out->index = i;
        snprintf(out->title, sizeof out->title, "%d Pocket the recess", i + 1);
        if (i % 2) snprintf(out->line, sizeof out->line, "Ø6 · 3 mm deep · 1200 mm/min");
        out->ok = i % 3 == 0, out->bad = i % 7 == 0, out->by_other = i % 5 == 0;
        return true;
    };
    auto *top = new wxFrame(nullptr, wxID_ANY, "tree", wxDefaultPosition, wxSize(360, 900));
    auto *tree = static_cast<Drawn *>(cam_tree_create(top, nullptr));
    top->Show();
    settle();
    wxBitmap bmp(340, 900, 24);
    double spent = 0;
    {
        wxMemoryDC dc(bmp);
        for (auto _ : state) {
            double t0 = bcp_thread_us();
            tree->Render(dc, wxSize(340, 900));
            spent += bcp_thread_us() - t0;
        }
    }
    double us = spent / static_cast<double>(state.iterations());
    state.counters["us_per_paint"] = us;
    state.counters["frame_share"] = us / 16700;
    state.counters["rows_drawn"] = static_cast<double>(tree->hits.size());
    top->Destroy();
    settle();
    cam_scm = saved;
}
BENCHMARK(BM_CamTreePaint)->Unit(benchmark::kMicrosecond)->Iterations(300)->Arg(SCM_ROWS)->Arg(0);

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
