// Fine regions: rectangles of the workpiece kept at a finer cell than its own, so that a thin
// wall or an engraving comes out at a resolution the coarse grid cannot give. A fine cell keeps
// only the top of its material. Regions are named by an id; a new one takes over the material
// as it stands, from the regions it overlaps or from the coarse grid and the blank.
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/trace.h"
#include "stock/stock_cut.h"

// Only the first n_fines slots are in use; fine_cells is the sum of their nx * ny.
stock_fine_t fines[STOCK_FINE_MAX];
int n_fines;
int64_t fine_cells;

static const int ID_MAX = 63;
// Cell limits for one region and for all regions together.
static const int64_t REGION_CELLS = 25000000, ALL_CELLS = 50000000;
// The id stock_refine gives its region.
static const char *const DIRECTIVE_ID = "%refine";

// Above this many blocks fine_blocks_build leaves a region without block maxima.
static size_t g_block_cap = SIZE_MAX;   // blocks a region's arrays may hold; lowered by tests
void fine_blocks_cap(size_t blocks) { g_block_cap = blocks; }

// The blank-frame box of a machine rectangle, clipped to the blank.
struct fine_box {
    double u0, v0, w, h;
};

// The four corners go into the blank frame and their bounding box is clipped to the blank; a
// rectangle off the blank gets a width or height below one cell, or negative, and stock_refine_fit
// refuses it.
static fine_box fine_rect(double x0, double x1, double y0, double y1)
{
    double ulo = HUGE_VAL, uhi = -HUGE_VAL, vlo = HUGE_VAL, vhi = -HUGE_VAL;
    const double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (int k = 0; k < 4; k++) {
        double u, v;
        stock_to_local(&u, &v, xs[k], ys[k]);
        ulo = fmin(ulo, u), uhi = fmax(uhi, u), vlo = fmin(vlo, v), vhi = fmax(vhi, v);
    }
    ulo = fmax(ulo, -stock.hx), uhi = fmin(uhi, stock.hx);
    vlo = fmax(vlo, -stock.hy), vhi = fmin(vhi, stock.hy);
    return {ulo, vlo, uhi - ulo, vhi - vlo};
}

static int find(const char *id)
{
    // A null id finds nothing.
    for (int k = 0; id && k < n_fines; k++)
        if (!strcmp(fines[k].id, id)) return k;
    return -1;
}

static int64_t fine_refuse(stock_refine_fit_t *r, int code, int64_t room, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Fills in the refusal and returns 0, the cell count callers treat as refused.
static int64_t fine_refuse(stock_refine_fit_t *r, int code, int64_t room, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->message, sizeof r->message, fmt, ap);
    va_end(ap);
    r->code = code, r->room = room;
    return 0;
}

// Returns extra plus the region's cells when it fits, or 0 with code 1 for a bad request, 2 for a
// region too large, 3 for no room left overall and 4 for no free slot.
int64_t stock_refine_fit(stock_refine_fit_t *r, const char *id, int64_t extra, double x0, double x1, double y0,
                         double y1, double cell)
{
    memset(r, 0, sizeof *r);
    if (!id || !id[0] || strlen(id) > (size_t)ID_MAX)
        return fine_refuse(r, 1, 0, "a finer region needs an id of 1 to %d characters", ID_MAX);
    if (!stock.active) return fine_refuse(r, 1, 0, "finer region %s: no workpiece on the table", id);
    // The negated tests also refuse a NaN cell; the lower bound sits just under 0.001 mm so that
    // 0.001 itself passes.
    if (!(cell >= 0.000999999999) || !(cell < stock.cell))
        return fine_refuse(r, 1, 0,
                      "finer region %s: cells of %g mm - they must be finer than the workpiece's own (%g mm) and no "
                      "finer than %g mm (the twin's simulation resolution there, not the machine's accuracy)",
                      id, cell, stock.cell, 0.001);
    fine_box b = fine_rect(x0, x1, y0, y1);
    if (!(cell <= b.w && cell <= b.h))
        return fine_refuse(r, 1, 0, "finer region %s is not on the workpiece (less than one %g mm cell of it is)", id,
                           cell);
    double nx = ceil(b.w / cell - 1e-9), ny = ceil(b.h / cell - 1e-9), cells = nx * ny;
    // nx and ny stay 0 when the counts could not fit in 32 bits.
    if (cells <= 2e9) r->nx = (int32_t)nx, r->ny = (int32_t)ny;
    r->cells = cells >= 9e18 ? INT64_MAX : (int64_t)cells;
    int same = find(id);
    // Cells already taken: every region plus extra, less the region this id would replace.
    int64_t taken = (extra > 0 ? extra : 0) + fine_cells - (same >= 0 ? (int64_t)fines[same].nx * fines[same].ny : 0);
    int64_t room = ALL_CELLS - taken > 0 ? ALL_CELLS - taken : 0;
    if (cells > (double)REGION_CELLS) {
        // The suggested cell is the side of a square cell giving REGION_CELLS cells over this box,
        // rounded up at its second significant digit: 100 x 100 mm give s = 0.02, k = 0.001 and
        // 0.02 mm.
        double s = sqrt(b.w * b.h / 2.5e7), k = pow(10, floor(log10(s)) - 1);
        return fine_refuse(r, 2, REGION_CELLS,
                      "finer region %s would take %.0f cells (%.2f x %.2f mm at %g mm) - one region may take at most "
                      "%ld (about %ld MB): make it smaller, or its cells coarser (%.2g mm or coarser here)",
                      id, cells, b.w, b.h, cell, (long)REGION_CELLS, 100L, ceil(s / k - 1e-9) * k);
    }
    if ((double)taken + cells > (double)ALL_CELLS)
        return fine_refuse(r, 3, room,
                      "finer region %s would take %.0f cells (%.2f x %.2f mm at %g mm), but all the finer regions "
                      "together may take at most %ld (about %ld MB) and %ld are taken: remove some (refine remove), "
                      "or make it smaller or its cells coarser",
                      id, cells, b.w, b.h, cell, (long)ALL_CELLS, 200L, (long)taken);
    // Redefining an existing id needs no new slot.
    if (n_fines >= STOCK_FINE_MAX && same < 0)
        return fine_refuse(r, 4, STOCK_FINE_MAX,
                           "finer region %s: at most %d regions at once - remove some first (refine remove)", id,
                           STOCK_FINE_MAX);
    r->room = room;
    return (extra > 0 ? extra : 0) + r->cells;
}

// The blank's column at (u, v) as an untouched cell holds it: (0, 0) outside the blank.
static void blank_at(double u, double v, float *bottom, float *top)
{
    if (!stock_column(&stock.blank, true, bottom, top, u, v)) *bottom = *top = 0;
}

// Whether (u, v) lies inside the region's cells; its cell's top then.
static bool fine_top_at(const stock_fine_t &f, double u, double v, float *top)
{
    // The region covers a half-open box; the clamps below only guard against rounding at its far
    // edges.
    if (u < f.u_min || v < f.v_min || u >= f.u_min + f.nx * f.cell || v >= f.v_min + f.ny * f.cell) return false;
    int i = (int)floor((u - f.u_min) / f.cell), j = (int)floor((v - f.v_min) / f.cell);
    i = i < 0 ? 0 : i >= f.nx ? f.nx - 1 : i;
    j = j < 0 ? 0 : j >= f.ny ? f.ny - 1 : j;
    *top = f.top[(size_t)j * f.nx + i];
    return true;
}

static bool overlaps(const stock_fine_t &a, const stock_fine_t &b)
{
    // Half-open on both axes, so regions that only touch do not overlap.
    return a.u_min < b.u_min + b.nx * b.cell && b.u_min < a.u_min + a.nx * a.cell && a.v_min < b.v_min + b.ny * b.cell &&
           b.v_min < a.v_min + a.ny * a.cell;
}

// The present material carried into the new region's cells.
static void carry_over(stock_fine_t &f)
{
    // Only regions overlapping the new one can supply material.
    int near[STOCK_FINE_MAX], m = 0;
    for (int k = 0; k < n_fines; k++)
        if (overlaps(fines[k], f)) near[m++] = k;
    bool stl = stock.blank.kind == STOCK_KIND_STL;
    const double c = stock.cell;
    int ci_was = -1, cj_was = -1;
    bool untouched = false;
    float coarse_top = 0;
    for (int j = 0; j < f.ny; j++) {
        double v = f.v_min + (j + 0.5) * f.cell;
        for (int i = 0; i < f.nx; i++) {
            double u = f.u_min + (i + 0.5) * f.cell;
            float *out = &f.top[(size_t)j * f.nx + i];
            double best_cell = HUGE_VAL;
            for (int k = 0; k < m; k++) {
                float t;
                // Where regions overlap, the finest cell wins; among equal cells the first found
                // stays.
                if (fines[near[k]].cell < best_cell && fine_top_at(fines[near[k]], u, v, &t))
                    best_cell = fines[near[k]].cell, *out = t;
            }
            if (best_cell < HUGE_VAL) continue;
            // Otherwise the coarse cell under the fine cell's centre decides, looked up once per
            // coarse cell since neighbouring fine cells mostly share one.
            int ci = (int)floor((u + stock.hx) / c), cj = (int)floor((v + stock.hy) / c);
            ci = ci < 0 ? 0 : ci >= stock.nx ? stock.nx - 1 : ci;
            cj = cj < 0 ? 0 : cj >= stock.ny ? stock.ny - 1 : cj;
            if (ci != ci_was || cj != cj_was) {
                float bottom, top, bb, bt;
                stock_cell(ci, cj, &bottom, &top);
                blank_at((ci + 0.5) * c - stock.hx, (cj + 0.5) * c - stock.hy, &bb, &bt);
                // A coarse cell counts as untouched when it equals the blank's own column there,
                // or is empty, but never for an STL blank.
                untouched = !stl && ((bottom == bb && top == bt) || top <= bottom);
                coarse_top = top > bottom ? top : 0;
                ci_was = ci, cj_was = cj;
            }
            // An untouched fine cell reads the blank at its own centre, so the blank's edges come
            // out at the fine size; any other takes the coarse top, 0 when empty.
            if (untouched) {
                // Untouched material and the blank's edges at the finer resolution.
                float bb, bt;
                blank_at(u, v, &bb, &bt);
                *out = bt > bb ? bt : 0;
            } else {
                *out = coarse_top;
            }
        }
    }
}

// The block maxima and flags; both stay null when either cannot be made.
void fine_blocks_build(stock_fine_t &f)
{
    // Block counts round up, so partial blocks at the edges count.
    f.bnx = (f.nx + STOCK_BLOCK - 1) / STOCK_BLOCK, f.bny = (f.ny + STOCK_BLOCK - 1) / STOCK_BLOCK;
    size_t n = (size_t)f.bnx * f.bny;
    // Both arrays are made only within the cap; when either is missing both are freed and left
    // null.
    f.blk_max = n <= g_block_cap ? (float *)malloc(n * sizeof(float)) : nullptr;
    f.blk_flag = n <= g_block_cap ? (uint8_t *)calloc(n, 1) : nullptr;
    if (!f.blk_max || !f.blk_flag) {
        free(f.blk_max);
        free(f.blk_flag);
        f.blk_max = nullptr, f.blk_flag = nullptr;
        return;
    }
    // Each block's maximum starts at 0 and rises to the highest top among its cells.
    for (size_t k = 0; k < n; k++) f.blk_max[k] = 0;
    for (int j = 0; j < f.ny; j++)
        for (int i = 0; i < f.nx; i++) {
            float &mx = f.blk_max[(size_t)(j / STOCK_BLOCK) * f.bnx + i / STOCK_BLOCK];
            float t = f.top[(size_t)j * f.nx + i];
            if (t > mx) mx = t;
        }
}

static void fine_free(stock_fine_t &f)
{
    free(f.top);
    free(f.blk_max);
    free(f.blk_flag);
    // Zeroing leaves the slot as empty, so freeing it again frees null pointers only.
    memset(&f, 0, sizeof f);
}

bool stock_refine_set(const char *id, char *msg, size_t size, double x0, double x1, double y0, double y1, double cell)
{
    stock_refine_fit_t fit;
    // Checked with extra 0; nx and ny come from this check.
    if (!stock_refine_fit(&fit, id, 0, x0, x1, y0, y1, cell)) {
        snprintf(msg, size, "%s", fit.message);
        return false;
    }
    // Pending cuts are flushed before the material is read.
    stock_flush();
    stock_fine_t f = {};
    snprintf(f.id, sizeof f.id, "%s", id);
    fine_box b = fine_rect(x0, x1, y0, y1);
    f.cell = cell, f.u_min = b.u0, f.v_min = b.v0, f.nx = fit.nx, f.ny = fit.ny;
    f.x0 = x0, f.x1 = x1, f.y0 = y0, f.y1 = y1;
    size_t n = (size_t)f.nx * f.ny;
    f.top = (float *)malloc(n * sizeof(float));
    if (!f.top) {
        snprintf(msg, size, "finer region %s: no memory for its %lu cells", id, (unsigned long)n);
        return false;
    }
    // The material is carried over before a region with the same id is freed, so a redefined
    // region also draws on its own old cells.
    carry_over(f);
    fine_blocks_build(f);
    int at = find(id);
    if (at >= 0) {
        fine_cells -= (int64_t)fines[at].nx * fines[at].ny;
        fine_free(fines[at]);
    } else {
        at = n_fines++;
    }
    fines[at] = f;
    fine_cells += (int64_t)n;
    // probe_gen changes on every change of the regions.
    probe_gen++;
    if (!strcmp(id, DIRECTIVE_ID))
        trace_event("stock refined %d x %d cells of %g mm", f.nx, f.ny, cell);
    else
        trace_event("stock refined %s: %d x %d cells of %g mm", id, f.nx, f.ny, cell);
    if (size) msg[0] = 0;
    return true;
}

bool stock_refine_remove(const char *id)
{
    int at = find(id);
    if (at < 0) return false;
    stock_flush();
    fine_cells -= (int64_t)fines[at].nx * fines[at].ny;
    fine_free(fines[at]);
    // Later slots shift down, keeping the array packed and in order.
    memmove(&fines[at], &fines[at + 1], (size_t)(n_fines - at - 1) * sizeof fines[0]);
    memset(&fines[n_fines - 1], 0, sizeof fines[0]);
    n_fines--;
    probe_gen++;
    return true;
}

void stock_refine_clear(void)
{
    if (!n_fines) return;
    stock_flush();
    // Every slot is freed, used or not.
    for (stock_fine_t &f : fines) fine_free(f);
    n_fines = 0, fine_cells = 0;
    probe_gen++;
}

int stock_refine_count(void) { return n_fines; }
int64_t stock_refine_cells(void) { return fine_cells; }

bool stock_refine_get(int index, const stock_fine_t **rec, double box[4], double asked[4], double *cell, int *nx,
                      int *ny)
{
    if (index < 0 || index >= n_fines) return false;
    const stock_fine_t &f = fines[index];
    if (rec) *rec = &f;
    if (box) {
        // The region's cell rectangle bounded in the machine frame; asked gives the rectangle as
        // first requested.
        box[0] = box[2] = HUGE_VAL, box[1] = box[3] = -HUGE_VAL;
        const double us[4] = {f.u_min, f.u_min + f.nx * f.cell, f.u_min + f.nx * f.cell, f.u_min};
        const double vs[4] = {f.v_min, f.v_min, f.v_min + f.ny * f.cell, f.v_min + f.ny * f.cell};
        for (int k = 0; k < 4; k++) {
            double x, y;
            stock_to_machine(&x, &y, us[k], vs[k]);
            box[0] = fmin(box[0], x), box[1] = fmax(box[1], x), box[2] = fmin(box[2], y), box[3] = fmax(box[3], y);
        }
    }
    if (asked) asked[0] = f.x0, asked[1] = f.x1, asked[2] = f.y0, asked[3] = f.y1;
    if (cell) *cell = f.cell;
    if (nx) *nx = f.nx;
    if (ny) *ny = f.ny;
    return true;
}

double stock_refine_res_over(double x0, double x1, double y0, double y1)
{
    if (!stock.active || !n_fines) return 0;
    double ulo = HUGE_VAL, uhi = -HUGE_VAL, vlo = HUGE_VAL, vhi = -HUGE_VAL;
    const double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (int k = 0; k < 4; k++) {
        double u, v;
        stock_to_local(&u, &v, xs[k], ys[k]);
        ulo = fmin(ulo, u), uhi = fmax(uhi, u), vlo = fmin(vlo, v), vhi = fmax(vhi, v);
    }
    double best = 0;
    for (int k = 0; k < n_fines; k++) {
        const stock_fine_t &f = fines[k];
        bool over = ulo < f.u_min + f.nx * f.cell && f.u_min < uhi && vlo < f.v_min + f.ny * f.cell && f.v_min < vhi;
        // The finest cell among the regions overlapping the rectangle, 0 when none does.
        if (over && (best == 0 || f.cell < best)) best = f.cell;
    }
    return best;
}

bool stock_refine(char *msg, size_t size, double x0, double x1, double y0, double y1, double cell)
{
    if (size) msg[0] = 0;
    // A cell of zero or less removes the region set this way and reports success whether or not
    // there was one.
    if (cell <= 0) {
        stock_refine_remove(DIRECTIVE_ID);
        return true;
    }
    return stock_refine_set(DIRECTIVE_ID, msg, size, x0, x1, y0, y1, cell);
}
