// The preview interpreter over a generated program of 1,000,000 lines (rapids, feeds and small
// arcs, under 2,000,000 points), in lines and points per second; and the program check of a
// raster of 2,000,000 points cutting 0.2 mm into a workpiece shadow, in points per second; the
// lint rules and the real-time byte scan over 20,000 lines (the window's lint limit), in lines
// per second; comparing two 2,000-line program versions with scattered changes, and planning
// the optimiser with arcs on over 20,000 short moves on circles, in lines per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prog/gprev.h"
#include "prog/gprev_check.h"
#include "prog/gprev_lint.h"
#include "foundation/json.h"
#include "prog/opt_out.h"
#include "prog/progstore_diff.h"

namespace {

// Rows of short feeds over a 100 x 100 mm area, a rapid at each row's start and a quarter arc of
// 1 mm radius every tenth line.
std::string generated_program(int lines)
{
    std::string text;
    text.reserve((size_t)lines * 24);
    char line[64];
    double x = 0, y = 0;
    for (int i = 0; i < lines; i++) {
        if (i % 1000 == 0) {
            x = 0, y = (i / 1000) % 100;
            snprintf(line, sizeof line, "G0 X%.3f Y%.3f\n", x, y);
        } else if (i % 10 == 9) {
            snprintf(line, sizeof line, "G2 X%.3f Y%.3f I1 J0\n", x + 1, y - 1);
            x += 1, y -= 1;
        } else {
            x += 0.1;
            snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", x, y);
        }
        text += line;
    }
    return text;
}

// Cleaned lines in place: each newline ends a line (the generator writes no comments).
void split(std::string &text, std::vector<const char *> &lines)
{
    lines.clear();
    char *p = &text[0];
    while (*p) {
        lines.push_back(p);
        char *nl = strchr(p, '\n');
        if (!nl) break;
        *nl = 0;
        p = nl + 1;
    }
}

gprev_ctx bench_ctx()
{
    gprev_ctx c = {};
    c.plane = 17;
    for (int i = 0; i < 3; i++) c.rapid[i] = 3000, c.accel[i] = 500, c.travel_min[i] = -1000, c.travel_max[i] = 1000;
    c.soft_limits = 1;
    return c;
}

void BM_PreviewBuild(benchmark::State &state)
{
    const std::string program = generated_program(1000000);
    gprev_ctx c = bench_ctx();
    gprev_t p = {};
    std::vector<const char *> lines;
    std::string text;
    int64_t points = 0, count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        text = program;
        state.ResumeTiming();
        split(text, lines);
        gprev_build(&p, lines.data(), nullptr, (int32_t)lines.size(), &c);
        points += p.n;
        count += (int64_t)lines.size();
    }
    state.counters["lines"] = benchmark::Counter((double)count, benchmark::Counter::kIsRate);
    state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
    gprev_free(&p);
}
BENCHMARK(BM_PreviewBuild)->Unit(benchmark::kMillisecond);

void BM_PreviewCheck(benchmark::State &state)
{
    std::string text;
    char line[64];
    for (int i = 0; i < 2000000 - 1; i++) {
        int row = i / 2000, col = i % 2000;
        double x = row % 2 ? 99.95 - col * 0.05 : col * 0.05;
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", x, row * 0.1);
        text += line;
    }
    std::vector<const char *> lines;
    split(text, lines);
    gprev_ctx c = bench_ctx();
    c.mpos[2] = 9.8;
    gprev_t p = {};
    std::vector<const char *> head = {"S10000 M3 F1200"};
    lines.insert(lines.begin(), head.begin(), head.end());
    gprev_build(&p, lines.data(), nullptr, (int32_t)lines.size(), &c);

    gprev_snap *snap = (gprev_snap *)calloc(1, sizeof *snap);
    char msg[200];
    stock_parse_tool("flat 2 n2", &snap->tool, msg, sizeof msg);
    stock_shadow_t &s = snap->shadow;
    s.nx = s.ny = 400;
    s.cell = 0.25;
    s.top = 10;
    std::vector<float> plate((size_t)s.nx * s.ny, 10.0f);
    s.h = (float *)malloc(plate.size() * sizeof(float));
    snap->has_shadow = 1;
    int64_t points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(s.h, plate.data(), plate.size() * sizeof(float));
        p.n_issues = 0;
        state.ResumeTiming();
        gprev_check_snap(&p, &c, snap, nullptr, nullptr, false);
        points += p.n;
    }
    state.counters["points"] = benchmark::Counter((double)points, benchmark::Counter::kIsRate);
    gprev_snap_free(snap);
    gprev_free(&p);
}
BENCHMARK(BM_PreviewCheck)->Unit(benchmark::kMillisecond);

void BM_Lint(benchmark::State &state)
{
    std::string text = generated_program(20000), raw = text;
    std::vector<const char *> lines;
    split(text, lines);
    gprev_ctx c = bench_ctx();
    std::vector<gprev_finding> found(200);
    int64_t count = 0;
    for (auto _ : state) {
        int32_t n = gprev_lint(lines.data(), nullptr, (int32_t)lines.size(), &c, found.data(), 200);
        n += gprev_lint_bytes(raw.c_str(), found.data() + n, 200 - n);
        benchmark::DoNotOptimize(n);
        count += (int64_t)lines.size();
    }
    state.counters["lines"] = benchmark::Counter((double)count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lint)->Unit(benchmark::kMillisecond);

void BM_ProgramDiff(benchmark::State &state)
{
    std::string a = generated_program(2000), b;
    // Every 37th line gets another feed, every 101st is dropped and every 151st gains a neighbour.
    size_t at = 0;
    for (int i = 0; at < a.size(); i++) {
        size_t e = a.find('\n', at);
        std::string line = a.substr(at, e - at + 1);
        at = e + 1;
        if (i % 101 == 50) continue;
        if (i % 37 == 5 && line.find("F1200") != std::string::npos) line.replace(line.find("F1200"), 5, "F1500");
        b += line;
        if (i % 151 == 70) b += "M8\n";
    }
    int64_t count = 0;
    for (auto _ : state) {
        jb_buf jb = {};
        progstore_diff(a.c_str(), b.c_str(), 50, &jb);
        benchmark::DoNotOptimize(jb.len);
        jb_free(&jb);
        count += 2000;
    }
    state.counters["lines"] = benchmark::Counter((double)count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProgramDiff)->Unit(benchmark::kMillisecond);

void BM_OptPlanArcs(benchmark::State &state)
{
    // Circles of 10 mm radius in steps of 2 degrees, side by side.
    std::string text = "G21 G90 G94 G17\nG0 X10 Y0 Z0\nG1 X10 Y0 F600\n";
    char line[80];
    for (int i = 0; i < 20000; i++) {
        int circle = i / 170, k = i % 170 + 1;
        double cx = 30.0 * circle;
        snprintf(line, sizeof line, "G1 X%.4f Y%.4f\n", cx + 10 * cos(k * M_PI / 90), 10 * sin(k * M_PI / 90));
        text += line;
        if (k == 170) {
            snprintf(line, sizeof line, "G0 X%.4f Y0\n", cx + 40);
            text += line;
            snprintf(line, sizeof line, "G1 X%.4f Y0\n", cx + 40);
            text += line;
        }
    }
    opt_goals_t g;
    opt_defaults(&g);
    g.arcs = true;
    char err[256];
    json_node *profile = json_parse("{\"per_line\":[]}", err, sizeof err);
    int64_t count = 0;
    for (auto _ : state) {
        opt_result_t r = {};
        bool ok = opt_plan(text.c_str(), profile, &g, nullptr, 0, &r, err, sizeof err);
        benchmark::DoNotOptimize(ok);
        if (!ok || r.arcs == 0) state.SkipWithError("no arcs planned");
        opt_result_free(&r);
        count += 20000;
    }
    json_free(profile);
    state.counters["lines"] = benchmark::Counter((double)count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OptPlanArcs)->Unit(benchmark::kMillisecond);

} // namespace
