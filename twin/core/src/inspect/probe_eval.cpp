// Probe reports: reads the controller's [PRB:] lines, matches them to the program's G38 moves,
// turns the slow touches' trigger points into surface points with the probe's compensation and
// fits the cycle's feature (line, corner, circle, plane, rectangle or the probe's own ring-gauge
// calibration) into the probe result JSON, with what it means for the work offsets.
#include "inspect/probe.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <utility>

#include "foundation/cam_math.h"
#include "cam/insp_text.h"

namespace probe_ev {

// Multiplies a result of cam_atan or cam_atan2 to turn radians into degrees.
const double deg = 180 / std::numbers::pi;


// Half away from zero to that many decimals; never a negative zero.
double round_to(double x, int decimals)
{
    // Rounding to a fixed count of decimals here, before printing, means "%.*f" never has to
    // decide a tie on its own.
    double scale = std::pow(10.0, decimals);
    // NaN, infinities and values whose scaled magnitude reaches 9e18 come back unrounded.
    if (!std::isfinite(x) || std::fabs(x * scale) >= 9e18) return x;
    // Adding 0.0 turns a negative zero into a positive one, so a result that rounds to nothing
    // prints as 0.00000 and not -0.00000.
    return (double)cam_round64(x * scale) / scale + 0.0;
}

double r5(double x)
{
    return round_to(x, 5);
}

void fixed(jb_buf *b, int decimals, double x)
{
    // Always writes exactly that many decimals (fixed(b, 3, 2.5) gives 2.500). A non-finite value
    // becomes JSON null, so a member with no measurement still appears.
    if (std::isfinite(x))
        jb_putf(b, "%.*f", decimals, round_to(x, decimals));
    else
        jb_puts(b, "null");
}

// The members of one object, each after a comma but the first.
struct members {
    // The builder the object is being written into.
    jb_buf *b;
    // How many keys have been written so far. It decides whether the next key needs a leading
    // comma.
    int n;
};

void key(members *m, const char *name)
{
    // The post-increment means the first key sees 0 and gets no comma; every later key gets one.
    jb_putf(m->b, "%s\"%s\":", m->n++ ? "," : "", name);
}

void member(members *m, const char *name, int decimals, double x)
{
    key(m, name);
    fixed(m->b, decimals, x);
}

// Unlike member, a non-finite value leaves the key out entirely rather than writing null.
void optional(members *m, const char *name, int decimals, double x)
{
    if (std::isfinite(x)) member(m, name, decimals, x);
}

void pair(members *m, const char *name, int decimals, double x, double y)
{
    key(m, name);
    jb_puts(m->b, "[");
    fixed(m->b, decimals, x);
    jb_puts(m->b, ",");
    fixed(m->b, decimals, y);
    jb_puts(m->b, "]");
}

// ,"name":[a,b,c] rounded to 5 decimals.
void put3(jb_buf *b, const char *name, const double v[3])
{
    // Starts with a comma, so the caller must already have written a member of the object
    // (probe_eval writes "touch" first). The numbers go through jb_num, not fixed.
    jb_putf(b, ",\"%s\":[", name);
    for (int i = 0; i < 3; i++) {
        if (i) jb_puts(b, ",");
        jb_num(b, r5(v[i]));
    }
    jb_puts(b, "]");
}

// Gaussian elimination with partial pivoting on a row-major n x n matrix; the solution replaces
// the right-hand side.
bool solve(double *a, double *rhs, int n)
{
    // Forward elimination, one column at a time. The pivot is the row with the largest magnitude
    // in that column among those not yet used.
    for (int col = 0; col < n; col++) {
        int piv = col;
        for (int r = col + 1; r < n; r++)
            if (std::fabs(a[r * n + col]) > std::fabs(a[piv * n + col])) piv = r;
        // Written as a negated >= so that a NaN pivot fails as well. On false, a and rhs are left
        // partly reduced.
        if (!(std::fabs(a[piv * n + col]) >= 1e-300)) return false;
        if (piv != col) {
            for (int c = 0; c < n; c++) std::swap(a[piv * n + c], a[col * n + c]);
            std::swap(rhs[piv], rhs[col]);
        }
        for (int r = col + 1; r < n; r++) {
            double f = a[r * n + col] / a[col * n + col];
            for (int c = col; c < n; c++) a[r * n + c] -= f * a[col * n + c];
            rhs[r] -= f * rhs[col];
        }
    }
    // Back substitution from the last row up. The rhs entries below row r already hold their
    // solutions when row r uses them.
    for (int r = n - 1; r >= 0; r--) {
        double s = rhs[r];
        for (int c = r + 1; c < n; c++) s -= a[r * n + c] * rhs[c];
        rhs[r] = s / a[r * n + r];
    }
    return true;
}

bool circle_fit(const double (*p)[2], int n, double c[2], double *rho, double *max_dev)
{
    // Gauss-Newton on the residuals distance-minus-radius. The start is the centroid as centre and
    // the mean distance from it as radius. For (1,0), (0,1), (-1,0), (0,-1) the start is already
    // exact: the first step is zero and the loop ends at once.
    c[0] = c[1] = 0;
    for (int i = 0; i < n; i++) {
        c[0] += p[i][0] / n;
        c[1] += p[i][1] / n;
    }
    double r = 0;
    for (int i = 0; i < n; i++) r += std::hypot(p[i][0] - c[0], p[i][1] - c[1]) / n;
    // At most 30 steps. The loop stops early once the step's summed magnitude is below 1e-13.
    for (int it = 0; it < 30; it++) {
        double a[9] = {0}, g[3] = {0};
        for (int i = 0; i < n; i++) {
            double qx = p[i][0] - c[0], qy = p[i][1] - c[1], w = std::hypot(qx, qy);
            if (!(w > 0)) return false;
            // The derivatives of the residual with respect to the centre's X and Y and the radius.
            // The normal equations then give the step that is added to all three.
            double j[3] = {-qx / w, -qy / w, -1}, res = w - r;
            for (int u = 0; u < 3; u++) {
                for (int v = 0; v < 3; v++) a[u * 3 + v] += j[u] * j[v];
                g[u] -= j[u] * res;
            }
        }
        if (!solve(a, g, 3)) return false;
        c[0] += g[0];
        c[1] += g[1];
        r += g[2];
        if (std::fabs(g[0]) + std::fabs(g[1]) + std::fabs(g[2]) < 1e-13) break;
    }
    // The worst absolute radial residual about the final circle. A point sitting exactly on the
    // centre fails the fit.
    double worst = 0;
    for (int i = 0; i < n; i++) {
        double w = std::hypot(p[i][0] - c[0], p[i][1] - c[1]);
        if (!(w > 0)) return false;
        worst = std::fmax(worst, std::fabs(w - r));
    }
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(r)) return false;
    *rho = r;
    *max_dev = worst;
    return true;
}

// cos 3θ and sin 3θ of a unit direction.
double cos3(const double *d)
{
    // Triple-angle identity with d[0] as cos θ. For d = (1,0) it gives 1.
    return 4 * d[0] * d[0] * d[0] - 3 * d[0];
}

double sin3(const double *d)
{
    // With d[1] as sin θ. For d = (0,1), that is θ = 90°, it gives -1.
    return 3 * d[1] - 4 * d[1] * d[1] * d[1];
}

double lobe(const probe_job_t *job, const double *d)
{
    // With lobing_c and lobing_s as lobing times cos and sin of three times the phase, this equals
    // lobing times cos(3(θ - phase)). That is the extra pretravel in direction d.
    return job->lobing_c * cos3(d) + job->lobing_s * sin3(d);
}

// What the evaluation found: the cycle's surface points and its result on each machine axis.
struct eval {
    const probe_job_t *job;
    int n;
    // Trigger points of each touch's slow G38 move, indexed by touch.
    double trig[PROBE_TOUCHES][3];
    // The trigger points moved onto the surface by compensate.
    double surf[PROBE_TOUCHES][3];
    // Result per machine axis. It stays NaN where the cycle measures nothing, and offsets then
    // skips that axis.
    double res[3];
    members m;
    char *msg;
    size_t msgsz;
};

int match(eval *e, const probe_build_t *st, const probe_prb_t *reps, int count)
{
    // Report i belongs to move i, in program order. Reports beyond the moves are ignored.
    int moves = st->n_g38 < PROBE_MOVES ? st->n_g38 : PROBE_MOVES;
    for (int i = 0; i < moves; i++) {
        int k = st->touch[i], role = st->role[i];
        if (i >= count)
            return insp_say(e->msg, e->msgsz,
                          "the cycle stopped after %d of its %d probing moves: no [PRB:] for %s of touch %d (an alarm? "
                          "the machine's state says)",
                          count, moves, probe_in::roles[role], k + 1);
        const double *p = reps[i].xyz;
        // A protective move must end without contact (flag 0). Every other role must have
        // triggered (flag 1).
        if (role == PROBE_PROTECT && reps[i].ok != 0)
            return insp_say(e->msg, e->msgsz,
                          "unexpected contact on the way to touch %d, at X%.3f Y%.3f Z%.3f (machine): something stands "
                          "where the blank should not be - the cycle stopped there",
                          k + 1, p[0], p[1], p[2]);
        if (role != PROBE_PROTECT && reps[i].ok != 1)
            return insp_say(e->msg, e->msgsz,
                          "touch %d: the %s touch met nothing within %.2f mm (X%.3f Y%.3f Z%.3f) - the feature is not "
                          "where it was expected",
                          k + 1, probe_in::roles[role], e->job->touches[k].reach, p[0], p[1], p[2]);
        // Only slow touches keep their point. If one touch had two slow moves, the later one would
        // win.
        if (role == PROBE_SLOW) memcpy(e->trig[k], p, sizeof e->trig[k]);
    }
    return 1;
}

void compensate(eval *e)
{
    const probe_job_t *job = e->job;
    for (int k = 0; k < e->n; k++) {
        const double *d = job->touches[k].dir, *t = e->trig[k];
        double *s = e->surf[k];
        // Downward touches keep the trigger's X and Y and shift Z by pretravel_z; no ball radius
        // is applied.
        if (d[2] < -0.5) {
            s[0] = t[0];
            s[1] = t[1];
            s[2] = t[2] + job->pretravel_z;
        } else {
            // The effective radius in this direction. For example, ball_r 1, pretravel 0.01 and
            // lobe 0.002 give 0.988, so a +X trigger at X10 becomes the surface point X10.988.
            double eff = job->ball_r - (job->pretravel_xy + lobe(job, d));
            for (int i = 0; i < 3; i++) s[i] = t[i] + d[i] * eff;
        }
    }
}

int eval_edge(eval *e)
{
    const probe_job_t *job = e->job;
    // ax is the axis normal to the face, chosen by the first touch's direction. al is the axis the
    // touches are spread along.
    int ax = std::fabs(job->touches[0].dir[0]) > 0.5 ? 0 : 1, al = 1 - ax, n = e->n;
    double face = NAN, straight = NAN, rot = NAN;
    if (n == 1) {
        face = e->surf[0][ax];
    } else if (n == 2) {
        face = (e->surf[0][ax] + e->surf[1][ax]) / 2;
        double dx = e->surf[1][0] - e->surf[0][0], dy = e->surf[1][1] - e->surf[0][1];
        // The angle of the line through both points from the machine axis. Surface points (10, 0)
        // and (10.1, 50) on an X face give -atan(0.002), about -0.1146°.
        rot = ax == 0 ? -cam_atan(dx / dy) * deg : cam_atan(dy / dx) * deg;
    } else {
        double sm = 0, tm = 0, num = 0, den = 0;
        for (int k = 0; k < n; k++) {
            sm += e->surf[k][al] / n;
            tm += e->surf[k][ax] / n;
        }
        for (int k = 0; k < n; k++) {
            num += (e->surf[k][ax] - tm) * (e->surf[k][al] - sm);
            den += (e->surf[k][al] - sm) * (e->surf[k][al] - sm);
        }
        // Least-squares slope of the face coordinate against the along coordinate. When all
        // touches share one along position, the slope is taken as 0.
        double b = den > 0 ? num / den : 0, lo = INFINITY, hi = -INFINITY;
        for (int k = 0; k < n; k++) {
            double res = e->surf[k][ax] - (tm + b * (e->surf[k][al] - sm));
            lo = std::fmin(lo, res);
            hi = std::fmax(hi, res);
        }
        // The face is reported as the mean face coordinate, not the fitted line at some point.
        face = tm;
        // Straightness is the spread (max minus min) of the residuals from the fitted line.
        straight = hi - lo;
        rot = (ax == 0 ? -cam_atan(b) : cam_atan(b)) * deg;
    }
    key(&e->m, "face");
    jb_str(e->m.b, job->side);
    member(&e->m, ax == 0 ? "x" : "y", 5, face);
    optional(&e->m, "straightness", 5, straight);
    optional(&e->m, "rotation_deg", 5, rot);
    e->res[ax] = face;
    return 1;
}

int eval_corner(eval *e)
{
    const probe_job_t *job = e->job;
    double x, y, rot = NAN;
    // Two touches: one on each face, X from the first and Y from the second.
    if (e->n == 2) {
        x = e->surf[0][0];
        y = e->surf[1][1];
    } else {
        // Three touches: the first two lie on a face running along Y and define a line. The third,
        // on the other face, is projected onto that line to give the corner.
        const double *p0 = e->surf[0], *p1 = e->surf[1], *q = e->surf[2];
        double dx = p1[0] - p0[0], dy = p1[1] - p0[1], len = std::hypot(dx, dy);
        rot = -cam_atan(dx / dy) * deg;
        // For example, p0 (10,0), p1 (10,20) and q (5,30) give the unit direction (0,1), along =
        // 30 and the corner (10,30).
        double ux = dx / len, uy = dy / len, along = (q[0] - p0[0]) * ux + (q[1] - p0[1]) * uy;
        x = p0[0] + along * ux;
        y = p0[1] + along * uy;
    }
    key(&e->m, "corner");
    jb_str(e->m.b, job->side);
    key(&e->m, "inside");
    jb_puts(e->m.b, job->inside ? "true" : "false");
    member(&e->m, "x", 5, x);
    member(&e->m, "y", 5, y);
    optional(&e->m, "rotation_deg", 5, rot);
    e->res[0] = x;
    e->res[1] = y;
    return 1;
}

int eval_round(eval *e)
{
    const probe_job_t *job = e->job;
    double p[PROBE_TOUCHES][2], c[2], rho, dev;
    for (int k = 0; k < e->n; k++) {
        const double *d = job->touches[k].dir;
        // Removing the lobing along each direction leaves ball-centre points. The plain effective
        // radius added afterwards then yields the same surfaces as compensate would.
        double l = lobe(job, d);
        p[k][0] = e->trig[k][0] - d[0] * l;
        p[k][1] = e->trig[k][1] - d[1] * l;
    }
    if (!probe_circle(p, e->n, c, &rho, &dev))
        return insp_say(e->msg, e->msgsz, "%s: the touches do not make a circle", probe_in::cycles[job->cycle]);
    double eff = job->ball_r - job->pretravel_xy;
    // The fitted circle is the ball centre's path. A bore grows by the effective radius and a boss
    // shrinks by it. For example, eff 0.99 with rho 9.01 gives a bore of 20.0, and rho 11.0 gives
    // a boss of 20.02.
    double d = job->cycle == PROBE_BORE ? 2 * (rho + eff) : 2 * (rho - eff), roundness = NAN;
    // Roundness (largest minus smallest radius) is only reported from six touches on.
    if (e->n >= 6) {
        double lo = INFINITY, hi = -INFINITY;
        for (int k = 0; k < e->n; k++) {
            double w = std::hypot(p[k][0] - c[0], p[k][1] - c[1]);
            lo = std::fmin(lo, w);
            hi = std::fmax(hi, w);
        }
        roundness = hi - lo;
    }
    pair(&e->m, "center", 5, c[0], c[1]);
    member(&e->m, "d", 5, d);
    member(&e->m, "d_nominal", 5, job->d);
    member(&e->m, "max_dev", 5, dev);
    optional(&e->m, "roundness", 5, roundness);
    e->res[0] = c[0];
    e->res[1] = c[1];
    return 1;
}

int eval_surface(eval *e)
{
    const probe_job_t *job = e->job;
    int n = e->n;
    double mx = 0, my = 0, mz = 0;
    for (int k = 0; k < n; k++) {
        mx += e->surf[k][0] / n;
        my += e->surf[k][1] / n;
        mz += e->surf[k][2] / n;
    }
    // Least-squares plane z = g0 + g1·(x - mx) + g2·(y - my). Centring on the points' mean makes
    // g0 the height at their centroid.
    double a[9] = {0}, g[3] = {0};
    bool plane = false;
    if (n > 1) {
        for (int k = 0; k < n; k++) {
            double j[3] = {1, e->surf[k][0] - mx, e->surf[k][1] - my};
            for (int u = 0; u < 3; u++) {
                for (int v = 0; v < 3; v++) a[u * 3 + v] += j[u] * j[v];
                g[u] += j[u] * e->surf[k][2];
            }
        }
        // One column has no X term, one row no Y term.
        for (int t = 1; t <= 2; t++) {
            // A grid with a single column or row does not vary in that direction. The term's row
            // and column are replaced by an identity row with a zero right side, so its slope
            // solves to exactly 0.
            if ((t == 1 ? job->grid_nx : job->grid_ny) != 1) continue;
            for (int i = 0; i < 3; i++) a[t * 3 + i] = a[i * 3 + t] = 0;
            a[t * 3 + t] = 1;
            g[t] = 0;
        }
        plane = solve(a, g, 3);
    }
    // A single touch or a singular system reports only the mean Z, without points, slope, tilt or
    // flatness.
    if (!plane) {
        member(&e->m, "z", 5, mz);
        e->res[2] = mz;
        return 1;
    }
    double lo = INFINITY, hi = -INFINITY;
    for (int k = 0; k < n; k++) {
        double res = e->surf[k][2] - (g[0] + g[1] * (e->surf[k][0] - mx) + g[2] * (e->surf[k][1] - my));
        lo = std::fmin(lo, res);
        hi = std::fmax(hi, res);
    }
    member(&e->m, "z", 5, g[0]);
    key(&e->m, "points");
    jb_putf(e->m.b, "%d", n);
    pair(&e->m, "slope", 7, g[1], g[2]);
    // Tilt is the arctangent of the gradient's magnitude. A slope of (0.001, 0) gives about
    // 0.0573°.
    member(&e->m, "tilt_deg", 5, cam_atan(std::hypot(g[1], g[2])) * deg);
    member(&e->m, "flatness", 5, hi - lo);
    e->res[2] = g[0];
    return 1;
}

int eval_rect(eval *e)
{
    const probe_job_t *job = e->job;
    double size[2] = {NAN, NAN}, along[2] = {NAN, NAN};
    for (int i = 0; i < job->n_axes; i++) {
        const double *u = job->axes[i], *p0 = e->surf[2 * i], *p1 = e->surf[2 * i + 1];
        // Touches 2i and 2i+1 are the opposite faces on axis i. Size is their distance along the
        // unit vector, positive when the first lies further along it. Along is their midpoint's
        // projection.
        size[i] = (p0[0] - p1[0]) * u[0] + (p0[1] - p1[1]) * u[1];
        along[i] = ((p0[0] + p1[0]) * u[0] + (p0[1] + p1[1]) * u[1]) / 2;
    }
    const double *u = job->axes[0];
    double vx = -u[1], vy = u[0];
    // The centre in the frame of the first axis u and its perpendicular v. With only one probed
    // axis, the cross coordinate comes from where the first touch started.
    double a = along[0], b = job->n_axes == 2 ? along[1] : job->touches[0].from[0] * vx + job->touches[0].from[1] * vy;
    // Back to machine XY. For example, u = (1,0), faces at X30 and X10, and a start at Y5 give
    // size 20 and centre (20,5).
    double cx = a * u[0] + b * vx, cy = a * u[1] + b * vy;
    pair(&e->m, "center", 5, cx, cy);
    key(&e->m, "size");
    jb_puts(e->m.b, "[");
    for (int i = 0; i < job->n_axes; i++) {
        if (i) jb_puts(e->m.b, ",");
        fixed(e->m.b, 5, size[i]);
    }
    jb_puts(e->m.b, "]");
    key(&e->m, "size_nominal");
    jb_puts(e->m.b, "[");
    // Written with "%.5f" directly. The added 0.0 keeps a negative zero from printing.
    for (int i = 0; i < job->n_axes; i++) jb_putf(e->m.b, "%s%.5f", i ? "," : "", job->size_nominal[i] + 0.0);
    jb_puts(e->m.b, "],\"axes\":[");
    for (int i = 0; i < job->n_axes; i++) {
        jb_puts(e->m.b, i ? ",[" : "[");
        fixed(e->m.b, 6, job->axes[i][0]);
        jb_puts(e->m.b, ",");
        fixed(e->m.b, 6, job->axes[i][1]);
        jb_puts(e->m.b, "]");
    }
    jb_puts(e->m.b, "]");
    e->res[0] = cx;
    e->res[1] = cy;
    return 1;
}

// The ring gauge: centre, mean effective radius and the two lobing components by Gauss-Newton.
int eval_calibrate(eval *e)
{
    const probe_job_t *job = e->job;
    int n = e->n;
    // Unknowns: centre X, centre Y, effective radius, and the lobing's cos and sin components.
    // Trigger points are ball centres, modelled at distance R - r_eff + lobing terms from the
    // ring's centre.
    double R = job->d / 2, x[5] = {0, 0, 0, 0, 0};
    for (int k = 0; k < n; k++) {
        x[0] += e->trig[k][0] / n;
        x[1] += e->trig[k][1] / n;
    }
    // The start is the centroid, the mean of R minus each distance, and no lobing.
    for (int k = 0; k < n; k++) x[2] += (R - std::hypot(e->trig[k][0] - x[0], e->trig[k][1] - x[1])) / n;
    const char *fail = "calibrate: the touches do not make a ring";
    for (int it = 0; it < 40; it++) {
        double a[25] = {0}, g[5] = {0};
        for (int k = 0; k < n; k++) {
            const double *d = job->touches[k].dir;
            double qx = e->trig[k][0] - x[0], qy = e->trig[k][1] - x[1], w = std::hypot(qx, qy);
            if (!(w > 0)) return insp_say(e->msg, e->msgsz, "%s", fail);
            double c3 = cos3(d), s3 = sin3(d);
            // The residual is the measured distance minus the model. Its derivatives are +1 for
            // the effective radius and -cos 3θ, -sin 3θ for the lobing components.
            double j[5] = {-qx / w, -qy / w, 1, -c3, -s3}, res = w - (R - x[2] + x[3] * c3 + x[4] * s3);
            for (int u = 0; u < 5; u++) {
                for (int v = 0; v < 5; v++) a[u * 5 + v] += j[u] * j[v];
                g[u] -= j[u] * res;
            }
        }
        if (!solve(a, g, 5)) return insp_say(e->msg, e->msgsz, "%s", fail);
        double step = 0;
        for (int i = 0; i < 5; i++) {
            x[i] += g[i];
            step += std::fabs(g[i]);
        }
        if (step < 1e-13) break;
    }
    double dev = 0;
    for (int k = 0; k < n; k++) {
        const double *d = job->touches[k].dir;
        double w = std::hypot(e->trig[k][0] - x[0], e->trig[k][1] - x[1]);
        if (!(w > 0)) return insp_say(e->msg, e->msgsz, "%s", fail);
        dev = std::fmax(dev, std::fabs(w - (R - x[2] + x[3] * cos3(d) + x[4] * sin3(d))));
    }
    for (double v : x)
        if (!std::isfinite(v)) return insp_say(e->msg, e->msgsz, "%s", fail);
    double lobing = std::hypot(x[3], x[4]), phase = 0;
    // A lobing under 5e-6 prints as 0.00000 at five decimals, so its phase is left at 0.
    if (lobing >= 5e-6) {
        phase = cam_atan2(x[4], x[3]) / 3 * deg;
        // Three lobes repeat every 120°, so the phase is folded into [0, 120).
        if (phase < 0) phase += 120;
    }
    // Pretravel is what the ball's radius loses. For example, ball_r 1.0 and r_eff 0.988 give
    // 0.012.
    double pt = job->ball_r - x[2];
    pair(&e->m, "center", 5, x[0], x[1]);
    member(&e->m, "ring_d", 5, job->d);
    member(&e->m, "r_eff", 5, x[2]);
    member(&e->m, "pretravel_xy", 5, pt);
    member(&e->m, "lobing", 5, lobing);
    member(&e->m, "phase_deg", 3, phase);
    member(&e->m, "max_dev", 5, dev);
    // Closes the result object early and opens "archive" beside it. The "}" that probe_eval writes
    // after the switch then closes the archive.
    jb_puts(e->m.b, "},\"archive\":{\"touch_probe.model\":\"typical\",\"touch_probe.typical.pretravel_xy_mm\":");
    fixed(e->m.b, 5, pt);
    jb_puts(e->m.b, ",\"touch_probe.typical.lobing_xy_mm\":");
    fixed(e->m.b, 5, lobing);
    jb_puts(e->m.b, ",\"touch_probe.typical.lobing_count\":3,\"touch_probe.typical.lobing_phase_deg\":");
    fixed(e->m.b, 3, phase);
    return 1;
}

// "work", "set_parts" and "set": the feature in the work coordinates now, and the offsets that
// would give it the coordinates asked for.
void offsets(eval *e, jb_buf *b)
{
    const probe_job_t *job = e->job;
    bool found[3];
    probe_found(job, found);
    // "work" gives the feature in the active work coordinates: machine value minus the work
    // offset, the G92 offset and, for Z, the tool length offset. For example, X150 with an offset
    // of 100 reads 50.
    members w = {b, 0};
    jb_puts(b, ",\"work\":{");
    for (int i = 0; i < 3; i++)
        if (std::isfinite(e->res[i]))
            member(&w, i == 0 ? "x" : i == 1 ? "y" : "z", 5,
                   e->res[i] - job->wcs_off[i] - job->wcs_g92[i] - (i == 2 ? job->wcs_tlo : 0));
    jb_putf(b, "},\"set_parts\":{\"p\":%d", job->wcs_p);
    char text[3][72];
    for (int i = 0; i < 3; i++) {
        // The work offset that would make the feature read set_val. A machine X150 with X set to
        // 10 gives 140. Axes without a set value aim at 0.
        double off = e->res[i] - job->wcs_g92[i] - (i == 2 ? job->wcs_tlo : 0) - (job->set_on[i] ? job->set_val[i] : 0);
        text[i][0] = "XYZ"[i];
        cam_fmt(text[i] + 1, sizeof text[i] - 1, 4, off);
        // set_parts lists only axes the cycle measures and has a finite result for.
        if (found[i] && std::isfinite(e->res[i])) {
            jb_putf(b, ",\"%c\":", "xyz"[i]);
            jb_str(b, text[i]);
        }
    }
    jb_puts(b, "}");
    // With no axis set, no "set" member is written.
    if (!job->set_on[0] && !job->set_on[1] && !job->set_on[2]) return;
    char set[160];
    int n = snprintf(set, sizeof set, "G10 L2 P%d", job->wcs_p);
    // Stops once snprintf reports an error or truncation, so n never points past the buffer.
    for (int i = 0; i < 3 && n > 0 && (size_t)n < sizeof set; i++)
        if (job->set_on[i]) n += snprintf(set + n, sizeof set - (size_t)n, " %c%s", text[i][0], text[i] + 1);
    jb_puts(b, ",\"set\":");
    jb_str(b, set);
}

void comp_and_notes(eval *e, jb_buf *b)
{
    const probe_job_t *job = e->job;
    jb_puts(b, ",\"comp\":{\"ball_d\":");
    jb_num(b, r5(2 * job->ball_r));
    jb_puts(b, ",\"r_eff\":");
    // The effective radius used for XY compensation. The lobing is printed as its amplitude.
    jb_num(b, r5(job->ball_r - job->pretravel_xy));
    jb_puts(b, ",\"pretravel_xy\":");
    jb_num(b, r5(job->pretravel_xy));
    jb_puts(b, ",\"lobing\":");
    jb_num(b, r5(std::hypot(job->lobing_c, job->lobing_s)));
    jb_puts(b, ",\"pretravel_z\":");
    jb_num(b, r5(job->pretravel_z));
    jb_puts(b, ",\"source\":");
    jb_str(b, job->source);
    jb_puts(b, "},\"notes\":[");
    int n = 0;
    // The uncalibrated note appears only for a source of exactly "none", and never on the
    // calibration cycle itself. n counts notes so that only later ones get a comma.
    if (!strcmp(job->source, "none") && job->cycle != PROBE_CALIBRATE) {
        jb_str(b, "uncalibrated: the ball's radius taken as it is - the results are off by the probe's pretravel (a few "
                  "to tens of micrometres); calibrate on a ring gauge first");
        n++;
    }
    if (job->cycle == PROBE_CORNER) {
        if (n++) jb_puts(b, ",");
        jb_str(b, "one touch a face: a blank turned on the table puts the corner off by the inset times the angle");
    }
    if (job->cycle == PROBE_SURFACE || (job->wcs_on && job->set_on[2])) {
        if (n++) jb_puts(b, ",");
        jb_str(b, "Z is the probe's tip with its tool length offset now: the other tools' lengths relative to it");
    }
    jb_puts(b, "]");
}

} // namespace probe_ev

int probe_prb_parse(const char *text, probe_prb_t *report)
{
    // Accepts "[PRB:x,y,z:f]", for example "[PRB:10.5,-3,2.25:1]", which gives (10.5, -3, 2.25)
    // with flag 1.
    if (!text || strncmp(text, "[PRB:", 5) != 0) return 0;
    const char *p = text + 5, *end = nullptr;
    double v[3];
    for (int i = 0; i < 3; i++) {
        v[i] = cam_strtod(p, &end);
        if (!end) return 0;
        p = end;
        if (i < 2) {
            if (*p != ',') return 0;
            p++;
        } else if (*p == ',') {
            // Extra axes after Z, as in "[PRB:1,2,3,4:0]", are skipped up to the colon before the
            // flag.
            p = strchr(p, ':');
            if (!p) return 0;
        } else if (*p != ':') {
            return 0;
        }
    }
    p++;
    // The flag must be 0 or 1; anything after it is not checked. On any failure the report is left
    // untouched.
    if (*p != '0' && *p != '1') return 0;
    memcpy(report->xyz, v, sizeof v);
    report->ok = *p - '0';
    return 1;
}

int probe_circle(const double (*pts)[2], int count, double centre[2], double *radius, double *max_dev)
{
    // Fewer than three points cannot define a circle.
    if (count < 3) return 0;
    return probe_ev::circle_fit(pts, count, centre, radius, max_dev) ? 1 : 0;
}

int probe_eval(const probe_job_t *job, const probe_prb_t *reports, int count, jb_buf *out, char *msg, size_t msgsz)
{
    using namespace probe_ev;
    probe_build_t st;
    // Rebuilds the same move list without output to learn each G38 move's role and touch. The
    // reports only line up when this is the job that produced the program that ran.
    if (!probe_in::build(job, nullptr, nullptr, &st, msg, msgsz)) return 0;
    eval e = {};
    e.job = job;
    // Capped at the 25 slots of the eval arrays.
    e.n = job->n_touches < PROBE_TOUCHES ? job->n_touches : PROBE_TOUCHES;
    e.res[0] = e.res[1] = e.res[2] = NAN;
    e.msg = msg;
    e.msgsz = msgsz;
    // A negative count counts as no reports, so the first move is reported missing.
    if (!match(&e, &st, reports, count < 0 ? 0 : count)) return 0;
    compensate(&e);
    bool calibrate = job->cycle == PROBE_CALIBRATE;
    jb_puts(out, "{\"cycle\":");
    jb_str(out, probe_cycle_name(job->cycle));
    jb_puts(out, ",\"touches\":[");
    for (int k = 0; k < e.n; k++) {
        jb_putf(out, "%s{\"touch\":%d", k ? "," : "", k + 1);
        put3(out, "dir", job->touches[k].dir);
        put3(out, "trigger", e.trig[k]);
        // Calibration fits trigger points directly and has no surface points.
        if (!calibrate) put3(out, "surface", e.surf[k]);
        jb_puts(out, "}");
    }
    jb_puts(out, "],\"result\":{");
    e.m = members{out, 0};
    int ok = 0;
    switch (job->cycle) {
    case PROBE_EDGE: ok = eval_edge(&e); break;
    case PROBE_CORNER: ok = eval_corner(&e); break;
    case PROBE_BORE:
    case PROBE_BOSS: ok = eval_round(&e); break;
    case PROBE_SURFACE: ok = eval_surface(&e); break;
    case PROBE_CALIBRATE: ok = eval_calibrate(&e); break;
    // Every cycle not named above, pocket and web among them, is measured as a rectangle.
    default: ok = eval_rect(&e); break;
    }
    if (!ok) return 0;
    // On failure, out already holds the partial object. For calibration, this brace closes the
    // archive opened there.
    jb_puts(out, "}");
    // Offsets are written only with a work coordinate state given and never for calibration.
    if (job->wcs_on && !calibrate) offsets(&e, out);
    comp_and_notes(&e, out);
    jb_puts(out, "}");
    return 1;
}
