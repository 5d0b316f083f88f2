// The Google Benchmark programs' console table with a peak_MiB column on every row.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <vector>

#include "bench_peak.h"

namespace bench_peak {

// The console table with a peak_MiB column on every row.
class Reporter : public benchmark::ConsoleReporter {
public:
    explicit Reporter(OutputOptions o) : ConsoleReporter(o) {}
    bool ReportContext(const Context &c) override
    {
        reset_high_water();
        return ConsoleReporter::ReportContext(c);
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        double peak = high_water_mib();
        std::vector<Run> with = runs;
        if (peak >= 0)
            for (Run &r : with) r.counters["peak_MiB"] = benchmark::Counter(peak);
        ConsoleReporter::ReportRuns(with);
        reset_high_water();
    }
};

// Colours only on a terminal.
inline benchmark::ConsoleReporter::OutputOptions console_options()
{
    return isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None;
}

// A benchmark program's main: its benchmarks with the peak column.
inline int run(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter(console_options());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_peak
