// Real-time inputs, the input log and replay: what a session logs, that a replay applies the same
// inputs at the same ticks, the stamp's order, branches and the names a log may use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fg_test.h"
#include "foundation/plat.h"
#include "machine/machine.h"
#include "session/mpg_host.h"
#include "session/pendant.h"
#include "session/tcpio.h"
#include "sim/mpg_uart.h"
#include "sim/nvs_emu.h"
#include "sim/rtc.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "test_files.h"
#include "../stock/stock_util.h"

// What the inputs did at their ticks, while a test watches. Pins and faults are only noted: the
// plant is not set up in these tests.
static bool g_watch;
// Each entry is the simulated tick at which an effect fired, a space, and what it was, so two runs
// can be compared entry by entry with EXPECT_EQ.
static std::vector<std::string> g_fx;

// The entry is stamped with sim.now when the effect fires, not with the input's own stamp. Nothing
// is recorded while g_watch is false.
static void fx(std::string what)
{
    if (g_watch) g_fx.push_back(std::to_string(sim.now) + " " + what);
}

// The inputs' effects, watched on their way to where they land.
static const io_effects g_real = io_effect;

// The bytes are noted as text with their tag, then handed on, so the host still receives them and
// the real return value is kept.
static size_t watch_host(const void *bytes, size_t count, int32_t tag)
{
    fx("rx #" + std::to_string(tag) + " " + std::string((const char *)bytes, count));
    return g_real.host(bytes, count, tag);
}

static size_t watch_mpg(const uint8_t *bytes, size_t count)
{
    fx("mpg " + std::string((const char *)bytes, count));
    return g_real.mpg(bytes, count);
}

// While watching, the pin is only noted and never applied; otherwise it goes straight to the real
// effect, unrecorded.
static void watch_pin(uint32_t flags, bool on)
{
    if (g_watch) fx("pin " + std::to_string(flags) + " " + std::to_string(on));
    else g_real.pin(flags, on);
}

// While watching, the fault is noted and reported as accepted without reaching the plant, which is
// not set up in these tests.
static bool watch_fault(const char *name, const char *mode)
{
    if (!g_watch) return g_real.fault(name, mode);
    fx(std::string("fault ") + name + " " + mode);
    return true;
}

static void watch_lines(int lines)
{
    fx("lines " + std::to_string(lines));
    g_real.lines(lines);
}

static void watch_cut(void)
{
    fx("cut");
    g_real.cut();
}

// Aggregate initialisation is positional, so this order (host, lines, mpg, pin, fault, cut) must
// follow the field order of io_effects.
static const io_effects g_watched = {watch_host, watch_lines, watch_mpg, watch_pin, watch_fault, watch_cut};

namespace {

// The watchers are installed before the resets. g_fx is cleared and watching starts only at the
// end, so nothing done by the resets is recorded.
void inputs_fresh()
{
    twin_reset();
    io_effect = g_watched;
    mpg_uart_reset();
    mpg_host_reset();
    pendant_reset();
    io_reset();
    // With this clock, io_stamp_take gives the tick after the current one (see
    // StampsFollowTheClockAndNeverGoBack). That is why inputs made at tick 1000 are logged and
    // replayed at 1001.
    rt_clock = {0, 0, 1, 0, 0, 0, 0};
    g_fx.clear();
    g_watch = true;
}

// std::getline yields no empty element for a trailing newline. A last line without a newline is
// still returned.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    std::istringstream in(std::string(b.begin(), b.end()));
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Gives a repeatable pattern that includes zero and non-printing bytes, wrapping at 256. For
// example, seed 1 gives 1, 8, 15, …, and at i = 37 gives (259 + 1) & 0xFF = 4.
std::string bytes(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 7 + (size_t)seed) & 0xFF);
    return s;
}

// A session: inputs of every kind at three moments, logged to path; what they did.
std::vector<std::string> live_session(const std::string &path, uint64_t *end)
{
    inputs_fresh();
    // The error text from log_open and log_close is streamed into the expectation message when the
    // call fails.
    char err[300];
    EXPECT_TRUE(log_open(path.c_str(), err, sizeof err)) << err;
    const char *faults[] = {"x_drive=alarm"};
    // The header names one power-on fault. It appears in the log as "# power-on fault x_drive
    // alarm", and a replay applies it at tick 0.
    io_log_head h = {nullptr, 0, faults, 1};
    log_header(&h);
    // The lambdas given to at_tick capture nothing, so the data they send must live in statics
    // that outlive this function.
    static std::string small, big, wheel;
    small = bytes(100, 1);
    big = bytes(70000, 2);
    wheel = bytes(10000, 3);
    at_tick(1000, [] {
        io_input_bytes(small.data(), small.size());
        // The tag 77 shows as " #77" on the log line. The 6 bytes become 12 hex digits.
        io_input_line("G1 X1\n", 6, 77);
    });
    at_tick(5000, [] {
        // These 10000 bytes are logged as three mpg lines, all stamped 5001.
        io_input_mpg(wheel.data(), wheel.size());
        char why[200];
        EXPECT_TRUE(io_input_pendant("plug 1", why, sizeof why)) << why;
    });
    at_tick(9000, [] {
        io_input_pin(4, 1);
        // Sets DTR to the opposite of its current value, so the logged value is a real change. The
        // log test finds the starting value in the "# lines" header to check it.
        io_input_lines(!(sim_lines() & 1), false);   // DTR changes
        EXPECT_TRUE(io_input_fault("x_drive", "alarm"));
    });
    // 70000 bytes are logged as pieces of 32751, 32751 and 4498 bytes. That is 65502, 65502 and
    // 8996 hex digits, which keeps each line within IO_LOG_LINE_MAX.
    at_tick(12000, [] { io_input_bytes(big.data(), big.size()); });
    sim_run(200000, nullptr);
    *end = sim.now;
    // log_close ends the log with "# end <tick>", which a replay returns as its end.
    EXPECT_TRUE(log_close(sim.now, err, sizeof err)) << err;
    g_watch = false;
    return g_fx;
}

TEST(InputLog, ASessionIsLoggedLineByLine)
{
    TempDir d;
    uint64_t end;
    live_session(d / "s.log", &end);
    std::vector<std::string> l = lines_of(d / "s.log");
    ASSERT_GE(l.size(), 10u);
    EXPECT_EQ(l[0], "# kr5sim input log v2, F_CPU 24000000");
    EXPECT_EQ(l.back(), "# end " + std::to_string(end));
    std::vector<std::string> in;   // input lines, tick and word or the hex length
    for (auto &s : l) {
        // Header lines start with '#'. Only input lines are checked below.
        if (s[0] == '#') continue;
        std::istringstream w(s);
        std::string tick, word;
        w >> tick >> word;
        // A word made only of hex digits is data, so its length in digits is kept in place of the
        // word. Words such as mpg, pin and fault each hold a letter outside a–f.
        bool hexline = word.find_first_not_of("0123456789abcdef") == std::string::npos;
        in.push_back(tick + " " + (hexline ? std::to_string(word.size()) : word) +
                     (s.find(" #") != std::string::npos ? " tagged" : ""));
        EXPECT_LE(s.size(), (size_t)IO_LOG_LINE_MAX);
    }
    // There are twelve log lines but eleven watched effects, because the pendant input reaches
    // none of the watched effects.
    std::vector<std::string> want = {
        "1001 200", "1001 12 tagged",
        "5001 mpg", "5001 mpg", "5001 mpg", "5001 pendant",
        "9001 pin", "9001 lines", "9001 fault",
        "12001 65502", "12001 65502", "12001 8996",
    };
    EXPECT_EQ(in, want);
    EXPECT_NE(std::find(l.begin(), l.end(), "# power-on fault x_drive alarm"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "5001 pendant plug 1"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "9001 pin 4 1"), l.end());
    int lines = 0;
    // sscanf runs on every line, so `lines` ends holding the value of the last "# lines" header,
    // or 0 if there is none.
    for (auto &s : l) sscanf(s.c_str(), "# lines %d", &lines);
    EXPECT_NE(std::find(l.begin(), l.end(), "9001 lines " + std::to_string(!(lines & 1))), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "1001 47312058310a #77"), l.end());
}

TEST(InputLog, AReplayAppliesTheSameInputsAtTheSameTicks)
{
    TempDir d;
    uint64_t end;
    std::vector<std::string> live = live_session(d / "s.log", &end);
    ASSERT_EQ(live.size(), 11u);   // two host inputs, three wheel pieces, pin, lines, fault, three pieces

    inputs_fresh();
    char err[300];
    uint64_t until;
    // UINT64_MAX puts no limit on the replay, so until comes back as the logged end tick.
    ASSERT_TRUE(replay_schedule((d / "s.log").c_str(), UINT64_MAX, &until, err, sizeof err)) << err;
    EXPECT_EQ(until, end);
    ASSERT_EQ(g_fx.size(), 1u);   // the power-on fault of the header, at once
    EXPECT_EQ(g_fx[0], "0 fault x_drive alarm");
    g_fx.clear();
    sim_run(until, nullptr);
    // The replay must reproduce both the ticks and the contents of the live session. Inputs keep
    // their logged stamps and are not stamped again.
    EXPECT_EQ(g_fx, live);
    g_watch = false;
}

TEST(InputLog, AReplayStopsAtItsLimit)
{
    TempDir d;
    uint64_t end;
    std::vector<std::string> live = live_session(d / "s.log", &end);
    inputs_fresh();
    char err[300];
    uint64_t until;
    ASSERT_TRUE(replay_schedule((d / "s.log").c_str(), 6000, &until, err, sizeof err)) << err;
    EXPECT_EQ(until, 6000u);
    g_fx.clear();
    // The run goes past the limit of 6000, so any input after 6000 that appeared here would have
    // been scheduled.
    sim_run(100000, nullptr);
    std::vector<std::string> early;
    for (auto &e : live)
        if (std::stoull(e) <= 6000) early.push_back(e);
    EXPECT_EQ(g_fx, early);
    g_watch = false;
}

TEST(Inputs, StampsFollowTheClockAndNeverGoBack)
{
    inputs_fresh();
    g_watch = false;
    sim_run(50000, nullptr);
    uint64_t now = sim.now;
    // 4 ms of wall time at 24 MHz is 96000 ticks, and 240000 ticks is 10 ms. The stamp must fall
    // between the two.
    EXPECT_EQ(io_stamp_take(), now + 1);   // the clock is not running
    rt_clock = {now, plat_now() - 0.004, 1, 1, 0, 0, 0};
    uint64_t t1 = io_stamp_take();
    EXPECT_GE(t1, now + 96000);
    EXPECT_LE(t1, now + 240000);
    // An anchor in the future would give an earlier stamp. Stamps never go back, so t1 comes
    // again.
    rt_clock.anchor_wall = plat_now() + 1;   // the clock now says earlier
    EXPECT_EQ(io_stamp_take(), t1);
    // Ten seconds ago would put the stamp 240,000,000 ticks ahead. It is held to now + 240000.
    rt_clock.anchor_wall = plat_now() - 10;  // far ahead: at most 10 ms past the current tick
    EXPECT_EQ(io_stamp_take(), now + 240000);
    rt_clock.paused = 1;
    EXPECT_EQ(io_stamp_take(), now + 240000);   // the previous stamp still lies within reach
}

TEST(Inputs, RefusedInputsAreNeitherScheduledNorCounted)
{
    inputs_fresh();
    char why[200];
    EXPECT_FALSE(io_input_pendant("axis 4", why, sizeof why));
    EXPECT_STREQ(why, "pendant: no such control or value: 'axis 4'");
    EXPECT_FALSE(io_input_fault("a_wire_named_too_long", "open"));
    EXPECT_FALSE(io_input_fault("x_drive", "melted"));
    // io_stamp.inputs counts accepted inputs only, so three refusals leave it at zero.
    EXPECT_EQ(io_stamp.inputs, 0u);
    sim_run(100000, nullptr);
    EXPECT_TRUE(g_fx.empty());
    g_watch = false;
}

// The input log's refine inputs make, remove and clear finer regions of the workpiece.
TEST(Inputs, RefineInputsMakeAndRemoveFinerRegions)
{
    inputs_fresh();
    char why[300];
    ASSERT_TRUE(setup_stock_spec("-10 10 -10 10 0 -10 0.1", why, sizeof why)) << why;
    at_tick(1000, [] {
        EXPECT_TRUE(io_input_refine("set -1 1 -1 1 0.05 r1"));
        EXPECT_TRUE(io_input_refine("set 2 3 2 3 0.05 r2"));
    });
    at_tick(5000, [] { EXPECT_TRUE(io_input_refine("remove r1")); });
    // At tick 4000 both regions exist; the removal scheduled for 5000 has not yet run.
    sim_run(4000, nullptr);
    EXPECT_EQ(stock_refine_count(), 2);
    sim_run(100000, nullptr);
    const stock_fine_t *f = nullptr;
    ASSERT_EQ(stock_refine_count(), 1);
    ASSERT_TRUE(stock_refine_get(0, &f, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(f->id, "r2");
    // Time has moved past 5000, so the next input is scheduled relative to sim.now.
    at_tick(sim.now + 1000, [] { EXPECT_TRUE(io_input_refine("clear")); });
    sim_run(sim.now + 100000, nullptr);
    EXPECT_EQ(stock_refine_count(), 0);
    // The stock is removed so that later tests start without a workpiece.
    stock_remove();
    g_watch = false;
}

struct Replayed {
    bool ok;
    std::string err;
    uint64_t end;
};

// Replays a log up to limit (its end when earlier) and runs virtual time there.
Replayed replay(const std::string &path, uint64_t limit = 100000)
{
    inputs_fresh();
    // err starts empty, so r.err is "" unless replay_schedule writes to it.
    char err[600] = "";
    Replayed r;
    r.ok = replay_schedule(path.c_str(), limit, &r.end, err, sizeof err);
    r.err = err;
    // Effects applied while scheduling, such as header power-on faults, are dropped here, so g_fx
    // holds only the timed inputs.
    g_fx.clear();
    if (r.ok) sim_run(r.end, nullptr);
    g_watch = false;
    return r;
}

TEST(Replay, ABranchedLogReplaysItsParentFirst)
{
    TempDir d;
    // The child branches at tick 300. The parent's input at 100 is replayed, its input at 500 is
    // not, and the child's input at 400 follows. The end tick is the child's.
    write_text(d / "parent.log", "# kr5sim input log v2, F_CPU 24000000\n100 6869\n500 6c617465\n# end 900\n");
    write_text(d / "child.log", "# branch parent.log 300\n400 6f6b\n# end 1000\n");
    Replayed r = replay(d / "child.log");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.end, 1000u);
    EXPECT_EQ(g_fx, (std::vector<std::string>{"100 rx #0 hi", "400 rx #0 ok"}));
}

TEST(Replay, BranchChainsAreBounded)
{
    TempDir d;
    write_text(d / "a.log", "# branch b.log 10\n");
    write_text(d / "b.log", "# branch a.log 10\n");
    Replayed r = replay(d / "a.log");
    EXPECT_FALSE(r.ok);
    // A cycle is refused. The message names the log that leads back, and the full path of the log
    // already on the chain.
    EXPECT_EQ(r.err, d / "b.log" + std::string(": the branch log ") + d.path + "/a.log is already on the chain");

    // l0 through l16 each branch to the next, and l17 holds the only input. From l1 there are
    // sixteen branches, which is allowed; from l0 there are seventeen, which is not.
    for (int i = 0; i <= 17; i++) {
        const std::string n = std::to_string(i), next = std::to_string(i + 1);
        write_text(d / ("l" + n + ".log").c_str(), i < 17 ? "# branch l" + next + ".log 10\n" : "5 6869\n");
    }
    r = replay(d / "l1.log");   // sixteen branches deep
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(g_fx, (std::vector<std::string>{"5 rx #0 hi"}));
    r = replay(d / "l0.log");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("its branch logs go deeper than 16"), std::string::npos) << r.err;
}

TEST(Replay, NamesInALogStayInItsFolder)
{
    TempDir d, other;
    write_text(other / "x.log", "5 6869\n");
    ASSERT_EQ(symlink((other / "x.log").c_str(), (d / "link.log").c_str()), 0);
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0700), 0);
    write_text(d / "sub/ok.log", "5 6869\n");
    struct { std::string name; bool ok; const char *why; } cases[] = {
        {"sub/ok.log", true, ""},
        {other / "x.log", false, "which is not a file in its folder"},
        {"../" + other.path.substr(5) + "/x.log", false, "which is not a file in its folder"},
        {"link.log", false, "which leads out of its folder"},
        {"missing.log", false, "which is not a file in its folder"},
    };
    for (auto &c : cases) {
        write_text(d / "c.log", "# branch " + c.name + " 10\n");
        Replayed r = replay(d / "c.log");
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.err;
        // For the accepted case why is "", which find always matches.
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
}

TEST(Replay, ASetUpMeshStaysInTheLogsFolder)
{
    TempDir d;
    write_binary_stl(d / "blank.stl", box_tris(40, 30, 10), "blank", 12);
    char why[300];
    // Any earlier set-up is cleared first, so setup_current() being null afterwards shows that
    // neither refused line placed a blank.
    setup_restore(R"({"op":"remove"})", why, sizeof why);
    testing::internal::CaptureStderr();
    write_text(d / "out.log", "# setup {\"shape\":\"stl\",\"file\":\"/etc/hosts\",\"fixture\":\"none\"}\n"
                              "5 setup {\"shape\":\"stl\",\"file\":\"../blank.stl\",\"fixture\":\"none\"}\n");
    Replayed r = replay(d / "out.log");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok) << r.err;
    // A refused set-up name is only reported on stderr; the replay itself still succeeds.
    EXPECT_NE(said.find("names /etc/hosts, which is not a file in its folder"), std::string::npos) << said;
    EXPECT_NE(said.find("names ../blank.stl, which is not a file in its folder"), std::string::npos) << said;
    EXPECT_EQ(setup_current(), nullptr);
    write_text(d / "in.log", "# setup {\"shape\":\"stl\",\"file\":\"blank.stl\",\"fixture\":\"none\"}\n");
    r = replay(d / "in.log");
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_NE(setup_current(), nullptr);
    EXPECT_EQ(setup_current()->size[0], 40);
    setup_restore(R"({"op":"remove"})", why, sizeof why);
}

// A log made on a saved machine starts the replay where that machine stood.
TEST(Replay, WorldLinesSetTheMachineAsLogged)
{
    TempDir d;
    write_text(d / "w.log", "# world 2026-01-01T00:00:00Z off 3600.000\n# pos0 12.5 34 -5\n# part 1.5 0.25\n"
                            "# rtc 4242\n# end 10\n");
    Replayed r = replay(d / "w.log");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(plant_cfg.power_on_pos[0], 12.5);
    EXPECT_EQ(plant_cfg.power_on_pos[2], -5);
    EXPECT_EQ(rtc_now(), 4242);
    double heat, offset;
    stock_part_thermal(&heat, &offset);
    EXPECT_EQ(offset, 0.25);
}

TEST(Replay, BadLogsSayWhatIsWrong)
{
    TempDir d;
    Replayed r = replay(d / "none.log");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "cannot read " + d / "none.log");
    // "1 " plus IO_LOG_LINE_MAX characters passes the limit by two, and the line is refused.
    write_text(d / "long.log", "1 " + std::string(IO_LOG_LINE_MAX, 'a') + "\n");
    r = replay(d / "long.log");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, d / "long.log" + std::string(": line 1 is longer than 65535 characters"));
    write_text(d / "junk.log", "hello\n");
    r = replay(d / "junk.log");
    EXPECT_EQ(r.err, d / "junk.log" + std::string(": line 1 is neither a header nor an input"));
}

TEST(Replay, TheImageBesideTheLogStandsInForAMissingOne)
{
    TempDir d;
    std::string image(NVS_SIZE, '\x5a');
    write_text(d / "s.log.nvs", image);
    // The image's hash is taken, then the emulator is reset to nullptr, so a matching hash after
    // the replay can only come from the image beside the log.
    nvs_emu_init((d / "s.log.nvs").c_str());
    uint64_t want = nvs_emu_hash();
    nvs_emu_init(nullptr);
    char head[200];
    snprintf(head, sizeof head, "# nvs %016llx\n# nvs-image gone.nvs\n# end 10\n", (unsigned long long)want);
    write_text(d / "s.log", head);
    testing::internal::CaptureStderr();
    // The header names gone.nvs, which does not exist. The replay takes s.log.nvs, whose hash
    // matches, and prints nothing.
    Replayed r = replay(d / "s.log");
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(nvs_emu_hash(), want);
    EXPECT_EQ(said, "");
    nvs_emu_init(nullptr);
}

TEST(Replay, HeaderProbesFollowTheBranch)
{
    TempDir d;
    write_text(d / "parent.log", "# mpg 2\n# fidelity live\n");
    write_text(d / "child.log", "# branch parent.log 5\n# fidelity batch\n");
    write_text(d / "own.log", "# mpg 0\n# fidelity batch\n# branch parent.log 5\n");
    // The probes read header lines in order and enter the parent at a branch line; the first value
    // met counts. child.log's branch comes before its own fidelity line, so the parent's "live"
    // gives 1. own.log sets both values before its branch.
    EXPECT_EQ(replay_fidelity((d / "child.log").c_str()), 1);
    EXPECT_EQ(replay_mpg((d / "child.log").c_str()), 2);
    EXPECT_EQ(replay_fidelity((d / "own.log").c_str()), 0);
    EXPECT_EQ(replay_mpg((d / "own.log").c_str()), 0);
    // Without a file, fidelity reads 0 and mpg reads -1. The refused branches below give the same
    // values.
    EXPECT_EQ(replay_fidelity((d / "none.log").c_str()), 0);
    EXPECT_EQ(replay_mpg((d / "none.log").c_str()), -1);
}

// A branch name the log may not use is not followed by the header probes either.
TEST(Replay, HeaderProbesNeverFollowARefusedBranch)
{
    TempDir d, other;
    write_text(other / "x.log", "# mpg 2\n# fidelity live\n");
    ASSERT_EQ(symlink((other / "x.log").c_str(), (d / "link.log").c_str()), 0);
    for (std::string name : {std::string("link.log"), other / "x.log", "../" + other.path.substr(5) + "/x.log"}) {
        write_text(d / "c.log", "# branch " + name + " 5\n");
        EXPECT_EQ(replay_fidelity((d / "c.log").c_str()), 0) << name;
        EXPECT_EQ(replay_mpg((d / "c.log").c_str()), -1) << name;
    }
}

TEST(HandwheelPort, ListensOnLoopbackUnlessAskedAndWarnsThen)
{
    for (bool any : {false, true}) {
        char err[200];
        testing::internal::CaptureStderr();
        // Port 0 lets the system choose a port. Without `any` the socket is bound to loopback;
        // with it, to every address, and a warning goes to stderr.
        int fd = io_listen_handwheel(0, any, err, sizeof err);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_GE(fd, 0) << err;
        sockaddr_in a;
        socklen_t n = sizeof a;
        ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &n), 0);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), any ? INADDR_ANY : INADDR_LOOPBACK);
        EXPECT_EQ(said.find("anyone who can reach this computer can move the machine") != std::string::npos, any)
            << said;
        close(fd);
    }
}

} // namespace
