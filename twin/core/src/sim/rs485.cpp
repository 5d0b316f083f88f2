// RS-485 bus. A character is on the wire for its character time; the byte on the wire stays at
// the ring's tail until it is done, so flushing never cuts a character short. Bytes the drive
// sends with other line settings are garbled, bytes it sends while the controller drives the
// bus are lost, and a broken bus carries nothing.
#include "sim/rs485.h"

#include "sim/fw_ram.h"
#include "sim/rec.h"
#include "sim/sim.h"

enum { RS485_RING = 64, REC_LINE = 3 };
static const uint32_t RS485_DEFAULT_BAUD = 19200;

struct ring64 {
    uint8_t b[RS485_RING];
    uint16_t head, tail;
};

static FW_BSS struct {
    rs485_line_t line;
    ring64 tx, rx;
    uint8_t shifting;
    uint8_t driving;
    rs485_counts_t n;
} R;

static rs485_device g_dev;   // outside the firmware's RAM: the wiring outlives a power cycle

void rs485_attach(const rs485_device *d) { g_dev = *d; }

static bool bus_ok(void) { return !g_dev.bus_ok || g_dev.bus_ok(); }

static int ring_count(const ring64 *r) { return (r->head - r->tail + RS485_RING) % RS485_RING; }
static bool ring_full(const ring64 *r) { return ring_count(r) == RS485_RING - 1; }

static void ring_put(ring64 *r, uint8_t b)
{
    r->b[r->head] = b;
    r->head = (uint16_t)((r->head + 1) % RS485_RING);
}

static uint8_t ring_take(ring64 *r)
{
    uint8_t b = r->b[r->tail];
    r->tail = (uint16_t)((r->tail + 1) % RS485_RING);
    return b;
}

static void rs485_tx_next(uint64_t arg);

static void rs485_start_char(void)
{
    R.shifting = 1;
    sim_schedule(sim.now + rs485_char_ticks(R.line), rs485_tx_next, sim.power_offs);
}

static void rs485_tx_next(uint64_t arg)
{
    if ((uint32_t)arg != sim.power_offs) return;
    R.n.tx_bytes++;
    R.shifting = 0;
    uint8_t byte = ring_take(&R.tx);
    if (R.driving && bus_ok() && g_dev.from_bus) g_dev.from_bus(byte, R.line);
    if (!R.shifting && ring_count(&R.tx) > 0) rs485_start_char();
}

void rs485_reset(void)
{
    R.shifting = R.driving = 0;
    R.tx.head = R.tx.tail = R.rx.head = R.rx.tail = 0;
    R.line.baud = RS485_DEFAULT_BAUD;
    R.line.parity = 0;
}

void rs485_set_line(uint32_t baud, int parity)
{
    R.line.baud = baud ? baud : RS485_DEFAULT_BAUD;
    R.line.parity = parity != 0;
}

void rs485_direction(int driving)
{
    R.driving = driving != 0;
    rec_line(REC_LINE, R.driving);
}

void rs485_send(const uint8_t *bytes, int count)
{
    rs485_direction(1);
    rs485_rx_flush();
    rs485_write(bytes, count);
}

void rs485_write(const uint8_t *bytes, int count)
{
    for (int i = 0; i < count && !ring_full(&R.tx); i++) ring_put(&R.tx, bytes[i]);
    if (!R.shifting && ring_count(&R.tx) > 0) rs485_start_char();
}

bool rs485_sent(void) { return ring_count(&R.tx) == 0 && !R.shifting; }

void rs485_listen(void)
{
    rs485_tx_flush();
    rs485_direction(0);
    rs485_rx_flush();
}

int rs485_get(void) { return ring_count(&R.rx) ? ring_take(&R.rx) : -1; }
int rs485_read(void) { return rs485_get(); }
int rs485_rx_count(void) { return ring_count(&R.rx); }
int rs485_rx_free(void) { return RS485_RING - 1 - ring_count(&R.rx); }
int rs485_tx_count(void) { return ring_count(&R.tx); }

void rs485_rx_flush(void) { R.rx.tail = R.rx.head; }

// Bytes not yet started go; the one on the wire finishes its time.
void rs485_tx_flush(void)
{
    R.tx.head = R.shifting ? (uint16_t)((R.tx.tail + 1) % RS485_RING) : R.tx.tail;
}

rs485_line_t rs485_controller_line(void) { return R.line; }

uint32_t rs485_char_ticks(rs485_line_t line)
{
    uint32_t baud = line.baud ? line.baud : RS485_DEFAULT_BAUD;
    uint64_t bit_ticks = (line.parity ? 11 : 10) * SIM_HZ;   // a character's bits, at one baud
    return (uint32_t)((bit_ticks + baud / 2) / baud);
}

const rs485_counts_t *rs485_counts(void) { return &R.n; }

void rs485_from_device(uint8_t byte, rs485_line_t line)
{
    if (!bus_ok()) return;
    if (R.driving) {
        R.n.lost_half_duplex++;
        return;
    }
    if (line.baud != R.line.baud || (line.parity != 0) != (R.line.parity != 0)) {
        R.n.garbled++;
        return;
    }
    if (!ring_full(&R.rx)) ring_put(&R.rx, byte);
    R.n.rx_bytes++;
}
