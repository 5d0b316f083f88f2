// Handwheel UART. As on the RS-485 bus, the byte on the wire stays at the ring's tail until its
// character time is over; a byte sent at another baud than the UART's is garbled.
#include "sim/mpg_uart.h"

#include "sim/fw_ram.h"
#include "sim/sim.h"

enum { MPG_RING = 256 };
static const uint32_t MPG_DEFAULT_BAUD = 115200;

static FW_BSS struct {
    uint32_t baud;
    void (*rx)(uint8_t byte);
    uint8_t tx[MPG_RING];
    uint16_t head, tail;
    uint8_t shifting;
    mpg_uart_counts_t n;
} U;

static void (*g_to_device)(uint8_t byte);   // outside the firmware's RAM, like the cable

void mpg_uart_attach(void (*to_device)(uint8_t byte)) { g_to_device = to_device; }

static void mpg_tx_next(uint64_t arg);

static void mpg_start_char(void)
{
    U.shifting = 1;
    sim_schedule(sim.now + mpg_uart_char_ticks(U.baud), mpg_tx_next, sim.power_offs);
}

static void mpg_tx_next(uint64_t arg)
{
    if ((uint32_t)arg != sim.power_offs) return;
    U.n.tx++;
    U.shifting = 0;
    uint8_t byte = U.tx[U.tail];
    U.tail = (uint16_t)((U.tail + 1) % MPG_RING);
    if (g_to_device) g_to_device(byte);
    if (!U.shifting && mpg_uart_tx_count() > 0) mpg_start_char();
}

void mpg_uart_reset(void)
{
    U.baud = MPG_DEFAULT_BAUD;
    U.rx = nullptr;
    U.head = U.tail = 0;
    U.shifting = 0;
}

void mpg_uart_set_baud(uint32_t baud) { U.baud = baud ? baud : MPG_DEFAULT_BAUD; }
uint32_t mpg_uart_baud(void) { return U.baud; }
void mpg_uart_set_rx(void (*hook)(uint8_t byte)) { U.rx = hook; }

int mpg_uart_putc(uint8_t byte)
{
    if (mpg_uart_tx_free() == 0) return 0;
    U.tx[U.head] = byte;
    U.head = (uint16_t)((U.head + 1) % MPG_RING);
    if (!U.shifting) mpg_start_char();
    return 1;
}

int mpg_uart_tx_count(void) { return (U.head - U.tail + MPG_RING) % MPG_RING; }
int mpg_uart_tx_free(void) { return MPG_RING - 1 - mpg_uart_tx_count(); }

void mpg_uart_tx_flush(void)
{
    U.head = U.shifting ? (uint16_t)((U.tail + 1) % MPG_RING) : U.tail;
}

uint32_t mpg_uart_char_ticks(uint32_t baud)
{
    if (!baud) baud = MPG_DEFAULT_BAUD;
    return (uint32_t)((baud / 2 + 10 * SIM_HZ) / baud);   // 10 bits a character
}

const mpg_uart_counts_t *mpg_uart_counts(void) { return &U.n; }

void mpg_uart_from_device(uint8_t byte, uint32_t baud)
{
    if (baud != U.baud) {
        U.n.garbled++;
    } else if (U.rx) {
        U.n.rx++;
        U.rx(byte);
    } else {
        U.n.lost++;
    }
}
