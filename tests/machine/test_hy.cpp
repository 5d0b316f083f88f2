// The spindle drive on its own: frames put on the bus byte by byte as the controller would, its
// replies read at the controller's end, its output, motor and DC bus in virtual time.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/hy.h"
#include "machine/plant_power.h"
#include "plant_util.h"
#include "sim/mcu.h"
#include "sim/rs485.h"

namespace {

// The bench line: 19200 baud. send_at uses its baud unless given another, and the reply timing
// below is counted in its character time.
const rs485_line_t LINE = {19200, 0};

// The CRC-16 of Modbus RTU. It starts at 0xFFFF and xors each byte into the low end. Each of the
// eight right shifts then xors in 0xA001 when a 1 bit falls out.
uint16_t crc(const std::vector<uint8_t> &f)
{
    uint16_t c = 0xFFFF;
    for (uint8_t b : f) {
        c ^= b;
        for (int i = 0; i < 8; i++) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
    }
    return c;
}

// Appends the CRC low byte first, then the high byte. Frames in the cases table that skip this,
// such as "bad crc" with its zero CRC bytes, reach the drive unchecked.
std::vector<uint8_t> framed(std::vector<uint8_t> f)
{
    uint16_t c = crc(f);
    f.push_back((uint8_t)c);
    f.push_back((uint8_t)(c >> 8));
    return f;
}

// Lowercase two-digit hex with single spaces and no trailing space, so an n-byte frame gives 3n-1
// characters. The timing test relies on this: an 8-byte reply is 23 characters.
std::string hex(const std::vector<uint8_t> &f)
{
    std::string s;
    char b[4];
    for (uint8_t x : f) {
        snprintf(b, sizeof b, s.empty() ? "%02x" : " %02x", x);
        s += b;
    }
    return s;
}

// The event argument packs the byte into bits 0-7 and the sender's baud above them. hy_from_bus
// therefore sees each byte with the rate it was sent at, which is how the 9600-baud frame below
// comes out garbled.
void byte_ev(uint64_t arg) { hy_from_bus((uint8_t)arg, rs485_line_t{(uint32_t)(arg >> 8), 0}); }

// Puts the frame on the bus from tick `at` at the line's character rate; the tick after its last byte.
uint64_t send_at(uint64_t at, const std::vector<uint8_t> &f, uint32_t baud = LINE.baud)
{
    // Byte i lands at at + (i+1)·c, so an 8-byte frame's last byte arrives at at + 8c, which is
    // the tick returned.
    uint64_t c = rs485_char_ticks(rs485_line_t{baud, 0});
    for (size_t i = 0; i < f.size(); i++) sim_schedule(at + (i + 1) * c, byte_ev, f[i] | ((uint64_t)baud << 8));
    return at + f.size() * c;
}

// Drains everything the drive has put on the bus since the last call; rs485_get goes negative when
// empty. Each call therefore shows only new replies.
std::string replies(void)
{
    std::vector<uint8_t> got;
    for (int b; (b = rs485_get()) >= 0;) got.push_back((uint8_t)b);
    return hex(got);
}

// The drive alone on its bus, without the firmware; false when the archive did not load.
bool bench(trace_capture &cap, const std::string &archive = builtin_archive())
{
    char msg[300];
    // The archive loads before sim_init. A failed load returns false so callers can report it
    // instead of running a bench with no machine.
    if (!plant_load_machine_text(archive.c_str(), msg, sizeof msg)) return false;
    sim_init(50);
    sim.powered = 0;   // no firmware: the test is the controller
    // Tracing starts and the capture attaches before the bus is reset and the drive initialised,
    // so the drive's first trace lines are kept.
    trace_init();
    cap.start();
    rs485_reset();
    hy_init(true);
    return true;
}

void expect_bench(const std::function<void(plant_run &)> &body, const std::string &archive = builtin_archive())
{
    // The body runs through in_child, so the simulator, bus and drive state of one bench never
    // reach another test. Failed CHECKs collect in run.out, and an empty result means all passed.
    std::string failed = in_child([&] {
        plant_run run;
        if (!bench(run, archive)) return std::string("the archive did not load");
        body(run);
        return run.out.str();
    });
    EXPECT_EQ(failed, "");
}

vfd_status_t status(void)
{
    vfd_status_t s;
    hy_status(&s);
    return s;
}

}  // namespace

TEST(HyBus, FramesAndReplies)
{
    // read5 reads PD005 with function 1. Its expected reply carries 0x9c40 = 40000, the same word
    // the broadcast case sends to set f_set_hz to 400, so the value is in hundredths.
    const std::vector<uint8_t> read5 = framed({0x01, 0x01, 0x03, 0x05, 0x00, 0x00});
    const std::string r5 = hex(framed({0x01, 0x01, 0x03, 0x05, 0x9c, 0x40}));
    // Each case gives an optional fault to inject first, the archive, the raw frame, the exact
    // reply expected in hex, and how many frames the drive should count as ignored.
    const struct {
        const char *what, *fault;
        std::string archive;
        std::vector<uint8_t> frame;
        std::string reply;
        uint64_t ignored;
    } cases[] = {
        {"read PD185", nullptr, builtin_archive(), framed({0x01, 0x01, 0x03, 185, 0, 0}), "01 81 01 b9 91 d2", 0},
        {"read PD005", nullptr, builtin_archive(), read5, r5, 0},
        {"write refused", nullptr, archive_with("\"PD001\": 2", "\"PD000\": 1, \"PD001\": 2"),
         framed({0x01, 0x02, 0x03, 0x05, 0x27, 0x10}), hex(framed({0x01, 0x82, 0x01, 0x05})), 0},
        {"broadcast", nullptr, builtin_archive(), framed({0x00, 0x05, 0x02, 0x9c, 0x40}), "", 0},
        {"deaf", nullptr, archive_with("\"PD163\": 1", "\"PD163\": 0"), read5, "", 1},
        {"other address", nullptr, builtin_archive(), framed({0x02, 0x01, 0x03, 0x05, 0, 0}), "", 1},
        {"bad crc", nullptr, builtin_archive(), {0x01, 0x01, 0x03, 0x05, 0, 0, 0, 0}, "", 1},
        {"function 0", nullptr, builtin_archive(), framed({0x01, 0x00, 0x00}), "", 1},
        {"exception", "exception", builtin_archive(), read5, hex(framed({0x01, 0x81, 0x01, 0x04})), 0},
        {"silent", "silent", builtin_archive(), read5, "", 0},
    };
    for (auto &k : cases) {
        // One child per case, so an injected fault or edited archive never carries into the next
        // case.
        std::string failed = in_child([&] {
            trace_capture cap;
            if (!bench(cap, k.archive)) return std::string("no load");
            if (k.fault && !hy_fault(k.fault)) return std::string("fault refused");
            // The frame starts at 1 ms. 50 ms after its last byte leaves room for the reply, which
            // the timing test reckons ends within about 10 ms at this rate.
            uint64_t end = send_at(MS, k.frame);
            sim_run(end + 50 * MS, nullptr);
            std::string out, got = replies();
            vfd_status_t s = status();
            if (got != k.reply) out += "reply " + got + ", expected " + k.reply + "\n";
            if (s.ignored != k.ignored) out += "ignored " + std::to_string(s.ignored) + "\n";
            // The refused write must leave PD005 at its archive value of 400.
            if (!strcmp(k.what, "write refused") && hy_param(5) != 400) out += "the write was stored\n";
            // Address 0 gets no reply but must still take effect.
            if (!strcmp(k.what, "broadcast") && s.f_set_hz != 400) out += "the broadcast was not run\n";
            return out;
        });
        EXPECT_EQ(failed, "") << k.what;
    }
}

TEST(HyBus, GarbledTimingAndReplyModes)
{
    expect_bench([](plant_run &c) {
        std::vector<uint8_t> read5 = framed({0x01, 0x01, 0x03, 0x05, 0x00, 0x00});
        // Another baud rate garbles the frame.
        uint64_t t = send_at(MS, read5, 9600);
        sim_run(t + 50 * MS, nullptr);
        CHECK_EQ(c, replies(), "");
        CHECK_EQ(c, status().ignored, 1u);
        // A frame begun within min_gap_s of the reply's end is ignored; one after it is answered.
        t = send_at(sim.now, read5);
        // The test reckons the reply's end as 3.5 character times of silence after the request,
        // then 5 ms, then the 8 reply bytes.
        uint64_t reply_end = t + rs485_char_ticks(LINE) * 7 / 2 + 5 * MS + 8 * rs485_char_ticks(LINE);
        // One character is subtracted because send_at delivers the first byte one character after
        // `at`. The second frame's first byte therefore lands exactly 2 ms after the reply ends.
        t = send_at(reply_end + 2 * MS - rs485_char_ticks(LINE), read5);
        sim_run(t + 50 * MS, nullptr);
        // 23 characters is one 8-byte reply, so only the first frame was answered and the second
        // raised the ignored count to 2.
        CHECK_EQ(c, replies().size(), 3u * 8 - 1);   // the first frame's reply only
        CHECK_EQ(c, status().ignored, 2u);
        // A frame begun well after the gap is answered again. The 23 characters are fresh, because
        // the previous replies() call drained the bus.
        t = send_at(sim.now, read5);
        sim_run(t + 50 * MS, nullptr);
        CHECK_EQ(c, replies().size(), 3u * 8 - 1);
        // "late" adds 0.12 s, "garbage" breaks the CRC.
        CHECK(c, hy_fault("late"));
        t = send_at(sim.now, read5);
        sim_run(t + 120 * MS, nullptr);
        CHECK_EQ(c, replies(), "");
        sim_run(t + 140 * MS, nullptr);
        CHECK_EQ(c, replies().size(), 3u * 8 - 1);
        CHECK(c, hy_fault("garbage"));
        t = send_at(sim.now + 10 * MS, read5);
        sim_run(t + 50 * MS, nullptr);
        std::vector<uint8_t> bad = framed({0x01, 0x01, 0x03, 0x05, 0x9c, 0x40});
        // Byte 5 is the low data byte, not a CRC byte. "garbage" is expected to corrupt it while
        // keeping the original CRC, which then no longer matches.
        bad[5] ^= 0x5a;
        CHECK_EQ(c, replies(), hex(bad));
        // An unknown fault name is refused.
        CHECK(c, !hy_fault("bogus"));
    });
}

TEST(HyBus, RunCommandToAFaultedDriveReturnsTheStatusAndDoesNotStart)
{
    expect_bench([](plant_run &c) {
        CHECK(c, hy_fault("trip:E01"));
        CHECK(c, hy_fault_relay());
        // A run command (function 3, data 1) to the tripped drive. The reply echoes function 3
        // with 0x00 where the command had 0x01.
        uint64_t t = send_at(MS, framed({0x01, 0x03, 0x01, 0x01}));
        sim_run(t + 50 * MS, nullptr);
        CHECK_EQ(c, replies(), hex(framed({0x01, 0x03, 0x01, 0x00})));
        CHECK_EQ(c, status().run, 0);
        CHECK_EQ(c, std::string(status().fault), "E01");
    });
}

// Frequency then run over the bus, as the controller does for M3 S24000.
static uint64_t run_at_400hz(uint64_t at)
{
    // Function 5 with 0x9c40 sets 400 Hz. The run command follows 20 ms after this frame ends, and
    // its end tick is returned.
    uint64_t t = send_at(at, framed({0x01, 0x05, 0x02, 0x9c, 0x40}));
    return send_at(t + 20 * MS, framed({0x01, 0x03, 0x01, 0x01}));
}

TEST(HyMotor, RampsTo400HzInSixSeconds)
{
    expect_bench([](plant_run &c) {
        // Timing starts 3.5 character times after the run frame's last byte, when the drive can
        // take the frame as complete.
        uint64_t t = run_at_400hz(MS) + rs485_char_ticks(LINE) * 7 / 2;
        sim_run(t + 3 * SIM_HZ, nullptr);
        // Halfway through the 6 s ramp the output is near 200 Hz, so the ramp is linear.
        CHECK(c, std::fabs(status().f_out_hz - 200) < 1);
        sim_run(t + 5900 * MS, nullptr);
        CHECK(c, status().f_out_hz < 400);
        sim_run(t + 6010 * MS, nullptr);
        vfd_status_t s = status();
        CHECK_EQ(c, s.f_out_hz, 400.0);
        CHECK(c, s.rpm > 23500 && s.rpm < 24000);   // a little slip under friction
        CHECK_EQ(c, hy_set_rpm(), 24000);
        CHECK(c, c.mentions("vfd run forward f=0.00 rpm=0 I=0.00"));
        CHECK_EQ(c, std::string(s.fault), "");
    });
}

TEST(HyMotor, MainsOffWhileRunningThenOnAgain)
{
    expect_bench([](plant_run &c) {
        // 7 s after the run command the ramp has finished.
        sim_run(run_at_400hz(MS) + 7 * SIM_HZ, nullptr);
        hy_mains(false, 0);
        sim_run(sim.now + 50 * MS, nullptr);
        CHECK(c, c.mentions("vfd mains off"));
        CHECK(c, status().bus_v < 311);
        sim_run(sim.now + 3 * SIM_HZ, nullptr);
        std::string tr = c.lines();
        // Undervoltage must be traced before the control supply goes off.
        size_t lu = tr.find(" vfd LU "), off = tr.find(" vfd control off ");
        CHECK(c, lu != std::string::npos && off != std::string::npos && lu < off);
        vfd_status_t s = status();
        CHECK_EQ(c, s.state, 0);
        CHECK_EQ(c, std::string(s.fault), "");   // the control went off with it
        CHECK(c, s.bus_v < 100);
        hy_mains(true, 0);
        // 1.4 s after mains returns the drive is still booting; 200 ms later it is ready.
        sim_run(sim.now + 1400 * MS, nullptr);
        CHECK_EQ(c, status().state, 1);
        CHECK(c, c.mentions("vfd booting"));
        sim_run(sim.now + 200 * MS, nullptr);
        CHECK_EQ(c, status().state, 2);
        CHECK(c, c.mentions("vfd ready"));
    });
}

TEST(HyMotor, ATripOpensTheFaultRelayToTheController)
{
    // This uses the whole plant rather than the bench. The controller's fault input, port 2 bit
    // 0x100, reads low until the trip and high after it.
    expect_plant([](plant_run &c) {
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
        CHECK(c, plant_set_fault("vfd", "trip:OC"));
        CHECK(c, hy_fault_relay());
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
    });
}

TEST(HyLoad, BadArchives)
{
    // Each edit replaces the first text in the built-in archive with the second and expects the
    // exact load message.
    const archive_edit cases[] = {
        {"\"PD163\": 1", "\"PD163\": 1, \"PD185\": 1", "machine archive: spindle.vfd: bad parameter PD185"},
        {"\"PD004\": 400", "\"PD003\": 700, \"PD004\": 400", "machine archive: spindle.vfd: bad parameter PD003"},
        {"\"PD163\": 1", "\"PD163\": -1", "machine archive: spindle.vfd: bad parameter PD163"},
        {"\"no_load_current_a\": 2", "\"no_load_current_a\": 6", "machine archive: spindle: implausible motor or VFD data"},
    };
    std::string failed = in_child([&] {
        expect_messages(cases);
        return std::string(::testing::Test::HasFailure() ? "failed" : "");
    });
    EXPECT_EQ(failed, "");
}

TEST(HyLoad, DerivedLimits)
{
    std::string failed = in_child([] {
        if (!load(builtin_archive()).empty()) return std::string("no load");
        std::string out;
        // 0.8 kW from the rated torque's speed on; the ramp over PD005 in PD014.
        if (std::fabs(hy_power_max(24000) - 800) > 1e-9) out += "power at speed\n";
        if (!(hy_power_max(6000) < 800 && hy_power_max(6000) > 200)) out += "power low\n";
        if (hy_power_max(0) != 0) out += "power at rest\n";
        if (std::fabs(hy_ramp_s(true, 24000) - 6) > 1e-9) out += "ramp\n";
        if (hy_param(185) != 0 || hy_param(5) != 400 || hy_param(125) != 0.1) out += "params\n";
        return out;
    });
    EXPECT_EQ(failed, "");
}
