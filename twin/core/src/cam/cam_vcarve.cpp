// V-carving: the V-bit's tip along the region's middle lines, as deep as makes the V touch the
// nearest outline, capped at a depth; where the region is wider, the flat part's outline at the cap.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_medial_axis.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "foundation/cam_math.h"

// Picks the nearest chain not yet carved to (x, y) and says how to enter it. An open chain can be
// entered only at its first point, or at its last point with *reversed set. A closed chain can be
// entered at any point, and that point's index goes to *start. Chains with no points are skipped.
// When every chain is carved it returns -1 and leaves *dist2 at INFINITY.
int vc_next(const cam_maxis_t *axis, const uint8_t *carved, bool *reversed, int *start, double *dist2, double x,
            double y)
{
    int best = -1;
    double bd = INFINITY;
    *reversed = false, *start = 0;
    for (int k = 0; k < axis->n; k++) {
        const cam_mchain_t &c = axis->chains[k];
        if (carved[k] || c.n == 0) continue;
        auto try_point = [&](int i, bool rev, int st) {
            double d = (c.pts[i].x - x) * (c.pts[i].x - x) + (c.pts[i].y - y) * (c.pts[i].y - y);
            // The comparison is strict, so on equal distances the earlier chain and point are
            // kept.
            if (d < bd) bd = d, best = k, *reversed = rev, *start = st;
        };
        if (c.closed) {
            for (int i = 0; i < c.n; i++) try_point(i, false, i);
        } else {
            try_point(0, false, 0);
            if (c.n > 1) try_point(c.n - 1, true, 0);
        }
    }
    *dist2 = bd;
    return best;
}

// Whether a feed from c to p keeps the V inside the region: direct when the whole segment stays
// clear enough, else sampled every 0.02 mm against the cut radius growing from rc to rp.
static bool cvc_link(const cam_paths_t *region, const double c[2], double rc, const double p[2], double rp)
{
    double len = hypot(p[0] - c[0], p[1] - c[1]);
    double mid[2] = {(c[0] + p[0]) / 2, (c[1] + p[1]) / 2};
    // The quick test takes the straight feed when the segment's distance to the outline covers the
    // larger of the two cut radii, within 0.002 mm, and its midpoint lies inside the region.
    if (cam_paths_line_dist(region, c, p) >= fmax(rc, rp) - 0.002 && cam_paths_inside(region, 0, mid[0], mid[1]))
        return true;
    // The sample count is capped at one million. For a 0.1 mm feed, k = 5, so the points at j =
    // 1..4 are tested.
    int k = (int)fmin(ceil(len / 0.02), 1e6);
    // The slack grows with how steeply the radius changes along the feed. For rc = 0.1, rp = 0.3
    // and len = 1, slack = (0.2 + 1) × 0.01 = 0.012.
    double slack = len > 0 ? (fabs(rp - rc) / len + 1) * 0.01 : 0.01;
    for (int j = 1; j < k; j++) {
        double x = c[0] + (p[0] - c[0]) * j / k, y = c[1] + (p[1] - c[1]) * j / k;
        if (!cam_paths_inside(region, 0, x, y)) return false;
        // Each sample must clear the radius interpolated linearly between rc and rp, plus the
        // slack, with 0.002 mm of tolerance.
        if (cam_paths_dist(region, x, y) + 0.002 < rc + (double)j / k * (rp - rc) + slack) return false;
    }
    return true;
}

int cam_op_vcarve(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *region, const char *label,
                  cam_op_info_t *info, char *err, double half_angle, double depth, size_t err_size)
{
    memset(info, 0, sizeof *info);
    // A NaN angle or depth fails these comparisons, so it is rejected too.
    if (!(half_angle > 0 && half_angle < M_PI / 2 && depth > 0)) {
        snprintf(err, err_size, "%s: V-carving wants a V-bit's angle and a depth more than 0", label);
        return 0;
    }
    cam_maxis_t axis = {};
    if (!cam_medial_axis(region, &axis, err, err_size, 0.002)) return 0;
    if (axis.n == 0) {
        cam_maxis_free(&axis);
        snprintf(err, err_size, "%s: nothing to V-carve (no area)", label);
        return 0;
    }
    // R is the V's radius at the full depth. For a 45° half angle, t = 1, and a depth of 2 gives R
    // = 2. If the widest point of the middle lines has r_max = 1.5, then vc_depth = 1.5.
    double t = cam_tan(half_angle), R = t * depth;
    info->vc_depth = fmin(axis.r_max, R) / t;
    info->area = cam_paths_area(region);
    char num[40];
    cam_fmt(num, sizeof num, 3, info->vc_depth);
    cam_tp_comment(tp, "%s: the V-bit's tip along its middle lines, %s mm deep at the most", label, num);
    cam_tp_cuts(tp, 0, info->vc_depth, info->vc_depth);
    cam_op_retract(tp, cut);
    // One flag per chain, zeroed, marks the chains already carved.
    uint8_t *carved = (uint8_t *)calloc((size_t)axis.n, 1);
    if (!carved) {
        cam_maxis_free(&axis);
        snprintf(err, err_size, "%s: out of memory for the toolpath", label);
        return 0;
    }
    bool rev = false, first = true;
    int start = 0;
    double d2 = 0;
    // When the tool's XY is unknown, carving starts with chain 0 in its forward direction.
    int k = tp->known[0] && tp->known[1] ? vc_next(&axis, carved, &rev, &start, &d2, tp->pos[0], tp->pos[1]) : 0;
    double rr_c = 0;
    while (k >= 0) {
        const cam_mchain_t &run = axis.chains[k];
        carved[k] = 1;
        // A closed chain takes one extra step back to its entry point to close the loop.
        int count = run.closed ? run.n + 1 : run.n;
        const cam_mpt_t *prev = nullptr;
        for (int j = 0; j < count; j++) {
            // For a closed chain with n = 5 and start = 3, the order is 3, 4, 0, 1, 2, 3. A
            // reversed open chain runs from n - 1 down to 0.
            int i = run.closed ? (start + j) % run.n : rev ? run.n - 1 - j : j;
            const cam_mpt_t &q = run.pts[i];
            // Depth follows the clearance radius through the V's slope. Because the radius is
            // clamped to R, z never goes below -depth.
            double rr = fmin(q.r, R), z = -rr / t;
            const double p[2] = {q.x, q.y};
            if (!prev) {
                const double c[2] = {tp->pos[0], tp->pos[1]};
                double dd = (p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]);
                // Only the first chain is approached by a rapid move in XY, a drop to z = 1 and a
                // plunge.
                if (first) {
                    cam_tp_rapid(tp, p[0], p[1], NAN);
                    cam_tp_rapid(tp, NAN, NAN, 1);
                    cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
                } else if (dd <= 1e-12) {
                } else if (dd <= 9 && cvc_link(region, c, rr_c, p, rr)) {
                    cam_tp_feed(tp, p[0], p[1], z, cut->feed);
                    info->count_b++;
                } else {
                    cam_tp_rapid(tp, NAN, NAN, 1);
                    cam_tp_rapid(tp, p[0], p[1], NAN);
                    cam_tp_rapid(tp, NAN, NAN, 1);
                    cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
                }
                first = false;
            } else {
                // When the radius crosses R between two points, a point at exactly -depth is
                // inserted where the interpolated radius equals R. For prev r = 1, q r = 3 and R =
                // 2, f = 0.5, the midpoint.
                if ((prev->r < R) != (q.r < R) && fabs(q.r - prev->r) > 0) {
                    double f = (R - prev->r) / (q.r - prev->r);
                    cam_tp_feed(tp, prev->x + f * (q.x - prev->x), prev->y + f * (q.y - prev->y), -depth, cut->feed);
                }
                cam_tp_feed(tp, p[0], p[1], z, cut->feed);
            }
            prev = &q;
            // rr_c keeps the last cut radius so the next chain's link can be checked from it.
            rr_c = rr;
        }
        info->count_a++;
        // The next chain is the one nearest to where this chain ended.
        k = vc_next(&axis, carved, &rev, &start, &d2, tp->pos[0], tp->pos[1]);
    }
    int ok = 1;
    // A flat floor remains only where the region is wider than the V at the cap. Shrinking the
    // region by R gives that floor's outline, which is cut at -depth.
    if (axis.r_max > R + 0.002) {
        cam_paths_t flat;
        if (!cam_offset(region, &flat, err, err_size, -R)) {
            ok = 0;
        } else {
            for (int i = 0; i < flat.n; i++) {
                cam_path_t *loop = &flat.p[i];
                int segs = cam_path_segs(loop);
                // Open or empty offset loops are not cut.
                if (!loop->closed || !segs) continue;
                cam_tp_rapid(tp, NAN, NAN, 1);
                cam_tp_rapid(tp, loop->v[0][0], loop->v[0][1], NAN);
                cam_tp_rapid(tp, NAN, NAN, 1);
                cam_tp_feed(tp, NAN, NAN, -depth, cut->plunge);
                for (int s = 0; s < segs; s++) {
                    cam_seg_t seg;
                    cam_path_seg(loop, s, &seg);
                    cam_tp_seg(tp, &seg, NAN, cut->feed);
                }
                info->count_a++;
            }
            // vc_flat stays 0 when there is no flat part, so swept equals the whole area.
            info->vc_flat = cam_paths_area(&flat);
            cam_paths_free(&flat);
        }
    }
    if (ok) {
        cam_tp_rapid(tp, NAN, NAN, 1);
        // The final retract happens only when the tool is still below safe_z after rising to z =
        // 1.
        if (tp->pos[2] < cut->safe_z) cam_op_retract(tp, cut);
        info->swept = info->area - info->vc_flat;
        // Failures to grow the toolpath are checked once here, after every move has been added.
        if (tp->failed) {
            snprintf(err, err_size, "%s: out of memory for the toolpath", label);
            ok = 0;
        }
    }
    free(carved);
    cam_maxis_free(&axis);
    return ok;
}
