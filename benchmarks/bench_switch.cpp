// One paint of the machine switcher's list with 30 listed machines, each of them but the current
// one read from its own ui.json on the way (nothing is cached between paints), on a private X
// server. Reports µs per paint as a share of a 16.7 ms frame (target below 25 %).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/dcmemory.h>
#include <wx/frame.h>

#include "bench_report.h"
#include "foundation/plat.h"
#include "pages/machines.h"
#include "session/machines.h"
#include "widgets/tokens.h"
#include "wx_env.h"

static std::string bsw_dir;

// A state folder with a registry of 32 machines, each with a ui.json naming a workspace.
static void bsw_registry(void)
{
    if (!bsw_dir.empty()) return;
    char t[] = "/tmp/kr5-bench-switch-XXXXXX";
    bsw_dir = mkdtemp(t) ? t : "/tmp";
    std::string state = bsw_dir + "/state";
    plat_mkdir(state.c_str());
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    std::string text = R"({"current":"default","machines":[{"id":"default","name":"KR-5 · Bench","model":"KR-5"})";
    for (int i = 1; i < MACH_MAX; i++)
        text += ",{\"id\":\"m" + std::to_string(i) + "\",\"name\":\"Workshop mill " + std::to_string(i) +
                "\",\"model\":\"KR-5\"}";
    text += "]}\n";
    plat_write_file((state + "/machines.json").c_str(), text.data(), text.size(), nullptr);
    mach_init("KR-5");
    for (int i = 0; i < mach_count(); i++) {
        char path[1200];
        if (!mach_ui_file(mach_at(i)->id, path, sizeof path)) continue;
        char line[200];
        int n = snprintf(line, sizeof line,
                         "{\"workspace\":%d,\"folded\":false,\"dock\":[0,2,0,1,3,4],\"panes\":{\"right\":360}}\n", i % 6);
        plat_write_file(path, line, (size_t)n, nullptr);
    }
}

static void BM_SwitchListPaint(benchmark::State &state)
{
    bsw_registry();
    tokens_set(false);
    auto *top = new wxFrame(nullptr, wxID_ANY, "switch", wxDefaultPosition, wxSize(500, 900));
    auto *list = new SwitchList(top, nullptr);
    list->Rows();
    wxSize size(SWITCH_W, switch_list_height((int)list->rows.size(), 0));
    list->SetSize(size);
    top->Show();
    settle();
    wxBitmap bmp(size.x, size.y, 24);
    double spent = 0;
    {
        wxMemoryDC dc(bmp);
        for (auto _ : state) {
            double t0 = plat_now();
            list->Render(dc, size);
            spent += plat_now() - t0;
        }
    }
    double us = spent * 1e6 / static_cast<double>(state.iterations());
    state.counters["us_per_paint"] = us;
    state.counters["frame_share"] = us / 16700;
    state.counters["rows"] = static_cast<double>(list->rows.size());
    top->Destroy();
    settle();
}
BENCHMARK(BM_SwitchListPaint)->Unit(benchmark::kMicrosecond)->Iterations(200);

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    if (!bsw_dir.empty()) (void)!system(("rm -rf '" + bsw_dir + "'").c_str());
    return status;
}
