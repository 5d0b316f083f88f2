// Spindle-synchronised motion on the test board's encoder: the synchronised speed, passes that
// start at the same spindle angle, the at-speed wait, tapping through the spindle's reversal,
// and the losses of synchronisation.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "kn_hold.h"
#include "kn_line.h"
#include "kn_planner.h"
#include "kn_tick.h"
#include "test_board_spindle.h"

namespace {

// Drives spindle-synchronised motion on a board with a simulated encoder, either by queuing moves
// straight into the planner and ticking the kernel, or by sending G-code lines through the
// channel. The fixture's ticks() advances the simulated spindle before each kernel tick and ORs
// every motion event into one mask, so a test can ask whether an event happened at any point.
// spin() fixes the spindle speed and runs 100 ms so the encoder has a measured speed before a
// synchronised move is queued. run() and idle() serve the tests that go through the line
// interpreter and need to wait for a line to finish.
struct SyncTest : ::testing::Test {
    spindle_board b;
    kn_kernel *k = b.k;
    uint32_t events = 0;

    void SetUp() override
    {
        // The order matters: the spindle output and the machine are fitted before the encoder, and
        // one millisecond is run before take() so the startup output is discarded instead of
        // showing up in the first test's answer.
        b.fit_pwm();
        b.start();
        b.plain_machine();
        b.fit_encoder(100);
        b.run_ms(1);
        b.take();
    }
    // Idle only when the planner has nothing left, no board lines are still queued, and channel 0
    // has no running job handler and is not held; any of these alone could still produce motion or
    // an answer.
    bool idle() { return kn_motion_idle(k) && b.queued.empty() && !k->ch[0].job.handler && !k->ch[0].held; }
    std::string run(const std::string &line, int max_ms = 30000)
    {
        b.line(line);
        // Runs one simulated millisecond at a time and gives up after max_ms, so a line that never
        // finishes still returns whatever output it produced.
        for (int i = 0; i < max_ms && !idle(); i++) b.run_ms(1);
        return b.take();
    }
    // Ticks without the foreground, collecting the motion events.
    void ticks(int ms)
    {
        for (int i = 0; i < ms; i++) {
            b.turn_spindle();
            b.tick();
            events |= b.take_events();
        }
    }
    // A synchronised move queued straight into the planner.
    void queue_sync(double z, float pitch, float reverse = 0)
    {
        // Feed 600 with feed override off; with the sync flag the actual speed comes from the
        // pitch and the spindle speed, not from this feed.
        kn_line_data ld = motion_request(600, KN_MF_SYNC | KN_MF_NO_FEED_OV);
        ld.pitch = pitch;
        ld.reverse_at_end = reverse;
        // Only the third axis (Z) moves; targets are in millimetres, and this board has 1000 steps
        // per millimetre on Z, so z = -30 ends at -30000 steps.
        double t[KN_AXES_MAX] = {0, 0, z};
        kn_motion_line(k, t, &ld);
        kn_motion_start(k);
    }
    void spin(double rpm)
    {
        // Holding the rpm keeps the simulated spindle at a fixed speed rather than ramping it.
        b.hold_rpm = true;
        b.fixed_rpm = rpm;
        b.spindle_rpm = rpm;
        ticks(100);
    }
};

TEST_F(SyncTest, TracksAtPitchTimesSpindleSpeed)
{
    spin(600);
    queue_sync(-30, 1.5f);
    // The test treats state 4 as tracking and waits for it for up to 2 s before checking the
    // synchronised speed.
    for (int i = 0; i < 2000 && k->mo.sync.state != 4; i++) ticks(1);
    ASSERT_EQ(k->mo.sync.state, 4);
    // 600 rpm is 10 turns a second, so a 1.5 mm pitch gives 10 × 1.5 = 15 mm/s.
    EXPECT_NEAR(k->mo.sync.v_s, 15.0, 1e-9);
    ticks(200);
    EXPECT_NEAR(k->mo.speed, 15.0, 0.05);
    int32_t z0 = k->steps[2];
    double rev0 = b.spindle_rev;
    ticks(500);
    // Steps are divided by 1000 to get millimetres; Z moves in the negative direction, so z0 -
    // steps is positive.
    EXPECT_NEAR((z0 - k->steps[2]) / 1000.0, (b.spindle_rev - rev0) * 1.5, 0.01);   // one pitch a turn
    for (int i = 0; i < 5000 && !kn_motion_idle(k); i++) ticks(1);
    EXPECT_EQ(k->steps[2], -30000);
    EXPECT_TRUE(events & KN_ME_SYNC_ENDED);
    EXPECT_EQ(k->mo.sync.state, 0);
}

// Two passes of one thread begin at the same spindle angle.
TEST_F(SyncTest, PassesStartOnTheSameSpindleAngle)
{
    spin(600);
    double phase[2], origin[2];
    for (int pass = 0; pass < 2; pass++) {
        // Waiting 37 ms before the first pass and 128 ms before the second lets the spindle turn
        // to different angles, so matching start phases cannot come from starting at the same
        // moment.
        ticks(37 + 91 * pass);                    // some other angle to start from
        kn_motion_sync(k);
        queue_sync(-10 - 10 * pass, 1.5f);
        int32_t z = k->steps[2];
        // The phase is sampled at the first tick in which Z moves, which is the moment the pass
        // actually starts.
        for (int i = 0; i < 3000 && k->steps[2] == z; i++) ticks(1);
        phase[pass] = b.spindle_rev - floor(b.spindle_rev);
        origin[pass] = k->mo.sync.origin;
        for (int i = 0; i < 5000 && !kn_motion_idle(k); i++) ticks(1);
    }
    double d = origin[1] - origin[0];
    // The two origins must differ by a whole number of spindle turns.
    EXPECT_NEAR(d, round(d), 1e-9);
    double dp = fabs(phase[1] - phase[0]);
    // Wraparound is taken into account: phases 0.98 and 0.01 give dp = 0.97, and 1 - 0.97 = 0.03
    // is the real gap.
    EXPECT_LT(fmin(dp, 1 - dp), 0.03);
}

TEST_F(SyncTest, WaitsForTheSpindleAtSpeed)
{
    b.fit_encoder(1000);                          // fine enough to tell 905 from 900 rpm
    // With a commanded speed of 1000 and a tolerance of 10, the two test speeds lie on either side
    // of 900 rpm: 880 must not start the move, 905 must.
    k->set.at_speed_tol = 10;
    k->gc.speed = 1000;
    struct { double rpm; bool starts; } cases[] = {{880, false}, {905, true}};
    for (const auto &c : cases) {
        // Clears whatever the previous case left queued so each case starts from an empty planner.
        kn_motion_abort(k);
        events = 0;
        spin(c.rpm);
        queue_sync(-100, 1.0f);
        ticks(1000);
        EXPECT_EQ(k->mo.sync.state > 1, c.starts) << c.rpm;
        if (c.starts) continue;
        // 1000 + 3900 ms after queuing the move is still waiting in state 1 with no loss; 200 ms
        // later the wait has timed out, so the timeout falls between 4.9 and 5.1 s after the move
        // was queued.
        ticks(3900);
        EXPECT_EQ(k->mo.sync.state, 1);
        EXPECT_FALSE(events & KN_ME_SYNC_LOST);
        ticks(200);                               // five seconds since the start
        EXPECT_TRUE(events & KN_ME_SYNC_LOST);
        EXPECT_EQ(k->mo.sync.state, 6);
    }
}

TEST_F(SyncTest, TooSlowABlockLosesTheSyncAtOnce)
{
    k->set.max_rate[2] = 600;                     // 10 mm/s, below 600 rpm x 1.5 mm
    spin(600);
    queue_sync(-10, 1.5f);
    for (int i = 0; i < 1000 && !(events & KN_ME_SYNC_LOST); i++) ticks(1);
    EXPECT_TRUE(events & KN_ME_SYNC_LOST);
    EXPECT_EQ(k->mo.sync.state, 6);
    // The loss comes before any step, because the block's maximum rate can never reach the
    // synchronised speed.
    EXPECT_EQ(k->steps[2], 0);
}

TEST_F(SyncTest, UnpluggedEncoderBrakesAndTheBlockStays)
{
    spin(600);
    queue_sync(-50, 1.5f);
    for (int i = 0; i < 2000 && k->mo.sync.state != 4; i++) ticks(1);
    ticks(300);
    ASSERT_EQ(k->mo.sync.state, 4);
    // Setting zero pulses per revolution stands in for an unplugged encoder; one tick later the
    // synchronisation must be lost.
    k->set.spindle_ppr = 0;
    double v = k->mo.speed;
    ticks(1);
    EXPECT_TRUE(events & KN_ME_SYNC_LOST);
    EXPECT_EQ(k->mo.sync.state, 6);
    for (int i = 0; i < 400 && k->mo.speed > 0; i++) {
        // The block's acceleration is 100 mm/s², so each 1 ms tick may slow the move by at most
        // 0.1 mm/s; a larger drop would be a hard stop instead of braking.
        EXPECT_GE(k->mo.speed, v - 100 * 0.001 - 1e-9);   // at the block's acceleration
        v = k->mo.speed;
        ticks(1);
    }
    EXPECT_EQ(k->mo.speed, 0);
    ticks(100);
    EXPECT_TRUE(kn_motion_queued(k));             // the block stays
    // Only an explicit stop removes the block that was left after the synchronisation was lost.
    kn_motion_stop(k, true);
    ticks(5);
    EXPECT_FALSE(kn_motion_queued(k));
}

TEST_F(SyncTest, TapFollowsTheSpindleDownAndBack)
{
    // The slew value sets how quickly the simulated spindle changes speed, so the reversal at the
    // bottom of the tap takes measurable time.
    b.slew = 3000;
    ASSERT_EQ(run("M3 S600"), "ok\r\n");
    b.run_ms(200);
    b.take();
    b.line("G33.1 Z-5 K1");
    std::vector<int> states;
    uint8_t ov = 0;
    for (int i = 0; i < 20000 && !idle(); i++) {
        b.run_ms(1);
        int s = k->mo.sync.state;
        // Records only changes of state, so the tail check below sees the order of phases and not
        // how long each one lasted.
        if (states.empty() || states.back() != s) states.push_back(s);
        if (s == 4 && !ov) {
            b.send(0, "\x9A");                    // spindle override +10 % while synchronised
            ov = 1;
        }
        if (s >= 4 && s <= 9) {
            EXPECT_LE(k->sp.ramp_speed, 600.5f);  // the override waits for the end of the sync
        }
    }
    EXPECT_EQ(b.take(), "ok\r\n");
    std::vector<int> tail;
    for (int s : states)
        if (s >= 4) tail.push_back(s);
    // Only the states from tracking (4) onward are compared; the states before that depend on how
    // long the spindle takes to settle.
    EXPECT_EQ(tail, (std::vector<int>{4, 7, 8, 9, 10}));
    EXPECT_EQ(k->steps[2], 0);                    // back at the start
    EXPECT_EQ(k->gc.position[2], 0);
    EXPECT_GT(b.spindle_rpm, 0);                  // turning forward again
    EXPECT_EQ(k->ov_spindle, 110);
    b.run_ms(50);
    EXPECT_GT(k->sp.ramp_speed, 600.5f);          // and now it applies
}

// Taps and threads that would leave the soft limits stop with the soft-limit alarm, unanswered.
TEST_F(SyncTest, SoftLimitsStopTapsAndThreads)
{
    ASSERT_EQ(run("M3 S600"), "ok\r\n");
    b.run_ms(100);
    k->set.soft_limits = 1;
    // Marking all three axes as homed (bits 0 to 2) lets the soft limits be checked; the travel is
    // ±50 mm, so Z-60 is outside it.
    k->homed = 7;
    for (int i = 0; i < 3; i++) {
        k->set.max_travel[i] = 100;
        k->homing.travel_min[i] = -50;
        k->homing.travel_max[i] = 50;
    }
    const char *lines[] = {"G33.1 Z-60 K1", "G18 G76 P1.5 Z-60 I-0.5 J0.2 K1"};
    for (const char *line : lines) {
        std::string out = run(line);
        EXPECT_NE(out.find("ALARM:2"), std::string::npos) << line << out;
        EXPECT_EQ(out.find("ok"), std::string::npos) << line << out;
        // Z must not have gone past -50 mm (−50000 steps) before the alarm stopped it.
        EXPECT_GT(k->steps[2], -50000) << line;
        // Clears the alarm, unlocks and restarts the spindle so the next line starts from the same
        // conditions.
        run("\x18");
        run("$X");
        run("M3 S600");
        b.run_ms(100);
        b.take();
        k->homed = 7;
    }
}

TEST_F(SyncTest, ThreadingChecks)
{
    struct { const char *line; const char *answer; } cases[] = {
        {"G33 Z-10 K1.5", "error:41\r\n"},        // spindle off
        {"M3 S5000 G33 Z-10 K1.5", "error:43\r\n"},   // 7500 mm/min above 90 % of 6000
        {"G76 P1.5 Z-20 I-0.5 J0.2 K1", "error:42\r\n"},
        {"G18 G76 X1 P1.5 Z-20 I-0.5 J0.2 K1", "error:36\r\n"},
        {"G18 G76 P1.5 Z-20 I-0.5 J1.2 K1", "error:39\r\n"},
        {"G33 Z-10 K0", "error:39\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.line), c.answer) << c.line;
        // An empty line clears the error latch before the next case.
        run("");
    }
    // With no encoder even a valid thread line is rejected, before it is checked for anything
    // else.
    b.unplug_encoder();
    EXPECT_EQ(run("M3 S600 G33 Z-10 K1.5"), "error:20\r\n");   // no encoder, no threading
}

TEST_F(SyncTest, ThreadingCycleDeepensByDegression)
{
    ASSERT_EQ(run("M3 S1200"), "ok\r\n");
    b.run_ms(100);
    ASSERT_EQ(run("G18 G0 X10 Z0"), "ok\r\n");
    std::vector<double> depths;
    // Every block the planner adds after this slot belongs to the G76 cycle; the loop below reads
    // each new block once as the head moves forward.
    uint16_t seen = k->mo.head;
    b.line("G76 P1.5 Z-5 I-0.5 J0.2 K1 R2 H2");
    for (int i = 0; i < 200000 && !idle(); i++) {
        b.run_ms(1);
        for (; seen != k->mo.head; seen = kn_slot_next(seen)) {
            const kn_block &bl = k->mo.blocks[seen];
            // X starts at 10 with I-0.5, so 9.5 is the start of the cut; the depth of a
            // synchronised pass is how far its X target lies below that.
            if (bl.flags & KN_MF_SYNC) depths.push_back(9.5 - bl.target_mm[0]);
        }
    }
    EXPECT_EQ(b.take(), "ok\r\n");
    // With R2 the depths follow 0.2 × √n (0.2, 0.283, 0.346, …) until 0.2 × √25 = 1.0 reaches the
    // full depth K1 on pass 25; H2 adds two more passes at full depth, 27 in all.
    ASSERT_EQ(depths.size(), 27u);
    EXPECT_NEAR(depths[0], 0.2, 1e-3);
    EXPECT_NEAR(depths[1], 0.283, 1e-3);
    EXPECT_NEAR(depths[2], 0.346, 1e-3);
    for (int i = 24; i < 27; i++) EXPECT_NEAR(depths[i], 1.0, 1e-3) << i;
    EXPECT_EQ(k->steps[0], 10000);                // back at the start X
    EXPECT_EQ(k->steps[2], -5000);
}

// Tapered ends make each pass one profile move, blended at its corners for the thread's speed.
TEST_F(SyncTest, TaperedThreadPassesAreProfileMoves)
{
    ASSERT_EQ(run("M3 S1200"), "ok\r\n");
    b.run_ms(100);
    ASSERT_EQ(run("G18 G0 X10 Z0"), "ok\r\n");
    uint16_t seen = k->mo.head;
    b.line("G76 P1.5 Z-10 I-0.5 J0.5 K1 L3 E2");
    int profiles = 0;
    bool blended = false;
    double min_x = 10;
    for (int i = 0; i < 60000 && !idle(); i++) {
        b.run_ms(1);
        // Counts the new blocks of kind 3, the profile moves, as the planner head moves forward.
        for (; seen != k->mo.head; seen = kn_slot_next(seen)) profiles += k->mo.blocks[seen].kind == 3;
        const kn_block &bl = k->mo.blocks[k->mo.tail];
        // The tail is the block being executed; a positive curve[3] while it is tracking shows the
        // corners of the profile were blended.
        if (kn_motion_queued(k) && bl.kind == 3 && k->mo.sync.state == 4) blended |= bl.curve[3] > 0;
        min_x = fmin(min_x, k->steps[0] / 1000.0);
    }
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(profiles, 2);                       // depths 0.5 and 1
    EXPECT_TRUE(blended);
    // Peak 9.5 minus the full depth of 1 gives X 8.5.
    EXPECT_NEAR(min_x, 8.5, 0.01);                // the full depth below the peak
    EXPECT_EQ(k->steps[0], 10000);
    EXPECT_EQ(k->steps[2], -10000);
}

} // namespace
