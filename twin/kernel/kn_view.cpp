// State view and trace ring. The view and the block view are read under the board's guard; the
// trace ring is written from both contexts, published kind-last so readers never take half an
// entry.
#include "kn_view.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_ngc_target.h"
#include "kn_report.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_tick.h"

// Builds the fixed record the host reads the kernel's state from, single fields of it without
// building it, a view of one queued planner block, and a lock-free trace ring. kn_view zeroes and
// stamps the record; without a port it sets only quiescent, otherwise it runs its four fillers
// inside one guard, so the fields come from one moment. Trace writers clear an entry's kind, fill
// the entry, then publish the kind. Readers keep a copy only when its sequence and kind show it
// was not rewritten meanwhile. The asserts pin the layout hosts depend on.
static_assert(sizeof(kn_view_rec) == 1080);
static_assert(offsetof(kn_view_rec, selected_tool) == 0x014);
static_assert(offsetof(kn_view_rec, steps) == 0x020);
static_assert(offsetof(kn_view_rec, machine) == 0x038);
static_assert(offsetof(kn_view_rec, work_offset) == 0x068);
static_assert(offsetof(kn_view_rec, coord) == 0x098);
static_assert(offsetof(kn_view_rec, g92) == 0x248);
static_assert(offsetof(kn_view_rec, home) == 0x308);
static_assert(offsetof(kn_view_rec, travel_min) == 0x338);
static_assert(offsetof(kn_view_rec, soft_limits) == 0x368);
static_assert(offsetof(kn_view_rec, motion_mode) == 0x36A);
static_assert(offsetof(kn_view_rec, tool) == 0x374);
static_assert(offsetof(kn_view_rec, feed) == 0x378);
static_assert(offsetof(kn_view_rec, feed_rate) == 0x388);
static_assert(offsetof(kn_view_rec, queued) == 0x390);
static_assert(offsetof(kn_view_rec, spindle_on) == 0x394);
static_assert(offsetof(kn_view_rec, spindle_speed) == 0x398);
static_assert(offsetof(kn_view_rec, flood) == 0x3A8);
static_assert(offsetof(kn_view_rec, limits) == 0x3AA);
static_assert(offsetof(kn_view_rec, probe) == 0x3AE);
static_assert(offsetof(kn_view_rec, rx_waiting) == 0x3B0);
static_assert(offsetof(kn_view_rec, lines_answered) == 0x3B4);
static_assert(offsetof(kn_view_rec, blocks_committed) == 0x3B8);
static_assert(offsetof(kn_view_rec, rotation) == 0x3C0);
static_assert(offsetof(kn_view_rec, hm_on) == 0x408);
static_assert(offsetof(kn_view_rec, hm_x0) == 0x410);
static_assert(offsetof(kn_view_rec, hm_dz) == 0x430);
static_assert(sizeof(kn_trace_entry) == 20);

// Adding KN_BLOCK_SLOTS keeps the count non-negative once head wraps below tail: with 16 slots,
// head 2 and tail 14 give (2 - 14 + 16) % 16 = 4.
static int queued(const kn_kernel *k)
{
    return (k->mo.head - k->mo.tail + KN_BLOCK_SLOTS) % KN_BLOCK_SLOTS;
}

// Mode 3 reads 30 from the table; any mode from 22 up reads 800, like the last entry.
static uint16_t motion_code(uint8_t mode)
{
    static const uint16_t codes[22] = {0, 10, 20, 30, 50, 51, 330, 331, 760, 382, 383,
                                       384, 385, 730, 810, 820, 830, 840, 850, 860, 890, 800};
    return mode < 22 ? codes[mode] : 800;
}

// Only hold and door have a substate: the character after the colon in the state text, read as a
// digit, so text ending ":1" gives 1; no colon gives 0.
static uint8_t substate(const kn_kernel *k)
{
    if (k->state != KN_HOLD && k->state != KN_DOOR) return 0;
    char text[16];
    kn_put_state(k, text, true);
    const char *colon = strchr(text, ':');
    return colon ? (uint8_t)(colon[1] - '0') : 0;
}

// Channel 0 and the device link must be fully drained: free receive space equal to KN_RX_SIZE - 1
// means the buffer is empty, and equal device indices mean both device rings are empty.
static bool quiescent(kn_kernel *k)
{
    const kn_channel *c = &k->ch[0];
    return kn_motion_idle_held(k) && !c->job.handler && !c->held &&
           __atomic_load_n(&c->requests, __ATOMIC_RELAXED) == 0 && kn_tx_pending(k, 0) == 0 &&
           kn_rx_free(k, 0) == KN_RX_SIZE - 1 && k->dev.rx_w == k->dev.rx_r &&
           k->dev.tx_w == k->dev.tx_r;
}

// The block at the tail is the one kn_view_block reports as under way; flag bit 0 marks it rapid.
static bool rapid(const kn_kernel *k)
{
    return k->mo.moving && queued(k) && (k->mo.blocks[k->mo.tail].flags & 1);
}

// The receive ring holds at most KN_RX_SIZE - 1 bytes, so that minus the free space is the count
// waiting.
static uint16_t rx_waiting(const kn_kernel *k) { return (uint16_t)(KN_RX_SIZE - 1 - kn_rx_free(k, 0)); }

// Without a port kn_view writes a zero record that is quiescent.
uint8_t kn_view_state(const kn_kernel *k) { return k->port ? (uint8_t)k->state : 0; }

uint8_t kn_view_rapid(const kn_kernel *k) { return k->port && rapid(k); }

uint16_t kn_view_rx_waiting(const kn_kernel *k) { return k->port ? rx_waiting(k) : 0; }

// Takes the guard itself because quiescent reads many fields; with no port it answers 1, as
// kn_view's record does.
uint8_t kn_view_quiescent(kn_kernel *k)
{
    if (!k->port) return 1;
    kn_guard(k, 1);
    bool q = quiescent(k);
    kn_guard(k, 0);
    return q;
}

static void view_flags(kn_kernel *k, kn_view_rec *v)
{
    const kn_channel *c0 = &k->ch[0];
    v->state = (uint8_t)k->state;
    v->substate = substate(k);
    v->alarm = (uint16_t)k->alarm;
    v->last_answer = (uint16_t)k->last_answer;
    v->critical = kn_view_critical(k);
    v->hold_pending = (__atomic_load_n(&c0->requests, __ATOMIC_RELAXED) & KN_RQ_HOLD) != 0;
    v->moving = k->mo.moving;
    v->rapid = rapid(k);
    v->quiescent = quiescent(k);
    v->job = c0->job.handler != nullptr;
    v->single_block = k->single_block;
    v->tool_change_pending = k->tool_change_pending;
    v->selected_tool = (uint32_t)k->gc.selected_tool;
    v->tag = c0->tag;
    v->axes = k->axes;
    v->homed = kn_view_homed(k);
}

// Per-axis arrays are filled only up to the configured axes; the rest stay zero from kn_view's
// memset. soft_limits reads 1 only when every configured axis is homed.
static void view_positions(kn_kernel *k, kn_view_rec *v)
{
    const kn_modal *g = &k->gc;
    for (int i = 0; i < k->axes; i++) v->steps[i] = k->steps[i];
    kn_report_offsets(k, v->machine, v->work_offset, &v->hm_dz);
    memcpy(v->coord, g->coord, sizeof v->coord);
    memcpy(v->rotation, g->rotation, sizeof v->rotation);
    for (int i = 0; i < k->axes; i++) {
        v->g92[i] = g->g92[i];
        v->g28[i] = g->g28[i];
        v->g30[i] = g->g30[i];
        v->tlo[i] = g->tlo[i];
        v->home[i] = k->home_pos[i];
        v->travel_min[i] = k->homing.travel_min[i];
        v->travel_max[i] = k->homing.travel_max[i];
    }
    v->soft_limits = k->set.soft_limits && k->homed == kn_axes_mask(k);
}

// Feed and spindle mode indices of 3 or more fall back to entry 0, so feed mode 1 gives 93 and
// feed mode 7 gives 94.
static void view_modes(kn_kernel *k, kn_view_rec *v)
{
    static const uint8_t feed_modes[3] = {94, 93, 95};
    static const uint8_t spindle_modes[3] = {5, 3, 4};
    const kn_modal *g = &k->gc;
    v->motion_mode = motion_code(g->motion);
    v->plane = (uint8_t)(17 + g->plane);
    v->units = g->inch ? 20 : 21;
    v->distance = g->incremental ? 91 : 90;
    v->feed_mode = feed_modes[g->feed_mode < 3 ? g->feed_mode : 0];
    v->coord_system = g->coord_system;
    v->spindle_mode = spindle_modes[g->spindle < 3 ? g->spindle : 0];
    v->coolant_modal = g->coolant;
    v->override_disable = g->override_disable;
    v->tool = (uint32_t)g->current_tool;
    v->feed = g->feed;
    v->speed = g->speed;
    v->feed_rate = k->mo.report_feed;
    v->ov_feed = k->ov_feed;
    v->ov_rapid = k->ov_rapid;
    v->ov_spindle = k->ov_spindle;
    v->queued = (uint16_t)queued(k);
}

// A coolant output of 255 counts as none; otherwise bit 0 is flood and bit 1 mist, so 3 sets both.
static void view_io(kn_kernel *k, kn_view_rec *v)
{
    const kn_spindle *s = &k->sp;
    v->spindle_on = s->dir != 0;
    v->spindle_ccw = s->dir == 2;
    v->spindle_speed = s->dir ? s->speed : 0;
    v->spindle_actual = kn_spindle_actual(k);
    v->spindle_min = s->rpm_min;
    v->spindle_max = s->rpm_max;
    uint8_t coolant = s->coolant_out == 255 ? 0 : s->coolant_out;
    v->flood = coolant & 1;
    v->mist = (coolant >> 1) & 1;
    v->limits = kn_limits_ends(k);
    v->control = kn_control_active(k);
    v->probe = kn_probe_active(k);
    v->rx_waiting = rx_waiting(k);
    v->lines_answered = k->lines_answered;
    v->blocks_committed = k->mo.committed;
    v->hm_on = k->hm.on;
    v->hm_cols = k->hm.nx;
    v->hm_rows = k->hm.ny;
    v->hm_x0 = k->hm.x0;
    v->hm_y0 = k->hm.y0;
    v->hm_dx = k->hm.dx;
    v->hm_dy = k->hm.dy;
}

void kn_view(kn_kernel *k, kn_view_rec *v)
{
    memset(v, 0, sizeof *v);
    v->stamp = KN_VIEW_STAMP;
    v->capacity = KN_BLOCK_CAPACITY;
    if (!k->port) {
        v->quiescent = 1;
        return;
    }
    kn_guard(k, 1);
    view_flags(k, v);
    view_positions(k, v);
    view_modes(k, v);
    view_io(k, v);
    kn_guard(k, 0);
}

// valid_until is UINT64_MAX while motion is idle and 0 otherwise.
int32_t kn_view_stamp(kn_kernel *k, uint64_t *valid_until)
{
    if (valid_until) *valid_until = kn_motion_idle(k) ? UINT64_MAX : 0;
    return __atomic_load_n(&k->changes, __ATOMIC_RELAXED);
}

// Index 0 is the tail block; stored speeds are multiplied by 60 for mm/min. A block's entry speed
// is the previous slot's exit speed, wrapping from slot 0 to the last slot. Index 0 instead uses
// the live speed while moving and 0 when stopped. Out-of-range indices return false with out
// untouched.
bool kn_view_block(kn_kernel *k, int index, kn_block_view *out)
{
    kn_guard(k, 1);
    if (index < 0 || index >= queued(k)) {
        kn_guard(k, 0);
        return false;
    }
    memset(out, 0, sizeof *out);
    int slot = (k->mo.tail + index) % KN_BLOCK_SLOTS;
    const kn_block *b = &k->mo.blocks[slot];
    out->tag = b->tag;
    out->length = b->length;
    out->speed = b->prog_speed * 60;
    if (index == 0)
        out->entry_speed = k->mo.moving ? k->mo.speed * 60 : 0;
    else
        out->entry_speed = k->mo.blocks[(slot + KN_BLOCK_SLOTS - 1) % KN_BLOCK_SLOTS].exit_speed * 60;
    out->rapid = b->flags & 0x01;
    out->host = (b->flags >> 4) & 1;
    for (int i = 0; i < KN_AXES_MAX; i++) out->target[i] = b->target_mm[i];
    kn_guard(k, 0);
    return true;
}

bool kn_moving(const kn_kernel *k) { return k->mo.moving != 0; }

// Microseconds since boot without overflowing the product for long runs.
static uint64_t trace_us(const kn_kernel *k)
{
    if (!k->port || !k->port->now || !k->port->clock) return 0;
    uint64_t t = kn_now(k) - k->boot_tick, clock = k->port->clock;
    // Dividing before multiplying never forms t * 1000000: clock 1000 and t 2500 give 2 * 1000000
    // + 500 * 1000000 / 1000 = 2500000 us.
    return t / clock * 1000000 + t % clock * 1000000 / clock;
}

// Out-of-range values saturate; NaN fails both tests and gives 0. 1.2345 mm truncates to 1234.
int32_t kn_trace_um(double mm)
{
    double um = mm * 1000;
    if (um > -2147483648.0 && um < 2147483647.0) return (int32_t)um;
    return um > 0 ? INT32_MAX : um < 0 ? INT32_MIN : 0;
}

// Each writer gets its own sequence number and slot from the fetch-add. The fences order the
// kind's clear before the field stores, and those before the release store of the kind. Readers
// skip kind 0, so it marks a slot being written.
void kn_trace(kn_kernel *k, uint8_t kind, uint8_t a, int32_t v1, int32_t v2)
{
    if (kind >= 32 || !(k->trace_mask & (1u << kind))) return;
    uint32_t s = __atomic_fetch_add(&k->trace_seq, 1, __ATOMIC_ACQ_REL);
    kn_trace_entry *e = &k->trace[s % KN_TRACE_SIZE];
    uint64_t us = trace_us(k);
    __atomic_store_n(&e->kind, 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    e->ms = (uint32_t)(us / 1000);
    e->us = (uint16_t)(us % 1000);
    e->a = a;
    e->v1 = v1;
    e->v2 = v2;
    e->seq = s;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&e->kind, kind, __ATOMIC_RELEASE);
}

// A reader more than KN_TRACE_SIZE behind restarts at the oldest entry still held: 64 slots,
// counter 100 and from 10 start at 36. Skipped entries still advance s, so next resumes after
// them.
int kn_trace_read(const kn_kernel *k, uint32_t from, kn_trace_entry *out, int max, uint32_t *next)
{
    uint32_t c = __atomic_load_n(&k->trace_seq, __ATOMIC_ACQUIRE);
    uint32_t s = c - from > KN_TRACE_SIZE ? c - KN_TRACE_SIZE : from;
    int n = 0;
    for (; s != c && n < max; s++) {
        const kn_trace_entry *e = &k->trace[s % KN_TRACE_SIZE];
        uint8_t kind = __atomic_load_n(&e->kind, __ATOMIC_ACQUIRE);
        if (!kind) continue;
        kn_trace_entry copy = *e;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        // A copy is kept only if its seq is the expected one, the kind did not change during the
        // copy, and the counter has not advanced far enough to reuse the slot.
        bool intact = copy.seq == s && __atomic_load_n(&e->kind, __ATOMIC_RELAXED) == kind &&
                      __atomic_load_n(&k->trace_seq, __ATOMIC_RELAXED) - s <= KN_TRACE_SIZE;
        if (!intact) continue;
        copy.kind = kind;
        out[n++] = copy;
    }
    if (next) *next = s;
    return n;
}
