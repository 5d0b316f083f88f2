// Machine states, alarms and inputs.
#include <gtest/gtest.h>

#include <string>

#include "kn_state.h"
#include "kn_view.h"
#include "test_board.h"

struct KernelState : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        b.drain(0);
        b.drain(1);
        b.drain(2);
        b.halts.clear();   // the start-up abort halts every axis
    }
    std::string state_text(bool with_code = false)
    {
        char buf[32];
        kn_put_state(k, buf, with_code);
        return buf;
    }
    // Reads and clears the posted events in one atomic step, so each check sees only events posted
    // since the last take.
    uint32_t take_events() { return __atomic_exchange_n(&k->input_events, 0, __ATOMIC_RELAXED); }
};

// Control inputs sit from bit 16 of the board's input word upward. Limit switches use the low bits
// and the probe uses bit 32.
static const uint64_t ESTOP = uint64_t(KN_CTL_ESTOP) << 16;
static const uint64_t HOLD = uint64_t(KN_CTL_HOLD) << 16;

// Raising code 10 twice still prints one line per channel. Code 10 leaves the machine in KN_ESTOP,
// while code 11 gives KN_ALARM.
TEST_F(KernelState, AlarmPrintedOnceToEveryChannel)
{
    kn_alarm_raise(k, 10);
    kn_alarm_raise(k, 10);
    EXPECT_EQ(k->state, (uint32_t)KN_ESTOP);
    EXPECT_EQ(k->alarm, 10u);
    for (int ch = 0; ch < 3; ch++) EXPECT_EQ(b.drain(ch), "ALARM:10\r\n") << ch;

    kn_alarm_raise(k, 11);
    EXPECT_EQ(k->state, (uint32_t)KN_ALARM);
    EXPECT_EQ(b.drain(0), "ALARM:11\r\n");
}

// The alarm code survives a move into KN_ESTOP and is cleared only when the state goes back to
// KN_IDLE.
TEST_F(KernelState, LeavingAlarmClearsTheCode)
{
    kn_alarm_raise(k, 2);
    kn_state_set(k, KN_ESTOP);
    EXPECT_EQ(k->alarm, 2u);
    kn_state_set(k, KN_IDLE);
    EXPECT_EQ(k->alarm, 0u);
}

// Setting the state it already has adds no trace entry. The one entry holds the new state in a and
// the old state in v1.
TEST_F(KernelState, StateChangesAreTracedOnce)
{
    uint32_t seq = k->trace_seq;
    kn_state_set(k, KN_RUN);
    kn_state_set(k, KN_RUN);
    kn_trace_entry e[4];
    uint32_t next;
    ASSERT_EQ(kn_trace_read(k, seq, e, 4, &next), 1);
    EXPECT_EQ(e[0].kind, KN_TR_STATE);
    EXPECT_EQ(e[0].a, KN_RUN);
    EXPECT_EQ(e[0].v1, KN_IDLE);
}

// Each row sets hold, park and restore phases plus raw inputs. For example, a door state with an
// open door input reads "Door:1", park phase 3 with the door shut reads "Door:0", and the unknown
// state 11 gives an empty text.
TEST_F(KernelState, StateTexts)
{
    struct { uint32_t state; uint8_t hold, park, restore; uint64_t in; const char *text; } cases[] = {
        {KN_IDLE, 0, 0, 0, 0, "Idle"}, {KN_RUN, 0, 0, 0, 0, "Run"}, {KN_JOG, 0, 0, 0, 0, "Jog"},
        {KN_HOLD, 1, 0, 0, 0, "Hold:1"}, {KN_HOLD, 0, 0, 0, 0, "Hold:0"},
        {KN_DOOR, 1, 0, 0, 0, "Door:2"}, {KN_DOOR, 0, 2, 0, 0, "Door:2"},
        {KN_DOOR, 0, 4, 0, 0, "Door:4"}, {KN_DOOR, 0, 0, 2, 0, "Door:4"},
        {KN_DOOR, 0, 0, 0, uint64_t(KN_CTL_DOOR) << 16, "Door:1"}, {KN_DOOR, 0, 3, 0, 0, "Door:0"},
        {KN_SLEEP, 0, 0, 0, 0, "Sleep"}, {KN_TOOL, 0, 0, 0, 0, "Tool"}, {11, 0, 0, 0, 0, ""},
    };
    for (auto &c : cases) {
        k->state = c.state;
        k->hold_sub = c.hold;
        k->park_phase = c.park;
        k->restore_phase = c.restore;
        b.inputs = c.in;
        // The door input is read again for each row, so one row's door bit cannot leak into the
        // next.
        kn_inputs_read(k);
        EXPECT_EQ(state_text(), c.text) << c.state;
    }
}

TEST_F(KernelState, AlarmTextCarriesTheCodeWhenAsked)
{
    k->state = KN_ALARM;
    // Asking for the code while the alarm is 0 still gives the bare word.
    EXPECT_EQ(state_text(true), "Alarm");   // no code
    k->alarm = 9;
    EXPECT_EQ(state_text(false), "Alarm");
    EXPECT_EQ(state_text(true), "Alarm:9");
    k->set.status_report = 0x400;           // alarm substatus
    EXPECT_EQ(state_text(false), "Alarm:9");
}

TEST_F(KernelState, OnlyRisingControlEdgesPostEvents)
{
    // A rising E-stop edge halts the three axes at once (mask 0x7) and posts the event. A falling
    // edge posts nothing, though last_control still remembers the E-stop.
    EXPECT_EQ(b.set_inputs(ESTOP), (uint32_t)KN_EV_ESTOP);
    ASSERT_EQ(b.halts.size(), 1u);
    EXPECT_EQ(b.halts[0], 0x7);
    EXPECT_EQ(take_events(), (uint32_t)KN_EV_ESTOP);
    EXPECT_EQ(b.set_inputs(0), 0u);     // releasing posts nothing
    EXPECT_EQ(take_events(), 0u);
    EXPECT_EQ(k->last_control, KN_CTL_ESTOP);
}

// While already in KN_ESTOP, the E-stop, reset and motor-fault edges post nothing and halt
// nothing. Only hold, cycle start and door still post events.
TEST_F(KernelState, ControlEventsInEmergencyStop)
{
    k->state = KN_ESTOP;
    b.set_inputs(ESTOP | HOLD | (uint64_t(KN_CTL_RESET | KN_CTL_MOTOR_FAULT | KN_CTL_DOOR |
                                          KN_CTL_CYCLE_START) << 16));
    EXPECT_TRUE(b.halts.empty());
    EXPECT_EQ(take_events(), (uint32_t)(KN_EV_HOLD | KN_EV_CYCLE_START | KN_EV_DOOR));
}

TEST_F(KernelState, ResetAndMotorFaultEvents)
{
    // Motor fault and reset rising together post only the motor fault. Reset needs an input
    // release first to give a new rising edge of its own.
    b.set_inputs(uint64_t(KN_CTL_MOTOR_FAULT | KN_CTL_RESET) << 16);
    EXPECT_EQ(take_events(), (uint32_t)KN_EV_MOTOR_FAULT);
    b.set_inputs(0);
    b.set_inputs(uint64_t(KN_CTL_RESET) << 16);
    EXPECT_EQ(take_events(), (uint32_t)KN_EV_RESET);
}

TEST_F(KernelState, ControlBitsOutsideTheBoardMaskNeverCount)
{
    // With the board mask set to hold only, an E-stop input is ignored completely.
    b.port.control_mask = KN_CTL_HOLD;
    b.set_inputs(ESTOP);
    EXPECT_EQ(take_events(), 0u);
    EXPECT_EQ(kn_control_active(k), 0);
    k->set.control_invert = KN_CTL_HOLD;    // inverted: high means released
    b.set_inputs(HOLD);
    EXPECT_EQ(kn_control_active(k), 0);
    // The inverted hold reads active when its input drops to 0, and that edge posts the hold
    // event.
    b.set_inputs(0);
    EXPECT_EQ(kn_control_active(k), KN_CTL_HOLD);
    EXPECT_EQ(take_events(), (uint32_t)KN_EV_HOLD);
}

TEST_F(KernelState, LimitLatchAndTrace)
{
    uint32_t seq = k->trace_seq;
    // The input change is traced with a = 0 and v1 = 1, but it is not latched.
    b.set_inputs(0x1);                      // X first switch, hard limits off
    EXPECT_EQ(k->limit_latch, 0);
    kn_trace_entry e[4];
    uint32_t next;
    ASSERT_EQ(kn_trace_read(k, seq, e, 4, &next), 1);
    EXPECT_EQ(e[0].kind, KN_TR_INPUT);
    EXPECT_EQ(e[0].a, 0);
    EXPECT_EQ(e[0].v1, 1);

    k->set.hard_limits = 1;
    k->state = KN_HOME;
    b.set_inputs(0x3);
    EXPECT_EQ(k->limit_latch, 0);           // not while homing
    k->state = KN_IDLE;
    // This marks Z as the only axis with a second switch. Its bit then sits 8 places up (0x0400),
    // and kn_limits_active folds it back to the axis mask 0x4.
    b.port.second_switches = 0x4;
    b.set_inputs(0x0400);                   // Z's second switch
    EXPECT_EQ(k->limit_latch, 0x0400);
    EXPECT_EQ(kn_limits_active(k), 0x4);
}

TEST_F(KernelState, LimitInversionAndProbe)
{
    k->set.limit_invert = 0x2;
    b.port.second_switches = 0x3;
    // Bit 0 is X's first switch and bit 9 is Y's second switch. Y's inversion flips both of its
    // ends.
    b.inputs = 0x0201;
    kn_inputs_read(k);
    EXPECT_EQ(kn_limits_ends(k), 0x0003);   // Y inverted: its first reads active, its second released
    EXPECT_EQ(kn_limits_active(k), 0x3);
    b.inputs = uint64_t(1) << 32;
    kn_inputs_read(k);
    EXPECT_TRUE(kn_probe_active(k));
    k->set.probe_invert = 1;
    EXPECT_FALSE(kn_probe_active(k));
}

TEST_F(KernelState, HomingRequirement)
{
    k->set.homing_cycle[0] = 4;
    k->set.homing_cycle[1] = 3;
    // Masks for axes past the board's three are dropped, so 4|3|0x30 gives 0x7.
    k->set.homing_cycle[2] = 0x30;          // axes this board lacks
    uint8_t axes = 0;
    EXPECT_EQ(kn_homing_axes(k, &axes), 0x7);
    EXPECT_EQ(axes, 0x7);
    // Bit 0 alone enables homing without requiring it. With 0x5, homing is required until all of
    // 0x7 is homed, and 0x3 is not enough.
    k->set.homing = 0x1;
    EXPECT_TRUE(kn_homing_enabled(k));
    EXPECT_FALSE(kn_homing_required(k));
    k->set.homing = 0x5;
    EXPECT_TRUE(kn_homing_required(k));
    k->homed = 0x3;
    EXPECT_TRUE(kn_homing_required(k));
    k->homed = 0x7;
    EXPECT_FALSE(kn_homing_required(k));
}
