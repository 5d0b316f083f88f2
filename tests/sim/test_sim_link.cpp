// Host link models: choosing the link, its timing both ways, line-end tags and the modem lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fg_test.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"

namespace {

struct Arrival {
    uint64_t tick;
    uint8_t byte;
};

std::vector<Arrival> g_out;

void sink(uint8_t b) { g_out.push_back({sim.now, b}); }

std::string choose(const char *kind, std::vector<const char *> params, double baud = 0)
{
    char err[200] = "";
    int ok = sim_link_choose(kind, params.data(), (int)params.size(), err, sizeof err, baud);
    return ok ? "" : err;
}

TEST(Link, ChoosingTheLink)
{
    link_board b = sim_link_board_builtin();
    sim_link_board(&b);
    struct { const char *kind; std::vector<const char *> params; double baud; const char *err; } bad[] = {
        {"serial", {}, 0, "no link 'serial' (uart, usb_cdc, telnet)"},
        {"usb_cdc", {}, 57600, "--baud is for a UART, not usb_cdc"},
        {"telnet", {}, 9600, "--baud is for a UART, not telnet"},
        {nullptr, {"baud"}, 0,
         "bad --link-param 'baud' (a number of the archive's link: baud, poll_us, host_in_latency_us ...)"},
        {nullptr, {"bauds=5"}, 0,
         "bad --link-param 'bauds=5' (a number of the archive's link: baud, poll_us, host_in_latency_us ...)"},
        {"uart", {"poll_us=fast"}, 0,
         "bad --link-param 'poll_us=fast' (a number of the archive's link: baud, poll_us, host_in_latency_us ...)"},
        {"uart", {"packet=1e12"}, 0,
         "bad --link-param 'packet=1e12' (a number of the archive's link: baud, poll_us, host_in_latency_us ...)"},
    };
    for (auto &c : bad) EXPECT_EQ(choose(c.kind, c.params, c.baud), c.err);

    // Without a kind the board's default link; a baud alone means the UART.
    EXPECT_EQ(choose(nullptr, {}), "");
    EXPECT_EQ(sim_link()->kind, LINK_KIND_USB_CDC);
    EXPECT_EQ(sim_link()->packet, 512);
    EXPECT_EQ(choose(nullptr, {}, 57600), "");
    EXPECT_EQ(sim_link()->kind, LINK_KIND_UART);
    EXPECT_EQ(sim_link()->baud, 57600);
    EXPECT_EQ(sim_link()->adapter_packet, 62);

    // Parameters apply after the archive's values; i32 ones are truncated; DTR is held.
    EXPECT_EQ(choose("telnet", {"poll_bytes=99.7", "host_in_latency_us=7", "host_dtr=0"}), "");
    EXPECT_EQ(sim_link()->poll_bytes, 99);
    EXPECT_EQ(sim_link()->host_in_latency_us, 7);
    EXPECT_EQ(sim_link()->tx_buffer, 1024);
    EXPECT_EQ(sim_lines(), 0);
    EXPECT_EQ(choose("uart", {"baud=-1"}), "");
    EXPECT_EQ(sim_link()->baud, 115200);
    EXPECT_EQ(sim_lines(), 3);

    // A board without a USB link: the message names the archive; its default falls back to the UART.
    b.present[LINK_KIND_USB_CDC] = 0;
    sim_link_board(&b);
    EXPECT_EQ(choose("usb_cdc", {}), "the board has no usb_cdc link (machine archive controller.board.links)");
    EXPECT_EQ(choose(nullptr, {}), "");
    EXPECT_EQ(sim_link()->kind, LINK_KIND_UART);
    b = link_board{};
    sim_link_board(&b);
    EXPECT_EQ(choose(nullptr, {}), "");
    EXPECT_EQ(sim_link()->baud, 115200);
    EXPECT_EQ(sim_link()->adapter_packet, 0);
}

TEST(Link, CharacterSlotAt115200Baud)
{
    twin_reset();
    EXPECT_EQ(sim.char_ticks, 2080u);
}

// A foreground that reads the board's receive ring every turn and notes when bytes arrive.
struct Reader {
    std::vector<uint64_t> ticks;
    std::vector<int32_t> tags;
    std::string bytes;
};

void read_every_turn(Reader *r)
{
    fg_body = [r] {
        for (;;) {
            uint8_t buf[64];
            int32_t tags[64];
            int n = sim_pkt_read(buf, 64, tags);
            for (int i = 0; i < n; i++) {
                r->ticks.push_back(sim.now);
                r->tags.push_back(tags[i]);
                r->bytes += (char)buf[i];
            }
            sim_yield();
        }
    };
}

TEST(Link, UsbLineReachesTheReceiveRingAtItsFrame)
{
    twin_link("usb_cdc", {});
    Reader r;
    read_every_turn(&r);
    sim_rx_push("G0 X1\n", 6);
    size_t board_ring = 0;
    at_tick(5999, [&] { EXPECT_EQ(sim_rx_pending(), 6u); });
    at_tick(6000, [&] { board_ring = sim_rx_pending(); });
    sim_run(7200, nullptr);
    EXPECT_EQ(board_ring, 6u);   // moved into the board's ring, not yet read
    ASSERT_EQ(r.bytes, "G0 X1\n");
    EXPECT_EQ(r.ticks.front(), 6000u);
    EXPECT_EQ(sim_rx_pending(), 0u);
}

TEST(Link, LineEndTags)
{
    struct { std::string text; std::vector<int32_t> tags; } cases[] = {
        {"G1\r\n", {0, 0, 7, 7}},
        {"G1\n\n", {0, 0, 7, 0}},
        {"G1\n\r", {0, 0, 7, 7}},
        {"a\nb\n", {0, 0, 0, 7}},
        {"a\r\nb", {0, 7, 7, 0}},
    };
    for (auto &c : cases) {
        twin_link("usb_cdc", {});
        Reader r;
        read_every_turn(&r);
        sim_rx_push_tagged(c.text.data(), c.text.size(), 7);
        sim_run(24000, nullptr);
        EXPECT_EQ(r.bytes, c.text);
        EXPECT_EQ(r.tags, c.tags) << c.text;
    }
}

TEST(Link, PushesArriveInPushOrderWhateverTheJitter)
{
    twin_link("telnet", {"jitter_us=5000"});
    sim_link_seed(12345);
    Reader r;
    read_every_turn(&r);
    std::string want;
    for (int i = 0; i < 40; i++) {
        const std::string n = std::to_string(i);
        std::string line = "N" + n + "\n";
        want += line;
        sim_rx_push(line.data(), line.size());
        sim_run(sim.now + 24, nullptr);
    }
    sim_run(sim.now + 24000 * 20, nullptr);
    EXPECT_EQ(r.bytes, want);
}

// Writes n bytes into the transmit buffer at the first turn at or after tick `at`.
void write_at(uint64_t at, int n)
{
    fg_body = [at, n] {
        bool done = false;
        for (;;) {
            if (!done && sim.now >= at) {
                for (int i = 0; i < n; i++) sim_pkt_write('a');
                done = true;
            }
            sim_yield();
        }
    };
}

TEST(Link, UsbReplyLeavesAtItsFlushOrAtTheNextFrame)
{
    struct { int bytes; uint64_t leaves; } cases[] = {
        {10, 6000},    // 75 us after 2,400 is 4,200, rounded up to a frame
        {511, 6000},
        {512, 3000},   // a whole packet goes at the next frame
    };
    for (auto &c : cases) {
        twin_link("usb_cdc", {});
        g_out.clear();
        sim_set_tx_sink(sink);
        write_at(2400, c.bytes);
        sim_run(48000, nullptr);
        ASSERT_EQ(g_out.size(), (size_t)c.bytes);
        EXPECT_EQ(g_out.front().tick, c.leaves + 12000) << c.bytes;   // plus 500 us in latency
        EXPECT_TRUE(sim_tx_idle());
    }
}

// The UART's transmit interrupt hands over `n` bytes; notes when the first was taken.
void uart_feeds(int n, uint64_t *first)
{
    static int left;
    static uint64_t *first_at;
    left = n;
    first_at = first;
    *first = 0;
    fg_body = [] {
        mcu_register_irq_handler([](int) {
            if (!uart.tx_irq_pending || !left) return;
            if (!*first_at) *first_at = sim.now;
            uart.tx_byte = 'x';
            uart.tx_irq_pending = 0;
            uart.tx_busy = 1;
            if (!--left) uart.tx_request = 0;
        }, MCU_IRQ_UART);
        uart.tx_request = 1;
        for (;;) sim_yield();
    };
}

TEST(Link, UartAdapterPacksItsBytes)
{
    const uint64_t in_latency = 24000;   // 1 ms
    const uint64_t timer = 16 * 24000;

    twin_reset();
    g_out.clear();
    sim_set_tx_sink(sink);
    uint64_t first;
    uart_feeds(10, &first);
    sim_run(24000 * 30, nullptr);
    ASSERT_EQ(g_out.size(), 10u);
    uint64_t left = first + 2080;   // the first byte is complete one slot later
    EXPECT_EQ(g_out.front().tick, left + timer + in_latency);
    EXPECT_EQ(g_out.back().tick, g_out.front().tick);

    twin_reset();
    g_out.clear();
    sim_set_tx_sink(sink);
    uart_feeds(62, &first);
    sim_run(24000 * 30, nullptr);
    ASSERT_EQ(g_out.size(), 62u);
    EXPECT_EQ(g_out.front().tick, first + 62 * 2080 + in_latency);
    EXPECT_EQ(g_out.back().tick, g_out.front().tick);
}

TEST(Link, HostRingRefusesPastItsLimit)
{
    twin_link("usb_cdc", {});
    std::string big(SIM_RX_LIMIT - 10, 'x');
    EXPECT_EQ(sim_rx_push(big.data(), big.size()), big.size());
    EXPECT_EQ(sim_rx_room(), 10u);
    EXPECT_EQ(sim_rx_push("0123456789A", 11), 0u);   // whole or not at all
    EXPECT_EQ(sim_rx_push("0123456789", 10), 10u);
    EXPECT_EQ(sim_rx_room(), 0u);
    EXPECT_EQ(sim_rx_pending(), SIM_RX_LIMIT);
}

}  // namespace
