// Design part: the STL of the shape the program should make, rastered onto the workpiece's grid
// as the part's highest surface over each cell, moved and turned with the workpiece; the
// comparison of the machined workpiece with it, and the fingerprints of the material.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "stock/stock_cut.h"

// The triangles are stored with the load origin already added; this file owns them and frees them
// on reload and unload.
static float *part_tris;   // nine floats a triangle, machine mm
static uint64_t part_n;
static char part_path[520];
// Set when a part is loaded while no workpiece is placed; part_placed loads it later.
static char part_pending[512];
static double part_origin[3];
static float *part_z;   // nx * ny, blank frame z; NaN where the part does not cover the cell
// Set only after a complete raster; cleared when the raster is dropped or cannot be allocated.
static uint8_t part_valid;

// A height difference between neighbouring cells larger than this makes a cell a wall.
static const float WALL_STEP = 0.1f;

static bool cannot_read(const char *path, int why, char *msg, size_t size)
{
    // A path that is not a regular file gets the platform's message; every other failure gets the
    // generic text. The false result lets callers return it directly.
    if (why == PLAT_NOT_REGULAR) plat_read_error(msg, size, path, why);
    else tr_snprintf(msg, size, i18n_gettext("stock", "part: cannot read STL %s"), path);
    return false;
}

// ---- the raster ----------------------------------------------------------------------------------

static void part_raster(void)
{
    // Each call rebuilds the whole raster; when allocation fails, part_z stays null and part_valid
    // is cleared.
    size_t cells = (size_t)stock.nx * stock.ny;
    free(part_z);
    part_z = (float *)malloc(cells * sizeof(float));
    if (!part_z) {
        part_valid = 0;
        return;
    }
    for (size_t k = 0; k < cells; k++) part_z[k] = NAN;
    const double c = stock.cell;
    for (uint64_t t = 0; t < part_n; t++) {
        double u[3], v[3], z[3];
        for (int k = 0; k < 3; k++) {
            const float *p = &part_tris[t * 9 + k * 3];
            stock_to_local(&u[k], &v[k], p[0], p[1]);
            z[k] = p[2] - stock.z0;
        }
        double det = (u[1] - u[0]) * (v[2] - v[0]) - (u[2] - u[0]) * (v[1] - v[0]);
        // Triangles with no area in plan, such as vertical faces, are skipped; walls show up as
        // height steps between their neighbours.
        if (fabs(det) < 1e-12) continue;
        double u0 = std::min({u[0], u[1], u[2]}), u1 = std::max({u[0], u[1], u[2]});
        double v0 = std::min({v[0], v[1], v[2]}), v1 = std::max({v[0], v[1], v[2]});
        int i0 = std::max(0, (int)floor((u0 + stock.hx) / c)), i1 = std::min(stock.nx - 1, (int)ceil((u1 + stock.hx) / c));
        int j0 = std::max(0, (int)floor((v0 + stock.hy) / c)), j1 = std::min(stock.ny - 1, (int)ceil((v1 + stock.hy) / c));
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) {
                double pu = (i + 0.5) * c - stock.hx, pv = (j + 0.5) * c - stock.hy;
                // w0 and w1 are the barycentric weights of the cell centre. For the triangle
                // (0,0), (1,0), (0,1), det = 1, and the centre (0.25, 0.25) gives w0 = 0.5, w1 =
                // 0.25, w2 = 0.25.
                double w0 = ((u[1] - pu) * (v[2] - pv) - (u[2] - pu) * (v[1] - pv)) / det;
                double w1 = ((u[2] - pu) * (v[0] - pv) - (u[0] - pu) * (v[2] - pv)) / det;
                double w2 = 1 - w0 - w1;
                // The small negative tolerance lets a centre lying exactly on a shared edge count
                // for both triangles.
                if (w0 < -1e-9 || w1 < -1e-9 || w2 < -1e-9) continue;
                float h = (float)(w0 * z[0] + w1 * z[1] + w2 * z[2]);
                float &at = part_z[(size_t)j * stock.nx + i];
                // Where several triangles cover a centre, the highest surface is kept.
                if (std::isnan(at) || h > at) at = h;
            }
    }
    part_valid = 1;
    stock_view_refresh();
}

static float part_at(int i, int j) { return part_z[(size_t)j * stock.nx + i]; }
static bool inside(int i, int j) { return i >= 0 && j >= 0 && i < stock.nx && j < stock.ny; }

bool part_raster_valid(void) { return stock.active && part_valid && part_z; }
float part_height_at(int i, int j) { return part_raster_valid() && inside(i, j) ? part_at(i, j) : NAN; }

// A covered cell next to an uncovered one or to a step of the part.
static bool part_wall_cell(int i, int j)
{
    // With WALL_STEP 0.1 mm, a cell at 5.0 next to 5.05 is not a wall, but next to 5.2 it is;
    // neighbours beyond the grid are ignored.
    float p = part_at(i, j);
    if (std::isnan(p)) return false;
    for (int dj = -1; dj <= 1; dj++)
        for (int di = -1; di <= 1; di++) {
            if ((!di && !dj) || !inside(i + di, j + dj)) continue;
            float q = part_at(i + di, j + dj);
            if (std::isnan(q) || fabsf(q - p) > WALL_STEP) return true;
        }
    return false;
}

// ---- loading -------------------------------------------------------------------------------------

bool stock_load_part(const char *path, const double origin[3], char *msg, size_t size)
{
    int why;
    // The file is only opened to confirm it is a readable regular file; the STL itself is read
    // below.
    FILE *f = plat_fopen_regular(path, false, &why);
    if (!f) return cannot_read(path, why, msg, size);
    fclose(f);
    // With no workpiece placed, only the path and origin are kept and true is returned; STL read
    // errors then appear when part_placed loads it.
    if (!stock.active) {
        snprintf(part_pending, sizeof part_pending, "%s", path);
        snprintf(part_path, sizeof part_path, "%s", path);
        memcpy(part_origin, origin, sizeof part_origin);
        return true;
    }
    float *tris;
    uint64_t n;
    if (!stock_read_stl(path, &tris, &n)) return cannot_read(path, 0, msg, size);
    for (uint64_t k = 0; k < n * 3; k++)
        for (int a = 0; a < 3; a++) tris[k * 3 + a] = (float)(tris[k * 3 + a] + origin[a]);
    // The old triangles are replaced only after the new file has been read successfully.
    free(part_tris);
    part_tris = tris, part_n = n;
    part_pending[0] = 0;
    snprintf(part_path, sizeof part_path, "%s", path);
    memcpy(part_origin, origin, sizeof part_origin);
    part_raster();
    return true;
}

void stock_unload_part(void)
{
    free(part_tris);
    free(part_z);
    part_tris = nullptr, part_z = nullptr, part_n = 0;
    part_pending[0] = part_path[0] = 0;
    // The view is refreshed only if a raster was showing.
    if (!part_valid) return;
    part_valid = 0;
    stock_view_refresh();
}

bool stock_have_part(void) { return part_valid || part_pending[0]; }
const char *stock_part_path(void) { return part_path; }

bool part_placed(char *msg, size_t size)
{
    if (part_pending[0]) {
        char path[512];
        // The pending path and origin are copied out because stock_load_part clears part_pending
        // and rewrites both buffers from its own arguments.
        snprintf(path, sizeof path, "%s", part_pending);
        double origin[3] = {part_origin[0], part_origin[1], part_origin[2]};
        return stock_load_part(path, origin, msg, size);
    }
    // Triangles that are already loaded are rastered again onto the new grid.
    if (part_n) part_raster();
    return true;
}

void part_follow(const stock_pose_t *old)
{
    if (!part_n) return;
    // Each vertex is taken into the old pose's blank frame by rotating it by minus the old angle
    // about the old origin, then back to machine coordinates through the new pose. This keeps the
    // part fixed to the blank, so it must run after the new pose is applied.
    double oc = cos(old->angle), os = sin(old->angle);
    for (uint64_t k = 0; k < part_n * 3; k++) {
        float *p = &part_tris[k * 3];
        double dx = p[0] - old->x, dy = p[1] - old->y, x, y;
        stock_to_machine(&x, &y, oc * dx + os * dy, -os * dx + oc * dy);
        p[0] = (float)x, p[1] = (float)y, p[2] = (float)(p[2] + stock.z0 - old->z);
    }
    part_raster();
}

// About the blank's u axis: v becomes -v and z the height less z.
void part_turn(void)
{
    if (!part_n) return;
    for (uint64_t k = 0; k < part_n * 3; k++) {
        float *p = &part_tris[k * 3];
        double u, v, x, y;
        stock_to_local(&u, &v, p[0], p[1]);
        stock_to_machine(&x, &y, u, -v);
        // z mirrors within the blank: z' = z0 + height - (z - z0); with z0 = 0 and height 20, a
        // vertex at 15 goes to 5.
        p[0] = (float)x, p[1] = (float)y, p[2] = (float)(stock.z0 + stock.height - (p[2] - stock.z0));
    }
    part_raster();
}

void part_drop_raster(void)
{
    // The triangles are kept, so a later part_placed can raster them again.
    free(part_z);
    part_z = nullptr;
    part_valid = 0;
}

// ---- comparison ----------------------------------------------------------------------------------

static float cell_height(int i, int j)
{
    float b, t;
    stock_cell(i, j, &b, &t);
    // This is the material top; for an empty cell, where b is not below t, it is the larger of the
    // two values.
    return std::max(t, b);
}

// The part's height for the wall measure: uncovered or outside counts as 0.
static float part_or_0(int i, int j)
{
    // Counting uncovered and out-of-grid cells as 0 makes the part's outer edge a step down to the
    // blank floor.
    if (!inside(i, j)) return 0;
    float p = part_at(i, j);
    return std::isnan(p) ? 0 : p;
}

// The workpiece's wall less the design's along the part's slope (mm); false when it cannot tell.
static bool wall_offset(int i, int j, double *offset)
{
    float hi = -INFINITY, lo = INFINITY;
    for (int dj = -1; dj <= 1; dj++)
        for (int di = -1; di <= 1; di++) {
            float q = part_or_0(i + di, j + dj);
            hi = std::max(hi, q), lo = std::min(lo, q);
        }
    // Cells whose 3x3 neighbourhood varies by less than 0.1 mm have no wall to measure.
    if (hi - lo < 0.1f) return false;
    // Central differences give the uphill direction of the design.
    double gu = part_or_0(i + 1, j) - part_or_0(i - 1, j), gv = part_or_0(i, j + 1) - part_or_0(i, j - 1);
    double len = hypot(gu, gv);
    if (len < 1e-9) return false;
    gu /= len, gv /= len;
    double h = ((double)hi + lo) / 2, design = NAN, work = NAN;
    for (int k = 0; k <= 64 && (std::isnan(design) || std::isnan(work)); k++) {
        double s = -8 + k * 0.25;
        // Sample s lies s cells downhill from the centre: s = -8 is 8 cells uphill, and the 65
        // samples run to 8 cells downhill in quarter-cell steps.
        double pu = i + 0.5 - s * gu, pv = j + 0.5 - s * gv;
        int ci = (int)floor(pu), cj = (int)floor(pv);
        if (!inside(ci, cj)) continue;
        if (std::isnan(design) && part_or_0(ci, cj) < h) design = s;
        if (std::isnan(work)) {
            float b, t;
            stock_cell(ci, cj, &b, &t);
            // An empty cell counts as height 0, the same as an uncovered cell in part_or_0.
            if ((b < t ? t : 0) < h) work = s;
        }
    }
    if (std::isnan(design) || std::isnan(work)) return false;
    *offset = (work - design) * stock.cell;
    return true;
}

// The part's slope along one axis from the neighbours inside the grid; NaN when one is uncovered.
static double slope(int i, int j, int di, int dj)
{
    // Central difference when both neighbours are in the grid and one-sided at an edge; a equals b
    // only when neither neighbour is inside. Example: heights 4 and 5 either side with a 0.5 mm
    // cell give a slope of 1.
    int a = inside(i - di, j - dj) ? -1 : 0, b = inside(i + di, j + dj) ? 1 : 0;
    if (a == b) return NAN;
    return ((double)part_at(i + b * di, j + b * dj) - part_at(i + a * di, j + a * dj)) / ((b - a) * stock.cell);
}

static void surface_cell(stock_cmp_t *r, int i, int j, float p, double *sum_d2)
{
    double d = (double)cell_height(i, j) - p, c2 = stock.cell * stock.cell;
    double su = slope(i, j, 1, 0), sv = slope(i, j, 0, 1);
    // Dividing by sqrt(1 + su^2 + sv^2) turns the vertical deviation into a distance along the
    // normal; e.g. slopes 1 and 0 turn d = 0.3 into about 0.212.
    double dn = std::isfinite(su) && std::isfinite(sv) ? d / sqrt(1 + su * su + sv * sv) : d;
    r->cells++;
    r->max_over_normal_mm = std::max(r->max_over_normal_mm, -dn);
    r->max_under_normal_mm = std::max(r->max_under_normal_mm, dn);
    if (fabs(dn) <= r->tol_mm) r->in_tol_normal++;
    // Negative d means material below the design (overcut), positive means material left; each
    // volume is the vertical deviation times the cell's area.
    if (d < -r->tol_mm) {
        r->over++;
        r->max_over_mm = std::max(r->max_over_mm, -d);
        r->missing_mm3 += -d * c2;
    } else if (d > r->tol_mm) {
        r->under++;
        r->max_under_mm = std::max(r->max_under_mm, d);
        r->left_mm3 += d * c2;
    } else {
        r->in_tol++;
    }
    *sum_d2 += d * d;
}

void stock_compare(stock_cmp_t *r, double tol_mm)
{
    // Zeroing first makes an inactive stock or a missing raster return valid = 0.
    memset(r, 0, sizeof *r);
    r->tol_mm = tol_mm;
    if (!stock.active || !part_valid || !part_z) return;
    // Pending cuts are applied before any heights are read.
    stock_flush();
    double sum_d2 = 0, sum_w2 = 0;
    std::vector<double> offsets;
    for (int j = 0; j < stock.ny; j++)
        for (int i = 0; i < stock.nx; i++) {
            float p = part_at(i, j);
            if (std::isnan(p)) {
                r->uncovered++;
            } else if (part_wall_cell(i, j)) {
                r->walls++;
                double w;
                // Walls that wall_offset cannot measure are only counted in walls.
                if (!wall_offset(i, j, &w)) continue;
                r->walls_measured++;
                offsets.push_back(w);
                sum_w2 += w * w;
                r->wall_left_mm = std::max(r->wall_left_mm, w);
                // Both extremes start at 0 from the memset, so wall_left_mm never goes below 0 and
                // wall_cut_mm never goes above 0.
                r->wall_cut_mm = std::min(r->wall_cut_mm, w);
            } else {
                surface_cell(r, i, j, p, &sum_d2);
            }
        }
    if (r->cells) r->rms_mm = sqrt(sum_d2 / r->cells);
    if (!offsets.empty()) {
        r->wall_rms_mm = sqrt(sum_w2 / offsets.size());
        std::sort(offsets.begin(), offsets.end());
        size_t n = offsets.size();
        // For an even count the two middle values are averaged; e.g. sorted {-0.1, 0, 0.2, 0.4}
        // gives 0.1.
        r->wall_median_mm = n % 2 ? offsets[n / 2] : (offsets[n / 2 - 1] + offsets[n / 2]) / 2;
    }
    r->valid = 1;
}

float stock_deviation_at(double u, double v)
{
    if (!stock.active || !part_valid || !part_z) return NAN;
    int i = (int)floor((u + stock.hx) / stock.cell), j = (int)floor((v + stock.hy) / stock.cell);
    if (!inside(i, j)) return NAN;
    float p = part_at(i, j);
    if (std::isnan(p)) return NAN;
    // Wall cells return INFINITY, which keeps them apart from any measurable vertical deviation.
    if (part_wall_cell(i, j)) return INFINITY;
    return cell_height(i, j) - p;
}

// ---- fingerprints --------------------------------------------------------------------------------

static uint64_t fnv(uint64_t h, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    // A 64-bit FNV-1a step: xor the byte in, then multiply by the FNV prime.
    for (size_t k = 0; k < n; k++) h = (h ^ p[k]) * 0x100000001b3ull;
    return h;
}

static uint64_t fnv_f32(uint64_t h, float x)
{
    uint32_t bits;
    memcpy(&bits, &x, 4);
    // The bytes are taken low first whatever the host's byte order, and the bit pattern is hashed,
    // so 0 and -0 hash differently.
    unsigned char b[4] = {(unsigned char)bits, (unsigned char)(bits >> 8), (unsigned char)(bits >> 16),
                          (unsigned char)(bits >> 24)};
    return fnv(h, b, 4);
}

uint64_t stock_fingerprint_grid(void)
{
    if (!stock.active) return 0;
    stock_flush();
    uint64_t h = 0x14650fb0739d0383ull;
    for (int j = 0; j < stock.ny; j++)
        for (int i = 0; i < stock.nx; i++) {
            float b, t;
            stock_cell(i, j, &b, &t);
            // Per cell the order is top, bottom, then each gap's lo and hi along its chain;
            // changing this order changes every fingerprint.
            h = fnv_f32(fnv_f32(h, t), b);
            for (uint32_t g = stock_cell_gaps(i, j); g; g = stock_gap(g)->next)
                h = fnv_f32(fnv_f32(h, stock_gap(g)->lo), stock_gap(g)->hi);
        }
    return h;
}

uint64_t stock_fingerprint(int64_t *cells)
{
    *cells = 0;
    if (!stock.active) return 0;
    uint64_t h = stock_fingerprint_grid();
    for (int k = 0; k < n_fines; k++)
        for (size_t c = 0; c < (size_t)fines[k].nx * fines[k].ny; c++) h = fnv_f32(h, fines[k].top[c]);
    *cells = (int64_t)stock.nx * stock.ny;
    return h;
}
