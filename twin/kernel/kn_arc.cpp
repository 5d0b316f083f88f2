// Arcs and helices. The path of every piece is the exact circle (or spiral); the arc tolerance
// decides only how fast it may run, through the junction speed at the corners of E chords.
#include "kn_arc.h"

#include <math.h>
#include <string.h>

#include "kn_home.h"
#include "kn_math.h"
#include "kn_planner.h"

static const double PIECE_ANGLE = 0.02454369260617026;   // 2 pi / 256

namespace kn_mo {

// Returns the largest |e cos p + f sin p| for p from 0 to l. It first takes the two ends, p = 0
// and p = l; when they already reach the amplitude a, no peak can be higher. Otherwise only the
// first peak at or after 0 needs testing. Example: e = 0, f = 1, l = 1 gives ends 0 and 0.84, a =
// 1, first peak at 1.571 > l, so 0.84.
double amp_max(double e, double f, double l)
{
    double best = kn_max(fabs(e), fabs(e * kn_cos(l) + f * kn_sin(l)));
    double a = kn_sqrt(e * e + f * f);
    if (a <= best) return best;
    // e cos p + f sin p = a cos(p - p0): its peaks lie at p0 + n pi
    double p0 = kn_atan2(f, e);
    double first = p0 - floor(p0 / KN_PI) * KN_PI;
    return first <= l ? a : best;
}

// Tangential acceleration allowed on an arc piece at speed v. The centripetal part an uses the
// smaller of the piece's two radii. Each plane axis takes the larger of two budgets: a linear
// split (a1 - c·an)/(w·s) and a vector split sqrt(a1² - an²)/s.
double arc_accel(const kn_kernel *k, const kn_block *b, double v)
{
    double s = b->plane_share, c = b->cos_extent, w = b->sin_extent;
    double rho = kn_min(b->curve[2], b->curve[3]);
    double vm = kn_min(v, b->max_speed);
    double an = rho > 0 ? (s * vm) * (s * vm) / rho : 0;
    double a = b->accel_limit;
    double a1 = k->set.accel[b->axis1], a2 = k->set.accel[b->axis2];
    // An axis is tested only when the tangential motion has some share on it; cos_extent and
    // sin_extent are the largest shares over the piece.
    if (w * s > 0)
        a = kn_min(a, kn_max((a1 - c * an) / (w * s), an < a1 ? kn_sqrt(a1 * a1 - an * an) / s : 0));
    if (c * s > 0)
        a = kn_min(a, kn_max((a2 - w * an) / (c * s), an < a2 ? kn_sqrt(a2 * a2 - an * an) / s : 0));
    // The floor of 1 keeps the result positive when the centripetal demand uses up an axis's whole
    // budget.
    return kn_max(a, 1);
}

} // namespace kn_mo

// Straight-line distance over every axis except the two plane axes: the helix's rise.
static double linear_travel(const kn_kernel *k, const kn_arc *arc, const double *from, const double *to)
{
    double sum = 0;
    for (int i = 0; i < k->axes; i++) {
        if (i == arc->axis1 || i == arc->axis2) continue;
        sum += (to[i] - from[i]) * (to[i] - from[i]);
    }
    return kn_sqrt(sum);
}

// Minus the cosine between two successive chords. Each chord has in-plane length ch and rise
// lin/chords, so their dot product is ch²·cos(angle) + rise². A straight continuation gives -1,
// and two zero-length chords also return -1.
static double chord_cosine(double r, double angle, double chords, double lin)
{
    double ch = 2 * r * kn_sin(angle / 2);
    double chord2 = ch * ch, rise = lin / chords, rise2 = rise * rise;
    if (chord2 + rise2 == 0) return -1;
    return -(chord2 * kn_cos(angle) + rise2) / (chord2 + rise2);
}

// Pieces and chord corners when the chord count is too small or too large to use.
static void coarse_rule(kn_arc *arc, double alpha, int turns, double r, double t, double lin)
{
    // root is the half-length of a chord whose sagitta equals the tolerance t; it exists only when
    // the diameter exceeds t.
    bool fits = 2 * r > t;
    double root = fits ? kn_sqrt((2 * r - t) * t) : 0;
    double o = 1, n = fabs(alpha) / 2;
    if (fits) {
        // Half the arc length divided by half a chord gives the chord count. With fewer than 2
        // chords, n stays at half the sweep.
        o = floor(fabs(alpha / 2 * r) / root);
        if (o >= 2) n = fabs(alpha) / o;
        else o = kn_max(o, 1);
    }
    // Full turns beyond the first add z chords each, where z is the chord count on a half circle
    // over half a chord, i.e. on a full turn.
    int extra = (turns < 0 ? -turns : turns) - 1;
    double z1 = fits ? floor(fabs(KN_PI * r) / root) : 0;
    if (extra > 0) {
        double z = z1;
        if (z >= 2) {
            n = kn_max(n, KN_TWO_PI / z);
            o += extra * z;
        } else {
            n = kn_max(n, KN_PI);
            o += (z > 1 && z < 2) ? extra * z : extra;
        }
    }
    arc->chord_cos = chord_cosine(r, n, o, lin);
    // Piece angle: one full-turn chord, but never below PIECE_ANGLE; 2 pi when no chord fits.
    // segments = 0 tells kn_motion_arc_piece to split by equal fractions of pieces.
    double step = (fits && z1 >= 1) ? kn_max(KN_TWO_PI / z1, PIECE_ANGLE) : KN_TWO_PI;
    arc->segments = 0;
    arc->per_piece = 0;
    arc->pieces = (uint32_t)kn_max(1, ceil(fabs(arc->sweep) / step));
}

bool kn_motion_arc_begin(kn_kernel *k, kn_arc *arc, const double *start, const double *target,
                         const double *centre_offset, uint8_t axis1, uint8_t axis2, uint8_t axis_lin,
                         int turns)
{
    // req is saved across the memset so the request data survives the reset.
    kn_line_data req = arc->req;
    memset(arc, 0, sizeof *arc);
    arc->req = req;
    arc->axis1 = axis1;
    arc->axis2 = axis2;
    arc->axis_lin = axis_lin;
    arc->centre[0] = start[axis1] + centre_offset[0];
    arc->centre[1] = start[axis2] + centre_offset[1];
    double r0[2] = {start[axis1] - arc->centre[0], start[axis2] - arc->centre[1]};
    double r1[2] = {target[axis1] - arc->centre[0], target[axis2] - arc->centre[1]};
    arc->r_start = kn_sqrt(r0[0] * r0[0] + r0[1] * r0[1]);
    arc->r_end = kn_sqrt(r1[0] * r1[0] + r1[1] * r1[1]);

    // Signed angle from the start radius to the target radius, from atan2(cross, dot), in (-pi,
    // pi].
    double alpha = kn_atan2(r0[0] * r1[1] - r0[1] * r1[0], r0[0] * r1[0] + r0[1] * r1[1]);
    int mag = turns < 0 ? -turns : turns;
    // turns <= 0 runs clockwise (negative sweep) and turns > 0 counter-clockwise; turns = 0 acts
    // like -1. The 5e-7 margin counts a near-zero angle as a full turn, so equal start and target
    // make a whole circle. Example: a quarter turn with turns = -1 becomes -3 pi/2.
    if (turns <= 0) {
        if (alpha >= -5e-7) alpha -= KN_TWO_PI;
        arc->sweep = mag >= 2 ? alpha - (mag - 1) * KN_TWO_PI : alpha;
    } else {
        if (alpha <= 5e-7) alpha += KN_TWO_PI;
        arc->sweep = alpha + (turns - 1) * KN_TWO_PI;
    }
    arc->start_angle = kn_atan2(r0[1], r0[0]);
    for (int i = 0; i < KN_AXES_MAX; i++) {
        arc->start[i] = start[i];
        arc->target[i] = target[i];
    }
    double lin = linear_travel(k, arc, start, target);
    // The in-plane length uses the mean radius. It is signed like sweep, which is harmless because
    // it is squared.
    double planar = (arc->r_start + arc->r_end) / 2 * arc->sweep;
    arc->length = kn_sqrt(planar * planar + lin * lin);
    if (arc->length == 0) return false;

    double r = arc->r_start, t = k->set.arc_tolerance;
    // Chord count at the start radius. Example: r = 1000, t = 0.01, sweep pi/2 gives root 4.472
    // and e = floor(785.4 / 4.472) = 175, j = 0.00898. That is below PIECE_ANGLE, so per_piece = 3
    // and pieces = 59.
    double e = 2 * r > t ? floor(fabs(arc->sweep / 2 * r) / kn_sqrt((2 * r - t) * t)) : 0;
    // The upper bound keeps e inside uint32_t; fewer than 2 chords or too many fall to
    // coarse_rule.
    if (e >= 2 && e < 4000000000.0) {
        double j = fabs(arc->sweep) / e;
        arc->segments = (uint32_t)e;
        arc->chord_cos = chord_cosine(r, j, e, lin);
        if (j < PIECE_ANGLE) {
            arc->per_piece = (uint32_t)ceil(PIECE_ANGLE / j);
            arc->pieces = (uint32_t)ceil(e / arc->per_piece);
        } else {
            arc->per_piece = 1;
            arc->pieces = arc->segments;
        }
    } else {
        coarse_rule(arc, alpha, turns, r, t, lin);
    }
    return true;
}

// Largest |cos| and |sin| over the angles from a to b. A span of pi or more reaches 1 for both.
// Otherwise the ends are checked, and each multiple of pi/2 inside sets cos (even m) or sin (odd
// m) to 1.
static void extents(double a, double b, double *cos_ext, double *sin_ext)
{
    if (a > b) {
        double t = a;
        a = b;
        b = t;
    }
    if (b - a >= KN_PI) {
        *cos_ext = *sin_ext = 1;
        return;
    }
    *cos_ext = kn_max(fabs(kn_cos(a)), fabs(kn_cos(b)));
    *sin_ext = kn_max(fabs(kn_sin(a)), fabs(kn_sin(b)));
    for (long long m = (long long)ceil(a / (KN_PI / 2)); m * (KN_PI / 2) <= b; m++) {
        if (m % 2 == 0) *cos_ext = 1;
        else *sin_ext = 1;
    }
}

// Box of start and target, widened by the larger radius wherever the sweep crosses an axis
// extreme. Both corners must pass kn_home_within.
bool kn_motion_arc_within(kn_kernel *k, const kn_arc *arc)
{
    double lo[KN_AXES_MAX], hi[KN_AXES_MAX];
    for (int i = 0; i < KN_AXES_MAX; i++) {
        lo[i] = kn_min(arc->start[i], arc->target[i]);
        hi[i] = kn_max(arc->start[i], arc->target[i]);
    }
    double a = arc->start_angle, b = arc->start_angle + arc->sweep;
    if (a > b) {
        double t = a;
        a = b;
        b = t;
    }
    double r = kn_max(arc->r_start, arc->r_end);
    double ext[4] = {0, 0, 0, 0};   // reached: cos max, sin max, cos min, sin min
    long long first = (long long)ceil(a / (KN_PI / 2));
    // Reduced to 0-3 even for negative m: 0 maxes axis1, 1 maxes axis2, 2 mins axis1, 3 mins
    // axis2. Four steps cover every quarter, so the loop stops there.
    for (long long m = first; m * (KN_PI / 2) <= b && m - first < 4; m++) ext[((m % 4) + 4) % 4] = 1;
    const double c[2] = {arc->centre[0], arc->centre[1]};
    const uint8_t ax[2] = {arc->axis1, arc->axis2};
    if (ext[0]) hi[ax[0]] = kn_max(hi[ax[0]], c[0] + r);
    if (ext[1]) hi[ax[1]] = kn_max(hi[ax[1]], c[1] + r);
    if (ext[2]) lo[ax[0]] = kn_min(lo[ax[0]], c[0] - r);
    if (ext[3]) lo[ax[1]] = kn_min(lo[ax[1]], c[1] - r);
    return kn_home_within(k, lo) && kn_home_within(k, hi);
}

// Junction caps at the chord corners inside a piece; returns the cap for the piece's start.
static double chord_corners(kn_kernel *k, const kn_arc *arc, uint32_t c, uint32_t e, kn_block *b)
{
    double cap = KN_FAR;
    double a1 = k->set.accel[arc->axis1], a2 = k->set.accel[arc->axis2];
    // Corners c through e-1. Corner e belongs to the next piece's start, and arc start 0 has no
    // corner, so when c = 0 the cap stays KN_FAR.
    for (uint32_t j = c > 1 ? c : 1; j + 1 <= e; j++) {
        double phi = arc->start_angle + j * arc->sweep / arc->segments;
        double cj = fabs(kn_cos(phi)), sj = fabs(kn_sin(phi));
        double aj = KN_FAR;
        // An axis whose share is below 1e-9 sets no limit on the corner's acceleration.
        if (cj >= 1e-9) aj = kn_min(aj, a1 / cj);
        if (sj >= 1e-9) aj = kn_min(aj, a2 / sj);
        double v = kn_mo::junction_for(k, arc->chord_cos, aj);
        if (j == c) cap = v;
        else b->max_speed = kn_min(b->max_speed, v);
    }
    return cap;
}

// Axis rate and acceleration limits along the piece, and its centripetal acceleration limit.
static double piece_limits(kn_kernel *k, const kn_arc *arc, kn_block *b, double sigma)
{
    double rates[KN_AXES_MAX];
    kn_mo::axis_rates(k, rates);
    const float *acc = k->set.accel;
    // max_speed is reset here, so chord_corners must run after this to lower it.
    b->max_speed = KN_FAR;
    b->accel = KN_FAR;
    double s1 = sigma * b->sin_extent, s2 = sigma * b->cos_extent;
    if (s1 > 0) {
        b->max_speed = rates[arc->axis1] / 60 / s1;
        b->accel = acc[arc->axis1] / s1;
    }
    if (s2 > 0) {
        b->max_speed = kn_min(b->max_speed, rates[arc->axis2] / 60 / s2);
        b->accel = kn_min(b->accel, acc[arc->axis2] / s2);
    }
    for (int i = 0; i < k->axes; i++) {
        if (i == arc->axis1 || i == arc->axis2 || b->entry_dir[i] == 0) continue;
        double d = fabs(b->entry_dir[i]);
        b->max_speed = kn_min(b->max_speed, rates[i] / 60 / d);
        b->accel = kn_min(b->accel, acc[i] / d);
    }
    double ac2 = b->sin_extent > 0 ? acc[arc->axis2] / b->sin_extent : KN_FAR;
    double ac1 = b->cos_extent > 0 ? acc[arc->axis1] / b->cos_extent : KN_FAR;
    return kn_min(ac2, ac1);
}

static void piece_end(const kn_kernel *k, const kn_arc *arc, double f1, double *end)
{
    // The last piece lands exactly on target, with no rounding from interpolation.
    if (f1 >= 1) {
        for (int i = 0; i < KN_AXES_MAX; i++) end[i] = arc->target[i];
        return;
    }
    for (int i = 0; i < KN_AXES_MAX; i++) end[i] = arc->start[i] + (arc->target[i] - arc->start[i]) * f1;
    // Radius and angle are both interpolated, so a piece follows a spiral when the start and end
    // radii differ.
    double rho = arc->r_start + (arc->r_end - arc->r_start) * f1;
    double phi = arc->start_angle + arc->sweep * f1;
    end[arc->axis1] = arc->centre[0] + rho * kn_cos(phi);
    end[arc->axis2] = arc->centre[1] + rho * kn_sin(phi);
    (void)k;
}

uint32_t kn_motion_arc_piece(kn_kernel *k, kn_arc *arc, const kn_line_data *ld)
{
    // KN_BUSY means nothing was queued and the call must be repeated. 0 means a piece was handled
    // or the arc is finished.
    if (k->mo.discard || (__atomic_load_n(&k->mo.events, __ATOMIC_SEQ_CST) & KN_ME_DISCARDED) ||
        kn_motion_free(k) == 0)
        return KN_BUSY;
    uint32_t piece = arc->pieces_done;
    if (piece >= arc->pieces) return 0;
    uint32_t c = 0, e = 0;
    double f0, f1;
    if (arc->segments > 0) {
        // A piece covers chords c to e; the last may be shorter. Example: 175 chords, 3 per piece,
        // piece 58 gives c = 174, e = 175, f1 = 1.
        c = piece * arc->per_piece;
        e = c + arc->per_piece < arc->segments ? c + arc->per_piece : arc->segments;
        f0 = (double)c / arc->segments;
        f1 = (double)e / arc->segments;
    } else {
        f0 = (double)piece / arc->pieces;
        f1 = (double)(piece + 1) / arc->pieces;
    }
    double end[KN_AXES_MAX];
    piece_end(k, arc, f1, end);
    // The counter advances before any early return, so a piece that does not move is still
    // consumed.
    arc->pieces_done++;
    bool last = arc->pieces_done >= arc->pieces;

    kn_block *b = kn_mo::new_block(k, ld);
    // All but the last piece drop the stop flag, so the planner does not stop between pieces.
    if (!last) b->flags &= (uint8_t)~KN_MF_STOP;
    b->kind = 1;
    b->axis1 = arc->axis1;
    b->axis2 = arc->axis2;
    b->axis_lin = arc->axis_lin;
    double rho0 = arc->r_start + (arc->r_end - arc->r_start) * f0;
    double rho1 = arc->r_start + (arc->r_end - arc->r_start) * f1;
    double phi0 = arc->start_angle + arc->sweep * f0;
    double sweep = arc->sweep * (f1 - f0);
    double phi1 = phi0 + sweep;
    b->curve[0] = arc->centre[0];
    b->curve[1] = arc->centre[1];
    b->curve[2] = rho0;
    b->curve[3] = rho1;
    b->curve[4] = phi0;
    b->curve[5] = sweep;

    bool moves = false;
    double lin2 = 0;
    for (int i = 0; i < k->axes; i++) {
        double spm = kn_mo::steps_per_mm(k, i);
        b->target_steps[i] = kn_mo::to_steps(k, i, end[i]);
        b->target_mm[i] = (float)end[i];
        // Start and delta come from the planned step position, so rounding from earlier pieces is
        // carried forward, not repeated.
        b->start_mm[i] = k->mo.plan_pos[i] / spm;
        if (b->target_steps[i] != k->mo.plan_pos[i]) moves = true;
        if (i == arc->axis1 || i == arc->axis2) continue;
        b->delta_mm[i] = ((double)b->target_steps[i] - k->mo.plan_pos[i]) / spm;
        lin2 += b->delta_mm[i] * b->delta_mm[i];
    }
    double planar = fabs(sweep) * (rho0 + rho1) / 2;
    b->length = kn_sqrt(planar * planar + lin2);
    if (!moves || b->length == 0) {
        // A piece with no step change is not committed. If it is the last one and a stop was asked
        // for, from_rest is still set.
        if (last && (ld->flags & KN_MF_STOP)) k->mo.from_rest = 1;
        return 0;
    }

    double sigma = planar / b->length;
    const uint8_t ax[2] = {arc->axis1, arc->axis2};
    for (int p = 0; p < 2; p++) {
        double spm = kn_mo::steps_per_mm(k, ax[p]);
        double s0 = p == 0 ? kn_cos(phi0) : kn_sin(phi0);
        double s1 = p == 0 ? kn_cos(phi1) : kn_sin(phi1);
        // Gap between the step-rounded position and the exact curve at the piece's start and end,
        // per plane axis.
        b->curve[9 + p] = k->mo.plan_pos[ax[p]] / spm - (arc->centre[p] + rho0 * s0);
        b->curve[11 + p] = b->target_steps[ax[p]] / spm - (arc->centre[p] + rho1 * s1);
    }
    double g = sweep > 0 ? 1 : -1;
    for (int i = 0; i < k->axes; i++) b->entry_dir[i] = b->exit_dir[i] = b->delta_mm[i] / b->length;
    // The plane tangent is (-sin, cos), signed by the sweep direction and scaled by the plane
    // share sigma.
    b->entry_dir[arc->axis1] = -kn_sin(phi0) * g * sigma;
    b->entry_dir[arc->axis2] = kn_cos(phi0) * g * sigma;
    b->exit_dir[arc->axis1] = -kn_sin(phi1) * g * sigma;
    b->exit_dir[arc->axis2] = kn_cos(phi1) * g * sigma;
    extents(phi0, phi1, &b->cos_extent, &b->sin_extent);

    double a_c = piece_limits(k, arc, b, sigma);
    double cap = KN_FAR;
    if (arc->segments > 0) cap = chord_corners(k, arc, c, e, b);
    else b->max_speed = kn_min(b->max_speed, kn_mo::junction_for(k, arc->chord_cos, a_c));
    double rho_m = kn_min(rho0, rho1);
    // Centripetal speed cap at the smaller radius, using a factor below one. Example: rho 10, a_c
    // 1000, sigma 1 gives sqrt(8660) ≈ 93.1.
    if (a_c < KN_FAR && rho_m > 0)
        b->max_speed = kn_min(b->max_speed, kn_sqrt(rho_m * a_c * 0.8660254037844386) / sigma);

    // Inverse-time feed covers the whole arc length, not just the piece. Rapids run at max_speed.
    if ((ld->flags & KN_MF_INVERSE) && !(ld->flags & KN_MF_RAPID)) b->prog_speed = arc->length * ld->feed / 60;
    else if (ld->flags & KN_MF_RAPID) b->prog_speed = b->max_speed;
    else b->prog_speed = ld->feed / 60;

    // accel_limit and plane_share must be set before arc_accel, which reads both; only then is
    // accel replaced.
    b->accel_limit = b->accel;
    b->plane_share = (float)sigma;
    b->arc_accel = kn_mo::arc_accel(k, b, kn_mo::nominal_free(k, b));
    b->accel = b->arc_accel;
    kn_mo::commit(k, b, ld, cap);
    return 0;
}
