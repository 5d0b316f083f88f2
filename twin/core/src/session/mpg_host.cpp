// Handwheel host. The byte at the out ring's tail is on the wire until its character time is
// over; only then does the controller's UART see it.
#include "session/mpg_host.h"

#include "session/pendant.h"
#include "sim/mpg_uart.h"
#include "sim/sim.h"

static const uint32_t DEFAULT_BAUD = 115200;

// A circular byte buffer: put writes at head and get reads at tail, and head equal to tail means
// empty. One slot therefore stays unused to tell full from empty, so count tops out at
// MPG_HOST_RING - 1. Neither put nor get checks its own limit; callers test full() or count()
// first.
struct ring {
    uint8_t b[MPG_HOST_RING];
    size_t head, tail;
    size_t count() const { return (head + MPG_HOST_RING - tail) % MPG_HOST_RING; }
    bool full() const { return count() == MPG_HOST_RING - 1; }
    void put(uint8_t x) { b[head] = x; head = (head + 1) % MPG_HOST_RING; }
    uint8_t get() { uint8_t x = b[tail]; tail = (tail + 1) % MPG_HOST_RING; return x; }
};

static struct {
    ring out, in;
    bool sending;
    uint32_t gen;        // a reset makes a send already scheduled lapse
    uint32_t dev_baud;
    void (*sink)(uint8_t byte);
} H = {{}, {}, false, 0, DEFAULT_BAUD, nullptr};

static void mpg_send_next(uint64_t gen);

static void next_char(void)
{
    // The current gen travels with the event. After mpg_host_reset bumps H.gen, an event already
    // scheduled no longer matches and ends the chain.
    sim_schedule(sim.now + mpg_uart_char_ticks(H.dev_baud), mpg_send_next, H.gen);
}

static void mpg_send_next(uint64_t gen)
{
    if ((uint32_t)gen != H.gen || !H.out.count()) return;
    // The tail byte leaves the ring only now, once its character time has passed. Until then
    // mpg_host_pending still counts it.
    mpg_uart_from_device(H.out.get(), H.dev_baud);
    // Each byte schedules the next, so bytes go one character time apart. Clearing sending when
    // the ring is empty lets the next mpg_host_send start a new chain.
    if (H.out.count()) next_char();
    else H.sending = false;
}

void mpg_host_reset(void)
{
    H.out.head = H.out.tail = H.in.head = H.in.tail = 0;
    H.sending = false;
    H.gen++;
    H.dev_baud = DEFAULT_BAUD;
}

void mpg_host_set_baud(uint32_t baud) { H.dev_baud = baud ? baud : DEFAULT_BAUD; }
uint32_t mpg_host_baud(void) { return H.dev_baud; }
void mpg_host_sink(void (*sink)(uint8_t byte)) { H.sink = sink; }

size_t mpg_host_send(const uint8_t *bytes, size_t count)
{
    size_t n = 0;
    while (n < count && !H.out.full()) H.out.put(bytes[n++]);
    // A chain is started only when idle. A second chain would send bytes twice as fast.
    if (n && !H.sending) {
        H.sending = true;
        next_char();
    }
    return n;
}

size_t mpg_host_pending(void) { return H.out.count(); }

size_t mpg_host_take(uint8_t *buf, size_t size)
{
    size_t n = 0;
    while (n < size && H.in.count()) buf[n++] = H.in.get();
    return n;
}

void mpg_host_from_controller(uint8_t byte)
{
    // When the in ring is full, the byte is lost only to the outside client. The pendant and the
    // sink still get it.
    if (!H.in.full()) H.in.put(byte);
    pendant_from_controller(byte);
    if (H.sink) H.sink(byte);
}
