// The CAM self-test's medial-axis checks. Every point of the axis carries its clearance radius,
// so each is held to the distance the region itself gives there; the circle's axis, made from
// chords, must have its spurs pruned to the middle. A failing check's detail says what each part
// gave and what was wanted.
#include "cam_cli/selftest_axis.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_import.h"
#include "cam/cam_medial_axis.h"
#include "cam/cam_moves.h"
#include "cam/cam_ops.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam/cam_summary.h"
#include "cam/cam_tp.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/cam_math.h"

namespace {

const double sga_pi = 3.14159265358979323846;


// A closed path of the vertices {x, y, bulge}.
void sga_loop(cam_paths_t *raw, const double (*v)[3], int n)
{
    // Nothing is added if the path cannot be allocated.
    cam_path_t *p = cam_paths_add(raw);
    if (!p) return;
    p->closed = 1;
    for (int i = 0; i < n; i++) cam_path_add(p, v[i][0], v[i][1], v[i][2]);
}

// The raw loops made a region (non-zero, union) and its medial axis; 0 with the reason in err.
int sga_axis_of(cam_paths_t *raw, cam_paths_t *region, cam_maxis_t *axis, char *err, size_t errn)
{
    *axis = {};
    // `raw` is freed whether or not the region was made, and the axis is built only when it was.
    int ok = cam_region(raw, 1, nullptr, 1, 0, region, err, errn);
    cam_paths_free(raw);
    return ok && cam_medial_axis(region, axis, err, errn, 0.002);
}

// The chains' length, point to point (closed chains back to their first point too).
double sga_length(const cam_maxis_t *axis)
{
    // An open chain of n points adds n - 1 segments; a closed one adds the way back too.
    double len = 0;
    for (int c = 0; c < axis->n; c++) {
        const cam_mchain_t &ch = axis->chains[c];
        for (int i = 1; i < ch.n; i++) len += cam_hypot(ch.pts[i].x - ch.pts[i - 1].x, ch.pts[i].y - ch.pts[i - 1].y);
        if (ch.closed && ch.n > 1) len += cam_hypot(ch.pts[0].x - ch.pts[ch.n - 1].x, ch.pts[0].y - ch.pts[ch.n - 1].y);
    }
    return len;
}

// V-carves the rectangle's region and checks the flat floor's area, the deepest depth, the lowest
// feed Z and the loop count.
void sga_vcarve(const cam_paths_t *region)
{
    cam_cut_t cut = {};
    cut.r = 3;
    cut.no_side = 1;
    cut.feed = 600;
    cut.plunge = 200;
    cut.feed_ramp = 300;
    cut.ap = 1;
    cut.ae = 1.0;
    cut.top = 0;
    cut.safe_z = 5;
    cut.ramp_slope = 0.0524;
    cam_tp_t tp;
    cam_tp_init(&tp);
    cam_op_info_t info;
    char err[800] = "";
    int ok = cam_op_vcarve(&tp, &cut, region, "vcarve test", &info, err, sga_pi / 4, 2, sizeof err);
    double low = INFINITY;
    for (int i = 0; i < tp.n; i++)
        if (tp.moves[i].kind == 1 && !std::isnan(tp.moves[i].z)) low = fmin(low, tp.moves[i].z);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want carved");
    // 96 = 16 × 6: the 20 × 10 rectangle less 2 on each side.
    if (!(fabs(info.vc_flat - 96) <= 1e-6)) st_clause(&bad, "floor %.9g want 96", info.vc_flat);
    // Depth and lowest Z are compared exactly, so both must be 2 with no rounding.
    if (info.vc_depth != 2) st_clause(&bad, "deepest %.17g want 2", info.vc_depth);
    if (low != -2) st_clause(&bad, "lowest Z %.17g want -2", low);
    if (info.count_a != 6) st_clause(&bad, "%d loops want 6", info.count_a);
    check("V-carving: a rectangle 2 mm deep at the most - its floor of 16 x 6 left, nothing deeper", bad.empty(),
          "%s floor %g mm2, deepest %g, z down to %g, %d loops%s", err, info.vc_flat, info.vc_depth, low, info.count_a,
          bad.c_str());
    cam_tp_free(&tp);
}

void sga_rectangle(void)
{
    char err[800] = "";
    cam_paths_t raw, region;
    cam_paths_init(&raw);
    const double rect[4][3] = {{0, 0, 0}, {20, 0, 0}, {20, 10, 0}, {0, 10, 0}};
    sga_loop(&raw, rect, 4);
    cam_maxis_t axis;
    int ok = sga_axis_of(&raw, &region, &axis, err, sizeof err);
    double off = 0;
    for (int c = 0; c < axis.n; c++)
        for (int i = 0; i < axis.chains[c].n; i++) {
            const cam_mpt_t &q = axis.chains[c].pts[i];
            // Each axis point's `r` is compared with the region's own distance there; `off` keeps
            // the worst gap.
            off = fmax(off, fabs(q.r - cam_paths_dist(&region, q.x, q.y)));
        }
    double len = sga_length(&axis);
    // The middle line runs from X 5 to 15, 10 long, and each corner's bisector reaches it after
    // 5√2, 20√2 for all four: about 38.28 over five chains.
    const double want = 10 + 20 * sqrt(2.0);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want made");
    if (axis.n != 5) st_clause(&bad, "%d chains want 5", axis.n);
    if (!(fabs(len - want) <= 1e-6)) st_clause(&bad, "%.9f mm long want %.9f", len, want);
    // The largest clearance is 5, half the rectangle's height.
    if (!(fabs(axis.r_max - 5) <= 1e-6)) st_clause(&bad, "r up to %.9g want 5", axis.r_max);
    if (!(off < 1e-6)) st_clause(&bad, "%g off want under 1e-6", off);
    check("medial axis: a rectangle - its middle line and four corners' bisectors, each point's distance right",
          bad.empty(), "%s %d chains, %.6f mm long, r up to %g, %g off%s", err, axis.n, len, axis.r_max, off,
          bad.c_str());
    cam_maxis_free(&axis);

    // The V-carve row is reported either way, failed when there is no region.
    if (ok) {
        sga_vcarve(&region);
    } else {
        check("V-carving: a rectangle 2 mm deep at the most - its floor of 16 x 6 left, nothing deeper", 0,
              "%s - no region or medial axis to carve", err);
    }
    cam_paths_free(&region);
}

void sga_circle_and_ring(void)
{
    char err[800] = "";
    cam_paths_t raw, region;
    cam_paths_init(&raw);
    // Two points with bulge 1: a circle of radius 5 about the origin.
    const double circle[2][3] = {{5, 0, 1}, {-5, 0, 1}};
    sga_loop(&raw, circle, 2);
    cam_maxis_t axis;
    int ok = sga_axis_of(&raw, &region, &axis, err, sizeof err);
    // `far` is the largest distance of any axis point from the origin.
    double far = 0;
    for (int c = 0; c < axis.n; c++)
        for (int i = 0; i < axis.chains[c].n; i++)
            far = fmax(far, cam_hypot(axis.chains[c].pts[i].x, axis.chains[c].pts[i].y));
    double len = sga_length(&axis);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want made");
    if (axis.n < 1) st_clause(&bad, "no chain want one at least");
    // A true circle's axis is its centre. Made from chords, it must stay under 1 mm long and
    // within 0.2 of the middle.
    if (!(len < 1)) st_clause(&bad, "%g mm long want under 1", len);
    if (!(far < 0.2)) st_clause(&bad, "%g from the middle want under 0.2", far);
    if (!(fabs(axis.r_max - 5) <= 0.003)) st_clause(&bad, "r up to %g want 5 within 0.003", axis.r_max);
    if (axis.spurs <= 50) st_clause(&bad, "%d spurs want more than 50", axis.spurs);
    check("medial axis: a circle - the spurs into its chords' corners left out, what is left about its middle",
          bad.empty(), "%s %d chains, %g mm long, within %g of the middle, r up to %g, %d spurs%s", err, axis.n, len, far,
          axis.r_max, axis.spurs, bad.c_str());
    cam_maxis_free(&axis);
    cam_paths_free(&region);

    cam_paths_init(&raw);
    // Outer radius 10 and inner radius 5, the inner loop with bulge -1. The ring's axis is the
    // circle of radius 7.5 with clearance 2.5.
    const double outer[2][3] = {{10, 0, 1}, {-10, 0, 1}}, inner[2][3] = {{5, 0, -1}, {-5, 0, -1}};
    sga_loop(&raw, outer, 2);
    sga_loop(&raw, inner, 2);
    err[0] = 0;
    ok = sga_axis_of(&raw, &region, &axis, err, sizeof err);
    double off = 0;
    for (int c = 0; c < axis.n; c++)
        for (int i = 0; i < axis.chains[c].n; i++) {
            const cam_mpt_t &q = axis.chains[c].pts[i];
            // `off` adds the radius error and the clearance error, so both must be small together.
            off = fmax(off, fabs(cam_hypot(q.x, q.y) - 7.5) + fabs(q.r - 2.5));
        }
    len = sga_length(&axis);
    // 2π × 7.5 ≈ 47.12 mm.
    const double want = 2 * sga_pi * 7.5;
    bad = {};
    if (!ok) st_clause(&bad, "failed want made");
    // `chains[0]` is read only when `axis.n` is 1, thanks to the short-circuit.
    if (axis.n != 1 || !axis.chains[0].closed) st_clause(&bad, "%d chains want 1 closed", axis.n);
    if (!(fabs(len - want) <= 0.05)) st_clause(&bad, "%g mm long want %g", len, want);
    if (!(off < 0.01)) st_clause(&bad, "%g off want under 0.01", off);
    check("medial axis: a ring - one closed chain half way between", bad.empty(), "%s %d chains, %g mm long, %g off%s",
          err, axis.n, len, off, bad.c_str());
    cam_maxis_free(&axis);
    cam_paths_free(&region);
}

void sga_summaries(void)
{
    char err[800] = "";
    cam_shape_t shape;
    cam_summary_t s = {};
    int ok = shape_of("{\"svg_path\": \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 z\", "
                      "\"width_mm\": 40, \"center\": [30, 30]}",
                      &shape, err, sizeof err) &&
             cam_shape_summary(&shape, &s, err, sizeof err);
    // Seen from inside, the tip is a left turn: an inner corner, where a pocket's tool leaves its
    // radius; the notch between the lobes turns right and is an outer one.
    int corners = s.sharp_inner_corners;
    // `at` is checked only when exactly one corner was found.
    const double *at = s.sharpest_inner_corner;
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want a summary");
    if (s.closed_outlines != 1 || s.open_paths != 0) st_clause(&bad, "%d closed, %d open want 1 closed", s.closed_outlines, s.open_paths);
    if (s.regions != 1 || s.islands != 0) st_clause(&bad, "%d regions, %d islands want 1 and none", s.regions, s.islands);
    if (corners != 1) st_clause(&bad, "%d sharp corners want 1", corners);
    else if (!(fabs(at[0] - 30) <= 1e-9 && fabs(at[1] - 10) <= 1e-9))
        st_clause(&bad, "the corner at %g %g want 30 10", at[0], at[1]);
    if (!s.left_right || s.top_bottom) st_clause(&bad, "symmetric left-right %d, top-bottom %d want 1, 0", s.left_right, s.top_bottom);
    if (!(s.largest_tool_mm > 25 && s.largest_tool_mm < 27)) st_clause(&bad, "largest tool %g want 25..27", s.largest_tool_mm);
    check("summary: the heart - one outline, the tip a sharp corner, left-right symmetric", bad.empty(),
          "%s %d corners at %g %g, largest tool %g%s", err, corners, at[0], at[1], s.largest_tool_mm, bad.c_str());
    cam_shape_free(&shape);

    err[0] = 0;
    s = {};
    // Two 20 mm circles at X 15 and 45 joined by a bar 6 high, so the narrowest width is the bar's
    // 6.
    ok = shape_of("{\"shapes\": [{\"type\": \"circle\", \"cx\": 15, \"cy\": 20, \"d\": 20}, {\"type\": \"circle\", "
                  "\"cx\": 45, \"cy\": 20, \"d\": 20}, {\"type\": \"rect\", \"x\": 15, \"y\": 17, \"w\": 30, \"h\": 6}]}",
                  &shape, err, sizeof err) &&
         cam_shape_summary(&shape, &s, err, sizeof err);
    bad = {};
    if (!ok) st_clause(&bad, "failed want a summary");
    if (!(fabs(s.narrowest_mm - 6) <= 0.05)) st_clause(&bad, "narrowest %g want 6", s.narrowest_mm);
    if (!s.left_right || !s.top_bottom) st_clause(&bad, "symmetric left-right %d, top-bottom %d want both", s.left_right, s.top_bottom);
    check("summary: a dumbbell narrows to its bar", bad.empty(), "%s narrowest %g%s", err, s.narrowest_mm, bad.c_str());
    cam_shape_free(&shape);
}

}   // namespace

// Runs the rectangle (with its V-carve), the circle and ring, then the two summaries, in that
// order.
void axis_test(void)
{
    sga_rectangle();
    sga_circle_and_ring();
    sga_summaries();
}
