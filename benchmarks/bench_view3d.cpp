// One frame of the 3D view's window on a private X server (Mesa's software OpenGL): the built-in
// machine with a cut workpiece of 1000 x 1000 cells, a 500,000-point trail and the overlay,
// beside the 16.7 ms of a 60 Hz frame. Warm-up frames build the tiles and upload everything;
// the timed frames draw and read the picture back.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/utils.h>

#include "bench_report.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "stock_grid.h"
#include "ui/bridge.h"
#include "view/overlay.h"
#include "view/scene.h"
#include "view/view_port.h"
#include "widgets/studio_port.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

// Milliseconds in a 60 Hz frame (about 16.67), used as the divisor of every frame_share counter.
const double FRAME_MS = 1000.0 / 60;
const char *argv0 = "kr5_bench_view3d";

// Returns an empty string when the name is not built in, so the caller's loader reports the
// failure itself.
std::string builtin(const char *name)
{
    const builtin_file *f = builtin_find(name);
    return f ? std::string(f->begin, f->end) : std::string();
}

// Lays n points on a circle of radius 0.03 in the plane y = 0.06, 0.001 rad apart, all grey. For
// 500,000 points that is 500 rad, about 80 turns. Count equals capacity, and the whole range is
// marked dirty so the first render uploads every point.
void fill_trail(trail_t *tr, int n)
{
    tr->pos = (float *)malloc((size_t)n * 3 * sizeof(float));
    tr->col = (float *)malloc((size_t)n * 3 * sizeof(float));
    for (int i = 0; i < n; i++) {
        double a = i * 0.001;
        tr->pos[3 * i] = (float)(0.03 * cos(a)), tr->pos[3 * i + 1] = 0.06f, tr->pos[3 * i + 2] = (float)(0.03 * sin(a));
        tr->col[3 * i] = tr->col[3 * i + 1] = tr->col[3 * i + 2] = 0.4f;
    }
    tr->count = tr->capacity = n;
    tr->dirty_first = 0, tr->dirty_last = n - 1;
}

void BM_View3DFrame(benchmark::State &state)
{
    // Without a display, the benchmark is skipped rather than failed.
    if (!wx_env_start(argv0)) {
        state.SkipWithError("no X server");
        return;
    }
    i18n_init("en", false);
    tokens_set(true);
    scene_t s = {};
    char err[300];
    std::string glb = builtin("/out/web/kr5.glb"), archive = builtin("/twin/machine/kr5.machine.json");
    if (!scene_load(&s, glb.data(), glb.size(), archive.c_str(), err, sizeof err)) {
        state.SkipWithError(err);
        return;
    }
    wxFrame *top = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(1300, 850));
    wxPanel *panel = new wxPanel(top);
    View3D *v = view3d_create(panel, nullptr, &s, nullptr);
    view3d_window(v)->SetSize(1280, 800);
    top->Show();
    // Waits at most 400 × 5 ms = 2 s for the window to appear, yielding so that show events get
    // handled. If it never appears, the view3d_ok check below decides.
    for (int i = 0; i < 400 && !view3d_window(v)->IsShownOnScreen(); i++) {
        wxYield();
        wxMilliSleep(5);
    }
    view3d *m = view3d_model(v);
    if (!view3d_ok(v) || !m) {
        state.SkipWithError("no 3D view");
        return;
    }
    // The grid is 1000 × 1000 cells of 0.1 mm. Cells within 300 cells of the centre are pocketed,
    // with depth 5 + 0.1 × (i mod 50), from 5 up to 9.9, so the round pocket has ramped steps.
    StockGrid g(1000, 1000, 0.1, 20);
    for (int j = 0; j < 1000; j++)
        for (int i = 0; i < 1000; i++)
            if (hypot(i - 500.0, j - 500.0) < 300) g.pocket(i, j, i + 1, j + 1, 5 + (float)(i % 50) * 0.1f);
    // The grid goes in through the incoming copy and is then applied, the same way a bridge update
    // reaches the model.
    bridge_stock_copy(&m->incoming, &g.c);
    stock_apply(m);
    fill_trail(&m->trail, 500000);
    m->show_trail = true;
    v3d_glides(m, false);
    v3d_preset(m, 0);
    // Five untimed frames build the tiles and upload the mesh and trail before timing starts.
    for (int i = 0; i < 5; i++) view3d_render(v, true);
    double total = 0;
    for (auto _ : state) {
        // Re-marking only the last 100 points dirty makes each timed frame upload a small tail, as
        // a growing trail would, rather than all 500,000.
        m->trail.dirty_first = m->trail.count - 100, m->trail.dirty_last = m->trail.count - 1;
        double t0 = plat_now();
        view3d_render(v, true);
        double ms = (plat_now() - t0) * 1000.0;
        total += ms;
        // The manual time is in seconds, while total is summed in milliseconds.
        state.SetIterationTime(ms / 1000);
    }
    double ms = state.iterations() ? total / (double)state.iterations() : 0;
    state.counters["ms_per_frame"] = ms;
    state.counters["fps"] = ms > 0 ? 1000.0 / ms : 0;
    state.counters["frame_share"] = ms / FRAME_MS;
    view3d_delete(v);
    top->Destroy();
    scene_free(&s);
    wx_env_stop();
}
BENCHMARK(BM_View3DFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The overlay alone, built without OpenGL, in Japanese, with the CAM sections all due: views bar,
// rotation warning, nest legend and picture, replay, colour legend, set-up turn, computing box.
void BM_OverlayFrameJa(benchmark::State &state)
{
    if (!wx_env_start(argv0)) {
        state.SkipWithError("no X server");
        return;
    }
    i18n_init("ja", false);
    i18n_select("ja");
    tokens_set(true);
    scene_t s = {};
    // Indices 0, 5, 10 and 15 are the diagonal of a 4 × 4 matrix, so the root transform is the
    // identity.
    s.root[0] = s.root[5] = s.root[10] = s.root[15] = 1;
    view3d *m = v3d_new(&s);
    if (!m || !overlay_setup(1.0)) {
        state.SkipWithError("no overlay");
        return;
    }
    // Static, so the capture-less lambda below can return its address and stay convertible to a
    // plain hook.
    static bridge_state_t snap;
    snap.ctl.wcs_rot = 12.5;
    snap.to_end = 1;
    studio_hook.state = [] { return (const bridge_state_t *)&snap; };
    studio_hook.cmd_checked = [](unsigned id) { return id == 98 || id == 99; };
    view_hook.workspace = [](StudioFrame *) { return 1; };
    std::vector<float> pts;
    std::vector<uint8_t> kinds(50, 2);
    std::vector<int32_t> lines(50);
    std::vector<float> times(50);
    // Fifty points 0.002 apart along x, each on its own line number, with times 2 apart.
    for (int i = 0; i < 50; i++) pts.insert(pts.end(), {i * 0.002f, 0, 0}), lines[i] = i + 1, times[i] = i * 2.0f;
    spath_t path = {};
    path.count = 50, path.pts = pts.data(), path.kinds = kinds.data(), path.lines = lines.data();
    path.times = times.data();
    v3d_path_show(m, &path);
    v3d_trail_mode(m, 4);
    std::vector<std::array<double, 2>> np;
    std::vector<int32_t> first, count;
    std::vector<scm_nest3d_copy_t> copies;
    // Forty copies on a grid 8 wide and 5 high with 30 spacing. Each loop has 32 points on a
    // circle of radius 10 around (x + 12, y + 12). 32 × 0.196 ≈ 6.27 rad is just under a full
    // turn.
    for (int i = 0; i < 40; i++) {
        double x = (i % 8) * 30.0, y = (i / 8) * 30.0;
        first.push_back((int32_t)np.size()), count.push_back(32);
        for (int j = 0; j < 32; j++) np.push_back({x + 12 + 10 * cos(j * 0.196), y + 12 + 10 * sin(j * 0.196)});
        copies.push_back({i % 4, i + 1, x + 12, y + 12, i, 1, 0, 0});
    }
    scm_nest3d_t L = {};
    L.part = 2, L.plate[2] = 250, L.plate[3] = 160, L.margin = 5;
    L.n_copies = 40, L.copies = copies.data();
    L.n_loops = 40, L.loop_start = first.data(), L.loop_len = count.data();
    // The two-double arrays are viewed as the plain double[2] rows that the nest record expects.
    L.n_points = (int32_t)np.size(), L.points = reinterpret_cast<double(*)[2]>(np.data());
    overlay_nest.shown = 1, overlay_nest.nest = &L, overlay_nest.line_count = 5;
    for (int k = 0; k < 5; k++) snprintf(overlay_nest.lines[k], 160, "部品 %d", k);
    snprintf(overlay_nest.gap_text, sizeof overlay_nest.gap_text, "配置 40 / 40");
    overlay_turn.shown = 1, overlay_turn.axis_to[2] = 50;
    snprintf(overlay_turn.letter, sizeof overlay_turn.letter, "X");
    snprintf(overlay_turn.texts[0], 200, "段取り 2");
    ov.replay_playing = 1;
    // Five untimed passes warm the overlay's caches before timing starts.
    for (int i = 0; i < 5; i++) overlay_frame(nullptr, m, 1280, 800, 1), overlay_render(nullptr);
    double total = 0;
    for (auto _ : state) {
        double t0 = plat_now();
        overlay_frame(nullptr, m, 1280, 800, 1);
        overlay_render(nullptr);
        double us = (plat_now() - t0) * 1e6;
        total += us;
        state.SetIterationTime(us / 1e6);
    }
    double us = state.iterations() ? total / (double)state.iterations() : 0;
    state.counters["us_per_frame"] = us;
    // Converts microseconds to milliseconds before dividing by the frame length.
    state.counters["frame_share"] = us / 1000 / FRAME_MS;
    // Resets the global overlay sections and hooks so that later benchmarks in the same process do
    // not inherit them.
    overlay_nest = ov_nest_t{};
    overlay_turn = ov_turn_t{};
    studio_hook = studio_port{};
    view_hook = view_port{};
    overlay_shutdown();
    v3d_free(m);
    wx_env_stop();
}
BENCHMARK(BM_OverlayFrameJa)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace

// Both benchmarks start and stop the wx environment themselves, so main only hands over to the
// shared runner.
int main(int argc, char **argv) { return bench_peak::run(argc, argv); }
