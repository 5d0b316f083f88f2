// Shadow mode in the same process: a socket peer plays the real machine, a stand-in twin takes
// the fed bytes, and a stand-in clock moves only when the test moves it. The test writes the
// machine's lines and the twin's answers itself.
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/bridge.h"
#include "foundation/plat.h"
#include "loopback.h"
#include "prog/gprev_restart.h"
#include "ui/mtc.h"
#include "ui/shadow.h"
#include "ui/shadow_int.h"
#include "ui/ui_cmd.h"
#include "ui/ui_msg.h"
#include "../foundation/test_util.h"

namespace {

// The state the fake twin hooks read and write: `in` collects what the twin is fed, `t` is the
// clock that moves only when a test adds to it, and state, homed and pos are what the twin
// reports. SetUp restores these defaults for each test.
struct Fake {
    std::string in;               // bytes the twin was given
    double t = 100;
    int32_t state = 0, homed = 7;
    double pos[3] = {};
    bool running = true;
} F;

// The hooks, in field order: running, state, homed, position, feed, parser context, checker
// factory, clock. The context is zeroed with plane 17, and checkers come from the real
// `gprev_guard_new`.
shadow_twin_ops fake_ops = {
    [] { return F.running; },
    [] { return F.state; },
    [] { return F.homed; },
    [](double p[3]) { memcpy(p, F.pos, sizeof F.pos); },
    [](const void *b, size_t n) { F.in.append((const char *)b, n); },
    [](gprev_ctx *c) {
        *c = {};
        c->plane = 17;
    },
    gprev_guard_new,
    [] { return F.t; },
};

// The twin's banner line, fed after the link comes up and again after a reset.
const char *const BANNER = "Grbl 1.1h ['$' for help]";

class Shadow : public ::testing::Test {
protected:
    // A copy of the global twin hooks taken when the fixture is built, put back in TearDown so
    // later tests see the originals.
    shadow_twin_ops saved = shadow_twin;
    int listener = -1, machine = -1;
    // Tests pass `sender[0]` to `shadow_poll` as the sender's side of the relay.
    int sender[2] = {-1, -1};     // [0] the relay's end, [1] the sender's

    void SetUp() override
    {
        // `SH` and `F` are globals shared by every test, so both are reset before `shadow_start`.
        SH = shadow_t{};
        F = Fake{};
        shadow_twin = fake_ops;
        listener = plat_listen(0, false);
        ASSERT_GE(listener, 0);
        std::string addr = "127.0.0.1:" + std::to_string(plat_sock_port(listener));
        ASSERT_TRUE(shadow_start(addr.c_str()));
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sender), 0);
        // Polls the relay and accepts its connection until the machine socket exists and `SH.up`
        // is set, for at most 200 passes of up to 50 ms each.
        for (int i = 0; i < 200 && (machine < 0 || !SH.up); i++) {
            shadow_poll(-1);
            pollfd p = {listener, POLLIN, 0};
            if (machine < 0 && poll(&p, 1, 50) > 0) machine = plat_accept(listener);
        }
        ASSERT_GE(machine, 0);
        ASSERT_TRUE(SH.up);
        // The banner first, then `mach()` drains the relay's first status query, so each test
        // starts with nothing pending on the machine side.
        shadow_twin_line(BANNER);
        mach();                   // the first status query
    }

    void TearDown() override
    {
        shadow_stop();
        plat_close(machine);
        plat_close(listener);
        close(sender[0]);
        close(sender[1]);
        shadow_twin = saved;
    }

    // What the machine has been sent since the last look.
    std::string mach()
    {
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p = {machine, POLLIN, 0};
            // Waits up to 200 ms for a first byte, then 20 ms for each further one; a quiet gap
            // ends the read.
            if (poll(&p, 1, got.empty() ? 200 : 20) <= 0) return got;
            long n = recv(machine, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return got;
            got.append(buf, (size_t)n);
        }
    }

    // The machine says something; the relay reads it in one pass.
    void says(const std::string &text, int sender_fd = -2)
    {
        // After sending, waits up to 1 s until the relay's socket is readable, so that the single
        // `shadow_poll` takes in the whole text.
        ASSERT_EQ(send(machine, text.data(), text.size(), 0), (long)text.size());
        pollfd p = {SH.fd, POLLIN, 0};
        poll(&p, 1, 1000);
        // -2 selects `sender[0]`; any other value, -1 included, is passed on as it is.
        shadow_poll(sender_fd == -2 ? sender[0] : sender_fd);
    }

    void from_sender(const std::string &bytes) { shadow_from_sender((const uint8_t *)bytes.data(), bytes.size()); }

    // Everything the machine is sent, however much: the relay writes on as the machine reads.
    std::string mach_all()
    {
        // Loops until a drain brings nothing and `SH.to_mach` is empty, because the relay writes
        // more only as the machine reads, as with the 4 MiB release below.
        std::string got, more;
        do {
            shadow_poll(sender[0]);
            got += more = mach();
        } while (!more.empty() || SH.to_mach.n);
        return got;
    }

    std::string twin()
    {
        // Returns what the twin was fed since the last call and clears it.
        std::string s = F.in;
        F.in.clear();
        return s;
    }

    // Moves the fake clock by `dt` and polls once; the relay's timers advance only through this.
    void at(double dt, int sender_fd = -2)
    {
        F.t += dt;
        shadow_poll(sender_fd == -2 ? sender[0] : sender_fd);
    }
};

// Without a port a host gets 23; only the last colon splits off the port, so "fe80::1:2323" is
// host "fe80::1" on port 2323.
TEST(ShadowAddress, SerialPortsHostsAndPorts)
{
    const struct {
        const char *addr;
        bool ok, serial;
        const char *host;
        int port;
    } cases[] = {
        {"COM3", true, true, "COM3", 0},
        {"\\\\.\\COM3", true, true, "\\\\.\\COM3", 0},
        {"/dev/ttyACM0", true, true, "/dev/ttyACM0", 0},
        {"host", true, false, "host", 23},
        {"host:2323", true, false, "host", 2323},
        {"fe80::1:2323", true, false, "fe80::1", 2323},
        {"host:0", false, false, "", 0},
        {":2323", false, false, "", 0},
        {"host:", false, false, "", 0},
        {"host:23x", false, false, "", 0},
        {"host:70000", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (auto &c : cases) {
        SH = shadow_t{};
        ASSERT_EQ(shadow_start(c.addr), c.ok) << c.addr;
        if (!c.ok) continue;
        EXPECT_EQ(SH.serial != 0, c.serial) << c.addr;
        EXPECT_STREQ(SH.host, c.host) << c.addr;
        EXPECT_EQ(SH.port, c.port) << c.addr;
        shadow_stop();
    }
    // 63 characters is the longest name accepted, for a host and for a serial device path alike.
    std::string host63(63, 'h'), host64(64, 'h');
    EXPECT_TRUE(shadow_start(host63.c_str()));
    shadow_stop();
    EXPECT_FALSE(shadow_start(host64.c_str()));
    EXPECT_FALSE(shadow_start(("/dev/" + host64).c_str()));
}

TEST_F(Shadow, CrLfReachesTheMachineUnchangedAndTheTwinAsOneLine)
{
    // The machine gets CRLF unchanged; the twin is fed the line ended by CR alone, counted as one
    // line.
    from_sender("G0 X1\r\n");
    EXPECT_EQ(mach(), "G0 X1\r\n");
    EXPECT_EQ(twin(), "G0 X1\r");
    EXPECT_EQ(SH.n_lines, 1u);
    // After a line ended by LF, each further LF is an empty line of its own.
    shadow_twin_line("ok");
    from_sender("G1\n\n\n");
    shadow_poll(sender[0]);
    EXPECT_EQ(mach(), "G1\n\n\n");
    EXPECT_EQ(twin(), "G1\n\n\n");
    // Four lines: G1 and the empty lines made by the two further LFs.
    EXPECT_EQ(SH.n_lines, 4u);
}

TEST_F(Shadow, RealTimeBytesWithoutTheGuard)
{
    // A status query goes to the machine only; feed hold and cycle start go to both sides, and no
    // real-time byte counts as a line.
    from_sender("?");
    EXPECT_EQ(mach(), "?");
    EXPECT_EQ(twin(), "");
    from_sender("!~");
    EXPECT_EQ(mach(), "!~");
    EXPECT_EQ(twin(), "!~");
    EXPECT_EQ(SH.n_lines, 0u);
}

TEST_F(Shadow, Utf8InACommentIsTextOnlyForOurOwnFirmware)
{
    // While the firmware is unknown, both bytes of the UTF-8 character are 0x80 or above and are
    // fed as real-time bytes ahead of the line, which loses them.
    from_sender("(\xC3\xA4)\n");
    EXPECT_EQ(twin(), "\xC3\xA4()\n");   // two high real-time bytes at once, then the line
    shadow_twin_line("ok");
    // The firmware line sets `real_ours`; after that, UTF-8 inside a comment passes as text.
    says("[FIRMWARE:Ferrowvale]\r\n");
    EXPECT_TRUE(SH.real_ours);
    from_sender("(\xC3\xA4)\n");
    EXPECT_EQ(twin(), "(\xC3\xA4)\n");
    from_sender("\x85");   // outside a character it is still a real-time byte
    EXPECT_EQ(twin(), "\x85");
}

TEST_F(Shadow, TheTwinHoldsAtMostAThousandBytesOfUnansweredLines)
{
    // Each line is 400 bytes with its LF: two make 800 and are fed, and a third would make 1200,
    // so it waits until an ok frees room.
    std::string line(399, 'G');
    line += "\n";
    from_sender(line + line + line);
    EXPECT_EQ(twin(), line + line);
    EXPECT_EQ(SH.in_flight, 800u);
    shadow_twin_line("ok");
    shadow_poll(sender[0]);
    EXPECT_EQ(twin(), line);
}

TEST_F(Shadow, SenderBytesWhileTheLinkIsDownAreDroppedWithOneNote)
{
    // Closing the machine's socket and polling for at most 100 × 2 ms lets the relay see the link
    // drop.
    plat_close(machine);
    machine = -1;
    for (int i = 0; i < 100 && SH.up; i++) {
        usleep(2000);
        shadow_poll(sender[0]);
    }
    ASSERT_FALSE(SH.up);
    testing::internal::CaptureStderr();
    from_sender("G0 X1\n");
    from_sender("G0 X2\n");
    std::string err = testing::internal::GetCapturedStderr();
    const char *note = "Shadow: the real machine is not connected yet: what the sender sent was dropped";
    size_t first = err.find(note);
    ASSERT_NE(first, std::string::npos) << err;
    // Two sends while down give one note, not two.
    EXPECT_EQ(err.find(note, first + 1), std::string::npos) << err;
    EXPECT_EQ(twin(), "");
}

TEST_F(Shadow, TheGuardHoldsAFlaggedLineUntilItIsReleased)
{
    // With the guard on, `G0 X1` passes, while the flagged `G10 L2` line is held and a feed hold
    // '!' goes to both sides instead.
    shadow_guard(true);
    from_sender("G0 X1\n");
    EXPECT_EQ(mach(), "G0 X1\n");
    EXPECT_EQ(twin(), "G0 X1\n");
    testing::internal::CaptureStderr();
    from_sender("G10 L2 P1 R5\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Shadow guard: "), std::string::npos) << err;
    EXPECT_EQ(mach(), "!");
    EXPECT_EQ(twin(), "!");
    from_sender("G0 X2\n?");
    EXPECT_EQ(mach(), "?");   // real-time bytes still go; the waiting line does not
    bridge_state_t st = {};
    shadow_fill(&st);
    EXPECT_TRUE(st.guard.held);
    // Two lines wait: the held `G10` and the `G0 X2` that came behind it.
    EXPECT_EQ(st.guard.held_lines, 2u);
    EXPECT_EQ(st.guard.stops, 1u);
    EXPECT_NE(strstr(st.guard.msg, "Line 2"), nullptr) << st.guard.msg;

    // Releasing with true sends the waiting lines and then a cycle start '~' to both sides.
    shadow_guard_release(true);
    EXPECT_EQ(mach(), "G10 L2 P1 R5\nG0 X2\n~");
    EXPECT_EQ(twin(), "G10 L2 P1 R5\nG0 X2\n~");
    EXPECT_EQ(SH.g_checked, 3u);   // the held line passed unchecked, the waiting one was checked
    EXPECT_FALSE(SH.guard_held);
}

TEST_F(Shadow, AReleaseChecksTheWaitingLinesAgainAndKeepsTheHoldForANewOne)
{
    shadow_guard(true);
    from_sender("G10 L2 P1 R5\nG0 X2\nG10 L2 P2 R5\nG0 X3\n");
    EXPECT_EQ(mach(), "!");
    shadow_guard_release(true);
    // The release sends the first held line and `G0 X2`; checking again flags `G10 L2 P2`, so a
    // new feed hold goes out and two lines stay held.
    EXPECT_EQ(mach(), "G10 L2 P1 R5\nG0 X2\n!");   // no cycle start while a line is held again
    EXPECT_TRUE(SH.guard_held);
    EXPECT_EQ(SH.g_held_n, 2u);
    // Releasing with false sends the lines with no cycle start.
    shadow_guard_release(false);
    EXPECT_EQ(mach(), "G10 L2 P2 R5\nG0 X3\n");
}

TEST_F(Shadow, AResetWhileHeldDropsTheHeldLines)
{
    shadow_guard(true);
    from_sender("G10 L2 P1 R5\nG0 X2\n");
    EXPECT_EQ(mach(), "!");
    twin();
    testing::internal::CaptureStderr();
    // Ctrl-X while lines are held.
    from_sender("\x18");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Shadow guard: the sender reset: the held lines were dropped"), std::string::npos) << err;
    EXPECT_EQ(mach(), "\x18");
    EXPECT_EQ(twin(), "\x18");
    EXPECT_FALSE(SH.guard_held);
    // The reset dropped the held lines, so this release sends nothing.
    shadow_guard_release(true);   // nothing is left to release
    EXPECT_EQ(mach(), "");
}

TEST_F(Shadow, ACheckerThatCannotBeMadeHoldsTheLine)
{
    shadow_guard(true);
    // A checker factory that returns null makes even a plain `G0` line be held, with a message
    // that says so.
    shadow_twin.checker_new = [](const gprev_ctx *) -> gprev_guard * { return nullptr; };
    from_sender("G0 X1\n");
    EXPECT_EQ(mach(), "!");
    EXPECT_TRUE(SH.guard_held);
    EXPECT_NE(strstr(SH.g_msg, "could not be made"), nullptr) << SH.g_msg;
    shadow_guard_release(false);   // the operator lets it go after a look
    EXPECT_EQ(mach(), "G0 X1\n");
}

// Repeats `line` until at least `bytes` are reached, so the result ends on a whole line just past
// that size.
std::string lines_of(const char *line, size_t bytes)
{
    std::string s;
    while (s.size() < bytes) s += line;
    return s;
}

// A sender that streams on behind a held line: the held bytes stop at 4 MiB of whole lines, the
// rest of what it sends (the cut line's tail too) is dropped until it resets, with one message.
TEST_F(Shadow, TheLinesBehindAHeldOneStopAt4MiBUntilTheSenderResets)
{
    shadow_guard(true);
    from_sender("G10 L2 P1 R5\n");
    EXPECT_EQ(mach(), "!");
    testing::internal::CaptureStderr();
    // `G0 X2` has no LF; its tail "3\n" comes in the next send and must be dropped too.
    from_sender(lines_of("G0 X1\n", SH_CAP + 100) + "G0 X2");
    from_sender("3\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "kr5sim: Shadow guard: 4 MiB of the sender's lines wait behind the held line"), 1u) << err;
    EXPECT_LE(SH.g_held.n, SH_CAP);
    shadow_guard(false);   // releases the held bytes unchecked
    std::string got = mach_all();
    // What reaches the machine starts with the held line, holds more than `SH_CAP - 100` bytes,
    // ends on an LF, and has no part of the cut line.
    EXPECT_EQ(got.rfind("G10 L2 P1 R5\n", 0), 0u);
    EXPECT_GT(got.size(), SH_CAP - 100);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.find("X2"), std::string::npos);
    // Only real-time bytes pass until the sender resets; the reset and the line after it then go
    // through.
    from_sender("G0 X4\n");   // the line bytes wait for the reset
    EXPECT_EQ(mach(), "");
    from_sender("\x18G0 X5\n");
    EXPECT_EQ(mach_all(), "\x18G0 X5\n");
}

// A twin whose controller is off takes no lines: 4 MiB of them wait, with one message, and the
// machine still gets every line; a reset empties the queue for the next ones.
TEST_F(Shadow, TheLinesForATwinThatIsOffStopAt4MiB)
{
    // With the twin's controller off, one poll clears `twin_ready`.
    F.running = false;
    shadow_poll(sender[0]);
    ASSERT_FALSE(SH.twin_ready);
    testing::internal::CaptureStderr();
    std::string lines = lines_of("G0 X1\n", SH_CAP + 100);
    from_sender(lines);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "kr5sim: Shadow: 4 MiB of the sender's lines wait for the twin"), 1u) << err;
    EXPECT_LE(SH.q_bytes, SH_CAP);
    EXPECT_GT(SH.q_bytes, SH_CAP - 100);
    // The machine still counts every 6-byte line, although the twin's queue stopped at the cap.
    EXPECT_EQ(SH.n_lines, lines.size() / 6);
    from_sender("\x18G0 X2\n");
    // After the reset, the queue holds only `G0 X2\n`: one entry header plus its 6 bytes.
    EXPECT_EQ(SH.q_bytes, sizeof(sh_qline) + 6);
}

// Ctrl-X: what each side answers before its banner is not compared; afterwards both count on
// from the reset.
TEST_F(Shadow, AResetResynchronisesBothSidesAtTheirBanners)
{
    // Both sides answer only the first line, which gives the one comparison counted after the
    // reset.
    from_sender("G1 X1\nG1 X2\n");
    shadow_twin_line("ok");
    says("ok\r\n");
    from_sender("\x18");
    EXPECT_EQ(SH.n_cmp, 1u);
    EXPECT_FALSE(SH.twin_ready);
    // The late `error:20` before the banner is not compared; the two banners make the second
    // comparison.
    says("error:20\r\nGrbl 1.1h ['$' for help]\r\n");   // a late answer, then the banner
    shadow_twin_line(BANNER);
    shadow_poll(sender[0]);
    EXPECT_EQ(SH.n_cmp, 2u);
    twin();
    from_sender("G0 X0\n");
    EXPECT_EQ(twin(), "G0 X0\n");
    shadow_twin_line("ok");
    says("ok\r\n");
    EXPECT_EQ(SH.n_cmp, 3u);
    EXPECT_EQ(SH.mismatches, 0u);
}

// The browser's guard switch and buttons, and the window's command, reach the guard.
TEST_F(Shadow, TheBrowserAndTheWindowSwitchAndReleaseTheGuard)
{
    // Hands the JSON to the UI message handler as a browser message would arrive.
    auto browser = [](const char *text) { ui_on_message(text, strlen(text)); };
    browser("{\"guard\":\"on\"}");
    EXPECT_TRUE(shadow_guard_on());
    from_sender("G10 L2 P1 R5\n");
    EXPECT_EQ(mach(), "!");
    browser("{\"guard\":\"resume\"}");
    EXPECT_EQ(mach(), "G10 L2 P1 R5\n~");
    bridge_cmd_t c = {};
    // Command kind 17 with flag 0 turns the guard off, as the assert below checks.
    c.kind = (bridge_cmd_kind_t)17;
    c.flag = 0;
    exec_command(&c);
    EXPECT_FALSE(shadow_guard_on());
}

// ---- comparison -------------------------------------------------------------------------------

TEST_F(Shadow, AnAnswerThatDiffersIsOneMismatchNamingItsLine)
{
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 9; i++) from_sender("G1 X" + std::to_string(i) + " F100\n");
    for (int i = 1; i <= 9; i++) {
        shadow_twin_line(i >= 3 ? "error:20" : "ok");
        shadow_poll(sender[0]);
    }
    for (int i = 1; i <= 9; i++) says("ok\r\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(SH.mismatches, 7u);
    EXPECT_STREQ(SH.note, "Line 3 \"G1 X3 F100\": real machine ok, twin error:20");
    size_t told = 0;
    for (size_t p = 0; (p = err.find("Shadow: the answers differ: ", p)) != std::string::npos; p++) told++;
    EXPECT_EQ(told, 5u) << err;
    EXPECT_EQ(SH.n_cmp, 9u);
}

// Runs the settings and identity queries with the given lines of each side.
struct Sides {
    std::string real, twin;
};

class ShadowSettings : public Shadow {
protected:
    // An Idle report passed on with -1 makes the relay ask both sides for `$$` and `$I` at once;
    // the machine's reply then arrives in one piece, and the twin's comes one line at a time.
    // `set_phase` 2 means the comparison is done.
    void exchange(const Sides &s)
    {
        says("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n", -1);
        at(0, -1);
        ASSERT_EQ(mach(), "$$\n$I\n");
        ASSERT_EQ(twin(), "$$\n$I\n");
        says(s.real, -1);
        // Splits on LF; every twin text here ends with one, so `p` lands exactly on the size and
        // the loop ends.
        for (size_t p = 0; p < s.twin.size();) {
            size_t e = s.twin.find('\n', p);
            shadow_twin_line(s.twin.substr(p, e - p).c_str());
            p = e + 1;
        }
        ASSERT_EQ(SH.set_phase, 2);
    }
};

TEST_F(ShadowSettings, SevenDifferencesListTheFirstFour)
{
    std::string real, twin;
    // Settings `$0` to `$6` are 10 higher in the twin and `$7` is equal: 7 differences, of which
    // the message lists four and then the total.
    for (int n = 0; n < 8; n++) {
        real += "$" + std::to_string(n) + "=" + std::to_string(n) + "\r\n";
        twin += "$" + std::to_string(n) + "=" + std::to_string(n < 7 ? n + 10 : n) + "\n";
    }
    exchange({real + "ok\r\n[FIRMWARE:Ferrowvale]\r\nok\r\n", twin + "ok\n[FIRMWARE:Ferrowvale]\nok\n"});
    EXPECT_STREQ(SH.set_msg, "Settings differ: $0 real machine 0 / twin 10; $1 real machine 1 / twin 11; $2 real "
                             "machine 2 / twin 12; $3 real machine 3 / twin 13 and more, 7 in all");
    EXPECT_EQ(SH.set_diff, 7);
    bridge_state_t st = {};
    shadow_fill(&st);
    EXPECT_EQ(st.shadow.settings_diff, 7);
}

TEST_F(ShadowSettings, OneMatchingSettingIsSingularAndAMissingOneIsNone)
{
    // A single matching setting reads "1 setting"; a `$I` reply with no identity line is taken as
    // plain Grbl with no board named.
    exchange({"$0=5\r\nok\r\nok\r\n", "$0=5\nok\nok\n"});
    EXPECT_STREQ(SH.set_msg, "Settings match (1 setting)");
    EXPECT_STREQ(SH.id_msg, "Controller matches (Grbl); it does not say what its board has");
}

TEST_F(ShadowSettings, TheSenderFirstSkipsTheComparison)
{
    // Here the first report comes with the sender present, so the comparison is skipped and no '$'
    // query is sent.
    says("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
    EXPECT_EQ(SH.set_phase, 2);
    EXPECT_STREQ(SH.set_msg, "The sender connected first: the settings were not compared");
    EXPECT_EQ(mach().find('$'), std::string::npos);
}

// A fixture driven by hand, so that each case below gets its own SetUp and TearDown inside one
// test; the empty `TestBody` lets it be built.
struct OneLink : ShadowSettings {
    void TestBody() override {}
    void run(const std::string &real, const std::string &twin)
    {
        SetUp();
        exchange({real, twin});
    }
    void end() { TearDown(); }
};

// Builds differing under one kernel version give a note, except when the twin's build is "dev". In
// the fourth case port and view differ yet go unnamed, and only the SD card is listed. Different
// axes or a different firmware count as one difference.
TEST(ShadowIdentity, KernelsBuildsAndCapabilities)
{
    const struct {
        const char *real, *twin, *expect;
        int diff;
    } cases[] = {
        {"[KERNEL:1.2.0+abc]", "[KERNEL:1.2.0+dev]", "Controller matches (Ferrowvale's own kernel 1.2.0+dev)", 0},
        {"[KERNEL:1.2.0+abc]", "[KERNEL:1.2.0+def]",
         "Controller matches (Ferrowvale's own kernel 1.2.0+def); note: the same version, another build: real machine "
         "1.2.0+abc / twin 1.2.0+def",
         0},
        {"[KERNEL:1.3.0]", "[KERNEL:1.2.0]", "Controller differs: version real machine 1.3.0 / twin 1.2.0", 1},
        {"[KERNEL:1.2.0]\r\n[KNCAP:port=usb,sd=1,aux=4,view=x]", "[KERNEL:1.2.0]\n[KNCAP:port=sim,sd=0,aux=4,view=y]",
         "Controller matches (Ferrowvale's own kernel 1.2.0); not modelled by the twin: SD card (real machine 1)", 0},
        {"[KERNEL:1.2.0]\r\n[KNCAP:axes=3,spindle=vfd,sd=1]", "[KERNEL:1.2.0]\n[KNCAP:axes=4,spindle=vfd,sd=0]",
         "Controller differs: axes real machine 3 / twin 4; not modelled by the twin: SD card (real machine 1)", 1},
        {"[FIRMWARE:Grbl]", "[KERNEL:1.2.0]",
         "Controller differs: the real machine runs Grbl, the twin Ferrowvale's own kernel 1.2.0", 1},
    };
    for (auto &c : cases) {
        // A link per case: the comparison runs once per link.
        OneLink t;
        // Each side's identity line sits between the ok closing `$$` and the ok closing `$I`.
        t.run(std::string("ok\r\n") + c.real + "\r\nok\r\n", std::string("ok\n") + c.twin + "\nok\n");
        EXPECT_STREQ(SH.id_msg, c.expect) << c.real;
        EXPECT_EQ(SH.id_diff, c.diff) << c.real;
        t.end();
    }
}

TEST_F(Shadow, AHoldReportIsHoldAndAskedForEvery25Ms)
{
    // While idle, no query follows within 0.03 s; a Hold report brings a '?' at once and again
    // 0.03 s later.
    says("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
    at(0.03);
    EXPECT_EQ(mach(), "");   // idle: every 0.2 s
    says("<Hold:0|MPos:1.000,2.000,3.000|FS:0,0|Pn:E>\r\n");
    EXPECT_STREQ(SH.state, "Hold");
    EXPECT_EQ(mach(), "?");
    at(0.03);
    EXPECT_EQ(mach(), "?");
    shadow_mach_t m;
    shadow_machine(&m);
    EXPECT_STREQ(m.state, "Hold");
    EXPECT_EQ(m.mpos[1], 2.0);
    // `Pn:E` in the report shows as an emergency stop; the report has no load, which reads -1.
    EXPECT_TRUE(m.estop);
    EXPECT_EQ(m.load, -1);
    // The sender's own recent "?" stands for the relay's.
    at(0.02);
    from_sender("?");
    EXPECT_EQ(mach(), "?");
    at(0.01);
    EXPECT_EQ(mach(), "");
}

// In shadow mode the MTConnect agents see the real machine from its status reports, not the twin.
TEST_F(Shadow, TheMtconnectAdapterShowsTheRealMachine)
{
    // The adapter listens on a free port; the agent connects, and polling for up to 100 ms lets
    // the adapter register it.
    ASSERT_TRUE(mtc_listen(0, false));
    int agent = loopback_connect(mtc_port());
    ASSERT_GE(agent, 0);
    for (int i = 0; i < 100 && !mtc_clients(); i++) {
        usleep(1000);
        mtc_poll();
    }
    says("<Run|MPos:1.000,2.000,3.000|FS:600,12000|Ov:90,50,110|Pn:X>\r\n");
    bridge_state_t s = {};
    s.mains = s.mcu = 1;
    // The twin's lagged X of 55 must not appear; the adapter's position comes from the report.
    s.mpos_lag[0] = 55;   // the twin's own position must not show
    mtc_publish(&s);
    std::string got;
    char buf[65536];
    pollfd p = {agent, POLLIN, 0};
    if (poll(&p, 1, 500) > 0)
        for (long n; (n = recv(agent, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, (size_t)n);
    // `Frt` 10.000 comes from `FS:600`, 600 per minute being 10 per second; `Pn:X` makes X travel
    // a limit fault while Y stays normal.
    for (const char *want : {"|avail|AVAILABLE", "|Xact|1.0000|", "|Zact|3.0000|", "|Srpm|12000|", "|Sovr|110|",
                             "|Frt|10.000|", "|Fovr|90|", "|Rovr|50|", "|execution|ACTIVE|", "|mode|AUTOMATIC|",
                             "|Xtravel|fault|LIMIT|||X limit switch triggered\n", "|Ytravel|normal||||\n"})
        EXPECT_NE(got.find(want), std::string::npos) << want << " in " << got;
    EXPECT_EQ(got.find("|Xact|55.0000"), std::string::npos) << got;
    close(agent);
    mtc_close_all();
}

TEST_F(Shadow, AMachineAlarmAloneIsToldAfterTwoSeconds)
{
    // The clock first moves 1.5 s on, then the alarm is read. 1 s after it nothing is counted; 2.5
    // s after it there is one mismatch.
    at(1.5);   // synced
    says("ALARM:1\r\n");
    at(1);
    EXPECT_EQ(SH.mismatches, 0u);
    at(1.5);
    EXPECT_EQ(SH.mismatches, 1u);
    EXPECT_STREQ(SH.note, "Real machine ALARM:1, the twin has no alarm");
    // The same alarm on both sides passes.
    says("ALARM:2\r\n");
    shadow_twin_line("ALARM:2");
    at(3);
    EXPECT_EQ(SH.mismatches, 1u);
}

TEST_F(Shadow, HomingApartSetsTheLag)
{
    // For each gap the twin homes (state 4, homed 0), the machine reports Home and then Idle, and
    // the twin finishes `apart` seconds later. The lag equals the gap, and only the 0.5 s gap,
    // above 0.3 s, is told on standard error.
    for (double apart : {0.2, 0.5}) {
        F.state = 4;
        F.homed = 0;
        says("<Home|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
        at(0.01);
        says("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");   // the machine is done
        F.t += apart;
        F.state = 0;
        F.homed = 7;
        testing::internal::CaptureStderr();
        at(0);
        at(0.7);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(SH.lag_valid) << apart;
        EXPECT_NEAR(SH.lag, apart, 1e-9);
        EXPECT_EQ(err.find("homing ended 0.5 s later") != std::string::npos, apart > 0.3) << err;
    }
}

TEST_F(Shadow, TheReportedPositionIsComparedWithTheTwinsPath)
{
    char report[120];
    // Twenty-one reports 0.05 s apart: X matches the twin's path, while the reported Y is 0.1
    // against the twin's 0, so the largest deviation is 0.1 with no lag.
    for (int i = 0; i <= 20; i++) {
        F.t += 0.05;
        F.pos[0] = i * 0.5;
        snprintf(report, sizeof report, "<Run|MPos:%.3f,0.100,0.000|FS:600,0>\r\n", i * 0.5);
        says(report);
    }
    at(1.2);
    EXPECT_NEAR(SH.dev_max, 0.1, 1e-6);
    EXPECT_TRUE(SH.lag_valid);
    EXPECT_NEAR(SH.lag, 0, 1e-6);
    bridge_state_t st = {};
    shadow_fill(&st);
    EXPECT_NEAR(st.shadow.dev_max, 0.1, 1e-6);
    EXPECT_STREQ(st.shadow.state, "Run");
}

TEST_F(Shadow, ARunIsTimedOnBothSidesAndReported)
{
    // A line sent while idle starts a run. The twin idles 0.1 + 1.9 = 2.0 s later and the machine
    // reports idle at 2.5 s; (2.0 - 2.5) / 2.5 gives -20.0 %, and the last 0.35 s closes the run.
    says("<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
    from_sender("G1 X10 F600\n");
    EXPECT_TRUE(SH.run_on);
    F.state = 1;
    at(0.1);
    shadow_twin_line("ok");
    says("ok\r\n");
    F.pos[0] = 10;
    F.state = 0;
    at(1.9);   // the twin idles at 2.0 s
    at(0.5);
    says("<Idle|MPos:10.000,0.000,0.000|FS:0,0>\r\n");   // the machine at 2.5 s
    testing::internal::CaptureStderr();
    at(0.35);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(SH.run_on);
    EXPECT_NEAR(SH.run_twin, 2.0, 1e-9);
    EXPECT_NEAR(SH.run_real, 2.5, 1e-9);
    EXPECT_NE(err.find("Shadow: this run took 2.50 s on the real machine and 2.00 s in the twin (-20.0 %); the tool "
                       "was at most"),
              std::string::npos)
        << err;
}

}   // namespace
