// Regions: bulge paths go into Clipper2 as finely sampled integer points tagged with the circle
// they lie on, the tags follow the boolean operation through the Z callback, and the polygon tree
// comes back as exact bulge arcs, oriented, started at a fixed vertex, ordered, and with every
// hole tied to the loop around it.
#include "cam/cam_region.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "cam/cam_region_work.h"
#include "foundation/cam_math.h"

using Clipper2Lib::Clipper64;
using Clipper2Lib::Path64;
using Clipper2Lib::Paths64;
using Clipper2Lib::Point64;
using Clipper2Lib::PolyPath64;
using Clipper2Lib::PolyTree64;

// Integer units per millimetre: cam_rg_unit multiplies by it and edge_on and cr_poly_t divide by
// it, so 1.25 mm becomes 12500 units.
static const double cr_scale = 10000.0;
static const double cr_flat = 0.0005;           // sagitta of the sampled arcs, mm
static const double cr_near = 0.0007999999999999999;   // flattening tolerance + 0.0003 mm
// cr_emit treats a loop lying wholly on one circle as the full circle when its turn about the
// centre exceeds this.
static const double cr_whole = 5.969026041820607;       // 0.95 of a full turn
// cr_add_arc splits any run of chords that turns further than this into smaller bulges.
static const double cr_split = 4.71238898038469;        // 1.5 pi

// Circles are matched on centre and radius rounded to 1e-7 mm, so the same circle met in either
// operand, or twice in one, gets one index k; its sample points carry the tag k + 1.
int cam_rg_tags_t::curve(double cx, double cy, double r)
{
    std::array<int64_t, 3> key = {cam_round64(cx * 1e7), cam_round64(cy * 1e7), cam_round64(r * 1e7)};
    auto it = keys.find(key);
    if (it != keys.end()) return it->second;
    int k = (int)curves.size();
    curves.push_back({cx, cy, r});
    keys.emplace(key, k);
    return k;
}

// Junctions are never merged, so each vertex between two arcs gets its own entry; junction j is
// tagged -(j + 1).
int64_t cam_rg_tags_t::junction(int ending, int starting)
{
    junctions.push_back({ending, starting});
    return -(int64_t)junctions.size();
}

// Three cases lead to a curve: both ends carry the same curve tag; one end is on curve c and the
// other is a junction where c ends or starts; or both ends are junctions that share a curve. Tags
// out of range, including the ordinary tag 0, give -1.
int cam_rg_tags_t::edge_curve(int64_t s, int64_t e) const
{
    int64_t nc = (int64_t)curves.size(), nj = (int64_t)junctions.size();
    // For example s = e = 3 means both ends lie on curve 2.
    if (s > 0 && s <= nc && s == e) return (int)(s - 1);
    for (int pass = 0; pass < 2; pass++) {
        int64_t c = pass ? e : s, j = pass ? s : e;
        if (c > 0 && c <= nc && j < 0 && -j <= nj) {
            const std::array<int, 2> &jt = junctions[(size_t)(-j - 1)];
            if (jt[0] == c - 1 || jt[1] == c - 1) return (int)(c - 1);
        }
    }
    // The curve starting at s's junction and ending at e's is walked forwards; the one starting at
    // e's and ending at s's is walked backwards.
    if (s < 0 && -s <= nj && e < 0 && -e <= nj) {
        const std::array<int, 2> &js = junctions[(size_t)(-s - 1)], &je = junctions[(size_t)(-e - 1)];
        if (js[1] == je[0]) return js[1];
        if (je[1] == js[0]) return je[1];
    }
    return -1;
}

// Whether the edge (x0, y0)-(x1, y1) can be a chord of the sampled circle c: both ends near it
// and no longer than a sample chord. Tags alone would also put on the curve a long straight edge
// between two points where a line crosses the circle.
static bool cr_chord_fits(const cam_rg_curve_t &c, double x0, double y0, double x1, double y1)
{
    double r = c.r;
    // The chord whose sagitta is cr_flat is about 2·sqrt(2·r·cr_flat): for r = 10 mm that is 0.2
    // mm. A circle no larger than the sagitta uses its diameter.
    double l = r > cr_flat ? 2 * sqrt(2 * r * cr_flat) : 2 * r;
    if (fabs(cam_hypot(x0 - c.cx, y0 - c.cy) - r) > cr_near || fabs(cam_hypot(x1 - c.cx, y1 - c.cy) - r) > cr_near)
        return false;
    // With r = 10 mm an edge up to 0.2203 mm long passes; the margin allows for both ends being
    // rounded to the integer plane.
    return cam_hypot(x1 - x0, y1 - y0) <= 1.1 * l + 0.0003;
}

int cam_rg_tags_t::edge_on(const Point64 &s, const Point64 &e) const
{
    int k = edge_curve(s.z, e.z);
    if (k < 0) return -1;
    const cam_rg_curve_t &c = curves[(size_t)k];
    return cr_chord_fits(c, (double)s.x / cr_scale, (double)s.y / cr_scale, (double)e.x / cr_scale,
                         (double)e.y / cr_scale) ? k : -1;
}

// Throws cam_rg_range_t when the product cannot be rounded to 64 bits or lies outside Clipper2's
// coordinate range; cam_rg_run reports it as the range message.
int64_t cam_rg_unit(double mm)
{
    int64_t v;
    if (!cam_round64_ok(mm * cr_scale, &v) || v > Clipper2Lib::MAX_COORD || v < Clipper2Lib::MIN_COORD)
        throw cam_rg_range_t{};
    return v;
}

// A nonzero tag already on the point is kept over the new one, so a junction or curve tag is not
// lost when two points round to the same integer position.
void cam_rg_push(Path64 &poly, int64_t x, int64_t y, int64_t tag)
{
    if (!poly.empty() && poly.back().x == x && poly.back().y == y) {
        if (poly.back().z == 0) poly.back().z = tag;
        return;
    }
    poly.emplace_back(x, y, tag);
}

// Clipper2 polygons close by themselves, so copies of the first point at the end are dropped;
// under three points there is no area.
void cam_rg_close(Paths64 &dst, Path64 &poly)
{
    while (poly.size() > 1 && poly.back().x == poly[0].x && poly.back().y == poly[0].y) poly.pop_back();
    if (poly.size() >= 3) dst.push_back(std::move(poly));
}

void cam_rg_put_path(cam_rg_tags_t &tags, const cam_path_t *path, Paths64 &dst)
{
    // Vertex i starts segment i. Arcs with a radius of 1e-6 mm or less are kept as straight edges.
    if (!path->closed || path->n < 2) return;
    int n = cam_path_segs(path);
    std::vector<cam_seg_t> segs((size_t)n);
    std::vector<int> curve((size_t)n, -1);
    for (int i = 0; i < n; i++) {
        cam_path_seg(path, i, &segs[(size_t)i]);
        const cam_seg_t &s = segs[(size_t)i];
        if (s.arc && s.r > 1e-6) curve[(size_t)i] = tags.curve(s.cx, s.cy, s.r);
    }
    Path64 poly;
    for (int i = 0; i < n; i++) {
        // The index wraps, so vertex 0's earlier segment is the closing one. A vertex between a
        // line and an arc gets tag 0, and cr_label later gives its edge to the arc.
        int before = curve[(size_t)((i + n - 1) % n)], after = curve[(size_t)i];
        int64_t tag = before >= 0 && after >= 0 ? tags.junction(before, after) : 0;
        cam_rg_push(poly, cam_rg_unit(path->v[i][0]), cam_rg_unit(path->v[i][1]), tag);
        if (after < 0) continue;
        const cam_seg_t &s = segs[(size_t)i];
        // Only the interior samples 1..steps-1 are pushed here; the arc's end is the next vertex,
        // pushed on the next pass with its own tag.
        int steps = cam_arc_steps(s.r, s.sweep, cr_flat);
        for (int l = 1; l < steps; l++) {
            double sn, cs;
            cam_sincos(&sn, &cs, s.a0 + l * s.sweep / steps);
            cam_rg_push(poly, cam_rg_unit(s.cx + s.r * cs), cam_rg_unit(s.cy + s.r * sn), after + 1);
        }
    }
    cam_rg_close(dst, poly);
}

// Each intersection point Clipper2 makes is tagged with the curve of the first edge if it is a
// chord of one, else the second's, else 0. The tags are captured by reference, so they must
// outlive Execute and the rebuild.
void cam_rg_callback(Clipper64 &c, const cam_rg_tags_t &tags)
{
    c.SetZCallback([&tags](const Point64 &s1, const Point64 &e1, const Point64 &s2, const Point64 &e2, Point64 &pt) {
        int k = tags.edge_on(s1, e1);
        if (k < 0) k = tags.edge_on(s2, e2);
        pt.z = k + 1;
    });
}

void cam_rg_clean(cam_path_t *path, double tol)
{
    // For paths over 256 vertices, the trial allocation of n doubles turns a memory shortage into
    // bad_alloc instead of a path left uncleaned.
    if (path->n > 256) {
        void *room = realloc(nullptr, sizeof(double) * (size_t)path->n);
        if (!room) throw std::bad_alloc();
        free(room);
    }
    cam_path_clean(path, tol);
}

// ---- Rebuilding ----

struct cr_loop_t {
    // parent indexes the enclosing loop in cr_loops_t::loops, -1 for none; y and x are the start
    // vertex after rotation and area is signed, together the sort keys.
    cam_path_t path;
    int parent;
    double y, x, area;
};

// Owns the loops made so far, so a failure frees them.
struct cr_loops_t {
    std::vector<cr_loop_t> loops;
    ~cr_loops_t()
    {
        // cam_rg_rebuild re-initialises each path it hands to the result, so only loops not yet
        // handed over are freed here.
        for (cr_loop_t &l : loops) cam_path_free(&l.path);
    }
};

// Indices are taken modulo m, so point i + 1 after the last point is the first; coordinates come
// back in millimetres.
struct cr_poly_t {
    const Path64 *pts;
    const cam_rg_tags_t *tags;
    size_t m;
    double x(size_t i) const { return (double)(*pts)[i % m].x / cr_scale; }
    double y(size_t i) const { return (double)(*pts)[i % m].y / cr_scale; }
};

// Reverses the vertex rows from..to-1 in place (cam_path_reverse and cam_path_rotate would need
// memory, and leave the path as it was without it).
static void cr_flip(cam_path_t *path, int from, int to)
{
    // All three columns move, so each bulge stays with its vertex.
    for (int i = from, j = to - 1; i < j; i++, j--)
        for (int c = 0; c < 3; c++) std::swap(path->v[i][c], path->v[j][c]);
}

// After the flip each bulge sits one row early and has the wrong sense, so it moves down one row
// and is negated. With bulges b0, b1, b2 the flip gives b2, b1, b0 and the result is -b1, -b0,
// -b2.
static void cr_reverse(cam_path_t *path)
{
    int n = path->n;
    cr_flip(path, 0, n);
    double first = path->v[0][2];   // each segment now starts where it ended
    for (int i = 0; i < n - 1; i++) path->v[i][2] = -path->v[i + 1][2];
    path->v[n - 1][2] = -first;
}

// Three reversals make vertex k the first while keeping every segment and bulge: for n = 5, k = 2
// the order 0 1 2 3 4 becomes 1 0 4 3 2, then 2 3 4 0 1.
static void cr_rotate(cam_path_t *path, int k)
{
    cr_flip(path, 0, k);
    cr_flip(path, k, path->n);
    cr_flip(path, 0, path->n);
}

static void cr_add(cam_path_t *path, double x, double y, double bulge)
{
    // A failed append becomes bad_alloc, which cam_rg_run reports as out of memory.
    if (!cam_path_add(path, x, y, bulge)) throw std::bad_alloc();
}

// Angle from point i to point i + 1 seen from the curve's centre.
static double cr_turn_about(const cr_poly_t &p, const cam_rg_curve_t &c, size_t i)
{
    double ax = p.x(i) - c.cx, ay = p.y(i) - c.cy, bx = p.x(i + 1) - c.cx, by = p.y(i + 1) - c.cy;
    // Atan2 of cross and dot gives the signed angle between the two radii, positive
    // counter-clockwise.
    return cam_atan2(ax * by - ay * bx, ax * bx + ay * by);
}

// Adds the first vertex of `count` chords on curve k with the bulge of their total sweep; the
// arc's end is whatever vertex is added next. partial[j] is the turn over the first j chords.
static void cr_add_arc(cam_path_t *path, const cr_poly_t &p, size_t start, size_t count, int k)
{
    const cam_rg_curve_t &c = p.tags->curves[(size_t)k];
    std::vector<double> partial(count + 1, 0.0);
    for (size_t j = 0; j < count; j++) partial[j + 1] = partial[j] + cr_turn_about(p, c, start + j);
    double sweep = partial[count];
    // A run that turns almost nothing becomes a straight segment.
    if (fabs(sweep) < 1e-9) {
        cr_add(path, p.x(start), p.y(start), 0);
    } else if (fabs(sweep) <= cr_split || count == 1) {
        cr_add(path, p.x(start), p.y(start), cam_bulge_of(sweep));
    } else {
        // The split falls at the chord boundary nearest half the sweep, and each half has at least
        // one chord: a 5 rad run of ten 0.5 rad chords splits after five.
        size_t best = 1;
        for (size_t j = 2; j < count; j++)
            if (fabs(partial[j] - sweep / 2) < fabs(partial[best] - sweep / 2)) best = j;
        cr_add_arc(path, p, start, best, k);
        cr_add_arc(path, p, start + best, count - best, k);
    }
}

// Gives an unlabelled chord to a neighbour's curve when it lies on that circle.
static bool cr_fits(const cr_poly_t &p, const cam_rg_curve_t &c, size_t i)
{
    return cr_chord_fits(c, p.x(i), p.y(i), p.x(i + 1), p.y(i + 1));
}

// The first pass labels edges from their end tags. The sweeps then give each unlabelled edge a
// neighbour's curve when it fits as a chord, such as an edge leaving a tag-0 vertex onto an arc; a
// second sweep reaches edges whose neighbour was labelled later in the first.
static void cr_label(const cr_poly_t &p, std::vector<int> &label)
{
    size_t m = p.m;
    for (size_t i = 0; i < m; i++) label[i] = p.tags->edge_on((*p.pts)[i], (*p.pts)[(i + 1) % m]);
    for (int sweep = 0; sweep < 2; sweep++) {
        for (size_t i = 0; i < m; i++) {
            if (label[i] >= 0) continue;
            int prev = label[(i + m - 1) % m], next = label[(i + 1) % m];
            if (prev >= 0 && cr_fits(p, p.tags->curves[(size_t)prev], i))
                label[i] = prev;
            else if (next >= 0 && cr_fits(p, p.tags->curves[(size_t)next], i))
                label[i] = next;
        }
    }
}

static void cr_emit(const cr_poly_t &p, const std::vector<int> &label, cam_path_t *path)
{
    // Starting where the label changes keeps a run of one curve from being split across the wrap.
    size_t m = p.m, start = m;
    for (size_t i = 0; i < m && start == m; i++)
        if (label[i] != label[(i + m - 1) % m]) start = i;
    if (start == m && label[0] < 0) {
        for (size_t i = 0; i < m; i++) cr_add(path, p.x(i), p.y(i), 0);
    } else if (start == m) {
        const cam_rg_curve_t &c = p.tags->curves[(size_t)label[0]];
        double sum = 0;
        for (size_t i = 0; i < m; i++) sum += cr_turn_about(p, c, i);
        // A full circle becomes two half-circle bulges of ±1 from its lowest to its highest point,
        // the sign following the direction of travel.
        if (fabs(sum) > cr_whole) {
            double b = sum > 0 ? 1 : -1;
            cr_add(path, c.cx, c.cy - c.r, b);
            cr_add(path, c.cx, c.cy + c.r, b);
        } else {
            cr_add_arc(path, p, 0, m, label[0]);
        }
    } else {
        for (size_t i = start; i < start + m;) {
            int k = label[i % m];
            if (k < 0) {
                cr_add(path, p.x(i), p.y(i), 0);
                i++;
                continue;
            }
            size_t run = 1;
            while (i + run < start + m && label[(i + run) % m] == k) run++;
            cr_add_arc(path, p, i, run, k);
            i += run;
        }
    }
}

// Depth counts from 1 at the top level; odd depths become outer loops and even depths holes. A
// dropped node passes its parent to its children, so they hang from the nearest loop kept.
static void cr_collect(const PolyPath64 &node, unsigned depth, int parent, const cam_rg_tags_t &tags,
                       cr_loops_t &out)
{
    const Path64 &pts = node.Polygon();
    int mine = parent;
    if (pts.size() >= 3) {
        cr_poly_t p = {&pts, &tags, pts.size()};
        std::vector<int> label(p.m);
        cr_label(p, label);
        cam_path_t path;
        cam_path_init(&path);
        path.closed = 1;
        try {
            cr_emit(p, label, &path);
        } catch (...) {
            cam_path_free(&path);
            throw;
        }
        cam_rg_clean(&path, 0.0002);
        double area = cam_path_area(&path);
        if (path.n < 2 || fabs(area) < 0.0001) {
            cam_path_free(&path);
        } else {
            // Outer loops are made counter-clockwise (positive area) and holes clockwise: a
            // depth-2 loop of area +3 is reversed to area -3.
            if ((depth % 2 == 1) != (area > 0)) {
                cr_reverse(&path);
                area = -area;
            }
            int low = 0;
            for (int i = 1; i < path.n; i++)
                if (path.v[i][1] < path.v[low][1] || (path.v[i][1] == path.v[low][1] && path.v[i][0] < path.v[low][0]))
                    low = i;
            cr_rotate(&path, low);
            try {
                // The path record passes to the loops here; if push_back throws, the local copy is
                // freed instead.
                out.loops.push_back({path, parent, path.v[0][1], path.v[0][0], area});
            } catch (...) {
                cam_path_free(&path);
                throw;
            }
            mine = (int)out.loops.size() - 1;
        }
    }
    for (const auto &child : node) cr_collect(*child, depth + 1, mine, tags, out);
}

// Loops are sorted by start y, then x, then signed area, ties keeping tree order; pos maps a
// loop's index to its sorted place, which turns each parent index into the result's tag.
void cam_rg_rebuild(const PolyTree64 &tree, const cam_rg_tags_t &tags, cam_paths_t *out)
{
    cr_loops_t made;
    for (const auto &child : tree) cr_collect(*child, 1, -1, tags, made);
    size_t n = made.loops.size();
    std::vector<int> order(n), pos(n);
    for (size_t i = 0; i < n; i++) order[i] = (int)i;
    std::stable_sort(order.begin(), order.end(), [&made](int a, int b) {
        const cr_loop_t &la = made.loops[(size_t)a], &lb = made.loops[(size_t)b];
        if (la.y != lb.y) return la.y < lb.y;
        if (la.x != lb.x) return la.x < lb.x;
        return la.area < lb.area;
    });
    for (size_t i = 0; i < n; i++) pos[(size_t)order[i]] = (int)i;
    cam_paths_t set;
    cam_paths_init(&set);
    for (size_t i = 0; i < n; i++) {
        cam_path_t *dst = cam_paths_add(&set);
        // Paths already moved into set are freed with it; those still in made are freed by its
        // destructor.
        if (!dst) {
            cam_paths_free(&set);
            throw std::bad_alloc();
        }
        cr_loop_t &l = made.loops[(size_t)order[i]];
        *dst = l.path;
        dst->tag = l.parent < 0 ? -1 : pos[(size_t)l.parent];
        // The source is re-initialised so cr_loops_t does not free the path now owned by set.
        cam_path_init(&l.path);
    }
    cam_paths_take(out, &set);
}

// ---- Operations ----

static Clipper2Lib::FillRule cr_rule(int rule)
{
    return rule == 0 ? Clipper2Lib::FillRule::EvenOdd : Clipper2Lib::FillRule::NonZero;
}

static Clipper2Lib::ClipType cr_op(int op)
{
    switch (op) {
    case 0: return Clipper2Lib::ClipType::Union;
    case 1: return Clipper2Lib::ClipType::Intersection;
    case 2: return Clipper2Lib::ClipType::Difference;
    default: return Clipper2Lib::ClipType::Xor;
    }
}

static void cr_put_all(cam_rg_tags_t &tags, const cam_paths_t *set, Paths64 &dst)
{
    // A null set adds nothing. One tag table serves both operands, so a circle common to both gets
    // one index.
    for (int i = 0; set && i < set->n; i++) cam_rg_put_path(tags, &set->p[i], dst);
}

// One side alone under its own rule, as flat oriented polygons.
static Paths64 cr_normalised(const cam_rg_tags_t &tags, const Paths64 &side, int rule)
{
    Clipper64 c;
    cam_rg_callback(c, tags);
    c.AddSubject(side);
    Paths64 flat;
    // A failed Execute is reported like a coordinate out of range.
    if (!c.Execute(Clipper2Lib::ClipType::Union, cr_rule(rule), flat)) throw cam_rg_range_t{};
    return flat;
}

void cam_rg_region(const cam_paths_t *a, int rule_a, const cam_paths_t *b, int rule_b, int op, cam_paths_t *out)
{
    cam_paths_init(out);
    cam_rg_tags_t tags;
    Paths64 subject, clip;
    cr_put_all(tags, a, subject);
    cr_put_all(tags, b, clip);
    Clipper64 c;
    cam_rg_callback(c, tags);
    PolyTree64 tree;
    bool ok;
    if (!b) {
        c.AddSubject(subject);
        ok = c.Execute(Clipper2Lib::ClipType::Union, cr_rule(rule_a), tree);
    } else if ((rule_a == 0) == (rule_b == 0)) {
        c.AddSubject(subject);
        c.AddClip(clip);
        ok = c.Execute(cr_op(op), cr_rule(rule_a), tree);
    } else {
        c.AddSubject(cr_normalised(tags, subject, rule_a));
        c.AddClip(cr_normalised(tags, clip, rule_b));
        ok = c.Execute(cr_op(op), Clipper2Lib::FillRule::NonZero, tree);
    }
    if (!ok) throw cam_rg_range_t{};
    cam_rg_rebuild(tree, tags, out);
}

int cam_rg_failed(const char *what, cam_paths_t *out, char *err, size_t errn)
{
    try {
        // Rethrows the exception in flight to sort it by type, so this must be called from inside
        // a catch handler, as cam_rg_run does.
        throw;
    } catch (const std::bad_alloc &) {
        snprintf(err, errn, "out of memory for the %s", what);
    } catch (...) {
        snprintf(err, errn, "the %s could not be worked out (coordinates out of range?)", what);
    }
    cam_paths_free(out);
    cam_paths_init(out);
    return 0;
}

int cam_region(const cam_paths_t *a, int rule_a, const cam_paths_t *b, int rule_b, int op, cam_paths_t *out,
               char *err, size_t errn)
{
    cam_paths_init(out);
    return cam_rg_run("region", out, err, errn, [&] { cam_rg_region(a, rule_a, b, rule_b, op, out); });
}

int *cam_region_pieces(const cam_paths_t *region, int *count)
{
    *count = 0;
    // At least one int is allocated, so an empty region still gives an array, with count 0.
    int *idx = (int *)realloc(nullptr, sizeof(int) * (size_t)(region->n > 0 ? region->n : 1));
    if (!idx) return nullptr;
    for (int i = 0; i < region->n; i++)
        if (region->p[i].closed && cam_path_area(&region->p[i]) > 0) idx[(*count)++] = i;
    return idx;
}

int cam_region_piece(const cam_paths_t *region, int index, cam_paths_t *out)
{
    cam_paths_init(out);
    if (index < 0 || index >= region->n) return 0;
    // The pass with k = -1 copies the outer loop; later passes copy every path whose tag names it,
    // which get tag 0, the outer loop's index in out.
    for (int k = -1; k < region->n; k++) {
        int i = k < 0 ? index : k;   // the outer loop first, then its holes
        if (k >= 0 && (k == index || region->p[k].tag != index)) continue;
        cam_path_t *dst = cam_paths_add(out);
        if (!dst || !cam_path_copy(dst, &region->p[i])) {
            cam_paths_free(out);
            cam_paths_init(out);
            return 0;
        }
        dst->tag = k < 0 ? -1 : 0;
    }
    return 1;
}
