// Workpiece model: the one workpiece on the table, its grid of material columns in tiles, the
// void pool and block maxima, the blank shapes and the STL blank, the cutting defaults the
// machine archive supplies, the frame conversions, the quantity texts with their English mode,
// and the run summary's member.
#include "stock/stock.h"

#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "stock/chatter.h"
#include "stock/stock_cut.h"

stock_t stock;
stock_mat_t stock_mat = {750, 250, 150, 5, 5, 2, 2.4, 2.7, "6061-T6", 0, {}, {}, {}, 0, 0, 0, 0, 23.6, 896, {}};
stock_defaults_t stock_defaults = {"flat 6 n2", 0.02, 1, 30, 10.5, 0.5, 20, 0, 0.0001, 1, 1};
stock_strength_t stock_strength = {4000, 0.35, 0.7};
stock_kern_t stock_kern = {1, 0.01, NAN, 0.002, 0.3, 1};
stock_part_th_t stock_part_th = {0.15, 5, 1};
stock_comp_t stock_comp;
stock_dyn_t stock_dyn;

stock_tile_t *stock_tiles;
int stock_tx, stock_ty;
float *stock_blk_max;
int stock_bnx, stock_bny;

static stock_gap_t *g_pool;     // the void pool; record 0 is never used
static uint32_t g_pool_cap, g_pool_next, g_pool_free;
static long g_gap_cells;
static bool g_oom, g_oom_told;
static double g_cos = 1, g_sin = 0;
static uint64_t g_cut_count;

// ---- the cutting defaults ----------------------------------------------------------------------

static json_node *num_at(json_node *cut, const char *path)
{
    json_node *n = json_path(cut, path);
    return n && n->kind == JSON_NUMBER ? n : nullptr;
}

static void keep_num(json_node *cut, const char *path, double *value, double scale = 1)
{
    if (json_node *n = num_at(cut, path)) *value = json_num(n, 0) * scale;
}

static void keep_bool(json_node *cut, const char *path, uint8_t *value)
{
    json_node *n = json_path(cut, path);
    if (n && n->kind == JSON_BOOL) {
        n->was_read = true;
        *value = n->flag;
    }
}

static void read_compliance(json_node *root, json_node *c)
{
    stock_comp_t &k = stock_comp;
    k.tool_e_n_mm2 = 6e5, k.flute_core = 0.8, k.flute_length_d = 2.5, k.tool_density = 14500, k.flute_area = 0.65;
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
    k.zeta[2] = k.zeta[1];
    keep_num(d, "zeta.2", &k.zeta[2]);
    keep_num(d, "rpm_range.0", &k.rpm_range[0]);
    keep_num(d, "rpm_range.1", &k.rpm_range[1]);
    k.on = k.structure_hz[0] > 0 && k.structure_hz[1] > 0 && k.tool_hz > 0;
    stock_chatter_lock(true);
    chatter_set_rpm_floor(k.rpm_range[0] / 2);
    stock_chatter_lock(false);
}

static void read_material(json_node *cut)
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
    d.tooth_step = !strcmp(json_str(json_get(cut, "force_step"), "chunk"), "tooth");
    keep_num(cut, "merge_tol_um", &d.merge_tol_mm, 0.001);
    keep_bool(cut, "pyramid", &d.pyramid);
    keep_bool(cut, "sweep_reach", &d.sweep_reach);
    json_node *v = json_get(cut, "variation");
    if (v && v->kind == JSON_NUMBER) d.variation = json_num(v, 1) != 0;
    else keep_bool(cut, "variation", &d.variation);
}

static void read_tool_defaults(json_node *cut)
{
    keep_num(cut, "tool_geometry.helix_deg", &stock_defaults.helix_deg);
    keep_num(cut, "tool_strength.trs_mpa", &stock_strength.trs_mpa);
    keep_num(cut, "tool_strength.allowable", &stock_strength.allowable);
    keep_num(cut, "tool_strength.core_d", &stock_strength.core_d);
    stock_kern.tooth = strcmp(json_str(json_get(cut, "force_model"), "tooth"), "chunk") != 0;
    keep_num(cut, "runout.tir_um", &stock_kern.tir_mm, 0.001);
    json_node *phase = num_at(cut, "runout.phase_deg");
    stock_kern.phase_rad = phase ? json_num(phase, 0) * M_PI / 180 : NAN;
    keep_bool(cut, "runout.envelope", &stock_kern.envelope);
    keep_num(cut, "edge.radius_um", &stock_kern.edge_mm, 0.001);
    keep_num(cut, "edge.h_min_ratio", &stock_kern.h_min_ratio);
    tool_runout_set();
    keep_num(cut, "tool_geometry.rake_deg", &stock_defaults.rake_deg);
}

void stock_load(json_node *root)
{
    stock_chatter_sync();
    memset(&stock_comp, 0, sizeof stock_comp);
    memset(&stock_dyn, 0, sizeof stock_dyn);
    json_node *cut = json_get(root, "cutting");
    if (!cut || cut->kind != JSON_OBJECT) return;
    read_material(cut);
    read_chunking(cut);
    read_tool_defaults(cut);
    keep_num(root, "accuracy.thermal.part.heat_share", &stock_part_th.heat_share);
    keep_num(root, "accuracy.thermal.part.g_good_w_k", &stock_part_th.g_good_w_k);
    keep_num(root, "accuracy.thermal.part.g_poor_w_k", &stock_part_th.g_poor_w_k);
    json_node *tool = json_get(cut, "tool_default");
    if (tool && tool->kind == JSON_STRING) {
        snprintf(stock_defaults.tool, sizeof stock_defaults.tool, "%s", json_str(tool, ""));
        char msg[300];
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
double stock_resolution(void) { return stock.active ? stock.cell : 0; }
double stock_blank_top(void) { return stock.active ? stock.z0 + stock.height : NAN; }
uint64_t stock_cut_count(void) { return g_cut_count; }
void stock_cut_counted(void) { g_cut_count++; }

void stock_extent(double *hu, double *hv)
{
    *hu = stock.active ? stock.hx : 0;
    *hv = stock.active ? stock.hy : 0;
}

void stock_set_frame(double angle)
{
    g_cos = angle == 0 ? 1 : cos(angle);
    g_sin = angle == 0 ? 0 : sin(angle);
}

void stock_to_local(double *u, double *v, double x, double y)
{
    double dx = x - stock.x0, dy = y - stock.y0;
    *u = g_cos * dx + g_sin * dy;
    *v = -g_sin * dx + g_cos * dy;
}

void stock_to_machine(double *x, double *y, double u, double v)
{
    *x = g_cos * u - g_sin * v + stock.x0;
    *y = g_sin * u + g_cos * v + stock.y0;
}

// ---- the STL blank -----------------------------------------------------------------------------

struct stock_mesh_t {
    char path[240];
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

static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Binary records after the 84-byte head; reserves only what the file can hold.
static bool read_binary(FILE *f, long length, uint32_t count, stock_mesh_t *m)
{
    uint64_t room = length > 84 ? (uint64_t)(length - 84) / 50 : 0;
    if (count < room) room = count;
    m->tris = (float *)malloc((room ? room : 1) * 9 * sizeof(float));
    if (!m->tris) return false;
    unsigned char rec[50];
    while (m->n < room && fread(rec, 1, 50, f) == 50) {
        for (int k = 0; k < 9; k++) {
            uint32_t bits = le32(rec + 12 + 4 * k);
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
        if (sscanf(p, "vertex %f %f %f", &x, &y, &z) != 3) continue;
        c[corners * 3] = x, c[corners * 3 + 1] = y, c[corners * 3 + 2] = z;
        if (++corners < 3) continue;
        corners = 0;
        if (m->n == cap) {
            float *grown = (float *)realloc(m->tris, cap * 2 * 9 * sizeof(float));
            if (!grown) return false;
            m->tris = grown, cap *= 2;
        }
        memcpy(&m->tris[m->n++ * 9], c, sizeof c);
    }
    return true;
}

static bool read_stl(const char *path, stock_mesh_t *m)
{
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    unsigned char head[84];
    bool ok = fread(head, 1, 84, f) == 84;
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    uint32_t count = ok ? le32(head + 80) : 0;
    bool text = !ok || (!memcmp(head, "solid", 5) && (uint64_t)length != 84 + 50 * (uint64_t)count);
    fseek(f, text ? 0 : 84, SEEK_SET);
    ok = text ? read_text(f, m) : read_binary(f, length, count, m);
    fclose(f);
    return ok && m->n > 0;
}

static bool mesh_column(const stock_mesh_t *m, double u, double v, float *bottom, float *top);

static bool mesh_bins(stock_mesh_t *m)
{
    double b = fmax(2 * sqrt(4 * m->hx * m->hy / (double)m->n), 0.5);
    m->bin = b;
    m->bnu = (int)ceil(2 * m->hx / b) + 1;
    m->bnv = (int)ceil(2 * m->hy / b) + 1;
    size_t bins = (size_t)m->bnu * m->bnv;
    m->starts = (int32_t *)calloc(bins + 1, sizeof(int32_t));
    if (!m->starts) return false;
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
    m->list = (int32_t *)malloc(((size_t)m->starts[bins] + 1) * sizeof(int32_t));
    int32_t *fill = (int32_t *)malloc(bins * sizeof(int32_t));
    if (!m->list || !fill) {
        free(fill);
        return false;
    }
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
    if (msg && size) tr_vsnprintf(msg, size, format, ap);
    va_end(ap);
    mesh_free(m);
    return false;
}

static bool mesh_load(const char *path, char *msg, size_t size)
{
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
    for (double e : ext)
        if (!(e >= 0.1 && e <= 1000))
            return mesh_fail(&m, msg, size,
                             i18n_gettext("stock", "The STL's size %.1f x %.1f x %.1f mm does not look like a blank "
                                                   "(its unit must be mm)"),
                             ext[0], ext[1], ext[2]);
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
        double det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
        if (fabs(det) < 1e-12) continue;
        double w0 = ((by - cy) * (u - cx) + (cx - bx) * (v - cy)) / det;
        double w1 = ((cy - ay) * (u - cx) + (ax - cx) * (v - cy)) / det;
        double w2 = 1 - w0 - w1;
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
    case STOCK_KIND_HEX: *hx = s[0] / sqrt(3.0), *hy = s[0] / 2, *height = s[1]; break;
    default: *hx = s[1] / 2, *hy = s[0] / 2, *height = s[0]; break;   // rod, lying along u
    }
    return true;
}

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
        inside = fabs(v) <= h && fabs(0.8660254 * u + 0.5 * v) <= h && fabs(0.8660254 * u - 0.5 * v) <= h;
        break;
    }
    case STOCK_KIND_ROD: {
        double rho = s[0] / 2;
        if (fabs(v) > rho || (!whole && fabs(u) > s[1] / 2)) return false;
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
    case STOCK_KIND_HEX: return 0.8660254 * s[0] * s[0] * s[1];
    case STOCK_KIND_ROD: return M_PI * s[0] * s[0] / 4 * s[1];
    case STOCK_KIND_STL: return mesh_load(b->path, nullptr, 0) ? g_mesh.volume : 0;
    default: return 0;
    }
}

// ---- tiles and voids ----------------------------------------------------------------------------

static void out_of_memory(void)
{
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
    if (stock.flipped && stock.blank.kind == STOCK_KIND_STL) {
        float lo, hi;
        if (stock_column(&stock.blank, true, &lo, &hi, u, -v))
            *bottom = (float)(stock.height - hi), *top = (float)(stock.height - lo);
        return;
    }
    if (!stock_column(&stock.blank, true, bottom, top, u, v)) *bottom = *top = 0;
}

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
    if (g_pool_free) {
        k = g_pool_free;
        g_pool_free = g_pool[k].next;
    } else {
        if (g_pool_next == 0) g_pool_next = 1;
        if (g_pool_next >= g_pool_cap) {
            uint32_t cap = g_pool_cap ? g_pool_cap * 2 : 4096;
            stock_gap_t *grown = cap > g_pool_cap ? (stock_gap_t *)realloc(g_pool, cap * sizeof(stock_gap_t)) : nullptr;
            if (!grown) {
                out_of_memory();
                return 0;
            }
            g_pool = grown, g_pool_cap = cap;
        }
        k = g_pool_next++;
    }
    g_pool[k] = {lo, hi, next};
    return k;
}

// Returns a chain of voids to the free list.
void stock_gap_release(uint32_t head)
{
    while (head) {
        uint32_t next = g_pool[head].next;
        g_pool[head].next = g_pool_free;
        g_pool_free = head;
        head = next;
    }
}

void stock_gap_cells_add(long n) { g_gap_cells += n; }

static size_t slot(int i, int j) { return (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE; }
static stock_tile_t *tile_of(int i, int j) { return &stock_tiles[(size_t)(j / STOCK_TILE) * stock_tx + i / STOCK_TILE]; }

void stock_cell(int i, int j, float *bottom, float *top)
{
    if (!stock.active || !stock_tiles || i < 0 || j < 0 || i >= stock.nx || j >= stock.ny) {
        *bottom = *top = 0;
        return;
    }
    stock_tile_t *t = tile_of(i, j);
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

void stock_en_begin(void)
{
    g_en++;
    i18n_english_begin();
}

void stock_en_end(void)
{
    if (g_en <= 0) return;
    g_en--;
    i18n_english_end();
}

static const char *base_symbol(unsigned int kind)
{
    static const char *const symbols[14] = {"mm", "µm", "mm/min", "rpm", "m/min", "mm",    "N",
                                            "N·m", "W", "°C",     "kg",  "mm³",   "mm³/s", "mm/s²"};
    return kind < 14 ? symbols[kind] : "";
}

static char *en_ring(void)
{
    static thread_local char ring[16][64];
    static thread_local unsigned next;
    return ring[next++ % 16];
}

const char *stock_q(unsigned int kind, int decimals, double value)
{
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

// ---- the run summary ---------------------------------------------------------------------------

static double gap_mm3(void)
{
    double sum = 0;
    for (int k = 0; stock_tiles && k < stock_tx * stock_ty; k++) {
        const stock_tile_t &t = stock_tiles[k];
        if (!t.gaps) continue;
        for (int c = 0; c < STOCK_TILE_CELLS; c++)
            for (uint32_t g = t.gaps[c]; g; g = g_pool[g].next) sum += (double)(g_pool[g].hi - g_pool[g].lo);
    }
    return sum * stock.cell * stock.cell;
}

static double finite_or(double v, double other)
{
    return std::isfinite(v) ? v : other;
}

static void amps(FILE *f, const double a[8])
{
    fprintf(f, "[%.3f", a[0]);
    for (int k = 1; k < 8; k++) fprintf(f, ", %.3f", a[k]);
    fprintf(f, "]");
}

// The force model's keys: maxima, the last and the peak cut, the force over a tooth period, the
// chatter findings, the root stress and the model in use.
static void cut_summary(FILE *f)
{
    const stock_t &s = stock;
    const double deg = 180 / M_PI;
    fprintf(f, ", \"max_ap_mm\": %.4f, \"max_ae_mm\": %.4f, \"max_mrr_mm3_s\": %.3f, \"max_fz_mm\": %.5f", s.max_ap,
            s.max_ae, s.max_mrr, s.max_fz);
    fprintf(f, ", \"max_force_n\": %.2f, \"max_torque_nm\": %.4f, \"max_power_w\": %.2f", s.max_force, s.max_torque,
            s.max_power);
    const stock_cut_t &l = s.last_cut;
    fprintf(f,
            ", \"last_cut\": {\"t\": %.4f, \"mrr\": %.3f, \"ap\": %.4f, \"ae\": %.4f, \"phi_deg\": [%.3f, %.3f], "
            "\"milling\": \"%s\", \"fz\": %.5f, \"rpm\": %.0f, \"fx\": %.2f, \"fy\": %.2f, \"fz_axial\": %.2f, "
            "\"torque_nm\": %.4f, \"power_w\": %.2f, \"kc_j_mm3\": %.3f, \"vc_m_min\": %.1f, \"ktc_eff_n_mm2\": %.2f, "
            "\"defl_um\": [%.3f, %.3f, %.3f]}",
            l.t, l.mrr, l.ap, l.ae, l.phi_in * deg, l.phi_out * deg, milling_name(l.milling), l.fz, l.rpm, l.fx, l.fy,
            l.fz_axial, l.torque, l.power, l.kc, l.vc, l.ktc_eff, l.defl[0] * 1000, l.defl[1] * 1000, l.defl[2] * 1000);
    fprintf(f, ", \"max_defl_um\": [%.3f, %.3f, %.3f]", s.max_defl[0] * 1000, s.max_defl[1] * 1000,
            s.max_defl[2] * 1000);
    fprintf(f,
            ", \"chatter\": {\"max_margin\": %.3f, \"rpm\": %.0f, \"ap_mm\": %.3f, \"ae_mm\": %.3f, \"alim_mm\": %.4f, "
            "\"hz\": %.0f, \"best_rpm\": %.0f, \"best_cmd_rpm\": %.0f, \"best_alim_mm\": %.4f, "
            "\"sle_max_um\": [%.2f, %.2f]}",
            s.chat_margin, s.chat_rpm, s.chat_ap, s.chat_ae, finite_or(s.chat_alim, -1), s.chat_hz, s.chat_best_rpm,
            s.chat_best_cmd_rpm, finite_or(s.chat_best_alim, -1), s.sle[0] * 1000, s.sle[1] * 1000);
    const stock_cut_t &p = s.peak_cut;
    fprintf(f,
            ", \"peak_cut\": {\"t\": %.4f, \"mrr\": %.3f, \"ap\": %.4f, \"ae\": %.4f, \"phi_deg\": [%.3f, %.3f], "
            "\"milling\": \"%s\", \"fz\": %.5f, \"rpm\": %.0f, \"fx\": %.2f, \"fy\": %.2f, \"fz_axial\": %.2f, "
            "\"torque_nm\": %.6f, \"tooth\": %s, \"h_max_um\": %.3f, \"plough\": %.4f}",
            p.t, p.mrr, p.ap, p.ae, p.phi_in * deg, p.phi_out * deg, milling_name(p.milling), p.fz, p.rpm, p.fx, p.fy,
            p.fz_axial, p.torque, p.tooth ? "true" : "false", p.h_max * 1000, p.plough);
    fprintf(f, ", \"peak_harm\": {\"tpf_hz\": %.2f, \"amp_n\": ", p.tpf_hz);
    amps(f, p.amp_n);
    fprintf(f, ", \"rev_n\": %.3f, \"peak_n\": %.2f, \"root_mpa\": %.1f}", p.rev_n, p.peak_n, p.root_mpa);
    fprintf(f, ", \"resonance_chunks\": %u", s.resonance_chunks);
    fprintf(f, ", \"last_harm\": {\"tpf_hz\": %.2f, \"amp_n\": ", l.tpf_hz);
    amps(f, l.amp_n);
    fprintf(f, ", \"rev_n\": %.3f, \"res\": [%d, %.1f, %.1f]}", l.rev_n, l.res_k, l.res_hz, l.res_mode_hz);
    fprintf(f, ", \"tool_overloads\": %u", (unsigned)s.tool_overloads);
    fprintf(f, ", \"root_stress\": {\"max_mpa\": %.1f, \"limit_mpa\": %.1f, \"last_mpa\": %.1f, \"last_peak_n\": %.2f",
            s.max_root_mpa, stock_strength.trs_mpa * stock_strength.allowable, l.root_mpa, l.peak_n);
    if (s.max_root_mpa > 0) {
        const stock_cut_t &a = s.at_max_stress;
        fprintf(f,
                ", \"at\": {\"t\": %.4f, \"line\": [%u, %d], \"ap\": %.4f, \"ae\": %.4f, \"phi_deg\": [%.1f, %.1f], "
                "\"milling\": \"%s\", \"fz\": %.5f, \"rpm\": %.0f, \"peak_n\": %.3f, \"tooth\": %s, \"h_max_um\": %.3f}",
                a.t, a.line >> 21, (int)(a.line & 0x1fffff), a.ap, a.ae, a.phi_in * deg, a.phi_out * deg,
                milling_name(a.milling), a.fz, a.rpm, a.peak_n, a.tooth ? "true" : "false", a.h_max * 1000);
    }
    fprintf(f, "}");
    const stock_tool_t &t = stock_tool;
    double tir = std::isfinite(t.tir_um) && t.tir_um > 0 ? t.tir_um : stock_kern.tir_mm * 1000;
    double phase = std::isfinite(stock_kern.phase_rad) ? stock_kern.phase_rad * deg : 0;
    fprintf(f,
            ", \"force_model\": {\"model\": \"%s\", \"runout_tir_um\": %.2f, \"runout_phase_deg\": %.1f, "
            "\"runout_envelope_um\": %.3f, \"runout_envelope\": %s, \"edge_um\": %.2f, \"h_min_um\": %.3f, "
            "\"last\": {\"tooth\": %s, \"h_max_um\": %.3f, \"plough\": %.4f}}",
            stock_kern.tooth ? "tooth" : "chunk", tir, phase, stock_tool_env() * 1000, stock_kern.envelope ? "true" : "false",
            stock_kern.edge_mm * 1000, stock_kern.edge_mm * stock_kern.h_min_ratio * 1000, l.tooth ? "true" : "false",
            l.h_max * 1000, l.plough);
}

// How far the tool bent away from the wall of the deepest side cut, over the cut's height.
static void wall_summary(FILE *f)
{
    const stock_wall_t *w = stock_wall();
    if (!w->valid) return;
    fprintf(f, ", \"wall_error\": {\"ap_mm\": %.4f, \"force_n\": %.2f, \"z_mm\": [%.3f", w->ap, w->force_n, w->z[0]);
    for (int k = 1; k < 11; k++) fprintf(f, ", %.3f", w->z[k]);
    fprintf(f, "], \"err_um\": [%.3f", w->err[0] * 1000);
    for (int k = 1; k < 11; k++) fprintf(f, ", %.3f", w->err[k] * 1000);
    fprintf(f, "]}");
}

void stock_summary(FILE *f)
{
    if (!stock.active) return;
    stock_flush();
    stock_chatter_sync();
    chatter_sle_max(stock.sle);
    const stock_t &s = stock;
    const double *b = s.bounds;
    fprintf(f, "  \"stock\": {\"block\": [%.3f, %.3f, %.3f, %.3f, %.3f, %.3f], \"shape\": \"%s\", ", b[0], b[1], b[2],
            b[3], b[4], b[5], shape_names[s.blank.kind < 6 ? s.blank.kind : 0]);
    fprintf(f, "\"size\": [%g, %g, %g], \"at\": [%.4f, %.4f], \"angle_deg\": %.4f, \"z\": %.4f, \"flipped\": %s, ",
            s.blank.size[0], s.blank.size[1], s.blank.size[2], s.x0, s.y0, s.angle * 180 / M_PI, s.z0,
            s.flipped ? "true" : "false");
    fprintf(f, "\"res_mm\": %g, \"cells\": %ld, \"volume_mm3\": %.3f, \"tool\": \"%s\", \"material\": \"%s\", ", s.cell,
            (long)s.nx * s.ny, s.volume_mm3, stock_tool.spec, stock_mat.key);
    fprintf(f,
            "\"removed_mm3\": %.4f, \"rapid_mm3\": %.4f, \"stopped_spindle_mm3\": %.4f, \"through_bottom_mm3\": %.4f, ",
            s.removed_mm3, s.rapid_mm3, s.stopped_spindle_mm3, s.through_bottom_mm3);
    fprintf(f, "\"rapid_cuts\": %u, \"stopped_cuts\": %u, \"jams\": %u, \"holder_hits\": %u, \"holder_hit\": \"%s\", ",
            s.rapid_cuts, s.stopped_cuts, s.jams, s.holder_hits, s.holder_hit);
    fprintf(f, "\"gap_cells\": %ld, \"gap_mm3\": %.4f, \"left_mm3\": %.4f, \"cut_s\": %.3f", g_gap_cells,
            gap_mm3(), s.volume_mm3 - s.removed_mm3, s.cut_s);
    cut_summary(f);
    wall_summary(f);
    fputs(", ", f);
    wear_json(f);
    fprintf(f, "},\n");
}

// ---- not built yet ------------------------------------------------------------------------------

static bool not_built(char *msg, size_t size)
{
    snprintf(msg, size, "the workpiece simulation is not built yet");
    return false;
}

bool stock_restore(const char *, char *msg, size_t size) { return not_built(msg, size); }
bool stock_load_part(const char *, const double *, char *msg, size_t size) { return not_built(msg, size); }
void stock_unload_part(void) {}
