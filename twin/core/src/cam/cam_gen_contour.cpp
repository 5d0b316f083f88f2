// The contour operation: side, depth, outline and tabs checked, the start Z and layers found, the
// strategy run, then the cut recorded: its width of cut, tabs, swept band and probe points.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"
#include "foundation/json.h"

// Makes a contour feature into toolpaths. op_contour reads the side and checks the depth and end
// mill. It takes the outline: a copy of the shape's paths for "on", the filled region otherwise.
// It then parses the tabs, finds the start Z from earlier facing or pockets, spaces the layers
// evenly down to the depth and runs cam_op_contour. Afterwards it records the width of cut,
// appends tabs to the state's growing list, stores the feature's swept band and lays probe points
// over the cut floor and the untouched top. Each failure writes o->err and returns 0.
static const char *const gco_tabs_help =
    "contour: tabs - a count (4) or {\"count\": 4, \"width\": 4, \"height\": 1, \"holes\": false} (mm; holes: tabs in "
    "the outline's holes too, true or false - default true)";

// "tabs" into the record; false with the message.
static bool gco_tabs(gen_op_t *o, double depth, cam_tabs_t *t)
{
    *t = {0, 4, 1, 0};
    json_node *j = json_get(o->feature, "tabs");
    bool height_given = false;
    if (j) {
        if (j->kind == JSON_NUMBER) {
            // The number is clamped to ±1e6 so the cast is defined. A fractional or huge count
            // then fails the equality test: 2.5 becomes 2, and 1e7 becomes 1e6, so both are set to
            // -1 and refused below.
            t->count = (int32_t)fmax(fmin(j->number, 1e6), -1e6);
            if (t->count != j->number) t->count = -1;
        } else if (j->kind == JSON_OBJECT) {
            json_node *c = json_get(j, "count"), *w = json_get(j, "width"), *h = json_get(j, "height"),
                      *holes = json_get(j, "holes");
            t->count = 4;
            // The same rule applies inside the object: a count that is missing stays 4, and one
            // that is not a whole number under 1e6 becomes -1.
            if (c) t->count = c->kind == JSON_NUMBER && c->number == floor(c->number) && fabs(c->number) < 1e6 ? (int32_t)c->number : -1;
            // If json_num gives back its NaN fallback, the > 0 tests below reject that width or
            // height.
            if (w) t->width = json_num(w, NAN);
            // This marks the height as the job's own, so the shallow-cut halving below leaves it
            // alone and an explicit height of at least the depth is refused instead.
            if (h) t->height = json_num(h, NAN), height_given = true;
            if (holes) {
                if (holes->kind != JSON_BOOL) {
                    snprintf(o->err, o->err_size, "%s", gco_tabs_help);
                    return false;
                }
                // A boolean is required here; anything else gives the help text rather than a
                // guess.
                t->no_holes = !holes->flag;
            }
        } else {
            snprintf(o->err, o->err_size, "%s", gco_tabs_help);
            return false;
        }
    }
    // The default height of 1 is halved on shallow contours so it stays under the depth: a depth
    // of 0.8 gives a height of 0.4.
    if (!height_given && t->height >= depth) t->height = depth / 2;
    // A count of 0 means no tabs and skips the width and height checks; above 32 is refused.
    if (t->count < 0 || t->count > 32 ||
        (t->count > 0 && !(t->width > 0 && t->height > 0 && t->height < depth))) {
        snprintf(o->err, o->err_size,
                 "contour: tabs - 1 to %d of them, width and height (mm) more than 0, the height less than the depth "
                 "(%s mm)",
                 32, gen_g(depth).s);
        return false;
    }
    return true;
}

// The widest room, up to D, between the part's outer outlines and the blank's edge along the
// outward normal: a side cut when the blank's edge is near all round.
static double gco_side_width(const gen_state_t *g, const cam_paths_t *region, double D)
{
    const double *b = g->blank_box;
    double w = 0;
    for (int k = 0; k < region->n; k++) {
        const cam_path_t *loop = &region->p[k];
        // Only closed loops with positive area are measured, counter-clockwise by the normal's
        // convention below.
        if (!loop->closed || cam_path_area(loop) <= 0) continue;
        for (int i = 0; i < cam_path_segs(loop); i++) {
            cam_seg_t seg;
            cam_path_seg(loop, i, &seg);
            double L = cam_seg_length(&seg);
            if (L < 1e-9) continue;
            // Samples fall about every half millimetre: L = 10 gives m = 21. m is at least 2 since
            // L > 1e-9, so m - 1 never divides by zero.
            int m = (int)ceil(2 * L) + 1;
            // The tangent is taken across points h either side of s, clamped to the segment's
            // ends.
            double h = fmin(0.01, L / 2);
            for (int j = 0; j < m; j++) {
                double s = L * j / (m - 1), a[2], c[2], p[2];
                cam_seg_at(&seg, a, fmax(s - h, 0));
                cam_seg_at(&seg, c, fmin(s + h, L));
                cam_seg_at(&seg, p, s);
                double tx = c[0] - a[0], ty = c[1] - a[1], tl = hypot(tx, ty);
                if (tl < 1e-15) continue;
                double nx = ty / tl, ny = -tx / tl;   // outward on a counter-clockwise loop
                // Room is the distance along the normal to the first blank side it meets, capped
                // at D. Example: with the point at x 95, normal (1, 0), blank right edge 100 and D
                // 6, the room is 5. A point beyond the box gives negative room, which fmax
                // ignores.
                double room = D;
                if (nx > 1e-12) room = fmin(room, (b[2] - p[0]) / nx);
                if (nx < -1e-12) room = fmin(room, (b[0] - p[0]) / nx);
                if (ny > 1e-12) room = fmin(room, (b[3] - p[1]) / ny);
                if (ny < -1e-12) room = fmin(room, (b[1] - p[1]) / ny);
                w = fmax(w, fmin(room, D));
            }
        }
    }
    // With no positive room anywhere, such as no outer loop, the full diameter is returned.
    return w > 0 ? w : D;
}

// A region grown (d > 0) or shrunk; empty on failure.
static void gco_grow(const cam_paths_t *src, double d, cam_paths_t *out)
{
    char why[200];
    // The reason is dropped, and callers test the result's n for emptiness.
    if (!cam_offset(src, out, why, sizeof why, d)) cam_paths_init(out);
}

// Probe grid over a minus b, and points along the edge of w.
static void gco_probes(gen_state_t *g, const cam_paths_t *a, const cam_paths_t *b, const cam_paths_t *edge, char kind,
                       double z)
{
    // An empty region gets no grid, but its edge points are still laid.
    if (a->n) probe_grid(g, a, b, kind, z);
    probe_edges(g, edge, kind, z);
}

int op_contour(gen_state_t *g, gen_op_t *o)
{
    const char *side = json_str(json_get(o->feature, "side"), "outside");
    // 'o' outside, 'i' inside, 'n' on; any other word is refused.
    char s = !strcmp(side, "outside") ? 'o' : !strcmp(side, "inside") ? 'i' : !strcmp(side, "on") ? 'n' : 0;
    if (!s) {
        snprintf(o->err, o->err_size, "contour: side '%s' (outside, inside, on)", side);
        return 0;
    }
    double depth;
    if (!depth_of(o, &depth) || !end_mill(o)) return 0;
    cam_shape_t shape;
    char label[200] = "";
    cam_paths_t outlines;
    cam_paths_init(&outlines);
    int ok = shape_of(g, o, &shape, label);
    if (ok && s == 'n') {
        ok = cam_paths_copy(&outlines, &shape.paths);
        if (!ok) snprintf(o->err, o->err_size, "contour: out of memory");
        else if (!cam_paths_count(&outlines, 1)) {
            snprintf(o->err, o->err_size, "contour: no closed outline to go along (open lines: op engrave)");
            ok = 0;
        }
    } else if (ok) {
        ok = region_of(o, &shape, &outlines);
    }
    cam_shape_free(&shape);
    cam_tabs_t tabs;
    // Tabs are parsed only after the outline succeeds. Every early return frees outlines.
    if (!ok || !gco_tabs(o, depth, &tabs)) {
        cam_paths_free(&outlines);
        return 0;
    }
    double D = g->tool_d, r = g->cut.r;
    cam_box_t box;
    cam_paths_bbox(&outlines, &box);
    double top = 0;
    if (s == 'i') {
        double T = faced_top(g, box.xmin, box.ymin, box.xmax, box.ymax);
        if (T > -depth) {
            int lowered = 0;
            // region_top gives the highest Z left over this region, and lowered reports whether a
            // pocket, not facing, set it.
            top = region_top(g, &outlines, &lowered, T, depth);
            if (top < 0)
                snprintf(label + strlen(label), sizeof label - strlen(label), ", from Z%s, %s", gen_f(top, 3).s,
                         lowered ? "the floor of a pocket before" : "the top faced before");
        } else {
            faced_nothing(g, o->op, T, depth);
        }
    } else {
        double gr = s == 'o' ? D : r;
        // The facing test box is grown by what the tool sweeps beyond the outline: its whole
        // diameter outside and its radius when on the line.
        double T = faced_top(g, box.xmin - gr, box.ymin - gr, box.xmax + gr, box.ymax + gr);
        if (T > -depth) {
            top = T;
            if (T < 0)
                snprintf(label + strlen(label), sizeof label - strlen(label), ", from Z%s, %s", gen_f(T, 3).s,
                         "the top faced before");
        } else {
            faced_nothing(g, o->op, T, depth);
        }
    }
    double ap = g->cut.ap;
    // Only the height still standing is cut: a top of -2 and a depth of 5 give h = 3.
    double h = top < 0 ? depth + top : depth;
    int n = gen_count(h / ap, 512);
    double z[512];
    // Levels are evenly spaced and the last is always -depth. With a top of -2, a depth of 5 and n
    // = 2, they are -3.5 and -5.
    for (int k = 1; k <= n; k++) z[k - 1] = top < 0 ? top - k * h / n : -k * depth / n;
    cam_cut_t cut = g->cut;
    cut.top = top;
    cam_op_info_t info;
    if (!cam_op_contour(&g->tp, &cut, &outlines, s, z, n, depth, &tabs, label, &info, o->err, o->err_size)) {
        cam_paths_free(&outlines);
        return 0;
    }
    if (info.tabless_loop) {
        // A loop without tabs is fatal only when the cut reaches the blank's bottom and the loop
        // is an outer one, since that would free the part. Otherwise a note is added and the loop
        // is cut without tabs.
        bool bottom = g->blank && depth >= -g->blank_bottom - 1e-9;
        if (bottom && info.tabless_outer) {
            snprintf(o->err, o->err_size,
                     "contour: tabs asked, but loop %d (%s mm) has no room for one - the part would come free under "
                     "the cutter: narrower tabs or fewer",
                     info.tabless_loop, gen_f(info.tabless_len, 1).s);
            cam_paths_free(&outlines);
            return 0;
        }
        note(g, "contour: loop %d (%s mm) is too short for %d tabs of %s mm - cut without them", info.tabless_loop,
             gen_f(info.tabless_len, 1).s, tabs.count, gen_g(tabs.width).s);
    }
    double w = D;
    const double *bb = g->blank_box;
    if (s == 'o' && g->blank && bb[2] > bb[0] && bb[3] > bb[1]) w = gco_side_width(g, &outlines, D);
    // The kind is 'd' when the blank's edge limits the width below the diameter, otherwise 's'.
    // The depth recorded is the first layer's step down.
    cut_kind(g, "contour", w < D - 1e-9 ? 'd' : 's', w, top - z[0], g->cut.feed);
    for (int k = 0; k < info.tabs; k++) {
        if (g->tab_count == g->tab_cap) {
            int32_t cap = g->tab_cap ? g->tab_cap * 2 : 64;
            gen_tab_t *t = (gen_tab_t *)realloc(g->tabs, sizeof(gen_tab_t) * (size_t)cap);
            // If growth fails, the tabs already stored are kept and the rest are dropped.
            if (!t) break;
            g->tabs = t, g->tab_cap = cap;
        }
        g->tabs[g->tab_count++] = {g->feature_index, info.tab_xy[k][0], info.tab_xy[k][1]};
    }
    // This marks where this feature's probes begin, so the tab filter below touches only them.
    int first_probe = g->probe_count;
    if (s == 'n') {
        area_band(g, &outlines, r + 0.06);
    } else {
        double sg = s == 'o' ? 1 : -1;   // outward for outside, inward for inside
        cam_paths_t A, B, W, E;
        // A is the tool centre's path and B is what the tool actually reaches. W and E are B and A
        // moved 0.06 toward the cut, so the floor grid covers the swept band inset 0.06 from both
        // edges.
        gco_grow(&outlines, sg * r, &A);
        gco_grow(&A, -sg * r, &B);
        gco_grow(&B, sg * 0.06, &W);
        gco_grow(&A, sg * (r - 0.06), &E);
        if (s == 'i') gco_probes(g, &W, &E, &W, 'i', -depth);
        else gco_probes(g, &E, &W, &W, 'i', -depth);
        cam_paths_t G, H;
        // The untouched-top probes fill a ring 0.06 to 3 mm beside the wall on the uncut side:
        // around an inside cut, within an outside one.
        if (s == 'i') {
            gco_grow(&outlines, 3, &G);
            gco_grow(&outlines, 0.06, &H);
            if (G.n) probe_grid(g, &G, &H, 'o', 0);
            probe_edges(g, &H, 'o', 0);
        } else {
            gco_grow(&outlines, -0.06, &G);
            gco_grow(&outlines, -3, &H);
            gco_probes(g, &G, &H, &G, 'o', 0);
        }
        for (cam_paths_t *p : {&A, &B, &W, &E, &G, &H}) cam_paths_free(p);
        int i = g->feature_index;
        // Bands are kept only for the first 64 features. An inside cut's band is the outline
        // itself; an outside cut's is the outline grown by the swept width plus 0.06.
        if (i >= 0 && i < 64) {
            if (s == 'i') {
                cam_paths_free(&g->bands[i]);
                cam_paths_copy(&g->bands[i], &outlines);
            } else {
                cam_paths_free(&g->bands[i]);
                gco_grow(&outlines, 2 * r + 0.06, &g->bands[i]);
            }
        }
        if (info.tabs) {
            // Floor probes within half a tab's width plus the tool's diameter of any tab are
            // dropped, because the tab stands above the floor there. The array is compacted in
            // place with probe_feature kept in step.
            double reach = tabs.width / 2 + 2 * r;
            int kept = first_probe;
            for (int k = first_probe; k < g->probe_count; k++) {
                bool near = false;
                for (int t = 0; t < info.tabs && g->probes[k].kind == 'i'; t++)
                    near = near || hypot(g->probes[k].x - info.tab_xy[t][0], g->probes[k].y - info.tab_xy[t][1]) < reach;
                if (near) continue;
                g->probes[kept] = g->probes[k], g->probe_feature[kept] = g->probe_feature[k], kept++;
            }
            g->probe_count = kept;
        }
    }
    cam_paths_free(&outlines);
    return 1;
}
