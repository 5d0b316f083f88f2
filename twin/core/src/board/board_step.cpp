// Step output and line status. A slice's steps are sorted into one ring; a single scheduler
// event sits on the earliest due step and emits every step up to now, a round per distinct
// tick, writing the pins once per round. Line-status events wait in their own ring for their
// ticks, so the run statistics see them when they happen, not when they were planned.
#include "board/board_step.h"

#include <algorithm>
#include <cstdio>

#include "board/board.h"
#include "board/lstat.h"
#include "kn_dev.h"
#include "kn_settings.h"
#include "kn_sys.h"
#include "kn_tick.h"
#include "machine/pins.h"
#include "sim/cost.h"
#include "sim/fw_ram.h"
#include "sim/mcu.h"
#include "sim/rec.h"
#include "sim/sim.h"
#include "sim/trace.h"

// BATCH caps the steps gathered from one slice, and add_step drops any beyond it. STEP_RING caps
// the emitted-step ring, and slice stops copying once it is full. SLICE_TAGS keeps only the latest
// 64 slice starts. LS_RING caps the line-status items, and a push to a full ring is dropped.
enum { BATCH = 8192, STEP_RING = 16384, SLICE_TAGS = 64, LS_RING = 256 };
// Kinds of line-status item, told apart in deliver: LS_EXEC reports a line beginning, LS_RATE the
// feed, and any other kind idle.
enum { LS_EXEC = 1, LS_RATE = 2, LS_IDLE = 3 };

// One step of one axis at a scheduler tick; only the sign of dir is read, and a negative dir means
// the negative direction.
struct step_ev {
    uint64_t tick;
    uint8_t axis;
    int8_t dir;
};

// A step held back because its axis just changed direction; due is f plus the pulse delay.
struct late_step {
    uint64_t due;
    int8_t dir;
};

// The program line in force from tick on; kn_twin_exec_tag consumes these in order.
struct slice_tag {
    uint64_t tick;
    int32_t tag;
};

// feed is read only for LS_RATE and tag only for LS_EXEC.
struct ls_item {
    uint64_t tick;
    uint8_t kind;
    int32_t tag;
    float feed;
};

// Every ring uses free-running 64-bit head and tail counters indexed modulo its size, so head -
// tail is the fill and head == tail means empty. Bumping gen or ls_gen orphans the one pending
// event that armed or ls_armed stands for. In dir_level, bit a is set when axis a last stepped
// negative.
static FW_BSS struct {
    step_ev batch[BATCH];
    uint32_t batch_n;
    step_ev evq[STEP_RING];
    uint64_t ev_tail, ev_head;
    late_step late[3];
    uint8_t late_mask;   // bit a while axis a's step waits out the direction delay
    uint8_t dir_level;
    // Per-axis totals of what the kernel's counter was told and what the pins showed, compared
    // each round by check_pins.
    int64_t st_counted[3], st_sent[3];
    uint32_t st_mismatches;
    uint32_t gen, ls_gen;
    uint8_t armed, ls_armed;
    slice_tag sl_tag[SLICE_TAGS];
    uint64_t sl_tail, sl_head;
    int32_t exec_tag;
    ls_item ls_ev[LS_RING];
    uint64_t ls_tail, ls_head;
    // ls_moving is set while motion is being reported. ls_start with ls_start_tag holds a line
    // that began before any slice, so that its exec item waits for the first slice's start tick.
    uint8_t ls_moving, ls_start;
    int32_t ls_start_tag;
    // Set by slice and cleared in each system tick before the kernel runs, so it tells whether a
    // slice came from the current tick.
    uint8_t sliced;
    float sliced_feed;
    uint64_t sliced_end;
    // Set when a hold arose while ls_due was delivering; ls_held_t is the tick of the last item
    // delivered, where kn_twin_exec_tag then stops.
    uint8_t ls_held;
    uint64_t ls_held_t;
} S;

static bool g_mismatch_told;   // once a run, whatever the power cycles

// The step-pulse delay in ticks, converted again only when the setting changed.
static double g_delay_us = -1.0;
static uint64_t g_delay_ticks;

// g_delay_us starts at -1, so the first call converts the configured delay.
static uint64_t pulse_delay_ticks(void)
{
    if (board.cfg.pulse_delay_us != g_delay_us) {
        g_delay_us = board.cfg.pulse_delay_us;
        g_delay_ticks = sim_us_ticks(g_delay_us);
    }
    return g_delay_ticks;
}

// Packs the power-cycle count into the high 32 bits and a generation into the low ones. For
// example, power_offs 2 and gen 5 give 0x200000005. An event scheduled before a power cycle or
// before the generation was bumped then fails event_current.
static uint64_t event_arg(uint32_t gen) { return (uint64_t)sim.power_offs << 32 | gen; }

// Events are also ignored whenever the machine is unpowered.
static bool event_current(uint64_t arg, uint32_t gen) { return sim.powered && arg == event_arg(gen); }

// A set dir_level bit means negative; XOR with dir_invert gives the pin level, masked to the three
// axes.
uint16_t board_step_dir_pins(void) { return (uint16_t)((S.dir_level ^ board.cfg.dir_invert) & 7); }

// ---- slices into the step ring -------------------------------------------------------------

static void add_step(void *, uint64_t tick, int axis, int dir)
{
    if (S.batch_n < BATCH) S.batch[S.batch_n++] = step_ev{tick, (uint8_t)axis, (int8_t)dir};
}

// Orders steps by tick and breaks ties by axis, so that at one tick X comes before Y before Z.
static bool step_by_time(const step_ev &a, const step_ev &b)
{
    return a.tick != b.tick ? a.tick < b.tick : a.axis < b.axis;
}

static void push_slice_tag(uint64_t tick, int32_t tag)
{
    // When the ring is full, the oldest tag is overwritten instead of the new one being lost.
    if (S.sl_head - S.sl_tail == SLICE_TAGS) S.sl_tail++;
    S.sl_tag[S.sl_head++ % SLICE_TAGS] = slice_tag{tick, tag};
}

static void ls_push(uint64_t tick, uint8_t kind, int32_t tag, float feed)
{
    // Unlike the slice tags, a full ring drops the new item.
    if (S.ls_head - S.ls_tail == LS_RING) return;
    S.ls_ev[S.ls_head++ % LS_RING] = ls_item{tick, kind, tag, feed};
}

static void ls_arm(void);
static void arm(void);
static void steps_event(uint64_t arg);

// The kernel's slice callback gathers each moving axis's steps, sorts them and appends them behind
// earlier slices' steps, then records the slice tag and queues line status. It queues a waiting
// exec if motion is only now starting, then the slice's feed, and it arms both events.
static void slice(void *, const kn_slice *s)
{
    S.batch_n = 0;
    for (int a = 0; a < 3; a++)
        if (s->moving >> a & 1) kn_slice_steps(s, a, add_step, nullptr);
    std::sort(S.batch, S.batch + S.batch_n, step_by_time);
    for (uint32_t i = 0; i < S.batch_n && S.ev_head - S.ev_tail < STEP_RING; i++)
        S.evq[S.ev_head++ % STEP_RING] = S.batch[i];

    push_slice_tag(s->start, (int32_t)s->tag);
    S.sliced = 1;
    S.sliced_feed = s->feed;
    S.sliced_end = s->start + s->length;
    // The first slice after rest starts the motion report; a line that began while at rest is
    // reported executing at this slice's start tick.
    if (!S.ls_moving) {
        S.ls_moving = 1;
        if (S.ls_start) {
            ls_push(s->start, LS_EXEC, S.ls_start_tag, 0);
            ls_arm();
        }
    }
    S.ls_start = 0;
    ls_push(s->start, LS_RATE, 0, s->feed);
    ls_arm();
    arm();
}

// ---- emitting steps ------------------------------------------------------------------------

// The earliest tick at which a step is due; false when none is. Asked twice a step event.
static inline __attribute__((always_inline)) bool next_due(uint64_t *due)
{
    // The ring is time-ordered, so its tail is its earliest step; any late steps are then compared
    // against it across all three axes.
    bool any = false;
    if (S.ev_head != S.ev_tail) {
        *due = S.evq[S.ev_tail % STEP_RING].tick;
        any = true;
    }
    if (!S.late_mask) return any;
    for (int a = 0; a < 3; a++) {
        const late_step &l = S.late[a];
        if ((S.late_mask >> a & 1) && (!any || l.due < *due)) {
            *due = l.due;
            any = true;
        }
    }
    return any;
}

// Adds the step to the kernel's position counter, the run total and this round's tally, and sets
// the axis's step bit for the pins.
static void count_step(int axis, int dir, uint16_t *bits, int *round)
{
    kn.steps[axis] += dir;
    S.st_counted[axis] += dir;
    round[axis] += dir;
    *bits |= (uint16_t)(1u << axis);
}

static void fire_late(int axis, uint16_t *bits, int *round)
{
    S.late_mask = (uint8_t)(S.late_mask & ~(1u << axis));
    count_step(axis, S.late[axis].dir, bits, round);
}

// Takes this round's steps at tick f from the ring; a second step of an axis waits a round.
static void take_ring_steps(uint64_t f, uint64_t delay, uint16_t *bits, int *round)
{
    // Stops at a step of a later tick, or at a second step of an axis already stepping this round.
    // Either one stays in the ring, and next_due returns f again for another round. If the axis
    // still has a late step pending, that late step fires now and the ring step waits.
    while (S.ev_head != S.ev_tail) {
        const step_ev e = S.evq[S.ev_tail % STEP_RING];
        if (e.tick != f || (*bits >> e.axis & 1)) return;
        if (S.late_mask >> e.axis & 1) {
            fire_late(e.axis, bits, round);
            return;
        }
        S.ev_tail++;
        uint8_t bit = (uint8_t)(1u << e.axis);
        bool negative = e.dir < 0;
        // A direction change with a nonzero delay moves the step to f + delay while the direction
        // pin changes now. For example, with the bit set (last step negative), a +1 step at f =
        // 100 with a 3-tick delay becomes late, due 103.
        if (delay > 0 && negative != ((S.dir_level & bit) != 0)) {
            S.late[e.axis] = late_step{f + delay, e.dir};
            S.late_mask |= bit;
        } else {
            count_step(e.axis, e.dir, bits, round);
        }
        S.dir_level = negative ? (uint8_t)(S.dir_level | bit) : (uint8_t)(S.dir_level & ~bit);
    }
}

// What the pins say each axis did must be what the firmware's counter was told. An axis
// without a step this round neither sent nor counted one.
static void check_pins(uint64_t f, uint16_t bits, uint16_t dir_pins, const int *round)
{
    // XOR undoes the inversion, so a set bit in dirs means negative was sent; the loop visits each
    // stepping axis by clearing the lowest set bit.
    unsigned dirs = (unsigned)(dir_pins ^ board.cfg.dir_invert);
    for (unsigned m = bits & 7u; m; m &= m - 1) {
        int a = __builtin_ctz(m);
        int sent = (dirs >> a & 1) ? -1 : 1;
        S.st_sent[a] += sent;
        // round[a] is the net count this round, so a direction pin that disagrees with the counted
        // sign is a mismatch. Every mismatch is counted, but only the first of a run is printed.
        if (sent == round[a]) continue;
        S.st_mismatches++;
        if (g_mismatch_told) continue;
        g_mismatch_told = true;
        fprintf(stderr, "kn_twin: axis %c sent %+d at %.6f s, the kernel counted %+d (finding 215)\n",
                "XYZ"[a], sent, (double)f / SIM_HZ, round[a]);
    }
}

// Emits every step due by t; false when none is left, else *next is when the next one is.
static bool steps_out(uint64_t t, uint64_t *next)
{
    // Each pass is one round at tick f: late steps due at f fire first, then ring steps at f. The
    // direction pins are written before the step pins, and only when they differ. When the loop
    // ends because the next step is after t, f holds that step's tick.
    uint64_t delay = pulse_delay_ticks();
    uint64_t f = 0;
    bool any;
    while ((any = next_due(&f)) && f <= t) {
        uint16_t bits = 0;
        int round[3] = {0, 0, 0};
        if (S.late_mask) {
            for (int a = 0; a < 3; a++)
                if ((S.late_mask >> a & 1) && S.late[a].due == f) fire_late(a, &bits, round);
        }
        take_ring_steps(f, delay, &bits, round);

        uint16_t dir_pins = board_step_dir_pins();
        if (mcu_gpio_get(PORT_DIR, 7) != dir_pins) mcu_gpio_set(PORT_DIR, dir_pins, 7);
        if (bits) {
            mcu_gpio_set(PORT_STEP, (uint16_t)((bits ^ board.cfg.step_invert) & 7), 7);
            trace_step(bits, dir_pins);
            rec_step(bits);
            if (board_plant_hook.on_step) board_plant_hook.on_step(bits, dir_pins);
        }
        check_pins(f, bits, dir_pins, round);
    }
    *next = f;
    return any;
}

static void arm_at(bool any, uint64_t due)
{
    // Only one steps event is kept pending at a time.
    if (S.armed || !any) return;
    sim_schedule(due, steps_event, event_arg(S.gen));
    S.armed = 1;
}

static void steps_event(uint64_t arg)
{
    // A stale event leaves armed alone; halt has already cleared it and rearmed.
    if (!event_current(arg, S.gen)) return;
    S.armed = 0;
    // Emission runs under cost_enter(2), and the previous value that call returns is restored
    // afterwards.
    uint8_t was = cost_enter(2);
    uint64_t due;
    bool any = steps_out(sim.now, &due);   // the ring as it is left: nothing runs after the last look
    cost_set(was);
    arm_at(any, due);
}

static void arm(void)
{
    if (S.armed) return;
    uint64_t due;
    bool any = next_due(&due);
    arm_at(any, due);
}

// Compacts the ring in place, keeping the order of steps on axes outside mask. This works because
// the write index never passes the read index. It then clears those axes' late steps and bumps gen
// so that the pending event is ignored, and arms again for what is left.
static void halt(void *, uint8_t mask)
{
    uint64_t kept = S.ev_tail;
    for (uint64_t i = S.ev_tail; i != S.ev_head; i++) {
        const step_ev e = S.evq[i % STEP_RING];
        if (!(mask >> e.axis & 1)) S.evq[kept++ % STEP_RING] = e;
    }
    S.ev_head = kept;
    S.late_mask = (uint8_t)(S.late_mask & ~mask & 7);
    S.gen++;
    S.armed = 0;
    arm();
}

// ---- line status ---------------------------------------------------------------------------

static void deliver(const ls_item &e)
{
    if (e.kind == LS_EXEC) lstat_exec(e.tag);
    else if (e.kind == LS_RATE) lstat_rate(e.feed);
    else lstat_idle();
}

// Delivers items due by t in order. With hold_check, nothing is delivered while a hold is on; if a
// delivery raises a hold, it stops there and records that item's tick.
static void ls_due(uint64_t t, bool hold_check)
{
    S.ls_held = 0;
    while (S.ls_head != S.ls_tail) {
        const ls_item e = S.ls_ev[S.ls_tail % LS_RING];
        if (e.tick > t) return;
        if (hold_check && sim.hold) return;
        S.ls_tail++;
        deliver(e);
        if (hold_check && sim.hold) {
            S.ls_held = 1;
            S.ls_held_t = e.tick;
            return;
        }
    }
}

static void ls_event(uint64_t arg)
{
    if (!event_current(arg, S.ls_gen)) return;
    S.ls_armed = 0;
    ls_due(sim.now, true);
    ls_arm();
}

static void ls_arm(void)
{
    if (S.ls_armed || S.ls_head == S.ls_tail) return;
    uint64_t due = S.ls_ev[S.ls_tail % LS_RING].tick;
    // During a hold, an overdue item is rescheduled one tick ahead, so the event keeps polling
    // until the hold ends.
    if (sim.hold && due <= sim.now) due = sim.now + 1;
    sim_schedule(due, ls_event, event_arg(S.ls_gen));
    S.ls_armed = 1;
}

// With flag zero, the line's exec and the current feed are queued at its begun tick if a slice
// came during this tick. Otherwise the tag waits in ls_start_tag for the first slice. With flag
// set, only the waiting tag is replaced, and only when no slice came.
static void ls_begun(void *, uint32_t tag32, uint8_t flag)
{
    int32_t tag = (int32_t)tag32;
    uint64_t tick = kn_begun_at(&kn);
    if (flag) {
        if (!S.sliced) {
            S.ls_start_tag = tag;
            S.ls_start = 0;
        }
        return;
    }
    push_slice_tag(tick, tag);
    if (S.sliced) {
        ls_push(tick, LS_EXEC, tag, 0);
        ls_push(tick, LS_RATE, 0, S.sliced_feed);
        ls_arm();
    } else {
        S.ls_start_tag = tag;
        S.ls_start = 1;
    }
}

static void ls_planned(void *, const kn_planned_info *b)
{
    if (b->flag4) return;   // system motion: no program line
    const kn_view_rec *v = kn_twin_view();
    // Overrides are ignored when disabled, and rapids use the rapid override. For example,
    // prog_speed 10, max_speed 8 and ov 50 give feed 8 * 60 * 50 / 100 = 240.
    int ov = v->override_disable ? 100 : b->rapid ? v->ov_rapid : v->ov_feed;
    double prog = b->prog_speed < b->max_speed ? b->prog_speed : b->max_speed;
    lstat_blk r = {};
    r.feed = (float)(prog * 60.0 * ov / 100.0);
    r.nominal = (float)(b->prog_speed * 60.0);
    r.max_speed = (float)(b->max_speed * 60.0);
    r.axis_rate = (float)(b->axis_rate_speed * 60.0);
    r.junction_speed = (float)(b->junction_speed * 60.0);
    r.accel = (float)b->accel;
    r.length = (float)b->length;
    r.rapid = b->rapid;
    r.curved = b->curved;
    for (int a = 0; a < 3; a++) r.dir[a] = (float)b->entry_dir[a];
    lstat_block((int32_t)b->tag, &r);
}

static void ls_trimmed(void *, uint32_t tag, double length) { lstat_trimmed((int32_t)tag, length); }

static void ls_synced(void *) { lstat_sync(0); }

// Empties the line-status ring and orphans its event through ls_gen, forgets a waiting line,
// resets the plan statistics, and reports idle at once if motion was reported; the step ring is
// left alone.
static void ls_dropped(void *)
{
    S.ls_armed = 0;
    S.ls_gen++;
    S.ls_tail = S.ls_head;
    S.ls_start = 0;
    lstat_plan_reset(0);
    if (S.ls_moving) {
        S.ls_moving = 0;
        lstat_idle();
    }
}

// ---- the system tick and the facade's questions --------------------------------------------

void systick_isr(int)
{
    // Steps and line status due by now are emitted before the kernel's tick runs. sliced is
    // cleared just before kn_motion_tick, so only a slice made during this call leaves it set. The
    // idle item then goes at that slice's end tick, or at now if none came.
    uint64_t due;
    steps_out(sim.now, &due);
    ls_due(sim.now, true);
    ls_arm();
    S.sliced = 0;
    board.in_kernel++;
    board_kernel_calls++;
    kn_motion_tick(&kn);
    board.in_kernel--;
    if (S.ls_moving && !kn_moving(&kn)) {
        S.ls_moving = 0;
        ls_push(S.sliced ? S.sliced_end : sim.now, LS_IDLE, 0, 0);
        ls_arm();
    }
}

void board_step_port(kn_port *p)
{
    p->slice = slice;
    p->halt = halt;
    p->planned = ls_planned;
    p->trimmed = ls_trimmed;
    p->dropped = ls_dropped;
    p->synced = ls_synced;
    p->block_begun = ls_begun;
}

int32_t kn_twin_exec_tag(void)
{
    // Consumes tags whose tick has passed, keeping the last one; during a hold it stops at the
    // held item's tick, and tags overwritten in a full ring are never seen.
    uint64_t t = S.ls_held ? S.ls_held_t : sim.now;
    while (S.sl_tail != S.sl_head && S.sl_tag[S.sl_tail % SLICE_TAGS].tick <= t)
        S.exec_tag = S.sl_tag[S.sl_tail++ % SLICE_TAGS].tag;
    return S.exec_tag;
}

bool kn_twin_out_pending(void)
{
    uint64_t due;
    return next_due(&due) || S.ls_head != S.ls_tail;
}

bool kn_twin_motion(void) { return !kn_motion_quiet(&kn) || kn_twin_out_pending(); }

void kn_twin_steps_check(int64_t counted[3], int64_t sent[3], uint32_t *mismatches)
{
    for (int a = 0; a < 3; a++) {
        counted[a] = S.st_counted[a];
        sent[a] = S.st_sent[a];
    }
    *mismatches = S.st_mismatches;
}

// Delivers every waiting item regardless of its tick or a hold.
void kn_twin_ls_flush(void) { ls_due(UINT64_MAX, false); }
