// Stock tops left by earlier features (faced areas, cleared regions, a 3D surface) and the moves
// several operations share: the zigzag ramp and the stadium lap.
#include <cmath>
#include <cstdio>

#include "cam/cam_gen_int.h"
#include "cam/cam_region.h"

// Returns the lowest top among faced areas that wholly contain the box, with 1e-6 slack, as a Z of
// 0 or below. Faces 1 and 2 mm deep that both cover it give -2; no covering face gives 0.
double faced_top(const gen_state_t *g, double x0, double y0, double x1, double y1)
{
    double top = 0;
    for (int i = 0; i < g->faced_count; i++) {
        const gen_faced_t &f = g->faced[i];
        if (x0 >= f.x0 - 1e-6 && y0 >= f.y0 - 1e-6 && x1 <= f.x1 + 1e-6 && y1 <= f.y1 + 1e-6)
            top = fmin(top, -f.depth);
    }
    return top;
}

// The hint gives depth − top as the depth to ask for; for example a 1 mm feature over a top faced
// to Z-2 is pointed to 3.
void faced_nothing(gen_state_t *g, const char *op, double top, double depth)
{
    note(g,
         "feature %d (%s) is %s mm deep, but a face before it took the top there down to Z%s: it cuts nothing - "
         "depths are from the blank's top (Z0): %s for %s mm into the faced top",
         g->feature_index + 1, op, gen_g(depth).s, gen_f(top, 3).s, gen_f(depth - top, 3).s, gen_g(depth).s);
}

// Ramps down to z by zigzagging along the segment at the ramp feed, each leg dropping
// len·ramp_slope until z is reached. For example, len 10 and slope 0.1 from Z0 to Z-2.5 take three
// legs, to -1, -2 and -2.5. A segment under 1e-6 mm becomes a straight plunge, and the legs are
// capped at 100000.
void ramp(gen_state_t *g, double x0, double y0, double x1, double y1, double z)
{
    cam_tp_t *tp = &g->tp;
    double len = hypot(x1 - x0, y1 - y0);
    if (len < 1e-6) {
        cam_tp_feed(tp, NAN, NAN, z, g->cut.plunge);
        return;
    }
    // The first leg goes to the end farther from the tool.
    bool to_b = hypot(x1 - tp->pos[0], y1 - tp->pos[1]) >= hypot(x0 - tp->pos[0], y0 - tp->pos[1]);
    double at = tp->pos[2];
    for (int legs = 0; at > z + 1e-9 && legs < 100000; legs++) {
        at = fmax(at - len * g->cut.ramp_slope, z);
        cam_tp_feed(tp, to_b ? x1 : x0, to_b ? y1 : y0, at, g->cut.feed_ramp);
        to_b = !to_b;
    }
}

// Makes one lap around a stadium of half-width r about the segment. It runs along the right side
// from start to end, arcs round the end to the left side, returns along that side, and arcs round
// the start back to where it began. A zero-length segment adds nothing.
void stadium(gen_state_t *g, double x0, double y0, double x1, double y1, double r)
{
    double len = hypot(x1 - x0, y1 - y0);
    if (len < 1e-12) return;
    double nx = -(y1 - y0) / len, ny = (x1 - x0) / len;   // left of the way from start to end
    cam_tp_t *tp = &g->tp;
    double f = g->cut.feed;
    cam_tp_feed(tp, x0 - nx * r, y0 - ny * r, NAN, f);
    cam_tp_feed(tp, x1 - nx * r, y1 - ny * r, NAN, f);
    cam_tp_arc(tp, 0, x1 + nx * r, y1 + ny * r, NAN, x1, y1, f);
    cam_tp_feed(tp, x0 + nx * r, y0 + ny * r, NAN, f);
    cam_tp_arc(tp, 0, x0 - nx * r, y0 - ny * r, NAN, x0, y0, f);
}

// Lowers top to the depth of an earlier cleared region that covers everything of region the tool
// can reach, and sets *lowered. No earlier clearing, or a failed offset, leaves top as given. Only
// the first 64 features' clearings are looked at.
double region_top(gen_state_t *g, const cam_paths_t *region, int *lowered, double top, double depth)
{
    *lowered = 0;
    int current = g->feature_index < 64 ? g->feature_index : 64;
    bool any = false;
    for (int k = 0; k < current && !any; k++) any = g->cleared[k].n > 0;
    if (!any) return top;
    // What the tool can reach of the region: its opening by the tool's radius.
    char why[200];
    cam_paths_t inner, reach;
    double r = g->cut.r;
    if (!cam_offset(region, &inner, why, sizeof why, -r)) return top;
    bool ok = cam_offset(&inner, &reach, why, sizeof why, r);
    cam_paths_free(&inner);
    if (!ok) return top;
    for (int k = 0; k < current; k++) {
        double cd = g->cleared_depth[k];
        // Skips clearings that are not below the current top, or not at least 0.05 mm shallower
        // than this depth.
        if (!g->cleared[k].n || !(top > -cd) || !(cd < depth - 0.05)) continue;
        cam_paths_t left;
        if (!cam_region(&reach, 1, &g->cleared[k], 1, 2, &left, why, sizeof why)) continue;
        double area = cam_paths_area(&left);
        cam_paths_free(&left);
        // A leftover under 1e-4 mm² counts as full coverage, and a later deeper clearing can lower
        // top again.
        if (area < 1e-4) top = -cd, *lowered = 1;
    }
    cam_paths_free(&reach);
    return top;
}

// Finds the top over a hole of radius r at (x, y). It takes faced areas covering the hole's
// square, the loaded surface where a flat cutter of diameter 2r (at least 0.1 mm) lands, and
// earlier cleared regions that contain the point with r clear of their edge. The lowest of these
// wins.
double hole_top(gen_state_t *g, double x, double y, double r)
{
    double top = faced_top(g, x - r, y - r, x + r, y + r);
    double surface = NAN;
    const double *b = g->surf_box;
    if (g->surf_set && !g->surf_failed && x >= b[0] - r && x <= b[2] + r && y >= b[1] - r && y <= b[3] + r &&
        surf_load(g)) {
        cam_cutter_t c;
        char why[200];
        if (cam_cutter(&c, CAM_CUT_FLAT, why, sizeof why, 2 * fmax(r, 0.05), 0, 0)) {
            double floor = g->surf_dc.box[2] - 1;
            double z = cam_dc_drop(&g->surf_dc, &c, x, y, floor);
            // A drop that stays at floor found no surface under the point.
            if (z > floor + 1e-9) surface = z + g->surf_offset;
        }
    }
    int current = g->feature_index < 64 ? g->feature_index : 64;
    for (int k = 0; k < current; k++) {
        const cam_paths_t *c = &g->cleared[k];
        if (!c->n || !(top > -g->cleared_depth[k])) continue;
        if (cam_paths_inside(c, 0, x, y) && cam_paths_dist(c, x, y) >= r - 1e-9) top = -g->cleared_depth[k];
    }
    return std::isfinite(surface) ? fmin(top, surface) : top;
}
