// SVG path data: a cursor over the commands and their argument groups, cubic curves halved until
// flat, quadratics raised to cubics, elliptic arcs by the endpoint conversion. Every path this call
// adds is removed again when it fails.
#include "cam/cam_svg_path.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/ascii.h"
#include "foundation/cam_math.h"

static const double sp_pi = 3.141592653589793;
// Appended to every syntax error as a worked example of valid path data.
static const char sp_heart[] =
    "e.g. \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 Z\" (a heart)";

// Shared by every parse step: p moves forward through the text, work is reused from path to path,
// and oom is a sticky flag that cam_svg_path turns into its single out-of-memory message at the
// end.
struct sp_state_t {
    const char *s;   // start of the text, for character positions
    const char *p;
    cam_paths_t *set;
    int n0;          // paths in the set at entry
    bool building;   // a path is being built in `work`
    cam_path_t work; // the path being built, copied into the set at its end
    double x, y;     // current point
    double sx, sy;   // start of the subpath
    char prev;       // previous command, upper case
    double qx, qy;   // last curve control point
    double tol;
    char *err;
    size_t errn;
    bool oom;
};

static bool sp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
static bool sp_number_start(char c) { return ascii_is_digit(c) || c == '+' || c == '-' || c == '.'; }
// Character positions in messages count from 1, so an error at the first character reports
// position 1.
static int sp_pos(const sp_state_t *st, const char *at) { return (int)(at - st->s) + 1; }

static const char *sp_skip_space(const char *p)
{
    while (sp_space(*p)) p++;
    return p;
}

// White space, at most one comma, white space.
static const char *sp_skip_sep(const char *p)
{
    p = sp_skip_space(p);
    // Only one comma is consumed, so a comma may stand between numbers or groups, but a second
    // comma is left for the number reader.
    if (*p == ',') p = sp_skip_space(p + 1);
    return p;
}

static cam_path_t *sp_path(sp_state_t *st) { return &st->work; }

static int sp_add(sp_state_t *st, double x, double y)
{
    // The comma expression records the failure in st->oom and returns 0, so callers only need to
    // pass the 0 upward.
    if (!cam_path_add(sp_path(st), x, y, 0)) return st->oom = true, 0;
    return 1;
}

// Paths are built in one array that is kept from path to path, and copied out at their size:
// growing every path's own array as it is flattened costs more than the flattening.
static int sp_new_path(sp_state_t *st, double x, double y)
{
    cam_path_t *w = &st->work;
    if (w->cap == 0) {
        // The shared array starts with room for 256 vertices and keeps whatever capacity it grows
        // to for later paths.
        w->v = (double(*)[3])realloc(nullptr, sizeof(double[3]) * 256);
        if (!w->v) return st->oom = true, 0;
        w->cap = 256;
    }
    // Only the count and the closed flag are reset; the capacity is kept.
    w->n = 0;
    w->closed = 0;
    st->building = true;
    return sp_add(st, x, y);
}

// Ends the path being built; one of fewer than two vertices is dropped.
static void sp_end_path(sp_state_t *st)
{
    if (!st->building) return;
    st->building = false;
    // A lone moveto, as in "M 10 10 M 20 20", leaves a one-vertex path that is dropped here.
    if (st->work.n < 2) return;
    cam_path_t *p = cam_paths_add(st->set);
    if (!p) {
        st->oom = true;
        return;
    }
    if (!cam_path_copy(p, &st->work)) {
        // Removes the slot that cam_paths_add just appended, so set->n counts only copied paths.
        st->set->n--;
        st->oom = true;
    }
}

static void sp_close(sp_state_t *st)
{
    if (st->building) {
        cam_path_t *p = sp_path(st);
        // A final vertex equal to the first within 1e-9 is dropped, because the closed flag
        // already implies that segment: M0,0 L10,0 L10,10 L0,0 Z keeps three vertices.
        if (p->n > 1 && fabs(p->v[p->n - 1][0] - p->v[0][0]) <= 1e-9 && fabs(p->v[p->n - 1][1] - p->v[0][1]) <= 1e-9)
            p->n--;
        if (p->n > 1) p->closed = 1;
        sp_end_path(st);
    }
    // Z puts the current point back at the subpath start even when no path was being built, so the
    // next drawing command starts its new path there through sp_ensure_path.
    st->x = st->sx, st->y = st->sy;
}

// Drawing commands other than M start a path at the current point when none is being built.
static int sp_ensure_path(sp_state_t *st) { return st->building || sp_new_path(st, st->x, st->y); }

static double sp_line_dist(const double *a, const double *b, const double *p)
{
    double dx = b[0] - a[0], dy = b[1] - a[1];
    double len = cam_hypot(dx, dy);
    // A zero-length chord falls back to the distance from a.
    if (len <= 1e-12) return cam_hypot(p[0] - a[0], p[1] - a[1]);
    return fabs((p[0] - a[0]) * dy - (p[1] - a[1]) * dx) / len;
}

static int sp_cubic(sp_state_t *st, const double c[4][2], int depth)
{
    double len = cam_hypot(c[3][0] - c[0][0], c[3][1] - c[0][1]);
    // Depth 18 caps the split at 2^18 pieces; at depth 0 a curve whose ends coincide is never
    // taken as flat, so a closed loop is split at least once.
    bool flat = depth >= 18 || (!(len <= 1e-12 && depth == 0) && sp_line_dist(c[0], c[3], c[1]) <= st->tol &&
                                sp_line_dist(c[0], c[3], c[2]) <= st->tol);
    if (flat) return sp_add(st, c[3][0], c[3][1]);
    double m01[2], m12[2], m23[2], a[2], b[2], mid[2];
    for (int k = 0; k < 2; k++) {
        // De Casteljau split at t = 0.5: mid is the curve point and the halves share it.
        m01[k] = (c[0][k] + c[1][k]) / 2, m12[k] = (c[1][k] + c[2][k]) / 2, m23[k] = (c[2][k] + c[3][k]) / 2;
        a[k] = (m01[k] + m12[k]) / 2, b[k] = (m12[k] + m23[k]) / 2;
        mid[k] = (a[k] + b[k]) / 2;
    }
    const double first[4][2] = {{c[0][0], c[0][1]}, {m01[0], m01[1]}, {a[0], a[1]}, {mid[0], mid[1]}};
    const double second[4][2] = {{mid[0], mid[1]}, {b[0], b[1]}, {m23[0], m23[1]}, {c[3][0], c[3][1]}};
    // The first half is flattened before the second so vertices are appended in order; the &&
    // stops at the first allocation failure.
    return sp_cubic(st, first, depth + 1) && sp_cubic(st, second, depth + 1);
}

static int sp_curve(sp_state_t *st, double x1, double y1, double x2, double y2, double x, double y)
{
    if (!sp_ensure_path(st)) return 0;
    const double c[4][2] = {{st->x, st->y}, {x1, y1}, {x2, y2}, {x, y}};
    return sp_cubic(st, c, 0);
}

// The point at angle t of the ellipse with centre (cx, cy), radii rx, ry, rotated by (cs, sn).
static void sp_ellipse_at(double out[2], double cx, double cy, double rx, double ry, double cs, double sn, double t)
{
    double s, c;
    cam_sincos(&s, &c, t);
    out[0] = cx + rx * cs * c - ry * sn * s;
    out[1] = cy + rx * sn * c + ry * cs * s;
}

int cam_svg_arc(cam_path_t *path, double rx, double ry, double rotation_deg, int large, int sweep_flag, double x,
                double y, double tol)
{
    double x0 = path->v[path->n - 1][0], y0 = path->v[path->n - 1][1];
    // Precondition: the path holds at least one vertex. Equal endpoints add nothing, and a zero
    // radius draws a straight line.
    if (x == x0 && y == y0) return 1;
    if (rx == 0 || ry == 0) return cam_path_add(path, x, y, 0);
    double sn, cs;
    cam_sincos(&sn, &cs, rotation_deg * sp_pi / 180);
    // Half the endpoint difference, turned by minus the rotation into the ellipse's own axes.
    double x1 = cs * (x0 - x) / 2 + sn * (y0 - y) / 2, y1 = cs * (y0 - y) / 2 - sn * (x0 - x) / 2;
    rx = fabs(rx), ry = fabs(ry);
    double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    // Radii too small to reach both ends are scaled up until they just do: rx = ry = 5 from (0,0)
    // to (20,0) gives x1 = -10, lambda = 4, radii 10, num = 0, k = 0, and the centre at the
    // midpoint (10,0).
    if (lambda > 1) {
        double r = sqrt(lambda);
        rx *= r, ry *= r;
    }
    double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // num can come out slightly negative from rounding after the scaling, so it is clamped to a
    // zero factor.
    double k = num > 0 && den > 0 ? sqrt(num / den) : 0;
    // Picks one of the two possible centres: equal flags take the negative root.
    if (large == sweep_flag) k = -k;
    double ccx = k * rx * y1 / ry, ccy = -k * ry * x1 / rx;
    double cx = cs * ccx - sn * ccy + (x0 + x) / 2, cy = sn * ccx + cs * ccy + (y0 + y) / 2;
    double ux = (x1 - ccx) / rx, uy = (y1 - ccy) / ry, vx = (-x1 - ccx) / rx, vy = (-y1 - ccy) / ry;
    double start = cam_atan2(uy, ux);
    // The signed angle from u to v, from atan2 of their cross and dot products; the two lines that
    // follow force its sign to match sweep_flag.
    double sweep = cam_atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    if (sweep_flag && sweep < 0) sweep += 2 * sp_pi;
    if (!sweep_flag && sweep > 0) sweep -= 2 * sp_pi;
    // Circles, where the radii agree to 1e-9 of the larger one, stay exact. Up to half a turn they
    // become one bulge on the start vertex; beyond that they are split at the mid-angle into two
    // bulge segments of sweep/2 each.
    if (fabs(rx - ry) <= 1e-9 * (rx > ry ? rx : ry)) {
        if (fabs(sweep) <= sp_pi) {
            path->v[path->n - 1][2] = cam_bulge_of(sweep);
            return cam_path_add(path, x, y, 0);
        }
        double mid[2];
        sp_ellipse_at(mid, cx, cy, rx, ry, cs, sn, start + sweep / 2);
        double b = cam_bulge_of(sweep / 2);
        path->v[path->n - 1][2] = b;
        return cam_path_add(path, mid[0], mid[1], b) && cam_path_add(path, x, y, 0);
    }
    // The chord of angle s on radius R strays about R*s*s/8 from the arc, so s = sqrt(8 tol / R)
    // with the larger radius. With tol 0.001 and R = 10, s is about 0.0283 rad, and half a turn
    // takes 112 chords.
    double step = sqrt(8 * tol / (rx > ry ? rx : ry));
    double steps = ceil(fabs(sweep) / (step > 1e-6 ? step : 1e-6));
    // A NaN sweep fails steps >= 1 and gives a single chord; the count is capped at 100000.
    int n = !(steps >= 1) ? 1 : steps > 100000 ? 100000 : (int)steps;   // not a number: 1
    // Only the inner points are computed here; the endpoint is added exactly as given, so the path
    // ends at (x, y).
    for (int i = 1; i < n; i++) {
        double pt[2];
        sp_ellipse_at(pt, cx, cy, rx, ry, cs, sn, start + i * sweep / n);
        if (!cam_path_add(path, pt[0], pt[1], 0)) return 0;
    }
    return cam_path_add(path, x, y, 0);
}

static const char *sp_args_of(char cmd)
{
    switch (cmd) {
    case 'H': return "x";
    case 'V': return "y";
    case 'C': return "x1 y1 x2 y2 x y";
    case 'S': return "x2 y2 x y";
    case 'Q': return "x1 y1 x y";
    case 'A': return "rx ry rotation large-arc sweep x y";
    default: return "x y";
    }
}

// One number of the group of `cmd` (as written) at the cursor.
static int sp_number(sp_state_t *st, char cmd, double *out)
{
    const char *at = sp_skip_sep(st->p);
    const char *end = nullptr;
    double v = cam_strtod(at, &end);
    // Fails when no number could be read or the value is not finite; the message names the command
    // as written and the arguments it expects.
    if (!end || !std::isfinite(v)) {
        snprintf(st->err, st->errn, "SVG path: %c wants %s at character %d (\"%.12s\") - %s", cmd,
                 sp_args_of(ascii_upper(cmd)), sp_pos(st, at), at, sp_heart);
        return 0;
    }
    // The cursor moves only on success, so the error position points at the bad text.
    st->p = end;
    *out = v;
    return 1;
}

static int sp_flag(sp_state_t *st, char cmd, double *out)
{
    const char *at = sp_skip_sep(st->p);
    // A flag is one character, so the compact "A 5 5 0 11 10 10" reads both flags from "11".
    if (*at != '0' && *at != '1') {
        snprintf(st->err, st->errn,
                 "SVG path: %c's large-arc and sweep flags are 0 or 1, at character %d (\"%.12s\") - A rx ry "
                 "rotation large-arc sweep x y, %s",
                 cmd, sp_pos(st, at), at, sp_heart);
        return 0;
    }
    st->p = at + 1;
    *out = *at - '0';
    return 1;
}

// Reads the group's numbers (flags for A's fourth and fifth).
static int sp_read_group(sp_state_t *st, char cmd, double *a, int n)
{
    for (int i = 0; i < n; i++) {
        bool flag = ascii_upper(cmd) == 'A' && (i == 3 || i == 4);
        if (!(flag ? sp_flag(st, cmd, &a[i]) : sp_number(st, cmd, &a[i]))) return 0;
    }
    return 1;
}

static int sp_count_of(char up)
{
    switch (up) {
    case 'H': case 'V': return 1;
    case 'C': return 6;
    case 'S': case 'Q': return 4;
    case 'A': return 7;
    default: return 2;
    }
}

// One argument group of `cmd`; returns 0 on error (message written, or st->oom set).
static int sp_group(sp_state_t *st, char cmd)
{
    char up = ascii_upper(cmd);
    // Seven slots fit the largest group, which belongs to A.
    double a[7];
    if (!sp_read_group(st, cmd, a, sp_count_of(up))) return 0;
    // Lower-case commands are relative. The offsets are taken before any update, so every
    // coordinate of a group, control points included, is relative to the group's start point.
    double ox = cmd != up ? st->x : 0, oy = cmd != up ? st->y : 0;
    int ok = 1;
    double qx = st->x, qy = st->y;   // reflected control defaults to the current point
    switch (up) {
    case 'M':
        sp_end_path(st);
        st->sx = st->x = a[0] + ox, st->sy = st->y = a[1] + oy;
        // Also fails when ending the previous path ran out of memory.
        ok = !st->oom && sp_new_path(st, st->x, st->y);
        break;
    case 'L': case 'H': case 'V': {
        double x = up == 'V' ? st->x : a[0] + ox, y = up == 'H' ? st->y : up == 'V' ? a[0] + oy : a[1] + oy;
        ok = sp_ensure_path(st) && sp_add(st, x, y);
        st->x = x, st->y = y;
        break;
    }
    case 'C': case 'S': {
        double *p = up == 'C' ? a + 2 : a;
        if (up == 'C') qx = a[0] + ox, qy = a[1] + oy;
        else if (st->prev == 'C' || st->prev == 'S') qx = 2 * st->x - st->qx, qy = 2 * st->y - st->qy;
        double x2 = p[0] + ox, y2 = p[1] + oy, x = p[2] + ox, y = p[3] + oy;
        ok = sp_curve(st, qx, qy, x2, y2, x, y);
        st->qx = x2, st->qy = y2, st->x = x, st->y = y;
        break;
    }
    case 'Q': case 'T': {
        if (up == 'Q') qx = a[0] + ox, qy = a[1] + oy;
        else if (st->prev == 'Q' || st->prev == 'T') qx = 2 * st->x - st->qx, qy = 2 * st->y - st->qy;
        double x = (up == 'Q' ? a[2] : a[0]) + ox, y = (up == 'Q' ? a[3] : a[1]) + oy;
        // A quadratic becomes an exact cubic with controls two thirds of the way toward its
        // control: (0,0), (3,3), (6,0) gives controls (2,2) and (4,2).
        const double two_thirds = 0.6666666666666666;
        ok = sp_curve(st, st->x + two_thirds * (qx - st->x), st->y + two_thirds * (qy - st->y),
                      x + two_thirds * (qx - x), y + two_thirds * (qy - y), x, y);
        // The quadratic control, not the cubic ones, is kept for a following T.
        st->qx = qx, st->qy = qy, st->x = x, st->y = y;
        break;
    }
    case 'A': {
        double x = a[5] + ox, y = a[6] + oy;
        // An arc to the current point is skipped entirely and starts no path.
        if (x != st->x || y != st->y)
            ok = sp_ensure_path(st) && (cam_svg_arc(sp_path(st), a[0], a[1], a[2], (int)a[3], (int)a[4], x, y, st->tol) ||
                                        (st->oom = true, false));
        st->x = x, st->y = y;
        break;
    }
    }
    // Remembered for S and T reflection; after Z, prev is 'Z', so no reflection applies.
    st->prev = up;
    return ok;
}

static int sp_not_command(sp_state_t *st)
{
    snprintf(st->err, st->errn,
             "SVG path: '%c' at character %d is not a command (M L H V C S Q T A Z, lower case: relative) - %s",
             *st->p, sp_pos(st, st->p), sp_heart);
    return 0;
}

static int sp_parse(sp_state_t *st)
{
    char cmd = 0;   // as written; repeated groups after M are L
    for (;;) {
        st->p = sp_skip_space(st->p);
        char c = *st->p;
        if (!c) return 1;
        if (strchr("MLHVCSQTAZmlhvcsqtaz", c)) {
            st->p++;
            cmd = c;
            if (ascii_upper(c) == 'Z') {
                sp_close(st);
                st->prev = 'Z';
                continue;
            }
        } else {
            // A comma may come before an implicit repeated group.
            const char *num = c == ',' ? sp_skip_space(st->p + 1) : st->p;
            // Numbers before any command are reported as a bad command.
            if (!cmd || !sp_number_start(*num)) return sp_not_command(st);
            if (ascii_upper(cmd) == 'Z') {
                snprintf(st->err, st->errn, "SVG path: a number after Z at character %d - %s", sp_pos(st, num),
                         sp_heart);
                return 0;
            }
        }
        if (!sp_group(st, cmd)) return 0;
        // Groups repeated after a moveto are linetos, so "M 0 0 10 0 10 10" draws two lines.
        if (cmd == 'M') cmd = 'L';
        if (cmd == 'm') cmd = 'l';
    }
}

// Open paths whose ends meet are closed.
static void sp_finish(sp_state_t *st)
{
    sp_end_path(st);
    // Only the paths added by this call are checked.
    for (int i = st->n0; i < st->set->n; i++) {
        cam_path_t *p = &st->set->p[i];
        double *last = p->v[p->n - 1];
        if (!p->closed && p->n > 2 && fabs(last[0] - p->v[0][0]) <= 1e-9 && fabs(last[1] - p->v[0][1]) <= 1e-9 &&
            fabs(last[2]) < 1e-12) {
            p->n--;
            p->closed = 1;
        }
    }
}

int cam_svg_path(const char *data, cam_paths_t *set, char *err, size_t errn, double tolerance)
{
    // Null is read as empty, and empty data then fails with the no-shape message.
    if (!data) data = "";
    sp_state_t st = {};
    st.s = st.p = data;
    st.set = set;
    // The count at entry is where a failed call rolls the set back to.
    st.n0 = set->n;
    cam_path_init(&st.work);
    st.tol = tolerance > 0 ? tolerance : 0.001;
    st.err = err;
    st.errn = errn;
    int ok = sp_parse(&st);
    // After a syntax error the partly built path in work is freed without being added.
    if (ok) sp_finish(&st);
    cam_path_free(&st.work);
    // Running out of memory replaces any message written before.
    if (st.oom) {
        snprintf(err, errn, "SVG path: out of memory");
        ok = 0;
    } else if (ok && set->n == st.n0) {
        snprintf(err, errn, "SVG path: no shape in \"%.40s\" - %s", data, sp_heart);
        ok = 0;
    }
    if (!ok) {
        while (set->n > st.n0) cam_path_free(&set->p[--set->n]);
    }
    return ok;
}
