// Workpiece views: the coarse view grid over the blank that the window and the browser are
// shown, kept current block by block from the tiles' change flags; finer detail windows on
// request; and the browser's "stock" message, as JSON with base64 planes or as a binary record.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/le.h"
#include "sim/sim.h"
#include "stock/stock_cut.h"

// Keeps a coarse grid of view cells over the workpiece blank, grouped in 32 by 32 blocks, and
// turns it into the browser's stock message. take_changes turns tile change flags into stale
// blocks, and view_refresh recomputes each stale block from the workpiece cells through
// coarse_cell and marks it dirty. stock_ui_encode then sends dirty blocks as JSON with base64
// planes and/or a binary record, clearing each one once sent. Placement builds a grid with
// view_new and installs it with view_install, and version rises on every visible change. A
// separate detail window recomputes a requested range on demand and turns stale when edited tiles
// overlap it.
enum { VB = 32 };   // view cells along a block's side

// The view grid: coarse cells over the blank, in blocks of 32 x 32.
struct view_grid {
    int n_asked;   // stock_view_cells, 0 = automatic
    // View cell size in workpiece units, never below the workpiece cell.
    double cell;
    // nx and ny count view cells; bx and by count blocks, the last ones partly filled.
    int nx, ny, bx, by;
    // Per view cell, row-major: the lowest top and highest bottom of the material under it, 0
    // where there is none.
    double *top, *bottom;
    // cut holds coarse_cell's flag bits; cover and hshare are shares scaled to 0-255.
    uint8_t *cut, *cover, *hshare;
    // The highest material top, 0 where the cell has no material, which block_fill uses as its
    // material test.
    float *hi;
    // Line tags written by stock_view_line, one per view cell, the last write winning.
    int32_t *line;
    float *dev_min, *dev_max, *gap_lo, *gap_hi;   // gaps: two a cell
    // stale means the block must be recomputed; dirty means it was recomputed but not yet sent. A
    // null stale array means no grid is built.
    uint8_t *dirty, *stale;
    int32_t *colmap, *rowmap;   // grid column or row -> view column or row
    // Raised on every visible change and kept across rebuilds, so it only grows.
    uint64_t version;
    // all_changed asks the encoder to resend every block; gone asks for one inactive message.
    bool all_changed, gone;
};
static view_grid g_view;

// The one detail window, grown as needed.
struct detail_win {
    // Capacity in cells; the arrays are grown, never shrunk.
    size_t cap;
    double *top, *bottom;
    uint8_t *cut, *cover, *hshare;
    float *hi;
    int i0, i1, j0, j1;   // the workpiece cells it covers
    // Set when an edit, turn, refresh or new grid may have changed the cells it was last computed
    // from.
    bool stale;
};
static detail_win g_detail;

// Only stored; it takes effect at the next view_build, and the environment variable overrides it.
void stock_view_cells(int n) { g_view.n_asked = n; }

static int view_cells_wanted(void)
{
    // The environment variable wins when in 100..4000, then the asked count under the same bounds,
    // else 400 cells along the longer side.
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
    // All arrays are freed and the struct cleared, but the asked count and the version survive, so
    // the version keeps rising across rebuilds.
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
    // The view cell is the longer blank side over the wanted count, but never finer than the
    // workpiece cell. For example, a 200 x 100 blank (hx 100, hy 50) with 400 cells and cell 0.1
    // gets 0.5, so nx 400, ny 200, bx 13 and by 7 over 2000 by 1000 workpiece cells.
    v->cell = fmax(fmax(2 * hx, 2 * hy) / n, cell);
    // The 1e-9 keeps an exact multiple from gaining an extra column through rounding.
    v->nx = (int)ceil(2 * hx / v->cell - 1e-9), v->ny = (int)ceil(2 * hy / v->cell - 1e-9);
    v->bx = (v->nx + VB - 1) / VB, v->by = (v->ny + VB - 1) / VB;
    size_t cells = (size_t)v->nx * v->ny, blocks = (size_t)v->bx * v->by;
    // gnx and gny count workpiece cells and size the column and row maps.
    int gnx = (int)ceil(2 * hx / cell - 1e-9), gny = (int)ceil(2 * hy / cell - 1e-9);
    v->top = (double *)calloc(cells, sizeof(double));
    v->bottom = (double *)calloc(cells, sizeof(double));
    v->cut = (uint8_t *)calloc(cells, 1);
    v->cover = (uint8_t *)calloc(cells, 1);
    v->hshare = (uint8_t *)calloc(cells, 1);
    v->hi = (float *)calloc(cells, sizeof(float));
    v->line = (int32_t *)calloc(cells, sizeof(int32_t));
    struct {
        float **a;
        size_t n;
    } nans[] = {{&v->dev_min, cells}, {&v->dev_max, cells}, {&v->gap_lo, 2 * cells}, {&v->gap_hi, 2 * cells}};
    // The deviation and gap planes start as NaN, meaning none, because calloc's zero would read as
    // a real value.
    for (auto &f : nans)
        if ((*f.a = (float *)malloc(f.n * sizeof(float))))
            for (size_t k = 0; k < f.n; k++) (*f.a)[k] = NAN;
    v->dirty = (uint8_t *)calloc(blocks, 1);
    v->stale = (uint8_t *)malloc(blocks);
    v->colmap = (int32_t *)malloc((size_t)gnx * sizeof(int32_t));
    v->rowmap = (int32_t *)malloc((size_t)gny * sizeof(int32_t));
    void *all[] = {v->top,     v->bottom,  v->cut,    v->cover,  v->hshare, v->hi,     v->line,   v->dev_min,
                   v->dev_max, v->gap_lo,  v->gap_hi, v->dirty,  v->stale,  v->colmap, v->rowmap};
    // On any failed allocation the partly built grid is left for the caller to free; view_new does
    // so through view_drop.
    for (void *a : all)
        if (!a) return false;
    // Every block starts stale, so the first refresh computes the whole grid.
    memset(v->stale, 1, blocks);
    // r is workpiece cells per view cell, 5 in the example above.
    double r = v->cell / cell;
    // Grid column i belongs to the view column k whose span floor(k r) .. floor((k + 1) r) - 1
    // holds it; the last view column takes what lies beyond.
    auto map = [r](int32_t *to, int grid, int views) {
        // Each entry is preset to the last view column, so grid columns past the last span still
        // map somewhere. With r 2.5, view column 0 takes grid columns 0-1 and column 1 takes 2-4.
        for (int i = 0; i < grid; i++) to[i] = views - 1;
        for (int k = 0; k < views; k++)
            for (long i = (long)floor(k * r); i < (long)floor((k + 1) * r) && i < grid; i++) to[i] = k;
    };
    map(v->colmap, gnx, v->nx);
    map(v->rowmap, gny, v->ny);
    v->version++;
    // Makes the next message resend every block.
    v->all_changed = true;
    v->gone = false;
    return true;
}

// ---- placement's calls -------------------------------------------------------------------------

view_grid *view_new(double hx, double hy, double cell)
{
    // Zeroed so every array pointer is null and view_arrays_free can run on a partly built grid.
    view_grid *v = (view_grid *)calloc(1, sizeof(view_grid));
    if (!v) return nullptr;
    // Carried over so the count survives when this grid replaces g_view in view_install.
    v->n_asked = g_view.n_asked;
    if (view_build(v, hx, hy, cell)) return v;
    view_drop(v);
    return nullptr;
}

void view_drop(view_grid *v)
{
    if (!v) return;
    view_arrays_free(v);
    free(v);
}

void view_install(view_grid *v)
{
    // Takes ownership: the old arrays are freed, the new grid's arrays move into g_view by value
    // and only the shell is freed. The version continues above the old one.
    view_arrays_free(&g_view);
    v->version = g_view.version + 1;
    g_view = *v;
    free(v);
    // The detail window was computed under the old grid and placement.
    g_detail.stale = true;
}

void view_moved(void)
{
    // Placement changed without new cells, so only a version bump and a full resend are needed.
    g_view.version++;
    g_view.all_changed = true;
}

void view_turned(void)
{
    view_grid &v = g_view;
    // Without a grid this is just a move. Otherwise the line tags are flipped row for row (row j
    // swaps with ny − 1 − j) and every block is recomputed.
    if (!v.line || !v.stale) return view_moved();
    for (int j = 0; j < v.ny / 2; j++)
        for (int i = 0; i < v.nx; i++) {
            int32_t &a = v.line[(size_t)j * v.nx + i], &b = v.line[(size_t)(v.ny - 1 - j) * v.nx + i];
            int32_t t = a;
            a = b, b = t;
        }
    memset(v.stale, 1, (size_t)v.bx * v.by);
    g_detail.stale = true;
    view_moved();
}

void view_gone(void)
{
    // The flag is consumed by gone_message, which sends one inactive message.
    g_view.version++;
    g_view.gone = true;
}

void stock_view_line(int i, int j, uint32_t tag)
{
    // Cells outside the workpiece are ignored; the view cell holding workpiece cell (i, j) is
    // found through the two maps.
    if (!g_view.line || !g_view.colmap || !g_view.rowmap || i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) return;
    g_view.line[(size_t)g_view.rowmap[j] * g_view.nx + g_view.colmap[i]] = (int32_t)tag;
}

uint64_t stock_view_version(void) { return g_view.version; }

void stock_view_refresh(void)
{
    // Forces a recompute of every block and of the detail window, plus a full resend.
    if (g_view.stale) memset(g_view.stale, 1, (size_t)g_view.bx * g_view.by);
    g_detail.stale = true;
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

// ---- cell aggregation ----------------------------------------------------------------------------

static bool tile_cut(int i, int j)
{
    // A tile counts as cut once its own top array exists; stock_tiles is indexed row-major by
    // STOCK_TILE-sized tiles.
    return stock_tiles[(size_t)(j / STOCK_TILE) * stock_tx + i / STOCK_TILE].top != nullptr;
}

// The workpiece cells a view cell of size s covers: [*a0, *a1] along one axis, limited to n.
static bool covered(int c, double s, int n, int *a0, int *a1)
{
    double k = s / stock.cell;
    // k is workpiece cells per view cell, and the 1e-9 keeps exact multiples from rounding down.
    // With k 2.5, view cell 1 covers cells 2-4; a view cell smaller than a workpiece cell still
    // covers one.
    long lo = (long)floor(c * k + 1e-9), hi = (long)floor((c + 1) * k + 1e-9) - 1;
    if (hi < lo) hi = lo;
    // Negative cells and cells starting past n cover nothing; the end is clipped to n − 1.
    if (c < 0 || lo >= n) return false;
    *a0 = (int)lo, *a1 = (int)(hi < n ? hi : n - 1);
    return true;
}

// One sampled workpiece cell's share of the aggregate.
struct cell_sum {
    int n, m;                 // cells sampled, cells holding material
    double lo, hi, bottom;    // lowest and highest top, highest bottom
    bool gone, lowered, raised;
};

static void sum_cell(cell_sum *s, int i, int j)
{
    float b, t;
    stock_cell(i, j, &b, &t);
    bool mat = t > b;
    s->n++;
    if (mat) {
        s->m++;
        s->lo = fmin(s->lo, t), s->hi = fmax(s->hi, t), s->bottom = fmax(s->bottom, b);
    }
    if (!tile_cut(i, j)) return;   // an untouched tile holds the blank itself
    float sb, st;
    stock_blank_cell(i, j, &sb, &st);
    // Cells where the blank itself was empty say nothing about cutting.
    if (!(st > sb)) return;
    if (!mat) s->gone = true;
    else {
        // Tolerances of 1e-5 keep float noise from flagging a cell as cut.
        if (t < st - 1e-5) s->lowered = true;
        if (b > sb + 1e-5) s->raised = true;
    }
}

bool coarse_cell(int c, int r, bool sparse, double *top, double *bottom, uint8_t *flags, double s, uint8_t *cover,
                 uint8_t *hshare, float *hi)
{
    *top = *bottom = 0, *flags = 0;
    if (cover) *cover = 0;
    if (hshare) *hshare = 0;
    if (hi) *hi = 0;
    int i0, i1, j0, j1;
    if (!stock.active || !stock_tiles || !(s > 0) || !covered(c, s, stock.nx, &i0, &i1) ||
        !covered(r, s, stock.ny, &j0, &j1))
        return false;
    int si = 1, sj = 1;
    // Sparse sampling applies only when all four corner cells lie in untouched tiles. Spans of 6
    // or more are then stepped by a third, so a 12-cell span samples 0, 4 and 8.
    if (sparse && !tile_cut(i0, j0) && !tile_cut(i1, j0) && !tile_cut(i0, j1) && !tile_cut(i1, j1)) {
        if (i1 - i0 + 1 >= 6) si = (i1 - i0 + 1) / 3;
        if (j1 - j0 + 1 >= 6) sj = (j1 - j0 + 1) / 3;
    }
    cell_sum sum = {0, 0, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, false, false, false};
    for (int j = j0; j <= j1; j += sj)
        for (int i = i0; i <= i1; i += si) sum_cell(&sum, i, j);
    bool from_above = sum.gone || sum.lowered;
    *flags = (uint8_t)(from_above | sum.raised << 1 | (from_above && !sum.lowered) << 2);
    // The share of sampled cells with material, 0-255: 3 of 4 gives 191.
    if (cover) *cover = (uint8_t)lround(255.0 * sum.m / sum.n);
    // With no material the result is false, with top and bottom left 0 and only flags and cover
    // set.
    if (!sum.m) return false;
    *top = sum.lo, *bottom = sum.bottom;
    if (hi) *hi = (float)sum.hi;
    if (hshare) {
        // A cell flat within 1e-4 counts fully as high; otherwise hshare is the share of material
        // cells whose top lies above the midpoint of the lowest and highest tops.
        if (sum.hi - sum.lo <= 1e-4) *hshare = 255;
        else {
            double mid = (sum.lo + sum.hi) / 2;
            int above = 0;
            for (int j = j0; j <= j1; j += sj)
                for (int i = i0; i <= i1; i += si) {
                    float b, t;
                    stock_cell(i, j, &b, &t);
                    if (t > b && t > mid) above++;
                }
            *hshare = (uint8_t)lround(255.0 * above / sum.m);
        }
    }
    return true;
}

// Up to two voids of the workpiece cell at the view cell's centre that lie within its material.
static void view_gaps(int c, int r, float lo[2], float up[2])
{
    // Only the workpiece cell at the view cell's centre is read, not the whole span.
    lo[0] = lo[1] = up[0] = up[1] = NAN;
    double k = g_view.cell / stock.cell;
    int i = (int)floor((c + 0.5) * k), j = (int)floor((r + 0.5) * k);
    i = i < stock.nx ? i : stock.nx - 1, j = j < stock.ny ? j : stock.ny - 1;
    float b, t;
    stock_cell(i, j, &b, &t);
    int n = 0;
    for (uint32_t g = stock_cell_gaps(i, j); g && n < 2; g = stock_gap(g)->next) {
        const stock_gap_t *v = stock_gap(g);
        // Gaps are followed through their next links; those outside the cell's bottom and top, or
        // empty, are skipped, and unused slots stay NaN.
        if (v->lo >= b && v->hi <= t && v->lo < v->hi) lo[n] = v->lo, up[n] = v->hi, n++;
    }
}

// The smallest and largest deviation from the design part over the covered cells.
static void view_deviation(int c, int r, float *dmin, float *dmax)
{
    *dmin = *dmax = NAN;
    int i0, i1, j0, j1;
    if (!covered(c, g_view.cell, stock.nx, &i0, &i1) || !covered(r, g_view.cell, stock.ny, &j0, &j1)) return;
    float lo = INFINITY, hi = -INFINITY;
    for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) {
            float p = part_height_at(i, j);
            if (std::isnan(p)) continue;
            float b, t;
            stock_cell(i, j, &b, &t);
            // The deviation uses the higher of top and bottom minus the part height. Cells without
            // a part height are skipped, and when none has one both outputs stay NaN.
            float d = fmaxf(t, b) - p;
            lo = fminf(lo, d), hi = fmaxf(hi, d);
        }
    if (lo <= hi) *dmin = lo, *dmax = hi;
}

// ---- refresh ----------------------------------------------------------------------------------------

// Tiles written since the last look mark their blocks and the detail window stale.
static void take_changes(void)
{
    view_grid &v = g_view;
    // Clearing each tile's changed flag keeps this function from marking the same edit twice; both
    // the view blocks and the detail window are marked here.
    if (!stock.active || !stock_tiles || !v.stale) return;
    for (int tj = 0; tj < stock_ty; tj++)
        for (int ti = 0; ti < stock_tx; ti++) {
            stock_tile_t &t = stock_tiles[(size_t)tj * stock_tx + ti];
            if (!t.changed) continue;
            t.changed = 0;
            int i0 = ti * STOCK_TILE, i1 = i0 + STOCK_TILE - 1, j0 = tj * STOCK_TILE, j1 = j0 + STOCK_TILE - 1;
            i1 = i1 < stock.nx ? i1 : stock.nx - 1, j1 = j1 < stock.ny ? j1 : stock.ny - 1;
            // The tile's range is clipped to the workpiece, mapped through colmap and rowmap to
            // view cells, and divided by VB to find the blocks it touches.
            int b0 = v.colmap[i0] / VB, b1 = v.colmap[i1] / VB, c0 = v.rowmap[j0] / VB, c1 = v.rowmap[j1] / VB;
            for (int by = c0; by <= c1; by++)
                for (int bx = b0; bx <= b1; bx++) v.stale[(size_t)by * v.bx + bx] = 1;
            // An interval overlap test against the detail window's cells.
            if (i0 <= g_detail.i1 && g_detail.i0 <= i1 && j0 <= g_detail.j1 && g_detail.j0 <= j1) g_detail.stale = true;
        }
}

static void block_compute(int bx, int by)
{
    view_grid &v = g_view;
    // Gap and part presence are read once per block; without them the planes are reset to NaN so
    // old values do not linger.
    bool gaps = stock_gap_cells() > 0, part = part_raster_valid();
    for (int r = by * VB; r < (by + 1) * VB && r < v.ny; r++)
        for (int c = bx * VB; c < (bx + 1) * VB && c < v.nx; c++) {
            size_t k = (size_t)r * v.nx + c;
            // The grid samples sparsely; stock_view_detail passes false and reads every cell.
            coarse_cell(c, r, true, &v.top[k], &v.bottom[k], &v.cut[k], v.cell, &v.cover[k], &v.hshare[k], &v.hi[k]);
            if (gaps) view_gaps(c, r, &v.gap_lo[2 * k], &v.gap_hi[2 * k]);
            else v.gap_lo[2 * k] = v.gap_lo[2 * k + 1] = v.gap_hi[2 * k] = v.gap_hi[2 * k + 1] = NAN;
            if (part) view_deviation(c, r, &v.dev_min[k], &v.dev_max[k]);
            else v.dev_min[k] = v.dev_max[k] = NAN;
        }
}

static void view_refresh(void)
{
    view_grid &v = g_view;
    if (!stock.active || !v.stale) return;
    // Tile changes are gathered first. Each recomputed block moves from stale to dirty, handing it
    // to the encoder, and the version rises only if any block was recomputed.
    take_changes();
    bool any = false;
    for (int by = 0; by < v.by; by++)
        for (int bx = 0; bx < v.bx; bx++) {
            size_t b = (size_t)by * v.bx + bx;
            if (!v.stale[b]) continue;
            block_compute(bx, by);
            v.stale[b] = 0, v.dirty[b] = 1;
            any = true;
        }
    if (any) v.version++;
}

static bool bottom_shown(void)
{
    // Rods, STL blanks and flipped stock show their bottom too; this also decides whether the b
    // plane is sent.
    return stock.blank.kind == STOCK_KIND_ROD || stock.blank.kind == STOCK_KIND_STL || stock.flipped;
}

// Fills the fields common to the grid and detail views; the caller adds sizes and planes.
static void view_head(stock_view_t *out)
{
    *out = stock_view_t{};
    out->u0 = -stock.hx, out->v0 = -stock.hy;
    out->x = stock.x0, out->y = stock.y0, out->angle = stock.angle, out->z = stock.z0, out->height = stock.height;
    out->lying = bottom_shown();
    out->version = (uint32_t)g_view.version;
    out->cut_upto = stock.cut_upto;
    out->removed_mm3 = stock.removed_mm3;
    out->res = stock.cell;
}

int stock_view(stock_view_t *out)
{
    if (!stock.active || !g_view.stale) return 0;
    // Refreshes before handing out pointers into g_view's arrays, which stay valid until the grid
    // is rebuilt.
    view_refresh();
    view_grid &v = g_view;
    view_head(out);
    out->nx = v.nx, out->ny = v.ny, out->cell = v.cell;
    out->top = v.top, out->bot = v.bottom, out->cut = v.cut, out->cover = v.cover, out->hi = v.hi;
    out->hshare = v.hshare, out->line = v.line;
    // The gap and deviation planes are set only when present, so otherwise they stay null from
    // view_head.
    if (stock_gap_cells() > 0) out->glo = v.gap_lo, out->ghi = v.gap_hi;
    out->part = part_raster_valid();
    if (out->part) out->dmin = v.dev_min, out->dmax = v.dev_max;
    return 1;
}

static bool detail_grow(size_t cells)
{
    detail_win &d = g_detail;
    // Each array is grown separately and kept when its realloc succeeds, but cap rises only when
    // all have grown. cut, cover, hshare and hi are tried in a chain, so hi is non-null only when
    // the three before it grew.
    if (cells <= d.cap) return true;
    double *top = (double *)realloc(d.top, cells * sizeof(double));
    if (top) d.top = top;
    double *bottom = (double *)realloc(d.bottom, cells * sizeof(double));
    if (bottom) d.bottom = bottom;
    uint8_t *cut = (uint8_t *)realloc(d.cut, cells), *cover = cut ? (uint8_t *)realloc(d.cover, cells) : nullptr;
    if (cut) d.cut = cut;
    if (cover) d.cover = cover;
    uint8_t *hshare = cover ? (uint8_t *)realloc(d.hshare, cells) : nullptr;
    if (hshare) d.hshare = hshare;
    float *hi = hshare ? (float *)realloc(d.hi, cells * sizeof(float)) : nullptr;
    if (hi) d.hi = hi;
    if (!top || !bottom || !hi) return false;
    d.cap = cells;
    return true;
}

int stock_view_detail(int c0, int r0, int cols, int rows, stock_view_t *out, double cell)
{
    // The window may not be finer than the workpiece cell; the 0.999 allows for rounding in the
    // caller's cell.
    if (!stock.active || cols <= 0 || rows <= 0 || !(cell >= 0.999 * stock.cell)) return 0;
    // Rejects counts whose byte size would overflow size_t before anything is grown.
    if ((size_t)cols > (SIZE_MAX / sizeof(double)) / (size_t)rows || !detail_grow((size_t)cols * rows)) return 0;
    // Refreshing first consumes tile changes made before this computation, so they do not later
    // mark this window stale.
    view_refresh();
    detail_win &d = g_detail;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            size_t k = (size_t)r * cols + c;
            coarse_cell(c0 + c, r0 + r, false, &d.top[k], &d.bottom[k], &d.cut[k], cell, &d.cover[k], &d.hshare[k],
                        &d.hi[k]);
        }
    double f = cell / stock.cell;
    // The covered workpiece range is stored so take_changes can tell when edits touch this window:
    // with f 2, columns 10..19 cover workpiece cells 20..39.
    d.i0 = (int)floor(c0 * f + 1e-9), d.i1 = (int)floor((c0 + cols) * f + 1e-9) - 1;
    d.j0 = (int)floor(r0 * f + 1e-9), d.j1 = (int)floor((r0 + rows) * f + 1e-9) - 1;
    d.stale = false;
    view_head(out);
    out->nx = cols, out->ny = rows, out->cell = cell;
    // The window's origin shifts by c0 and r0 cells of the window's own size.
    out->u0 = -stock.hx + c0 * cell, out->v0 = -stock.hy + r0 * cell;
    // The window has only heights, flags, cover and hshare; the line, gap and deviation planes
    // stay null.
    out->top = d.top, out->bot = d.bottom, out->cut = d.cut, out->cover = d.cover, out->hi = d.hi;
    out->hshare = d.hshare;
    return 1;
}

bool stock_view_detail_stale(void)
{
    // Gathers tile changes first, so edits since the last look count.
    take_changes();
    return g_detail.stale;
}

// ---- the "stock" message ------------------------------------------------------------------------------

// A text written into the caller's buffer; `over` once something did not fit.
struct out_text {
    char *p;
    // cap includes the terminator, so len stays below it.
    size_t cap, len;
    bool over;
};

static void view_put(out_text *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void view_put(out_text *o, const char *fmt, ...)
{
    // After the first overflow nothing more is written, so no text follows a truncated piece.
    if (o->over) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(o->p + o->len, o->cap - o->len, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= o->cap - o->len) o->over = true;
    else o->len += (size_t)n;
}

// A name as a JSON string's contents.
static void put_name(out_text *o, const char *s)
{
    for (; *s && !o->over; s++) {
        unsigned char ch = (unsigned char)*s;
        if (ch == '"' || ch == '\\') view_put(o, "\\%c", ch);
        else if (ch < 0x20) view_put(o, "\\u%04x", ch);
        else view_put(o, "%c", ch);
    }
}

// Four characters per started group of three bytes: 5 bytes give 8.
static size_t b64_len(size_t n) { return (n + 2) / 3 * 4; }

static void put_b64(out_text *o, const uint8_t *p, size_t n)
{
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Needs room for the encoded text plus its terminator; otherwise it marks overflow without
    // writing.
    if (o->over || o->cap - o->len <= b64_len(n)) {
        o->over = true;
        return;
    }
    char *w = o->p + o->len;
    for (size_t k = 0; k < n; k += 3) {
        // Missing bytes of the last group read as 0, and their characters become =.
        uint32_t v = (uint32_t)p[k] << 16 | (k + 1 < n ? p[k + 1] << 8 : 0) | (k + 2 < n ? p[k + 2] : 0);
        *w++ = A[v >> 18 & 63], *w++ = A[v >> 12 & 63];
        *w++ = k + 1 < n ? A[v >> 6 & 63] : '=';
        *w++ = k + 2 < n ? A[v & 63] : '=';
    }
    *w = 0;
    o->len += b64_len(n);
}

static void lef32(uint8_t *p, double v)
{
    // Stores the value as a 32-bit float in little-endian byte order.
    float f = (float)v;
    uint32_t bits;
    memcpy(&bits, &f, 4);
    le32_put(p, bits);
}

// The planes of one block, as they go out: per plane its key, its bytes and their count.
enum { PLANE_T, PLANE_B, PLANE_L, PLANE_G, PLANE_D, PLANES };
// Filled by block_fill from the grid for one block and read by both encoders.
struct block_planes {
    int c0, r0, w, h;
    uint8_t flags;   // bit 0 bottom, 1 line, 2 gap, 3 deviation
    // Room for the widest plane, the gap plane's 8 bytes per cell.
    uint8_t bytes[PLANES][VB * VB * 8];
    // Bytes per plane; 0 leaves the plane out of both encodings.
    size_t n[PLANES];
};

static uint16_t height_code(double z, uint8_t low_bit)
{
    double h = stock.height > 0 ? z / stock.height : 1;
    // Height over the stock height, clamped to 0-1, in 15 bits shifted up one, with the flag in
    // the low bit. Height 10 and z 5 give 16384 · 2 = 32768 plus the bit; codes 0 and 1 are moved
    // to 2 and 3, so 0 can mean no material.
    uint32_t q = (uint32_t)lround(fmin(fmax(h, 0), 1) * 32767) * 2 + low_bit;
    return (uint16_t)(q < 2 ? q + 2 : q);
}

static uint16_t gap_code(float z)
{
    if (std::isnan(z)) return 0;
    double h = stock.height > 0 ? z / stock.height : 0;
    // 0 means no gap; otherwise codes run 1-65535 over the stock height.
    return (uint16_t)(lround(fmin(fmax(h, 0), 1) * 65534) + 1);
}

static uint16_t dev_code(float d)
{
    if (std::isnan(d)) return 0x8000;
    // The deviation in thousandths, clamped to ±32767 so 0x8000 stays free to mean no value:
    // 0.0125 gives 13.
    return (uint16_t)(int16_t)lround(fmax(fmin((double)d * 1000, 32767), -32767));
}

static void block_fill(block_planes *p, int bx, int by)
{
    view_grid &v = g_view;
    p->c0 = bx * VB, p->r0 = by * VB;
    // Edge blocks are narrower or shorter; n counts their cells row by row from 0.
    p->w = v.nx - p->c0 < VB ? v.nx - p->c0 : VB;
    p->h = v.ny - p->r0 < VB ? v.ny - p->r0 : VB;
    bool bottom = bottom_shown(), gaps = stock_gap_cells() > 0, part = part_raster_valid();
    bool any_line = false, any_gap = false;
    int n = 0;
    for (int r = p->r0; r < p->r0 + p->h; r++)
        for (int c = p->c0; c < p->c0 + p->w; c++, n++) {
            size_t k = (size_t)r * v.nx + c;
            bool mat = v.hi[k] > 0;   // a material top lies above its bottom, which is never below 0
            // The top carries cut's bit 0 and the bottom its bit 1 in their low bits.
            le16_put(p->bytes[PLANE_T] + 2 * n, mat ? height_code(v.top[k], v.cut[k] & 1) : 0);
            le16_put(p->bytes[PLANE_B] + 2 * n, mat ? height_code(v.bottom[k], v.cut[k] >> 1 & 1) : 0);
            le32_put(p->bytes[PLANE_L] + 4 * n, (uint32_t)v.line[k]);
            any_line |= v.line[k] != 0;
            for (int g = 0; g < 2; g++) {
                // Each cell's 8 gap bytes hold two pairs, each a lower then an upper code.
                le16_put(p->bytes[PLANE_G] + 8 * n + 4 * g, gap_code(v.gap_lo[2 * k + g]));
                le16_put(p->bytes[PLANE_G] + 8 * n + 4 * g + 2, gap_code(v.gap_hi[2 * k + g]));
            }
            // A block counts as having gaps when any cell has a first gap; view_gaps never fills
            // the second slot alone.
            any_gap |= !std::isnan(v.gap_lo[2 * k]);
            le16_put(p->bytes[PLANE_D] + 4 * n, dev_code(v.dev_min[k]));
            le16_put(p->bytes[PLANE_D] + 4 * n + 2, dev_code(v.dev_max[k]));
        }
    // The flag bits match the planes bottom, line, gap and deviation, and a plane goes out only
    // when its flag is set.
    p->flags = (uint8_t)(bottom | any_line << 1 | (gaps && any_gap) << 2 | part << 3);
    p->n[PLANE_T] = 2 * (size_t)n;
    p->n[PLANE_B] = bottom ? 2 * (size_t)n : 0;
    p->n[PLANE_L] = any_line ? 4 * (size_t)n : 0;
    p->n[PLANE_G] = gaps && any_gap ? 8 * (size_t)n : 0;
    p->n[PLANE_D] = part ? 4 * (size_t)n : 0;
}

static const char *const plane_key[PLANES] = {"t", "b", "l", "g", "d"};

// The block's JSON text; false (nothing kept) when it does not fit.
static bool block_json(out_text *o, const block_planes *p, bool first)
{
    // Remembers the start so a block that does not fit is removed whole, keeping the blocks array
    // valid JSON.
    size_t start = o->len;
    // The first block gets no leading comma; t is always sent, the other planes only when
    // non-empty.
    view_put(o, "%s{\"i\":%d,\"j\":%d,\"w\":%d,\"h\":%d,\"t\":\"", first ? "" : ",", p->c0, p->r0, p->w, p->h);
    put_b64(o, p->bytes[PLANE_T], p->n[PLANE_T]);
    for (int k = PLANE_B; k < PLANES; k++)
        if (p->n[k]) {
            view_put(o, "\",\"%s\":\"", plane_key[k]);
            put_b64(o, p->bytes[k], p->n[k]);
        }
    view_put(o, "\"}");
    if (!o->over) return true;
    o->len = start, o->over = false;
    o->p[start] = 0;
    return false;
}

static size_t block_bin_size(const block_planes *p)
{
    // 12 head bytes (four 16-bit fields and the flags byte), then the planes, rounded up to a
    // multiple of 4.
    size_t n = 12;
    for (int k = 0; k < PLANES; k++) n += p->n[k];
    return (n + 3) & ~(size_t)3;
}

static void block_bin(uint8_t *w, const block_planes *p)
{
    size_t size = block_bin_size(p);
    // Zeroing covers the unused head bytes and the padding.
    memset(w, 0, size);
    le16_put(w, (uint32_t)p->c0), le16_put(w + 2, (uint32_t)p->r0), le16_put(w + 4, (uint32_t)p->w),
        le16_put(w + 6, (uint32_t)p->h);
    w[8] = p->flags;
    size_t at = 12;
    for (int k = 0; k < PLANES; k++) memcpy(w + at, p->bytes[k], p->n[k]), at += p->n[k];
}

static void color_bytes(uint8_t rgb[3])
{
    const float *c = setup_material_color(stock_mat.key);
    // Colour components are clamped to 0-1 and scaled to bytes; with no colour each is 0.6, giving
    // 153.
    for (int k = 0; k < 3; k++) rgb[k] = (uint8_t)lround(fmin(fmax(c ? c[k] : 0.6, 0), 1) * 255);
}

// The binary head: 64 bytes and the names; its size, 0 when it does not fit.
static size_t bin_head(uint8_t *w, size_t cap, bool all)
{
    size_t nm = strlen(stock_mat.key), nt = strlen(stock_tool.label);
    // Names are cut at 255 bytes to fit their one-byte lengths.
    nm = nm > 255 ? 255 : nm, nt = nt > 255 ? 255 : nt;
    // The head size is padded to 4 so the blocks after it start aligned.
    size_t size = (64 + nm + nt + 3) & ~(size_t)3;
    if (size > cap) return 0;
    memset(w, 0, size);
    double t = stock.cut_upto;
    memcpy(w, &t, 8);   // little-endian hosts only, as the whole program
    // Byte 8 is 1 for active; gone_message leaves it 0.
    w[8] = 1, w[9] = bottom_shown(), w[10] = all, w[11] = part_raster_valid();
    le16_put(w + 12, (uint32_t)g_view.nx), le16_put(w + 14, (uint32_t)g_view.ny);
    // Ten floats fill bytes 16-55, the colour 56-58 and the name lengths 60-61; bytes 62-63 get
    // the block count after encoding.
    double f[10] = {-stock.hx,     -stock.hy, g_view.cell,   stock.cell,   stock.x0,
                    stock.y0,      stock.angle, stock.z0,    stock.height, stock.removed_mm3};
    for (int k = 0; k < 10; k++) lef32(w + 16 + 4 * k, f[k]);
    color_bytes(w + 56);
    w[60] = (uint8_t)nm, w[61] = (uint8_t)nt;
    memcpy(w + 64, stock_mat.key, nm);
    memcpy(w + 64 + nm, stock_tool.label, nt);
    return size;
}

static void json_head(out_text *o, bool all)
{
    uint8_t rgb[3];
    color_bytes(rgb);
    view_put(o,
        "{\"type\":\"stock\",\"active\":1,\"t\":%.6f,\"nx\":%d,\"ny\":%d,\"u0\":%.4f,\"v0\":%.4f,\"res\":%.5f,"
        "\"fres\":%.5f,\"at\":[%.4f,%.4f],\"angle\":%.6f,\"z\":%.4f,\"height\":%.4f,\"bottom\":%d,\"all\":%d,"
        "\"color\":\"#%02x%02x%02x\",\"material\":\"",
        stock.cut_upto, g_view.nx, g_view.ny, -stock.hx, -stock.hy, g_view.cell, stock.cell, stock.x0, stock.y0,
        stock.angle, stock.z0, stock.height, bottom_shown() ? 1 : 0, all ? 1 : 0, rgb[0], rgb[1], rgb[2]);
    put_name(o, stock_mat.key);
    view_put(o, "\",\"tool\":\"");
    put_name(o, stock_tool.label);
    // The blocks array is left open; stock_ui_encode closes it after the blocks.
    view_put(o, "\",\"removed_mm3\":%.3f,\"part\":%d,\"blocks\":[", stock.removed_mm3, part_raster_valid() ? 1 : 0);
}

// The message after the workpiece went: once.
static int gone_message(char *json, size_t jsize, size_t *jlen, uint8_t *bin, size_t bsize, size_t *blen)
{
    // The flag is cleared only after everything fit, so a too-small buffer makes the next call try
    // again.
    if (!g_view.gone) return 0;
    double t = (double)sim.now / SIM_HZ;
    if (json) {
        out_text o = {json, jsize, 0, false};
        view_put(&o, "{\"type\":\"stock\",\"active\":0,\"t\":%.6f}", t);
        if (o.over) return 0;
        *jlen = o.len;
    }
    if (bin) {
        // The binary form is a zeroed 64-byte head carrying only the time, so byte 8 reads
        // inactive.
        if (bsize < 64) return 0;
        memset(bin, 0, 64);
        memcpy(bin, &t, 8);
        *blen = 64;
    }
    g_view.gone = false;
    return 1;
}

int stock_ui_encode(char *json, size_t jsize, size_t *jlen, uint8_t *bin, size_t bsize, size_t *blen, bool all)
{
    size_t jl = 0, bl = 0;
    if (jlen) *jlen = 0;
    if (blen) *blen = 0;
    // A null length pointer drops that format, so a caller can ask for JSON, binary or both.
    if (!jlen) json = nullptr;
    if (!blen) bin = nullptr;
    // Without stock or a grid, only a gone message can be sent.
    if (!stock.active || !g_view.stale) return gone_message(json, jsize, jlen ? jlen : &jl, bin, bsize, blen ? blen : &bl);
    view_grid &v = g_view;
    // A full resend is forced when a move or refresh asked for one.
    all = all || v.all_changed;
    size_t blocks = (size_t)v.bx * v.by;
    // Marking every block dirty before the refresh makes all of them go out; the refresh adds any
    // recomputed ones.
    if (all) memset(v.dirty, 1, blocks);
    view_refresh();
    out_text o = {json, json ? jsize : 0, 0, false};
    if (json) json_head(&o, all);
    // A format whose head does not fit is dropped, and with neither left nothing is sent.
    if (json && o.over) json = nullptr;
    size_t head = bin ? bin_head(bin, bsize, all) : 0;
    if (!head) bin = nullptr;
    if (!json && !bin) return 0;
    // Static, which keeps the large plane buffer off the stack.
    static block_planes p;
    int written = 0, in_json = 0, in_bin = 0;
    size_t at = head;
    for (size_t b = 0; b < blocks; b++) {
        if (!v.dirty[b]) continue;
        // A block is tried only with this much room left; block_json and the exact binary size
        // still decide whether it fits.
        bool json_room = json && o.cap - o.len >= 20608, bin_room = bin && bsize - at >= 20496;
        // When neither format has room, the remaining blocks stay dirty for the next call.
        if (!json_room && !bin_room) break;
        block_fill(&p, (int)(b % v.bx), (int)(b / v.bx));
        bool sent_json = json_room && block_json(&o, &p, in_json == 0);
        in_json += sent_json;
        bool sent_bin = bin_room && block_bin_size(&p) <= bsize - at;
        if (sent_bin) block_bin(bin + at, &p), at += block_bin_size(&p), in_bin++;
        // When binary is produced, it alone decides whether the block counts as sent, so a block
        // that fit only the JSON is sent again.
        if (bin ? sent_bin : sent_json) v.dirty[b] = 0;
        written += sent_json || sent_bin;
    }
    // With nothing written and no full resend there is no message; a full resend goes out even
    // with no blocks, carrying the head.
    if (!written && !all) return 0;
    v.all_changed = false;
    if (json) {
        view_put(&o, "]}");
        *jlen = o.len;
    }
    if (bin) {
        // Writes the block count into head bytes 62-63.
        le16_put(bin + 62, (uint32_t)in_bin);
        *blen = at;
    }
    return 1;
}

bool stock_ui_dirty(bool all)
{
    // Without a grid, only a pending gone message counts. A true all is recorded so the next
    // encode resends everything.
    if (!stock.active || !g_view.stale) return g_view.gone;
    if (all) g_view.all_changed = true;
    // Tile changes are gathered so fresh edits count before the test.
    take_changes();
    size_t blocks = (size_t)g_view.bx * g_view.by;
    if (g_view.all_changed) return true;
    for (size_t b = 0; b < blocks; b++)
        if (g_view.stale[b] || g_view.dirty[b]) return true;
    return false;
}

int stock_ui_json(char *buf, size_t size, bool all)
{
    size_t len = 0;
    // JSON only; returns its length, or 0 when nothing was sent.
    if (!stock_ui_encode(buf, size, &len, nullptr, 0, nullptr, all)) return 0;
    return (int)len;
}
