// Line planning, corner blends and profile moves. Every target is first rounded to whole steps
// and all block geometry is taken from those steps, so blocks always join on step positions.
#include "kn_line.h"

#include <math.h>
#include <string.h>

#include "kn_arc.h"
#include "kn_math.h"
#include "kn_planner.h"

// A move is refused while the discard flag or the KN_ME_DISCARDED event bit is set, or when no
// block slot is free; the public entry points then answer KN_BUSY.
static bool refused(const kn_kernel *k)
{
    return k->mo.discard || (__atomic_load_n(&k->mo.events, __ATOMIC_SEQ_CST) & KN_ME_DISCARDED) ||
           kn_motion_free(k) == 0;
}

// Rapids ask for the block's axis-limited top speed. An inverse-time feed F means the move takes
// 1/F minutes, so its speed is F·length/60: F2 over 30 mm gives 1 mm/s, which is 30 s. Otherwise
// the feed per minute becomes a speed per second.
static double programmed_speed(const kn_line_data *ld, double max_speed, double length)
{
    if (ld->flags & KN_MF_RAPID) return max_speed;
    if (ld->flags & KN_MF_INVERSE) return ld->feed * length / 60;
    return ld->feed / 60;
}

// Fills start, delta, length and directions of a straight block from the planner position.
// Step differences are taken in double: across the step range they do not fit 32 bits.
static void straight_geometry(kn_kernel *k, kn_block *b, const int32_t *ts)
{
    double len = 0;
    for (int i = 0; i < k->axes; i++) {
        double spm = kn_mo::steps_per_mm(k, i);
        b->target_steps[i] = ts[i];
        b->start_mm[i] = k->mo.plan_pos[i] / spm;
        b->delta_mm[i] = ((double)ts[i] - k->mo.plan_pos[i]) / spm;
        len += b->delta_mm[i] * b->delta_mm[i];
    }
    b->length = kn_sqrt(len);
    // Callers only get here when at least one axis moves a step, so length is positive and the
    // unit directions are defined.
    for (int i = 0; i < k->axes; i++) b->entry_dir[i] = b->exit_dir[i] = b->delta_mm[i] / b->length;
}

// Acceleration and top speed along the block's direction come from the per-axis limits; axis rates
// are scaled by 1/60, the same as the feed.
static void straight_limits(kn_kernel *k, kn_block *b)
{
    double acc[KN_AXES_MAX], rates[KN_AXES_MAX];
    kn_mo::accels(k, acc);
    kn_mo::axis_rates(k, rates);
    b->accel = kn_mo::limit_by_axes(k, b->entry_dir, acc, 1);
    b->max_speed = kn_mo::limit_by_axes(k, b->entry_dir, rates, 1.0 / 60);
}

// Only the first k->axes entries are compared.
static bool same_steps(const kn_kernel *k, const int32_t *a, const int32_t *b)
{
    for (int i = 0; i < k->axes; i++)
        if (a[i] != b[i]) return false;
    return true;
}

static void plan_line(kn_kernel *k, const int32_t *ts, const double *target, const kn_line_data *ld)
{
    // After a blend the planner position is the blend's end, which may already be the target's
    // steps, and then no line block follows. A stop request still sets from_rest, which keeps the
    // next move from blending onto the last block.
    if (same_steps(k, ts, k->mo.plan_pos)) {
        if (ld->flags & KN_MF_STOP) k->mo.from_rest = 1;
        return;
    }
    kn_block *b = kn_mo::new_block(k, ld);
    b->kind = 0;
    straight_geometry(k, b, ts);
    // Geometry uses the rounded steps, while target_mm keeps the programmed target in float.
    for (int i = 0; i < k->axes; i++) b->target_mm[i] = (float)target[i];
    straight_limits(k, b);
    b->prog_speed = programmed_speed(ld, b->max_speed, b->length);
    kn_mo::commit(k, b, ld, KN_FAR);
}

// ---------------------------------------------------------------------------------------------
// Corner blends.

struct corner {
    // e0 and e1 are the unit directions into and out of the corner, l0 and l1 the two lengths,
    // theta the turn angle and h its half. u is the unit vector from the blend arc's centre to its
    // start, perpendicular to e0, so the arc runs start + r·(u·(cos φ − 1) + e0·sin φ) for φ from
    // 0 to theta.
    double e0[3], e1[3], u[3];
    double l0, l1, theta, h;
    double radial[3], tangential[3];   // largest axis shares over the sweep
    int n;                             // axes taking part (at most 3)
};

static bool blend_allowed(const kn_kernel *k, const kn_line_data *ld)
{
    const kn_motion *mo = &k->mo;
    if (!(ld->blend_tol > 0) || (ld->flags & KN_MF_NO_BLEND)) return false;
    // An empty queue, a stop before this move, or more than three axes (the size of the corner
    // arrays) rules out a blend.
    if (mo->head == mo->tail || mo->from_rest || k->axes > 3) return false;
    uint16_t prev = kn_slot_prev(mo->head);
    // A last queued block that is already executing cannot be shortened. It must also be a
    // straight line that allows blending.
    if (prev == mo->tail) return false;
    const kn_block *p = &mo->blocks[prev];
    return p->kind == 0 && p->blend_tol > 0 && !(p->flags & KN_MF_NO_BLEND);
}

static bool corner_shape(kn_kernel *k, const kn_block *prev, const int32_t *ts, corner *c)
{
    memset(c, 0, sizeof *c);
    c->n = k->axes;
    double l1 = 0;
    for (int i = 0; i < c->n; i++) {
        c->e1[i] = ((double)ts[i] - k->mo.plan_pos[i]) / kn_mo::steps_per_mm(k, i);
        l1 += c->e1[i] * c->e1[i];
    }
    c->l1 = kn_sqrt(l1);
    c->l0 = prev->length;
    if (c->l1 <= 0 || c->l0 <= 0) return false;
    double dot = 0;
    for (int i = 0; i < c->n; i++) {
        c->e1[i] /= c->l1;
        c->e0[i] = prev->delta_mm[i] / c->l0;
        dot += c->e0[i] * c->e1[i];
    }
    // Rounding can push the dot product just past ±1, where acos is undefined, hence the clamp.
    // Turns too small to matter and near reversals are not blended.
    c->theta = kn_acos(dot < -1 ? -1 : dot > 1 ? 1 : dot);
    if (c->theta < 1e-5 || c->theta > 3.1405926535897932) return false;
    c->h = c->theta / 2;
    double m[3], ml = 0;
    for (int i = 0; i < c->n; i++) {
        m[i] = c->e1[i] - c->e0[i];
        ml += m[i] * m[i];
    }
    ml = kn_sqrt(ml);
    double t = kn_tan(c->h), ch = kn_cos(c->h);
    for (int i = 0; i < c->n; i++) {
        // Example, a 90° turn from e0 = (1,0,0) to e1 = (0,1,0): m = (−1,1,0), |m| = √2, tan h = 1
        // and cos h = √2/2, so u = (−1,0,0) − (−1,1,0) = (0,−1,0), and the centre lies at +Y of
        // the arc start, inside the turn.
        c->u[i] = -t * c->e0[i] - (m[i] / ml) / ch;
        c->radial[i] = kn_mo::amp_max(c->u[i], c->e0[i], c->theta);
        c->tangential[i] = kn_mo::amp_max(c->e0[i], -c->u[i], c->theta);
    }
    return true;
}

// Smallest limit_i * scale / share_i over the shares above 1e-9.
static double by_shares(const corner *c, const double *limits, const double *share, double scale)
{
    // With no share above the threshold the result stays KN_FAR, which is no bound.
    double best = KN_FAR;
    for (int i = 0; i < c->n; i++)
        if (share[i] > 1e-9) best = kn_min(best, limits[i] * scale / share[i]);
    return best;
}

// Bounds the radius by what the running motion can still do before it reaches the corner.
static double radius_in_motion(kn_kernel *k, uint16_t prev, double r, double f, double a_c, double h)
{
    const kn_motion *mo = &k->mo;
    // s sums the distance still to run up to the end of prev, which is the corner, and a is the
    // smallest acceleration on the way.
    double s = 0, a = KN_FAR;
    for (uint16_t i = mo->tail;; i = kn_slot_next(i)) {
        const kn_block *b = &mo->blocks[i];
        s += b->length - (i == mo->tail ? mo->done_mm : 0);
        a = kn_min(a, b->accel);
        if (i == prev) break;
    }
    double v = mo->speed;
    double n = kn_max(0, 2 * a * s - v * v);
    // The blend starts d = r·tan h before the corner. Braking from v to the arc speed √(a_c·r)
    // within s − d needs v² − a_c·r ≤ 2a(s − r·tan h), which is r ≤ n/(q − a_c) when a_c < q, and
    // no bound otherwise.
    double q = 2 * a * kn_tan(h);
    double x = a_c < q ? n / (q - a_c) : KN_FAR;
    // When f²/a_c ≤ x, the feed f caps the arc speed at that bound, and the same braking rule with
    // speed f gives r ≤ (f² + n)/q instead.
    return kn_min(r, f * f / a_c <= x ? (f * f + n) / q : x);
}

struct blend_plan {
    // r is the radius, sb the arc length, d the tangent length cut from each move, a_c the
    // centripetal acceleration and v_ax the axis-rate speed bound.
    double r, sb, d, a_c, v_ax;
};

// Decides the radius and whether the blend saves time against the sharp corner.
static bool blend_worth(kn_kernel *k, const kn_block *prev, const corner *c, const kn_line_data *ld,
                        double f, double w, blend_plan *bp)
{
    double acc[KN_AXES_MAX], rates[KN_AXES_MAX];
    kn_mo::accels(k, acc);
    kn_mo::axis_rates(k, rates);
    double a_arc = by_shares(c, acc, c->radial, 1);
    bp->a_c = a_arc * 0.8660254037844386;
    double tol = kn_min(ld->blend_tol, prev->blend_tol);
    double th = kn_tan(c->h);
    // The radius keeps the tangent length r·tan h within half of either move, and keeps the arc
    // midpoint's distance from the corner, r·(1/cos h − 1), within the tolerance. For a 90° corner
    // with 0.01 mm tolerance, r ≤ 0.01/0.4142 ≈ 0.0241 mm.
    double r = kn_min(kn_min(c->l0, c->l1) * 0.5 / th, tol / (1 / kn_cos(c->h) - 1));
    if (k->mo.moving) r = radius_in_motion(k, kn_slot_prev(k->mo.head), r, f, bp->a_c, c->h);
    bp->r = r;
    bp->sb = c->theta * r;
    // w is the largest steps per mm, so 4/w is four of the finest steps, and a shorter arc is not
    // blended. At 800 steps/mm that is 0.005 mm.
    if (bp->sb < 4 / w) return false;

    double a_l = kn_min(kn_mo::limit_by_axes(k, c->e1, acc, 1), prev->accel);
    bp->v_ax = by_shares(c, rates, c->tangential, 1.0 / 60);
    double v_arc = kn_min(kn_sqrt(bp->a_c * r), bp->v_ax);
    double v_j = kn_mo::junction(k, c->e0, c->e1);
    double v_r = kn_min(kn_sqrt(kn_min(c->l0, c->l1) * a_l), f);
    double v_b = kn_min(v_arc, v_r);
    bp->d = r * th;
    double vjf = kn_min(v_j, f);
    // A blend only pays when the sharp-corner speed is below the feed and the arc is faster than
    // it.
    if (!(v_r > 0) || !(v_b > 0) || !(vjf < f) || !(vjf < v_arc)) return false;
    // Both sides estimate time lost against running straight at v_r. The blend pays two ramps
    // between v_r and v_b and runs the arc at v_b instead of its two tangent lengths at v_r. The
    // sharp corner pays the ramps down to v_j. The blend is taken when it loses no more.
    double with = (v_r - v_b) * (v_r - v_b) / (a_l * v_r) + bp->sb / v_b - 2 * bp->d / v_r;
    double sharp = v_r - kn_min(v_j, v_r);
    return with <= sharp * sharp / (a_l * v_r);
}

static void shorten_prev(kn_kernel *k, kn_block *prev, const double *p_mm, const int32_t *p_steps,
                         const int32_t *start_steps)
{
    double len = 0;
    for (int i = 0; i < k->axes; i++) {
        prev->target_mm[i] = (float)p_mm[i];
        prev->target_steps[i] = p_steps[i];
        prev->delta_mm[i] = ((double)p_steps[i] - start_steps[i]) / kn_mo::steps_per_mm(k, i);
        len += prev->delta_mm[i] * prev->delta_mm[i];
    }
    prev->length = kn_sqrt(len);
    for (int i = 0; i < k->axes; i++)
        prev->entry_dir[i] = prev->exit_dir[i] = prev->delta_mm[i] / prev->length;
    straight_limits(k, prev);
    // Clearing planned and setting replan make the look-ahead profile the shortened block again;
    // the planner position moves to P, where the blend begins.
    prev->planned = 0;
    memcpy(k->mo.plan_pos, p_steps, sizeof k->mo.plan_pos);
    k->mo.replan = 1;
}

static void commit_blend(kn_kernel *k, const corner *c, const blend_plan *bp, const double *q_mm,
                         const int32_t *q_steps, const int32_t *p_steps, const kn_line_data *ld)
{
    double acc[KN_AXES_MAX], rates[KN_AXES_MAX];
    kn_mo::accels(k, acc);
    kn_mo::axis_rates(k, rates);
    kn_block *b = kn_mo::new_block(k, ld);
    b->kind = 2;
    // The blend keeps the line's flags except the stop, and always carries KN_MF_BLEND.
    b->flags = (uint8_t)((ld->flags & ~(KN_MF_STOP | KN_MF_BLEND)) | KN_MF_BLEND);
    b->curve[2] = b->curve[3] = bp->r;
    b->curve[5] = c->theta;
    b->length = bp->sb;
    double ct = kn_cos(c->theta), st = kn_sin(c->theta);
    for (int i = 0; i < c->n; i++) {
        double spm = kn_mo::steps_per_mm(k, i);
        b->target_mm[i] = (float)q_mm[i];
        b->target_steps[i] = q_steps[i];
        b->entry_dir[i] = c->e0[i];
        b->exit_dir[i] = c->e1[i];
        // The start is P's steps, not p_mm, so the blend begins exactly where the shortened block
        // now ends.
        b->start_mm[i] = p_steps[i] / spm;
        b->curve[6 + i] = c->u[i];
        // lands the blend exactly on Q's steps
        b->delta_mm[i] = q_steps[i] / spm - (b->start_mm[i] + bp->r * (c->u[i] * (ct - 1) + c->e0[i] * st));
    }
    b->max_speed = kn_min(kn_sqrt(bp->a_c * bp->r), bp->v_ax);
    // Tangential speed changes on the blend get half of the axis accelerations, spread by the
    // tangential shares.
    b->accel = by_shares(c, acc, c->tangential, 0.5);
    b->prog_speed = programmed_speed(ld, b->max_speed, bp->sb);
    kn_mo::commit(k, b, ld, KN_FAR);
}

// Replaces the corner at the planner position by a blend when that pays; true when it did,
// with the planner position moved to the blend's end.
static bool try_blend(kn_kernel *k, const int32_t *ts, const kn_line_data *ld)
{
    if (!blend_allowed(k, ld)) return false;
    uint16_t prev_slot = kn_slot_prev(k->mo.head);
    kn_block *prev = &k->mo.blocks[prev_slot];
    corner c;
    if (!corner_shape(k, prev, ts, &c)) return false;
    double f = ld->feed / 60;
    // f is the feed in mm/s after the override percent, unless the move ignores the override: F600
    // at 150% gives 15 mm/s.
    if (!(ld->flags & KN_MF_NO_FEED_OV)) f = f * k->ov_feed / 100;
    double w = 0;
    for (int i = 0; i < k->axes; i++) w = kn_max(w, kn_mo::steps_per_mm(k, i));

    // The queue is checked again under the guard because blend_allowed ran outside it, and the
    // executing block may since have reached prev.
    kn_guard(k, 1);
    blend_plan bp;
    if (k->mo.head == k->mo.tail || prev_slot == k->mo.tail || !blend_worth(k, prev, &c, ld, f, w, &bp)) {
        kn_guard(k, 0);
        return false;
    }
    double p_mm[KN_AXES_MAX] = {}, q_mm[KN_AXES_MAX] = {};
    int32_t p_steps[KN_AXES_MAX] = {}, q_steps[KN_AXES_MAX] = {}, start_steps[KN_AXES_MAX] = {};
    for (int i = 0; i < k->axes; i++) {
        double spm = kn_mo::steps_per_mm(k, i);
        double corner_mm = k->mo.plan_pos[i] / spm;
        p_mm[i] = corner_mm - c.e0[i] * bp.d;
        q_mm[i] = corner_mm + c.e1[i] * bp.d;
        p_steps[i] = kn_mo::to_steps(k, i, p_mm[i]);
        q_steps[i] = kn_mo::to_steps(k, i, q_mm[i]);
        start_steps[i] = (int32_t)lround(spm * prev->start_mm[i]);
    }
    // If P rounds onto prev's start, shortening would leave prev without length, so the corner
    // stays sharp.
    if (same_steps(k, p_steps, start_steps)) {
        kn_guard(k, 0);
        return false;
    }
    shorten_prev(k, prev, p_mm, p_steps, start_steps);
    kn_guard(k, 0);
    // The port, when it supplies the hook, learns the new length of the shortened block under its
    // tag.
    if (k->port && k->port->trimmed) k->port->trimmed(k->port->user, prev->tag, prev->length);
    commit_blend(k, &c, &bp, q_mm, q_steps, p_steps, ld);
    return true;
}

// ---------------------------------------------------------------------------------------------

uint32_t kn_motion_line(kn_kernel *k, const double *target, const kn_line_data *ld)
{
    // A move that may blend needs two free slots, one for the blend and one for the line.
    if (refused(k) || (ld->blend_tol > 0 && kn_motion_free(k) < 2)) return KN_BUSY;
    int32_t ts[KN_AXES_MAX];
    // Axes beyond k->axes keep the planner position.
    memcpy(ts, k->mo.plan_pos, sizeof ts);
    for (int i = 0; i < k->axes; i++) ts[i] = kn_mo::to_steps(k, i, target[i]);
    if (same_steps(k, ts, k->mo.plan_pos)) {
        if (ld->flags & KN_MF_STOP) k->mo.from_rest = 1;
        return 0;
    }
    // The result is not needed: plan_line starts from the planner position, which a blend has
    // moved to its end.
    try_blend(k, ts, ld);
    plan_line(k, ts, target, ld);
    return 0;
}

uint32_t kn_motion_profile(kn_kernel *k, const double *target, const kn_line_data *ld, double xt,
                           double l_in, double l_out)
{
    if (refused(k)) return KN_BUSY;
    // With fewer than three axes there is no Z to profile, and the move is dropped without error.
    if (k->axes < 3) return 0;
    int32_t ts[KN_AXES_MAX];
    memcpy(ts, k->mo.plan_pos, sizeof ts);
    for (int i = 0; i < k->axes; i++) ts[i] = kn_mo::to_steps(k, i, target[i]);
    // A profile needs Z travel; moves without it yield no block.
    if (same_steps(k, ts, k->mo.plan_pos) || ts[2] == k->mo.plan_pos[2]) return 0;

    kn_block *b = kn_mo::new_block(k, ld);
    b->kind = 3;
    b->axis1 = 0;
    b->axis2 = 2;
    for (int i = 0; i < k->axes; i++) {
        double spm = kn_mo::steps_per_mm(k, i);
        b->target_steps[i] = ts[i];
        b->target_mm[i] = (float)target[i];
        b->start_mm[i] = k->mo.plan_pos[i] / spm;
        b->delta_mm[i] = ((double)ts[i] - k->mo.plan_pos[i]) / spm;
    }
    // The block's length is the Z travel, and X follows Z through the profile.
    double w = fabs(b->delta_mm[2]);
    b->length = w;
    double x0 = b->start_mm[0], x1 = ts[0] / kn_mo::steps_per_mm(k, 0);
    // g_in and g_out are the X slopes per mm of Z over the entry and exit stretches, zero when a
    // stretch has no length.
    double g_in = l_in > 0 ? (xt - x0) / l_in : 0;
    double g_out = l_out > 0 ? (x1 - xt) / l_out : 0;
    double g = kn_max(fabs(g_in), fabs(g_out));
    double sign = b->delta_mm[2] > 0 ? 1 : -1;
    // curve holds the taper's X, the entry length, the Z distance where the exit begins, and the Z
    // direction.
    b->curve[0] = xt;
    b->curve[1] = l_in;
    b->curve[2] = w - l_out;
    b->curve[3] = 0;
    b->curve[4] = sign;
    double ni = kn_sqrt(g_in * g_in + 1), no = kn_sqrt(g_out * g_out + 1);
    b->entry_dir[0] = g_in / ni;
    b->entry_dir[2] = sign / ni;
    b->exit_dir[0] = g_out / no;
    b->exit_dir[2] = sign / no;

    double rates[KN_AXES_MAX];
    kn_mo::axis_rates(k, rates);
    b->max_speed = rates[2] / 60;
    b->accel = k->set.accel[2];
    // The X limits bound the Z speed by the steepest slope: with g = 0.5 and an X rate of 600 per
    // minute, Z runs at most 10/0.5 = 20 mm/s. Acceleration is bounded the same way.
    if (g > 0) {
        b->max_speed = kn_min(b->max_speed, rates[0] / 60 / g);
        b->accel = kn_min(b->accel, k->set.accel[0] / g);
    }
    b->prog_speed = programmed_speed(ld, b->max_speed, w);
    kn_mo::commit(k, b, ld, KN_FAR);
    return 0;
}

bool kn_motion_css_rpm(kn_kernel *k, float *rpm)
{
    kn_guard(k, 1);
    const kn_motion *mo = &k->mo;
    // The executing block is used while the queue holds one; otherwise the last committed block is
    // used.
    const kn_block *b = &mo->blocks[mo->head != mo->tail ? mo->tail : kn_slot_prev(mo->head)];
    bool on = b->css_speed > 0;
    if (on) {
        int a = b->css_axis < KN_AXES_MAX ? b->css_axis : 0;
        // r is the present distance from css_origin along the CSS axis, taken from the live step
        // count.
        float r = (float)k->steps[a] / k->set.steps_per_mm[a] - b->css_origin;
        // A radius at or below zero, a speed not below css_max, or a NaN speed gives css_max. rpm
        // is only written while CSS is on.
        float speed = b->css_speed / (r * 6.2831855f);
        *rpm = (r <= 0 || !(speed < b->css_max)) ? b->css_max : speed;
    }
    kn_guard(k, 0);
    return on;
}
