// The view's per-frame work beside the 16.7 ms of a 60 Hz frame: draining path samples into the
// tool-tip trail 512 at a time (merges, halving at the limit, recolours), rebuilding the
// costliest tool mesh (an 8-flute cutter with a shank: 160 columns), rebuilding the whole
// workpiece display of the hardware view size, carving it 512 tool tips at a time with the tile
// rebuilds that causes, and rebuilding the path lists of a million-point preview with many
// rapids and a ghost behind it. The display's smoothing is read once a process: run again with
// FERROWVALE_R5_OFF=1 for the figures without it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/plat.h"
#include "stock/stock.h"
#include "stock_grid.h"
#include "view/carve.h"
#include "view/scene.h"
#include "view/stock_tiles.h"
#include "view/tool_mesh.h"
#include "view/trail.h"
#include "view/view3d.h"
#include "view/vmesh.h"

namespace {

const double FRAME_MS = 1000.0 / 60;
const int BATCH = 512;

// Straight runs of eight samples (they merge), corners between them, force that creeps up and
// now and then jumps (the force scale grows: a recolour), a new line tag every 1,000 samples.
std::vector<pb_sample_t> varied_samples(int n)
{
    std::vector<pb_sample_t> v((size_t)n);
    double x = 0, y = 0, dir = 0;
    for (int i = 0; i < n; i++) {
        if (i % 8 == 0) dir += 1.3;
        x += 0.05 * cos(dir), y += 0.05 * sin(dir);
        float force = 5 + (float)(i / 8 % 7);
        if (i % 250000 == 0) force = 20 + i / 10000.0f;
        v[(size_t)i] = pb_sample_t{i * 0.001, x, y, -1.0, 800, force, 8, 0.5f, (3 << 21) | (i / 1000)};
    }
    return v;
}

void BM_TrailDrain(benchmark::State &state)
{
    // The limit is read once a process: a lower one makes the trail halve several times here.
    setenv("FERROWVALE_TRAIL_MAX", "500000", 0);
    const int n = 2000000;
    std::vector<pb_sample_t> samples = varied_samples(n);
    scene_t s = {};
    trail_t tr = {};
    double batch_s = 0, worst_s = 0;
    long batches = 0, recolours = 0;
    for (auto _ : state) {
        trail_clear(&tr);
        tr.mode = TRAIL_FORCE;
        double t_all = 0;
        for (int at = 0; at < n; at += BATCH) {
            double t0 = plat_now();
            for (int i = at; i < at + BATCH && i < n; i++) trail_add(&tr, &s, &samples[(size_t)i]);
            if (tr.recolor) trail_recolor(&tr), recolours++;
            double dt = plat_now() - t0;
            t_all += dt, worst_s = fmax(worst_s, dt), batches++;
        }
        batch_s += t_all;
        state.SetIterationTime(t_all);
        benchmark::DoNotOptimize(tr.count);
    }
    trail_free(&tr);
    double mean_ms = batches ? batch_s * 1000 / batches : 0;
    state.counters["ms_per_batch"] = mean_ms;
    state.counters["frame_share"] = mean_ms / FRAME_MS;
    state.counters["worst_batch_ms"] = worst_s * 1000;
    state.counters["recolours"] = (double)recolours / (double)state.iterations();
}
BENCHMARK(BM_TrailDrain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ToolMesh(benchmark::State &state)
{
    stock_tool_t tool = {};
    char err[300];
    if (!stock_parse_tool("flat 12 n8 s16 l30", &tool, err, sizeof err)) {
        state.SkipWithError(err);
        return;
    }
    scene_t s = {};
    s.tool_length = 15.5, s.tool_tip = 0.1f;
    vmesh_t mesh = {}, blur = {};
    double total = 0;
    for (auto _ : state) {
        double t0 = plat_now();
        scene_tool_mesh(&mesh, &blur, &s, &tool, 0);
        double dt = plat_now() - t0;
        total += dt;
        state.SetIterationTime(dt);
    }
    double ms = state.iterations() ? total * 1000 / (double)state.iterations() : 0;
    state.counters["ms_per_build"] = ms;
    state.counters["frame_share"] = ms / FRAME_MS;
    state.counters["vertices"] = mesh.n_vertices + blur.n_vertices;
    vmesh_free(&mesh);
    vmesh_free(&blur);
}
BENCHMARK(BM_ToolMesh)->Unit(benchmark::kMillisecond)->UseManualTime();

// The hardware view size, 800 x 533 cells of 0.25 mm, with a stepped pocket and a round one.
StockGrid pocketed_grid(void)
{
    StockGrid g(800, 533, 0.25, 20);
    for (int j = 0; j < g.c.ny; j++)
        for (int i = 0; i < g.c.nx; i++) {
            double u = g.c.u0 + (i + 0.5) * g.c.cell, v = g.c.v0 + (j + 0.5) * g.c.cell;
            if (fabs(u + 40) < 45 && fabs(v) < 40) g.pocket(i, j, i + 1, j + 1, fabs(u + 40) < 25 ? 8 : 14);
            if (hypot(u - 55, v - 10) < 30) g.pocket(i, j, i + 1, j + 1, 5);
        }
    return g;
}

double smoothing_label(void)
{
    char buf[16];
    return plat_getenv("FERROWVALE_R5_OFF", buf, sizeof buf) && buf[0] == '1' ? 0 : 1;
}

void BM_StockTilesBuild(benchmark::State &state)
{
    StockGrid g = pocketed_grid();
    scene_t s = {};
    stock_tiles_t t = {};
    double total = 0;
    int built = stock_tiles_build(&t, &s, &g.c, 0, 0);   // the meshes' arrays reach their size
    for (auto _ : state) {
        stock_tiles_all(&t);
        double t0 = plat_now();
        built = stock_tiles_build(&t, &s, &g.c, 0, 0);
        double dt = plat_now() - t0;
        total += dt;
        state.SetIterationTime(dt);
    }
    double ms = state.iterations() ? total * 1000 / (double)state.iterations() : 0;
    state.counters["ms_per_build"] = ms;
    state.counters["frame_share"] = ms / FRAME_MS;
    state.counters["tiles"] = built;
    state.counters["triangles"] = (double)stock_tiles_triangles(&t);
    state.counters["smoothing"] = smoothing_label();
    stock_tiles_free(&t);
}
BENCHMARK(BM_StockTilesBuild)->Unit(benchmark::kMillisecond)->UseManualTime();

// Tool tips 0.02 mm apart: a zig-zag pocket 2 mm deep at 3 mm stepover (kinds 0 and 1), or
// two overlapping T-slot passes under the top (kind 6), carved 512 at a time with the rebuilds.
void BM_CarveBatch(benchmark::State &state)
{
    int kind = (int)state.range(0);
    stock_tool_t tool = {};
    char err[300];
    const char *spec = kind == 0 ? "flat 6 n2" : kind == 1 ? "ball 6 n2" : "tslot 10 2 d4";
    if (!stock_parse_tool(spec, &tool, err, sizeof err)) {
        state.SkipWithError(err);
        return;
    }
    std::vector<double> tips;
    auto line = [&](double x0, double y0, double x1, double y1, double z) {
        int n = (int)(hypot(x1 - x0, y1 - y0) / 0.02);
        for (int k = 0; k <= n; k++)
            tips.insert(tips.end(), {x0 + (x1 - x0) * k / n, y0 + (y1 - y0) * k / n, z});
    };
    if (kind < 2) {
        for (int r = 0; r < 12; r++) {
            double y = -18 + 3 * r;
            line(r % 2 ? 40 : -40, y, r % 2 ? -40 : 40, y, 18);
            line(r % 2 ? -40 : 40, y, r % 2 ? -40 : 40, y + 3, 18);
        }
    } else {
        for (int r = 0; r < 6; r++) line(-80, -30 + 10 * r, 80, -30 + 10 * r, 10), line(80, -29 + 10 * r, -80, -29 + 10 * r, 11);
    }
    scene_t s = {};
    double total = 0;
    long batches = 0, rebuilt = 0;
    for (auto _ : state) {
        StockGrid g(800, 533, 0.25, 20);
        stock_tiles_t t = {};
        carve_t cv = {};
        carve_reset(&cv);
        stock_tiles_build(&t, &s, &g.c, 0, 0);
        double t_all = 0;
        size_t n = tips.size() / 3;
        for (size_t at = 0; at < n; at += BATCH) {
            double t0 = plat_now();
            for (size_t i = at; i < at + BATCH && i < n; i++)
                carve_point(&cv, &g.c, &t, &tool, 1, 0, (double)i, &tips[3 * i], 1);
            carve_flush(&cv, &g.c, &t);
            rebuilt += stock_tiles_build(&t, &s, &g.c, 0, 0);
            t_all += plat_now() - t0;
            batches++;
        }
        total += t_all;
        state.SetIterationTime(t_all);
        stock_tiles_free(&t);
    }
    double ms = batches ? total * 1000 / batches : 0;
    state.counters["ms_per_batch"] = ms;
    state.counters["frame_share"] = ms / FRAME_MS;
    state.counters["tiles_per_batch"] = batches ? (double)rebuilt / batches : 0;
    state.counters["smoothing"] = smoothing_label();
}
BENCHMARK(BM_CarveBatch)->Arg(0)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

namespace {

// A pocket of zigzag feeds in layers; every 20th move is a 40 mm rapid (dashed into 8 pieces).
void BM_PathRebuild(benchmark::State &state)
{
    const int n = 1000000;
    std::vector<float> pts((size_t)n * 3);
    std::vector<uint8_t> kinds((size_t)n);
    std::vector<int32_t> lines((size_t)n);
    for (int i = 0; i < n; i++) {
        bool rapid = i % 20 == 0;
        pts[3 * (size_t)i] = (float)(i % 2 ? 40 : 0);
        pts[3 * (size_t)i + 1] = (float)(i % 400) * 0.1f;
        pts[3 * (size_t)i + 2] = (float)(-(i / 400) * 0.05);
        kinds[(size_t)i] = i == 0 ? 0 : rapid ? 1 : 2;
        lines[(size_t)i] = 1 + i / 4;
    }
    scene_t s = {};
    s.x_centre = 100, s.y_centre = 75, s.z_bottom = -80, s.table_top = 59;
    view3d *v = v3d_new(&s);
    if (!v) {
        state.SkipWithError("out of memory");
        return;
    }
    spath_t p = {};
    p.count = n, p.pts = pts.data(), p.kinds = kinds.data(), p.lines = lines.data();
    v3d_path_show(v, &p);
    v3d_path_ghost(v, pts.data(), kinds.data(), n / 10);
    v3d_path_layer(v, 1000, 2000);
    double total_s = 0;
    for (auto _ : state) {
        double t0 = plat_now();
        path_rebuild(v);
        double dt = plat_now() - t0;
        total_s += dt;
        state.SetIterationTime(dt);
    }
    int32_t points = 0;
    v3d_path_points(v, &points);
    double ms = total_s * 1000 / (double)state.iterations();
    state.counters["ms_per_rebuild"] = ms;
    state.counters["frame_share"] = ms / FRAME_MS;
    state.counters["line_points"] = points;
    v3d_free(v);
}
BENCHMARK(BM_PathRebuild)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
