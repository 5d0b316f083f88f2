// The microcontroller: timers, pin ports with edge interrupts, the interrupt table.
#include <gtest/gtest.h>

#include <vector>

#include "sim/mcu.h"

namespace {

// Shared by every handler; each test clears it before the step it checks.
std::vector<int> g_calls;   // interrupt numbers in the order they ran

void seen(int irq) { g_calls.push_back(irq); }

// irq minus MCU_IRQ_PORT0 gives the port, and its pending latch is cleared so the same edge is not
// served again on the next tick.
void pin_seen(int irq)
{
    g_calls.push_back(irq);
    gpio[irq - MCU_IRQ_PORT0].pending = 0;
}

// Clocks tick by tick and returns the ticks (from 1) on which a handler ran.
std::vector<uint64_t> clock_each(uint64_t ticks)
{
    std::vector<uint64_t> fired;
    for (uint64_t t = 1; t <= ticks; t++)
        if (mcu_master_clock()) fired.push_back(t);
    return fired;
}

// The same ticks reached by skipping every quiet stretch; `fused`: in one call, as the
// scheduler does.
std::vector<uint64_t> clock_skipping(uint64_t ticks, bool fused = false)
{
    std::vector<uint64_t> fired;
    uint64_t t = 0;
    while (t < ticks) {
        // mcu_ticks_to_event(d) gives the quiet ticks before the next event, or d when none comes
        // within d (the pin test sees 100 asked, 100 returned), so k >= d means the rest is quiet
        // and is skipped whole.
        uint64_t d = ticks - t;
        uint32_t k = fused ? mcu_skip_quiet((uint32_t)d) : mcu_ticks_to_event((uint32_t)d);
        if (k >= d) {
            if (!fused) mcu_skip_ticks((uint32_t)d);
            break;
        }
        // Skipping k quiet ticks and then clocking one more lands on the event tick, hence t += k
        // + 1; in fused mode mcu_skip_quiet has already done the skipping.
        if (!fused) mcu_skip_ticks(k);
        t += k + 1;
        if (mcu_master_clock()) fired.push_back(t);
    }
    return fired;
}

void start_timers(void)
{
    mcu_reset();
    // Every slot gets a handler, so any interrupt shows up as a fired tick.
    for (int i = 0; i < MCU_IRQS; i++) mcu_register_irq_handler(seen, i);
    systick_timer.reload = 24000;
    systick_timer.irq_enabled = systick_timer.enabled = 1;
    // One tick to load, then 3 × 5 = 15 ticks per expiry: timer 1 fires at 16, 31 and so on.
    timer[1].reload = 5;
    timer[1].prescale = 3;
    timer[1].irq_enabled = 1;
    mcu_timer_enable(1, true);
}

TEST(Mcu, SystickFirst24001TicksAfterEnableThenEvery24000)
{
    mcu_reset();
    mcu_register_irq_handler(seen, MCU_IRQ_SYSTICK);
    systick_timer.reload = 24000;
    systick_timer.irq_enabled = systick_timer.enabled = 1;
    // One tick loads the reload, then 24,000 ticks run it down: 1 + 24000 = 24001, then 48001 and
    // 72001.
    EXPECT_EQ(clock_each(72001), (std::vector<uint64_t>{24001, 48001, 72001}));
}

TEST(Mcu, SkippingQuietTicksFiresOnTheSameTicksAsClockingEach)
{
    start_timers();
    std::vector<uint64_t> each = clock_each(50000);
    start_timers();
    std::vector<uint64_t> skipping = clock_skipping(50000);
    EXPECT_EQ(each, skipping);
    // The prescaled timer: a tick to load, then every 3 × 5 ticks.
    ASSERT_GE(each.size(), 2u);
    EXPECT_EQ(each[0], 16u);
    EXPECT_EQ(each[1], 31u);
}

TEST(Mcu, SkippingInOneCallFiresOnTheSameTicks)
{
    // The second set-up runs systick alone, leaving long quiet stretches with no other timer
    // between its expiries.
    void (*set_ups[])(void) = {start_timers, [] {
                                   mcu_reset();
                                   mcu_register_irq_handler(seen, MCU_IRQ_SYSTICK);
                                   systick_timer.reload = 24000;
                                   systick_timer.irq_enabled = systick_timer.enabled = 1;
                               }};
    for (auto set_up : set_ups) {
        set_up();
        std::vector<uint64_t> each = clock_each(50000);
        // The count after clocking each is recorded, so the fused skip must also leave systick at
        // the same count, not only fire on the same ticks.
        uint32_t count = systick_timer.count;
        set_up();
        EXPECT_EQ(clock_skipping(50000, true), each);
        EXPECT_EQ(systick_timer.count, count);
    }
}

TEST(Mcu, InterruptTable)
{
    struct Case {
        const char *what;
        bool global_on;
        int raise;
        std::vector<int> calls;
    } cases[] = {
        {"raised with interrupts on", true, MCU_IRQ_UART, {MCU_IRQ_UART}},
        {"raised with interrupts off is lost", false, MCU_IRQ_UART, {}},
        {"an empty slot does nothing", true, MCU_IRQ_TIMER0, {}},
    };
    for (auto &c : cases) {
        mcu_reset();
        mcu_register_irq_handler(seen, MCU_IRQ_UART);
        // The raise happens before interrupts are turned on again, so a lost raise shows as no
        // call even though the tick runs with interrupts on.
        if (!c.global_on) mcu_disable_interrupts();
        g_calls.clear();
        mcu_raise_irq(c.raise);
        mcu_enable_interrupts();
        mcu_master_clock();
        EXPECT_EQ(g_calls, c.calls) << c.what;
    }
}

TEST(Mcu, TimerExpiryWhileInterruptsAreOffIsNotCaughtUp)
{
    mcu_reset();
    mcu_register_irq_handler(seen, MCU_IRQ_TIMER0);
    timer[0].reload = 4;
    timer[0].irq_enabled = 1;
    mcu_timer_enable(0, true);
    mcu_disable_interrupts();
    g_calls.clear();
    // 1 tick to load + 4 = expiry at tick 5; count is back at the reload 4 and the expiry is
    // dropped.
    EXPECT_TRUE(clock_each(5).empty());   // expired at tick 5, reloaded, nothing called
    EXPECT_EQ(timer[0].count, 4u);
    mcu_enable_interrupts();
    // After enabling, the next expiry comes 4 ticks on; the one missed with interrupts off is not
    // run again, so g_calls holds a single call.
    EXPECT_EQ(clock_each(4), (std::vector<uint64_t>{4}));
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST(Mcu, PinEdges)
{
    struct Case {
        const char *what;
        uint16_t rise, fall, start, drive;
        bool global_on;
        uint16_t pending;
        bool served;
    } cases[] = {
        {"rising edge enabled", 0x1, 0, 0x0, 0x1, true, 0x1, true},
        {"falling edge enabled", 0, 0x2, 0x2, 0x0, true, 0x2, true},
        {"edge enables off: level only", 0, 0, 0x0, 0x3, true, 0, false},
        {"same level: nothing latched", 0x1, 0x1, 0x1, 0x1, true, 0, false},
        {"served with interrupts off", 0x1, 0, 0x0, 0x1, false, 0x1, true},
    };
    for (auto &c : cases) {
        mcu_reset();
        mcu_register_irq_handler(pin_seen, MCU_IRQ_PORT0 + 3);
        gpio[3].level = c.start;
        gpio[3].irq_enable = 0xFFFF;
        gpio[3].rise = c.rise;
        gpio[3].fall = c.fall;
        if (!c.global_on) mcu_disable_interrupts();
        g_calls.clear();
        // Bits 0 and 1 are driven to drive; a change latches into pending only where rise or fall
        // allows that direction.
        mcu_gpio_in(3, c.drive, 0x3);
        EXPECT_EQ(mcu_gpio_get(3, 0xFFFF), c.drive) << c.what;
        EXPECT_EQ(gpio[3].pending, c.pending) << c.what;
        // A latched pin counts as an event now (0 ticks), otherwise all 100 ticks are quiet; the
        // last case shows a latched pin served even with interrupts disabled.
        EXPECT_EQ(mcu_ticks_to_event(100), c.served ? 0u : 100u) << c.what;
        EXPECT_EQ(mcu_master_clock(), c.served) << c.what;
        EXPECT_EQ(g_calls.size(), c.served ? 1u : 0u) << c.what;
    }
}

TEST(Mcu, ToggleLatchesTheBitsItInverts)
{
    mcu_reset();
    gpio[0].irq_enable = gpio[0].rise = gpio[0].fall = 0xFFFF;
    gpio[0].level = 0x5;
    // 0x5 ^ 0x3 = 0x6: bit 0 falls and bit 1 rises, and with both edge masks on, both latch,
    // giving pending 0x3.
    mcu_gpio_toggle_in(0, 0x3);
    EXPECT_EQ(gpio[0].level, 0x6);
    EXPECT_EQ(gpio[0].pending, 0x3);
    mcu_gpio_set(9, 0x7, 0x5);
    EXPECT_EQ(mcu_gpio_get(9, 0xFFFF), 0x5);
    // Port 12 is out of range: the write has no effect and reading it gives 0.
    mcu_gpio_in(12, 1, 1);   // no such port: ignored
    EXPECT_EQ(mcu_gpio_get(12, 0xFFFF), 0);
}

}  // namespace
