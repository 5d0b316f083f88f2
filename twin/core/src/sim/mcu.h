// The controller board's microcontroller, as far as the firmware's port and the machine meet
// at it: an interrupt table with a global enable, the system tick, three general timers with
// prescalers, ten 16-bit pin ports with edge interrupts, and the host UART's registers.
// Handlers run synchronously on the caller's stack, inside mcu_master_clock or mcu_raise_irq.
#pragma once

#include <cstdint>

enum {
    MCU_IRQ_SYSTICK = 0,
    MCU_IRQ_UART = 1,
    MCU_IRQ_TIMER0 = 2,   // general timers 0-2: 2-4
    MCU_IRQ_PORT0 = 5,    // pin ports 0-9: 5-14
    MCU_IRQS = 15,
    MCU_PORTS = 10,
    MCU_TIMERS = 3,
};

typedef void (*mcu_irq_fn)(int irq);

struct mcu_chip {
    uint8_t running;
    uint8_t irq_enabled;       // gates timer, system-tick and UART interrupts
    uint8_t pin_pending;       // some port latched an edge
    uint32_t timer_mask;       // bit i while general timer i is enabled
    mcu_irq_fn irq[MCU_IRQS];
};

struct mcu_timer {
    uint8_t enabled, irq_enabled;
    uint32_t count;            // ticks (or prescaled ticks) left until expiry
    uint32_t reload;
    uint32_t prescale_count;
    uint32_t prescale;         // 0: counts every tick
};

struct mcu_gpio {
    uint16_t out_mask, level, irq_enable, pending, rise, fall;
};

struct mcu_uart {
    uint8_t rx_full, tx_irq_pending, tx_busy, rx_enabled, tx_request, rx_byte, tx_byte;
};

extern mcu_chip chip;
extern mcu_timer timer[MCU_TIMERS];
extern mcu_timer systick_timer;
extern mcu_gpio gpio[MCU_PORTS];
extern mcu_uart uart;
extern int32_t sim_uart_rx_tag;   // the line tag of the received byte

void mcu_reset(void);
void mcu_register_irq_handler(mcu_irq_fn handler, int slot);
void mcu_raise_irq(int slot);
void mcu_enable_interrupts(void);
void mcu_disable_interrupts(void);
void mcu_timer_enable(int t, bool on);
bool mcu_master_clock(void);
uint32_t mcu_ticks_to_event(uint32_t n);
void mcu_skip_ticks(uint32_t n);
uint32_t mcu_skip_quiet_all(uint32_t n);

// Skips the quiet ticks of the next n; returns how many. Inline for the scheduler, which asks
// once a stretch of time: mostly only the system tick counts, without a prescaler.
inline uint32_t mcu_skip_quiet(uint32_t n)
{
    if (chip.timer_mask || chip.pin_pending || !chip.running || systick_timer.prescale) return mcu_skip_quiet_all(n);
    if (!systick_timer.enabled) return n;
    uint32_t &c = systick_timer.count;
    uint32_t q = c > 0 ? c - 1 : systick_timer.reload ? 0 : n;
    uint32_t k = q < n ? q : n;
    if (c > k) c -= k;
    return k;
}
void mcu_gpio_change(int port, uint16_t level);   // a valid port to a new level, recorded

// Inline: the step path sets and reads its ports on every step, mostly without a change.
inline void mcu_gpio_set(int port, uint16_t value, uint16_t mask)
{
    if (port < 0 || port >= MCU_PORTS) return;
    uint16_t level = (uint16_t)((gpio[port].level & ~mask) | (value & mask));
    if (level != gpio[port].level) mcu_gpio_change(port, level);
}

inline uint16_t mcu_gpio_get(int port, uint16_t mask)
{
    return port >= 0 && port < MCU_PORTS ? (uint16_t)(gpio[port].level & mask) : 0;
}
void mcu_gpio_in(int port, uint16_t value, uint16_t mask);
void mcu_gpio_toggle_in(int port, uint16_t bits);
