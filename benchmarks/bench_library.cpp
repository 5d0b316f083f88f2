// The machines view of the library page on a private X server: a full paint with 64 practice
// machines in the table, the model cards with their picture and the examples' count. Reports ms
// per paint and the share of a 16.7 ms frame; target: at most 25 % of a frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stopwatch.h>

#include "pages/library.h"
#include "pages/pages.h"
#include "studio/studio.h"
#include "widgets/drawn.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static wxFrame *blb_top;
static std::string blb_state;

// The registry's rows as the page builds them, then 64 practice machines, busy and idle in turn.
static void blb_rows(void)
{
    fill(nullptr, true);
    Row r;
    r.kind = 1;
    r.work = wxString::FromUTF8("—");
    for (int i = 0; i < 64; i++) {
        r.id = r.name = wxString::Format("practice-%02d", i);
        r.line = wxString::FromUTF8("Practice · generation 3 · since 09:10");
        r.dot = i % 2 ? 1 : 2;
        r.state = i % 2 ? "Busy" : "Idle";
        r.colour = i % 2 ? tok.good : tok.ink_soft;
        r.where = wxString::FromUTF8(" · Run · Claude 2 min ago");
        r.practice = i;
        lib.rows.push_back(r);
    }
}

static void BM_LibMainDraw(benchmark::State &state)
{
    if (!blb_top) {
        char t[] = "/tmp/kr5-bench-library-XXXXXX";
        blb_state = mkdtemp(t) ? t : "/tmp";
        setenv("FERROWVALE_STATE_DIR", blb_state.c_str(), 1);
        sm_init("KR-5", true);
        tokens_set(false);
        blb_top = new wxFrame(nullptr, wxID_ANY, "library", wxDefaultPosition, wxSize(1280, 1024));
        wxBoxSizer *box = new wxBoxSizer(wxVERTICAL);
        wxWindow *panel = library_create(blb_top, nullptr);
        box->Add(panel, 1, wxEXPAND);
        blb_top->SetSizer(box);
        panel->Hide();
        blb_top->Show();
    }
    blb_rows();
    Drawn *main = dynamic_cast<Drawn *>(page.main);
    if (!main) {
        state.SkipWithError("the machines view is not a drawn column");
        return;
    }
    wxSize size(680, 1024);
    wxBitmap bm(size, 24);
    {
        // the first paint loads the fonts and decodes the picture
        wxMemoryDC dc(bm);
        main->Render(dc, size);
    }
    double t = 0;
    for (auto _ : state) {
        wxStopWatch sw;
        wxMemoryDC dc(bm);
        main->Render(dc, size);
        t += sw.TimeInMicro().ToDouble();
    }
    double ms = t / 1000 / (double)std::max<int64_t>(1, state.iterations());
    state.counters["ms_per_paint"] = ms;
    state.counters["frame_share"] = ms / 16.7;
    state.counters["rows"] = (double)lib.rows.size();
}
BENCHMARK(BM_LibMainDraw)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!wx_env_start(argv[0])) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (blb_top) blb_top->Destroy();
    wx_env_stop();
    benchmark::Shutdown();
    if (!blb_state.empty()) (void)!system(("rm -rf '" + blb_state + "'").c_str());
    return 0;
}
