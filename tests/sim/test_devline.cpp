// Device lines: the RS-485 bus to the spindle drive and the handwheel UART, character by
// character in virtual time, and the board's wiring of both.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "fg_test.h"
#include "kn_channel.h"
#include "session/mpg_host.h"
#include "sim/mpg_uart.h"
#include "sim/rs485.h"
#include "sim/sim.h"

// What reaches the far ends: the drive and the handwheel host are watched.
struct heard {
    uint64_t tick;
    uint8_t byte;
    rs485_line_t line;
};
static std::vector<heard> g_drive, g_host;
static bool g_bus_ok = true;

static void drive_heard(uint8_t byte, rs485_line_t line) { g_drive.push_back({sim.now, byte, line}); }

static void host_heard(uint8_t byte)
{
    g_host.push_back({sim.now, byte, {}});
    mpg_host_from_controller(byte);
}

static bool bus_ok(void) { return g_bus_ok; }

namespace {

// The drive and the handwheel host are replaced by watchers, on an intact bus.
void watch_far_ends()
{
    g_drive.clear();
    g_host.clear();
    g_bus_ok = true;
    static const rs485_device drive = {drive_heard, bus_ok};
    rs485_attach(&drive);
    mpg_uart_attach(host_heard);
}

void lines_fresh()
{
    twin_reset();
    watch_far_ends();
    rs485_reset();
    mpg_uart_reset();
}

TEST(DevLine, CharacterTimes)
{
    struct { uint32_t baud; uint8_t parity; uint32_t ticks; } rs[] = {
        {19200, 0, 12500}, {19200, 1, 13750}, {9600, 0, 25000}, {0, 0, 12500},
    };
    for (auto &c : rs) EXPECT_EQ(rs485_char_ticks({c.baud, c.parity}), c.ticks) << c.baud;
    EXPECT_EQ(mpg_uart_char_ticks(115200), 2083u);
    EXPECT_EQ(mpg_uart_char_ticks(0), 2083u);
}

TEST(DevLine, Rs485BytesReachTheDriveOneCharacterApart)
{
    lines_fresh();
    rs485_set_line(19200, 1);
    const uint8_t req[] = {1, 3, 5};
    uint64_t t0 = sim.now;
    rs485_send(req, 3);
    EXPECT_EQ(rs485_tx_count(), 3);
    EXPECT_FALSE(rs485_sent());
    sim_run(t0 + 3 * 13750 + 10, nullptr);
    ASSERT_EQ(g_drive.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(g_drive[i].tick, t0 + 13750 * (i + 1));
        EXPECT_EQ(g_drive[i].byte, req[i]);
        EXPECT_EQ(g_drive[i].line.baud, 19200u);
        EXPECT_EQ(g_drive[i].line.parity, 1);
    }
    EXPECT_TRUE(rs485_sent());
    EXPECT_EQ(rs485_counts()->tx_bytes, 3u);
}

TEST(DevLine, Rs485ReceiveNeedsTheSameLineAndAFreeBus)
{
    lines_fresh();
    rs485_listen();
    rs485_from_device(0x42, {9600, 0});
    rs485_from_device(0x43, {19200, 1});
    EXPECT_EQ(rs485_counts()->garbled, 2u);
    EXPECT_EQ(rs485_get(), -1);

    rs485_from_device(0x44, {19200, 0});
    EXPECT_EQ(rs485_counts()->rx_bytes, 1u);
    EXPECT_EQ(rs485_rx_count(), 1);
    EXPECT_EQ(rs485_get(), 0x44);

    // While the controller still drives the bus the drive's bytes are lost.
    const uint8_t b = 7;
    rs485_send(&b, 1);
    rs485_from_device(0x45, {19200, 0});
    EXPECT_EQ(rs485_counts()->lost_half_duplex, 1u);
    EXPECT_EQ(rs485_rx_count(), 0);

    // Taking the bus discards what was not read.
    rs485_listen();
    rs485_from_device(0x46, {19200, 0});
    rs485_send(&b, 1);
    EXPECT_EQ(rs485_rx_count(), 0);
}

TEST(DevLine, Rs485ReleaseLetsTheCharacterOnTheWireFinishForNobody)
{
    lines_fresh();
    const uint8_t req[] = {1, 2, 3, 4};
    uint64_t t0 = sim.now;
    rs485_send(req, 4);
    sim_run(t0 + 100, nullptr);
    rs485_listen();
    EXPECT_EQ(rs485_tx_count(), 1);   // the one on the wire
    EXPECT_FALSE(rs485_sent());
    sim_run(t0 + 5 * 12500, nullptr);
    EXPECT_TRUE(g_drive.empty());
    EXPECT_EQ(rs485_counts()->tx_bytes, 1u);
    EXPECT_TRUE(rs485_sent());
}

TEST(DevLine, Rs485BrokenBusCarriesNothing)
{
    lines_fresh();
    g_bus_ok = false;
    const uint8_t b = 9;
    rs485_send(&b, 1);
    sim_run(sim.now + 13000, nullptr);
    EXPECT_TRUE(g_drive.empty());
    rs485_listen();
    rs485_from_device(1, {19200, 0});
    const rs485_counts_t *n = rs485_counts();
    EXPECT_EQ(n->rx_bytes + n->garbled + n->lost_half_duplex, 0u);
    EXPECT_EQ(rs485_rx_count(), 0);
}

TEST(DevLine, Rs485CharacterVoidAfterPowerOff)
{
    lines_fresh();
    const uint8_t b = 9;
    rs485_send(&b, 1);
    sim.power_offs++;
    sim_run(sim.now + 13000, nullptr);
    EXPECT_TRUE(g_drive.empty());
    EXPECT_EQ(rs485_counts()->tx_bytes, 0u);
}

std::vector<uint8_t> g_hook;
void hook(uint8_t b) { g_hook.push_back(b); }

TEST(DevLine, HandwheelUart)
{
    lines_fresh();
    g_hook.clear();
    uint64_t t0 = sim.now;
    EXPECT_EQ(mpg_uart_putc('a'), 1);
    EXPECT_EQ(mpg_uart_putc('b'), 1);
    sim_run(t0 + 2 * 2083 + 1, nullptr);
    ASSERT_EQ(g_host.size(), 2u);
    EXPECT_EQ(g_host[0].tick, t0 + 2083);
    EXPECT_EQ(g_host[1].tick, t0 + 2 * 2083);
    EXPECT_EQ(g_host[1].byte, 'b');

    mpg_uart_from_device('x', 115200);       // no hook yet
    mpg_uart_set_rx(hook);
    mpg_uart_from_device('y', 9600);
    mpg_uart_from_device('z', 115200);
    const mpg_uart_counts_t *n = mpg_uart_counts();
    EXPECT_EQ(n->tx, 2u);
    EXPECT_EQ(n->lost, 1u);
    EXPECT_EQ(n->garbled, 1u);
    EXPECT_EQ(n->rx, 1u);
    EXPECT_EQ(g_hook, std::vector<uint8_t>{'z'});
}

TEST(DevLine, HandwheelRingHolds255)
{
    lines_fresh();
    int taken = 0;
    for (int i = 0; i < 300; i++) taken += mpg_uart_putc((uint8_t)i);
    EXPECT_EQ(taken, 255);
    EXPECT_EQ(mpg_uart_tx_free(), 0);
    mpg_uart_tx_flush();
    EXPECT_EQ(mpg_uart_tx_count(), 1);
}

// On a board with the handwheel UART in mode 2 both directions reach the kernel's channel 2,
// and $720 picks the baud.
TEST(DevLine, BoardWiresTheHandwheelToChannel2)
{
    board_desc d = board_desc_builtin();
    d.mpg = 2;
    twin_board("uart");
    board_describe(&d);
    watch_far_ends();
    sim_run(24000 * 3, nullptr);
    ASSERT_EQ(kn.started, 1);
    EXPECT_EQ(port.uarts, 2);

    int free_before = kn_rx_free(&kn, 2);
    mpg_uart_from_device('G', mpg_uart_baud());
    EXPECT_EQ(kn_rx_free(&kn, 2), free_before - 1);

    // Whatever the kernel wrote on channel 2 before (its banner) goes first.
    kn_out_raw(&kn, 2, "hi");
    sim_run(sim.now + 24000 * 20, nullptr);
    ASSERT_GE(g_host.size(), 2u);
    const heard &h = g_host[g_host.size() - 2], &i = g_host.back();
    EXPECT_EQ(h.byte, 'h');
    EXPECT_EQ(i.byte, 'i');
    EXPECT_EQ(i.tick - h.tick, mpg_uart_char_ticks(mpg_uart_baud()));

    struct { uint8_t code; uint32_t baud; } bauds[] = {{0, 38400}, {3, 460800}, {5, 921600}, {9, 115200}};
    for (auto &c : bauds) {
        kn.set.mpg_baud = c.code;
        port.settings_changed(nullptr);
        EXPECT_EQ(mpg_uart_baud(), c.baud) << (int)c.code;
    }
    board_desc plain = board_desc_builtin();
    board_describe(&plain);
}

TEST(DevLine, BoardWiresTheKernelToTheBus)
{
    twin_board("uart");
    watch_far_ends();
    sim_run(24000 * 3, nullptr);
    ASSERT_EQ(kn.started, 1);
    // Silence the kernel's own drive polling and let a frame in flight finish, so that only
    // this test's bytes are on the bus.
    port.spindle_kind = 0;
    sim_run(sim.now + 24000 * 200, nullptr);
    g_drive.clear();
    port.rs485_line(nullptr, 9600, 0);
    const uint8_t req[] = {1, 2};
    port.rs485_out(nullptr, req, 2);
    EXPECT_FALSE(port.rs485_done(nullptr));
    sim_run(sim.now + 2 * 25000, nullptr);
    ASSERT_EQ(g_drive.size(), 2u);
    EXPECT_EQ(g_drive[0].line.baud, 9600u);
    EXPECT_TRUE(port.rs485_done(nullptr));
    port.rs485_rx_on(nullptr);
    rs485_from_device(0x5A, {9600, 0});
    EXPECT_EQ(port.rs485_in(nullptr), 0x5A);
    EXPECT_EQ(port.rs485_in(nullptr), -1);
}

}  // namespace
