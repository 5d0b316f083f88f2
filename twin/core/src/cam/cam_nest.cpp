// Nesting: grows each part by half the gap (plus the allowances of thinning and coarsening),
// keeps its distinct quarter turns, and makes up to four greedy bottom-left runs over two part
// orders and two ways of choosing among turns; each copy goes to the lowest, then leftmost vertex
// of its feasible region (the inner-fit rectangle minus the no-fit polygons of the copies placed
// so far). No-fit polygons are cached per pair of part turns for the whole call. All geometry is
// on integers of 0.0001 mm.
#include "cam/cam_nest.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "cam/cam_region.h"
#include "clipper2/clipper.h"
#include "clipper2/clipper.minkowski.h"
#include "foundation/cam_math.h"

namespace {

using Clipper2Lib::FillRule;
using Clipper2Lib::Path64;
using Clipper2Lib::Paths64;
using Clipper2Lib::Point64;

// Millimetres times this give the integer units used by all the geometry, so 12.5 mm becomes
// 125000 and one unit is 0.0001 mm.
constexpr double cn_unit = 10000.0;
// Outlines are thinned only when the part's paths hold more than this many vertices in total.
constexpr int cn_thin_above = 256;
// cn_grow keeps coarsening until the grown outer and its holes hold at most this many points
// together.
constexpr size_t cn_coarse_points = 96;

// Thrown by cn_fail and after a cam_offset failure; cam_nest catches it and leaves err as it is.
struct cn_fail_t {};   // the message is already in the caller's buffer

// One quarter turn of a grown part, in integer units about the part's own origin; the bounding box
// covers the outer only and gives the inner-fit rectangle in cn_run.
struct cn_turn_t {
    Path64 outer;   // empty: not to be tried
    Paths64 holes;
    int64_t minx, miny, maxx, maxy;
};

// area is the area of the ungrown shape; the runs add it up to compare layouts.
struct cn_part_t {
    double area;
    cn_turn_t turns[4];
};

// A copy already placed: part, turn, the offset of its turned outline, and its hole depth from
// cn_host.
struct cn_copy_t {
    int part, turn;
    int64_t x, y;
    int depth;
};

// places follow the order of placing; placed counts copies per part; top is the highest y of any
// placed bounding box, INT64_MIN while nothing is placed.
struct cn_run_t {
    std::vector<cam_nest_place_t> places;
    std::vector<int> placed;
    double area;
    int64_t top;
};

// The state of one cam_nest call: X0..Y1 is the box for reference points from cn_plate, and nfps
// is keyed by placed part, placed turn, moving part, moving turn.
struct cn_work_t {
    const cam_nest_params_t *params;
    double tol;
    int64_t X0, Y0, X1, Y1;
    std::vector<cn_part_t> parts;
    std::map<std::array<int, 4>, Paths64> nfps;
    char *err;
    size_t errn;
};

// Never returns, so whatever a caller owns must be freed before calling it, as cn_prepare does
// with its work paths.
[[noreturn]] void cn_fail(cn_work_t &w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void cn_fail(cn_work_t &w, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(w.err, w.errn, fmt, ap);
    va_end(ap);
    throw cn_fail_t();
}

// x with exactly three decimals (the CAM formats numbers itself).
struct cn_num_t {
    char s[48];
};
// Pads the decimals to three: a result of "2.5" becomes "2.500" and "3" becomes "3.000";
// non-finite values stay as cam_fmt wrote them, and padding stops when the buffer is full.
cn_num_t cn_num3(double x)
{
    cn_num_t n;
    cam_fmt(n.s, sizeof n.s, 3, x);
    if (!std::isfinite(x)) return n;
    char *dot = strchr(n.s, '.');
    // have counts the digits after the dot, 0 when there is no dot.
    size_t len = strlen(n.s), have = dot ? len - (size_t)(dot - n.s) - 1 : 0;
    if (!dot && len + 1 < sizeof n.s) n.s[len++] = '.';
    while (have < 3 && len + 1 < sizeof n.s) n.s[len++] = '0', have++;
    n.s[len] = 0;
    return n;
}

// Distance from p to segment ab, with the projection clamped to the segment; a zero-length segment
// gives the distance to a.
double cn_seg_dist(const double p[2], const double a[2], const double b[2])
{
    double dx = b[0] - a[0], dy = b[1] - a[1], len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    double ex = a[0] + dx * t - p[0], ey = a[1] + dy * t - p[1];
    return std::sqrt(ex * ex + ey * ey);
}

// Marks the point between i and j (both excluded) farthest from chord ij when it lies more than
// tol off, then recurses on both halves; neighbouring indices leave nothing to do.
void cn_dp_mark(const std::vector<std::array<double, 2>> &pts, size_t i, size_t j, double tol, std::vector<char> &keep)
{
    if (j <= i + 1) return;
    size_t far = i;
    double best = -1;
    for (size_t k = i + 1; k < j; k++) {
        double d = cn_seg_dist(pts[k].data(), pts[i].data(), pts[j].data());
        if (d > best) best = d, far = k;
    }
    if (best <= tol) return;
    keep[far] = 1;
    cn_dp_mark(pts, i, far, tol, keep);
    cn_dp_mark(pts, far, j, tol, keep);
}

// Douglas-Peucker on a closed loop: point 0, the point farthest from it, and recursively the
// points farther than tol from the chords between kept points. Indices of the kept points.
std::vector<size_t> cn_thin(const std::vector<std::array<double, 2>> &pts, double tol)
{
    // far is the point with the largest squared distance from point 0. Callers pass more than
    // seven points.
    size_t n = pts.size(), far = 0;
    double best = -1;
    for (size_t k = 1; k < n; k++) {
        double dx = pts[k][0] - pts[0][0], dy = pts[k][1] - pts[0][1], d = dx * dx + dy * dy;
        if (d > best) best = d, far = k;
    }
    std::vector<char> keep(n, 0);
    keep[0] = keep[far] = 1;
    // Point 0 is appended as index n so the second half runs from far round to the start again.
    std::vector<std::array<double, 2>> ring(pts);
    ring.push_back(pts[0]);
    cn_dp_mark(ring, 0, far, tol, keep);
    keep.push_back(0);
    cn_dp_mark(ring, far, n, tol, keep);
    // Indices come out ascending, so the kept points keep the loop's order.
    std::vector<size_t> kept;
    for (size_t k = 0; k < n; k++)
        if (keep[k]) kept.push_back(k);
    return kept;
}

// Step 2.3: long straight paths thinned when the outline has many vertices; the allowance e.
double cn_thin_outline(cam_paths_t *work, double tol)
{
    // With 256 vertices or fewer in all, nothing changes and the allowance is 0.
    int total = 0;
    for (int i = 0; i < work->n; i++) total += work->p[i].n;
    if (total <= cn_thin_above) return 0;
    for (int i = 0; i < work->n; i++) {
        cam_path_t *path = &work->p[i];
        bool arcs = false;
        for (int k = 0; k < path->n; k++) arcs = arcs || std::fabs(path->v[k][2]) >= 1e-12;
        // Only closed paths of more than seven vertices, all with zero bulge (straight edges), are
        // thinned.
        if (!path->closed || path->n <= 7 || arcs) continue;
        std::vector<std::array<double, 2>> pts;
        for (int k = 0; k < path->n; k++) pts.push_back({path->v[k][0], path->v[k][1]});
        std::vector<size_t> kept = cn_thin(pts, tol);
        // Two points or fewer would not make a loop, so that path stays as it was.
        if (kept.size() <= 2) continue;
        for (size_t k = 0; k < kept.size(); k++) {
            path->v[k][0] = pts[kept[k]][0];
            path->v[k][1] = pts[kept[k]][1];
            path->v[k][2] = 0;
        }
        path->n = (int)kept.size();
    }
    // The thinned chords may cut up to tol inside the outline, so tol is returned as the extra
    // growth e for cn_grow; it is returned even when no path qualified.
    return tol;
}

// A grown loop flattened to integers, thinned by c when c > 0; false when memory runs out.
bool cn_flatten(const cam_path_t *path, double tol, double c, Path64 &out)
{
    // Arcs are flattened within tol; the points are rounded to integer units first, so the
    // coarsening tolerance is scaled by cn_unit as well.
    int count = 0;
    double(*pts)[2] = cam_path_points(path, &count, tol);
    if (!pts) return false;
    std::vector<std::array<double, 2>> v;
    for (int k = 0; k < count; k++) v.push_back({(double)cam_round64(pts[k][0] * cn_unit), (double)cam_round64(pts[k][1] * cn_unit)});
    free(pts);
    std::vector<size_t> kept;
    // Only loops above seven points are coarsened, and a result of two points or fewer falls back
    // to every point.
    if (c > 0 && v.size() > 7) kept = cn_thin(v, c * cn_unit);
    if (kept.size() <= 2) {
        kept.clear();
        for (size_t k = 0; k < v.size(); k++) kept.push_back(k);
    }
    out.clear();
    for (size_t k : kept) out.push_back(Point64((int64_t)v[k][0], (int64_t)v[k][1]));
    return true;
}

// k quarter turns counter-clockwise about the origin, using only the low two bits of k: (3, 1)
// with k = 1 becomes (-1, 3).
Point64 cn_turned(const Point64 &p, int k)
{
    switch (k & 3) {
    case 1: return Point64(-p.y, p.x);
    case 2: return Point64(-p.x, -p.y);
    case 3: return Point64(p.y, -p.x);
    default: return Point64(p.x, p.y);
    }
}

Path64 cn_turn_path(const Path64 &path, int k)
{
    Path64 out;
    out.reserve(path.size());
    for (const Point64 &p : path) out.push_back(cn_turned(p, k));
    return out;
}

// Sorted vertices compare outlines as point sets whatever their start vertex; cn_prepare uses this
// to drop a turn equal to an earlier one, as with each turn of a square.
std::vector<std::pair<int64_t, int64_t>> cn_sorted(const Path64 &path)
{
    std::vector<std::pair<int64_t, int64_t>> pts;
    for (const Point64 &p : path) pts.push_back({p.x, p.y});
    std::sort(pts.begin(), pts.end());
    return pts;
}

// Step 2.5: grows and coarsens until 96 points or fewer remain or the allowance reaches 0.32.
void cn_grow(cn_work_t &w, int index, cam_paths_t *work, double e, Path64 &outer, Paths64 &holes)
{
    const cam_nest_params_t *pr = w.params;
    // c is the coarsening tolerance: 0, then tol, then doubling; with tol 0.1 the passes use 0,
    // 0.1, 0.2 and 0.4, the last ending the loop because c reached 0.32.
    for (double c = 0;;) {
        cam_paths_t grown;
        // Half the gap, so two grown parts that touch are a full gap apart, plus tol for
        // flattening, e for thinning and c for coarsening; each pass regrows the ungrown work, so
        // coarsening does not build up.
        if (!cam_offset(work, &grown, w.err, w.errn, pr->gap / 2 + w.tol + e + c)) throw cn_fail_t();
        int outer_at = -1, outers = 0;
        for (int i = 0; i < grown.n; i++)
            if (grown.p[i].closed && grown.p[i].tag < 0) outer_at = i, outers++;
        if (outers != 1) {
            cam_paths_free(&grown);
            cn_fail(w, "part %d: its outline could not be grown by %s mm", index + 1, cn_num3(pr->gap / 2 + w.tol).s);
        }
        holes.clear();
        size_t total = 0;
        bool ok = true;
        for (int i = 0; i < grown.n && ok; i++) {
            // Open paths and loops that are not the outer or its holes are left out.
            if (i != outer_at && !(grown.p[i].closed && grown.p[i].tag == outer_at)) continue;
            Path64 loop;
            try {
                ok = cn_flatten(&grown.p[i], w.tol, c, loop);
            } catch (const std::bad_alloc &) {
                ok = false;
            }
            if (!ok) break;
            if (i == outer_at) {
                outer = std::move(loop);
                total += outer.size();
            } else if (loop.size() > 2) {
                total += loop.size();
                holes.push_back(std::move(loop));
            }
        }
        cam_paths_free(&grown);
        if (!ok) cn_fail(w, "part %d: out of memory", index + 1);
        // total covers the outer and the kept holes.
        if (total <= cn_coarse_points || c >= 0.32) return;
        c = c == 0 ? w.tol : 2 * c;
    }
}

// Step 2: one part checked, grown and given its distinct turns.
void cn_prepare(cn_work_t &w, const cam_nest_part_t *part, int index)
{
    int count = 0;
    // The first piece index is taken as the outer; zero pieces or several end in an error.
    int *pieces = cam_region_pieces(part->shape, &count);
    if (!pieces) cn_fail(w, "out of memory");
    int outer_index = count > 0 ? pieces[0] : -1;
    free(pieces);
    if (count != 1) cn_fail(w, "part %d is %d separate pieces: nest each as a part of its own", index + 1, count);
    cam_paths_t work;
    cam_paths_init(&work);
    bool copied = true;
    // With holes filled only the outer is copied, and tag -1 makes cn_grow see it as an outer
    // without holes.
    if (w.params->holes_filled) {
        cam_path_t *dst = cam_paths_add(&work);
        copied = dst && cam_path_copy(dst, &part->shape->p[outer_index]);
        if (copied) dst->tag = -1;
    } else {
        copied = cam_paths_copy(&work, part->shape);
    }
    if (!copied) {
        cam_paths_free(&work);
        cn_fail(w, "out of memory");
    }
    cn_part_t rec = {};
    Path64 outer;
    Paths64 holes;
    // Frees work when thinning or growing throws, cn_fail_t included, and rethrows.
    try {
        double e = cn_thin_outline(&work, w.tol);
        rec.area = cam_paths_area(part->shape);
        cn_grow(w, index, &work, e, outer, holes);
    } catch (...) {
        cam_paths_free(&work);
        throw;
    }
    cam_paths_free(&work);
    // turns is a bit mask with bit k for k quarter turns, and 0 means bit 0 alone: 5 tries turns 0
    // and 2.
    int turns = part->turns != 0 ? part->turns : 1;
    for (int k = 0; k < 4; k++) {
        cn_turn_t &t = rec.turns[k];
        if (!(turns & (1 << k)) || outer.empty()) continue;
        t.outer = cn_turn_path(outer, k);
        for (const Path64 &h : holes) t.holes.push_back(cn_turn_path(h, k));
        t.minx = t.maxx = t.outer[0].x;
        t.miny = t.maxy = t.outer[0].y;
        for (const Point64 &p : t.outer) {
            t.minx = std::min(t.minx, p.x), t.maxx = std::max(t.maxx, p.x);
            t.miny = std::min(t.miny, p.y), t.maxy = std::max(t.maxy, p.y);
        }
    }
    // A turn whose outer has the same vertex set as an earlier kept turn is cleared; only the
    // outers are compared, though the holes are cleared too.
    for (int k = 1; k < 4; k++) {
        if (rec.turns[k].outer.empty()) continue;
        auto mine = cn_sorted(rec.turns[k].outer);
        for (int j = 0; j < k; j++)
            if (!rec.turns[j].outer.empty() && cn_sorted(rec.turns[j].outer) == mine) {
                rec.turns[k].outer.clear();
                rec.turns[k].holes.clear();
                break;
            }
    }
    w.parts.push_back(std::move(rec));
}

// True when every nonzero cross product of consecutive edges has one sign; collinear triples are
// skipped and either orientation passes.
bool cn_convex(const Path64 &path)
{
    size_t n = path.size();
    int sign = 0;
    for (size_t i = 0; i < n; i++) {
        const Point64 &a = path[i], &b = path[(i + 1) % n], &c = path[(i + 2) % n];
        double cross = (double)(b.x - a.x) * (double)(c.y - b.y) - (double)(b.y - a.y) * (double)(c.x - b.x);
        int s = cross > 0 ? 1 : cross < 0 ? -1 : 0;
        if (s == 0) continue;
        if (sign != 0 && s != sign) return false;
        sign = s;
    }
    return true;
}

// Lowest, then leftmost vertex: where both edge sequences start in cn_convex_nfp.
size_t cn_lowest(const Path64 &path)
{
    size_t best = 0;
    for (size_t i = 1; i < path.size(); i++)
        if (path[i].y < path[best].y || (path[i].y == path[best].y && path[i].x < path[best].x)) best = i;
    return best;
}

// Whether direction a comes before direction b, angles measured from +x in [0, 2 pi).
int cn_angle_cmp(int64_t ax, int64_t ay, int64_t bx, int64_t by)
{
    // Half 0 holds angles in [0, pi), half 1 the rest; in the same half the cross product decides:
    // a = (1, 0) and b = (0, 1) give cross 1, so -1 and a comes first; 0 means the same direction.
    int ha = (ay > 0 || (ay == 0 && ax > 0)) ? 0 : 1, hb = (by > 0 || (by == 0 && bx > 0)) ? 0 : 1;
    if (ha != hb) return ha < hb ? -1 : 1;
    double cross = (double)ax * (double)by - (double)ay * (double)bx;
    return cross > 0 ? -1 : cross < 0 ? 1 : 0;
}

// P + (-M) for convex counter-clockwise loops, by merging their edges in order of direction.
Path64 cn_convex_nfp(const Path64 &p, const Path64 &m)
{
    // q is -M; starting both loops at their lowest vertices makes the first sum the lowest vertex
    // of the result.
    Path64 q;
    for (const Point64 &v : m) q.push_back(Point64(-v.x, -v.y));
    size_t n = p.size(), k = q.size(), i0 = cn_lowest(p), j0 = cn_lowest(q), i = 0, j = 0;
    Path64 out;
    while (i < n || j < k) {
        const Point64 &a = p[(i0 + i) % n], &b = q[(j0 + j) % k];
        out.push_back(Point64(a.x + b.x, a.y + b.y));
        const Point64 &a1 = p[(i0 + i + 1) % n], &b1 = q[(j0 + j + 1) % k];
        // Once one loop is used up only the other advances; equal directions advance both, so
        // parallel edges merge into one.
        int cmp = i == n ? 1 : j == k ? -1 : cn_angle_cmp(a1.x - a.x, a1.y - a.y, b1.x - b.x, b1.y - b.y);
        if (cmp <= 0) i++;
        if (cmp >= 0) j++;
    }
    return out;
}

Path64 cn_moved(const Path64 &path, int64_t dx, int64_t dy)
{
    Path64 out;
    out.reserve(path.size());
    for (const Point64 &p : path) out.push_back(Point64(p.x + dx, p.y + dy));
    return out;
}

// Step 6: where the moving outline's origin makes it overlap the placed outline.
Paths64 cn_nfp(const cn_turn_t &placed, const cn_turn_t &moving)
{
    const Path64 &m = moving.outer;
    if (placed.holes.empty() && cn_convex(placed.outer) && cn_convex(m)) return {cn_convex_nfp(placed.outer, m)};
    Paths64 all = Clipper2Lib::MinkowskiDiff(m, placed.outer, true);
    for (const Path64 &h : placed.holes) {
        Paths64 band = Clipper2Lib::MinkowskiDiff(m, h, true);
        all.insert(all.end(), band.begin(), band.end());
    }
    // The placed loops moved by -m[0] cover origins that put the moving outline's first vertex
    // inside the placed part, with no boundary crossing.
    all.push_back(cn_moved(placed.outer, -m[0].x, -m[0].y));
    for (const Path64 &h : placed.holes) all.push_back(cn_moved(h, -m[0].x, -m[0].y));
    Path64 around;
    // Covers origins that put the placed outer's first vertex inside the moving outline, where the
    // moving part would enclose the placed one.
    for (const Point64 &v : m) around.push_back(Point64(placed.outer[0].x - v.x, placed.outer[0].y - v.y));
    all.push_back(std::move(around));
    return Clipper2Lib::Union(all, FillRule::NonZero);
}

// The polygon is for a placed copy at the origin; callers shift it by the copy's offset.
// References into the std::map stay valid as later entries are added.
const Paths64 &cn_nfp_cached(cn_work_t &w, int pp, int pt, int mp, int mt)
{
    std::array<int, 4> key = {pp, pt, mp, mt};
    auto it = w.nfps.find(key);
    if (it != w.nfps.end()) return it->second;
    return w.nfps.emplace(key, cn_nfp(w.parts[(size_t)pp].turns[pt], w.parts[(size_t)mp].turns[mt])).first->second;
}

// The feasible region of reference points for one turn of the current part, kept across its
// copies; synced lets each copy subtract only the polygons of copies placed since.
struct cn_feasible_t {
    bool started;
    size_t synced;   // copies already subtracted
    Paths64 region;
};

// Step 5.5: the copy whose hole holds the new copy, deepest first; its depth + 1 into *depth.
int cn_host(const cn_work_t &w, const std::vector<cn_copy_t> &copies, const Path64 &outline, int64_t x, int64_t y,
            int *depth)
{
    // For each hole of each copy, the first outline vertex not on the hole's boundary decides
    // inside or outside; the deepest host wins, a later copy on equal depth, and -1 with depth 0
    // means none.
    int host = -1;
    *depth = 0;
    for (size_t c = 0; c < copies.size(); c++) {
        const cn_turn_t &t = w.parts[(size_t)copies[c].part].turns[copies[c].turn];
        bool inside = false;
        for (const Path64 &h : t.holes) {
            Path64 moved = cn_moved(h, copies[c].x, copies[c].y);
            for (const Point64 &v : outline) {
                auto r = Clipper2Lib::PointInPolygon(Point64(v.x + x, v.y + y), moved);
                if (r == Clipper2Lib::PointInPolygonResult::IsOn) continue;
                inside = r == Clipper2Lib::PointInPolygonResult::IsInside;
                break;
            }
            if (inside) break;
        }
        if (inside && copies[c].depth >= *depth) host = (int)c, *depth = copies[c].depth + 1;
    }
    return host;
}

// Step 5: one greedy run for an order and a turn criterion (lowest top when `top` is set).
cn_run_t cn_run(cn_work_t &w, const cam_nest_part_t *parts, const std::vector<int> &order, bool top)
{
    // placed starts at zero for every part.
    cn_run_t run = {{}, std::vector<int>(w.parts.size(), 0), 0, INT64_MIN};
    std::vector<cn_copy_t> copies;
    for (int p : order) {
        const cn_part_t &part = w.parts[(size_t)p];
        // Feasible regions are per part and start again for the next part.
        cn_feasible_t feas[4] = {};
        for (int copy = 0; copy < parts[p].count; copy++) {
            int best_t = -1;
            int64_t best_score = 0, best_x = 0, best_y = 0;
            for (int t = 0; t < 4; t++) {
                const cn_turn_t &turn = part.turns[t];
                if (turn.outer.empty()) continue;
                // The inner-fit rectangle: offsets that keep the turn's box in the plate box; X0 =
                // 0, X1 = 1000, minx = -50 and maxx = 150 allow x offsets 50 to 850.
                int64_t lx = w.X0 - turn.minx, hx = w.X1 - turn.maxx, ly = w.Y0 - turn.miny, hy = w.Y1 - turn.maxy;
                // A turn larger than the plate box in either direction is never tried.
                if (lx > hx || ly > hy) continue;
                cn_feasible_t &f = feas[t];
                if (!f.started) {
                    f.region = {Path64{Point64(lx, ly), Point64(hx, ly), Point64(hx, hy), Point64(lx, hy)}};
                    f.started = true;
                    f.synced = 0;
                }
                if (f.synced < copies.size()) {
                    Paths64 clips;
                    for (size_t c = f.synced; c < copies.size(); c++) {
                        const Paths64 &nfp = cn_nfp_cached(w, copies[c].part, copies[c].turn, p, t);
                        for (const Path64 &q : nfp) clips.push_back(cn_moved(q, copies[c].x, copies[c].y));
                    }
                    f.region = Clipper2Lib::Difference(f.region, clips, FillRule::NonZero);
                    f.synced = copies.size();
                }
                bool any = false;
                int64_t cx = 0, cy = 0;
                // The lowest, then leftmost vertex of the region; an empty region means this turn
                // cannot take the copy.
                for (const Path64 &loop : f.region)
                    for (const Point64 &v : loop)
                        if (!any || v.y < cy || (v.y == cy && v.x < cx)) any = true, cx = v.x, cy = v.y;
                if (!any) continue;
                // The top criterion scores the copy's box top (cy + maxy), the other its reference
                // y; ties go to the smaller x, then to the earlier turn.
                int64_t score = top ? cy + turn.maxy : cy;
                if (best_t < 0 || score < best_score || (score == best_score && cx < best_x))
                    best_t = t, best_score = score, best_x = cx, best_y = cy;
            }
            // When no turn fits, the remaining copies of this part are skipped and the next part
            // in the order is tried.
            if (best_t < 0) break;
            const cn_turn_t &turn = part.turns[best_t];
            int depth = 0;
            // The host is looked up before the copy is added, so a copy never hosts itself, and
            // indices into copies equal indices into places.
            int host = cn_host(w, copies, turn.outer, best_x, best_y, &depth);
            copies.push_back({p, best_t, best_x, best_y, depth});
            run.places.push_back({p, run.placed[(size_t)p], best_t, (double)best_x / cn_unit, (double)best_y / cn_unit, host});
            run.placed[(size_t)p]++;
            run.area += part.area;
            run.top = std::max(run.top, best_y + turn.maxy);
        }
    }
    return run;
}

// The longer side of the first kept turn's bounding box; 0 when no turn is kept.
int64_t cn_longer_side(const cn_part_t &part)
{
    for (const cn_turn_t &t : part.turns)
        if (!t.outer.empty()) return std::max(t.maxx - t.minx, t.maxy - t.miny);
    return 0;
}

// Steps 3 and 4: the orders, the runs, the best run.
cn_run_t cn_best(cn_work_t &w, const cam_nest_part_t *parts)
{
    std::vector<int> a(w.parts.size());
    for (size_t i = 0; i < a.size(); i++) a[i] = (int)i;
    // Largest area first; the stable sort keeps input order among equal areas, and b starts from
    // a, so its ties keep area order.
    std::stable_sort(a.begin(), a.end(), [&](int x, int y) { return w.parts[(size_t)x].area > w.parts[(size_t)y].area; });
    std::vector<int> b(a);
    std::stable_sort(b.begin(), b.end(), [&](int x, int y) {
        return cn_longer_side(w.parts[(size_t)x]) > cn_longer_side(w.parts[(size_t)y]);
    });
    cn_run_t best = cn_run(w, parts, a, false);
    // More area by over 1e-9 wins; on equal area the lower top wins; otherwise the earlier run
    // stays.
    auto consider = [&](cn_run_t run) {
        bool more = run.area > best.area + 1e-9;
        bool tie = std::fabs(run.area - best.area) <= 1e-9 && run.top < best.top;
        if (more || tie) best = std::move(run);
    };
    consider(cn_run(w, parts, a, true));
    // When b equals a the two further runs would repeat the first two.
    if (b != a) {
        consider(cn_run(w, parts, b, false));
        consider(cn_run(w, parts, b, true));
    }
    return best;
}

// Step 1: the box for reference points; false when a corner is out of range or the box is empty.
bool cn_plate(cn_work_t &w)
{
    const cam_nest_params_t *p = w.params;
    // Outlines are grown by half the gap, so their edge may come to margin - gap/2 from the plate
    // edge: margin 10 and gap 4 give an inset of 8.
    double inset = p->margin - p->gap / 2;
    bool ok = cam_round64_ok((p->x0 + inset) * cn_unit, &w.X0) && cam_round64_ok((p->y0 + inset) * cn_unit, &w.Y0) &&
              cam_round64_ok((p->x1 - inset) * cn_unit, &w.X1) && cam_round64_ok((p->y1 - inset) * cn_unit, &w.Y1);
    // Within a quarter of Clipper2's range, positions plus no-fit polygons never overflow.
    const int64_t lim = Clipper2Lib::MAX_COORD / 4;
    // Corners beyond a quarter of MAX_COORD count as out of range.
    for (int64_t v : {w.X0, w.Y0, w.X1, w.Y1}) ok = ok && v >= -lim && v <= lim;
    return ok && w.X0 < w.X1 && w.Y0 < w.Y1;
}

void cn_compute(cn_work_t &w, const cam_nest_part_t *parts, int nparts, cam_nest_t *result)
{
    const cam_nest_params_t *p = w.params;
    if (nparts <= 0 || !parts) cn_fail(w, "nesting wants a part at least");
    if (!cn_plate(w))
        cn_fail(w, "the plate %s x %s mm has no room inside a margin of %s mm", cn_num3(p->x1 - p->x0).s,
                cn_num3(p->y1 - p->y0).s, cn_num3(p->margin).s);
    // Parts are prepared in input order, and the first failure stops the call.
    for (int i = 0; i < nparts; i++) cn_prepare(w, &parts[i], i);
    cn_run_t best = cn_best(w, parts);
    // At least one element is allocated, so a layout with no places still gets a buffer; on
    // bad_alloc cam_nest frees whatever was allocated.
    result->places = (cam_nest_place_t *)realloc(nullptr, sizeof(cam_nest_place_t) * (best.places.empty() ? 1 : best.places.size()));
    result->placed = (int *)realloc(nullptr, sizeof(int) * (size_t)nparts);
    if (!result->places || !result->placed) throw std::bad_alloc();
    // Field by field over zeroed memory, so that equal layouts are equal bytes, padding too.
    memset(result->places, 0, sizeof(cam_nest_place_t) * (best.places.empty() ? 1 : best.places.size()));
    for (size_t i = 0; i < best.places.size(); i++) {
        const cam_nest_place_t &src = best.places[i];
        cam_nest_place_t &dst = result->places[i];
        dst.part = src.part, dst.copy = src.copy, dst.turn = src.turn;
        dst.x = src.x, dst.y = src.y, dst.host = src.host;
    }
    memcpy(result->placed, best.placed.data(), sizeof(int) * (size_t)nparts);
    result->n = (int)best.places.size();
    result->area = best.area;
    // The raw plate in square mm, not the inset box.
    result->plate_area = (p->x1 - p->x0) * (p->y1 - p->y0);
}

}   // namespace

int cam_nest(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, cam_nest_t *result,
             char *err, size_t errn)
{
    // Zeroed first, so cam_nest_free on any failure frees only what cn_compute allocated.
    memset(result, 0, sizeof *result);
    cn_work_t w;
    w.params = params;
    // A tolerance of 0 or less means 0.02 mm.
    w.tol = params->tolerance > 0 ? params->tolerance : 0.02;
    w.err = err;
    w.errn = errn;
    try {
        cn_compute(w, parts, nparts, result);
        return 1;
    } catch (const cn_fail_t &) {
    } catch (const std::bad_alloc &) {
        snprintf(err, errn, "out of memory");
    } catch (...) {
        // Other exceptions, such as those from Clipper2 on coordinates too large.
        snprintf(err, errn, "nesting could not be worked out (coordinates out of range?)");
    }
    cam_nest_free(result);
    return 0;
}

void cam_nest_free(cam_nest_t *result)
{
    free(result->places);
    free(result->placed);
    memset(result, 0, sizeof *result);
}

// Depth of copy i in holes; hosts always come earlier, so the walk ends.
static int cn_depth(const cam_nest_t *result, int i)
{
    int d = 0;
    // Each step follows a host link; the h < i check ends the walk on any link that does not point
    // to an earlier copy.
    for (int h = result->places[i].host; h >= 0 && h < i; i = h, h = result->places[h].host) d++;
    return d;
}

// Deepest first, so copies in holes come before the copies round them; within one depth, in
// placing order. order needs room for result->n entries.
void cam_nest_cut_order(const cam_nest_t *result, int *order)
{
    int deepest = 0, k = 0;
    for (int i = 0; i < result->n; i++) deepest = std::max(deepest, cn_depth(result, i));
    for (int d = deepest; d >= 0 && result->n > 0; d--)
        for (int i = 0; i < result->n; i++)
            if (cn_depth(result, i) == d) order[k++] = i;
}

void cam_nest_matrix(const cam_nest_place_t *place, double m[6])
{
    static const double cn_cos[4] = {1, 0, -1, 0}, cn_sin[4] = {0, 1, 0, -1};
    // The turn is brought into 0..3 even when negative: -1 gives 3.
    int t = ((place->turn % 4) + 4) % 4;
    // Read as x' = m[0]x + m[2]y + m[4] and y' = m[1]x + m[3]y + m[5], turn 1 maps (x, y) to (-y,
    // x) plus the offset, as cn_turned does.
    m[0] = cn_cos[t], m[1] = cn_sin[t], m[2] = -cn_sin[t], m[3] = cn_cos[t], m[4] = place->x, m[5] = place->y;
}
