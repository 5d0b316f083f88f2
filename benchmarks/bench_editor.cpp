// The program editor's model on a 200,000-line program in a real (hidden) Scintilla control on a
// private X server: the time margin rewritten after a full profile, one insertion's shift of the
// line map, and the colouring of one screen, each as a share of a 16.7 ms frame; replacing every
// occurrence of one letter against Scintilla's own loop; and on a 50,000-line program the marks
// and annotations of 2,000 check findings and the comparison with a version of 300 changes.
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
wxStyledTextCtrl *editor, *compare;

long to_editor(void *, unsigned m, unsigned long w, long l) { return (long)editor->SendMsg((int)m, w, l); }
long to_compare(void *, unsigned m, unsigned long w, long l) { return (long)compare->SendMsg((int)m, w, l); }

void set_up(void)
{
    if (editor) return;
    static char root[] = "/tmp/kr5-bench-editor-XXXXXX";
    progstore_set_root(mkdtemp(root));
    auto *frame = new wxFrame(nullptr, wxID_ANY, "editor", wxDefaultPosition, wxSize(900, 700));
    editor = new wxStyledTextCtrl(frame, wxID_ANY, wxPoint(0, 0), wxSize(900, 700));
    compare = new wxStyledTextCtrl(frame, wxID_ANY, wxPoint(0, 0), wxSize(900, 700));
    sed_hooks_t h{};
    h.sci_editor = to_editor;
    h.sci_compare = to_compare;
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

// Scintilla's own replace loop, as a caller would drive it without the model.
int direct_replace_all(const char *text, const char *with)
{
    int count = 0;
    editor->SetSearchFlags(0);
    editor->BeginUndoAction();
    for (long pos = 0;;) {
        editor->SetTargetRange(pos, editor->GetLength());
        if (editor->SearchInTarget(text) < 0) break;
        editor->ReplaceTarget(with);
        pos = editor->GetTargetEnd();
        count++;
    }
    editor->EndUndoAction();
    return count;
}

// Each line holds one Z: the model turns them into W, the direct loop turns them back.
void BM_ReplaceAllOneLetter(benchmark::State &state)
{
    set_up();
    double ours = 0, direct = 0;
    int replaced = 0;
    for (auto _ : state) {
        double t0 = thread_us();
        replaced = sed_replace("Z", "W", true);
        double t1 = thread_us();
        direct_replace_all("W", "Z");
        double t2 = thread_us();
        editor->EmptyUndoBuffer();
        ours += t1 - t0, direct += t2 - t1;
    }
    state.counters["replaced"] = replaced;
    state.counters["ms"] = ours / 1000 / (double)state.iterations();
    state.counters["ratio"] = direct > 0 ? ours / direct : 0;
}
BENCHMARK(BM_ReplaceAllOneLetter)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int check_lines = 50000;

std::string check_text(bool changed)
{
    std::string t;
    char line[96];
    for (int i = 1; i <= check_lines; i++) {
        bool alter = changed && i % (check_lines / 300) == 7;
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z-1.000 F%d\n", i * 0.013, i * 0.007, alter ? 900 + i % 5 : 1200);
        t += line;
    }
    return t;
}

// The editor holds the 50,000-line program; its older version has 300 scattered changed lines. (With
// lines added or removed as well, the store's diff answers so long a text with one block.)
void set_up_check(void)
{
    set_up();
    static bool done;
    if (done) return;
    done = true;
    char path[700], err[200];
    bool same;
    progstore_save("check.nc", check_text(true).c_str(), "user", "bench", 0, nullptr, &same, path, sizeof path, err,
                   sizeof err);
    sed_take_version("check.nc", check_text(false).c_str(), 0);
    sed_test_compare(0);
}

void BM_LintTwoThousandFindings(benchmark::State &state)
{
    set_up_check();
    std::vector<lint_finding_t> found(2000);
    for (int i = 0; i < 2000; i++) {
        lint_finding_t &f = found[(size_t)i];
        f.line = 1 + (i * 7919) % check_lines;
        f.level = "EWN"[i % 3];
        snprintf(f.rule, sizeof f.rule, "S%02d", i % 12);
        snprintf(f.text, sizeof f.text, "Feed %d is above the machine's limit on this line", i);
        if (i % 4 == 0) snprintf(f.fix, sizeof f.fix, "G1 F1000\nG1 X%d", i);
        f.mark = (uint8_t)"bar"[i % 3];
    }
    sed_timer(1);
    lint_report_t r{};
    r.request = sed_test_request();
    r.count = 2000;
    r.findings = found.data();
    double spent = 0;
    for (auto _ : state) {
        double t0 = thread_us();
        sed_lint(&r);
        spent += thread_us() - t0;
    }
    frame_share(state, spent, 1);
}
BENCHMARK(BM_LintTwoThousandFindings)->Unit(benchmark::kMillisecond);

void BM_CompareThreeHundredChanges(benchmark::State &state)
{
    set_up_check();
    std::string text = check_text(false);
    double spent = 0;
    for (auto _ : state) {
        double t0 = thread_us();
        sed_test_compare_diff(text.c_str());
        spent += thread_us() - t0;
    }
    state.counters["hunks"] = sed_test_hunks();
    frame_share(state, spent, 1);
}
BENCHMARK(BM_CompareThreeHundredChanges)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
