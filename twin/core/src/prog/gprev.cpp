// G-code preview interpreter: the host's own reading of a program, independent of the
// controller's firmware. It follows the modal state and the motion from the controller's state
// and writes a preview: points with their kind, file line and estimated time, the tool changes,
// the lengths, the end line and the lines it could not follow. Lines come cleaned (no comments,
// no blank lines); unparsable lines are counted, never guessed.
#include "prog/gprev.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "prog/gprev_check.h"

namespace {

// Used to wrap arc sweeps into a single turn.
constexpr double TWO_PI = 6.283185307179586;
constexpr double MAX_STEP = 0.08726646259971647;   // 5° per arc segment at most

// ---- the preview's arrays ------------------------------------------------------------------

template <class T> bool grow(T **arr, int32_t cap)
{
    // On failure realloc leaves the old block in place, so *arr stays valid and unchanged.
    T *n = (T *)realloc(*arr, (size_t)cap * sizeof(T));
    if (!n) return false;
    *arr = n;
    return true;
}

// Room for one more point; false when the preview is full or memory ran out (the point drops).
bool room(gprev_t *p)
{
    if (p->n < p->cap) return true;
    if (p->n >= GPREV_MAX_POINTS) return false;
    // Capacity starts at 4096 points and doubles, clamped to GPREV_MAX_POINTS.
    int32_t cap = p->cap ? p->cap * 2 : 4096;
    if (cap > GPREV_MAX_POINTS) cap = GPREV_MAX_POINTS;
    // xyz holds three floats per point. p->cap rises only after all four arrays grew, so a failure
    // part-way leaves every array at least the old capacity.
    if (!grow(&p->xyz, cap * 3) || !grow(&p->kind, cap) || !grow(&p->line, cap) || !grow(&p->time, cap))
        return false;
    p->cap = cap;
    return true;
}

// Stores the point shifted by ctx->disp, as floats. The kind gets the spindle and flood flags,
// plus GPREV_MACHINE for marker 2 or GPREV_ABS_Z for marker 1. The time is the running estimate
// after the move, and a full preview silently drops the point.
void gprev_add(gprev_interp *s, const double at[3], int kind)
{
    gprev_t *p = s->p;
    if (!room(p)) return;
    const gprev_ctx *c = s->ctx;
    float *q = p->xyz + 3 * (size_t)p->n;
    for (int i = 0; i < 3; i++) q[i] = (float)(at[i] + c->disp[i]);
    int k = kind | (s->spindle_on ? GPREV_SPINDLE : 0) | (s->flood_on ? GPREV_FLOOD : 0);
    if (s->marker == 2) k |= GPREV_MACHINE;
    if (s->marker == 1) k |= GPREV_ABS_Z;
    p->kind[p->n] = (uint8_t)k;
    p->line[p->n] = s->line;
    p->time[p->n] = (float)p->est_s;
    p->n++;
}

// A change is tied to p->n, the index the next point will get. The array grows from 16 and
// doubles, and the change is dropped if memory runs out.
void gprev_add_change(gprev_t *p, int32_t tool, int32_t cycle)
{
    if (p->n_tc == p->cap_tc) {
        int32_t cap = p->cap_tc ? p->cap_tc * 2 : 16;
        if (!grow(&p->tc, cap)) return;
        p->cap_tc = cap;
    }
    p->tc[p->n_tc++] = gprev_tc{p->n, tool, cycle};
}

// ---- motion ----------------------------------------------------------------------------------

void move(gprev_interp *s, const double target[3], int kind)
{
    const gprev_ctx *c = s->ctx;
    double d[3], L2 = 0;
    for (int i = 0; i < 3; i++) d[i] = target[i] - s->pos[i], L2 += d[i] * d[i];
    double L = sqrt(L2);
    // A zero-length move adds no point, no time and leaves last_u as it was.
    if (L < 1e-9) return;
    int type = kind & 3;
    double t = 0, v = 0;
    if (type == GPREV_RAPID) {
        for (int i = 0; i < 3; i++)
            if (c->rapid[i] > 0) t = fmax(t, fabs(d[i]) / c->rapid[i] * 60);
        v = t > 0 ? L / t : 0;
        s->p->rapid_mm += L;
    } else {
        if (s->inverse) {
            // An inverse-time block takes 60 / F seconds, shared by its moves by length.
            t = s->block_mm > 0 ? s->block_s * L / s->block_mm : 0;
            v = t > 0 ? L / t : 0;
        } else {
            t = s->feed > 0 ? L / s->feed * 60 : 0;
            v = s->feed / 60;
        }
        s->p->feed_mm += L;
    }
    // a is the lowest axis acceleration scaled by that axis's share of the direction. It stays
    // 1e30, and no penalty is added, when no moving axis has a positive limit.
    double u[3] = {d[0] / L, d[1] / L, d[2] / L}, a = 1e30;
    for (int i = 0; i < 3; i++)
        if (fabs(u[i]) > 1e-6 && c->accel[i] > 0) a = fmin(a, c->accel[i] / fabs(u[i]));
    if (a < 1e29) {
        double dot = u[0] * s->last_u[0] + u[1] * s->last_u[1] + u[2] * s->last_u[2];
        if (type != s->last_type || dot < 0.7071) t += v / a;
    }
    memcpy(s->last_u, u, sizeof u);
    s->last_type = type;
    s->p->est_s += t;
    memcpy(s->pos, target, sizeof s->pos);
    gprev_add(s, target, kind);
}

// Short names for the block's words, used on nearly every line below.

// The work coordinate origin of an axis: work offset + G92 (+ tool length offset on Z).
double work_origin(const gprev_interp *s, int axis)
{
    double o = s->wcs[s->wcs_active][axis] + s->g92[axis];
    return axis == 2 ? o + s->tlo : o;
}

// Axes without a word keep the current position. With machine set (G53) the value is a machine
// coordinate; in incremental mode it adds to the position; otherwise it adds to the work origin.
// Values are scaled by units, 25.4 under G20.
void target_of(const gprev_interp *s, const gprev_words *w, bool machine, double out[3])
{
    static const char axes[3] = {'X', 'Y', 'Z'};
    for (int i = 0; i < 3; i++) {
        out[i] = s->pos[i];
        if (!gprev_has(w, axes[i])) continue;
        double v = gprev_val(w, axes[i]) * s->units;
        out[i] = machine ? v : s->incremental ? s->pos[i] + v : work_origin(s, i) + v;
    }
}

void rapid_to(gprev_interp *s, double x, double y, double z)
{
    double t[3] = {x, y, z};
    move(s, t, GPREV_RAPID);
}

// ---- arcs ------------------------------------------------------------------------------------

void arc(gprev_interp *s, const gprev_words *w, const double end[3], bool ccw)
{
    // Each row lists the plane's two axes and its normal: plane 0 (G17) uses X,Y with Z; plane 1
    // (G18) uses Z,X with Y; plane 2 (G19) uses Y,Z with X.
    static const int plane_axes[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    static const char offset_letter[3] = {'I', 'J', 'K'};
    const int *ax = plane_axes[s->plane];
    int A = ax[0], B = ax[1], N = ax[2];
    double sa = s->pos[A], sb = s->pos[B], ca, cb;
    if (gprev_has(w, 'R')) {
        double r = gprev_val(w, 'R') * s->units;
        double da = end[A] - sa, db = end[B] - sb, chord = hypot(da, db);
        double h2 = 4 * r * r - da * da - db * db;
        // A zero chord, or a radius too short by more than a relative 1e-6, becomes a straight
        // feed. A slightly short radius is clamped to a half circle. For example, start (0,0), end
        // (10,0) and R5 give h2=0, h=0 and centre (5,0). A negative R flips h to the centre on the
        // other side.
        if (chord == 0 || (h2 < 0 && h2 < -4 * r * r * 1e-6)) return move(s, end, GPREV_FEED);
        if (h2 < 0) h2 = 0;
        double h = -sqrt(h2) / chord;
        if (ccw) h = -h;
        if (r < 0) h = -h;
        ca = sa + (da - db * h) / 2;
        cb = sb + (db + da * h) / 2;
    } else {
        char la = offset_letter[A], lb = offset_letter[B];
        // With neither in-plane offset word the block becomes a straight feed.
        if (!gprev_has(w, la) && !gprev_has(w, lb)) return move(s, end, GPREV_FEED);
        double oa = gprev_has(w, la) ? gprev_val(w, la) * s->units : 0,
               ob = gprev_has(w, lb) ? gprev_val(w, lb) * s->units : 0;
        // Under G90.1 the offsets are absolute work coordinates, converted here to offsets from
        // the start.
        if (s->arc_abs) {
            oa += work_origin(s, A) - sa;
            ob += work_origin(s, B) - sb;
        }
        ca = sa + oa;
        cb = sb + ob;
    }
    double radius = hypot(sa - ca, sb - cb);
    double t0 = atan2(sb - cb, sa - ca), t1 = atan2(end[B] - cb, end[A] - ca);
    double sweep = t1 - t0;
    // The sweep is forced into [-2π, 0) for clockwise and (0, 2π] for counter-clockwise arcs, so
    // equal start and end angles make a full circle.
    if (!ccw && sweep >= -1e-9) sweep -= TWO_PI;
    if (ccw && sweep <= 1e-9) sweep += TWO_PI;
    // The step is the angle whose chord deviates at most 0.005 from the arc, capped at 5°. For
    // example, r=10 gives 2·acos(0.9995) ≈ 0.0632 rad, so a quarter circle takes 25 segments.
    double step = radius > 0.005 ? fmin(2 * acos(1 - 0.005 / radius), MAX_STEP) : MAX_STEP;
    double segs = ceil(fabs(sweep) / step);
    int n = !(segs >= 1) ? 1 : segs > 3600 ? 3600 : (int)segs;   // NaN from absurd words: one segment
    if (s->inverse) {
        // In inverse-time mode, block_mm becomes the polyline's total length including the helical
        // rise, which move uses to share the block's time.
        double chord = 2 * radius * sin(fabs(sweep) / n / 2), dn = (end[N] - s->pos[N]) / n;
        s->block_mm = n * sqrt(chord * chord + dn * dn);
    }
    double z0 = s->pos[N];
    for (int j = 1; j <= n; j++) {
        double q[3];
        // The last segment lands exactly on the programmed end, so rounding in the angles never
        // drifts the position.
        if (j == n) {
            memcpy(q, end, sizeof q);
        } else {
            double th = t0 + sweep * j / n;
            q[A] = ca + radius * cos(th);
            q[B] = cb + radius * sin(th);
            q[N] = z0 + (end[N] - z0) * j / n;
        }
        move(s, q, GPREV_FEED);
    }
}

// ---- tool changes ----------------------------------------------------------------------------

void tool_change(gprev_interp *s)
{
    const gprev_ctx *c = s->ctx;
    // tc_point is cleared and the M6 recorded even when no change follows. No T word (selected
    // -1), or the tool already loaded, records no change.
    s->tc_point = -1;
    s->last_m6 = s->selected;
    if (s->selected < 0 || s->selected == s->tool) return;
    int mode = c->tc_mode, opts = c->tc_opts;
    // Mode 0 only records the change. Modes 1–3 move with spindle and coolant shown off, as
    // machine-coordinate points, retracting first to the home Z.
    if (mode == 0) {
        gprev_add_change(s->p, s->selected, 0);
    } else if (mode >= 1 && mode <= 3) {
        uint8_t on = s->spindle_on, flood = s->flood_on, mist = s->mist_on;
        s->spindle_on = s->flood_on = s->mist_on = 0;
        s->marker = 2;
        double s0[3] = {s->pos[0], s->pos[1], s->pos[2]}, hz = c->home[2];
        // The tool setter position is work offset slot 8, the one G59.3 selects in block.
        const double *setter = c->wcs[8];
        rapid_to(s, s->pos[0], s->pos[1], hz);
        gprev_add_change(s->p, s->selected, 1);
        // Option bit 2 visits the G30 position, otherwise mode 2 visits the setter. Mode 3 always
        // probes the setter.
        if ((opts & 2) || mode == 2) {
            const double *at = (opts & 2) ? c->g30 : setter;
            rapid_to(s, at[0], at[1], hz);
            rapid_to(s, at[0], at[1], at[2]);
            rapid_to(s, at[0], at[1], hz);
        }
        if (mode == 3) {
            rapid_to(s, setter[0], setter[1], hz);
            rapid_to(s, setter[0], setter[1], setter[2]);
            rapid_to(s, setter[0], setter[1], hz);
        }
        // Option bit 1 returns to the start. Otherwise left records where the tool was left: 1 at
        // the setter's Z, 2 at the start Z.
        if (opts & 1) {
            rapid_to(s, s0[0], s0[1], hz);
            rapid_to(s, s0[0], s0[1], s0[2]);
            s->left = 0;
        } else if (mode == 3 || (mode == 2 && !(opts & 2))) {
            s->left = 1;
            s->left_z = setter[2];
        } else {
            s->left = 2;
            s->left_z = s0[2];
        }
        s->spindle_on = on, s->flood_on = flood, s->mist_on = mist;
        s->marker = 0;
    }
    s->tool = s->selected;
    // The first point drawn with the new tool is the next one added.
    s->tc_point = s->p->n;
}

// ---- canned cycles ---------------------------------------------------------------------------

void canned(gprev_interp *s, const gprev_words *w)
{
    // R and Z stay modal in cyc_r and cyc_depth, relative to the work Z origin. In incremental
    // mode R counts from the start Z and Z counts from R.
    double base = work_origin(s, 2), start_z = s->pos[2] - base;
    if (gprev_has(w, 'R')) s->cyc_r = gprev_val(w, 'R') * s->units + (s->incremental ? start_z : 0);
    if (gprev_has(w, 'Z')) s->cyc_depth = gprev_val(w, 'Z') * s->units + (s->incremental ? s->cyc_r : 0);
    double t[3];
    target_of(s, w, false, t);
    double r_z = base + s->cyc_r, depth_z = base + s->cyc_depth;
    // G99 returns to R; G98 returns to the higher of R and the start height. G85 and G89 feed back
    // out.
    double back_z = s->r_return ? r_z : base + fmax(s->cyc_r, start_z);
    bool feed_out = s->motion == 850 || s->motion == 890;
    if (s->inverse) s->block_mm = fabs(r_z - depth_z) * (feed_out ? 2 : 1);
    s->marker = 1;
    // For example, start 5, R2 and Z-3 absolute: no rise, then XY at Z5, rapid to 2, feed to -3
    // and return to 5 under G98.
    if (start_z < s->cyc_r) rapid_to(s, s->pos[0], s->pos[1], r_z);
    s->marker = 0;
    rapid_to(s, t[0], t[1], s->pos[2]);
    s->marker = 1;
    rapid_to(s, t[0], t[1], r_z);
    double down[3] = {t[0], t[1], depth_z}, up[3] = {t[0], t[1], back_z};
    move(s, down, GPREV_FEED);
    move(s, up, feed_out ? GPREV_FEED : GPREV_RAPID);
    s->marker = 0;
}

// ---- one block, step by step ------------------------------------------------------------------

void modal_words(gprev_interp *s, const gprev_words *w)
{
    // G numbers are compared times ten, as parse stores them, so 200 is G20 and 901 is G90.1.
    if (gprev_has_g(w, 200)) s->units = 25.4;
    if (gprev_has_g(w, 210)) s->units = 1;
    if (gprev_has_g(w, 900)) s->incremental = 0;
    if (gprev_has_g(w, 910)) s->incremental = 1;
    if (gprev_has_g(w, 901)) s->arc_abs = 1;
    if (gprev_has_g(w, 911)) s->arc_abs = 0;
    if (gprev_has_g(w, 170)) s->plane = 0;
    if (gprev_has_g(w, 180)) s->plane = 1;
    if (gprev_has_g(w, 190)) s->plane = 2;
    if (gprev_has_g(w, 930)) s->inverse = 1;
    if (gprev_has_g(w, 940)) s->inverse = 0;
    if (gprev_has_g(w, 980)) s->r_return = 0;
    if (gprev_has_g(w, 990)) s->r_return = 1;
    if (gprev_has(w, 'F')) {
        // In inverse-time mode F is kept raw as blocks per minute and the feed rate is zeroed;
        // otherwise F is scaled to mm per minute.
        s->feed = s->inverse ? 0 : gprev_val(w, 'F') * s->units;
        if (s->inverse) s->inv_feed = gprev_val(w, 'F');
    }
    if (gprev_has(w, 'S')) s->speed = gprev_val(w, 'S');
}

void spindle_words(gprev_interp *s, const gprev_words *w)
{
    if (gprev_has_m(w, 3) || gprev_has_m(w, 4)) {
        s->dir = gprev_has_m(w, 4) ? 4 : 3;
        // Run-up time, speed/1000 × runup, is added only when the spindle goes from off to on.
        // Resetting last_type makes the next move of a nonzero type count as a fresh start.
        if (!s->spindle_on) {
            s->spindle_on = 1;
            s->p->est_s += s->speed / 1000 * s->ctx->runup;
            s->last_type = 0;
        }
    }
    if (gprev_has_m(w, 5) && s->spindle_on) {
        s->spindle_on = 0;
        s->p->est_s += s->speed / 1000 * s->ctx->rundown;
        s->last_type = 0;
    }
    if (gprev_has_m(w, 7)) s->mist_on = 1;
    if (gprev_has_m(w, 8)) s->flood_on = 1;
    if (gprev_has_m(w, 9)) s->mist_on = s->flood_on = 0;
    if (gprev_has(w, 'T')) s->selected = (int32_t)lround(gprev_val(w, 'T'));
    // M61 Q sets the loaded tool without a change or any motion.
    if (gprev_has_m(w, 61) && gprev_has(w, 'Q')) s->tool = (int32_t)lround(gprev_val(w, 'Q'));
}

// G10 L2/L20, G92 and G43.1: true when they used up the axis words.
bool offset_words(gprev_interp *s, const gprev_words *w)
{
    static const char axes[3] = {'X', 'Y', 'Z'};
    bool used = false;
    if (gprev_has_g(w, 100) && gprev_has(w, 'L') && (gprev_val(w, 'L') == 2 || gprev_val(w, 'L') == 20)) {
        bool l20 = gprev_val(w, 'L') == 20;
        double P = gprev_has(w, 'P') ? gprev_val(w, 'P') : 0;
        // P1 to P9 pick a slot. A missing P, or one below 1, means the active offset. A P above 9
        // writes nothing, but the axis words still count as used.
        int idx = P >= 1 ? (int)lround(P) - 1 : s->wcs_active;
        if (P <= 9)
            for (int i = 0; i < 3; i++) {
                if (!gprev_has(w, axes[i])) continue;
                double v = gprev_val(w, axes[i]) * s->units;
                // L20 sets the offset so the current position reads as the value. For example,
                // position 100, X10 and no G92 give an offset of 90.
                s->wcs[idx][i] = l20 ? s->pos[i] - v - s->g92[i] - (i == 2 ? s->tlo : 0) : v;
            }
        used = true;
    }
    if (gprev_has_g(w, 920)) {
        for (int i = 0; i < 3; i++)
            if (gprev_has(w, axes[i]))
                s->g92[i] =
                    s->pos[i] - s->wcs[s->wcs_active][i] - gprev_val(w, axes[i]) * s->units - (i == 2 ? s->tlo : 0);
        s->g92_used = 1;
        used = true;
    }
    // G92.1 clears the shift but leaves the axis words free for a move.
    if (gprev_has_g(w, 921)) {
        s->g92[0] = s->g92[1] = s->g92[2] = 0;
        s->g92_used = 1;
    }
    if (gprev_has_g(w, 431) && gprev_has(w, 'Z')) {
        s->tlo = gprev_val(w, 'Z') * s->units;
        s->tlo_set = 1;
        used = true;
    }
    if (gprev_has_g(w, 490)) {
        s->tlo = 0;
        s->tlo_set = 1;
    }
    return used;
}

// G73 and G81 to G89, times ten.
bool is_cycle(int32_t g) { return g == 730 || (g >= 810 && g <= 890 && g % 10 == 0); }

bool is_motion(int32_t g)
{
    // G0 to G3, probing G38.2 to G38.5, G80 and the canned cycles.
    return g == 0 || g == 10 || g == 20 || g == 30 || (g >= 382 && g <= 385) || g == 800 || is_cycle(g);
}

void motion(gprev_interp *s, const gprev_words *w)
{
    // Canned cycles are followed only in the G17 plane; G80 makes no move.
    if (is_cycle(s->motion)) {
        if (s->plane == 0) canned(s, w);
        return;
    }
    if (s->motion == 800) return;
    bool g53 = gprev_has_g(w, 530);
    double t[3];
    target_of(s, w, g53, t);
    // The marker is 2 for a G53 move with Z, 1 for an absolute Z move and 0 otherwise; G53 applies
    // to this block alone.
    s->marker = g53 && gprev_has(w, 'Z') ? 2 : gprev_has(w, 'Z') && !s->incremental ? 1 : 0;
    if (s->inverse) {
        double d0 = t[0] - s->pos[0], d1 = t[1] - s->pos[1], d2 = t[2] - s->pos[2];
        s->block_mm = sqrt(d0 * d0 + d1 * d1 + d2 * d2);
    }
    switch (s->motion) {
    case 0: move(s, t, GPREV_RAPID); break;
    case 10: move(s, t, GPREV_FEED); break;
    case 20: arc(s, w, t, false); break;
    case 30: arc(s, w, t, true); break;
    default:
        // Probe moves are drawn as full feeds to the target, not to a trigger point.
        if (s->motion >= 382 && s->motion <= 385) move(s, t, GPREV_FEED | GPREV_PROBE);
        break;
    }
    s->marker = 0;
}

// A decimal number of the gathered characters; false when it does not read whole. Up to 18
// digits and 22 decimals the value is the exact mantissa over an exact power of ten, which is
// the correctly rounded result; anything else goes through strtod.
bool number(const char *num, double *out)
{
    static const double tens[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *p = num;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int64_t m = 0;
    int digits = 0, decimals = 0;
    bool dot = false;
    for (; *p; p++) {
        // A second dot ends the scan, and strtod then decides.
        if (*p == '.' && !dot) {
            dot = true;
        } else if (*p >= '0' && *p <= '9') {
            if (++digits <= 18) m = m * 10 + (*p - '0');
            decimals += dot;
        } else {
            break;
        }
    }
    // Digits still count past 18, so longer numbers fail this test; m below 2^53 converts to
    // double exactly. For example, "12.345" gives 12345 / 1e3.
    if (!*p && digits > 0 && digits <= 18 && decimals <= 22 && m < (int64_t)1 << 53) {
        double v = (double)m / tens[decimals];
        *out = neg ? -v : v;
        return true;
    }
    char *end;
    *out = strtod(num, &end);
    return end != num && !*end;
}

} // namespace

// ---- public -----------------------------------------------------------------------------------

void interp_start(gprev_interp *s, const gprev_ctx *ctx, gprev_t *p)
{
    // Zeroes the whole state, then copies the controller's offsets, position and modes. The active
    // offset is clamped to 0–8, and ctx->motion is scaled by ten to match the stored G numbers.
    memset(s, 0, sizeof *s);
    s->ctx = ctx;
    s->p = p;
    memcpy(s->wcs, ctx->wcs, sizeof s->wcs);
    memcpy(s->g92, ctx->g92, sizeof s->g92);
    memcpy(s->g28, ctx->g28, sizeof s->g28);
    memcpy(s->g30, ctx->g30, sizeof s->g30);
    memcpy(s->pos, ctx->mpos, sizeof s->pos);
    s->tlo = ctx->tlo;
    s->wcs_active = ctx->wcs_active >= 0 && ctx->wcs_active <= 8 ? ctx->wcs_active : 0;
    s->units = ctx->inch ? 25.4 : 1;
    s->incremental = ctx->incremental;
    s->plane = ctx->plane == 18 ? 1 : ctx->plane == 19 ? 2 : 0;
    s->motion = ctx->motion * 10;
    s->feed = ctx->feed;
    s->speed = ctx->speed;
    s->spindle_on = ctx->spindle_on;
    s->flood_on = ctx->flood_on;
    s->dir = 3;
    s->selected = -1;
    s->last_m6 = -1;
    s->tool = ctx->tool;
    s->tc_point = -1;
}

// Reads letter-number words, upper-casing letters. Spaces inside a number are dropped, so "X 1 0"
// reads as X10, and at most 39 characters are kept. Any other character, or a letter without a
// number, fails the whole line.
bool parse(const char *text, gprev_words *w)
{
    memset(w, 0, sizeof *w);
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) return true;
        char c = *p++;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return false;
        char num[40];
        int n = 0;
        for (; (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.' || *p == ' ' || *p == '\t'; p++)
            if (*p != ' ' && *p != '\t' && n < 39) num[n++] = *p;
        num[n] = 0;
        if (!n) return false;
        double v;
        if (!number(num, &v)) return false;
        if (c == 'G') {
            // Up to 12 G and 8 M words are kept and extras dropped; a repeated other letter keeps
            // its last value.
            if (w->ng < 12) w->g[w->ng++] = (int32_t)lround(v * 10);
        } else if (c == 'M') {
            if (w->nm < 8) w->m[w->nm++] = (int32_t)lround(v);
        } else {
            w->v[c - 'A'] = v;
            w->has[c - 'A'] = 1;
        }
    }
}

void block(gprev_interp *s, const gprev_words *w)
{
    // Modal words come first, so this block's units, plane and feed mode apply to its own motion.
    modal_words(s, w);
    spindle_words(s, w);
    // Cleared each block so tc_point marks only the block holding the M6.
    s->tc_point = -1;
    if (gprev_has_m(w, 6)) tool_change(s);
    // G4 P adds its dwell in seconds.
    if (gprev_has_g(w, 40) && gprev_has(w, 'P')) {
        s->p->est_s += gprev_val(w, 'P');
        s->last_type = 0;
    }
    static const int32_t wcs_codes[9] = {540, 550, 560, 570, 580, 590, 591, 592, 593};
    // The work offset is selected before offset_words, so a G10 without P in the same block writes
    // the newly selected slot.
    for (int i = 0; i < 9; i++)
        if (gprev_has_g(w, wcs_codes[i])) s->wcs_active = i;
    bool used = offset_words(s, w);
    if (gprev_has_g(w, 281)) memcpy(s->g28, s->pos, sizeof s->g28);
    if (gprev_has_g(w, 301)) memcpy(s->g30, s->pos, sizeof s->g30);
    bool axes = gprev_has(w, 'X') || gprev_has(w, 'Y') || gprev_has(w, 'Z');
    bool home_move = gprev_has_g(w, 280) || gprev_has_g(w, 300);
    // G28 and G30 rapid through the given point, if any, then to the stored position in machine
    // coordinates; their axis words never start a normal move.
    if (home_move) {
        if (axes) {
            double t[3];
            target_of(s, w, false, t);
            s->marker = gprev_has(w, 'Z') && !s->incremental ? 1 : 0;
            move(s, t, GPREV_RAPID);
        }
        s->marker = 2;
        move(s, gprev_has_g(w, 280) ? s->g28 : s->g30, GPREV_RAPID);
        s->marker = 0;
    }
    // The last motion G of the block becomes the modal motion.
    for (int i = 0; i < w->ng; i++)
        if (is_motion(w->g[i])) s->motion = w->g[i];
    if (axes && !used && !home_move) {
        if (s->inverse) s->block_s = s->inv_feed > 0 ? 60 / s->inv_feed : 0;
        motion(s, w);
    }
    if (gprev_has_m(w, 2) || gprev_has_m(w, 30)) s->ended = 1;
}

void gprev_clear(gprev_t *p)
{
    // Keeps the arrays and capacities for the next build.
    p->n = p->n_tc = p->n_issues = 0;
    p->est_s = p->feed_mm = p->rapid_mm = 0;
    p->end_line = p->skipped = 0;
}

void gprev_free(gprev_t *p)
{
    free(p->xyz);
    free(p->kind);
    free(p->line);
    free(p->time);
    free(p->tc);
    // Zeroed so a later build grows the arrays afresh from 4096.
    memset(p, 0, sizeof *p);
}

// The controller's position is the first point, in machine coordinates. Lines are numbered from
// file_lines or by 1-based index. Blank and '%' lines are skipped. '$' lines are ignored except
// "$H", which rapids home. Unparsable lines are counted, and M2 or M30 ends the build with its
// line.
void gprev_build(gprev_t *p, const char *const *lines, const int32_t *file_lines, int32_t count,
                 const gprev_ctx *ctx)
{
    gprev_clear(p);
    gprev_interp s;
    interp_start(&s, ctx, p);
    s.marker = 2;
    gprev_add(&s, s.pos, GPREV_START);
    s.marker = 0;
    gprev_words w;
    for (int32_t i = 0; i < count; i++) {
        s.line = file_lines ? file_lines[i] : i + 1;
        const char *t = lines[i];
        while (*t == ' ' || *t == '\t') t++;
        if (!*t || *t == '%') continue;
        if (*t == '$') {
            if ((t[1] == 'H' || t[1] == 'h') && (!t[2] || t[2] == ' ')) {
                s.marker = 2;
                move(&s, ctx->home, GPREV_RAPID);
                s.marker = 0;
            }
            continue;
        }
        if (!parse(t, &w)) {
            p->skipped++;
            continue;
        }
        block(&s, &w);
        if (s.ended) {
            p->end_line = s.line;
            break;
        }
    }
    // Reached when points were dropped at the cap; the line last read is passed on.
    if (p->n >= GPREV_MAX_POINTS) gprev_too_long(p, s.line);
}
