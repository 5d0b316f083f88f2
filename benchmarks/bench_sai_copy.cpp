// Copy and paste for an outside AI beside python3 splitting and joining the same text: taking the
// program out of a 1 MB answer (a numbered block between prose) and composing the text for a
// 100,000-line program with its line numbers. "to_py" is ours over python's; at most 3 is the target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "studio/studio_ai_copy.h"

namespace {

std::string bench_sai_program(int lines, bool numbered)
{
    std::string text;
    char line[80];
    for (int i = 0; i < lines; i++) {
        int n = numbered ? snprintf(line, sizeof line, "%4d | G1 X%.3f Y%.3f F1200\n", i + 1, (i % 500) * 0.2, (i / 500) * 0.5)
                         : snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", (i % 500) * 0.2, (i / 500) * 0.5);
        text.append(line, (size_t)n);
    }
    return text;
}

// Seconds python3 takes for `body` (which reads `t`, the file's text) on average.
double bench_sai_python(const std::string &text, const char *body)
{
    std::string in = "/tmp/kr5-bench-sai-" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f) return NAN;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string cmd = std::string("/usr/bin/python3 -c \"import sys,time; t=open(sys.argv[1]).read(); n=10; t0=time.perf_counter()\n"
                                  "for _ in range(n): ") + body + "\nprint((time.perf_counter()-t0)/n)\" '" + in + "'";
    FILE *p = popen(cmd.c_str(), "r");
    double py = NAN;
    if (p) {
        if (fscanf(p, "%lf", &py) != 1) py = NAN;
        pclose(p);
    }
    remove(in.c_str());
    return py;
}

void BM_SaiExtract(benchmark::State &state)
{
    std::string answer = "Here is the corrected program:\n```gcode\n" + bench_sai_program(32000, true) + "```\nI changed the feeds.\n";
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        char *p = sai_extract_program(answer.c_str());
        benchmark::DoNotOptimize(p);
        free(p);
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / (double)state.iterations();
    state.counters["bytes"] = (double)answer.size();
    state.counters["to_py"] = ours / bench_sai_python(answer, "s='\\n'.join(l.split('| ',1)[-1] for l in t.splitlines())+'\\n'");
}
BENCHMARK(BM_SaiExtract)->Unit(benchmark::kMillisecond);

void BM_SaiContext(benchmark::State &state)
{
    std::string program = bench_sai_program(100000, false);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        char *t = sai_context("bench.nc", program.c_str(), nullptr);
        benchmark::DoNotOptimize(t);
        free(t);
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / (double)state.iterations();
    state.counters["to_py"] = ours / bench_sai_python(program, "s=''.join('%4d | %s\\n' % (i+1, l) for i, l in enumerate(t.splitlines()))");
}
BENCHMARK(BM_SaiContext)->Unit(benchmark::kMillisecond);

}  // namespace
