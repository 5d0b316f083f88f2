// Gamepad: state texts, d-pad steps, the stick's jog stream and its cancels, and the presses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/ctl.h"
#include "fg_test.h"
#include "session/pad.h"
#include "sim/sim.h"
#include "sim/sim_link.h"

namespace {

std::vector<std::string> g_out;   // jog lines, and "0x85" for each cancel, in order
std::vector<std::string> g_pins;

// Clears both logs and routes the pad's outputs into them: text lines and bytes go to g_out in
// order, pin changes to g_pins as "bit=level", so a test compares plain strings; a byte other than
// 0x85 is kept as its one character, such as "!".
void sink_init()
{
    g_out.clear();
    g_pins.clear();
    pad_sinks_t s = {};
    s.byte = [](void *, uint8_t b) { g_out.push_back(b == 0x85 ? "0x85" : std::string(1, (char)b)); };
    s.pin = [](void *, uint32_t bit, int level) {
        g_pins.push_back(std::to_string(bit) + "=" + std::to_string(level));
    };
    pad_sink([](const char *line) { g_out.push_back(line); }, &s);
}

// The kernel running on the board with the KR-5's rates: $110 = $111 = 3000 mm/min,
// $120 = $121 = 300 mm/s².
void pad_fresh()
{
    twin_engine = 1;
    twin_board("uart");
    sim_run(24000 * 3, nullptr);
    ASSERT_EQ(kn.started, 1);
    // sizeof set - 1 leaves out the closing NUL, so only the four setting lines reach the receive
    // buffer.
    const char set[] = "$110=3000\n$111=3000\n$120=300\n$121=300\n";
    sim_rx_push(set, sizeof set - 1);
    // Gives the kernel 100 × 24000 ticks to take the settings before ctl_view reads them back.
    sim_run(sim.now + 24000 * 100, nullptr);
    ctl_view_t v;
    ASSERT_TRUE(ctl_view(&v));
    ASSERT_EQ(v.max_rate[0], 3000);
    ASSERT_EQ(v.accel[1], 300);
    panel_reset();
    pad_reset();
    // Called last, so the logs start empty for the test body.
    sink_init();
}

// A text pad_parse refuses fails the test here, before any input is given.
void input(const char *text)
{
    pad_state_t s;
    ASSERT_TRUE(pad_parse(text, &s)) << text;
    pad_input(&s);
}

TEST(Pad, StateTexts)
{
    // Out-of-range values are clamped, as in lt=2 to 1 and lx=-3 to -1; an unknown name, an empty
    // or NaN value and lowercase names are refused.
    struct { const char *text; int ok; uint16_t buttons; double lx, lt; } cases[] = {
        {"LB+RIGHT lx=0.5", 1, PAD_LB | PAD_RIGHT, 0.5, 0},
        {"none lt=2", 1, 0, 0, 1},
        {"lx=-3 A", 1, PAD_A, -1, 0},
        {"LB+RX", 0, 0, 0, 0},
        {"lx=", 0, 0, 0, 0},
        {"lx=nan", 0, 0, 0, 0},
        {"lb", 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        pad_state_t s = {};
        ASSERT_EQ(pad_parse(c.text, &s), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(s.buttons, c.buttons) << c.text;
        EXPECT_EQ(s.lx, c.lx) << c.text;
        EXPECT_EQ(s.lt, c.lt) << c.text;
    }
    pad_state_t s;
    pad_parse("B+LB ry=-0.25", &s);
    char buf[200];
    pad_format(&s, buf, sizeof buf);
    // Buttons come out in a fixed order (LB before B, whatever order they were given in), and all
    // six axes with three decimals.
    EXPECT_STREQ(buf, "LB+B lx=0.000 ly=0.000 rx=0.000 ry=-0.250 lt=0.000 rt=0.000");
    pad_state_t none = {};
    pad_format(&none, buf, sizeof buf);
    EXPECT_STREQ(buf, "none lx=0.000 ly=0.000 rx=0.000 ry=0.000 lt=0.000 rt=0.000");
}

TEST(Pad, DpadStepsWhileTheDeadManButtonIsHeld)
{
    pad_fresh();
    // RIGHT without a bumper sends nothing; later, LB+RIGHT and RB+DOWN each send one 0.1 mm step
    // at F900, so either bumper serves.
    input("RIGHT");
    EXPECT_TRUE(g_out.empty());
    input("LB");
    input("LB+RIGHT");
    input("RB");
    input("RB+DOWN");
    ASSERT_EQ(g_out.size(), 2u);
    EXPECT_EQ(g_out[0], "$J=G91 G21 X0.1000 F900.0");
    EXPECT_EQ(g_out[1], "$J=G91 G21 Y-0.1000 F900.0");
    pad_stats_t st;
    pad_stats(&st);
    EXPECT_EQ(st.steps, 2u);
}

TEST(Pad, XAndYCycleTheStepAndTheSpeed)
{
    pad_fresh();
    // One press each of X and Y (released between) raises the step to 1 mm and the feed to 3000,
    // the full $110 rate.
    input("X");
    input("none");
    input("Y");
    input("LB+UP");
    ASSERT_EQ(g_out.size(), 1u);
    EXPECT_EQ(g_out[0], "$J=G91 G21 Y1.0000 F3000.0");
}

TEST(Pad, StickSpeedFollowsTheCurve)
{
    // speed 0.3 of 3000 mm/min; the first jog reaches v²/2a + 0.14 v ahead
    struct { const char *text; const char *line; } cases[] = {
        {"LB lx=0.2", nullptr},
        {"lx=1", nullptr},   // no dead-man button
        {"LB lx=0.6", "$J=G91 G21 X0.5484 F225.0"},
        {"LB lx=-1", "$J=G91 G21 X-2.4750 F900.0"},
    };
    // Worked numbers: lx=-1 gives F900, which is 15 mm/s, so 15²/600 + 0.14·15 = 0.375 + 2.1 =
    // 2.475 mm; lx=0.6 gives F225, a quarter of 900, so the speed does not follow the stick
    // linearly.
    for (auto &c : cases) {
        pad_fresh();
        input(c.text);
        if (!c.line) {
            EXPECT_TRUE(g_out.empty()) << c.text;
            continue;
        }
        ASSERT_FALSE(g_out.empty()) << c.text;
        EXPECT_EQ(g_out[0], c.line) << c.text;
    }
}

TEST(Pad, TurningTheStickCancelsBeforeTheNextLine)
{
    pad_fresh();
    input("LB lx=1");
    // Runs the stream for 3 × 480000 ticks, so X lines are already out before the stick turns.
    sim_run(sim.now + 480000 * 3, nullptr);
    size_t before = g_out.size();
    input("LB ly=1");
    sim_run(sim.now + 480000 + 1000, nullptr);
    ASSERT_GE(g_out.size(), before + 2);
    EXPECT_EQ(g_out[before], "0x85");
    EXPECT_EQ(g_out[before + 1].rfind("$J=G91 G21 Y", 0), 0u) << g_out[before + 1];
}

TEST(Pad, ReleasingTheSticksCancelsAndStopsTheStream)
{
    pad_fresh();
    input("LB lx=1");
    sim_run(sim.now + 480000 * 2, nullptr);
    // The stick is released with LB still held: one cancel goes out, then no lines for 5 × 480000
    // ticks, and the stats count just that one cancel.
    input("LB");
    EXPECT_EQ(g_out.back(), "0x85");
    size_t n = g_out.size();
    sim_run(sim.now + 480000 * 5, nullptr);
    EXPECT_EQ(g_out.size(), n);
    pad_stats_t st;
    pad_stats(&st);
    EXPECT_EQ(st.cancels, 1u);
}

TEST(Pad, PressesGoTheRoutedWayAndNotWhileTheBoardIsOff)
{
    pad_fresh();
    char err[200];
    // With cycle start routed to a pin, A pulses bit 4 high, then low on release, while B still
    // goes out as the "!" byte.
    ASSERT_TRUE(panel_set("cycle_start=pin", err, sizeof err)) << err;
    input("A");
    input("none");
    input("B");
    EXPECT_EQ(g_pins, (std::vector<std::string>{"4=1", "4=0"}));
    EXPECT_EQ(g_out, (std::vector<std::string>{"!"}));
    input("none");
    // With the board off, the next A leaves bit 4 at 0, and the press count stays at 2.
    sim_mcu_power(false);
    g_pins.clear();
    input("A");
    input("none");
    EXPECT_EQ(g_pins, (std::vector<std::string>{"4=0"}));
    pad_stats_t st;
    pad_stats(&st);
    EXPECT_EQ(st.presses, 2u);
}

} // namespace
