// The studio model's intake beside the window's 33 ms publish period: sm_update per snapshot
// during a run of a 100,000-line program, the executing line moving on at every snapshot (the
// distance to go reads each line once); and taking a 500,000-line program into the model's
// line-by-line record, beside `wc -l` on the same file (its user and system CPU time); the outline
// of a 500,000-line program with 2,000 commented sections beside `grep -c '('` on the same file, and
// an outline rows call with unchanged inputs beside a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "studio/sm_private.h"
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

// A CAM program of 2,000 sections of 250 lines, each with its operation and three layer comments.
std::string sectioned_text(void)
{
    std::string text = "(program zero: the block's top corner)\n";
    text.reserve(500000 * 26);
    char line[80];
    for (int sec = 0; sec < 2000; sec++) {
        snprintf(line, sizeof line, "(pocket %d at X%d Y0, 3 mm deep: 3 layers)\n", sec, sec % 90);
        text += line;
        for (int i = 0; i < 249; i++) {
            if (i % 83 == 0) snprintf(line, sizeof line, "(layer %d at Z=-%d)\n", i / 83 + 1, i / 83 + 1);
            else snprintf(line, sizeof line, "G1 X%.3f Y%.3f F1200\n", (i % 80) * 0.5, sec * 0.1);
            text += line;
        }
    }
    text += "M30\n";
    return text;
}

void BM_OutlineParseBesideGrep(benchmark::State &state)
{
    std::string text = sectioned_text();
    temp_file file(text);
    if (file.path.empty()) return state.SkipWithError("cannot write a temporary file");
    std::string cmd = "grep -c '(' " + file.path + " >/dev/null 2>&1";
    if (child_cpu_seconds(cmd) < 0) return state.SkipWithError("grep did not run");
    sm_program("bench.nc", text.c_str());
    if (sm_outl.section_count < 2000) return state.SkipWithError("the sections were not found");
    double ours = 0, grep = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        outline_parse();
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        state.SetIterationTime(t);
        ours += t;
        grep += child_cpu_seconds(cmd);
    }
    state.counters["lines"] = sm_prog.line_count;
    state.counters["sections"] = sm_outl.section_count;
    state.counters["grep_c_ms"] = grep / (double)state.iterations() * 1000;
    state.counters["times_grep_c"] = grep > 0 ? ours / grep : 0;
}
BENCHMARK(BM_OutlineParseBesideGrep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The rows call every snapshot makes; with its key unchanged it must cost nothing next to a frame.
void BM_OutlineRowsUnchangedFrameShare(benchmark::State &state)
{
    std::string text = sectioned_text();
    sm_program("bench.nc", text.c_str());
    sm_outl.stop_line = 250000;
    outline_rows();
    for (auto _ : state) outline_rows();
    state.counters["frame_share_pct"] =
        benchmark::Counter(16.7e-3 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OutlineRowsUnchangedFrameShare);

}  // namespace
