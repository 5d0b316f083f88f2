// Speed of the chatter check on dynamics like the built-in machine's (185 and 230 Hz structure,
// a 2,600 Hz tool): one lobe table on 1 and 8 threads (the blocks should give at least 4x), the
// growth run of each kind and one limit search, and a limit asked cold, again (the table's memo)
// and from the depth cache file, the last two as ratios to the cold call; a semi-discretization
// limit and half a second of milling simulation, in seconds a call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "foundation/pool.h"
#include "stock/chatter_in.h"
#include "stock/chatter_sdm.h"
#include "stock/chatter_sim.h"

namespace {

using namespace chatter;

chatter_model_t machine(void)
{
    chatter_model_t m = {};
    // The built-in archive's with a 6 mm flat end mill 1 mm deep: the bending mode lies apart.
    m.c_x = 2.59e-5, m.c_y = 3e-5, m.fn_x = 185, m.fn_y = 230, m.c_tool = 5e-6, m.fn_tool = 2600;
    m.zeta_s = 0.035, m.zeta_t = m.zeta_b = 0.025;
    m.c_bend = 6.5e-5, m.fn_bend = 19245;
    return m;
}

const double X[2] = {1, 0};

void threads(int n)
{
    if (n > 1) pool_set_threads(n);
    pool_alone(n == 1);
}

void BM_ChatterTable(benchmark::State &state)
{
    threads((int)state.range(0));
    chatter_model_t m = machine();
    static lobe_table_t t;
    for (auto _ : state) {
        build(&t, m, 2, X, M_PI / 2, M_PI, 1, 0.3);
        benchmark::DoNotOptimize(t.lim[700]);
    }
    pool_alone(false);
}
BENCHMARK(BM_ChatterTable)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatterGrowth(benchmark::State &state)
{
    chatter_model_t m = machine();
    int kind = (int)state.range(0);
    for (auto _ : state) benchmark::DoNotOptimize(td_growth(m, 2, X, kind, 1000, 12000, M_PI / 2, M_PI, 1, 0.3));
}
BENCHMARK(BM_ChatterGrowth)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ChatterSearch(benchmark::State &state)
{
    threads(8);
    chatter_model_t m = machine();
    for (auto _ : state) benchmark::DoNotOptimize(td_limit(m, 2, X, 1, 12000, M_PI / 2, M_PI, 0.3, 3000));
}
BENCHMARK(BM_ChatterSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// From no hint (a speed where the lobes give no limit) on the calling thread alone and spread
// over two threads of the pool; from the second search on, the bracket of the one before is tried
// first.
void BM_ChatterSearchBlind(benchmark::State &state)
{
    threads(8);
    chatter_model_t m = machine();
    int spread = (int)state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(td_limit(m, 2, X, 1, 12000, M_PI / 2, M_PI, 0.3, INFINITY, 0, spread));
}
BENCHMARK(BM_ChatterSearchBlind)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

double seconds(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each round a cut not asked before (its own table), deep enough to need the time-domain search.
void BM_ChatterLimit(benchmark::State &state)
{
    threads(8);
    char path[] = "/tmp/kr5-bench-chatter-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || !chatter_disk_open(path)) {
        state.SkipWithError("no depth cache file");
        return;
    }
    close(fd);
    chatter_model_t m = machine();
    double cold = 0, memo = 0, cache = 0;
    int round = 0;
    for (auto _ : state) {
        double pex = 1.6 + 0.05 * (round++ % 30), Kt = 700;
        cut_env_t e;
        cut_env(m, 2, X, &e, M_PI / 2, pex, 0.3);
        double ap = 1.5 * e.table->lim[bin_of(12000)] / Kt / 4;
        chatter_limit_t r;
        double t0 = seconds();
        chatter_limit(&m, 2, X, false, &r, 12000, M_PI / 2, pex, Kt, 0.3, 6000, 24000, ap);
        double t1 = seconds();
        chatter_limit(&m, 2, X, false, &r, 12000, M_PI / 2, pex, Kt, 0.3, 6000, 24000, ap);
        double t2 = seconds();
        e.table->memo_count = 0;
        if (e.hi) e.hi->memo_count = 0;
        chatter_limit(&m, 2, X, false, &r, 12000, M_PI / 2, pex, Kt, 0.3, 6000, 24000, ap);
        double t3 = seconds();
        cold += t1 - t0, memo += t2 - t1, cache += t3 - t2;
        e.table->used = false;   // the next round with this cut starts cold again
        if (e.hi) e.hi->used = false;
    }
    chatter_disk_close();
    unlink(path);
    state.counters["cold_ms"] = 1000 * cold / round;
    state.counters["memo_ratio"] = memo / cold;
    state.counters["cache_ratio"] = cache / cold;
}
BENCHMARK(BM_ChatterLimit)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command line's slower methods: a semi-discretization limit at one speed on the six modes
// (two structure, two holder, two bending) and half a second of the default cut in time.
void BM_ChatterSdmLimit(benchmark::State &state)
{
    chatter_model_t m = machine();
    double total = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        double t0 = seconds();
        benchmark::DoNotOptimize(chatter_sdm_limit(&m, 2, X, 100, 12000, 0, M_PI, 750, 1.0 / 3));
        total += seconds() - t0, calls++;
    }
    state.counters["s_per_call"] = total / (double)calls;
}
BENCHMARK(BM_ChatterSdmLimit)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ChatterSim(benchmark::State &state)
{
    chatter_model_t m = machine();
    static chatter_xy_t xy[2000];
    double total = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        chatter_sim_t r;
        double t0 = seconds();
        chatter_sim(&m, 2, X, xy, 2000, &r, 15000, 0, M_PI, 750, 1.0 / 3, 1, 0.02, 0.5);
        total += seconds() - t0, calls++;
        benchmark::DoNotOptimize(r.scatter);
    }
    state.counters["s_per_call"] = total / (double)calls;
}
BENCHMARK(BM_ChatterSim)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}   // namespace
