// Cycle start, hold, discard, parking and abort. Requests only set flags; the tick carries them
// out at its next millisecond and reports completion through the motion event word.
#include "kn_hold.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "kn_math.h"
#include "kn_planner.h"
#include "kn_tick.h"

// Like the other requests here, this only sets flags between kn_guard calls, for the tick to act
// on.
void kn_motion_start(kn_kernel *k)
{
    kn_guard(k, 1);
    k->mo.hold_requested = 0;
    k->mo.cycle_running = 1;
    kn_guard(k, 0);
}

// stop_requests is compared only for equality with stops_handled in kn_mo::stopped, so wrapping
// the uint8_t does no harm.
static void request_stop(kn_kernel *k, bool discard)
{
    if (discard) k->mo.discard = 1;
    k->mo.hold_requested = 1;
    k->mo.stop_requests++;
}

void kn_motion_stop(kn_kernel *k, bool discard)
{
    kn_guard(k, 1);
    request_stop(k, discard);
    kn_guard(k, 0);
}

// Cancel is a stop that also discards the queued moves.
void kn_motion_cancel(kn_kernel *k) { request_stop(k, true); }

// The planner's step position is reloaded from the fixed-point position, which is in 1/65536
// steps. Exit directions and from_rest are cleared, so the next planned move does not blend with
// what came before.
static void realign(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    for (int i = 0; i < KN_AXES_MAX; i++) {
        mo->plan_pos[i] = (int32_t)kn_step_index(mo->pos[i]);
        mo->last_exit_dir[i] = 0;
    }
    mo->from_rest = 0;
}

void kn_motion_sync(kn_kernel *k)
{
    kn_guard(k, 1);
    realign(k);
    kn_guard(k, 0);
}

void kn_motion_flushed(kn_kernel *k)
{
    kn_guard(k, 1);
    k->mo.cycle_running = 0;
    k->mo.hold_requested = 0;
    k->mo.sync.chain = 0;
    realign(k);
    kn_guard(k, 0);
}

static void board_halt(kn_kernel *k, uint8_t mask)
{
    if (k->port && k->port->halt) k->port->halt(k->port->user, mask);
}

static void dropped(kn_kernel *k)
{
    if (k->port && k->port->dropped) k->port->dropped(k->port->user);
}

// The drives are halted and the queue is emptied. stops_handled catches up with stop_requests, so
// kn_mo::stopped reports nothing for stops requested before the abort. Positions are then reloaded
// from the step counters.
void kn_motion_abort(kn_kernel *k)
{
    kn_guard(k, 1);
    kn_motion *mo = &k->mo;
    board_halt(k, kn_axes_mask(k));
    mo->begun = 0;
    __atomic_store_n(&mo->head, 0, __ATOMIC_SEQ_CST);
    mo->tail = 0;
    mo->end_wait = 0;
    dropped(k);
    mo->discard = mo->hold_requested = mo->cycle_running = 0;
    mo->park_active = mo->park_stop = 0;
    mo->moving = 0;
    mo->stops_handled = mo->stop_requests;
    __atomic_store_n(&mo->events, 0, __ATOMIC_SEQ_CST);
    mo->halted = 0;
    mo->sync.state = 0;
    mo->sync.active = 0;
    mo->sync.chain = 0;
    mo->report_feed = 0;
    mo->done_mm = 0;
    mo->speed = 0;
    for (int i = 0; i < KN_AXES_MAX; i++) mo->pos[i] = (int64_t)k->steps[i] * 65536;
    mo->shaper.running = 0;
    realign(k);
    kn_guard(k, 0);
}

// Only the given axes are halted and reloaded. A parking move on a halted axis ends without a
// PARKED event.
void kn_motion_halt(kn_kernel *k, uint8_t axes)
{
    kn_motion *mo = &k->mo;
    board_halt(k, axes);
    for (int i = 0; i < KN_AXES_MAX; i++)
        if (axes & (1u << i)) mo->pos[i] = (int64_t)k->steps[i] * 65536;
    mo->halted |= axes;
    if (mo->park_active && (axes & (1u << mo->park_axis))) mo->park_active = 0;
}

namespace kn_mo {

// When motion comes to rest, a new stop request ends either as a hold (HELD) or, if it discards,
// by dropping the queue (tail = head). A discard also ends any sync, then reports DISCARDED.
void stopped(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    mo->report_feed = 0;
    mo->moving = 0;
    mo->speed = 0;
    uint8_t requests = mo->stop_requests;
    if (requests == mo->stops_handled) return;
    if (!mo->discard) {
        kn_motion_event(k, KN_ME_HELD);
        mo->stops_handled = requests;
        return;
    }
    mo->done_mm = 0;
    mo->begun = 0;
    mo->tail = mo->head;
    mo->discard = 0;
    if (mo->sync.active) {
        mo->sync.state = 0;
        mo->sync.active = 0;
        kn_motion_event(k, KN_ME_SYNC_ENDED);
    }
    kn_motion_event(k, KN_ME_DISCARDED);
    dropped(k);
    mo->stops_handled = requests;
}

} // namespace kn_mo

// ---------------------------------------------------------------------------------------------
// Parking: one axis on its own, outside the planner.

void kn_motion_park(kn_kernel *k, uint8_t axis, int64_t target, double rate)
{
    kn_guard(k, 1);
    kn_motion *mo = &k->mo;
    mo->park_active = mo->park_stop = mo->park_started = 0;
    mo->park_axis = axis;
    mo->park_start = mo->pos[axis];
    mo->park_target = target;
    double spm = k->set.steps_per_mm[axis];
    // park_dist is in mm: the step difference divided by 65536 and by steps per mm. park_vmax is
    // in mm/s, the smaller of the two per-minute rates divided by 60.
    mo->park_dist = spm > 0 ? (double)llabs(target - mo->park_start) / 65536 / spm : 0;
    mo->park_done = 0;
    mo->park_speed = 0;
    double rates[KN_AXES_MAX];
    kn_mo::axis_rates(k, rates);
    mo->park_vmax = kn_min(rate, rates[axis]) / 60;
    mo->park_accel = k->set.accel[axis];
    // With nothing to move, PARKED is reported at once.
    if (mo->park_dist > 0 && mo->park_vmax > 0) mo->park_active = 1;
    else kn_motion_event(k, KN_ME_PARKED);
    kn_guard(k, 0);
}

void kn_motion_park_stop(kn_kernel *k)
{
    kn_guard(k, 1);
    k->mo.park_stop = 1;
    kn_guard(k, 0);
}

bool kn_motion_parking(const kn_kernel *k) { return k->mo.park_active != 0; }

// Shortens the parking move to where it can stand still, in whole steps.
static void park_stop_now(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    mo->park_stop = 0;
    double spm = k->set.steps_per_mm[mo->park_axis];
    // b is where the axis would stand still if it braked now. For example, v=10 mm/s, a=100 and
    // done=2 give b=2.5. With 80 steps/mm, the target becomes 200 steps from the start.
    double b = mo->park_speed * mo->park_speed / (2 * mo->park_accel) + mo->park_done;
    if (!(b < mo->park_dist)) return;
    double n = ceil(b * spm);
    int64_t sign = mo->park_target >= mo->park_start ? 1 : -1;
    mo->park_target = mo->park_start + sign * (int64_t)n * 65536;
    mo->park_dist = n / spm;
}

// Advances the parking move by one millisecond; true when it is complete.
static bool park_advance(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    double a = mo->park_accel, vmax = mo->park_vmax, left = 0.001;
    // One millisecond is split into at most 8 phases. Each phase accelerates, cruises or brakes,
    // and together they cover the millisecond.
    for (int i = 0; i < 8 && left > 0; i++) {
        double r = mo->park_dist - mo->park_done, v = mo->park_speed;
        double alpha, t;
        if (v * v / (2 * a) < r - KN_MO_EPS || v <= KN_MO_EPS) {
            if (v < vmax - KN_MO_EPS) {
                // The goal is the peak of a triangular profile, where speeding up and then braking
                // together cover exactly r. It is capped at vmax.
                double goal = kn_min(vmax, kn_sqrt((v * v + 2 * a * r) / 2));
                alpha = a;
                t = (goal - v) / a;
                if (!(t > 0)) {
                    // When no acceleration phase is left, this uses the constant deceleration that
                    // stops exactly at r.
                    alpha = -v * v / (2 * r);
                    t = alpha < 0 ? -v / alpha : left;
                }
            } else {
                alpha = 0;
                t = (r - v * v / (2 * a)) / v;
            }
        } else {
            // The braking distance has reached what is left, so this decelerates at v²/(2r) to
            // stop on the target.
            alpha = -v * v / (2 * r);
            t = -v / alpha;
        }
        if (t > left) t = left;
        if (t < 0) t = 0;
        mo->park_done = kn_min(mo->park_dist, mo->park_done + v * t + alpha * t * t / 2);
        mo->park_speed = kn_max(v + alpha * t, 0);
        left -= t;
        // Once the move is within KN_MO_EPS of its end and nearly still, distance and speed snap
        // to their exact end values.
        if (mo->park_done >= mo->park_dist - KN_MO_EPS && mo->park_speed <= KN_MO_EPS) {
            mo->park_speed = 0;
            mo->park_done = mo->park_dist;
            return true;
        }
    }
    return false;
}

namespace kn_mo {

void park_tick(kn_kernel *k, uint64_t now)
{
    kn_motion *mo = &k->mo;
    // m is clock ticks per millisecond. No slice is sent until drives_wake succeeds, and the first
    // slice starts one millisecond after that.
    uint32_t m = k->port->clock / 1000;
    if (!mo->park_started) {
        if (!drives_wake(k, now)) return;
        mo->park_started = 1;
        mo->next_start = now + m;
    }
    if (mo->park_stop) park_stop_now(k);
    bool complete = park_advance(k);

    int ax = mo->park_axis;
    int64_t before = mo->pos[ax];
    int64_t sign = mo->park_target >= mo->park_start ? 1 : -1;
    double spm = k->set.steps_per_mm[ax];
    // The last slice uses the exact target. Before that, the position comes from park_done rounded
    // to 1/65536 step.
    mo->pos[ax] = complete ? mo->park_target : mo->park_start + sign * llround(spm * mo->park_done * 65536);

    kn_slice s;
    memset(&s, 0, sizeof s);
    s.start = mo->next_start;
    s.length = m;
    memcpy(s.from, mo->pos, sizeof s.from);
    memcpy(s.to, mo->pos, sizeof s.to);
    s.from[ax] = before;
    // The axis counts as moving only if the slice crosses a whole step.
    if (kn_step_index(before) != kn_step_index(mo->pos[ax])) s.moving = (uint8_t)(1u << ax);
    s.feed = complete ? 0 : (float)(mo->park_speed * 60);
    s.duty = -1;
    if (k->port->slice) k->port->slice(k->port->user, &s);
    mo->next_start += m;
    mo->report_feed = (float)(mo->park_speed * 60);
    if (complete) {
        mo->park_active = 0;
        mo->report_feed = 0;
        kn_motion_event(k, KN_ME_PARKED);
    }
}

} // namespace kn_mo
