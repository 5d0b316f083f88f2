// Placement, turning over and removal of the workpiece, and its machine bounds.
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

// ---- the check ----------------------------------------------------------------------------------

bool stock_place_check(const setup_spec_t *blank, char *msg, size_t size, double cell)
{
    double hx, hy, height;
    if (!stock_shape_extent(blank, &hx, &hy, &height, msg, size)) return false;
    // A non-positive cell size selects the default resolution.
    if (cell <= 0) cell = stock_default_res();
    if (cell > 2 * hx || cell > 2 * hy) {
        tr_snprintf(msg, size, i18n_gettext("stock", "The workpiece is smaller than one cell (%s)"), stock_qg(0, cell));
        return false;
    }
    // Subtracting 1e-9 stops an exact multiple from gaining a cell through rounding, e.g. 100 mm
    // with 0.5 mm cells gives 200, not 201.
    double nx = ceil(2 * hx / cell - 1e-9), ny = ceil(2 * hy / cell - 1e-9);
    // The product is formed in double, so very large counts cannot overflow an int before the 400
    // million limit is tested.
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
    // bounds holds x min, x max, y min, y max, then z top and z bottom; the x and y limits enclose
    // the four rotated corners.
    b[0] = b[2] = HUGE_VAL, b[1] = b[3] = -HUGE_VAL;
    for (int k = 0; k < 4; k++) {
        double x, y;
        // Bit 0 of k picks the u sign and bit 1 the v sign, so k = 0..3 visits every corner.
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
    // The result is not tested here because stock_place_check has just passed on the same blank.
    stock_shape_extent(blank, &hx, &hy, &height, msg, size);
    if (cell <= 0) cell = stock_default_res();
    int nx = (int)ceil(2 * hx / cell - 1e-9), ny = (int)ceil(2 * hy / cell - 1e-9);
    // Tile and block counts are rounded up so that a partial tile or block covers the last cells.
    int tx = (nx + STOCK_TILE - 1) / STOCK_TILE, ty = (ny + STOCK_TILE - 1) / STOCK_TILE;
    int bnx = (nx + STOCK_BLOCK - 1) / STOCK_BLOCK, bny = (ny + STOCK_BLOCK - 1) / STOCK_BLOCK;
    // Everything the placement needs is made before the present workpiece goes, so that a
    // placement that cannot have its memory changes nothing.
    stock_tile_t *tiles = (stock_tile_t *)calloc((size_t)tx * ty, sizeof(stock_tile_t));
    float *blk = (float *)malloc((size_t)bnx * bny * sizeof(float));
    view_grid *view = tiles && blk ? view_new(hx, hy, cell) : nullptr;
    if (!view) {
        free(tiles);
        free(blk);
        tr_snprintf(msg, size,
                    i18n_gettext("stock", "There is not enough memory for a workpiece of %d x %d cells (make the "
                                          "cells larger)"),
                    nx, ny);
        return false;
    }
    // stock_remove zeroes the whole stock struct, so every field is set after it.
    stock_remove();
    stock.blank = *blank;
    stock.hx = hx, stock.hy = hy, stock.height = height, stock.cell = cell;
    stock.nx = nx, stock.ny = ny;
    stock.volume_mm3 = stock_shape_volume(blank);
    // Must come after hx and hy are set, because the bounds are built from them.
    stock_pose_apply(pose);
    if (mat) stock_mat = *mat;
    stock_tiles = tiles, stock_tx = tx, stock_ty = ty;
    stock_blk_max = blk, stock_bnx = bnx, stock_bny = bny;
    // Each block's maximum starts at the blank height, i.e. a full blank.
    for (size_t k = 0; k < (size_t)bnx * bny; k++) blk[k] = (float)height;
    view_install(view);
    stock.active = 1;
    // Cutting starts at the current simulated time in seconds, so earlier motion removes nothing.
    stock.cut_upto = (double)sim.now / SIM_HZ;
    // A read failure of the part returns false even though the workpiece stays placed.
    return part_placed(msg, size);
}

void stock_set_pose(const stock_pose_t *pose)
{
    if (!stock.active) return;
    // Pending cuts are applied and the cut state is rebased while the old frame still holds.
    stock_flush();
    stock_cut_rebase();
    // The old pose is kept for part_follow, which moves the part's triangles with the blank.
    stock_pose_t old = {stock.x0, stock.y0, stock.angle, stock.z0};
    stock_pose_apply(pose);
    view_moved();
    part_follow(&old);
}

// ---- turning over -------------------------------------------------------------------------------

// Copies cell (i, j) of an old tile, turned over, into the new grid (the present stock_tiles).
static void flip_cell(const stock_tile_t *old, int i, int j, long *gap_cells)
{
    // The cell keeps its column and moves to row ny-1-j, the same mirror about the u axis that
    // part_turn applies to the part.
    size_t s = (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE;
    int nj = stock.ny - 1 - j;
    stock_tile_t *t = tile_alloc(i, nj);
    if (!t) return;
    size_t ns = (size_t)(nj % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE;
    float lo = old->bottom[s], hi = old->top[s], h = (float)stock.height;
    // Heights mirror within the blank: with h = 20, material from 0 to 15 becomes 5 to 20; an
    // empty cell is stored as 0 and 0.
    t->top[ns] = lo < hi ? h - lo : 0;
    t->bottom[ns] = lo < hi ? h - hi : 0;
    t->changed = 1;
    uint32_t chain = old->gaps ? old->gaps[s] : 0;
    if (!chain) return;
    if (!t->gaps && !(t->gaps = (uint32_t *)calloc(STOCK_TILE_CELLS, sizeof(uint32_t)))) return;
    uint32_t head = 0;
    for (uint32_t g = chain; g; g = stock_gap(g)->next) {
        uint32_t k = gap_new(head, h - stock_gap(g)->hi, h - stock_gap(g)->lo);
        // If a gap cannot be made, the chain stops with the gaps made so far.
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
    stock_cut_rebase();   // the chunk, trail and cuts behind the tool belong to the side that was up
    int n = stock_tx * stock_ty;
    // The new tile array is allocated before anything changes; on failure the workpiece stays as
    // it was.
    stock_tile_t *old = stock_tiles, *fresh = (stock_tile_t *)calloc((size_t)n, sizeof(stock_tile_t));
    if (!fresh) {
        tr_complain("%s", i18n_gettext("stock", "the workpiece ran out of memory: it is not turned over"));
        return;
    }
    stock.flipped ^= 1;
    stock_tiles = fresh;
    long gap_cells = 0;
    for (int k = 0; k < n; k++) {
        // Only tiles that were allocated are copied; tile_alloc creates their counterparts in the
        // fresh array.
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
    // Adds the difference, so the global count of gap cells equals the count just rebuilt.
    stock_gap_cells_add(gap_cells - stock_gap_cells());
    // Block maxima go back to the full height, a bound that holds for any flipped grid.
    for (int k = 0; k < stock_bnx * stock_bny; k++) stock_blk_max[k] = (float)stock.height;
    stock_refine_clear();
    view_turned();
    // The part is turned after the grid, using the same height.
    part_turn();
    trace_event("stock turned over");
}

// ---- removal ------------------------------------------------------------------------------------

void stock_remove(void)
{
    bool was = stock.active;
    // Only an active workpiece is flushed; all the resets below run either way.
    if (was) stock_flush();
    stock_chatter_sync();
    chatter_reset();
    stock_grid_free();
    stock_refine_clear();
    stock_view_free();
    part_drop_raster();
    memset(&stock, 0, sizeof stock);
    stock_resonance_told = 0;
    stock_wall_clear();
    stock_cut_reset();
    stock_move_reset();
    geom_set_datum(nullptr);
    // Spindle load, axis forces and the view are cleared only when a workpiece was actually there.
    if (!was) return;
    hy_set_load(0);
    for (int a = 0; a < 3; a++) drive_set_force(a, 0);
    view_gone();
}
