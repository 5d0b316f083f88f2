// Homing cycles against switches on the test board, the soft-limit envelope, manual homing and
// the hard-limit supervision.
#include <gtest/gtest.h>

#include <string>

#include "kn_home.h"
#include "kn_state.h"
#include "test_board_limits.h"
#include "test_board_talk.h"

// X alone homes towards plus onto a switch 10 mm from where it stands: 1000 steps/mm, travel
// 20 mm, seek 600 mm/min, locate 60 mm/min (one step a millisecond), pull-off 2 mm.
struct Homing : ::testing::Test {
    limit_board b;
    kn_kernel *k = b.k;

    void SetUp() override
    {
        b.start();
        b.plain_machine();
        kn_settings &s = k->set;
        s.homing = 1;
        s.homing_cycle[0] = 1;
        s.homing_cycle[1] = s.homing_cycle[2] = 0;
        s.homing_seek_rate = 600;
        s.homing_locate_rate = 60;
        s.homing_debounce_ms = 5;
        s.homing_pulloff = 2;
        s.homing_passes = 1;
        for (float &t : s.max_travel) t = 20;
        limit_switch x;
        x.at = 10000;
        b.switches.push_back(x);
        b.update_switches();
        drain_all(b);
    }
    void TearDown() override { EXPECT_EQ(b.guard_depth, 0); }

    // Starts homing as "$H" (axes 0) or "$HX" would, runs it to its end, returns channel 0's text.
    std::string home(uint8_t axes = 0, int max_ms = 20000)
    {
        uint32_t code = kn_home_start(k, 0, axes);
        EXPECT_EQ(code, (uint32_t)KN_LATER);
        EXPECT_GE(b.run_job(0, max_ms), 0);
        return b.drain(0);
    }
    // The directions X moved in, one sign per run of moves the same way.
    std::string x_directions()
    {
        std::string out;
        for (double d : b.x_moves) {
            char c = d > 0 ? '+' : d < 0 ? '-' : 0;
            if (c && (out.empty() || out.back() != c)) out += c;
        }
        return out;
    }
};

TEST_F(Homing, MovesPerCycleFollowThePasses)
{
    home();
    EXPECT_EQ(x_directions(), "+-+-");             // seek, pull-off, locate, pull-off

    k->set.homing_passes = 2;
    b.x_moves.clear();
    home();
    EXPECT_EQ(x_directions(), "+-+-+-");
}

TEST_F(Homing, MostPassesStillCount)
{
    k->set.homing_passes = 128;
    kn_home_start(k, 0, 0);
    b.tick_ms(101);                                // past the start delay: the cycle began
    EXPECT_EQ(k->homing.moves, 258);
}

TEST_F(Homing, TowardsPlusEndsOnePullOffBeforeTheSwitch)
{
    struct { uint8_t hard; float lo, hi; } cases[] = {{1, -18, -2}, {0, -20, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.hard);
        k->set.hard_limits = c.hard;
        k->set.soft_limits = 1;
        std::string out = home();
        EXPECT_NE(out.find("<Home"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 12), "[MSG:]\r\nok\r\n");
        EXPECT_EQ(k->steps[0], -2000);
        EXPECT_EQ(b.axis_steps[0], 10000 - 2000);
        EXPECT_EQ(k->home_pos[0], -2.0);
        EXPECT_EQ(k->homed, 1);
        EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
        EXPECT_EQ(k->homing.travel_min[0], c.lo);
        EXPECT_EQ(k->homing.travel_max[0], c.hi);
        double inside[KN_AXES_MAX] = {c.lo + 0.5}, beyond[KN_AXES_MAX] = {c.hi + 0.5};
        EXPECT_TRUE(kn_home_within(k, inside));
        EXPECT_FALSE(kn_home_within(k, beyond));
    }
}

TEST_F(Homing, OriginAtTheSwitch)
{
    k->set.homing |= 0x08;
    k->set.hard_limits = 1;
    home();
    EXPECT_EQ(k->steps[0], 0);
    EXPECT_EQ(k->homing.travel_min[0], -18.0f);
    EXPECT_EQ(k->homing.travel_max[0], 0.0f);
}

TEST_F(Homing, TowardsMinus)
{
    k->set.homing_dir_invert = 1;
    b.switches[0].dir = -1;
    b.switches[0].at = -10000;
    home();
    EXPECT_EQ(b.axis_steps[0], -10000 + 2000);
    EXPECT_EQ(k->steps[0], (2 - 20) * 1000);
}

// The locate confirms a switch held 3 ms (sampled each millisecond) and backs up to where it
// tripped; a shorter contact is a bounce and the locate goes on to the real switch point.
TEST_F(Homing, LocateDebouncesTheSwitch)
{
    struct { uint64_t pulse; int64_t settle; int64_t tripped; uint32_t bounces; } cases[] = {
        {MS / 2, 5, 10005, 1},     // 0.5 ms bounce, then the contact closes 5 steps further on
        {2 * MS, 5, 10005, 1},     // 2 ms is still a bounce
        {4 * MS, 5, 10000, 0},     // a contact that stays closed long enough stops the axis
        {0, 0, 10000, 0},          // a clean switch
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pulse);
        b.switches[0].pulse = c.pulse;
        b.switches[0].settle = c.settle;
        b.axis_steps[0] = 0;
        b.update_switches();
        uint32_t before = k->homing.bounces;
        std::string out = home();
        EXPECT_EQ(out.substr(out.size() - 4), "ok\r\n");
        EXPECT_EQ(b.axis_steps[0], c.tripped - 2000);
        EXPECT_EQ(k->homing.bounces - before, c.bounces);
    }
}

TEST_F(Homing, SwitchStillActiveAfterPullOff)
{
    b.switches[0].hysteresis = 3000;               // opens only 3 mm back, the pull-off is 2 mm
    std::string out = home();
    EXPECT_NE(out.find("ALARM:8\r\n"), std::string::npos);
    EXPECT_EQ(k->homed & 1, 0);
}

TEST_F(Homing, NoSwitchWithinTheSearch)
{
    b.switches.clear();
    std::string out = home(0, 5000);
    EXPECT_NE(out.find("ALARM:9\r\n"), std::string::npos);
    EXPECT_EQ(b.axis_steps[0], 30000);             // 1.5 x travel
    EXPECT_EQ(k->homed, 0);
}

TEST_F(Homing, NoWayToHome)
{
    struct { uint16_t homing; uint8_t cycle; float seek; uint32_t code; } cases[] = {
        {0x01, 0, 600, 5},           // no homing axes, neither single-axis nor manual homing
        {0x01, 1, 0, 5},             // no seek rate
        {0x03, 0, 600, 0},           // single-axis commands on, but "$H" has nothing to home
    };
    for (auto &c : cases) {
        k->set.homing = c.homing;
        k->set.homing_cycle[0] = c.cycle;
        k->set.homing_seek_rate = c.seek;
        EXPECT_EQ(kn_home_start(k, 0, 0), c.code) << c.homing << " " << (int)c.cycle;
        EXPECT_EQ(k->state, (uint32_t)KN_IDLE);
    }
}

TEST_F(Homing, RefusedWhileControlInputsAreActive)
{
    struct { uint16_t control; uint32_t code; } cases[] = {
        {KN_CTL_ESTOP, 50}, {KN_CTL_DOOR, 13}, {KN_CTL_RESET, 18}, {KN_CTL_MOTOR_FAULT, 51}};
    for (auto &c : cases) {
        b.inputs = (uint64_t)c.control << 16;
        kn_inputs_read(k);
        EXPECT_EQ(kn_home_start(k, 0, 0), c.code);
    }
}

TEST_F(Homing, ManualHomingSetsThePositionWithoutMoving)
{
    struct { uint8_t towards_minus; uint16_t origin_at_switch; int32_t steps; } cases[] = {
        {0, 0, 0}, {1, 0, -20000}, {1, 0x08, 0}};
    for (auto &c : cases) {
        k->set.homing = 0x21 | c.origin_at_switch;  // manual homing allowed
        k->set.homing_cycle[0] = 4;                 // X in no cycle
        k->set.homing_dir_invert = c.towards_minus;
        k->homed = 0;
        k->steps[0] = 1234;
        EXPECT_EQ(kn_home_start(k, 0, 1), 0u);
        EXPECT_EQ(k->steps[0], c.steps) << (int)c.towards_minus << " " << c.origin_at_switch;
        EXPECT_EQ(k->homed, 1);
        EXPECT_EQ(b.drain(0), "[MSG:]\r\n");
    }
    EXPECT_TRUE(b.slices.empty() || b.slices.back().moving == 0);
}

TEST_F(Homing, PerAxisRatesSplitACycle)
{
    k->set.homing |= 0x200;
    k->set.homing_cycle[0] = 3;
    for (int i = 0; i < KN_AXES_MAX; i++) {
        k->set.homing_seek_axis[i] = 600;
        k->set.homing_locate_axis[i] = 60;
    }
    EXPECT_EQ(kn_home_start(k, 0, 0), (uint32_t)KN_LATER);
    EXPECT_EQ(k->homing.cycle_count, 1);
    EXPECT_EQ(k->homing.cycles[0], 3);

    k->set.homing_locate_axis[1] = 50;
    EXPECT_EQ(kn_home_start(k, 0, 0), (uint32_t)KN_LATER);
    ASSERT_EQ(k->homing.cycle_count, 2);
    EXPECT_EQ(k->homing.cycles[0], 1);
    EXPECT_EQ(k->homing.cycles[1], 2);
}

TEST_F(Homing, StrictHardLimitsWithASwitchStillActive)
{
    b.wired = 0x02;                                 // Y's limit, Y not homing
    b.update_switches();
    k->set.hard_limits = 3;
    std::string out = home(1);
    EXPECT_EQ(out.substr(out.size() - 10), "error:45\r\n");
    EXPECT_EQ(k->homed, 1);
}

TEST_F(Homing, SharedSwitchInputActiveAtStart)
{
    k->set.homing |= 0x10;
    b.wired = 0x02;
    b.update_switches();
    EXPECT_EQ(kn_home_start(k, 0, 0), (uint32_t)KN_LATER);
    EXPECT_NE(b.drain(0).find("ALARM:1\r\n"), std::string::npos);
    EXPECT_TRUE(k->critical);
}

TEST_F(Homing, HardLimits)
{
    k->set.hard_limits = 1;
    kn_home_start(k, 0, 0);
    b.tick_ms(200);                                 // X is seeking
    ASSERT_EQ(k->state, (uint32_t)KN_HOME);
    b.wired = 0x01;                                 // X's own switch: the cycle's business
    b.update_switches();
    b.tick_ms(5);
    EXPECT_EQ(k->state, (uint32_t)KN_HOME);
    b.halts.clear();
    b.wired |= 0x02;                                // Y's switch
    b.update_switches();
    EXPECT_EQ(b.halts.at(0), 7);
    kn_poll(k);
    EXPECT_NE(b.drain(0).find("ALARM:1\r\n"), std::string::npos);
    EXPECT_EQ(k->state, (uint32_t)KN_ALARM);

    // Outside homing an edge halts everything and raises the alarm; with hard limits off nothing.
    struct { uint8_t hard; bool alarm; } cases[] = {{1, true}, {0, false}};
    for (auto &c : cases) {
        talk(b, 0, "\x18");
        k->set.hard_limits = c.hard;
        b.wired = 0;
        b.update_switches();
        k->state = KN_IDLE;
        drain_all(b);
        b.wired = 0x04;
        b.update_switches();
        kn_poll(k);
        EXPECT_EQ(b.drain(0).find("ALARM:1\r\n") != std::string::npos, c.alarm) << (int)c.hard;
    }
}
