// Feature shapes as the operations read them: rectangles, circles and polygons from the feature's
// keys, their closed region with its offset, point lists and the areas cut. Stored and imported
// shapes and placement are not built yet and are refused.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_region.h"
#include "foundation/json.h"

static const char *const gsh_sources[] = {"svg_path", "svg", "dxf", "file", "curve", "shapes", "text"};

void round_rect(cam_path_t *path, double x0, double y0, double x1, double y1, double r)
{
    r = fmax(fmin(fmin(x1 - x0, y1 - y0) / 2, r), 0);
    path->closed = 1;
    if (r <= 0) {
        cam_path_add(path, x0, y0, 0), cam_path_add(path, x1, y0, 0);
        cam_path_add(path, x1, y1, 0), cam_path_add(path, x0, y1, 0);
        return;
    }
    double b = cam_bulge_of(M_PI / 2);
    cam_path_add(path, x0 + r, y0, 0), cam_path_add(path, x1 - r, y0, b);
    cam_path_add(path, x1, y0 + r, 0), cam_path_add(path, x1, y1 - r, b);
    cam_path_add(path, x1 - r, y1, 0), cam_path_add(path, x0 + r, y1, b);
    cam_path_add(path, x0, y1 - r, 0), cam_path_add(path, x0, y0 + r, b);
    cam_path_clean(path, 1e-9);
}

int shape_of(gen_state_t *g, gen_op_t *o, cam_shape_t *shape, char *label)
{
    cam_shape_init(shape);
    json_node *f = o->feature;
    bool contour = !strcmp(o->op, "contour");
    const char *side = json_str(json_get(f, "side"), "outside");
    char head[40];
    if (contour) snprintf(head, sizeof head, "contour %.16s ", side);
    else snprintf(head, sizeof head, "pocket ");
    bool stored = json_get(f, "geometry") != nullptr;
    for (const char *k : gsh_sources) stored = stored || json_get(f, k);
    if (stored) {
        snprintf(o->err, o->err_size, "%s: stored and imported shapes are not built yet", o->op);
        return 0;
    }
    const char *name = json_str(json_get(f, "shape"), json_get(f, "points") ? "polygon" : "rect");
    shape->fill = 1;
    cam_path_t *p = cam_paths_add(&shape->paths);
    if (!p) {
        snprintf(o->err, o->err_size, "%s: out of memory", o->op);
        return 0;
    }
    if (!strcmp(name, "rect")) {
        double x0, y0, x1, y1;
        if (!need(o, "x0", &x0) || !need(o, "y0", &y0) || !need(o, "x1", &x1) || !need(o, "y1", &y1)) return 0;
        double r = json_num(json_get(f, "r"), 0);
        if (!std::isfinite(r)) r = 0;
        if (!(x0 < x1 && y0 < y1)) {
            snprintf(o->err, o->err_size, "%s: a rectangle's x0 < x1 and y0 < y1", o->op);
            return 0;
        }
        round_rect(p, x0, y0, x1, y1, r);
        snprintf(label, 200, "%sX%s..%s Y%s..%s R%s", head, gen_g(x0).s, gen_g(x1).s, gen_g(y0).s, gen_g(y1).s,
                 gen_g(r).s);
        if (!contour && r > 0 && r < g->cut.r - 1e-9) comment(g, "the corners come out R%s: the tool's radius", gen_g(g->cut.r).s);
    } else if (!strcmp(name, "circle")) {
        double cx, cy, d;
        if (!need(o, "cx", &cx) || !need(o, "cy", &cy) || !need(o, "d", &d)) return 0;
        if (!(d > 0)) {
            snprintf(o->err, o->err_size, "%s: a circle's d is its diameter (mm, more than 0)", o->op);
            return 0;
        }
        p->closed = 1;
        cam_path_add(p, cx + d / 2, cy, 1), cam_path_add(p, cx - d / 2, cy, 1);
        snprintf(label, 200, "%s%scircle D%s at X%s Y%s", head, contour ? "a " : "", gen_g(d).s, gen_g(cx).s,
                 gen_g(cy).s);
    } else if (!strcmp(name, "polygon")) {
        shape->fill = 0;
        json_node *pts = json_get(f, "points");
        for (size_t k = 0; pts && pts->kind == JSON_ARRAY && k < pts->count; k++) {
            double xy[2];
            if (cam_import_pair(pts->items[k], xy)) cam_path_add(p, xy[0], xy[1], 0);
        }
        if (p->n > 1 && hypot(p->v[p->n - 1][0] - p->v[0][0], p->v[p->n - 1][1] - p->v[0][1]) <= 1e-9) p->n--;
        if (p->n < 3) {
            snprintf(o->err, o->err_size,
                     "%s: shape 'polygon' wants points [[x, y], ...], 3 at least (program mm; the last joins the first)",
                     o->op);
            return 0;
        }
        p->closed = 1;
        double off = json_num(json_get(f, "offset"), 0);
        if (contour) snprintf(label, 200, "%sa polygon of %d points", head, p->n);
        else snprintf(label, 200, "%spolygon of %d points%s", head, p->n,
                      std::isfinite(off) && off != 0 ? ", grown by its offset" : "");
    } else {
        snprintf(o->err, o->err_size,
                 "%s: shape '%s' (rect, circle, polygon) - any other outline: geometry, the name of a shape from "
                 "geometry_import, or svg_path in the feature (e.g. {\"op\": \"%s\", \"svg_path\": \"M 0 0 L 40 0 L 20 "
                 "30 Z\", \"center\": [30, 30], \"depth\": 3})",
                 o->op, name, o->op);
        return 0;
    }
    return 1;
}

int region_of(gen_op_t *o, const cam_shape_t *shape, cam_paths_t *region)
{
    cam_paths_init(region);
    if (!cam_paths_count(&shape->paths, 1)) {
        snprintf(o->err, o->err_size, "%s: the shape has no closed outline (open lines are engraved: op engrave)", o->op);
        return 0;
    }
    char why[300];
    if (!cam_region(&shape->paths, shape->fill, nullptr, 0, 0, region, why, sizeof why)) {
        snprintf(o->err, o->err_size, "%s: %s", o->op, why);
        return 0;
    }
    double off = json_num(json_get(o->feature, "offset"), 0);
    if (std::isfinite(off) && off != 0) {
        cam_paths_t grown;
        int ok = cam_offset(region, &grown, why, sizeof why, off);
        cam_paths_free(region);
        if (!ok) {
            snprintf(o->err, o->err_size, "%s: %s", o->op, why);
            return 0;
        }
        cam_paths_take(region, &grown);
    }
    if (region->n == 0) {
        snprintf(o->err, o->err_size, "%s: the outline encloses no area%s", o->op, off < 0 ? " (with its offset)" : "");
        return 0;
    }
    return 1;
}

int points_of(gen_op_t *o, double (*pts)[2])
{
    json_node *list = json_get(o->feature, "points");
    int n = 0;
    for (size_t k = 0; list && list->kind == JSON_ARRAY && k < list->count && n < 256; k++) {
        json_node *e = list->items[k];
        if (!e || e->kind != JSON_ARRAY || e->count < 2) continue;
        double x = json_num(e->items[0], NAN), y = json_num(e->items[1], NAN);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        pts[n][0] = x, pts[n][1] = y, n++;
    }
    if (!n) snprintf(o->err, o->err_size, "%s wants points: [[x, y], ...]", o->op);
    return n;
}

void area_points(gen_state_t *g, const double (*pts)[2], int count, double radius)
{
    cam_paths_t dots;
    cam_paths_init(&dots);
    for (int k = 0; k < count; k++) {
        cam_path_t *p = cam_paths_add(&dots);
        if (p) cam_path_add(p, pts[k][0], pts[k][1], 0);
    }
    area_band(g, &dots, radius);
    cam_paths_free(&dots);
}
