// The set-up page's refresh on a private X server: an unforced `setup_update` while no model moved,
// as the main frame's tick runs it while the page shows (the zero card, whose probe panel and
// position block check themselves too). Reports ms per refresh and the share of the 250 ms tick;
// target: at most 1 % of the tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stopwatch.h>

#include "pages/pages.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static wxFrame *bsp_top;
static wxWindow *bsp_page;
static char bsp_frame_mem;

// No tool host here: a dry run the probe panel's model starts ends at once as a refusal.
static bool bsp_call(ai_session *, const char *name, const json_node *, jb_buf *, ai_progress_fn, const void *,
                     std::atomic<int> *, char *err, size_t size)
{
    snprintf(err, size, "%s: no tool host in the benchmark", name);
    return false;
}

static void BM_SetupPageSyncUnchanged(benchmark::State &state)
{
    StudioFrame *frame = (StudioFrame *)&bsp_frame_mem;
    if (!bsp_top) {
        static const sgn_host_t host = {nullptr, nullptr, nullptr, bsp_call};
        sm_init("KR-5", true);
        sgn_init(&host);
        tokens_set(false);
        bsp_top = new wxFrame(nullptr, wxID_ANY, "setup", wxDefaultPosition, wxSize(480, 900));
        auto *sizer = new wxBoxSizer(wxVERTICAL);
        bsp_page = setup_panel_create(bsp_top, frame);
        sizer->Add(bsp_page, 1, wxEXPAND);
        bsp_top->SetSizer(sizer);
        bsp_top->Show();
        setup_select(frame, 4);
        for (int i = 0; i < 400 && !bsp_page->IsShownOnScreen(); i++) {
            wxYield();
            wxMilliSleep(5);
        }
        for (int i = 0; i < 50; i++) {
            wxYield();
            sgn_poll();
            setup_update(frame, true);
        }
    }
    if (!bsp_page->IsShownOnScreen()) {
        state.SkipWithError("the page never showed, so its refresh would stop at once");
        return;
    }
    setup_update(frame, false);
    double t = 0;
    for (auto _ : state) {
        wxStopWatch sw;
        setup_update(frame, false);
        t += sw.TimeInMicro().ToDouble();
    }
    double ms = t / 1000 / (double)std::max<int64_t>(1, state.iterations());
    state.counters["ms_per_sync"] = ms;
    state.counters["tick_share"] = ms / 250;
}
BENCHMARK(BM_SetupPageSyncUnchanged)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!wx_env_start(argv[0])) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (bsp_top) bsp_top->Destroy();
    sgn_end();
    wx_env_stop();
    benchmark::Shutdown();
    return 0;
}
