// Line and block execution: moves reach the planner, dwells, pauses and program end answer
// when their jobs end, held lines are retried, probing moves and jogs.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kn_ngc_exec.h"
#include "kn_ngc_read.h"
#include "kn_planner.h"
#include "kn_state.h"
#include "kn_tick.h"
#include "test_board_spindle.h"

// Adds two helpers to the PWM board fixture: settle advances the board one millisecond at a time
// until everything is quiet, and jog hands the text straight to kn_ngc_exec on channel 0 with its
// last argument set to 1 and returns that call's code.
struct ExecTest : PwmBoardTest {
    // Runs until the planner is idle and nothing waits; false when that takes too long.
    bool settle(int max_ms = 20000)
    {
        // One millisecond per round, so max_ms is a limit in board time; the default 20000 allows
        // 20 s of motion.
        for (int i = 0; i < max_ms; i++) {
            b.run_ms(1);
            // All four tests are needed: an idle planner alone would pass while a dwell job runs,
            // a line is held for room, or input still waits on the board.
            if (kn_motion_idle(k) && b.queued.empty() && !k->ch[0].job.handler && !k->ch[0].held) return true;
        }
        return false;
    }
    uint32_t jog(const char *text)
    {
        // The text is copied into a local array so the call gets a writable buffer rather than the
        // literal.
        char line[64];
        strcpy(line, text);
        return kn_ngc_exec(k, 0, line, 1);
    }
};

TEST_F(ExecTest, RapidMoveWithTheFirmwareDefaults)
{
    b.line("G91 G0 X1");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    // One millimetre gives 250 steps, so the firmware defaults run X at 250 steps per mm.
    EXPECT_EQ(k->steps[0], 250);
    EXPECT_DOUBLE_EQ(k->gc.position[0], 1.0);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST_F(ExecTest, ArcEndsAtItsTarget)
{
    b.line("G2 X10 Y0 I5 J0 F3000");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    // The arc from the origin to X10 around the centre at I5 ends at 10 mm, 2500 steps, with Y
    // back at 0.
    EXPECT_EQ(k->steps[0], 2500);
    EXPECT_EQ(k->steps[1], 0);
}

TEST_F(ExecTest, DwellAnswersAfterItsTime)
{
    // P2 is two seconds: nothing is answered at 1990 ms, and the ok shows by 2010 ms.
    b.line("G4 P2");
    b.run_ms(1990);
    EXPECT_EQ(b.take(), "");
    b.run_ms(20);
    EXPECT_EQ(b.take(), "ok\r\n");
}

TEST_F(ExecTest, HoldDuringADwellAddsItsTime)
{
    // The hold from 500 ms to 1500 ms adds its 1000 ms, so the dwell ends near 3000 ms: at 2980 ms
    // only the resume message has come, and the ok follows within 40 ms.
    b.line("G4 P2");
    b.run_ms(500);
    b.send(0, "!");
    b.run_ms(1000);
    b.send(0, "~");
    b.run_ms(1480);
    EXPECT_EQ(b.take(), "[MSG:]\r\n");
    b.run_ms(40);
    EXPECT_EQ(b.take(), "ok\r\n");
}

TEST_F(ExecTest, PauseAnswersOnlyAfterCycleStart)
{
    // M0 leaves the machine in KN_HOLD with its ok held back until the cycle start '~'.
    b.line("M0");
    b.run_ms(500);
    EXPECT_EQ(b.take(), "");
    EXPECT_EQ(k->state, (uint32_t)KN_HOLD);
    b.send(0, "~");
    b.run_ms(2);
    EXPECT_EQ(b.take(), "[MSG:]\r\nok\r\n");   // the resume message of $63 bit 1
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST_F(ExecTest, SingleBlockPausesEveryLine)
{
    // With single_block set, the move still runs its 250 steps, but its ok waits for cycle start.
    k->single_block = 1;
    b.line("G91 G0 X1");
    b.run_ms(3000);
    EXPECT_EQ(b.take(), "");
    EXPECT_EQ(k->steps[0], 250);
    b.send(0, "~");
    b.run_ms(2);
    EXPECT_EQ(b.take(), "[MSG:]\r\nok\r\n");
}

TEST_F(ExecTest, ProgramEndWaitsForMotionAndSwitchesOff)
{
    // The first three lines are answered within 5 ms while the X5 move still runs; M30 answers
    // only once motion has ended.
    b.line("G55 M3 S1000");
    b.line("M8");
    b.line("G0 X5");
    b.line("M30");
    b.run_ms(5);
    EXPECT_EQ(b.take(), "ok\r\nok\r\nok\r\n");
    EXPECT_FALSE(kn_motion_idle(k));
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "[MSG:Pgm End]\r\nok\r\n");
    // 5 mm at 250 steps per mm; after program end the motion mode is G1, the coordinate system is
    // index 0, and spindle, coolant and the last PWM enable are off.
    EXPECT_EQ(k->steps[0], 1250);
    EXPECT_EQ(k->gc.motion, NGC_G1);
    EXPECT_EQ(k->gc.coord_system, 0);
    EXPECT_EQ(k->sp.dir, 0);
    EXPECT_EQ(k->sp.coolant_out, 0);
    EXPECT_EQ(b.pwm.back().enable, 0);
}

// M70 saves the modes and M72 brings them back, the spindle and the overrides with them; M71
// drops the save, and M72 without one changes nothing.
TEST_F(ExecTest, M72RestoresTheModesM70Saved)
{
    // The two lines differ in plane, units, distance mode, coordinate system, path mode, spindle
    // and feed, so their $G reports differ.
    const char *base = "G17 G21 G90 G94 G54 G61 M3 S1000 F100";
    const char *change = "G18 G20 G91 G55 G64 M5 F7";
    auto run = [&](const std::string &lines) {
        b.line(lines);
        EXPECT_TRUE(settle()) << lines;
        return b.take();
    };
    run(base);
    const std::string saved = run("$G");
    run(change);
    const std::string changed = run("$G");
    ASSERT_NE(saved, changed);
    const struct { std::vector<const char *> lines; bool restored; } cases[] = {
        {{"M70", change, "M72"}, true},
        {{"M70", change, "M71", "M72"}, false},
        {{"M71", change, "M72"}, false},
    };
    for (const auto &c : cases) {
        run(base);
        for (const char *line : c.lines) {
            // The feed override goes to 110 % just before M72; only a restore brings it back to
            // 100.
            if (!strcmp(line, "M72")) b.send(0, "\x91");   // feed override 110 %
            run(line);
        }
        EXPECT_EQ(run("$G"), c.restored ? saved : changed) << c.lines.size();
        EXPECT_EQ(k->sp.dir != 0, c.restored) << c.lines.size();
        EXPECT_EQ(k->ov_feed, c.restored ? 100 : 110) << c.lines.size();
        // 0x90 is the real-time feed override reset, so each case starts again at 100 %.
        b.send(0, "\x90");
    }
}

TEST_F(ExecTest, FullPlannerHoldsTheLine)
{
    b.plain_machine();
    // KN_BLOCK_CAPACITY rapids with alternating targets, each a real move, leave the planner with
    // no room.
    for (int i = 0; i < KN_BLOCK_CAPACITY; i++) b.line(i % 2 ? "G0 X0" : "G0 X0.1");
    b.take();
    EXPECT_EQ(kn_motion_room(k), 0);
    // A line that finds no room is held on the channel unanswered, then runs once room frees up;
    // 10 mm gives 10000 steps on the plain machine.
    b.line("G1 X10 F6000");
    EXPECT_EQ(b.take(), "");
    EXPECT_TRUE(k->ch[0].held);
    ASSERT_TRUE(settle(60000));
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(k->steps[0], 10000);
}

TEST_F(ExecTest, SpeedChangeOfARunningSpindleWaitsForMotion)
{
    b.line("M3 S500");
    b.line("G0 X10");
    // A speed change for a running spindle is held until the queued X10 move ends, and only then
    // does gc.speed take 900.
    b.line("S900");
    b.run_ms(3);
    EXPECT_EQ(b.take(), "ok\r\nok\r\n");
    EXPECT_TRUE(k->ch[0].held);
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_DOUBLE_EQ(k->gc.speed, 900);
}

TEST_F(ExecTest, ProbeAlreadyTouchingIsAlarm4)
{
    // Bit 32 of the board inputs is the probe here, so the probe touches before the move starts.
    b.set_inputs(1ull << 32);
    b.line("G38.2 Z-10 F100");
    b.run_ms(2);
    EXPECT_EQ(b.take(), "ALARM:4\r\n");
    EXPECT_EQ(k->steps[2], 0);
}

TEST_F(ExecTest, ProbeWithoutContact)
{
    // G38.3 without contact runs its full 1 mm (-250 steps) and reports the end point with the
    // flag 0; G38.2 without contact raises ALARM:5 instead.
    b.line("G38.3 Z-1 F600");
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "[PRB:0.000,0.000,-1.000:0]\r\nok\r\n");
    EXPECT_EQ(k->steps[2], -250);
    b.line("G38.2 Z-2 F600");
    settle(5000);
    EXPECT_EQ(b.take(), "ALARM:5\r\n");   // no probe report without contact
    EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
}

TEST_F(ExecTest, JogQueuesAndRefusesTargetsOutsideTheTravel)
{
    EXPECT_EQ(jog("G91X1F600"), 0u);
    EXPECT_EQ(k->state, (uint32_t)KN_JOG);
    ASSERT_TRUE(settle());
    EXPECT_EQ(k->steps[0], 250);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    // X travel is -200..0 and X stands at 0, so any positive jog leaves it: code 15; a jog line
    // carrying M3 gets 16.
    k->set.soft_limits = 1;
    k->homed = 7;
    k->set.max_travel[0] = 200;
    k->homing.travel_min[0] = -200;
    k->homing.travel_max[0] = 0;
    EXPECT_EQ(jog("G91X10F600"), 15u);
    EXPECT_EQ(jog("G91M3X1F600"), 16u);
    // With limit_jog the target is cut to the travel end, so the jog is accepted but X stays at 0.
    k->set.limit_jog = 1;
    EXPECT_EQ(jog("G91X10F600"), 0u);          // cut back to the travel end
    ASSERT_TRUE(settle());
    EXPECT_EQ(k->steps[0], 0);
}

// Plain moves are tested against the soft limits like every other move: at rest the alarm comes
// at once, while moving the machine holds first; the target is never reached.
TEST_F(ExecTest, PlainMovesStopAtTheSoftLimits)
{
    k->set.soft_limits = 1;
    k->homed = 7;
    for (int i = 0; i < 3; i++) {
        k->set.max_travel[i] = 200;
        k->homing.travel_min[i] = -200;
        k->homing.travel_max[i] = 0;
    }
    // At rest the move out of travel raises ALARM:2 at once and queues nothing.
    b.line("G0 X1");
    b.run_ms(5);
    EXPECT_EQ(b.take(), "ALARM:2\r\n[MSG:Reset to continue]\r\n");
    EXPECT_TRUE(kn_motion_idle(k));
    EXPECT_EQ(k->steps[0], 0);
    b.send(0, "\x18");
    b.run_ms(5);
    b.line("$X");
    b.run_ms(5);
    std::string t = b.take();
    ASSERT_EQ(k->state, (uint32_t)KN_IDLE) << t;
    k->homed = 7;
    // The G1 to X-20 lies inside travel and starts; the following rapid to Y5 leaves it, so the
    // moving machine holds first, X stops short of -5000 steps and Y never moves.
    b.line("G1 X-20 F600");
    b.run_ms(50);
    b.line("G0 X-10 Y5");
    b.run_ms(20);
    EXPECT_EQ(k->state, (uint32_t)KN_HOLD);
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.take(), "ok\r\nALARM:2\r\n[MSG:Reset to continue]\r\n");
    EXPECT_GT(k->steps[0], -20 * 250);
    EXPECT_EQ(k->steps[1], 0);
}

TEST_F(ExecTest, TargetBeyondTheStepRangeIsRefused)
{
    b.plain_machine();
    // Targets of 9000000 mm lie beyond the step range: error 33 for G0, 15 for the jog; nothing is
    // queued and the position stays put.
    b.line("G0 X-9000000");
    b.line("G0 X9000000");
    b.line("$J=G91 X9000000 F100");
    b.run_ms(5);
    EXPECT_EQ(b.take(), "error:33\r\nerror:33\r\nerror:15\r\n");
    EXPECT_TRUE(kn_motion_idle(k));
    EXPECT_EQ(k->gc.position[0], 0);
}

TEST_F(ExecTest, ErrorDropsTheOutputsQueuedForTheLine)
{
    // M62 P1 queues an output for the next move; the failing G0 X1 Q2 drops it, so the later move
    // leaves the outputs at 0.
    b.fit_aux(2, 0);
    b.line("M62 P1");
    b.line("G0 X1 Q2");
    EXPECT_EQ(b.take(), "ok\r\nerror:36\r\n");
    EXPECT_EQ(k->aux.queue_count, 0);
    // The empty line clears the error latch left by the refused line.
    b.line("");
    b.line("G0 X1");
    ASSERT_TRUE(settle());
    EXPECT_EQ(k->aux.outputs, 0);
}

// Commands whose modules are not built yet would queue nothing: each is refused with error 20
// and leaves the modal state and the position as they were.
TEST_F(ExecTest, UnbuiltCommandsAreRefusedAndChangeNothing)
{
    b.line("G1 F500");
    b.line("$G");
    ASSERT_TRUE(settle());
    std::string before = b.take();
    ASSERT_EQ(before.substr(0, 8), "ok\r\n[GC:");
    // The leading ok of the G1 line is cut off, leaving only the $G report to compare against.
    before = before.substr(4);
    const char *lines[] = {
        "G65 P6",
    };
    for (const char *line : lines) {
        b.line(line);
        b.line("$G");
        b.run_ms(5);
        // Each refused line gives error 20 followed by the unchanged $G report.
        EXPECT_EQ(b.take(), "error:20\r\n" + before) << line;
        EXPECT_TRUE(kn_motion_idle(k)) << line;
        EXPECT_EQ(k->gc.position[0], 0) << line;
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(k->steps[0], 0);
    EXPECT_EQ(k->steps[2], 0);
}
