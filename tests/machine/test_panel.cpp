// Operator panel routing: specs, their messages, and presses routed by pin, sender or handwheel.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/builtin.h"
#include "machine/machine.h"
#include "machine/panel.h"

namespace {

// Records each sink call as one line of text, in call order, so a test can compare the whole
// sequence at once.
struct sink_log {
    std::vector<std::string> got;
};

void on_byte(void *ctx, uint8_t b) { ((sink_log *)ctx)->got.push_back(std::string("byte ") + (char)b); }

// Logs the pin bit and the level it is driven to.
void on_pin(void *ctx, uint32_t bit, int level)
{
    ((sink_log *)ctx)->got.push_back("pin " + std::to_string(bit) + "=" + std::to_string(level));
}

// Logs the bytes sent for the handwheel as text.
void on_mpg(void *ctx, const uint8_t *bytes, int n)
{
    ((sink_log *)ctx)->got.push_back("mpg " + std::string((const char *)bytes, (size_t)n));
}

std::string spec(void)
{
    char buf[80];
    panel_spec(buf, sizeof buf);
    return buf;
}

// Applies the spec: "" when accepted, else the message.
std::string set(const char *s)
{
    char err[200];
    int ok = panel_set(s, err, sizeof err);
    return ok ? "" : err;
}

struct PanelRouting : ::testing::Test {
    // The panel routing and board_cfg.mpg are process state shared by the tests. Each test
    // therefore starts from the default routing with no handwheel UART.
    void SetUp() override
    {
        board_cfg.mpg = 0;
        panel_reset();
    }
};

TEST_F(PanelRouting, DefaultsAndNames)
{
    // Control 0 is cycle_start and 1 is feed_hold. Indices outside the controls or the ways read
    // "?", and panel_via of an unknown control gives 0.
    EXPECT_EQ(spec(), "cycle_start=sender feed_hold=sender");
    EXPECT_STREQ(panel_name(1), "feed_hold");
    EXPECT_STREQ(panel_name(2), "?");
    EXPECT_STREQ(panel_via_name(2), "mpg");
    EXPECT_STREQ(panel_via_name(-1), "?");
    EXPECT_EQ(panel_via(5), 0);
    EXPECT_EQ(panel_find("feed_hold"), 1);
    EXPECT_EQ(panel_find("spindle"), -1);
}

TEST_F(PanelRouting, SpecsInAnyOrderAndSeparator)
{
    EXPECT_EQ(set("feed_hold=pin cycle_start=pin"), "");
    // The spec always prints in control order, whatever the input order.
    EXPECT_EQ(spec(), "cycle_start=pin feed_hold=pin");
    EXPECT_EQ(set("cycle_start=sender,feed_hold=pin, cycle_start=pin"), "");   // the later item wins
    EXPECT_EQ(spec(), "cycle_start=pin feed_hold=pin");
    // An empty spec is accepted and changes nothing.
    EXPECT_EQ(set(""), "");
    EXPECT_EQ(spec(), "cycle_start=pin feed_hold=pin");
}

TEST_F(PanelRouting, Messages)
{
    struct { const char *spec, *msg; } cases[] = {
        {"cycle_start=pin feed_hold", "panel: 'feed_hold' is not control=pin|sender|mpg"},
        {"cycle_start:pin", "panel: 'cycle_start:pin' is not control=pin|sender|mpg"},
        {"Cycle_start=pin", "panel: 'Cycle_start=pin' is not control=pin|sender|mpg"},
        {"cycle_start=pin2", "panel: 'cycle_start=pin2' is not control=pin|sender|mpg"},
        {"spindle=pin", "panel: no control spindle or no way pin (cycle_start, feed_hold = pin, sender, mpg)"},
        {"feed_hold=wire", "panel: no control feed_hold or no way wire (cycle_start, feed_hold = pin, sender, mpg)"},
        {"cycle_start=pin feed_hold=mpg", "panel: feed_hold=mpg needs the handwheel UART (--mpg 2)"},
    };
    for (auto &c : cases) {
        // One bad item rejects the whole spec, even a valid item before it, such as
        // cycle_start=pin in the first case.
        EXPECT_EQ(set(c.spec), c.msg) << c.spec;
        EXPECT_EQ(spec(), "cycle_start=sender feed_hold=sender") << c.spec;   // nothing changed
    }
}

TEST_F(PanelRouting, PressesTheRoutedWay)
{
    // feed_hold=mpg is only accepted while board_cfg.mpg is 2.
    board_cfg.mpg = 2;
    ASSERT_EQ(set("cycle_start=pin feed_hold=mpg"), "");
    sink_log log;
    pad_sinks_t sinks = {&log, on_byte, on_pin, on_mpg};
    // Trace: cycle_start by pin drives bit 4 to 1, then 0. feed_hold by mpg sends "!" on the press
    // and nothing on release. cycle_start by sender sends '~' on the press only. Control 2, and a
    // press with no sinks, produce nothing.
    panel_press(0, true, &sinks);
    panel_press(0, false, &sinks);
    panel_press(1, true, &sinks);
    panel_press(1, false, &sinks);
    ASSERT_EQ(set("cycle_start=sender"), "");
    panel_press(0, true, &sinks);
    panel_press(0, false, &sinks);
    panel_press(2, true, &sinks);
    panel_press(0, true, nullptr);
    std::vector<std::string> expected = {"pin 4=1", "pin 4=0", "mpg !", "byte ~"};
    EXPECT_EQ(log.got, expected);
}

TEST_F(PanelRouting, MpgPressNeedsTheHandwheelUart)
{
    board_cfg.mpg = 2;
    ASSERT_EQ(set("feed_hold=mpg"), "");
    board_cfg.mpg = 0;   // a later archive without the handwheel
    sink_log log;
    pad_sinks_t sinks = {&log, on_byte, on_pin, on_mpg};
    // The press checks board_cfg.mpg when it happens, not only when the route was set, so nothing
    // is sent.
    panel_press(1, true, &sinks);
    EXPECT_TRUE(log.got.empty());
}

TEST(PanelArchive, RoutingFromTheArchive)
{
    char msg[300];
    std::string text;
    {
        // Loads the archive built into the program. Its own panel routing puts both controls on
        // pins, unlike the defaults.
        const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
        ASSERT_NE(f, nullptr);
        text.assign(f->begin, f->end);
    }
    ASSERT_TRUE(plant_load_machine_text(text.c_str(), msg, sizeof msg)) << msg;
    EXPECT_EQ(spec(), "cycle_start=pin feed_hold=pin");
}

}  // namespace
