// The MTConnect adapter in this process against raw agent sockets: what a new agent gets, what
// changes send, conditions and their clearing, PING, and the agent limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "board/ctl.h"
#include "foundation/bridge.h"
#include "loopback.h"
#include "ui/mtc.h"

namespace {

// What the agent has been sent so far (waiting at most `wait_s` for the first byte).
std::string take(int fd, double wait_s = 0.5)
{
    // Waits up to wait_s for the first byte only, then drains whatever is already queued without
    // blocking; "" on timeout.
    std::string got;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)(wait_s * 1000)) <= 0) return got;
    char buf[65536];
    for (long n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, (size_t)n);
    return got;
}

// Each test gets a fresh adapter with exactly one agent connected and a powered, idle state with
// overrides at 100.
struct Adapter : ::testing::Test {
    int agent = -1;
    bridge_state_t s = {};
    void SetUp() override
    {
        // Port 0 is passed here, and the test reads the real port back from mtc_port.
        ASSERT_TRUE(mtc_listen(0, false));
        agent = loopback_connect(mtc_port());
        ASSERT_GE(agent, 0);
        // The adapter accepts only inside mtc_poll, so it is polled for up to about 100 ms until
        // the agent counts.
        for (int i = 0; i < 100 && !mtc_clients(); i++) {
            usleep(1000);
            mtc_poll();
        }
        ASSERT_EQ(mtc_clients(), 1);
        s.mains = s.mcu = 1;
        snprintf(s.state, sizeof s.state, "Idle");
        s.ctl.ov[0] = s.ctl.ov[1] = s.ctl.ov[2] = 100;
        s.max_inputs = 3;   // X and Y have max switches of their own
    }
    void TearDown() override
    {
        close(agent);
        mtc_close_all();
    }
    std::string publish()
    {
        mtc_publish(&s);
        return take(agent);
    }
};

// Counts non-overlapping occurrences.
int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

TEST_F(Adapter, PingIsAnsweredWithPong)
{
    // sizeof includes the terminating NUL, hence the -1 for the bytes sent.
    const char ping[] = "* PING\r\n";
    ASSERT_EQ(send(agent, ping, sizeof ping - 1, 0), (long)sizeof ping - 1);
    std::string got;
    // The reply comes only after mtc_poll reads the PING, so polling and reading alternate for up
    // to about 100 rounds.
    for (int i = 0; i < 100 && got.empty(); i++) {
        usleep(1000);
        mtc_poll();
        got = take(agent, 0.01);
    }
    EXPECT_EQ(got, "* PONG 10000\n");
}

TEST_F(Adapter, MainsOffLeavesAllButPowerUnavailable)
{
    s.mains = s.mcu = 0;
    std::string got = publish();
    std::smatch m;
    // Each line opens with a UTC timestamp with milliseconds; the first field after it is avail.
    ASSERT_TRUE(std::regex_search(got, m, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\|avail\\|")))
        << got;
    EXPECT_NE(got.find("|avail|UNAVAILABLE|"), std::string::npos) << got;
    EXPECT_NE(got.find("|power|OFF\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("|msg|"), std::string::npos) << got;
    // Each of the nine conditions is sent unavailable, with its other fields empty.
    EXPECT_EQ(count(got, "|unavailable||||\n"), 9) << got;
    EXPECT_EQ(count(got, "\n"), 10) << got;   // one line of events and samples, nine conditions
    EXPECT_EQ(count(got, "|UNAVAILABLE"), 24) << got;   // 25 events and samples without msg, power OFF
}

TEST_F(Adapter, NothingChangedSendsNothing)
{
    // The first publication sends everything, the second nothing: only changes go out after that.
    EXPECT_NE(publish(), "");
    EXPECT_EQ(publish(), "");
    s.ctl.tool = 3;
    std::string got = publish();
    EXPECT_NE(got.find("|tool|3\n"), std::string::npos) << got;
    // Changing the tool alone sends one line.
    EXPECT_EQ(count(got, "\n"), 1) << got;
}

TEST_F(Adapter, LimitSwitchIsATravelFaultOutsideHoming)
{
    s.limits = 1u << 3;   // X, the far end
    std::string got = publish();
    EXPECT_NE(got.find("|Xtravel|fault|LIMIT|||X limit switch triggered\n"), std::string::npos) << got;
    EXPECT_NE(got.find("|Ytravel|normal||||\n"), std::string::npos) << got;
    // In the Home state the same switch is normal, not a fault.
    snprintf(s.state, sizeof s.state, "Home");
    EXPECT_NE(publish().find("|Xtravel|normal||||\n"), std::string::npos);
    snprintf(s.state, sizeof s.state, "Idle");
    s.limits = 1u << 2;   // Z, the near end
    EXPECT_NE(publish().find("|Ztravel|fault|LIMIT|||Z limit switch triggered\n"), std::string::npos);
    // A fault turning into another fault is cleared first.
    s.limits = 0;
    s.drives.present = 1;
    snprintf(s.drives.state[1], sizeof s.drives.state[1], "alarm");
    // A "|" inside the code must not split the field: it is sent as "/".
    snprintf(s.drives.code[1], sizeof s.drives.code[1], "ERR|31");
    got = publish();
    EXPECT_NE(got.find("|Ydrive|fault|ALM|||Y drive alarm: ERR/31\n"), std::string::npos) << got;
    snprintf(s.drives.code[1], sizeof s.drives.code[1], "ERR32");
    got = publish();
    size_t clear = got.find("|Ydrive|normal||||\n"), fault = got.find("|Ydrive|fault|ALM|||Y drive alarm: ERR32\n");
    ASSERT_NE(clear, std::string::npos) << got;
    ASSERT_NE(fault, std::string::npos) << got;
    // The clearing line must come before the new fault's line.
    EXPECT_LT(clear, fault);
}

TEST_F(Adapter, AnErrorIsALogicFaultForOnePublication)
{
    EXPECT_NE(publish().find("|logic|normal||||\n"), std::string::npos);
    // The error is remembered until the next publication; the ok that follows does not clear it.
    mtc_line("error:20");
    mtc_line("ok");
    std::string got = publish();
    EXPECT_NE(got.find(std::string("|logic|fault|20|||") + ctl_error_text(20) + "\n"), std::string::npos) << got;
    got = publish();
    EXPECT_NE(got.find("|logic|normal||||\n"), std::string::npos) << got;
    // Once the fault has cleared, a third publication has nothing new to send.
    EXPECT_EQ(publish(), "");
}

TEST_F(Adapter, MessagesAndCollisionsGoOnTheirOwnLine)
{
    publish();
    mtc_line("[MSG:Pgm End]");
    std::string got = publish();
    EXPECT_NE(got.find("|msg||Pgm End\n"), std::string::npos) << got;
    EXPECT_EQ(publish(), "");
    s.collisions = 1;
    // The "|" in the collision text is sent as "/", as with drive codes.
    snprintf(s.collision, sizeof s.collision, "spindle|vise");
    EXPECT_NE(publish().find("|msg||twin: collision spindle/vise\n"), std::string::npos);
}

TEST_F(Adapter, AFifthAgentIsClosedAndANewAgentGetsEverything)
{
    publish();
    // With the fixture's agent, these make five connections; the test expects four clients and the
    // last extra one closed.
    int more[4];
    for (int &fd : more) fd = loopback_connect(mtc_port());
    for (int i = 0; i < 100; i++) {
        usleep(1000);
        mtc_poll();
    }
    EXPECT_EQ(mtc_clients(), 4);
    char c;
    pollfd p = {more[3], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // recv returning 0 is the orderly close, with no bytes sent first.
    EXPECT_EQ(recv(more[3], &c, 1, 0), 0);   // closed without a word
    mtc_publish(&s);
    std::string fresh = take(more[0]);
    // Nothing changed since the fixture's publication, so the first agent gets nothing while the
    // new one gets the full ten lines.
    EXPECT_EQ(take(agent, 0.1), "");   // the first agent already has it all
    EXPECT_EQ(count(fresh, "\n"), 10) << fresh;
    EXPECT_NE(fresh.find("|Xact|0.0000|Xcmd|0.0000|"), std::string::npos) << fresh;
    for (int fd : more) close(fd);
}

}  // namespace
