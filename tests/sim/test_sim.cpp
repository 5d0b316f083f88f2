// Virtual time and the event scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.h"
#include "entry/run.h"
#include "fg_test.h"
#include "sim/fw_coro.h"
#include "sim/fw_ram.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"

namespace {

// Log of events run, each as the event's letter, "@" and the tick it ran at; every test clears it
// before it schedules anything.
std::vector<std::string> g_log;

// Event callback whose argument carries one character; 'b' run at tick 100 logs "b@100".
void note(uint64_t arg) { g_log.push_back(std::string(1, (char)arg) + "@" + std::to_string(sim.now)); }

TEST(Sim, EventOrder)
{
    // tick is when the event is due; input picks sim_schedule_input over sim_schedule; name is the
    // letter it logs.
    struct Ev { uint64_t tick; bool input; char name; };
    // Each case gives its rule, the events in the order they are scheduled, and the log expected
    // once the run reaches tick 1000. In the last case 'e' is an input at tick 200, so it runs
    // before the machine event 'c' at the same tick.
    struct Case { const char *what; std::vector<Ev> evs; std::vector<std::string> order; } cases[] = {
        {"earlier tick first", {{200, false, 'a'}, {100, false, 'b'}}, {"b@100", "a@200"}},
        {"input before machine at one tick", {{100, false, 'm'}, {100, true, 'i'}}, {"i@100", "m@100"}},
        {"machine events in scheduling order",
         {{100, false, 'x'}, {100, false, 'y'}, {100, false, 'z'}},
         {"x@100", "y@100", "z@100"}},
        {"inputs in scheduling order, all before machine events",
         {{100, false, 'm'}, {100, true, 'i'}, {100, true, 'j'}},
         {"i@100", "j@100", "m@100"}},
        {"each new earliest event put before the one that was",
         {{300, false, 'a'}, {100, false, 'b'}, {200, false, 'c'}, {50, false, 'd'}, {200, true, 'e'}},
         {"d@50", "b@100", "e@200", "c@200", "a@300"}},
    };
    for (auto &c : cases) {
        // Each case starts from a fresh twin and an empty log, so a log holds only its own case's
        // events.
        twin_reset();
        g_log.clear();
        // Both scheduling functions take a tick, a callback and a 64-bit argument, so one call
        // serves either kind.
        for (auto &e : c.evs) (e.input ? sim_schedule_input : sim_schedule)(e.tick, note, (uint64_t)e.name);
        sim_run(1000, nullptr);
        EXPECT_EQ(g_log, c.order) << c.what;
    }
}

// At tick 100 an input event schedules one input and one machine event for tick 5.
void schedule_past(uint64_t)
{
    note('b');
    // Tick 5 is already behind sim.now, which is 100, so both of these events run at tick 100.
    sim_schedule(5, note, 'd');
    sim_schedule_input(5, note, 'e');
}

TEST(Sim, PastTicksRunNowAfterTheirOwnKind)
{
    twin_reset();
    g_log.clear();
    sim_schedule(100, note, 'a');
    sim_schedule(100, note, 'c');
    sim_schedule_input(100, schedule_past, 0);
    sim_run(1000, nullptr);
    // The input runs first and logs b. The past input e comes next, ahead of all machine events.
    // Then come a and c, the machine events already waiting, and d last because it was added after
    // them.
    EXPECT_EQ(g_log, (std::vector<std::string>{"b@100", "e@100", "a@100", "c@100", "d@100"}));
    // Five callbacks ran: a, c, the input that scheduled, d and e.
    EXPECT_EQ(sim.events_run, 5u);
}

TEST(Sim, ForegroundCostCarriesItsFraction)
{
    twin_reset(1000);   // a quantum far longer than the test
    std::vector<uint64_t> turns;
    // The foreground body runs as the firmware's main loop; each sim_yield ends a turn and hands
    // control back to the scheduler.
    fg_body = [&] {
        for (int i = 0;; i++) {
            turns.push_back(sim.now);
            if (i < 2) sim_fg_cost(1.5 / 24.0);   // 1.5 ticks
            sim_yield();
        }
    };
    sim_run(3, nullptr);
    // The turn at 0 costs 1.5 ticks, so the next turn waits 1 tick and 0.5 is carried. The turn at
    // 1 owes 1.5 + 0.5 = 2 ticks, so the next turn comes at 3.
    EXPECT_EQ(turns, (std::vector<uint64_t>{0, 1, 3}));   // held back 1 tick, then 2
    // Only whole ticks are charged: 1 + 2 = 3.
    EXPECT_EQ(sim.busy_ticks, 3u);
    // The two carried halves added up to a whole tick, so nothing is left owed.
    EXPECT_EQ(sim.cost_owed, 0.0);
}

TEST(Sim, CostOutsideTheForegroundIsNotCharged)
{
    twin_reset();
    // Outside a foreground turn the call returns its argument unchanged and adds nothing to what
    // is owed.
    EXPECT_EQ(sim_fg_cost(10), 10);
    EXPECT_EQ(sim.cost_owed, 0.0);
}

std::vector<uint64_t> g_ticks;

// Systick handler that records the tick of each interrupt; it ignores its int argument.
void systick_seen(int) { g_ticks.push_back(sim.now); }

TEST(Sim, SystickFires24001TicksAfterItWasEnabledThenEveryMillisecond)
{
    twin_reset();
    g_ticks.clear();
    fg_body = [] {
        mcu_register_irq_handler(systick_seen, MCU_IRQ_SYSTICK);
        // At 24 ticks per microsecond, a reload of 24,000 ticks is one millisecond.
        systick_timer.reload = 24000;
        systick_timer.irq_enabled = 1;
        systick_timer.enabled = 1;
        for (;;) sim_yield();
    };
    // Three periods plus 100 ticks is room for three interrupts but not for a fourth at 96,001.
    sim_run(3 * 24000 + 100, nullptr);
    // The first interrupt comes one tick after a full reload counted from tick 0, and each one
    // after that comes 24,000 ticks later.
    EXPECT_EQ(g_ticks, (std::vector<uint64_t>{24001, 48001, 72001}));
    // Three interrupts were charged one tick each.
    EXPECT_EQ(sim.isr_ticks, 3u);
}

TEST(Sim, ForegroundRunsAgainAfterAnInterrupt)
{
    twin_reset(1000);
    g_ticks.clear();
    std::vector<uint64_t> turns;
    fg_body = [&] {
        mcu_register_irq_handler(systick_seen, MCU_IRQ_SYSTICK);
        systick_timer.reload = 24000;
        systick_timer.irq_enabled = systick_timer.enabled = 1;
        for (;;) {
            turns.push_back(sim.now);
            sim_yield();
        }
    };
    sim_run(24001, nullptr);
    // Quantum 24,000 ticks: turns at 0 and 24,000, then at once after the tick at 24,001.
    EXPECT_EQ(turns, (std::vector<uint64_t>{0, 24000, 24001}));
}

int g_asked;

// Done test that counts each time it is asked and never ends the run.
bool count_asks(void)
{
    g_asked++;
    return false;
}

TEST(Sim, RunToAPastTickStillGivesThePendingTurn)
{
    twin_reset();
    int turns = 0;
    fg_body = [&] {
        for (;;) {
            turns++;
            sim_yield();
        }
    };
    g_asked = 0;
    // Running to tick 0 still gives the foreground its first turn at tick 0 and asks the done test
    // once.
    sim_run(0, count_asks);
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(g_asked, 1);
    sim_run(0, count_asks);   // no time passed, so no new turn is due
    EXPECT_EQ(turns, 1);
    // The default quantum is 1,200 ticks, so the second turn falls due exactly at 1200.
    sim_run(1200, count_asks);
    EXPECT_EQ(turns, 2);
    EXPECT_EQ(g_asked, 2);
    EXPECT_EQ(sim.now, 1200u);
}

TEST(Sim, UnpoweredBoardStillAsksTheDoneTestEveryQuantum)
{
    twin_reset();   // quantum 1,200 ticks
    // Gives the firmware its one entry before power goes off.
    sim_run(0, nullptr);
    sim_mcu_power(false);
    static std::vector<uint64_t> asked;
    asked.clear();
    sim_run(12000, [] {
        asked.push_back(sim.now);
        return false;
    });
    // 12,000 ticks is ten quanta of 1,200, so the done test is asked at least ten times.
    ASSERT_GE(asked.size(), 10u);
    // With no foreground yielding, the gap between asks still stays within one quantum.
    for (size_t i = 1; i < asked.size(); i++) EXPECT_LE(asked[i] - asked[i - 1], 1200u);
    // While the board is unpowered the firmware is never entered again.
    EXPECT_EQ(fg_entries, 1);
}

// After power comes back on, this variable holds its loaded value 7 again and fw_flags holds
// zeros, as the checks below show.
FW_DATA int fw_counter = 7;
FW_BSS int fw_flags[4];

TEST(Sim, PowerOnRestartsTheFirmwareWithItsRamAsLoaded)
{
    twin_reset();
    fg_body = [] {
        fw_counter++;
        fw_flags[2] = 1;
        for (;;) sim_yield();
    };
    sim_run(10, nullptr);
    EXPECT_EQ(fw_counter, 8);
    sim_mcu_power(false);
    EXPECT_EQ(sim.power_offs, 1u);
    sim_mcu_power(false);   // no change, nothing happens
    EXPECT_EQ(sim.power_offs, 1u);
    sim_mcu_power(true);
    EXPECT_EQ(fw_counter, 7);
    EXPECT_EQ(fw_flags[2], 0);
    EXPECT_EQ(sim.cold_starts, 1u);
    // The restarted firmware runs from its start: a second entry, and the counter goes from 7 to 8
    // again.
    sim_run(sim.now + 1, nullptr);
    EXPECT_EQ(fg_entries, 2);
    EXPECT_EQ(fw_counter, 8);
    EXPECT_GT(fw_ram_size(), 2 * sizeof(int));
}

// A firmware given as a start and a pass runs without a stack of its own; its turns, their
// ticks and the time they are charged are those of a main that loops over the pass and yields.
std::vector<std::string> g_fw_log;

void fw_start(void) { g_fw_log.push_back("start@" + std::to_string(sim.now)); }

void fw_pass(void)
{
    g_fw_log.push_back(std::to_string(sim.now));
    // Every third log entry charges two ticks, so some turns come late and busy ticks add up.
    if (g_fw_log.size() % 3 == 0) sim_fg_cost(2.0 / 24.0);   // 2 ticks
}

// Runs one firmware two ways: as fg_body's looping main, or with fg_main cleared and start and
// pass hooked in directly. Both run to tick 6, cycle the power, run two ticks more, and end the
// log with the resume and busy counts, so the two logs must match in those too.
std::vector<std::string> start_and_pass_run(bool direct)
{
    // A quantum of one tick gives a turn each tick unless cost holds it back.
    twin_reset(1.0 / 24.0);   // a quantum of one tick
    g_fw_log.clear();
    fg_body = [] {
        fw_start();
        for (;;) {
            fw_pass();
            sim_yield();
        }
    };
    if (direct) {
        sim_hook.fg_main = nullptr;
        sim_hook.fg_start = fw_start;
        sim_hook.fg_pass = fw_pass;
    }
    sim_run(6, nullptr);
    sim_mcu_power(false);
    sim_mcu_power(true);
    sim_run(sim.now + 2, nullptr);
    g_fw_log.push_back("resumes " + std::to_string(sim.resumes) + " busy " + std::to_string(sim.busy_ticks));
    return g_fw_log;
}

TEST(Sim, StartAndPassRunAsAMainThatLoops)
{
    std::vector<std::string> looped = start_and_pass_run(false);
    std::vector<std::string> direct = start_and_pass_run(true);
    EXPECT_EQ(direct, looped);
    EXPECT_EQ(std::count(direct.begin(), direct.end(), "start@0"), 1);
    auto is_start = [](const std::string &e) { return e.rfind("start@", 0) == 0; };
    EXPECT_EQ(std::count_if(direct.begin(), direct.end(), is_start), 2);   // again after power on
    // In the direct run fg_body is never entered; the hooks alone drive the firmware.
    EXPECT_EQ(fg_entries, 0);
}

// The board's convention for events that outlive a power cycle: they carry the power-off count.
int g_stale_ran;

// Counts a run only while the board is powered and only when the power-off count it carries is the
// current one. An event scheduled before a power cycle therefore does nothing.
void stale_event(uint64_t arg)
{
    if (sim.powered && arg == sim.power_offs) g_stale_ran++;
}

TEST(Sim, EventsFromBeforeAPowerCycleLapse)
{
    twin_reset();
    g_stale_ran = 0;
    sim_schedule(500, stale_event, sim.power_offs);
    sim_schedule(600, stale_event, sim.power_offs);
    // The event at tick 500 runs; the one at 600 is still waiting.
    sim_run(500, nullptr);
    EXPECT_EQ(g_stale_ran, 1);
    sim_mcu_power(false);
    sim_mcu_power(true);
    // The event at 600 runs after the cycle, but power_offs has changed, so it does nothing.
    sim_run(1000, nullptr);
    EXPECT_EQ(g_stale_ran, 1);
}

TEST(Sim, ReturnedFirmwareEndsTheRunWithItsName)
{
    twin_reset();
    // An empty body returns at once, which ends the run.
    fg_body = [] {};
    testing::internal::CaptureStderr();
    sim_run(1000, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sim: kn_twin_enter() returned\n");
    EXPECT_EQ(sim.fg_returned, 1);
    // The run stops at tick 0, where the foreground returned.
    EXPECT_EQ(sim.now, 0u);
    testing::internal::CaptureStderr();
    sim_run(5000, nullptr);   // the finished foreground is never resumed
    testing::internal::GetCapturedStderr();
    // The firmware was entered only once, in the first run.
    EXPECT_EQ(fg_entries, 1);
}

// Event that sets hold, which stops the run at the tick it runs.
void set_hold(uint64_t) { sim.hold = 1; }

TEST(Sim, HoldStopsTheRunAtItsTick)
{
    twin_reset();
    sim_schedule(700, set_hold, 0);
    sim_run(100000, nullptr);
    EXPECT_EQ(sim.now, 700u);
    // Hold stays set, so a second run makes no progress.
    sim_run(100000, nullptr);
    EXPECT_EQ(sim.now, 700u);
}

TEST(Sim, QuantumAndCharacterTime)
{
    // Quantum in microseconds and the ticks expected, at 24 ticks per microsecond. 50 us gives
    // 1,200 ticks. 1.03 us gives 24.72, rounded up to 25. Both 0.02 us (0.48 ticks) and 0 us come
    // to one tick, the least quantum.
    struct { double us; uint64_t quantum; } cases[] = {{50, 1200}, {0, 1}, {0.02, 1}, {1.03, 25}};
    for (auto &c : cases) {
        sim_init(c.us);
        EXPECT_EQ(sim.quantum, c.quantum) << c.us;
    }
    EXPECT_EQ(sim.char_ticks, 2080u);   // 115,200 baud
    EXPECT_EQ(sim.powered, 1);
}

}  // namespace
