// The view model on a running twin: a batch twin cuts a small pocket into a block under the tool;
// the bridge carries its state and path samples, and the view model takes them in, frame by frame,
// as the window's tick would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "board/ctl.h"
#include "entry/run.h"
#include "fg_test.h"
#include "foundation/builtin.h"
#include "machine/plant.h"
#include "machine_util.h"
#include "session/job.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "stock/setup.h"
#include "twin_loop.h"
#include "twin_up.h"
#include "ui/bridge.h"
#include "ui/ui_output.h"
#include "ui/ui_publish.h"
#include "v3d_fixture.h"

namespace {

std::string machine_up(void) { return twin_machine_up(out_byte, g_out); }

#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")"; \
    } while (0)

// The window's side of one tick: the state and the samples in, one frame.
void window_tick(view3d *v, double wall)
{
    bridge_state_t st;
    bool fresh = bridge_take_state(&st);
    v3d_take(v, fresh ? &st : nullptr);
    v3d_tick(v, false, wall);
}

TEST(V3dTwin, TheViewFollowsATwinCuttingAPocket)
{
    std::string failed = in_child([] {
        std::string up = machine_up();
        if (!up.empty()) return "machine: " + up;
        bridge_attach();
        char why[400];
        double origin[2], table_z = 0;
        setup_table_frame(origin, &table_z);
        // A wax block of 20 mm under the tool; the pocket goes 1 mm into its top, the spindle up to
        // speed first.
        ui_publish(1);
        bridge_state_t st;
        FAIL_IF(!bridge_take_state(&st), "no state");
        char place[200];
        snprintf(place, sizeof place, R"({"fixture":"none","material":"wax","size":[60,60,20],"at":[%.3f,%.3f]})",
                 st.pos[0] - 10, st.pos[1] - 10);
        FAIL_IF(!setup_command(place, why, sizeof why), why);
        double top = table_z + 20;
        char prog[600];
        snprintf(prog, sizeof prog,
                 "G21 G90\nM3 S8000\nG4 P0.5\nG53 G0 Z%.3f\nG91\nG1 Z-2 F300\nG1 X-4 F900\nG1 Y-4\nG1 X4\nG1 Y4\n"
                 "G0 Z10\nM5\nM30\n",
                 top + 1 - st.tool_offset);
        job_load("pocket.nc", prog);

        scene_t s = v3d_test_scene();
        view3d *v = v3d_new(&s);
        v3d_trail_mode(v, TRAIL_LINE);
        v3d_program(v, (uint32_t)job_version());
        job_start();
        double wall = 0;
        int turns = 0;
        bool ran = run_until(
            [&] {
                ui_sample();
                if (++turns % 5 == 0) ui_publish(1);
                window_tick(v, wall += 0.01);
                return !job_running();
            },
            60);
        FAIL_IF(!ran, "the run did not end: " + std::string(job_message()));
        FAIL_IF(job_failed(), job_message() + std::string("\n") + g_out);
        for (int i = 0; i < 50; i++) {   // the display clock catches up with the twin
            run_for(0.01);
            ui_sample();
            ui_publish(1);
            window_tick(v, wall += 0.01);
        }
        bridge_state_t last;
        ui_publish(1);
        FAIL_IF(!bridge_take_state(&last), "no state");
        for (int a = 0; a < 3; a++)
            FAIL_IF(fabs(v->pos[a] - last.pos[a]) > 0.05, "the shown pose lags: axis " + std::to_string(a));
        FAIL_IF(v->n_tools < 1 || strcmp(v->tools[v->n_tools - 1].spec, last.tool_spec), "no tool history");
        FAIL_IF(strcmp(v3d_tool_drawn(v), last.tool_spec), "the tool in the spindle is not drawn");
        const trail_t *tr = v3d_trail(v);
        FAIL_IF(tr->count < 5, "a trail of " + std::to_string(tr->count) + " points");
        // The pocket's feed moves carry this program's tags: line colours, not grey.
        int coloured = 0;
        for (int i = 0; i < tr->count; i++) {
            uint32_t tag = tr->tags[i];
            if (tag == 0 || (tag >> 21) != tr->prog_tag) continue;
            float want[3];
            scene_line_color(tag & 0x1FFFFF, want);
            if (!memcmp(want, tr->col + 3 * i, sizeof want)) coloured++;
        }
        FAIL_IF(coloured < 4, "line-coloured trail points: " + std::to_string(coloured));
        // The lowest drawn tip went 1 mm into the block's top.
        double low = 1e9;
        for (int i = 0; i < tr->count; i++) low = fmin(low, tr->pos[3 * i + 2] * 1000 - s.table_top + s.z_bottom);
        FAIL_IF(fabs(low - (top - 1)) > 0.1, "lowest tip " + std::to_string(low) + ", top " + std::to_string(top));
        v3d_free(v);
        return std::string();
    });
    EXPECT_EQ(failed, "");
}

}  // namespace
