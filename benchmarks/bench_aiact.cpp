// The AI activity model's rows from a twin host's status of 64 background machines, 16 runs and
// 32 clients, beside a 16.7 ms frame: every changed status the window takes is rebuilt once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "studio/studio_aiact.h"

namespace {

std::string big_status(int round)
{
    char item[400];
    std::string s = "{\"pid\":4242,\"started\":\"2026-01-02T03:04:05.000+00:00\",\"connections\":3,\"idle_s\":1,"
                    "\"idle_exit_s\":1800,\"http_port\":8766,\"pool\":{\"machines\":[";
    for (int i = 0; i < 64; i++) {
        snprintf(item, sizeof item,
                 "%s{\"name\":\"sandbox-%d\",\"kind\":\"%s\",\"generation\":%d,\"status\":\"<Idle|MPos:%d.000,0.000,0.000>\","
                 "\"status_at\":\"2026-01-02T03:04:%02d.000+00:00\",\"busy\":%s,\"last_client\":\"Claude\","
                 "\"last_used\":\"2026-01-02T03:04:05.000+00:00\",\"started\":\"2026-01-02T03:04:05.000+00:00\"}",
                 i ? "," : "", i, i % 8 ? "background" : "hidden copy", i + round, i, i % 60, i % 2 ? "true" : "false");
        s += item;
    }
    s += "],\"runs\":[";
    for (int i = 0; i < 16; i++) {
        snprintf(item, sizeof item,
                 "%s{\"run\":\"r%d\",\"program\":\"part-%d.nc\",\"machine\":\"sandbox-%d\",\"client\":\"Claude\",\"done\":%s,"
                 "\"lines\":%d,\"lines_answered\":%d,\"simulated_s\":%.1f,\"stage\":\"cutting\"}",
                 i ? "," : "", i, i, i, i % 3 ? "true" : "false", 1000 + i, 10 * i + round, 3.5 * i);
        s += item;
    }
    s += "]},\"clients\":[";
    for (int i = 0; i < 32; i++) {
        snprintf(item, sizeof item,
                 "%s{\"client\":\"client %d\",\"version\":\"1.%d\",\"transport\":\"stdio\",\"protocol\":\"2025-06-18\","
                 "\"since\":\"2026-01-02T03:04:05.000+00:00\",\"calls\":%d,\"running\":%d,\"last_tool\":\"program_simulate\","
                 "\"last_call\":\"2026-01-02T03:04:05.000+00:00\"}",
                 i ? "," : "", i, i, i * 3 + round, i % 2);
        s += item;
    }
    return s + "]}";
}

// Two statuses in turn, so that every rebuild changes the tables; the counter is the share of a
// 16.7 ms frame in per cent (the aim: under 2).
void BM_SacRowsMake(benchmark::State &state)
{
    std::string a = big_status(0), b = big_status(1);
    int i = 0;
    for (auto _ : state) {
        sac_rows_from((i++ & 1) ? b.c_str() : a.c_str());
        benchmark::DoNotOptimize(sac_rows(0));
    }
    state.counters["frame_pct"] =
        benchmark::Counter((double)state.iterations() * 16.7e-3 / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sac_end();
}
BENCHMARK(BM_SacRowsMake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
