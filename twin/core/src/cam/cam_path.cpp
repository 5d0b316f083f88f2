// Paths with bulge arcs: the records and their growth, a bulge made into an explicit arc,
// flattening to a chord error, area, length and bounds with arcs included, and reversing,
// rotating and mapping paths so that arcs keep their shape wherever the map allows. Every
// allocation of the kernel goes through realloc.
#include "cam/cam_path.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/cam_math.h"

// These are π/2 and 2π.
static const double cp_half_pi = 1.5707963267948966;
static const double cp_two_pi = 6.283185307179586;

static bool cp_straight(double bulge) { return fabs(bulge) < 1e-12; }

// A tag of −1 means no loop lies around this one.
void cam_path_init(cam_path_t *path)
{
    path->v = nullptr;
    path->n = path->cap = 0;
    path->closed = 0;
    path->tag = -1;
}

// The path is freed and then re-initialised, so it can be reused or freed again.
void cam_path_free(cam_path_t *path)
{
    free(path->v);
    cam_path_init(path);
}

// Capacity doubles from 16; when realloc fails the path is unchanged.
int cam_path_add(cam_path_t *path, double x, double y, double bulge)
{
    if (path->n == path->cap) {
        int cap = path->cap ? path->cap * 2 : 16;
        void *v = realloc(path->v, sizeof(double[3]) * (size_t)cap);
        if (!v) return 0;
        path->v = (double(*)[3])v;
        path->cap = cap;
    }
    double *p = path->v[path->n++];
    p[0] = x, p[1] = y, p[2] = bulge;
    return 1;
}

// Any old storage in dst is not freed. The copy is sized exactly, so cap equals n. On failure dst
// is left empty.
int cam_path_copy(cam_path_t *dst, const cam_path_t *src)
{
    cam_path_init(dst);
    if (src->n > 0) {
        dst->v = (double(*)[3])realloc(nullptr, sizeof(double[3]) * (size_t)src->n);
        if (!dst->v) return 0;
        memcpy(dst->v, src->v, sizeof(double[3]) * (size_t)src->n);
        dst->n = dst->cap = src->n;
    }
    dst->closed = src->closed;
    dst->tag = src->tag;
    return 1;
}

void cam_paths_init(cam_paths_t *set)
{
    set->p = nullptr;
    set->n = set->cap = 0;
}

void cam_paths_free(cam_paths_t *set)
{
    for (int i = 0; i < set->n; i++) cam_path_free(&set->p[i]);
    free(set->p);
    cam_paths_init(set);
}

// The new slot starts initialised. Growth can move p, so earlier returned pointers become invalid.
cam_path_t *cam_paths_add(cam_paths_t *set)
{
    if (set->n == set->cap) {
        int cap = set->cap ? set->cap * 2 : 8;
        void *p = realloc(set->p, sizeof(cam_path_t) * (size_t)cap);
        if (!p) return nullptr;
        set->p = (cam_path_t *)p;
        set->cap = cap;
    }
    cam_path_t *path = &set->p[set->n++];
    cam_path_init(path);
    return path;
}

// Tags are moved by dst's old count so they still index the right loop. For example, dst holding 3
// paths and a copied tag of 0 gives a tag of 3.
int cam_paths_append(cam_paths_t *dst, const cam_paths_t *src)
{
    int base = dst->n, count = src->n;
    for (int i = 0; i < count; i++) {
        cam_path_t *q = cam_paths_add(dst);
        if (!q) return 0;
        if (!cam_path_copy(q, &src->p[i])) {
            dst->n--;   // the empty slot goes again, so the set holds only whole copies
            return 0;
        }
        if (q->tag >= 0) q->tag += base;
    }
    return 1;
}

int cam_paths_copy(cam_paths_t *dst, const cam_paths_t *src)
{
    cam_paths_init(dst);
    return cam_paths_append(dst, src);
}

// The dst path is freed and takes over src's storage, and src is emptied so the storage has one
// owner.
void cam_paths_take(cam_paths_t *dst, cam_paths_t *src)
{
    cam_paths_free(dst);
    *dst = *src;
    cam_paths_init(src);
}

// A closed path has one more segment, the closing one from the last vertex back to the first.
int cam_path_segs(const cam_path_t *path)
{
    if (path->n < 2) return 0;
    return path->closed ? path->n : path->n - 1;
}

// Segment i runs from vertex i to vertex i + 1, wrapping to vertex 0 for the closing segment, and
// uses vertex i's bulge.
void cam_path_seg(const cam_path_t *path, int i, cam_seg_t *seg)
{
    const double *a = path->v[i], *b = path->v[(i + 1) % path->n];
    cam_arc_of(seg, a[0], a[1], b[0], b[1], a[2]);
}

void cam_arc_of(cam_seg_t *seg, double x0, double y0, double x1, double y1, double bulge)
{
    *seg = cam_seg_t{};   // plain stores: this runs per segment in the distance loops
    seg->x0 = x0, seg->y0 = y0, seg->x1 = x1, seg->y1 = y1;
    double dx = x1 - x0, dy = y1 - y0;
    // Arcs with a zero-length chord are kept straight, since they have no centre.
    if (cp_straight(bulge) || dx * dx + dy * dy < 1e-24) return;
    double b = bulge, c = cam_hypot(dx, dy);
    double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    // The centre lies w·c from the chord midpoint along the left normal (−dy, dx)/c. For example,
    // (0, 0) to (2, 0) with bulge 1 gives w = 0, centre (1, 0), r = 1, a0 = π and sweep π, passing
    // counter-clockwise through (1, −1).
    double w = (1 - b * b) / (4 * b);
    seg->arc = 1;
    seg->cx = mx - w * dy;
    seg->cy = my + w * dx;
    seg->r = (1 + b * b) * c / (4 * fabs(b));
    seg->a0 = cam_atan2(y0 - seg->cy, x0 - seg->cx);
    seg->sweep = 4 * cam_atan(b);
}

// This is the inverse of sweep = 4·atan(bulge).
double cam_bulge_of(double sweep) { return cam_tan(sweep / 4); }

double cam_seg_length(const cam_seg_t *seg)
{
    if (seg->arc) return seg->r * fabs(seg->sweep);
    return cam_hypot(seg->x1 - seg->x0, seg->y1 - seg->y0);
}

// The angle is measured from a0 in the sweep's direction and wrapped into [0, 2π), with both ends
// included. For example, with a0 = π and sweep π, θ = 3π/2 gives d = π/2 (on the arc), and θ = 0
// gives d = π (the end).
bool cam_on_sweep(const cam_seg_t *seg, double theta)
{
    double d = seg->sweep >= 0 ? theta - seg->a0 : seg->a0 - theta;
    d = fmod(d, cp_two_pi);
    if (d < 0) d += cp_two_pi;
    return fabs(seg->sweep) + 1e-12 >= d;
}

// Here s is the arc length from the start and is not clamped. An arc turns s/r radians in the
// sweep's direction, and a zero-length straight returns its start.
void cam_seg_at(const cam_seg_t *seg, double out[2], double s)
{
    if (seg->arc) {
        double ang = seg->sweep >= 0 ? seg->a0 + s / seg->r : seg->a0 - s / seg->r, sn, cs;
        cam_sincos(&sn, &cs, ang);
        out[0] = seg->cx + seg->r * cs;
        out[1] = seg->cy + seg->r * sn;
        return;
    }
    double len = cam_hypot(seg->x1 - seg->x0, seg->y1 - seg->y0);
    if (len == 0) {
        out[0] = seg->x0, out[1] = seg->y0;
        return;
    }
    out[0] = seg->x0 + (seg->x1 - seg->x0) * s / len;
    out[1] = seg->y0 + (seg->y1 - seg->y0) * s / len;
}

// Returns the unit direction of travel. For a counter-clockwise arc this is the radius turned
// +90°, and a zero-length straight gives +X.
void cam_seg_tangent(const cam_seg_t *seg, int at_end, double dir[2])
{
    if (seg->arc) {
        double sn, cs;
        cam_sincos(&sn, &cs, at_end ? seg->a0 + seg->sweep : seg->a0);
        if (seg->sweep > 0) dir[0] = -sn, dir[1] = cs;
        else dir[0] = sn, dir[1] = -cs;
        return;
    }
    double dx = seg->x1 - seg->x0, dy = seg->y1 - seg->y0, len = cam_hypot(dx, dy);
    if (len == 0) dir[0] = 1, dir[1] = 0;
    else dir[0] = dx / len, dir[1] = dy / len;
}

// Returns the signed angle from a's end tangent to b's start tangent, positive to the left. Past
// the threshold, only the sign is recomputed, from points along each segment.
double cam_turn(const cam_seg_t *a, const cam_seg_t *b)
{
    double ta[2], tb[2];
    cam_seg_tangent(a, 1, ta);
    cam_seg_tangent(b, 0, tb);
    double t = cam_atan2(ta[0] * tb[1] - tb[0] * ta[1], ta[0] * tb[0] + ta[1] * tb[1]);
    if (fabs(t) <= 2.9845130209103035) return t;
    // A near reversal: which side b leaves to, from points a little way along each segment.
    double la = cam_seg_length(a), lb = cam_seg_length(b);
    // The offset u is a quarter of the shorter segment, at most 0.01 mm. The cross product of (end
    // − p) and (q − end) gives the side b leaves to.
    double u = fmin(0.25 * fmin(la, lb), 0.01), p[2], q[2];
    cam_seg_at(a, p, la - u);
    cam_seg_at(b, q, u);
    double ex = a->x1, ey = a->y1;
    return (ex - p[0]) * (q[1] - ey) - (ey - p[1]) * (q[0] - ex) >= 0 ? fabs(t) : -fabs(t);
}

// A chord spanning angle θ strays r·(1 − cos(θ/2)) from the arc, so the step is 2·acos(1 − tol/r),
// capped at π/2. For example, r = 10, tol = 0.01 and sweep π give a step of about 0.0894 and 36
// steps. NaN gives 1 step, and counts are capped at 100000.
int cam_arc_steps(double r, double sweep, double tol)
{
    if (r <= 0 || sweep == 0) return 1;
    double step = tol < r ? 2 * cam_acos(1 - tol / r) : cp_half_pi;
    if (step > cp_half_pi) step = cp_half_pi;
    double v = fabs(sweep) / step - 1e-9;
    if (v != v || v <= 1) return 1;
    if (v >= 100000) return 100000;
    int k = (int)v;
    return k < v ? k + 1 : k;
}

// Writes the k − 1 inner points and then the end, never the start. Appending segments after one
// start point thus lists each vertex once. The count k is clamped to m.
int cam_seg_points(const cam_seg_t *seg, double (*pts)[2], int m, double tol)
{
    if (m <= 0) return 0;
    int k = 1;
    if (seg->arc) {
        k = cam_arc_steps(seg->r, seg->sweep, tol);
        if (k > m) k = m;
        for (int i = 1; i < k; i++) {
            double sn, cs;
            cam_sincos(&sn, &cs, seg->a0 + i * seg->sweep / k);
            pts[i - 1][0] = seg->cx + seg->r * cs;
            pts[i - 1][1] = seg->cy + seg->r * sn;
        }
    }
    pts[k - 1][0] = seg->x1;
    pts[k - 1][1] = seg->y1;
    return k;
}

// The buffer starts with the first vertex and doubles until each segment's points fit. For closed
// paths the final point equals the first, so it is dropped.
double (*cam_path_points(const cam_path_t *path, int *count, double tol))[2]
{
    *count = 0;
    int cap = path->n + 16, n = 0;
    double(*pts)[2] = (double(*)[2])realloc(nullptr, sizeof(double[2]) * (size_t)cap);
    if (!pts) return nullptr;
    if (path->n > 0) {
        pts[0][0] = path->v[0][0], pts[0][1] = path->v[0][1];
        n = 1;
    }
    int segs = cam_path_segs(path);
    for (int i = 0; i < segs; i++) {
        cam_seg_t seg;
        cam_path_seg(path, i, &seg);
        int need = seg.arc ? cam_arc_steps(seg.r, seg.sweep, tol) : 1;
        if (n + need > cap) {
            while (n + need > cap) cap *= 2;
            void *grown = realloc(pts, sizeof(double[2]) * (size_t)cap);
            if (!grown) {
                free(pts);
                return nullptr;
            }
            pts = (double(*)[2])grown;
        }
        n += cam_seg_points(&seg, pts + n, need, tol);
    }
    if (path->closed && n > 1) n--;   // the last point repeats the first
    *count = n;
    return pts;
}

// The shoelace sum over the chords is combined with each arc's circular segment, r²/2·(sweep − sin
// sweep), signed by the sweep. For example, a closed path (0, 0) with bulge 1 and (2, 0) with
// bulge 0 gives π/2. Open paths give 0.
double cam_path_area(const cam_path_t *path)
{
    if (!path->closed || path->n < 2) return 0;
    double area = 0;
    for (int i = 0; i < path->n; i++) {
        const double *a = path->v[i], *b = path->v[(i + 1) % path->n];
        area += (a[0] * b[1] - b[0] * a[1]) / 2;
        if (cp_straight(a[2])) continue;
        cam_seg_t seg;
        cam_path_seg(path, i, &seg);
        if (seg.arc) area += seg.r * seg.r / 2 * (seg.sweep - cam_sin(seg.sweep));
    }
    return area;
}

double cam_paths_area(const cam_paths_t *set)
{
    double area = 0;
    for (int i = 0; i < set->n; i++) area += cam_path_area(&set->p[i]);
    return area;
}

double cam_path_length(const cam_path_t *path)
{
    double len = 0;
    int segs = cam_path_segs(path);
    for (int i = 0; i < segs; i++) {
        cam_seg_t seg;
        cam_path_seg(path, i, &seg);
        len += cam_seg_length(&seg);
    }
    return len;
}

double cam_paths_length(const cam_paths_t *set)
{
    double len = 0;
    for (int i = 0; i < set->n; i++) len += cam_path_length(&set->p[i]);
    return len;
}

static void cp_grow(cam_box_t *box, double x, double y)
{
    box->xmin = fmin(box->xmin, x), box->ymin = fmin(box->ymin, y);
    box->xmax = fmax(box->xmax, x), box->ymax = fmax(box->ymax, y);
}

// The box is grown, not reset, with the vertices and each axis extreme that an arc's sweep passes.
void cam_path_bbox(const cam_path_t *path, cam_box_t *box)
{
    for (int i = 0; i < path->n; i++) cp_grow(box, path->v[i][0], path->v[i][1]);
    static const double dirs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    int segs = cam_path_segs(path);
    for (int i = 0; i < segs; i++) {
        if (cp_straight(path->v[i][2])) continue;
        cam_seg_t seg;
        cam_path_seg(path, i, &seg);
        if (!seg.arc) continue;
        for (int k = 0; k < 4; k++)
            if (cam_on_sweep(&seg, k * cp_half_pi))
                cp_grow(box, seg.cx + seg.r * dirs[k][0], seg.cy + seg.r * dirs[k][1]);
    }
}

void cam_paths_bbox(const cam_paths_t *set, cam_box_t *box)
{
    // The box starts empty.
    box->xmin = box->ymin = INFINITY;
    box->xmax = box->ymax = -INFINITY;
    for (int i = 0; i < set->n; i++) cam_path_bbox(&set->p[i], box);
}

int cam_paths_count(const cam_paths_t *set, int closed)
{
    int count = 0;
    // Counts paths whose flag equals closed exactly.
    for (int i = 0; i < set->n; i++) count += set->p[i].closed == closed;
    return count;
}

// Reversed segment i is old segment n − 2 − i run backwards, so its bulge is negated. The closing
// bulge stays on the last vertex, negated, and an open path's last bulge becomes 0. Bulges are
// copied first because the writes would overwrite values still to be read. If allocation fails,
// the path is unchanged.
void cam_path_reverse(cam_path_t *path)
{
    int n = path->n;
    if (n < 2) return;
    double *bulge = (double *)realloc(nullptr, sizeof(double) * (size_t)n);
    if (!bulge) return;
    for (int i = 0; i < n; i++) bulge[i] = path->v[i][2];
    for (int i = 0, j = n - 1; i < j; i++, j--) {
        for (int c = 0; c < 2; c++) {
            double t = path->v[i][c];
            path->v[i][c] = path->v[j][c];
            path->v[j][c] = t;
        }
    }
    for (int i = 0; i < n - 1; i++) path->v[i][2] = -bulge[n - 2 - i];
    path->v[n - 1][2] = path->closed ? -bulge[n - 1] : 0;
    free(bulge);
}

// Vertex k becomes the first. Each vertex keeps its own bulge, so the arcs are unchanged.
void cam_path_rotate(cam_path_t *path, int k)
{
    int n = path->n;
    if (!path->closed || k <= 0 || k >= n) return;
    double(*old)[3] = (double(*)[3])realloc(nullptr, sizeof(double[3]) * (size_t)n);
    if (!old) return;
    memcpy(old, path->v, sizeof(double[3]) * (size_t)n);
    for (int i = 0; i < n; i++) memcpy(path->v[i], old[(k + i) % n], sizeof(double[3]));
    free(old);
}

// Replaces the vertices by the path flattened to tol; 0 when out of memory.
static int cp_flatten(cam_path_t *path, double tol)
{
    // Bulges become 0 and the closed flag is kept; closure still holds because cam_path_points
    // dropped the repeated point. At least one slot is allocated.
    int count = 0;
    double(*pts)[2] = cam_path_points(path, &count, tol);
    if (!pts) return 0;
    double(*v)[3] = (double(*)[3])realloc(nullptr, sizeof(double[3]) * (size_t)(count > 0 ? count : 1));
    if (!v) {
        free(pts);
        return 0;
    }
    for (int i = 0; i < count; i++) v[i][0] = pts[i][0], v[i][1] = pts[i][1], v[i][2] = 0;
    free(pts);
    free(path->v);
    path->v = v;
    path->n = count;
    path->cap = count > 0 ? count : 1;
    return 1;
}

int cam_path_transform(cam_path_t *path, const double m[6], double tol)
{
    double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
    // Coefficients are compared with a tolerance scaled by the matrix's size.
    double t = (fabs(a) + fabs(b) + fabs(c) + fabs(d)) * 1e-12;
    // In the similar case (a = d, b = −c), a rotation with uniform scale keeps arcs as arcs. In
    // the mirrored case (a = −d, b = c), orientation flips, so bulges are negated.
    bool similar = fabs(a - d) <= t && fabs(b + c) <= t;
    bool mirrored = !similar && fabs(a + d) <= t && fabs(b - c) <= t;
    if (mirrored) {
        for (int i = 0; i < path->n; i++) path->v[i][2] = -path->v[i][2];
    } else if (!similar) {
        bool arcs = false;
        for (int i = 0; i < path->n; i++) arcs = arcs || !cp_straight(path->v[i][2]);
        double scale = sqrt(a * a + b * b + c * c + d * d);
        // Flattening to tol divided by the Frobenius norm, which is at least the map's largest
        // stretch, keeps the mapped error within tol.
        if (arcs && !cp_flatten(path, scale > 0 ? tol / scale : tol)) return 0;
    }
    for (int i = 0; i < path->n; i++) {
        double x = path->v[i][0], y = path->v[i][1];
        path->v[i][0] = a * x + c * y + e;
        path->v[i][1] = b * x + d * y + f;
    }
    return 1;
}

int cam_paths_transform(cam_paths_t *set, const double m[6], double tol)
{
    // Stops at the first failure; paths before it are already transformed.
    for (int i = 0; i < set->n; i++)
        if (!cam_path_transform(&set->p[i], m, tol)) return 0;
    return 1;
}
