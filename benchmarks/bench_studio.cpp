// The studio model's intake beside the window's 33 ms publish period: sm_update per snapshot
// during a run of a 100,000-line program, the executing line moving on at every snapshot (the
// distance to go reads each line once); and taking a 500,000-line program into the model's
// line-by-line record, beside `wc -l` on the same file (its user and system CPU time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "studio/studio.h"

namespace {

const double PUBLISH_MS = 33.0;

std::string program_text(int lines)
{
    std::string text;
    text.reserve((size_t)lines * 28);
    char line[80];
    for (int i = 0; i < lines; i++) {
        if (i % 500 == 0) snprintf(line, sizeof line, "(layer %d)\nG0 X0 Y%.3f\n", i / 500, (i / 500) * 0.5);
        else snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", (i % 500) * 0.2, (i / 500) * 0.5);
        text += line;
    }
    return text;
}

bridge_state_t running_state(void)
{
    bridge_state_t s = {};
    s.mains = s.mcu = 1;
    snprintf(s.state, sizeof s.state, "Run");
    s.homed = 7;
    s.factor = 1;
    s.speed = 1;
    for (int i = 0; i < 3; i++) s.ctl.ov[i] = 100;
    s.ctl.sp = 1;
    s.ctl.s = 12000;
    s.ctl.modal.motion = 1;
    s.ctl.modal.feed = 1200;
    s.feed = 1200;
    s.job.running = 1;
    snprintf(s.job.name, sizeof s.job.name, "bench.nc");
    s.job.plan_s = 4000;
    s.cut.active = s.cut.cutting = 1;
    s.cut.force = 80;
    s.cut.power = 300;
    s.cut.margin = 0.6;
    return s;
}

// The mean of one sm_update over whole runs, and its share of the publish period in per cent.
void BM_SmUpdatePublishShare(benchmark::State &state)
{
    std::string text = program_text(100000);
    sm_program("bench.nc", text.c_str());
    bridge_state_t s = running_state();
    s.job.lines = 100000;
    double total = 0;
    long updates = 0;
    for (auto _ : state) {
        for (int line = 1; line <= 100000; line += 40) {
            s.job.line = line;
            s.t += 0.033;
            s.wpos[0] = (line % 500) * 0.2;
            auto a = std::chrono::steady_clock::now();
            sm_update(&s);
            total += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
            updates++;
        }
    }
    double ms = total / (double)updates * 1000;
    state.counters["ms_per_update"] = ms;
    state.counters["publish_share_pct"] = ms / PUBLISH_MS * 100;
}
BENCHMARK(BM_SmUpdatePublishShare)->Unit(benchmark::kMillisecond)->Iterations(2);

struct temp_file {
    std::string path;
    explicit temp_file(const std::string &bytes)
    {
        char tmpl[] = "/tmp/kr5-bench-studio-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return;
        bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
        close(fd);
        if (ok) path = tmpl;
        else unlink(tmpl);
    }
    ~temp_file()
    {
        if (!path.empty()) unlink(path.c_str());
    }
};

double child_cpu_seconds(const std::string &cmd)
{
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    if (system(cmd.c_str()) != 0) return -1;
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval &a, const timeval &b) {
        return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_usec - a.tv_usec) * 1e-6;
    };
    return secs(before.ru_utime, after.ru_utime) + secs(before.ru_stime, after.ru_stime);
}

void BM_SmProgramBesideWcL(benchmark::State &state)
{
    std::string text = program_text(500000);
    temp_file file(text);
    if (file.path.empty()) return state.SkipWithError("cannot write a temporary file");
    std::string cmd = "wc -l " + file.path + " >/dev/null 2>&1";
    if (child_cpu_seconds(cmd) < 0) return state.SkipWithError("wc did not run");
    double ours = 0, wc = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        sm_program("bench.nc", text.c_str());
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        state.SetIterationTime(t);
        ours += t;
        wc += child_cpu_seconds(cmd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["wc_l_ms"] = wc / (double)state.iterations() * 1000;
    state.counters["times_wc_l"] = wc > 0 ? ours / wc : 0;
}
BENCHMARK(BM_SmProgramBesideWcL)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
