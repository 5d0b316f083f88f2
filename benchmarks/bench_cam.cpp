// The CAM's own maths beside glibc's (sincos, atan2, exp, log, strtod) on 10^7 arguments each:
// calls per second, and "x_glibc", our time per call over glibc's (the target is at most 3). And
// the distance from a straight move to a 1,000-segment outline of lines and arcs, per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cam/cam_path.h"
#include "foundation/cam_math.h"

namespace cam_bench {

const int kArgs = 4096;          // cycled through, so that the arguments stay in the cache
const long kCalls = 10000000;    // calls per measured side

// Arguments in the ranges the CAM meets: angles of a few turns, coordinates, ratios.
std::vector<double> args(double lo, double hi)
{
    std::vector<double> v(kArgs);
    uint64_t x = 88172645463325252ull;
    for (double &d : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d = lo + (hi - lo) * (double)(x >> 11) / 9007199254740992.0;
    }
    return v;
}

// Seconds per call of f over kCalls calls cycling through the arguments.
template <class F> double per_call(const std::vector<double> &v, F f)
{
    auto t0 = std::chrono::steady_clock::now();
    double sink = 0;
    for (long i = 0; i < kCalls; i++) sink += f(v[(size_t)i & (kArgs - 1)]);
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / (double)kCalls;
}

// The benchmark's loop runs ours; the ratio comes from 10^7 calls of each side.
template <class Ours, class Glibc> void versus(benchmark::State &state, double lo, double hi, Ours ours, Glibc glibc)
{
    const std::vector<double> v = args(lo, hi);
    double ratio = per_call(v, ours) / per_call(v, glibc);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ours(v[i++ & (kArgs - 1)]));
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["x_glibc"] = ratio;
}

void BM_CamSincos(benchmark::State &state)
{
    versus(
        state, -20, 20,
        [](double x) {
            double s, c;
            cam_sincos(&s, &c, x);
            return s + c;
        },
        [](double x) {
            double s, c;
            sincos(x, &s, &c);
            return s + c;
        });
}
BENCHMARK(BM_CamSincos);

void BM_CamAtan2(benchmark::State &state)
{
    versus(
        state, -100, 100, [](double x) { return cam_atan2(x, 37.5 - x); }, [](double x) { return atan2(x, 37.5 - x); });
}
BENCHMARK(BM_CamAtan2);

void BM_CamExp(benchmark::State &state)
{
    versus(state, -50, 50, [](double x) { return cam_exp(x); }, [](double x) { return exp(x); });
}
BENCHMARK(BM_CamExp);

void BM_CamLog(benchmark::State &state)
{
    versus(state, 1e-6, 1e6, [](double x) { return cam_log(x); }, [](double x) { return log(x); });
}
BENCHMARK(BM_CamLog);

void BM_CamStrtod(benchmark::State &state)
{
    // Numbers as drawings and meshes write them, six decimals.
    static std::vector<std::string> texts;
    if (texts.empty()) {
        for (double d : args(-5000, 5000)) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.6f", d);
            texts.push_back(buf);
        }
    }
    std::vector<double> index(kArgs);
    for (int i = 0; i < kArgs; i++) index[(size_t)i] = i;
    auto text = [](double i) { return texts[(size_t)i].c_str(); };
    auto ours = [&](double i) { return cam_strtod(text(i), nullptr); };
    auto glibc = [&](double i) { return strtod(text(i), nullptr); };
    double ratio = per_call(index, ours) / per_call(index, glibc);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ours((double)(i++ & (kArgs - 1))));
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["x_glibc"] = ratio;
}
BENCHMARK(BM_CamStrtod);

// A move inside an outline of 1,000 segments, every other one an arc: the whole outline is
// scanned, as for a move that touches nothing.
void BM_CamLineDist1000(benchmark::State &state)
{
    cam_paths_t set;
    cam_paths_init(&set);
    cam_path_t *p = cam_paths_add(&set);
    for (int i = 0; i < 1000; i++) {
        double a = 2 * M_PI * i / 1000, r = 100 + 5 * sin(7 * a);
        cam_path_add(p, r * cos(a), r * sin(a), i % 2 ? 0.01 : 0);
    }
    p->closed = 1;
    const std::vector<double> v = args(-40, 40);
    size_t i = 0;
    for (auto _ : state) {
        double a[2] = {v[i & (kArgs - 1)], v[(i + 1) & (kArgs - 1)]};
        double b[2] = {v[(i + 2) & (kArgs - 1)], v[(i + 3) & (kArgs - 1)]};
        benchmark::DoNotOptimize(cam_paths_line_dist(&set, a, b));
        i += 4;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    cam_paths_free(&set);
}
BENCHMARK(BM_CamLineDist1000);

}  // namespace cam_bench
