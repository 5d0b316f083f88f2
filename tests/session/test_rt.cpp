// The real-time loop: its pacing arithmetic against an injected wall clock, and kr5sim --tcp end
// to end with a client that talks to it as a G-code sender does.

// g++ 12 with AddressSanitizer warns wrongly inside std::regex (GCC bug 105616); it has to be
// turned off before the first include.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "loopback.h"
#include "session/rt.h"
#include "session/ui.h"
#include "sim/sim.h"
#include "test_files.h"

// ---- pacing ------------------------------------------------------------------------------------

namespace {

rt_clock_t clock_at(double factor, uint64_t tick, double wall)
{
    rt_clock_t c = {};
    c.factor = factor;
    c.running = 1;
    rt_anchor(&c, tick, wall);
    return c;
}

// Passes every 10 ms of wall time for `seconds`; the simulation gets through at most
// `can_run` virtual seconds per wall second. Returns the current tick at the end and the
// largest lag behind the clock seen just before a pass.
struct Passes {
    uint64_t now;
    uint64_t max_lag;
};

Passes run_passes(rt_clock_t *c, double seconds, double can_run)
{
    uint64_t now = c->anchor_tick, limit = rt_lag_limit(c->factor), max_lag = 0;
    double step = 0.01, start = c->anchor_wall;
    for (int i = 1; i <= (int)(seconds / step + 0.5); i++) {
        double wall = start + i * step;
        uint64_t clock = rt_clock_tick(c, wall, true);
        if (clock > now && clock - now > max_lag) max_lag = clock - now;
        uint64_t target = rt_target(c, now, wall, limit, true);
        uint64_t most = now + (uint64_t)(can_run * step * (double)SIM_HZ);
        now = target < most ? target : most;
    }
    return {now, max_lag};
}

}  // namespace

TEST(RtPacing, LagLimitIsHalfASecondTimesTheFactor)
{
    struct { double factor; uint64_t ticks; } cases[] = {
        {1, 12000000}, {2, 24000000}, {20, 240000000}, {0, 12000000}, {-3, 12000000},
    };
    for (auto &c : cases) EXPECT_EQ(rt_lag_limit(c.factor), c.ticks) << c.factor;
}

TEST(RtPacing, FactorTwoRunsTwoVirtualSecondsAWallSecond)
{
    rt_clock_t c = clock_at(2, 1000, 50.0);
    Passes r = run_passes(&c, 1.0, 1e9);
    EXPECT_NEAR((double)(r.now - 1000), 2.0 * SIM_HZ, 0.0001 * SIM_HZ);
    EXPECT_EQ(c.anchor_tick, 1000u);   // never re-anchored
}

// A simulation that manages only half the wanted pace falls behind by at most the lag limit
// (0.5 s × 2 = 1 s of virtual time); then the lag is given up, not caught up.
TEST(RtPacing, LagBeyondTheLimitIsDropped)
{
    rt_clock_t c = clock_at(2, 0, 0.0);
    Passes r = run_passes(&c, 10.0, 1.0);
    EXPECT_LE(r.max_lag, rt_lag_limit(2) + SIM_HZ / 50);
    EXPECT_GT(c.anchor_tick, 0u);   // re-anchored at least once
    EXPECT_GT(r.now, 9.5 * SIM_HZ);   // it ran nearly as fast as it could
    EXPECT_LE(r.now, 10 * SIM_HZ);

    rt_clock_t d = clock_at(2, 0, 0.0);
    uint64_t target = rt_target(&d, 0, 0.6, rt_lag_limit(2), true);   // 1.2 s ahead
    EXPECT_EQ(target, 48000u);                                      // only 2 ms run
    EXPECT_EQ(d.anchor_tick, 0u);
    EXPECT_EQ(d.anchor_wall, 0.6);
}

TEST(RtPacing, PausedTimeStandsStill)
{
    rt_clock_t c = clock_at(1, 5000, 1.0);
    c.paused = 1;
    EXPECT_EQ(rt_target(&c, 7000, 3.0, rt_lag_limit(1), true), 7000u);
    EXPECT_EQ(c.anchor_tick, 7000u);
    EXPECT_EQ(c.anchor_wall, 3.0);
}

// Fastest: at wall pace while the machine rests, 1,000 s ahead while it works; the wall time
// counted is at most 0.1 s, and every pass re-anchors.
TEST(RtPacing, FastestModeRunsAtWallPaceOnlyAtRest)
{
    rt_clock_t c = clock_at(1, 0, 10.0);
    c.fastest = 1;
    EXPECT_EQ(rt_target(&c, 100, 10.05, 0, true), 100u + SIM_HZ / 20);
    EXPECT_EQ(c.anchor_wall, 10.05);
    EXPECT_EQ(rt_target(&c, 200, 12.0, 0, true), 200u + SIM_HZ / 10);
    EXPECT_EQ(rt_target(&c, 300, 12.01, 0, false), 300u + 1000 * SIM_HZ);
    EXPECT_NEAR((double)rt_clock_tick(&c, 12.02, false), 300 + 0.01 * 100000 * SIM_HZ, 1000);
}

TEST(RtPacing, ClockIsNotReadableBeforeTheLoopRuns)
{
    double t, f;
    bool paused;
    EXPECT_FALSE(rt_clock_at(plat_now(), &t, &f, &paused));
}

// ---- the ports the loop opens and closes, through the hooks -------------------------------------

namespace {

std::string g_calls;

}  // namespace

TEST(RealTimePorts, TheOwnEndpointFollowsTheLockstepPortAndClosesWithTheControlPort)
{
    ui_hooks saved = ui_hook;
    g_calls.clear();
    ui_hook = ui_hooks{};
    ui_hook.api_listen = [](int) { return g_calls += "lockstep ", true; };
    ui_hook.api_close = [] { g_calls += "lockstep-closed "; };
    ui_hook.own_init = [] { g_calls += "own "; };
    ui_hook.own_close = [] { g_calls += "own-closed "; };
    ui_hook.ctl_open = [](int, const char *, const char *, int) { return g_calls += "control ", 4000; };
    ui_hook.ctl_close = [] { g_calls += "control-closed "; };
    // A sender port already taken ends the run before it starts: everything opened is closed.
    int taken = plat_listen(0, false);
    rt_settings s = {};
    s.sender_port = plat_sock_port(taken);
    s.lockstep_port = s.control_port = -1;
    EXPECT_EQ(rt_run(&s, 0), 2);
    plat_close(taken);
    ui_hook = saved;
    EXPECT_EQ(g_calls, "lockstep own control control-closed own-closed lockstep-closed ");
}

// ---- kr5sim --tcp --------------------------------------------------------------------------------

namespace {

// kr5sim in real time as a child; its standard error goes to a file.
struct Twin : ChildTwin {
    explicit Twin(std::vector<std::string> args) { start(args); }
    bool err_has(const std::string &text, double timeout_s) const
    {
        for (double end = plat_now() + timeout_s; plat_now() < end; plat_sleep(0.01))
            if (err().find(text) != std::string::npos) return true;
        return false;
    }
    // Signals the twin and collects its standard output and exit status.
    Outcome stop(int sig)
    {
        kill(proc->pid, sig);
        Outcome r;
        char line[8192];
        while (plat_proc_read_line(proc, line, sizeof line, 30) == 1) r.out += std::string(line) + "\n";
        r.code = plat_proc_wait(proc, 30);
        r.err = err();
        return r;
    }
};

// The client end of the sender port, reading the controller's lines.
struct Sender {
    int fd = -1;
    std::string buf;

    bool connect_to(int port, double timeout_s)
    {
        sockaddr_in a = loopback_addr(port);
        for (double end = plat_now() + timeout_s; plat_now() < end; plat_sleep(0.02)) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, (sockaddr *)&a, sizeof a) == 0) return true;
            close(fd);
            fd = -1;
        }
        return false;
    }
    ~Sender()
    {
        if (fd >= 0) close(fd);
    }
    void send_text(const std::string &text) { ASSERT_EQ(send(fd, text.data(), text.size(), 0), (long)text.size()); }
    // The next line without its line end; "" on time-out.
    std::string line(double timeout_s)
    {
        for (double end = plat_now() + timeout_s;;) {
            size_t lf = buf.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            double left = end - plat_now();
            if (left <= 0) return "";
            pollfd p = {fd, POLLIN, 0};
            if (plat_poll_s(&p, 1, left) <= 0) continue;
            char chunk[4096];
            long n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buf.append(chunk, (size_t)n);
        }
    }
    // Whether the twin closes the connection within the time.
    bool closed(double timeout_s)
    {
        for (double end = plat_now() + timeout_s; plat_now() < end;) {
            pollfd p = {fd, POLLIN, 0};
            if (plat_poll_s(&p, 1, end - plat_now()) <= 0) continue;
            char chunk[4096];
            if (recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
        }
        return false;
    }
    // Reads until a line of this kind; the lines passed on the way go to `seen`.
    std::string until(const std::string &prefix, double timeout_s, std::vector<std::string> *seen = nullptr)
    {
        for (double end = plat_now() + timeout_s; plat_now() < end;) {
            std::string l = line(end - plat_now());
            if (l.rfind(prefix, 0) == 0) return l;
            if (seen) seen->push_back(l);
        }
        return "";
    }
};

double summary_num(const std::string &out, const char *key)
{
    char err[300];
    json_node *root = json_parse(out.c_str(), err, sizeof err);
    EXPECT_NE(root, nullptr) << err << "\n" << out;
    double v = root ? json_num(json_get(root, key), -1) : -1;
    json_free(root);
    return v;
}

// A program of small moves below the home position (machine coordinates are negative there).
std::vector<std::string> program(int moves)
{
    std::vector<std::string> lines = {"G21 G90"};
    char text[64];
    for (int i = 0; i < moves; i++) {
        snprintf(text, sizeof text, "G1 X-%d.%d Y-%d F3000", 5 + i % 7, i % 10, 5 + (i * 3) % 8);
        lines.push_back(text);
    }
    return lines;
}

}  // namespace

// Homing, then a program streamed with character counting: one "ok" per line, no error, status
// reports on "?", and a clean stop on Ctrl-C with the run summary.
TEST(RealTime, SenderHomesAndStreamsAProgram)
{
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "40"});
    Sender s;
    ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
    ASSERT_TRUE(twin.err_has("kr5sim: sender connected at t = ", 20)) << twin.err();

    s.send_text("?");
    EXPECT_EQ(s.until("<", 20).rfind("<Alarm", 0), 0u);   // the factory settings want homing
    s.send_text("$H\n");
    ASSERT_EQ(s.until("ok", 60), "ok") << twin.err();

    std::vector<std::string> lines = program(300);
    std::deque<size_t> in_flight;
    size_t sent = 0, bytes = 0, oks = 0, statuses = 0;
    std::vector<std::string> other;
    while (oks < lines.size()) {
        while (sent < lines.size() && bytes + lines[sent].size() + 1 <= 1023) {
            s.send_text(lines[sent] + "\n");
            in_flight.push_back(lines[sent].size() + 1);
            bytes += lines[sent++].size() + 1;
            if (sent == lines.size() / 2) s.send_text("?");
        }
        std::string l = s.line(30);
        ASSERT_NE(l, "") << "no answer after " << oks << " ok\n" << twin.err();
        if (l == "ok") {
            ASSERT_FALSE(in_flight.empty()) << "an ok for no line";
            bytes -= in_flight.front();
            in_flight.pop_front();
            oks++;
        } else if (l[0] == '<') {
            statuses++;
        } else {
            other.push_back(l);
        }
    }
    EXPECT_EQ(other, std::vector<std::string>{});
    EXPECT_GE(statuses, 1u);
    s.send_text("?");
    std::vector<std::string> before;
    EXPECT_EQ(s.until("<", 20, &before).rfind("<", 0), 0u);
    EXPECT_EQ(before, std::vector<std::string>{});   // no answer beyond one per line

    Outcome r = twin.stop(SIGINT);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(summary_num(r.out, "ok"), (double)lines.size() + 1);
    EXPECT_EQ(summary_num(r.out, "errors"), 0);
    char listening[200];
    snprintf(listening, sizeof listening,
             "kr5sim: G-code sender: localhost port %d (ioSender Network, UGS tcp://, gSender Ethernet)\n"
             "kr5sim: time factor 40.00; Ctrl-C (or closing this window) stops the machine\n",
             port);
    EXPECT_NE(r.err.find(listening), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("kr5sim: sender connected at t = [0-9]+\\.[0-9]{3} s\n")));
}

TEST(RealTime, TakenPortEndsTheRun)
{
    int fd = plat_listen(0, false);
    int port = plat_sock_port(fd);
    Outcome r = run_child(KR5SIM_EXE, {"--tcp", std::to_string(port).c_str()});
    plat_close(fd);
    EXPECT_EQ(r.code, 2);
    char want[100];
    snprintf(want, sizeof want, "kr5sim: cannot listen on port %d (in use?)\n", port);
    EXPECT_EQ(r.err.substr(r.err.size() > strlen(want) ? r.err.size() - strlen(want) : 0), want) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(RealTime, ListeningOnEveryInterfaceWarns)
{
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--bind", "any"});
    ASSERT_TRUE(twin.err_has("stops the machine", 20)) << twin.err();
    Outcome r = twin.stop(SIGTERM);
    EXPECT_EQ(r.code, 0);
    char want[200];
    snprintf(want, sizeof want,
             "kr5sim: warning: the sender port %d listens on every network interface: anyone who can reach "
             "this computer can move the machine\n",
             port);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("G-code sender: <this host> port"), std::string::npos) << r.err;
}

// With the handwheel UART in mode 2 an outside handwheel on --mpg-port talks to the firmware.
TEST(RealTime, HandwheelPortReachesTheFirmware)
{
    int port = loopback_spare_port();
    Twin twin({"--mpg", "2", "--mpg-port", std::to_string(port), "--factor", "20"});
    Sender wheel;
    ASSERT_TRUE(wheel.connect_to(port, 20)) << twin.err();
    ASSERT_TRUE(twin.err_has("kr5sim: handwheel connected at t = ", 20)) << twin.err();
    wheel.send_text("?");
    ASSERT_EQ(wheel.until("<", 20).rfind("<Alarm", 0), 0u) << twin.err();
    wheel.send_text("$I\n");
    std::vector<std::string> info;
    EXPECT_EQ(wheel.until("ok", 20, &info), "ok");
    bool mpg = false;
    for (auto &l : info) mpg |= l.find(",mpg=2,") != std::string::npos;
    EXPECT_TRUE(mpg);
    Outcome r = twin.stop(SIGINT);
    EXPECT_EQ(r.code, 0) << r.err;
}

// A sender that floods the port while the controller is busy is held back by TCP: the twin
// stops reading once the link holds its limit, so what the socket takes stays bounded by the
// link's 1 MiB and the sockets' own buffers.
TEST(RealTime, FloodingSenderIsHeldBackByTheSocket)
{
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "20"});
    Sender s;
    ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
    s.send_text("$H\n");
    ASSERT_EQ(s.until("ok", 60), "ok") << twin.err();
    s.send_text("G91\n");
    ASSERT_EQ(s.until("ok", 20), "ok");

    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    getsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    long rmem_max = 6 << 20;
    if (FILE *f = fopen("/proc/sys/net/ipv4/tcp_rmem", "r")) {
        long lo, mid;
        if (fscanf(f, "%ld %ld %ld", &lo, &mid, &rmem_max) != 3) rmem_max = 6 << 20;
        fclose(f);
    }
    const std::string slow = "G1 X-0.01 F1\n";   // 0.6 s each: the planner fills at once
    std::string chunk;
    while (chunk.size() < 65536) chunk += slow;
    size_t taken = 0;
    for (double end = plat_now() + 3; plat_now() < end;) {
        long n = send(s.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) taken += (size_t)n;
        else plat_sleep(0.005);
    }
    size_t bound = (1u << 20) + 65536 + (size_t)sndbuf + (size_t)rmem_max;
    EXPECT_LT(taken, bound);
    Outcome r = twin.stop(SIGINT);
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- recording and replay ------------------------------------------------------------------------

namespace {

// A run summary without what depends on the wall clock: wall_s, speed_x and the cost line.
std::string deterministic(const std::string &summary)
{
    std::string s = std::regex_replace(summary, std::regex("\"wall_s\": [0-9.]+, \"speed_x\": [0-9.]+"), "");
    return std::regex_replace(s, std::regex("\n  \"cost\": [^\n]*"), "");
}

std::string summary_line(const std::string &summary, const std::string &key)
{
    std::smatch m;
    std::regex_search(summary, m, std::regex("\n  \"" + key + "\": [^\n]*"));
    return m.str();
}

// Streams lines with character counting; `sent_hook(sent)` runs after each line is sent and
// `line_hook(line)` on each answer other than "ok". The answers that are errors or alarms are
// returned.
std::vector<std::string> stream(Sender &s, const std::vector<std::string> &lines,
                                const std::function<void(size_t)> &sent_hook,
                                const std::function<void(const std::string &)> &line_hook)
{
    std::vector<std::string> bad;
    std::deque<size_t> in_flight;
    size_t sent = 0, bytes = 0, oks = 0;
    while (oks < lines.size()) {
        while (sent < lines.size() && bytes + lines[sent].size() + 1 <= 1023) {
            s.send_text(lines[sent] + "\n");
            in_flight.push_back(lines[sent].size() + 1);
            bytes += lines[sent++].size() + 1;
            sent_hook(sent);
        }
        std::string l = s.line(30);
        if (l == "") {
            bad.push_back("no answer after " + std::to_string(oks) + " ok");
            break;
        }
        if (l == "ok") {
            bytes -= in_flight.front();
            in_flight.pop_front();
            oks++;
            continue;
        }
        if (l.rfind("error", 0) == 0 || l.rfind("ALARM", 0) == 0) bad.push_back(l);
        line_hook(l);
    }
    return bad;
}

}  // namespace

// A session recorded with --record and replayed with --replay ends with the same summary: the
// same hashes of steps, output and inputs, the same positions and counts. The sensor seed and a
// power-on fault come from the log's header, not from the replay's command line.
TEST(Replay, RecordedSessionEndsWithTheSameSummary)
{
    TempDir dir;
    std::string log = dir / "session.log";
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "40", "--record", log, "--seed", "7", "--fault",
               "rs485=open"});
    Sender s;
    ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
    s.send_text("$H\n");
    ASSERT_EQ(s.until("ok", 60), "ok") << twin.err();
    // A feed hold while the program runs; once the status shows it complete ("Hold:0"; a cycle
    // start while the hold still decelerates is not taken), it is resumed.
    bool held = false;
    auto bad = stream(
        s, program(60),
        [&](size_t sent) {
            if (sent == 10) s.send_text("?");
            if (sent == 20) s.send_text("!?");
        },
        [&](const std::string &l) {
            if (held || l[0] != '<') return;
            held = l.rfind("<Hold:0", 0) == 0;
            s.send_text(held ? "~" : "?");
        });
    EXPECT_EQ(bad, std::vector<std::string>{});
    EXPECT_TRUE(held);
    s.send_text("?");
    EXPECT_EQ(s.until("<", 20).rfind("<", 0), 0u);
    close(s.fd);
    s.fd = -1;
    ASSERT_TRUE(twin.err_has("sender disconnected", 20)) << twin.err();
    Outcome live = twin.stop(SIGTERM);
    ASSERT_EQ(live.code, 0) << live.err;

    std::vector<uint8_t> bytes = file_bytes(log);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("\n# seed 7\n# power-on fault rs485 open\n"), std::string::npos) << text;
    Outcome replay = run_child(KR5SIM_EXE, {"--replay", log.c_str()});
    EXPECT_EQ(replay.code, 0);
    EXPECT_EQ(replay.err, "");
    EXPECT_NE(summary_line(live.out, "hash"), "");
    EXPECT_EQ(summary_line(replay.out, "hash"), summary_line(live.out, "hash"));
    EXPECT_EQ(summary_line(replay.out, "pos_mm"), summary_line(live.out, "pos_mm"));
    EXPECT_EQ(deterministic(replay.out), deterministic(live.out));
    EXPECT_EQ(summary_num(replay.out, "ok"), 62);
}

// A session killed outright leaves its log without the end line: the replay still ends, once the
// machine is quiet after the log's last input, with the machine where the session left it.
TEST(Replay, ALogCutOffByAKillStillEnds)
{
    TempDir dir;
    std::string log = dir / "session.log", cut = dir / "cut.log";
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "40", "--record", log});
    Sender s;
    ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
    s.send_text("$H\n");
    ASSERT_EQ(s.until("ok", 60), "ok") << twin.err();
    s.send_text("G91 G1 X-20 F600\nG4 P0.1\n");   // the dwell's answer waits for the move
    ASSERT_EQ(s.until("ok", 20), "ok");
    ASSERT_EQ(s.until("ok", 20), "ok");
    Outcome live = twin.stop(SIGTERM);
    ASSERT_EQ(live.code, 0) << live.err;

    std::vector<uint8_t> bytes = file_bytes(log);
    std::string text(bytes.begin(), bytes.end());
    size_t end = text.rfind("# end ");
    ASSERT_NE(end, std::string::npos) << text;
    FILE *f = fopen(cut.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, end, f);
    fclose(f);
    Outcome replay = run_child(KR5SIM_EXE, {"--replay", cut.c_str()});
    EXPECT_EQ(replay.code, 0) << replay.err;
    EXPECT_NE(summary_line(live.out, "pos_mm"), "");
    EXPECT_EQ(summary_line(replay.out, "pos_mm"), summary_line(live.out, "pos_mm"));
    EXPECT_EQ(summary_num(replay.out, "ok"), summary_num(live.out, "ok"));
}

// A branch replays the log to its time and goes on live; its own log names the first, so that
// replaying it replays the whole session.
TEST(Replay, BranchGoesOnLiveAndItsLogReplaysTheWhole)
{
    TempDir dir;
    std::string first = dir / "first.log", second = dir / "second.log";
    int port = loopback_spare_port();
    {
        Twin twin({"--tcp", std::to_string(port), "--factor", "40", "--record", first});
        Sender s;
        ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
        s.send_text("$H\nG1 X-50 Y-40 F3000\n");
        ASSERT_EQ(s.until("ok", 60), "ok") << twin.err();
        ASSERT_EQ(s.until("ok", 20), "ok") << twin.err();
        ASSERT_EQ(twin.stop(SIGTERM).code, 0);
    }
    Twin twin({"--replay", first, "--branch", "100000", "--tcp", std::to_string(port), "--factor", "40",
               "--record", second});
    Sender s;
    ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
    EXPECT_TRUE(twin.err_has("kr5sim: replayed " + first + " to t = ", 20)) << twin.err();
    EXPECT_TRUE(twin.err_has(" s; carrying on live from there\n", 20)) << twin.err();
    s.send_text("G91 G1 X-10 F3000\nG4 P0\n");   // relative to where the first session left the machine
    ASSERT_EQ(s.until("ok", 20), "ok") << twin.err();
    ASSERT_EQ(s.until("ok", 20), "ok") << twin.err();
    s.send_text("?");
    std::string status = s.until("<", 20);
    EXPECT_EQ(status.rfind("<Idle|MPos:-60.000,-40.000,", 0), 0u) << status;
    Outcome live = twin.stop(SIGTERM);
    ASSERT_EQ(live.code, 0) << live.err;

    std::vector<uint8_t> bytes = file_bytes(second);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(std::regex_search(text, std::regex("\n# branch first\\.log [0-9]+\n"))) << text;
    Outcome replay = run_child(KR5SIM_EXE, {"--replay", second.c_str()});
    EXPECT_EQ(replay.code, 0) << replay.err;
    EXPECT_EQ(deterministic(replay.out), deterministic(live.out));
}

// A replay runs with its log's fidelity and handwheel mode, whatever the command line says.
TEST(Replay, TheLogsFidelityAndHandwheelModeHold)
{
    TempDir dir;
    std::string log = dir / "a.log";
    FILE *f = fopen(log.c_str(), "w");
    fputs("# kr5sim input log v2, F_CPU 24000000\n# mpg 0\n# fidelity live\n# end 24000000\n", f);
    fclose(f);
    Outcome r = run_child(KR5SIM_EXE, {"--replay", log.c_str(), "--fidelity", "batch", "--mpg", "2"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "kr5sim: --fidelity batch ignored: " + log + " was made at live\nkr5sim: --mpg 2 ignored: " +
                         log + " was made with --mpg 0\n");
    EXPECT_NEAR(summary_num(r.out, "sim_s"), 1.0, 1e-3);
}

namespace {

std::string mpos_of(const std::string &status)
{
    std::smatch m;
    return std::regex_search(status, m, std::regex("MPos:[-0-9.,]+")) ? m.str() : "none in " + status;
}

}  // namespace

// A sender that goes away in the middle of a line: the next sender's first line end does not run
// what it left. The input log records the cut, so that the replay ends the same way.
TEST(RealTime, ALineCutOffByADisconnectionIsDropped)
{
    TempDir dir;
    std::string log = dir / "cut.log";
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "40", "--record", log});
    std::string homed;
    {
        Sender a;
        ASSERT_TRUE(a.connect_to(port, 20)) << twin.err();
        a.send_text("$H\n");
        ASSERT_EQ(a.until("ok", 60), "ok") << twin.err();
        a.send_text("?");
        homed = mpos_of(a.until("<", 20));
        a.send_text("G91 G0 X-5");
    }
    ASSERT_TRUE(twin.err_has("sender disconnected", 20)) << twin.err();
    Sender b;
    ASSERT_TRUE(b.connect_to(port, 20)) << twin.err();
    b.send_text("\nG4 P0.5\n");
    EXPECT_EQ(b.line(20), "ok");
    EXPECT_EQ(b.line(20), "ok");
    b.send_text("?");
    EXPECT_EQ(mpos_of(b.until("<", 20)), homed);
    Outcome live = twin.stop(SIGTERM);
    ASSERT_EQ(live.code, 0) << live.err;

    std::vector<uint8_t> bytes = file_bytes(log);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(std::regex_search(text, std::regex("\n[0-9]+ cut\n"))) << text;
    Outcome replay = run_child(KR5SIM_EXE, {"--replay", log.c_str()});
    EXPECT_EQ(replay.code, 0) << replay.err;
    EXPECT_EQ(deterministic(replay.out), deterministic(live.out));
}

// One sender at a time: a second one that connects meanwhile is turned away at once, and what it
// sent never runs, not even once the first has gone.
TEST(RealTime, ASecondSenderIsTurnedAway)
{
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "40"});
    {
        Sender a;
        ASSERT_TRUE(a.connect_to(port, 20)) << twin.err();
        ASSERT_TRUE(twin.err_has("kr5sim: sender connected", 20)) << twin.err();
        Sender b;
        ASSERT_TRUE(b.connect_to(port, 20)) << twin.err();
        send(b.fd, "$H\n", 3, MSG_NOSIGNAL);   // would home the machine, out of the factory state's alarm
        EXPECT_TRUE(b.closed(20));
        EXPECT_TRUE(twin.err_has("kr5sim: another sender was turned away at t = ", 20)) << twin.err();
        a.send_text("?");
        EXPECT_EQ(a.until("<", 20).rfind("<Alarm", 0), 0u);
    }
    ASSERT_TRUE(twin.err_has("sender disconnected", 20)) << twin.err();
    Sender c;
    ASSERT_TRUE(c.connect_to(port, 20)) << twin.err();
    c.send_text("?");
    EXPECT_EQ(c.until("<", 20).rfind("<Alarm", 0), 0u);
    EXPECT_EQ(twin.stop(SIGTERM).code, 0);
}

// The input log reaches its file while the session runs, so that a session killed outright
// leaves what it logged; closing the terminal (SIGHUP) ends the run as Ctrl-C does, with the
// summary and a finished log.
TEST(Replay, TheLogOutlivesAKillAndAHangUp)
{
    for (int sig : {SIGKILL, SIGHUP}) {
        TempDir dir;
        std::string log = dir / "s.log";
        int port = loopback_spare_port();
        Twin twin({"--tcp", std::to_string(port), "--factor", "40", "--record", log});
        Sender s;
        ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
        s.send_text("$$\n");
        ASSERT_EQ(s.until("ok", 20), "ok") << twin.err();
        const std::string input = " 24240a\n";   // "$$\n"
        std::string text;
        for (double end = plat_now() + 20; plat_now() < end; plat_sleep(0.05)) {
            std::vector<uint8_t> bytes = file_bytes(log);
            text.assign(bytes.begin(), bytes.end());
            if (text.find(input) != std::string::npos) break;
        }
        EXPECT_NE(text.find(input), std::string::npos) << sig << ": " << text;
        Outcome r = twin.stop(sig);
        std::vector<uint8_t> bytes = file_bytes(log);
        text.assign(bytes.begin(), bytes.end());
        EXPECT_NE(text.find(input), std::string::npos) << sig << ": " << text;
        if (sig == SIGHUP) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(summary_num(r.out, "ok"), 1);
            EXPECT_TRUE(std::regex_search(text, std::regex("\n# end [0-9]+\n$"))) << text;
        }
    }
}

// A sender that stops reading: the twin stops reading its input rather than drop output, so
// once it reads again every answer arrives whole, none lost and no two lines run together.
// The answers (some 6 MB) are more than the sockets between them hold.
TEST(RealTime, OutputWaitsForASenderThatStopsReading)
{
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "100"});
    Sender s;
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    for (double end = plat_now() + 20; !connected && plat_now() < end; plat_sleep(0.02))
        connected = connect(s.fd, (sockaddr *)&a, sizeof a) == 0;
    ASSERT_TRUE(connected) << twin.err();
    s.send_text("$$\n");
    ASSERT_EQ(s.until("ok", 20), "ok") << twin.err();

    const std::string ask = "$$\n$I\n";   // about 1,400 bytes of answers
    const size_t asks = 4500;
    size_t sent = 0;
    for (double end = plat_now() + 60; sent < asks && plat_now() < end;) {
        pollfd p = {s.fd, POLLOUT, 0};
        if (plat_poll_s(&p, 1, 0.1) <= 0) continue;
        if (send(s.fd, ask.data(), ask.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == (long)ask.size()) sent++;
        plat_sleep(0.0005);   // a line at a time, as a sender types them
    }
    EXPECT_EQ(sent, asks);
    size_t oks = 0, lines = 0;
    std::vector<std::string> bad;
    const std::regex whole("ok|\\$[0-9]+=[-0-9.]*|\\[[A-Z][A-Z ]*:.*\\]");
    for (double end = plat_now() + 60; oks < 2 * sent && plat_now() < end;) {
        std::string l = s.line(end - plat_now());
        if (l.empty()) break;
        lines++;
        if (l == "ok") oks++;
        else if (!std::regex_match(l, whole) && bad.size() < 5) bad.push_back(l);
    }
    EXPECT_EQ(oks, 2 * sent) << lines << " lines";
    EXPECT_EQ(bad, std::vector<std::string>{});
    Outcome r = twin.stop(SIGTERM);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
}

// Streams lines as a sender does, counting characters against the controller's 1,024-byte
// receive buffer: the answers in order ("" for a line left unanswered), other lines to `other`.
static std::vector<std::string> stream_counted(Sender &s, const Twin &twin,
                                               const std::vector<std::string> &program,
                                               std::vector<std::string> *other)
{
    std::vector<std::string> answers;
    std::deque<size_t> in_flight;
    size_t sent = 0, bytes = 0;
    while (answers.size() < program.size()) {
        while (sent < program.size() && bytes + program[sent].size() + 1 <= 1023) {
            s.send_text(program[sent] + "\n");
            in_flight.push_back(program[sent].size() + 1);
            bytes += program[sent++].size() + 1;
        }
        std::string l = s.line(30);
        if (l.empty()) {
            ADD_FAILURE() << "no answer after " << answers.size() << "\n" << twin.err();
            answers.resize(program.size());
            break;
        }
        if (l == "ok" || l.rfind("error:", 0) == 0) {
            EXPECT_FALSE(in_flight.empty()) << "an answer for no line: " << l;
            if (in_flight.empty()) break;
            bytes -= in_flight.front();
            in_flight.pop_front();
            answers.push_back(l);
        } else {
            other->push_back(l);
        }
    }
    return answers;
}

// Connects the sender and homes the machine.
static void connect_and_home(Sender &s, const Twin &twin, int port)
{
    ASSERT_TRUE(s.connect_to(port, 20)) << twin.err();
    s.send_text("$H\n");
    ASSERT_EQ(s.until("ok", 60), "ok") << twin.err();
}

// On a homed twin behind the sender port: the program's lines get the answers wanted, in order,
// nothing else is said, the status report then begins as given, and the twin stops cleanly.
static void expect_answers(const std::vector<std::string> &program, const std::vector<std::string> &want,
                           const std::string &status_start)
{
    int port = loopback_spare_port();
    Twin twin({"--tcp", std::to_string(port), "--factor", "40"});
    Sender s;
    ASSERT_NO_FATAL_FAILURE(connect_and_home(s, twin, port));
    std::vector<std::string> other;
    EXPECT_EQ(stream_counted(s, twin, program, &other), want);
    EXPECT_EQ(other, std::vector<std::string>{});
    s.send_text("?");
    std::string status = s.until("<", 20);
    EXPECT_EQ(status.rfind(status_start, 0), 0u) << status;
    EXPECT_EQ(twin.stop(SIGINT).code, 0);
}

// A small real program streamed as a sender does, counting characters against the controller's
// 1,024-byte receive buffer: every answer in order, the rejected arc's error:33 among them, and
// the machine where the program left it. The spindle only gets its speed.
TEST(RealTime, AProgramStreamsWithEveryAnswerInOrder)
{
    const std::vector<std::string> program = {
        "G21 G90 G17 G94",
        "G10 L2 P1 X0 Y0 Z0",           // G54 at machine zero
        "G54 S12000",
        "G0 X-20 Y-20",
        "G0 Z-5",
        "G1 X-40 Y-20 F1200",
        "G1 Y-40",
        "G2 X-50 Y-50 I-10 J0",          // a quarter circle about X-50 Y-40
        "G3 X-70 Y-50 I5 J0",            // its end is not on its circle
        "",
        "G1 X-60 Y-50",
        "G0 Z-1",
        "M5",
        "G4 P0.1",                       // answered once the moves are done
    };
    std::vector<std::string> want(program.size(), "ok");
    want[8] = "error:33";
    expect_answers(program, want, "<Idle|MPos:-60.000,-50.000,-1.000|");
}

// Cutter compensation holding an arc when a work offset changes (the KR-5 waits for motion at
// such a change): the next move joins the arc, and the program and the next one run on.
TEST(RealTime, CompensatedArcOutlastsAWorkOffsetChange)
{
    const std::vector<std::string> program = {
        "G21 G90 G17 G94",
        "G10 L2 P1 X-100 Y-100 Z0",
        "G10 L1 P8 R2",
        "G54 G0 X0 Y0",
        "G42 D08",
        "G1 X1 Y-1 F500",
        "G3 X3 Y1 R2",
        "G10 L2 P1 X-101",
        "G1 X5 Y5",
        "G40 G1 X10 Y10",
        "G4 P0.1",
        "G0 X20 Y20",                    // the next program
        "G4 P0.1",
    };
    expect_answers(program, std::vector<std::string>(program.size(), "ok"),
                   "<Idle|MPos:-81.000,-80.000,0.000|");
}

// A streamed loop runs from the controller's memory once its closing line arrives, and a
// streamed subroutine runs from there when called: each of those lines gets its one answer.
TEST(RealTime, StreamedLoopAndCallAreAnswered)
{
    const std::vector<std::string> program = {
        "#100=0",
        "O1 WHILE [#100 LT 3]",
        "#100=[#100+1]",
        "G91 G0 X-1",
        "O1 ENDWHILE",
        "O<back> SUB",
        "G91 G0 X1",
        "O<back> ENDSUB",
        "O<back> CALL",
        "G4 P0.1",
    };
    expect_answers(program, std::vector<std::string>(program.size(), "ok"), "<Idle|MPos:-2.000,");
}
