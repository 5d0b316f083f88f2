// Nesting and the medial axis. cam_nest with 16 part kinds x 200 copies of mixed outlines
// (rectangles, discs, L shapes, stars, rings) on a 1,000 x 500 mm plate: seconds per call (target:
// under 20 s on one core). cam_medial_axis on a line of 20 glyph-like outlines (rings, bars and
// dots united, arcs kept): ms per call and its ratio to cam_offset of the same region (target: at
// most 10). Prints one JSON object.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cam/cam_medial_axis.h"
#include "cam/cam_nest.h"
#include "cam/cam_region.h"

namespace {

// Seconds from a steady clock, so the difference of two calls is elapsed wall time that clock
// adjustments cannot stretch.
double bench_nest_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Appends one closed path to `set`, each vertex given as x, y and a third value passed straight to
// cam_path_add, then stores `tag`; any failed add aborts the run instead of timing a partial
// input.
void bench_nest_loop(cam_paths_t *set, const std::vector<std::array<double, 3>> &v, int tag)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) abort();
    for (auto &q : v)
        if (!cam_path_add(p, q[0], q[1], q[2])) abort();
    p->closed = 1;
    p->tag = tag;
}

// Builds part kind `k`: the outline comes from k % 5 and the sizes from k % 5 and k % 3, so the 16
// kinds differ. For example, k = 7 gives a = 34 and b = 17 with outline 2: an L whose foot is 34
// by 8 and whose upright is 8 wide and 27 tall.
void bench_nest_part(cam_paths_t *s, int k)
{
    double a = 20 + 7 * (k % 5), b = 12 + 5 * (k % 3);
    switch (k % 5) {
    case 0: bench_nest_loop(s, {{0, 0, 0}, {a, 0, 0}, {a, b, 0}, {0, b, 0}}, -1); break;
    case 1: bench_nest_loop(s, {{a / 2, 0, 1}, {-a / 2, 0, 1}}, -1); break;
    case 2: bench_nest_loop(s, {{0, 0, 0}, {a, 0, 0}, {a, 8, 0}, {8, 8, 0}, {8, b + 10, 0}, {0, b + 10, 0}}, -1); break;
    case 3: {
        std::vector<std::array<double, 3>> v;
        // Star of 12 vertices every 30 degrees, alternating radius a / 2 and a / 5.
        for (int i = 0; i < 12; i++) {
            double r = i % 2 ? a / 2 : a / 5, ang = M_PI * i / 6;
            v.push_back({r * std::cos(ang), r * std::sin(ang), 0});
        }
        bench_nest_loop(s, v, -1);
        break;
    }
    default:
        // Ring: the outer loop reaches 6 beyond the inner one on each side, and the inner loop has
        // -1 as its third values and tag 0 instead of -1.
        bench_nest_loop(s, {{a / 2 + 6, 0, 1}, {-a / 2 - 6, 0, 1}}, -1);
        bench_nest_loop(s, {{a / 2, 0, -1}, {-a / 2, 0, -1}}, 0);
    }
}

double bench_nest_seconds(int *placed)
{
    // Sized once to 16 and never grown, because `parts` keeps pointers into it that a reallocation
    // would leave dangling.
    std::vector<cam_paths_t> shapes(16);
    std::vector<cam_nest_part_t> parts;
    for (int k = 0; k < 16; k++) {
        cam_paths_init(&shapes[(size_t)k]);
        bench_nest_part(&shapes[(size_t)k], k);
        parts.push_back({&shapes[(size_t)k], 200, 15});
    }
    // Plate 1,000 by 500 as in the header; the other fields are passed as given.
    cam_nest_params_t pr = {0, 0, 1000, 500, 2, 5, 0, 0};
    cam_nest_t r;
    char err[300];
    double t0 = bench_nest_now();
    if (!cam_nest(parts.data(), 16, &pr, &r, err, sizeof err)) {
        fprintf(stderr, "kr5_bench_nest: %s\n", err);
        exit(1);
    }
    // Stopped before any freeing, so only the nesting call is counted.
    double t = bench_nest_now() - t0;
    *placed = r.n;
    cam_nest_free(&r);
    for (cam_paths_t &s : shapes) cam_paths_free(&s);
    return t;
}

// Twenty glyph-like cells: two overlapping rings, a rounded bar and a dot each, united.
void bench_nest_text(cam_paths_t *out)
{
    cam_paths_t raw;
    cam_paths_init(&raw);
    const double q = 0.41421356237309503;
    for (int c = 0; c < 20; c++) {
        // Cells 7 mm apart along x.
        double x = c * 7.0;
        bench_nest_loop(&raw, {{x + 2.2, 0, 1}, {x + 2.2, 4.4, 1}}, -1);
        bench_nest_loop(&raw, {{x + 2.2, 1.2, -1}, {x + 2.2, 3.2, -1}}, -1);
        bench_nest_loop(&raw, {{x + 4, 2, 1}, {x + 4, 6, 1}}, -1);
        bench_nest_loop(&raw, {{x + 4, 3.1, -1}, {x + 4, 4.9, -1}}, -1);
        bench_nest_loop(&raw, {{x + 5.2, 0.5, 0}, {x + 6, 0.5, q}, {x + 6.4, 0.9, 0}, {x + 6.4, 7, q}, {x + 6, 7.4, 0},
                               {x + 5.6, 7.4, q}, {x + 5.2, 7, 0}, {x + 4.8, 0.9, q}}, -1);
        bench_nest_loop(&raw, {{x + 1, 8, 1}, {x + 1, 9, 1}}, -1);
    }
    char err[200];
    // Unites the overlapping loops into `out`, which main frees; on failure the run exits.
    if (!cam_region(&raw, 1, nullptr, 1, 0, out, err, sizeof err)) {
        fprintf(stderr, "kr5_bench_nest: %s\n", err);
        exit(1);
    }
    cam_paths_free(&raw);
}

}  // namespace

int main()
{
    int placed = 0;
    // Nesting is timed once; the medial axis and the offset run `reps` times each on the same
    // region.
    double nest_s = bench_nest_seconds(&placed);
    cam_paths_t text;
    bench_nest_text(&text);
    char err[200];
    const int reps = 10;
    double t0 = bench_nest_now();
    int points = 0;
    for (int i = 0; i < reps; i++) {
        cam_maxis_t m;
        if (!cam_medial_axis(&text, &m, err, sizeof err, 0.002)) {
            fprintf(stderr, "kr5_bench_nest: %s\n", err);
            return 1;
        }
        // Reset on each pass, so the figure printed is the last run's point count.
        points = 0;
        for (int c = 0; c < m.n; c++) points += m.chains[c].n;
        cam_maxis_free(&m);
    }
    // Total seconds times 1000 over 10 runs gives ms per call: for example, 0.5 s in all is 50 ms.
    double axis_ms = (bench_nest_now() - t0) * 1000 / reps;
    t0 = bench_nest_now();
    for (int i = 0; i < reps; i++) {
        cam_paths_t off;
        if (!cam_offset(&text, &off, err, sizeof err, -0.2)) {
            fprintf(stderr, "kr5_bench_nest: %s\n", err);
            return 1;
        }
        cam_paths_free(&off);
    }
    double offset_ms = (bench_nest_now() - t0) * 1000 / reps;
    printf("{\"nest_s\":%.3g,\"nest_placed\":%d,\"axis_ms\":%.4g,\"axis_points\":%d,\"offset_ms\":%.4g,"
           "\"axis_to_offset\":%.3g}\n",
           nest_s, placed, axis_ms, points, offset_ms, axis_ms / offset_ms);
    cam_paths_free(&text);
    return 0;
}
