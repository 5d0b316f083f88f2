// The foreground pass: start-up, line dispatch and its answers, the error latch, real-time
// requests, overrides, the sleep timer and the host watch.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "kn_channel.h"
#include "kn_init.h"
#include "kn_proto.h"
#include "kn_state.h"
#include "kn_view.h"
#include "test_board_motion.h"
#include "test_board_talk.h"

struct KernelProto : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        drain_all(b);
    }
};

TEST(KernelProtoStart, BannerOnEveryChannel)
{
    test_board b;
    b.start();
    EXPECT_EQ(b.k->state, (uint32_t)KN_IDLE);
    for (int ch = 0; ch < 3; ch++) EXPECT_EQ(b.drain(ch), BANNER) << ch;
}

TEST(KernelProtoStart, AlarmsAtStart)
{
    struct { uint64_t inputs; uint16_t homing; const char *out; uint32_t state, alarm; } cases[] = {
        {1ull << (16 + 6), 0, "ALARM:10\r\n[MSG:Emergency stop - clear, then reset to continue]\r\n", KN_ESTOP, 10},
        {1ull << (16 + 8), 0, "ALARM:17\r\n[MSG:Motor fault - clear, then reset to continue]\r\n", KN_ALARM, 17},
        {0, 0x5, "ALARM:11\r\n[MSG:Homing cycle required]\r\n", KN_ALARM, 11},
        {1ull << 16, 0, "[MSG:'$H'|'$X' to unlock]\r\n", KN_ALARM, 0},
    };
    for (auto &c : cases) {
        test_board b;
        b.inputs = c.inputs;
        b.start();
        if (c.homing) {   // needs the settings in place before the protocol starts again
            b.k->set.homing = c.homing;
            b.k->state = KN_ALARM;
            b.drain(0);
            kn_proto_start(b.k);
            EXPECT_EQ(b.drain(0), c.out);
        } else {
            EXPECT_EQ(b.drain(0), BANNER + c.out);
        }
        EXPECT_EQ(b.k->state, c.state);
        EXPECT_EQ(b.k->alarm, c.alarm);
    }
}

TEST(KernelProtoStart, StartupLinesRunAndReport)
{
    test_board b;
    b.start();
    strcpy(b.k->startup[0], "G21|G90");
    strcpy(b.k->startup[1], "|G54|");
    drain_all(b);
    kn_proto_startup_lines(b.k, 2, 0);                    // channel 1 asked for them
    std::string reports = ">G21:ok\r\n>G90:ok\r\n>G54:ok\r\n";
    EXPECT_EQ(b.drain(0), reports);
    EXPECT_EQ(b.drain(1), reports + "ok\r\n");
}

TEST_F(KernelProto, EmptyAndGcodeLinesAnswerOk)
{
    EXPECT_EQ(talk(b, 0, "G0 X1\n\nG1 X2 F100\r\n"), "ok\r\nok\r\nok\r\n");
    EXPECT_EQ(k->lines_answered, 3u);
}

TEST_F(KernelProto, ErrorLatchHoldsUntilAnOk)
{
    EXPECT_EQ(talk(b, 0, "$1=25.5\n"), "error:2\r\n");
    EXPECT_EQ(talk(b, 0, "G0 X1\nG1 X2\n"), "error:2\r\nerror:2\r\n");
    EXPECT_EQ(talk(b, 1, "G0 X1\n"), "error:2\r\n");         // any channel
    EXPECT_EQ(talk(b, 0, "\n"), "ok\r\n");
    EXPECT_EQ(talk(b, 0, "G90\n"), "ok\r\n");
    EXPECT_EQ(talk(b, 0, "$1=7\n"), "ok\r\n");
}

TEST_F(KernelProto, StopDropsTheLatch)
{
    EXPECT_EQ(talk(b, 0, "$0=1\n"), "error:52\r\n");
    EXPECT_EQ(talk(b, 0, "\x19"), "[MSG:Stop]\r\n");
    EXPECT_EQ(talk(b, 0, "G0\n"), "ok\r\n");
}

TEST_F(KernelProto, RefusedLines)
{
    EXPECT_EQ(talk(b, 0, std::string(300, 'X') + "\n"), "error:11\r\n");
    EXPECT_EQ(talk(b, 0, "\n"), "ok\r\n");

    EXPECT_EQ(talk(b, 2, "G0 X1\n"), "error:78\r\n");        // handwheel channel without handwheel mode
    EXPECT_EQ(talk(b, 0, "G0 X1\n"), "ok\r\n");              // and no latch from it

    struct { uint32_t state; const char *line; const char *answer; } cases[] = {
        {KN_ALARM, "G0 X1\n", "error:9\r\n"}, {KN_ESTOP, "G0 X1\n", "error:9\r\n"},
        {KN_JOG, "G0 X1\n", "error:9\r\n"},   {KN_SLEEP, "G0 X1\n", "error:9\r\n"},
        {KN_ALARM, "%\n", "ok\r\n"},          {KN_ALARM, "\n", "ok\r\n"},
    };
    for (auto &c : cases) {
        k->state = c.state;
        k->last_answer = 0;
        EXPECT_EQ(talk(b, 0, c.line), c.answer) << c.state << " " << c.line;
    }
    k->state = KN_ALARM;
    k->critical = 1;
    EXPECT_EQ(talk(b, 0, "%\n"), "error:9\r\n");            // not while critical
}

TEST_F(KernelProto, HeldLinesAreNotTakenInHoldOrDoor)
{
    k->state = KN_HOLD;
    EXPECT_EQ(talk(b, 0, "G0 X1\n"), "");
    k->state = KN_IDLE;
    EXPECT_EQ(talk(b, 0, ""), "ok\r\n");
}

TEST_F(KernelProto, FeedOverrides)
{
    struct { std::string bytes; uint8_t feed, rapid, spindle; } cases[] = {
        {"\x91", 110, 100, 100},
        {std::string(12, '\x91'), 200, 100, 100},
        {std::string(12, '\x92'), 10, 100, 100},
        {"\x93\x93\x94", 101, 100, 100},
        {"\x97", 100, 25, 100},
        {"\x9a\x9d", 100, 100, 109},
        {"\x91\x90\x98\x95\x9a\x99", 100, 100, 100},
    };
    for (auto &c : cases) {
        test_board t;
        t.start();
        drain_all(t);
        talk(t, 0, c.bytes);
        EXPECT_EQ(t.k->ov_feed, c.feed);
        EXPECT_EQ(t.k->ov_rapid, c.rapid);
        EXPECT_EQ(t.k->ov_spindle, c.spindle);
    }
    for (auto &c : k->ch) c.report = 0;
    talk(b, 0, "\x91");
    EXPECT_EQ(k->ov_feed, 110);
    EXPECT_EQ(k->ch[1].report, 0x0002);
}

TEST_F(KernelProto, ResetRaisesAlarmOnlyWhileMoving)
{
    EXPECT_EQ(talk(b, 0, "\x18"), BANNER);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);

    k->state = KN_RUN;
    EXPECT_EQ(talk(b, 0, "\x18"), "ALARM:3\r\n" + BANNER + UNLOCK);
    EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
    EXPECT_EQ(k->alarm, 3u);

    k->state = KN_HOME;
    EXPECT_EQ(talk(b, 0, "\x18"), "ALARM:6\r\n" + BANNER + UNLOCK);
}

// Where homing is required the reset's alarm stays the code to see; homing is still required.
TEST_F(KernelProto, ResetWhileMovingKeepsItsAlarmWhereHomingIsRequired)
{
    k->set.homing |= 0x5;
    k->homed = 0x7;
    const struct { uint32_t state, alarm; } cases[] = {{KN_RUN, 3}, {KN_HOME, 6}};
    for (const auto &c : cases) {
        k->state = c.state;
        EXPECT_EQ(talk(b, 0, "\x18"),
                  "ALARM:" + std::to_string(c.alarm) + "\r\n" + BANNER + "[MSG:Homing cycle required]\r\n");
        EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
        EXPECT_EQ(k->alarm, c.alarm);
        EXPECT_TRUE(kn_homing_required(k));
    }
}

TEST_F(KernelProto, ResetEndsCheckMode)
{
    k->state = KN_CHECK;
    EXPECT_EQ(talk(b, 0, "\x18"), BANNER);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST(KernelProtoEstop, CtrlXIgnoredWhileHeldCtrlCResets)
{
    test_board b;
    b.inputs = 1ull << (16 + 6);                            // E-stop held from the start
    b.start();
    drain_all(b);
    std::string estop = "[MSG:Emergency stop - clear, then reset to continue]\r\n";
    EXPECT_EQ(talk(b, 0, "\x18"), "");
    EXPECT_EQ(talk(b, 0, "\x03"), estop);
    EXPECT_EQ(talk(b, 0, "\x03"), estop);                  // repeats, nothing else
    EXPECT_EQ(b.k->state, (uint32_t)KN_ESTOP);

    b.set_inputs(0);
    EXPECT_EQ(talk(b, 0, "\x18"), BANNER + UNLOCK);
    EXPECT_EQ(b.k->state, (uint32_t)KN_ALARM);
    EXPECT_EQ(b.k->estop_at_start, 0);
}

TEST(KernelProtoEstop, EstopWhileRunningLatchesUntilReleased)
{
    test_board b;
    b.start();
    drain_all(b);
    b.k->state = KN_RUN;
    b.set_inputs(1ull << (16 + 6));
    kn_poll(b.k);
    EXPECT_EQ(b.drain(0), "ALARM:10\r\n[MSG:Emergency stop - clear, then reset to continue]\r\n");
    EXPECT_EQ(b.k->critical, 1);
    EXPECT_EQ(b.k->position_lost, 1);
    EXPECT_EQ(talk(b, 0, "\x03"), "");                     // waits for the input
    EXPECT_EQ(b.k->reset_pending, 1);
    b.set_inputs(0);
    kn_poll(b.k);
    EXPECT_EQ(b.drain(0), BANNER + UNLOCK);
    EXPECT_EQ(b.k->critical, 0);
}

TEST_F(KernelProto, StatusWaitsForTransmitRoom)
{
    kn_out(k, 0, std::string(3500, '.').c_str());
    b.send(0, "?");
    kn_poll(k);
    EXPECT_EQ(kn_tx_pending(k, 0), 3500);
    b.drain(0);
    kn_poll(k);
    EXPECT_EQ(b.drain(0).substr(0, 6), "<Idle|");
}

TEST_F(KernelProto, SoftEmergencyStop)
{
    EXPECT_EQ(talk(b, 0, "\x9f"), "ALARM:10\r\n");
    EXPECT_EQ(k->state, (uint32_t)KN_ESTOP);
    EXPECT_EQ(talk(b, 0, "\x18"), BANNER + UNLOCK);
}

TEST_F(KernelProto, SleepAfterFiveIdleMinutesWithSpindleOn)
{
    k->set.sleep_enable = 1;
    k->gc.spindle = 1;
    kn_poll(k);
    b.advance_ms(299 * 1000);
    kn_poll(k);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    b.send(0, "\n");                                       // input restarts the timer
    kn_poll(k);
    kn_poll(k);
    b.advance_ms(299 * 1000);
    kn_poll(k);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    b.advance_ms(2 * 1000);
    kn_poll(k);
    EXPECT_EQ(k->state, (uint32_t)KN_SLEEP);
    EXPECT_EQ(b.drain(0), "ok\r\n[MSG:Sleeping]\r\n");
    EXPECT_EQ(talk(b, 0, "G0\n"), "error:9\r\n");
}

TEST_F(KernelProto, HostLossStopsTheJob)
{
    k->state = KN_RUN;
    b.connected[0] = false;
    kn_poll(k);
    b.advance_ms(99);
    kn_poll(k);
    EXPECT_EQ(k->ch[0].watch, 1);
    b.advance_ms(2);
    kn_poll(k);
    EXPECT_EQ(k->ch[0].watch, 2);
    EXPECT_EQ(k->ch[0].job_stopped, 1);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);                // stopped
    b.connected[0] = true;
    b.advance_ms(1);
    kn_poll(k);
    EXPECT_EQ(b.drain(0), "[MSG:Host lost - job stopped]\r\n");
}

TEST_F(KernelProto, HostLossInIdleWithNothingRunningChangesNothing)
{
    b.connected[0] = false;
    kn_poll(k);
    b.advance_ms(200);
    kn_poll(k);
    EXPECT_EQ(k->ch[0].job_stopped, 0);
}

TEST_F(KernelProto, JobsWriteWhenThereIsRoomAndAnswerAtTheEnd)
{
    kn_job_start(k, 1, [](kn_kernel *kk, kn_job *j) {
        kn_out(kk, 1, "line\r\n");
        return ++j->step == 2 ? 1 : 0;
    }, 1, 0);
    b.send(1, "G0\n");                                     // waits for the job
    kn_poll(k);
    EXPECT_EQ(b.drain(1), "line\r\nline\r\nok\r\nok\r\n");
}

TEST_F(KernelProto, ChangeCounterMovesOnWork)
{
    int32_t before = k->changes;
    kn_poll(k);
    EXPECT_EQ(k->changes, before);
    b.send(0, "\n");
    before = k->changes;
    kn_poll(k);
    EXPECT_GT(k->changes, before);
}

// ---------------------------------------------------------------------------------------------
// Calm passes: the board skips a pass while the kernel says it would change nothing, so such a
// pass, at any tick before the one given, must leave every byte of the record as it was and call
// nothing. A program streams through a full planner, a feed hold and a resume; then the machine
// waits idle, watching its host, or with the spindle on and the sleep timer running (no host
// watch, so that the timer is what ends the calm).

static size_t first_difference(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
    size_t i = 0;
    while (i < n && x[i] == y[i]) i++;
    return i;
}

static size_t port_calls(const motion_board &b)
{
    return b.slices.size() + b.enables.size() + b.halts.size() + b.notified.size() + b.coolant.size();
}

TEST(KernelProtoCalm, APassInACalmStateChangesNothing)
{
    std::string program = "M3 S1000\nG1 F3000\n";
    for (int i = 1; i <= 150; i++)
        program += "G1 X" + std::to_string(i * 0.3) + (i % 2 ? " Y0.3\n" : " Y0\n");
    auto before = std::make_unique<kn_kernel>();
    for (int sleeping : {0, 1}) {
        SCOPED_TRACE(sleeping ? "sleep timer on" : "host watch on");
        motion_board b;
        b.port.fg_line_done = [](void *) { return true; };   // one line a pass, as the twin's costs make it
        if (sleeping) b.port.connected = nullptr;
        b.start();
        b.plain_machine();
        b.k->set.sleep_enable = (uint8_t)sleeping;
        drain_all(b);
        size_t sent = 0;
        uint64_t until = 0;
        int checked[4] = {};   // waiting for planner room, in a feed hold, idle at the end, else
        for (int ms = 0; ms < 20000 && checked[2] < 100 && b.k->state != KN_SLEEP; ms++) {
            if (ms == 1500) b.send(0, "!");
            if (ms == 2500) b.send(0, "~");
            if (sent < program.size()) sent += (size_t)b.send(0, program.substr(sent));
            b.tick();
            until = 0;   // the tick and the bytes reached the kernel
            // Passes about an eighth of a millisecond apart until the next tick, from a start that
            // moves from tick to tick, so that the timers fall due at any of them.
            uint64_t next_tick = b.now + MS;
            for (b.now += (uint64_t)ms * 7919 % 3000; b.now < next_tick; b.now += 3100) {
                int kind = b.k->state == KN_HOLD ? 1 : b.k->ch[0].held ? 0 : b.k->state == KN_IDLE ? 2 : 3;
                bool check = until > b.now && checked[kind] < 300;
                // idle: once to just before the end of the calm, however far
                if (check && kind == 2 && checked[2] == 50) b.now = until - 1;
                if (check) memcpy(before.get(), b.k, sizeof *b.k);
                size_t calls = port_calls(b);
                kn_poll(b.k);
                if (check) {
                    size_t at = first_difference(before.get(), b.k, sizeof *b.k);
                    ASSERT_EQ(at, sizeof *b.k) << "byte " << at << " of the record moved at " << ms << " ms";
                    ASSERT_EQ(port_calls(b), calls);
                    checked[kind]++;
                }
                drain_all(b);
                until = kn_calm_until(b.k);
            }
            b.now = (b.now > next_tick ? b.now : next_tick) - MS;   // the tick adds it
        }
        EXPECT_EQ(sent, program.size());
        EXPECT_EQ(b.k->state, sleeping ? (uint32_t)KN_SLEEP : (uint32_t)KN_IDLE);
        EXPECT_GT(checked[0], 0);
        EXPECT_GT(checked[1], 0);
        EXPECT_GT(checked[2], 0);
    }
}
