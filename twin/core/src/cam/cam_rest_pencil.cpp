// The rest mask: the previous tool's envelope over its tip grid against the current heights,
// spread a little along surfaces of a like height but not onto walls or other floors; and pencil
// lines along a mesh's creases.
#include "cam/cam_rest_pencil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cam/cam_gen_int.h"
#include "cam/cam_parfor.h"
#include "foundation/cam_math.h"

namespace {
// Context shared by the workers of rp_env_rows. It is read-only apart from env and rest, and each
// worker writes only the entries of its own rows. k is the previous tool's radius in whole nodes,
// and table holds k*k+1 cutter heights indexed by squared node offset.
struct rp_env_t {
    const cam_grid_t *prev, *cur;
    const float *table;
    int32_t k;
    double margin;
    float *env;
    uint8_t *rest;
};
// Context for rp_spread_rows. It reads rest, which the envelope pass must have finished writing,
// and writes mask row by row. d is the spread radius in nodes.
struct rp_spread_t {
    const cam_grid_t *cur;
    const uint8_t *rest;
    int32_t d;
    double reach;   // the height difference a mark may spread over
    uint8_t *mask;
};
}   // namespace

// For each node in rows begin..end, the envelope is the lowest of the previous heights within k
// nodes, each raised by the table entry for its squared offset. The node is marked as rest when
// that envelope stands more than margin over the current height.
static void rp_env_rows(void *ctx, int32_t begin, int32_t end)
{
    const rp_env_t *e = (const rp_env_t *)ctx;
    int32_t nx = e->prev->nx, ny = e->prev->ny, k = e->k;
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < nx; ix++) {
            // The offset (0,0) always passes the bounds and disc tests, so best ends no higher
            // than the node's own height plus table[0].
            float best = INFINITY;
            for (int32_t j = -k; j <= k; j++) {
                if (iy + j < 0 || iy + j >= ny) continue;
                for (int32_t i = -k; i <= k; i++) {
                    // The disc test keeps i*i+j*j within k*k, which is also the last valid table
                    // index. With k=2, offset (1,1) reads table[2], while (2,1) gives 5 > 4 and is
                    // skipped.
                    if (ix + i < 0 || ix + i >= nx || i * i + j * j > k * k) continue;
                    float v = e->prev->z[(int64_t)(iy + j) * nx + ix + i] + e->table[i * i + j * j];
                    if (v < best) best = v;
                }
            }
            int64_t at = (int64_t)iy * nx + ix;
            e->env[at] = best;
            // For example, best 5.3, a current height of 5.0 and margin 0.2 give 0.3 > 0.2, so
            // rest is 1. A NaN on either side compares false and gives 0.
            e->rest[at] = best - e->cur->z[at] > e->margin;
        }
}

// A node is marked when any rest node within d nodes has a current height no more than reach from
// this node's own height. The loops stop at the first such neighbour. With d=0 only the node
// itself is tested, so mask equals rest there. A large height step, such as a wall or a floor at
// another level, fails the reach test and stops the spread.
static void rp_spread_rows(void *ctx, int32_t begin, int32_t end)
{
    const rp_spread_t *s = (const rp_spread_t *)ctx;
    int32_t nx = s->cur->nx, ny = s->cur->ny, d = s->d;
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < nx; ix++) {
            int64_t at = (int64_t)iy * nx + ix;
            float here = s->cur->z[at];
            uint8_t mark = 0;
            for (int32_t j = -d; j <= d && !mark; j++) {
                if (iy + j < 0 || iy + j >= ny) continue;
                for (int32_t i = -d; i <= d && !mark; i++) {
                    if (ix + i < 0 || ix + i >= nx || i * i + j * j > d * d) continue;
                    int64_t o = (int64_t)(iy + j) * nx + ix + i;
                    mark = s->rest[o] && fabs((double)s->cur->z[o] - here) <= s->reach;
                }
            }
            s->mask[at] = mark;
        }
}

// Runs in order: size checks, the cutter table, the envelope pass over all rows, then the spread
// pass, which reads the finished rest array. On any early return both outputs are left null.
int cam_rest_mask(const cam_grid_t *prev, const cam_cutter_t *prev_cutter, const cam_grid_t *cur, int32_t dilate,
                  uint8_t **mask, float **env, double margin)
{
    *mask = nullptr;
    if (env) *env = nullptr;
    // The negated comparison also rejects a NaN step. Only prev's step is checked here; cur's step
    // sets the spread reach.
    if (prev->nx != cur->nx || prev->ny != cur->ny || !(prev->step > 0)) return 0;
    double R = prev_cutter->radius;
    // The 1e-9 keeps a ratio such as 2.9999999 from rounding down to 2. The 4096 cap keeps k*k+1
    // inside int32 (4096² = 16,777,216). For example, R=3 and step 0.5 give k=6, so the table has
    // 37 entries.
    int32_t k = (int32_t)fmin(floor(R / prev->step + 1e-9), 4096);
    int64_t n = (int64_t)prev->nx * prev->ny;
    float *table = (float *)malloc(sizeof(float) * (size_t)(k * k + 1));
    float *e = (float *)malloc(sizeof(float) * (size_t)n);
    uint8_t *rest = (uint8_t *)malloc((size_t)n);
    uint8_t *m = (uint8_t *)malloc((size_t)n);
    if (!table || !e || !rest || !m) {
        free(table), free(e), free(rest), free(m);
        return 0;
    }
    // Entry i is the cutter height at distance sqrt(i)*step, clamped to R. For example, with step
    // 0.5, i=5 gives a distance of about 1.118.
    for (int32_t i = 0; i <= k * k; i++) table[i] = (float)cam_cutter_h(prev_cutter, fmin(R, sqrt((double)i) * prev->step));
    rp_env_t ec = {prev, cur, table, k, margin, e, rest};
    cam_par_for_shared(prev->ny, 2, 2, rp_env_rows, &ec);
    // The spread radius is clamped to 0..32. The reach is 2·d·step: d=3 with step 0.1 lets a mark
    // spread only over heights within 0.6 of the node.
    int32_t d = dilate < 0 ? 0 : dilate > 32 ? 32 : dilate;
    rp_spread_t sc = {cur, rest, d, 2.0 * d * cur->step, m};
    cam_par_for_shared(cur->ny, 2, 2, rp_spread_rows, &sc);
    // The caller owns m, and e as well when env was asked for; otherwise e is freed here.
    free(table);
    free(rest);
    *mask = m;
    if (env) *env = e;
    else free(e);
    return 1;
}

// Pencil lines: contact normals on a grid, crease points bisected along its edges, linked cell by
// cell into chains that are sampled as passes.
namespace {
// Per grid node: the ball's tip height and its unit contact normal, stored as floats.
struct rp_node_t {
    float tip;
    float n[3];
};
// A crease point in x and y. link holds up to two neighbour indices, -1 when empty, so points form
// open chains or loops. used is set once a chain walk has taken the point.
struct rp_point_t {
    double x, y;
    int32_t link[2];
    uint8_t used;
};
// The node grid lies row-major at x0 + ix*step, y0 + iy*step, with nx*ny entries in nodes. floor
// is passed to every drop.
struct rp_pencil_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    double floor;
    double x0, y0, step;
    int32_t nx, ny;
    rp_node_t *nodes;
};
}   // namespace

// The nearest point of the triangle to p.
static void rp_nearest(const double (*t)[3], const double p[3], double q[3])
{
    // The point is classed by region: a vertex, an edge, or the face. q is written as t0 + v·ab +
    // w·ac from the weights of that region.
    double ab[3], ac[3], ap[3];
    for (int i = 0; i < 3; i++) ab[i] = t[1][i] - t[0][i], ac[i] = t[2][i] - t[0][i], ap[i] = p[i] - t[0][i];
    auto dot = [](const double *u, const double *v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    auto at = [&](double v, double w) {
        for (int i = 0; i < 3; i++) q[i] = t[0][i] + v * ab[i] + w * ac[i];
    };
    double d1 = dot(ab, ap), d2 = dot(ac, ap);
    // p lies beyond vertex 0, on the side away from both edges that leave it.
    if (d1 <= 0 && d2 <= 0) return at(0, 0);
    double bp[3], cp[3];
    for (int i = 0; i < 3; i++) bp[i] = p[i] - t[1][i], cp[i] = p[i] - t[2][i];
    double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return at(1, 0);
    double vc = d1 * d4 - d3 * d2;
    // On edge 0–1 the parameter is d1/(d1−d3); for example, d1=2 and d3=−2 give the midpoint.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return at(d1 / (d1 - d3), 0);
    double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return at(0, 1);
    double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return at(0, d2 / (d2 - d6));
    double va = d3 * d6 - d5 * d4;
    // On edge 1–2, w runs from vertex 1 to vertex 2, and at(1−w, w) equals t1 + w·(t2−t1).
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return at(1 - w, w);
    }
    // Inside the face, the weights are vb and vc divided by va+vb+vc.
    double den = 1 / (va + vb + vc);
    at(vb * den, vc * den);
}

// The ball's tip at (x, y) and its contact normal.
static double rp_contact(const rp_pencil_t *p, double x, double y, double n[3])
{
    // cam_dc_drop_who also reports the triangle touched, or a negative index when none is. With no
    // triangle the normal stays straight up.
    int32_t who = -1;
    double tip = cam_dc_drop_who(p->dc, p->c, x, y, p->floor, &who);
    n[0] = 0, n[1] = 0, n[2] = 1;
    if (who < 0) return tip;
    double centre[3] = {x, y, tip + p->c->radius}, q[3];
    rp_nearest(p->dc->tris[who].p, centre, q);
    // The normal runs from the triangle's nearest point to the ball's centre, which stands one
    // radius above the tip. A length under 1e-12 keeps the upward normal.
    double d[3] = {centre[0] - q[0], centre[1] - q[1], centre[2] - q[2]};
    double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (len > 1e-12) n[0] = d[0] / len, n[1] = d[1] / len, n[2] = d[2] / len;
    return tip;
}

// Fills rows begin..end of nodes. Each node depends only on its own position, so rows can be
// computed in any order.
static void rp_contact_rows(void *ctx, int32_t begin, int32_t end)
{
    const rp_pencil_t *p = (const rp_pencil_t *)ctx;
    for (int32_t iy = begin; iy < end; iy++)
        for (int32_t ix = 0; ix < p->nx; ix++) {
            double n[3];
            rp_node_t &node = p->nodes[(int64_t)iy * p->nx + ix];
            node.tip = (float)rp_contact(p, p->x0 + ix * p->step, p->y0 + iy * p->step, n);
            node.n[0] = (float)n[0], node.n[1] = (float)n[1], node.n[2] = (float)n[2];
        }
}

static double rp_dot(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The crease point on the edge from node a to node b, if there is one.
static bool rp_crease(const rp_pencil_t *p, const rp_node_t &a, const rp_node_t &b, double ax, double ay, double bx,
                      double by, double cos_a, double cos_b, double out[2])
{
    double na[3] = {a.n[0], a.n[1], a.n[2]}, nb[3] = {b.n[0], b.n[1], b.n[2]};
    // An edge qualifies only when its end normals turn by more than the cos_a angle. A NaN dot
    // product also fails the test.
    if (!(rp_dot(na, nb) < cos_a)) return false;
    double lo = 0, hi = 1, nlo[3] = {na[0], na[1], na[2]}, nhi[3] = {nb[0], nb[1], nb[2]}, nm[3];
    // Ten halvings narrow the bracket [lo, hi] to 1/1024 of the edge. Each midpoint normal goes to
    // the side whose end normal it is closer to.
    for (int k = 0; k < 10; k++) {
        double t = 0.5 * (lo + hi);
        rp_contact(p, ax + t * (bx - ax), ay + t * (by - ay), nm);
        if (rp_dot(nm, na) >= rp_dot(nm, nb)) lo = t, memcpy(nlo, nm, sizeof nm);
        else hi = t, memcpy(nhi, nm, sizeof nm);
    }
    // After narrowing, the normals on either side of the bracket must still differ by at least
    // half of crease_deg. A turn spread gradually along the edge fails here.
    if (!(rp_dot(nlo, nhi) <= cos_b)) return false;
    // off is 0.005 length units as a fraction of the edge; for example, an edge of 0.5 gives off
    // 0.01. The point moves toward the end whose normal points more upward.
    double len = hypot(bx - ax, by - ay), off = len > 0 ? 0.005 / len : 0;
    bool first = na[2] >= nb[2];
    double t = first ? lo - off : hi + off;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    double x = ax + t * (bx - ax), y = ay + t * (by - ay), n[3];
    // If the ball there stands more than 0.01 above the lower end's tip, the point falls back to
    // that chosen end itself.
    if (rp_contact(p, x, y, n) > fmin(a.tip, b.tip) + 0.01) x = first ? ax : bx, y = first ? ay : by;
    out[0] = x, out[1] = y;
    return true;
}

// Links a and b both ways, giving each point at most two links. Self-links, full points and
// repeated pairs are skipped. Only link[0] needs the repeat check, because a point with link[1]
// set has already returned.
static void rp_link(std::vector<rp_point_t> &pts, int32_t a, int32_t b)
{
    rp_point_t &p = pts[(size_t)a], &q = pts[(size_t)b];
    if (a == b || p.link[1] >= 0 || q.link[1] >= 0 || p.link[0] == b) return;
    p.link[p.link[0] < 0 ? 0 : 1] = b;
    q.link[q.link[0] < 0 ? 0 : 1] = a;
}

// Builds the node grid over f's area widened by radius plus step, finds crease points on grid
// edges, links them cell by cell, walks the links into chains, and turns each chain's in-area
// stretches into cam_pass passes appended to out. ok carries every allocation failure to one exit,
// which empties out.
int cam_pencil(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, cam_lines3_t *out, char *err,
               size_t err_size, double step, double crease_deg)
{
    cam_lines3_free(out);
    *out = cam_lines3_t{};
    if (c->kind != CAM_CUT_BALL) {
        snprintf(err, err_size, "pencil: a ball end mill (it follows the creases)");
        return 0;
    }
    double R = c->radius, grow = R + step;
    // Node counts along each axis. For example, a 60×40 area with R=3 and step 0.5 gives grow 3.5,
    // fx = ceil(67/0.5 + 1) = 135 and fy = 95. A non-positive or NaN step is rejected on the next
    // line.
    double fx = ceil((f->area[2] - f->area[0] + 2 * grow) / step + 1), fy = ceil((f->area[3] - f->area[1] + 2 * grow) / step + 1);
    if (!(step > 0) || !(fx * fy <= 20000000)) {
        snprintf(err, err_size,
                 "pencil: the area is too large for a grid of %s mm (20 million nodes at most) - a smaller area, e.g. "
                 "\"area\": [0, 0, 60, 40]",
                 gen_g(step).s);
        return 0;
    }
    rp_pencil_t p = {dc, c, f->floor, f->area[0] - grow, f->area[1] - grow, step, (int32_t)fx, (int32_t)fy, nullptr};
    int64_t n = (int64_t)p.nx * p.ny;
    p.nodes = (rp_node_t *)malloc(sizeof(rp_node_t) * (size_t)n);
    // Two slots per node: slot 0 is the crease point on the edge to the right, slot 1 the one on
    // the edge up. Each holds an index into pts, or -1 for none.
    int32_t *edge = (int32_t *)malloc(sizeof(int32_t) * 2 * (size_t)n);
    std::vector<rp_point_t> pts;
    bool ok = p.nodes && edge;
    // reserve and push_back can throw, so they sit in try blocks that turn a throw into ok =
    // false.
    try {
        if (ok) pts.reserve(256);
    } catch (...) {
        ok = false;
    }
    // One buffer serves every cam_pass call; its points are freed at the end.
    cam_line3_t scratch = {};
    if (ok) {
        cam_par_for_shared(p.ny, 2, 2, rp_contact_rows, &p);
        // The first test uses the larger of crease_deg and 3·step/R radians. For example, step 0.5
        // and R 3 give 0.5 rad, about 28.6°, which overrides a crease_deg of 20. The bisection
        // check uses half of crease_deg.
        double cos_a = cam_cos(fmax(crease_deg, 3 * step / R * 180 / M_PI) * M_PI / 180);
        double cos_b = cam_cos(crease_deg / 2 * M_PI / 180);
        for (int64_t i = 0; i < 2 * n; i++) edge[i] = -1;
        // Crease points: each node's edge to the right, then up.
        for (int32_t iy = 0; iy < p.ny && ok; iy++)
            for (int32_t ix = 0; ix < p.nx && ok; ix++)
                for (int side = 0; side < 2; side++) {
                    int32_t jx = ix + (side == 0), jy = iy + (side == 1);
                    if (jx >= p.nx || jy >= p.ny) continue;
                    double q[2];
                    const rp_node_t &a = p.nodes[(int64_t)iy * p.nx + ix], &b = p.nodes[(int64_t)jy * p.nx + jx];
                    if (!rp_crease(&p, a, b, p.x0 + ix * step, p.y0 + iy * step, p.x0 + jx * step, p.y0 + jy * step,
                                   cos_a, cos_b, q))
                        continue;
                    try {
                        pts.push_back({q[0], q[1], {-1, -1}, 0});
                    } catch (...) {
                        ok = false;
                        break;
                    }
                    edge[2 * ((int64_t)iy * p.nx + ix) + side] = (int32_t)pts.size() - 1;
                }
    }
    if (ok) {
        // Links, cell by cell: the cell's points on its bottom, right, top and left edges.
        auto d2 = [&](int32_t a, int32_t b) {
            double dx = pts[(size_t)a].x - pts[(size_t)b].x, dy = pts[(size_t)a].y - pts[(size_t)b].y;
            return dx * dx + dy * dy;
        };
        for (int32_t iy = 0; iy + 1 < p.ny; iy++)
            for (int32_t ix = 0; ix + 1 < p.nx; ix++) {
                // The cell's edges in cyclic order: bottom (own slot 0), right (right node's slot
                // 1), top (upper node's slot 0) and left (own slot 1). The points collected in q
                // keep that order.
                int32_t e[4] = {edge[2 * ((int64_t)iy * p.nx + ix)], edge[2 * ((int64_t)iy * p.nx + ix + 1) + 1],
                                edge[2 * ((int64_t)(iy + 1) * p.nx + ix)], edge[2 * ((int64_t)iy * p.nx + ix) + 1]};
                int32_t q[4], m = 0;
                for (int32_t v : e)
                    if (v >= 0) q[m++] = v;
                // Two points link directly. With three, the closest pair is linked and the third
                // is left as an end. With four, the two pairings of cyclic neighbours are
                // compared, and the one with the smaller total squared length wins. One point
                // links to nothing.
                if (m == 2) {
                    rp_link(pts, q[0], q[1]);
                } else if (m == 3) {
                    double a = d2(q[0], q[1]), b = d2(q[0], q[2]), cc = d2(q[1], q[2]);
                    if (a <= b && a <= cc) rp_link(pts, q[0], q[1]);
                    else if (b <= cc) rp_link(pts, q[0], q[2]);
                    else rp_link(pts, q[1], q[2]);
                } else if (m == 4) {
                    if (d2(q[0], q[3]) + d2(q[1], q[2]) < d2(q[0], q[1]) + d2(q[2], q[3]))
                        rp_link(pts, q[0], q[3]), rp_link(pts, q[1], q[2]);
                    else
                        rp_link(pts, q[0], q[1]), rp_link(pts, q[2], q[3]);
                }
            }
        // Chains: from the ends first, then round the loops.
        std::vector<int32_t> chain;
        // Pass 0 starts only from points with at most one link, which are chain ends. The walks
        // from them take every point they reach, so the points left for pass 1 are those of closed
        // loops.
        for (int pass = 0; pass < 2 && ok; pass++)
            for (size_t s = 0; s < pts.size() && ok; s++) {
                rp_point_t &start = pts[s];
                if (start.used || (pass == 0 && start.link[1] >= 0)) continue;
                chain.clear();
                int32_t prev = -1, cur = (int32_t)s;
                // Each step moves to the first link other than the one just left. Reaching the
                // start again closes the chain by repeating it, but only for chains longer than
                // two points. Meeting any other used point stops the walk.
                for (;;) {
                    pts[(size_t)cur].used = 1;
                    chain.push_back(cur);
                    int32_t next = -1;
                    for (int32_t l : pts[(size_t)cur].link)
                        if (l >= 0 && l != prev && next < 0) next = l;
                    if (next < 0) break;
                    if (next == (int32_t)s) {
                        if (chain.size() > 2) chain.push_back(next);
                        break;
                    }
                    if (pts[(size_t)next].used) break;
                    prev = cur, cur = next;
                }
                if (chain.size() < 2) continue;
                cam_line3_t *line = nullptr;
                // Each neighbouring pair of the chain becomes one pass. A pair with an end outside
                // f's area resets line, so the next in-area pair starts a new line.
                for (size_t k = 0; k + 1 < chain.size() && ok; k++) {
                    const rp_point_t &a = pts[(size_t)chain[k]], &b = pts[(size_t)chain[k + 1]];
                    auto in = [f](const rp_point_t &v) {
                        return v.x >= f->area[0] && v.x <= f->area[2] && v.y >= f->area[1] && v.y <= f->area[3];
                    };
                    if (!in(a) || !in(b)) {
                        line = nullptr;
                        continue;
                    }
                    scratch.count = 0;
                    if (!cam_pass(dc, c, f, &scratch, a.x, a.y, b.x, b.y)) {
                        ok = false;
                        break;
                    }
                    if (!line) {
                        // out->lines grows by doubling, starting at 64.
                        if (out->count == out->cap) {
                            int32_t cap = out->cap ? out->cap * 2 : 64;
                            cam_line3_t *grown = (cam_line3_t *)realloc(out->lines, sizeof(cam_line3_t) * (size_t)cap);
                            if (!grown) {
                                ok = false;
                                break;
                            }
                            out->lines = grown, out->cap = cap;
                        }
                        line = &out->lines[out->count++];
                        *line = cam_line3_t{};
                    }
                    // A pass after the line's first one adds its points from index 1 on.
                    for (int32_t i = line->count ? 1 : 0; i < scratch.count && ok; i++)
                        ok = cam_line3_add(line, scratch.pts[i][0], scratch.pts[i][1], scratch.pts[i][2]);
                }
            }
    }
    free(scratch.pts);
    free(p.nodes);
    free(edge);
    // On any failure out is emptied, so the caller never receives partial lines.
    if (!ok) {
        cam_lines3_free(out);
        snprintf(err, err_size, "pencil: out of memory");
        return 0;
    }
    return 1;
}
