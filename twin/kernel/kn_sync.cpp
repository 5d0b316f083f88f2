// Spindle-synchronised motion. The tick samples the spindle encoder every millisecond; a block
// that must follow the spindle waits until the spindle is steady, picks a start angle on the
// index pulse, accelerates so that it meets the spindle exactly there and then corrects its
// speed every millisecond from the measured angle. So every pass of a thread starts at the same
// spindle angle. A tapping block follows the spindle through its reversal and back.
#include "kn_sync.h"

#include <math.h>
#include <string.h>

#include "kn_lookahead.h"
#include "kn_math.h"
#include "kn_planner.h"
#include "kn_tick.h"

// The order of these states matters: failing tests the ranges S_CHOSEN to S_TRACK and S_TAP_BOTTOM
// to S_TAP_START, and kn_sync_phase drops sync on a hold only while the state is at most S_CHOSEN,
// so a new state must go where those ranges stay right.
enum {
    S_OFF = 0, S_READY_WAIT, S_CHOSEN, S_ACCEL, S_TRACK, S_BRAKE, S_LOST, S_TAP_BOTTOM,
    S_TAP_BACK, S_TAP_START, S_TAP_DONE
};

// Needs both a pulse count per revolution and the port's encoder callback; without either,
// sampling keeps the ring empty and the speed at zero, and failing reports loss for any
// synchronised block.
static bool encoder_fitted(const kn_kernel *k) { return k->set.spindle_ppr > 0 && k->port->encoder; }

// ---------------------------------------------------------------------------------------------
// Encoder sampling

void kn_sync_sample(kn_kernel *k, uint64_t now)
{
    kn_sync *sy = &k->mo.sync;
    // Emptying the ring makes the first sample after the encoder returns only seed it, so no step
    // is measured from a stale count.
    if (!encoder_fitted(k)) {
        sy->ring_fill = 0;
        sy->speed_rpm = 0;
        return;
    }
    int32_t prev_count = sy->enc_count, prev_index = sy->enc_index;
    // The last values go into the callback and its three entries are read back as count, index
    // count and the count at the last index.
    int32_t in[3] = {sy->enc_count, sy->enc_index, sy->enc_count_at_index};
    k->port->encoder(k->port->user, in);
    sy->enc_count = in[0];
    sy->enc_index = in[1];
    sy->enc_count_at_index = in[2];
    sy->sample_tick = now;
    // The accumulated count and speed need a previous sample, so the first sample into an empty
    // ring is only stored.
    if (sy->ring_fill > 0) {
        // Differences go through uint32_t so a wrapping counter still gives the signed step, e.g.
        // 0x7FFFFFFF to 0x80000001 counts +2.
        sy->accumulated += (int32_t)((uint32_t)sy->enc_count - (uint32_t)prev_count);
        int32_t oldest = sy->ring[(sy->ring_write + 32 - sy->ring_fill) % 32];
        int32_t moved = (int32_t)((uint32_t)sy->enc_count - (uint32_t)oldest);
        // Samples are one millisecond apart, so the count across the ring gives the speed: 640
        // counts over 32 samples at 1000 pulses per revolution is 640 * 60000 / 32000 = 1200 rpm.
        sy->speed_rpm = (float)moved * 60000.0f / ((float)sy->ring_fill * k->set.spindle_ppr);
        if (sy->enc_index != prev_index) {
            // The accumulated count at the moment of the index pulse: the counts since the index
            // are taken back off.
            int64_t a = sy->accumulated - (int32_t)((uint32_t)sy->enc_count - (uint32_t)sy->enc_count_at_index);
            int32_t pulses = (int32_t)((uint32_t)sy->enc_index - (uint32_t)prev_index);
            bool one = pulses == 1 || pulses == -1;
            // Only valid when exactly one index pulse passed and one had been seen before;
            // otherwise 0, which ready treats as not yet steady and failing skips.
            sy->counts_between = one && sy->index_seen > 0 ? (int32_t)(a - sy->accumulated_at_index) : 0;
            sy->accumulated_at_index = a;
            sy->index_seen++;
        }
    }
    sy->ring[sy->ring_write] = sy->enc_count;
    sy->ring_write = (uint8_t)((sy->ring_write + 1) % 32);
    if (sy->ring_fill < 32) sy->ring_fill++;
}

// ---------------------------------------------------------------------------------------------
// Quantities of the present

struct now_t {
    double t;          // the present, in ticks
    double r_now;      // rev/s in the sync direction
    double angle;      // revolutions in the sync direction
};

// Extrapolates from the last sample to tau into this millisecond at the measured speed; e.g. 600
// rpm, 500 ticks later at a 1 MHz clock adds 0.005 revolutions to the accumulated angle. The angle
// and speed are signed so the sync direction counts positive.
static now_t present(const kn_kernel *k, double tau)
{
    const kn_sync *sy = &k->mo.sync;
    now_t n;
    double clock = k->port->clock, ppr = k->set.spindle_ppr;
    n.t = (double)k->mo.next_start + clock * tau;
    n.r_now = sy->dir * sy->speed_rpm / 60.0;
    double raw = (n.t - (double)sy->sample_tick) * sy->speed_rpm / 60.0 / clock;
    n.angle = ppr > 0 ? (raw + (double)sy->accumulated / ppr) * sy->dir : 0;
    return n;
}

// The acceleration that makes the path catch up with the spindle by the end of the phase.
static double sync_track(const kn_kernel *k, double a, double p, const now_t &n, double dt, double v,
                         double s, bool reversal)
{
    const kn_sync *sy = &k->mo.sync;
    double v_s = sy->speed_rpm * sy->dir / 60.0 * p;
    // Position error in mm: where the spindle will be at the end of the phase, as path distance
    // past the origin, minus the distance done.
    double e = (n.angle - sy->origin) * p - dt * v_s - s;
    // The correction speed is bounded both by what acceleration a can take back over the error and
    // by closing the error in 10 ms.
    double c = kn_min(kn_sqrt(0.5 * a * fabs(e)), fabs(e) / 0.01);
    if (e < 0) c = -c;
    double acc = (c + v_s - v) / dt;
    acc = acc < -a ? -a : acc > a ? a : acc;
    // Outside a tap reversal the acceleration may not take the speed below zero within the phase.
    if (!reversal && acc < -v / dt) acc = -v / dt;
    return acc;
}

// ---------------------------------------------------------------------------------------------
// Phases

static void lose(kn_kernel *k)
{
    kn_sync *sy = &k->mo.sync;
    // Loss is reported once; clearing chain keeps the next block from continuing this thread.
    if (sy->state == S_LOST) return;
    sy->state = S_LOST;
    sy->chain = 0;
    kn_motion_event(k, KN_ME_SYNC_LOST);
}

static void set_state(kn_kernel *k, uint8_t state, const now_t &n)
{
    k->mo.sync.state = state;
    // The entry time feeds the five-second timeouts in failing.
    k->mo.sync.state_tick = (uint64_t)n.t;
}

static void end_sync(kn_kernel *k)
{
    kn_sync *sy = &k->mo.sync;
    bool was = sy->active;
    sy->state = S_OFF;
    sy->active = 0;
    // The end event goes out only if sync had been active, so repeated calls are silent.
    if (was) kn_motion_event(k, KN_ME_SYNC_ENDED);
}

// Advances the path by one phase of constant acceleration.
static void sync_advance(kn_kernel *k, double acc, double t, double *tau)
{
    kn_motion *mo = &k->mo;
    // Constant acceleration over t: distance v t + a t²/2, then the new speed.
    mo->done_mm += mo->speed * t + acc * t * t / 2;
    mo->speed += acc * t;
    *tau += t;
}

// The block ends: a thread where it was planned to, a tap where the axis is.
static void block_end(kn_kernel *k, const kn_block *b, double *tau)
{
    kn_motion *mo = &k->mo;
    kn_sync *sy = &mo->sync;
    bool tap = b->reverse_at_end > 0;
    if (!tap) {
        // end_phase is the spindle angle where the thread ended, e.g. 10 mm at 1.5 mm pitch is
        // 6.667 revolutions past the origin; a continuing block aligns to whole revolutions after
        // it. Profile blocks (kind 3) never chain.
        sy->chain = b->kind != 3 && b->pitch > 0;
        sy->prev_dir = sy->dir;
        sy->end_phase = b->length / b->pitch + sy->origin;
        end_sync(k);
        mo->speed = 0;
        kn_mo::block_done(k, *tau);
        return;
    }
    double at[KN_AXES_MAX];
    kn_mo::block_position(k, b, at, mo->done_mm);
    // A tap ends wherever the axis stands, converted to steps in 1/65536 units.
    for (int i = 0; i < k->axes; i++) mo->pos[i] = llround(k->set.steps_per_mm[i] * at[i] * 65536);
    end_sync(k);
    mo->done_mm = 0;
    mo->speed = 0;
    // The tail moves on here, and the next block's start offset is its start within the
    // millisecond in ticks, capped at one millisecond.
    mo->tail = kn_slot_next(mo->tail);
    if (mo->tail == mo->head) return;
    uint32_t m = k->port->clock / 1000;
    uint32_t off = (uint32_t)(k->port->clock * *tau + 0.5);
    mo->began_at = *tau;
    mo->blocks[mo->tail].start_offset = off < m ? off : m;
}

// Brakes at a towards rest; true once at rest.
static bool brake(kn_kernel *k, double a, double *tau)
{
    kn_motion *mo = &k->mo;
    double dt = 0.001 - *tau, v = mo->speed;
    if (fabs(v) <= KN_MO_EPS) {
        mo->speed = 0;
        return true;
    }
    // Stops exactly within the phase when the time to rest at a fits in what is left of the
    // millisecond.
    double acc = v > 0 ? -a : a, t = fabs(v) / a;
    if (t <= dt) {
        sync_advance(k, acc, t, tau);
        mo->speed = 0;
        return true;
    }
    sync_advance(k, acc, dt, tau);
    return false;
}

// The corner blend of a threading profile at the synchronised speed.
static void profile_blend(kn_kernel *k, kn_block *b, double v_s)
{
    double *c = b->curve;
    double x0 = b->start_mm[0], x1 = b->start_mm[0] + b->delta_mm[0];
    double fs = c[1] > 0 ? (c[0] - x0) / c[1] : 0;
    double gs = b->length > c[2] ? (x1 - c[0]) / (b->length - c[2]) : 0;
    double ax = k->set.accel[0];
    // The blend length grows with the steeper of the two end slopes and the square of the
    // synchronised speed, and is then capped at half of each segment.
    double u = ax > 0 ? kn_max(fabs(fs), fabs(gs)) * v_s * v_s / (2 * ax) : 0;
    if (c[1] > 0) u = kn_min(u, c[1] / 2);
    if (c[2] - c[1] > 0) u = kn_min(u, (c[2] - c[1]) / 2);
    if (b->length - c[2] > 0) u = kn_min(u, (b->length - c[2]) / 2);
    c[3] = u;
}

static bool failing(kn_kernel *k, const kn_block *b, const now_t &n)
{
    const kn_sync *sy = &k->mo.sync;
    uint8_t st = sy->state;
    if (!encoder_fitted(k)) return true;
    double ppr = k->set.spindle_ppr, p = b->pitch;
    int64_t since = sy->accumulated - sy->accumulated_at_index;
    double five = 5.0 * k->port->clock;
    if (st >= S_CHOSEN && st <= S_TRACK) {
        // More than two revolutions plus two counts without an index pulse means the index is
        // lost.
        if ((double)(since * sy->dir) > 2 * ppr + 2) return true;
        // The counts between two index pulses must match the pulses per revolution within two.
        if (sy->counts_between && fabs(fabs((double)sy->counts_between) - ppr) > 2) return true;
        // Tracking fails if the spindle slows below a tenth of the chosen speed or the feed it
        // asks for exceeds the block's limit.
        if (n.r_now < 0.1 * sy->r || p * n.r_now > b->max_speed) return true;
    }
    if (st >= S_TAP_BOTTOM && st <= S_TAP_START) {
        if ((double)(since < 0 ? -since : since) > 2 * ppr + 2) return true;
        if (p * fabs(n.r_now) > b->max_speed) return true;
        // Each tap phase but the return stroke has five seconds before it counts as failed.
        if (st != S_TAP_BACK && n.t - (double)sy->state_tick > five) return true;
    }
    if (st == S_READY_WAIT && n.t - (double)sy->state_tick > five) return true;
    return false;
}

static void sync_start(kn_kernel *k, const kn_block *b, double tau)
{
    kn_sync *sy = &k->mo.sync;
    // The direction comes from the sign of the measured speed, so a reversed spindle still gives a
    // positive angle.
    sy->dir = sy->speed_rpm < 0 ? -1 : 1;
    sy->active = 1;
    sy->start_index_seen = sy->index_seen;
    sy->start_sample_tick = sy->sample_tick;
    sy->spindle_ov = k->ov_spindle;
    sy->reverse = b->reverse_at_end;
    now_t n = present(k, tau);
    set_state(k, S_READY_WAIT, n);
    double p = b->pitch, a = b->accel;
    if (b->continue_thread && sy->chain && sy->dir == sy->prev_dir && sy->ring_fill == 32 && n.r_now > 0 &&
        p * n.r_now <= b->max_speed) {
        sy->r = n.r_now;
        sy->v_s = p * sy->r;
        // origin is the spindle angle that matches path position 0: the first whole revolution
        // past end_phase that leaves room to accelerate, as the path lags 0.5 r v_s / a
        // revolutions behind the spindle while it speeds up from rest. E.g. end_phase 6.667, angle
        // 10.2, lag 0.3: ceil(3.833) = 4 gives 10.667.
        sy->origin = sy->end_phase + ceil(n.angle + 0.5 * sy->r * sy->v_s / a - sy->end_phase);
        sy->state = S_CHOSEN;
    }
}

static bool ready(kn_kernel *k, kn_block *b, const now_t &n)
{
    kn_sync *sy = &k->mo.sync;
    double prog = k->gc.speed / 60.0, tol = k->set.at_speed_tol;
    // Steady means a full ring of 32 samples, two index pulses since the block began, a valid
    // count between them and forward speed.
    if (sy->ring_fill < 32 || sy->index_seen - sy->start_index_seen < 2 || !sy->counts_between || !(n.r_now > 0))
        return false;
    // at_speed_tol is a percentage: 1200 rpm programmed is 20 rev/s, and at 5 % the spindle must
    // be within 1 rev/s.
    if (tol > 0 && fabs(n.r_now - prog) > prog * tol / 100) return false;
    double ppr = k->set.spindle_ppr, p = b->pitch, a = b->accel;
    if (fabs(fabs((double)sy->counts_between) - ppr) > 2 || p * n.r_now > b->max_speed) {
        lose(k);
        return false;
    }
    sy->r = n.r_now;
    sy->v_s = p * sy->r;
    double i = (double)sy->accumulated_at_index * sy->dir / ppr;
    // Aligning to whole revolutions past the last index makes every pass start at the same spindle
    // angle.
    sy->origin = i + ceil(n.angle + 0.5 * sy->r * sy->v_s / a - i);
    if (b->kind == 3) profile_blend(k, b, sy->v_s);
    sy->state = S_CHOSEN;
    return true;
}

// Whether the next block continues this thread at speed.
static bool chains(kn_kernel *k, const kn_block *b, double v, double s)
{
    const kn_motion *mo = &k->mo;
    if (b->reverse_at_end > 0 || b->kind == 3) return false;
    uint16_t ni = kn_slot_next(mo->tail);
    if (ni == mo->head) return false;
    const kn_block *nb = &mo->blocks[ni];
    // Only a plain synchronised block that continues the thread can follow at speed.
    if (!(nb->flags & KN_MF_SYNC) || !nb->continue_thread || nb->reverse_at_end > 0 || nb->kind == 3) return false;
    double r = mo->sync.dir * mo->sync.speed_rpm / 60.0;
    if (nb->max_speed < r * nb->pitch) return false;
    if (nb->junction_speed < r * kn_max(b->pitch, nb->pitch)) return false;
    // A requested hold stops chaining once the remaining length is no more than the braking
    // distance.
    return !(mo->hold_requested && v * v <= 2 * b->accel * (b->length - s));
}

// Tracking: the path follows the spindle angle.
static void track(kn_kernel *k, kn_block *b, const now_t &n, double *tau)
{
    kn_motion *mo = &k->mo;
    kn_sync *sy = &mo->sync;
    double dt = 0.001 - *tau, a = b->accel, L = b->length, s = mo->done_mm, v = mo->speed;
    double acc = sync_track(k, a, b->pitch, n, dt, v, s, false);
    double v2 = v + acc * dt, ds = v * dt + acc * dt * dt / 2;
    // A tap runs to its length at the spindle's pace and then waits at the bottom for the
    // reversal.
    if (b->reverse_at_end > 0) {
        if (s + ds >= L) {
            double t = v > KN_MO_EPS ? (L - s) / v : 0;
            t = kn_min(t, dt);
            mo->done_mm = L;
            *tau += t;
            set_state(k, S_TAP_BOTTOM, n);
            kn_motion_event(k, KN_ME_TAP_BOTTOM);
            return;
        }
        sync_advance(k, acc, dt, tau);
        return;
    }
    if (chains(k, b, v, s)) {
        if (s + ds < L) {
            sync_advance(k, acc, dt, tau);
            return;
        }
        double t = v > KN_MO_EPS ? kn_min((L - s) / v, dt) : dt;
        *tau += t;
        const kn_block *nb = &mo->blocks[kn_slot_next(mo->tail)];
        double r = sy->r;
        // The next block's origin lies this block's revolutions further on, and the speed is
        // carried across block_done so tracking goes on without a stop.
        sy->origin += L / b->pitch;
        sy->v_s = nb->pitch * r;
        double keep = mo->speed;
        sy->chain = 1;
        sy->prev_dir = sy->dir;
        kn_mo::block_done(k, *tau);
        mo->speed = keep;    // the next block continues at speed, still tracking
        return;
    }
    // When the distance left after this step is no more than the stopping distance at v2, the path
    // cruises to the braking point and brakes.
    if (L - s - (v + v2) / 2 * dt <= v2 * v2 / (2 * a)) {
        double tc = v > KN_MO_EPS ? kn_max((L - s - v * v / (2 * a)) / v, 0) : 0;
        tc = kn_min(tc, dt);
        sync_advance(k, 0, tc, tau);
        sy->state = S_BRAKE;
        return;
    }
    sync_advance(k, acc, dt, tau);
}

bool kn_sync_phase(kn_kernel *k, double *tau)
{
    kn_motion *mo = &k->mo;
    kn_sync *sy = &mo->sync;
    kn_block *b = &mo->blocks[mo->tail];
    double a = b->accel, L = b->length, dt = 0.001 - *tau;
    now_t n = present(k, *tau);

    // A hold before synchronised motion started just drops sync. A true result leaves the path
    // standing for the rest of the millisecond; false follows motion or a change of phase.
    bool holding = mo->hold_requested && !mo->discard;
    if (holding && sy->state <= S_CHOSEN) {
        end_sync(k);
        mo->speed = 0;
        return true;
    }
    if (mo->discard) {
        if (brake(k, a, tau)) return true;
        return false;
    }
    if (sy->state == S_OFF) {
        sync_start(k, b, *tau);
        n = present(k, *tau);
    }
    if (sy->state != S_LOST && sy->state != S_TAP_DONE && failing(k, b, n)) lose(k);

    switch (sy->state) {
    case S_READY_WAIT:
        mo->speed = 0;
        if (!ready(k, b, n)) return true;
        [[fallthrough]];
    case S_CHOSEN:
        // Starting from rest when the spindle is at origin minus the lag puts the path on the
        // spindle just as it reaches v_s.
        sy->start_tick = n.t + ((sy->origin - 0.5 * sy->r * sy->v_s / a - n.angle) / n.r_now) * k->port->clock;
        sy->state = S_ACCEL;
        return false;
    case S_ACCEL: {
        if (mo->speed <= KN_MO_EPS && n.t < sy->start_tick) {
            double wait = (sy->start_tick - n.t) / k->port->clock;
            if (wait >= dt) {
                mo->speed = 0;
                return true;
            }
            *tau += wait;
            return false;
        }
        double v = mo->speed, s = mo->done_mm;
        double goal = sy->v_s;
        bool reaches_track = true;
        if (b->reverse_at_end <= 0) {
            // A block too short to reach v_s peaks at w, where w² = (v² + 2a(L − s)) / 2, and
            // brakes from there without tracking.
            double w = kn_sqrt(v * v / 2 + a * (L - s));
            if (w < sy->v_s) {
                goal = w;
                reaches_track = false;
            }
        }
        double t = (goal - v) / a;
        if (t <= dt) {
            sync_advance(k, a, kn_max(t, 0), tau);
            sy->state = reaches_track ? S_TRACK : S_BRAKE;
        } else {
            sync_advance(k, a, dt, tau);
        }
        return false;
    }
    case S_TRACK:
        track(k, b, n, tau);
        return false;
    case S_BRAKE: {
        double v = mo->speed, rest = L - mo->done_mm;
        if (v <= KN_MO_EPS || rest <= KN_MO_EPS) {
            mo->done_mm = L;
            block_end(k, b, tau);
            return false;
        }
        // The deceleration that stops exactly at L: v² / (2 · rest).
        double acc = -v * v / (2 * rest), t = v / -acc;
        if (t <= dt) {
            *tau += t;
            mo->done_mm = L;
            block_end(k, b, tau);
            return false;
        }
        sync_advance(k, acc, dt, tau);
        return false;
    }
    case S_TAP_BOTTOM:
    case S_TAP_BACK:
    case S_TAP_START: {
        // Bottom turns into the return stroke when the spindle reverses, the return stroke into
        // start at the top, and start into done when the spindle turns forward again.
        if (sy->state == S_TAP_BOTTOM && n.r_now < 0) set_state(k, S_TAP_BACK, n);
        if (sy->state == S_TAP_START && n.r_now > 0) {
            set_state(k, S_TAP_DONE, n);
            return false;
        }
        double acc = sync_track(k, a, b->pitch, n, dt, mo->speed, mo->done_mm, true);
        sync_advance(k, acc, dt, tau);
        if (sy->state == S_TAP_BACK && mo->done_mm <= 0) {
            mo->done_mm = 0;
            set_state(k, S_TAP_START, n);
            kn_motion_event(k, KN_ME_TAP_BACK);
        }
        return false;
    }
    case S_TAP_DONE:
        if (brake(k, a, tau)) {
            block_end(k, b, tau);
            return false;
        }
        return false;
    case S_LOST:
    default:
        return brake(k, a, tau);
    }
}
