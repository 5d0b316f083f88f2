// Placement, turning over and removal of the workpiece, its machine bounds, and the view grid
// the window and the browser are shown.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/stock_cut.h"

// The view grid: coarse cells over the blank, in blocks of 32 x 32.
struct view_grid {
    int n_asked;          // stock_view_cells, 0 = automatic
    double cell;
    int nx, ny, bx, by;
    double *top, *bottom;
    uint8_t *cut, *cover, *hshare;
    float *hi;
    int32_t *line;
    float *dev_min, *dev_max, *gap_lo, *gap_hi;
    uint8_t *dirty, *stale;
    int32_t *colmap, *rowmap;   // grid column or row -> view column or row
    uint64_t version;
    bool all_changed, gone;
};
static view_grid g_view;

void stock_view_cells(int n) { g_view.n_asked = n; }

static int view_cells_wanted(void)
{
    if (const char *e = getenv("FERROWVALE_R5_VIEW_CELLS")) {
        long n = *e ? strtol(e, nullptr, 10) : 0;
        if (n >= 100 && n <= 4000) return (int)n;
    }
    if (g_view.n_asked >= 100 && g_view.n_asked <= 4000) return g_view.n_asked;
    return 400;
}

static void view_arrays_free(view_grid *v)
{
    void *arrays[] = {v->top,    v->bottom,  v->cut,     v->cover,  v->hshare, v->hi,     v->line,
                      v->dev_min, v->dev_max, v->gap_lo, v->gap_hi, v->dirty,  v->stale, v->colmap, v->rowmap};
    for (void *a : arrays) free(a);
    int n_asked = v->n_asked;
    uint64_t version = v->version;
    *v = view_grid{};
    v->n_asked = n_asked, v->version = version;
}

void stock_view_free(void) { view_arrays_free(&g_view); }

void stock_view_size(int *nx, int *ny, double *cell)
{
    *nx = g_view.nx, *ny = g_view.ny, *cell = g_view.cell;
}

// A view grid over a blank of these half extents and cell; false when memory ran out.
static bool view_build(view_grid *v, double hx, double hy, double cell)
{
    int n = view_cells_wanted();
    v->cell = fmax(fmax(2 * hx, 2 * hy) / n, cell);
    v->nx = (int)ceil(2 * hx / v->cell - 1e-9), v->ny = (int)ceil(2 * hy / v->cell - 1e-9);
    v->bx = (v->nx + 31) / 32, v->by = (v->ny + 31) / 32;
    size_t cells = (size_t)v->nx * v->ny, blocks = (size_t)v->bx * v->by;
    int gnx = (int)ceil(2 * hx / cell - 1e-9), gny = (int)ceil(2 * hy / cell - 1e-9);
    v->top = (double *)calloc(cells, sizeof(double));
    v->bottom = (double *)calloc(cells, sizeof(double));
    v->cut = (uint8_t *)calloc(cells, 1);
    v->cover = (uint8_t *)calloc(cells, 1);
    v->hshare = (uint8_t *)calloc(cells, 1);
    v->hi = (float *)calloc(cells, sizeof(float));
    v->line = (int32_t *)calloc(cells, sizeof(int32_t));
    float **nans[] = {&v->dev_min, &v->dev_max, &v->gap_lo, &v->gap_hi};
    for (float **a : nans)
        if ((*a = (float *)malloc(cells * sizeof(float))))
            for (size_t k = 0; k < cells; k++) (*a)[k] = NAN;
    v->dirty = (uint8_t *)calloc(blocks, 1);
    v->stale = (uint8_t *)malloc(blocks);
    v->colmap = (int32_t *)malloc((size_t)gnx * sizeof(int32_t));
    v->rowmap = (int32_t *)malloc((size_t)gny * sizeof(int32_t));
    void *all[] = {v->top,     v->bottom,  v->cut,    v->cover,  v->hshare, v->hi,     v->line,   v->dev_min,
                   v->dev_max, v->gap_lo,  v->gap_hi, v->dirty,  v->stale,  v->colmap, v->rowmap};
    for (void *a : all)
        if (!a) return false;
    memset(v->stale, 1, blocks);
    double r = v->cell / cell;
    // Grid column i belongs to the view column k whose span floor(k r) .. floor((k + 1) r) - 1
    // holds it; the last view column takes what lies beyond.
    auto map = [r](int32_t *to, int grid, int views) {
        for (int i = 0; i < grid; i++) to[i] = views - 1;
        for (int k = 0; k < views; k++)
            for (long i = (long)floor(k * r); i < (long)floor((k + 1) * r) && i < grid; i++) to[i] = k;
    };
    map(v->colmap, gnx, v->nx);
    map(v->rowmap, gny, v->ny);
    v->version++;
    v->all_changed = true;
    v->gone = false;
    return true;
}

// ---- the check ----------------------------------------------------------------------------------

bool stock_place_check(const setup_spec_t *blank, char *msg, size_t size, double cell)
{
    double hx, hy, height;
    if (!stock_shape_extent(blank, &hx, &hy, &height, msg, size)) return false;
    if (cell <= 0) cell = stock_default_res();
    if (cell > 2 * hx || cell > 2 * hy) {
        tr_snprintf(msg, size, i18n_gettext("stock", "The workpiece is smaller than one cell (%s)"), stock_qg(0, cell));
        return false;
    }
    double nx = ceil(2 * hx / cell - 1e-9), ny = ceil(2 * hy / cell - 1e-9);
    if (nx * ny > 400000000.0) {
        tr_snprintf(msg, size, i18n_gettext("stock", "%d x %d cells are too many (make the cells larger)"), (int)nx,
                    (int)ny);
        return false;
    }
    return true;
}

// ---- the pose -----------------------------------------------------------------------------------

void stock_pose_apply(const stock_pose_t *p)
{
    stock.x0 = p->x, stock.y0 = p->y, stock.angle = p->angle, stock.z0 = p->z;
    geom_set_datum(p);
    stock_set_frame(p->angle);
    double *b = stock.bounds;
    b[0] = b[2] = HUGE_VAL, b[1] = b[3] = -HUGE_VAL;
    for (int k = 0; k < 4; k++) {
        double x, y;
        stock_to_machine(&x, &y, k & 1 ? stock.hx : -stock.hx, k & 2 ? stock.hy : -stock.hy);
        b[0] = fmin(b[0], x), b[1] = fmax(b[1], x), b[2] = fmin(b[2], y), b[3] = fmax(b[3], y);
    }
    b[4] = p->z + stock.height, b[5] = p->z;
}

int stock_bounds(double lo[3], double hi[3])
{
    if (!stock.active) return 0;
    lo[0] = stock.bounds[0], hi[0] = stock.bounds[1];
    lo[1] = stock.bounds[2], hi[1] = stock.bounds[3];
    lo[2] = stock.bounds[5], hi[2] = stock.bounds[4];
    return 1;
}

// ---- placement ----------------------------------------------------------------------------------

bool stock_place(const setup_spec_t *blank, const stock_pose_t *pose, const stock_mat_t *mat, char *msg, size_t size,
                 double cell)
{
    if (!stock_place_check(blank, msg, size, cell)) return false;
    double hx, hy, height;
    stock_shape_extent(blank, &hx, &hy, &height, msg, size);
    if (cell <= 0) cell = stock_default_res();
    int nx = (int)ceil(2 * hx / cell - 1e-9), ny = (int)ceil(2 * hy / cell - 1e-9);
    int tx = (nx + STOCK_TILE - 1) / STOCK_TILE, ty = (ny + STOCK_TILE - 1) / STOCK_TILE;
    int bnx = (nx + STOCK_BLOCK - 1) / STOCK_BLOCK, bny = (ny + STOCK_BLOCK - 1) / STOCK_BLOCK;
    // Everything the placement needs is made before the present workpiece goes, so that a
    // placement that cannot have its memory changes nothing.
    stock_tile_t *tiles = (stock_tile_t *)calloc((size_t)tx * ty, sizeof(stock_tile_t));
    float *blk = (float *)malloc((size_t)bnx * bny * sizeof(float));
    view_grid view = {};
    view.n_asked = g_view.n_asked;
    if (!tiles || !blk || !view_build(&view, hx, hy, cell)) {
        free(tiles);
        free(blk);
        view_arrays_free(&view);
        tr_snprintf(msg, size,
                    i18n_gettext("stock", "There is not enough memory for a workpiece of %d x %d cells (make the "
                                          "cells larger)"),
                    nx, ny);
        return false;
    }
    stock_remove();
    stock.blank = *blank;
    stock.hx = hx, stock.hy = hy, stock.height = height, stock.cell = cell;
    stock.nx = nx, stock.ny = ny;
    stock.volume_mm3 = stock_shape_volume(blank);
    stock_pose_apply(pose);
    if (mat) stock_mat = *mat;
    stock_tiles = tiles, stock_tx = tx, stock_ty = ty;
    stock_blk_max = blk, stock_bnx = bnx, stock_bny = bny;
    for (size_t k = 0; k < (size_t)bnx * bny; k++) blk[k] = (float)height;
    view.version = g_view.version + 1;
    g_view = view;
    stock.active = 1;
    stock.cut_upto = (double)sim.now / SIM_HZ;
    return part_placed(msg, size);
}

void stock_set_pose(const stock_pose_t *pose)
{
    if (!stock.active) return;
    stock_flush();
    stock_pose_t old = {stock.x0, stock.y0, stock.angle, stock.z0};
    stock_pose_apply(pose);
    g_view.version++;
    g_view.all_changed = true;
    part_follow(&old);
}

// ---- turning over -------------------------------------------------------------------------------

// Copies cell (i, j) of an old tile, turned over, into the new grid (the present stock_tiles).
static void flip_cell(const stock_tile_t *old, int i, int j, long *gap_cells)
{
    size_t s = (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE;
    int nj = stock.ny - 1 - j;
    stock_tile_t *t = tile_alloc(i, nj);
    if (!t) return;
    size_t ns = (size_t)(nj % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE;
    float lo = old->bottom[s], hi = old->top[s], h = (float)stock.height;
    t->top[ns] = lo < hi ? h - lo : 0;
    t->bottom[ns] = lo < hi ? h - hi : 0;
    t->changed = 1;
    uint32_t chain = old->gaps ? old->gaps[s] : 0;
    if (!chain) return;
    if (!t->gaps && !(t->gaps = (uint32_t *)calloc(STOCK_TILE_CELLS, sizeof(uint32_t)))) return;
    uint32_t head = 0;
    for (uint32_t g = chain; g; g = stock_gap(g)->next) {
        uint32_t k = gap_new(head, h - stock_gap(g)->hi, h - stock_gap(g)->lo);
        if (!k) break;
        head = k;
    }
    t->gaps[ns] = head;
    if (head) (*gap_cells)++;
}

void stock_flip(void)
{
    if (!stock.active) return;
    stock_flush();
    int n = stock_tx * stock_ty;
    stock_tile_t *old = stock_tiles, *fresh = (stock_tile_t *)calloc((size_t)n, sizeof(stock_tile_t));
    if (!fresh) {
        tr_complain("%s", i18n_gettext("stock", "the workpiece ran out of memory: it is not turned over"));
        return;
    }
    stock.flipped ^= 1;
    stock_tiles = fresh;
    long gap_cells = 0;
    for (int k = 0; k < n; k++) {
        if (!old[k].top) continue;
        int i0 = k % stock_tx * STOCK_TILE, j0 = k / stock_tx * STOCK_TILE;
        for (int j = j0; j < j0 + STOCK_TILE && j < stock.ny; j++)
            for (int i = i0; i < i0 + STOCK_TILE && i < stock.nx; i++) flip_cell(&old[k], i, j, &gap_cells);
    }
    for (int k = 0; k < n; k++) {
        if (old[k].gaps)
            for (int c = 0; c < STOCK_TILE_CELLS; c++) stock_gap_release(old[k].gaps[c]);
        free(old[k].top);
        free(old[k].bottom);
        free(old[k].gaps);
    }
    free(old);
    stock_gap_cells_add(gap_cells - stock_gap_cells());
    for (int k = 0; k < stock_bnx * stock_bny; k++) stock_blk_max[k] = (float)stock.height;
    stock_refine_clear();
    view_grid &v = g_view;
    for (int j = 0; j < v.ny / 2; j++)
        for (int i = 0; i < v.nx; i++) {
            int32_t &a = v.line[(size_t)j * v.nx + i], &b = v.line[(size_t)(v.ny - 1 - j) * v.nx + i];
            int32_t t = a;
            a = b, b = t;
        }
    memset(v.stale, 1, (size_t)v.bx * v.by);
    v.version++;
    v.all_changed = true;
    part_turn();
    trace_event("stock turned over");
}

// ---- removal ------------------------------------------------------------------------------------

void stock_remove(void)
{
    bool was = stock.active;
    if (was) stock_flush();
    stock_chatter_sync();
    chatter_reset();
    stock_grid_free();
    stock_refine_clear();
    view_arrays_free(&g_view);
    part_drop_raster();
    memset(&stock, 0, sizeof stock);
    stock_resonance_told = 0;
    stock_wall_clear();
    stock_cut_reset();
    stock_move_reset();
    geom_set_datum(nullptr);
    if (!was) return;
    hy_set_load(0);
    for (int a = 0; a < 3; a++) drive_set_force(a, 0);
    g_view.version++;
    g_view.gone = true;
}

void stock_view_line(int i, int j, uint32_t tag)
{
    if (!g_view.line || !g_view.colmap || !g_view.rowmap || i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) return;
    g_view.line[(size_t)g_view.rowmap[j] * g_view.nx + g_view.colmap[i]] = (int32_t)tag;
}

// The view grid's state as the views will take it.
uint64_t stock_view_version(void) { return g_view.version; }

void stock_view_refresh(void)
{
    if (g_view.stale) memset(g_view.stale, 1, (size_t)g_view.bx * g_view.by);
    g_view.version++;
    g_view.all_changed = true;
}

void stock_view_lines_clear(void)
{
    if (g_view.line) memset(g_view.line, 0, (size_t)g_view.nx * g_view.ny * sizeof(int32_t));
}

const int32_t *stock_view_lines(size_t *n)
{
    *n = g_view.line ? (size_t)g_view.nx * g_view.ny : 0;
    return g_view.line;
}
