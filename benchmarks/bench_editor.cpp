// The program editor's model on a 200,000-line program in a real (hidden) Scintilla control on a
// private X server: the time margin rewritten after a full profile, one insertion's shift of the
// line map, and the colouring of one screen, each as a share of a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/stc/stc.h>

#include "bench_report.h"
#include "prog/progstore.h"
#include "studio_edit/studio_edit.h"
#include "ui/bridge.h"
#include "wx_env.h"

namespace {

constexpr int lines = 200000;
wxStyledTextCtrl *editor;

long to_editor(void *, unsigned m, unsigned long w, long l) { return (long)editor->SendMsg((int)m, w, l); }

void set_up(void)
{
    if (editor) return;
    static char root[] = "/tmp/kr5-bench-editor-XXXXXX";
    progstore_set_root(mkdtemp(root));
    auto *frame = new wxFrame(nullptr, wxID_ANY, "editor", wxDefaultPosition, wxSize(900, 700));
    editor = new wxStyledTextCtrl(frame, wxID_ANY, wxPoint(0, 0), wxSize(900, 700));
    sed_hooks_t h{};
    h.sci_editor = to_editor;
    sed_init(&h);
    std::string text;
    char line[96];
    for (int i = 1; i <= lines; i++) {
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z-1.000 F1200 (pass %d)\n", i * 0.013, i * 0.007, i / 500);
        text += line;
    }
    sed_program(1, 7, "bench.nc", text.c_str());
}

// The editing is one thread's work that never waits, so its processor time is its time.
double thread_us(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// The share of a 16.7 ms frame, in per cent, that one operation takes.
void frame_share(benchmark::State &state, double spent_us, int per_iteration)
{
    double us = spent_us / (double)(state.iterations() * per_iteration);
    state.counters["us"] = us;
    state.counters["frame_pct"] = 100 * us / 16700;
}

// Every line's time changes between the two profiles, so each call rewrites the whole margin.
void BM_MarginsAfterFullProfile(benchmark::State &state)
{
    set_up();
    std::vector<bridge_pline_t> a(lines + 1), b(lines + 1);
    for (int i = 1; i <= lines; i++) {
        a[i].t = 0.01f * (float)(i % 900 + 1);
        b[i].t = a[i].t + 0.5f;
        b[i].limit = (uint8_t)(i % 7 == 0);
    }
    bridge_profile_t p{};
    p.prog = 7;
    p.running = 1;
    p.max_line = lines;
    bool flip = false;
    double spent = 0;
    for (auto _ : state) {
        p.lines = (flip = !flip) ? a.data() : b.data();
        double t0 = thread_us();
        sed_profile(&p);
        spent += thread_us() - t0;
    }
    frame_share(state, spent, 1);
}
BENCHMARK(BM_MarginsAfterFullProfile)->Unit(benchmark::kMillisecond);

// One inserted line near the top, then its deletion: two shifts per iteration.
void BM_LineMapShift(benchmark::State &state)
{
    set_up();
    long pos = editor->PositionFromLine(100);
    double spent = 0;
    for (auto _ : state) {
        double t0 = thread_us();
        sed_test_modified(pos, 1);
        sed_test_modified(pos, -1);
        spent += thread_us() - t0;
    }
    frame_share(state, spent, 2);
}
BENCHMARK(BM_LineMapShift)->Unit(benchmark::kMicrosecond);

// One screen of lines in the middle of the program, styled afresh each time.
void BM_ColourOneScreen(benchmark::State &state)
{
    set_up();
    int screen = editor->LinesOnScreen() > 0 ? editor->LinesOnScreen() : 40;
    long start = editor->PositionFromLine(lines / 2), end = editor->PositionFromLine(lines / 2 + screen);
    double spent = 0;
    for (auto _ : state) {
        double t0 = thread_us();
        editor->StartStyling(start);
        sed_test_style(0, end);
        spent += thread_us() - t0;
    }
    state.counters["lines"] = screen;
    frame_share(state, spent, 1);
}
BENCHMARK(BM_ColourOneScreen)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
