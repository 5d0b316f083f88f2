// Planner ring, junction speeds, axis limits, line planning, corner blends and profile moves.
#include <gtest/gtest.h>

#include <math.h>

#include "kn_line.h"
#include "kn_planner.h"
#include "kn_proto.h"
#include "kn_tick.h"
#include "test_board_motion.h"

namespace {

using Planner = MotionTest;

TEST_F(Planner, HundredCommitsFillTheRingAndTheLastBlockEndsAtRest)
{
    for (int i = 1; i <= 100; i++) ASSERT_EQ(line(i * 0.1, (i % 2) * 0.1, 0, motion_request(600)), 0u) << i;
    EXPECT_EQ(kn_motion_free(k), 0);
    EXPECT_EQ((k->mo.head + 1) % KN_BLOCK_SLOTS, k->mo.tail);
    EXPECT_EQ(line(20, 0, 0, motion_request(600)), (uint32_t)KN_BUSY);
    EXPECT_EQ(k->mo.committed, 100u);

    b.tick();   // the cycle is not running: only the look-ahead pass
    EXPECT_EQ(queued(99).exit_speed, 0.0);
    for (int i = 0; i < 99; i++) {
        EXPECT_TRUE(queued(i).planned) << i;
        // a block never leaves faster than it can brake to the next one's exit
        const kn_block &n = queued(i + 1);
        EXPECT_LE(queued(i).exit_speed, sqrt(2 * n.accel * n.length + n.exit_speed * n.exit_speed) + 1e-9);
    }
}

TEST_F(Planner, JunctionSpeeds)
{
    EXPECT_EQ(line(10, 0, 0, motion_request(600)), 0u);
    EXPECT_EQ(queued(0).junction_speed, 0.0);   // first block into a standing planner
    line(10, 10, 0, motion_request(600));
    EXPECT_NEAR(queued(1).junction_speed, 1.848, 0.001);   // 90 degrees, $11 = 0.01, 100 mm/s^2
    line(10, 20, 0, motion_request(600));
    EXPECT_EQ(queued(2).junction_speed, KN_FAR);   // straight on
    line(10, 15, 0, motion_request(600));
    EXPECT_EQ(queued(3).junction_speed, 0.0);      // reversal
    line(20, 15, 0, motion_request(600, KN_MF_STOP));
    line(30, 15, 0, motion_request(600));
    EXPECT_EQ(queued(5).junction_speed, 0.0);      // the move before ended at rest
}

TEST_F(Planner, StepPulseCapsTheAxisRate)
{
    k->set.steps_per_mm[0] = 800;
    k->set.max_rate[0] = 20000;
    double from[KN_AXES_MAX] = {}, to[KN_AXES_MAX] = {10};
    EXPECT_NEAR(kn_motion_rate_along(k, from, to), 60000000.0 / (7 * 800), 1e-6);   // ~10,714
    k->set.max_rate[0] = 5000;
    EXPECT_NEAR(kn_motion_rate_along(k, from, to), 5000, 1e-9);
    EXPECT_EQ(kn_motion_rate_along(k, from, from), KN_FAR);
}

TEST_F(Planner, NominalSpeedUnderOverrides)
{
    line(10, 0, 0, motion_request(0));   // feed 0
    EXPECT_NEAR(kn_mo::nominal_free(k, &queued(0)), 1.0 / 60, 1e-12);
    line(20, 0, 0, motion_request(1200));
    k->ov_feed = 1;
    EXPECT_NEAR(kn_mo::nominal_free(k, &queued(1)), 20 * 0.01, 1e-12);
    k->ov_feed = 200;
    line(30, 0, 0, motion_request(1200, KN_MF_NO_FEED_OV));
    EXPECT_NEAR(kn_mo::nominal_free(k, &queued(2)), 20, 1e-12);
    line(40, 0, 0, motion_request(0, KN_MF_RAPID));
    k->ov_rapid = 25;
    EXPECT_NEAR(kn_mo::nominal_free(k, &queued(3)), 100 * 0.25, 1e-9);
}

TEST_F(Planner, MoveOntoTheCurrentStepPlansNothing)
{
    EXPECT_EQ(line(0.0004, 0, 0, motion_request(600)), 0u);   // 0.4 steps rounds to 0
    EXPECT_FALSE(kn_motion_queued(k));
    EXPECT_EQ(line(0, 0, 0, motion_request(600, KN_MF_STOP)), 0u);
    EXPECT_EQ(k->mo.from_rest, 1);   // the stop flag still takes effect
}

// From one end of the step range to the other: the difference of two step positions does not
// fit 32 bits, and the block still runs the whole way in the right direction.
TEST_F(Planner, MoveAcrossTheWholeStepRange)
{
    ASSERT_EQ(line(-9000000, 0, 0, motion_request(0, KN_MF_RAPID)), 0u);   // clamped to the range
    ASSERT_EQ(line(9000000, 0, 0, motion_request(0, KN_MF_RAPID)), 0u);
    const kn_block &b = queued(1);
    EXPECT_EQ(b.target_steps[0], 2130706432);
    EXPECT_DOUBLE_EQ(b.delta_mm[0], 2.0 * 2130706432 / k->set.steps_per_mm[0]);
    EXPECT_DOUBLE_EQ(b.length, b.delta_mm[0]);
    EXPECT_DOUBLE_EQ(b.entry_dir[0], 1);
}

TEST_F(Planner, PerpendicularMovesBlendWithinTheTolerance)
{
    k->set.junction_deviation = 0;   // sharp corners stop, so the blend pays
    ASSERT_EQ(line(0, -5, 0, motion_request(600, 0, 0.01f)), 0u);   // the running block
    line(10, -5, 0, motion_request(600, 0, 0.01f));
    ASSERT_EQ(line(10, 5, 0, motion_request(600, 0, 0.01f)), 0u);
    ASSERT_EQ(kn_motion_count(k), 4);
    const double r = 0.01 / (sqrt(2.0) - 1);   // 0.02414 mm
    const kn_block &prev = queued(1), &blend = queued(2), &next = queued(3);
    ASSERT_EQ(b.trims.size(), 1u);
    EXPECT_NEAR(b.trims[0].second, 10 - r, 0.001);
    EXPECT_NEAR(prev.length, 10 - r, 0.001);
    EXPECT_EQ(blend.kind, 2);
    EXPECT_EQ(blend.flags & KN_MF_BLEND, KN_MF_BLEND);
    EXPECT_NEAR(blend.curve[2], r, 1e-9);
    EXPECT_NEAR(blend.length, M_PI / 2 * r, 1e-9);   // 0.0379 mm
    // the blend ends exactly on the next line's first step
    for (int i = 0; i < 3; i++) {
        double end[KN_AXES_MAX];
        kn_mo::block_position(k, &blend, end, blend.length);
        EXPECT_NEAR(end[i], blend.target_steps[i] / 1000.0, 1e-9) << i;
        EXPECT_NEAR(next.start_mm[i], blend.target_steps[i] / 1000.0, 1e-12) << i;
    }
    EXPECT_NEAR(next.length, 10 - r, 0.001);
}

TEST_F(Planner, CornersThatNeverBlend)
{
    k->set.junction_deviation = 0;
    line(0, -5, 0, motion_request(600, 0, 0.01f));
    line(10, -5, 0, motion_request(600, 0, 0.01f));
    line(5, -5, 0, motion_request(600, 0, 0.01f));      // reversal
    line(5, -5, 0.00001, motion_request(600, 0, 0.01f)); // onto the same step: nothing
    line(10, -5, 0, motion_request(600, KN_MF_RAPID, 0.01f));
    line(10, 5, 0, motion_request(600, 0, 0));           // no tolerance
    EXPECT_TRUE(b.trims.empty());
    for (int i = 0; i < kn_motion_count(k); i++) EXPECT_EQ(queued(i).kind, 0) << i;
}

TEST(PlannerAxes, FourAxesNeverBlend)
{
    motion_board b(4);
    b.start();
    b.plain_machine();
    b.k->set.junction_deviation = 0;
    kn_line_data ld = motion_request(600, 0, 0.01f);
    double p[3][KN_AXES_MAX] = {{0, -5}, {10, -5}, {10, 5}};
    for (auto &t : p) kn_motion_line(b.k, t, &ld);
    EXPECT_TRUE(b.trims.empty());
    EXPECT_EQ(kn_motion_count(b.k), 3);
}

// Motion queued on an idle machine starts on the next pass though no channel has anything.
TEST(PlannerStart, QueuedMotionStartsWithEveryChannelQuiet)
{
    motion_board b(3);
    b.start();
    b.plain_machine();
    kn_proto_poll(b.k);
    ASSERT_EQ(b.k->state, (uint32_t)KN_IDLE);
    kn_line_data ld = motion_request(600);
    double t[KN_AXES_MAX] = {1};
    ASSERT_EQ(kn_motion_line(b.k, t, &ld), 0u);
    kn_proto_poll(b.k);
    EXPECT_EQ(b.k->state, (uint32_t)KN_RUN);
}

TEST_F(Planner, BlendNeedsTwoFreeSlots)
{
    for (int i = 1; i <= 99; i++) line(i * 0.1, 0, 0, motion_request(600));
    ASSERT_EQ(kn_motion_free(k), 1);
    EXPECT_EQ(line(20, 1, 0, motion_request(600, 0, 0.01f)), (uint32_t)KN_BUSY);
    EXPECT_EQ(line(20, 1, 0, motion_request(600)), 0u);
}

TEST_F(Planner, ProfileMoveFollowsItsTaper)
{
    k->set.accel[0] = 20;
    double t[KN_AXES_MAX] = {0, 0, -20};
    kn_line_data ld = motion_request(600);
    ASSERT_EQ(kn_motion_profile(k, t, &ld, 1, 2, 2), 0u);   // X rises to 1 and returns to 0
    const kn_block &p = queued(0);
    EXPECT_EQ(p.kind, 3);
    EXPECT_DOUBLE_EQ(p.length, 20);
    struct { double s, x, z; } cases[] = {{0, 0, 0}, {1, 0.5, -1}, {2, 1, -2}, {10, 1, -10},
                                          {18, 1, -18}, {19, 0.5, -19}, {20, 0, -20}};
    for (auto &c : cases) {
        double at[KN_AXES_MAX];
        kn_mo::block_position(k, &p, at, c.s);
        EXPECT_NEAR(at[0], c.x, 1e-12) << c.s;
        EXPECT_NEAR(at[2], c.z, 1e-12) << c.s;
    }
    // X climbs 1 mm over 2 mm of Z: the X acceleration limits the move
    EXPECT_NEAR(p.accel, 20 / 0.5, 1e-9);
    double flat[KN_AXES_MAX] = {5, 0, -20};
    EXPECT_EQ(kn_motion_profile(k, flat, &ld, 1, 2, 2), 0u);   // no Z travel: nothing
    EXPECT_EQ(kn_motion_count(k), 1);
}

TEST_F(Planner, ConstantSurfaceSpeed)
{
    kn_line_data ld = motion_request(600);
    ld.css_speed = 100000;   // mm/min
    ld.css_max = 3000;
    ld.css_origin = 0;
    ld.css_axis = 0;
    line(10, 0, 0, ld);
    float rpm = 0;
    k->steps[0] = 0;         // at the origin
    ASSERT_TRUE(kn_motion_css_rpm(k, &rpm));
    EXPECT_EQ(rpm, 3000);
    k->steps[0] = 10000;     // 10 mm: 100000 / (2 pi 10) = 1591.5
    ASSERT_TRUE(kn_motion_css_rpm(k, &rpm));
    EXPECT_NEAR(rpm, 1591.55, 0.01);
}

} // namespace
