// Regions and offsets on about 1,000 loops with arcs in 40 character cells (rings, rounded bars and
// dots overlapping within each cell, a stand-in for a line of outline text): cam_region union and
// cam_offset(-0.5), ms per call on 1 thread and per call of throughput on 8 threads at once.
// Usage: kr5_bench_region [LOOPS.json]: also writes the loops flattened at 0.0005 mm, as shapes
// (outer loop, then holes), for benchmarks/bench_region.py to time Shapely on. Prints one JSON
// object.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cam/cam_region.h"

namespace {

struct bench_rg_shape {
    int first, count;   // loops of the set: the outer loop, then its holes
};

void bench_rg_loop(cam_paths_t *set, std::vector<std::array<double, 3>> v)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) abort();
    for (auto &q : v)
        if (!cam_path_add(p, q[0], q[1], q[2])) abort();
    p->closed = 1;
    p->tag = -1;
}

void bench_rg_text(cam_paths_t *set, std::vector<bench_rg_shape> &shapes)
{
    const double b = 0.41421356237309503;   // a quarter turn
    for (int c = 0; c < 40; c++) {
        double x0 = c * 7.0;
        // Twelve rings on a 3 x 4 grid whose neighbours overlap, one rounded bar across them.
        for (int i = 0; i < 12; i++) {
            double cx = x0 + 1.2 + 1.9 * (i % 3) + 0.1 * (c % 3), cy = 1.2 + 2.4 * (i / 3), r = 1.1, h = 0.6;
            shapes.push_back({set->n, 2});
            bench_rg_loop(set, {{cx, cy - r, 1}, {cx, cy + r, 1}});
            bench_rg_loop(set, {{cx, cy - h, -1}, {cx, cy + h, -1}});
        }
        double y = 4.0 + 0.3 * (c % 4), w = 0.4;
        shapes.push_back({set->n, 1});
        bench_rg_loop(set, {{x0 + w, y - w, 0}, {x0 + 6 - w, y - w, b}, {x0 + 6, y, 0}, {x0 + 6, y + 0.2, b},
                            {x0 + 6 - w, y + 0.2 + w, 0}, {x0 + w, y + 0.2 + w, b}, {x0, y + 0.2, 0}, {x0, y, b}});
    }
}

bool bench_rg_write(const char *path, const cam_paths_t &set, const std::vector<bench_rg_shape> &shapes)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    fputc('[', f);
    for (size_t s = 0; s < shapes.size(); s++) {
        fputs(s ? ",[" : "[", f);
        for (int k = 0; k < shapes[s].count; k++) {
            int count = 0;
            double(*pts)[2] = cam_path_points(&set.p[shapes[s].first + k], &count, 0.0005);
            if (!pts) abort();
            fputs(k ? ",[" : "[", f);
            for (int i = 0; i < count; i++) fprintf(f, "%s[%.17g,%.17g]", i ? "," : "", pts[i][0], pts[i][1]);
            fputc(']', f);
            free(pts);
        }
        fputc(']', f);
    }
    fputs("]\n", f);
    bool ok = fflush(f) == 0 && !ferror(f);
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path) == 0;
}

double bench_rg_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One call: union (offset false) or offset by -0.5.
void bench_rg_call(const cam_paths_t *set, bool offset)
{
    cam_paths_t out;
    char err[200];
    int ok = offset ? cam_offset(set, &out, err, sizeof err, -0.5) : cam_region(set, 1, nullptr, 1, 0, &out, err, sizeof err);
    if (!ok || out.n == 0) {
        fprintf(stderr, "kr5_bench_region: %s\n", ok ? "empty result" : err);
        exit(1);
    }
    cam_paths_free(&out);
}

// Milliseconds per call of throughput with `threads` threads each making `calls` calls.
double bench_rg_time(const cam_paths_t *set, bool offset, int threads, int calls)
{
    double t0 = bench_rg_now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([set, offset, calls] {
            for (int i = 0; i < calls; i++) bench_rg_call(set, offset);
        });
    for (auto &th : pool) th.join();
    return (bench_rg_now() - t0) * 1000.0 / (threads * calls);
}

}  // namespace

int main(int argc, char **argv)
{
    cam_paths_t set;
    cam_paths_init(&set);
    std::vector<bench_rg_shape> shapes;
    bench_rg_text(&set, shapes);
    if (argc > 1 && !bench_rg_write(argv[1], set, shapes)) {
        fprintf(stderr, "kr5_bench_region: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("{\"loops\":%d", set.n);
    for (int offset = 0; offset < 2; offset++) {
        bench_rg_call(&set, offset);   // warm up
        // Best of three, as the machine may be shared.
        double one = 1e300, eight = 1e300;
        for (int rep = 0; rep < 3; rep++) {
            one = std::min(one, bench_rg_time(&set, offset, 1, 3));
            eight = std::min(eight, bench_rg_time(&set, offset, 8, 3));
        }
        const char *name = offset ? "offset" : "union";
        printf(",\"%s_ms\":%.4g,\"%s_ms_8_threads\":%.4g,\"%s_scaling\":%.3g", name, one, name, eight, name, one / eight);
    }
    printf("}\n");
    cam_paths_free(&set);
    return 0;
}
