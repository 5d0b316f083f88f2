// Workpiece set-up: the material catalogue, table frame and workholding kit the machine archive
// describes; the set-up in force with its commands, refusals, notices and slipping, and its
// published forms (the state's member, the fixture message, the run summary's line).
#include "stock/setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "machine/hy.h"
#include "machine/plant.h"
#include "machine/zone.h"
#include "sim/trace.h"
#include "stock/material.h"
#include "stock/setup_check.h"
#include "stock/stock_cut.h"
#include "stock/wear.h"

// Capacities of the fixed tables: at most 24 catalogue rows are kept from the archive, and at most
// 256 grid holes. Entries beyond either limit are dropped without notice.
enum { MATERIALS = 24, HOLES = 256 };

// The catalogue read by setup_load. A g_nmat of zero means no archive has been read, and the
// lookups below then answer with the one built-in row instead.
static material_t g_mat[MATERIALS];
static int g_nmat;
// The workholding kit, the table frame and the hole grid all start from kit_defaults and are then
// overridden field by field from the archive.
static setup_kit_t g_kit;
static double g_origin[2], g_table_z;
static double g_holes[HOLES][2];
static int g_nholes;
// The colour used for a catalogue row without a valid colour and for an unknown material key.
static const float g_grey[3] = {0.62f, 0.64f, 0.67f};
// Set by kit_defaults, so ready() fills in the built-in values only the first time and never
// overwrites a loaded archive.
static bool g_loaded;

static void kit_defaults(void);
// Before any archive the built-in kit, table and grid hold.
static void ready(void)
{
    // Every accessor of the kit, frame or grid calls this first, so they work before setup_load
    // has run.
    if (!g_loaded) kit_defaults();
}

// The KR-5's own kit.
static void kit_defaults(void)
{
    // Raised before filling in, so that a later ready() call cannot reset a kit that setup_load is
    // about to override.
    g_loaded = true;
    setup_kit_t &k = g_kit;
    // Value-initialising the kit first makes every field not given below zero, including any left
    // over from an earlier archive.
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
    // The table origin in machine XY and the table's Z reference are reset here too, so each
    // setup_load starts from the same frame.
    g_origin[0] = 100, g_origin[1] = 75, g_table_z = -80;
    // The grid is 8 columns by 9 rows (y from -100 to 100 in steps of 25), giving 72 holes, well
    // under HOLES. No column lies between x = -50 and x = 50.
    static const double xs[8] = {-125, -100, -75, -50, 50, 75, 100, 125};
    g_nholes = 0;
    for (double x : xs)
        for (double y = -100; y <= 100; y += 25) g_holes[g_nholes][0] = x, g_holes[g_nholes++][1] = y;
}

// Overwrites *v only when the path exists and holds a number, so a missing or mistyped key keeps
// the default already in place. The scale converts on reading; for example, 0.5 turns a 12 mm
// diameter into a 6 mm radius.
static void keep(json_node *n, const char *path, double *v, double scale = 1)
{
    json_node *x = json_path(n, path);
    if (x && x->kind == JSON_NUMBER) *v = json_num(x, 0) * scale;
}

static void text(char *out, size_t size, json_node *n, const char *def)
{
    // Falls back to def when the node gives no string, and truncates to the buffer size.
    snprintf(out, size, "%s", json_str(n, def));
}

static void color(float rgb[3], const char *s)
{
    size_t len = strlen(s);
    // Accepts '#' followed by one to six hex digits; anything else, including an empty string,
    // gives grey. Fewer than six digits are read as a plain number, not as a shorthand, so "#ff"
    // is blue 1.0 with red and green 0.
    bool ok = s[0] == '#' && len >= 2 && len <= 7 && strspn(s + 1, "0123456789abcdefABCDEF") == len - 1;
    if (!ok) {
        memcpy(rgb, g_grey, sizeof g_grey);
        return;
    }
    unsigned long v = strtoul(s + 1, nullptr, 16);
    // Each byte is scaled to 0..1; for example, "#ff8000" gives 1.0, 0.502 and 0.
    rgb[0] = (float)((v >> 16 & 255) / 255.0), rgb[1] = (float)((v >> 8 & 255) / 255.0), rgb[2] = (float)((v & 255) / 255.0);
}

static void coefficients(double out[4], json_node *arr)
{
    // Always fills all four coefficients, each read with a default of 0.
    for (int i = 0; i < 4; i++) out[i] = json_num(json_at(arr, (size_t)i), 0);
}

// Builds one catalogue row. Cutting coefficients missing from the entry are inherited from the
// material in use (stock_mat) at load time. The physical constants below fall back to fixed
// values, and kc11 and mc stay zero unless the entry gives them.
static void setup_read_material(material_t &r, json_node *e, const char *key)
{
    r = material_t{};
    snprintf(r.key, sizeof r.key, "%s", key);
    text(r.name, sizeof r.name, json_get(e, "name"), r.key);
    text(r.group, sizeof r.group, json_get(e, "group"), "");
    text(r.note, sizeof r.note, json_get(e, "note"), "");
    stock_mat_t &m = r.mat;
    const stock_mat_t &now = stock_mat;
    // stock_mat is replaced only after every row has been read, so all rows of one load inherit
    // from the same material.
    m.ktc = now.ktc, m.krc = now.krc, m.kac = now.kac, m.kte = now.kte, m.kre = now.kre, m.kae = now.kae;
    m.plunge = now.plunge;
    keep(e, "ktc_n_mm2", &m.ktc), keep(e, "krc_n_mm2", &m.krc), keep(e, "kac_n_mm2", &m.kac);
    keep(e, "kte_n_mm", &m.kte), keep(e, "kre_n_mm", &m.kre), keep(e, "kae_n_mm", &m.kae);
    keep(e, "kc_plunge_j_mm3", &m.plunge);
    m.density = 2.7, m.h_ref = 0.02, m.v_ref = 452.4, m.alpha_um_m_k = 23.6, m.cp_j_kg_k = 896;
    keep(e, "density_g_cm3", &m.density);
    keep(e, "kienzle.kc11_n_mm2", &m.kc11), keep(e, "kienzle.mc", &m.mc);
    keep(e, "alpha_um_m_k", &m.alpha_um_m_k), keep(e, "c_j_kg_k", &m.cp_j_kg_k);
    // The stock material carries the row's key, which is how the material in use names its row.
    memcpy(m.key, r.key, sizeof m.key);
    json_node *ob = json_get(e, "oblique");
    json_node *tau = json_get(ob, "tau_s_mpa"), *phi = json_get(ob, "phi_n_deg"), *beta = json_get(ob, "beta_a_deg");
    // The oblique model is read only when all three coefficient arrays are present. It is switched
    // on only when the first tau and phi coefficients are positive. The reference chip thickness
    // and speed are read only in that case.
    if (tau && phi && beta) {
        coefficients(m.tau, tau), coefficients(m.phin, phi), coefficients(m.beta, beta);
        keep(ob, "h_ref_mm", &m.h_ref), keep(ob, "vc_ref_m_min", &m.v_ref);
        m.oblique = m.tau[0] > 0 && m.phin[0] > 0;
    }
    wear_life_parse(json_get(e, "life"), &m.life);
    // A missing colour reads as "", which gives grey.
    color(r.color, json_str(json_get(e, "color"), ""));
    // The cutting-speed range stays 0..0 when the entry has no vc_m_min.
    keep(e, "vc_m_min.0", &r.vc[0]), keep(e, "vc_m_min.1", &r.vc[1]);
}

static void read_vise(setup_vise_t &v, json_node *n)
{
    // An absent vise leaves the default vise whole. Otherwise only the name (when it is a string)
    // and the numbers actually given replace the defaults.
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
    // A grid member, even one with malformed x or y arrays, empties the default grid. Holes are
    // then laid out column by column, x outer and y inner, and the list stops at HOLES.
    if (json_node *g = json_get(w, "grid")) {
        g_nholes = 0;
        json_node *x = json_get(g, "x"), *y = json_get(g, "y");
        if (x && x->kind == JSON_ARRAY && x->count > 0 && y && y->kind == JSON_ARRAY)
            for (size_t i = 0; i < x->count; i++)
                for (size_t j = 0; j < y->count && g_nholes < HOLES; j++) {
                    g_holes[g_nholes][0] = json_num(x->items[i], 0);
                    g_holes[g_nholes++][1] = json_num(y->items[j], 0);
                }
        // The thread name is replaced only by a string; otherwise the default or an earlier value
        // stays.
        if (json_node *t = json_get(g, "thread"); t && t->kind == JSON_STRING) text(k.thread, sizeof k.thread, t, "M6");
    }
    read_vise(k.vise, json_get(w, "vise"));
    read_vise(k.vise_low, json_get(w, "vise_low"));
    json_node *p = json_get(w, "parallels");
    // Each kit field keeps its built-in value unless the archive gives a number at that key.
    keep(p, "thickness", &k.parallels.thickness), keep(p, "min_height", &k.parallels.min_height);
    keep(p, "step", &k.parallels.step), keep(p, "max_height", &k.parallels.max_height);
    keep(p, "length", &k.parallels.length);
    json_node *c = json_get(w, "clamp");
    keep(c, "strap_length", &k.clamp.strap_length), keep(c, "strap_width", &k.clamp.strap_width);
    keep(c, "strap_thickness", &k.clamp.strap_thickness), keep(c, "nose_on_part", &k.clamp.nose_on_part);
    keep(c, "heel_length", &k.clamp.heel_length), keep(c, "reach_min", &k.clamp.reach_min);
    // The archive gives diameters; the kit keeps radii, so they are halved.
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

// Order matters here. The defaults are restored first, so nothing from an earlier archive
// survives. Then come the table frame and the catalogue, then the first row becomes the material
// in use, and the workholding overrides are applied last on top of the defaults.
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
    // Entries without a string key are skipped without using up a slot. Reading stops at MATERIALS
    // rows.
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && g_nmat < MATERIALS; i++) {
        json_node *key = json_get(list->items[i], "key");
        if (!key || key->kind != JSON_STRING) continue;
        setup_read_material(g_mat[g_nmat++], list->items[i], json_str(key, ""));
    }
    // An archive with no usable rows still leaves one row: 6061-T6 carrying the material currently
    // in use, matching what builtin_row gives before any load.
    if (g_nmat == 0) {
        material_t &r = g_mat[g_nmat++];
        r = material_t{};
        snprintf(r.key, sizeof r.key, "6061-T6");
        snprintf(r.name, sizeof r.name, "Aluminum alloy %s", "6061-T6");
        color(r.color, "#b9c0c8");
        r.mat = stock_mat;
        memcpy(r.mat.key, r.key, sizeof r.key);
    }
    // The first catalogue row becomes the material the stock model cuts.
    stock_mat = g_mat[0].mat;
    read_workholding(json_get(root, "workholding"));
}

// Before any archive the catalogue is the one built-in row, the material in use as it stands.
static const material_t *builtin_row(void)
{
    // One static row, rebuilt on every call, so it always mirrors the current stock_mat. Every
    // pointer this function has returned sees each rebuild.
    static material_t row;
    row = material_t{};
    snprintf(row.key, sizeof row.key, "6061-T6");
    snprintf(row.name, sizeof row.name, "Aluminum alloy %s", "6061-T6");
    color(row.color, "#b9c0c8");
    row.mat = stock_mat;
    memcpy(row.mat.key, row.key, sizeof row.key);
    return &row;
}

// Never zero: before a load the built-in row counts as one.
int setup_n_materials(void) { return g_nmat ? g_nmat : 1; }

const material_t *setup_material_at(int i)
{
    // Before a load only index 0 exists; afterwards, out-of-range indexes give null.
    if (!g_nmat) return i == 0 ? builtin_row() : nullptr;
    return i >= 0 && i < g_nmat ? &g_mat[i] : nullptr;
}

const material_t *setup_material(const char *key)
{
    // Keys match exactly and are case-sensitive. A null key gives null, and before a load only
    // "6061-T6" is found.
    if (!g_nmat) return key && !strcmp(key, "6061-T6") ? builtin_row() : nullptr;
    for (int i = 0; key && i < g_nmat; i++)
        if (!strcmp(g_mat[i].key, key)) return &g_mat[i];
    return nullptr;
}

const float *setup_material_color(const char *key)
{
    const material_t *m = setup_material(key);
    // Unknown or null keys give the shared grey, never null.
    return m ? m->color : g_grey;
}

double setup_table_frame(double origin[2], double *z)
{
    ready();
    if (origin) origin[0] = g_origin[0], origin[1] = g_origin[1];
    if (z) *z = g_table_z;
    // The Z reference is both stored through z and returned, so callers may pass null for both
    // outputs.
    return g_table_z;
}

int setup_grid(const double (**points)[2])
{
    ready();
    // Hands out the internal array, which setup_load may rewrite; the return value is the number
    // of valid holes.
    if (points) *points = g_holes;
    return g_nholes;
}

const setup_kit_t *setup_kit(void)
{
    ready();
    return &g_kit;
}

// ---- the set-up in force ------------------------------------------------------------------------

setup_hooks setup_hook;

// Counters kept for the set-up in force. slips and refusals run across set-ups; setup_take resets
// only the slip distance, the smallest margin and loose.
struct setup_stats_t {
    uint32_t slips, refusals;
    double total[2];   // mm, machine X and Y
    uint8_t loose;     // the blank has come off its tape
    // INFINITY means no cut has been measured yet; setup_state_json shows it as 0 and
    // setup_summary as -1.
    double smallest;   // the smallest hold over cutting force since the last place or move
};

// The spec and built geometry of the set-up in force, meaningful only while have is true.
static setup_spec_t cur;
static setup_geom_t cur_geom;
static bool have;
// Raised on every change, refusal and slip, so readers can compare versions to see that something
// happened.
static uint32_t version;
static char g_msg[640];
static bool g_refused;
// The reason in the current language and in English. Both are reported only while g_refused holds.
static char g_reason[512], g_reason_en[512];
static setup_stats_t g_stat = {0, 0, {0, 0}, 0, INFINITY};

static const char *tr(const char *english) { return i18n_gettext("setup", english); }

void setup_notice(const char *text)
{
    // A notice replaces any refusal, so setup_refused always describes only the latest outcome.
    snprintf(g_msg, sizeof g_msg, "%s", text);
    g_refused = false;
    g_reason[0] = g_reason_en[0] = 0;
}

// Always returns false, so callers can return it directly. out gets the translated reason, and the
// version is raised even though the set-up itself is unchanged.
static bool setup_refuse(const char *reason, const char *reason_en, char *out, size_t size)
{
    snprintf(g_reason, sizeof g_reason, "%s", reason);
    snprintf(g_reason_en, sizeof g_reason_en, "%s", reason_en);
    tr_snprintf(g_msg, sizeof g_msg, i18n_gettext("twin", "Setup refused: %s"), g_reason);
    g_refused = true;
    if (size) snprintf(out, size, "%s", g_reason);
    g_stat.refusals++;
    version++;
    trace_event("setup refused: %s", g_reason_en);
    return false;
}

// A refusal whose English reason comes from the same step made again under English formatting.
template <typename F> static bool refuse_twice(const char *reason, F again, char *out, size_t size)
{
    char en[512] = "";
    stock_en_begin();
    again(en, sizeof en);
    stock_en_end();
    return setup_refuse(reason, en, out, size);
}

// The sentence under English formatting.
static bool refuse_text(const char *english, char *out, size_t size)
{
    // The translated sentence is the reason; its English copy is formatted again under English
    // formatting.
    return refuse_twice(
        tr(english), [&](char *en, size_t n) { snprintf(en, n, "%s", tr(english)); }, out, size);
}

static bool spindle_turns(void)
{
    vfd_status_t v;
    hy_status(&v);
    double speed;
    bool ccw;
    // A VFD speed above 1 rpm counts as turning whatever the firmware says. Below that, the
    // spindle counts as turning only if the firmware hook reports true and the stock model's
    // spindle hook says it turns. The speed and direction it returns are not used.
    if (fabs(v.rpm) > 1) return true;
    return setup_hook.firmware && setup_hook.firmware() && stock_hook.spindle && stock_hook.spindle(&speed, &ccw);
}

// A hook that is not set counts as false.
static bool yes(bool (*hook)(void)) { return hook && hook(); }

static bool say_no(char *out, size_t size, const char *english)
{
    // The translated sentence goes to out; the caller gets false.
    if (size) snprintf(out, size, "%s", tr(english));
    return false;
}

bool setup_allowed(char *out, size_t size)
{
    if (size) out[0] = 0;
    // Checked first, so a turning spindle refuses even with no firmware or with the machine
    // stopped.
    if (spindle_turns())
        return say_no(out, size, i18n_mark("setup", "The spindle is turning: stop it (M5) before setting up"));
    // Without firmware, or with the machine stopped, nothing else can move, so set-up is allowed.
    if (!yes(setup_hook.firmware) || yes(setup_hook.stopped)) return true;
    if (yes(setup_hook.cycle))
        return say_no(out, size, i18n_mark("setup", "The machine is moving: wait for it to stop before setting up"));
    // A pause with motion still queued is reported before the general queued-motion case, which
    // would otherwise catch it.
    if (yes(setup_hook.paused) && yes(setup_hook.motion))
        return say_no(
            out, size,
            i18n_mark("setup", "The program is paused and not finished: stop the job or reset before setting up"));
    if (yes(setup_hook.motion))
        return say_no(
            out, size,
            i18n_mark("setup",
                      "The machine is about to move (motion is queued): wait for it to finish before setting up"));
    return true;
}

bool setup_allowed_ui(bool tool_change, char *out, size_t size)
{
    // While a job runs, only a tool change made at the program's own M6 goes on to the general
    // checks. Every other request is refused here with a sentence saying why.
    if (yes(setup_hook.job_running)) {
        bool at_m6 = tool_change && yes(setup_hook.firmware) && yes(setup_hook.tool_change);
        if (!at_m6 && tool_change)
            return say_no(
                out, size,
                i18n_mark("setup", "A program is running: a tool change waits for the program's M6 (or stop the job)"));
        if (!at_m6)
            return say_no(out, size, i18n_mark("setup", "A program is running: stop the job before setting up"));
    }
    return setup_allowed(out, size);
}

static setup_build_ctx_t command_ctx(bool check)
{
    setup_build_ctx_t c = {};
    c.check_spindle = check;
    // The tool tip position comes from the plant's first three axes at the moment of the command.
    for (int a = 0; a < 3; a++) c.tool[a] = plant_pos(a);
    c.tip_offset = plant_cfg.tool_extra_mm;
    // A restore (check false) skips both the spindle check and the build's checks.
    c.skip_checks = !check;
    return c;
}

// Copies the set-up's solids into the machine's fixture zones. A null geometry clears them (n = 0,
// nullptr). Angles turn from radians to degrees, so pi/2 becomes 90.
static void fixture_to_machine(const setup_geom_t *g)
{
    zone_fixture parts[SETUP_MAX_PARTS];
    int n = g ? g->n_parts : 0;
    for (int i = 0; i < n; i++) {
        const setup_prim_t &p = g->parts[i];
        zone_fixture &z = parts[i];
        z = zone_fixture{};
        memcpy(z.name, p.name, sizeof z.name);
        z.is_box = p.box, z.cuttable = p.cuttable;
        z.cx = p.c[0], z.cy = p.c[1];
        z.half_len = p.half[0], z.half_wid = p.half[1], z.angle_deg = p.angle * 180 / M_PI;
        z.r = p.r;
        z.z0 = p.h[0], z.z1 = p.h[1];
    }
    plant_set_fixture(n ? parts : nullptr, n);
}

static bool remove_op(char *out, size_t size)
{
    // A blank left active in the stock model can be removed even when no set-up is recorded.
    if (!have && !stock_active())
        return refuse_text(i18n_mark("setup", "There is no workpiece on the table"), out, size);
    stock_remove();
    have = false;
    fixture_to_machine(nullptr);
    setup_notice(i18n_gettext("setup", "Workpiece removed"));
    version++;
    trace_event("setup remove");
    return true;
}

static bool flip_op(char *out, size_t size)
{
    // Only the stock is turned over; cur, cur_geom and the fixture zones stay as they are.
    if (!have) return refuse_text(i18n_mark("setup", "There is no workpiece on the table"), out, size);
    stock_flip();
    setup_notice(i18n_gettext("setup", "Workpiece flipped (turned 180° about the u axis), the fixture unchanged"));
    version++;
    trace_event("setup flip");
    return true;
}

// Records a built set-up as the one in force. The slip distance, smallest margin and tape
// looseness start again, but the slip and refusal counts keep running. The fixture zones are
// updated to match.
static void setup_take(const setup_spec_t &spec, const setup_geom_t &g, const char *op)
{
    g_stat.total[0] = g_stat.total[1] = 0;
    g_stat.smallest = INFINITY;
    g_stat.loose = 0;
    cur = spec;
    cur_geom = g;
    have = true;
    fixture_to_machine(&cur_geom);
    version++;
    trace_event("setup %s %s %s at %.3f %.3f angle %.3f z %.3f", op, setup_shape_name((int)spec.kind),
                setup_fixture_name(spec.fixture), g.at[0], g.at[1], g.angle * 180 / M_PI, g.bottom);
}

static bool place_op(const setup_spec_t &spec, const setup_geom_t &g, char *out, size_t size)
{
    const material_t *row = setup_material(spec.material);
    stock_pose_t pose = {g.at[0], g.at[1], g.angle, g.bottom};
    char why[512];
    // On refusal the English reason comes from stock_place_check, not from a second placement, so
    // nothing is placed twice.
    if (!stock_place(&spec, &pose, &row->mat, why, sizeof why, spec.res))
        return refuse_twice(
            why, [&](char *en, size_t n) { stock_place_check(&spec, en, n, spec.res); }, out, size);
    char text[640];
    // The mass is shown in whole grams.
    tr_snprintf(text, sizeof text, i18n_gettext("setup", "New blank placed: %s, %.0f g"),
                i18n_gettext("material", row->name), g.mass);
    setup_notice(text);
    setup_take(spec, g, "place");
    return true;
}

static const char *move_refusal(void)
{
    return i18n_mark("setup", "Move changes only the position and the fixture: the shape, size and material must be "
                              "those of the workpiece on the table (a new blank: place)");
}

static bool move_op(const setup_spec_t &spec, const setup_geom_t &g, char *out, size_t size)
{
    // A move must keep the same piece; otherwise the user is sent to place. The pose changes, but
    // the machined stock is kept, and only its refinement is cleared.
    if (!have || !setup_same_piece(&spec, &cur)) return refuse_text(move_refusal(), out, size);
    stock_pose_t pose = {g.at[0], g.at[1], g.angle, g.bottom};
    stock_set_pose(&pose);
    stock_refine_clear();
    char text[640];
    tr_snprintf(
        text, sizeof text,
        i18n_gettext("setup", "Workpiece moved to X %s Y %s and turned %.1f°, set up again; what was machined stays"),
        stock_qn(Q_LEN, 1, g.at[0]), stock_qn(Q_LEN, 1, g.at[1]), spec.angle);
    setup_notice(text);
    setup_take(spec, g, "move");
    return true;
}

// The shared path of command and restore. It parses, then checks machine state (commands only).
// Remove and flip need no geometry; place and move are built, then carried out. A refusal at any
// step stops the rest.
static bool apply(const char *json, char *out, size_t size, bool check)
{
    if (size) out[0] = 0;
    setup_spec_t spec;
    char op[16], why[512];
    if (!setup_parse(json, &spec, op, sizeof op, why, sizeof why))
        return refuse_twice(
            why, [&](char *en, size_t n) { setup_parse(json, &spec, op, sizeof op, en, n); }, out, size);
    if (check && !setup_allowed(why, sizeof why))
        return refuse_twice(
            why, [&](char *en, size_t n) { setup_allowed(en, n); }, out, size);
    if (!strcmp(op, "remove")) return remove_op(out, size);
    if (!strcmp(op, "flip")) return flip_op(out, size);
    bool place = !strcmp(op, "place");
    if (!place && strcmp(op, "move"))
        return refuse_text(i18n_mark("setup", "The setup command must be place, move, flip or remove"), out, size);
    setup_build_ctx_t ctx = command_ctx(check);
    // Shared between calls, so apply is not reentrant.
    static setup_geom_t g;   // large: kept off the stack
    if (!setup_build(&spec, &ctx, &g)) {
        // The refusal is copied out before the English rebuild, because that rebuild overwrites
        // g.refusal.
        snprintf(why, sizeof why, "%s", g.refusal);
        return refuse_twice(
            why,
            [&](char *en, size_t n) {
                setup_build(&spec, &ctx, &g);
                snprintf(en, n, "%s", g.refusal);
            },
            out, size);
    }
    return place ? place_op(spec, g, out, size) : move_op(spec, g, out, size);
}

// A command from the user, with the machine-state and build checks.
bool setup_command(const char *json, char *out, size_t size) { return apply(json, out, size, true); }
// A restore of saved state: the machine-state and build checks are skipped.
bool setup_restore(const char *json, char *out, size_t size) { return apply(json, out, size, false); }

static bool no(char *out, size_t size, const char *english)
{
    // Unlike say_no, the sentence is passed through untranslated, since check_en runs under
    // English formatting.
    if (size) snprintf(out, size, "%s", english);
    return false;
}

// Gives the verdict apply would give, in English, without changing anything. For remove, an active
// blank counts as present even without a set-up; flip needs a recorded set-up. A place is judged
// by stock_place_check.
static bool check_en(const char *json, char *out, size_t size)
{
    setup_spec_t spec;
    char op[16];
    if (!setup_parse(json, &spec, op, sizeof op, out, size) || !setup_allowed(out, size)) return false;
    bool present = have || (!strcmp(op, "remove") && stock_active());
    if (!strcmp(op, "remove") || !strcmp(op, "flip"))
        return present || no(out, size, i18n_mark("setup", "There is no workpiece on the table"));
    bool place = !strcmp(op, "place");
    if (!place && strcmp(op, "move"))
        return no(out, size, i18n_mark("setup", "The setup command must be place, move, flip or remove"));
    setup_build_ctx_t ctx = command_ctx(true);
    static setup_geom_t g;
    if (!setup_build(&spec, &ctx, &g)) return no(out, size, g.refusal);
    if (place) return stock_place_check(&spec, out, size, spec.res);
    return (have && setup_same_piece(&spec, &cur)) || no(out, size, move_refusal());
}

bool setup_check_en(const char *json, char *out, size_t size)
{
    if (size) out[0] = 0;
    stock_en_begin();
    bool ok = check_en(json, out, size);
    stock_en_end();
    // A pass leaves out empty even if a step wrote into it along the way.
    if (ok && size) out[0] = 0;
    return ok;
}

bool setup_tool_check_en(const char *spec, char *out, size_t size)
{
    if (size) out[0] = 0;
    stock_en_begin();
    stock_tool_t tool;
    // The machine must allow set-up before the tool text is parsed. A null spec is parsed as
    // empty.
    bool ok = setup_allowed(out, size) && stock_parse_tool(spec ? spec : "", &tool, out, size);
    stock_en_end();
    return ok;
}

// The numbers of a "x0 x1 y0 y1 z_top z_bot [res]" text; their count, or -1 for a word that is
// not a number or more than seven of them.
static int read_numbers(const char *text, double v[7])
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s", text ? text : "");
    int n = 0;
    // Words are split on spaces, commas and tabs. Text beyond 255 characters is cut off before
    // splitting.
    for (char *save = nullptr, *w = strtok_r(buf, " ,\t", &save); w; w = strtok_r(nullptr, " ,\t", &save)) {
        char *end;
        double x = strtod(w, &end);
        // Rejects partial numbers such as "12mm", non-finite values, and an eighth number.
        if (*end || end == w || !std::isfinite(x) || n == 7) return -1;
        v[n++] = x;
    }
    return n;
}

// Turns a corner-box text into a fixed block placed through restore, skipping the machine checks.
// Blank text removes any active blank; with none active it succeeds without doing anything. Errors
// in out start with "stock:".
bool setup_stock_spec(const char *text, char *out, size_t size)
{
    if (size) out[0] = 0;
    if (!text || !text[strspn(text, " \t")]) {
        if (!stock_active()) return true;
        return setup_restore("{\"op\":\"remove\"}", out, size);
    }
    double v[7];
    int n = read_numbers(text, v);
    if (n != 6 && n != 7) {
        snprintf(out, size, "stock: expected 'x0 x1 y0 y1 z_top z_bot [res]' (machine mm), got '%s'", text);
        return false;
    }
    setup_spec_t s;
    setup_default(&s);
    s.kind = SETUP_BLOCK;
    // Corners may come in either order. For example, "100 0 0 50 0 10" gives a 100 x 50 x 10 block
    // centred at (50, 25) with its bottom at z 0.
    s.size[0] = fabs(v[1] - v[0]), s.size[1] = fabs(v[3] - v[2]), s.size[2] = fabs(v[4] - v[5]);
    s.at[0] = (v[0] + v[1]) / 2, s.at[1] = (v[2] + v[3]) / 2;
    s.fixture = SETUP_FIXED;
    s.z = fmin(v[4], v[5]);
    // A resolution is used only when a seventh number is given and it is positive; 0 leaves the
    // choice to the placement.
    s.res = n == 7 && v[6] > 0 ? v[6] : 0;
    char json[1600], why[512];
    setup_format(&s, "place", json, sizeof json);
    if (setup_restore(json, why, sizeof why)) return true;
    snprintf(out, size, "stock: %s", why);
    return false;
}

const setup_spec_t *setup_current(void) { return have ? &cur : nullptr; }
const setup_geom_t *setup_current_geom(void) { return have ? &cur_geom : nullptr; }
int32_t setup_version(void) { return (int32_t)version; }
const char *setup_message(void) { return g_msg; }
bool setup_refused(void) { return g_refused; }
// Both reasons are empty unless the latest outcome was a refusal.
const char *setup_refusal_reason(void) { return g_refused ? g_reason : ""; }
const char *setup_refusal_reason_en(void) { return g_refused ? g_reason_en : ""; }

void setup_slip(double total[2], uint32_t *count)
{
    if (total) total[0] = g_stat.total[0], total[1] = g_stat.total[1];
    if (count) *count = g_stat.slips;
}

// The blank's weight in newtons from its mass in grams; 1000 g gives 9.81 N.
static double weight(void) { return cur_geom.mass / 1000 * 9.81; }

double setup_hold(void)
{
    if (!have) return 0;
    // A taped blank that has come loose is held only by friction under its own weight; otherwise
    // the hold along u applies.
    return g_stat.loose ? setup_kit()->friction.part_on_table * weight() : cur_geom.hold[0];
}

double setup_margin(double *smallest, double *safety)
{
    if (smallest) *smallest = g_stat.smallest;
    if (safety) *safety = setup_kit()->friction.safety;
    // The safety factor is both stored through safety and returned. smallest stays INFINITY until
    // a cut is measured.
    return setup_kit()->friction.safety;
}

// ---- slipping -----------------------------------------------------------------------------------

static void slip(double du, double dv, double a, double force, double hold, double fu, double fv)
{
    // Turns the step from the blank's u/v frame into machine X/Y. For example, at 90 degrees a
    // step of du = 0.5 becomes dx = 0, dy = 0.5.
    double dx = du * cos(a) - dv * sin(a), dy = du * sin(a) + dv * cos(a);
    g_stat.slips++;
    stock_pose_t pose = {stock.x0 + dx, stock.y0 + dy, stock.angle, stock.z0};
    stock_set_pose(&pose);
    g_stat.total[0] += dx, g_stat.total[1] += dy;
    // A taped blank that slips once stays loose until the next place or move.
    if (cur.fixture == SETUP_TAPE) g_stat.loose = 1;
    version++;
    char text[640];
    tr_snprintf(
        text, sizeof text,
        i18n_ngettext("setup",
                      "The workpiece slipped in its fixture (cutting force %s above the %s it holds): %u slip so "
                      "far, %s off",
                      "The workpiece slipped in its fixture (cutting force %s above the %s it holds): %u slips "
                      "so far, %s off",
                      g_stat.slips),
        stock_q(Q_FORCE, 0, force), stock_q(Q_FORCE, 0, hold), g_stat.slips,
        stock_q(Q_LEN, 1, hypot(g_stat.total[0], g_stat.total[1])));
    setup_notice(text);
    // The trace records the force before the peak scaling, in machine terms.
    trace_event("workpiece slipped %.3f %.3f (force %.1f N, hold %.1f N)", dx, dy, hypot(fu, fv), hold);
}

void setup_on_cut(const stock_cut_t *c)
{
    // The guard drops the callback that stock_set_pose triggers while finishing the pending chunk.
    // The test !(F >= 1e-6) also rejects NaN.
    static bool busy;   // moving the blank finishes the pending chunk, which must not slip again
    double F = hypot(c->fx, c->fy);
    if (busy || !have || !(F >= 1e-6)) return;
    // The mean force is scaled up to the chunk's peak; a peak of 300 N over a mean of 200 N scales
    // it by 1.5.
    double s = c->peak_n > F ? c->peak_n / F : 1, a = stock.angle;
    // Turns the machine-frame force into the blank's u/v frame, the inverse of the turn in slip.
    double fu = (c->fx * cos(a) + c->fy * sin(a)) * s, fv = (c->fy * cos(a) - c->fx * sin(a)) * s;
    double hu = cur_geom.hold[0], hv = cur_geom.hold[1];
    if (g_stat.loose) hu = hv = setup_kit()->friction.part_on_table * weight();
    double m, du, dv, force;
    // An infinite hold along v means only the u component can push the blank. It slips along u
    // when that component outweighs the hold along u. Otherwise the hold along u is weighed
    // against the resultant, and the step follows the force's direction.
    if (std::isinf(hv)) {
        if (std::isinf(hu) || fabs(fu) <= 1e-9) return;
        force = fabs(fu), m = hu / force, du = fu > 0 ? 0.5 : -0.5, dv = 0;
    } else {
        force = hypot(fu, fv);
        if (force <= 1e-9) return;
        m = hu / force, du = 0.5 * fu / force, dv = 0.5 * fv / force;
    }
    // m is hold over force; for example, 100 N of hold against 250 N gives 0.4. The smallest value
    // seen is kept for the margin reports.
    g_stat.smallest = fmin(g_stat.smallest, m);
    // Slipping happens only when the force exceeds the hold, and each event moves the blank 0.5
    // mm.
    if (m >= 1) return;
    busy = true;
    slip(du, dv, a, force, hu, fu, fv);
    busy = false;
}

// ---- after a language change --------------------------------------------------------------------

void setup_relang(void)
{
    // Rebuilds the set-up in force with the checks skipped, only to reword its description and
    // warnings in the new language. The geometry itself is left as it was. If the rebuild fails,
    // the old texts stay.
    if (!have) return;
    setup_build_ctx_t ctx = {};
    ctx.tip_offset = plant_cfg.tool_extra_mm;
    ctx.skip_checks = 1;
    static setup_geom_t g;
    if (!setup_build(&cur, &ctx, &g)) return;
    setup_warnings(&ctx, &g);   // the checks are skipped, the warnings are made again
    memcpy(cur_geom.description, g.description, sizeof g.description);
    memcpy(cur_geom.warning, g.warning, sizeof g.warning);
}

// ---- published forms ----------------------------------------------------------------------------

int setup_state_json(char *buf, size_t size)
{
    // Produces an object member (starting with "setup":) for the caller to embed in its state
    // message. The static buffers make it non-reentrant.
    zb_refresh();
    static char spec[1600], z[1600], text[420], warn[420], msg[500], reason[320];
    if (have)
        setup_format(&cur, "place", spec, sizeof spec);
    else
        snprintf(spec, sizeof spec, "null");
    zb_json(z, sizeof z);
    setup_json_text(text, 400, have ? cur_geom.description : "", true);
    setup_json_text(warn, 400, have ? cur_geom.warning : "", true);
    setup_json_text(msg, 480, g_msg, true);
    setup_json_text(reason, 300, g_refused ? g_reason_en : "", true);
    // No measured cut yet is shown as a margin of 0.
    double margin = std::isinf(g_stat.smallest) ? 0 : g_stat.smallest;
    int n = snprintf(
        buf, size,
        "\"setup\":{\"on\":%d,\"version\":%u,\"spec\":%s,\"slip\":[%.3f,%.3f],\"slips\":%u,\"mass_g\":%.1f,"
        "\"margin\":%.2f,\"safety\":%.1f,\"text\":\"%s\",\"warn\":\"%s\",\"msg\":\"%s\",\"refused\":%d,"
        "\"reason_en\":\"%s\",%s}",
        have ? 1 : 0, version, spec, g_stat.total[0], g_stat.total[1], g_stat.slips, have ? cur_geom.mass : 0.0, margin,
        setup_kit()->friction.safety, text, warn, msg, g_refused ? 1 : 0, reason, z);
    if (n < 0 || (size_t)n >= size) {   // a member cut short would break the message: none at all
        if (size) buf[0] = 0;
        return 0;
    }
    return n;
}

int setup_fixture_json(char *buf, size_t size)
{
    if (size < 64) {
        if (size) buf[0] = 0;
        return 0;
    }
    // Writes nothing useful below 64 bytes. A part is tried only while at least 200 bytes remain,
    // and one that would not leave room for "]}" and the terminator is dropped, so the array
    // always closes properly.
    size_t len = (size_t)snprintf(buf, size, "{\"type\":\"fixture\",\"version\":%u,\"prims\":[", version);
    for (int i = 0; have && i < cur_geom.n_parts && size - len >= 200; i++) {
        const setup_prim_t &p = cur_geom.parts[i];
        char name[48];
        setup_json_text(name, 40, p.name, true);
        int k = snprintf(buf + len, size - len,
                         "%s{\"id\":\"%s\",\"box\":%d,\"c\":[%.3f,%.3f],\"half\":[%.3f,%.3f],\"ang\":%.6f,\"r\":%.3f,"
                         "\"h\":[%.3f,%.3f],\"part\":%d}",
                         i ? "," : "", name, p.box ? 1 : 0, p.c[0], p.c[1], p.half[0], p.half[1], p.angle, p.r, p.h[0],
                         p.h[1], p.part);
        if (k < 0 || len + (size_t)k + 3 > size) {   // the part stops at its own boundary
            buf[len] = 0;
            break;
        }
        len += (size_t)k;
    }
    len += (size_t)snprintf(buf + len, size - len, "]}");
    return (int)len;
}

// JSON has no infinity, so an unlimited hold or margin is written as -1.
static double as_number(double v) { return std::isinf(v) ? -1 : v; }

void setup_summary(FILE *f)
{
    // Writes nothing if no set-up was ever in force and nothing was refused.
    if (!have && !g_stat.refusals) return;
    zb_refresh();
    static char spec[1600], z[1600], text[420], msg[500], plate[64];
    if (have)
        setup_format(&cur, "place", spec, sizeof spec);
    else
        snprintf(spec, sizeof spec, "null");
    zb_json(z, sizeof z);
    setup_json_text(text, 400, have ? cur_geom.description : "", true);
    setup_json_text(msg, 480, g_msg, true);
    plate[0] = 0;
    // The depth cut into the sacrificial plate is reported only when the set-up names a plate
    // material.
    if (have && cur.sac_material[0]) snprintf(plate, sizeof plate, "\"sacrificial_cut_mm\": %.3f, ", plant_cut_into());
    double over = 0;
    // The largest height by which any fixture part's top h[1] rises above the blank's top less the
    // table Z. It stays 0 when no part rises above.
    for (int i = 0; have && i < cur_geom.n_parts; i++)
        over = fmax(over, cur_geom.parts[i].h[1] - (cur_geom.top - setup_table_frame(nullptr, nullptr)));
    const double *h = cur_geom.hold;
    fprintf(
        f,
        "  \"setup\": {\"on\": %s, \"spec\": %s, \"fixture_parts\": %d, \"fixture_over_top_mm\": %.3f, %s\"mass_g\": "
        "%.2f, \"clamp_n\": %.1f, \"hold_n\": [%.1f, %.1f, %.1f], \"slips\": %u, \"slip_mm\": [%.4f, %.4f], "
        "\"hold_margin_min\": %.3f, \"refused\": %u, \"text\": \"%s\", \"msg\": \"%s\", %s},\n",
        have ? "true" : "false", spec, have ? cur_geom.n_parts : 0, over, plate, have ? cur_geom.mass : 0.0,
        have ? cur_geom.clamp : 0.0, have ? as_number(h[0]) : -1, have ? as_number(h[1]) : -1,
        have ? as_number(h[2]) : -1, g_stat.slips, g_stat.total[0], g_stat.total[1], as_number(g_stat.smallest),
        g_stat.refusals, text, msg, z);
}
