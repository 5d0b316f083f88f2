// Fine-region cutting: after the coarse grid, every fine region near the chunk is cut by the same
// envelopes at its own resolution. Rows list their new tops on the worker pool; the tops change
// afterwards on this thread in row order, so the region comes out the same for any number of
// threads. FERROWVALE_FINE_CELLWISE selects the plain cell-by-cell method instead.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"
#include "foundation/pool.h"
#include "stock/stock_cut.h"

namespace {

// One entry per path segment: low is a floor under the envelope's height along the segment and
// sets the visiting order in fine_row, reach is the sideways distance it can cut, and box is the
// segment's plan rectangle grown by reach.
struct fseg {
    double low, reach, box[4];   // u min, u max, v min, v max
};
// A segment that crosses the current row, with the u interval [lo, hi] on that row where it may
// cut.
struct fcand {
    double lo, hi;
    int32_t seg;
};
// A pending new top for column i of one row.
struct fcell {
    int32_t i;
    float top;
};

// Shared state for one cut, filled on the calling thread by fine_cut and rows_cut and only read by
// fine_row, except that row r writes its own cols-long slice of cells starting at r*cols and its
// own counts[r].
struct fine_sweep {
    stock_fine_t *f;
    const double (*pts)[3];
    int n, nseg;
    fseg seg[SWEEP_MAX_SEG];
    int32_t order[SWEEP_MAX_SEG];
    double zmin;
    int i0, i1, j0, cols, rows;
    fcell *cells;
    int32_t *counts;
    size_t cells_cap, counts_cap;
    double e, tv;
};
// fine_cut overwrites this on every call, so two cuts must not run at the same time.
fine_sweep fw;
// One candidate list per pool worker, so rows handled at once never share scratch.
fcand fine_scratch[SWEEP_WORKERS][SWEEP_MAX_SEG];
// -1 means the environment has not been read yet; fine_cut reads it once, and fine_cellwise sets
// it directly.
int g_cellwise = -1;

// Ball and probe tools get the 1e-9 margin on their low even on a level segment.
bool fine_ball_kind(uint32_t k) { return k == TOOL_BALL || k == TOOL_PROBE; }

// Grows the two buffers only when a larger size is asked for, without keeping their contents; if
// either allocation fails both are freed and both capacities reset to zero, so the next call
// allocates both again.
bool lists_for(size_t entries, size_t rows)
{
    if (entries > fw.cells_cap) {
        free(fw.cells);
        fw.cells = (fcell *)malloc(entries * sizeof(fcell));
        fw.cells_cap = fw.cells ? entries : 0;
    }
    if (rows > fw.counts_cap) {
        free(fw.counts);
        fw.counts = (int32_t *)malloc(rows * sizeof(int32_t));
        fw.counts_cap = fw.counts ? rows : 0;
    }
    if (fw.cells && fw.counts) return true;
    free(fw.cells);
    free(fw.counts);
    fw.cells = nullptr, fw.counts = nullptr, fw.cells_cap = fw.counts_cap = 0;
    return false;
}

// Recomputes the highest top of every block flagged as changed and clears its flag; the scan
// starts from 0, so a block whose tops are all negative is stored as 0.
void remeasure(stock_fine_t *f)
{
    if (!f->blk_max) return;
    for (int bj = 0; bj < f->bny; bj++)
        for (int bi = 0; bi < f->bnx; bi++) {
            size_t b = (size_t)bj * f->bnx + bi;
            if (!f->blk_flag[b]) continue;
            float mx = 0;
            // Edge blocks are clipped to the grid, e.g. nx 70 with blocks of 32 gives bi 2 the
            // columns 64 to 69.
            int ie = std::min(f->nx, (bi + 1) * STOCK_BLOCK), je = std::min(f->ny, (bj + 1) * STOCK_BLOCK);
            for (int j = bj * STOCK_BLOCK; j < je; j++)
                for (int i = bi * STOCK_BLOCK; i < ie; i++) mx = std::max(mx, f->top[(size_t)j * f->nx + i]);
            f->blk_max[b] = mx;
            f->blk_flag[b] = 0;
        }
}

// Block maximum of the block holding cell (i, j); callers check blk_max is present first.
float block_max(const stock_fine_t *f, int i, int j)
{
    return f->blk_max[(size_t)(j / STOCK_BLOCK) * f->bnx + i / STOCK_BLOCK];
}

// ---- the row method ---------------------------------------------------------------------------

double rows_cut(stock_fine_t *f, double reach_max, bool known, double F)
{
    const stock_tool_t *t = &stock_tool;
    fw.nseg = fw.n - 1;
    for (int k = 0; k < fw.nseg; k++) {
        const double *a = fw.pts[k], *b = fw.pts[k + 1];
        fseg &s = fw.seg[k];
        double zlow = fmin(a[2], b[2]);
        // A level segment of a non-ball tool keeps its height as low; otherwise low is the lower
        // endpoint less 1e-9.
        s.low = a[2] == b[2] && !fine_ball_kind(t->kind) ? a[2] : zlow - 1e-9;
        // The material top the reach is measured down from: the window's highest block when block
        // maxima exist, else the stock height.
        double top = known ? F : stock.height;
        s.reach = (stock_defaults.sweep_reach ? fmin(tool_reach(fw.e, top - s.low + 1e-6), reach_max) : reach_max) +
                  0.001;
        s.box[0] = fmin(a[0], b[0]) - s.reach, s.box[1] = fmax(a[0], b[0]) + s.reach;
        s.box[2] = fmin(a[1], b[1]) - s.reach, s.box[3] = fmax(a[1], b[1]) + s.reach;
        fw.order[k] = k;
    }
    // Segments are ordered lowest first, ties by index, so fine_row can stop scanning once a
    // segment's low can no longer lower a cell.
    std::stable_sort(fw.order, fw.order + fw.nseg, [](int32_t x, int32_t y) {
        return fw.seg[x].low < fw.seg[y].low || (fw.seg[x].low == fw.seg[y].low && x < y);
    });
    if (!lists_for((size_t)fw.cols * fw.rows, (size_t)fw.rows)) {
        stock_note_oom();
        return 0;
    }
    // Large jobs go to the pool: e.g. 100 by 100 cells with 5 segments gives exactly 50000 and
    // runs in parallel; smaller ones run here as worker 0.
    if ((double)fw.cols * fw.rows * (fw.n - 1) >= 50000)
        pool_for(fw.rows, fine_row, &fw);
    else
        for (int r = 0; r < fw.rows; r++) fine_row(&fw, r, 0);
    double V = 0, area = f->cell * f->cell;
    // Tops are written here, row by row in order, so the result does not depend on which worker
    // handled which row.
    for (int r = 0; r < fw.rows; r++) {
        int j = fw.j0 + r;
        const fcell *list = fw.cells + (size_t)r * fw.cols;
        for (int k = 0; k < fw.counts[r]; k++) {
            float &top = f->top[(size_t)j * f->nx + list[k].i];
            V += area * ((double)top - list[k].top);
            top = list[k].top;
            // Marks the block so remeasure refreshes its maximum.
            if (f->blk_flag) f->blk_flag[(size_t)(j / STOCK_BLOCK) * f->bnx + list[k].i / STOCK_BLOCK] = 1;
        }
    }
    return V;
}

// ---- the cell-by-cell method --------------------------------------------------------------------

double seg_dist2d(double u, double v, const double a[3], const double b[3])
{
    double ex = b[0] - a[0], ey = b[1] - a[1], L = hypot(ex, ey);
    // A segment shorter than 1e-8 in plan is treated as its start point.
    if (L < 1e-8) return hypot(u - a[0], v - a[1]);
    double s = std::clamp(((u - a[0]) * ex + (v - a[1]) * ey) / (L * L), 0.0, 1.0);
    return hypot(u - a[0] - s * ex, v - a[1] - s * ey);
}

double cells_cut(stock_fine_t *f, double reach)
{
    const stock_tool_t *t = &stock_tool;
    // Block half-diagonal plus reach: a block whose centre is farther than this from every segment
    // has no cell within reach; e.g. cell 0.1 and blocks of 32 give 2.263 plus reach.
    double V = 0, area = f->cell * f->cell, near = f->cell * (double)STOCK_BLOCK * 0.7071067811865476 + reach;
    int i1 = fw.i1, j1 = fw.j0 + fw.rows - 1;
    // active holds one flag per block column of the window, recomputed for each block row.
    int b0 = fw.i0 / STOCK_BLOCK, nb = fw.i1 / STOCK_BLOCK - b0 + 1;
    uint8_t *active = (uint8_t *)calloc((size_t)nb, 1);
    if (!active) {
        stock_note_oom();
        return 0;
    }
    for (int j = fw.j0; j <= j1; j++) {
        // Refreshed on the first row and whenever j enters a new block row.
        if (j == fw.j0 || j % STOCK_BLOCK == 0) {
            int bj = j / STOCK_BLOCK;
            for (int k = 0; k < nb; k++) {
                int bi = b0 + k;
                // A block may be cut only if its highest top lies above the path's lowest point,
                // or when no block maxima are kept.
                bool may = !f->blk_max || fw.zmin < f->blk_max[(size_t)bj * f->bnx + bi];
                double cu = f->u_min + (bi * STOCK_BLOCK + STOCK_BLOCK / 2) * f->cell;
                double cv = f->v_min + (bj * STOCK_BLOCK + STOCK_BLOCK / 2) * f->cell;
                bool close = false;
                for (int s = 0; may && !close && s + 1 < fw.n; s++) close = seg_dist2d(cu, cv, fw.pts[s], fw.pts[s + 1]) <= near;
                active[k] = may && close;
            }
        }
        double v = f->v_min + (j + 0.5) * f->cell;
        for (int i = fw.i0; i <= i1; i++) {
            if (!active[i / STOCK_BLOCK - b0]) continue;
            float &top = f->top[(size_t)j * f->nx + i];
            // Written as a negation so a NaN top is skipped as well.
            if (!(top > fw.zmin)) continue;
            double p[2] = {f->u_min + (i + 0.5) * f->cell, v}, best = HUGE_VAL;
            for (int s = 0; s + 1 < fw.n && best > 0; s++)
                best = fmin(best, envelope_at(t, p, fw.pts[s], fw.pts[s + 1], fw.tv, fw.e));
            // New tops never go below zero.
            float nt = (float)fmax(best, 0.0);
            if (nt < top) {
                V += area * ((double)top - nt);
                top = nt;
                if (f->blk_flag) f->blk_flag[(size_t)(j / STOCK_BLOCK) * f->bnx + i / STOCK_BLOCK] = 1;
            }
        }
    }
    free(active);
    return V;
}

} // namespace

// Works out new tops for one row without touching f->top: cells that would drop are listed in the
// row's slice and their count stored in counts[r].
void fine_row(void *ctx, int32_t r, int32_t worker)
{
    const fine_sweep &s = *(const fine_sweep *)ctx;
    const stock_fine_t *f = s.f;
    int j = s.j0 + r, count = 0;
    fcell *list = s.cells + (size_t)r * s.cols;
    double v = f->v_min + (j + 0.5) * f->cell, ulo = HUGE_VAL, uhi = -HUGE_VAL;
    // Any worker number outside the scratch table uses slot 0.
    fcand *cs = fine_scratch[worker >= 0 && worker < SWEEP_WORKERS ? worker : 0];
    int m = 0;
    for (int k = 0; k < s.nseg; k++) {
        int g = s.order[k];
        const fseg &q = s.seg[g];
        if (v < q.box[2] || v > q.box[3]) continue;
        double lo = q.box[0], hi = q.box[1];
        // When sweep reach is on, capsule_row narrows [lo, hi] to the segment's cut on this row,
        // and the segment is dropped if the row misses it.
        if (stock_defaults.sweep_reach && !capsule_row(s.pts[g], s.pts[g + 1], &lo, &hi, q.reach + 1e-6, v)) continue;
        cs[m++] = {lo, hi, g};
        ulo = fmin(ulo, lo), uhi = fmax(uhi, hi);
    }
    if (m) {
        // Columns from the candidates' u span, with centres at (i + 0.5) cells and one spare cell
        // per side, clamped to the window.
        int ia = std::max(s.i0, (int)floor((ulo - f->u_min) / f->cell - 0.5) - 1);
        int ib = std::min(s.i1, (int)ceil((uhi - f->u_min) / f->cell - 0.5) + 1);
        for (int i = ia; i <= ib; i++) {
            if (f->blk_max && s.zmin >= block_max(f, i, j)) {
                // Skips the rest of a block that lies wholly at or below the path: with blocks of
                // 32, i 40 becomes 63 and the loop resumes at 64.
                i = (i / STOCK_BLOCK + 1) * STOCK_BLOCK - 1;
                continue;
            }
            float top = f->top[(size_t)j * f->nx + i];
            if (s.zmin >= top) continue;
            double p[2] = {f->u_min + (i + 0.5) * f->cell, v}, best = HUGE_VAL;
            for (int k = 0; k < m; k++) {
                const fcand &q = cs[k];
                // Candidates are in ascending low, so once one's low reaches the lower of best and
                // the current top, no later one can lower this cell.
                if (s.seg[q.seg].low >= fmin(best, (double)top)) break;
                if (p[0] < q.lo || p[0] > q.hi) continue;
                best = fmin(best, envelope_at(&stock_tool, p, s.pts[q.seg], s.pts[q.seg + 1], s.tv, s.e));
                if (best <= 0) break;
            }
            float nt = (float)fmax(best, 0.0);
            // Only cells that actually drop are listed.
            if (nt < top) list[count++] = {i, nt};
        }
    }
    s.counts[r] = count;
}

// Returns the volume removed, or 0 when there is no top grid, fewer than two points, more segments
// than the table holds, an empty window, or nothing above the path.
double fine_cut(stock_fine_t *f, const double (*pts)[3], int n, double reach, double umin, double umax, double vmin,
                double vmax)
{
    if (!f->top || n < 2 || n - 1 > SWEEP_MAX_SEG) return 0;
    double c = f->cell;
    // Index window grown by reach and clamped to the grid, kept in doubles until clamped; the
    // negated tests below also reject NaN bounds.
    double fi0 = fmax(0, floor((umin - reach - f->u_min) / c)), fi1 = fmin(f->nx - 1, ceil((umax + reach - f->u_min) / c));
    double fj0 = fmax(0, floor((vmin - reach - f->v_min) / c)), fj1 = fmin(f->ny - 1, ceil((vmax + reach - f->v_min) / c));
    if (!(fi0 <= fi1) || !(fj0 <= fj1)) return 0;
    fw.f = f, fw.pts = pts, fw.n = n;
    fw.i0 = (int)fi0, fw.i1 = (int)fi1, fw.j0 = (int)fj0;
    fw.cols = fw.i1 - fw.i0 + 1, fw.rows = (int)fj1 - fw.j0 + 1;
    fw.zmin = HUGE_VAL;
    for (int k = 0; k < n; k++) fw.zmin = fmin(fw.zmin, pts[k][2]);
    // The path's lowest point, floored at zero like the tops.
    fw.zmin = fmax(fw.zmin, 0.0);
    fw.e = stock_tool_env(), fw.tv = tool_tv;
    if (g_cellwise < 0) {
        char buf[32];
        const char *text = plat_env("FINE_CELLWISE", buf, sizeof buf);
        // Any nonzero integer in the variable selects the cell-by-cell method.
        g_cellwise = text && strtol(text, nullptr, 10) != 0;
    }
    double V;
    if (g_cellwise) {
        V = cells_cut(f, reach);
    } else {
        double F = 0;
        bool known = f->blk_max != nullptr;
        if (known) {
            for (int bj = fw.j0 / STOCK_BLOCK; bj <= (int)fj1 / STOCK_BLOCK; bj++)
                for (int bi = fw.i0 / STOCK_BLOCK; bi <= fw.i1 / STOCK_BLOCK; bi++)
                    F = fmax(F, f->blk_max[(size_t)bj * f->bnx + bi]);
            // If no block in the window rises above the path's lowest point, nothing can be cut.
            if (F <= fw.zmin) return 0;
        }
        V = rows_cut(f, reach, known, F);
    }
    // Refreshes the maxima of blocks either method changed.
    remeasure(f);
    return V;
}

// A negative value makes the next fine_cut read the environment again.
void fine_cellwise(int on) { g_cellwise = on; }
