// Speed of cutting: the pocket of scenarios/bench-cut.nc fed straight to the workpiece (no
// firmware) in 1 ms physics steps at F1200, on a 100 x 100 x 20 mm block at 0.1 mm cells.
// Reports the cells the row sweep visited per wall second, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "foundation/pool.h"
#include "sim/sim.h"
#include "stock/stock_cut.h"

namespace {

// The pocket's tool path in the blank's frame (centre of the top at (0, 0, 20)).
std::vector<std::array<double, 3>> pocket_path(void)
{
    std::vector<std::array<double, 3>> p;
    std::vector<double> ys;
    for (double y = -27; y < 27 - 1e-9; y += 2.4) ys.push_back(y);
    ys.push_back(27);
    for (int d = 1; d <= 5; d++) {
        double z = 20 - d, x = -27;
        p.push_back({-27, -27, 25});
        p.push_back({-27, -27, z});
        for (size_t k = 0; k < ys.size(); k++) {
            if (k) p.push_back({x, ys[k], z});
            x = x < 0 ? 27 : -27;
            p.push_back({x, ys[k], z});
        }
        p.push_back({-x, 27, z});
        p.push_back({-x, -27, z});
        p.push_back({x, -27, z});
        p.push_back({x, 27, z});
        p.push_back({x, 27, 25});
    }
    return p;
}

// The pocket's 100 x 100 x 20 mm block, with the pocket's cutter in the spindle.
static setup_spec_t pocket_blank(void)
{
    setup_spec_t blank = {};
    blank.kind = STOCK_KIND_BLOCK;
    blank.size[0] = blank.size[1] = 100, blank.size[2] = 20;
    char msg[200];
    stock_set_tool("flat 6 n2", msg, sizeof msg);
    return blank;
}

void BM_CutPocket(benchmark::State &state)
{
    int threads = (int)state.range(0);
    if (threads > 1) pool_set_threads(threads);
    pool_alone(threads == 1);
    auto path = pocket_path();
    setup_spec_t blank = pocket_blank();
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[200];
    uint64_t visited = 0;
    for (auto _ : state) {
        if (!stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1)) {
            state.SkipWithError(msg);
            return;
        }
        uint64_t before = sweep_cells_visited();
        const double step = 0.02;   // mm per 1 ms at 20 mm/s
        for (size_t k = 0; k + 1 < path.size(); k++) {
            const auto &a = path[k], &b = path[k + 1];
            double len = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                                   (b[2] - a[2]) * (b[2] - a[2]));
            int n = (int)std::ceil(len / step);
            for (int s = 0; s < n; s++) {
                double p[3], q[3];
                for (int c = 0; c < 3; c++)
                    p[c] = a[c] + (b[c] - a[c]) * s / n, q[c] = a[c] + (b[c] - a[c]) * (s + 1) / n;
                stock_move(p, q, sim.now, sim.now + SIM_MS);
                sim.now += SIM_MS;
            }
        }
        stock_flush();
        visited += sweep_cells_visited() - before;
        stock_remove();
    }
    pool_alone(false);
    state.counters["cells"] = benchmark::Counter((double)visited, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CutPocket)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace

namespace {

// A fine region of 25,000,000 cells (50 x 50 mm at 0.01 mm) on a 60 x 60 x 20 mm block, cut by
// one chunk running diagonally across it 1 mm deep with a 6 mm flat end mill. Reports the fine
// cells of the chunk's window per wall second, on 1 and 8 threads; the tops must be the same.
void BM_FineRegion(benchmark::State &state)
{
    static uint64_t tops_one;   // the tops' FNV-1a of the run on one thread
    int threads = (int)state.range(0);
    if (threads > 1) pool_set_threads(threads);
    pool_alone(threads == 1);
    setup_spec_t blank = {};
    blank.kind = STOCK_KIND_BLOCK;
    blank.size[0] = blank.size[1] = 60, blank.size[2] = 20;
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[400];
    stock_set_tool("flat 6 n2", msg, sizeof msg);
    if (!stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1)) return state.SkipWithError(msg);
    const double pts[2][3] = {{-25, -25, 19}, {25, 25, 19}};
    double cells = 0, reach = stock_tool.radius + stock_tool_env();
    uint64_t hash = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!stock_refine_set("bench", msg, sizeof msg, -25, 25, -25, 25, 0.01)) return state.SkipWithError(msg);
        stock_fine_t *f = &fines[0];
        state.ResumeTiming();
        fine_cut(f, pts, 2, reach, -25, 25, -25, 25);
        cells += (double)f->nx * f->ny;
        state.PauseTiming();
        hash = 0xcbf29ce484222325ULL;
        const unsigned char *b = (const unsigned char *)f->top;
        for (size_t k = 0; k < (size_t)f->nx * f->ny * sizeof(float); k++) hash = (hash ^ b[k]) * 0x100000001b3ULL;
        state.ResumeTiming();
    }
    stock_remove();
    pool_alone(false);
    if (threads == 1) tops_one = hash;
    else if (tops_one && hash != tops_one) state.SkipWithError("the tops differ from the run on one thread");
    state.counters["fine_cells"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FineRegion)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}   // namespace

namespace {

// The browser view's share while the pocket is cut: every 1/30 s of virtual time the view grid
// is refreshed and the changed blocks encoded as the "stock" message, JSON and binary, over the
// first 60 s of the cut. Reports
// how many such refreshes one wall second holds, over the 30 a second the browser asks for (at
// least 1 leaves the twin time to cut in real time).
void BM_ViewRefreshWhileCutting(benchmark::State &state)
{
    pool_alone(true);
    auto path = pocket_path();
    setup_spec_t blank = pocket_blank();
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[200];
    static std::vector<char> json(1 << 20);
    static std::vector<uint8_t> bin(1 << 20);
    double encode_s = 0;
    long refreshes = 0;
    for (auto _ : state) {
        if (!stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1)) return state.SkipWithError(msg);
        double wall = 0;
        int steps = 0;
        for (size_t k = 0; k + 1 < path.size() && steps < 60000; k++) {
            const auto &a = path[k], &b = path[k + 1];
            double len = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                                   (b[2] - a[2]) * (b[2] - a[2]));
            int n = (int)std::ceil(len / 0.02);
            for (int s = 0; s < n; s++) {
                double p[3], q[3];
                for (int c = 0; c < 3; c++)
                    p[c] = a[c] + (b[c] - a[c]) * s / n, q[c] = a[c] + (b[c] - a[c]) * (s + 1) / n;
                stock_move(p, q, sim.now, sim.now + SIM_MS);
                sim.now += SIM_MS;
                if (++steps % 33) continue;
                auto t0 = std::chrono::steady_clock::now();
                size_t jl, bl;
                while (stock_ui_encode(json.data(), json.size(), &jl, bin.data(), bin.size(), &bl, false)) {
                    if (!stock_ui_dirty(false)) break;
                }
                wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                refreshes++;
            }
        }
        stock_remove();
        state.SetIterationTime(wall);
        encode_s += wall;
    }
    pool_alone(false);
    state.counters["refreshes_per_s_over_30"] = encode_s > 0 ? refreshes / encode_s / 30 : 0;
}
BENCHMARK(BM_ViewRefreshWhileCutting)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}   // namespace
