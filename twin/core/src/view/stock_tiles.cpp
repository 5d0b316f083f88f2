// Workpiece display tiles: each dirty tile of 32 x 32 cells is rebuilt from the cell grid with a
// corner pass over a 3-cell margin (so a tile's border matches its neighbours'), step corners
// with an upper layer, corners moved onto the half-cover contour and smoothed along outlines,
// walls at every drop to an empty cell or across a step, and separate faces for cells with gaps.
#include "view/stock_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"
#include "view/scene.h"

namespace {

// The corner pass covers 3 cells beyond the tile, so relax and tile_outline can read corners one
// step beyond the 2-cell band they work on.
const int MARGIN = 3;
// A changed cell dirties every tile within 4 cells of it.
const int MARK_REACH = 4;
const float GREEN[3] = {0.009524f, 0.119837f, 0.020739f};
const float OTHER_PROGRAM[3] = {0.16695f, 0.180168f, 0.197381f};
const int SIDE[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};          // south, east, north, west
// Each side's two corners, as offsets from cell (i, j). Corner (i, j) is the cell's lower-left
// corner, and the pairs run counter-clockwise around the cell.
const int SIDE_CORNER[4][2][2] = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
// The four cells that share corner (i, j): cells i-1..i by j-1..j.
const int AROUND[4][2] = {{-1, -1}, {0, -1}, {-1, 0}, {0, 0}};      // a corner's cells

enum { WALL_NONE, WALL_OPEN, WALL_STEP };

struct corner_t {
    float lo, hi, bot;   // least and greatest top, greatest bottom of its cells
    float cover;         // mean over four cells, empty ones count 0
    float mid, upper;    // step corners: middle height and the upper layer's height
    uint8_t n, cut, step, side;
    float ou, ov;        // offset onto the half-cover contour
    float fu, fv;        // final offset
    float su, sv;        // outline neighbours' sum
    int32_t sn;
    float nu, nv;        // outline-normal sum
};

// Shared by all builds; grow only.
corner_t *g_scr;
size_t g_scr_cap;
// g_walls has rows of W - 3 bytes (w + 4 cells), starting at cell (i0 - 2, j0 - 2).
uint8_t *g_walls;   // per cell of the tile and 2 around: 2 bits a side
size_t g_walls_cap;

// Read once per process: smoothing is off when an environment variable's value starts with '1'.
bool smoothing(void)
{
    static int on = -1;
    if (on < 0) {
        char buf[16];
        on = !(plat_getenv("FERROWVALE_R5_OFF", buf, sizeof buf) && buf[0] == '1');
    }
    return on != 0;
}

// The blank height scales ramp; a height of 1e-9 or less counts as 1.
double blank_h(const stock_copy_t *c) { return c->height > 1e-9 ? c->height : 1; }

// A cell is empty when its bottom is not below its top, which also covers NaN.
bool empty_at(const stock_copy_t *c, int64_t k) { return !(c->bot[k] < c->top[k]); }

// A cell has gaps when either of its two gap slots has a lower bound that is not NaN.
bool gaps_at(const stock_copy_t *c, int64_t k)
{
    return c->gaps && c->glo && c->ghi && (!std::isnan(c->glo[2 * k]) || !std::isnan(c->glo[2 * k + 1]));
}

// A neighbouring cell: inside the grid as it is, clamped to the border in a detail grid, else none.
bool cell_at(const stock_copy_t *c, int *i, int *j)
{
    if (*i >= 0 && *j >= 0 && *i < c->nx && *j < c->ny) return true;
    if (!c->detail) return false;
    *i = std::clamp(*i, 0, c->nx - 1), *j = std::clamp(*j, 0, c->ny - 1);
    return true;
}

// Colour linear in height / H, clamped to 0..1: half height gives (0.037, 0.1, 0.35).
void ramp(float out[3], double height, double H)
{
    double r = std::clamp(height / H, 0.0, 1.0);
    out[0] = (float)(0.012 + 0.05 * r), out[1] = (float)(0.05 + 0.1 * r), out[2] = (float)(0.3 + 0.1 * r);
}

void scale(float out[3], const float in[3], double k)
{
    for (int q = 0; q < 3; q++) out[q] = (float)(in[q] * k);
}

// The hole is the half-open cell range [hole0, hole2) x [hole1, hole3).
bool in_hole(const stock_copy_t *c, int i, int j)
{
    return i >= c->hole[0] && i < c->hole[2] && j >= c->hole[1] && j < c->hole[3];
}

// The placement's turn, cos and sin.
struct rot {
    double ca, sa;
    explicit rot(const stock_copy_t *c) : ca(cos(c->angle)), sa(sin(c->angle)) {}
};

// Grid corner (i, j) plus an offset, in machine XY.
void corner_xy(const stock_copy_t *c, const rot &r, int i, int j, double du, double dv, double *x, double *y)
{
    // Outside detail grids, u and v are capped at -u0 and -v0, so corners past the far edge land
    // on it. The point is then turned by the placement angle and moved to (x0, y0).
    double u = c->u0 + i * c->cell, v = c->v0 + j * c->cell;
    if (!c->detail) u = std::min(u, -c->u0), v = std::min(v, -c->v0);
    u += du, v += dv;
    *x = c->x0 + u * r.ca - v * r.sa;
    *y = c->y0 + u * r.sa + v * r.ca;
}

void tile_turn(const rot &r, double *u, double *v)
{
    double a = *u, b = *v;
    *u = a * r.ca - b * r.sa, *v = a * r.sa + b * r.ca;
}

// The build's view of one tile with its margin.
struct tile_ctx {
    const stock_copy_t *c;
    int i0, j0, i1, j1, W;
    bool smooth;
    double s;   // step threshold
    rot r;
    // Row width W = w + 1 + 2 * MARGIN corners; corner (i0 - 3, j0 - 3) is index 0.
    corner_t *at(int i, int j) const { return &g_scr[(size_t)(j - (j0 - MARGIN)) * W + (i - (i0 - MARGIN))]; }
    // The wall kind of a side of a flat solid cell within 2 cells of the tile (WALL_NONE else).
    int wall(int i, int j, int side) const
    {
        // Side s uses bits 2s and 2s + 1 of the cell's byte.
        return g_walls[(size_t)(j - (j0 - 2)) * (W - 3) + (i - (i0 - 2))] >> (2 * side) & 3;
    }
};

// A cell's layer at a corner: the upper one when the corner is a step and the cell stands above it.
bool upper_at(const corner_t *k, float top) { return k->step && top >= k->mid; }

// Decides a wall from the neighbour across the side. Off the grid or empty means open. A neighbour
// with gaps gets no wall, since gap_quads draws its sides. Otherwise it is a step wall when an end
// corner is a step with this cell at or above the middle and the neighbour below it.
int wall_side(const tile_ctx &x, int i, int j, int side)
{
    const stock_copy_t *c = x.c;
    int ni = i + SIDE[side][0], nj = j + SIDE[side][1];
    if (!cell_at(c, &ni, &nj)) return WALL_OPEN;
    int64_t nk = (int64_t)nj * c->nx + ni;
    if (gaps_at(c, nk)) return WALL_NONE;
    if (empty_at(c, nk)) return WALL_OPEN;
    float mine = c->top[(int64_t)j * c->nx + i], theirs = c->top[nk];
    for (int e = 0; e < 2; e++) {
        const corner_t *k = x.at(i + SIDE_CORNER[side][e][0], j + SIDE_CORNER[side][e][1]);
        if (k->step && mine >= k->mid && theirs < k->mid) return WALL_STEP;
    }
    return WALL_NONE;
}

bool solid_flat(const stock_copy_t *c, int i, int j)
{
    if (i < 0 || j < 0 || i >= c->nx || j >= c->ny) return false;
    int64_t k = (int64_t)j * c->nx + i;
    return !empty_at(c, k) && !gaps_at(c, k);
}

// Cells inside the hole get neither a top face nor walls.
bool top_cell(const stock_copy_t *c, int i, int j) { return solid_flat(c, i, j) && !in_hole(c, i, j); }

// For each corner, gathers the non-empty cells around it: least and greatest top, greatest bottom,
// OR of their cut bits, and cover. Cover bytes count /255 (1 without a cover array), divided by
// four, so missing cells count 0. A corner with no cells gets zeros. All fields are reset here
// first, which the accumulating sums in tile_outline rely on.
void corner_pass(const tile_ctx &x)
{
    const stock_copy_t *c = x.c;
    for (int j = x.j0 - MARGIN; j <= x.j1 + MARGIN; j++)
        for (int i = x.i0 - MARGIN; i <= x.i1 + MARGIN; i++) {
            corner_t *k = x.at(i, j);
            *k = corner_t{};
            float lo = INFINITY, hi = -INFINITY, bot = -INFINITY, cov = 0;
            float tops[4];
            uint8_t cuts[4];
            int n = 0;
            for (const auto &d : AROUND) {
                int ci = i + d[0], cj = j + d[1];
                if (!cell_at(c, &ci, &cj)) continue;
                int64_t q = (int64_t)cj * c->nx + ci;
                if (empty_at(c, q)) continue;
                float t = c->top[q];
                tops[n] = t, cuts[n] = c->cut ? c->cut[q] : 0, n++;
                lo = std::min(lo, t), hi = std::max(hi, t), bot = std::max(bot, c->bot[q]);
                k->cut |= cuts[n - 1];
                cov += c->cover ? c->cover[q] / 255.0f : 1.0f;
            }
            k->n = (uint8_t)n;
            if (!n) lo = hi = bot = 0;
            k->lo = lo, k->hi = hi, k->bot = bot, k->cover = cov / 4, k->upper = lo, k->mid = lo;
            if (!x.smooth) continue;
            float range = hi - lo;
            // A step needs all four cells, a spread above the threshold, and every top within 30%
            // of the spread of lo or hi. Tops 0, 0.02, 1, 1 give mid 0.5 and upper 1, the least
            // top at or above mid.
            if (n == 4 && range > x.s) {
                bool two_levels = true;
                for (int q = 0; q < 4; q++)
                    if (!(tops[q] - lo <= 0.3f * range || hi - tops[q] <= 0.3f * range)) two_levels = false;
                if (two_levels) {
                    k->step = 1, k->mid = (lo + hi) / 2;
                    float up = hi;
                    for (int q = 0; q < 4; q++)
                        if (tops[q] >= k->mid) up = std::min(up, tops[q]);
                    k->upper = up;
                }
            }
            for (int q = 0; q < n; q++)
                if ((cuts[q] & 1) && !(cuts[q] & 4)) k->side |= (k->step && tops[q] >= k->mid) ? 2 : 1;
        }
}

// Moves each corner strictly inside the grid toward the half-value contour. The field is the step
// fraction at mid for step corners, cover for partial corners; full non-step corners stay. Central
// differences give the gradient g, and t = (0.5 - v) / g is clamped to ±1 cells. Example: v =
// 0.25, g = 0.5 gives t = 0.5, half a cell along the gradient. The 2-cell band keeps i ± 1 inside
// the 3-cell margin.
void relax(const tile_ctx &x)
{
    const stock_copy_t *c = x.c;
    for (int j = x.j0 - 2; j <= x.j1 + 2; j++)
        for (int i = x.i0 - 2; i <= x.i1 + 2; i++) {
            corner_t *k = x.at(i, j);
            if (i <= 0 || j <= 0 || i >= c->nx || j >= c->ny || !k->n) continue;
            double gu, gv, v;
            if (k->step) {
                double z = k->mid;
                gu = (step_corner(c, i + 1, j, z) - step_corner(c, i - 1, j, z)) / 2;
                gv = (step_corner(c, i, j + 1, z) - step_corner(c, i, j - 1, z)) / 2;
                v = step_corner(c, i, j, z);
            } else if (k->n < 4) {
                gu = (x.at(i + 1, j)->cover - x.at(i - 1, j)->cover) / 2.0;
                gv = (x.at(i, j + 1)->cover - x.at(i, j - 1)->cover) / 2.0;
                v = k->cover;
            } else {
                continue;
            }
            double g = hypot(gu, gv);
            if (g < 1e-4) continue;
            double t = std::clamp((0.5 - v) / g, -1.0, 1.0);
            k->ou = (float)(gu / g * t * c->cell), k->ov = (float)(gv / g * t * c->cell);
        }
}

// Outline corners move halfway towards the mean of their outline neighbours; then the walls'
// outward normals are summed at their corners.
void tile_outline(const tile_ctx &x)
{
    // Walls are only read for cells inside both the grid and the band that wall_pass filled.
    const stock_copy_t *c = x.c;
    int ca = std::max(x.i0 - 2, 0), cb = std::min(x.i1 + 2, c->nx), ra = std::max(x.j0 - 2, 0),
        rb = std::min(x.j1 + 2, c->ny);
    auto each_wall = [&](auto fn) {
        for (int j = ra; j < rb; j++)
            for (int i = ca; i < cb; i++) {
                for (int side = 0; side < 4; side++) {
                    if (x.wall(i, j, side) == WALL_NONE) continue;
                    int ai = i + SIDE_CORNER[side][0][0], aj = j + SIDE_CORNER[side][0][1];
                    int bi = i + SIDE_CORNER[side][1][0], bj = j + SIDE_CORNER[side][1][1];
                    fn(ai, aj, bi, bj);
                }
            }
    };
    for (int j = x.j0 - MARGIN; j <= x.j1 + MARGIN; j++)
        for (int i = x.i0 - MARGIN; i <= x.i1 + MARGIN; i++) {
            corner_t *k = x.at(i, j);
            k->fu = k->fv = 0;
            if (!x.smooth) k->ou = k->ov = 0;
        }
    if (x.smooth) {
        each_wall([&](int ai, int aj, int bi, int bj) {
            corner_t *a = x.at(ai, aj), *b = x.at(bi, bj);
            // Each wall edge adds a→b to a's sum and b→a to b's. Each end then moves half its
            // mean, pulling outline corners toward the middle of their neighbours. Corners on the
            // grid border keep their contour offset only.
            double du = (bi - ai) * c->cell + b->ou - a->ou, dv = (bj - aj) * c->cell + b->ov - a->ov;
            a->su += (float)du, a->sv += (float)dv, a->sn++;
            b->su -= (float)du, b->sv -= (float)dv, b->sn++;
        });
        for (int j = x.j0 - 2; j <= x.j1 + 2; j++)
            for (int i = x.i0 - 2; i <= x.i1 + 2; i++) {
                corner_t *k = x.at(i, j);
                k->fu = k->ou, k->fv = k->ov;
                if (i > 0 && j > 0 && i < c->nx && j < c->ny && k->sn > 0)
                    k->fu += 0.5f * k->su / k->sn, k->fv += 0.5f * k->sv / k->sn;
            }
    }
    each_wall([&](int ai, int aj, int bi, int bj) {
        corner_t *a = x.at(ai, aj), *b = x.at(bi, bj);
        // (dv, -du) is the edge turned clockwise, which points outward. A south side from (0,0) to
        // (cell,0) gives (0, -cell). Both ends sum the normals of their edges.
        double du = (bi - ai) * c->cell + b->fu - a->fu, dv = (bj - aj) * c->cell + b->fv - a->fv;
        a->nu += (float)dv, a->nv -= (float)du;
        b->nu += (float)dv, b->nv -= (float)du;
    });
}

// Layers: 0 the least top, 1 the bottom, 2 the upper layer.
float layer_h(const corner_t *k, int layer) { return layer == 0 ? k->lo : layer == 1 ? k->bot : k->upper; }

// Vertex height comes from the chosen layer. The normal comes from central differences of the
// neighbours' same-layer heights; when smoothing, a neighbour more than the threshold away counts
// as level, so steps don't tilt the faces. The bottom layer keeps the gradient's sign and points
// down. Colour priority: bottom shade, then mode colour, then the cut ramp, else the material.
void corner_vertex(const tile_ctx &x, vmesh_t *m, const scene_t *sc, int64_t vi, int i, int j, int layer, int mode,
                   int32_t line_program, bool mode_on, const float mat[3])
{
    const stock_copy_t *c = x.c;
    const corner_t *k = x.at(i, j);
    double h = layer_h(k, layer);
    auto nb = [&](int di, int dj) {
        double v = layer_h(x.at(i + di, j + dj), layer);
        return x.smooth && fabs(v - h) > x.s ? h : v;
    };
    double du = (nb(1, 0) - nb(-1, 0)) / (2 * c->cell), dv = (nb(0, 1) - nb(0, -1)) / (2 * c->cell);
    double nu = layer == 1 ? du : -du, nv = layer == 1 ? dv : -dv, nz = layer == 1 ? -1 : 1;
    tile_turn(x.r, &nu, &nv);
    float col[3];
    if (layer == 1) {
        if (k->cut & 2) ramp(col, h, blank_h(c));
        else scale(col, mat, 0.6);
    } else if (mode_on && corner_mode(c, i, j, mode, line_program, col)) {
    } else if (x.smooth ? (k->side & (layer == 0 ? 1 : 2)) : (k->cut & 1)) {
        ramp(col, h, blank_h(c));
    } else {
        memcpy(col, mat, sizeof col);
    }
    double px, py;
    corner_xy(c, x.r, i, j, k->fu, k->fv, &px, &py);
    put_vertex(m->vertices, sc, vi, col, px, py, c->z0 + h, nu, nv, nz);
}

// Four vertices of one wall of cell (i, j) at `side`, from vertex vi.
void wall_quad(const tile_ctx &x, vmesh_t *m, const scene_t *sc, int64_t vi, int i, int j, int side, int kind,
               int mode, int32_t line_program, bool mode_on, const float mat[3])
{
    const stock_copy_t *c = x.c;
    int ci[2], cj[2];
    const corner_t *k[2];
    for (int e = 0; e < 2; e++) {
        ci[e] = i + SIDE_CORNER[side][e][0], cj[e] = j + SIDE_CORNER[side][e][1];
        k[e] = x.at(ci[e], cj[e]);
    }
    float mine = c->top[(int64_t)j * c->nx + i];
    double top[2], bot[2];
    int ni = i + SIDE[side][0], nj = j + SIDE[side][1];
    bool n_in = ni >= 0 && nj >= 0 && ni < c->nx && nj < c->ny;
    // An open wall runs from the corner's least top down to its bottom. A step wall runs from this
    // cell's layer down to the neighbour's layer at each end.
    if (kind == WALL_OPEN) {
        for (int e = 0; e < 2; e++) top[e] = k[e]->lo, bot[e] = k[e]->bot;
    } else {
        int qi = ni, qj = nj;
        cell_at(c, &qi, &qj);
        float theirs = c->top[(int64_t)qj * c->nx + qi];
        for (int e = 0; e < 2; e++) {
            top[e] = upper_at(k[e], mine) ? k[e]->upper : k[e]->lo;
            bot[e] = upper_at(k[e], theirs) ? k[e]->upper : k[e]->lo;
        }
    }
    double H = blank_h(c);
    uint8_t cuts = k[0]->cut | k[1]->cut;
    float col[3], m08[3];
    scale(m08, mat, 0.8);
    bool mode_col = mode_on && corner_mode(c, ci[0], cj[0], mode, line_program, col);
    bool plain = false;
    if (mode_col) {
    } else if (kind == WALL_STEP || (cuts & 1) ||
               (x.smooth && n_in && c->cut && (c->cut[(int64_t)nj * c->nx + ni] & 1))) {
        ramp(col, std::min(top[0], top[1]), H);
    } else if (cuts & 2) {
        ramp(col, std::max(bot[0], bot[1]), H);
    } else {
        memcpy(col, m08, sizeof col);
        plain = true;
    }
    // When set, each vertex gets its own height ramp, so step and cut walls shade with height.
    bool own = x.smooth && !mode_on && (kind == WALL_STEP || (!plain && !(cuts & 2)));
    // A-bottom, B-bottom, B-top, A-top.
    const int order[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int q = 0; q < 4; q++) {
        int e = order[q][0];
        double z = order[q][1] ? top[e] : bot[e];
        double nu = SIDE[side][0], nv = SIDE[side][1];
        // When smoothing, the summed outline normal replaces the side's direction.
        if (x.smooth && hypot(k[e]->nu, k[e]->nv) > 1e-9) nu = k[e]->nu, nv = k[e]->nv;
        tile_turn(x.r, &nu, &nv);
        float vc[3];
        if (own) ramp(vc, z, H);
        else memcpy(vc, col, sizeof vc);
        double px, py;
        corner_xy(c, x.r, ci[e], cj[e], k[e]->fu, k[e]->fv, &px, &py);
        put_vertex(m->vertices, sc, vi + q, vc, px, py, c->z0 + z, nu, nv, 0);
    }
}

// Grows both buffers, which never shrink. If the second realloc fails, the first one's growth is
// kept and false is returned.
bool grow_scratch(size_t n, size_t cells)
{
    if (n > g_scr_cap) {
        void *p = realloc(g_scr, n * sizeof(corner_t));
        if (!p) return false;
        g_scr = (corner_t *)p;
        g_scr_cap = n;
    }
    if (cells > g_walls_cap) {
        void *p = realloc(g_walls, cells);
        if (!p) return false;
        g_walls = (uint8_t *)p;
        g_walls_cap = cells;
    }
    return true;
}

// Covers cells i0 - 2 to i1 + 1. It reads step corners, so it must follow corner_pass, and relax
// and tile_outline read its result.
void wall_pass(const tile_ctx &x)
{
    for (int j = x.j0 - 2; j < x.j1 + 2; j++)
        for (int i = x.i0 - 2; i < x.i1 + 2; i++) {
            uint8_t w = 0;
            if (solid_flat(x.c, i, j))
                for (int side = 0; side < 4; side++) w |= (uint8_t)(wall_side(x, i, j, side) << (2 * side));
            g_walls[(size_t)(j - (x.j0 - 2)) * (x.W - 3) + (i - (x.i0 - 2))] = w;
        }
}

// One tile; false when memory ran out (the old mesh stays).
bool build_tile(stock_tiles_t *t, int tile, const scene_t *sc, const stock_copy_t *c, int mode, int32_t lp)
{
    vmesh_t *m = &t->mesh[tile];
    tile_ctx x = {c, 0, 0, 0, 0, 0, false, 0, rot(c)};
    x.i0 = VIEW_TILE * (tile % t->across), x.j0 = VIEW_TILE * (tile / t->across);
    x.i1 = std::min(x.i0 + VIEW_TILE, c->nx), x.j1 = std::min(x.j0 + VIEW_TILE, c->ny);
    // Tiles past the grid are cleared and count as built.
    int w = x.i1 - x.i0, h = x.j1 - x.j0;
    if (w <= 0 || h <= 0) {
        stock_mesh_clear(m);
        m->dirty_lo = m->dirty_hi = 0;
        return true;
    }
    x.W = w + 1 + 2 * MARGIN;
    if (!grow_scratch((size_t)x.W * (h + 1 + 2 * MARGIN), (size_t)(w + 4) * (h + 4))) return false;
    x.smooth = smoothing();
    x.s = std::max(2.5 * c->cell, 0.08);
    corner_pass(x);
    wall_pass(x);
    if (x.smooth) relax(x);
    tile_outline(x);

    bool lying = c->lying != 0, mode_on = mode == 2 || (mode == 1 && c->has_dev);
    int64_t tops = 0, walls = 0;
    for (int j = x.j0; j < x.j1; j++)
        for (int i = x.i0; i < x.i1; i++) {
            if (!top_cell(c, i, j)) continue;
            tops++;
            for (int side = 0; side < 4; side++) walls += x.wall(i, j, side) != WALL_NONE;
        }
    // A counting run (emit false) sizes the gap quads. The emit run must produce the same count,
    // so the colour choice does not affect it.
    int64_t gq = gap_quads(m, sc, c, 0, false, lying, mode, lp, x.i0, x.j0, x.i1, x.j1);
    int64_t per_layer = (int64_t)(w + 1) * (h + 1);
    // Vertices are laid out as the least-top corner grid, the bottom grid when lying, the
    // upper-layer grid, then 4 per wall, then 4 per gap quad. A full 32 x 32 tile has 33 x 33 =
    // 1089 corners per grid.
    int64_t nv = per_layer * (2 + lying) + 4 * (walls + gq);
    int64_t ni = 6 * (tops * (1 + lying) + walls + gq);
    if (!mesh_room(m, nv, ni)) return false;

    float mat[3];
    vmesh_linear(c->color, mat);
    int64_t base0 = 0, base1 = per_layer, baseu = per_layer * (1 + lying);
    for (int j = x.j0; j <= x.j1; j++)
        for (int i = x.i0; i <= x.i1; i++) {
            int64_t o = (int64_t)(j - x.j0) * (w + 1) + (i - x.i0);
            corner_vertex(x, m, sc, base0 + o, i, j, 0, mode, lp, mode_on, mat);
            if (lying) corner_vertex(x, m, sc, base1 + o, i, j, 1, mode, lp, mode_on, mat);
            corner_vertex(x, m, sc, baseu + o, i, j, 2, mode, lp, mode_on, mat);
        }
    int64_t vi = per_layer * (2 + lying);
    for (int j = x.j0; j < x.j1; j++)
        for (int i = x.i0; i < x.i1; i++) {
            if (!top_cell(c, i, j)) continue;
            for (int side = 0; side < 4; side++) {
                int kind = x.wall(i, j, side);
                if (kind == WALL_NONE) continue;
                wall_quad(x, m, sc, vi, i, j, side, kind, mode, lp, mode_on, mat);
                vi += 4;
            }
        }
    int64_t quads_from = per_layer * (2 + lying);
    gap_quads(m, sc, c, vi, true, lying, mode, lp, x.i0, x.j0, x.i1, x.j1);

    uint32_t *ix = m->indices;
    int64_t n = 0;
    auto id = [&](int i, int j, int64_t base) { return (uint32_t)(base + (int64_t)(j - x.j0) * (w + 1) + (i - x.i0)); };
    for (int j = x.j0; j < x.j1; j++)
        for (int i = x.i0; i < x.i1; i++) {
            if (!top_cell(c, i, j)) continue;
            float top = c->top[(int64_t)j * c->nx + i];
            uint32_t q[4];   // lower-left, lower-right, upper-left, upper-right
            const int cc[4][2] = {{i, j}, {i + 1, j}, {i, j + 1}, {i + 1, j + 1}};
            for (int e = 0; e < 4; e++)
                q[e] = id(cc[e][0], cc[e][1], upper_at(x.at(cc[e][0], cc[e][1]), top) ? baseu : base0);
            ix[n++] = q[0], ix[n++] = q[1], ix[n++] = q[2];
            ix[n++] = q[1], ix[n++] = q[3], ix[n++] = q[2];
            if (lying) {
                for (int e = 0; e < 4; e++) q[e] = id(cc[e][0], cc[e][1], base1);
                // The bottom face winds the other way so it faces down.
                ix[n++] = q[0], ix[n++] = q[2], ix[n++] = q[1];
                ix[n++] = q[1], ix[n++] = q[2], ix[n++] = q[3];
            }
        }
    // Wall quads and gap quads lie contiguously from quads_from, each as two triangles.
    for (int64_t a = quads_from; a < vi + 4 * gq; a += 4) {
        ix[n++] = (uint32_t)a, ix[n++] = (uint32_t)(a + 1), ix[n++] = (uint32_t)(a + 2);
        ix[n++] = (uint32_t)a, ix[n++] = (uint32_t)(a + 2), ix[n++] = (uint32_t)(a + 3);
    }
    m->n_vertices = (int32_t)nv;
    m->n_indices = (int32_t)n;
    // The build clears the dirty range and bumps version and generation so the renderer uploads
    // again.
    m->dirty_lo = m->dirty_hi = 0;
    m->version++;
    m->generation++;
    return true;
}

// Intervals of a minus those of b; at most 8 pieces.
int subtract(const float (*a)[2], int na, const float (*b)[2], int nb, float out[8][2])
{
    float cur[8][2];
    int n = 0;
    for (int q = 0; q < na; q++) cur[n][0] = a[q][0], cur[n][1] = a[q][1], n++;
    for (int r = 0; r < nb; r++) {
        float nxt[8][2];
        int m = 0;
        for (int q = 0; q < n; q++) {
            float lo = cur[q][0], hi = cur[q][1];
            if (b[r][1] <= lo || b[r][0] >= hi) {
                if (m < 8) nxt[m][0] = lo, nxt[m][1] = hi, m++;
                continue;
            }
            if (b[r][0] > lo && m < 8) nxt[m][0] = lo, nxt[m][1] = b[r][0], m++;
            if (b[r][1] < hi && m < 8) nxt[m][0] = b[r][1], nxt[m][1] = hi, m++;
        }
        memcpy(cur, nxt, sizeof(float) * 2 * m);
        n = m;
    }
    memcpy(out, cur, sizeof(float) * 2 * n);
    return n;
}

}  // namespace

void stock_mesh_clear(vmesh_t *m)
{
    // The version bump tells the renderer's slot the mesh changed.
    m->version++;
    m->n_vertices = m->n_indices = 0;
}

void stock_tiles_reset(stock_tiles_t *t, int nx, int ny)
{
    // Tiles across = ceil(nx / 32): nx = 100 gives 4.
    int across = nx > 0 && ny > 0 ? (nx + VIEW_TILE - 1) / VIEW_TILE : 0;
    int down = nx > 0 && ny > 0 ? (ny + VIEW_TILE - 1) / VIEW_TILE : 0;
    int64_t need = (int64_t)across * down;
    if (need > t->cap) {
        if (need > INT32_MAX / 2) {
            // Setting nx and ny to -1 makes the next stock_tiles_build see a size change and call
            // this again.
            t->across = t->down = 0, t->nx = t->ny = -1;   // laid out again at the next build
            return;
        }
        void *p = realloc(t->mesh, (size_t)need * sizeof(vmesh_t));
        if (p) {
            t->mesh = (vmesh_t *)p;
            memset(t->mesh + t->cap, 0, (size_t)(need - t->cap) * sizeof(vmesh_t));
        }
        void *d = p ? realloc(t->dirty, (size_t)need) : nullptr;
        if (d) t->dirty = (uint8_t *)d;
        void *k = d ? realloc(t->cut, (size_t)need) : nullptr;
        if (!k) {
            t->across = t->down = 0, t->nx = t->ny = -1;
            return;
        }
        t->cut = (uint8_t *)k;
        t->cap = (int32_t)need;
    }
    t->across = across, t->down = down, t->nx = nx, t->ny = ny;
    // Every tile up to cap is cleared and dirtied, then stock_tiles_all gives the used ones full
    // dirty ranges.
    for (int q = 0; q < t->cap; q++) {
        stock_mesh_clear(&t->mesh[q]);
        t->mesh[q].dirty_lo = t->mesh[q].dirty_hi = 0;
        t->dirty[q] = 1;
        t->cut[q] = 0;
    }
    stock_tiles_all(t);
}

void stock_tiles_free(stock_tiles_t *t)
{
    for (int q = 0; q < t->cap; q++) vmesh_free(&t->mesh[q]);
    free(t->mesh);
    free(t->dirty);
    free(t->cut);
    *t = stock_tiles_t{};
}

int stock_tiles_build(stock_tiles_t *t, const scene_t *s, const stock_copy_t *c, int mode, int32_t line_program)
{
    if (c->nx != t->nx || c->ny != t->ny) stock_tiles_reset(t, c->nx, c->ny);
    int built = 0, n = t->across * t->down;
    if (!n || !c->top || !c->bot) return 0;
    for (int q = 0; q < n; q++) {
        if (!t->dirty[q]) continue;
        // A tile that ran out of memory stays dirty and is tried again on the next build.
        if (!build_tile(t, q, s, c, mode, line_program)) continue;   // dirty still: tried again
        t->dirty[q] = 0;
        built++;
    }
    return built;
}

// Rounds toward minus infinity: floor_div(-1, 32) is -1, where plain division gives 0.
static int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Marks tile (x, y) dirty and widens its mesh's dirty range by the top corners of its cells
// i0..i1 x j0..j1 (grid cells, clipped to the tile).
static void mark_tile(stock_tiles_t *t, int x, int y, int i0, int i1, int j0, int j1)
{
    int q = y * t->across + x, ti = VIEW_TILE * x, tj = VIEW_TILE * y;
    int w = std::min((int)VIEW_TILE, t->nx - ti);
    i0 = std::max(i0, ti) - ti, i1 = std::min(i1, ti + w - 1) - ti;
    j0 = std::max(j0, tj) - tj, j1 = std::min(j1, std::min(tj + (int)VIEW_TILE, t->ny) - 1) - tj;
    // The range is in the tile's corner indices (rows of w + 1) and ends one past corner (i1 + 1,
    // j1 + 1). Cells 2..5 by 3..4 with w = 32 give lo 101, hi 172.
    int32_t lo = j0 * (w + 1) + i0, hi = (j1 + 1) * (w + 1) + i1 + 2;
    vmesh_t &m = t->mesh[q];
    // An empty range is replaced; otherwise it is widened.
    if (m.dirty_hi <= m.dirty_lo) m.dirty_lo = lo, m.dirty_hi = hi;
    else m.dirty_lo = std::min(m.dirty_lo, lo), m.dirty_hi = std::max(m.dirty_hi, hi);
    t->dirty[q] = 1;
}

void stock_tiles_mark(stock_tiles_t *t, int i, int j)
{
    if (t->across <= 0 || t->down <= 0) return;
    int x0 = std::max(floor_div(i - MARK_REACH, VIEW_TILE), 0);
    int x1 = std::min(floor_div(i + MARK_REACH, VIEW_TILE), t->across - 1);
    int y0 = std::max(floor_div(j - MARK_REACH, VIEW_TILE), 0);
    int y1 = std::min(floor_div(j + MARK_REACH, VIEW_TILE), t->down - 1);
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) mark_tile(t, x, y, i - MARK_REACH, i + MARK_REACH, j - MARK_REACH, j + MARK_REACH);
}

void stock_tiles_all(stock_tiles_t *t)
{
    for (int y = 0; y < t->down; y++)
        for (int x = 0; x < t->across; x++) mark_tile(t, x, y, 0, t->nx - 1, 0, t->ny - 1);
}

int64_t stock_tiles_triangles(const stock_tiles_t *t)
{
    int64_t n = 0;
    for (int q = 0; q < t->across * t->down; q++) n += t->mesh[q].n_indices / 3;
    return n;
}

// ---- cells --------------------------------------------------------------------------------------

int cell_gap_list(const stock_copy_t *c, int64_t cell, float out[2][2])
{
    if (!c->gaps || !c->glo || !c->ghi) return 0;
    int n = 0;
    for (int s = 0; s < 2; s++) {
        float lo = c->glo[2 * cell + s], hi = c->ghi[2 * cell + s];
        if (std::isnan(lo) || std::isnan(hi)) continue;
        out[n][0] = lo, out[n][1] = hi, n++;
    }
    // Sorted by lower bound; a NaN slot is unused.
    if (n == 2 && out[1][0] < out[0][0]) std::swap(out[0], out[1]);
    return n;
}

void cell_gap_set(stock_copy_t *c, int64_t cell, const float gaps[][2], int n)
{
    if (!c->glo || !c->ghi) return;
    n = std::clamp(n, 0, 2);
    for (int s = 0; s < 2; s++) {
        c->glo[2 * cell + s] = s < n ? gaps[s][0] : NAN;
        c->ghi[2 * cell + s] = s < n ? gaps[s][1] : NAN;
    }
    // Writing gaps sets the grid's gap flag, but removing them never clears it.
    if (n) c->gaps = 1;
}

// The solid pieces of the column between bottom and top, minus its gaps: bottom 0, top 10 with gap
// [3,4] gives [0,3] and [4,10].
int cell_intervals(const stock_copy_t *c, int i, int j, float out[3][2])
{
    if (i < 0 || j < 0 || i >= c->nx || j >= c->ny) return 0;
    int64_t k = (int64_t)j * c->nx + i;
    if (empty_at(c, k)) return 0;
    float g[2][2];
    int ng = cell_gap_list(c, k, g), n = 0;
    float lo = c->bot[k];
    for (int q = 0; q < ng; q++) {
        if (g[q][0] > lo) out[n][0] = lo, out[n][1] = std::min(g[q][0], c->top[k]), n++;
        lo = std::max(lo, g[q][1]);
    }
    if (c->top[k] > lo) out[n][0] = lo, out[n][1] = c->top[k], n++;
    return n;
}

double step_cell(const stock_copy_t *c, int i, int j, double z)
{
    if (c->nx <= 0 || c->ny <= 0 || !cell_at(c, &i, &j)) return 0;
    int64_t k = (int64_t)j * c->nx + i;
    if (empty_at(c, k)) return 0;
    if (c->top[k] >= z) return 1;
    // A cell below z still counts partly when its partial top is above z: pfrac / 255, or 1
    // without fractions.
    if (c->ptop && z < c->ptop[k]) return (c->pfrac ? c->pfrac[k] : 255) / 255.0;
    return 0;
}

double step_corner(const stock_copy_t *c, int i, int j, double z)
{
    double sum = 0;
    for (const auto &d : AROUND) sum += step_cell(c, i + d[0], j + d[1], z);
    return sum / 4;
}

// Mode 2: the first non-empty tagged cell decides; its top bits name the program and its low 21
// bits the line. Mode 1: L is the least low deviation and U the greatest high one.
bool corner_mode(const stock_copy_t *c, int i, int j, int mode, int32_t line_program, float out[3])
{
    if (mode != 1 && mode != 2) return false;
    if (mode == 1 && (!c->has_dev || !c->dlo || !c->dhi)) return false;
    if (mode == 2 && !c->tags) return false;
    double L = INFINITY, U = -INFINITY;
    bool any = false;
    for (const auto &d : AROUND) {
        int ci = i + d[0], cj = j + d[1];
        if (!cell_at(c, &ci, &cj)) continue;
        int64_t k = (int64_t)cj * c->nx + ci;
        if (empty_at(c, k)) continue;
        if (mode == 2) {
            uint32_t tag = (uint32_t)c->tags[k];
            if (!tag) continue;
            if ((tag >> 21) == (uint32_t)line_program) {
                scene_line_color(tag & 0x1FFFFFu, out);
                scale(out, out, 0.35);
            } else {
                memcpy(out, OTHER_PROGRAM, sizeof OTHER_PROGRAM);
            }
            return true;
        }
        if (std::isnan(c->dlo[k])) continue;
        any = true;
        L = std::min(L, (double)c->dlo[k]);
        if (!std::isnan(c->dhi[k])) U = std::max(U, (double)c->dhi[k]);
    }
    if (!any) return false;
    float srgb[3];
    if (L < -0.02) {
        // Depth beyond -0.02 saturates at 0.5 more: L = -0.27 gives k = 0.5.
        double k = std::min((-0.02 - L) * 2, 1.0);
        srgb[0] = (float)(0.95 - 0.35 * k), srgb[1] = (float)(0.12 * (1 - k)), srgb[2] = (float)(0.1 * (1 - k));
    } else if (U <= 0.02) {
        memcpy(out, GREEN, sizeof GREEN);
        return true;
    } else {
        double k = std::min((U - 0.02) * 0.5, 1.0);
        srgb[0] = (float)((1 - k) * 0.55 + 0.02), srgb[1] = (float)(0.7 * (1 - k) + 0.08),
        srgb[2] = (float)(0.98 - 0.4 * k);
    }
    vmesh_linear(srgb, out);
    return true;
}

// Called twice with the same range, once to count (emit false) and once to write from vertex
// first. Each cell with two or more intervals gets a top and bottom face per interval (the lowest
// bottom only when lying). It then gets side faces for the parts of its intervals not covered by
// the neighbour's intervals.
int gap_quads(vmesh_t *m, const scene_t *s, const stock_copy_t *c, int64_t first, bool emit, bool lying, int mode,
              int32_t line_program, int i0, int j0, int i1, int j1)
{
    i0 = std::max(i0, 0), j0 = std::max(j0, 0), i1 = std::min(i1, c->nx), j1 = std::min(j1, c->ny);
    if (!c->gaps || i0 >= i1 || j0 >= j1) return 0;
    int n = 0;
    double H = blank_h(c);
    rot r(c);
    float mat[3], m08[3], m06[3];
    vmesh_linear(c->color, mat);
    scale(m08, mat, 0.8), scale(m06, mat, 0.6);
    auto put = [&](const double p[4][3], const float col[3], double nx, double ny, double nz) {
        if (emit)
            for (int k = 0; k < 4; k++)
                put_vertex(m->vertices, s, first + 4 * (int64_t)n + k, col, p[k][0], p[k][1], p[k][2], nx, ny, nz);
        n++;
    };
    for (int j = j0; j < j1; j++)
        for (int i = i0; i < i1; i++) {
            float iv[3][2];
            int ni = cell_intervals(c, i, j, iv);
            if (ni < 2) continue;
            int64_t k = (int64_t)j * c->nx + i;
            uint8_t cut = c->cut ? c->cut[k] : 0;
            float mc[3];
            bool mode_col = emit && corner_mode(c, i + 1, j + 1, mode, line_program, mc);
            double xy[4][2];   // the cell's corners counter-clockwise
            const int cc[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
            for (int e = 0; e < 4; e++) corner_xy(c, r, cc[e][0], cc[e][1], 0, 0, &xy[e][0], &xy[e][1]);
            for (int q = 0; q < ni; q++) {
                for (int up = 1; up >= 0; up--) {
                    // The lowest interval's bottom face rests on the table unless the stock is
                    // lying.
                    if (!up && q == 0 && !lying) continue;
                    double z = c->z0 + (up ? iv[q][1] : iv[q][0]);
                    double hz = up ? iv[q][1] : iv[q][0];
                    float col[3];
                    if (mode_col) memcpy(col, mc, sizeof col);
                    else if (!up && q == 0) {
                        if (cut & 2) ramp(col, hz, H);
                        else memcpy(col, m06, sizeof col);
                    } else if (up && q == ni - 1 && !(cut & 1)) memcpy(col, mat, sizeof col);
                    else ramp(col, hz, H);
                    double p[4][3];
                    for (int e = 0; e < 4; e++) {
                        int src = up ? e : (4 - e) % 4;   // downward faces wind the other way
                        p[e][0] = xy[src][0], p[e][1] = xy[src][1], p[e][2] = z;
                    }
                    put(p, col, 0, 0, up ? 1 : -1);
                }
            }
            for (int side = 0; side < 4; side++) {
                int nbi = i + SIDE[side][0], nbj = j + SIDE[side][1];
                float ov[3][2], pieces[8][2];
                int no = cell_intervals(c, nbi, nbj, ov);
                int np = subtract(iv, ni, ov, no, pieces);
                bool inside = nbi >= 0 && nbj >= 0 && nbi < c->nx && nbj < c->ny;
                double nu = SIDE[side][0], nv = SIDE[side][1];
                tile_turn(r, &nu, &nv);
                const double *a = xy[side], *b = xy[(side + 1) % 4];
                for (int q = 0; q < np; q++) {
                    float col[3];
                    if (mode_col) memcpy(col, mc, sizeof col);
                    else if (inside) ramp(col, pieces[q][1], H);
                    else memcpy(col, m08, sizeof col);
                    double lo = c->z0 + pieces[q][0], hi = c->z0 + pieces[q][1];
                    double p[4][3] = {{a[0], a[1], lo}, {b[0], b[1], lo}, {b[0], b[1], hi}, {a[0], a[1], hi}};
                    put(p, col, nu, nv, 0);
                }
            }
        }
    return n;
}
