// Workpiece shadows: a coarse height grid of the workpiece for checking moves on another thread.
// Made from the live workpiece's heights; the sweeps then work on the grid alone.
#include "stock/stock_shadow.h"

#include <cmath>
#include <cstdlib>

#include "stock/stock_cut.h"

// The cell is derived from the XY area A of the workpiece bounds, or 0 when there are none. By
// default c aims at about a million cells and is never finer than 0.1 mm. For a tool under 2 mm it
// aims at about four million cells, with a floor of d/20 or 0.05 mm, but is never coarser than c.
// Example: 200 x 100 mm gives A = 20000 and c = 0.141. A 1 mm tool gives max(0.05, 0.05, 0.0707) =
// 0.0707.
double stock_shadow_res(double tool_d)
{
    double lo[3], hi[3], A = 0;
    if (stock_bounds(lo, hi)) A = (hi[0] - lo[0]) * (hi[1] - lo[1]);
    double c = fmax(sqrt(A / 1e6), 0.1);
    if (tool_d > 0 && tool_d < 2) return fmin(fmax(fmax(tool_d / 20, 0.05), sqrt(A / 4e6)), c);
    return c;
}

// The struct is reset first, so on a 0 return h is null and top is -inf, and the sweeps return 0
// on it.
int stock_shadow_make(stock_shadow_t *sh, double cell)
{
    *sh = stock_shadow_t{};
    sh->top = -HUGE_VAL;
    double lo[3], hi[3];
    if (!stock_bounds(lo, hi)) return 0;
    double c = cell > 0 ? cell : stock_shadow_res(0);
    // The 1e-9 keeps an exact multiple from gaining a column through rounding. For example, 100 mm
    // at 0.5 mm gives 200 columns, not 201.
    double nx = ceil((hi[0] - lo[0]) / c - 1e-9), ny = ceil((hi[1] - lo[1]) / c - 1e-9);
    // The count is checked as a double before any integer conversion, so huge or NaN extents are
    // refused before malloc.
    if (!(nx >= 1 && ny >= 1 && nx * ny < 1e9)) return 0;
    float *h = (float *)malloc((size_t)(nx * ny) * sizeof(float));
    if (!h) return 0;
    sh->nx = (int32_t)nx, sh->ny = (int32_t)ny, sh->x0 = lo[0], sh->y0 = lo[1], sh->cell = c, sh->h = h;
    for (int j = 0; j < sh->ny; j++)
        for (int i = 0; i < sh->nx; i++) {
            // Each cell holds the height at its centre. A NaN height is stored as it is but never
            // raises top.
            double z = stock_height(lo[0] + (i + 0.5) * c, lo[1] + (j + 0.5) * c);
            h[(size_t)j * sh->nx + i] = (float)z;
            if (std::isfinite(z) && z > sh->top) sh->top = z;
        }
    return 1;
}

void stock_shadow_free(stock_shadow_t *sh)
{
    // The struct is reset after free, so a second call passes a null pointer to free and later
    // sweeps see no grid.
    free(sh->h);
    *sh = stock_shadow_t{};
    sh->top = -HUGE_VAL;
}

namespace {

// The cells of the XY box from a to b widened by r, limited to the grid; false when none.
bool cell_box(const stock_shadow_t *sh, const double a[3], const double b[3], double r, int *i0, int *i1, int *j0,
              int *j1)
{
    double xl = fmin(a[0], b[0]) - r, xh = fmax(a[0], b[0]) + r;
    double yl = fmin(a[1], b[1]) - r, yh = fmax(a[1], b[1]) + r;
    // The floors stay doubles until the range test below, so points far off the grid are rejected
    // before any conversion to int.
    double a0 = floor((xl - sh->x0) / sh->cell), a1 = floor((xh - sh->x0) / sh->cell);
    double b0 = floor((yl - sh->y0) / sh->cell), b1 = floor((yh - sh->y0) / sh->cell);
    // The test fails, and so returns false, when the widened box misses the grid entirely or a
    // coordinate is NaN.
    if (!(a0 <= sh->nx - 1.0 && a1 >= 0 && b0 <= sh->ny - 1.0 && b1 >= 0 && a0 <= a1 && b0 <= b1)) return false;
    *i0 = (int)fmax(a0, 0), *i1 = (int)fmin(a1, sh->nx - 1.0);
    *j0 = (int)fmax(b0, 0), *j1 = (int)fmin(b1, sh->ny - 1.0);
    return true;
}

} // namespace

double stock_shadow_sweep_tool(stock_shadow_t *sh, const stock_tool_t *tool, const double a[3], const double b[3],
                               bool carve, double at[3], double e)
{
    // Kinds numbered past TOOL_PROBE are not swept here and give 0.
    if (!sh || !sh->h || !tool || tool->kind > TOOL_PROBE) return 0;
    double low = fmin(a[2], b[2]);
    // If the lowest tip Z of the move is at or above the highest material, no cell can be cut.
    if (low >= sh->top) return 0;
    // The angle is in degrees, so angle·π/360 is the half angle in radians. Its tangent is passed
    // on for V and drill tips; other kinds get 0.
    double tv = tool->kind == TOOL_V || tool->kind == TOOL_DRILL ? tan(tool->angle * M_PI / 360) : 0;
    int i0, i1, j0, j1;
    if (!cell_box(sh, a, b, tool->diameter / 2 + e, &i0, &i1, &j0, &j1)) return 0;
    double best = 0;
    for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) {
            float &h = sh->h[(size_t)j * sh->nx + i];
            // This skips NaN cells (no material) and cells no higher than the tip's lowest point,
            // before the costlier envelope call.
            if (!(h > low)) continue;
            double p[2] = {sh->x0 + (i + 0.5) * sh->cell, sh->y0 + (j + 0.5) * sh->cell};
            double z = envelope_at(tool, p, a, b, tv, e);
            if (!(h > z)) continue;
            // Only the deepest cell sets the result and `at`. Carving still lowers every cell the
            // envelope cuts into.
            if (h - z > best) {
                best = h - z;
                if (at) at[0] = p[0], at[1] = p[1], at[2] = z;
            }
            if (carve) h = (float)z;
        }
    return best;
}

double stock_shadow_sweep(stock_shadow_t *sh, const double a[3], const double b[3], bool carve, double at[3])
{
    // This is the current tool with its current runout envelope.
    return stock_shadow_sweep_tool(sh, &stock_tool, a, b, carve, at, stock_tool_env());
}

double stock_shadow_shank(const stock_shadow_t *sh, const stock_tool_t *tool, const double a[3], const double b[3],
                          double at[3])
{
    if (!sh || !sh->h || !tool) return 0;
    double r, from;
    // A probe is checked by its body only when the body is wider than the tip and starts above it.
    // Other tools use the shank, starting at the reach above the tip.
    if (tool->kind == TOOL_PROBE) {
        if (!(tool->body_d > tool->diameter && tool->body_from > 0)) return 0;
        r = tool->body_d / 2, from = tool->body_from;
    } else {
        // For kinds up to TOOL_PROBE, a shank no wider than the cutter is skipped.
        if (!(tool->shank > 0) || (tool->kind <= TOOL_PROBE && !(tool->shank > tool->diameter))) return 0;
        r = tool->shank / 2, from = tool->reach;
    }
    // The shank's lowest point over the move is the tip's lowest Z plus the start height.
    double bottom = fmin(a[2], b[2]) + from;
    if (bottom >= sh->top) return 0;
    int i0, i1, j0, j1;
    if (!cell_box(sh, a, b, r, &i0, &i1, &j0, &j1)) return 0;
    double dx = b[0] - a[0], dy = b[1] - a[1], A = dx * dx + dy * dy, best = 0;
    for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) {
            double h = sh->h[(size_t)j * sh->nx + i];
            if (!(h > bottom)) continue;
            double px = sh->x0 + (i + 0.5) * sh->cell - a[0], py = sh->y0 + (j + 0.5) * sh->cell - a[1];
            double t0, t1;
            // The move has no XY travel, so a cell within r is hit for the whole move.
            if (A < 1e-16) {
                if (px * px + py * py > r * r) continue;
                t0 = 0, t1 = 1;
            } else {
                // |a + t d - p|² <= r² over t: a quadratic in the move parameter.
                double B = -(px * dx + py * dy), C = px * px + py * py - r * r, D = B * B - A * C;
                // With p relative to a and d = b − a, A t² + 2B t + (|p|² − r²) ≤ 0 gives the
                // range of t where the cell lies within r of the axis. For a = (0,0,0), b =
                // (10,0,−2), p = (5,0) and r = 3, the roots are 0.2 and 0.8.
                if (D < 0) continue;
                double s = sqrt(D);
                t0 = fmax((-B - s) / A, 0.0), t1 = fmin((-B + s) / A, 1.0);
                if (t0 > t1) continue;
            }
            double za = a[2] + t0 * (b[2] - a[2]), zb = a[2] + t1 * (b[2] - a[2]);
            // Z is linear in t, so the lowest point over [t0, t1] is at an end. In the example, za
            // = −0.4 and zb = −1.6, so tz = 0.8.
            double tz = za <= zb ? t0 : t1, depth = h - (fmin(za, zb) + from);
            if (depth > best) {
                best = depth;
                if (at)
                    for (int k = 0; k < 3; k++) at[k] = a[k] + tz * (b[k] - a[k]);
            }
        }
    return best;
}
