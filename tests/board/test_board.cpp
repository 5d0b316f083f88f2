// The board port with the real kernel on it: start-up, storage and connection callbacks, the
// host link end to end, and step output from motion slices fed through the port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_step.h"
#include "board/ctl.h"
#include "fg_test.h"
#include "kn_channel.h"
#include "sim/fw_ram.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "../foundation/test_util.h"

extern "C" {
extern char fw_ram_data_begin[], fw_ram_bss_end[];
}

namespace {

std::string g_sent;

void sink(uint8_t b) { g_sent += (char)b; }

bool in_fw_ram(const void *p, size_t size)
{
    const char *c = (const char *)p;
    return c >= fw_ram_data_begin && c + size <= fw_ram_bss_end;
}

TEST(Board, KernelStartsOnTheTwinBoard)
{
    twin_board("usb_cdc");
    sim_run(24000 * 3, nullptr);
    EXPECT_EQ(kn.started, 1);
    EXPECT_EQ(kn.port, &port);
    EXPECT_EQ(sim.fw_starts, 1u);
    EXPECT_GE(sim.isr_ticks, 2u);   // the system tick runs
    EXPECT_STREQ(port.board_name, "KR-5 twin");
    EXPECT_STREQ(port.driver_version, "260925");
    EXPECT_STREQ(port.board_text, "KR-5 controller");
    EXPECT_EQ(port.driver_options, nullptr);
    EXPECT_EQ(port.clock, 24000000u);
    EXPECT_EQ(port.control_mask, 0x0146);   // feed hold, cycle start, E-stop, motor fault
    EXPECT_EQ(port.s_flag, 1);
    EXPECT_EQ(port.open_channels, 1);
    EXPECT_EQ(port.uarts, 1);
    EXPECT_EQ(kn.axes, 3);
    EXPECT_EQ(gpio[5].level & 2, 2);
    const char *f = port.factory;
    EXPECT_EQ(std::string(f, 5), "$3=5\n");
    EXPECT_EQ(std::string(f + strlen(f) - 34), "G10 L2 P9 X-175.000 Y0.000 Z0.000\n");

    // The kernel and the board live in the firmware's RAM and start afresh at power-on.
    EXPECT_TRUE(in_fw_ram(&kn, sizeof kn));
    EXPECT_TRUE(in_fw_ram(&port, sizeof port));
    EXPECT_TRUE(in_fw_ram(&board, sizeof board));
    sim_mcu_power(false);
    sim_mcu_power(true);
    EXPECT_EQ(kn.started, 0);
    sim_run(sim.now + 24000, nullptr);
    EXPECT_EQ(kn.started, 1);
    EXPECT_EQ(sim.fw_starts, 2u);
}

// The real kernel boots on the twin board and its banner takes the link's road to the sender.
TEST(Board, KernelBannerReachesTheSender)
{
    const char *links[] = {"usb_cdc", "uart", "telnet"};
    for (const char *link : links) {
        twin_board(link);
        g_sent.clear();
        sim_set_tx_sink(sink);
        sim_run(24000 * 40, nullptr);
        EXPECT_EQ(g_sent, "\r\nGrbl 1.1f ['$' or '$HELP' for help]\r\n") << link;
        EXPECT_TRUE(sim_tx_idle()) << link;
    }
}

// A sender's line reaches channel 0, is run, and its answer comes back.
TEST(Board, SenderLineIsAnswered)
{
    const char *links[] = {"usb_cdc", "uart", "telnet"};
    for (const char *link : links) {
        twin_board(link);
        sim_set_tx_sink(sink);
        sim_run(24000 * 40, nullptr);
        g_sent.clear();
        sim_rx_push_tagged("G4 P0\r\n", 7, 42);
        sim_run(sim.now + 24000 * 40, nullptr);
        EXPECT_EQ(sim_rx_pending(), 0u) << link;
        EXPECT_EQ(g_sent, "ok\r\n") << link;
    }
}

// A program paused by M0 takes no more lines, and a sender that does not count characters sends
// more than the receive buffer holds. The real-time bytes behind them still get through at
// once, but not those inside comments (with $39=0 they are text there); the lines wait, and
// after "~" each is answered.
TEST(Board, RealTimeBytesPassAFullReceiveBuffer)
{
    for (const char *link : {"usb_cdc", "uart", "telnet"}) {
        twin_board(link);
        sim_set_tx_sink(sink);
        sim_run(24000 * 40, nullptr);
        kn.set.legacy_rt = 0;
        std::string lines = "M0\n";
        int n = 1;
        for (; lines.size() < 1400; n++) lines += n % 50 ? "G4 P0\n" : "(ready?~) G4 P0\n";
        g_sent.clear();
        sim_rx_push(lines.data(), lines.size());
        sim_run(sim.now + 24000 * 300, nullptr);
        EXPECT_EQ(g_sent, "") << link;
        sim_rx_push("?", 1);
        sim_run(sim.now + 24000 * 40, nullptr);
        EXPECT_EQ(g_sent.rfind("<Hold:0|", 0), 0u) << link << ": " << g_sent;
        EXPECT_EQ(count_of(g_sent, "<"), 1u) << link;
        g_sent.clear();
        sim_rx_push("~", 1);
        sim_run(sim.now + 24000 * 1000, nullptr);
        EXPECT_EQ(count_of(g_sent, "ok\r\n"), (size_t)n) << link;
        EXPECT_EQ(count_of(g_sent, "error"), 0u) << link << ": " << g_sent;
        EXPECT_EQ(sim_rx_pending(), 0u) << link;
    }
}

// A reset sent behind a full receive buffer voids what waits before it, as the controller
// flushes what it has read: only the line sent after the reset runs.
TEST(Board, ResetBehindAFullReceiveBufferVoidsWhatWaitsBeforeIt)
{
    for (const char *link : {"usb_cdc", "uart", "telnet"}) {
        twin_board(link);
        sim_set_tx_sink(sink);
        sim_run(24000 * 40, nullptr);
        std::string lines = "M0\n";
        while (lines.size() < 1400) lines += "G4 P0\n";
        sim_rx_push(lines.data(), lines.size());
        sim_run(sim.now + 24000 * 300, nullptr);
        g_sent.clear();
        sim_rx_push("\x18G4 P0\n", 7);
        sim_run(sim.now + 24000 * 300, nullptr);
        size_t banner = g_sent.find("Grbl 1.1f");
        ASSERT_NE(banner, std::string::npos) << link << ": " << g_sent;
        EXPECT_EQ(g_sent.substr(banner), "Grbl 1.1f ['$' or '$HELP' for help]\r\nok\r\n") << link;
        EXPECT_EQ(sim_rx_pending(), 0u) << link;
    }
}

// A sender that goes away in the middle of a line: its unfinished "G91" goes, wherever it waits
// (in the link, in the firmware's ring or line, or both), and the next sender's line end does not
// run it. The complete line before it still runs.
TEST(Board, CutDropsOnlyTheUnfinishedLine)
{
    struct { const char *first, *rest; uint64_t wait; } cases[] = {
        {"G4 P0\nG91", "", 0},               // all still in the link
        {"G4 P0\nG91", "", 24000 * 5},       // all in the firmware
        {"G4 P0\nG9", "1", 24000 * 5},       // split between the two
    };
    for (const char *link : {"usb_cdc", "uart", "telnet"}) {
        for (auto &c : cases) {
            twin_board(link);
            sim_set_tx_sink(sink);
            sim_run(24000 * 40, nullptr);
            g_sent.clear();
            sim_rx_push(c.first, strlen(c.first));
            sim_run(sim.now + c.wait, nullptr);
            sim_rx_push(c.rest, strlen(c.rest));
            sim_rx_cut();
            sim_rx_push("\n", 1);
            sim_run(sim.now + 24000 * 40, nullptr);
            ctl_modal_t m;
            ctl_modal(&m);
            EXPECT_EQ(m.incremental, 0) << link << " " << c.wait;
            EXPECT_EQ(g_sent, "ok\r\nok\r\n") << link << " " << c.wait;   // G4 P0 and the empty line
            EXPECT_EQ(sim_rx_pending(), 0u) << link;
        }
    }
}

TEST(Board, UsbChannelConnectsFifteenMillisecondsAfterDtr)
{
    twin_board("usb_cdc", {"host_dtr=0"});
    sim_run(24000 * 3 + 500, nullptr);
    EXPECT_FALSE(port.connected(nullptr, 0));
    EXPECT_TRUE(port.connected(nullptr, 1));
    uint64_t raised = sim.now;
    sim_lines_set(3);
    uint64_t ms15 = raised / 24000 * 24000 + 15 * 24000;
    bool before = true, after = false;
    at_tick(ms15 - 1, [&] { before = port.connected(nullptr, 0); });
    at_tick(ms15, [&] { after = port.connected(nullptr, 0); });
    sim_run(ms15 + 24000, nullptr);
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);

    // Lines set at power-on count at once.
    sim_mcu_power(false);
    sim_mcu_power(true);
    sim_run(sim.now + 24000, nullptr);
    EXPECT_TRUE(port.connected(nullptr, 0));
}

TEST(Board, UartAndTelnetAreAlwaysConnected)
{
    for (const char *link : {"uart", "telnet"}) {
        twin_board(link, {"host_dtr=0"});
        sim_run(24000, nullptr);
        EXPECT_TRUE(port.connected(nullptr, 0)) << link;
    }
}

// Feed hold is input bit 17 of the word the kernel reads; the board debounces it for 40 ms.
TEST(Board, DebouncedFeedHoldReachesTheKernelOnlyWhenStillPressed)
{
    twin_board("usb_cdc");
    sim_run(24000, nullptr);
    const uint64_t hold = 1ull << 17, debounce = 40 * 24000;
    uint64_t t = sim.now + 100;
    std::vector<bool> seen;
    auto look = [&] { seen.push_back(port.inputs(nullptr) & hold); };
    at_tick(t, [] { mcu_gpio_in(2, 2, 2); });   // pressed; the interrupt serves it a tick later
    at_tick(t + debounce, look);
    at_tick(t + 1 + debounce + 1, look);
    at_tick(t + debounce + 3, [] { mcu_gpio_in(2, 0, 2); });
    uint64_t u = t + 2 * debounce;                // a press shorter than the debounce time
    at_tick(u, [] { mcu_gpio_in(2, 2, 2); });
    at_tick(u + debounce / 2, [] { mcu_gpio_in(2, 0, 2); });
    at_tick(u + debounce + 2, look);
    sim_run(u + 2 * debounce, nullptr);
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

TEST(Board, StorageRangeEndsAt4096)
{
    twin_board("usb_cdc");
    sim_run(24000, nullptr);
    uint8_t buf[16];
    EXPECT_FALSE(port.nvs_read(nullptr, 4088, buf, 16));
    EXPECT_TRUE(port.nvs_read(nullptr, 4080, buf, 16));
    EXPECT_FALSE(port.nvs_write(nullptr, 4088, buf, 16));
    EXPECT_TRUE(port.nvs_write(nullptr, 4080, buf, 16));
    EXPECT_FALSE(port.nvs_read(nullptr, 0xFFFFFFF8u, buf, 16));   // no wrap-around
}

// ---- step output ---------------------------------------------------------------------------

struct StepLine {
    uint64_t tick;
    unsigned bits, dirs;
    bool operator==(const StepLine &o) const { return tick == o.tick && bits == o.bits && dirs == o.dirs; }
};

std::ostream &operator<<(std::ostream &os, const StepLine &s)
{
    return os << "{" << s.tick << " " << s.bits << " " << s.dirs << "}";
}

struct StepBoard {
    FILE *f;
    StepBoard(double pulse_delay_us)
    {
        twin_board("usb_cdc");
        sim_run(24000, nullptr);
        kn.set.pulse_delay_us = (float)pulse_delay_us;
        port.settings_changed(nullptr);
        f = tmpfile();
        trace.step_file = f;
    }
    ~StepBoard()
    {
        trace.step_file = nullptr;
        fclose(f);
    }
    std::vector<StepLine> lines()
    {
        fflush(f);
        rewind(f);
        std::vector<StepLine> v;
        unsigned long long t;
        unsigned b, d;
        while (fscanf(f, "%llu %u %u", &t, &b, &d) == 3) v.push_back({t, b, d});
        return v;
    }
};

// A slice with one axis moving from `from` to `to` steps (16.16) over `length` ticks.
kn_slice slice_of(uint64_t start, uint32_t length, int axis, int64_t from, int64_t to, uint32_t tag = 0)
{
    kn_slice s = {};
    s.start = start;
    s.length = length;
    s.from[axis] = from;
    s.to[axis] = to;
    s.moving = (uint8_t)(1u << axis);
    s.tag = tag;
    return s;
}

TEST(Board, PulseDelayHoldsTheStepAfterADirectionChange)
{
    StepBoard b(5);   // $29 = 5 us: 120 ticks
    uint64_t s = sim.now + 1000;
    kn_slice fwd = slice_of(s, 24000, 0, 0, 65536);               // +1 at s + 12,000
    kn_slice back = slice_of(s + 24000, 24000, 0, 65536, 0);      // -1 at s + 36,000
    kn_slice again = slice_of(s + 48000, 24000, 0, 0, -65536);    // -1 at s + 60,000
    port.slice(nullptr, &fwd);
    port.slice(nullptr, &back);
    port.slice(nullptr, &again);

    uint16_t dir_before = 9, dir_at = 9;
    at_tick(s + 35999, [&] { dir_before = gpio[8].level & 1; });
    at_tick(s + 36001, [&] { dir_at = gpio[8].level & 1; });
    sim_run(s + 80000, nullptr);
    EXPECT_EQ(dir_before, 0);
    EXPECT_EQ(dir_at, 1);   // the direction pin changes at the planned tick
    std::vector<StepLine> want = {{s + 12000, 1, 0}, {s + 36120, 1, 1}, {s + 60000, 1, 1}};
    EXPECT_EQ(b.lines(), want);
    EXPECT_EQ(kn.steps[0], -1);
    int64_t counted[3], sent[3];
    uint32_t mismatches;
    kn_twin_steps_check(counted, sent, &mismatches);
    EXPECT_EQ(counted[0], -1);
    EXPECT_EQ(sent[0], -1);
    EXPECT_EQ(mismatches, 0u);
}

TEST(Board, PulseDelayFollowsItsSettingMidRun)
{
    StepBoard b(5);
    uint64_t s = sim.now + 1000;
    kn_slice back = slice_of(s, 24000, 0, 0, -65536);              // -1 at s + 12,000: held
    kn_slice fwd = slice_of(s + 24000, 24000, 0, -65536, 0);        // +1 at s + 36,000
    port.slice(nullptr, &back);
    port.slice(nullptr, &fwd);
    at_tick(s + 20000, [] {
        kn.set.pulse_delay_us = 0;
        port.settings_changed(nullptr);
    });
    sim_run(s + 60000, nullptr);
    std::vector<StepLine> want = {{s + 12120, 1, 1}, {s + 36000, 1, 0}};
    EXPECT_EQ(b.lines(), want);
}

TEST(Board, NewStepFiresAPendingDelayedStepAtOnce)
{
    StepBoard b(5);
    uint64_t s = sim.now + 1000;
    kn_slice back = slice_of(s, 24000, 0, 0, -65536);      // -1 at s + 12,000, held to s + 12,120
    kn_slice fwd = slice_of(s + 12050 - 12000, 24000, 0, -65536, 0);   // +1 at s + 12,050
    port.slice(nullptr, &back);
    port.slice(nullptr, &fwd);
    sim_run(s + 30000, nullptr);
    std::vector<StepLine> want = {{s + 12050, 1, 1}, {s + 12170, 1, 0}};
    EXPECT_EQ(b.lines(), want);
    EXPECT_EQ(kn.steps[0], 0);
}

TEST(Board, TwoStepsOfOneAxisAtOneTickAreTwoPulses)
{
    StepBoard b(0);
    uint64_t s = sim.now + 1000;
    kn_slice two = slice_of(s, 1, 1, 0, 2 * 65536);
    port.slice(nullptr, &two);
    sim_run(s + 100, nullptr);
    std::vector<StepLine> want = {{s, 2, 0}, {s, 2, 0}};
    EXPECT_EQ(b.lines(), want);
    EXPECT_EQ(kn.steps[1], 2);
}

TEST(Board, HaltDropsOnlyTheHaltedAxes)
{
    StepBoard b(5);
    uint64_t s = sim.now + 1000;
    kn_slice first = slice_of(s, 24000, 0, 0, -65536);   // X -1 held until s + 12,120
    first.to[1] = 3 * 65536;                               // Y +3
    first.moving |= 2;
    kn_slice second = slice_of(s + 24000, 24000, 0, -65536, -3 * 65536);
    second.to[2] = 65536;
    second.moving |= 4;
    port.slice(nullptr, &first);
    port.slice(nullptr, &second);
    at_tick(s + 12060, [] { port.halt(nullptr, 1); });
    sim_run(s + 60000, nullptr);
    // X's held step and its later ones are gone; its direction pin stays where it went.
    std::vector<StepLine> want = {{s + 4000, 2, 0}, {s + 12000, 2, 1}, {s + 20000, 2, 1},
                                  {s + 36000, 4, 1}};
    EXPECT_EQ(b.lines(), want);
    EXPECT_EQ(kn.steps[0], 0);
    EXPECT_EQ(kn.steps[1], 3);
    EXPECT_EQ(kn.steps[2], 1);
}

TEST(Board, ExecutingLineFollowsTheSliceTags)
{
    StepBoard b(0);
    uint64_t s = sim.now + 1000;
    kn_slice a = slice_of(s, 24000, 0, 0, 65536, 5);
    kn_slice c = slice_of(s + 24000, 24000, 0, 65536, 2 * 65536, 6);
    port.slice(nullptr, &a);
    port.slice(nullptr, &c);
    EXPECT_TRUE(kn_twin_motion());
    int32_t first = 0, second = 0;
    at_tick(s + 23999, [&] { first = kn_twin_exec_tag(); });
    at_tick(s + 24000, [&] { second = kn_twin_exec_tag(); });
    sim_run(s + 24000 * 4, nullptr);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 6);
    EXPECT_FALSE(kn_twin_motion());
}

}  // namespace

namespace {

// name -> section, for every symbol objdump lists in the file.
std::map<std::string, std::string> symbol_sections(const std::string &file)
{
    std::map<std::string, std::string> m;
    std::string cmd = "objdump -t '" + file + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return m;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        // "address flags section<TAB>size name"
        char *tab = strchr(line, '\t');
        if (!tab || tab - line < 18) continue;
        char *sec = tab;
        while (sec > line && sec[-1] != ' ') sec--;
        std::string section(sec, tab);
        std::string rest(tab + 1);
        size_t sp = rest.find_last_of(' ');
        if (sp == std::string::npos) continue;
        std::string name = rest.substr(sp + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        m[name] = section;
    }
    pclose(p);
    return m;
}

bool writable(const std::string &s)
{
    if (s.rfind(".data.rel.ro", 0) == 0) return false;
    return s == "*COM*" || s.rfind(".data", 0) == 0 || s.rfind(".bss", 0) == 0;
}

// The sanitizers' and coverage's own data, under local names that every object repeats.
bool instrumentation(const std::string &name)
{
    for (const char *prefix : {"__sancov_gen_", "__unnamed_", "___asan_gen_"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Every writable variable of the kernel library is firmware RAM, so a power-on restores it.
TEST(Board, KernelVariablesLieInTheFirmwareRam)
{
    auto lib = symbol_sections(KR5_KERNEL_LIB);
    ASSERT_FALSE(lib.empty()) << "objdump read nothing from " << KR5_KERNEL_LIB;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    auto exe = symbol_sections(self);
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe["kn"], "fwbss");
    for (auto &[name, section] : lib) {
        if (!writable(section) || !exe.count(name) || instrumentation(name)) continue;
        EXPECT_TRUE(exe[name] == "fwdata" || exe[name] == "fwbss") << name << " in " << exe[name];
    }
}

}  // namespace
