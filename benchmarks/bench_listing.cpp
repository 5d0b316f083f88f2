// The program listing on a 200,000-line program in a real Scintilla control on a private X
// server: loading the program, and the per-tick pair of moving the current line and taking a
// running profile with one more timed line, each as a share of the window's 250 ms tick.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include <wx/frame.h>

#include "bench_report.h"
#include "editor/listing.h"
#include "ui/bridge.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

constexpr int lines = 200000;
constexpr double tick_ms = 250;
wxStyledTextCtrl *listing;
std::string program;

double thread_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void set_up(void)
{
    if (listing) return;
    tokens_set(false);
    sizes_set(false);
    auto *frame = new wxFrame(nullptr, wxID_ANY, "listing", wxDefaultPosition, wxSize(900, 700));
    listing = listing_create(frame);
    char line[96];
    for (int i = 1; i <= lines; i++) {
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z-1.000 F1200 (pass %d)\n", i * 0.013, i * 0.007, i / 500);
        program += line;
    }
}

void tick_share(benchmark::State &state, double spent_ms)
{
    double per = spent_ms / (double)state.iterations();
    state.counters["ms"] = per;
    state.counters["tick_pct"] = 100 * per / tick_ms;
}

void BM_ListingProgram(benchmark::State &state)
{
    set_up();
    double spent = 0;
    for (auto _ : state) {
        double t0 = thread_ms();
        listing_program(listing, program.c_str());
        spent += thread_ms() - t0;
    }
    tick_share(state, spent);
}
BENCHMARK(BM_ListingProgram)->Unit(benchmark::kMillisecond)->Iterations(3);

// The run goes on by one line a tick and its profile grows by that line.
void BM_ListingTick(benchmark::State &state)
{
    set_up();
    listing_program(listing, program.c_str());
    std::vector<bridge_pline_t> rows((size_t)lines + 1);
    bridge_profile_t p = {};
    p.running = 1;
    p.lines = rows.data();
    int at = 1;
    double spent = 0;
    for (auto _ : state) {
        rows[(size_t)at].t = 0.1f + (float)(at % 7) * 0.05f;
        p.max_line = at;
        double t0 = thread_ms();
        listing_line(listing, at, false);
        listing_profile(listing, &p);
        spent += thread_ms() - t0;
        at = at % (lines - 1) + 1;
    }
    tick_share(state, spent);
}
BENCHMARK(BM_ListingTick)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (!wx_env_start(argv[0])) return 1;
    int status = bench_peak::run(argc, argv);
    wx_env_stop();
    return status;
}
