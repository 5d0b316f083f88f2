// Hole operations: drilling with the controller's canned cycles, boring with a helix and wall laps,
// and reaming holes made before in the same job.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_moves.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "prog/gcode_safe.h"

struct gho_num_t {
    char s[40];
};

static gho_num_t gho_fmt(double x)
{
    gho_num_t n;
    // Three decimals through cam_fmt, for the G-code words of the cycles.
    cam_fmt(n.s, sizeof n.s, 3, x);
    return n;
}

static const char *gho_holes(int n)
{
    return n == 1 ? "hole" : "holes";
}

// Each point is registered as a hole of the drill's diameter before any code, so a later op_ream
// can find it. All points are cut by one canned cycle: the first line carries the cycle, and each
// further line carries only X and Y.
int op_drill(gen_state_t *g, gen_op_t *o)
{
    double pts[256][2], depth;
    int n = points_of(o, pts);
    if (!n || !depth_of(o, &depth)) return 0;
    if (g->tool_kind != GEN_V && g->tool_kind != GEN_DRILL) {
        snprintf(o->err, o->err_size, "drill wants a drill or a V spot drill in the spindle (bore holes with an end mill)");
        return 0;
    }
    // A reamer is refused even when its kind would pass the check above.
    if (g->reamer) {
        snprintf(o->err, o->err_size,
                 "drill wants a drill, not a reamer: a reamer only widens a hole drilled before it - op ream after the "
                 "drilling");
        return 0;
    }
    double D = g->tool_d;
    for (int k = 0; k < n; k++) hole_add(g, pts[k][0], pts[k][1], D, depth);
    // Holes more than three diameters deep peck 1.5 D by default, so a 5 mm drill 20 deep pecks
    // 7.5. A finite "peck" in the feature overrides this, and zero or a negative value means a
    // single plunge.
    double q = depth > 3 * D ? 1.5 * D : 0;
    double peck = json_num(json_get(o->feature, "peck"), NAN);
    if (std::isfinite(peck)) q = peck;
    if (q <= 0) q = 0;
    comment(g, "drill %d %s %s mm deep%s", n, gho_holes(n), gen_g(depth).s, q > 0 ? ", pecking" : "");
    area_points(g, pts, n, D / 2 + 0.06);
    cam_tp_t *tp = &g->tp;
    // The cut record is set to the full depth; then the tool retracts, rapids over the first hole
    // and drops to Z1, the cycle's R plane.
    cam_tp_cuts(tp, 0, depth, depth);
    cam_op_retract(tp, &g->cut);
    cam_tp_rapid(tp, pts[0][0], pts[0][1], NAN);
    cam_tp_rapid(tp, NAN, NAN, 1);
    gho_num_t z = gho_fmt(-depth), qs = gho_fmt(q), f = gho_fmt(g->cut.plunge);
    char r[40] = "1";
    // With f32_safe, drill_f32_safe may replace R and Z so the controller's single-precision
    // arithmetic gives the planned pecks. When it cannot, the planned words stay and a note warns.
    if (g->f32_safe) {
        float starts[2] = {0, (float)g->g54_z};
        char r2[40], z2[40];
        int ok = drill_f32_safe(r, z.s, q > 0 ? qs.s : nullptr, false, starts, std::isfinite(g->g54_z) ? 2 : 1, r2, z2,
                                sizeof r2);
        if (ok) snprintf(r, sizeof r, "%s", r2), snprintf(z.s, sizeof z.s, "%s", z2);
        else note(g, "drill: the controller's single-precision peck count may differ from the planned one at Z%s R%s", z.s, r);
    }
    char qw[48] = "";
    if (q > 0) snprintf(qw, sizeof qw, " Q%s", qs.s);
    const int flags = CAM_LINE_MODE | CAM_LINE_LOST;
    // G99 returns to R between holes; G83 pecks and G81 goes down in one stroke.
    cam_tp_line(tp, flags, "G99 G%d X%s Y%s Z%s R%s%s F%s", g->cut.plunge, q > 0 ? 83 : 81, gho_fmt(pts[0][0]).s,
                gho_fmt(pts[0][1]).s, z.s, r, qw, f.s);
    for (int k = 1; k < n; k++) cam_tp_line(tp, flags, "X%s Y%s", -1, gho_fmt(pts[k][0]).s, gho_fmt(pts[k][1]).s);
    // The cycle's feed length, down and up for each hole, is added here: 4 holes 10 deep add 80
    // mm.
    tp->feed_len += 2 * depth * n;
    // G80 cancels the modal cycle before any later moves.
    cam_tp_line(tp, flags, "G80", -1);
    cam_op_retract(tp, &g->cut);
    return 1;
}

// Where the holes start: the highest top any of them has, all starting from the same Z.
static double gho_top(gen_state_t *g, gen_op_t *o, const double (*pts)[2], int n, double d, double depth, char *suffix,
                      size_t size)
{
    // The holes' common box, each grown by half the diameter, is where the faced top is asked for.
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (int k = 0; k < n; k++) {
        x0 = fmin(x0, pts[k][0] - d / 2), y0 = fmin(y0, pts[k][1] - d / 2);
        x1 = fmax(x1, pts[k][0] + d / 2), y1 = fmax(y1, pts[k][1] + d / 2);
    }
    double T = faced_top(g, x0, y0, x1, y1);
    suffix[0] = 0;
    // When the faced top is at or below the holes' bottom, there is nothing to cut: this is
    // reported and 0 returned.
    if (T <= -depth) {
        faced_nothing(g, o->op, T, depth);
        return 0;
    }
    double top = -INFINITY;
    bool lowered = false;
    for (int k = 0; k < n; k++) {
        cam_paths_t c;
        cam_paths_init(&c);
        cam_path_t *p = cam_paths_add(&c);
        // Each hole is given to region_top as a closed two-point path across its diameter.
        if (p) p->closed = 1, cam_path_add(p, pts[k][0] + d / 2, pts[k][1], 1), cam_path_add(p, pts[k][0] - d / 2, pts[k][1], 1);
        int low = 0;
        double t = region_top(g, &c, &low, T, depth);
        cam_paths_free(&c);
        // The highest hole top wins, and its lowered flag picks the suffix's wording.
        if (t > top) top = t, lowered = low && t < T;
    }
    // The suffix is written only for a start below Z0.
    if (top < 0)
        snprintf(suffix, size, ", from Z%s, %s", gen_f(top, 3).s,
                 lowered ? "the floor of a pocket before" : "the top faced before");
    return top;
}

// Each hole is cut as a helix down at radius h inside the wall, then a full circle on the floor.
// With a fit or spring passes, a lap follows that takes the last s to the wall at radius e.
int op_bore(gen_state_t *g, gen_op_t *o)
{
    double pts[256][2], depth, d;
    int n = points_of(o, pts);
    if (!n || !depth_of(o, &depth) || !need(o, "d", &d) || !end_mill(o)) return 0;
    // e is the radial stock beyond the tool: D 6 and d 10 give 2. Under 0.05 the hole is refused
    // as a drill job, and over cut.r as a pocket.
    double D = g->tool_d, e = (d - D) / 2;
    if (e < 0.05) {
        snprintf(o->err, o->err_size, "bore: a %s mm hole is not larger than the tool (%s mm): drill it", gen_g(d).s, gen_g(D).s);
        return 0;
    }
    if (e > g->cut.r) {
        snprintf(o->err, o->err_size, "bore: a %s mm hole is more than twice the tool (%s mm): pocket it (shape circle)",
                 gen_g(d).s, gen_g(D).s);
        return 0;
    }
    bool lap = g->has_fit || g->cut.spring >= 1;
    // s is half of e, at most 0.2: D 6 and d 10 give s 0.2 and h 1.8. Without a lap, s is 0 and
    // the helix runs at the wall itself.
    double s = lap ? fmin(e / 2, 0.2) : 0, h = e - s;
    // The pitch is the helix circumference times 0.0524, kept between 0.1 and cut.ap: h 1.8 gives
    // about 0.593.
    double p = fmin(fmax(2 * M_PI * h * 0.0524, 0.1), g->cut.ap);
    char suffix[80];
    double top = gho_top(g, o, pts, n, d, depth, suffix, sizeof suffix);
    if (!lap) {
        comment(g, "bore %d %s D%s, %s mm deep%s", n, gho_holes(n), gen_g(d).s, gen_g(depth).s, suffix);
    } else {
        comment(g, "bore %d %s D%s, %s mm deep%s: the helix leaves %s mm, the wall to size at the depth%s", n,
                gho_holes(n), gen_f(d, 4).s, gen_g(depth).s, suffix, gen_f(s, 3).s,
                g->cut.spring ? ", and spring passes" : "");
        cut_kind(g, "bore walls", 'f', s, depth, g->cut.feed);
    }
    area_points(g, pts, n, d / 2 + 0.06);
    for (int k = 0; k < n; k++) hole_add(g, pts[k][0], pts[k][1], d, depth);
    cam_tp_t *tp = &g->tp;
    cam_tp_cuts(tp, 0, fmin(p, depth), g->cut.ap);
    for (int k = 0; k < n; k++) {
        double cx = pts[k][0], cy = pts[k][1];
        // The previous hole's lap changed the cut record, so each later hole sets it back before
        // its helix.
        if (k && lap) cam_tp_cuts(tp, 0, fmin(p, depth), g->cut.ap);
        cam_op_retract(tp, &g->cut);
        cam_tp_rapid(tp, cx + h, cy, NAN);
        cam_tp_rapid(tp, NAN, NAN, 1);
        // The helix starts 0.5 above the top that gho_top found.
        cam_tp_rapid(tp, NAN, NAN, top + 0.5);
        double z0 = tp->pos[2];
        // Turns are the drop over the pitch, rounded up, at least 1: with top 0 (z0 0.5), depth 10
        // and pitch 0.593, 10.5/0.593 = 17.7 gives 18 turns of 0.583 each.
        int turns = gen_count((depth + z0) / p, 1 << 20);
        if (turns < 1) turns = 1;
        cam_tp_feed(tp, cx + h, cy, NAN, g->cut.feed_ramp);
        for (int t = 1; t <= turns; t++)
            cam_tp_arc(tp, 0, cx + h, cy, z0 + t * (-depth - z0) / turns, cx, cy, g->cut.feed_ramp);
        // A full circle at the floor at the cutting feed levels what the last helical turn left
        // sloped.
        cam_tp_arc(tp, 0, cx + h, cy, NAN, cx, cy, g->cut.feed);
        if (lap) {
            cam_tp_cuts(tp, 1, depth, depth);
            // The lead-in is a half circle of diameter s about cx+h+s/2, which meets the wall
            // tangentially at radius e.
            cam_tp_arc(tp, 0, cx + e, cy, NAN, cx + h + s / 2, cy, g->cut.feed);
            // The wall gets spring + 1 full circles: the first at size, then one per spring pass.
            for (int t = 0; t <= g->cut.spring; t++) cam_tp_arc(tp, 0, cx + e, cy, NAN, cx, cy, g->cut.feed);
            // The lead-out is the other half of the same small circle, back to the helix radius.
            cam_tp_arc(tp, 0, cx + h, cy, NAN, cx + h + s / 2, cy, g->cut.feed);
        }
        // The tool moves to the centre, away from the finished wall, before retracting.
        cam_tp_feed(tp, cx, cy, NAN, g->cut.feed);
        cam_op_retract(tp, &g->cut);
    }
    return 1;
}

// Size, class and a hole made earlier are checked before any motion. Each hole is then fed
// straight down to depth and back up to Z1 at the cutting feed, with no faced top consulted.
int op_ream(gen_state_t *g, gen_op_t *o)
{
    double pts[256][2], depth, d = NAN;
    int n = points_of(o, pts);
    if (!n || !depth_of(o, &depth)) return 0;
    json_node *dn = json_get(o->feature, "d");
    if (dn && dn->kind == JSON_STRING) {
        // A size text such as "Ø6 H7": its first number.
        const char *c = dn->text;
        while (*c && !(*c >= '0' && *c <= '9') && *c != '.') c++;
        // cam_strtod reads from the first digit or point. A text with neither leaves d NaN, so
        // need is asked for the number instead.
        if (*c) d = cam_strtod(c, nullptr);
    }
    if (!std::isfinite(d) && !need(o, "d", &d)) return 0;
    if (!g->reamer) {
        snprintf(o->err, o->err_size,
                 "ream wants a reamer in the spindle - the feature's tool from the tool table, e.g. \"reamer 6 H7 n6 "
                 "L32\" (the standard ones \xC3\x98" "2 .. \xC3\x98" "6 H7, 1/8\" .. 1/4\")");
        return 0;
    }
    double D = g->tool_d;
    // The reamer must match the hole's diameter within 0.0005 mm.
    if (fabs(d - D) > 0.0005) {
        snprintf(o->err, o->err_size,
                 "ream: a \xC3\x98%s reamer makes \xC3\x98%s holes, this one is \xC3\x98%s - a reamer of its size",
                 gen_g(D).s, gen_g(D).s, gen_g(d).s);
        return 0;
    }
    const char *fit_class = g->has_fit ? g->fit[0].class_text : "";
    // Classes are compared only when both the fit and the reamer name one; a fit without a reamer
    // class gets a note further down.
    if (fit_class[0] && g->reamer_class[0] && strcmp(fit_class, g->reamer_class) != 0) {
        snprintf(o->err, o->err_size, "ream: an %s reamer makes %s holes, this one is %s - a reamer of its class",
                 g->reamer_class, g->reamer_class, fit_class);
        return 0;
    }
    // Unless predrilled, each point needs an earlier hole within 0.01 mm of it, 0.05 to 0.6
    // smaller and at least depth - 0.01 deep: a 6 mm reamer 12 deep accepts a 5.8 drilled 12 deep
    // but not a 6 mm bore. The first point without one ends the op.
    if (!json_flag(json_get(o->feature, "predrilled"), false)) {
        for (int k = 0; k < n; k++) {
            bool found = false;
            for (int j = 0; j < g->hole_count && !found; j++) {
                const gen_hole_t &h = g->holes[j];
                found = hypot(h.x - pts[k][0], h.y - pts[k][1]) <= 0.01 && h.d >= d - 0.6 - 1e-9 &&
                        h.d <= d - 0.05 + 1e-9 && h.depth >= depth - 0.01;
            }
            if (found) continue;
            snprintf(o->err, o->err_size,
                     "ream: no hole at X%s Y%s drilled or bored before it in this job, %s to %s mm smaller than the "
                     "reamer and %s mm deep - a reamer only widens one: drill it first (a \xC3\x98%s drill, a feature of "
                     "its own before this one), or say \"predrilled\": true",
                     gen_f(pts[k][0], 3).s, gen_f(pts[k][1], 3).s, gen_g(0.05).s, gen_g(0.6).s, gen_g(depth).s,
                     gen_g(d <= 6 ? d - 0.2 : d - 0.3).s);
            return 0;
        }
    }
    double S = g->rpm;
    // The fit the hole is reamed to, where the feature gives one.
    char fit_for[80] = "";
    if (g->has_fit) {
        char text[64];
        fits_text_ascii(&g->fit[0], text, sizeof text);
        snprintf(fit_for, sizeof fit_for, " for %s", text);
    }
    comment(g, "ream %d %s D%s%s, %s mm deep: S%s F%s down and up", n, gho_holes(n), gen_g(d).s, fit_for,
            gen_g(depth).s, gen_f(S, 0).s, gen_f(g->cut.feed, 0).s);
    // Cutting speed in m/min: d 6 at S 3000 gives 56.5. It is noted only above 1.5 times the
    // material's vc.
    double vs = d * M_PI * S / 1000;
    if (vs > 1.5 * g->vc)
        note(g,
             "ream D%s: the spindle's lowest speed, %s rpm, runs the reamer at %s m/min - over the %s m/min a reamer "
             "wants in this material (a carbide reamer takes it; a smoother hole wants it slower)",
             gen_g(d).s, gen_f(S, 0).s, gen_f(vs, 0).s, gen_f(g->vc, 0).s);
    if (fit_class[0] && !g->reamer_class[0]) {
        char text[64];
        fits_text_ascii(&g->fit[0], text, sizeof text);
        note(g, "ream D%s: the reamer's class is not said - the hole is its size; check its tolerance against %s",
             gen_g(d).s, text);
    }
    area_points(g, pts, n, d / 2 + 0.06);
    cam_tp_t *tp = &g->tp;
    for (int k = 0; k < n; k++) {
        cam_tp_cuts(tp, 1, depth, depth);
        cam_op_retract(tp, &g->cut);
        cam_tp_rapid(tp, pts[k][0], pts[k][1], NAN);
        cam_tp_rapid(tp, NAN, NAN, 1);
        cam_tp_feed(tp, NAN, NAN, -depth, g->cut.feed);
        cam_tp_feed(tp, NAN, NAN, 1, g->cut.feed);
    }
    cam_op_retract(tp, &g->cut);
    return 1;
}
