// Workpiece model: the one workpiece on the table, its grid of material columns in tiles, the
// void pool and block maxima, the blank shapes and the STL blank, the cutting defaults the
// machine archive supplies, the frame conversions and the quantity texts with their English
// mode.
#include "stock/stock.h"

#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/le.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "stock/chatter.h"
#include "stock/stock_cut.h"

stock_t stock;
// Built-in cutting values in use until stock_load overrides them from the machine archive; any key
// the archive omits keeps its value from here or from a previous load.
stock_mat_t stock_mat = {750, 250, 150, 5, 5, 2, 2.4, 2.7, "6061-T6", 0, {}, {}, {}, 0, 0, 0, 0, 23.6, 896, {}};
stock_defaults_t stock_defaults = {"flat 6 n2", 0.02, 1, 30, 10.5, 0.5, 20, 0, 0.0001, 1, 1};
stock_strength_t stock_strength = {4000, 0.35, 0.7};
stock_kern_t stock_kern = {1, 0.01, NAN, 0.002, 0.3, 1};
stock_part_th_t stock_part_th = {0.15, 5, 1};
// Zero-filled at each load and set only when the archive has a compliance or dynamics section, so
// their "on" flags stay false otherwise.
stock_comp_t stock_comp;
stock_dyn_t stock_dyn;

stock_tile_t *stock_tiles;
int stock_tx, stock_ty;
float *stock_blk_max;
int stock_bnx, stock_bny;

// Voids are chained by index through next; because record 0 is never handed out, index 0 can mean
// "no void" and end every chain.
static stock_gap_t *g_pool;     // the void pool; record 0 is never used
static uint32_t g_pool_cap, g_pool_next, g_pool_free;
static long g_gap_cells;
static bool g_oom, g_oom_told;
// The blank's rotation about Z, used by the frame conversions; identity until stock_set_frame is
// called.
static double g_cos = 1, g_sin = 0;
static uint64_t g_cut_count;

// ---- the cutting defaults ----------------------------------------------------------------------

static json_node *num_at(json_node *cut, const char *path)
{
    json_node *n = json_path(cut, path);
    return n && n->kind == JSON_NUMBER ? n : nullptr;
}

// Leaves *value untouched when the path is absent or not a number; scale converts units, e.g.
// merge_tol_um 5 with scale 0.001 stores 0.005 mm.
static void keep_num(json_node *cut, const char *path, double *value, double scale = 1)
{
    if (json_node *n = num_at(cut, path)) *value = json_num(n, 0) * scale;
}

static void keep_bool(json_node *cut, const char *path, uint8_t *value)
{
    json_node *n = json_path(cut, path);
    if (n && n->kind == JSON_BOOL) {
        // Marks the node as read, which keep_num does not do.
        n->was_read = true;
        *value = n->flag;
    }
}

static void read_compliance(json_node *root, json_node *c)
{
    stock_comp_t &k = stock_comp;
    // Defaults are set before the reads so each archive load starts from the same values rather
    // than from the last machine's.
    k.tool_e_n_mm2 = 6e5, k.flute_core = 0.8, k.flute_length_d = 2.5, k.tool_density = 14500, k.flute_area = 0.65;
    // Converts compliance given in micrometres per 100 N to mm per N: 3 um per 100 N becomes 3e-5
    // mm/N.
    const double um100 = 1e-5;   // um per 100 N to mm/N
    keep_num(c, "tool_e_n_mm2", &k.tool_e_n_mm2);
    keep_num(c, "flute_core", &k.flute_core);
    keep_num(c, "flute_length_d", &k.flute_length_d);
    keep_num(c, "joint_um_per_100n", &k.joint_mm_n, um100);
    keep_num(c, "tool_density_kg_m3", &k.tool_density);
    keep_num(c, "flute_area", &k.flute_area);
    char key[64];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            snprintf(key, sizeof key, "frame_um_per_100n.%d.%d", i, j);
            keep_num(c, key, &k.frame[i][j], um100);
        }
    for (int a = 0; a < 3; a++)
        for (int p = 0; p < 2; p++) {
            // Each drive entry is a pair: .0 is a position kept unscaled, .1 a compliance scaled
            // to mm/N.
            snprintf(key, sizeof key, "drive_um_per_100n.%c.%d.0", "XYZ"[a], p);
            keep_num(c, key, &k.drive_at[a][p]);
            snprintf(key, sizeof key, "drive_um_per_100n.%c.%d.1", "XYZ"[a], p);
            keep_num(c, key, &k.drive[a][p], um100);
        }
    for (int i = 0; i < 3; i++) {
        snprintf(key, sizeof key, "frame_portal_um_per_100n.%d", i);
        keep_num(c, key, &k.portal[i], um100);
        snprintf(key, sizeof key, "accuracy.thermal.bk_at.%d", i);
        keep_num(root, key, &k.bk_at[i]);
    }
    // Compliance is used only when a positive tool modulus is known; the default makes it on
    // unless the archive sets 0 or less.
    k.on = k.tool_e_n_mm2 > 0;
}

static void read_dynamics(json_node *d)
{
    stock_dyn_t &k = stock_dyn;
    k.zeta[0] = k.zeta[1] = 0.03;
    k.rpm_range[0] = 6000, k.rpm_range[1] = 24000;
    keep_num(d, "structure_fn_hz.0", &k.structure_hz[0]);
    keep_num(d, "structure_fn_hz.1", &k.structure_hz[1]);
    keep_num(d, "tool_fn_hz", &k.tool_hz);
    keep_num(d, "zeta.0", &k.zeta[0]);
    keep_num(d, "zeta.1", &k.zeta[1]);
    // The third damping ratio defaults to whatever the second ended up as, and is read after it so
    // an explicit zeta.2 still wins.
    k.zeta[2] = k.zeta[1];
    keep_num(d, "zeta.2", &k.zeta[2]);
    keep_num(d, "rpm_range.0", &k.rpm_range[0]);
    keep_num(d, "rpm_range.1", &k.rpm_range[1]);
    // Dynamics count only when both structure frequencies and the tool frequency are positive.
    k.on = k.structure_hz[0] > 0 && k.structure_hz[1] > 0 && k.tool_hz > 0;
    // The chatter floor is set under the chatter lock, at half the lowest spindle speed, e.g. 6000
    // rpm gives 3000.
    stock_chatter_lock(true);
    chatter_set_rpm_floor(k.rpm_range[0] / 2);
    stock_chatter_lock(false);
}

static void stock_read_material(json_node *cut)
{
    keep_num(cut, "ktc_n_mm2", &stock_mat.ktc);
    keep_num(cut, "krc_n_mm2", &stock_mat.krc);
    keep_num(cut, "kac_n_mm2", &stock_mat.kac);
    keep_num(cut, "kte_n_mm", &stock_mat.kte);
    keep_num(cut, "kre_n_mm", &stock_mat.kre);
    keep_num(cut, "kae_n_mm", &stock_mat.kae);
    keep_num(cut, "kc_plunge_j_mm3", &stock_mat.plunge);
}

static void read_chunking(json_node *cut)
{
    stock_defaults_t &d = stock_defaults;
    keep_num(cut, "stock_res_mm", &d.cell);
    keep_num(cut, "chunk_mm", &d.chunk_mm);
    keep_num(cut, "chunk_ms", &d.chunk_ms);
    // Tooth stepping only when force_step is exactly "tooth"; an absent member reads as "chunk"
    // and gives chunk stepping.
    d.tooth_step = !strcmp(json_str(json_get(cut, "force_step"), "chunk"), "tooth");
    keep_num(cut, "merge_tol_um", &d.merge_tol_mm, 0.001);
    keep_bool(cut, "pyramid", &d.pyramid);
    keep_bool(cut, "sweep_reach", &d.sweep_reach);
    json_node *v = json_get(cut, "variation");
    // Accepts variation as a number (non-zero means on) or as a boolean.
    if (v && v->kind == JSON_NUMBER) d.variation = json_num(v, 1) != 0;
    else keep_bool(cut, "variation", &d.variation);
}

static void read_tool_defaults(json_node *cut)
{
    keep_num(cut, "tool_geometry.helix_deg", &stock_defaults.helix_deg);
    keep_num(cut, "tool_strength.trs_mpa", &stock_strength.trs_mpa);
    keep_num(cut, "tool_strength.allowable", &stock_strength.allowable);
    keep_num(cut, "tool_strength.core_d", &stock_strength.core_d);
    // The reverse default: the tooth model unless force_model is exactly "chunk", so an absent
    // member selects the tooth model.
    stock_kern.tooth = strcmp(json_str(json_get(cut, "force_model"), "tooth"), "chunk") != 0;
    keep_num(cut, "runout.tir_um", &stock_kern.tir_mm, 0.001);
    json_node *phase = num_at(cut, "runout.phase_deg");
    // An absent phase leaves NaN rather than a default angle.
    stock_kern.phase_rad = phase ? json_num(phase, 0) * M_PI / 180 : NAN;
    keep_bool(cut, "runout.envelope", &stock_kern.envelope);
    keep_num(cut, "edge.radius_um", &stock_kern.edge_mm, 0.001);
    keep_num(cut, "edge.h_min_ratio", &stock_kern.h_min_ratio);
    // Called after the runout and edge values are read so it sees this load's values.
    tool_runout_set();
    keep_num(cut, "tool_geometry.rake_deg", &stock_defaults.rake_deg);
}

void stock_load(json_node *root)
{
    // Comp and dynamics are cleared on every load, even when the archive has no cutting section
    // and the function returns early with the other values unchanged.
    stock_chatter_sync();
    memset(&stock_comp, 0, sizeof stock_comp);
    memset(&stock_dyn, 0, sizeof stock_dyn);
    json_node *cut = json_get(root, "cutting");
    if (!cut || cut->kind != JSON_OBJECT) return;
    stock_read_material(cut);
    read_chunking(cut);
    read_tool_defaults(cut);
    keep_num(root, "accuracy.thermal.part.heat_share", &stock_part_th.heat_share);
    keep_num(root, "accuracy.thermal.part.g_good_w_k", &stock_part_th.g_good_w_k);
    keep_num(root, "accuracy.thermal.part.g_poor_w_k", &stock_part_th.g_poor_w_k);
    json_node *tool = json_get(cut, "tool_default");
    if (tool && tool->kind == JSON_STRING) {
        snprintf(stock_defaults.tool, sizeof stock_defaults.tool, "%s", json_str(tool, ""));
        char msg[300];
        // The tool is mounted by name; a failure message is discarded, and the name stays in
        // stock_defaults.tool either way.
        stock_set_tool(stock_defaults.tool, msg, sizeof msg);
    }
    json_node *c = json_get(cut, "compliance");
    if (c && c->kind == JSON_OBJECT) read_compliance(root, c);
    json_node *d = json_get(cut, "dynamics");
    if (d && d->kind == JSON_OBJECT) read_dynamics(d);
}

double stock_default_res(void) { return stock_defaults.cell; }
const char *stock_default_tool(void) { return stock_defaults.tool; }

// ---- the workpiece ----------------------------------------------------------------------------

bool stock_active(void) { return stock.active; }
// Zero and NaN signal "no workpiece" to callers that check those values rather than calling
// stock_active.
double stock_resolution(void) { return stock.active ? stock.cell : 0; }
double stock_blank_top(void) { return stock.active ? stock.z0 + stock.height : NAN; }
uint64_t stock_cut_count(void) { return g_cut_count; }
void stock_cut_counted(void) { g_cut_count++; }

void stock_extent(double *hu, double *hv)
{
    *hu = stock.active ? stock.hx : 0;
    *hv = stock.active ? stock.hy : 0;
}

// The angle is in radians, as cos and sin take it.
void stock_set_frame(double angle)
{
    g_cos = angle == 0 ? 1 : cos(angle);
    g_sin = angle == 0 ? 0 : sin(angle);
}

// Rotates by the negative of the frame angle about the blank centre; with a 90 degree frame, a
// point 1 mm along +X from the centre maps to u = 0, v = -1.
void stock_to_local(double *u, double *v, double x, double y)
{
    double dx = x - stock.x0, dy = y - stock.y0;
    *u = g_cos * dx + g_sin * dy;
    *v = -g_sin * dx + g_cos * dy;
}

// The inverse of stock_to_local, so a round trip returns the starting point up to rounding.
void stock_to_machine(double *x, double *y, double u, double v)
{
    *x = g_cos * u - g_sin * v + stock.x0;
    *y = g_sin * u + g_cos * v + stock.y0;
}

// ---- the STL blank -----------------------------------------------------------------------------

struct stock_mesh_t {
    char path[240];
    // Three corners in x, y, z order; starts and list index the triangles by plan-view bin, bin k
    // holding list[starts[k]] up to list[starts[k + 1]].
    float *tris;   // nine floats each
    uint64_t n;
    double hx, hy, height, volume;
    double bin;
    int32_t bnu, bnv;
    int32_t *starts, *list;
};
static stock_mesh_t g_mesh;

static void mesh_free(stock_mesh_t *m)
{
    free(m->tris);
    free(m->starts);
    free(m->list);
    memset(m, 0, sizeof *m);
}

// Binary records after the 84-byte head; reserves only what the file can hold.
static bool read_binary(FILE *f, long length, uint32_t count, stock_mesh_t *m)
{
    // Each binary record is 50 bytes, so the count in the head is capped at what the file length
    // can hold; a head claiming more triangles than the file has allocates only for those present.
    uint64_t room = length > 84 ? (uint64_t)(length - 84) / 50 : 0;
    if (count < room) room = count;
    // At least one triangle's worth is allocated so a zero count still gives a pointer the caller
    // frees.
    m->tris = (float *)malloc((room ? room : 1) * 9 * sizeof(float));
    if (!m->tris) return false;
    unsigned char rec[50];
    while (m->n < room && fread(rec, 1, 50, f) == 50) {
        for (int k = 0; k < 9; k++) {
            // Skips the 12-byte normal at the start of each record and reads the nine corner
            // floats little-endian, whatever the host's byte order.
            uint32_t bits = le32_get(rec + 12 + 4 * k);
            memcpy(&m->tris[m->n * 9 + k], &bits, 4);
        }
        m->n++;
    }
    return true;
}

static bool read_text(FILE *f, stock_mesh_t *m)
{
    uint64_t cap = 1024, corners = 0;
    m->tris = (float *)malloc(cap * 9 * sizeof(float));
    if (!m->tris) return false;
    char line[256];
    float c[9];
    while (fgets(line, sizeof line, f)) {
        const char *p = line + strspn(line, " \t");
        float x, y, z;
        // Only vertex lines count; facet, loop and other lines are skipped, and every third vertex
        // completes a triangle.
        if (sscanf(p, "vertex %f %f %f", &x, &y, &z) != 3) continue;
        c[corners * 3] = x, c[corners * 3 + 1] = y, c[corners * 3 + 2] = z;
        if (++corners < 3) continue;
        corners = 0;
        if (m->n == cap) {
            float *grown = (float *)realloc(m->tris, cap * 2 * 9 * sizeof(float));
            // On a failed growth the old array stays in m->tris and is freed by the caller.
            if (!grown) return false;
            m->tris = grown, cap *= 2;
        }
        memcpy(&m->tris[m->n++ * 9], c, sizeof c);
    }
    return true;
}

static bool read_stl(const char *path, stock_mesh_t *m)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return false;
    unsigned char head[84];
    bool ok = fread(head, 1, 84, f) == 84;
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    uint32_t count = ok ? le32_get(head + 80) : 0;
    // Treated as text when the 84-byte head cannot be read, or when it begins with "solid" and the
    // file length does not match a binary file; with count 100 a binary file is 84 + 5000 = 5084
    // bytes, so a "solid" file of exactly that length is still read as binary.
    bool text = !ok || (!memcmp(head, "solid", 5) && (uint64_t)length != 84 + 50 * (uint64_t)count);
    fseek(f, text ? 0 : 84, SEEK_SET);
    ok = text ? read_text(f, m) : read_binary(f, length, count, m);
    fclose(f);
    // A file with no triangles counts as unreadable.
    return ok && m->n > 0;
}

bool stock_read_stl(const char *path, float **tris, uint64_t *n)
{
    stock_mesh_t m = {};
    bool ok = read_stl(path, &m);
    *tris = ok ? m.tris : nullptr, *n = ok ? m.n : 0;
    if (!ok) free(m.tris);
    return ok;
}

static bool mesh_column(const stock_mesh_t *m, double u, double v, float *bottom, float *top);

static bool mesh_bins(stock_mesh_t *m)
{
    // Bins are sized so each holds about one triangle's share of the footprint, never under 0.5
    // mm: hx 50, hy 25 and 800 triangles give sqrt(5000 / 800) * 2 = 5 mm, a 21 x 11 grid.
    double b = fmax(2 * sqrt(4 * m->hx * m->hy / (double)m->n), 0.5);
    m->bin = b;
    m->bnu = (int)ceil(2 * m->hx / b) + 1;
    m->bnv = (int)ceil(2 * m->hy / b) + 1;
    size_t bins = (size_t)m->bnu * m->bnv;
    m->starts = (int32_t *)calloc(bins + 1, sizeof(int32_t));
    if (!m->starts) return false;
    // Each triangle goes into every bin its plan-view bounding box touches, clamped to the grid,
    // so a point query only needs its own bin.
    auto range = [&](uint64_t t, int *i0, int *i1, int *j0, int *j1) {
        const float *c = &m->tris[t * 9];
        double x0 = fmin(c[0], fmin(c[3], c[6])), x1 = fmax(c[0], fmax(c[3], c[6]));
        double y0 = fmin(c[1], fmin(c[4], c[7])), y1 = fmax(c[1], fmax(c[4], c[7]));
        auto clampi = [](double x, int n) { return x < 0 ? 0 : x >= n - 1 ? n - 1 : (int)x; };
        *i0 = clampi(floor((x0 + m->hx) / b), m->bnu), *i1 = clampi(floor((x1 + m->hx) / b), m->bnu);
        *j0 = clampi(floor((y0 + m->hy) / b), m->bnv), *j1 = clampi(floor((y1 + m->hy) / b), m->bnv);
    };
    int i0, i1, j0, j1;
    for (uint64_t t = 0; t < m->n; t++) {
        range(t, &i0, &i1, &j0, &j1);
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) m->starts[(size_t)j * m->bnu + i + 1]++;
    }
    for (size_t k = 0; k < bins; k++) m->starts[k + 1] += m->starts[k];
    // One extra entry keeps the allocation non-zero when no triangle lands in any bin.
    m->list = (int32_t *)malloc(((size_t)m->starts[bins] + 1) * sizeof(int32_t));
    int32_t *fill = (int32_t *)malloc(bins * sizeof(int32_t));
    if (!m->list || !fill) {
        free(fill);
        return false;
    }
    // fill is a per-bin write cursor, so starts keeps its boundaries while list is filled.
    memcpy(fill, m->starts, bins * sizeof(int32_t));
    for (uint64_t t = 0; t < m->n; t++) {
        range(t, &i0, &i1, &j0, &j1);
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) m->list[fill[(size_t)j * m->bnu + i]++] = (int32_t)t;
    }
    free(fill);
    return true;
}

static void mesh_volume(stock_mesh_t *m)
{
    // Samples on a grid of about 1000 steps across the larger half-size, at least 0.05 mm; hx 50
    // gives 0.1 mm steps, each adding its column height times 0.01 mm².
    double s = fmax(fmax(m->hx, m->hy) / 500, 0.05), sum = 0;
    float lo, hi;
    for (double v = s / 2 - m->hy; v < m->hy; v += s)
        for (double u = s / 2 - m->hx; u < m->hx; u += s)
            if (mesh_column(m, u, v, &lo, &hi)) sum += (hi - lo) * s * s;
    m->volume = sum;
}

static bool mesh_fail(stock_mesh_t *m, char *msg, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static bool mesh_fail(stock_mesh_t *m, char *msg, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The message is optional so silent loads can pass null; m is always freed so no partial mesh
    // stays.
    if (msg && size) tr_vsnprintf(msg, size, format, ap);
    va_end(ap);
    mesh_free(m);
    return false;
}

static bool mesh_load(const char *path, char *msg, size_t size)
{
    // The mesh is cached by path; the cache is dropped before the new file is read, so a failed
    // load leaves no mesh at all.
    if (g_mesh.tris && !strcmp(g_mesh.path, path)) return true;
    mesh_free(&g_mesh);
    stock_mesh_t m = {};
    snprintf(m.path, sizeof m.path, "%s", path);
    if (!read_stl(path, &m))
        return mesh_fail(&m, msg, size, i18n_gettext("stock", "Cannot read the STL file: %s"), path);
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (uint64_t k = 0; k < m.n * 3; k++)
        for (int a = 0; a < 3; a++) lo[a] = fmin(lo[a], m.tris[k * 3 + a]), hi[a] = fmax(hi[a], m.tris[k * 3 + a]);
    double ext[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    // Each extent must lie within 0.1 to 1000 mm; the negated test also refuses NaN.
    for (double e : ext)
        if (!(e >= 0.1 && e <= 1000))
            return mesh_fail(&m, msg, size,
                             i18n_gettext("stock", "The STL's size %.1f x %.1f x %.1f mm does not look like a blank "
                                                   "(its unit must be mm)"),
                             ext[0], ext[1], ext[2]);
    // Recentres the mesh so x and y run symmetric about 0 and z starts at 0, matching the blank
    // frame where u, v are measured from the blank centre.
    double mid[2] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2};
    for (uint64_t k = 0; k < m.n * 3; k++) {
        m.tris[k * 3] = (float)(m.tris[k * 3] - mid[0]);
        m.tris[k * 3 + 1] = (float)(m.tris[k * 3 + 1] - mid[1]);
        m.tris[k * 3 + 2] = (float)(m.tris[k * 3 + 2] - lo[2]);
    }
    m.hx = ext[0] / 2, m.hy = ext[1] / 2, m.height = ext[2];
    if (!mesh_bins(&m)) return mesh_fail(&m, msg, size, i18n_gettext("stock", "Cannot read the STL file: %s"), path);
    mesh_volume(&m);
    g_mesh = m;
    return true;
}

static bool mesh_column(const stock_mesh_t *m, double u, double v, float *bottom, float *top)
{
    *bottom = *top = 0;
    double fi = floor((u + m->hx) / m->bin), fj = floor((v + m->hy) / m->bin);
    if (!(fi >= 0 && fi < m->bnu && fj >= 0 && fj < m->bnv)) return false;
    size_t bin = (size_t)fj * m->bnu + (size_t)fi;
    int hits = 0;
    double zmax = -HUGE_VAL, zmin = HUGE_VAL;
    for (int32_t k = m->starts[bin]; k < m->starts[bin + 1]; k++) {
        const float *c = &m->tris[(size_t)m->list[k] * 9];
        double ax = c[0], ay = c[1], bx = c[3], by = c[4], cx = c[6], cy = c[7];
        // Degenerate triangles, such as vertical walls seen from above, have a near-zero plan area
        // and are skipped.
        double det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
        if (fabs(det) < 1e-12) continue;
        double w0 = ((by - cy) * (u - cx) + (cx - bx) * (v - cy)) / det;
        double w1 = ((cy - ay) * (u - cx) + (ax - cx) * (v - cy)) / det;
        double w2 = 1 - w0 - w1;
        // Barycentric weights with a small tolerance so points on shared edges still hit; z is
        // interpolated from the corners with the same weights.
        if (w0 < -1e-9 || w1 < -1e-9 || w2 < -1e-9) continue;
        double z = w0 * c[2] + w1 * c[5] + w2 * c[8];
        zmax = fmax(zmax, z), zmin = fmin(zmin, z);
        hits++;
    }
    if (!hits) return false;
    *top = (float)zmax;
    *bottom = hits >= 2 && zmin < zmax - 1e-6 ? (float)fmax(zmin, 0) : 0;
    return *top > *bottom;
}

// ---- the blank shapes ---------------------------------------------------------------------------

static const char *const shape_names[6] = {"block", "cylinder", "tube", "hex", "rod", "stl"};

// An out-of-range kind is named "block" rather than failing.
const char *stock_shape_name(uint32_t kind) { return shape_names[kind < 6 ? kind : 0]; }

bool stock_shape_extent(const setup_spec_t *b, double *hx, double *hy, double *height, char *msg, size_t size)
{
    if (b->kind == STOCK_KIND_STL) {
        if (!b->path[0]) {
            snprintf(msg, size, "%s", i18n_gettext("stock", "No file given for the STL blank"));
            return false;
        }
        if (!mesh_load(b->path, msg, size)) return false;
        *hx = g_mesh.hx, *hy = g_mesh.hy, *height = g_mesh.height;
        return true;
    }
    if (b->kind > STOCK_KIND_STL) {
        snprintf(msg, size, "%s", i18n_gettext("stock", "No such shape"));
        return false;
    }
    // Sizes per shape: block width, depth, height; tube outer and inner diameter and height;
    // cylinder, hex and rod use two; only the tube's inner diameter may be 0.
    int sizes = b->kind == STOCK_KIND_BLOCK || b->kind == STOCK_KIND_TUBE ? 3 : 2;
    for (int k = 0; k < sizes; k++) {
        double s = b->size[k];
        bool may_be_0 = b->kind == STOCK_KIND_TUBE && k == 1 && s == 0;
        if (!may_be_0 && !(s > 0 && s <= 1000)) {
            tr_snprintf(msg, size, i18n_gettext("stock", "Wrong size: size %d is %s"), k + 1, stock_qg(0, s));
            return false;
        }
    }
    const double *s = b->size;
    // The wall must leave at least 0.2 mm in diameter: outer 20 allows inner up to 19.8, so 19.9
    // is refused.
    if (b->kind == STOCK_KIND_TUBE && s[1] > s[0] - 0.2) {
        tr_snprintf(msg, size,
                    i18n_gettext("stock", "The tube's inner diameter %s must be smaller than its outer diameter %s "
                                          "by at least %s"),
                    stock_qgn(0, s[1]), stock_qgn(0, s[0]), stock_qg(0, 0.2));
        return false;
    }
    switch (b->kind) {
    case STOCK_KIND_BLOCK: *hx = s[0] / 2, *hy = s[1] / 2, *height = s[2]; break;
    case STOCK_KIND_CYLINDER: *hx = *hy = s[0] / 2, *height = s[1]; break;
    case STOCK_KIND_TUBE: *hx = *hy = s[0] / 2, *height = s[2]; break;
    // The hex's first size is across flats; half across corners is s / sqrt 3, e.g. 20 across
    // flats gives hx 11.547 and hy 10.
    case STOCK_KIND_HEX: *hx = s[0] / sqrt(3.0), *hy = s[0] / 2, *height = s[1]; break;
    default: *hx = s[1] / 2, *hy = s[0] / 2, *height = s[0]; break;   // rod, lying along u
    }
    return true;
}

// u and v are measured from the blank centre; whole drops the footprint test for a block and the
// length limit for a rod, so the column extends past the blank's nominal edge.
bool stock_column(const setup_spec_t *b, bool whole, float *bottom, float *top, double u, double v)
{
    const double *s = b->size;
    double r2 = u * u + v * v;
    *bottom = 0, *top = 0;
    bool inside;
    switch (b->kind) {
    case STOCK_KIND_BLOCK:
        *top = (float)s[2];
        inside = whole || (fabs(u) <= s[0] / 2 && fabs(v) <= s[1] / 2);
        break;
    case STOCK_KIND_CYLINDER:
        *top = (float)s[1];
        inside = r2 <= s[0] * s[0] / 4;
        break;
    case STOCK_KIND_TUBE:
        *top = (float)s[2];
        inside = s[1] * s[1] / 4 <= r2 && r2 <= s[0] * s[0] / 4;
        break;
    case STOCK_KIND_HEX: {
        double h = s[0] / 2;
        *top = (float)s[1];
        // Three slab tests at 0, 60 and 120 degrees, 0.8660254 being sin 60 degrees, bound the hex
        // with its flats along v.
        inside = fabs(v) <= h && fabs(0.8660254 * u + 0.5 * v) <= h && fabs(0.8660254 * u - 0.5 * v) <= h;
        break;
    }
    case STOCK_KIND_ROD: {
        double rho = s[0] / 2;
        if (fabs(v) > rho || (!whole && fabs(u) > s[1] / 2)) return false;
        // A rod's cross-section is a circle resting on z = 0: with diameter 20 at v = 6, w = 8, so
        // the column runs from 2 to 18.
        double w = sqrt(rho * rho - v * v);
        *bottom = (float)(rho - w), *top = (float)(rho + w);
        return true;
    }
    case STOCK_KIND_STL:
        if (!mesh_load(b->path, nullptr, 0)) return false;
        return mesh_column(&g_mesh, u, v, bottom, top);
    default: return false;
    }
    return inside;
}

bool stock_shape_column(const setup_spec_t *b, float *bottom, float *top, double u, double v)
{
    return stock_column(b, false, bottom, top, u, v);
}

double stock_shape_volume(const setup_spec_t *b)
{
    const double *s = b->size;
    switch (b->kind) {
    case STOCK_KIND_BLOCK: return s[0] * s[1] * s[2];
    case STOCK_KIND_CYLINDER: return M_PI * s[0] * s[0] / 4 * s[1];
    case STOCK_KIND_TUBE: return M_PI * (s[0] * s[0] - s[1] * s[1]) / 4 * s[2];
    // Area of a hexagon is sqrt 3 / 2 times the square of the across-flats size, times the height.
    case STOCK_KIND_HEX: return 0.8660254 * s[0] * s[0] * s[1];
    case STOCK_KIND_ROD: return M_PI * s[0] * s[0] / 4 * s[1];
    // An unreadable mesh gives volume 0.
    case STOCK_KIND_STL: return mesh_load(b->path, nullptr, 0) ? g_mesh.volume : 0;
    default: return 0;
    }
}

// ---- tiles and voids ----------------------------------------------------------------------------

static void out_of_memory(void)
{
    // The flag stays set for the rest of the run while the complaint is made once.
    g_oom = true;
    if (g_oom_told) return;
    g_oom_told = true;
    tr_complain("%s", i18n_gettext("stock", "the workpiece ran out of memory: parts of it stay uncut"));
}

bool stock_out_of_memory(void) { return g_oom; }
void stock_note_oom(void) { out_of_memory(); }

// The blank's column at the centre of cell (i, j), as an unallocated tile holds it.
static void blank_cell(int i, int j, float *bottom, float *top)
{
    *bottom = *top = 0;
    if (i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) return;
    double u = (i + 0.5) * stock.cell - stock.hx, v = (j + 0.5) * stock.cell - stock.hy;
    // Only STL blanks are mirrored here: the column is read at -v and turned upside down within
    // the blank height, e.g. height 30 with a column from 5 to 20 gives 10 to 25.
    if (stock.flipped && stock.blank.kind == STOCK_KIND_STL) {
        float lo, hi;
        if (stock_column(&stock.blank, true, &lo, &hi, u, -v))
            *bottom = (float)(stock.height - hi), *top = (float)(stock.height - lo);
        return;
    }
    if (!stock_column(&stock.blank, true, bottom, top, u, v)) *bottom = *top = 0;
}

void stock_blank_cell(int i, int j, float *bottom, float *top) { blank_cell(i, j, bottom, top); }

// Allocates a tile on first write and fills it from the blank so reads before and after allocation
// agree; null when there is no grid, the cell is outside it, or memory runs out.
stock_tile_t *tile_alloc(int i, int j)
{
    if (!stock_tiles || i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) return nullptr;
    int ti = i / STOCK_TILE, tj = j / STOCK_TILE;
    stock_tile_t *t = &stock_tiles[(size_t)tj * stock_tx + ti];
    if (t->top) return t;
    float *top = (float *)malloc(STOCK_TILE_CELLS * sizeof(float));
    float *bottom = (float *)malloc(STOCK_TILE_CELLS * sizeof(float));
    if (!top || !bottom) {
        free(top);
        free(bottom);
        out_of_memory();
        return nullptr;
    }
    for (int b = 0; b < STOCK_TILE; b++)
        for (int a = 0; a < STOCK_TILE; a++)
            blank_cell(ti * STOCK_TILE + a, tj * STOCK_TILE + b, &bottom[b * STOCK_TILE + a], &top[b * STOCK_TILE + a]);
    t->top = top, t->bottom = bottom;
    return t;
}

uint32_t gap_new(uint32_t next, float lo, float hi)
{
    uint32_t k;
    // Released records are reused first; otherwise index 1 upwards is taken from the end of the
    // pool.
    if (g_pool_free) {
        k = g_pool_free;
        g_pool_free = g_pool[k].next;
    } else {
        if (g_pool_next == 0) g_pool_next = 1;
        if (g_pool_next >= g_pool_cap) {
            uint32_t cap = g_pool_cap ? g_pool_cap * 2 : 4096;
            // The pool doubles from 4096 records; a doubled capacity that wraps round is refused,
            // like a failed realloc.
            stock_gap_t *grown = cap > g_pool_cap ? (stock_gap_t *)realloc(g_pool, cap * sizeof(stock_gap_t)) : nullptr;
            if (!grown) {
                out_of_memory();
                // Zero is the "no void" index, so a failed allocation reads to callers as no
                // record.
                return 0;
            }
            g_pool = grown, g_pool_cap = cap;
        }
        k = g_pool_next++;
    }
    // The new void is linked in front of next, so callers build a column's chain by prepending.
    g_pool[k] = {lo, hi, next};
    return k;
}

// Returns a chain of voids to the free list.
void stock_gap_release(uint32_t head)
{
    // Walks the chain through next and pushes each record onto the free list; the gap cell count
    // is not changed here.
    while (head) {
        uint32_t next = g_pool[head].next;
        g_pool[head].next = g_pool_free;
        g_pool_free = head;
        head = next;
    }
}

void stock_gap_cells_add(long n) { g_gap_cells += n; }

// The position inside a tile, row-major, and below the tile holding cell (i, j) in the tile grid.
static size_t slot(int i, int j) { return (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE; }
static stock_tile_t *tile_of(int i, int j) { return &stock_tiles[(size_t)(j / STOCK_TILE) * stock_tx + i / STOCK_TILE]; }

void stock_cell(int i, int j, float *bottom, float *top)
{
    if (!stock.active || !stock_tiles || i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) {
        *bottom = *top = 0;
        return;
    }
    stock_tile_t *t = tile_of(i, j);
    // An unallocated tile is read straight from the blank without allocating it.
    if (!t->top) return blank_cell(i, j, bottom, top);
    *bottom = t->bottom[slot(i, j)], *top = t->top[slot(i, j)];
}

uint32_t stock_cell_gaps(int i, int j)
{
    if (!stock.active || !stock_tiles || i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) return 0;
    stock_tile_t *t = tile_of(i, j);
    return t->gaps ? t->gaps[slot(i, j)] : 0;
}

stock_gap_t *stock_gap_rec(uint32_t index) { return index && index < g_pool_next ? &g_pool[index] : nullptr; }
const stock_gap_t *stock_gap(uint32_t index) { return index && index < g_pool_next ? &g_pool[index] : nullptr; }
long stock_gap_cells(void) { return g_gap_cells; }

void stock_grid_free(void)
{
    // Also resets the void pool, so every void index given out before is no longer valid; the
    // out-of-memory flag is kept.
    if (stock_tiles)
        for (int k = 0; k < stock_tx * stock_ty; k++) {
            free(stock_tiles[k].top);
            free(stock_tiles[k].bottom);
            free(stock_tiles[k].gaps);
        }
    free(stock_tiles);
    free(stock_blk_max);
    free(g_pool);
    stock_tiles = nullptr, stock_blk_max = nullptr, g_pool = nullptr;
    stock_tx = stock_ty = stock_bnx = stock_bny = 0;
    g_pool_cap = g_pool_next = g_pool_free = 0;
    g_gap_cells = 0;
}

// ---- quantity texts -----------------------------------------------------------------------------

static thread_local int g_en;

// Nests: the counter is per thread, and English mode lasts until every begin has its end.
void stock_en_begin(void)
{
    g_en++;
    i18n_english_begin();
}

void stock_en_end(void)
{
    // An end without a matching begin is ignored.
    if (g_en <= 0) return;
    g_en--;
    i18n_english_end();
}

static const char *base_symbol(unsigned int kind)
{
    static const char *const symbols[14] = {"mm", "µm", "mm/min", "rpm", "m/min", "mm",    "N",
                                            "N·m", "W", "°C",     "kg",  "mm³",   "mm³/s", "mm/s²"};
    // Indexed by quantity kind; an unknown kind gives no unit.
    return kind < 14 ? symbols[kind] : "";
}

static char *en_ring(void)
{
    // Sixteen rotating buffers per thread, so up to sixteen results can be passed together to one
    // format call before a buffer is reused.
    static thread_local char ring[16][64];
    static thread_local unsigned next;
    return ring[next++ % 16];
}

const char *stock_q(unsigned int kind, int decimals, double value)
{
    // Outside English mode the localised formatter is used; in it the value gets fixed decimals
    // and the base unit, e.g. kind 0 with 1 decimal and 12.34 gives "12.3 mm".
    if (!g_en) return Q(kind, decimals, value);
    char *out = en_ring();
    snprintf(out, 64, "%.*f %s", decimals, value, base_symbol(kind));
    return out;
}

const char *stock_qn(unsigned int kind, int decimals, double value)
{
    if (!g_en) return Qn(kind, decimals, value);
    char *out = en_ring();
    snprintf(out, 64, "%.*f", decimals, value);
    return out;
}

// Shortest form with %g, e.g. 0.2 with kind 0 gives "0.2 mm" in English mode.
const char *stock_qg(unsigned int kind, double value)
{
    if (!g_en) return Qg(kind, value);
    char *out = en_ring();
    snprintf(out, 64, "%g %s", value, base_symbol(kind));
    return out;
}

const char *stock_qgn(unsigned int kind, double value)
{
    if (!g_en) return Qgn(kind, value);
    char *out = en_ring();
    snprintf(out, 64, "%g", value);
    return out;
}

// Unknown letters give an empty name.
const char *milling_name(char letter)
{
    switch (letter) {
    case 'd': return "down";
    case 'p': return "plunge";
    case 'r': return "strip";
    case 's': return "slot";
    case 'u': return "up";
    default: return "";
    }
}
