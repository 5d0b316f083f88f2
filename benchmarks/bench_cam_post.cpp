// The G-code writer on a 1,000,000-move record of feeds and arcs (0.05 to 2 mm) beside the program
// lint's byte reader on the same text: MB of G-code per second each, and "x_lint", the writer's
// speed over the reader's (the target is at least 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cam/cam_post.h"
#include "cam/cam_tp.h"
#include "prog/gprev_lint.h"

namespace cam_post_bench {

// Moves wandering over a 100 mm field: every fourth an arc, lengths 0.05 to 2 mm.
void record(cam_tp_t *tp)
{
    cam_tp_init(tp);
    uint64_t s = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return (double)(s >> 11) / 9007199254740992.0;
    };
    cam_tp_rapid(tp, 50, 50, -1);
    double dx = 1, dy = 0;
    for (int i = 1; tp->n < 1000000; i++) {
        double len = 0.05 + 1.95 * next(), turn = next() - 0.5;
        double nx = dx - turn * dy, ny = dy + turn * dx, l = __builtin_sqrt(nx * nx + ny * ny);
        dx = nx / l, dy = ny / l;
        double x = tp->pos[0] + dx * len, y = tp->pos[1] + dy * len;
        if (x < 0 || x > 100 || y < 0 || y > 100) dx = -dx, dy = -dy, x = tp->pos[0] + dx * len, y = tp->pos[1] + dy * len;
        if (i % 4 == 0) cam_tp_arc(tp, i % 8 == 0, x, y, NAN, (tp->pos[0] + x) / 2 - dy * len, (tp->pos[1] + y) / 2 + dx * len, 1200);
        else cam_tp_feed(tp, x, y, NAN, 800 + 400 * (i % 3));
    }
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CamPostGrbl(benchmark::State &state)
{
    cam_tp_t tp;
    record(&tp);
    double write_s = 0, read_s = 0, bytes = 0;
    for (auto _ : state) {
        cam_line_tag_t *map = nullptr;
        int32_t count = 0;
        auto t0 = std::chrono::steady_clock::now();
        char *text = cam_post_grbl(&tp, &map, &count);
        write_s += seconds(t0);
        if (!text) {
            state.SkipWithError("the writer gave no program");
            break;
        }
        static gprev_finding found[16];
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(gprev_lint_bytes(text, found, 16));
        read_s += seconds(t0);
        bytes += (double)strlen(text);
        free(text);
        free(map);
    }
    state.counters["MB_s_write"] = bytes / 1e6 / write_s;
    state.counters["MB_s_lint"] = bytes / 1e6 / read_s;
    state.counters["x_lint"] = read_s / write_s;
    cam_tp_free(&tp);
}
BENCHMARK(BM_CamPostGrbl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace cam_post_bench
