// Exports of the machined workpiece: a binary STL of its material in the machine, program or
// blank frame, and a PNG seen from above (a 16-bit height map, or with a design part an RGB
// map of the deviation from it). Both work on an export grid no finer than the workpiece's own
// and are written to "%s.tmp", then moved over the final name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/cam_zip.h"
#include "foundation/img.h"
#include "foundation/plat.h"
#include "stock/stock_cut.h"

namespace {

// The export grid: cell c, W x H cells, each cell's material (top and bottom, mm above the bottom).
struct ex_grid {
    // Cell edge in mm, never finer than stock.cell; W and H count cells along u and v, and mat,
    // top and bot hold one entry per cell, row-major with u fastest.
    double c;
    int W, H;
    std::vector<uint8_t> mat;
    std::vector<double> top, bot;
    // Reads outside the grid count as no material, so cells on the grid's rim get walls on their
    // outer sides.
    bool has(int i, int j) const { return i >= 0 && j >= 0 && i < W && j < H && mat[(size_t)j * W + i]; }
    size_t k(int i, int j) const { return (size_t)j * W + i; }
    // The u of vertex column i in the centred blank frame. fmin clamps the last vertex to the
    // blank's edge when W overshoots: hx = 10 and c = 3 give W = 7, and gu(7) = 11 becomes 10, so
    // the last column is narrower.
    double gu(int i) const { return fmin(stock.hx, i * c - stock.hx); }
    double gv(int j) const { return fmin(stock.hy, j * c - stock.hy); }
};

bool grid_make(ex_grid *g, double cell)
{
    // Asking for a finer cell than the workpiece's own still gives stock.cell.
    g->c = fmax(stock.cell, cell);
    // The 1e-9 keeps an exact fit from gaining a column through rounding: hx = 10 and c = 2 give
    // 10 cells, not 11.
    g->W = (int)ceil(2 * stock.hx / g->c - 1e-9), g->H = (int)ceil(2 * stock.hy / g->c - 1e-9);
    size_t n = (size_t)g->W * g->H;
    g->mat.assign(n, 0), g->top.assign(n, 0), g->bot.assign(n, 0);
    for (int j = 0; j < g->H; j++)
        for (int i = 0; i < g->W; i++) {
            uint8_t flags;
            size_t k = g->k(i, j);
            // The material flag and the heights come from coarse_cell at this grid's cell size;
            // the flags it returns are not used here.
            g->mat[k] = coarse_cell(i, j, false, &g->top[k], &g->bot[k], &flags, g->c, nullptr, nullptr, nullptr);
            // Empty cells get zero heights, so top and bot hold nothing stale.
            if (!g->mat[k]) g->top[k] = g->bot[k] = 0;
        }
    return true;
}

// ---- STL ------------------------------------------------------------------------------------------

const char *const frame_names[3] = {"machine mm", "program mm (the work offset's zero)", "blank mm (its corner)"};

// frame is 0 to 2; origin is subtracted only in frame 1; count counts every triangle record tried;
// failed stays set once any write fails.
struct stl_out {
    FILE *f;
    int frame;
    double origin[3];
    uint32_t count;
    bool failed;
};

struct pt {
    float x, y, z;
};

// A point of the blank frame in the chosen frame.
pt ex_point(const stl_out *o, double u, double v, double z)
{
    // Frame 2 moves the centred blank coordinates to the blank's corner and leaves z as given.
    if (o->frame == 2) return {(float)(u + stock.hx), (float)(v + stock.hy), (float)z};
    double x, y;
    // The other frames go through stock_to_machine and add stock.z0 to z; frame 1 then subtracts
    // the program origin from all three axes.
    stock_to_machine(&x, &y, u, v);
    z += stock.z0;
    if (o->frame == 1) x -= o->origin[0], y -= o->origin[1], z -= o->origin[2];
    return {(float)x, (float)y, (float)z};
}

void put_f32(uint8_t *p, float v)
{
    uint32_t b;
    memcpy(&b, &v, 4);
    // The float's bits are written little-endian whatever the host's byte order, as binary STL
    // needs.
    p[0] = (uint8_t)b, p[1] = (uint8_t)(b >> 8), p[2] = (uint8_t)(b >> 16), p[3] = (uint8_t)(b >> 24);
}

void tri(stl_out *o, pt a, pt b, pt c)
{
    double e1[3] = {(double)b.x - a.x, (double)b.y - a.y, (double)b.z - a.z};
    double e2[3] = {(double)c.x - a.x, (double)c.y - a.y, (double)c.z - a.z};
    // The normal is the cross product of the two edges, so the order a, b, c decides which side
    // the facet faces.
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // 50 bytes: 12 for the normal, 36 for the three corners and 2 attribute bytes left zero.
    uint8_t rec[50] = {};
    // A degenerate triangle gets a zero normal instead of a division by zero.
    for (int k = 0; k < 3; k++) put_f32(rec + 4 * k, len > 0 ? (float)(n[k] / len) : 0.0f);
    const pt corners[3] = {a, b, c};
    for (int k = 0; k < 3; k++) {
        put_f32(rec + 12 + 12 * k, corners[k].x);
        put_f32(rec + 16 + 12 * k, corners[k].y);
        put_f32(rec + 20 + 12 * k, corners[k].z);
    }
    if (fwrite(rec, 1, 50, o->f) != 50) o->failed = true;
    // The count grows even when the write failed; failed then makes the whole export fail.
    o->count++;
}

// ---- STL without voids: a top and a bottom surface over the grid's vertices ------------------------

struct field {
    const ex_grid &g;
    std::vector<double> vt, vb;   // per vertex (W + 1) x (H + 1): smallest top, largest bottom
    size_t v(int a, int b) const { return (size_t)b * (g.W + 1) + a; }
};

// Each vertex takes the smallest top and the largest bottom of the up to four material cells
// around it, so neither surface pokes past any adjacent cell; vertices touching no material keep
// the infinities, and only corners of material cells are ever read.
void vertex_heights(field &fd)
{
    const ex_grid &g = fd.g;
    fd.vt.assign((size_t)(g.W + 1) * (g.H + 1), HUGE_VAL);
    fd.vb.assign(fd.vt.size(), -HUGE_VAL);
    for (int j = 0; j < g.H; j++)
        for (int i = 0; i < g.W; i++) {
            if (!g.has(i, j)) continue;
            for (int c = 0; c < 4; c++) {
                size_t v = fd.v(i + (c & 1), j + (c >> 1));
                fd.vt[v] = fmin(fd.vt[v], g.top[g.k(i, j)]);
                fd.vb[v] = fmax(fd.vb[v], g.bot[g.k(i, j)]);
            }
        }
}

double corner_z(const field &fd, bool top, int a, int b) { return top ? fd.vt[fd.v(a, b)] : fd.vb[fd.v(a, b)]; }

// The cell holds material, is not written yet and has all four corners at e.
bool flat_at(const field &fd, const std::vector<uint8_t> &done, bool top, int i, int j, double e)
{
    const ex_grid &g = fd.g;
    // Exact comparison with e works because every height compared is copied from the same vertex
    // arrays.
    if (i >= g.W || j >= g.H || !g.has(i, j) || done[g.k(i, j)]) return false;
    for (int c = 0; c < 4; c++)
        if (corner_z(fd, top, i + (c & 1), j + (c >> 1)) != e) return false;
    return true;
}

// One fan over an n x m rectangle: a centre point and a border walking every cell vertex around
// the edge, so the fan shares its edge vertices with the per-cell triangles next to it. For n = 3
// and m = 2 the border has 10 points, so 10 triangles.
void fan(stl_out *o, const field &fd, bool top, int i, int j, int n, int m, double e)
{
    const ex_grid &g = fd.g;
    double cu = (g.gu(i) + g.gu(i + n)) / 2, cv = (g.gv(j) + g.gv(j + m)) / 2;
    pt centre = ex_point(o, cu, cv, e);
    std::vector<pt> border;
    for (int a = 0; a < n; a++) border.push_back(ex_point(o, g.gu(i + a), g.gv(j), e));
    for (int b = 0; b < m; b++) border.push_back(ex_point(o, g.gu(i + n), g.gv(j + b), e));
    for (int a = n; a > 0; a--) border.push_back(ex_point(o, g.gu(i + a), g.gv(j + m), e));
    for (int b = m; b > 0; b--) border.push_back(ex_point(o, g.gu(i), g.gv(j + b), e));
    for (size_t k = 0; k < border.size(); k++) {
        pt prev = border[k], next = border[(k + 1) % border.size()];
        // The border runs counter-clockwise in (u, v); the bottom surface reverses the order so
        // its facets face the other way.
        if (top) tri(o, centre, prev, next);
        else tri(o, centre, next, prev);
    }
}

// Merged flat rectangles of one surface, as fans; marks their cells written.
void flat_faces(stl_out *o, const field &fd, std::vector<uint8_t> &done, bool top)
{
    const ex_grid &g = fd.g;
    // Greedy scan in row order: each flat cell not yet written starts a rectangle that grows first
    // along u, then by whole rows along v.
    for (int j = 0; j < g.H; j++)
        for (int i = 0; i < g.W; i++) {
            if (!g.has(i, j) || done[g.k(i, j)]) continue;
            double e = corner_z(fd, top, i, j);
            if (!flat_at(fd, done, top, i, j, e)) continue;
            int n = 1, m = 1;
            while (flat_at(fd, done, top, i + n, j, e)) n++;
            // m += whole adds a row only while the whole row of n cells was flat.
            for (bool whole = true; whole && j + m < g.H; m += whole) {
                for (int a = 0; a < n && whole; a++) whole = flat_at(fd, done, top, i + a, j + m, e);
            }
            // A fan takes 2(n + m) triangles and the cells 2nm, so only larger rectangles merge: 2
            // x 2 gives 8 against 8 and stays per cell, 3 x 2 gives 10 against 12 and merges.
            if (!(n + m < n * m)) continue;
            for (int b = 0; b < m; b++)
                for (int a = 0; a < n; a++) done[g.k(i + a, j + b)] = 1;
            fan(o, fd, top, i, j, n, m, e);
        }
}

// The four sides of cell (i, j) in the order v - 1, u + 1, v + 1, u - 1: the neighbour's offset
// and the side's vertices, left then right as seen from outside.
const int sides[4][6] = {{0, -1, 0, 0, 1, 0}, {1, 0, 1, 0, 1, 1}, {0, 1, 1, 1, 0, 1}, {-1, 0, 0, 1, 0, 0}};

// Merged flat fans go first on both surfaces; then each material cell gets the top and bottom
// triangles its fans did not cover, and walls on the sides facing no material.
void height_field(stl_out *o, const ex_grid &g)
{
    field fd{g, {}, {}};
    vertex_heights(fd);
    std::vector<uint8_t> top_done(g.mat.size(), 0), bot_done(g.mat.size(), 0);
    flat_faces(o, fd, top_done, true);
    flat_faces(o, fd, bot_done, false);
    for (int j = 0; j < g.H; j++)
        for (int i = 0; i < g.W; i++) {
            if (!g.has(i, j)) continue;
            pt p[2][4];   // bottom and top at corners 00, 10, 11, 01
            const int cs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            for (int c = 0; c < 4; c++)
                for (int s = 0; s < 2; s++)
                    p[s][c] = ex_point(o, g.gu(i + cs[c][0]), g.gv(j + cs[c][1]),
                                       corner_z(fd, s == 1, i + cs[c][0], j + cs[c][1]));
            if (!top_done[g.k(i, j)]) tri(o, p[1][0], p[1][1], p[1][2]), tri(o, p[1][0], p[1][2], p[1][3]);
            if (!bot_done[g.k(i, j)]) tri(o, p[0][0], p[0][2], p[0][1]), tri(o, p[0][0], p[0][3], p[0][2]);
            for (auto &s : sides) {
                // Walls stand only on sides whose neighbour holds no material or lies off the
                // grid.
                if (g.has(i + s[0], j + s[1])) continue;
                int la = i + s[2], lb = j + s[3], ra = i + s[4], rb = j + s[5];
                // The wall's four corners use the same vertex heights as the surfaces, so its
                // edges meet them.
                pt A = ex_point(o, g.gu(la), g.gv(lb), corner_z(fd, false, la, lb));
                pt B = ex_point(o, g.gu(ra), g.gv(rb), corner_z(fd, false, ra, rb));
                pt C = ex_point(o, g.gu(ra), g.gv(rb), corner_z(fd, true, ra, rb));
                pt D = ex_point(o, g.gu(la), g.gv(lb), corner_z(fd, true, la, lb));
                tri(o, A, B, C), tri(o, A, C, D);
            }
        }
}

// ---- STL with voids: stacked boxes ---------------------------------------------------------------

enum { MAX_IV = 64 };

// A run of material along z, lo below hi, in mm above the blank's bottom.
struct span {
    double lo, hi;
};

// The cell's material split by the voids of the workpiece cell at its centre.
void cell_spans(const ex_grid &g, int i, int j, std::vector<span> &out)
{
    out.clear();
    if (!g.has(i, j)) return;
    double top = g.top[g.k(i, j)], lo = g.bot[g.k(i, j)];
    // The export cell's centre picks the workpiece cell whose gap list splits it; the min keeps
    // the rounded index inside the workpiece grid.
    int wi = (int)floor((i + 0.5) * g.c / stock.cell), wj = (int)floor((j + 0.5) * g.c / stock.cell);
    wi = std::min(wi, stock.nx - 1), wj = std::min(wj, stock.ny - 1);
    std::vector<span> voids;
    // Gaps form a list linked by next, ended by 0.
    for (uint32_t v = stock_cell_gaps(wi, wj); v; v = stock_gap(v)->next) voids.push_back({stock_gap(v)->lo, stock_gap(v)->hi});
    std::sort(voids.begin(), voids.end(), [](const span &a, const span &b) { return a.lo < b.lo; });
    for (const span &v : voids) {
        // At most MAX_IV - 1 spans come from splits, leaving room for the last one.
        if ((int)out.size() >= MAX_IV - 1) break;
        if (v.lo > lo && v.hi < top) out.push_back({lo, v.lo}), lo = v.hi;
    }
    if (lo < top) out.push_back({lo, top});
}

// What of `part` the neighbour's spans leave uncovered.
void uncovered(span part, const std::vector<span> &cover, std::vector<span> &out)
{
    // Sweeps the cover sorted by lo, keeping at as the highest point covered so far: part 0 to 10
    // with cover 2 to 4 and 6 to 12 leaves 0 to 2 and 4 to 6.
    out.clear();
    std::vector<span> c = cover;
    std::sort(c.begin(), c.end(), [](const span &a, const span &b) { return a.lo < b.lo; });
    double at = part.lo;
    for (const span &s : c) {
        if (s.hi <= at) continue;
        if (s.lo >= part.hi) break;
        if (s.lo > at) out.push_back({at, s.lo});
        at = fmax(at, s.hi);
        if (at >= part.hi) break;
    }
    if (at < part.hi) out.push_back({at, part.hi});
}

// A wall from lo to hi between the left vertex (la, lb) and the right one, each edge split at
// the levels of its vertex's list strictly inside.
void wall_strip(stl_out *o, const ex_grid &g, const std::vector<double> &left_levels,
                const std::vector<double> &right_levels, int la, int lb, int ra, int rb, span part)
{
    // Each edge runs from part.lo through the vertex's levels more than 1e-6 inside the part to
    // part.hi, capped near MAX_IV points.
    auto edge = [&](const std::vector<double> &levels) {
        std::vector<double> e{part.lo};
        for (double z : levels)
            if (z > part.lo + 1e-6 && z < part.hi - 1e-6 && e.size() < MAX_IV) e.push_back(z);
        e.push_back(part.hi);
        return e;
    };
    std::vector<double> a = edge(left_levels), b = edge(right_levels);
    size_t ia = 0, ib = 0;
    auto L = [&](size_t k) { return ex_point(o, g.gu(la), g.gv(lb), a[k]); };
    auto R = [&](size_t k) { return ex_point(o, g.gu(ra), g.gv(rb), b[k]); };
    // The two edges are zipped from the bottom up, stepping on the side whose next level is lower,
    // one triangle per step, so the wall has a vertex at every level the boxes around each vertex
    // put there. Left 0, 5, 10 and right 0, 10 give triangles L0 R0 L5, L5 R0 R10 and L5 R10 L10.
    while (ia + 1 < a.size() || ib + 1 < b.size()) {
        bool right = ia + 1 >= a.size() || (ib + 1 < b.size() && b[ib + 1] <= a[ia + 1]);
        if (right) tri(o, L(ia), R(ib), R(ib + 1)), ib++;
        else tri(o, L(ia), R(ib), L(ia + 1)), ia++;
    }
}

void stacked_boxes(stl_out *o, const ex_grid &g)
{
    std::vector<std::vector<span>> spans(g.mat.size());
    for (int j = 0; j < g.H; j++)
        for (int i = 0; i < g.W; i++) cell_spans(g, i, j, spans[g.k(i, j)]);
    // Each vertex's levels are the span ends of the up to four cells around it, sorted and without
    // duplicates.
    std::vector<std::vector<double>> levels((size_t)(g.W + 1) * (g.H + 1));
    for (int b = 0; b <= g.H; b++)
        for (int a = 0; a <= g.W; a++) {
            std::vector<double> &l = levels[(size_t)b * (g.W + 1) + a];
            for (int c = 0; c < 4; c++) {
                int i = a - 1 + (c & 1), j = b - 1 + (c >> 1);
                if (!g.has(i, j)) continue;
                for (const span &s : spans[g.k(i, j)]) l.push_back(s.lo), l.push_back(s.hi);
            }
            std::sort(l.begin(), l.end());
            l.erase(std::unique(l.begin(), l.end()), l.end());
        }
    // An empty or off-grid neighbour covers nothing, so the whole span gets a wall.
    static const std::vector<span> none;
    std::vector<span> parts;
    for (int j = 0; j < g.H; j++)
        for (int i = 0; i < g.W; i++)
            for (const span &s : spans[g.k(i, j)]) {
                pt t[4], b[4];
                const int cs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
                for (int c = 0; c < 4; c++) {
                    t[c] = ex_point(o, g.gu(i + cs[c][0]), g.gv(j + cs[c][1]), s.hi);
                    b[c] = ex_point(o, g.gu(i + cs[c][0]), g.gv(j + cs[c][1]), s.lo);
                }
                // Every span is its own box: its top and bottom are two triangles each, never
                // merged.
                tri(o, t[0], t[1], t[2]), tri(o, t[0], t[2], t[3]);
                tri(o, b[0], b[2], b[1]), tri(o, b[0], b[3], b[2]);
                for (auto &sd : sides) {
                    int ni = i + sd[0], nj = j + sd[1];
                    // Walls cover only what the neighbour's spans leave open, so touching boxes
                    // share no inner face.
                    uncovered(s, g.has(ni, nj) ? spans[g.k(ni, nj)] : none, parts);
                    int la = i + sd[2], lb = j + sd[3], ra = i + sd[4], rb = j + sd[5];
                    for (const span &p : parts)
                        wall_strip(o, g, levels[(size_t)lb * (g.W + 1) + la], levels[(size_t)rb * (g.W + 1) + ra], la,
                                   lb, ra, rb, p);
                }
            }
}

// ---- PNG ------------------------------------------------------------------------------------------

void be32(uint8_t *p, uint32_t v)
{
    // PNG stores integers big-endian.
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

// One chunk: length, type, data and the CRC over type and data; data starts 8 bytes into buf.
bool png_chunk(FILE *f, const char *type, uint8_t *buf, size_t n)
{
    // buf must hold n + 8 bytes; the CRC covers type and data, n + 4 bytes from buf + 4.
    be32(buf, (uint32_t)n);
    memcpy(buf + 4, type, 4);
    uint8_t crc[4];
    be32(crc, cam_crc32(buf + 4, n + 4));
    return fwrite(buf, 1, n + 8, f) == n + 8 && fwrite(crc, 1, 4, f) == 4;
}

// The deviation map's colour of export cell (i, j).
void deviation_rgb(const ex_grid &g, int i, int j, double tol, uint8_t rgb[3])
{
    int wi = std::min((int)floor((i + 0.5) * g.c / stock.cell), stock.nx - 1);
    int wj = std::min((int)floor((j + 0.5) * g.c / stock.cell), stock.ny - 1);
    // The deviation is sampled at the workpiece cell's centre in the centred blank frame.
    float d = stock_deviation_at((wi + 0.5) * stock.cell - stock.hx, (wj + 0.5) * stock.cell - stock.hy);
    double r, gr, b;
    // NaN and infinity get fixed greys; within tol is green.
    if (std::isnan(d)) r = gr = b = 90;
    else if (std::isinf(d)) r = 120, gr = 150, b = 125;
    else if (fabs((double)d) <= tol) r = 60, gr = 170, b = 80;
    else if (d < -tol) {
        // Below -tol the colour goes toward pure red over a further 10 tol: tol 0.05 and d = -0.3
        // give k = 0.5 and green and blue at 60.
        double k = fmin((-tol - d) / (10 * tol), 1);
        r = 255, gr = b = 120 * (1 - k);
    } else {
        // Above tol it goes toward pure blue as the excess nears the workpiece's height.
        double k = fmin((d - tol) / fmax(stock.height, 1e-9), 1);
        r = 140 * (1 - k), gr = 170 * (1 - k), b = 255;
    }
    rgb[0] = (uint8_t)r, rgb[1] = (uint8_t)gr, rgb[2] = (uint8_t)b;
}

// The filtered rows: row 0 is the blank's far edge (highest v).
std::vector<uint8_t> png_rows(const ex_grid &g, bool deviation, double tol)
{
    // Each row starts with a filter-type byte left at 0, no filtering; pixels are 3 bytes of RGB
    // or 2 of 16-bit grey.
    size_t px = deviation ? 3 : 2, row = 1 + px * g.W;
    std::vector<uint8_t> raw(row * g.H, 0);
    for (int r = 0; r < g.H; r++) {
        // Rows are flipped so the image's top row is the highest v.
        int j = g.H - 1 - r;
        uint8_t *p = &raw[row * r + 1];
        for (int i = 0; i < g.W; i++, p += px) {
            if (deviation) {
                deviation_rgb(g, i, j, tol, p);
                continue;
            }
            uint32_t v = 0;
            if (g.has(i, j))
                v = stock.height > 0 ? (uint32_t)lround(fmin(fmax(g.top[g.k(i, j)] / stock.height, 0), 1) * 65535)
                                     : 65535;
            p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v;
        }
    }
    return raw;
}

// The IDAT chunk's buffer (8 bytes left for length and type): a zlib stream of stored blocks.
std::vector<uint8_t> idat(const std::vector<uint8_t> &raw)
{
    // Stored deflate blocks hold at most 65535 bytes each, and even empty data gets one: 70000
    // bytes give (70000 + 65534) / 65535 = 2 blocks.
    size_t blocks = raw.empty() ? 1 : (raw.size() + 65534) / 65535;
    // 8 bytes for the chunk's length and type, 2 of zlib header, the data, 5 per block header and
    // 4 of Adler-32.
    std::vector<uint8_t> out(8 + 2 + raw.size() + 5 * blocks + 4);
    uint8_t *p = &out[8];
    *p++ = 0x78, *p++ = 0x01;
    size_t at = 0;
    for (size_t b = 0; b < blocks; b++) {
        size_t n = std::min<size_t>(raw.size() - at, 65535);
        *p++ = b + 1 == blocks ? 1 : 0;
        // LEN and its complement NLEN, little-endian as deflate requires.
        p[0] = (uint8_t)n, p[1] = (uint8_t)(n >> 8), p[2] = (uint8_t)~n, p[3] = (uint8_t)(~n >> 8);
        p += 4;
        if (n) memcpy(p, &raw[at], n);
        p += n, at += n;
    }
    // The zlib trailer is the Adler-32 of the uncompressed rows, big-endian.
    be32(p, img_adler32(raw.data(), raw.size()));
    return out;
}

} // namespace

long stock_export_stl(const char *path, int frame, const double origin[3], bool flush, double cell)
{
    if (!stock.active || !path) return -1;
    if (flush) stock_flush();
    // An unknown frame falls back to the machine frame.
    stl_out o = {nullptr, frame >= 0 && frame <= 2 ? frame : 0, {0, 0, 0}, 0, false};
    // Only frame 1 takes the origin; with none given it subtracts zeros.
    if (o.frame == 1 && origin) memcpy(o.origin, origin, sizeof o.origin);
    plat_out out;
    out.f = nullptr;
    try {
        ex_grid g;
        // The grid is built before the file opens, so running out of memory here leaves no file
        // behind.
        grid_make(&g, cell);
        if (!(o.f = plat_out_open(&out, path, nullptr))) return -1;
        char head[80] = {};
        // The 80-byte header is zero-padded and snprintf cuts a longer text.
        snprintf(head, sizeof head, "KR-5 twin workpiece, %g mm cells, %s", g.c, frame_names[o.frame]);
        uint8_t zero[4] = {};
        o.failed = fwrite(head, 1, 80, o.f) != 80 || fwrite(zero, 1, 4, o.f) != 4;
        // Voids anywhere in the workpiece need stacked boxes; otherwise one top and one bottom
        // surface describe it.
        if (stock_gap_cells() > 0) stacked_boxes(&o, g);
        else height_field(&o, g);
        uint8_t n[4] = {(uint8_t)o.count, (uint8_t)(o.count >> 8), (uint8_t)(o.count >> 16), (uint8_t)(o.count >> 24)};
        if (fseek(o.f, 80, SEEK_SET) != 0 || fwrite(n, 1, 4, o.f) != 4) o.failed = true;
    } catch (...) {   // memory ran out
        o.failed = true;
        // Once the file is open, the failure goes on to plat_out_close with ok false.
        if (!o.f) return -1;
    }
    if (!plat_out_close(&out, !o.failed)) return -1;
    // The count is returned only after the close reports success.
    return (long)o.count;
}

// Machine frame, after a flush; only success or failure is kept.
bool stock_write_stl(const char *path, double cell) { return stock_export_stl(path, 0, nullptr, true, cell) >= 0; }

bool stock_export_png(const char *path, bool flush, double cell, double tol)
{
    if (!stock.active || !path) return false;
    if (flush) stock_flush();
    plat_out out;
    FILE *f = out.f = nullptr;
    bool ok = true;
    try {
        ex_grid g;
        grid_make(&g, cell);
        // The deviation map is drawn only while part_raster_valid reports a usable design part.
        bool deviation = part_raster_valid();
        // The whole image is built in memory before the file opens.
        std::vector<uint8_t> data = idat(png_rows(g, deviation, tol));
        if (!(f = plat_out_open(&out, path, nullptr))) return false;
        static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        uint8_t ihdr[8 + 13] = {};
        be32(ihdr + 8, (uint32_t)g.W), be32(ihdr + 12, (uint32_t)g.H);
        // 8-bit RGB (colour type 2) or 16-bit grey (colour type 0); compression, filter and
        // interlace bytes stay zero.
        ihdr[16] = deviation ? 8 : 16, ihdr[17] = deviation ? 2 : 0;
        // IEND has no data, so its buffer needs only the 8 bytes png_chunk fills.
        uint8_t iend[8];
        ok = fwrite(sig, 1, 8, f) == 8 && png_chunk(f, "IHDR", ihdr, 13) &&
             png_chunk(f, "IDAT", data.data(), data.size() - 8) && png_chunk(f, "IEND", iend, 0);
    } catch (...) {   // memory ran out
        if (!f) return false;
        ok = false;
    }
    return plat_out_close(&out, ok);
}

// Always flushes first.
bool stock_write_png(const char *path, double cell, double tol) { return stock_export_png(path, true, cell, tol); }
