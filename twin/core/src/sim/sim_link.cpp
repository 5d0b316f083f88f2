// Host link models. The host side keeps the sender's bytes in a ring with a due tick per push;
// a UART moves them one character slot at a time, a packet link a packet at a frame boundary
// into the board's receive ring. Output leaves through the adapter buffer or the board's
// transmit buffer as packets that reach the sender after the in latency.
#include "sim/sim_link.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/mcu.h"
#include "sim/rec.h"
#include "sim/sim.h"

// ---- growable first-in first-out queues -------------------------------------------------------

// This file's own types: other files have types of the same names, and the link-time optimised
// build merges what it takes for one type.
namespace {

template <class T> struct fifo {
    T *v = nullptr;
    size_t head = 0, n = 0, cap = 0;   // cap is a power of two

    void reserve(size_t want)
    {
        if (want <= cap) return;
        size_t c = cap ? cap : 64;
        while (c < want) c *= 2;
        T *w = (T *)malloc(c * sizeof(T));
        if (!w) {
            // Losing bytes on the line would look like a firmware fault; stop instead.
            fprintf(stderr, "kr5sim: out of memory for the host link (%zu entries)\n", c);
            exit(2);
        }
        for (size_t i = 0; i < n; i++) w[i] = at(i);
        free(v);
        v = w;
        head = 0;
        cap = c;
    }
    T &at(size_t i) { return v[(head + i) & (cap - 1)]; }
    T &front() { return v[head]; }
    void push(const T &x)
    {
        reserve(n + 1);
        v[(head + n) & (cap - 1)] = x;
        n++;
    }
    T pop()
    {
        T x = v[head];
        head = (head + 1) & (cap - 1);
        n--;
        return x;
    }
    void clear() { head = n = 0; }
    void drop_back(size_t k) { n -= k < n ? k : n; }
};

struct chunk {
    uint64_t end;   // host ring position after the push
    uint64_t due;
};

struct packet_hdr {
    uint64_t due;
    uint32_t len;
};

}  // namespace

// ---- the chosen link and its derived numbers ---------------------------------------------------

static link_board g_board = sim_link_board_builtin();
static lcfg g_link = {0, 115200.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
static int g_host_lines = 3;
static uint64_t g_jitter_state;
static void (*g_sink)(uint8_t);

static struct {
    uint64_t frame, flush, out_lat, in_lat, jitter, adapter_timer, poll;
    int poll_bytes;
    size_t packet, rx_cap, tx_cap, adapter_packet, adapter_cap;
} T;

// ---- link state, cleared by sim_link_init ------------------------------------------------------

static struct {
    // host to board
    fifo<uint8_t> host;          // bytes the sender pushed
    uint64_t pushed, taken;      // positions: end of the ring, next byte for the board
    fifo<int32_t> nl_tag;        // one per CR or LF in the host ring
    fifo<chunk> chunks;
    uint64_t last_due;
    fifo<uint8_t> brx;           // packet links: the board's receive ring
    fifo<int32_t> brx_tag;
    fifo<uint8_t> held;          // bytes the firmware's full ring could not take yet, in order
    fifo<int32_t> held_tag;
    uint64_t last_read;
    uint8_t read_once;
    // board to host
    fifo<uint8_t> out;           // transmit buffer (packet links) or adapter buffer (UART)
    uint64_t deadline;
    uint8_t send_pending;        // a send or adapter-timer event is scheduled
    fifo<uint8_t> flight;
    fifo<packet_hdr> flight_hdr;
    uint64_t last_in_due;
    // events
    uint8_t slot_pending, out_pending;
    // modem lines as the board sees them
    int dev_lines;
    uint64_t dev_lines_at;
    uint8_t dev_lines_boot;
} L;

link_board sim_link_board_builtin(void)
{
    link_board b = {};
    lcfg &uart = b.links[LINK_KIND_UART];
    uart.kind = LINK_KIND_UART;
    uart.baud = 115200;
    uart.adapter_packet = 62;
    uart.adapter_timer_ms = 16;
    uart.host_out_latency_us = 1000;
    uart.host_in_latency_us = 1000;
    uart.jitter_us = 500;

    lcfg &usb = b.links[LINK_KIND_USB_CDC];
    usb = lcfg{LINK_KIND_USB_CDC, 0, 0, 0, 125, 50, 75, 20, 512, 4096, 6124, 250, 500, 250, 0, 0};
    lcfg &tel = b.links[LINK_KIND_TELNET];
    tel = lcfg{LINK_KIND_TELNET, 0, 0, 0, 0, 1000, 1000, 1460, 1460, 2920, 1024, 200, 200, 300, 0, 0};

    b.present[0] = b.present[1] = b.present[2] = 1;
    b.link_default = LINK_KIND_USB_CDC;
    return b;
}

void sim_link_board(const link_board *b) { g_board = *b; }

// Until a board attaches, the firmware's end takes nothing and has nothing to send.
static int no_rx_free(void) { return 0; }
static void no_rx_put(uint8_t, int32_t) {}
static int no_rx_ahead(uint8_t, bool) { return 0; }
static void no_rx_cut(bool) {}
static int no_tx_take(uint8_t *) { return 0; }
static bool no_tx_pending(void) { return false; }
static sim_link_fw g_fw = {no_rx_free, no_rx_put, no_rx_ahead, no_rx_cut, no_tx_take, no_tx_pending};

void sim_link_attach(const sim_link_fw *fw) { g_fw = *fw; }

// ---- choosing the link ------------------------------------------------------------------------

static const char *const KIND_NAMES[] = {"uart", "usb_cdc", "telnet"};

static lcfg board_uart(void)
{
    lcfg c = {};
    if (g_board.present[LINK_KIND_UART]) c = g_board.links[LINK_KIND_UART];
    else c.baud = 115200;
    c.kind = LINK_KIND_UART;
    return c;
}

enum { P_F64, P_I32 };

static const struct {
    const char *name;
    int type;
    size_t off;
} PARAMS[] = {
    {"baud", P_F64, offsetof(lcfg, baud)},
    {"adapter_timer_ms", P_F64, offsetof(lcfg, adapter_timer_ms)},
    {"adapter_packet", P_I32, offsetof(lcfg, adapter_packet)},
    {"frame_us", P_F64, offsetof(lcfg, frame_us)},
    {"poll_us", P_F64, offsetof(lcfg, poll_us)},
    {"tx_flush_us", P_F64, offsetof(lcfg, tx_flush_us)},
    {"poll_bytes", P_I32, offsetof(lcfg, poll_bytes)},
    {"packet", P_I32, offsetof(lcfg, packet)},
    {"rx_capacity", P_I32, offsetof(lcfg, rx_capacity)},
    {"tx_buffer", P_I32, offsetof(lcfg, tx_buffer)},
    {"host_out_latency_us", P_F64, offsetof(lcfg, host_out_latency_us)},
    {"host_in_latency_us", P_F64, offsetof(lcfg, host_in_latency_us)},
    {"jitter_us", P_F64, offsetof(lcfg, jitter_us)},
    {"host_dtr", P_I32, offsetof(lcfg, host_dtr)},
    {"connect_dtr", P_I32, offsetof(lcfg, connect_dtr)},
};

// "name=value" with an exact name and a finite number that fits its field.
static bool apply_param(lcfg *c, const char *text)
{
    const char *eq = strchr(text, '=');
    if (!eq) return false;
    size_t len = (size_t)(eq - text);
    for (auto &p : PARAMS) {
        if (strlen(p.name) != len || strncmp(p.name, text, len)) continue;
        char *end;
        errno = 0;
        double v = strtod(eq + 1, &end);
        if (end == eq + 1 || *end || errno || !std::isfinite(v)) return false;
        char *field = (char *)c + p.off;
        if (p.type == P_F64) {
            memcpy(field, &v, sizeof v);
            return true;
        }
        if (v <= -2147483649.0 || v >= 2147483648.0) return false;
        int32_t i = (int32_t)v;
        memcpy(field, &i, sizeof i);
        return true;
    }
    return false;
}

int sim_link_choose(const char *kind, const char *const *params, int nparams, char *err,
                    size_t errlen, double baud)
{
    lcfg c;
    if (kind) {
        int k = -1;
        for (int i = 0; i < 3; i++)
            if (!strcmp(kind, KIND_NAMES[i])) k = i;
        if (k < 0) {
            snprintf(err, errlen, "no link '%s' (uart, usb_cdc, telnet)", kind);
            return 0;
        }
        if (k == LINK_KIND_UART) {
            c = board_uart();
            if (baud > 0) c.baud = baud;
        } else {
            if (!g_board.present[k]) {
                snprintf(err, errlen, "the board has no %s link (machine archive controller.board.links)", kind);
                return 0;
            }
            if (baud > 0) {
                snprintf(err, errlen, "--baud is for a UART, not %s", kind);
                return 0;
            }
            c = g_board.links[k];
            c.kind = k;
        }
    } else if (baud > 0) {
        c = board_uart();
        c.baud = baud;
    } else {
        int k = g_board.link_default;
        if ((k == LINK_KIND_USB_CDC || k == LINK_KIND_TELNET) && g_board.present[k]) {
            c = g_board.links[k];
            c.kind = k;
        } else {
            c = board_uart();
        }
    }
    c.host_dtr = c.connect_dtr = 1;
    for (int i = 0; i < nparams; i++) {
        if (!apply_param(&c, params[i])) {
            snprintf(err, errlen, "bad --link-param '%s' (a number of the archive's link: baud, poll_us, host_in_latency_us ...)", params[i]);
            return 0;
        }
    }
    if (c.baud <= 0) c.baud = 115200;
    g_link = c;
    g_host_lines = c.host_dtr ? 3 : 0;
    return 1;
}

const lcfg *sim_link(void) { return &g_link; }

bool sim_link_packet(void) { return g_link.kind != LINK_KIND_UART; }

const char *sim_link_name(void)
{
    return g_link.kind >= 0 && g_link.kind < 3 ? KIND_NAMES[g_link.kind] : "uart";
}

void sim_link_seed(uint64_t seed) { g_jitter_state = seed ? (seed * 0x9E3779B97F4A7C15ull) | 1 : 0; }

static uint64_t jitter_draw(void)
{
    if (!g_jitter_state || !T.jitter) return 0;
    g_jitter_state ^= g_jitter_state << 13;
    g_jitter_state ^= g_jitter_state >> 7;
    g_jitter_state ^= g_jitter_state << 17;
    return (g_jitter_state >> 11) % (T.jitter + 1);
}

static size_t positive_or(int32_t v, size_t fallback) { return v > 0 ? (size_t)v : fallback; }

void sim_link_init(void)
{
    const lcfg &c = g_link;
    bool pkt = sim_link_packet();
    T.frame = pkt ? sim_us_ticks(c.frame_us) : 0;
    T.flush = sim_us_ticks(c.tx_flush_us);
    T.out_lat = sim_us_ticks(c.host_out_latency_us);
    T.in_lat = sim_us_ticks(c.host_in_latency_us);
    T.jitter = sim_us_ticks(c.jitter_us);
    T.adapter_timer = sim_us_ticks(c.adapter_timer_ms * 1000.0);
    T.poll = sim_us_ticks(c.poll_us);
    T.poll_bytes = c.poll_bytes > 0 ? c.poll_bytes : 20;
    T.packet = positive_or(c.packet, 512);
    T.rx_cap = positive_or(c.rx_capacity, 0) > T.packet ? (size_t)c.rx_capacity : T.packet;
    T.tx_cap = positive_or(c.tx_buffer, 6124);
    T.adapter_packet = positive_or(c.adapter_packet, 0);
    T.adapter_cap = T.adapter_packet ? 4096 : 0;

    L.host.clear();
    L.nl_tag.clear();
    L.chunks.clear();
    L.brx.clear();
    L.brx_tag.clear();
    L.held.clear();
    L.held_tag.clear();
    L.out.clear();
    L.flight.clear();
    L.flight_hdr.clear();
    L.pushed = L.taken = L.last_due = L.last_read = L.deadline = L.last_in_due = 0;
    L.read_once = L.send_pending = L.slot_pending = L.out_pending = 0;
    L.dev_lines = g_host_lines;
    L.dev_lines_at = sim.now;
    L.dev_lines_boot = 1;
}

void sim_link_power_off(void)
{
    L.held.clear();
    L.held_tag.clear();
    if (!sim_link_packet()) return;
    L.brx.clear();
    L.brx_tag.clear();
    L.out.clear();
}

// ---- shared helpers ----------------------------------------------------------------------------

static uint64_t frame_up(uint64_t t)
{
    if (!T.frame) return t;
    return (t + T.frame - 1) / T.frame * T.frame;
}

static uint64_t frame_after(uint64_t t)
{
    if (!T.frame) return t + 1;
    return (t / T.frame + 1) * T.frame;
}

static bool is_line_end(uint8_t b) { return b == '\r' || b == '\n'; }

// The first chunk that still holds bytes for the board, or null.
static chunk *first_chunk(void)
{
    while (L.chunks.n && L.chunks.front().end <= L.taken) L.chunks.pop();
    return L.chunks.n ? &L.chunks.front() : nullptr;
}

// Takes the next host byte with its line-end tag.
static uint8_t take_host_byte(int32_t *tag)
{
    uint8_t b = L.host.pop();
    L.taken++;
    *tag = is_line_end(b) && L.nl_tag.n ? L.nl_tag.pop() : 0;
    return b;
}

// A byte for the firmware. While its ring is full, or bytes wait before this one, the byte is
// offered ahead of its turn: the firmware picks real-time bytes out of the stream as they
// arrive, so those pass; the others wait in order.
static void offer(uint8_t b, int32_t tag)
{
    if (!L.held.n && g_fw.rx_free() > 0) {
        g_fw.rx_put(b, tag);
        return;
    }
    int taken = g_fw.rx_ahead(b, L.held.n == 0);
    if (taken == 2) {
        L.held.clear();   // a reset: the controller flushes what it has read
        L.held_tag.clear();
    }
    if (taken) return;
    L.held.push(b);
    L.held_tag.push(tag);
}

// The waiting bytes into the firmware's ring, as far as it has room.
static void drain_held(void)
{
    while (L.held.n && g_fw.rx_free() > 0) {
        uint8_t b = L.held.pop();
        g_fw.rx_put(b, L.held_tag.pop());
    }
}

static void to_sink(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (g_sink) g_sink(bytes[i]);
}

// ---- board to host: packets in flight ----------------------------------------------------------

static void pkt_in(uint64_t)
{
    if (!L.flight_hdr.n) return;
    packet_hdr h = L.flight_hdr.pop();
    for (uint32_t i = 0; i < h.len; i++) {
        uint8_t b = L.flight.pop();
        if (g_sink) g_sink(b);
    }
}

// Sends the first n bytes of the output buffer as one packet.
static void in_enqueue(size_t n)
{
    uint64_t due = sim.now + T.in_lat + jitter_draw();
    if (due < L.last_in_due) due = L.last_in_due;
    L.last_in_due = due;
    L.flight_hdr.push(packet_hdr{due, (uint32_t)n});
    for (size_t i = 0; i < n; i++) L.flight.push(L.out.pop());
    sim_schedule(due, pkt_in, 0);
}

// ---- sender side -------------------------------------------------------------------------------

static void pkt_out(uint64_t);

size_t sim_rx_pending(void) { return L.host.n + L.brx.n + L.held.n; }

size_t sim_rx_room(void)
{
    size_t waiting = sim_rx_pending();
    return waiting >= SIM_RX_LIMIT ? 0 : SIM_RX_LIMIT - waiting;
}

// The tag goes to the first byte of the text's last run of line ends, and to the byte after it
// when the two make a CR LF or LF CR pair.
static void tag_line_ends(const uint8_t *p, size_t count, int32_t tag)
{
    size_t last = count, first = count;
    for (size_t i = count; i-- > 0;) {
        if (is_line_end(p[i])) {
            last = i;
            break;
        }
    }
    if (last < count) {
        first = last;
        while (first > 0 && is_line_end(p[first - 1])) first--;
    }
    for (size_t i = 0; i < count; i++) {
        if (!is_line_end(p[i])) continue;
        bool tagged = i == first || (i == first + 1 && p[i] != p[first]);
        L.nl_tag.push(tagged ? tag : 0);
    }
}

size_t sim_rx_push_tagged(const void *bytes, size_t count, int32_t tag)
{
    if (!count) return 0;
    if (sim_rx_pending() && count > sim_rx_room()) return 0;
    const uint8_t *p = (const uint8_t *)bytes;
    L.host.reserve(L.host.n + count < 4096 ? 4096 : L.host.n + count);
    tag_line_ends(p, count, tag);
    rec_rx(p, count);
    for (size_t i = 0; i < count; i++) L.host.push(p[i]);
    L.pushed += count;

    uint64_t due = sim.now + T.out_lat + jitter_draw();
    if (due < L.last_due) due = L.last_due;
    L.last_due = due;
    L.chunks.push(chunk{L.pushed, due});

    if (sim_link_packet() && !L.out_pending) {
        L.out_pending = 1;
        sim_schedule_input(frame_up(first_chunk()->due), pkt_out, 0);
    }
    uart_kick();
    return count;
}

size_t sim_rx_push(const void *bytes, size_t count) { return sim_rx_push_tagged(bytes, count, 0); }

// Bytes at the end of a queue after its last line end, and whether it holds one.
static size_t unfinished(fifo<uint8_t> &q, bool *ended)
{
    size_t k = 0;
    while (k < q.n && !is_line_end(q.at(q.n - 1 - k))) k++;
    *ended = k < q.n;
    return k;
}

void sim_rx_cut(void)
{
    bool ended;
    size_t k = unfinished(L.host, &ended);
    L.host.drop_back(k);
    L.pushed -= k;
    for (size_t i = 0; i < L.chunks.n; i++)
        if (L.chunks.at(i).end > L.pushed) L.chunks.at(i).end = L.pushed;
    if (ended) return;
    k = unfinished(L.brx, &ended);
    L.brx.drop_back(k);
    L.brx_tag.drop_back(k);
    if (ended) return;
    bool had_held = L.held.n > 0;
    k = unfinished(L.held, &ended);
    L.held.drop_back(k);
    L.held_tag.drop_back(k);
    if (sim.powered && (had_held || !ended)) g_fw.rx_cut(!ended);
}

void sim_set_tx_sink(void (*sink)(uint8_t)) { g_sink = sink; }

bool sim_tx_idle(void)
{
    if (L.out.n || L.flight_hdr.n) return false;
    return sim_link_packet() || (!uart.tx_busy && !uart.tx_request);
}

uint64_t sim_link_next_out(void)
{
    uint64_t t = L.flight_hdr.n ? L.flight_hdr.front().due : UINT64_MAX;
    if (sim_link_packet() && L.out.n && L.deadline + T.in_lat < t) t = L.deadline + T.in_lat;
    return t;
}

// ---- modem lines -------------------------------------------------------------------------------

void sim_lines_set(int lines)
{
    g_host_lines = lines & 3;
    if (!sim.powered) return;
    L.dev_lines = g_host_lines;
    L.dev_lines_at = sim.now;
    L.dev_lines_boot = 0;
}

void sim_lines_power_on(int lines)
{
    g_host_lines = lines & 3;
    L.dev_lines = g_host_lines;
    L.dev_lines_at = sim.now;
    L.dev_lines_boot = 1;
}

int sim_lines(void) { return g_host_lines; }

int sim_line_state(uint64_t *at, bool *at_power_on)
{
    if (at) *at = L.dev_lines_at;
    if (at_power_on) *at_power_on = L.dev_lines_boot;
    return L.dev_lines;
}

// ---- UART --------------------------------------------------------------------------------------

static void adapter_send_all(void)
{
    if (L.out.n) in_enqueue(L.out.n);
}

static void adapter_timeout(uint64_t)
{
    L.send_pending = 0;
    if (!L.out.n) return;
    if (sim.now >= L.deadline) {
        adapter_send_all();
        return;
    }
    L.send_pending = 1;
    sim_schedule(L.deadline, adapter_timeout, 0);
}

// A character the UART finished sending.
static void uart_sent(uint8_t byte)
{
    if (!T.adapter_packet) {
        to_sink(&byte, 1);
        return;
    }
    if (L.out.n >= T.adapter_cap) return;
    if (!L.out.n) L.deadline = sim.now + T.adapter_timer;
    L.out.push(byte);
    if (L.out.n >= T.adapter_packet) {
        in_enqueue(T.adapter_packet);
        L.deadline = sim.now + T.adapter_timer;
    }
    if (L.out.n && !L.send_pending) {
        L.send_pending = 1;
        sim_schedule(L.deadline, adapter_timeout, 0);
    }
}

static bool host_byte_due(void)
{
    chunk *c = first_chunk();
    return c && c->due <= sim.now;
}

static void uart_slot(uint64_t)
{
    L.slot_pending = 0;
    if (sim.powered) {
        if (uart.tx_busy) {
            uart.tx_busy = 0;
            uart_sent(uart.tx_byte);
        }
        if (uart.tx_request) {
            uart.tx_irq_pending = 1;
            mcu_raise_irq(MCU_IRQ_UART);
        }
        if (host_byte_due() && uart.rx_enabled && !uart.rx_full) {
            uart.rx_byte = take_host_byte(&sim_uart_rx_tag);
            uart.rx_full = 1;
            mcu_raise_irq(MCU_IRQ_UART);
        }
    } else if (host_byte_due()) {
        int32_t lost;
        take_host_byte(&lost);
    }
    uart_kick();
}

void uart_isr(int)
{
    if (uart.tx_irq_pending) {
        uint8_t b;
        if (!g_fw.tx_take(&b)) {
            uart.tx_request = 0;
        } else {
            uart.tx_byte = b;
            uart.tx_irq_pending = 0;
            uart.tx_busy = 1;
            if (!g_fw.tx_pending()) uart.tx_request = 0;
        }
    }
    if (uart.rx_full) {
        offer(uart.rx_byte, sim_uart_rx_tag);
        uart.rx_full = 0;
    }
}

static void uart_kick_slot(void)
{
    if (L.slot_pending) return;
    uint64_t at;
    if ((sim.powered && (uart.tx_busy || uart.tx_request)) || host_byte_due()) {
        at = sim.now + sim.char_ticks;
    } else if (chunk *c = first_chunk()) {
        at = c->due + sim.char_ticks;
        if (at < sim.now + sim.char_ticks) at = sim.now + sim.char_ticks;
    } else {
        return;
    }
    L.slot_pending = 1;
    sim_schedule(at, uart_slot, 0);
}

// ---- packet links ------------------------------------------------------------------------------

static void pkt_out(uint64_t)
{
    L.out_pending = 0;
    if (!sim.powered) {
        L.host.clear();
        L.nl_tag.clear();
        L.chunks.clear();
        L.taken = L.pushed;
        return;
    }
    for (chunk *c = first_chunk(); c && c->due <= sim.now; c = first_chunk()) {
        while (L.taken < c->end && T.rx_cap - L.brx.n >= T.packet) {
            uint64_t n = c->end - L.taken;
            if (n > T.packet) n = T.packet;
            for (uint64_t i = 0; i < n; i++) {
                int32_t tag;
                L.brx.push(take_host_byte(&tag));
                L.brx_tag.push(tag);
            }
        }
        if (L.taken < c->end) break;   // the ring is full; the next read goes on
    }
    chunk *c = first_chunk();
    if (c && T.rx_cap - L.brx.n >= T.packet) {
        uint64_t at = c->due > sim.now ? c->due : sim.now + 1;
        L.out_pending = 1;
        sim_schedule_input(frame_up(at), pkt_out, 0);
    }
}

// A read makes room in the board's ring: what still waits on the host side moves on.
static void read_on(void)
{
    if (!L.out_pending && first_chunk()) {
        L.out_pending = 1;
        sim_schedule_input(frame_after(sim.now), pkt_out, 0);
    }
}

int sim_pkt_read(uint8_t *buf, int size, int32_t *tags)
{
    int n = 0;
    while (n < size && L.brx.n) {
        buf[n] = L.brx.pop();
        int32_t t = L.brx_tag.pop();
        if (tags) tags[n] = t;
        n++;
    }
    read_on();
    return n;
}

// Up to n bytes of the board's ring offered to the firmware; apart from link_in's every-turn
// checks, so that those need no stack of their own.
[[gnu::noinline]] static void read_into_firmware(int n)
{
    while (n > 0) {
        uint8_t buf[64];
        int32_t tags[64];
        int got = sim_pkt_read(buf, n < 64 ? n : 64, tags);
        if (!got) break;
        for (int i = 0; i < got; i++) offer(buf[i], tags[i]);
        n -= got;
    }
}

void link_in(void)
{
    if (!sim_link_packet()) return drain_held();   // the UART's interrupt offers its bytes
    if (L.read_once && sim.now - L.last_read < T.poll) return;
    if (L.held.n) drain_held();
    int n = T.poll_bytes;
    int room = g_fw.rx_free();
    if (room <= 0 || L.held.n) {
        if (!L.brx.n) return;   // a full ring reads on only to pick out real-time bytes
    } else if (room < n) {
        n = room;
    }
    L.read_once = 1;
    L.last_read = sim.now;
    if (n > 0 && !L.brx.n) {   // most polls find nothing new
        if (!L.out_pending) read_on();
        return;
    }
    read_into_firmware(n);
}

int sim_pkt_write(uint8_t byte)
{
    if (L.out.n >= T.tx_cap) return 0;
    if (!L.out.n) L.deadline = sim.now + T.flush;
    L.out.push(byte);
    return 1;
}

int sim_pkt_tx_room(void) { return (int)(T.tx_cap - L.out.n); }

int sim_pkt_tx_count(void) { return (int)L.out.n; }

static void pkt_send(uint64_t)
{
    L.send_pending = 0;
    if (!sim.powered || !L.out.n) return;
    if (L.out.n < T.packet && sim.now < L.deadline) {
        L.send_pending = 1;
        sim_schedule(frame_up(L.deadline), pkt_send, 0);
        return;
    }
    in_enqueue(L.out.n < T.packet ? L.out.n : T.packet);
    if (L.out.n) {
        L.deadline = sim.now + T.flush;
        L.send_pending = 1;
        sim_schedule(frame_after(sim.now), pkt_send, 0);
    }
}

static void pkt_kick_send(void)
{
    if (!sim.powered || !L.out.n || L.send_pending) return;
    uint64_t at = L.out.n >= T.packet ? sim.now + 1 : L.deadline;
    L.send_pending = 1;
    sim_schedule(frame_up(at), pkt_send, 0);
}

void uart_kick(void)
{
    if (sim_link_packet()) pkt_kick_send();
    else uart_kick_slot();
}
