// Holds, the safety door with parking, stops, alarms and resets. Motion is not built yet, so the
// tests post the step tick's motion events themselves.
#include <gtest/gtest.h>

#include <string>

#include "kn_stop.h"
#include "test_board_talk.h"

static const uint64_t DOOR = (uint64_t)KN_CTL_DOOR << 16;

struct KernelStop : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    void SetUp() override
    {
        b.start();
        drain_all(b);
    }
    // Clears status_report so the report stays short. Returns the text between '<' and the first
    // '|', for example "Hold:1".
    std::string state()
    {
        k->set.status_report = 0;
        std::string r = talk(b, 0, "?");
        size_t at = r.find('<');
        return r.substr(at + 1, r.find('|', at) - at - 1);
    }
    // Posts bits as the step tick would, then runs one protocol pass and returns what channel 0
    // printed.
    std::string motion_event(uint32_t bits)
    {
        __atomic_fetch_or(&k->mo.events, bits, __ATOMIC_RELAXED);
        kn_poll(k);
        return b.drain(0);
    }
    // The parking move reaches its target, as the step tick would report it.
    std::string park_arrive()
    {
        // Puts the parking axis on its target and marks the move finished before posting the
        // arrival event.
        k->mo.pos[k->mo.park_axis] = k->mo.park_target;
        k->mo.park_active = 0;
        return motion_event(0x08);
    }
    // Converts millimetres into the units of mo.pos, 250 per mm scaled by 65536. For example, -50
    // mm gives -819200000.
    int64_t z_at(double mm) { return (int64_t)(mm * 250 * 65536); }
};

TEST_F(KernelStop, FeedHoldAndResume)
{
    // From Run, a hold first decelerates ("Hold:1") and ignores resume. The 0x02 event reports the
    // stop, after which resume returns to Idle.
    k->state = KN_RUN;
    talk(b, 0, "!");
    EXPECT_EQ(state(), "Hold:1");
    EXPECT_EQ(talk(b, 0, "~"), "");                        // still decelerating
    motion_event(0x02);
    EXPECT_EQ(state(), "Hold:0");
    EXPECT_EQ(talk(b, 0, "~"), "[MSG:]\r\n");              // $63 bit 1: the restore message
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);

    talk(b, 0, "!");                                       // from Idle: stopped at once
    EXPECT_EQ(state(), "Hold:0");
    // With override_disable set to 4, the "!" from Idle leaves the state at KN_IDLE.
    k->gc.override_disable = 4;                            // M53: feed hold disabled
    talk(b, 0, "~");
    talk(b, 0, "!");
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST_F(KernelStop, DoorWithoutParking)
{
    // Opening the door prints Check Door once. A resume is refused until the door input clears,
    // which shows as "Door:0".
    b.set_inputs(DOOR);
    kn_poll(k);
    EXPECT_EQ(b.drain(0), "[MSG:Check Door]\r\n");
    EXPECT_EQ(state(), "Door:1");
    EXPECT_EQ(talk(b, 0, "~"), "");                        // door still open
    EXPECT_EQ(k->state, (uint32_t)KN_DOOR);
    b.set_inputs(0);
    EXPECT_EQ(state(), "Door:0");
    talk(b, 0, "~");
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST_F(KernelStop, DoorParksAndReturns)
{
    // Parking needs Z homed (bit 0x4). From Z at -50, park_pos holds the start (-50), the pull-out
    // point 5 mm up (-45) and the park height (-5).
    k->set.parking = 1;
    k->homed = 0x4;
    k->mo.pos[2] = z_at(-50);
    k->state = KN_RUN;
    b.set_inputs(DOOR);
    kn_poll(k);
    EXPECT_EQ(state(), "Door:2");                          // decelerating
    motion_event(0x02);                                    // stopped: pull out
    EXPECT_EQ(k->park_phase, 1);
    EXPECT_EQ(k->park_pos[0], z_at(-50));
    EXPECT_EQ(k->park_pos[1], z_at(-45));
    EXPECT_EQ(k->park_pos[2], z_at(-5));
    // The first arrival moves on to phase 2 and the second to phase 3, where the report shows
    // "Door:1".
    park_arrive();
    EXPECT_EQ(k->park_phase, 2);
    EXPECT_EQ(state(), "Door:2");
    park_arrive();
    EXPECT_EQ(k->park_phase, 3);
    EXPECT_EQ(state(), "Door:1");

    talk(b, 0, "~");                                       // door open: stays parked
    EXPECT_EQ(k->park_phase, 3);
    b.set_inputs(0);
    // Resume with the door shut moves to phase 4 and runs the return. The return reaches phase 6
    // at the pull-out point and phase 0 with the state Idle after the plunge.
    talk(b, 0, "~");
    EXPECT_EQ(k->park_phase, 4);
    EXPECT_EQ(state(), "Door:4");
    park_arrive();                                    // back at the pull-out point
    EXPECT_EQ(k->park_phase, 6);
    park_arrive();                                    // plunged back
    EXPECT_EQ(k->park_phase, 0);
    EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
}

TEST_F(KernelStop, DoorOpeningAgainWhileUnparkingParksAgain)
{
    k->set.parking = 1;
    k->homed = 0x4;
    k->mo.pos[2] = z_at(-50);
    // The 0x84 byte opens the door here with no input change. Z is already at rest, so both park
    // moves arrive straight away.
    talk(b, 0, "\x84");
    park_arrive();
    park_arrive();
    talk(b, 0, "~");
    EXPECT_EQ(k->park_phase, 4);
    EXPECT_EQ(talk(b, 0, "\x84"), "[MSG:Check Door]\r\n");
    EXPECT_EQ(k->repark, 1);
    k->mo.pos[2] = z_at(-48);                              // the move stopped on its way back
    k->mo.park_active = 0;
    motion_event(0x08);
    EXPECT_EQ(k->park_phase, 1);                           // pulls out again
    EXPECT_EQ(k->repark, 0);
    // Re-parking aims again at the earlier pull-out point -45, not at a point measured from where
    // the move stopped (-48).
    EXPECT_EQ(k->mo.park_target, z_at(-45));
}

TEST_F(KernelStop, NoParkingAboveTheTargetOrUnhomed)
{
    k->set.parking = 1;
    k->mo.pos[2] = z_at(-50);
    // Parking is refused when Z is unhomed, when Z is already above -5, and when parking setting 5
    // meets override_disable 8.
    EXPECT_FALSE(kn_proto_park_begin(k));                  // Z not homed
    k->homed = 0x4;
    k->mo.pos[2] = z_at(-2);
    EXPECT_FALSE(kn_proto_park_begin(k));                  // above -5 already
    k->mo.pos[2] = z_at(-50);
    k->gc.override_disable = 8;
    k->set.parking = 5;                                    // M56 may switch it off
    EXPECT_FALSE(kn_proto_park_begin(k));
}

TEST_F(KernelStop, DoorDuringHomingIsAlarm7)
{
    k->state = KN_HOME;
    // A door opened during homing gives ALARM:7 followed by the banner and the unlock message.
    EXPECT_EQ(talk(b, 0, "\x84"), "ALARM:7\r\n" + BANNER + UNLOCK);
    EXPECT_EQ(k->alarm, 7u);
}

TEST_F(KernelStop, StopDuringHomingWaits)
{
    k->state = KN_HOME;
    // The 0x19 byte during homing only sets deferred_stop. The next protocol pass after homing
    // ends prints Stop and clears the flag.
    talk(b, 0, "\x19");
    EXPECT_EQ(k->deferred_stop, 1);
    k->state = KN_IDLE;
    EXPECT_EQ(talk(b, 0, ""), "[MSG:Stop]\r\n");
    EXPECT_EQ(k->deferred_stop, 0);
}

TEST_F(KernelStop, SoftLimitOutsideMotionIsCritical)
{
    // With no motion, a soft limit alarms at once and sets critical. Every line then answers
    // error:9 until a 0x18 reset.
    kn_proto_soft_limit(k);
    EXPECT_EQ(b.drain(0), "ALARM:2\r\n[MSG:Reset to continue]\r\n");
    EXPECT_EQ(k->critical, 1);
    EXPECT_EQ(talk(b, 0, "%\n"), "error:9\r\n");
    EXPECT_EQ(talk(b, 0, "\x18"), BANNER + UNLOCK);
    EXPECT_EQ(k->critical, 0);
}

TEST_F(KernelStop, SoftLimitWhileRunningHoldsFirst)
{
    k->state = KN_RUN;
    // While moving, a soft limit holds first and prints nothing. ALARM:2 appears only after the
    // 0x02 stopped event.
    k->mo.moving = 1;
    kn_proto_soft_limit(k);
    EXPECT_EQ(k->state, (uint32_t)KN_HOLD);
    EXPECT_EQ(b.drain(0), "");
    k->mo.moving = 0;
    EXPECT_EQ(motion_event(0x02), "ALARM:2\r\n[MSG:Reset to continue]\r\n");
}

TEST_F(KernelStop, AlarmStopWaitsForMotionToStop)
{
    // Codes 0 and 256 print nothing. During motion the alarm waits in stop_pending until the 0x04
    // event arrives.
    kn_proto_alarm_stop(k, 0);
    kn_proto_alarm_stop(k, 256);
    EXPECT_EQ(b.drain(0), "");                             // not alarm codes
    k->mo.moving = 1;
    k->state = KN_RUN;
    kn_proto_alarm_stop(k, 14);
    EXPECT_EQ(b.drain(0), "");
    EXPECT_EQ(k->stop_pending, 1);
    k->mo.moving = 0;
    EXPECT_EQ(motion_event(0x04), "ALARM:14\r\n");
    EXPECT_EQ(k->stop_pending, 0);
    kn_proto_alarm_stop(k, 19);                            // standing: at once
    EXPECT_EQ(b.drain(0), "ALARM:19\r\n");
}

TEST_F(KernelStop, FailLosesThePosition)
{
    k->homed = 0x7;
    k->home_pos[0] = 3;
    // Besides the alarm and banner, kn_proto_fail clears homed and the stored home positions.
    kn_proto_fail(k, 8);
    EXPECT_EQ(b.drain(0), "ALARM:8\r\n" + BANNER + UNLOCK);
    EXPECT_EQ(k->homed, 0);
    EXPECT_EQ(k->home_pos[0], 0);
}

TEST_F(KernelStop, ResetKeepsHomedUnlessPositionLost)
{
    k->homed = 0x7;
    // A reset from Idle keeps homed. A reset during Run clears it unless homing bit 0x80 is set.
    talk(b, 0, "\x18");
    EXPECT_EQ(k->homed, 0x7);
    k->state = KN_RUN;
    talk(b, 0, "\x18");
    EXPECT_EQ(k->homed, 0);
    k->homed = 0x7;
    k->state = KN_RUN;
    k->set.homing |= 0x80;                                 // $676 bit 0 clear: keep homed
    talk(b, 0, "\x18");
    EXPECT_EQ(k->homed, 0x7);
}

TEST_F(KernelStop, ResetRestoresOverridesAsAsked)
{
    // These override bytes leave feed at 90 and rapid at 5. With reset_actions set to 0 a reset
    // keeps them, while 0xC restores both to 100. Spindle stays at 100 throughout.
    talk(b, 0, "\x92\x98\x9b");
    k->set.reset_actions = 0;
    talk(b, 0, "\x18");
    EXPECT_EQ(k->ov_feed, 90);
    EXPECT_EQ(k->ov_rapid, 5);
    EXPECT_EQ(k->ov_spindle, 100);
    k->set.reset_actions = 0xC;
    talk(b, 0, "\x18");
    EXPECT_EQ(k->ov_feed, 100);
    EXPECT_EQ(k->ov_rapid, 100);
}
