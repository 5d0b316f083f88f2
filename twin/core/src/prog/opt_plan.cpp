// The optimiser's plan. Feeds are raised only up to each tool's own measured worst (or the user's
// limits) and never by steps larger than `step` between neighbouring cuts, so the new program
// loads the tool no harder than the run it was measured on.
#include "prog/opt_plan.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "prog/opt_out.h"

namespace {

// The ratio of a tool's measured speed to its planned one, or 1 when either is unknown. Dividing a
// feed by it scales the feed with the speed: 10000 to 12500 rpm gives u 0.8, and a feed of 1000
// becomes 1250.
double seg_u(const opt_seg_t &s)
{
    return s.speed > 0 && s.new_speed > 0 ? s.speed / s.new_speed : 1;
}

// A line whose measured load counts: a profiled feed move that moves, cuts, is not light and is
// not kept as written.
bool cutting(const opt_line_t &l)
{
    return !l.keep && l.moves && l.feedmove && l.prof && l.cuts && !l.light;
}

// Rounds a target feed down to a multiple of fr and never below fr. When the target was at or
// above the old feed F, it never rounds below F, so a raise cannot turn into a cut. Example:
// target 1237, F 1235 and fr 10 floor to 1230, which is lifted back to 1235.
double round_feed(double target, double F, double fr)
{
    if (!(fr > 0)) fr = 1;
    // The 1e-9 stops a quotient that floating point leaves just under a whole number, such as 0.3
    // / 0.1, from flooring one step too low.
    double t = floor(target / fr + 1e-9) * fr;
    if (t < fr) t = fr;
    if (target >= F && t < F) t = F;
    return t;
}

// Gathers per tool the speed and the worst chip, force, load, engagement and chatter margin of its
// cutting lines, then the limits the feeds are planned against. Every slot is reset first, and a
// speed of -1 means none has been seen yet.
void seg_stats(opt_model_t *m)
{
    for (int32_t s = 0; s < OPT_MAX_SEGS; s++) {
        m->seg[s] = {};
        m->seg[s].speed = m->seg[s].new_speed = -1;
        m->seg[s].margin_line = -1;
    }
    for (int32_t i = 0; i < m->n; i++) {
        opt_line_t &l = m->lines[i];
        opt_seg_t &s = m->seg[l.tool];
        if (l.keep) continue;
        // An S word sets the tool's speed. A second S that differs by more than 1e-6 marks the
        // tool as running at more than one speed, and plan_speeds then leaves that tool alone.
        if (l.has_s) {
            if (s.speed >= 0 && fabs(s.speed - l.speed) > 1e-6) s.multi = 1;
            s.has_s = 1;
            s.speed = s.new_speed = l.speed;
        }
        if (l.feedmove && l.moves && l.prof && l.cuts && !l.light) {
            // A cut before any S word of this tool takes the speed the profile gives the line.
            if (s.speed < 0) s.speed = s.new_speed = l.speed;
            if (l.chip_mm > s.chip) s.chip = l.chip_mm;
            if (l.force_n > s.force) s.force = l.force_n;
            if (l.load_pct > s.load) s.load = l.load_pct;
            if (l.ae_mm > s.ae) s.ae = l.ae_mm;
            // The line with the largest margin is remembered so plan_speeds can read the best
            // speed measured there.
            if (l.margin > s.margin) {
                s.margin = l.margin;
                s.margin_line = i;
            }
        }
    }
    const opt_goals_t &g = m->goals;
    for (int32_t k = 0; k < m->nseg; k++) {
        opt_seg_t &s = m->seg[k];
        // A positive user goal replaces the measured worst, and the load limit is also held under
        // load_cap. With no goal, a worst of 80 and a cap of 90 give 80; a goal of 95 gives 90.
        s.lim_chip = g.chip_mm > 0 ? g.chip_mm : s.chip;
        s.lim_force = g.force_n > 0 ? g.force_n : s.force;
        double load = g.load_pct > 0 ? g.load_pct : s.load;
        s.lim_load = load < g.load_cap ? load : g.load_cap;
    }
}

// Changes a tool's speed only when the goals allow it, the tool chatters (margin above 1), it has
// one S word of its own, and the worst line's best speed b passes every test below.
void plan_speeds(opt_model_t *m)
{
    const opt_goals_t &g = m->goals;
    if (!g.speeds) return;
    for (int32_t k = 0; k < m->nseg; k++) {
        opt_seg_t &s = m->seg[k];
        if (!(s.margin > 1) || s.margin_line < 0 || !s.has_s || s.multi || !(s.speed > 0)) continue;
        const opt_line_t &l = m->lines[s.margin_line];
        double b = l.best_s, S = s.speed;
        // b must lie within 0.7 to 1.8 times the old speed and within rpm_min..rpm_max, and differ
        // from it by more than 3%. The line must also allow a cut at least 1.5 times its depth. S
        // 10000 and b 12000 pass when ap is 1 mm and best_alim_mm is 1.5 mm or more.
        if (b > 0 && b >= fmax(0.7 * S, g.rpm_min) && b <= fmin(1.8 * S, g.rpm_max) && fabs(b - S) > 0.03 * S &&
            l.ap_mm > 0 && l.best_alim_mm >= 1.5 * l.ap_mm)
            s.new_speed = round(b);
    }
}

// Sets each line's new feed, with 0 meaning unchanged, and marks with follow the lines that only
// keep pace with a speed change. Kept, still, non-feed, unprofiled, feedless and inch lines keep
// their feed.
void plan_feeds(opt_model_t *m)
{
    const opt_goals_t &g = m->goals;
    for (int32_t i = 0; i < m->n; i++) {
        opt_line_t &l = m->lines[i];
        l.new_f = 0;
        l.follow = 0;
        if (l.keep || !l.moves || !l.feedmove || !l.prof || !(l.feed > 0) || l.inch) continue;
        const opt_seg_t &s = m->seg[l.tool];
        double F = l.feed, u = seg_u(s), target;
        bool axis_cap = true;
        // Light cuts only follow a new speed.
        if (l.cuts && l.light) {
            if (u == 1) continue;
            target = F / u;
        } else if (l.cuts) {
            // w is the smallest headroom over the measured chip, force and load. Chip and force
            // are taken at the new speed by dividing by u; load is compared as measured. A chip
            // limit of 0.1 mm, a line chip of 0.05 mm and u 1 give w 2, a target of twice the
            // feed. A line with none of the three measured is left alone.
            double w = INFINITY;
            if (l.chip_mm > 0 && s.lim_chip > 0) w = fmin(w, s.lim_chip / (l.chip_mm * u));
            if (l.force_n > 0 && s.lim_force > 0) w = fmin(w, s.lim_force / (l.force_n * u));
            if (l.load_pct > 0 && s.lim_load > 0) w = fmin(w, s.lim_load / l.load_pct);
            if (w == INFINITY) continue;
            // A finishing cut is one whose engagement is under finish_ae times the tool's widest.
            // Such a cut, a plunge, or any cut when feeds are not to be raised gets at most the
            // speed change (w capped at 1/u). A w below 1 still lowers its feed.
            bool finish = g.finish_ae > 0 && s.ae > 0 && l.ae_mm < g.finish_ae * s.ae;
            if (finish || !g.feeds || l.plunge) {
                l.follow = 1;
                if (w > 1 / u) w = 1 / u;
                // Nothing changes when the limits allow the feed and the speed is unchanged.
                if (w >= 1 && u == 1) continue;
            }
            target = F * w;
        } else if (l.air && g.feeds) {
            target = l.f_axis > 0 ? l.f_axis : F;
            if (g.air_feed > 0 && target > g.air_feed) target = g.air_feed;
            axis_cap = false;
        } else if (u != 1) {
            target = F / u;
        } else {
            continue;
        }
        if (axis_cap && l.f_axis > 0 && target > l.f_axis) target = l.f_axis;
        if (g.feed_max > 0 && target > g.feed_max) target = g.feed_max;
        // On an arc the cap grows with the square root of arc_acc times the radius, but is never
        // below the smaller of F and 30. arc_acc 500 and radius 2 give trunc(sqrt(1000) * 60) =
        // 1897.
        if (l.radius > 0 && g.arc_acc > 0) {
            double cap = fmax(fmin(F, 30), trunc(sqrt(g.arc_acc * l.radius) * 60));
            if (target > cap) target = cap;
        }
        double t = round_feed(target, F, g.f_round);
        // Changes smaller than min_change of the old feed are dropped. With min_change 0.05 and F
        // 1000, a target of 1040 leaves 1000, while 1050 is kept.
        if (fabs(t - F) >= g.min_change * F) l.new_f = t;
    }
}

// The lines bound by the neighbour rules: cutting lines with a new feed of their own, not one that
// only follows the speed.
bool stepped(const opt_line_t &l)
{
    return cutting(l) && l.new_f > 0 && !l.follow;
}

// Neighbouring stepped lines of one tool whose new feeds differ by under 10% of the lower both
// take the lower, so 1000 and 1080 become 1000 and 1000. Kept and still lines are passed over; any
// other line breaks the chain.
void plan_neighbours(opt_model_t *m)
{
    int32_t prev = -1;
    for (int32_t i = 0; i < m->n; i++) {
        opt_line_t &l = m->lines[i];
        if (l.keep || !l.moves) continue;
        if (!stepped(l)) {
            prev = -1;
            continue;
        }
        if (prev >= 0 && m->lines[prev].tool == l.tool) {
            opt_line_t &p = m->lines[prev];
            double lo = fmin(p.new_f, l.new_f);
            if (fabs(p.new_f - l.new_f) < 0.1 * lo) p.new_f = l.new_f = lo;
        }
        prev = i;
    }
}

void plan_steps(opt_model_t *m)
{
    const opt_goals_t &g = m->goals;
    double fr = g.f_round > 0 ? g.f_round : 1;
    for (int pass = 0; pass < 2; pass++) {
        int32_t prev = -1;
        for (int32_t k = 0; k < m->n; k++) {
            int32_t i = pass == 0 ? k : m->n - 1 - k;
            opt_line_t &l = m->lines[i];
            if (l.keep || !l.moves) continue;
            if (!stepped(l)) {
                prev = -1;
                continue;
            }
            if (prev >= 0 && m->lines[prev].tool == l.tool) {
                const opt_line_t &p = m->lines[prev];
                // The neighbour's ratio is read after any lowering of its own, so a limit carries
                // along the chain.
                double pr = p.new_f / p.feed, F = l.feed;
                if (l.new_f / F > pr * g.step) {
                    double t = floor(pr * g.step * F / fr + 1e-9) * fr;
                    if (t < fr) t = fr;
                    // When the allowed raise falls within min_change of the old feed, the line
                    // keeps its feed and stops being stepped. The next line then has no neighbour
                    // to be measured against.
                    if (fabs(t - F) < g.min_change * F) {
                        l.new_f = 0;
                        prev = -1;
                        continue;
                    }
                    l.new_f = t;
                }
            }
            prev = i;
        }
    }
}

// Appends a group, doubling the array from 64. Returns false when memory runs out, leaving the
// groups so far in place.
bool push_group(opt_model_t *m, const opt_group_t &gr)
{
    if (m->ng == m->gcap) {
        int32_t cap = m->gcap ? m->gcap * 2 : 64;
        auto *p = (opt_group_t *)realloc(m->groups, (size_t)cap * sizeof(opt_group_t));
        if (!p) return false;
        m->groups = p;
        m->gcap = cap;
    }
    m->groups[m->ng++] = gr;
    return true;
}

// The feed the line will run at; lines join one group only when this matches.
double eff_feed(const opt_line_t &l)
{
    return l.new_f > 0 ? l.new_f : l.feed;
}

// Equality within 1e-9 on each axis, used to check that a line starts where the one before it
// ended.
bool same_point(const double *a, const double *b)
{
    return fabs(a[0] - b[0]) <= 1e-9 && fabs(a[1] - b[1]) <= 1e-9 && fabs(a[2] - b[2]) <= 1e-9;
}

// The last line j of the run e..last whose end the chord from the run's start reaches with every
// end before it within merge_tol.
int32_t straight_end(const opt_model_t *m, int32_t e, int32_t last)
{
    const double *P = m->lines[e].p0;
    double tol = m->goals.merge_tol;
    int32_t N = e;
    for (int32_t j = e + 1; j <= last; j++) {
        const double *Q = m->lines[j].p1;
        double d[3] = {Q[0] - P[0], Q[1] - P[1], Q[2] - P[2]};
        double L = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // An end back at the run's start gives the chord no direction, so the run stops there.
        if (L < 1e-6) break;
        double u[3] = {d[0] / L, d[1] / L, d[2] / L}, sprev = 0;
        bool ok = true;
        // Each earlier end is projected on the chord: s is how far along it lies and dist how far
        // off it. Ends must stay within merge_tol, never step backwards along the chord, and not
        // pass j's end. From (0,0) to (2,0), an end at (1,0.005) with a tolerance of 0.01 passes.
        for (int32_t k = e; k < j && ok; k++) {
            const double *p = m->lines[k].p1;
            double v[3] = {p[0] - P[0], p[1] - P[1], p[2] - P[2]};
            double s = v[0] * u[0] + v[1] * u[1] + v[2] * u[2];
            double q[3] = {v[0] - s * u[0], v[1] - s * u[1], v[2] - s * u[2]};
            double dist = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
            ok = dist <= tol && s >= sprev - 1e-9 && s <= L + 1e-9;
            sprev = s;
        }
        if (!ok) break;
        N = j;
    }
    return N;
}

// An arc fit: its last line, its centre in XY and its turning sense.
struct arc_fit_t {
    int32_t end;
    double cx, cy;
    bool ccw;
};

// Fits a circle in XY through the run's start, the end of its middle line and the end of line i,
// then checks every line end of e..i against it. out receives the fit only when all of them pass.
bool arc_try(const opt_model_t *m, int32_t e, int32_t i, arc_fit_t *out)
{
    const double tol = m->goals.arc_tol;
    int32_t n = i - e + 1;
    const double *A = m->lines[e].p0, *B = m->lines[e + n / 2 - 1].p1, *C = m->lines[i].p1;
    double bx = B[0] - A[0], by = B[1] - A[1], cx = C[0] - A[0], cy = C[1] - A[1];
    // d is zero when the three points lie on one line; ux, uy is the centre relative to A.
    double d = 2 * (bx * cy - by * cx);
    if (fabs(d) < 1e-12) return false;
    double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
    double ux = (cy * b2 - by * c2) / d, uy = (bx * c2 - cx * b2) / d;
    double r = hypot(ux, uy);
    // Radii under 0.05 or over 2000 are refused.
    if (r < 0.05 || r > 2000) return false;
    double ox = A[0] + ux, oy = A[1] + uy, z0 = A[2];
    double prev_x = A[0], prev_y = A[1], sweep = 0;
    int sign = 0;
    for (int32_t k = e; k <= i; k++) {
        const double *p = m->lines[k].p1;
        // Every end must stay at the start's Z and lie within arc_tol of the radius. Each straight
        // line's sagitta r - sqrt(r² - c²/4) must also be within arc_tol, so the arc strays no
        // further from the lines than the tolerance: r 10 and a chord of 2 give 0.0501.
        if (fabs(p[2] - z0) > 1e-9) return false;
        if (fabs(hypot(p[0] - ox, p[1] - oy) - r) > tol) return false;
        double c = hypot(p[0] - prev_x, p[1] - prev_y);
        if (c > 2 * r) return false;
        if (r - sqrt(fmax(r * r - c * c / 4, 0)) > tol) return false;
        // Each step's angle, wrapped into (-pi, pi], must be non-zero and turn the same way as the
        // others. The total sweep must stay 0.05 radians short of a full turn. A positive turn
        // sets ccw.
        double a0 = atan2(prev_y - oy, prev_x - ox), a1 = atan2(p[1] - oy, p[0] - ox), a = a1 - a0;
        while (a > M_PI) a -= 2 * M_PI;
        while (a <= -M_PI) a += 2 * M_PI;
        if (fabs(a) <= 1e-12) return false;
        int sg = a > 0 ? 1 : -1;
        if (sign && sg != sign) return false;
        sign = sg;
        sweep += fabs(a);
        if (sweep >= 2 * M_PI - 0.05) return false;
        prev_x = p[0];
        prev_y = p[1];
    }
    *out = {i, ox, oy, sign > 0};
    return true;
}

}   // namespace

// Groups runs of lines into one straight move or one arc and marks each line with its group, -1
// for none. The counters in res are added to, not reset. Runs compare effective feeds, so this
// runs after the feeds are planned and again whenever they change.
void opt_plan_merges(opt_model_t *m, opt_result_t *res)
{
    for (int32_t i = 0; i < m->n; i++) m->lines[i].group = -1;
    m->ng = 0;
    const opt_goals_t &g = m->goals;
    if (!g.merge && !g.arcs) return;
    for (int32_t e = 0; e < m->n;) {
        const opt_line_t &a = m->lines[e];
        if (!a.mergeable) {
            e++;
            continue;
        }
        int32_t last = e;
        // A run holds at most 400 lines. All are mergeable and share one tool, feed and cutting
        // state; none has an S word, and each starts where the last one ended.
        while (last + 1 < m->n && last - e + 1 < 400) {
            const opt_line_t &p = m->lines[last], &q = m->lines[last + 1];
            if (!q.mergeable || q.tool != a.tool || fabs(eff_feed(q) - eff_feed(a)) > 1e-9 || q.cuts != a.cuts ||
                q.has_s || !same_point(q.p0, p.p1))
                break;
            last++;
        }
        if (last == e) {
            e++;
            continue;
        }
        int32_t N = g.merge ? straight_end(m, e, last) : e;
        arc_fit_t arc = {-1, 0, 0, false};
        // Arc fits are tried from three lines on. The search goes on up to three lines past the
        // last fit, so a few failed ends do not stop a longer arc from being found.
        if (g.arcs && last - e + 1 >= 3) {
            int32_t accepted = -1;
            for (int32_t i = e + 2; i <= last && i <= (accepted >= 0 ? accepted : e + 2) + 3; i++) {
                arc_fit_t f;
                if (arc_try(m, e, i, &f)) {
                    arc = f;
                    accepted = i;
                }
            }
        }
        opt_group_t gr = {};
        if (arc.end > N && arc.end > e + 1) gr = {e, arc.end, 1, (uint8_t)arc.ccw, arc.cx, arc.cy};
        else if (N > e) gr = {e, N, 0, 0, 0, 0};
        else {
            e++;
            continue;
        }
        if (!push_group(m, gr)) {
            e = gr.last + 1;   // without memory for the group its lines stay as they are
            continue;
        }
        for (int32_t k = gr.first; k <= gr.last; k++) m->lines[k].group = m->ng - 1;
        res->lines_merged += gr.last - gr.first;
        if (gr.arc) res->arcs++;
        e = gr.last + 1;
    }
}

namespace {

// Appends text only when all of it fits the 600 characters notes holds; a note that does not fit
// is dropped whole.
void add_note(char *notes, const char *text)
{
    size_t have = strlen(notes), n = strlen(text);
    if (have + n <= 600) memcpy(notes + have, text, n + 1);
}

// Writes notes on what the plan left alone: kept lines, inch moves, retracts in programs that set
// their own offsets, and each tool that still chatters without a new speed. The reason given for
// such a tool is picked from the tests plan_speeds makes.
void plan_notes(opt_model_t *m, opt_result_t *res)
{
    const opt_goals_t &g = m->goals;
    int32_t kept = 0;
    bool inch = false;
    for (int32_t i = 0; i < m->n; i++) {
        kept += m->lines[i].keep;
        if (!m->lines[i].keep && m->lines[i].moves && m->lines[i].inch) inch = true;
    }
    char t[300];
    if (kept) {
        snprintf(t, sizeof t, "%d lines with parameters or expressions left as they are. ", kept);
        add_note(res->notes, t);
    }
    if (inch) add_note(res->notes, "Inch moves: feeds kept, no merges. ");
    if (g.retracts && m->offsets) add_note(res->notes, "The program sets its own offsets (G10/G92): retracts left as they are. ");
    // The tool notes stop once the notes pass 519 characters.
    for (int32_t k = 0; k < m->nseg && strlen(res->notes) <= 519; k++) {
        const opt_seg_t &s = m->seg[k];
        if (!(s.margin > 1) || (s.new_speed > 0 && fabs(s.new_speed - s.speed) > 1e-6)) continue;
        const char *why = !g.speeds ? "speeds were not to be changed"
                          : s.multi ? "it runs at more than one speed"
                          : s.has_s ? "no speed within 0.7 to 1.8 times its own takes that cut half as deep again - a "
                                      "shallower cut does"
                                    : "its speed is set before its tool change (no S word of its own)";
        snprintf(t, sizeof t, "Tool %d still chatters (margin %.2f): %s. ", k, s.margin, why);
        add_note(res->notes, t);
    }
}

// Lowers each measured retract to the highest of the descent's end, the height before the rise,
// and the measured clearance plus the clearance goal, rounded up to 0.1. A clearance of 12.34 with
// a goal of 2 gives 14.4. The rise is changed only when the result is at least 0.5 below it.
void plan_retracts(opt_model_t *m, opt_result_t *res, const opt_travel_t *tr, int32_t n)
{
    if (!m->goals.retracts || !tr) return;
    for (int32_t k = 0; k < n; k++) {
        const opt_travel_t &t = tr[k];
        // Unmeasured travels (NaN clearance) and lines outside the program are skipped; t.line is
        // 1-based.
        if (std::isnan(t.clearance) || t.line < 1 || t.line > m->n) continue;
        opt_line_t &l = m->lines[t.line - 1];
        if (l.keep || !l.has_z) continue;
        double h = fmax(fmax(t.z_down, t.z_before), t.clearance + m->goals.clearance);
        h = ceil(10 * h - 1e-9) / 10;
        if (h < t.z_up - 0.5) l.new_z = h;
    }
    for (int32_t i = 0; i < m->n; i++) res->retracts_lowered += !std::isnan(m->lines[i].new_z);
}

}   // namespace

// Runs the steps in the order each needs: stats before speeds, speeds before feeds (through u),
// feeds before the neighbour and step rules, and all feed changes before merges, which group lines
// by effective feed. The model is stored in res before any failure, so the caller's free releases
// it.
bool opt_plan(const char *text, json_node *profile, const opt_goals_t *goals, const opt_travel_t *travels,
              int32_t n_travels, opt_result_t *res, char *err, size_t errlen)
{
    opt_result_free(res);
    opt_model_t *m = opt_model_read(text);
    if (!m) {
        snprintf(err, errlen, "out of memory reading the program");
        return false;
    }
    res->model = m;
    m->goals = *goals;
    res->lines_before = m->n;
    json_node *per_line = profile ? json_get(profile, "per_line") : nullptr;
    if (!per_line) {
        snprintf(err, errlen, "no per-line profile of a run of the program");
        return false;
    }
    opt_model_profile(m, per_line);
    seg_stats(m);
    plan_speeds(m);
    plan_feeds(m);
    plan_neighbours(m);
    plan_steps(m);
    // Feeds are counted here, after every rule that can drop a change.
    for (int32_t i = 0; i < m->n; i++) res->feeds_changed += m->lines[i].new_f > 0;
    opt_plan_merges(m, res);
    plan_retracts(m, res, travels, n_travels);
    plan_notes(m, res);
    if (!opt_out_write(res)) {
        snprintf(err, errlen, "out of memory writing the program");
        return false;
    }
    opt_out_changes(res);
    return true;
}

// Finds each straight rapid rise in Z that is followed by one or more XY rapids without Z and then
// by a straight descent below the rise's top. Programs that set their own offsets give none. Each
// travel holds the rise's point plus up to 15 XY points; a travel with more is dropped.
opt_travel_t *opt_rapids(const char *text, int32_t *count)
{
    *count = 0;
    opt_model_t *m = opt_model_read(text);
    if (!m) return nullptr;
    opt_travel_t *out = nullptr;
    int32_t n = 0, cap = 0;
    if (m->offsets) {
        opt_model_free(m);
        return nullptr;
    }
    auto rise_ok = [](const opt_line_t &l) {
        return !l.keep && l.moves && l.rapid && l.plain && !l.inch && !l.incr && !l.g53 && l.has_z &&
               fabs(l.p1[0] - l.p0[0]) <= 1e-9 && fabs(l.p1[1] - l.p0[1]) <= 1e-9 && l.p1[2] > l.p0[2];
    };
    for (int32_t i = 0; i + 2 < m->n; i++) {
        const opt_line_t &r = m->lines[i];
        if (!rise_ok(r)) continue;
        opt_travel_t t = {};
        t.line = i + 1;
        t.n = 1;
        t.pt[0][0] = r.p1[0];
        t.pt[0][1] = r.p1[1];
        t.z_up = r.p1[2];
        t.z_before = r.p0[2];
        t.clearance = NAN;
        bool too_many = false;
        int32_t j = i + 1;
        for (; j < m->n; j++) {
            const opt_line_t &l = m->lines[j];
            // An XY rapid adds a point; one beyond the sixteenth marks the travel as too long.
            if (!l.keep && l.moves && l.rapid && !l.has_z && l.plain && !l.g53 && !l.incr) {
                if (t.n == 16) too_many = true;
                else {
                    t.pt[t.n][0] = l.p1[0];
                    t.pt[t.n][1] = l.p1[1];
                    t.n++;
                }
                continue;
            }
            // Lines that neither move nor carry an S word are passed over; anything else ends the
            // travel.
            if (!l.keep && !l.moves && !l.has_s) continue;
            break;
        }
        // With no line left to end this travel, no later rise can be followed by a descent either.
        if (j >= m->n) break;
        const opt_line_t &d = m->lines[j];
        bool descent = !d.keep && d.moves && d.plain && !d.incr && !d.g53 && d.has_z &&
                       fabs(d.p1[0] - d.p0[0]) <= 1e-9 && fabs(d.p1[1] - d.p0[1]) <= 1e-9 && d.p1[2] < t.z_up;
        // t.n of at least 2 means at least one XY rapid lies between the rise and the descent.
        if (descent && t.n >= 2 && !too_many) {
            t.z_down = d.p1[2];
            if (n == cap) {
                int32_t nc = cap ? cap * 2 : 32;
                auto *p = (opt_travel_t *)realloc(out, (size_t)nc * sizeof(opt_travel_t));
                // When memory runs out, the travels found so far are returned.
                if (!p) break;
                out = p;
                cap = nc;
            }
            out[n++] = t;
            i = j - 1;   // the search goes on from the descent
        }
    }
    opt_model_free(m);
    *count = n;
    if (!n) {
        free(out);
        return nullptr;
    }
    return out;
}

// Reads a run of the new program and maps each profiled line back to its source line. A raised
// feed whose measured chip, force or load exceeds 1.03 times its limit is scaled down by the worst
// ratio and a further 2%. Example: new feed 1500, w 0.9 and f_round 10 give floor(1323 / 10) * 10
// = 1320. With an old feed of 1200 and min_change 0.05, that stays, being above 1260.
int32_t opt_correct(opt_result_t *res, json_node *profile)
{
    opt_model_t *m = res ? res->model : nullptr;
    json_node *per_line = profile ? json_get(profile, "per_line") : nullptr;
    if (!m || !per_line || per_line->kind != JSON_ARRAY) return 0;
    const opt_goals_t &g = m->goals;
    double fr = g.f_round > 0 ? g.f_round : 1;
    int32_t places = 0;
    for (size_t k = 0; k < per_line->count; k++) {
        json_node *o = per_line->items[k];
        double ol = json_num(json_get(o, "line"), 0);
        // map holds 1-based source lines; an unknown 0 turns into -1 and is skipped.
        if (!(ol >= 1 && ol <= m->nmap)) continue;
        int32_t src = m->map[(int32_t)ol - 1] - 1;
        if (src < 0 || src >= m->n) continue;
        opt_line_t &l = m->lines[src];
        // Only raised feeds on lines that removed material at a depth of at least 0.01 are
        // corrected.
        if (!(l.new_f > l.feed) || !(json_num(json_get(o, "removed_mm3"), 0) > 1e-4) ||
            !(json_num(json_get(o, "ap_mm"), 0) >= 0.01))
            continue;
        const opt_seg_t &s = m->seg[l.tool];
        double w = 1;
        struct {
            const char *key;
            double lim;
        } terms[] = {{"chip_mm", s.lim_chip}, {"force_n", s.lim_force}, {"load_pct", s.lim_load}};
        for (auto &t : terms) {
            double v = json_num(json_get(o, t.key), 0);
            if (t.lim > 0 && v > 1.03 * t.lim) w = fmin(w, t.lim / v);
        }
        if (!(w < 1)) continue;
        int32_t a = src, b = src;
        // A merged line covers its whole group, so every line of the group is lowered.
        if (l.group >= 0) a = m->groups[l.group].first, b = m->groups[l.group].last;
        for (int32_t i = a; i <= b; i++) {
            opt_line_t &q = m->lines[i];
            if (!(q.new_f > 0)) continue;
            double t = floor(q.new_f * w * 0.98 / fr + 1e-9) * fr;
            if (t < fr) t = fr;
            // A raise that no longer clears min_change is dropped, and the line keeps its old
            // feed.
            q.new_f = t > (1 + g.min_change) * q.feed ? t : 0;
        }
        places++;
    }
    if (!places) return 0;
    // Counts are recomputed and merges planned again, since lowered feeds can split groups that
    // shared one effective feed.
    res->feeds_changed = 0;
    for (int32_t i = 0; i < m->n; i++) res->feeds_changed += m->lines[i].new_f > 0;
    res->lines_merged = res->arcs = 0;
    opt_plan_merges(m, res);
    opt_out_write(res);
    opt_out_changes(res);
    res->lines_corrected += places;
    return places;
}
