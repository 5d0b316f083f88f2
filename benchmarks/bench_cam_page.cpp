// The CAM page's idle tick: cam_update with the panel on screen and a model that has not moved,
// on a private X server. Reports µs per tick as a share of a 16.7 ms frame (target below 0.5 %).
#include <benchmark/benchmark.h>

#include <ctime>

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

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
