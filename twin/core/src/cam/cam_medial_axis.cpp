// Medial axis: flattens and snaps the region to the integer plane, normalises it with a Clipper2
// union, builds the Voronoi diagram of its sides with Boost.Polygon, keeps the primary edges
// inside the material, divides them into points whose radii read linearly within the tolerance,
// prunes the spurs into nearly flat corners and joins what is left into chains. Inside, failures
// are exceptions turned into the messages at the entry point.
#include "cam/cam_medial_axis.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/polygon/voronoi.hpp>

#include "cam/cam_path.h"
#include "clipper2/clipper.h"
#include "foundation/cam_math.h"

namespace {

using Clipper2Lib::Path64;
using Clipper2Lib::Paths64;
using Clipper2Lib::Point64;

// Everything runs in cma_compute on one cma_work_t. cma_snap and a Clipper2 union turn the region
// into integer loops, and cma_sides records each loop point as a side with its neighbours and
// notes the pinch points. The sides go to the Voronoi builder in the same order, so each cell's
// source index is a side index. cma_pieces turns the kept edges into pieces between shared nodes,
// cma_prune flags spurs, cma_chains walks the kept pieces, and cma_fill copies the chains into the
// caller's record. Sides are stored in integer units and divided by cma_unit for every distance,
// radius and output point.
struct cma_too_large_t {};

// Input coordinates are multiplied by this before rounding, so the integer grid has 10000 steps
// per input unit.
constexpr double cma_unit = 10000.0;
// Sides must stay within ±2e9 integer units, inside the int32 range that the Voronoi builder is
// given.
constexpr int64_t cma_limit = 2000000000;
// A node whose radius is below this counts as lying on the outline.
constexpr double cma_on_outline = 0.00005;
// The deepest halving of one edge when dividing it into points.
constexpr int cma_depth = 24;

// One side in integer units, from a to b; prev and next index the neighbouring sides of the same
// loop.
struct cma_side_t {
    int64_t ax, ay, bx, by;
    int prev, next;
};

// A Voronoi cell's source, either one end point of a side, in input units, or the whole side.
struct cma_src_t {
    bool point;
    bool end;      // the point is the side's end point
    double x, y;   // the point, for a point source
    int side;
};

// A kept edge between nodes a and b, its points running from node a to node b inclusive.
struct cma_piece_t {
    int a, b;
    std::vector<cam_mpt_t> pts;
    bool removed;
};

// A frame at the side's start, with unit direction d and a unit normal n pointing towards the
// focus; tp is the focus's position along the side and h its distance from the side's line.
struct cma_parabola_t {
    double ax, ay, dx, dy, nx, ny, tp, h;
    cam_mpt_t at(double t) const
    {
        // The height hm above parameter t equals the distance to the focus: hm² = (t-tp)² +
        // (hm-h)² solves to this, so t = tp gives h/2. The height is also the radius, the distance
        // to the line.
        double hm = ((t - tp) * (t - tp) + h * h) / (2 * h);
        return {ax + dx * t + nx * hm, ay + dy * t + ny * hm, hm};
    }
};

// State shared by the steps: pinches holds integer points where the outline meets itself, nodes
// the Voronoi vertices in use, and pieces the kept edges.
struct cma_work_t {
    const cam_paths_t *region;
    double tol;
    std::vector<cma_side_t> sides;
    std::set<std::pair<int64_t, int64_t>> pinches;
    std::vector<cam_mpt_t> nodes;
    std::vector<cma_piece_t> pieces;
};

double cma_dist(double ax, double ay, double bx, double by)
{
    return std::sqrt((ax - bx) * (ax - bx) + (ay - by) * (ay - by));
}

cam_mpt_t cma_mid(const cam_mpt_t &a, const cam_mpt_t &b)
{
    return {(a.x + b.x) / 2, (a.y + b.y) / 2, 0};
}

// Step 1: closed paths flattened and snapped, repeats dropped, loops of three points at least.
Paths64 cma_snap(const cam_paths_t *region, double tol)
{
    // Open paths and paths with fewer than two vertices are skipped. Points from cam_path_points
    // at tol are scaled and rounded, and a point that cannot be rounded throws cma_too_large_t;
    // the point buffer is freed on any exception before it is passed on. Repeats of the previous
    // point are skipped and trailing repeats of the first are popped, so a square given as 5
    // points, the last equal to the first, becomes a loop of 4.
    Paths64 loops;
    for (int i = 0; region && i < region->n; i++) {
        const cam_path_t *path = &region->p[i];
        if (!path->closed || path->n < 2) continue;
        int count = 0;
        double(*pts)[2] = cam_path_points(path, &count, tol);
        if (!pts) throw std::bad_alloc();
        Path64 loop;
        try {
            for (int k = 0; k < count; k++) {
                Point64 q;
                if (!cam_round64_ok(pts[k][0] * cma_unit, &q.x) || !cam_round64_ok(pts[k][1] * cma_unit, &q.y))
                    throw cma_too_large_t();
                if (!loop.empty() && loop.back().x == q.x && loop.back().y == q.y) continue;
                loop.push_back(q);
            }
        } catch (...) {
            free(pts);
            throw;
        }
        free(pts);
        while (loop.size() > 1 && loop.back().x == loop[0].x && loop.back().y == loop[0].y) loop.pop_back();
        if (loop.size() >= 3) loops.push_back(std::move(loop));
    }
    return loops;
}

// Steps 3 and 4: one side per point of each loop, range-checked, and the pinch points.
void cma_sides(cma_work_t &w, const Paths64 &loops)
{
    // Side i of a loop runs from point i to the next, wrapping to the first, and its prev and next
    // wrap the same way. A loop of 4 whose sides start at index 10 gives side 10 prev 13 and next
    // 11. A point seen a second time anywhere in the union's output is a pinch.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const Path64 &loop : loops) {
        if (loop.size() <= 2) continue;
        int first = (int)w.sides.size(), m = (int)loop.size();
        for (int i = 0; i < m; i++) {
            const Point64 &a = loop[(size_t)i], &b = loop[(size_t)((i + 1) % m)];
            if (a.x < -cma_limit || a.x > cma_limit || a.y < -cma_limit || a.y > cma_limit) throw cma_too_large_t();
            w.sides.push_back({a.x, a.y, b.x, b.y, first + (i + m - 1) % m, first + (i + 1) % m});
            if (!seen.insert({a.x, a.y}).second) w.pinches.insert({a.x, a.y});
        }
    }
}

using cma_diagram_t = boost::polygon::voronoi_diagram<double>;
using cma_edge_t = cma_diagram_t::edge_type;

// Sides went into the builder in w.sides order, so the source index is the side's index.
cma_src_t cma_src_of(const cma_work_t &w, const cma_diagram_t::cell_type *cell)
{
    int side = (int)cell->source_index();
    const cma_side_t &s = w.sides[(size_t)side];
    switch (cell->source_category()) {
    case boost::polygon::SOURCE_CATEGORY_SEGMENT_START_POINT:
        return {true, false, (double)s.ax / cma_unit, (double)s.ay / cma_unit, side};
    case boost::polygon::SOURCE_CATEGORY_SEGMENT_END_POINT:
        return {true, true, (double)s.bx / cma_unit, (double)s.by / cma_unit, side};
    default:
        return {false, false, 0, 0, side};
    }
}

// The cross product of the side's direction with the vector from its start to (mx, my) is positive
// when the point lies to the left of the side, which cma_inside takes as material.
double cma_cross_side(const cma_side_t &s, double mx, double my)
{
    double ax = (double)s.ax / cma_unit, ay = (double)s.ay / cma_unit;
    double dx = (double)(s.bx - s.ax) / cma_unit, dy = (double)(s.by - s.ay) / cma_unit;
    return dx * (my - ay) - dy * (mx - ax);
}

bool cma_pinch(const cma_work_t &w, const cma_src_t &s)
{
    return w.pinches.count({cam_round64(s.x * cma_unit), cam_round64(s.y * cma_unit)}) > 0;
}

// Whether the edge with representative point (mx, my) lies inside the material.
bool cma_inside(const cma_work_t &w, const cma_src_t &s1, const cma_src_t &s2, double mx, double my)
{
    // If either source is a side, the side test decides. At a pinch, the point belongs to more
    // than one corner, so s1's neighbouring sides cannot decide and the region itself is tested.
    if (!s1.point) return cma_cross_side(w.sides[(size_t)s1.side], mx, my) > 0;
    if (!s2.point) return cma_cross_side(w.sides[(size_t)s2.side], mx, my) > 0;
    if (cma_pinch(w, s1) || cma_pinch(w, s2)) return cam_paths_inside(w.region, 0, mx, my);
    // Otherwise the corner at s1's point decides: `in` is the side ending there and `out` the side
    // starting there, and a negative cross product of their directions counts as inside.
    const cma_side_t &own = w.sides[(size_t)s1.side];
    bool start = !s1.end;
    const cma_side_t &in = start ? w.sides[(size_t)own.prev] : own;
    const cma_side_t &out = start ? own : w.sides[(size_t)own.next];
    double cross = (double)(in.bx - in.ax) * (double)(out.by - out.ay) - (double)(in.by - in.ay) * (double)(out.bx - out.ax);
    return cross < 0;
}

// Gives the distance to a point source, or to the nearest point of a side with the projection
// clamped to its ends: side (0,0)-(1,0) and point (2,1) give t = 2, clamped to 1, so the radius is
// 1.
double cma_radius(const cma_work_t &w, const cma_src_t &s, double x, double y)
{
    if (s.point) return cma_dist(x, y, s.x, s.y);
    const cma_side_t &side = w.sides[(size_t)s.side];
    double ax = (double)side.ax / cma_unit, ay = (double)side.ay / cma_unit;
    double dx = (double)side.bx / cma_unit - ax, dy = (double)side.by / cma_unit - ay;
    double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return cma_dist(x, y, ax + dx * t, ay + dy * t);
}

// Near a point source the radius is not linear along a straight edge, so the midpoint's true
// radius is compared with the mean of the ends; a shortfall above tol splits the edge. Ends of
// radius 5 with a midpoint 3 from the source fall short by 2. The left half recurses while the
// loop continues with the right, so points come out in order after a, excluding a, and halving
// stops at cma_depth.
void cma_split_line(double px, double py, cam_mpt_t a, const cam_mpt_t &b, double tol, int depth,
                    std::vector<cam_mpt_t> &out)
{
    for (;;) {
        cam_mpt_t m = cma_mid(a, b);
        m.r = cma_dist(m.x, m.y, px, py);
        if (depth == cma_depth) break;
        if ((a.r + b.r) / 2 - m.r > tol) {
            cma_split_line(px, py, a, m, tol, depth + 1, out);
            a = m;
            depth++;
        } else {
            break;
        }
    }
    out.push_back(b);
}

// Also splits when the parabola's middle point lies more than tol from the chord's midpoint. New
// points are taken on the parabola, with the parabola's height as their radius.
void cma_split_curve(const cma_parabola_t &par, double px, double py, double t0, cam_mpt_t a, double t1,
                     const cam_mpt_t &b, double tol, int depth, std::vector<cam_mpt_t> &out)
{
    for (;;) {
        if (depth == cma_depth) break;
        double tm = (t0 + t1) / 2;
        cam_mpt_t q = par.at(tm);
        cam_mpt_t m = cma_mid(a, b);
        bool bent = cma_dist(q.x, q.y, m.x, m.y) > tol;
        if (bent || (a.r + b.r) / 2 - cma_dist(m.x, m.y, px, py) > tol) {
            cma_split_curve(par, px, py, t0, a, tm, q, tol, depth + 1, out);
            t0 = tm;
            a = q;
            depth++;
        } else {
            break;
        }
    }
    out.push_back(b);
}

// The parabola between point source p and segment source s; h stays 0 when p is on the line.
cma_parabola_t cma_parabola(const cma_work_t &w, const cma_src_t &p, const cma_src_t &s)
{
    // A side of zero length returns the zeroed frame, whose h of 0 makes the caller treat the edge
    // as straight; a negative h flips the normal so that h becomes positive.
    const cma_side_t &side = w.sides[(size_t)s.side];
    cma_parabola_t par = {};
    par.ax = (double)side.ax / cma_unit;
    par.ay = (double)side.ay / cma_unit;
    double dx = (double)side.bx / cma_unit - par.ax, dy = (double)side.by / cma_unit - par.ay;
    double len = std::sqrt(dx * dx + dy * dy);
    if (!(len > 0)) return par;
    par.dx = dx / len, par.dy = dy / len;
    par.nx = -par.dy, par.ny = par.dx;
    par.h = par.nx * (p.x - par.ax) + par.ny * (p.y - par.ay);
    if (par.h < 0) par.h = -par.h, par.nx = -par.nx, par.ny = -par.ny;
    par.tp = par.dx * (p.x - par.ax) + par.dy * (p.y - par.ay);
    return par;
}

// Each diagram vertex becomes one node, found again by its address, so pieces meeting at a vertex
// share the node index that cma_chains joins on. The radius is measured to s1, which at a Voronoi
// vertex equals the distance to its other sources.
int cma_node(cma_work_t &w, std::unordered_map<const void *, int> &ids, const cma_diagram_t::vertex_type *v,
             const cma_src_t &s1)
{
    auto it = ids.find(v);
    if (it != ids.end()) return it->second;
    double x = v->x() / cma_unit, y = v->y() / cma_unit;
    w.nodes.push_back({x, y, cma_radius(w, s1, x, y)});
    ids.emplace(v, (int)w.nodes.size() - 1);
    return (int)w.nodes.size() - 1;
}

// Step 6: the taken edges that lie inside become pieces.
void cma_pieces(cma_work_t &w, const cma_diagram_t &vd)
{
    // An edge and its twin describe the same curve; taking only the edge whose twin sits at the
    // higher address handles each pair once. Secondary edges, edges with an end at infinity and
    // edges of zero length are skipped.
    std::unordered_map<const void *, int> ids;
    for (const cma_edge_t &e : vd.edges()) {
        if (e.twin() < &e || !e.is_primary() || !e.vertex0() || !e.vertex1() || e.vertex0() == e.vertex1()) continue;
        cma_src_t s1 = cma_src_of(w, e.cell()), s2 = cma_src_of(w, e.twin()->cell());
        const auto *v0 = e.vertex0(), *v1 = e.vertex1();
        // A vertex the builder could only put at infinity (nearly parallel sources) is none.
        if (!std::isfinite(v0->x()) || !std::isfinite(v0->y()) || !std::isfinite(v1->x()) || !std::isfinite(v1->y()))
            continue;
        double x0 = v0->x() / cma_unit, y0 = v0->y() / cma_unit, x1 = v1->x() / cma_unit, y1 = v1->y() / cma_unit;
        // A straight edge is tested at its chord's midpoint. A parabolic edge uses the parabola's
        // point at the middle parameter, since the chord's midpoint can lie off the edge.
        double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
        bool one_point = s1.point != s2.point;
        const cma_src_t &ps = s1.point ? s1 : s2;
        cma_parabola_t par = {};
        bool curve = false;
        if (e.is_curved() && one_point) {
            par = cma_parabola(w, ps, s1.point ? s2 : s1);
            if (par.h > 1e-9) {
                curve = true;
                double t0 = par.dx * (x0 - par.ax) + par.dy * (y0 - par.ay);
                double t1 = par.dx * (x1 - par.ax) + par.dy * (y1 - par.ay);
                cam_mpt_t m = par.at((t0 + t1) / 2);
                mx = m.x, my = m.y;
            }
        }
        if (!cma_inside(w, s1, s2, mx, my)) continue;
        // Both nodes take their radius from s1; a node already made keeps the radius it got first.
        int a = cma_node(w, ids, v0, s1), b = cma_node(w, ids, v1, s1);
        w.pieces.push_back({a, b, {}, false});
        cma_piece_t &piece = w.pieces.back();
        const cam_mpt_t na = w.nodes[(size_t)a], nb = w.nodes[(size_t)b];
        piece.pts.push_back(na);
        if (curve) {
            double t0 = par.dx * (na.x - par.ax) + par.dy * (na.y - par.ay);
            double t1 = par.dx * (nb.x - par.ax) + par.dy * (nb.y - par.ay);
            cma_split_curve(par, ps.x, ps.y, t0, na, t1, nb, w.tol, 0, piece.pts);
        } else if (!s1.point && !s2.point) {
            piece.pts.push_back(nb);
        } else {
            cma_split_line(ps.x, ps.y, na, nb, w.tol, 0, piece.pts);
        }
    }
}

// Step 7: pieces running from the outline into nearly flat corners go.
int cma_prune(cma_work_t &w)
{
    // reach is the larger of 2.5 tol and 0.005. A piece goes when both its ends are on the
    // outline, or when one is and the piece is barely longer than the other end's radius. With tol
    // 0.002 and reach 0.005, an end of radius 1 lying 1.003 from an outline end gives 0.003 and is
    // removed. Only removals with one end on the outline count as spurs.
    double reach = 2.5 * w.tol > 0.005 ? 2.5 * w.tol : 0.005;
    int spurs = 0;
    for (cma_piece_t &piece : w.pieces) {
        const cam_mpt_t &p = w.nodes[(size_t)piece.a], &q = w.nodes[(size_t)piece.b];
        bool p_on = p.r < cma_on_outline, q_on = q.r < cma_on_outline;
        double len = cma_dist(p.x, p.y, q.x, q.y);
        piece.removed = (p_on && q_on) || (p_on && len - q.r < reach) || (q_on && len - p.r < reach);
        if (piece.removed && !(p_on && q_on)) spurs++;
    }
    return spurs;
}

struct cma_chain_t {
    std::vector<cam_mpt_t> pts;
    bool closed;
};

// Step 8: the kept pieces joined into chains at nodes of degree 2.
std::vector<cma_chain_t> cma_chains(const cma_work_t &w)
{
    // Adjacency lists hold only kept pieces, while `used` marks every node some piece touched,
    // removed ones included. Walks start at nodes of degree 1 or at least 3 and pass through nodes
    // of degree 2. append reverses a piece entered from its b end and drops the piece's first
    // point after the first piece, since it repeats the chain's last.
    size_t nn = w.nodes.size();
    std::vector<std::vector<int>> adj(nn);
    std::vector<char> used(nn, 0), visited(w.pieces.size(), 0);
    for (size_t k = 0; k < w.pieces.size(); k++) {
        const cma_piece_t &piece = w.pieces[k];
        used[(size_t)piece.a] = used[(size_t)piece.b] = 1;
        if (piece.removed) continue;
        adj[(size_t)piece.a].push_back((int)k);
        adj[(size_t)piece.b].push_back((int)k);
    }
    std::vector<cma_chain_t> chains;
    auto append = [&](std::vector<cam_mpt_t> &pts, int k, int from, bool skip_first) {
        const cma_piece_t &piece = w.pieces[(size_t)k];
        size_t m = piece.pts.size();
        for (size_t i = skip_first ? 1 : 0; i < m; i++) pts.push_back(piece.pts[piece.a == from ? i : m - 1 - i]);
        visited[(size_t)k] = 1;
        return piece.a == from ? piece.b : piece.a;
    };
    auto walk = [&](int s, int k) {
        cma_chain_t chain = {{}, false};
        int far = append(chain.pts, k, s, false);
        while (adj[(size_t)far].size() == 2) {
            int next = -1;
            for (int j : adj[(size_t)far])
                if (!visited[(size_t)j]) {
                    next = j;
                    break;
                }
            if (next < 0) break;
            far = append(chain.pts, next, far, true);
        }
        // A walk that comes back to its start with more than two points is a loop; the repeated
        // start point is dropped and the chain closed.
        if (far == s && chain.pts.size() > 2) {
            chain.pts.pop_back();
            chain.closed = true;
        }
        chains.push_back(std::move(chain));
    };
    for (size_t v = 0; v < nn; v++) {
        size_t deg = adj[v].size();
        // A node whose pieces were all removed and that lies off the outline is kept as a
        // one-point chain.
        if (deg == 0 && used[v] && w.nodes[v].r >= cma_on_outline) chains.push_back({{w.nodes[v]}, false});
        if (deg == 0 || deg == 2) continue;
        for (int k : adj[v])
            if (!visited[(size_t)k]) walk((int)v, k);
    }
    // Pieces still unvisited lie on loops made only of degree-2 nodes; each such loop is walked
    // from its first piece.
    for (size_t k = 0; k < w.pieces.size(); k++)
        if (!w.pieces[k].removed && !visited[k]) walk(w.pieces[k].a, (int)k);
    return chains;
}

// Step 9: the chains copied into the caller's record; 0 when memory runs out.
int cma_fill(const std::vector<cma_chain_t> &chains, cam_maxis_t *result)
{
    // At least one slot is allocated, even for no chains. n grows only after a chain's points are
    // allocated, so on failure cam_maxis_free releases exactly what was made. r_max starts from
    // the caller's zeroed record and ends as the largest radius of any point.
    size_t slots = chains.size() > 0 ? chains.size() : 1;
    result->chains = (cam_mchain_t *)realloc(nullptr, sizeof(cam_mchain_t) * slots);
    if (!result->chains) return 0;
    memset(result->chains, 0, sizeof(cam_mchain_t) * slots);
    for (const cma_chain_t &c : chains) {
        cam_mchain_t *dst = &result->chains[result->n];
        dst->pts = (cam_mpt_t *)realloc(nullptr, sizeof(cam_mpt_t) * (c.pts.size() > 0 ? c.pts.size() : 1));
        if (!dst->pts) return 0;
        result->n++;
        memcpy(dst->pts, c.pts.data(), sizeof(cam_mpt_t) * c.pts.size());
        dst->n = (int)c.pts.size();
        dst->closed = c.closed ? 1 : 0;
        for (const cam_mpt_t &p : c.pts)
            if (p.r > result->r_max) result->r_max = p.r;
    }
    return 1;
}

void cma_compute(const cam_paths_t *region, double tol, cam_maxis_t *result)
{
    cma_work_t w;
    w.region = region;
    w.tol = tol;
    // The NonZero union merges overlapping loops and untangles self-crossing ones before the sides
    // are taken.
    Paths64 loops = Clipper2Lib::Union(cma_snap(region, tol), Clipper2Lib::FillRule::NonZero);
    cma_sides(w, loops);
    // An empty region ends here with no chains, which still counts as success.
    if (w.sides.empty()) return;
    boost::polygon::voronoi_builder<int32_t> vb;
    // These int32 casts hold because cma_sides rejected any coordinate beyond ±cma_limit.
    for (const cma_side_t &s : w.sides) vb.insert_segment((int32_t)s.ax, (int32_t)s.ay, (int32_t)s.bx, (int32_t)s.by);
    cma_diagram_t vd;
    vb.construct(&vd);
    cma_pieces(w, vd);
    result->spurs = cma_prune(w);
    // A failed copy throws, so cam_medial_axis frees the partial record and reports out of memory.
    if (!cma_fill(cma_chains(w), result)) throw std::bad_alloc();
}

}   // namespace

int cam_medial_axis(const cam_paths_t *region, cam_maxis_t *result, char *err, size_t errn, double tolerance)
{
    // The record is zeroed before anything can fail, so cam_maxis_free is always valid on it.
    memset(result, 0, sizeof *result);
    // A zero, negative or NaN tolerance becomes 0.002.
    double tol = tolerance > 0 ? tolerance : 0.002;
    const char *msg = nullptr;
    try {
        cma_compute(region, tol, result);
        return 1;
    } catch (const std::bad_alloc &) {
        msg = "out of memory for the medial axis";
    } catch (const cma_too_large_t &) {
        msg = "the shape is too large for the medial axis (200 m across at most)";
    } catch (...) {
        msg = "the medial axis could not be worked out";
    }
    snprintf(err, errn, "%s", msg);
    cam_maxis_free(result);
    return 0;
}

void cam_maxis_free(cam_maxis_t *result)
{
    // Zeroing afterwards leaves an empty record, so a second free does nothing.
    for (int i = 0; i < result->n; i++) free(result->chains[i].pts);
    free(result->chains);
    memset(result, 0, sizeof *result);
}
