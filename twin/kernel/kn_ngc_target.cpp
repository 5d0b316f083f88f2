// Motion targets, arcs and coordinate transforms. Runs inside the block checks: polar words
// first, axis values where the plane is known, targets with the non-modal commands, and the
// geometry of motion commands last. Reads the modal state, changes only the block.
#include "kn_ngc_target.h"

#include <math.h>

#include "kn_ngc_cycles.h"
#include "kn_error.h"
#include "kn_home.h"
#include "kn_math.h"
#include "kn_spline.h"

// Positive angles turn counterclockwise in the usual right-handed sense, so 90 degrees takes (1,
// 0) to (0, 1) and -90 degrees takes it back; kn_ngc_work_xy and kn_ngc_machine_xy use the two
// signs as each other's inverse.
void turn_xy(double *x, double *y, double angle)
{
    double c = kn_cos(angle * KN_DEG), s = kn_sin(angle * KN_DEG);
    // The new x waits in a temporary because the y line below still needs the old x; writing *x
    // first would turn y from an already turned x.
    double nx = *x * c - *y * s;
    *y = *x * s + *y * c;
    *x = nx;
}

void kn_ngc_work_xy(const kn_kernel *k, int system, double *x, double *y, double mx, double my)
{
    const kn_modal *g = &k->gc;
    // Machine to work runs in a fixed order: take off the work and tool offsets in machine axes,
    // undo the system's rotation, then take off the G92 shift. G92 therefore acts along the turned
    // work axes, not the machine axes.
    double u = mx - g->coord[system][0] - g->tlo[0];
    double v = my - g->coord[system][1] - g->tlo[1];
    turn_xy(&u, &v, -g->rotation[system]);
    *x = u - g->g92[0];
    *y = v - g->g92[1];
}

void kn_ngc_machine_xy(const kn_kernel *k, int system, double *mx, double *my, double x,
                       double y)
{
    const kn_modal *g = &k->gc;
    // This is the exact inverse of kn_ngc_work_xy, step for step in reverse: add G92, turn by the
    // system's rotation, then add the work and tool offsets.
    double u = x + g->g92[0], v = y + g->g92[1];
    turn_xy(&u, &v, g->rotation[system]);
    *mx = u + g->coord[system][0] + g->tlo[0];
    *my = v + g->coord[system][1] + g->tlo[1];
}

bool kn_ngc_turned(const kn_kernel *k, int system)
{
    // The range test lets callers pass any block's coord_system: an index outside the table counts
    // as not turned and the rotation array is never read for it.
    return system >= 0 && system < KN_COORD_SYSTEMS && k->gc.rotation[system] != 0;
}

bool kn_ngc_g92_active(const kn_kernel *k)
{
    // Only configured axes count. The negated test also reports a NaN offset as active, which a
    // plain `!= 0` would not.
    for (int i = 0; i < k->axes; i++)
        if (!(k->gc.g92[i] == 0)) return true;
    return false;
}

static double target_offset(const kn_kernel *k, int system, int axis)
{
    // This is the plain sum of offsets along one axis, so it is only correct where the system is
    // not turned; turned X/Y go through kn_ngc_work_xy instead.
    return k->gc.coord[system][axis] + k->gc.g92[axis] + k->gc.tlo[axis];
}

// ---------------------------------------------------------------------------------------------
// Polar words

static void work_point(const kn_kernel *k, const ngc_block *b, double *x, double *y)
{
    // This is the current point in work coordinates of the block's system and in program units, so
    // it can be compared with '@' and '^' words as typed.
    const double *pos = k->gc.position;
    if (kn_ngc_turned(k, b->coord_system)) {
        kn_ngc_work_xy(k, b->coord_system, x, y, pos[0], pos[1]);
    } else {
        *x = pos[0] - target_offset(k, b->coord_system, 0);
        *y = pos[1] - target_offset(k, b->coord_system, 1);
    }
    if (b->inch) {
        *x /= 25.4;
        *y /= 25.4;
    }
}

int kn_ngc_polar(const kn_kernel *k, ngc_block *b)
{
    if (!b->polar) return 0;
    // Polar words and X/Y words would both write X and Y, so giving both is refused.
    if (b->words & (NGC_W('X') | NGC_W('Y'))) return KN_E_VALUE_CONFLICT;
    bool g51 = (b->groups & NGC_GR_SCALING) && b->scaling;
    // Polar input is refused below two axes, in diameter mode, with scaling active or set in this
    // block, and with cutter compensation active or set in this block.
    if (k->axes < 2 || b->diameter || g51 || k->gc.scaling || k->gc.cutter_comp ||
        b->cutter_comp)
        return KN_E_BAD_COMMAND;
    double x, y;
    work_point(k, b, &x, &y);
    // At the work origin no angle can be taken from the current point, so the cases below refuse
    // any form that would need it.
    bool origin = x == 0 && y == 0;
    double dist = sqrt(x * x + y * y), angle = kn_atan2(y, x) / KN_DEG;
    bool has_r = b->polar & 1, has_a = b->polar & 2;
    double r, a, nx, ny;
    if (b->incremental) {
        if (origin) return KN_E_BAD_TARGET;
        r = dist + (has_r ? b->polar_r : 0);
        a = angle + (has_a ? b->polar_a : 0);
        nx = r * kn_cos(a * KN_DEG) - x;
        ny = r * kn_sin(a * KN_DEG) - y;
    } else {
        // At the origin a radius without an angle has no direction. An angle alone at the origin
        // gives r = 0, so X and Y both become 0.
        if (origin && has_r && !has_a) return KN_E_BAD_TARGET;
        // In absolute mode a missing word keeps the current value: no '@' keeps the present
        // distance from the origin, no '^' keeps the present angle.
        r = has_r ? b->polar_r : origin ? 0 : dist;
        a = has_a ? b->polar_a : angle;
        nx = r * kn_cos(a * KN_DEG);
        ny = r * kn_sin(a * KN_DEG);
    }
    // Storing as float and setting the word and axis bits makes the rest of the checks treat the
    // result exactly like typed X and Y words.
    b->value['X' - 'A'] = (float)nx;
    b->value['Y' - 'A'] = (float)ny;
    b->words |= NGC_W('X') | NGC_W('Y');
    b->axis_mask |= 3;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Axis values and targets

static const char axis_letters[] = "XYZABC";

// In a G50/G51 block the axis words are scale factors, not a move. G51 takes a factor from each
// given X, Y and Z and keeps the current factor for the others; G50 sets all three back to 1.
static int scaling_block(const kn_kernel *k, ngc_block *b)
{
    if (b->scaling) {
        if (!b->axis_mask) return KN_E_NO_AXIS_WORDS;
        for (int i = 0; i < 3 && i < k->axes; i++)
            if (b->axis_mask & (1u << i)) b->scale[i] = b->value[axis_letters[i] - 'A'];
    } else {
        for (int i = 0; i < 3; i++) b->scale[i] = 1;
    }
    // All axis letters are marked used and the axis values cleared, so the words count as consumed
    // and nothing downstream reads them as a target.
    for (int i = 0; i < KN_AXES_MAX; i++) {
        b->scale_centre[i] = 0;
        b->values[i] = 0;
        b->used |= NGC_W(axis_letters[i]);
    }
    b->scale_changed = 1;
    return 0;
}

int kn_ngc_axis_values(const kn_kernel *k, ngc_block *b)
{
    // Each block starts from the modal scaling, which a G50/G51 block then replaces in
    // scaling_block.
    for (int i = 0; i < 3; i++) b->scale[i] = k->gc.scale[i];
    for (int i = 0; i < KN_AXES_MAX; i++) b->scale_centre[i] = k->gc.scale_centre[i];
    if (b->groups & NGC_GR_SCALING) return scaling_block(k, b);
    for (int i = 0; i < k->axes; i++) {
        float v = (b->axis_mask & (1u << i)) ? b->value[axis_letters[i] - 'A'] : 0.0f;
        double d = v;
        // Scaling covers X, Y and Z only. An absolute value scales about the centre, an
        // incremental one only by the factor since the centre cancels in a difference. Example:
        // centre 10, factor 2: absolute X15 gives 20, incremental X5 gives 10.
        if (k->gc.scaling && i < 3) {
            if (b->incremental) d = d * b->scale[i];
            else d = (d - b->scale_centre[i]) * b->scale[i] + b->scale_centre[i];
        }
        // The inch product is formed in float, so converted values carry single precision like the
        // parsed word.
        if (b->inch) d = (float)((float)d * 25.4f);
        // In diameter mode a given X is halved into a radius; an X that was not given stays 0.
        if (i == 0 && b->diameter && (b->axis_mask & 1)) d = (float)((float)d * 0.5f);
        b->values[i] = d;
    }
    return 0;
}

// With a turned system X and Y cannot be offset one at a time. The current work point is taken,
// the given words replace or add to it, and the whole point goes back to machine coordinates, so a
// block with only X can still move both machine axes.
static void rotated_xy(const kn_kernel *k, ngc_block *b)
{
    double x, y;
    const double *pos = k->gc.position;
    kn_ngc_work_xy(k, b->coord_system, &x, &y, pos[0], pos[1]);
    if (b->axis_mask & 1) x = b->incremental ? x + b->values[0] : b->values[0];
    if (b->axis_mask & 2) y = b->incremental ? y + b->values[1] : b->values[1];
    kn_ngc_machine_xy(k, b->coord_system, &b->target[0], &b->target[1], x, y);
}

// Every target starts at the current position, so unset and unconfigured axes stay where they are.
// G53 values are machine coordinates, incremental values add to the position since the offsets
// cancel, and absolute values get the system's offsets added.
void kn_ngc_targets(const kn_kernel *k, ngc_block *b)
{
    const double *pos = k->gc.position;
    bool g53 = b->non_modal == NGC_NM_G53;
    for (int i = 0; i < KN_AXES_MAX; i++) {
        b->target[i] = pos[i];
        if (i >= k->axes || !(b->axis_mask & (1u << i))) continue;
        if (g53) b->target[i] = b->values[i];
        else if (b->incremental) b->target[i] = pos[i] + b->values[i];
        else b->target[i] = b->values[i] + target_offset(k, b->coord_system, i);
    }
    bool xy = b->axis_mask & 3;
    // The turned X/Y path replaces the plain targets unless the block is G53, has no X or Y word,
    // or is an incremental jog.
    bool rotate = !g53 && xy && kn_ngc_turned(k, b->coord_system) && !(b->jog && b->incremental);
    if (rotate) rotated_xy(k, b);
}

// ---------------------------------------------------------------------------------------------
// Motion checks

static int arc_turns(ngc_block *b)
{
    // P on an arc counts turns; without it the arc makes one.
    b->turns = 1;
    if (!ngc_has(b, 'P')) return 0;
    float p = ngc_take(b, 'P');
    // P must be within 0.001 of a whole number; 2.0004 passes as 2, while 2.1 is refused.
    if (fabsf(p - roundf(p)) > 0.001f) return KN_E_NOT_WHOLE;
    if (roundf(p) < 1) return KN_E_OUT_OF_RANGE;   // also negative counts: at least one turn
    b->turns = (int32_t)fminf(roundf(p), 1e6f);
    return 0;
}

// Radius form: the centre lies on the perpendicular bisector of the chord from the start to the
// target.
static int radius_arc(const kn_kernel *k, ngc_block *b)
{
    const double *pos = k->gc.position;
    int a1 = b->axis1, a2 = b->axis2;
    // Start and target equal to float precision give no chord, so a full circle cannot be written
    // in radius form.
    if ((float)b->target[a1] == (float)pos[a1] && (float)b->target[a2] == (float)pos[a2])
        return KN_E_BAD_TARGET;
    double R = ngc_take(b, 'R');
    double r = fabs(R) * (b->inch ? 25.4 : 1.0);
    // arc_check has already made both plane factors equal in size, so scaling the radius by the
    // first axis's factor is enough.
    if (k->gc.scaling && a1 < 3) r *= fabs(b->scale[a1]);
    double dx = b->target[a1] - pos[a1], dy = b->target[a2] - pos[a2];
    // h2 is (2r)^2 minus the squared chord, so sqrt(h2) / 2 is the distance from the chord's
    // midpoint to the centre. The small negative tolerance accepts a chord slightly longer than
    // the diameter after rounding.
    double h2 = 4 * r * r - dx * dx - dy * dy;
    if (h2 < -0.0001) return KN_E_ARC_RADIUS;
    if (h2 < 0) h2 = 0;
    // s scales the left-hand normal (-dy, dx) of the chord. Clockwise puts the centre on the
    // right, and a negative R flips to the other centre for the arc over half a turn.
    double s = sqrt(h2) / sqrt(dx * dx + dy * dy);
    if (b->clockwise) s = -s;
    if (R < 0) s = -s;
    // Example: start (0, 0), target (10, 0), R10 and G3: h2 = 300, s is about 1.732, so the centre
    // offset is (5, 8.66); G2 gives (5, -8.66).
    b->arc_offset[a1] = (dx - dy * s) / 2;
    b->arc_offset[a2] = (dy + dx * s) / 2;
    b->arc_radius = r;
    return 0;
}

static int centre_arc(const kn_kernel *k, ngc_block *b)
{
    // The bits of offset_mask are I 1, J 2 and K 4; each plane needs at least one of its two
    // offset letters.
    static const uint8_t plane_offsets[3] = {0x3, 0x5, 0x6};   // IJ, KI, JK
    if (!(b->offset_mask & plane_offsets[b->plane])) return KN_E_ARC_NO_OFFSET;
    for (int i = 0; i < 3; i++) {
        char letter = (char)('I' + i);
        double v = ngc_has(b, letter) ? ngc_take(b, letter) : 0.0;
        if (b->inch) v *= 25.4;
        if (k->gc.scaling) v *= b->scale[i];
        b->arc_offset[i] = v;
    }
    if (kn_ngc_turned(k, b->coord_system))
        turn_xy(&b->arc_offset[0], &b->arc_offset[1], k->gc.rotation[b->coord_system]);
    const double *pos = k->gc.position;
    int a1 = b->axis1, a2 = b->axis2;
    double r = sqrt(b->arc_offset[a1] * b->arc_offset[a1] + b->arc_offset[a2] * b->arc_offset[a2]);
    double ex = b->target[a1] - (pos[a1] + b->arc_offset[a1]);
    double ey = b->target[a2] - (pos[a2] + b->arc_offset[a2]);
    double diff = fabs(sqrt(ex * ex + ey * ey) - r);
    // The end must lie on the circle within 0.005, or within 0.5 when that is also no more than
    // 0.1% of the radius. Example: r = 100 accepts a gap of 0.08; r = 2 refuses a gap of 0.01.
    if (!(diff <= 0.005 || (diff <= 0.5 && diff <= 0.001 * r))) return KN_E_BAD_TARGET;
    b->arc_radius = r;
    return 0;
}

static int arc_check(const kn_kernel *k, ngc_block *b)
{
    // Plane 0 is XY; arcs in another plane of a turned system are refused.
    if (b->plane != 0 && kn_ngc_turned(k, b->coord_system)) return KN_E_BAD_COMMAND;
    b->clockwise = b->motion == NGC_G2;
    bool radius_form = ngc_has(b, 'R');
    if (radius_form) {
        if (!b->axis_mask) return KN_E_NO_AXIS_WORDS;
        // The radius form needs at least one axis word in the arc's plane.
        if (!((b->axis_mask >> b->axis1) & 1) && !((b->axis_mask >> b->axis2) & 1))
            return KN_E_ARC_NO_AXIS;
    }
    int err = arc_turns(b);
    if (err) return err;
    // Unequal factor sizes on the plane's axes would make an ellipse and are refused. Opposite
    // signs mirror the arc, so G2 becomes counterclockwise: factors (-1, 1) reverse it, (-1, -1)
    // do not.
    if (k->gc.scaling && b->axis1 < 3 && b->axis2 < 3) {
        float f1 = b->scale[b->axis1], f2 = b->scale[b->axis2];
        if (fabsf(f1) != fabsf(f2)) return KN_E_BAD_TARGET;
        if ((f1 < 0) != (f2 < 0)) b->clockwise = !b->clockwise;
    }
    return radius_form ? radius_arc(k, b) : centre_arc(k, b);
}

static int probe_check(const kn_kernel *k, ngc_block *b)
{
    // A probe needs an axis word and a target that differs from the current position on a
    // configured axis.
    if (!b->axis_mask) return KN_E_NO_AXIS_WORDS;
    bool moves = false;
    for (int i = 0; i < k->axes; i++) moves |= b->target[i] != k->gc.position[i];
    if (!moves) return KN_E_BAD_TARGET;
    // P may only be 0 on a probe move.
    if (ngc_has(b, 'P') && ngc_take(b, 'P') != 0) return KN_E_OUT_OF_RANGE;
    return 0;
}

static int spline_check(const kn_kernel *k, ngc_block *b)
{
    // Splines are taken only in the XY plane with X and Y as their only axis words.
    if (b->plane != 0) return KN_E_THREAD_PLANE;
    if (b->axis_mask & ~3u) return KN_E_AXIS_OWNERS;
    return kn_spline_check(k, b);
}

// The range relies on the enum order: the canned cycles from G73 to G89 are adjacent, and G80
// comes after G89, so it falls outside.
static bool is_cycle(uint8_t m) { return m >= NGC_G73 && m <= NGC_G89; }

int kn_ngc_motion_check(const kn_kernel *k, ngc_block *b)
{
    // Blocks whose axis words belong to a non-modal command or to another owner are left to their
    // own checks.
    if (b->axis_owner != NGC_OWN_MOTION) return 0;
    uint8_t m = b->motion;
    // G80 cancels motion, so axis words in its block have nothing to consume them.
    if (m == NGC_G80) return KN_E_UNUSED_AXES;
    // G0 or G1 without axis words is only a mode change; ownership is dropped so nothing moves.
    if ((m == NGC_G0 || m == NGC_G1) && !b->axis_mask) {
        b->axis_owner = NGC_OWN_NONE;
        return 0;
    }
    if (m != NGC_G0) {
        // A feed move outside the canned cycles clears the cycle retract mode.
        if (!is_cycle(m)) b->retract_r = 0;
        // Constant surface speed needs a running spindle and a positive surface speed; the negated
        // test also catches NaN.
        if (b->css && (b->spindle == 0 || !(b->surface_speed > 0))) return KN_E_SPINDLE_STOPPED;
        bool synced = m == NGC_G33 || m == NGC_G33_1 || m == NGC_G76;
        // Threading moves G33, G33.1 and G76 take their feed from the spindle; every other feed
        // move needs a nonzero feed.
        if (b->feed == 0 && !synced) return KN_E_NO_FEED;
    }
    int err = 0;
    if (m == NGC_G2 || m == NGC_G3) err = arc_check(k, b);
    else if (m >= NGC_G38_2 && m <= NGC_G38_5) err = probe_check(k, b);
    else if (m == NGC_G5 || m == NGC_G5_1) err = spline_check(k, b);
    else if (is_cycle(m) || m == NGC_G33 || m == NGC_G33_1 || m == NGC_G76)
        err = kn_cycle_check(k, b);
    if (err) return err;
    // The planner counts in 32-bit steps; a jog answers for its own target.
    return b->jog || kn_home_in_steps(k, b->target) ? 0 : KN_E_BAD_TARGET;
}
