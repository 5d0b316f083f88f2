// A repaint storm of drawn-widget text: 2,000 short Latin and CJK texts in 12 colours and 3
// sizes, each chosen with set_font and painted with text_in or text_wrap, on a private X
// server. Reports µs per text and the share of a 16.7 ms frame that one widget's worth
// (200 texts) takes.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"
#include "bench_report.h"
#include "wx_env.h"

// Painting is one thread's work that never waits, so its processor time is its time on an idle
// machine; on a busy one it is still the painting's own.
static double thread_us(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void BM_RepaintStorm(benchmark::State &state)
{
    static const char *const texts[] = {
        "Spindle", "Feed 1200 mm/min", "Workpiece", "Run time 12:04", "Tool T3 6 mm end mill",
        "主轴", "进给 1200 mm/min", "工件", "刀具 T3", "加工时间 12:04", "プログラム", "原点復帰",
    };
    const double sizes[] = {9.5, 10, 12};
    std::vector<wxColour> colours;
    for (int i = 0; i < 12; i++) colours.push_back(wxColour(20 * i, 255 - 20 * i, 128));
    std::vector<wxString> shown;
    for (const char *t : texts) shown.push_back(U(t));

    wxBitmap bitmap(400, 300, 24);
    wxMemoryDC dc(bitmap);
    wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
    double spent = 0;
    for (auto _ : state) {
        double t0 = thread_us();
        for (int i = 0; i < 2000; i++) {
            set_font(gc, ui_font(nullptr, sizes[i % 3], false), colours[i % 12]);
            const wxString &t = shown[i % shown.size()];
            if (i % 4 == 3) text_wrap(gc, t, 4, 4, 60, 2, true);
            else text_in(gc, t, 4, 4 + (i % 20) * 14, 120, 14, i % 3 - 1);
        }
        spent += thread_us() - t0;
    }
    delete gc;
    double us = spent / (double)(state.iterations() * 2000);
    state.counters["us_per_text"] = us;
    state.counters["frame_share_200"] = 200 * us / 16700;
}
BENCHMARK(BM_RepaintStorm)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
