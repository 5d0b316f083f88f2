// Arcs, the speed profile, the motion tick with its slices and steps, holds, discards, parking,
// aborts and the input shaper, run on the test board's virtual clock.
#include <gtest/gtest.h>

#include <math.h>

#include "kn_arc.h"
#include "kn_hold.h"
#include "kn_line.h"
#include "kn_planner.h"
#include "kn_shaper.h"
#include "kn_tick.h"
#include "test_board_motion.h"

namespace {

struct Motion : MotionTest {
    // Plans a whole arc in the XY plane from the planner position.
    void arc(const double *start, const double *target, double ci, double cj, int turns, kn_line_data ld)
    {
        double off[2] = {ci, cj};
        ASSERT_TRUE(kn_motion_arc_begin(k, &k->mo.arc, start, target, off, 0, 1, 2, turns));
        while (k->mo.arc.pieces_done < k->mo.arc.pieces) {
            if (kn_motion_arc_piece(k, &k->mo.arc, &ld) == KN_BUSY) b.tick();
        }
    }
    void run_while_moving()
    {
        b.tick();
        for (int ms = 0; k->mo.moving && ms < 100000; ms++) b.tick();
    }
};

TEST_F(Motion, ArcPieceCounts)
{
    struct { double r, sweep_half; uint32_t chords, pieces; } cases[] = {
        {10, 1, 78, 78},     // half circle: chord angle above 2 pi / 256, one chord a piece
        {100, 2, 496, 248},  // full circle: two chords a piece
    };
    for (auto &c : cases) {
        double start[KN_AXES_MAX] = {c.r, 0}, target[KN_AXES_MAX] = {c.sweep_half == 1 ? -c.r : c.r, 0};
        double off[2] = {-c.r, 0};
        kn_arc a = {};
        ASSERT_TRUE(kn_motion_arc_begin(k, &a, start, target, off, 0, 1, 2, 1));
        EXPECT_EQ(a.segments, c.chords) << c.r;
        EXPECT_EQ(a.pieces, c.pieces) << c.r;
        EXPECT_NEAR(fabs(a.sweep), M_PI * c.sweep_half, 1e-12);
    }
}

TEST_F(Motion, FullCircleSweepsByDirectionAndTurns)
{
    double p[KN_AXES_MAX] = {10, 0};
    double off[2] = {-10, 0};
    struct { int turns; double sweep; } cases[] = {{1, 2 * M_PI}, {-1, -2 * M_PI}, {3, 6 * M_PI}, {0, -2 * M_PI}};
    for (auto &c : cases) {
        kn_arc a = {};
        ASSERT_TRUE(kn_motion_arc_begin(k, &a, p, p, off, 0, 1, 2, c.turns));
        EXPECT_NEAR(a.sweep, c.sweep, 1e-12) << c.turns;
    }
    kn_arc a = {};
    double none[2] = {0, 0};
    EXPECT_FALSE(kn_motion_arc_begin(k, &a, p, p, none, 0, 1, 2, 1));   // zero length
}

TEST_F(Motion, ArcRunsOnTheTrueCircleAndEndsOnItsTarget)
{
    double start[KN_AXES_MAX] = {}, target[KN_AXES_MAX] = {20, 0, -1};
    arc(start, target, 10, 0, -1, motion_request(1200));   // clockwise half circle, helix down 1 mm
    kn_motion_start(k);
    ASSERT_GT(b.run_until_idle(20000), 0);
    EXPECT_EQ(k->steps[0], 20000);
    EXPECT_EQ(k->steps[1], 0);
    EXPECT_EQ(k->steps[2], -1000);
    for (const kn_slice &s : b.slices) {
        double x = s.to[0] / 65536.0 / 1000 - 10, y = s.to[1] / 65536.0 / 1000;
        ASSERT_NEAR(sqrt(x * x + y * y), 10, 0.0011);
        ASSERT_GE(y, -1e-3);   // clockwise from (0,0) about (10,0) passes through y > 0
    }
}

TEST_F(Motion, SpiralMeetsItsEndPoint)
{
    double start[KN_AXES_MAX] = {}, target[KN_AXES_MAX] = {15, 0};
    arc(start, target, 10, 0, 1, motion_request(1200));   // radius 10 to 5
    kn_motion_start(k);
    ASSERT_GT(b.run_until_idle(20000), 0);
    EXPECT_EQ(k->steps[0], 15000);
    EXPECT_EQ(k->steps[1], 0);
}

TEST_F(Motion, TrapezoidTakesItsTimeAndEndsOnTheTarget)
{
    line(10, 0, 0, motion_request(1200));   // 20 mm/s, 100 mm/s^2
    kn_motion_start(k);
    int ms = b.run_until_idle(5000);
    ASSERT_GT(ms, 0);
    EXPECT_EQ(k->steps[0], 10000);
    uint64_t ticks = 0;
    for (const kn_slice &s : b.slices) ticks += s.length;
    EXPECT_NEAR(ticks / 24e6, 0.7, 1.5e-3);   // 0.2 + 0.3 + 0.2 s
    // 0.1 mm/s more every millisecond while it accelerates, then 20 mm/s
    EXPECT_NEAR(b.slices[0].feed / 60, 0.1, 1e-6);
    EXPECT_NEAR(b.slices[99].feed / 60, 10, 1e-6);
    EXPECT_NEAR(b.slices[350].feed / 60, 20, 1e-6);
    double peak = 0;
    for (const kn_slice &s : b.slices) peak = fmax(peak, s.feed);
    EXPECT_NEAR(peak / 60, 20, 1e-9);
    EXPECT_EQ(b.take_events() & KN_ME_ENDED, (uint32_t)KN_ME_ENDED);
}

TEST_F(Motion, ShortBlockGetsATriangle)
{
    line(1, 0, 0, motion_request(1200));   // 1 mm cannot reach 20 mm/s: peak sqrt(a L) = 10
    kn_motion_start(k);
    ASSERT_GT(b.run_until_idle(2000), 0);
    double peak = 0;
    for (const kn_slice &s : b.slices) peak = fmax(peak, s.feed / 60);
    EXPECT_NEAR(peak, 10, 0.11);
    EXPECT_EQ(k->steps[0], 1000);
}

TEST_F(Motion, SteadyFeedGivesOneStepPerSliceAtTheHalfStep)
{
    line(0.5, 0, 0, motion_request(60));   // 1 mm/s at 1000 steps/mm
    kn_motion_start(k);
    ASSERT_GT(b.run_until_idle(5000), 0);
    EXPECT_EQ(k->steps[0], 500);
    int cruising = 0;
    for (size_t i = 1; i + 1 < b.slices.size(); i++) {
        const kn_slice &s = b.slices[i];
        if (b.slices[i - 1].feed != 60 || s.feed != 60 || b.slices[i + 1].feed != 60) continue;
        cruising++;
        EXPECT_EQ(s.to[0] - s.from[0], 65536);
        int n = 0;
        for (const step_event &e : b.emitted)
            if (e.tick >= s.start && e.tick < s.start + s.length) {
                n++;
                // the interpolated position crosses the half step at this tick
                double x = s.from[0] + (double)(s.to[0] - s.from[0]) * (e.tick - s.start) / s.length;
                double half = (floor((s.from[0] + 32768) / 65536.0) + 0.5) * 65536;
                EXPECT_NEAR(x, half, 65536.0 / 24000 * 1.01);
            }
        EXPECT_EQ(n, 1);
    }
    EXPECT_GT(cruising, 400);
}

TEST(SliceSteps, StepsComeAtTheirHalfStepCrossings)
{
    std::vector<step_event> got;
    auto rec = [](void *u, uint64_t t, int a, int d) {
        static_cast<std::vector<step_event> *>(u)->push_back({t, a, d});
    };
    kn_slice s = {};
    s.start = 1000;
    s.length = 24000;
    s.to[0] = 65536;   // one step forwards over the millisecond: at its middle
    EXPECT_EQ(kn_slice_steps(&s, 0, rec, &got), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tick, 1000u + 12000);
    EXPECT_EQ(got[0].dir, 1);

    got.clear();
    s.from[1] = 0;
    s.to[1] = -3 * 65536;
    EXPECT_EQ(kn_slice_steps(&s, 1, rec, &got), 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].tick, 1000u + 4000);   // crossings at -0.5, -1.5, -2.5 steps
    EXPECT_EQ(got[1].tick, 1000u + 12000);
    EXPECT_EQ(got[2].tick, 1000u + 20000);
    EXPECT_EQ(got[2].dir, -1);

    got.clear();
    s.to[2] = (int64_t)(0.4 * 65536);   // 0.4 steps: the step index does not change
    EXPECT_EQ(kn_slice_steps(&s, 2, rec, &got), 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(Motion, LastSliceEndsWhereTheMotionEnds)
{
    // 0.1 s up to 10 mm/s and 0.1 s down cover 1 mm; 0.503 mm more at 10 mm/s end 0.3 ms into a tick
    line(1.503, 0, 0, motion_request(600));
    kn_motion_start(k);
    run_while_moving();
    const kn_slice &last = b.slices.back();
    EXPECT_EQ(last.length, 7200u);   // ceil(0.0003 s x 24 MHz)
    EXPECT_EQ(k->steps[0], 1503);
    uint64_t end = last.start + last.length;
    EXPECT_EQ(k->mo.end_tick, end);
    b.now = end - 1;
    EXPECT_FALSE(kn_motion_idle(k));   // the board is still playing the last slice
    b.now = end;
    EXPECT_TRUE(kn_motion_idle(k));
}

TEST_F(Motion, NextMotionStartsAtThePreviousEnd)
{
    line(1.503, 0, 0, motion_request(600));
    kn_motion_start(k);
    run_while_moving();
    ASSERT_TRUE(k->mo.end_wait);
    uint64_t end = k->mo.end_tick;
    size_t n = b.slices.size();
    line(3, 0, 0, motion_request(600));
    b.tick();
    ASSERT_GT(b.slices.size(), n);
    EXPECT_EQ(b.slices[n].start, end);
}

TEST_F(Motion, HoldBrakesAndResumesFromRest)
{
    line(100, 0, 0, motion_request(1200));
    kn_motion_start(k);
    b.tick(400);   // cruising at 20 mm/s
    kn_motion_stop(k, false);
    uint16_t tail = k->mo.tail;
    double prev = 20;
    int ms = 0;
    while (!(b.take_events() & KN_ME_HELD)) {
        b.tick();
        double v = b.slices.back().feed / 60;
        EXPECT_LE(prev - v, 0.1 + 1e-5);   // never faster than the block's acceleration
        prev = v;
        ASSERT_LT(++ms, 1000);
    }
    EXPECT_NEAR(ms, 200, 2);
    EXPECT_FALSE(k->mo.moving);
    EXPECT_EQ(k->mo.tail, tail);
    EXPECT_NEAR(k->mo.done_mm, 2 + 4 + 2, 1e-6);   // 2 mm up to speed, 4 mm cruising, 2 mm braking
    size_t n = b.slices.size();
    b.tick(10);
    EXPECT_EQ(b.slices.size(), n);   // standing
    kn_motion_start(k);
    b.tick(2);
    EXPECT_NEAR(b.slices[n].feed / 60, 0.1, 1e-6);   // the same block again, from rest
    EXPECT_EQ(k->mo.tail, tail);
    ASSERT_GT(b.run_until_idle(20000), 0);
    EXPECT_EQ(k->steps[0], 100000);
}

TEST_F(Motion, DiscardEmptiesTheQueueUntilFlushed)
{
    line(100, 0, 0, motion_request(1200));
    line(100, 100, 0, motion_request(1200));
    int drops = b.dropped;
    kn_motion_start(k);
    b.tick(300);
    kn_motion_stop(k, true);
    int ms = 0;
    while (!(k->mo.events & KN_ME_DISCARDED)) {
        b.tick();
        ASSERT_LT(++ms, 1000);
    }
    EXPECT_FALSE(kn_motion_queued(k));
    EXPECT_EQ(b.dropped, drops + 1);
    EXPECT_EQ(kn_motion_room(k), 0);
    EXPECT_EQ(line(0, 0, 0, motion_request(600)), (uint32_t)KN_BUSY);
    b.tick(5);
    EXPECT_EQ(b.take_events() & KN_ME_DISCARDED, (uint32_t)KN_ME_DISCARDED);
    kn_motion_flushed(k);
    EXPECT_EQ(kn_motion_room(k), KN_BLOCK_CAPACITY);
    EXPECT_EQ(k->mo.plan_pos[0], k->steps[0]);   // the planner starts where the machine stands
    EXPECT_FALSE(k->mo.cycle_running);
}

TEST_F(Motion, ParkingStopsWithinWholeSteps)
{
    kn_motion_park(k, 2, 50000LL * 65536, 1200);   // Z up 50 mm at 20 mm/s
    ASSERT_TRUE(kn_motion_parking(k));
    b.tick(400);   // at full speed
    ASSERT_NEAR(k->mo.park_speed, 20, 1e-9);
    double done = k->mo.park_done;
    kn_motion_park_stop(k);
    ASSERT_GT(b.run_until_idle(2000), 0);
    double stop = done + 2;   // v^2 / 2a
    EXPECT_EQ(k->mo.park_target, (int64_t)ceil(stop * 1000) * 65536);
    EXPECT_EQ(k->steps[2], (int32_t)ceil(stop * 1000));
    EXPECT_EQ(b.take_events(), (uint32_t)KN_ME_PARKED);
    for (const kn_slice &s : b.slices) EXPECT_EQ(s.tag, 0u);

    kn_motion_park(k, 2, k->mo.pos[2], 1200);   // already there
    EXPECT_FALSE(kn_motion_parking(k));
    EXPECT_EQ(b.take_events(), (uint32_t)KN_ME_PARKED);
}

TEST_F(Motion, HaltedAxisFollowsItsStepCounterUntilAbort)
{
    line(10, 10, 0, motion_request(1200));
    kn_motion_start(k);
    b.tick(100);
    kn_motion_halt(k, 0x2);
    int32_t y = k->steps[1];
    ASSERT_GT(b.run_until_idle(5000), 0);
    EXPECT_EQ(k->steps[0], 10000);
    EXPECT_EQ(k->steps[1], y);
    line(20, 20, 0, motion_request(1200));   // still halted in a later motion
    kn_motion_start(k);
    ASSERT_GT(b.run_until_idle(5000), 0);
    EXPECT_EQ(k->steps[1], y);
    kn_motion_abort(k);
    EXPECT_EQ(k->mo.halted, 0);
    EXPECT_EQ(k->mo.plan_pos[1], y);
}

TEST_F(Motion, AbortStopsEverythingAtOnce)
{
    line(100, 0, 0, motion_request(1200));
    kn_motion_start(k);
    b.tick(100);
    kn_motion_abort(k);
    EXPECT_FALSE(kn_motion_queued(k));
    EXPECT_FALSE(k->mo.moving);
    EXPECT_TRUE(b.queued.empty());   // the board dropped its pending steps
    EXPECT_EQ(k->mo.pos[0], (int64_t)k->steps[0] * 65536);
    EXPECT_EQ(k->mo.plan_pos[0], k->steps[0]);
    size_t n = b.slices.size();
    b.tick(10);
    EXPECT_EQ(b.slices.size(), n);
}

TEST_F(Motion, DrivesWaitForTheEnableDelay)
{
    k->set.enable_delay_ms = 100;
    k->set.step_idle_delay = 0;
    b.tick(5);   // idle: drives off
    ASSERT_FALSE(b.enables.empty());
    EXPECT_EQ(b.enables.back(), 0);
    line(1, 0, 0, motion_request(600));
    kn_motion_start(k);
    uint64_t on = b.now + b.tick_ticks();
    b.tick();
    EXPECT_EQ(b.enables.back(), 0x7);
    b.tick(200);
    ASSERT_FALSE(b.slices.empty());
    EXPECT_GE(b.slices[0].start, on + 100 * b.tick_ticks());
}

TEST_F(Motion, DrivesStayOnExceptInAlarm)
{
    k->set.step_idle_delay = 255;
    kn_motion_drives_reinit(k);
    b.tick(300);
    EXPECT_EQ(b.enables.back(), 0x7);
    k->state = KN_ALARM;
    k->mo.idle_handled = 0;   // a new idle period starts
    b.tick(254);
    EXPECT_EQ(b.enables.back(), 0x7);
    b.tick(2);
    EXPECT_EQ(b.enables.back(), 0);   // $37 = 0 after 255 ms
}

TEST_F(Motion, ShaperImpulses)
{
    k->set.shaper[0] = 1;   // ZV, 50 Hz, no damping
    k->set.shaper_freq[0] = 50;
    k->set.shaper[1] = 1;   // damping ratio 1: off
    k->set.shaper_freq[1] = 50;
    k->set.shaper_damping[1] = 1;
    k->set.shaper[2] = 3;   // ZVD at 7 Hz needs 143 ms of history: off
    k->set.shaper[2] = 2;
    k->set.shaper_freq[2] = 7;
    kn_motion_shaper_setup(k);
    const kn_shaper_table &t = k->mo.shaper.staged;
    EXPECT_EQ(t.impulses[0], 2);
    EXPECT_NEAR(t.amp[0][0], 0.5, 1e-12);
    EXPECT_NEAR(t.amp[0][1], 0.5, 1e-12);
    EXPECT_NEAR(t.time_ms[0][1], 10, 1e-9);
    EXPECT_EQ(t.impulses[1], 0);
    EXPECT_EQ(t.impulses[2], 0);
    EXPECT_EQ(t.history_len, 11);
    EXPECT_EQ(t.delay, 120000u);

    k->set.shaper[0] = 5;   // 2HUMP_EI at 15 Hz: last impulse at 100 ms
    k->set.shaper_freq[0] = 15;
    kn_motion_shaper_setup(k);
    EXPECT_EQ(t.impulses[0], 4);
    EXPECT_NEAR(t.time_ms[0][3], 100, 1e-9);
    EXPECT_EQ(t.history_len, 101);
}

TEST_F(Motion, ShapedMotionSettlesBeforeItEnds)
{
    k->set.shaper[0] = 1;
    k->set.shaper_freq[0] = 50;
    kn_motion_shaper_setup(k);
    line(1, 0, 0, motion_request(600));
    kn_motion_start(k);
    b.tick();
    ASSERT_TRUE(k->mo.shaper.running);
    ASSERT_EQ(b.begun.size(), 1u);
    EXPECT_EQ(b.begun[0].second, b.slices[0].start + 120000);   // begun reports carry the delay
    ASSERT_GT(b.run_until_idle(2000), 0);
    EXPECT_EQ(k->steps[0], 1000);
    // the path stops 10 ms before the shaped position does, then 11 ms of history settle
    int still = 0;
    for (size_t i = b.slices.size(); i-- > 0 && b.slices[i].feed == 0;) still++;
    EXPECT_GE(still, 11);
    for (const kn_slice &s : b.slices) EXPECT_EQ(s.length, 24000u);
}

TEST_F(Motion, ShaperSettingsWaitForTheNextMotion)
{
    line(1, 0, 0, motion_request(600));
    kn_motion_start(k);
    b.tick();
    k->set.shaper[0] = 1;
    k->set.shaper_freq[0] = 50;
    kn_motion_shaper_setup(k);
    b.tick();
    EXPECT_FALSE(k->mo.shaper.running);
    EXPECT_EQ(k->mo.shaper.live.impulses[0], 0);
}

} // namespace

namespace {

TEST_F(Motion, StopWhileStandingCompletesAtTheNextTick)
{
    line(10, 0, 0, motion_request(600));   // queued, cycle not started
    kn_motion_stop(k, false);
    b.tick();
    EXPECT_EQ(b.take_events(), (uint32_t)KN_ME_HELD);
    EXPECT_TRUE(kn_motion_queued(k));
    kn_motion_cancel(k);                   // as from an interrupt: drop the queue
    b.tick();
    EXPECT_EQ(b.take_events(), (uint32_t)KN_ME_DISCARDED);
    EXPECT_FALSE(kn_motion_queued(k));
    EXPECT_TRUE(b.slices.empty());
}

} // namespace
