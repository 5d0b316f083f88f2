// Moves the 2D strategies share, appended to the toolpath record: retract, travel, helix and ramp
// entries, laps round loops from any point, pieces of segments, the nearest point of a loop and
// walking it by length; and the reach figures of a clearing.
#include "cam/cam_moves.h"

#include <cmath>
#include <cstdlib>

#include "cam/cam_region.h"
#include "foundation/cam_math.h"

// 2π, for full turns and angle wrapping.
static const double mv_two_pi = 6.283185307179586;
// Degrees per radian, used to record entry angles.
static const double mv_deg = 57.29577951308232;
// The most loop pieces a single ramp walks before it gives up and plunges.
static const int32_t mv_piece_budget = 1000000;

static bool mv_known_xy(const cam_tp_t *tp) { return tp->known[0] && tp->known[1]; }

void cam_op_retract(cam_tp_t *tp, const cam_cut_t *cut)
{
    // Only Z is given and X and Y are passed as NAN, as every move here does for axes it leaves
    // alone. There is no move when the tool is already at or above safe_z.
    if (!tp->known[2] || tp->pos[2] < cut->safe_z - 1e-9) cam_tp_rapid(tp, NAN, NAN, cut->safe_z);
}

void reach_over(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *room, double x, double y, double z,
                double z_free)
{
    // The straight way is tried only from a known spot at or below the target depth, so the first
    // rapid goes up to z, never down.
    if (mv_known_xy(tp) && tp->known[2] && tp->pos[2] <= z + 1e-9) {
        const double from[2] = {tp->pos[0], tp->pos[1]}, to[2] = {x, y};
        // Above z_free the move is taken as clear of material. Otherwise the straight line must
        // lie inside room.
        if (z > z_free || inside_path(room, from, to)) {
            cam_tp_rapid(tp, NAN, NAN, z);
            cam_tp_rapid(tp, x, y, NAN);
            return;
        }
    }
    // Otherwise the tool climbs to safe_z unless it is already there, crosses, and drops by rapid
    // to z.
    if (!(tp->known[2] && tp->pos[2] >= cut->safe_z - 1e-9)) cam_tp_rapid(tp, NAN, NAN, cut->safe_z);
    cam_tp_rapid(tp, x, y, NAN);
    cam_tp_rapid(tp, NAN, NAN, z);
}

static bool mv_any(const cam_paths_t *set) { return set && set->n > 0; }

// Straight through cleared room or, failing that, the room at depth; false when neither holds.
static bool mv_cleared_straight(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *cleared,
                                const cam_paths_t *room, double x, double y, double z)
{
    const double from[2] = {tp->pos[0], tp->pos[1]}, to[2] = {x, y};
    // Inside cleared room the tool drops or rises by rapid, then crosses by rapid.
    if (mv_any(cleared) && inside_path(cleared, from, to)) {
        cam_tp_rapid(tp, NAN, NAN, z);
        cam_tp_rapid(tp, x, y, NAN);
        return true;
    }
    if (!inside_path(room, from, to)) return false;
    // Rising is a rapid, while descending into the room is fed at the plunge rate. The crossing is
    // then fed at cutting feed.
    if (tp->pos[2] < z - 1e-9) cam_tp_rapid(tp, NAN, NAN, z);
    else cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
    cam_tp_feed(tp, x, y, NAN, cut->feed);
    return true;
}

void reach_cleared(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *cleared, const cam_paths_t *room, double x,
                   double y, double z)
{
    // Set to false once the unknown-Z case has already gone to safe_z, so the tool does not
    // retract twice.
    bool up = true;
    if (mv_known_xy(tp)) {
        if (!tp->known[2]) {
            cam_tp_rapid(tp, NAN, NAN, cut->safe_z);
            up = false;
        } else if (tp->pos[2] <= cut->top + 1e-9 && mv_cleared_straight(tp, cut, cleared, room, x, y, z)) {
            return;
        }
    }
    if (up && (!tp->known[2] || tp->pos[2] < cut->safe_z - 1e-9)) cam_tp_rapid(tp, NAN, NAN, cut->safe_z);
    cam_tp_rapid(tp, x, y, NAN);
    // After the travel, a target inside cleared room is reached by rapid. Otherwise the rapid
    // stops 0.5 above the top and the rest is fed at plunge rate.
    if (mv_any(cleared) && cam_paths_inside(cleared, 0, x, y)) {
        cam_tp_rapid(tp, NAN, NAN, z);
        return;
    }
    cam_tp_rapid(tp, NAN, NAN, cut->top + 0.5);
    cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
}

bool inside_path(const cam_paths_t *room, const double from[2], const double to[2])
{
    double dx = to[0] - from[0], dy = to[1] - from[1], d = cam_hypot(dx, dy);
    double mx = (from[0] + to[0]) / 2, my = (from[1] + to[1]) / 2;
    // A move shorter than 0.02 is judged by its midpoint: inside, or within 0.01 of the boundary.
    if (d < 0.02) return cam_paths_inside(room, 0, mx, my) || cam_paths_dist(room, mx, my) < 0.01;
    // Both ends are pulled in by 0.01 so a move that starts or ends on the boundary does not count
    // as touching it.
    double ux = dx / d * 0.01, uy = dy / d * 0.01;
    const double a[2] = {from[0] + ux, from[1] + uy}, b[2] = {to[0] - ux, to[1] - uy};
    // Any contact with the boundary refuses the move. With no contact, the segment lies wholly on
    // one side, so the midpoint decides.
    if (cam_paths_line_dist(room, a, b) <= 1e-6) return false;
    return cam_paths_inside(room, 0, mx, my);
}

void helix(cam_tp_t *tp, const cam_cut_t *cut, double cx, double cy, double r, double z, double pitch)
{
    // The turn count is the depth divided by the pitch, rounded up. The 1e-9 keeps exact multiples
    // from adding a turn: a depth of 5 with a pitch of 2 gives 3 turns. A pitch of 0 or less, or a
    // start below z, gives 1.
    double z0 = tp->pos[2], turns_f = pitch > 0 ? ceil((z0 - z) / pitch - 1e-9) : 1;
    // A pitch far below any the callers choose would make the record run away.
    int turns = turns_f > 1 ? (int)fmin(turns_f, 100000) : 1;
    if (z0 > z + 1e-9 && r > 1e-9) {
        // The angle is atan(drop per turn / circumference). Three turns over 5 mm at r = 2 give
        // 1.667 / 12.566, about 7.6°.
        double angle = cam_atan((z0 - z) / turns / (mv_two_pi * r)) * mv_deg;
        cam_tp_entry(tp, 'h', 2 * r, angle, cut->feed_ramp);
    }
    // The tool first moves to the circle's point at angle 0 (cx + r, cy). Each arc is a full
    // circle from there, ending at the next depth step.
    cam_tp_feed(tp, cx + r, cy, NAN, cut->feed_ramp);
    for (int k = 1; k <= turns; k++) cam_tp_arc(tp, 0, cx + r, cy, z0 + k * (z - z0) / turns, cx, cy, cut->feed_ramp);
    // One more full circle is cut at the final depth at cutting feed, with Z held.
    cam_tp_arc(tp, 0, cx + r, cy, NAN, cx, cy, cut->feed);
}

int ramp_loop(cam_tp_t *tp, const cam_cut_t *cut, const cam_path_t *loop, int i, const double p[2], double z)
{
    double z0 = tp->pos[2];
    int n = cam_path_segs(loop);
    // With no descent or no segments there is only a lap at the current depth, and -1 is returned.
    if (!(z0 > z + 1e-9) || n == 0) {
        lap_from(tp, loop, i, p, cut->feed);
        return -1;
    }
    cam_tp_entry(tp, 'r', 0, cam_atan(cut->ramp_slope) * mv_deg, cut->feed_ramp);
    cam_seg_t seg, piece;
    cam_path_seg(loop, i, &seg);
    // The first piece runs from p to the end of segment i.
    part(&seg, p, true, &piece);
    double rz = z0;
    int at = i;
    for (int32_t count = 0; count < mv_piece_budget; count++) {
        double len = cam_seg_length(&piece);
        if (len > 1e-9) {
            // The drop is the piece's length times the slope, capped so it never passes z. With
            // slope 0.1, an 8 mm piece and 2 left to go, it drops 0.8.
            rz -= fmin(len * cut->ramp_slope, rz - z);
            cam_tp_seg(tp, &piece, rz, cut->feed_ramp);
        }
        if (rz <= z + 1e-9) break;
        at = (at + 1) % n;
        cam_path_seg(loop, at, &piece);
    }
    // A ramp too flat to arrive within the budget goes straight down the rest.
    if (rz > z + 1e-9) cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
    // Because the last drop is capped, the ramp ends exactly at z at the end of segment at. The
    // depth lap therefore starts at the first vertex of the following segment, and that index is
    // returned.
    int k = (at + 1) % n;
    const double vk[2] = {loop->v[k][0], loop->v[k][1]};
    lap_from(tp, loop, k, vk, cut->feed);
    return k;
}

void lap_from(cam_tp_t *tp, const cam_path_t *loop, int i, const double p[2], double feed)
{
    int n = cam_path_segs(loop);
    // A loop with no segments adds nothing.
    if (n == 0) return;
    cam_seg_t seg, piece;
    cam_path_seg(loop, i, &seg);
    part(&seg, p, true, &piece);
    cam_tp_seg(tp, &piece, NAN, feed);
    // The lap runs from p to the end of segment i, then through the other n - 1 segments. The
    // start of segment i back to p closes it at p.
    for (int k = 1; k < n; k++) {
        cam_path_seg(loop, (i + k) % n, &piece);
        cam_tp_seg(tp, &piece, NAN, feed);
    }
    part(&seg, p, false, &piece);
    cam_tp_seg(tp, &piece, NAN, feed);
}

// The angle of (x, y) about an arc's centre from its start, in the sweep's direction, in [0, 2 pi).
static double mv_arc_angle(const cam_seg_t *seg, double x, double y)
{
    double a = cam_atan2(y - seg->cy, x - seg->cx) - seg->a0;
    if (seg->sweep < 0) a = -a;
    // The floor-based wrap works for negative angles too.
    a -= mv_two_pi * floor(a / mv_two_pi);
    // Rounding can leave a equal to 2π, which is taken as 0.
    return a < mv_two_pi ? a : 0;
}

void part(const cam_seg_t *seg, const double p[2], bool from_p, cam_seg_t *out)
{
    *out = *seg;
    if (from_p) out->x0 = p[0], out->y0 = p[1];
    else out->x1 = p[0], out->y1 = p[1];
    if (!seg->arc) return;
    double span = fabs(seg->sweep), a = mv_arc_angle(seg, p[0], p[1]);
    // A point outside the arc's span snaps to the nearer end by angle. With a span of 90° and a at
    // 350°, the start is 10° away and the end 260°, so a becomes 0.
    if (a > span) a = mv_two_pi - a < a - span ? 0 : span;
    double sign = seg->sweep < 0 ? -1 : 1;
    if (from_p) {
        // Taking the piece from p advances the start angle by a and keeps the rest of the sweep.
        // Taking it up to p keeps the start and sweeps a.
        out->a0 = seg->a0 + sign * a;
        out->sweep = sign * (span - a);
    } else {
        out->sweep = sign * a;
    }
}

static double mv_seg_nearest(const cam_seg_t *seg, double x, double y, double q[2])
{
    if (seg->arc) {
        double dx = x - seg->cx, dy = y - seg->cy, d = cam_hypot(dx, dy);
        // A point within the sweep projects radially onto the arc. The centre itself, or a point
        // outside the sweep, takes the nearer endpoint.
        if (d > 1e-12 && mv_arc_angle(seg, x, y) <= fabs(seg->sweep)) {
            q[0] = seg->cx + dx / d * seg->r, q[1] = seg->cy + dy / d * seg->r;
        } else {
            double d0 = cam_hypot(x - seg->x0, y - seg->y0), d1 = cam_hypot(x - seg->x1, y - seg->y1);
            q[0] = d1 < d0 ? seg->x1 : seg->x0, q[1] = d1 < d0 ? seg->y1 : seg->y0;
        }
    } else {
        double ux = seg->x1 - seg->x0, uy = seg->y1 - seg->y0, l2 = ux * ux + uy * uy;
        // The parameter is clamped to [0, 1]. A zero-length line gives its start.
        double t = l2 > 0 ? fmin(fmax(((x - seg->x0) * ux + (y - seg->y0) * uy) / l2, 0.0), 1.0) : 0;
        q[0] = seg->x0 + t * ux, q[1] = seg->y0 + t * uy;
    }
    return cam_hypot(x - q[0], y - q[1]);
}

double loop_nearest(const cam_path_t *loop, int *i, double p[2], double x, double y)
{
    int n = cam_path_segs(loop);
    *i = 0;
    // With no segments the result is the first vertex, or the origin for an empty loop, with
    // distance INFINITY.
    p[0] = loop->n ? loop->v[0][0] : 0, p[1] = loop->n ? loop->v[0][1] : 0;
    double best = INFINITY;
    for (int k = 0; k < n; k++) {
        cam_seg_t seg;
        double q[2];
        cam_path_seg(loop, k, &seg);
        double d = mv_seg_nearest(&seg, x, y, q);
        // Strict < keeps the first segment on ties.
        if (d < best) best = d, *i = k, p[0] = q[0], p[1] = q[1];
    }
    return best;
}

void loop_way(const cam_path_t *loop, double length, double s, int *i, double p[2], double dir[2])
{
    int n = cam_path_segs(loop);
    *i = 0;
    p[0] = loop->n ? loop->v[0][0] : 0, p[1] = loop->n ? loop->v[0][1] : 0;
    dir[0] = 1, dir[1] = 0;
    if (n == 0) return;
    // s wraps into [0, length): with length 100, s = -30 gives 70. The check below also catches
    // NaN and a rest rounded up to length.
    double rest = length > 0 ? s - length * floor(s / length) : 0;
    if (!(rest >= 0 && rest < length)) rest = 0;
    for (int k = 0; k < n; k++) {
        cam_seg_t seg;
        cam_path_seg(loop, k, &seg);
        double len = cam_seg_length(&seg);
        // Whole segments shorter than the remainder are skipped. The last segment takes whatever
        // is left, even if it is longer than that segment.
        if (len < rest && k < n - 1) {
            rest -= len;
            continue;
        }
        double t = len < 1e-12 ? 0 : fmin(fmax(rest / len, 0.0), 1.0);
        if (seg.arc) {
            double s_, c_;
            cam_sincos(&s_, &c_, seg.a0 + t * seg.sweep);
            p[0] = seg.cx + seg.r * c_, p[1] = seg.cy + seg.r * s_;
        } else {
            p[0] = seg.x0 + t * (seg.x1 - seg.x0), p[1] = seg.y0 + t * (seg.y1 - seg.y0);
        }
        *i = k;
        seg_dir(&seg, t, dir);
        return;
    }
}

void seg_dir(const cam_seg_t *seg, double t, double dir[2])
{
    if (seg->arc) {
        double s, c;
        cam_sincos(&s, &c, seg->a0 + t * seg->sweep);
        double sign = seg->sweep < 0 ? -1 : 1;
        // The tangent is perpendicular to the radius and signed by the sweep's direction. A
        // counter-clockwise arc at angle 0 gives (0, 1).
        dir[0] = -s * sign, dir[1] = c * sign;
        return;
    }
    double ux = seg->x1 - seg->x0, uy = seg->y1 - seg->y0, l = cam_hypot(ux, uy);
    // A zero-length line points along +X.
    if (l < 1e-12) dir[0] = 1, dir[1] = 0;
    else dir[0] = ux / l, dir[1] = uy / l;
}

bool reach_info(const cam_paths_t *region, const cam_paths_t *reach, cam_op_info_t *info, char *err, size_t err_size,
                double r)
{
    info->area = cam_paths_area(region);
    info->unreached = 0;
    cam_paths_t swept, left;
    // Offsetting the reach by r gives the swept area compared with the region.
    if (!cam_offset(reach, &swept, err, err_size, r)) return false;
    info->reached = cam_paths_area(&swept);
    bool ok = true;
    // A shortfall of up to 0.05 mm² is left uncounted. Beyond that, cam_region builds the leftover
    // pieces in left from the region and the swept area.
    if (info->area - info->reached > 0.05) {
        ok = cam_region(region, 1, &swept, 1, 2, &left, err, err_size) != 0;
        double largest = 0;
        for (int k = 0; ok && k < left.n; k++) {
            double a = cam_path_area(&left.p[k]);
            // Pieces under 0.05 mm², or with a NaN area, are not counted. The middle of the
            // largest piece's box is reported as the place to look.
            if (!(a >= 0.05)) continue;
            info->unreached++;
            if (a <= largest) continue;
            largest = a;
            cam_box_t box = {INFINITY, INFINITY, -INFINITY, -INFINITY};
            cam_path_bbox(&left.p[k], &box);
            info->unreached_x = (box.xmin + box.xmax) / 2, info->unreached_y = (box.ymin + box.ymax) / 2;
        }
        cam_paths_free(&left);
    }
    cam_paths_free(&swept);
    // false when the offset or cam_region failed, with the message in err.
    return ok;
}
