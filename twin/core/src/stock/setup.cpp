// Workpiece set-up: the material catalogue, table frame and workholding kit the machine archive
// describes, the block of --stock and %stock, and stand-ins of the set-up commands.
#include "stock/setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "stock/material.h"
#include "stock/stock_cut.h"
#include "stock/wear.h"

enum { MATERIALS = 24, HOLES = 256 };

static material_t g_mat[MATERIALS];
static int g_nmat;
static setup_kit_t g_kit;
static double g_origin[2], g_table_z;
static double g_holes[HOLES][2];
static int g_nholes;
static const float g_grey[3] = {0.62f, 0.64f, 0.67f};
static bool g_loaded;

static void kit_defaults(void);
// Before any archive the built-in kit, table and grid hold.
static void ready(void)
{
    if (!g_loaded) kit_defaults();
}

// The KR-5's own kit.
static void kit_defaults(void)
{
    g_loaded = true;
    setup_kit_t &k = g_kit;
    k = setup_kit_t{};
    k.vise = {"75 mm self-centering precision vise (V75100X class) + 10 mm aluminum subplate",
              75, 21.15, 12, 2.5, 3.25, 77, 35, 75, 100, 10, 130, 110, 7400};
    k.vise_low = {"Low-profile vise, 75 mm jaws, 128 mm opening (Inception Machines Low Profile Vice class), on the "
                  "table grid",
                  75, 15, 15, 3, 0, 128, 5, 75, 210, 0, 0, 0, 5000};
    k.parallels = {3.18, 12.7, 3.175, 41.3, 152.4};
    k.clamp = {64, 25, 13, 8, 14, 7, 35, 3, 6, 7, 4450};
    k.tape = {0.48, 0.5, 1};
    k.vblock = {38.1, 50.8, 38.1, 28, 2000};
    k.friction = {0.3, 0.35, 0.35, 3};
    k.table_size[0] = 300, k.table_size[1] = 220;
    snprintf(k.thread, sizeof k.thread, "M6");
    g_origin[0] = 100, g_origin[1] = 75, g_table_z = -80;
    static const double xs[8] = {-125, -100, -75, -50, 50, 75, 100, 125};
    g_nholes = 0;
    for (double x : xs)
        for (double y = -100; y <= 100; y += 25) g_holes[g_nholes][0] = x, g_holes[g_nholes++][1] = y;
}

static void keep(json_node *n, const char *path, double *v, double scale = 1)
{
    json_node *x = json_path(n, path);
    if (x && x->kind == JSON_NUMBER) *v = json_num(x, 0) * scale;
}

static void text(char *out, size_t size, json_node *n, const char *def)
{
    snprintf(out, size, "%s", json_str(n, def));
}

static void color(float rgb[3], const char *s)
{
    size_t len = strlen(s);
    bool ok = s[0] == '#' && len >= 2 && len <= 7 && strspn(s + 1, "0123456789abcdefABCDEF") == len - 1;
    if (!ok) {
        memcpy(rgb, g_grey, sizeof g_grey);
        return;
    }
    unsigned long v = strtoul(s + 1, nullptr, 16);
    rgb[0] = (float)((v >> 16 & 255) / 255.0), rgb[1] = (float)((v >> 8 & 255) / 255.0), rgb[2] = (float)((v & 255) / 255.0);
}

static void coefficients(double out[4], json_node *arr)
{
    for (int i = 0; i < 4; i++) out[i] = json_num(json_at(arr, (size_t)i), 0);
}

static void read_material(material_t &r, json_node *e, const char *key)
{
    r = material_t{};
    snprintf(r.key, sizeof r.key, "%s", key);
    text(r.name, sizeof r.name, json_get(e, "name"), r.key);
    text(r.group, sizeof r.group, json_get(e, "group"), "");
    text(r.note, sizeof r.note, json_get(e, "note"), "");
    stock_mat_t &m = r.mat;
    const stock_mat_t &now = stock_mat;
    m.ktc = now.ktc, m.krc = now.krc, m.kac = now.kac, m.kte = now.kte, m.kre = now.kre, m.kae = now.kae;
    m.plunge = now.plunge;
    keep(e, "ktc_n_mm2", &m.ktc), keep(e, "krc_n_mm2", &m.krc), keep(e, "kac_n_mm2", &m.kac);
    keep(e, "kte_n_mm", &m.kte), keep(e, "kre_n_mm", &m.kre), keep(e, "kae_n_mm", &m.kae);
    keep(e, "kc_plunge_j_mm3", &m.plunge);
    m.density = 2.7, m.h_ref = 0.02, m.v_ref = 452.4, m.alpha_um_m_k = 23.6, m.cp_j_kg_k = 896;
    keep(e, "density_g_cm3", &m.density);
    keep(e, "kienzle.kc11_n_mm2", &m.kc11), keep(e, "kienzle.mc", &m.mc);
    keep(e, "alpha_um_m_k", &m.alpha_um_m_k), keep(e, "c_j_kg_k", &m.cp_j_kg_k);
    memcpy(m.key, r.key, sizeof m.key);
    json_node *ob = json_get(e, "oblique");
    json_node *tau = json_get(ob, "tau_s_mpa"), *phi = json_get(ob, "phi_n_deg"), *beta = json_get(ob, "beta_a_deg");
    if (tau && phi && beta) {
        coefficients(m.tau, tau), coefficients(m.phin, phi), coefficients(m.beta, beta);
        keep(ob, "h_ref_mm", &m.h_ref), keep(ob, "vc_ref_m_min", &m.v_ref);
        m.oblique = m.tau[0] > 0 && m.phin[0] > 0;
    }
    wear_life_parse(json_get(e, "life"), &m.life);
    color(r.color, json_str(json_get(e, "color"), ""));
    keep(e, "vc_m_min.0", &r.vc[0]), keep(e, "vc_m_min.1", &r.vc[1]);
}

static void read_vise(setup_vise_t &v, json_node *n)
{
    if (!n) return;
    if (json_node *name = json_get(n, "name"); name && name->kind == JSON_STRING) text(v.name, sizeof v.name, name, "");
    keep(n, "jaw_width", &v.jaw_width), keep(n, "jaw_height", &v.jaw_height), keep(n, "jaw_thickness", &v.jaw_thickness);
    keep(n, "step_height", &v.step_height), keep(n, "min_opening", &v.min_opening);
    keep(n, "max_opening", &v.max_opening), keep(n, "base_height", &v.base_height);
    keep(n, "body_width", &v.body_width), keep(n, "body_length", &v.body_length);
    keep(n, "plate_thickness", &v.plate_thickness), keep(n, "plate_length", &v.plate_length);
    keep(n, "plate_width", &v.plate_width), keep(n, "clamp_force_n", &v.clamp_force);
}

static void read_workholding(json_node *w)
{
    if (!w) return;
    setup_kit_t &k = g_kit;
    if (json_node *g = json_get(w, "grid")) {
        g_nholes = 0;
        json_node *x = json_get(g, "x"), *y = json_get(g, "y");
        if (x && x->kind == JSON_ARRAY && x->count > 0 && y && y->kind == JSON_ARRAY)
            for (size_t i = 0; i < x->count; i++)
                for (size_t j = 0; j < y->count && g_nholes < HOLES; j++) {
                    g_holes[g_nholes][0] = json_num(x->items[i], 0);
                    g_holes[g_nholes++][1] = json_num(y->items[j], 0);
                }
        if (json_node *t = json_get(g, "thread"); t && t->kind == JSON_STRING) text(k.thread, sizeof k.thread, t, "M6");
    }
    read_vise(k.vise, json_get(w, "vise"));
    read_vise(k.vise_low, json_get(w, "vise_low"));
    json_node *p = json_get(w, "parallels");
    keep(p, "thickness", &k.parallels.thickness), keep(p, "min_height", &k.parallels.min_height);
    keep(p, "step", &k.parallels.step), keep(p, "max_height", &k.parallels.max_height);
    keep(p, "length", &k.parallels.length);
    json_node *c = json_get(w, "clamp");
    keep(c, "strap_length", &k.clamp.strap_length), keep(c, "strap_width", &k.clamp.strap_width);
    keep(c, "strap_thickness", &k.clamp.strap_thickness), keep(c, "nose_on_part", &k.clamp.nose_on_part);
    keep(c, "heel_length", &k.clamp.heel_length), keep(c, "reach_min", &k.clamp.reach_min);
    keep(c, "reach_max", &k.clamp.reach_max), keep(c, "stud_diameter", &k.clamp.stud_r, 0.5);
    keep(c, "washer_diameter", &k.clamp.washer_r, 0.5), keep(c, "nut_height", &k.clamp.nut_height);
    keep(c, "bolt_preload_n", &k.clamp.preload);
    json_node *t = json_get(w, "tape");
    keep(t, "shear_mpa", &k.tape.shear_mpa), keep(t, "effective_share", &k.tape.share);
    keep(t, "thickness", &k.tape.thickness);
    json_node *v = json_get(w, "vblock");
    keep(v, "length", &k.vblock.length), keep(v, "width", &k.vblock.width), keep(v, "height", &k.vblock.height);
    keep(v, "v_width", &k.vblock.v_width), keep(v, "clamp_force_n", &k.vblock.clamp_force);
    json_node *f = json_get(w, "friction");
    keep(f, "part_on_table", &k.friction.part_on_table), keep(f, "jaw_on_part", &k.friction.jaw_on_part);
    keep(f, "strap_on_part", &k.friction.strap_on_part), keep(f, "safety_factor", &k.friction.safety);
}

void setup_load(json_node *root)
{
    wear_load(root);
    kit_defaults();
    keep(root, "collision.table.size.0", &g_kit.table_size[0]);
    keep(root, "collision.table.size.1", &g_kit.table_size[1]);
    keep(root, "collision.table.origin_machine_xy.0", &g_origin[0]);
    keep(root, "collision.table.origin_machine_xy.1", &g_origin[1]);
    keep(root, "collision.table.ref_tip_on_table_z", &g_table_z);
    g_nmat = 0;
    json_node *list = json_path(root, "cutting.materials");
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && g_nmat < MATERIALS; i++) {
        json_node *key = json_get(list->items[i], "key");
        if (!key || key->kind != JSON_STRING) continue;
        read_material(g_mat[g_nmat++], list->items[i], json_str(key, ""));
    }
    if (g_nmat == 0) {
        material_t &r = g_mat[g_nmat++];
        r = material_t{};
        snprintf(r.key, sizeof r.key, "6061-T6");
        snprintf(r.name, sizeof r.name, "Aluminum alloy %s", "6061-T6");
        color(r.color, "#b9c0c8");
        r.mat = stock_mat;
        memcpy(r.mat.key, r.key, sizeof r.key);
    }
    stock_mat = g_mat[0].mat;
    read_workholding(json_get(root, "workholding"));
}

int setup_n_materials(void) { return g_nmat; }
const material_t *setup_material_at(int i) { return i >= 0 && i < g_nmat ? &g_mat[i] : nullptr; }

const material_t *setup_material(const char *key)
{
    for (int i = 0; key && i < g_nmat; i++)
        if (!strcmp(g_mat[i].key, key)) return &g_mat[i];
    return nullptr;
}

const float *setup_material_color(const char *key)
{
    const material_t *m = setup_material(key);
    return m ? m->color : g_grey;
}

double setup_table_frame(double origin[2], double *z)
{
    ready();
    if (origin) origin[0] = g_origin[0], origin[1] = g_origin[1];
    if (z) *z = g_table_z;
    return g_table_z;
}

int setup_grid(const double (**points)[2])
{
    ready();
    if (points) *points = g_holes;
    return g_nholes;
}

const setup_kit_t *setup_kit(void)
{
    ready();
    return &g_kit;
}

// The numbers of a "x0 x1 y0 y1 z_top z_bot [res]" text; their count, or -1 for a word that is
// not a number or more than seven of them.
static int read_numbers(const char *text, double v[7])
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s", text ? text : "");
    int n = 0;
    for (char *save = nullptr, *w = strtok_r(buf, " ,\t", &save); w; w = strtok_r(nullptr, " ,\t", &save)) {
        char *end;
        double x = strtod(w, &end);
        if (*end || end == w || !std::isfinite(x) || n == 7) return -1;
        v[n++] = x;
    }
    return n;
}

bool setup_stock_spec(const char *text, char *reason, size_t size)
{
    double v[7];
    int n = read_numbers(text, v);
    if (n != 6 && n != 7) {
        snprintf(reason, size, "stock: expected 'x0 x1 y0 y1 z_top z_bot [res]' (machine mm), got '%s'",
                 text ? text : "");
        return false;
    }
    setup_spec_t block = {};
    block.kind = 0;
    block.size[0] = fabs(v[1] - v[0]);
    block.size[1] = fabs(v[3] - v[2]);
    block.size[2] = fabs(v[4] - v[5]);
    stock_pose_t pose = {(v[0] + v[1]) / 2, (v[2] + v[3]) / 2, 0, fmin(v[4], v[5])};
    return stock_place(&block, &pose, nullptr, reason, size, n == 7 ? v[6] : 0);
}

static bool not_built(char *reason, size_t size)
{
    snprintf(reason, size, "the workpiece set-up is not built yet");
    return false;
}

bool setup_allowed(char *reason, size_t size)
{
    if (size) reason[0] = 0;
    return true;
}

bool setup_allowed_ui(int, char *reason, size_t size) { return setup_allowed(reason, size); }

bool setup_command(const char *, char *reason, size_t size) { return not_built(reason, size); }
bool setup_restore(const char *, char *err, size_t size) { return not_built(err, size); }
const char *setup_message(void) { return ""; }
const setup_t *setup_current(void) { return nullptr; }
int32_t setup_version(void) { return 0; }
bool setup_refused(void) { return false; }
const char *setup_refusal_reason_en(void) { return ""; }

// No set-up state to show yet: the state message carries no "setup" member.
int setup_state_json(char *buf, size_t size)
{
    if (size) buf[0] = 0;
    return 0;
}

int setup_fixture_json(char *buf, size_t size)
{
    int n = snprintf(buf, size, "{\"type\":\"fixture\",\"version\":%u,\"prims\":[]}", (unsigned)setup_version());
    return n < (int)size ? n : 0;
}

void setup_relang(void) {}

// Holding and slipping in the fixture come with the set-up; until then a cut moves nothing.
void setup_on_cut(const stock_cut_t *) {}
