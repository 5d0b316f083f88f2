// Motion tick and motion slices. Every millisecond the tick plans the positions of the next
// millisecond and hands them to the board, which times the single steps inside the slice by
// linear interpolation; so the tick's work does not grow with the step rate.
#include "kn_tick.h"

#include <math.h>
#include <string.h>

#include "kn_aux.h"
#include "kn_hold.h"
#include "kn_home.h"
#include "kn_lookahead.h"
#include "kn_math.h"
#include "kn_planner.h"
#include "kn_shaper.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_sync.h"
#include "kn_view.h"

// Caps the phase loop in run_millisecond at 404 calls per tick. That loop also stops once tau
// reaches one millisecond or the queue empties, so this cap only matters when many very short
// phases fall into one millisecond.
static const int PHASES_PER_TICK = 404;

// What a host may show of the motion; the change counter moves when any of it changes.
struct visible {
    // These fields are compared bytewise, so any field added here also takes part in the change
    // test in kn_motion_tick.
    uint8_t moving, end_wait, parking, homed, probe;
    uint16_t head, tail;
    float feed, measured, actual;
    uint32_t state, alarm;
};

static void look(kn_kernel *k, visible *v)
{
    // Zeroing first also clears the padding bytes. kn_motion_tick compares two snapshots with
    // memcmp, and leftover padding could otherwise make two equal snapshots look different and
    // report a change that never happened.
    memset(v, 0, sizeof *v);
    v->moving = k->mo.moving;
    v->end_wait = k->mo.end_wait;
    v->parking = k->mo.park_active;
    v->homed = k->homed;
    v->probe = k->probe_in;
    v->head = k->mo.head;
    v->tail = k->mo.tail;
    v->feed = k->mo.report_feed;
    v->measured = k->sp.measured;
    v->actual = kn_spindle_actual(k);
    v->state = k->state;
    v->alarm = k->alarm;
}

// Board ticks per millisecond, where clock is ticks per second, as the uses in laser_power and the
// tool restart show. For example, a clock of 1000000 gives 1000. The integer division truncates
// any remainder.
static uint32_t tick_ms(const kn_kernel *k) { return k->port->clock / 1000; }

static uint64_t shaper_delay(const kn_kernel *k)
{
    // Block begin ticks are pushed back by this delay only while the shaper runs, because the
    // shaper's output trails the planned path.
    return k->mo.shaper.running ? k->mo.shaper.live.delay : 0;
}

// ---------------------------------------------------------------------------------------------
// Drives.

static void send_enable(kn_kernel *k, uint8_t mask)
{
    kn_motion *mo = &k->mo;
    // Skips repeated port calls for the same mask. Until the first send drives_sent_valid is 0, so
    // the first mask always reaches the board.
    if (mo->drives_sent_valid && mo->drives_sent == mask) return;
    mo->drives_sent = mask;
    mo->drives_sent_valid = 1;
    if (k->port->enable) k->port->enable(k->port->user, mask);
}

// The drives left enabled at rest are the steppers_kept bits, limited to the configured axes.
static uint8_t idle_mask(const kn_kernel *k) { return k->set.steppers_kept & kn_axes_mask(k); }

namespace kn_mo {

void drives_rest(kn_kernel *k, uint64_t now, bool force)
{
    // Cleared first, so a disable scheduled earlier cannot fire after a new decision.
    kn_motion *mo = &k->mo;
    mo->disable_at = 0;
    bool alarm = k->state == KN_ALARM || k->state == KN_ESTOP;
    // With step_idle_delay 255 all drives stay on, but not in alarm or e-stop unless forced. In
    // that case the code falls through and schedules a disable 255 ms ahead. A nonzero delay sets
    // disable_at, which idle_drives acts on later; for example, 25 with 1000 ticks/ms gives now +
    // 25000. A zero delay applies the idle mask at once.
    if ((force || !alarm) && k->set.step_idle_delay == 255) {
        send_enable(k, kn_axes_mask(k));
        return;
    }
    if (k->set.step_idle_delay != 0) {
        mo->disable_at = now + (uint64_t)tick_ms(k) * k->set.step_idle_delay;
        return;
    }
    send_enable(k, idle_mask(k));
}

bool drives_wake(kn_kernel *k, uint64_t now)
{
    kn_motion *mo = &k->mo;
    mo->disable_at = 0;
    uint8_t all = kn_axes_mask(k);
    // The enable delay restarts only when the sent mask actually changes. If the drives were
    // already all on, wake_at keeps its old value, which is already past. start_check calls this
    // every tick until it returns true.
    if (!(mo->drives_sent_valid && mo->drives_sent == all)) {
        send_enable(k, all);
        mo->wake_at = now + (uint64_t)tick_ms(k) * k->set.enable_delay_ms;
    }
    return now >= mo->wake_at;
}

void begun(kn_kernel *k, uint16_t slot, uint64_t tick)
{
    kn_motion *mo = &k->mo;
    kn_block *b = &mo->blocks[slot];
    // The begun slot guards against announcing the same block twice, which start_check and prepare
    // check before calling this.
    mo->begun = 1;
    mo->begun_slot = slot;
    mo->begun_tick = tick;
    if (b->aux_set || b->aux_clear) kn_aux_block(k, b);
    if (k->port->block_begun) k->port->block_begun(k->port->user, b->tag, (b->flags & KN_MF_HOST) ? 1 : 0);
}

void block_position(const kn_kernel *k, const kn_block *b, double *out, double s)
{
    // s is the distance done in the block, in mm. f is the fraction of the block, and a
    // zero-length block counts as finished. The straight line is computed first for every axis,
    // and the curve kinds then overwrite or add to the two or three axes they shape.
    double f = b->length != 0 ? s / b->length : 1;
    for (int i = 0; i < k->axes; i++) out[i] = b->start_mm[i] + b->delta_mm[i] * f;
    const double *c = b->curve;
    if (b->kind == 1) {
        // Arc in the axis1/axis2 plane. The angle runs from c[4] by c[5], the radius blends from
        // c[2] to c[3], and the centre c[0],c[1] is shifted by an offset blending from c[9..10] to
        // c[11..12].
        double phi = c[4] + c[5] * f, r = c[2] + (c[3] - c[2]) * f;
        out[b->axis1] = kn_cos(phi) * r + c[0] + (1 - f) * c[9] + f * c[11];
        out[b->axis2] = kn_sin(phi) * r + c[1] + (1 - f) * c[10] + f * c[12];
    } else if (b->kind == 2) {
        double phi = c[5] * f, cp = kn_cos(phi) - 1, sp = kn_sin(phi);
        // Adds c[2] times a turn of the first three axes between entry_dir and the c[6..8] vector.
        // At f = 0 both cos-1 and sin are 0, so the block starts exactly at start_mm.
        for (int i = 0; i < 3 && i < k->axes; i++) out[i] += c[2] * (c[6 + i] * cp + b->entry_dir[i] * sp);
    } else if (b->kind == 3) {
        int x = b->axis1;
        // axis2 moves linearly at c[4] per mm of s. axis1 ramps from x0 to xt over l_in, holds xt
        // until xe, then ramps to its end. For example, x0 = 0, xt = 2 and l_in = 4 give fs = 0.5,
        // so s = 2 gives x = 1.
        out[b->axis2] = b->start_mm[b->axis2] + c[4] * s;
        double x0 = b->start_mm[x], xt = c[0], l_in = c[1], xe = c[2], u = c[3];
        double x1 = b->start_mm[x] + b->delta_mm[x];
        double fs = l_in > 0 ? (xt - x0) / l_in : 0;
        double gs = b->length > xe ? (x1 - xt) / (b->length - xe) : 0;
        if (s < l_in) out[x] = x0 + fs * s;
        else if (s <= xe) out[x] = xt;
        else out[x] = xt + gs * (s - xe);
        // Within u of each break, a parabola replaces the kink and meets both lines. With fs = 0.5
        // and u = 1, s = l_in - 1 gives xt - 0.5, the ramp's value, and s = l_in + 1 gives xt -
        // 0.5 + 0.5 = xt.
        if (u > 0) {
            // parabolic corners of the cross profile
            if (l_in > 0 && fabs(s - l_in) < u)
                out[x] = xt + (s - l_in) * fs - fs * (s - l_in + u) * (s - l_in + u) / (4 * u);
            else if (b->length > xe && fabs(s - xe) < u)
                out[x] = xt + gs * (s - xe + u) * (s - xe + u) / (4 * u);
        }
    }
}

} // namespace kn_mo

// ---------------------------------------------------------------------------------------------
// Steps.

int kn_slice_steps(const kn_slice *s, int axis, void (*step)(void *user, uint64_t tick, int axis, int dir),
                   void *user)
{
    // Positions are 16.16 fixed point, and a step happens where the position crosses a half-step
    // boundary. c / d is the slice tick of the first crossing, (boundary - a) / (b - a) times the
    // length. For example, a = 0, b = 131072 and length 1000 give p = 0, q = 2 and quo = 32768000
    // / 131072 = 250.
    int64_t a = s->from[axis], b = s->to[axis];
    int64_t p = kn_step_index(a), q = kn_step_index(b), big_b = s->length;
    int64_t n, c, d;
    int dir;
    if (q > p) {
        n = q - p;
        dir = 1;
        c = ((p * 65536 + 32768) - a) * big_b;
        d = b - a;
    } else if (q < p) {
        n = p - q;
        dir = -1;
        c = (a - (p * 65536 - 32768)) * big_b;
        d = a - b;
    } else {
        return 0;
    }
    // tick of step k: start + floor((c + k * B * 65536) / D), kept as quotient and remainder
    int64_t inc = big_b * 65536;
    // Each later boundary lies 65536 further on, so each step adds inc / d ticks. Carrying the
    // remainder keeps every tick an exact floor without a division per step. In the example, inc_q
    // is 500, so the steps fall at ticks 250 and 750.
    int64_t quo = c / d, rem = c % d, inc_q = inc / d, inc_r = inc % d;
    for (int64_t i = 0; i < n; i++) {
        step(user, s->start + (uint64_t)quo, axis, dir);
        quo += inc_q;
        rem += inc_r;
        if (rem >= d) {
            rem -= d;
            quo++;
        }
    }
    return (int)n;
}

// ---------------------------------------------------------------------------------------------
// The tick.

static void trace_tail(kn_kernel *k)
{
    const kn_block *b = &k->mo.blocks[k->mo.tail];
    kn_trace(k, KN_TR_TICK, 0, (int32_t)b->line_number, (int32_t)b->tag);
}

static void serve_reinit(kn_kernel *k, uint64_t now)
{
    // A reinit request rests the drives with force, so a 255 idle delay keeps them on even in
    // alarm or e-stop.
    if (!k->mo.reinit_request) return;
    k->mo.reinit_request = 0;
    kn_mo::drives_rest(k, now, true);
}

static void idle_drives(kn_kernel *k, uint64_t now)
{
    kn_motion *mo = &k->mo;
    // drives_rest runs once per idle stretch. idle_handled is cleared on every tick that moves,
    // waits for an end, parks or homes.
    if (mo->reinit_request) serve_reinit(k, now);
    else if (!mo->idle_handled) kn_mo::drives_rest(k, now, false);
    mo->idle_handled = 1;
    // A keep request or an expired disable_at applies the idle mask. Either one clears disable_at
    // first, so the disable happens only once.
    if (mo->keep_request) {
        mo->keep_request = 0;
        mo->disable_at = 0;
        send_enable(k, idle_mask(k));
    } else if (mo->disable_at && mo->disable_at <= now) {
        mo->disable_at = 0;
        send_enable(k, idle_mask(k));
    }
}

// Starts a motion when everything allows it; true when this tick runs a millisecond of it.
static bool start_check(kn_kernel *k, uint64_t now)
{
    kn_motion *mo = &k->mo;
    uint32_t m = tick_ms(k);
    // The end event waits until the last slice's end tick has passed on the board clock.
    if (mo->end_wait && now >= mo->end_tick) {
        mo->end_wait = 0;
        kn_motion_event(k, KN_ME_ENDED);
    }
    if (mo->stop_requests != mo->stops_handled) kn_mo::stopped(k);
    // When nothing can start, next_start trails now by one millisecond, so a later start is
    // planned a full millisecond ahead of the board.
    if (!mo->cycle_running || mo->hold_requested || mo->head == mo->tail || !kn_mo::drives_wake(k, now)) {
        mo->next_start = now + m;
        return false;
    }
    mo->moving = 1;
    mo->speed = 0;
    bool shaped = kn_mo::shaper_start(k);
    // a new motion continues right after the previous one's last slice
    mo->next_start = mo->end_wait ? mo->end_tick : now + m;
    mo->end_wait = 0;
    trace_tail(k);
    if (!(mo->begun && mo->begun_slot == mo->tail))
        kn_mo::begun(k, mo->tail, mo->next_start + (shaped ? mo->shaper.live.delay : 0));
    return true;
}

// Drives and start; true when the block loop runs in this tick.
static bool prepare(kn_kernel *k, uint64_t now)
{
    kn_motion *mo = &k->mo;
    // While moving, the block loop always runs, and only a pending reinit is served for the
    // drives.
    if (mo->moving) {
        serve_reinit(k, now);
        mo->idle_handled = 0;
        if (mo->shaper.running && mo->head != mo->tail && !(mo->begun && mo->begun_slot == mo->tail))
            kn_mo::begun(k, mo->tail, mo->next_start + mo->shaper.live.delay);
        return true;
    }
    if (mo->end_wait || mo->park_active || k->state == KN_HOME) {
        serve_reinit(k, now);
        mo->idle_handled = 0;
        // Parking runs its own motion here and never runs the block loop in the same tick.
        if (mo->park_active) {
            kn_mo::park_tick(k, now);
            return false;
        }
    } else {
        idle_drives(k, now);
    }
    return start_check(k, now);
}

static void laser_power(kn_kernel *k, kn_slice *s, bool empty)
{
    // The block is the tail, or, once the queue has emptied, the last block taken, which sits just
    // before head.
    if (!kn_laser(k) || !k->gc.spindle) return;
    const kn_motion *mo = &k->mo;
    const kn_block *b = &mo->blocks[empty ? kn_slot_prev(mo->head) : mo->tail];
    if (!b->laser_mode) return;
    float power = b->spindle_speed;
    uint32_t offset = 0;
    // began_at is the time in seconds into this slice at which a block began. Converted to ticks
    // and clamped to the slice length, it says where the power change takes effect.
    if (mo->began_at >= 0) {
        double off = k->port->clock * mo->began_at + 0.5;
        offset = off < s->length ? (uint32_t)off : s->length;
    }
    // Mode 2 scales power by the current speed. For example, power 1000 at half the programmed
    // speed gives 500. An emptied queue turns the power off at the slice end.
    if (b->laser_mode == 2) {
        if (empty) {
            power = 0;
            offset = s->length;
        } else {
            power = b->prog_speed > 0 ? (float)(power * mo->speed / b->prog_speed) : 0;
        }
    }
    float target = kn_spindle_target(k, power);
    float max_duty;
    float duty = kn_spindle_duty(k, target, &max_duty);
    uint8_t on = (k->set.pwm_options & 0x02) ? target > 0 : 1;
    // Only a change is written into the slice. Otherwise the slice keeps the duty of -1 that
    // run_millisecond put there.
    if (duty != k->sp.out_duty || on != k->sp.out_enable) {
        s->duty = duty;
        s->laser_on = on;
        s->duty_offset = offset;
    }
    k->sp.out_duty = duty;
    k->sp.out_enable = on;
    k->sp.laser_power = target;
}

static void motion_ends(kn_kernel *k, const kn_slice *s)
{
    kn_motion *mo = &k->mo;
    mo->moving = 0;
    mo->end_tick = s->start + s->length;
    mo->speed = 0;
    mo->report_feed = 0;
    // With a board clock, the end event waits for end_tick through end_wait and start_check.
    // Without one it fires at once.
    if (k->port->now) mo->end_wait = 1;
    else kn_motion_event(k, KN_ME_ENDED);
}

// Steps 7 to 15: the path of one millisecond, its slice and what follows from it.
static void run_millisecond(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    uint32_t m = tick_ms(k);
    int64_t from[KN_AXES_MAX], to[KN_AXES_MAX];
    // from is the position before this millisecond; the phase loop advances mo->pos and the tail.
    memcpy(from, mo->pos, sizeof from);
    uint16_t tail0 = mo->tail;
    bool had = mo->head != mo->tail;
    uint32_t tag = had ? mo->blocks[mo->tail].tag : 0;
    mo->began_at = -1;
    double tau = 0;
    bool standstill = false;
    for (int i = 0; i < PHASES_PER_TICK && mo->head != mo->tail; i++) {
        if (mo->blocks[mo->tail].flags & KN_MF_SYNC) {
            if (kn_sync_phase(k, &tau)) break;
        } else if (kn_mo::path_phase(k, &tau)) {
            standstill = true;
            break;
        }
        if (tau >= 0.001) break;
    }
    bool empty = mo->head == mo->tail;
    // The position is recomputed from the tail block at done_mm, in 16.16 steps. For example, 80
    // steps/mm at 1.5 mm gives 120 steps, or 7864320.
    if (!empty && mo->done_mm != 0) {
        double at[KN_AXES_MAX];
        kn_mo::block_position(k, &mo->blocks[mo->tail], at, mo->done_mm);
        for (int i = 0; i < k->axes; i++) mo->pos[i] = llround(k->set.steps_per_mm[i] * at[i] * 65536);
    }
    if (!empty && mo->tail != tail0) trace_tail(k);
    // Halted axes are pinned to their counted steps, so their slice carries no motion.
    for (int i = 0; i < k->axes; i++)
        if (mo->halted & (1u << i)) mo->pos[i] = (int64_t)k->steps[i] * 65536;

    memcpy(to, mo->pos, sizeof to);
    bool settled = true;
    // The shaper may rewrite to. While it reports unsettled, the stop and end checks below wait
    // for a later tick.
    if (mo->shaper.running) settled = kn_mo::shaper_step(k, from, to);

    kn_slice s;
    memset(&s, 0, sizeof s);
    s.start = mo->next_start;
    s.length = m;
    // The last slice of an unshaped motion is cut to the time actually used. For example, tau =
    // 0.0004 s with 1000 ticks/ms gives 400 ticks, and a result below one tick is raised to 1.
    if (had && empty && tau < 0.001 && !standstill && !mo->shaper.running) {
        double ticks = ceil(tau * 1000 * m);
        s.length = ticks < 1 ? 1 : (uint32_t)ticks;
    }
    memcpy(s.from, from, sizeof s.from);
    memcpy(s.to, to, sizeof s.to);
    for (int i = 0; i < k->axes; i++)
        if (kn_step_index(from[i]) != kn_step_index(to[i])) s.moving |= (uint8_t)(1u << i);
    s.tag = tag;
    bool standing = mo->hold_requested && mo->speed == 0;
    // speed is in mm per second, and the feed is reported in mm per minute.
    s.feed = (standing || empty) ? 0 : (float)(fabs(mo->speed) * 60);
    s.duty = -1;
    laser_power(k, &s, empty);
    if (k->port->slice) k->port->slice(k->port->user, &s);

    uint64_t delay = shaper_delay(k);
    // Blocks entered during this millisecond are announced at their offset within the slice. The
    // walk stops at head, so a block that is not queued is never announced.
    for (uint16_t i = tail0; i != mo->tail;) {
        i = kn_slot_next(i);
        if (i == mo->head) break;
        kn_mo::begun(k, i, s.start + mo->blocks[i].start_offset + delay);
    }

    mo->next_start += m;
    mo->report_feed = (float)(fabs(mo->speed) * 60);
    if (!settled) return;
    uint8_t sync = mo->sync.state;
    // A hold that has reached zero speed stops the motion, unless a sync state outside the listed
    // ones still needs it and nothing is being discarded.
    if (standing && (mo->discard || sync <= 2 || sync == 6)) kn_mo::stopped(k);
    else if (empty) motion_ends(k, &s);
}

void kn_motion_tick(kn_kernel *k)
{
    visible before, after;
    // The two snapshots bracket all the work of the tick, so hosts are told only when something
    // they can see actually changed.
    look(k, &before);
    uint64_t now = kn_now(k);
    kn_probe_tick(k, now);
    if (k->aux.watch_input) kn_aux_tick(k);
    // Replanning runs before the millisecond is planned, so this tick already uses the new limits.
    if (k->mo.replan) kn_mo::lookahead(k);
    kn_sync_sample(k, now);
    if (prepare(k, now)) run_millisecond(k);
    look(k, &after);
    if (memcmp(&before, &after, sizeof before) != 0) kn_changed(k);
}

// ---------------------------------------------------------------------------------------------
// Queries and drive requests.

uint64_t kn_begun_at(const kn_kernel *k) { return k->mo.begun_tick; }

bool kn_motion_idle_held(kn_kernel *k)
{
    const kn_motion *mo = &k->mo;
    // Callers must hold the guard, as kn_motion_idle does. A pending end counts as idle only once
    // the board clock has passed end_tick.
    if (mo->head != mo->tail || mo->moving || mo->park_active) return false;
    if (!mo->end_wait) return true;
    return k->port && k->port->now && kn_now(k) >= mo->end_tick;
}

bool kn_motion_idle(kn_kernel *k)
{
    kn_guard(k, 1);
    bool idle = kn_motion_idle_held(k);
    kn_guard(k, 0);
    return idle;
}

bool kn_motion_quiet(kn_kernel *k) { return kn_motion_idle(k); }

// These requests are served by idle_drives or prepare on a later tick.
void kn_motion_drives_keep(kn_kernel *k) { k->mo.keep_request = 1; }
void kn_motion_drives_reinit(kn_kernel *k) { k->mo.reinit_request = 1; }
