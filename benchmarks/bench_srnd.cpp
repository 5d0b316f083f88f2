// Drawing one frame of the built-in machine on Mesa's software OpenGL (offscreen through EGL):
// a cut workpiece of 1000 x 1000 cells and a 500,000-point trail, beside the 16.7 ms of a 60 Hz
// frame. The first frame uploads everything; the timed frames upload only what changed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/builtin.h"
#include "foundation/plat.h"
#include "gl_env.h"
#include "stock_grid.h"
#include "view/scene.h"
#include "view/srnd.h"
#include "view/stock_tiles.h"
#include "view/trail.h"
#include "view/view3d.h"

namespace {

const double FRAME_MS = 1000.0 / 60;

std::string builtin(const char *name)
{
    const builtin_file *f = builtin_find(name);
    return f ? std::string(f->begin, f->end) : std::string();
}

void BM_SrndDraw(benchmark::State &state)
{
    if (!gl_env_start(1280, 800)) {
        state.SkipWithError("no OpenGL 4.1 core context");
        return;
    }
    scene_t s = {};
    char err[300];
    std::string glb = builtin("/out/web/kr5.glb"), archive = builtin("/twin/machine/kr5.machine.json");
    if (!scene_load(&s, glb.data(), glb.size(), archive.c_str(), err, sizeof err)) {
        state.SkipWithError(err);
        return;
    }
    StockGrid g(1000, 1000, 0.1, 20);
    for (int j = 0; j < 1000; j++)
        for (int i = 0; i < 1000; i++)
            if (hypot(i - 500.0, j - 500.0) < 300) g.pocket(i, j, i + 1, j + 1, 5 + (float)(i % 50) * 0.1f);
    stock_tiles_t tiles = {};
    stock_tiles_build(&tiles, &s, &g.c, 0, 0);
    std::vector<float> pos(500000 * 3), col(500000 * 3, 0.4f);
    for (int i = 0; i < 500000; i++) {
        double a = i * 0.001;
        pos[3 * i] = (float)(0.03 * cos(a)), pos[3 * i + 1] = 0.06f, pos[3 * i + 2] = (float)(0.03 * sin(a));
    }
    trail_t tr = {};
    tr.pos = pos.data(), tr.col = col.data(), tr.count = tr.capacity = 500000;
    tr.dirty_first = 0, tr.dirty_last = tr.count - 1;
    view3d *v = v3d_new(&s);
    v3d_preset(v, 0);
    srnd_t *r = srnd_create(nullptr, &s, 1280, 800, err, sizeof err);
    if (!r) {
        state.SkipWithError(err);
        return;
    }
    srnd_frame_t f;
    v3d_frame(v, &f, false);
    f.trail = &tr;
    f.show_trail = true;
    f.tiles = tiles.mesh;
    f.n_tiles = tiles.across * tiles.down;
    f.read_back = true;   // waits for the picture, so the time is the whole frame's
    srnd_draw(r, &f);
    double total = 0;
    for (auto _ : state) {
        tr.dirty_first = tr.count - 100, tr.dirty_last = tr.count - 1;   // a few new points
        double ms = srnd_draw(r, &f);
        total += ms;
        state.SetIterationTime(ms / 1000);
    }
    double ms = state.iterations() ? total / (double)state.iterations() : 0;
    state.counters["ms_per_frame"] = ms;
    state.counters["frame_share"] = ms / FRAME_MS;
    state.counters["tile_triangles"] = srnd_stock_triangles(r);
    srnd_destroy(r);
    v3d_free(v);
    stock_tiles_free(&tiles);
    scene_free(&s);
    gl_env_stop();
}
BENCHMARK(BM_SrndDraw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
