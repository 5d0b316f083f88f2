// Spindle and coolant: PWM duties and ramps, the VFD conversation, lost drives, coolant toggles
// and check mode.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "kn_spindle.h"
#include "test_board_spindle.h"

struct PwmSpindle : PwmBoardTest {};

TEST_F(PwmSpindle, DutyFollowsTheSpeedRange)
{
    k->set.spindle_max = 1000;
    k->set.spindle_min = 0;
    k->set.pwm_min = 0;
    k->set.pwm_max = 100;
    float max;
    struct { float speed, duty; } cases[] = {{500, 0.5f}, {2000, 1.0f}, {0, 0.0f}, {250, 0.25f}};
    for (auto &c : cases) EXPECT_FLOAT_EQ(kn_spindle_duty(k, c.speed, &max), c.duty) << c.speed;
    k->set.spindle_min = 100;
    EXPECT_FLOAT_EQ(kn_spindle_duty(k, 50, &max), 0.004f);
}

TEST_F(PwmSpindle, SpeedReachesTheOutput)
{
    b.line("$30=1000");
    b.line("$35=0");
    b.line("$36=100");
    b.line("M3 S500");
    b.run_ms(2);
    EXPECT_EQ(b.take(), "ok\r\nok\r\nok\r\nok\r\n");
    ASSERT_FALSE(b.pwm.empty());
    EXPECT_EQ(b.pwm.back().enable, 1);
    EXPECT_FLOAT_EQ(b.pwm.back().duty, 0.5f);
    b.line("S2000");
    b.run_ms(2);
    EXPECT_FLOAT_EQ(b.pwm.back().duty, 1.0f);
    b.line("M4");
    b.run_ms(2);
    EXPECT_EQ(b.pwm.back().direction, 1);
    b.line("M5");
    b.run_ms(2);
    EXPECT_EQ(b.pwm.back().enable, 0);
}

TEST_F(PwmSpindle, RampTakesFortyOneStepsOverTwoSeconds)
{
    k->set.pwm_options |= 8;
    k->set.spindle_on_delay = 2;
    b.line("M3 S1000");
    b.pwm.erase(b.pwm.begin(), b.pwm.end() - 1);
    b.run_ms(1999);
    EXPECT_EQ(b.take(), "");              // answered once at speed
    EXPECT_EQ(b.pwm.size(), 40u);
    EXPECT_LT(b.pwm.back().duty, 1.0f);
    b.run_ms(2);
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(b.pwm.size(), 41u);
    EXPECT_FLOAT_EQ(b.pwm.back().duty, 1.0f);
}

TEST_F(PwmSpindle, CheckModeWritesNoOutput)
{
    k->state = KN_CHECK;
    size_t writes = b.pwm.size();
    b.line("M3 S1000");
    b.run_ms(2);
    EXPECT_EQ(b.pwm.size(), writes);
    EXPECT_EQ(k->gc.spindle, 1);
}

TEST_F(PwmSpindle, CoolantToggles)
{
    b.coolant.clear();
    b.send(0, "\xA0");
    b.run_ms(1);
    EXPECT_EQ(b.coolant, std::vector<uint8_t>({1}));
    b.port.mist = 0;
    b.send(0, "\xA1");
    b.run_ms(1);
    EXPECT_EQ(b.coolant, std::vector<uint8_t>({1}));   // no mist output: nothing
}

TEST_F(PwmSpindle, CoolantDelayHoldsTheAnswer)
{
    k->set.coolant_on_delay = 2;
    b.line("M8");
    b.run_ms(1990);
    EXPECT_EQ(b.take(), "");
    b.run_ms(20);
    EXPECT_EQ(b.take(), "ok\r\n");
}

struct VfdSpindle : ::testing::Test {
    spindle_board b;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        b.fit_vfd();
        b.start();
        b.run_ms(50);
        b.take();
    }
};

TEST_F(VfdSpindle, ReadsItsLimitsAndRunsAtTheCommandedSpeed)
{
    EXPECT_EQ(b.line_baud, 19200u);
    EXPECT_FLOAT_EQ(k->sp.rpm_max, 24000);
    EXPECT_FLOAT_EQ(k->sp.rpm_min, 1200);
    EXPECT_FLOAT_EQ(k->sp.rated_current, 3.5f);
    b.line("M3 S12000");
    b.run_ms(100);
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(b.running, 1);
    EXPECT_EQ(b.frequency, 20000);         // 200.00 Hz
    b.run_ms(500);
    EXPECT_FLOAT_EQ(kn_spindle_actual(k), 12000);
    EXPECT_FLOAT_EQ(k->sp.current, 2.0f);
    b.line("M5");
    b.run_ms(100);
    EXPECT_EQ(b.running, 0);
}

TEST_F(VfdSpindle, SilentDriveWhileTheSpindleShouldRunIsAlarm19)
{
    b.drive = spindle_board::SILENT;
    b.line("M3 S12000");
    b.run_ms(3000);
    EXPECT_NE(b.take().find("ALARM:19"), std::string::npos);
    EXPECT_EQ(k->gc.spindle, 0);
}

TEST_F(VfdSpindle, ExceptionOnTheFrequencyWriteLosesTheDrive)
{
    b.drive = spindle_board::EXCEPTION;
    b.line("M3 S12000");
    b.run_ms(1500);
    EXPECT_EQ(b.frames_of(0x05), 6);
    EXPECT_NE(b.take().find("ALARM:19"), std::string::npos);
}

TEST_F(VfdSpindle, IdleDriveThatStopsAnsweringIsRetriedEverySecond)
{
    b.drive = spindle_board::SILENT;
    k->sp.vfd_reads_pending = 1;
    b.run_ms(1000);
    size_t frames = b.frames.size();
    b.run_ms(3000);
    EXPECT_EQ(b.take().find("ALARM"), std::string::npos);
    EXPECT_GE(b.frames.size() - frames, 2u);
    EXPECT_LE(b.frames.size() - frames, 4u);
}

// M3 with speed 0 is a stop for the drive: it is not started, and the wait ends on two zero readings.
TEST_F(VfdSpindle, SpeedZeroKeepsTheDriveStopped)
{
    k->set.at_speed_tol = 5;
    size_t before = b.frames.size();
    b.line("M3 S0");
    b.run_ms(500);
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(b.running, 0);
    int controls = 0;
    for (size_t i = before; i < b.frames.size(); i++) controls += b.frames[i][1] == 0x03;
    EXPECT_EQ(controls, 0);
}

// A drive whose output ramps (200 Hz, 12000 rpm, in one second) with an at-speed tolerance.
struct RampingVfdSpindle : VfdSpindle {
    void SetUp() override
    {
        VfdSpindle::SetUp();
        k->set.at_speed_tol = 5;
        k->set.spindle_on_delay = 15;
        b.freq_slew = 20;
        b.line("M3 S12000");
        b.run_ms(900);
        EXPECT_EQ(b.take(), "");
        b.run_ms(300);
        EXPECT_EQ(b.take(), "ok\r\n");
    }
};

// M5 answers once the drive reads 0 twice; the next M3 waits for its speed again rather than
// taking the stop's readings for it.
TEST_F(RampingVfdSpindle, StopIsAwaitedAndTheNextStartWaitsForItsSpeed)
{
    b.line("M5");
    b.run_ms(900);
    EXPECT_EQ(b.take(), "");
    b.run_ms(400);
    EXPECT_EQ(b.take(), "ok\r\n");
    EXPECT_EQ(b.out_freq, 0);
    b.line("M3 S12000");
    b.run_ms(900);
    EXPECT_EQ(b.take(), "");
    b.run_ms(300);
    EXPECT_EQ(b.take(), "ok\r\n");
}

// Program end does not wait for the spindle to stop. Started again the same way while it still
// coasts in the band, it is at speed at once; started the other way, it first passes through 0.
// A status report in between has the drive read while the spindle is off.
TEST_F(RampingVfdSpindle, StartAfterProgramEndWhileTheSpindleCoasts)
{
    struct { const char *start; int quiet_ms, by_ms; } cases[] = {{"M3 S12000", 0, 200}, {"M4 S12000", 1500, 2500}};
    for (auto &c : cases) {
        b.line("M30");
        b.run_ms(20);
        b.send(0, "?");
        b.run_ms(30);
        EXPECT_NE(b.take().find("[MSG:Pgm End]"), std::string::npos);
        b.line(c.start);
        b.run_ms(c.quiet_ms);
        EXPECT_EQ(b.take(), "") << c.start;
        b.run_ms(c.by_ms - c.quiet_ms);
        EXPECT_EQ(b.take(), "ok\r\n") << c.start;
        EXPECT_EQ(abs(b.out_freq), 20000) << c.start;
    }
}
