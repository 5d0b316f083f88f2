// Distances from points and straight moves to paths, and winding numbers for inside tests, all
// closed-form on the arcs: nothing is flattened and nothing allocated, since the strategies ask
// per candidate move.
#include <cmath>

#include "cam/cam_path.h"
#include "foundation/cam_math.h"

static const double cd_pi = 3.141592653589793;
static const double cd_half_pi = 1.5707963267948966;

// Point to the straight segment a-b.
static double cd_point_line(double px, double py, double ax, double ay, double bx, double by)
{
    // The foot of the perpendicular is clamped to the segment's ends; a segment of zero length
    // measures to a.
    double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    double fx = ax, fy = ay;
    if (len2 != 0) {
        double t = ((px - ax) * dx + (py - ay) * dy) / len2;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        fx = ax + t * dx, fy = ay + t * dy;
    }
    return cam_hypot(fx - px, fy - py);
}

double cam_seg_dist(const cam_seg_t *seg, double px, double py)
{
    if (!seg->arc) return cd_point_line(px, py, seg->x0, seg->y0, seg->x1, seg->y1);
    // Inside the arc's sweep the nearest point is radial, at |h - r|. Outside the sweep, or at the
    // centre where the angle is undefined, the nearer end wins.
    double h = cam_hypot(px - seg->cx, py - seg->cy);
    if (h > 0 && cam_on_sweep(seg, cam_atan2(py - seg->cy, px - seg->cx))) return fabs(h - seg->r);
    return fmin(cam_hypot(px - seg->x0, py - seg->y0), cam_hypot(px - seg->x1, py - seg->y1));
}

double cam_path_dist(const cam_path_t *path, double px, double py)
{
    // An empty path is infinitely far, so a set's minimum ignores it; a path of one vertex is a
    // point.
    if (path->n == 0) return INFINITY;
    if (path->n == 1) return cam_hypot(path->v[0][0] - px, path->v[0][1] - py);
    double best = INFINITY;
    int segs = cam_path_segs(path);
    for (int i = 0; i < segs; i++) {
        cam_seg_t seg;
        cam_path_seg(path, i, &seg);
        best = fmin(best, cam_seg_dist(&seg, px, py));
    }
    return best;
}

double cam_paths_dist(const cam_paths_t *set, double px, double py)
{
    double best = INFINITY;
    for (int i = 0; i < set->n; i++) best = fmin(best, cam_path_dist(&set->p[i], px, py));
    return best;
}

// Whole part of a small value, toward minus infinity.
static int cd_floor(double v)
{
    // Truncation rounds -1.5 up to -1, so a negative non-integer steps down once more, to -2.
    int k = (int)v;
    return k > v ? k - 1 : k;
}

// The rightward ray's crossings of an arc, cut at its top and bottom into pieces monotonic in y.
static int cd_arc_winding(const cam_seg_t *seg, double px, double py)
{
    double ys[6];
    int n = 0;
    ys[n++] = seg->y0;
    // The arc is split wherever it passes pi/2 + j pi: its top for even j, its bottom for odd j
    // (negative j too, since -1 % 2 is -1). For a full turn from 0, v = -0.5, the extremes come at
    // j = 0 and 1, and the list is y0, top, bottom, y1.
    double end = seg->a0 + seg->sweep, v = (seg->a0 - cd_half_pi) / cd_pi;
    if (seg->sweep > 0) {
        for (int j = cd_floor(v) + 1; n < 5; j++) {
            if (cd_half_pi + j * cd_pi >= end) break;
            ys[n++] = j % 2 == 0 ? seg->cy + seg->r : seg->cy - seg->r;
        }
    } else {
        int up = cd_floor(v);
        if (up < v) up++;   // ceil
        for (int j = up - 1; n < 5; j--) {
            if (cd_half_pi + j * cd_pi <= end) break;
            ys[n++] = j % 2 == 0 ? seg->cy + seg->r : seg->cy - seg->r;
        }
    }
    ys[n++] = seg->y1;
    int w = 0;
    for (int i = 0; i + 1 < n; i++) {
        double ya = ys[i], yb = ys[i + 1];
        // Each monotonic piece counts like a straight edge. It is half-open in y, so a shared end
        // counts once, and it adds 1 rising or takes 1 falling when the point lies left of its
        // crossing, whose x is on the side of the circle that piece runs along.
        if (ya == yb || py < fmin(ya, yb) || py >= fmax(ya, yb)) continue;
        bool rising = yb > ya;
        double side = rising == (seg->sweep > 0) ? 1 : -1;
        double dy = py - seg->cy;
        double x = seg->cx + side * sqrt(fmax(seg->r * seg->r - dy * dy, 0));
        if (px < x) w += rising ? 1 : -1;
    }
    return w;
}

int cam_path_winding(const cam_path_t *path, double px, double py)
{
    if (!path->closed || path->n < 2) return 0;
    int w = 0;
    for (int i = 0; i < path->n; i++) {
        cam_seg_t s;
        cam_path_seg(path, i, &s);
        if (s.arc) {
            w += cd_arc_winding(&s, px, py);
            continue;
        }
        // c > 0 puts the point left of the edge: an upward edge with the point on its left adds 1,
        // and a downward one with the point on its right takes 1.
        double c = (s.x1 - s.x0) * (py - s.y0) - (px - s.x0) * (s.y1 - s.y0);
        if (s.y0 <= py && py < s.y1 && c > 0) w++;
        if (s.y1 <= py && py < s.y0 && c < 0) w--;
    }
    return w;
}

bool cam_paths_inside(const cam_paths_t *set, int even_odd, double px, double py)
{
    int w = 0;
    for (int i = 0; i < set->n; i++) w += cam_path_winding(&set->p[i], px, py);
    // The windings of all paths add up, so nested loops of opposite direction cancel under
    // nonzero; even-odd tests the sum's parity, negative sums included.
    return even_odd ? w % 2 != 0 : w != 0;
}

// Distance from the move a-b to one arc when the move neither reaches nor crosses it at an end.
static double cd_move_arc(const cam_seg_t *s, const double a[2], const double b[2], double u)
{
    double ex = b[0] - a[0], ey = b[1] - a[1], ee = ex * ex + ey * ey;
    if (ee == 0) return u;
    double fx = a[0] - s->cx, fy = a[1] - s->cy, ef = ex * fx + ey * fy;
    // Roots of |a + t e - centre| = r; a root within the move that lands on the sweep means the
    // move crosses the arc.
    double disc = (2 * ef) * (2 * ef) - 4 * ee * (fx * fx + fy * fy - s->r * s->r);
    if (disc >= 0) {
        double sq = sqrt(disc), roots[2] = {(-2 * ef - sq) / (2 * ee), (-2 * ef + sq) / (2 * ee)};
        for (double t : roots) {
            if (t < 0 || t > 1) continue;
            double mx = a[0] + t * ex, my = a[1] + t * ey;
            if (cam_on_sweep(s, cam_atan2(my - s->cy, mx - s->cx))) return 0;
        }
    }
    // Otherwise the only inner candidate is the line's nearest point to the centre, counted when
    // it lies outside the circle and on the sweep; u already holds the end distances.
    double t = -ef / ee;
    if (t > 0 && t < 1) {
        double mx = a[0] + t * ex, my = a[1] + t * ey;
        double h = cam_hypot(mx - s->cx, my - s->cy);
        if (h > s->r && cam_on_sweep(s, cam_atan2(my - s->cy, mx - s->cx))) u = fmin(u, h - s->r);
    }
    return u;
}

// Whether the move a-b crosses the straight segment.
static bool cd_lines_cross(const cam_seg_t *s, const double a[2], const double b[2])
{
    double ex = b[0] - a[0], ey = b[1] - a[1], gx = s->x1 - s->x0, gy = s->y1 - s->y0;
    double cross = ex * gy - ey * gx;
    // Parallel moves count as not crossing; an overlap still shows up as a zero end distance.
    if (fabs(cross) <= 1e-18) return false;
    double wx = s->x0 - a[0], wy = s->y0 - a[1];
    double t = (wx * gy - wy * gx) / cross, v = (wx * ey - wy * ex) / cross;
    return t >= 0 && t <= 1 && v >= 0 && v <= 1;
}

double cam_paths_line_dist(const cam_paths_t *set, const double a[2], const double b[2])
{
    double best = INFINITY;
    for (int k = 0; k < set->n && best > 0; k++) {
        const cam_path_t *path = &set->p[k];
        if (path->n < 2) continue;
        int segs = cam_path_segs(path);
        for (int i = 0; i < segs && best > 0; i++) {
            cam_seg_t s;
            cam_path_seg(path, i, &s);
            // For two straight pieces that do not cross, the least distance lies at one of the
            // four ends, which these terms cover; arcs add the inner test. The scan stops once
            // best reaches 0.
            double u = fmin(fmin(cam_seg_dist(&s, b[0], b[1]), cam_seg_dist(&s, a[0], a[1])),
                            fmin(cd_point_line(s.x0, s.y0, a[0], a[1], b[0], b[1]),
                                 cd_point_line(s.x1, s.y1, a[0], a[1], b[0], b[1])));
            if (s.arc) u = cd_move_arc(&s, a, b, u);
            else if (cd_lines_cross(&s, a, b)) u = 0;
            best = fmin(best, u);
        }
    }
    return best;
}
