// Controller facade over the kernel on the twin's board.
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.h"
#include "board/ctl.h"
#include "fg_test.h"
#include "sim/sim.h"

namespace {

// The kernel started on the board, with nothing running.
void kernel_up()
{
    // Engine 1 is the one ctl_engine_choose("kernel") selects; the board is built with a uart, and
    // the simulation then runs 24000 * 3 ticks before kn.started is checked.
    twin_engine = 1;
    twin_board("uart");
    sim_run(24000 * 3, nullptr);
    // A failed ASSERT inside this void helper returns only from the helper, so the calling test
    // goes on and reports its own failures after it.
    ASSERT_EQ(kn.started, 1);
}

// kn is read through kn_changed(&kn), so each write to kn in these tests is followed by that call
// before the ctl_ side is asked.
void set_state(uint32_t s)
{
    kn.state = s;
    kn_changed(&kn);
}

TEST(Ctl, FirmwareStatesInTheHostsNumbering)
{
    kernel_up();
    // host[] is indexed by the firmware state: fw 5, the firmware's hold, maps to host 2 with text
    // "Hold", and fw 11 maps back to host 0, "Idle", like fw 0.
    const int32_t host[] = {0, 5, 8, 4, 1, 2, 3, 7, 9, 10, 6, 0};
    const char *text[] = {"Idle", "Alarm", "Check", "Home", "Run", "Hold", "Jog", "Door", "Sleep",
                          "Tool", "E-stop", "Idle"};
    // The bits follow the firmware index, not the host number: 1 << (fw - 1) for fw 1 to 8, so fw
    // 5 gives 16. fw 9 and 10 swap to 512 and 256, and fw 0 and 11 have none.
    const int32_t bits[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 512, 256, 0};
    for (uint32_t fw = 0; fw <= 11; fw++) {
        set_state(fw);
        EXPECT_EQ(ctl_state(), host[fw]) << fw;
        EXPECT_STREQ(ctl_state_text(), text[fw]) << fw;
        EXPECT_EQ(ctl_state_bits(), bits[fw]) << fw;
        // ctl_cycle must be true for exactly the entries that map to run, jog or home, and false
        // for every other of the twelve.
        EXPECT_EQ(ctl_cycle(), host[fw] == CTL_RUN || host[fw] == CTL_JOG || host[fw] == CTL_HOME) << fw;
    }
    // kn is global and outlives this test, so the state is put back to idle.
    set_state(0);
}

TEST(Ctl, HoldDoneOnlyOnceTheHoldHasComeToRest)
{
    kernel_up();
    set_state(5);   // the firmware's hold
    // A nonzero hold_sub marks a hold that has not come to rest; ctl_hold_done stays false until
    // it drops to 0, even though the state is already hold.
    kn.hold_sub = 1;
    kn_changed(&kn);
    EXPECT_FALSE(ctl_hold_done());
    kn.hold_sub = 0;
    kn_changed(&kn);
    EXPECT_TRUE(ctl_hold_done());
    set_state(4);   // cycle
    EXPECT_FALSE(ctl_hold_done());
    // Outside any hold, idle also counts as done, while a cycle does not.
    set_state(0);
    EXPECT_TRUE(ctl_hold_done());
}

TEST(Ctl, OverridesAre100WhileDisabled)
{
    kernel_up();
    kn.ov_feed = 50;
    kn.ov_rapid = 25;
    kn_changed(&kn);
    int32_t rapid = 0;
    EXPECT_EQ(ctl_overrides(&rapid), 50);
    EXPECT_EQ(rapid, 25);
    // With override_disable set, the feed answer is 100 although ov_feed is still 50; the rapid
    // value is not checked after this.
    kn.gc.override_disable = 1;
    kn_changed(&kn);
    EXPECT_EQ(ctl_overrides(&rapid), 100);
}

// The factory homing settings: $22 = 541, $23 = 0, $27 = 2, $21 = 1, $130-$132 = 202, 152, 82.
void factory_homing()
{
    kn_settings &s = kn.set;
    s.homing = 541;
    s.homing_dir_invert = 0;
    s.homing_pulloff = 2;
    s.hard_limits = 1;
    s.max_travel[0] = 202;
    s.max_travel[1] = 152;
    s.max_travel[2] = 82;
    s.homing_cycle[0] = 4;
    s.homing_cycle[1] = 3;
    s.homing_cycle[2] = 0;
}

TEST(Ctl, ExpectedHoming)
{
    // Worked from the factory values: X travel 202 less the 2 pull-off leaves 200, so X homing
    // positive with the origin option expects 0 with limits -200 to 0. Without it, home sits at
    // -2, the pull-off back from 0. With hard limits off, the limits span the full 202. dir_invert
    // 1 turns X, 2 turns Y. homing_cycle[1] = 1 instead of 3 gives Y direction 0, yet Y still has
    // a position and limits.
    struct Case {
        const char *what;
        uint16_t homing;
        uint8_t dir_invert, hard_limits, cycle1;
        int axis;
        int32_t dir;
        double pos, min, max;
    } cases[] = {
        {"factory X", 541, 0, 1, 3, 0, 1, 0, -200, 0},
        {"factory Z", 541, 0, 1, 3, 2, 1, 0, -80, 0},
        {"X without the origin option", 541 & ~8, 0, 1, 3, 0, 1, -2, -200, -2},
        {"X toward negative, origin", 541, 1, 1, 3, 0, -1, 0, 0, 200},
        {"X toward negative", 541 & ~8, 1, 1, 3, 0, -1, -200, -200, -2},
        {"pull-off outside the travel", 541 & ~8, 0, 0, 3, 0, 1, -2, -202, 0},
        {"Y in no cycle, origin", 541, 0, 1, 1, 1, 0, 0, -152, 0},
        {"Y in no cycle, toward negative, origin", 541, 2, 1, 1, 1, 0, 0, 0, 152},
        {"Y in no cycle", 541 & ~8, 0, 1, 1, 1, 0, -2, -152, 0},
        {"Y in no cycle, toward negative", 541 & ~8, 2, 1, 1, 1, 0, -150, -152, 0},
    };
    kernel_up();
    for (auto &c : cases) {
        // Each case rewrites only homing, dir_invert, hard_limits and homing_cycle[1], so the
        // factory values are restored first to keep one case from leaking into the next.
        factory_homing();
        kn.set.homing = c.homing;
        kn.set.homing_dir_invert = c.dir_invert;
        kn.set.hard_limits = c.hard_limits;
        kn.set.homing_cycle[1] = c.cycle1;
        home_expect_t h;
        ctl_home_expect(&h);
        int a = c.axis;
        EXPECT_EQ(h.dir[a], c.dir) << c.what;
        EXPECT_DOUBLE_EQ(h.pos[a], c.pos) << c.what;
        EXPECT_DOUBLE_EQ(h.min[a], c.min) << c.what;
        EXPECT_DOUBLE_EQ(h.max[a], c.max) << c.what;
        // Every case expects the same 2 pull-off, because no case changes homing_pulloff.
        EXPECT_DOUBLE_EQ(h.pulloff[a], 2) << c.what;
    }
}

TEST(Ctl, ViewAndModalFromTheKernel)
{
    kernel_up();
    kn.gc.motion = 9;           // G38.2
    kn.gc.plane = 1;
    kn.gc.feed_mode = 1;
    kn.gc.incremental = 1;
    kn.gc.spindle = 2;
    kn.gc.coolant = 3;
    kn.gc.coord_system = 2;
    kn.gc.current_tool = 7;
    kn.homed = 7;
    kn_changed(&kn);
    ctl_view_t v;
    ASSERT_EQ(ctl_view(&v), &v);
    // The view turns raw kernel codes into other numbers: motion 9 gives 80 and 140, plane 1 gives
    // 18, feed_mode 1 gives 93. ctl_modal below hands the raw codes back unchanged.
    EXPECT_EQ(v.motion, 80);
    EXPECT_EQ(v.motion_full, 140);
    EXPECT_EQ(v.plane, 18);
    EXPECT_EQ(v.feed_mode, 93);
    EXPECT_EQ(v.incremental, 1);
    EXPECT_EQ(v.wcs, 2);
    EXPECT_EQ(v.tool, 7);
    // homed = 7 is reported as all_homed 1.
    EXPECT_EQ(v.all_homed, 1);
    EXPECT_EQ(v.planner_capacity, 100);
    ctl_modal_t m;
    ctl_modal(&m);
    EXPECT_EQ(m.plane, 1);
    EXPECT_EQ(m.feed_mode, 1);
    EXPECT_EQ(m.spindle, 2);
    EXPECT_EQ(m.coolant, 3);
    EXPECT_EQ(m.wcs, 2);
    EXPECT_EQ(m.tool, 7);

    // Motion 1 passes through as 1 in both view fields.
    kn.gc.motion = 1;           // G1
    kn_changed(&kn);
    ctl_view(&v);
    EXPECT_EQ(v.motion, 1);
    EXPECT_EQ(v.motion_full, 1);
}

// While the machine moves no view is kept, and the quiet question reads its words from the
// kernel; a view kept from before the motion is not handed out again afterwards.
TEST(Ctl, QuietWhileMovingAndTheViewKeptBeforeIt)
{
    kernel_up();
    EXPECT_EQ(kn_twin_view()->moving, 0);   // kept: the machine is at rest

    kn.mo.moving = 1;
    kn.state = KN_RUN;
    board.in_kernel = 1;   // asked from inside the kernel, where the stamp has not moved yet
    EXPECT_FALSE(ctl_quiet());
    kn.critical = 1;
    EXPECT_TRUE(ctl_quiet());   // critical with nothing waiting to be read
    kn.critical = 0;
    board.in_kernel = 0;
    // Once outside the kernel again, the kept view reflects the motion and the run state set
    // above.
    const kn_view_rec *v = kn_twin_view();
    EXPECT_EQ(v->moving, 1);
    EXPECT_EQ(v->state, KN_RUN);

    // Restores rest and idle, so the next test does not start with a moving machine.
    kn.mo.moving = 0;
    set_state(KN_IDLE);
}

TEST(Ctl, NeutralAnswersWithoutAnEngine)
{
    kernel_up();
    set_state(1);
    // Only "kernel" is checked to set twin_engine, so the test clears twin_engine itself to reach
    // the engineless answers.
    EXPECT_EQ(ctl_engine_choose("grbl"), 0);
    twin_engine = 0;
    EXPECT_EQ(ctl_state(), 0);
    EXPECT_STREQ(ctl_state_text(), "Idle");
    EXPECT_TRUE(ctl_hold_done());
    EXPECT_TRUE(ctl_quiet());
    int32_t rapid = 0;
    EXPECT_EQ(ctl_overrides(&rapid), 100);
    EXPECT_EQ(rapid, 100);
    ctl_view_t v;
    EXPECT_EQ(ctl_view(&v), nullptr);
    home_expect_t h;
    ctl_home_expect(&h);
    EXPECT_EQ(h.dir[0], 0);
    EXPECT_STREQ(ctl_alarm_text(1), "");
    EXPECT_EQ(ctl_engine_choose("kernel"), 1);
    EXPECT_EQ(twin_engine, 1);
    // Choosing the kernel again brings back the state left by set_state(1): firmware 1 maps to
    // host 5, "Alarm".
    EXPECT_EQ(ctl_state(), 5);
    EXPECT_STREQ(ctl_error_text(-1), "");
    EXPECT_STREQ(ctl_engine_name(), "kernel");
    EXPECT_STREQ(kn_twin_version(), "1.0.0");
    set_state(0);
}

TEST(Ctl, Banner)
{
    // All three recognised lines carry the "['$'" help hint. A bare "ok" and an empty line are not
    // banners.
    EXPECT_TRUE(ctl_banner("Grbl 1.1h ['$' for help]"));
    EXPECT_TRUE(ctl_banner("GrblHAL 1.1f ['$' or '$HELP' for help]"));
    EXPECT_TRUE(ctl_banner("KR-5 ['$' for help]"));
    EXPECT_FALSE(ctl_banner("ok"));
    EXPECT_FALSE(ctl_banner(""));
}

}  // namespace
