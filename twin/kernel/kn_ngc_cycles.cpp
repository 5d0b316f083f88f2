// Drilling cycles, rigid tapping and threading. Each runs as a channel job whose step function
// queues one move at a time, so a cycle never needs more than one free planner slot and can
// wait for motion to stop between moves. In the check state the same steps run to the end
// without queueing, so that a point outside the soft limits is still found.
#include "kn_ngc_cycles.h"

#include <math.h>
#include <string.h>

#include "kn_error.h"
#include "kn_hm_move.h"
#include "kn_hold.h"
#include "kn_home.h"
#include "kn_line.h"
#include "kn_math.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_read.h"
#include "kn_ngc_target.h"
#include "kn_planner.h"
#include "kn_spindle.h"
#include "kn_stop.h"
#include "kn_tick.h"

// Bounds how many steps one job call may take, so a cycle in check state or with free slots cannot
// run unbounded in one poll.
static const int STEPS_PER_CALL = 16;
static const double PECK_DWELL = 0.25;   // seconds at the bottom of every peck

static bool is_drill(uint8_t m) { return m >= NGC_G73 && m <= NGC_G89; }
static bool pecks(uint8_t m) { return m == NGC_G73 || m == NGC_G83; }
static bool dwells(uint8_t m) { return m == NGC_G82 || m == NGC_G84 || m == NGC_G86 || m == NGC_G89; }
static bool feed_retract(uint8_t m) { return m == NGC_G84 || m == NGC_G85 || m == NGC_G89; }

// The axis's work offset: the active coordinate system plus G92 plus the tool length offset. An
// absolute R is measured from it.
static double cycle_offset(const kn_kernel *k, int axis)
{
    const kn_modal *g = &k->gc;
    return g->coord[g->coord_system][axis] + g->g92[axis] + g->tlo[axis];
}

// ---------------------------------------------------------------------------------------------
// Checks

static int drill_check(const kn_kernel *k, ngc_block *b)
{
    if (b->plane != 0 && kn_ngc_turned(k, b->coord_system)) return KN_E_BAD_COMMAND;
    int lin = b->axis_lin;
    uint8_t m = b->motion;
    // A cycle is fresh when the motion changes or no cycle is active. A repeated block of the same
    // cycle inherits R, Q, P and the retract mode from gc.cycle.
    bool fresh = m != k->gc.motion || !k->gc.cycle_active;
    kn_cycle_params *p = &b->cycle_params;
    *p = k->gc.cycle;
    if (fresh) {
        if (k->gc.feed_mode == 1) return KN_E_UNKNOWN_DOLLAR;
        if (!ngc_has(b, 'R') || !(b->axis_mask & (1u << lin))) return KN_E_VALUE_MISSING;
        p->rapid_retract = 1;
        p->dwell = 0;
        p->axis[b->axis1] = p->axis[b->axis2] = 0;
    }
    p->repeats = 1;
    if (ngc_has(b, 'L')) {
        float l = ngc_take(b, 'L');
        if (!(l > 0)) return KN_E_NOT_ABOVE_ZERO;
        // L is rounded half up, so L2.5 gives three repeats.
        p->repeats = (int32_t)floor(l + 0.5);
    }
    const double *pos = k->gc.position;
    if (ngc_has(b, 'R')) {
        double r = ngc_mm(b, ngc_take(b, 'R'));
        // An incremental R is taken from the current position on the drilling axis; an absolute R
        // from the work offset.
        p->r_level = r + (b->incremental ? pos[lin] : cycle_offset(k, lin));
    }
    // Hole offsets in the plane are kept relative to the current position, so incremental repeats
    // can step by them.
    p->axis[b->axis1] = b->target[b->axis1] - pos[b->axis1];
    p->axis[b->axis2] = b->target[b->axis2] - pos[b->axis2];
    if (b->axis_mask & (1u << lin))
        p->axis[lin] = b->incremental ? p->r_level + b->values[lin] : b->target[lin];
    // The R level must not lie below the bottom.
    if (p->r_level < p->axis[lin]) return KN_E_RETRACT_DEPTH;
    if (pecks(m)) {
        if (ngc_has(b, 'Q')) {
            float q = ngc_take(b, 'Q');
            if (!(q > 0)) return KN_E_NEGATIVE;
            p->peck = ngc_mm(b, q);
        } else if (fresh) {
            return KN_E_VALUE_MISSING;
        }
    }
    if (dwells(m)) {
        if (ngc_has(b, 'P')) {
            float d = ngc_take(b, 'P');
            if (d < 0) return KN_E_NEGATIVE;
            if (!kn_ngc_dwell_fits(k, d)) return KN_E_OUT_OF_RANGE;
            p->dwell = d;
        } else if (fresh) {
            return KN_E_VALUE_MISSING;
        }
    }
    // G84, G85 and G89 retract at feed; the other drilling cycles retract at rapid.
    p->rapid_retract = !feed_retract(m);
    // G84 is accepted only with spindle kind 2.
    if (m == NGC_G84 && k->port->spindle_kind != 2) return KN_E_BAD_COMMAND;
    return 0;
}

// The common checks of spindle-synchronised moves; `ratio` scales the speed for the feed limit.
static int sync_check(const kn_kernel *k, const ngc_block *b, double pitch, double ratio)
{
    if (!k->port->encoder || k->set.spindle_ppr == 0) return KN_E_BAD_COMMAND;
    if (pitch == 0) return KN_E_OUT_OF_RANGE;
    if (pitch < 0) return KN_E_NEGATIVE;
    if (b->cutter_comp) return KN_E_BAD_COMMAND;
    if (!b->spindle) return KN_E_SPINDLE_STOPPED;
    // Pitch times speed, scaled by ratio, must stay within 90% of the rate the axes allow along
    // the move. For example, pitch 1.5 at speed 1000 needs a rate of at least 1667.
    if (ratio * pitch * b->speed > 0.9 * kn_motion_rate_along(k, k->gc.position, b->target))
        return KN_E_FEED_TOO_HIGH;
    return 0;
}

static int tap_check(const kn_kernel *k, ngc_block *b)
{
    if (!b->axis_mask) return KN_E_NO_AXIS_WORDS;
    double ratio = 1;
    if (ngc_has(b, 'I')) {
        ratio = ngc_take(b, 'I');
        if (!(ratio > 0)) return KN_E_OUT_OF_RANGE;
    }
    return sync_check(k, b, b->pitch, ratio > 1 ? ratio : 1);
}

static int cycle_thread_check(const kn_kernel *k, ngc_block *b)
{
    // G76 needs plane 1 and takes Z as its only axis word.
    if (b->plane != 1) return KN_E_THREAD_PLANE;
    if (b->axis_mask & ~(1u << 2)) return KN_E_UNUSED_WORDS;
    if (ngc_has(b, 'R') && ngc_take(b, 'R') < 1) return KN_E_OUT_OF_RANGE;
    if (!(b->axis_mask & 4u) || !ngc_has(b, 'P') || !ngc_has(b, 'I') || !ngc_has(b, 'J') || !ngc_has(b, 'K'))
        return KN_E_VALUE_MISSING;
    float p = ngc_take(b, 'P'), i = ngc_take(b, 'I'), j = ngc_take(b, 'J'), kk = ngc_take(b, 'K');
    float e = ngc_has(b, 'E') ? ngc_take(b, 'E') : 0;
    if (p < 0 || j < 0 || kk < 0 || e < 0) return KN_E_NEGATIVE;
    // The first depth J must be above zero and may not exceed the full depth K.
    if (p == 0 || i == 0 || j == 0 || j > kk) return KN_E_OUT_OF_RANGE;
    if (ngc_has(b, 'L')) {
        float l = ngc_take(b, 'L');
        if (!ngc_whole(l) || l > 3) return KN_E_OUT_OF_RANGE;
    }
    if (ngc_has(b, 'Q') && !(fabsf(ngc_take(b, 'Q')) < 90)) return KN_E_OUT_OF_RANGE;
    // The taper length E may be at most half the Z travel.
    if (ngc_mm(b, e) > fabs(b->target[2] - k->gc.position[2]) / 2) return KN_E_OUT_OF_RANGE;
    // H is taken so that it is not counted as unused; kn_thread_begin reads its value from the
    // block.
    if (ngc_has(b, 'H')) ngc_take(b, 'H');
    return sync_check(k, b, ngc_mm(b, p), 1);
}

int kn_cycle_check(const kn_kernel *k, ngc_block *b)
{
    switch (b->motion) {
    case NGC_G33: return sync_check(k, b, b->pitch, 1);
    case NGC_G33_1: return tap_check(k, b);
    case NGC_G76: return cycle_thread_check(k, b);
    default: return is_drill(b->motion) ? drill_check(k, b) : 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Shared by the jobs

static bool room(kn_kernel *k) { return kn_checking(k) || kn_motion_room(k) >= 1; }
// In the check state no move is queued, so waiting for standstill always passes.
static bool cycle_stopped(kn_kernel *k) { return kn_checking(k) || kn_motion_idle(k); }

// One move to a point after the soft-limit test; false when the point is outside.
static bool go(kn_kernel *k, double *current, const double *point, const kn_line_data *req)
{
    // In the check state only the soft-limit test and the position bookkeeping happen.
    if (!kn_home_within(k, point)) return false;
    if (!kn_checking(k)) hm_line(k, point, req);
    memcpy(current, point, sizeof(double) * KN_AXES_MAX);
    return true;
}

// The end of a job: the soft-limit stop, or the next pending job.
static int cycle_finish(kn_kernel *k, kn_job *job, bool soft_limit)
{
    if (soft_limit) {
        kn_proto_soft_limit(k);
        // A soft-limit end sends its own report and leaves the job with no answer of its own.
        job->result = KN_LATER;
        job->pending = 0;
        return 1;
    }
    return kn_ngc_next_job(job);
}

// A cancelled cycle ends without an answer; the stop that cancelled it has its own.
static int cancelled(kn_job *job)
{
    job->result = KN_LATER;
    job->pending = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Drilling

// One step: 1 progress, 0 wait.
static int cycle_step(kn_kernel *k, kn_job *job)
{
    kn_drill *d = &k->drill;
    const kn_cycle_params *p = &d->params;
    int lin = d->axis_lin, a1 = d->axis1, a2 = d->axis2;
    double next[KN_AXES_MAX];
    memcpy(next, d->point, sizeof next);
    // Steps: 0 rises to R if below it, 1 rapids over the hole, 2 counts repeats, 3 returns to R, 4
    // feeds one peck, 5-6 dwell, 7 retracts, 8 moves to the next incremental hole, and 9 is done.
    // A refused point leaves the switch to set the soft-limit flag.
    switch (d->step) {
    case 0:
        if (d->point[lin] < p->r_level) {
            if (!room(k)) return 0;
            next[lin] = p->r_level;
            if (!go(k, d->point, next, &d->rapid)) break;
        }
        d->start_level = d->point[lin];
        // With gc.retract_r the retract goes to R; otherwise it goes to the level where the cycle
        // began (after any rise to R).
        d->retract_level = k->gc.retract_r ? p->r_level : d->start_level;
        d->step = 1;
        return 1;
    case 1:
        if (!room(k)) return 0;
        next[a1] = d->hole[a1];
        next[a2] = d->hole[a2];
        if (!go(k, d->point, next, &d->rapid)) break;
        d->step = 2;
        return 1;
    case 2:
        if (d->repeats_left <= 0) {
            d->step = 9;
            return 1;
        }
        d->repeats_left--;
        d->step = 3;
        return 1;
    case 3:
        if (d->point[lin] > p->r_level) {
            if (!room(k)) return 0;
            next[lin] = p->r_level;
            if (!go(k, d->point, next, &d->rapid)) break;
        }
        d->depth = d->point[lin];
        d->step = 4;
        return 1;
    case 4: {
        double final = p->axis[lin];
        if (!(d->depth > final)) {
            d->step = 8;
            return 1;
        }
        if (!room(k)) return 0;
        // G73 and G83 feed one peck deeper each time. For example, from R at 2 with Q1.5 and the
        // bottom at -4, the pecks end at 0.5, -1, -2.5 and -4.
        double to = pecks(d->motion) && p->peck > 0 ? d->depth - p->peck : final;
        float spm = k->set.steps_per_mm[lin];
        double half_step = spm > 0 ? 0.5 / spm : 0;
        // A remainder under half a motor step snaps to the bottom, so no near-empty last peck is
        // queued.
        if (to - final < half_step) to = final;
        next[lin] = to;
        if (!go(k, d->point, next, &d->feed)) break;
        d->depth = to;
        d->step = 5;
        return 1;
    }
    case 5: {
        // Pecking cycles dwell a fixed 0.25 s and G82/G84/G86/G89 dwell for P. The check state
        // skips every dwell.
        double dwell = pecks(d->motion) ? PECK_DWELL : dwells(d->motion) ? p->dwell : 0;
        if (!(dwell > 0) || kn_checking(k)) {
            d->step = 7;
            return 1;
        }
        // The dwell clock starts only once motion has stopped, so it is measured at the bottom.
        if (!kn_motion_idle(k)) return 0;
        job->deadline = kn_now(k) + kn_ngc_ticks(k, dwell);
        job->hold_start = 0;
        d->step = 6;
        return 1;
    }
    case 6:
        if (!kn_ngc_deadline_passed(k, job)) return 0;
        d->step = 7;
        return 1;
    case 7: {
        if (!room(k)) return 0;
        bool at_final = !(d->depth > p->axis[lin]);
        // G73 backs off by g73_retract between pecks. Every other retract, and the last G73 one,
        // goes to the retract level. Step 4 then sees the bottom reached and moves on to step 8.
        next[lin] = d->motion == NGC_G73 && !at_final ? d->point[lin] + k->set.g73_retract : d->retract_level;
        if (!go(k, d->point, next, p->rapid_retract ? &d->rapid : &d->feed)) break;
        d->step = 4;
        return 1;
    }
    case 8:
        // Only incremental repeats step to a new hole by the same offset; absolute repeats drill
        // the same hole again.
        if (d->repeats_left > 0 && d->incremental) {
            if (!room(k)) return 0;
            next[a1] += p->axis[a1];
            next[a2] += p->axis[a2];
            if (!go(k, d->point, next, &d->rapid)) break;
            d->hole[a1] = next[a1];
            d->hole[a2] = next[a2];
        }
        d->step = 2;
        return 1;
    default:
        return 0;
    }
    // Reached only through a break, when a target point lies outside the soft limits.
    d->soft_limit_hit = 1;
    return 0;
}

uint32_t kn_cycle_begin(kn_kernel *k, const ngc_block *b, const kn_line_data *rapid,
                        const kn_line_data *feed, kn_job_fn *fn)
{
    kn_drill *d = &k->drill;
    memset(d, 0, sizeof *d);
    d->motion = b->motion;
    d->axis1 = b->axis1;
    d->axis2 = b->axis2;
    d->axis_lin = b->axis_lin;
    d->incremental = b->incremental;
    d->check = kn_checking(k);
    d->params = b->cycle_params;
    d->repeats_left = d->params.repeats;
    memcpy(d->point, k->gc.position, sizeof d->point);
    memcpy(d->hole, k->gc.position, sizeof d->hole);
    d->hole[d->axis1] += d->params.axis[d->axis1];
    d->hole[d->axis2] += d->params.axis[d->axis2];
    d->rapid = *rapid;
    d->feed = *feed;
    // The G84 feed ignores the feed override.
    if (b->motion == NGC_G84) d->feed.flags |= KN_MF_NO_FEED_OV;
    *fn = job_cycle;
    // When running, job_cycle does the work later. In the check state every step runs here and the
    // modal position takes the end point.
    if (!d->check) return KN_LATER;
    while (d->step != 9 && !d->soft_limit_hit) cycle_step(k, nullptr);
    if (d->soft_limit_hit) {
        kn_proto_soft_limit(k);
        return KN_LATER;
    }
    memcpy(k->gc.position, d->point, sizeof d->point);
    return 0;
}

int job_cycle(kn_kernel *k, kn_job *job)
{
    kn_drill *d = &k->drill;
    if (d->cancelled) return cancelled(job);
    for (int i = 0; i < STEPS_PER_CALL && d->step != 9 && !d->soft_limit_hit; i++)
        if (!cycle_step(k, job)) break;
    if (d->soft_limit_hit) {
        // The cycle is marked cancelled, so a later call on this job ends without an answer.
        d->cancelled = 1;
        return cycle_finish(k, job, true);
    }
    if (d->step != 9) return 0;
    memcpy(k->gc.position, d->point, sizeof d->point);
    return cycle_finish(k, job, false);
}

// ---------------------------------------------------------------------------------------------
// Rigid tapping

uint32_t kn_tap_begin(kn_kernel *k, const ngc_block *b, const kn_line_data *rapid,
                      const kn_line_data *sync, kn_job_fn *fn)
{
    kn_tap *t = &k->tap;
    memset(t, 0, sizeof *t);
    memcpy(t->start, k->gc.position, sizeof t->start);
    memcpy(t->bottom, b->target, sizeof t->bottom);
    t->rapid = *rapid;
    t->sync = *sync;
    // The tapping move drops the inverse-time and stop flags. The return speed factor is I, or 1
    // without it.
    t->sync.flags &= (uint8_t)~(KN_MF_INVERSE | KN_MF_STOP);
    t->sync.pitch = (float)b->pitch;
    t->sync.reverse_at_end = ngc_has(b, 'I') ? b->value['I' - 'A'] : 1.0f;
    *fn = job_tap;
    // In the check state only the bottom is tested. The modal position stays at the start, because
    // the tap returns there.
    if (!kn_checking(k)) return KN_LATER;
    if (!kn_home_within(k, t->bottom)) {
        kn_proto_soft_limit(k);
        return KN_LATER;
    }
    memcpy(k->gc.position, t->start, sizeof t->start);
    return 0;
}

int job_tap(kn_kernel *k, kn_job *job)
{
    kn_tap *t = &k->tap;
    if (t->cancelled) return cancelled(job);
    if (t->step == 0) {
        if (!kn_home_within(k, t->bottom)) return cycle_finish(k, job, true);
        // The synchronised move down is queued only from standstill. Step 1 waits again, then runs
        // kn_motion_sync before the rapid back to the start.
        if (!kn_motion_idle(k)) return 0;
        kn_motion_line(k, t->bottom, &t->sync);
        t->step = 1;
        return 0;
    }
    if (t->step == 1) {
        if (!kn_home_within(k, t->start)) return cycle_finish(k, job, true);
        if (!kn_motion_idle(k)) return 0;
        kn_motion_sync(k);
        hm_line(k, t->start, &t->rapid);
        t->step = 2;
        return 0;
    }
    memcpy(k->gc.position, t->start, sizeof t->start);
    return cycle_finish(k, job, false);
}

// ---------------------------------------------------------------------------------------------
// Threading (G76, in the ZX plane)

static int thread_step(kn_kernel *k)
{
    kn_thread *t = &k->thread;
    // s is the sign of the Z direction, used to push the compound shift back against it.
    double s = t->z_end < t->z_start ? -1 : 1;
    double peak = t->x_start + t->peak_i;
    // The peak is the start X plus I, and the cut lies `depth` further in I's direction. For
    // example, start 10, I -1 and depth 0.3 give peak 9 and cut 8.7.
    double cut = peak + (t->peak_i < 0 ? -t->depth : t->depth);
    double next[KN_AXES_MAX];
    memcpy(next, t->point, sizeof next);
    switch (t->step) {
    case 0: {
        int n = ++t->pass;
        if (t->final_depth) {
            t->depth = t->full_k;
        } else {
            // Pass n cuts to J times n^(1/R). For example, J 0.1 with R 2 gives 0.1, 0.141, 0.173
            // and so on, until the depth comes within 0.0001 of K and is set to K.
            t->depth = t->first_j * kn_pow(n, 1 / t->degression_r);
            if (!(t->depth < t->full_k - 0.0001)) {
                t->depth = t->full_k;
                t->final_depth = 1;
            }
        }
        // The pass start moves by (K - depth) times tan Q against the Z direction, so the in-feed
        // follows the flank. For example, K 1, depth 0.4 and tan Q 0.5 give 0.3.
        t->compound_shift = -s * (t->full_k - t->depth) * t->compound_tan_q;
        t->step = 1;
        return 1;
    }
    case 1:
        if (!room(k)) return 0;
        next[0] = t->x_start;
        next[2] = t->z_start + t->compound_shift;
        if (!go(k, t->point, next, &t->rapid)) break;
        t->step = 2;
        return 1;
    case 2:
        if (!room(k)) return 0;
        // With L bit 1 the pass enters at the peak and tapers in; otherwise it plunges straight to
        // the cut.
        next[0] = (t->taper_l & 1) ? peak : cut;
        if (!go(k, t->point, next, &t->rapid)) break;
        t->step = 3;
        return 1;
    case 3:
        // A spindle-synchronised pass starts only from standstill.
        if (!cycle_stopped(k)) return 0;
        next[2] = t->z_end + t->compound_shift;
        if (t->taper_l) {
            // Taper lengths scale with the pass depth and reach the full E only at full depth.
            double l_in = (t->taper_l & 1) ? t->depth * t->taper_e / t->full_k : 0;
            double l_out = (t->taper_l & 2) ? t->depth * t->taper_e / t->full_k : 0;
            next[0] = (t->taper_l & 2) ? peak : cut;
            if (!kn_home_within(k, t->point) || !kn_home_within(k, next)) break;
            if (!kn_checking(k)) kn_motion_profile(k, next, &t->sync, cut, l_in, l_out);
            memcpy(t->point, next, sizeof next);
        } else if (!go(k, t->point, next, &t->sync)) {
            break;
        }
        t->step = 4;
        return 1;
    case 4:
        if (!room(k)) return 0;
        next[0] = t->x_start;
        if (!go(k, t->point, next, &t->rapid)) break;
        // After the final depth, H spring passes repeat at full depth before step 5 ends the
        // cycle.
        if (t->final_depth && t->spring_left <= 0) {
            t->step = 5;
        } else {
            if (t->final_depth) t->spring_left--;
            t->step = 0;
        }
        return 1;
    default:
        return 0;
    }
    t->soft_limit_hit = 1;
    return 0;
}

uint32_t kn_thread_begin(kn_kernel *k, const ngc_block *b, const kn_line_data *rapid,
                         const kn_line_data *sync, kn_job_fn *fn)
{
    kn_thread *t = &k->thread;
    memset(t, 0, sizeof *t);
    // In diameter mode I, J and K are halved to radius values.
    double half = b->diameter ? 0.5 : 1;
    double pitch = ngc_mm(b, b->value['P' - 'A']);
    t->check = kn_checking(k);
    t->x_start = k->gc.position[0];
    t->z_start = k->gc.position[2];
    t->z_end = b->target[2];
    t->peak_i = ngc_mm(b, b->value['I' - 'A']) * half;
    t->first_j = ngc_mm(b, b->value['J' - 'A']) * half;
    t->full_k = ngc_mm(b, b->value['K' - 'A']) * half;
    t->degression_r = ngc_has(b, 'R') ? b->value['R' - 'A'] : 1;
    t->compound_tan_q = ngc_has(b, 'Q') ? kn_tan(b->value['Q' - 'A'] * 3.141592653589793 / 180) : 0;
    t->spring_left = ngc_has(b, 'H') ? (int32_t)floor(b->value['H' - 'A'] + 0.5) : 0;
    double e = ngc_has(b, 'E') ? ngc_mm(b, b->value['E' - 'A']) : 0;
    int l = ngc_has(b, 'L') ? (int)floor(b->value['L' - 'A'] + 0.5) : 0;
    // A taper is used only with a nonzero L and a positive E.
    if (l != 0 && e > 0) {
        t->taper_l = (uint8_t)l;
        t->taper_e = e;
    }
    memcpy(t->point, k->gc.position, sizeof t->point);
    t->rapid = *rapid;
    t->sync = *sync;
    t->sync.flags &= (uint8_t)~KN_MF_INVERSE;
    // The feed is the measured spindle speed times the pitch, taken once when the cycle begins.
    t->sync.feed = fabs(kn_spindle_actual(k)) * pitch;
    t->sync.pitch = (float)pitch;
    *fn = job_thread;
    if (!t->check) return KN_LATER;
    while (t->step != 5 && !t->soft_limit_hit) thread_step(k);
    if (t->soft_limit_hit) {
        kn_proto_soft_limit(k);
        return KN_LATER;
    }
    memcpy(k->gc.position, t->point, sizeof t->point);
    return 0;
}

int job_thread(kn_kernel *k, kn_job *job)
{
    kn_thread *t = &k->thread;
    if (t->cancelled) return cancelled(job);
    // As job_cycle does: up to STEPS_PER_CALL steps, stopping at the first step that has to wait.
    for (int i = 0; i < STEPS_PER_CALL && t->step != 5 && !t->soft_limit_hit; i++)
        if (!thread_step(k)) break;
    if (t->soft_limit_hit) {
        t->cancelled = 1;
        return cycle_finish(k, job, true);
    }
    if (t->step != 5) return 0;
    memcpy(k->gc.position, t->point, sizeof t->point);
    return cycle_finish(k, job, false);
}
