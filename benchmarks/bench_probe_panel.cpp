// The probe panel's refresh on a private X server: an unforced `probe_panel_sync` while no model
// moved, as the main frame's tick runs it while the zero card shows. Reports ms per refresh and
// the share of the 250 ms tick; target: at most 1 % of the tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stopwatch.h>

#include "pages/probe_panel.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static wxFrame *bpp_top;
static wxWindow *bpp_panel;

// No tool host here: a dry run the model starts ends at once as a refusal.
static bool bpp_call(ai_session *, const char *name, const json_node *, jb_buf *, ai_progress_fn, const void *,
                     std::atomic<int> *, char *err, size_t size)
{
    snprintf(err, size, "%s: no tool host in the benchmark", name);
    return false;
}

static void BM_ProbePanelSyncUnchanged(benchmark::State &state)
{
    if (!bpp_top) {
        static const sgn_host_t host = {nullptr, nullptr, nullptr, bpp_call};
        sm_init("KR-5", true);
        sgn_init(&host);
        tokens_set(false);
        bpp_top = new wxFrame(nullptr, wxID_ANY, "probe", wxDefaultPosition, wxSize(480, 900));
        auto *holder = new wxPanel(bpp_top);
        auto *sizer = new wxBoxSizer(wxVERTICAL);
        bpp_panel = probe_panel_new(holder, nullptr, {});
        sizer->Add(bpp_panel, 1, wxEXPAND);
        holder->SetSizer(sizer);
        bpp_top->Show();
        for (int i = 0; i < 400 && !bpp_panel->IsShownOnScreen(); i++) {
            wxYield();
            wxMilliSleep(5);
        }
        for (int i = 0; i < 50; i++) {
            wxYield();
            sgn_poll();
            probe_panel_sync(bpp_panel, true);
        }
    }
    if (!bpp_panel->IsShownOnScreen()) {
        state.SkipWithError("the panel never showed, so its refresh would stop at once");
        return;
    }
    probe_panel_sync(bpp_panel, false);
    double t = 0;
    for (auto _ : state) {
        wxStopWatch sw;
        probe_panel_sync(bpp_panel, false);
        t += sw.TimeInMicro().ToDouble();
    }
    double ms = t / 1000 / (double)std::max<int64_t>(1, state.iterations());
    state.counters["ms_per_sync"] = ms;
    state.counters["tick_share"] = ms / 250;
}
BENCHMARK(BM_ProbePanelSyncUnchanged)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!wx_env_start(argv[0])) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (bpp_top) bpp_top->Destroy();
    sgn_end();
    wx_env_stop();
    benchmark::Shutdown();
    return 0;
}
