// Heights and cut shapes: the material's top at a machine point, finer regions first, and a
// measure of everything cut so far as pieces with their areas, volumes, depths, widths and
// islands.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stock/stock_cut.h"

// ---- heights -------------------------------------------------------------------------------------

// The finest region over (u, v), the earlier on a tie; -1 when none.
static int finest_region(double u, double v)
{
    // The bounds are half-open, so a point on a shared edge belongs to one side only. The strict <
    // keeps the earlier region when cells are equal.
    int best = -1;
    for (int k = 0; k < n_fines; k++) {
        const stock_fine_t &f = fines[k];
        if (u < f.u_min || v < f.v_min || u >= f.u_min + f.nx * f.cell || v >= f.v_min + f.ny * f.cell) continue;
        if (best < 0 || f.cell < fines[best].cell) best = k;
    }
    return best;
}

// A floored position is mapped into 0..n−1, so points on or just past the far edge use the last
// cell.
static int clamp_index(double x, int n) { return x < 0 ? 0 : x >= n - 1 ? n - 1 : (int)x; }

double stock_height(double x, double y)
{
    // NaN means no material: there is no workpiece, the point is outside the blank, or the column
    // there is empty.
    if (!stock.active) return NAN;
    // A pending chunk would leave the answer behind the tool.
    stock_flush();
    double u, v;
    stock_to_local(&u, &v, x, y);
    int r = finest_region(u, v);
    if (r >= 0) {
        const stock_fine_t &f = fines[r];
        int i = clamp_index(floor((u - f.u_min) / f.cell), f.nx), j = clamp_index(floor((v - f.v_min) / f.cell), f.ny);
        float top = f.top[(size_t)j * f.nx + i];
        // Fine tops are held relative to z0, and a value of 0 or less marks a cell with no
        // material.
        return top > 0 ? top + stock.z0 : NAN;
    }
    // Local u, v are centred on the blank, which spans −hx..hx and −hy..hy.
    if (!(fabs(u) <= stock.hx && fabs(v) <= stock.hy)) return NAN;
    int i = clamp_index(floor((u + stock.hx) / stock.cell), stock.nx);
    int j = clamp_index(floor((v + stock.hy) / stock.cell), stock.ny);
    float b, t;
    stock_cell(i, j, &b, &t);
    return t > b ? t + stock.z0 : NAN;
}

// ---- cut shapes -----------------------------------------------------------------------------------

namespace {

// A cell is OUTSIDE when it is beyond the blank's own shape, UNCUT when it has less than 0.05 mm
// removed, and CUT otherwise.
enum : uint8_t { OUTSIDE, UNCUT, CUT };

// f is the cell size in mm. Every vector holds nx·ny cells, row by row along Y, indexed by k().
struct shape_grid {
    int nx, ny;
    double f;
    std::vector<uint8_t> kind;
    std::vector<float> depth;
    std::vector<int32_t> label;   // piece (from 1) of a cut cell, island group (negative) of an uncut one
    std::vector<float> dist;      // chamfer distance in cells
    bool at(int i, int j) const { return i >= 0 && j >= 0 && i < nx && j < ny; }
    size_t k(int i, int j) const { return (size_t)j * nx + i; }
};

struct piece_acc {
    stock_piece_t p;
    // These are the distance values at local maxima of the chamfer distance, used for the median
    // width.
    std::vector<float> ridge;
};

// The blank's own column at (u, v), mirrored for a turned-over mesh as the tiles hold it.
bool shape_at(double u, double v, float *b, float *t)
{
    // A turned-over mesh is sampled at −v, and its bottom and top are mirrored about the stock
    // height. This branch does not require t > b.
    if (stock.flipped && stock.blank.kind == STOCK_KIND_STL) {
        float lo, hi;
        if (!stock_column(&stock.blank, false, &lo, &hi, u, -v)) return false;
        *b = (float)(stock.height - hi), *t = (float)(stock.height - lo);
        return true;
    }
    return stock_column(&stock.blank, false, b, t, u, v) && *t > *b;
}

void measure(shape_grid &g, stock_shape_t *out)
{
    double f2 = g.f * g.f;
    for (int j = 0; j < g.ny; j++)
        for (int i = 0; i < g.nx; i++) {
            double u = (i + 0.5) * g.f - stock.hx, v = (j + 0.5) * g.f - stock.hy;
            float b, t;
            size_t k = g.k(i, j);
            if (!shape_at(u, v, &b, &t)) continue;
            out->top_mm2 += f2;
            double x, y;
            stock_to_machine(&x, &y, u, v);
            double h = stock_height(x, y);
            // The depth is the blank's top minus the live height. Where nothing is left (NaN), it
            // is the whole column.
            double d = std::isnan(h) ? (double)t - b : t + stock.z0 - h;
            // Example: a blank top of 20, a live height of 19.97 and z0 = 0 give d = 0.03, so the
            // cell counts as UNCUT.
            g.kind[k] = d > 0.05 ? CUT : UNCUT;
            g.depth[k] = (float)d;
            if (g.kind[k] == CUT) out->cut_mm2 += f2;
        }
}

// Flood fill from (i, j) over cells of the same kind, labelling them; calls visit for each.
template <class F> void flood(shape_grid &g, int i, int j, int32_t label, std::vector<int> &stack, F visit)
{
    uint8_t kind = g.kind[g.k(i, j)];
    stack.clear();
    stack.push_back((int)g.k(i, j));
    // A cell is labelled when pushed rather than when popped, so it enters the stack at most once.
    // The nonzero label is the visited mark.
    g.label[g.k(i, j)] = label;
    while (!stack.empty()) {
        int c = stack.back();
        stack.pop_back();
        int ci = c % g.nx, cj = c / g.nx;
        visit(ci, cj);
        static const int d4[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (auto &d : d4) {
            int ni = ci + d[0], nj = cj + d[1];
            if (!g.at(ni, nj)) continue;
            size_t nk = g.k(ni, nj);
            if (g.kind[nk] != kind || g.label[nk]) continue;
            g.label[nk] = label;
            stack.push_back((int)nk);
        }
    }
}

// True when a four-neighbour of (i, j) lies beyond the grid or outside the blank.
bool borders_outside(const shape_grid &g, int i, int j)
{
    static const int d4[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (auto &d : d4)
        if (!g.at(i + d[0], j + d[1]) || g.kind[g.k(i + d[0], j + d[1])] == OUTSIDE) return true;
    return false;
}

void pieces(shape_grid &g, std::vector<piece_acc> &acc)
{
    std::vector<int> stack;
    double f2 = g.f * g.f;
    for (int j = 0; j < g.ny; j++)
        for (int i = 0; i < g.nx; i++) {
            size_t k = g.k(i, j);
            if (g.kind[k] != CUT || g.label[k]) continue;
            acc.push_back({});
            stock_piece_t &p = acc.back().p;
            // Ids run from 1 in scan order and equal the index in acc plus one. islands and widths
            // rely on this.
            p.id = (int32_t)acc.size();
            p.box[0] = p.box[1] = HUGE_VAL, p.box[2] = p.box[3] = -HUGE_VAL;
            flood(g, i, j, p.id, stack, [&](int ci, int cj) {
                double d = g.depth[g.k(ci, cj)];
                p.area_mm2 += f2, p.volume_mm3 += f2 * d, p.deepest_mm = fmax(p.deepest_mm, d);
                for (int c = 0; c < 4; c++) {
                    double x, y;
                    // All four corners of the cell are mapped to machine coordinates, so the box
                    // stays right when the blank is rotated.
                    stock_to_machine(&x, &y, (ci + (c & 1)) * g.f - stock.hx, (cj + (c >> 1)) * g.f - stock.hy);
                    p.box[0] = fmin(p.box[0], x), p.box[1] = fmin(p.box[1], y);
                    p.box[2] = fmax(p.box[2], x), p.box[3] = fmax(p.box[3], y);
                }
                if (borders_outside(g, ci, cj)) p.open_side = 1;
            });
        }
}

void islands(shape_grid &g, std::vector<piece_acc> &acc)
{
    std::vector<int> stack;
    int32_t group = 0;
    double f2 = g.f * g.f;
    for (int j = 0; j < g.ny; j++)
        for (int i = 0; i < g.nx; i++) {
            size_t k = g.k(i, j);
            if (g.kind[k] != UNCUT || g.label[k]) continue;
            int32_t piece = 0;
            bool closed = true;
            double area = 0;
            // Island groups take negative labels, so they never clash with piece ids.
            flood(g, i, j, --group, stack, [&](int ci, int cj) {
                area += f2;
                if (borders_outside(g, ci, cj)) closed = false;
                static const int d4[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
                for (auto &d : d4) {
                    int ni = ci + d[0], nj = cj + d[1];
                    if (!g.at(ni, nj) || g.kind[g.k(ni, nj)] != CUT) continue;
                    int32_t p = g.label[g.k(ni, nj)];
                    // An island is closed only if it touches neither the grid edge nor the
                    // outside, and every CUT neighbour belongs to the same piece.
                    if (piece && p != piece) closed = false;
                    piece = p;
                }
            });
            // Uncut regions with no cut neighbour at all (piece 0) are not islands.
            if (!closed || !piece) continue;
            stock_piece_t &p = acc[(size_t)piece - 1].p;
            // Keep the four largest, largest first.
            int n = p.islands < 4 ? p.islands : 4;
            // at is where the new area slots in. Example: with [50, 30] and a new area of 40, at
            // goes from 2 to 1, 30 moves to slot 2, and 40 lands in slot 1.
            int at = n;
            while (at > 0 && p.islands_mm2[at - 1] < area) at--;
            if (at < 4) {
                for (int m = (n < 4 ? n : 3); m > at; m--) p.islands_mm2[m] = p.islands_mm2[m - 1];
                p.islands_mm2[at] = area;
            }
            // The count stops at 4, the number of slots kept.
            if (p.islands < 4) p.islands++;
        }
}

// The 5-7-11 chamfer distance of every cut cell to the nearest uncut, outside or beyond cell.
void chamfer(shape_grid &g)
{
    // This is the forward half of the mask. Weights 5, 7 and 11 stand for steps of 1, √2 and √5
    // cells, scaled by 5.
    static const int fwd[][3] = {{-1, 0, 5}, {0, -1, 5}, {-1, -1, 7}, {1, -1, 7},
                                 {-1, -2, 11}, {1, -2, 11}, {-2, -1, 11}, {2, -1, 11}};
    // Cells beyond the grid count as distance 0, like uncut or outside cells.
    auto at = [&](int i, int j) { return g.at(i, j) ? g.dist[g.k(i, j)] : 0.0f; };
    for (size_t k = 0; k < g.dist.size(); k++) g.dist[k] = g.kind[k] == CUT ? 1e9f : 0;
    for (int j = 0; j < g.ny; j++)
        for (int i = 0; i < g.nx; i++) {
            float &d = g.dist[g.k(i, j)];
            for (auto &m : fwd) d = fminf(d, at(i + m[0], j + m[1]) + (float)m[2]);
        }
    for (int j = g.ny - 1; j >= 0; j--)
        for (int i = g.nx - 1; i >= 0; i--) {
            float &d = g.dist[g.k(i, j)];
            for (auto &m : fwd) d = fminf(d, at(i - m[0], j - m[1]) + (float)m[2]);
        }
    // Dividing by 5 gives distance in cells. A cut cell beside an uncut one gets 5/5 = 1.
    for (float &d : g.dist) d /= 5;
}

void widths(shape_grid &g, std::vector<piece_acc> &acc)
{
    auto at = [&](int i, int j) { return g.at(i, j) ? g.dist[g.k(i, j)] : 0.0f; };
    for (int j = 0; j < g.ny; j++)
        for (int i = 0; i < g.nx; i++) {
            size_t k = g.k(i, j);
            if (g.kind[k] != CUT) continue;
            piece_acc &a = acc[(size_t)g.label[k] - 1];
            float d = g.dist[k];
            // The distance d approximates the radius of the largest disc centred here, so 2·f·d is
            // a width in mm.
            a.p.widest_mm = fmax(a.p.widest_mm, 2 * g.f * d);
            // A ridge cell is one no lower than its four neighbours. Their distances run along the
            // middle of the cut.
            if (d >= at(i + 1, j) && d >= at(i - 1, j) && d >= at(i, j + 1) && d >= at(i, j - 1)) a.ridge.push_back(d);
        }
    for (piece_acc &a : acc) {
        if (a.ridge.empty()) {
            a.p.typical_width_mm = a.p.widest_mm;
            continue;
        }
        std::sort(a.ridge.begin(), a.ridge.end());
        size_t n = a.ridge.size();
        double median = n % 2 ? a.ridge[n / 2] : ((double)a.ridge[n / 2 - 1] + a.ridge[n / 2]) / 2;
        a.p.typical_width_mm = 2 * g.f * median;
    }
}

} // namespace

int stock_cut_shape(stock_shape_t *out)
{
    memset(out, 0, sizeof *out);
    if (!stock.active) return 0;
    stock_flush();
    try {
        shape_grid g;
        // The larger half-extent is split into at most about 150 cells, but cells are never finer
        // than the workpiece's own. Example: hx = 100, hy = 50 and cell 0.5 give f = 0.667, nx =
        // 300 and ny = 150.
        g.f = fmax(fmax(stock.hx, stock.hy) / 150, stock.cell);
        g.nx = (int)ceil(2 * stock.hx / g.f - 1e-9), g.ny = (int)ceil(2 * stock.hy / g.f - 1e-9);
        size_t cells = (size_t)g.nx * g.ny;
        g.kind.assign(cells, OUTSIDE);
        g.depth.assign(cells, 0);
        g.label.assign(cells, 0);
        g.dist.assign(cells, 0);
        out->cell_mm = g.f;
        // The steps must run in this order. Pieces need the kinds from measure, islands need the
        // piece labels, and widths need the chamfer distances.
        measure(g, out);
        std::vector<piece_acc> acc;
        pieces(g, acc);
        islands(g, acc);
        chamfer(g);
        widths(g, acc);
        // The stable sort keeps scan order among equal areas. The ids keep their scan-order
        // values.
        std::stable_sort(acc.begin(), acc.end(), [](const piece_acc &a, const piece_acc &b) {
            return a.p.area_mm2 > b.p.area_mm2;
        });
        out->n = (int32_t)std::min<size_t>(acc.size(), 4);
        // Only the four largest pieces are returned. more counts the rest.
        out->more = (int32_t)(acc.size() - out->n);
        for (int k = 0; k < out->n; k++) out->pieces[k] = acc[k].p;
    } catch (...) {   // memory ran out: nothing measured
        memset(out, 0, sizeof *out);
        return 0;
    }
    return out->cell_mm > 0;
}
