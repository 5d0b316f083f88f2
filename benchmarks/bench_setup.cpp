// The set-up model beside the pointer and the tick: a body drag's move with its ghost and
// handle rebuilds against an 8.3 ms pointer-event interval (budget 10 %), and an unforced
// ss_update with an unchanged snapshot against the 250 ms tick (budget 0.1 %), and the probing
// panel's spr_update and the inspection card's sin_update the same way (budget 0.05 % each).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "stock/setup.h"
#include "studio/sgn.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_probe.h"
#include "studio_setup/studio_setup_int.h"
#include "view/scene.h"

namespace {

scene_t bench_ss_scene;

bool bench_ss_ready(void)
{
    static bool ok = [] {
        const builtin_file *glb = builtin_find("/out/web/kr5.glb"), *arch = builtin_find("/twin/machine/kr5.machine.json");
        if (!glb || !arch) return false;
        std::string archive(arch->begin, arch->end);
        json_node *root = json_parse(archive.c_str(), nullptr, 0);
        if (!root) return false;
        setup_load(root);
        json_free(root);
        char err[300];
        if (!scene_load(&bench_ss_scene, glb->begin, (size_t)(glb->end - glb->begin), archive.c_str(), err, sizeof err))
            return false;
        ss_init(&bench_ss_scene);
        return true;
    }();
    return ok;
}

// A camera over the draft's centre, as the arranging tests place it.
ss_camera_t bench_ss_camera(void)
{
    ss_camera_t cam = {};
    cam.scene = &bench_ss_scene;
    cam.fov = 30, cam.width = 1000, cam.height = 800, cam.scale = 1;
    double t[3] = {su.draft.at[0], su.draft.at[1], su.build.bottom + su.draft.size[2]};
    double e[3] = {t[0] + 40, t[1] - 150, t[2] + 350};
    for (int k = 0; k < 2; k++) {
        const double *mm = k ? e : t;
        float p[3], off[SCENE_GROUPS * 3];
        scene_tip_on_table(&bench_ss_scene, mm, p);
        scene_offsets(&bench_ss_scene, cam.pos, off);
        float *out = k ? cam.eye : cam.target;
        for (int r = 0; r < 3; r++) {
            double q[3] = {p[0] + off[3 * SCENE_Y_TABLE], p[1] + off[3 * SCENE_Y_TABLE + 1],
                           p[2] + off[3 * SCENE_Y_TABLE + 2]};
            const float *m = bench_ss_scene.root;
            out[r] = (float)(m[4 * r] * q[0] + m[4 * r + 1] * q[1] + m[4 * r + 2] * q[2]);
        }
    }
    return cam;
}

// The model over the scene with the first snapshot taken (no set-up in force).
bool bench_ss_start(benchmark::State &state, bridge_state_t *s)
{
    if (!bench_ss_ready()) {
        state.SkipWithError("no built-in scene");
        return false;
    }
    s->setup.allowed = 1;
    ss_update(s);
    return true;
}

void BM_SetupDragMove(benchmark::State &state)
{
    bridge_state_t s = {};
    if (!bench_ss_start(state, &s)) return;
    ss_arrange(true);
    ss_camera_t cam = bench_ss_camera();
    double cx, cy, p[3] = {su.draft.at[0], su.draft.at[1], su.build.bottom + su.draft.size[2]};
    if (!ss_to_screen(&cam, p, &cx, &cy) || !ss_drag_begin(&cam, cx, cy)) {
        state.SkipWithError("the body is not under the pointer");
        return;
    }
    int i = 0;
    for (auto _ : state) ss_drag_move(&cam, 0, cx + (i++ % 40), cy);
    ss_drag_end();
    ss_arrange(false);
    state.counters["pointer_share_pct"] =
        benchmark::Counter(0.0083 / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SetupDragMove);

void BM_SetupUpdateUnchanged(benchmark::State &state)
{
    bridge_state_t s = {};
    if (!bench_ss_start(state, &s)) return;
    for (auto _ : state) ss_update(&s);
    state.counters["tick_share_pct"] =
        benchmark::Counter(0.25 / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SetupUpdateUnchanged);

// The probing panel's update while it shows and nothing changed: the key and the checks come from
// what the last update kept. Target: under 0.05 % of the 250 ms tick.
void BM_ProbeUpdateUnchanged(benchmark::State &state)
{
    bridge_state_t s = {};
    snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
    snprintf(s.state, sizeof s.state, "Idle");
    s.homed = 7;
    s.ctl.wcs = 1;
    spr_set_cycle(1);
    spr_visible(true);
    spr_update(&s);
    for (auto _ : state) spr_update(&s);
    spr_visible(false);
    state.counters["tick_share_pct"] =
        benchmark::Counter(0.25 / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProbeUpdateUnchanged);

bool bench_sin_plan(ai_session *, const char *, const json_node *, jb_buf *out, ai_progress_fn, const void *, std::atomic<int> *,
                    char *, size_t)
{
    jb_puts(out, R"({"structuredContent":{"plan":{"features":[{"feature":1,"op":"pocket","what":"rect 40 x 20",)"
                 R"("checks":["size_x","size_y","depth"]},{"feature":2,"op":"drill","what":"hole d 5","hole":1,)"
                 R"("checks":["diameter","center_x","center_y"]}],"touches":12,"seconds":60,"zero_mpos":[-100,-75,-40]}}})");
    return true;
}

// The inspection card's update while it shows, its plan is current and nothing changed: the
// plan's key is hashed again and the readiness lines are worded again. Target: under 0.05 % of
// the 250 ms tick.
void BM_InspectUpdateUnchanged(benchmark::State &state)
{
    static const sgn_host_t host = {nullptr, nullptr, nullptr, bench_sin_plan};
    sgn_init(&host);
    bridge_state_t s = {};
    snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
    snprintf(s.state, sizeof s.state, "Idle");
    snprintf(s.setup.place, sizeof s.setup.place, R"({"op":"place","size":[60,40,20],"fixture":"vise"})");
    s.homed = 7;
    s.probe_cal.have = 1;
    s.probe_cal.ring_d = 20;
    sai_program("b.nc", "G0 X0");
    sin_shown(1);
    // the plan asked once the inputs stood still, and answered
    for (int i = 0; i < 500 && !sin_view()->ready; i++) {
        sin_update(&s);
        sgn_poll();
        plat_sleep(0.01);
    }
    if (!sin_view()->ready) {
        state.SkipWithError(sin_view()->why);
        sgn_end();
        return;
    }
    for (auto _ : state) sin_update(&s);
    sin_shown(0);
    sgn_end();
    state.counters["tick_share_pct"] =
        benchmark::Counter(0.25 / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InspectUpdateUnchanged);

}   // namespace

BENCHMARK_MAIN();
