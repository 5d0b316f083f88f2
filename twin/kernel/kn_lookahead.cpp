// Look-ahead speed profile and path advance. Speeds follow trapezoids with one tangential
// acceleration per block and no jerk limit; junction speeds bound every block boundary.
#include "kn_lookahead.h"

#include <math.h>

#include "kn_arc.h"
#include "kn_math.h"
#include "kn_planner.h"

// Arc pieces too short to reach their nominal speed: the highest peak the axes can still carry
// through the piece, found by bisection in single precision.
static void arc_peak(kn_kernel *k, kn_block *b, double e_in, double x_in, double n_in)
{
    b->peak_limited = 0;
    float e = (float)e_in, x = (float)x_in, n = (float)n_in;
    float a_arc = (float)b->arc_accel, len = (float)b->length;
    float m = (e * e + x * x) / 2;
    // From entry e to exit x with acceleration a over length L, the highest peak is √((e² + x²)/2
    // + a·L). When that reaches the nominal n, or the block has no length, the arc's own
    // acceleration stands.
    if (a_arc * len + m >= n * n || len <= 0) {
        b->peak_limit = 0;
        b->accel = b->arc_accel;
        return;
    }
    float s = b->plane_share;
    float r = (float)kn_min(b->curve[2], b->curve[3]);
    float kappa = r > 0 ? s * s / r : 0;
    float big_a[2] = {k->set.accel[b->axis1], k->set.accel[b->axis2]};
    float t[2] = {(float)b->sin_extent * s, (float)b->cos_extent * s};
    float c[2] = {(float)b->cos_extent, (float)b->sin_extent};
    float limit = (float)b->accel_limit;

    // The bisection runs from the peak reachable with no acceleration up to the block's top speed,
    // in eight halvings.
    float lo = kn_sqrtf(m), hi = (float)b->max_speed;
    for (int i = 0; i < 8; i++) {
        float mid = (lo + hi) / 2, d = mid * mid - m;
        // d/len is the tangential acceleration the peak needs, so a peak needing at most 1 is
        // accepted unchecked.
        if (d <= len) {
            lo = mid;
            continue;
        }
        float a_t = d / (0.99999f * len);
        if (a_t > limit) {
            hi = mid;
            continue;
        }
        float a_c = mid * mid * kappa;
        bool too_fast = false;
        // Per plane axis, a peak is too fast when its tangential share exceeds what the axis has
        // left after its centripetal share.
        for (int j = 0; j < 2; j++)
            if (t[j] > 0 && t[j] * a_t > big_a[j] - c[j] * a_c &&
                (big_a[j] <= a_c || big_a[j] * big_a[j] - a_c * a_c < (a_t * s) * (a_t * s)))
                too_fast = true;
        if (too_fast) hi = mid;
        else lo = mid;
    }
    float peak = lo;
    float u = (peak < (float)b->max_speed ? peak : (float)b->max_speed) * s;
    float a_c = r > 0 ? u * u / r : 0;
    // tl becomes the tangential acceleration both plane axes can still give at the chosen peak's
    // centripetal load, with a small margin and a floor of 1.
    float tl = limit;
    for (int j = 0; j < 2; j++) {
        if (!(t[j] > 0)) continue;
        float lin = (big_a[j] - c[j] * a_c) / t[j];
        if (lin < 0) lin = 0;
        float circ = big_a[j] > a_c ? kn_sqrtf(big_a[j] * big_a[j] - a_c * a_c) / s : 0;
        float cand = lin > circ ? lin : circ;
        if (cand < tl) tl = cand;
    }
    tl *= 0.99999f;
    if (tl <= 1) tl = 1;
    b->peak_limit = peak;
    b->accel = kn_max(tl, b->arc_accel);
    b->peak_limited = peak > 0;
}

static void refresh_arc_accels(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    for (uint16_t i = mo->tail; i != mo->head; i = kn_slot_next(i)) {
        kn_block *b = &mo->blocks[i];
        if (b->kind != 1) continue;
        // Arc accelerations depend on speed, so on a full replan they are recomputed at the higher
        // of the present speed and the nominal. Peak-limited arcs keep what arc_peak gave them.
        b->arc_accel = kn_mo::arc_accel(k, b, kn_max(mo->speed, kn_mo::nominal_free(k, b)));
        if (!b->peak_limited) b->accel = b->arc_accel;
    }
}

namespace kn_mo {

void lookahead(kn_kernel *k)
{
    kn_motion *mo = &k->mo;
    // replan is cleared before head is read, so a request raised after that read stays set for the
    // next pass.
    mo->replan = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint16_t head = __atomic_load_n(&mo->head, __ATOMIC_ACQUIRE);
    bool full = mo->full_replan;
    if (full) refresh_arc_accels(k);
    if (head == mo->tail) {
        mo->full_replan = 0;
        return;
    }
    uint16_t i = kn_slot_prev(head);
    // The pass runs backwards from the newest block, whose exit speed is 0, so the queue can
    // always stop at its end.
    double v = 0, n = nominal_free(k, &mo->blocks[i]);
    for (;;) {
        kn_block *b = &mo->blocks[i];
        // Once a block was already planned with this exit speed, everything before it is
        // unchanged, so the pass stops there unless a full replan is asked.
        if (!full && b->planned && b->exit_speed == v) break;
        b->planned = 1;
        b->exit_speed = v;
        if (i == mo->tail) {
            // The executing block only gets a new peak while motion stands, with the present speed
            // as its entry.
            if (b->kind == 1 && mo->speed <= KN_MO_EPS) arc_peak(k, b, mo->speed, b->exit_speed, n);
            break;
        }
        const kn_block *before = &mo->blocks[kn_slot_prev(i)];
        double p = nominal_free(k, before);
        double e = kn_min(kn_min(p, b->junction_speed), n);
        if (b->kind == 1) arc_peak(k, b, e, b->exit_speed, n);
        if (b->peak_limited) e = kn_min(e, b->peak_limit);
        if (before->peak_limited) e = kn_min(e, before->peak_limit);
        // The entry is also bounded by what braking over the block can shed: with acceleration
        // 100, length 2 and exit 0 it is at most √400 = 20. It becomes the exit speed of the block
        // before.
        v = kn_min(e, kn_sqrt(2 * b->accel * b->length + b->exit_speed * b->exit_speed));
        n = p;
        i = kn_slot_prev(i);
    }
    mo->full_replan = 0;
}

void block_done(kn_kernel *k, double tau)
{
    kn_motion *mo = &k->mo;
    const kn_block *b = &mo->blocks[mo->tail];
    // pos snaps to the finished block's exact target steps, scaled by 65536.
    for (int i = 0; i < k->axes; i++) mo->pos[i] = (int64_t)b->target_steps[i] * 65536;
    mo->done_mm = 0;
    mo->tail = kn_slot_next(mo->tail);
    if (mo->tail == mo->head) return;
    // start_offset is how far into the 1 ms tick the next block begins, in port clock counts,
    // capped at one tick: with clock 1000000 and tau 0.0004 it is 400.
    uint32_t m = k->port->clock / 1000;
    uint32_t off = (uint32_t)(k->port->clock * tau + 0.5);
    mo->began_at = tau;
    mo->blocks[mo->tail].start_offset = off < m ? off : m;
}

} // namespace kn_mo

static double nominal_capped(const kn_kernel *k, const kn_block *b)
{
    double n = kn_mo::nominal_free(k, b);
    return b->peak_limited ? kn_min(n, b->peak_limit) : n;
}

// Shortens t to the moment the remaining distance d is covered, when that comes first.
static bool cut_at_end(double *t, double v, double a, double d)
{
    // If the whole phase does not cover d, t stays. Otherwise d = v·t + a·t²/2 is solved for its
    // first root as 2d/(v + √(v² + 2ad)), finite for a = 0: v = 10, d = 0.005 gives 0.0005.
    if (d > a * *t * *t / 2 + v * *t) return false;
    double q = v * v + 2 * a * d;
    if (q < 0 || kn_sqrt(q) + v <= 0) return false;
    double t2 = 2 * d / (v + kn_sqrt(q));
    if (t2 > *t) return false;
    *t = t2;
    return true;
}

struct phase {
    double t, alpha;
    bool ends;
};

static void brake_to_exit(double v, double x, double a, double d, phase *ph)
{
    // The deceleration ends at the exit speed exactly after d, but is never stronger than a.
    ph->alpha = kn_max(-a, -(v * v - x * x) / (2 * d));
    double ve = kn_sqrt(kn_max(2 * ph->alpha * d + v * v, 0));
    ph->t = fabs(ph->alpha) <= 1e-12 ? d / kn_max(v, KN_MO_EPS) : (ve - v) / ph->alpha;
    ph->ends = true;
}

// The phase of a block that is not held: accelerate, cruise or brake towards its exit speed.
static void free_phase(const kn_kernel *k, const kn_block *b, double v, double a, double d, double dt,
                       phase *ph)
{
    double x = b->exit_speed, n = nominal_capped(k, b);
    double w = kn_sqrt(x * x + 2 * a * d);
    ph->ends = false;
    // w is the speed from which braking at a just reaches the exit speed in d; at or above it, and
    // above the exit speed, braking starts now.
    if (!(v < w - KN_MO_EPS || v <= x + KN_MO_EPS)) {
        brake_to_exit(v, x, a, d, ph);
        return;
    }
    enum { CRUISE, BRAKE, DONE } next = DONE;
    if (v >= n - KN_MO_EPS && v > n + KN_MO_EPS) {
        ph->alpha = -a;
        ph->t = (v - n) / a;
    } else if (v < n - KN_MO_EPS) {
        // p is the peak of accelerating from v and braking to x within d; the phase accelerates
        // towards the lower of p and the nominal.
        double p = kn_sqrt((x * x + 2 * a * d + v * v) / 2);
        double g = kn_min(n, p);
        if (g - v > KN_MO_EPS) {
            ph->alpha = a;
            ph->t = (g - v) / a;
        } else {
            next = n <= p ? CRUISE : BRAKE;
        }
    } else {
        next = CRUISE;
    }
    if (next == CRUISE) {
        ph->alpha = 0;
        // c is the distance left before braking must begin; without it the block brakes or,
        // already at exit speed, runs out at constant speed.
        double c = d - (v * v - x * x) / (2 * a);
        if (c > KN_MO_EPS) {
            ph->t = v > KN_MO_EPS ? c / v : dt;
        } else if (v > x + KN_MO_EPS) {
            next = BRAKE;
        } else {
            ph->t = v > KN_MO_EPS ? d / v : dt;
            ph->ends = true;
        }
    }
    if (next == BRAKE) {
        brake_to_exit(v, x, a, d, ph);
        return;
    }
    if (cut_at_end(&ph->t, v, ph->alpha, d)) ph->ends = true;
}

namespace kn_mo {

bool path_phase(kn_kernel *k, double *tau)
{
    kn_motion *mo = &k->mo;
    kn_block *b = &mo->blocks[mo->tail];
    double d = b->length - mo->done_mm, v = mo->speed, a = b->accel;
    // An arc run above its nominal accelerates no harder than the arc allows at the present speed.
    if (b->kind == 1 && nominal_capped(k, b) + KN_MO_EPS < v) a = kn_min(a, arc_accel(k, b, v));
    if (d <= KN_MO_EPS) {
        block_done(k, *tau);
        return false;
    }
    // tau is the time already used in the 1 ms tick, and dt is what remains.
    double dt = 0.001 - *tau;
    bool holding = mo->hold_requested;
    phase ph;
    if (holding) {
        if (v <= KN_MO_EPS) {
            mo->speed = 0;
            return true;
        }
        ph.alpha = -a;
        // Under a hold the motion brakes at a; the phase ends with the block when the stopping
        // distance exceeds d.
        ph.ends = d <= v * v / (2 * a);
        ph.t = ph.ends ? (v - kn_sqrt(kn_max(v * v - 2 * a * d, 0))) / a : v / a;
    } else {
        free_phase(k, b, v, a, d, dt, &ph);
    }
    double v2;
    // A phase that fits in the tick runs whole; otherwise the tick ends inside it, and the block
    // cannot have ended.
    if (ph.t <= dt) {
        v2 = kn_max(v + ph.alpha * ph.t, 0);
        mo->done_mm += v * ph.t + ph.alpha * ph.t * ph.t / 2;
        *tau += ph.t;
    } else {
        v2 = kn_max(v + ph.alpha * dt, 0);
        mo->done_mm += v * dt + ph.alpha * dt * dt / 2;
        *tau = 0.001;
        ph.ends = false;
    }
    mo->speed = v2;
    if (ph.ends || b->length - mo->done_mm <= KN_MO_EPS) block_done(k, *tau);
    // true tells the caller no further phases run in this tick, as the hold has brought motion to
    // rest.
    if (holding && v2 <= KN_MO_EPS) {
        mo->speed = 0;
        return true;
    }
    return false;
}

} // namespace kn_mo
