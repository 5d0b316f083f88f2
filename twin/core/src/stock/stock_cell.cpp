// Cell cutting and removal: the only writer of material columns while cutting. Lowers tops,
// removes what an undercut head sweeps (raising the bottom or opening a void), measures the
// material between two heights, and keeps the block maxima the sweeps skip by.
#include <cmath>
#include <cstdlib>

#include "stock/stock_cut.h"

// Voids closer than this merge; the f32 value, as the comparisons are made in f64.
static const double TOL = (double)0.0005f;

static bool in_grid(int i, int j) { return stock_tiles && i >= 0 && j >= 0 && i < stock.nx && j < stock.ny; }
static stock_tile_t *tile_at(int i, int j) { return &stock_tiles[(size_t)(j / STOCK_TILE) * stock_tx + i / STOCK_TILE]; }
static size_t slot_of(int i, int j) { return (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE; }

double material_in(int i, int j, double a, double b)
{
    if (!in_grid(i, j)) return 0;
    float bottom, top;
    stock_cell(i, j, &bottom, &top);
    double lo = fmax(a, bottom), hi = fmin(b, top);
    if (lo >= hi) return 0;
    double sum = hi - lo;
    for (uint32_t g = stock_cell_gaps(i, j); g;) {
        const stock_gap_t *v = stock_gap(g);
        double over = fmin(hi, v->hi) - fmax(lo, v->lo);
        if (over > 0) sum -= over;
        g = v->next;
    }
    return sum;
}

// Frees one void, handing back what followed it.
static uint32_t gap_free_one(uint32_t g)
{
    stock_gap_t *v = stock_gap_rec(g);
    uint32_t next = v->next;
    v->next = 0;
    stock_gap_release(g);
    return next;
}

double cell_cut(int i, int j, double z)
{
    if (!in_grid(i, j)) return 0;
    stock_tile_t *t = tile_at(i, j);
    if (!t->top) {
        float bottom, top;
        stock_cell(i, j, &bottom, &top);
        if (z >= top) return 0;
        if (!(t = tile_alloc(i, j))) return 0;
    }
    size_t k = slot_of(i, j);
    double top = t->top[k];
    if (z >= top) return 0;
    uint32_t head = t->gaps ? t->gaps[k] : 0;
    if (!head) {
        t->top[k] = (float)z;
        t->changed = 1;
        return top - z;
    }
    double removed = material_in(i, j, z, top), new_top = z;
    uint32_t prev = 0, g = head;
    while (g && !(stock_gap(g)->hi > z - TOL)) prev = g, g = stock_gap(g)->next;
    if (g) {
        // The void opens to the air and disappears into the cut.
        if (z > stock_gap(g)->lo) new_top = stock_gap(g)->lo;
        if (prev)
            stock_gap_rec(prev)->next = 0;
        else
            t->gaps[k] = 0;
        stock_gap_release(g);
        if (!t->gaps[k]) stock_gap_cells_add(-1);
    }
    t->top[k] = (float)new_top;
    t->changed = 1;
    return removed;
}

double cell_remove(int i, int j, double a, double b)
{
    if (!in_grid(i, j)) return 0;
    float fb, ft;
    stock_cell(i, j, &fb, &ft);
    double bo = fb, top = ft;
    if (bo >= top || b <= bo || a >= top || a >= b) return 0;
    if (b >= top - TOL) return cell_cut(i, j, fmax(bo, a));
    stock_tile_t *t = tile_alloc(i, j);
    if (!t) return 0;
    double removed = material_in(i, j, a, b);
    if (!(removed > 0)) return 0;
    if (!t->gaps) {
        t->gaps = (uint32_t *)calloc(STOCK_TILE_CELLS, sizeof(uint32_t));
        if (!t->gaps) {
            stock_note_oom();
            return 0;
        }
    }
    size_t k = slot_of(i, j);
    uint32_t head = t->gaps[k];
    if (a <= bo + TOL) {
        // The removal reaches the bottom: the bottom rises, swallowing the voids it meets.
        double nb = b;
        uint32_t g = head;
        while (g && stock_gap(g)->lo < b + TOL) {
            nb = fmax(nb, stock_gap(g)->hi);
            g = gap_free_one(g);
        }
        t->gaps[k] = g;
        if (head && !g) stock_gap_cells_add(-1);
        t->bottom[k] = (float)nb;
    } else if (!head) {
        uint32_t n = gap_new(0, (float)a, (float)b);
        if (!n) return 0;
        t->gaps[k] = n;
        stock_gap_cells_add(1);
    } else {
        uint32_t prev = 0, g = head;
        while (g && !(stock_gap(g)->hi >= a - TOL)) prev = g, g = stock_gap(g)->next;
        while (g && stock_gap(g)->lo <= b + TOL) {
            a = fmin(a, stock_gap(g)->lo), b = fmax(b, stock_gap(g)->hi);
            uint32_t next = gap_free_one(g);
            if (prev)
                stock_gap_rec(prev)->next = next;
            else
                t->gaps[k] = next;
            g = next;
        }
        uint32_t n = gap_new(g, (float)a, (float)b);
        if (!n) return 0;   // nothing was merged, or a freed record would have been taken
        if (prev)
            stock_gap_rec(prev)->next = n;
        else
            t->gaps[k] = n;
    }
    t->changed = 1;
    return removed;
}

void blocks_measure(int i0, int i1, int j0, int j1)
{
    if (!stock_blk_max || !stock_tiles) return;
    if (i0 < 0) i0 = 0;
    if (j0 < 0) j0 = 0;
    for (int bj = j0 / STOCK_BLOCK; bj <= j1 / STOCK_BLOCK && bj < stock_bny; bj++)
        for (int bi = i0 / STOCK_BLOCK; bi <= i1 / STOCK_BLOCK && bi < stock_bnx; bi++) {
            float m = -INFINITY;
            for (int j = bj * STOCK_BLOCK; j < (bj + 1) * STOCK_BLOCK && j < stock.ny; j++)
                for (int i = bi * STOCK_BLOCK; i < (bi + 1) * STOCK_BLOCK && i < stock.nx; i++) {
                    float bottom, top;
                    stock_cell(i, j, &bottom, &top);
                    if (top > bottom && top > m) m = top;
                }
            stock_blk_max[(size_t)bj * stock_bnx + bi] = m;
        }
}
