// Virtual time and the event scheduler. Time is skipped, not stepped: the clock jumps over
// every stretch in which no event is due and no timer of the microcontroller fires, and only
// the ticks on which a timer expires are clocked one by one.
#include "sim/sim.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/plat.h"
#include "sim/cost.h"
#include "sim/fw_coro.h"
#include "sim/fw_ram.h"
#include "sim/mcu.h"
#include "sim/rec.h"
#include "sim/sim_link.h"

sim_rec sim;
sim_hooks sim_hook;

enum { KIND_INPUT = 0, KIND_MACHINE = 1 };

struct event {
    uint64_t tick;
    uint8_t kind;
    uint64_t seq;
    sim_fn fn;
    uint64_t arg;
};

// Binary min-heap ordered by tick, then inputs before machine events, then scheduling order,
// with the earliest event often held beside it: most events are scheduled as the next one due
// and are taken before anything else is scheduled, so they never need the heap.
static struct {
    event *e;
    size_t n, cap;
    uint64_t seq;
    event first;      // while has_first: before every event in the heap
    bool has_first;
} g_q;

static bool g_fg_next = true;   // the foreground has a turn before time moves on
static bool g_fg_started;       // a firmware run as plain calls has run its start
static bool g_in_direct;        // such a firmware's pass is running

static const size_t FG_STACK = 8u << 20;

uint64_t sim_us_ticks(double us)
{
    double t = us * SIM_PER_US + 0.5;
    return t < 1.0 ? 0 : (uint64_t)t;
}

uint64_t sim_after(double s) { return sim.now + sim_us_ticks(s * 1e6); }

// ---- the event queue ------------------------------------------------------------------------

static bool before(const event &a, const event &b)
{
    if (a.tick != b.tick) return a.tick < b.tick;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.seq < b.seq;
}

static void grow(void)
{
    size_t cap = g_q.cap ? g_q.cap * 2 : 64;
    event *e = (event *)realloc(g_q.e, cap * sizeof *e);
    if (!e) {
        // Losing an event would leave the firmware waiting for an interrupt that never comes.
        fprintf(stderr, "kr5sim: cannot grow the event queue to %zu events\n", cap);
        exit(2);
    }
    g_q.e = e;
    g_q.cap = cap;
}

static void heap_push(const event &ev)
{
    if (g_q.n == g_q.cap) grow();
    size_t i = g_q.n++;
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(ev, g_q.e[parent])) break;
        g_q.e[i] = g_q.e[parent];
        i = parent;
    }
    g_q.e[i] = ev;
}

static inline __attribute__((always_inline)) void schedule(uint64_t tick, uint8_t kind, sim_fn fn,
                                                           uint64_t arg)
{
    event ev = {tick < sim.now ? sim.now : tick, kind, g_q.seq++, fn, arg};
    if (g_q.has_first) {
        if (!before(ev, g_q.first)) {
            heap_push(ev);
            return;
        }
        heap_push(g_q.first);
    } else if (g_q.n && !before(ev, g_q.e[0])) {
        heap_push(ev);
        return;
    }
    // Field by field from the registers: a copy of the record just built reads it back in wider
    // words than it was written, which waits for the stores to drain.
    g_q.first.tick = ev.tick;
    g_q.first.kind = ev.kind;
    g_q.first.seq = ev.seq;
    g_q.first.fn = ev.fn;
    g_q.first.arg = ev.arg;
    g_q.has_first = true;
}

// The earliest event; null when none is queued.
static const event *peek(void)
{
    if (g_q.has_first) return &g_q.first;
    return g_q.n ? &g_q.e[0] : nullptr;
}

static event take_first(void)
{
    if (g_q.has_first) {
        g_q.has_first = false;
        return g_q.first;
    }
    event first = g_q.e[0];
    event last = g_q.e[--g_q.n];
    size_t i = 0;
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= g_q.n) break;
        if (child + 1 < g_q.n && before(g_q.e[child + 1], g_q.e[child])) child++;
        if (!before(g_q.e[child], last)) break;
        g_q.e[i] = g_q.e[child];
        i = child;
    }
    if (g_q.n) g_q.e[i] = last;
    return first;
}

void sim_schedule(uint64_t tick, sim_fn fn, uint64_t arg) { schedule(tick, KIND_MACHINE, fn, arg); }

void sim_schedule_input(uint64_t tick, sim_fn fn, uint64_t arg) { schedule(tick, KIND_INPUT, fn, arg); }

static void run_due(void)
{
    for (const event *p = peek(); p && p->tick <= sim.now; p = peek()) {
        event ev = take_first();
        sim.events_run++;
        ev.fn(ev.arg);
    }
}

// ---- moving time on -------------------------------------------------------------------------

static inline __attribute__((always_inline)) void before_advance(uint64_t t)
{
    if (t >= rec_next) rec_before_advance(t);
    if (sim_hook.sound_next && t >= *sim_hook.sound_next) {
        uint8_t was = cost_enter(8);
        sim_hook.sound_advance(t);
        cost_set(was);
    }
}

static inline __attribute__((always_inline)) void move_to(uint64_t t)
{
    before_advance(t);
    sim.now = t;
}

static void advance(uint64_t target)
{
    const event *first = peek();
    if (first && first->tick < target) target = first->tick;
    while (sim.now < target) {
        uint64_t d = target - sim.now;
        uint32_t k = mcu_skip_quiet(d > 4294967040u ? 4294967040u : (uint32_t)d);
        if (k >= d) {
            move_to(target);
            break;
        }
        if (k > 0) move_to(sim.now + k);
        move_to(sim.now + 1);
        uint8_t was = cost_enter(2);
        bool ran = mcu_master_clock();
        cost_set(was);
        if (ran) {
            sim.isr_ticks++;   // let the foreground react before time moves on
            break;
        }
    }
    run_due();
}

// ---- the foreground -------------------------------------------------------------------------

static void charge_turn(void)
{
    if (sim.cost_owed < 1.0) return;
    uint64_t n = (uint64_t)sim.cost_owed;
    sim.cost_owed -= (double)n;
    sim.resume_at = sim.now + n;
    sim.busy_ticks += n;
}

// A firmware whose main is a start and then one pass per turn runs as plain calls: two stack
// switches a turn cost more than many a pass does.
static bool direct(void) { return !sim_hook.fg_main && sim_hook.fg_pass; }

static void fg_enter(bool plain)
{
    if (!plain) {
        coro_switch(&co_sched, &co_fg);
        return;
    }
    g_in_direct = true;
    if (!g_fg_started) {
        g_fg_started = true;
        fg_entry_once();
        if (sim_hook.fg_start) sim_hook.fg_start();
    }
    sim_hook.fg_pass();
    g_in_direct = false;
}

// One turn of the foreground; false when the firmware's main has returned. `watched`: the
// watchdog already knows this thread, which only a thread running turns tells it.
static bool fg_turn(bool *watched)
{
    if (!sim.fg_returned) {
        uint8_t was = cost_enter(2);
        bool plain = direct();
        if (!plain && !co_fg.stack) coro_create(&co_fg, fg_entry, FG_STACK, &co_sched);
        if (!*watched) {
            plat_watchdog_thread();
            *watched = true;
        }
        sim.resumes++;
        sim.in_fg = 1;
        fg_enter(plain);
        sim.in_fg = 0;
        cost_set(was);
        if (sim.poll_stats && sim_hook.fg_turn_done) sim_hook.fg_turn_done();
        charge_turn();
        uart_kick();
    }
    if (sim.fg_returned) {
        fputs("sim: kn_twin_enter() returned\n", stderr);
        return false;
    }
    return true;
}

void sim_yield(void)
{
    if (sim.in_fg && !g_in_direct) coro_switch(&co_fg, &co_sched);
}

double sim_fg_cost(double us)
{
    if (sim.in_fg && us > 0) sim.cost_owed += us * SIM_PER_US;
    return us;
}

// The foreground's turns do not depend on where a caller's slice ends: a step of the loop may
// carry time past the until tick (by at most a quantum), so a run in many slices and a run in
// one go see the same turns at the same ticks.
void sim_run(uint64_t until, bool (*done)(void))
{
    bool watched = false;
    for (;;) {
        if (sim.hold) return;
        if (g_fg_next) {
            g_fg_next = false;
            if (sim.powered && !fg_turn(&watched)) return;
            if (done && done()) return;
            if (sim.hold) return;
        }
        if (sim.now >= until) return;
        if (sim.now < sim.resume_at) {
            advance(sim.resume_at);
            g_fg_next = sim.now >= sim.resume_at;
        } else {
            advance(sim.now + sim.quantum);
            g_fg_next = true;
        }
    }
}

// ---- set-up and power -----------------------------------------------------------------------

void sim_init(double fg_quantum_us)
{
    sim = sim_rec{};
    sim.powered = 1;
    uint64_t q = sim_us_ticks(fg_quantum_us);
    sim.quantum = q ? q : 1;
    double baud = sim_link()->baud > 0 ? sim_link()->baud : 115200.0;
    sim.char_ticks = (uint64_t)(SIM_HZ / baud) * 10;
    sim_link_init();
    g_q.n = 0;
    g_q.has_first = false;
    g_q.seq = 0;
    coro_destroy(&co_fg);   // a new run starts the firmware from its main
    g_fg_started = false;
    g_fg_next = true;
}

void sim_mcu_power(bool on)
{
    if (on == (sim.powered != 0)) return;
    if (on) {
        fw_ram_reset();
        coro_destroy(&co_fg);
        g_fg_started = false;
        sim.in_fg = 0;
        sim.fg_returned = 0;
        sim.cold_starts++;
        sim.powered = 1;
        sim_lines_power_on(sim_lines());
        rec_line(2, 1);
    } else {
        sim.power_offs++;
        sim.powered = 0;
        mcu_reset();
        sim_link_power_off();
        sim.cost_owed = 0;
        sim.resume_at = 0;
        rec_line(2, 0);
    }
}
