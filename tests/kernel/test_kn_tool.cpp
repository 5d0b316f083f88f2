// Tool change and tool length measurement on the test board's tool setter and touch plate: the
// M6 checks, automatic measuring at G59.3 with the reference length, the manual touch-off with
// "$TPW", set-aside lines, the failures, and "$TLR" with the reference's place.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "kn_channel.h"
#include "kn_ngc_exec.h"
#include "kn_tick.h"
#include "kn_tool.h"
#include "test_board_probe.h"
#include "test_board_sys.h"

struct ToolTest : ProbeBoardTest {
    void SetUp() override
    {
        ProbeBoardTest::SetUp();
        k->homed = 0x07;              // homed towards minus with the origin at the switches
        const float low[3] = {0, 0, -80}, high[3] = {200, 150, 0};
        for (int i = 0; i < 3; i++) {
            k->homing.travel_min[i] = low[i];
            k->homing.travel_max[i] = high[i];
        }
        b.setter = true;
        b.setter_x = 150;
        b.setter_y = 100;
        b.setter_z = -40;
        b.line("G10 L2 P9 X150 Y100 Z-20");   // G59.3 above the setter
        b.settle();
        b.take();
    }
    bool run_until(const std::function<bool()> &done, int max_ms = 60000)
    {
        for (int i = 0; i < max_ms; i++) {
            if (done()) return true;
            b.run_ms(1);
        }
        return done();
    }
    bool waiting() { return run_until([&] { return k->state == KN_TOOL && k->tc.phase == 2; }); }
    bool changed()
    {
        return run_until([&] {
            return !k->tool_change_pending && kn_motion_idle(k) && b.queued.empty() && !k->ch[0].job.handler;
        });
    }
    void ack_and_start()
    {
        b.realtime(0xA3);
        b.realtime('~');
    }
    // "$TPW", answered when its measurement ends.
    void tpw()
    {
        b.line("$TPW");
        run_until([&] { return !k->ch[0].job.handler && !k->tc.tpw_running; });
        b.run_ms(2);
    }
    double mm(int axis) const { return b.machine(axis); }
    void measuring_fails(const char *alarm)
    {
        k->set.tool_change_mode = 3;
        b.line("T1 M6");
        ASSERT_TRUE(waiting());
        b.take();
        ack_and_start();
        run_until([&] { return k->state == KN_ALARM; });
        EXPECT_EQ(count_of(b.take(), alarm), 1) << alarm;
        EXPECT_EQ(k->tool_change_pending, 0);
        EXPECT_EQ(k->tc.phase, 0);
        EXPECT_EQ(k->gc.current_tool, 0);
    }
    void jog(const char *text)
    {
        char line[64];
        strcpy(line, text);
        ASSERT_EQ(kn_ngc_exec(k, 0, line, 1), 0u);
        b.settle();
    }
};

TEST_F(ToolTest, M6ChecksTheModeAndTheHomedAxes)
{
    struct {
        uint8_t mode, homed, pending;
        const char *answer;
    } cases[] = {
        {2, 0x03, 0, "error:46\r\n"}, {2, 0x06, 0, "error:46\r\n"}, {3, 0x05, 0, "error:46\r\n"},
        {1, 0x03, 0, "error:46\r\n"}, {1, 0x04, 0, "ok\r\n"},       {0, 0x00, 1, "error:40\r\n"},
        {4, 0x00, 1, "ok\r\n"},       {0, 0x00, 0, "ok\r\n"},
    };
    for (const auto &c : cases) {
        k->set.tool_change_mode = c.mode;
        k->homed = c.homed;
        k->tool_change_pending = c.pending;
        b.line("T2 M6");
        b.run_ms(3);
        EXPECT_EQ(b.take().substr(0, strlen(c.answer)), c.answer) << (int)c.mode << " " << (int)c.homed;
        kn_tool_cancel(k);
        k->state = KN_IDLE;
        k->last_answer = 0;
    }
}

TEST_F(ToolTest, IgnoredM6NeitherWaitsNorChangesTheTool)
{
    k->set.tool_change_mode = 4;
    k->homed = 0;
    b.line("T2 M6");
    b.run_ms(3);
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    EXPECT_EQ(k->tc.phase, 0);
    EXPECT_EQ(k->gc.current_tool, 2);   // T takes effect at once
}

TEST_F(ToolTest, WhereM6WaitsForTheOperator)
{
    struct {
        uint8_t mode, options;
        double x, y, z;
    } cases[] = {
        {1, 0, 10, 10, 0},            // Z up only
        {3, 0, 10, 10, 0},            // the setter comes after the acknowledge
        {2, 0, 150, 100, -20},        // G59.3
        {1, 2, 30, 40, -1},           // G30
        {2, 2, 30, 40, -1},
        {0, 2, 10, 10, -5},           // mode 0 does not move
    };
    k->gc.g30[0] = 30;
    k->gc.g30[1] = 40;
    k->gc.g30[2] = -1;
    int tool = 1;
    for (const auto &c : cases) {
        k->set.tool_change_mode = c.mode;
        k->set.tc_options = c.options;
        b.line("G0 X10 Y10 Z-5");
        b.settle();
        const std::string t = std::to_string(tool++);
        b.line("T" + t + " M6");
        ASSERT_TRUE(waiting()) << (int)c.mode;
        EXPECT_DOUBLE_EQ(mm(0), c.x) << (int)c.mode << " " << (int)c.options;
        EXPECT_DOUBLE_EQ(mm(1), c.y) << (int)c.mode << " " << (int)c.options;
        EXPECT_DOUBLE_EQ(mm(2), c.z) << (int)c.mode << " " << (int)c.options;
        EXPECT_DOUBLE_EQ(k->gc.position[2], c.z);   // the interpreter knows where it is
        b.realtime('~');
        ASSERT_TRUE(changed());
        b.take();
    }
}

TEST_F(ToolTest, AutomaticModeMeasuresTwiceAndSetsTheReferenceFirst)
{
    k->set.tool_change_mode = 3;
    k->set.tc_options = 1;            // back to the place of the M6
    b.line("G0 X10 Y10 Z-5");
    b.settle();
    b.take();
    b.line("T1 M6");
    ASSERT_TRUE(waiting());
    EXPECT_DOUBLE_EQ(mm(2), 0);       // raised to the tool-change height
    EXPECT_EQ(count_of(b.take(), "ok\r\n"), 1);
    int probes = traced(KN_TR_PROBE);
    ack_and_start();
    ASSERT_TRUE(changed());
    std::string out = b.take();
    EXPECT_EQ(traced(KN_TR_PROBE) - probes, 2);
    EXPECT_EQ(count_of(out, "[PRB:150.000,100.000,-40.000:1]"), 2) << out;
    EXPECT_EQ(count_of(out, "[MSG:Reference tool length offset established]\r\n"), 1) << out;
    EXPECT_TRUE(k->tool_ref.flags & 4);
    EXPECT_EQ(k->tool_ref.steps[2], -40000);
    EXPECT_EQ(k->gc.current_tool, 1);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    EXPECT_DOUBLE_EQ(mm(0), 10);      // back where the M6 was
    EXPECT_DOUBLE_EQ(mm(1), 10);
    EXPECT_DOUBLE_EQ(mm(2), -5);

    b.tool_length = 5;                // a longer tool touches 5 mm higher
    b.line("T2 M6");
    ASSERT_TRUE(waiting());
    probes = traced(KN_TR_PROBE);
    ack_and_start();
    ASSERT_TRUE(changed());
    out = b.take();
    EXPECT_EQ(traced(KN_TR_PROBE) - probes, 2);
    EXPECT_EQ(count_of(out, "Reference tool length offset established"), 0) << out;
    EXPECT_EQ(k->gc.tlo_mode, 2);
    EXPECT_DOUBLE_EQ(k->gc.tlo[2], 5);
    EXPECT_EQ(k->gc.current_tool, 2);
    EXPECT_DOUBLE_EQ(mm(2), 0);       // the old Z height with the new length
}

TEST_F(ToolTest, FastPullOffMeasuresWhileMovingOffTheSetter)
{
    k->set.tool_change_mode = 3;
    k->set.tc_options = 4;
    b.line("T1 M6");
    ASSERT_TRUE(waiting());
    ack_and_start();
    ASSERT_TRUE(changed());
    EXPECT_EQ(k->tool_ref.steps[2], -39999);   // where the contact opened
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST_F(ToolTest, SetterTouchingAtTheMeasuringStartIsAlarm4)
{
    b.setter_z = -10;                 // reached on the way down to G59.3
    measuring_fails("ALARM:4\r\n");
}

TEST_F(ToolTest, NoContactAtTheSetterIsAlarm5)
{
    b.setter_z = -60;                 // beyond the probing distance
    measuring_fails("ALARM:5\r\n");
}

TEST_F(ToolTest, CycleStartWithoutAcknowledgeEndsAtOnce)
{
    b.line("T3 M6");
    ASSERT_TRUE(waiting());
    EXPECT_EQ(b.take(), "ok\r\n");
    b.realtime('~');
    ASSERT_TRUE(changed());
    EXPECT_EQ(k->gc.current_tool, 3);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    EXPECT_TRUE(b.emitted.empty());
}

TEST_F(ToolTest, LinesSetAsideRunAfterTheChange)
{
    b.send(0, "T3 M6\nG0 X1\nG0 Y2\n");
    ASSERT_TRUE(waiting());
    b.run_ms(50);
    EXPECT_EQ(b.take(), "ok\r\n");    // the moves wait for the change
    b.realtime(0xA3);
    EXPECT_EQ(k->tc.aside_count, 12);
    b.run_ms(50);
    EXPECT_TRUE(b.emitted.empty());
    b.realtime('~');
    ASSERT_TRUE(changed());
    b.settle();
    EXPECT_EQ(count_of(b.take(), "ok\r\n"), 2);
    EXPECT_DOUBLE_EQ(mm(0), 1);
    EXPECT_DOUBLE_EQ(mm(1), 2);
    EXPECT_EQ(k->gc.current_tool, 3);
}

TEST_F(ToolTest, TouchPlateWithTpw)
{
    k->set.tool_change_mode = 1;
    b.setter = false;
    b.plane = true;                   // a touch plate 10 mm down
    b.plane_z = -10;
    b.line("T4 M6");
    ASSERT_TRUE(waiting());
    b.take();
    EXPECT_EQ(kn_tool_tpw(k), 3u);    // not before the acknowledge
    ack_and_start();
    b.run_ms(5);
    EXPECT_EQ(count_of(b.take(), "[MSG:Warning: Perform a probe with $TPW first!]\r\n"), 1);
    EXPECT_EQ(k->state, (uint32_t)KN_TOOL);

    b.plane = false;
    tpw();
    std::string out = b.take();
    EXPECT_EQ(count_of(out, "[MSG:Probe failed, try again.]\r\n"), 1) << out;
    EXPECT_EQ(count_of(out, "error:38\r\n"), 1) << out;
    EXPECT_EQ(k->tc.phase, 2);

    jog("G90Z0F6000");                // back up before trying again
    EXPECT_EQ(k->state, (uint32_t)KN_TOOL);
    b.plane = true;
    tpw();
    out = b.take();
    EXPECT_EQ(count_of(out, "[MSG:Remove any touch plate and press cycle start to continue.]\r\n"), 1) << out;
    EXPECT_EQ(count_of(out, "ok\r\n"), 1) << out;
    EXPECT_DOUBLE_EQ(mm(2), -6);      // retracted 4 mm
    EXPECT_EQ(ask(b, 0, "$TLR"), "ok\r\n");   // this tool becomes the reference
    EXPECT_EQ(k->tool_ref.steps[2], -10000);
    b.realtime('~');
    ASSERT_TRUE(changed());
    EXPECT_EQ(count_of(b.take(), "[MSG:]\r\n"), 1);
    EXPECT_EQ(k->gc.current_tool, 4);

    b.tool_length = 3;
    b.line("T5 M6");
    ASSERT_TRUE(waiting());
    ack_and_start();
    tpw();
    EXPECT_DOUBLE_EQ(k->gc.tlo[2], 3);
    b.realtime('~');
    ASSERT_TRUE(changed());
    EXPECT_EQ(k->gc.current_tool, 5);
}

// The length against a reference far up the step range: the difference of the two step
// positions leaves the int32 range and must not wrap round to a long positive offset.
TEST_F(ToolTest, LengthAgainstAFarReferenceDoesNotWrap)
{
    k->set.tool_change_mode = 1;
    b.setter = false;
    b.plane = true;
    b.plane_z = -10;
    k->tool_ref.flags = 4;
    k->tool_ref.steps[2] = INT32_MAX;
    b.line("T4 M6");
    ASSERT_TRUE(waiting());
    ack_and_start();
    tpw();
    EXPECT_EQ(k->probe.trigger[2], -10000);
    EXPECT_DOUBLE_EQ(k->gc.tlo[2], (-10000 - 2147483647.0) / 1000);
}

TEST_F(ToolTest, ReferenceFromTheLastProbe)
{
    k->probe.contact = 1;
    k->probe.trigger[0] = 150000;
    k->probe.trigger[1] = 103000;
    k->probe.trigger[2] = -40000;
    EXPECT_EQ(kn_tool_tlr(k), 0u);
    EXPECT_EQ(k->tool_ref.flags, 4);
    double x, y;
    EXPECT_TRUE(kn_tool_ref_at_setter(k, &x, &y));
    EXPECT_DOUBLE_EQ(x, 150);
    EXPECT_DOUBLE_EQ(y, 103);
    k->tool_ref.steps[1] = 106000;
    EXPECT_FALSE(kn_tool_ref_at_setter(k, &x, &y));

    k->set.tool_change_mode = 0;
    kn_tool_homed(k, 0x04);
    EXPECT_EQ(k->tool_ref.flags, 4);  // mode 0 keeps it
    k->set.tool_change_mode = 2;
    kn_tool_homed(k, 0x03);
    EXPECT_EQ(k->tool_ref.flags, 4);  // Z was not homed
    kn_tool_homed(k, 0x04);
    EXPECT_EQ(k->tool_ref.flags, 0);

    kn_tool_tlr(k);
    k->probe.contact = 0;             // a failed probe: $TLR clears the reference
    kn_tool_tlr(k);
    EXPECT_EQ(k->tool_ref.flags, 0);
}
