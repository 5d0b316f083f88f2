// Face and slot operations.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_moves.h"
#include "cam/cam_region.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

// Generates the toolpaths for two features: facing a rectangle, and cutting a straight slot. Each
// reads its numbers from the feature's JSON. Bad input leaves a message in o->err and returns 0.
// Otherwise moves are written into g->tp and 1 is returned. Both work down in layers, announce the
// plan through comment and cut_kind, pass the touched band to area_box or area_band, and retract
// before and after cutting. The slot also asks what top earlier facing or pockets left, keeps its
// band as the feature's cleared region, and then either widens layer by layer or runs trochoidal
// loops. gos_walls finishes the walls, and gos_circle draws the full circles the loops are made
// of.
int op_face(gen_state_t *g, gen_op_t *o)
{
    double x0, y0, x1, y1, depth;
    // A missing corner or depth, or a tool that is not an end mill, stops the face here, before
    // any move is written.
    if (!need(o, "x0", &x0) || !need(o, "y0", &y0) || !need(o, "x1", &x1) || !need(o, "y1", &y1) ||
        !depth_of(o, &depth) || !end_mill(o))
        return 0;
    if (!(x0 < x1 && y0 < y1)) {
        snprintf(o->err, o->err_size, "face: x0 < x1 and y0 < y1");
        return 0;
    }
    double D = g->tool_d, r = g->cut.r;
    // A stepover given in the feature replaces this 0.7 default, but it is still capped at 0.9 of
    // the tool just below.
    double w = 0.7 * D;
    json_node *so = json_get(o->feature, "stepover");
    if (so && so->kind == JSON_NUMBER && std::isfinite(so->number)) {
        // No step at all would cut no passes yet record the area faced.
        if (so->number <= 0) {
            snprintf(o->err, o->err_size, "face: stepover %s mm - more than 0, 0.9 of the tool (%s mm) at most",
                     gen_g(so->number).s, gen_g(0.9 * D).s);
            return 0;
        }
        w = so->number;
    }
    w = fmin(w, 0.9 * D);
    // Every pass starts and ends r + 2 beyond the rectangle in X, so the cutter is clear of it at
    // both ends.
    double xa = x0 - r - 2, xb = x1 + r + 2;
    // n is the number of steps in Y, so each layer has n + 1 passes spaced (y1 - y0) / n apart.
    // For example, y0 = 0, y1 = 10 and n = 4 give passes at 0, 2.5, 5, 7.5 and 10.
    int n = gen_count((y1 - y0) / w, 1 << 20);
    // A span that is negligible against the stepover gets a single pass through the middle of the
    // rectangle instead.
    if ((y1 - y0) / w <= 1e-9) n = 0;
    double ap = g->cut.ap;
    json_node *fap = json_get(o->feature, "ap");
    // A feature's own ap can only lower the depth per layer below the cutting data's, never raise
    // it.
    if (fap && fap->kind == JSON_NUMBER && fap->number > 0) ap = fmin(ap, fap->number);
    int m = gen_count(depth / ap, 512);
    comment(g, "face X%s..%s Y%s..%s, %s mm deep: %d %s of %d pass%s", gen_g(x0).s, gen_g(x1).s, gen_g(y0).s,
            gen_g(y1).s, gen_g(depth).s, m,
            m == 1 ? "layer" : "layers", n + 1, n ? "es" : "");
    // The engagement reported is the stepover, or the whole span plus the tool when that is
    // narrower.
    cut_kind(g, "face", 'd', fmin(D + (y1 - y0), w), depth / m, g->cut.feed);
    // The touched band reaches 2r + 2 beyond the X edges and r beyond the Y edges; the same box is
    // kept in g->faced below.
    const double band[4] = {x0 - 2 * r - 2, y0 - r, x1 + 2 * r + 2, y1 + r};
    area_box(g, band, 0.06);
    cam_tp_t *tp = &g->tp;
    cam_op_retract(tp, &g->cut);
    cam_tp_rapid(tp, xa, y0, NAN);
    cam_tp_rapid(tp, NAN, NAN, 1);
    // The ramp runs along the pass for at most four tool diameters, or for the whole pass if it is
    // shorter.
    double run = fmin(4 * D, xb - xa);
    for (int k = 0; k < m; k++) {
        double z = -(k + 1) * depth / m;
        cam_tp_layer(tp, k, z);
        cam_tp_cuts(tp, 0, depth / m, ap);
        // Each layer starts at whichever X end the previous layer finished on, so no move back
        // across the part is needed between layers.
        bool at_a = fabs(tp->pos[0] - xa) <= 1e-6;
        double end = at_a ? xa : xb, other = at_a ? xa + run : xb - run;
        // The tool ramps down along the first pass line towards the other end, then feeds back so
        // the pass starts from its end at full depth.
        ramp(g, end, tp->pos[1], other, tp->pos[1], z);
        cam_tp_feed(tp, end, NAN, NAN, g->cut.feed);
        for (int j = 0; j <= n; j++) {
            // Even layers step from y0 up to y1 and odd layers step back down, so each layer
            // begins at the Y where the previous one stopped.
            double y = n == 0 ? (y0 + y1) / 2 : k % 2 == 0 ? y0 + j * (y1 - y0) / n : y1 - j * (y1 - y0) / n;
            cam_tp_feed(tp, NAN, y, NAN, g->cut.feed);
            bool here_a = fabs(tp->pos[0] - xa) <= 1e-6;
            // Zigzag: each pass crosses to the X end opposite the one the tool stands at.
            cam_tp_feed(tp, here_a ? xb : xa, NAN, NAN, g->cut.feed);
        }
    }
    cam_tp_layer(tp, -1, 0);
    cam_op_retract(tp, &g->cut);
    // Only the first 16 faces are recorded for later features to look up; any further face is
    // still cut but not recorded.
    if (g->faced_count < 16) g->faced[g->faced_count++] = {x0 - 2 * r - 2, y0 - r, x1 + 2 * r + 2, y1 + r, depth};
    return 1;
}

// One full counter-clockwise circle about (cx, cy) from the tool's place, Z falling to z.
static void gos_circle(cam_tp_t *tp, double cx, double cy, double z, double feed)
{
    cam_tp_arc(tp, 0, tp->pos[0], tp->pos[1], z, cx, cy, feed);
}

// The wall laps of a slot at offset e, from the end where the tool stands.
static void gos_walls(gen_state_t *g, const double a[2], const double b[2], double top, double depth, double e)
{
    cam_tp_t *tp = &g->tp;
    double h = depth + top;
    // With finish_ap set, the depth is split into equal steps of depth / gen_count(...). Without
    // it, the whole depth is one step.
    double step = g->cut.finish_ap > 0 ? depth / gen_count(depth / g->cut.finish_ap, 1 << 20) : depth;
    // The steps are counted over h, the height actually cut from top down to -depth.
    int steps = gen_count(h / step, 1 << 20);
    // The laps start from whichever slot end is nearer the tool, so the first move is short.
    bool from_b = hypot(tp->pos[0] - b[0], tp->pos[1] - b[1]) < hypot(tp->pos[0] - a[0], tp->pos[1] - a[1]);
    const double *s = from_b ? b : a, *t = from_b ? a : b;
    cut_kind(g, "slot wall", 'f', fmin(e, 0.2), step, g->cut.feed);
    cam_tp_cuts(tp, 1, step, step);
    double len = hypot(t[0] - s[0], t[1] - s[1]);
    // (rx, ry) is the unit normal pointing to the right of travel from s to t; the laps are offset
    // by e along it.
    double rx = (t[1] - s[1]) / len, ry = -(t[0] - s[0]) / len;   // right of the way
    cam_tp_feed(tp, s[0] + rx * e, s[1] + ry * e, NAN, g->cut.feed);
    for (int k = 1; k <= steps; k++) {
        // The last step lands exactly on -depth, whatever remainder the step size leaves.
        double z = k == steps ? -depth : top - k * step;
        // The tool plunges only when Z actually changes, so a repeated depth adds no empty move.
        if (fabs(tp->pos[2] - z) > 1e-9) cam_tp_feed(tp, NAN, NAN, z, g->cut.plunge);
        stadium(g, s[0], s[1], t[0], t[1], e);
    }
    // The spring passes repeat the final lap at full depth, g->cut.spring times.
    for (int k = 0; k < g->cut.spring; k++) stadium(g, s[0], s[1], t[0], t[1], e);
}

int op_slot(gen_state_t *g, gen_op_t *o)
{
    double x0, y0, x1, y1, depth;
    if (!need(o, "x0", &x0) || !need(o, "y0", &y0) || !need(o, "x1", &x1) || !need(o, "y1", &y1) ||
        !depth_of(o, &depth) || !end_mill(o))
        return 0;
    double D = g->tool_d;
    double width = json_num(json_get(o->feature, "width"), NAN);
    // A missing or non-numeric width means the tool's own diameter: a single full-width cut.
    if (!std::isfinite(width)) width = D;
    double L = hypot(x1 - x0, y1 - y0);
    const char *strategy = json_str(json_get(o->feature, "strategy"), "layers");
    if (L < 0.01) {
        snprintf(o->err, o->err_size, "slot: its ends are the same point: pocket or bore it");
        return 0;
    }
    // The 1e-6 tolerance lets a width equal to the tool pass despite rounding.
    if (width < D - 1e-6) {
        snprintf(o->err, o->err_size, "slot: %s mm is narrower than the tool (%s mm)", gen_g(width).s, gen_g(D).s);
        return 0;
    }
    bool troch = !strcmp(strategy, "trochoidal");
    if (!troch && strcmp(strategy, "layers")) {
        snprintf(o->err, o->err_size,
                 "slot: strategy '%s' - layers (full width, then out to the width: the default) or trochoidal "
                 "(loops along it: a slot wider than the tool; step, how far each goes on)",
                 strategy);
        return 0;
    }
    // R is the room on each side of the tool. For example, a width of 8 with a 6 mm tool gives hw
    // = 4 and R = 1.
    double hw = width / 2, R = (width - D) / 2, step = 0.1 * D;
    if (troch) {
        double s = json_num(json_get(o->feature, "step"), NAN);
        if (std::isfinite(s)) step = s;
        if (R < 0.05) {
            snprintf(o->err, o->err_size,
                     "slot: trochoidal wants the slot wider than the tool (by 0.1 mm at least: room for its loops) "
                     "- %s mm wide, the tool %s mm",
                     gen_g(width).s, gen_g(D).s);
            return 0;
        }
        // The 1e-12 margins let a step of exactly 2 % or exactly 50 % of the tool through.
        if (step < 0.02 * D - 1e-12 || step > 0.5 * D + 1e-12) {
            snprintf(o->err, o->err_size,
                     "slot: step %s mm - how far each loop goes on, 2 to 50 %% of the tool (%s mm; 10 %% if left out)",
                     gen_g(step).s, gen_g(D).s);
            return 0;
        }
        // Example: a 30 mm wide slot with a 6 mm tool must be at least 18 mm long. The suggested
        // pocket covers the slot's bounding box grown by half its width.
        if (L < width - 2 * D) {
            snprintf(o->err, o->err_size,
                     "slot: %s mm wide and only %s mm long - trochoidal loops would leave a core standing in the "
                     "middle: a pocket instead, e.g. {\"op\": \"pocket\", \"strategy\": \"adaptive\", \"shape\": "
                     "\"rect\", \"x0\": %s, \"y0\": %s, \"x1\": %s, \"y1\": %s, \"depth\": %s}",
                     gen_g(width).s, gen_g(L).s, gen_g(fmin(x0, x1) - hw).s, gen_g(fmin(y0, y1) - hw).s,
                     gen_g(fmax(x0, x1) + hw).s, gen_g(fmax(y0, y1) + hw).s, gen_g(depth).s);
            return 0;
        }
    }
    // The top left by earlier facing is looked up over the slot's bounding box, grown by half the
    // width.
    double T = faced_top(g, fmin(x0, x1) - hw, fmin(y0, y1) - hw, fmax(x0, x1) + hw, fmax(y0, y1) + hw);
    cam_paths_t line = {}, outline = {};
    cam_path_t *seg = cam_paths_add(&line);
    if (seg) cam_path_add(seg, x0, y0, 0), cam_path_add(seg, x1, y1, 0);
    char why[200];
    // Out of memory the slot is still cut, but leaves no cleared region behind.
    if (!cam_band(&line, &outline, why, sizeof why, hw)) cam_paths_free(&outline);
    double top = 0;
    int lowered = 0;
    // A top already at or below the slot's floor is reported through faced_nothing, and top stays
    // 0.
    if (T <= -depth) faced_nothing(g, o->op, T, depth);
    else top = outline.n ? region_top(g, &outline, &lowered, T, depth) : T;
    char suffix[80] = "";
    if (top < 0)
        snprintf(suffix, sizeof suffix, ", from Z%s, %s", gen_f(top, 3).s,
                 lowered ? "the floor of a pocket before" : "the top faced before");
    int i = g->feature_index;
    // Only feature indices 0 to 63 keep their cleared band and its depth. cam_paths_take moves the
    // band out of outline, and the free after it releases whatever remains.
    if (i >= 0 && i < 64) {
        cam_paths_take(&g->cleared[i], &outline);
        g->cleared_depth[i] = depth;
    }
    cam_paths_free(&outline);
    area_band(g, &line, hw + 0.06);
    cam_paths_free(&line);
    // h is the height to cut: for example, depth 5 under a top at -1 gives 4.
    double h = depth + top;
    cam_tp_t *tp = &g->tp;
    const double a[2] = {x0, y0}, b[2] = {x1, y1};
    if (!troch) {
        double e = (width - D) / 2;
        // With a fit or spring passes, the widening stops 0.2 short of each wall, so that
        // gos_walls can finish it.
        bool lap = (g->has_fit || g->cut.spring >= 1) && e > 1e-6;
        double e2 = lap ? fmax(e - 0.2, 0) : e;
        // The number of layers aims at 0.6 of the cutting data's ap per layer.
        double lh = 0.6 * g->cut.ap;
        int n = gen_count(h / lh, 512);
        comment(g, "slot X%s Y%s - X%s Y%s, %s wide, %s mm deep%s: %d %s", gen_g(x0).s, gen_g(y0).s, gen_g(x1).s,
                gen_g(y1).s, gen_g(width).s, gen_g(depth).s, suffix, n, n == 1 ? "layer" : "layers");
        cut_kind(g, "slot", 's', D, h / n, g->cut.feed);
        cam_op_retract(tp, &g->cut);
        cam_tp_rapid(tp, x0, y0, NAN);
        cam_tp_rapid(tp, NAN, NAN, 1);
        // The tool stops 0.5 above the top, so the ramp starts just clear of the material.
        cam_tp_rapid(tp, NAN, NAN, top + 0.5);
        for (int k = 1; k <= n; k++) {
            double z = top - k * h / n;
            cam_tp_layer(tp, k - 1, z);
            cam_tp_cuts(tp, 0, h / n, lh);
            ramp(g, x0, y0, x1, y1, z);
            // After the ramp, the full-width cut feeds to whichever end the tool is not standing
            // at.
            bool at_b = hypot(tp->pos[0] - x1, tp->pos[1] - y1) <= 1e-6;
            cam_tp_feed(tp, at_b ? x0 : x1, at_b ? y0 : y1, NAN, g->cut.feed);
            if (e2 > 1e-6) {
                // The offsets grow by ae up to e2, and the last one is clipped. For example, e2 =
                // 1.3 and ae = 0.5 give laps at 0.5, 1.0 and 1.3.
                for (double s = g->cut.ae; s < e2 + g->cut.ae - 1e-9; s += g->cut.ae) {
                    // Every widening lap starts and ends at (x0, y0).
                    if (hypot(tp->pos[0] - x1, tp->pos[1] - y1) <= 1e-6) cam_tp_feed(tp, x0, y0, NAN, g->cut.feed);
                    stadium(g, x0, y0, x1, y1, fmin(e2, s));
                    cam_tp_feed(tp, x0, y0, NAN, g->cut.feed);
                }
            }
        }
        cam_tp_layer(tp, -1, 0);
        // The wall laps get the full e, which takes off the 0.2 that the widening left.
        if (lap) gos_walls(g, a, b, top, depth, e);
        cam_op_retract(tp, &g->cut);
        return 1;
    }
    // Trochoidal layers are deeper, four times ap, but never more than the tool's diameter.
    double ap_t = fmin(D, 4 * g->cut.ap);
    // The chip-thinning factor is kept between 1 and 2. For example, D = 6 and step 0.6 give 6 /
    // (2 · 1.8) ≈ 1.67.
    double f = fmin(fmax(D / (2 * sqrt((D - step) * step)), 1), 2);
    // The raised feed is capped at feed_max and then rounded.
    double feed_t = gen_round(fmin(g->feed_max, g->cut.feed * f));
    int n = gen_count(h / ap_t, 512);
    int m = gen_count(L / step, 1 << 20);
    comment(g,
            "slot X%s Y%s - X%s Y%s, %s wide, %s mm deep%s: trochoidal, loops of R%s %s mm apart, %d %s, F%s for the "
            "thinner chips",
            gen_g(x0).s, gen_g(y0).s, gen_g(x1).s, gen_g(y1).s, gen_g(width).s, gen_g(depth).s, suffix,
            gen_f(R, 3).s, gen_f(L / m, 3).s, n, n == 1 ? "layer" : "layers", gen_f(feed_t, 0).s);
    cut_kind(g, "trochoidal slot", 'd', fmin(2 * step, D), h / n, feed_t);
    cut_kind(g, "slot wall", 'f', fmin(step, 0.2), depth, g->cut.feed);
    // The helix drops 2πR · ramp_slope per turn, but at least 0.05 and at most one layer.
    double pitch = fmin(ap_t, fmax(2 * M_PI * R * g->cut.ramp_slope, 0.05));
    for (int k = 0; k < n; k++) {
        // Layers alternate direction, so each layer starts at the end where the previous one
        // finished.
        const double *S = k % 2 == 0 ? a : b, *E = k % 2 == 0 ? b : a;
        double ux = (E[0] - S[0]) / L, uy = (E[1] - S[1]) / L;
        double rx = uy * R, ry = -ux * R;   // right of the way
        double z = top - (k + 1) * h / n;
        cam_tp_layer(tp, k, z);
        cam_tp_cuts(tp, 0, h / n, ap_t);
        // Only the first layer approaches from above; later layers descend from where the previous
        // layer ended.
        if (k == 0) {
            cam_op_retract(tp, &g->cut);
            cam_tp_rapid(tp, S[0] + rx, S[1] + ry, NAN);
            cam_tp_rapid(tp, NAN, NAN, 1);
            cam_tp_rapid(tp, NAN, NAN, top + 0.5);
        }
        double z0 = tp->pos[2];
        // The number of turns is chosen so that each circle falls about one pitch. The angle
        // recorded is that fall over the circle's circumference.
        int turns = gen_count((z0 - z) / pitch, 1 << 20);
        cam_tp_entry(tp, 'h', 2 * R, cam_atan((z0 - z) / turns / (2 * M_PI * R)) * 180 / M_PI, g->cut.feed_ramp);
        cam_tp_feed(tp, S[0] + rx, S[1] + ry, NAN, g->cut.feed_ramp);
        for (int t = 1; t <= turns; t++) gos_circle(tp, S[0], S[1], z0 + t * (z - z0) / turns, g->cut.feed_ramp);
        // m + 1 loops are spaced L / m apart, with the first and last centred on the slot's ends.
        for (int j = 0; j <= m; j++) {
            double cx = S[0] + ux * L * j / m, cy = S[1] + uy * L * j / m;
            cam_tp_feed(tp, cx + rx, cy + ry, NAN, feed_t);
            gos_circle(tp, cx, cy, NAN, feed_t);
        }
    }
    cam_tp_layer(tp, -1, 0);
    // The walls are finished at offset R, the slot's full width.
    gos_walls(g, a, b, top, depth, R);
    cam_op_retract(tp, &g->cut);
    return 1;
}
