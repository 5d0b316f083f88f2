// The microcontroller model. The scheduler asks how many ticks can pass before anything fires,
// lets the counters skip them, and clocks only the tick on which something fires.
#include "sim/mcu.h"

#include <cstring>

#include "sim/rec.h"

mcu_chip chip;
mcu_timer timer[MCU_TIMERS];
mcu_timer systick_timer;
mcu_gpio gpio[MCU_PORTS];
mcu_uart uart;
int32_t sim_uart_rx_tag;

static void no_handler(int) {}

static bool port_ok(int port) { return port >= 0 && port < MCU_PORTS; }

void mcu_reset(void)
{
    // Interrupts stay off while the state is cleared and are turned on only at the end.
    chip.irq_enabled = 0;
    // After reset every slot holds a callable no-op handler.
    for (auto &h : chip.irq) h = no_handler;
    memset(&uart, 0, sizeof uart);
    memset(gpio, 0, sizeof gpio);
    memset(timer, 0, sizeof timer);
    memset(&systick_timer, 0, sizeof systick_timer);
    rec_gpio_reset();
    chip.timer_mask = 0;
    chip.pin_pending = 0;
    chip.running = 1;
    chip.irq_enabled = 1;
}

void mcu_register_irq_handler(mcu_irq_fn handler, int slot)
{
    // A null handler installs the no-op; out-of-range slots are ignored.
    if (slot >= 0 && slot < MCU_IRQS) chip.irq[slot] = handler ? handler : no_handler;
}

static void call(int slot)
{
    if (chip.irq[slot]) chip.irq[slot](slot);
}

void mcu_raise_irq(int slot)
{
    // The handler runs at once; a raise while halted or disabled is dropped, not queued.
    if (slot >= 0 && slot < MCU_IRQS && chip.running && chip.irq_enabled) call(slot);
}

void mcu_enable_interrupts(void) { chip.irq_enabled = 1; }

void mcu_disable_interrupts(void) { chip.irq_enabled = 0; }

void mcu_timer_enable(int t, bool on)
{
    if (t < 0 || t >= MCU_TIMERS) return;
    timer[t].enabled = on;
    // timer_mask mirrors the enabled timers, so the clock and scheduler skip the timer loop while
    // it is zero.
    if (on) chip.timer_mask |= 1u << t;
    else chip.timer_mask &= ~(1u << t);
}

// One count of a timer; true when it expired. A count of 0 is reloaded without expiring.
static bool count_down(mcu_timer &t)
{
    if (t.count == 0) {
        t.count = t.reload;
        return false;
    }
    // With reload 3 and count 3, the third call expires and reloads 3.
    if (--t.count) return false;
    t.count = t.reload;
    return true;
}

// A prescaled timer counts only when its prescale count has run down.
static bool prescaled(mcu_timer &t)
{
    // Prescale 0 counts every tick; with prescale 4 and prescale_count 4, the fourth call lets the
    // timer count and reloads 4.
    if (!t.prescale) return true;
    if (t.prescale_count > 0) t.prescale_count--;
    if (t.prescale_count > 0) return false;
    t.prescale_count = t.prescale;
    return true;
}

bool mcu_master_clock(void)
{
    if (!chip.running) return false;
    bool ran = false;
    if (chip.timer_mask) {
        for (int i = 0; i < MCU_TIMERS; i++) {
            mcu_timer &t = timer[i];
            if (!t.enabled || !prescaled(t) || !count_down(t)) continue;
            // An expiry while interrupts are off still reloads the timer but calls no handler.
            if (t.irq_enabled && chip.irq_enabled) {
                call(MCU_IRQ_TIMER0 + i);
                ran = true;
            }
        }
    }
    if (chip.pin_pending) {
        chip.pin_pending = 0;   // pin interrupts are not gated by the global enable
        for (int p = 0; p < MCU_PORTS; p++) {
            // Only ports with a pending edge whose interrupt is enabled are called; their pending
            // bits are not cleared here.
            if (!(gpio[p].pending & gpio[p].irq_enable)) continue;
            call(MCU_IRQ_PORT0 + p);
            ran = true;
        }
    }
    if (systick_timer.enabled && count_down(systick_timer) && systick_timer.irq_enabled &&
        chip.irq_enabled) {
        call(MCU_IRQ_SYSTICK);
        ran = true;
    }
    return ran;
}

// Ticks that pass before the timer next expires or reloads; n when it never does.
static uint32_t quiet_ticks(const mcu_timer &t, uint32_t n)
{
    // Count 5 expires on the fifth tick, so 4 ticks pass quietly; count 0 with a reload changes on
    // the next tick, giving 0; with neither, nothing ever happens, giving n.
    if (t.prescale) return t.prescale_count == 0 ? 0 : t.prescale_count - 1;
    if (t.count > 0) return t.count - 1;
    return t.reload ? 0 : n;
}

uint32_t mcu_ticks_to_event(uint32_t n)
{
    if (!chip.running || n == 0) return n;
    // A deliverable pin interrupt means the very next tick must be clocked.
    if (chip.pin_pending) {
        for (auto &g : gpio)
            if (g.pending & g.irq_enable) return 0;
    }
    uint32_t k = n;
    if (chip.timer_mask) {
        for (auto &t : timer)
            if (t.enabled && quiet_ticks(t, n) < k) k = quiet_ticks(t, n);
    }
    if (systick_timer.enabled && quiet_ticks(systick_timer, n) < k) k = quiet_ticks(systick_timer, n);
    return k;
}

static void skip(mcu_timer &t, uint32_t n)
{
    uint32_t &c = t.prescale ? t.prescale_count : t.count;
    // A counter is reduced only while it stays above zero, leaving the event tick itself to
    // mcu_master_clock.
    if (c > n) c -= n;
}

void mcu_skip_ticks(uint32_t n)
{
    if (!chip.running) return;
    if (chip.timer_mask) {
        for (auto &t : timer)
            if (t.enabled) skip(t, n);
    }
    if (systick_timer.enabled) skip(systick_timer, n);
}

uint32_t mcu_skip_quiet_all(uint32_t n)
{
    // Active timers, pending pins or a halted chip take the general path; while halted it returns
    // n and skips nothing.
    if (chip.timer_mask || chip.pin_pending || !chip.running) {
        uint32_t k = mcu_ticks_to_event(n);
        mcu_skip_ticks(k);
        return k;
    }
    // Mostly only the system tick counts.
    if (!systick_timer.enabled) return n;
    uint32_t q = quiet_ticks(systick_timer, n);
    uint32_t k = q < n ? q : n;
    skip(systick_timer, k);
    return k;
}

static void set_level(int port, uint16_t level)
{
    uint16_t old = gpio[port].level;
    // Unchanged levels are neither stored nor recorded.
    if (old == level) return;
    gpio[port].level = level;
    rec_gpio(port, old, level);
}

// Sets the level directly, with no edge detection, so no pin interrupt becomes pending.
void mcu_gpio_change(int port, uint16_t level) { set_level(port, level); }

void mcu_gpio_in(int port, uint16_t value, uint16_t mask)
{
    if (!port_ok(port)) return;
    mcu_gpio &g = gpio[port];
    uint16_t changed = mask & (value ^ g.level);
    // Level 0x0001 with value and mask 0x0003 changes bit 1 from low to high; with rise 0x0002
    // that bit becomes pending.
    uint16_t edges = (uint16_t)((changed & ~g.level & g.rise) | (changed & g.level & g.fall));
    if (edges) {
        g.pending |= edges;
        chip.pin_pending = 1;
    }
    // Bits outside the mask keep their old level.
    set_level(port, (uint16_t)((value & mask) | (g.level & ~mask)));
}

void mcu_gpio_toggle_in(int port, uint16_t bits)
{
    if (!port_ok(port)) return;
    // Flipping through mcu_gpio_in detects edges as for any other input.
    mcu_gpio_in(port, (uint16_t)(gpio[port].level ^ bits), bits);
}
