// Handwheel host and pendant: bytes to the controller's handwheel UART at the pendant's baud,
// and wheel detents turned into jogs while the controller gives the handwheel control.
#include <gtest/gtest.h>

#include <string>

#include "fg_test.h"
#include "session/mpg_host.h"
#include "session/pendant.h"
#include "sim/mpg_uart.h"
#include "sim/sim.h"

namespace {

// Every byte the controller's handwheel UART receives is appended here by the callback that
// pendant_fresh installs, so tests compare against this string.
std::string g_heard;   // what the controller's handwheel UART received

// Resets the twin, the UART, the host and the pendant, empties the record, then sets the UART's
// receive callback so each test starts with nothing heard.
void pendant_fresh()
{
    twin_reset();
    mpg_uart_reset();
    mpg_host_reset();
    pendant_reset();
    g_heard.clear();
    mpg_uart_set_rx([](uint8_t b) { g_heard += (char)b; });
}

void controller_says(const char *line)
{
    // Feeds each byte of the line, without the terminating NUL, to the host as if the controller
    // had sent it.
    for (const char *s = line; *s; s++) mpg_host_from_controller((uint8_t)*s);
}

// The pendant plugged in, on X at 0.1 mm a detent in velocity mode, the controller Idle at 0
// and giving the handwheel control.
void pendant_on_x()
{
    pendant_fresh();
    pendant_plug(true);
    pendant_axis(1);
    pendant_inc(2);
    // The status report's MPG:1 is what gives the pendant control; ReadsStatusAndAnswers shows it
    // as in_control 1.
    controller_says("<Idle|MPos:0.000,0.000,0.000|FS:0,0|MPG:1>\r\n");
}

TEST(MpgHost, BytesPassOnlyAtTheControllersBaud)
{
    // At 115200 all three bytes arrive and none are garbled; at 9600 none arrive and all three
    // count as garbled.
    struct { uint32_t pendant_baud; size_t heard, garbled; } cases[] = {{115200, 3, 0}, {9600, 0, 3}};
    for (auto &c : cases) {
        pendant_fresh();
        mpg_host_set_baud(c.pendant_baud);
        uint64_t t0 = sim.now;
        mpg_host_send((const uint8_t *)"abc", 3);
        EXPECT_EQ(mpg_host_pending(), 3u);
        // Runs three character times at the pendant's baud plus one tick, enough for all three
        // bytes to leave the host queue.
        sim_run(t0 + 3 * mpg_uart_char_ticks(c.pendant_baud) + 1, nullptr);
        EXPECT_EQ(mpg_host_pending(), 0u);
        EXPECT_EQ(g_heard.size(), c.heard) << c.pendant_baud;
        EXPECT_EQ(mpg_uart_counts()->garbled, c.garbled) << c.pendant_baud;
    }
}

TEST(MpgHost, KeepsTheControllersBytesForAnOutsideClient)
{
    pendant_fresh();
    controller_says("ok\r\n");
    uint8_t buf[16];
    ASSERT_EQ(mpg_host_take(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string((char *)buf, 4), "ok\r\n");
    EXPECT_EQ(mpg_host_take(buf, sizeof buf), 0u);
}

TEST(Pendant, TenDetentsAtATenthJogOneMillimetre)
{
    pendant_on_x();
    pendant_wheel(10);
    // 1440000 is one pendant tick, as the four-tick poll test shows, plus a margin; ten detents at
    // 0.1 mm give one jog of X1.000.
    sim_run(sim.now + 1440000 + 200000, nullptr);
    EXPECT_NE(g_heard.find("$J=G91 G21 X1.000 F1000\n"), std::string::npos) << g_heard;
    EXPECT_EQ(pendant_state()->jogs, 1u);
    EXPECT_EQ(pendant_state()->dropped, 0u);
    EXPECT_EQ(pendant_state()->turned, 10u);
}

TEST(Pendant, DetentsWithoutControlAreOnlyDropped)
{
    pendant_on_x();
    controller_says("<Idle|MPos:0.000,0.000,0.000|MPG:0>\n");
    pendant_wheel(-7);
    // Without control, each of the seven detents is counted as dropped instead of being turned
    // into a jog.
    sim_run(sim.now + 1440000 + 200000, nullptr);
    EXPECT_EQ(g_heard.find("$J"), std::string::npos) << g_heard;
    EXPECT_EQ(pendant_state()->dropped, 7u);
    EXPECT_EQ(pendant_state()->jogs, 0u);
}

TEST(Pendant, ReadsStatusAndAnswers)
{
    pendant_on_x();
    controller_says("<Jog|MPos:1.500,-2.000,3.250|MPG:1>\nok\nerror:15\n");
    const pendant_t *p = pendant_state();
    EXPECT_STREQ(p->state, "Jog");
    EXPECT_DOUBLE_EQ(p->mpos[0], 1.5);
    EXPECT_DOUBLE_EQ(p->mpos[1], -2.0);
    EXPECT_DOUBLE_EQ(p->mpos[2], 3.25);
    EXPECT_EQ(p->in_control, 1);
    EXPECT_EQ(p->oks, 1u);
    EXPECT_EQ(p->errors, 1u);
    EXPECT_EQ(p->last_error, 15);
}

TEST(Pendant, PollsTheStatusEveryOtherTick)
{
    pendant_on_x();
    sim_run(sim.now + 4 * 1440000 + 1000, nullptr);   // four ticks: polls at the first and third
    EXPECT_EQ(g_heard, "??");
}

TEST(Pendant, ControlTexts)
{
    struct { const char *text; bool ok; const char *err; } cases[] = {
        {"axis 3", true, ""},
        {"wheel -100000", true, ""},
        {"mode path", true, ""},
        {"key reset", true, ""},
        {"wheel 100001", false, "pendant: no such control or value: 'wheel 100001'"},
        {"axis 4", false, "pendant: no such control or value: 'axis 4'"},
        {"knob 1", false, "pendant: no such control or value: 'knob 1'"},
        {"wheel", false, "pendant: 'wheel' is not \"<control> <value>\""},
        {"wheel 1 2", false, "pendant: 'wheel 1 2' is not \"<control> <value>\""},
        {"wheelwheelwheelwheel 1", false, "pendant: 'wheelwheelwheelwheel 1' is not \"<control> <value>\""},
    };
    for (auto &c : cases) {
        char err[200];
        // The message buffer is checked on success too, where it must hold the empty string.
        EXPECT_EQ(pendant_check(c.text, err, sizeof err), c.ok) << c.text;
        EXPECT_STREQ(err, c.err) << c.text;
    }
}

TEST(Pendant, KeysAndTheMpgKeyOnlyWhilePlugged)
{
    pendant_fresh();
    char err[100];
    // Not yet plugged in: the key and the take are accepted but send nothing.
    ASSERT_TRUE(pendant_apply("key start", err, sizeof err));
    ASSERT_TRUE(pendant_apply("take 1", err, sizeof err));
    sim_run(sim.now + 100000, nullptr);
    EXPECT_EQ(g_heard, "");
    pendant_plug(true);
    pendant_apply("take 1", err, sizeof err);
    pendant_apply("key hold", err, sizeof err);
    sim_run(sim.now + 100000, nullptr);
    // The take's byte comes before the hold's, in the order the two were applied.
    EXPECT_EQ(g_heard, "\x8b!");
}

} // namespace
