// The features the generator cuts itself: a chamfer along a shape's edges with a V-bit, engraving
// strokes at a depth (also under a stored mesh's surface), and V-carving a region along its middle
// lines.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "cam/cam_store.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

// A V-bit's angle within 1 and 179 degrees.
static bool gin_v_bit(const gen_state_t *g)
{
    // The 1 to 179 degree bounds keep the tangent of the half angle finite and positive for the
    // divisions that follow.
    return g->tool_kind == GEN_V && g->tool_angle >= 1 && g->tool_angle <= 179;
}

// The depth that gives the width is width over tan(half angle): a 90 degree bit makes 0.5 at depth
// 0.5, and a 60 degree bit at 0.866. The region's edges are then contoured once at that depth
// below the faced top.
int gen_chamfer(gen_state_t *g, gen_op_t *o)
{
    if (!gin_v_bit(g)) {
        snprintf(o->err, o->err_size, "chamfer wants a V-bit or a chamfer mill in the spindle (e.g. tool \"v 6 90\")");
        return 0;
    }
    double width;
    if (!need(o, "width", &width)) return 0;
    double r = g->cut.r, t = cam_tan(g->tool_angle / 2 * M_PI / 180);
    double depth = width / t, cone = r / t;
    // A width that is not positive (NaN included), or one needing more than the cone's height r/t,
    // is refused: with r 3, a 90 degree bit allows up to 3.
    if (!(width > 0) || depth > cone + 1e-9) {
        snprintf(o->err, o->err_size,
                 "chamfer: a width of %s mm wants %s mm deep - the %s mm V-bit's cone is %s mm high (a width up to "
                 "%s mm)",
                 gen_g(width).s, gen_f(depth, 2).s, gen_g(g->tool_d).s, gen_f(cone, 2).s, gen_f(r, 2).s);
        return 0;
    }
    cam_shape_t shape;
    char label[260];
    cam_paths_t region;
    cam_paths_init(&region);
    // The shape is freed whether or not this succeeds; only the region is used after.
    int ok = shape_of(g, o, &shape, label) && region_of(o, &shape, &region);
    cam_shape_free(&shape);
    if (!ok) return 0;
    cam_box_t box;
    cam_paths_bbox(&region, &box);
    // The top is asked for over the region's box grown by the width, the band the chamfer reaches.
    double top = faced_top(g, box.xmin - width, box.ymin - width, box.xmax + width, box.ymax + width);
    size_t n = strlen(label);
    snprintf(label + n, sizeof label - n, ", its edges chamfered %s mm", gen_f(width, 3).s);
    n = strlen(label);
    if (top < 0) snprintf(label + n, sizeof label - n, ", from Z%s, the top faced before", gen_f(top, 3).s);
    // A copy of the cut does the whole depth in one step, so g->cut stays as it was for later
    // features.
    cam_cut_t cut = g->cut;
    cut.ap = depth;
    cut.top = top;
    double z = top - depth;
    cam_op_info_t info;
    ok = cam_op_contour(&g->tp, &cut, &region, 'n', &z, 1, depth, nullptr, label, &info, o->err, o->err_size);
    if (ok) area_band(g, &region, width + 0.06);
    cam_paths_free(&region);
    return ok;
}

// With "surface", the strokes follow a stored mesh, the cutter dropped onto it through rest_on and
// cutting depth below it. Otherwise they are cut depth below the faced top.
int gen_engrave(gen_state_t *g, gen_op_t *o)
{
    int k = g->tool_kind;
    if (k != GEN_FLAT && k != GEN_BALL && k != GEN_V) {
        snprintf(o->err, o->err_size, "engrave wants a V-bit or a small end mill");
        return 0;
    }
    cam_shape_t shape;
    double depth;
    char label[200];
    if (!engrave_shape(o, &shape, &depth, label)) return 0;
    cam_paths_t *strokes = &shape.paths;
    double r = g->cut.r;
    cam_op_info_t info;
    int ok;
    json_node *surface = json_get(o->feature, "surface");
    if (surface) {
        char name[200], why[800], on[300];
        int version = 0;
        cam_store_ref(json_str(surface, ""), name, sizeof name, &version);
        // An empty name gets a message with an example, and the shape is freed before returning.
        if (!name[0]) {
            snprintf(o->err, o->err_size,
                     "engrave: surface - a mesh from geometry_import to engrave on, e.g. {\"op\": \"engrave\", "
                     "\"text\": \"KR\", \"x\": 0, \"y\": 0, \"height\": 5, \"depth\": 0.2, \"surface\": \"insert\"}");
            cam_shape_free(&shape);
            return 0;
        }
        cam_mesh_t mesh;
        cam_dc_t dc = {};
        int got = cam_store_load_mesh(name, version, &mesh, why, sizeof why);
        ok = got && cam_dc_build(&dc, &mesh, why, sizeof why, 0);
        // Only load or build failures write err here; the later calls in the chain write their
        // own.
        if (!ok) snprintf(o->err, o->err_size, "%s: %s", o->op, why);
        snprintf(on, sizeof on, "%.180s on %.100s v%d", label, name, got);
        gen_rest_on_t user = {&dc, {}};
        // The clearance height must stand 1 above the mesh box's box[5].
        ok = ok && cutter_of(g, o, &user.c) && clear_over(o, g->cut.safe_z, dc.box[5]);
        ok = ok && cam_op_follow_on(&g->tp, &g->cut, strokes, rest_on, &user, on, depth, 0.2, dc.box[5] + 1, &info,
                                    o->err, o->err_size);
        // dc and mesh are freed on success and on failure alike.
        cam_dc_free(&dc);
        cam_mesh_free(&mesh);
    } else {
        cam_box_t box;
        cam_paths_bbox(strokes, &box);
        double top = faced_top(g, box.xmin - r, box.ymin - r, box.xmax + r, box.ymax + r);
        // Nothing left to cut is only reported through faced_nothing; the strokes are still cut.
        if (!(top > -depth)) faced_nothing(g, o->op, top, depth);
        ok = cam_op_follow(&g->tp, &g->cut, strokes, label, &info, o->err, depth, o->err_size);
    }
    // The recorded band is the tool's radius plus 0.06 either side of the strokes.
    if (ok) area_band(g, strokes, r + 0.06);
    cam_shape_free(&shape);
    return ok;
}

// The region is carved along its middle lines, no deeper than max_depth. Where the region is wider
// than the bit reaches at that depth, a flat floor is left, reported by a comment, a note and the
// probes.
int gen_vcarve(gen_state_t *g, gen_op_t *o)
{
    if (!gin_v_bit(g)) {
        snprintf(o->err, o->err_size,
                 "vcarve wants a V-bit in the spindle (e.g. tool \"v 6 60\": 6 mm across, 60 degrees)");
        return 0;
    }
    double half = g->tool_angle / 2 * M_PI / 180, t = cam_tan(half);
    double cone = g->cut.r / t;
    json_node *m = json_get(o->feature, "max_depth");
    // Without max_depth the full cone height is used; a non-numeric value becomes NaN and is
    // refused.
    double depth = m ? json_num(m, NAN) : cone;
    if (!(depth > 0 && depth <= cone + 1e-9)) {
        snprintf(o->err, o->err_size,
                 "vcarve: max_depth %s mm - more than 0, and the %s mm %s degree V-bit's cone is %s mm high (its "
                 "sides cut no deeper)",
                 gen_g(depth).s, gen_g(g->tool_d).s, gen_g(g->tool_angle).s, gen_f(cone, 3).s);
        return 0;
    }
    cam_shape_t shape;
    char label[200], vlabel[220];
    cam_paths_t region;
    cam_paths_init(&region);
    int ok = shape_of(g, o, &shape, label) && region_of(o, &shape, &region);
    cam_shape_free(&shape);
    if (!ok) return 0;
    // A leading "pocket " is dropped from the label, so "pocket circle" becomes "vcarve circle".
    snprintf(vlabel, sizeof vlabel, "vcarve %s", strncmp(label, "pocket ", 7) ? label : label + 7);
    cam_op_info_t info;
    ok = cam_op_vcarve(&g->tp, &g->cut, &region, vlabel, &info, o->err, half, depth, o->err_size);
    if (ok) {
        // w is the half-width the bit reaches at max depth: a 60 degree bit at depth 2 gives 2 x
        // 0.577 = 1.155, the offset suggested for pocketing first.
        double w = depth * t;
        vcarve_probes(g, &region, info.vc_flat > 0, t, w);
        if (info.vc_flat > 0) {
            comment(g, "a floor of %s mm2 is left %s mm deep: an end mill's - pocket the shape with offset -%s first",
                    gen_f(info.vc_flat, 1).s, gen_f(depth, 3).s, gen_f(w, 3).s);
            note(g,
                 "%s: wider than the V-bit reaches down, a floor of %s mm2 is left %s mm deep - clear it with an end "
                 "mill first: pocket the same shape with \"offset\": -%s and \"depth\": %s, then V-carve",
                 vlabel, gen_f(info.vc_flat, 1).s, gen_f(depth, 3).s, gen_f(w, 3).s, gen_f(depth, 3).s);
        }
    }
    cam_paths_free(&region);
    return ok;
}
