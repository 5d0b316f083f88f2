// 3D roughing: the feature's keys, the rest tool, the layers from the blank's top down to the
// part (with extra layers at its flat faces) and the chip-thinning feed; and the driver - height
// grids of a cutter grown by the allowance, per layer the region the tool may clear, less what a
// larger cutter already cleared for rest roughing, planned and cut by adaptive clearing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_grid.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "foundation/json.h"

namespace {
// What the driver holds while it works; freed in one place.
struct r3_work_t {
    cam_grid_t grid = {}, rest_grid = {};
    cam_paths_t zone = {}, rest_zone = {}, reach = {};
    // Runs on every return from cam_op_rough3d once `w` exists: the early returns, the goto failed
    // path and the normal end. None of those paths frees the grids or zones itself.
    ~r3_work_t()
    {
        cam_grid_free(&grid), cam_grid_free(&rest_grid);
        cam_paths_free(&zone), cam_paths_free(&rest_zone), cam_paths_free(&reach);
    }
};

// The paths of one layer; freed whatever way the layer ends.
struct r3_layer_t {
    // P holds where the tool's centre may stand at the layer, and R the region it sweeps from
    // there. H, tmp and tmp2 are scratch for the rest step. The destructor runs at the end of each
    // loop pass, including each `continue`.
    cam_paths_t P = {}, R = {}, H = {}, tmp = {}, tmp2 = {};
    ~r3_layer_t()
    {
        cam_paths_free(&P), cam_paths_free(&R), cam_paths_free(&H), cam_paths_free(&tmp), cam_paths_free(&tmp2);
    }
};
}   // namespace

static bool r3_cancelled(const cam_rough3d_t *r)
{
    // A null cancel pointer means the run is never cancelled. The relaxed load suffices because
    // only the flag is read and no other data is ordered with it.
    return r->cancel && r->cancel->load(std::memory_order_relaxed) != 0;
}

// The zone the tool's centre may take: the reach grown by `grow`, within the area shrunk by 0.05.
static bool r3_zone(const cam_rough3d_t *r, double grow, cam_paths_t *out, char *err, size_t err_size)
{
    // `a` is the reach grown on every side by `grow`; the caller passes the tool's radius less
    // 0.01, so the centre may stand just short of a radius beyond the reach. `b` is the area
    // shrunk by 0.05.
    cam_paths_t a, b;
    cam_paths_init(&a), cam_paths_init(&b);
    bool ok = rect(&a, r->reach[0] - grow, r->reach[1] - grow, r->reach[2] + grow, r->reach[3] + grow) &&
              rect(&b, r->area[0] + 0.05, r->area[1] + 0.05, r->area[2] - 0.05, r->area[3] - 0.05);
    // An area 0.1 wide or narrower on either axis has no room once shrunk. For example, X 10 to
    // 10.08 shrinks to 10.05..10.03, an inverted box. Such an area yields an empty zone and
    // success, not an error.
    if (ok && (r->area[2] - r->area[0] <= 0.1 || r->area[3] - r->area[1] <= 0.1)) {
        cam_paths_free(&a), cam_paths_free(&b);
        cam_paths_init(out);
        return true;
    }
    // Mode 1 keeps what lies in both `a` and `b`, as r3_level also uses it for "within the zone".
    ok = ok && cam_region(&a, 1, &b, 1, 1, out, err, err_size);
    cam_paths_free(&a), cam_paths_free(&b);
    return ok;
}

// A height grid over the area for a flat cutter of radius R (the tool grown by what it leaves).
static bool r3_grid(const cam_dc_t *dc, const cam_rough3d_t *r, double R, double e, const cam_ring_t *rings,
                    int nrings, cam_grid_t *g, char *err, size_t err_size)
{
    cam_cutter_t c;
    char why[300];
    // The grid always uses a flat cutter of diameter 2R, whatever the real tool's shape, so it
    // models the tool grown by the allowance.
    if (!cam_cutter(&c, CAM_CUT_FLAT, why, sizeof why, 2 * R, 0, 0)) {
        snprintf(err, err_size, "rough3d: %s", why);
        return false;
    }
    // The grid's margin is the cutter radius plus one cell on each side of the area. For example,
    // area width 100, R 3.36 and e 0.25 give u 3.61 and nx = ceil(107.22 / 0.25) + 1 = 430.
    double u = R + e;
    double nx = ceil((r->area[2] - r->area[0] + 2 * u) / e) + 1, ny = ceil((r->area[3] - r->area[1] + 2 * u) / e) + 1;
    // The e test also rejects zero and NaN cells. The 1e7 cap keeps the counts within the int32_t
    // casts below.
    if (!(e > 0) || !(nx <= 10000000 && ny <= 10000000)) {
        snprintf(err, err_size, "rough3d: the area is too large for a grid of %s mm", gen_g(e).s);
        return false;
    }
    return cam_grid_drop_with(g, dc, &c, rings, nrings, (int32_t)nx, r->area[0] - u, r->area[1] - u, e, r->floor,
                              (int32_t)ny, err, err_size) != 0;
}

// Where the grid's tip stands at or below level, within the zone.
static bool r3_level(const cam_grid_t *g, const cam_paths_t *zone, double floor, double level, cam_paths_t *out,
                     char *err, size_t err_size)
{
    cam_paths_t below;
    // The region runs from the floor up to `level`, where the grown cutter's tip stands at or
    // below level. It is then kept only within the zone.
    if (!cam_grid_region(g, nullptr, nullptr, &below, err, err_size, floor, level)) return false;
    bool ok = cam_region(&below, 1, zone, 1, 1, out, err, err_size) != 0;
    cam_paths_free(&below);
    return ok;
}

// The region the tool clears at this layer, less what the larger cutter cleared down to within
// rest_stepdown above it; slivers dropped. False only on a failure (err set).
static bool r3_rest(const cam_rough3d_t *r, const r3_work_t *w, double z, cam_paths_t *R, cam_paths_t *H,
                    cam_paths_t *tmp, char *err, size_t err_size)
{
    // zr is the larger cutter's layer, up to rest_stepdown above z but never below the deepest
    // layer. For example, z -6, rest_stepdown 2 and a last layer at -10 give zr -4.
    double zr = fmax(r->layer_z[r->layers - 1], z - r->rest_stepdown);
    cam_paths_free(H);
    // H is where the larger cutter's centre could stand at zr while keeping rest_allowance.
    // Growing H by its radius below gives what it swept.
    if (!r3_level(&w->rest_grid, &w->rest_zone, r->floor, zr - r->rest_allowance + 1e-6, H, err, err_size))
        return false;
    cam_paths_free(tmp);
    if (!cam_offset(H, tmp, err, err_size, r->rest->radius)) return false;
    cam_paths_free(H);
    // Mode 2 subtracts the larger cutter's swept area from R.
    if (!cam_region(R, 1, tmp, 1, 2, H, err, err_size)) return false;
    cam_paths_free(tmp);
    // Shrinking by 0.05 and growing back drops any part of R narrower than about 0.1.
    if (!cam_offset(H, tmp, err, err_size, -0.05)) return false;
    cam_paths_free(R);
    return cam_offset(tmp, R, err, err_size, 0.05) != 0;
}

// The planner's grid covers the box of what it clears: where the centre region reaches past it (the
// tool taking the part's edges from outside the blank), an open path across both boxes, which
// clears nothing, widens the grid so that those centres can be walked. False when out of memory.
static bool r3_span(cam_paths_t *R, const cam_paths_t *P)
{
    cam_box_t r, p;
    cam_paths_bbox(R, &r), cam_paths_bbox(P, &p);
    // Nothing is added when P's box already lies within R's box.
    if (p.xmin >= r.xmin && p.ymin >= r.ymin && p.xmax <= r.xmax && p.ymax <= r.ymax) return true;
    cam_path_t *span = cam_paths_add(R);
    if (!span) return false;
    span->closed = 0;
    return cam_path_add(span, fmin(r.xmin, p.xmin), fmin(r.ymin, p.ymin), 0) &&
           cam_path_add(span, fmax(r.xmax, p.xmax), fmax(r.ymax, p.ymax), 0);
}

int cam_op_rough3d(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_rough3d_t *r, const char *label,
                   cam_op_info_t *info, char *err, size_t err_size)
{
    memset(info, 0, sizeof *info);
    err[0] = 0;
    // The grid's cutter is the tool grown by the allowance plus 0.06.
    double rad = cut->r, grown = rad + r->allowance + 0.06;
    // With no cell given, the cell is an eighth of the radius, held between 0.05 and 0.25. Radius
    // 1 gives 0.125; radius 3 gives 0.25.
    double e = r->cell > 0 ? r->cell : fmin(fmax(rad / 8, 0.05), 0.25);
    if (r->layers < 1 || !r->layer_z) {
        snprintf(err, err_size, "rough3d: no layers to cut");
        return 0;
    }
    cam_ring_t rings[8];
    // The ring count is clamped to the eight slots of `rings`. Each ring's radius is grown in the
    // same way as the cutter.
    int nrings = std::min(std::max(r->nrings, 0), 8);
    for (int i = 0; i < nrings; i++) rings[i] = {r->rings[i].radius + r->allowance + 0.06, r->rings[i].z};
    r3_work_t w;
    if (!r3_grid(dc, r, grown, e, rings, nrings, &w.grid, err, err_size)) return 0;
    if (!r3_zone(r, rad - 0.01, &w.zone, err, err_size) ||
        !rect(&w.reach, r->reach[0], r->reach[1], r->reach[2], r->reach[3]))
        goto failed;
    if (r->rest) {
        // The larger cutter's grid has no rings. Its zone is built like this tool's, from its own
        // radius.
        if (!r3_grid(dc, r, r->rest->radius + r->rest_allowance + 0.06, e, nullptr, 0, &w.rest_grid, err, err_size))
            return 0;
        if (!r3_zone(r, r->rest->radius - 0.01, &w.rest_zone, err, err_size)) goto failed;
    }
    cam_tp_comment(tp, "%s: %d %s from Z%s down to Z%s, %s mm left on the part, adaptive %s mm beside the tool%s",
                   label, r->layers, r->layers == 1 ? "layer" : "layers", gen_f(r->layer_z[0], 3).s,
                   gen_f(r->layer_z[r->layers - 1], 3).s,
                   gen_g(r->allowance).s, gen_g(r->ae).s,
                   r->rest ? " - only what the larger cutter before left (rest)" : "");
    {
        // zp is the floor of the last layer that counts as cut, starting at the top. It sets each
        // layer's depth of cut, the deep test and the travel height.
        double zp = r->top;
        for (int j = 0; j < r->layers; j++) {
            double z = r->layer_z[j];
            if (r3_cancelled(r)) {
                snprintf(err, err_size, "cancelled");
                // Layer -1 closes the layer marking before returning, as on every exit below.
                cam_tp_layer(tp, -1, 0);
                return 0;
            }
            cam_tp_layer(tp, j, z);
            r3_layer_t L;
            // The level is z less the allowance, plus 1e-6. A layer that r3_layers put at a flat
            // face's Z plus the allowance therefore still includes that face.
            if (!r3_level(&w.grid, &w.zone, r->floor, z - r->allowance + 1e-6, &L.P, err, err_size)) goto failed;
            // An empty layer leaves zp where it was, so the next layer's depth is measured from
            // the last layer cut.
            if (!L.P.n) continue;
            // R is every point the tool sweeps from P (P grown by the radius), clipped to the
            // reach.
            if (!cam_offset(&L.P, &L.tmp, err, err_size, rad) ||
                !cam_region(&L.tmp, 1, &w.reach, 1, 1, &L.R, err, err_size))
                goto failed;
            if (r->rest && L.R.n) {
                if (!r3_rest(r, &w, z, &L.R, &L.H, &L.tmp, err, err_size)) goto failed;
                // When the larger cutter left nothing here, this layer counts as cleared to z.
                if (!L.R.n) {
                    zp = z;
                    continue;
                }
                // P is then cut back to the centres within one radius of what is left to clear.
                // The scratch paths are emptied first because they are reused as outputs.
                cam_paths_free(&L.tmp), cam_paths_free(&L.tmp2);
                if (!cam_offset(&L.R, &L.tmp, err, err_size, rad) ||
                    !cam_region(&L.P, 1, &L.tmp, 1, 1, &L.tmp2, err, err_size))
                    goto failed;
                cam_paths_free(&L.P);
                cam_paths_take(&L.P, &L.tmp2);
            }
            if (!L.P.n || !L.R.n) continue;
            if (!r3_span(&L.R, &L.P)) goto failed;
            // Deeper than the radius the tool must go down on a helix; a shallower layer may take
            // a short plunge where no helix fits.
            bool deep = zp - z > rad + 1e-9;
            // The last field tells the planner that entries must go down on a helix.
            cam_aplan_params_t params = {rad, r->ae, 0, 0, nullptr, (uint8_t)(deep ? 1 : 0)};
            cam_aplan_t plan;
            char why[300] = "";
            if (!cam_adaptive_plan(&L.R, &L.P, &params, &plan, why, sizeof why)) {
                // Slivers the planner's cells cannot hold the tool in: nothing this tool can cut.
                if (plan.too_narrow && !r3_cancelled(r)) {
                    if (r->rest) zp = z;
                    continue;
                }
                cam_tp_layer(tp, -1, 0);
                if (r3_cancelled(r)) {
                    snprintf(err, err_size, "cancelled");
                } else if (deep && strstr(why, "by a helix")) {
                    // When a helix is the obstacle, the message suggests a stepdown equal to the
                    // tool's radius, so that no layer is deep enough to need one.
                    snprintf(err, err_size,
                             "rough3d: the layer at Z%s cannot be walked: %.320s - or layers no deeper than the "
                             "tool's radius, where a short plunge is taken: e.g. {\"op\": \"rough3d\", \"geometry\": "
                             "\"relief\", \"stepdown\": %s}",
                             gen_f(z, 3).s, why[0] ? why : "out of memory", gen_f(rad, 2).s);
                } else {
                    snprintf(err, err_size,
                             "rough3d: the layer at Z%s cannot be walked: %.200s - e.g. {\"op\": \"rough3d\", "
                             "\"geometry\": \"relief\", \"ae\": %s}",
                             gen_f(z, 3).s, why[0] ? why : "out of memory", gen_f(fmin(2 * r->ae, rad), 2).s);
                }
                return 0;
            }
            cam_tp_cuts(tp, 0, zp - z, cut->ap);
            // Entries travel 0.5 above the last floor cut. In rest mode they travel rest_stepdown
            // higher still, the span r3_rest lets the larger cutter's layer lie above z.
            double travel = zp + 0.5 + (r->rest ? r->rest_stepdown : 0);
            int cut_ok = cam_op_adaptive_layer(tp, cut, &plan, &L.P, r->ae, z, travel, r->top);
            // rings counts the layers actually cut. The other counters add up the plan's area,
            // steps, entries and links.
            info->rings++;
            info->swept += plan.cut_area;
            info->steps += plan.steps;
            info->count_a += plan.entries;
            info->count_b += plan.links;
            cam_aplan_free(&plan);
            // A failed layer marks the toolpath failed and stops the loop. The check after the
            // retract then reports running out of memory.
            if (!cut_ok) tp->failed = 1;
            if (tp->failed) break;
            zp = z;
        }
    }
    cam_tp_layer(tp, -1, 0);
    cam_op_retract(tp, cut);
    if (tp->failed) {
        snprintf(err, err_size, "rough3d: out of memory for the toolpath");
        return 0;
    }
    return 1;
failed:
    cam_tp_layer(tp, -1, 0);
    // A helper may already have set the message; otherwise the failure is taken to be memory.
    if (!err[0]) snprintf(err, err_size, "rough3d: out of memory");
    return 0;
}

// The layer floors from top down to zb at most s apart, then one at each flat face of the mesh
// over the area (its Z + allowance) not within 0.05 of another; descending. Their count, or -1
// (with n) when more than 150 would be needed.
static int r3_layers(const cam_mesh_t *mesh, const double area[4], double top, double zb, double s, double allowance,
                     double out[199], int *n_steps)
{
    double depth = top - zb;
    // The 1e-9 keeps an exact multiple from gaining a layer. Depth 10 at step 2.5 stays at 4
    // layers, not 5.
    double nn = ceil(depth / s - 1e-9);
    *n_steps = nn > 1e6 ? 1000000 : (int)nn;
    if (nn > 150) return -1;
    int n = nn > 0 ? (int)nn : 0, count = 0;
    // The layers are spaced evenly, not at exactly s. For example, top 0, zb -10 and s 3 give nn 4
    // and floors -2.5, -5, -7.5 and -10.
    for (int i = 1; i < n; i++) out[count++] = top - i * depth / n;
    if (n > 0) out[count++] = zb;
    // The count < 199 test keeps face layers within `out`; at most 150 even layers leave room for
    // 49 face layers.
    for (int t = 0; t < mesh->nt && count < 199; t++) {
        const int *tri = mesh->triangles + 3 * (size_t)t;
        const double *a = mesh->vertices + 3 * (size_t)tri[0], *b = mesh->vertices + 3 * (size_t)tri[1],
                     *c = mesh->vertices + 3 * (size_t)tri[2];
        double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2], vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
        double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx, len = sqrt(nx * nx + ny * ny + nz * nz);
        // Only faces whose normal points up within a 0.99999 cosine count. Degenerate triangles
        // (zero length) and downward faces are skipped.
        if (!(len > 0) || nz / len < 0.99999) continue;
        // A face counts when its bounding box overlaps the area.
        if (fmax(a[0], fmax(b[0], c[0])) < area[0] || fmin(a[0], fmin(b[0], c[0])) > area[2] ||
            fmax(a[1], fmax(b[1], c[1])) < area[1] || fmin(a[1], fmin(b[1], c[1])) > area[3])
            continue;
        double z = (a[2] + b[2] + c[2]) / 3 + allowance;
        // A face layer must lie strictly between top and zb, so with no depth (n 0) no layers
        // result.
        if (!(z < top - 1e-6 && z > zb + 1e-6)) continue;
        bool near = false;
        // A face within 0.05 of an existing floor, even or face, adds no layer.
        for (int k = 0; k < count && !near; k++) near = fabs(out[k] - z) < 0.05;
        if (!near) out[count++] = z;
    }
    std::sort(out, out + count, [](double x, double y) { return x > y; });
    return count;
}

int op_rough3d(gen_state_t *g, gen_op_t *o, const gen_params_t *p)
{
    json_node *ft = o->feature;
    if (g->tool_kind != GEN_FLAT && g->tool_kind != GEN_BULL) {
        snprintf(o->err, o->err_size,
                 "rough3d wants a flat or bull-nose end mill in the spindle (e.g. tool \"flat 6 n2 L20\")");
        return 0;
    }
    double D = g->tool_d, rad = D / 2;
    // A missing key or a non-number gives NaN, which selects the defaults below.
    double allowance = json_num(json_get(ft, "allowance"), NAN), ae = json_num(json_get(ft, "ae"), NAN);
    if (!std::isfinite(allowance)) allowance = 0.3;
    if (!std::isfinite(ae)) ae = 0.1 * D;
    // For a 6 mm tool, ae must lie between 0.12 and 3 mm. A NaN fails either range.
    if (!(allowance >= 0 && allowance <= 5) || !(ae >= 0.02 * D - 1e-12 && ae <= 0.5 * D + 1e-12)) {
        snprintf(o->err, o->err_size,
                 "rough3d: allowance %s mm (0 to 5: what is left on the part for the finish, 0.3 if left out), ae %s "
                 "mm (2 to 50 %% of the tool: the walk's width, 10 %% if left out)",
                 gen_g(allowance).s, gen_g(ae).s);
        return 0;
    }
    cam_cutter_t tool, rest;
    char why[300];
    if (!cam_cutter(&tool, g->tool_kind, why, sizeof why, D, g->tool_corner, 0)) {
        snprintf(o->err, o->err_size, "rough3d: %s", why);
        return 0;
    }
    json_node *rest_from = json_get(ft, "rest_from");
    double rest_a = 0, rest_s = 0;
    if (rest_from) {
        if (!rest_cutter(p, o, &tool, &rest)) return 0;
        rest_a = json_num(json_get(ft, "rest_allowance"), NAN);
        rest_s = json_num(json_get(ft, "rest_stepdown"), NAN);
        // Only a missing key takes the default. A key that is present but not a number stays NaN
        // and fails the check below.
        if (!json_get(ft, "rest_allowance")) rest_a = allowance;
        // Half the radius is a quarter of the diameter, as the message says.
        if (!json_get(ft, "rest_stepdown")) rest_s = rest.radius / 2;
        if ((rest.kind != CAM_CUT_FLAT && rest.kind != CAM_CUT_BULL) || !(rest_a >= 0 && rest_a <= 5) ||
            !(rest_s > 0 && rest_s <= 4 * rest.radius)) {
            snprintf(o->err, o->err_size,
                     "rough3d: rest_from - a flat or bull-nose end mill that roughed before (a ball's or a V-bit's is "
                     "not a roughing), rest_allowance %s mm (0 to 5: what it left on the part, this one's if left "
                     "out), rest_stepdown %s mm (its layers' step, up to twice its diameter; a quarter of it if left "
                     "out) - e.g. {\"op\": \"rough3d\", \"geometry\": \"relief\", \"tool\": 4, \"rest_from\": 2}",
                     gen_g(rest_a).s, gen_g(rest_s).s);
            return 0;
        }
        // This tool's allowance is raised to the larger cutter's allowance, never lowered.
        if (allowance < rest_a) {
            note(g,
                 "rough3d: allowance %s -> %s mm, the larger cutter's (rest_allowance) - closer, the %s mm it left "
                 "along every wall would stand its full height and this one's entries come down beside it",
                 gen_g(allowance).s, gen_g(rest_a).s, gen_g(rest_a - allowance).s);
            allowance = rest_a;
        }
    }
    cam_mesh_t mesh;
    cam_dc_t dc;
    char label[200];
    if (!mesh_of(g, o, p, &mesh, &dc, label)) return 0;
    int ok = 0;
    do {
        // dc.box holds X, Y and Z minima, then maxima. This keeps the X and Y corners.
        double mbox[4] = {dc.box[0], dc.box[1], dc.box[3], dc.box[4]}, area[4], reach[4];
        if (!area_of(g, o, p, mbox, area, reach)) break;
        // Without a blank, the floor is 1 below the mesh's lowest point.
        double top = 0, floor_z = g->blank ? g->blank_bottom : dc.box[2] - 1;   // Z 0 is the blank's top
        double zb = fmax(floor_z, surface_low(&dc, area, ae) + allowance);
        // The default stepdown is a quarter of the diameter, no more than the cut's ap and at
        // least 0.05. D 6 with ap 2 gives 1.5.
        double s_default = fmax(fmin(D / 4, g->cut.ap), 0.05);
        json_node *sd = json_get(ft, "stepdown");
        double s = sd ? json_num(sd, NAN) : s_default;
        if (!clear_over(o, g->cut.safe_z, top)) break;
        if (!(s >= 0.05 && s <= 2 * D)) {
            snprintf(o->err, o->err_size,
                     "rough3d: stepdown %s mm - each layer's depth, 0.05 at least and the tool's diameter twice at "
                     "most, e.g. {\"op\": \"rough3d\", \"geometry\": \"relief\", \"stepdown\": %s}",
                     gen_g(s).s, gen_f(s_default, 2).s);
            break;
        }
        if (!reach_ok(o, top - zb)) break;
        // The area is inside the blank when the tool, at the area's edge, stops short of the
        // blank's box on any side.
        bool inside = g->blank && (area[0] - rad > g->blank_box[0] + 1e-6 || area[1] - rad > g->blank_box[1] + 1e-6 ||
                                   area[2] + rad < g->blank_box[2] - 1e-6 || area[3] + rad < g->blank_box[3] - 1e-6);
        if (inside && g->tool_shank > D && g->tool_reach > 0 && top - zb > g->tool_reach + 1e-9) {
            snprintf(o->err, o->err_size,
                     "rough3d: %s mm deep in an area inside the blank, but the cutter reaches %s mm below its %s mm "
                     "shank - the shank would rub the walls the area leaves standing: a tool that reaches deeper (its "
                     "spec's l), the area left out (the whole blank) or less depth",
                     gen_g(top - zb).s, gen_g(g->tool_reach).s, gen_g(g->tool_shank).s);
            break;
        }
        double layer_z[199];
        int n_steps = 0, layers = r3_layers(&mesh, area, top, zb, s, allowance, layer_z, &n_steps);
        if (layers < 0) {
            snprintf(o->err, o->err_size,
                     "rough3d: %d layers of %s mm from Z%s down to Z%s - 150 at most: a deeper stepdown, e.g. {\"op\": "
                     "\"rough3d\", \"geometry\": \"relief\", \"stepdown\": %s}",
                     n_steps, gen_g(s).s, gen_g(top).s, gen_g(zb).s, gen_f(ceil((top - zb) / 150 * 10) / 10, 1).s);
            break;
        }
        if (layers == 0) {
            snprintf(o->err, o->err_size, "rough3d: nothing to rough - the mesh (Z %s to %s) is not under the blank's top Z%s",
                     gen_f(dc.box[2], 2).s, gen_f(dc.box[5], 2).s, gen_g(top).s);
            break;
        }
        // Thinner chips beside a narrow walk: the feed raised to keep each tooth's load.
        cam_cut_t cut = g->cut;
        cut.top = top;
        cut.feed_link = g->feed_max;
        // The chip-thinning factor is clamped to 1 through 2. D 6 with ae 0.6 gives 6 / (2 × 1.8)
        // ≈ 1.67; ae at half D gives 1; ae at 2 % of D clamps to 2.
        double thin = fmin(fmax(D / (2 * sqrt((D - ae) * ae)), 1), 2);
        // The raised feed never passes feed_max when feed_max is set.
        cut.feed = gen_round(g->feed_max > 0 ? fmin(g->feed_max, g->cut.feed * thin) : g->cut.feed * thin);
        cam_ring_t rings[7];
        cam_rough3d_t rp = {};
        rp.ae = ae, rp.allowance = allowance;
        memcpy(rp.area, area, sizeof rp.area);
        memcpy(rp.reach, reach, sizeof rp.reach);
        rp.layer_z = layer_z, rp.layers = layers, rp.top = top, rp.cell = 0, rp.floor = floor_z;
        rp.nrings = rings_of(g, p, rings), rp.rings = rings;
        rp.cancel = p->cancel;
        rp.rest = rest_from ? &rest : nullptr, rp.rest_allowance = rest_a, rp.rest_stepdown = rest_s;
        g->leave_wall = g->leave_floor = allowance;
        cam_op_info_t info;
        ok = cam_op_rough3d(&g->tp, &cut, &dc, &rp, label, &info, o->err, o->err_size);
        if (!ok) break;
        // step is the largest gap between floors, including the one from the top to the first
        // floor.
        double step = top - layer_z[0];
        for (int j = 1; j < layers; j++) step = fmax(step, layer_z[j - 1] - layer_z[j]);
        cut_kind(g, "rough3d", 'd', ae, step, cut.feed);
        area_box(g, area, 0);
        surface_probes(g, &dc, area, &tool, rings, rp.nrings, allowance + step, 0, top);
        // What may remain is the allowance plus that largest step. In rest mode, on the same
        // surface and version, it is never less than the offset already recorded.
        double left = allowance + step;
        bool same = g->surf_set && !strcmp(g->surf_name, g->surf_next) && g->surf_v == g->surf_next_v;
        if (rest_from && same) left = fmax(left, g->surf_offset);
        surf_set(g, area, left);
    } while (false);
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
    return ok;
}
