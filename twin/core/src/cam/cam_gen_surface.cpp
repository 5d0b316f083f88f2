// The meshes of 3D features and the surface they leave for later ones: loading a stored mesh with
// the job's holes capped, the tool as a 3D cutter, the rest tool, the holder's rings, the surface's
// heights, and the inspection points of surfaces and V-carvings.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cam/cam_gen_int.h"
#include "cam/cam_parfor.h"
#include "cam/cam_region.h"
#include "cam/cam_store.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "stock/stock.h"

// The first number in a text ("Ø6 H7" gives 6); NaN when there is none.
static double gsf_first_number(const char *s)
{
    // Scanning starts at the first digit, or at a point followed by a digit, so "Ø6 H7" is read
    // from "6" and ".5" is read as 0.5.
    for (; *s; s++)
        if ((*s >= '0' && *s <= '9') || (*s == '.' && s[1] >= '0' && s[1] <= '9')) return cam_strtod(s, nullptr);
    return NAN;
}

// A hole feature's diameter as the caps take it; NaN when it has none.
static double gsf_hole_d(const gen_params_t *p, const json_node *f, const char *op)
{
    // For bore and ream the diameter comes only from "d", either as a number or as the first
    // number in its text, and the tool table is never consulted.
    json_node *d = json_get((json_node *)f, "d");
    if (!strcmp(op, "bore") || !strcmp(op, "ream")) {
        if (d && d->kind == JSON_NUMBER) return d->number;
        if (d && d->kind == JSON_STRING) return gsf_first_number(d->text);
        return NAN;
    }
    // A thread's size comes from its designation only when it starts with M, so "M8x1.25" gives 8.
    // Inch and pipe designations give NaN, and those holes get no cap.
    if (!strcmp(op, "thread")) {
        const char *t = json_str(json_get((json_node *)f, "thread"), "");
        return (t[0] == 'M' || t[0] == 'm') ? gsf_first_number(t + 1) : NAN;
    }
    // For a drill, an explicit numeric d wins. Otherwise the diameter comes from the tool named in
    // "tool", looked up in the tool table and parsed as a stock spec. Any failure along the way
    // gives NaN.
    if (d && d->kind == JSON_NUMBER) return d->number;
    json_node *tool = json_get((json_node *)f, "tool");
    if (!tool) return NAN;
    int number = 0;
    char spec[64], why[600];
    stock_tool_t t;
    if (!table_tool(p, tool, &number, spec, sizeof spec, why, sizeof why) || !stock_parse_tool(spec, &t, why, sizeof why))
        return NAN;
    return t.diameter;
}

// Appends a disc of 24 triangles, facing up; false when out of memory.
static bool gsf_disc(cam_mesh_t *m, double x, double y, double z, double r)
{
    // Both arrays grow before anything is written: 25 vertices (the centre and 24 rim points) and
    // 24 triangles. The counts change only at the end, so a failed second realloc leaves nv and nt
    // matching the data already there.
    double *v = (double *)realloc(m->vertices, sizeof(double) * 3 * (size_t)(m->nv + 25));
    if (!v) return false;
    m->vertices = v;
    int *t = (int *)realloc(m->triangles, sizeof(int) * 3 * (size_t)(m->nt + 24));
    if (!t) return false;
    m->triangles = t;
    // c is the centre vertex's index, and rim point k sits at c+1+k.
    int c = m->nv;
    double *at = v + 3 * (size_t)c;
    at[0] = x, at[1] = y, at[2] = z;
    for (int k = 0; k < 24; k++) {
        double a = 2 * M_PI * k / 24;
        at[3 + 3 * k] = x + r * cam_cos(a), at[4 + 3 * k] = y + r * cam_sin(a), at[5 + 3 * k] = z;
        int *tri = t + 3 * (size_t)(m->nt + k);
        // Each triangle fans from the centre to two neighbouring rim points, and the modulo closes
        // the last one back to rim point 0. The rim angles run counter-clockwise seen from above,
        // so the winding faces up.
        tri[0] = c, tri[1] = c + 1 + k, tri[2] = c + 1 + (k + 1) % 24;
    }
    m->nv += 25, m->nt += 24;
    return true;
}

// Caps the mouths of the job's drilled, reamed, bored and threaded holes; the caps made, or -1
// when memory runs out.
static int gsf_caps(const gen_state_t *g, const gen_params_t *p, cam_mesh_t *mesh, const cam_dc_t *dc)
{
    const json_node *features = g->features;
    if (!features || features->kind != JSON_ARRAY) return 0;
    cam_cutter_t ball;
    char why[200];
    // A 0.2 mm ball serves as the probe that finds the surface around each mouth. If it cannot be
    // made, no caps are added.
    if (!cam_cutter(&ball, CAM_CUT_BALL, why, sizeof why, 0.2, 0, 0)) return 0;
    // Drops start half a millimetre below box[2], the lowest height this code takes for the mesh.
    // A drop that lands returns a height above low, which tells a landing from a miss.
    double low = dc->box[2] - 0.5;
    int caps = 0;
    for (size_t i = 0; i < features->count; i++) {
        const json_node *f = features->items[i];
        const char *op = json_str(json_get((json_node *)f, "op"), "");
        // When the feature has no "op", gen_op_of supplies one.
        if (!*op) op = gen_op_of(f);
        if (strcmp(op, "drill") && strcmp(op, "ream") && strcmp(op, "bore") && strcmp(op, "thread")) continue;
        json_node *pts = json_get((json_node *)f, "points");
        double d = gsf_hole_d(p, f, op);
        // !(d > 0.1) also rejects NaN, so holes whose diameter could not be found get no cap.
        if (!pts || pts->kind != JSON_ARRAY || !(d > 0.1)) continue;
        for (size_t k = 0; k < pts->count; k++) {
            json_node *pt = pts->items[k];
            if (pt->kind != JSON_ARRAY || pt->count < 2) continue;
            double x = json_num(pt->items[0], NAN), y = json_num(pt->items[1], NAN);
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            double cap = INFINITY;
            bool landed = true;
            // The probe runs around a circle 0.2 mm outside the hole's radius at 24 points. The
            // first miss ends the loop and drops this hole's cap, since the mouth is not
            // surrounded by surface all round.
            for (int j = 0; j < 24 && landed; j++) {
                double a = 2 * M_PI * j / 24, rr = d / 2 + 0.2;
                double z = cam_dc_drop(dc, &ball, x + rr * cam_cos(a), y + rr * cam_sin(a), low);
                landed = z > low;
                // The cap takes the lowest of the heights found around the rim.
                cap = fmin(cap, z);
            }
            if (!landed) continue;
            // The disc is 0.05 mm wider than the hole: for d = 6 its radius is 3.05, while the
            // probes ran at 3.2. Running out of memory ends all capping with -1, and caps added
            // before stay in the mesh.
            if (!gsf_disc(mesh, x, y, cap, d / 2 + 0.05)) return -1;
            caps++;
        }
    }
    return caps;
}

// On success the feature's stored mesh is loaded and its drop structure built, label is filled,
// and the mesh is recorded as the next surface (surf_next, surf_next_v) for surf_set to take up.
// On failure it returns 0 with o->err set and the mesh freed.
int mesh_of(gen_state_t *g, gen_op_t *o, const gen_params_t *p, cam_mesh_t *mesh, cam_dc_t *dc, char *label)
{
    cam_mesh_init(mesh);
    *dc = cam_dc_t{};
    const char *geometry = json_str(json_get(o->feature, "geometry"), "");
    char name[200];
    int version = 0;
    // The geometry reference is split into a store name and a version.
    cam_store_ref(geometry, name, sizeof name, &version);
    if (!name[0] || !cam_store_is_mesh(name, version)) {
        snprintf(o->err, o->err_size,
                 "%s: geometry - a mesh from geometry_import, e.g. {\"op\": \"%s\", \"geometry\": \"relief\"} after "
                 "geometry_import {\"name\": \"relief\", \"file\": \"C:/models/relief.stl\", \"top\": 0}",
                 o->op, o->op);
        return 0;
    }
    char why[800];
    int got = cam_store_load_mesh(name, version, mesh, why, sizeof why);
    // got is the version actually loaded, and it is used both in the label and as surf_next_v.
    if (!got || !cam_dc_build(dc, mesh, why, sizeof why, 0)) {
        snprintf(o->err, o->err_size, "%s: %s", o->op, why);
        cam_mesh_free(mesh);
        return 0;
    }
    int caps = 0;
    // Holes are capped unless "holes" is exactly "cut". A missing key reads as "skip", so capping
    // is the default.
    if (strcmp(json_str(json_get(o->feature, "holes"), "skip"), "cut")) caps = gsf_caps(g, p, mesh, dc);
    // Caps change the mesh, so the drop structure built before them is thrown away. It is rebuilt
    // on the capped mesh, or only freed when caps < 0.
    if (caps) {
        cam_dc_free(dc);
        if (caps < 0 || !cam_dc_build(dc, mesh, why, sizeof why, 0)) {
            if (caps < 0) snprintf(o->err, o->err_size, "%s: out of memory", o->op);
            else snprintf(o->err, o->err_size, "%s: %s", o->op, why);
            cam_mesh_free(mesh);
            return 0;
        }
    }
    // %.160s keeps the name short enough that the version and cap count still fit in the 200-byte
    // label.
    if (caps) snprintf(label, 200, "%.160s v%d, %d hole(s) of the job's capped", name, got, caps);
    else snprintf(label, 200, "%s v%d", name, got);
    snprintf(g->surf_next, sizeof g->surf_next, "%s", name);
    g->surf_next_v = got;
    return 1;
}

int cutter_of(gen_state_t *g, gen_op_t *o, cam_cutter_t *c)
{
    // Only the four mill kinds give a 3D cutter. The V angle is passed halved, as in rest_cutter.
    int k = g->tool_kind;
    if (k != GEN_FLAT && k != GEN_BALL && k != GEN_BULL && k != GEN_V) {
        snprintf(o->err, o->err_size,
                 "%s wants an end mill (flat, ball or bull nose) or a V-bit in the spindle - e.g. tool \"ball 3 n2 "
                 "L20\" for finishing, \"flat 6 n2 L20\" for roughing",
                 o->op);
        return 0;
    }
    char why[300];
    if (!cam_cutter(c, k, why, sizeof why, g->tool_d, g->tool_corner, g->tool_angle / 2)) {
        snprintf(o->err, o->err_size, "%s: %s", o->op, why);
        return 0;
    }
    return 1;
}

int rest_cutter(const gen_params_t *p, gen_op_t *o, const cam_cutter_t *c, cam_cutter_t *rest)
{
    // rest_from names the earlier tool in one of two ways. Digits (optionally after T or t), or an
    // integral number, are a tool table number; any other string is a tool spec.
    json_node *from = json_get(o->feature, "rest_from");
    bool rough = !strcmp(o->op, "rough3d");
    char given[80] = "(a spec)", spec[64] = "", why[600];
    bool ok = false;
    if (from && from->kind == JSON_STRING) {
        snprintf(given, sizeof given, "%.60s", from->text);
        // "T12" skips the T and is checked as "12". An empty remainder is not a number, so "T"
        // alone is taken as a spec.
        const char *s = from->text + (from->text[0] == 'T' || from->text[0] == 't');
        bool number = *s && strspn(s, "0123456789") == strlen(s);
        int no = 0;
        if (number) ok = table_tool(p, from, &no, spec, sizeof spec, why, sizeof why);
        else ok = snprintf(spec, sizeof spec, "%s", from->text) > 0;
    } else if (from && from->kind == JSON_NUMBER && from->number == floor(from->number)) {
        snprintf(given, sizeof given, "%s", gen_g(from->number).s);
        int no = 0;
        ok = table_tool(p, from, &no, spec, sizeof spec, why, sizeof why);
    }
    stock_tool_t t;
    // A drill is refused as a rest tool.
    ok = ok && stock_parse_tool(spec, &t, why, sizeof why) && t.kind != TOOL_DRILL;
    if (ok) {
        int kind = t.kind == TOOL_BALL ? CAM_CUT_BALL : t.kind == TOOL_BULL ? CAM_CUT_BULL
                                                          : t.kind == TOOL_V  ? CAM_CUT_V
                                                                              : CAM_CUT_FLAT;
        // The rest tool's radius must exceed this one's by more than 1e-6, so an equal or smaller
        // tool is refused.
        ok = cam_cutter(rest, kind, why, sizeof why, t.diameter, t.corner, t.angle / 2) &&
             rest->radius > c->radius + 1e-6;
    }
    if (ok) return 1;
    // The example in the message differs by op: roughing shows tool 4 after table tool 2,
    // finishing shows tool 3 after a 6 mm ball spec.
    snprintf(o->err, o->err_size,
             "%s: rest_from %s - the larger tool that %s before this one (its spec, or its number in the tool "
             "table): this one goes only where that left material, e.g. {\"op\": \"%s\", \"geometry\": \"relief\", "
             "\"tool\": %d, \"rest_from\": %s}",
             o->op, given, rough ? "roughed" : "finished", o->op, rough ? 4 : 3, rough ? "2" : "\"ball 6 n2 L20\"");
    return 0;
}

int rings_of(const gen_state_t *g, const gen_params_t *p, cam_ring_t rings[7])
{
    int n = 0;
    // Holder heights are measured from holder_ref. A tool with a known length L moves them by L -
    // holder_ref, so holder_ref 30 and tool_L 35 lift every ring by 5.
    double shift = g->tool_L > 0 ? g->tool_L - p->holder_ref : 0;
    // At most six rings are ever returned, holder rings first, so rings[6] is never written.
    for (int k = 0; k < p->holder_count && k < 6 && n < 6; k++) {
        double h = p->holder[k].height + shift;
        // A ring no wider than the cutter's radius, or not above the tip once shifted, is left
        // out.
        if (p->holder[k].radius > g->cut.r && h > 0) rings[n++] = {p->holder[k].radius, h};
    }
    // A shank wider than the cutting diameter adds a ring of the shank's radius at the tool's
    // reach, but only if a slot is left.
    if (g->tool_shank > g->tool_d && g->tool_reach > 0 && n < 6) rings[n++] = {g->tool_shank / 2, g->tool_reach};
    return n;
}

// Only the loaded mesh and drop structure are freed. surf_set and the name remain, so surf_load
// can load the same surface again.
void surf_free(gen_state_t *g)
{
    cam_dc_free(&g->surf_dc);
    cam_mesh_free(&g->surf_mesh);
    g->surf_loaded = 0;
}

void surf_set(gen_state_t *g, const double box[4], double offset)
{
    // A loaded surface is kept only when the next one has the same name and version; otherwise it
    // is freed for surf_load to replace.
    if (g->surf_loaded && (strcmp(g->surf_name, g->surf_next) || g->surf_v != g->surf_next_v)) surf_free(g);
    snprintf(g->surf_name, sizeof g->surf_name, "%s", g->surf_next);
    g->surf_v = g->surf_next_v;
    memcpy(g->surf_box, box, sizeof g->surf_box);
    g->surf_offset = offset;
    g->surf_set = 1;
    // Clearing surf_failed lets a new surface be tried after an earlier load failed.
    g->surf_failed = 0;
}

// The surface loads lazily, once. After a failure this returns false without touching the store
// again until surf_set runs.
bool surf_load(gen_state_t *g)
{
    if (!g->surf_set || g->surf_failed) return false;
    if (g->surf_loaded) return true;
    char why[800];
    if (!cam_store_load_mesh(g->surf_name, g->surf_v, &g->surf_mesh, why, sizeof why) ||
        !cam_dc_build(&g->surf_dc, &g->surf_mesh, why, sizeof why, 0)) {
        surf_free(g);
        g->surf_failed = 1;
        return false;
    }
    g->surf_loaded = 1;
    return true;
}

namespace {
// The context is read-only for the workers, except row_low: each row writes only its own slot.
struct gsf_low_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const double *box;
    double s, under;
    int nx;
    double *row_low;   // per row
};
}   // namespace

// Row j drops the tiny flat tip at nx+1 points s apart from the box's corner and keeps the lowest
// height that landed (z > under). A row with no landing stays at infinity.
static void gsf_low_rows(void *ctx, int32_t begin, int32_t end)
{
    const gsf_low_t *k = (const gsf_low_t *)ctx;
    for (int32_t j = begin; j < end; j++) {
        double low = INFINITY;
        for (int i = 0; i <= k->nx; i++) {
            double z = cam_dc_drop(k->dc, k->c, k->box[0] + i * k->s, k->box[1] + j * k->s, k->under);
            if (z > k->under) low = fmin(low, z);
        }
        k->row_low[j] = low;
    }
}

double surface_low(const cam_dc_t *dc, const double box[4], double step)
{
    double w = box[2] - box[0], h = box[3] - box[1];
    // The spacing is half the step, but coarse enough to keep the grid near 200 by 200. For a 100
    // x 50 box and step 0.2, sqrt(5000/40000) = 0.354 beats 0.1, giving 282 by 141 cells.
    double s = fmax(step / 2, sqrt(fmax(w * h, 0) / 40000));
    cam_cutter_t c;
    char why[200];
    // A 0.002 mm flat cutter acts as a near point probe. A degenerate box, or a cutter that cannot
    // be made, returns the mesh's own lowest height.
    if (!(s > 0) || !cam_cutter(&c, CAM_CUT_FLAT, why, sizeof why, 0.002, 0, 0)) return dc->box[2];
    // under lies 1 mm below the mesh, so only real landings rise above it.
    double under = dc->box[2] - 1, low = INFINITY;
    // The far ends count when a step lands on them within 1e-9.
    int nx = (int)fmin(floor(w / s + 1e-9), 1e5), ny = (int)fmin(floor(h / s + 1e-9), 1e5);
    // Rows on the parallel loop: the least of finite heights is the same in any order.
    std::vector<double> rows((size_t)ny + 1, INFINITY);
    gsf_low_t k = {dc, &c, box, s, under, nx, rows.data()};
    cam_par_for_shared(ny + 1, 4, 2, gsf_low_rows, &k);
    for (double v : rows) low = fmin(low, v);
    // When nothing landed anywhere, the mesh's lowest height is returned.
    return std::isfinite(low) ? low : dc->box[2];
}

// This is a height callback over the stored rest cutter, dropped from unbounded below. Any
// non-finite drop is reported as NaN.
double rest_on(void *user, double x, double y)
{
    const gen_rest_on_t *u = (const gen_rest_on_t *)user;
    double z = cam_dc_drop(u->dc, &u->c, x, y, -INFINITY);
    return std::isfinite(z) ? z : NAN;
}

namespace {
// One inspection point of a surface: its place, and what the drops there found.
struct gsf_probe_t {
    // z is the tip's height and slope the gradient's size there. tol is the gap the cutter may
    // leave, and keep marks points that passed every test.
    double x, y, z, slope, tol;
    bool keep;
};
// Every worker shares this context, writing pts only at its own indices.
struct gsf_probes_t {
    const cam_dc_t *dc;
    const cam_cutter_t *tip, *c;
    const cam_ring_t *rings;
    int nrings;
    double base, per_slope, z_max;
    gsf_probe_t *pts;
};
}   // namespace

static void gsf_probe_body(void *ctx, int32_t begin, int32_t end)
{
    const gsf_probes_t *k = (const gsf_probes_t *)ctx;
    // Every height here comes from the near-point tip dropped from unbounded below.
    auto at = [&](double x, double y) { return cam_dc_drop(k->dc, k->tip, x, y, -INFINITY); };
    for (int32_t i = begin; i < end; i++) {
        gsf_probe_t *p = &k->pts[i];
        double x = p->x, y = p->y;
        p->keep = false;
        double z = at(x, y);
        // Points off the mesh, or above z_max, are not inspected.
        if (!std::isfinite(z) || z > k->z_max) continue;
        // Central differences 0.05 mm each side give the gradient. Heights 0.02 apart across x
        // give gx = 0.2.
        double gx = (at(x + 0.05, y) - at(x - 0.05, y)) / 0.1, gy = (at(x, y + 0.05) - at(x, y - 0.05)) / 0.1;
        double slope = hypot(gx, gy);
        // Slopes above 1.5 (about 56 degrees) are dropped. A NaN slope, from a side drop off the
        // mesh, fails this test too.
        if (!(slope <= 1.5)) continue;
        // tol grows with slope: base 0.01 and per_slope 0.02 give 0.04 at slope 1.5.
        double tol = k->per_slope * slope + k->base;
        // With a cutter given, a point is dropped when the cutter, with its holder rings, stops
        // more than tol above the tip's height.
        if (k->c && cam_dc_drop_with(k->dc, k->c, k->rings, k->nrings, nullptr, x, y, -INFINITY) > z + tol) continue;
        p->z = z, p->slope = slope, p->tol = tol, p->keep = true;
    }
}

void surface_probes(gen_state_t *g, const cam_dc_t *dc, const double box[4], const cam_cutter_t *c,
                    const cam_ring_t *rings, int nrings, double base, double per_slope, double z_max)
{
    cam_cutter_t tip;
    char why[200];
    if (!cam_cutter(&tip, CAM_CUT_FLAT, why, sizeof why, 0.002, 0, 0)) return;
    double w = box[2] - box[0], h = box[3] - box[1];
    if (!(w > 0 && h > 0)) return;
    // The spacing aims at about 2000 points over the box, never closer than 0.3 mm. A 100 x 50 box
    // gives 1.58 mm.
    double step = fmax(sqrt(w * h / 2000), 0.3);
    // The drops on the parallel loop, the points added in their order afterwards.
    std::vector<gsf_probe_t> pts;
    // If building the grid runs out of memory, no probes are added at all.
    try {
        for (double y = box[1] + step / 2; y < box[3]; y += step)
            for (double x = box[0] + step / 2; x < box[2]; x += step) pts.push_back({x, y, 0, 0, 0, false});
    } catch (...) {
        return;
    }
    gsf_probes_t k = {dc, &tip, c, rings, nrings, base, per_slope, z_max, pts.data()};
    cam_par_for_shared((int32_t)pts.size(), 16, 8, gsf_probe_body, &k);
    // Probes are added serially in grid order, so the result does not depend on how the parallel
    // loop split the work.
    for (const gsf_probe_t &p : pts) {
        if (!p.keep) continue;
        int32_t before = g->probe_count;
        // The probe is added at -p.z.
        probe_add(g, 's', p.x, p.y, -p.z, 1);
        // slope and tol are set only when probe_add actually appended a probe.
        if (g->probe_count > before) g->probes[before].slope = (float)p.slope, g->probes[before].tol2 = (float)p.tol;
    }
}

// Points inside the region get depths from their distance to the edge. A band outside it gets top
// points, and the region is kept as the feature's band.
void vcarve_probes(gen_state_t *g, const cam_paths_t *region, bool floor_left, double tan_half, double w_max)
{
    cam_box_t box;
    cam_paths_bbox(region, &box);
    if (box.xmax > box.xmin && box.ymax > box.ymin) {
        // The spacing aims at about 800 points over the region's area, at least 0.1 mm: an area of
        // 200 gives 0.5.
        double step = fmax(sqrt(fmax(fabs(cam_paths_area(region)), 0.01) / 800), 0.1);
        for (double y = box.ymin + step / 2; y < box.ymax; y += step)
            for (double x = box.xmin + step / 2; x < box.xmax; x += step) {
                if (!cam_paths_inside(region, 0, x, y)) continue;
                double C = cam_paths_dist(region, x, y);
                // Points within 0.06 of the edge are skipped. With floor_left, so are those within
                // 0.06 of w_max or beyond.
                if (C < 0.06 || (floor_left && C > w_max - 0.06)) continue;
                int32_t before = g->probe_count;
                // The depth is the distance, capped at w_max, over tan_half. With tan_half 0.5 and
                // C = 1 it is 2, and the probe's slope is 1/tan_half.
                probe_add(g, 'v', x, y, fmin(C, w_max) / tan_half, C);
                if (g->probe_count > before) g->probes[before].slope = (float)(1 / tan_half);
            }
    }
    // The top round the carving must stand.
    char why[200];
    cam_paths_t wide, near, ring;
    cam_paths_init(&ring);
    // The top probes come from the offsets of 3 and 0.06: a grid in the region combined from them
    // with op 2, and the outline of the 0.06 offset.
    if (cam_offset(region, &wide, why, sizeof why, 3)) {
        if (cam_offset(region, &near, why, sizeof why, 0.06)) {
            if (cam_region(&wide, 1, &near, 1, 2, &ring, why, sizeof why)) probe_grid(g, &ring, nullptr, 'o', 0);
            probe_edges(g, &near, 'o', 0);
            cam_paths_free(&near);
        }
        cam_paths_free(&wide);
    }
    // ring is initialised before the offsets, so it can be freed on every path.
    cam_paths_free(&ring);
    int i = g->feature_index;
    // Bands are kept only for feature indices 0 to 63.
    if (i < 0 || i >= 64) return;
    cam_paths_free(&g->bands[i]);
    // A failed copy leaves the band freed, not half filled.
    if (!cam_paths_copy(&g->bands[i], region)) cam_paths_free(&g->bands[i]);
}
