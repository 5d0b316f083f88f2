// Speed of the setup sheet's program scan: a program at the preview's 2,000,000-point cap (full
// circles of 3600 segments) with 64 listed operations, against the preview alone on the same
// lines ("ratio", target at most 1.5).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cam/cam_gen.h"
#include "inspect/ssheet.h"
#include "prog/gprev.h"

namespace {

std::string bss_program()
{
    // The first move ends at X20000 Y0, so each G2 with I-20000 J0 returns to its start as a full
    // circle. At 3600 segments each, 556 circles give 2,001,600 points, just over the preview's
    // cap.
    std::string s = "G1 X20000 Y0 F100000\n";
    for (int i = 0; i < 556; i++) s += "G2 X20000 Y0 I-20000 J0\n";
    return s;
}

void bss_ops(gen_info_t *ops)
{
    *ops = gen_info_t{};
    for (int i = 0; i < 64; i++) {
        gen_feat_t &o = ops->feats[i];
        o.tool_no = i % 8 + 1;
        o.first_line = 2 + i * 8;
        o.last_line = o.first_line + 7;
    }
    ops->feat_count = 64;
}

// The preview alone over the same lines, seconds.
double bss_preview_seconds(const std::string &program)
{
    std::string copy = program;
    std::vector<const char *> lines;
    std::vector<int32_t> numbers;
    size_t at = 0;
    while (at < copy.size()) {
        size_t nl = copy.find('\n', at);
        if (nl == std::string::npos) nl = copy.size();
        // Each newline becomes a terminator, so every pointer in lines reads exactly one line; the
        // line numbers are 1-based.
        copy[nl] = 0;
        lines.push_back(copy.c_str() + at);
        numbers.push_back((int32_t)lines.size());
        at = nl + 1;
    }
    gprev_ctx ctx = {};
    ctx.plane = 17;
    for (int a = 0; a < 3; a++) ctx.rapid[a] = ssheet_rapid_builtin[a], ctx.accel[a] = ssheet_accel_builtin[a];
    // The clock covers only the build and the free, not the splitting above.
    auto t0 = std::chrono::steady_clock::now();
    gprev_t p = {};
    gprev_build(&p, lines.data(), numbers.data(), (int32_t)lines.size(), &ctx);
    gprev_free(&p);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SsheetScan(benchmark::State &state)
{
    std::string program = bss_program();
    gen_info_t ops;
    bss_ops(&ops);
    // The preview is timed once, before the loop, and every scan is compared against that single
    // time.
    double preview = bss_preview_seconds(program), scan_s = 0;
    int runs = 0;
    // The array has one slot for each of the 64 listed operations.
    double times[64];
    for (auto _ : state) {
        ssheet_scan_t scan = {};
        scan.times = times;
        auto t0 = std::chrono::steady_clock::now();
        prog_scan(program.c_str(), &ops, nullptr, nullptr, &scan);
        scan_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        runs++;
        benchmark::DoNotOptimize(scan.total);
    }
    // The mean scan over the preview: for example, 3 scans totalling 0.9 s against a 0.25 s
    // preview give 0.3 / 0.25 = 1.2.
    state.counters["ratio"] = runs && preview > 0 ? scan_s / runs / preview : 0;
}
BENCHMARK(BM_SsheetScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}   // namespace
