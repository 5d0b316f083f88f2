// Feature shapes in program millimetres: rectangles, circles and polygons from a feature's keys,
// stored shapes placed by "rotate", "center" and "at", imported outlines, their regions, point
// lists and areas, and the areas each feature cut.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cam/cam_gen_int.h"
#include "cam/cam_import.h"
#include "cam/cam_region.h"
#include "cam/cam_store.h"
#include "cam/cam_ttf.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

// Import source keys in priority order; gsh_source returns the first one present.
static const char *const gsh_sources[] = {"svg_path", "svg", "dxf", "file", "curve", "shapes", "text"};

// Sets the folders an import may read from: the program store root, the shape store root, the
// documents folder and the font folders, in that order, for whichever are available.
void gen_import_roots(void)
{
    std::string roots[8];
    int n = 0;
    char buf[1100];
    if (progstore_root(buf, sizeof buf)) roots[n++] = buf;
    if (cam_store_root(buf, sizeof buf)) roots[n++] = buf;
    const char *docs = plat_docs_dir();
    if (docs && *docs) roots[n++] = docs;
    std::string fonts[4];
    int f = cam_ttf_folders(fonts);
    for (int i = 0; i < f; i++) roots[n++] = fonts[i];
    const char *list[8];
    for (int i = 0; i < n; i++) list[i] = roots[i].c_str();
    // A list of none would let an import read anywhere: keep one that allows nothing instead.
    if (!n) list[n++] = "";
    cam_import_roots(list, n);
}

void round_rect(cam_path_t *path, double x0, double y0, double x1, double y1, double r)
{
    // The radius is clamped to between 0 and half the shorter side. For example, a 10×4 rectangle
    // asked for r 5 gets r 2.
    r = fmax(fmin(fmin(x1 - x0, y1 - y0) / 2, r), 0);
    path->closed = 1;
    if (!(r > 0)) {
        cam_path_add(path, x0, y0, 0), cam_path_add(path, x1, y0, 0);
        cam_path_add(path, x1, y1, 0), cam_path_add(path, x0, y1, 0);
        return;
    }
    // The vertices run counter-clockwise from the bottom edge. Each vertex before a corner carries
    // a quarter-turn bulge, so the segment leaving it is the corner arc.
    double q = cam_bulge_of(M_PI / 2);
    cam_path_add(path, x0 + r, y0, 0), cam_path_add(path, x1 - r, y0, q);
    cam_path_add(path, x1, y0 + r, 0), cam_path_add(path, x1, y1 - r, q);
    cam_path_add(path, x1 - r, y1, 0), cam_path_add(path, x0 + r, y1, q);
    cam_path_add(path, x0, y1 - r, 0), cam_path_add(path, x0, y0 + r, q);
    // When r is exactly half a side, the two ends of that straight edge coincide; cleaning removes
    // the zero-length edge.
    cam_path_clean(path, 1e-9);
}

// Rotates the shape about the middle of its box by "rotate" degrees. It then moves the shape so
// that the box middle ("center") or the box's lower-left corner ("at") lands on the given point;
// "center" wins when both are given. Returns 0 with o->err set on a bad key or failed transform.
int place(gen_op_t *o, cam_shape_t *shape)
{
    json_node *rot = json_get(o->feature, "rotate");
    if (rot && !(rot->kind == JSON_NUMBER && std::isfinite(rot->number) && fabs(rot->number) <= 3600)) {
        snprintf(o->err, o->err_size,
                 "%s: rotate is degrees counter-clockwise about the shape's middle, up to 3600 either way - e.g. "
                 "{\"op\": \"%s\", \"geometry\": \"bracket\", \"rotate\": 90, \"center\": [40, 30], \"depth\": 2}",
                 o->op, o->op);
        return 0;
    }
    const char *key = json_get(o->feature, "center") ? "center" : json_get(o->feature, "at") ? "at" : nullptr;
    double to[2] = {0, 0};
    if (key && !cam_import_pair(json_get(o->feature, key), to)) {
        snprintf(o->err, o->err_size, "%s: %s is [x, y] in the program's mm", o->op, key);
        return 0;
    }
    cam_box_t b;
    cam_paths_bbox(&shape->paths, &b);
    // A shape with no points has an inverted box and is left as it is. The keys are still
    // validated first.
    if (!(b.xmax >= b.xmin)) return 1;
    // The angle is wrapped into [0, 360). For example, −90 becomes 270, which is quarter 3, giving
    // s = −1 and c = 0.
    double a = rot ? fmod(rot->number, 360) : 0;
    if (a < 0) a += 360;
    if (a != 0) {
        double s, c;
        double quarter = a / 90;
        if (fabs(quarter - cam_round64(quarter)) < 1e-9) {
            // Exact turns by quarters keep the corners where they belong.
            static const double qs[4] = {0, 1, 0, -1}, qc[4] = {1, 0, -1, 0};
            int k = (int)(cam_round64(quarter) % 4);
            s = qs[k], c = qc[k];
        } else {
            cam_sincos(&s, &c, a * M_PI / 180);
        }
        double mx = (b.xmin + b.xmax) / 2, my = (b.ymin + b.ymax) / 2;
        // The translation terms keep the box middle (mx, my) fixed under the rotation.
        const double m[6] = {c, s, -s, c, mx - c * mx + s * my, my - s * mx - c * my};
        if (!cam_paths_transform(&shape->paths, m, 0.001)) {
            snprintf(o->err, o->err_size, "%s: out of memory", o->op);
            return 0;
        }
        // Rotation moves the box, so it is measured again before placing.
        cam_paths_bbox(&shape->paths, &b);
    }
    if (key) {
        // For example, a box spanning X 10..30 placed with "at": [0, …] moves by −10; with
        // "center": [0, …] it moves by −20.
        double dx = !strcmp(key, "center") ? to[0] - (b.xmin + b.xmax) / 2 : to[0] - b.xmin;
        double dy = !strcmp(key, "center") ? to[1] - (b.ymin + b.ymax) / 2 : to[1] - b.ymin;
        const double m[6] = {1, 0, 0, 1, dx, dy};
        if (!cam_paths_transform(&shape->paths, m, 0.001)) {
            snprintf(o->err, o->err_size, "%s: out of memory", o->op);
            return 0;
        }
    }
    return 1;
}

// The stored shape the feature's "geometry" names, placed.
static int gsh_stored(gen_op_t *o, const char *ref, cam_shape_t *shape, int *version)
{
    char name[200], why[600];
    int want = 0;
    cam_store_ref(ref, name, sizeof name, &want);
    *version = cam_store_load(name, want, shape, why, sizeof why);
    if (*version <= 0) {
        snprintf(o->err, o->err_size, "%s: %s", o->op, why);
        return 0;
    }
    return place(o, shape);
}

// The feature's first import source, or null.
static const char *gsh_source(json_node *feature)
{
    for (const char *key : gsh_sources)
        if (json_get(feature, key)) return key;
    return nullptr;
}

static int gsh_import(gen_op_t *o, cam_shape_t *shape)
{
    char why[700];
    // The roots are set again before every import.
    gen_import_roots();
    if (cam_import(o->feature, shape, why, sizeof why)) return 1;
    snprintf(o->err, o->err_size, "%s: %s", o->op, why);
    return 0;
}

// Builds a feature's shape by precedence: a stored "geometry", then an import source, then
// "from_program", then "shape" as rect, circle or polygon. "shape" defaults to polygon when points
// exist, otherwise rect. On success it writes a label of up to 200 chars, worded for contour or
// pocket.
int shape_of(gen_state_t *g, gen_op_t *o, cam_shape_t *shape, char *label)
{
    const size_t LABEL = 200;
    cam_shape_init(shape);
    json_node *f = o->feature;
    bool contour = !strcmp(o->op, "contour");
    const char *side = json_str(json_get(f, "side"), "outside");
    const char *geometry = json_str(json_get(f, "geometry"), nullptr);
    if (geometry && *geometry) {
        int version = 0;
        if (!gsh_stored(o, geometry, shape, &version)) return cam_shape_free(shape), 0;
        char name[200];
        int want = 0;
        // The reference is parsed again here only to get the bare name for the label.
        cam_store_ref(geometry, name, sizeof name, &want);
        if (contour) snprintf(label, LABEL, "contour %s %.120s v%d", side, name, version);
        else snprintf(label, LABEL, "pocket %.120s v%d", name, version);
        return 1;
    }
    if (const char *key = gsh_source(f)) {
        if (!gsh_import(o, shape)) return 0;
        if (contour) snprintf(label, LABEL, "contour %s the %s shape", side, key);
        else snprintf(label, LABEL, "pocket the %s shape", key);
        return 1;
    }
    if (json_get(f, "from_program")) {
        int n = 0;
        if (!gen_outline_shape(o, shape, &n)) return 0;
        if (contour) snprintf(label, LABEL, "contour %s a polygon of %d points", side, n);
        else {
            double off = json_num(json_get(f, "offset"), 0);
            snprintf(label, LABEL, "pocket polygon of %d points%s", n,
                     std::isfinite(off) && off != 0 ? ", grown by its offset" : "");
        }
        return 1;
    }
    const char *kind = json_str(json_get(f, "shape"), json_get(f, "points") ? "polygon" : "rect");
    cam_path_t *path = nullptr;
    if (!strcmp(kind, "rect")) {
        double x0, y0, x1, y1;
        if (!need(o, "x0", &x0) || !need(o, "y0", &y0) || !need(o, "x1", &x1) || !need(o, "y1", &y1)) return 0;
        double r = json_num(json_get(f, "r"), 0);
        // json_num's default covers only a missing key, so a present but non-finite r is zeroed
        // here.
        if (!std::isfinite(r)) r = 0;
        if (!(x0 < x1 && y0 < y1)) {
            snprintf(o->err, o->err_size, "%s: a rectangle's x0 < x1 and y0 < y1", o->op);
            return 0;
        }
        shape->fill = 1;
        if (!(path = cam_paths_add(&shape->paths))) goto oom;
        round_rect(path, x0, y0, x1, y1, r);
        // Fewer than 4 vertices can only mean the adds failed, because x0 < x1 and y0 < y1 always
        // leave four corners.
        if (path->n < 4) goto oom;
        if (contour)
            snprintf(label, LABEL, "contour %s X%s..%s Y%s..%s R%s", side, gen_g(x0).s, gen_g(x1).s, gen_g(y0).s,
                     gen_g(y1).s, gen_g(r).s);
        else
            snprintf(label, LABEL, "pocket X%s..%s Y%s..%s R%s", gen_g(x0).s, gen_g(x1).s, gen_g(y0).s,
                     gen_g(y1).s, gen_g(r).s);
        // A pocket's corner radius cannot be smaller than the tool's radius, so the program notes
        // the radius that results.
        if (!strcmp(o->op, "pocket") && r > 0 && r < g->cut.r - 1e-9)
            comment(g, "the corners come out R%s: the tool's radius", gen_g(g->cut.r).s);
        return 1;
    }
    if (!strcmp(kind, "circle")) {
        double cx, cy, d;
        if (!need(o, "cx", &cx) || !need(o, "cy", &cy) || !need(o, "d", &d)) return 0;
        if (!(d > 0)) {
            snprintf(o->err, o->err_size, "%s: a circle's d is its diameter (mm, more than 0)", o->op);
            return 0;
        }
        shape->fill = 1;
        if (!(path = cam_paths_add(&shape->paths))) goto oom;
        path->closed = 1;
        // Two vertices, each with bulge 1, make two half-turn arcs that close the full circle.
        if (!cam_path_add(path, cx + d / 2, cy, 1) || !cam_path_add(path, cx - d / 2, cy, 1)) goto oom;
        if (contour)
            snprintf(label, LABEL, "contour %s a circle D%s at X%s Y%s", side, gen_g(d).s, gen_g(cx).s,
                     gen_g(cy).s);
        else
            snprintf(label, LABEL, "pocket circle D%s at X%s Y%s", gen_g(d).s, gen_g(cx).s, gen_g(cy).s);
        return 1;
    }
    if (!strcmp(kind, "polygon")) {
        json_node *pts = json_get(f, "points");
        shape->fill = 0;
        if (!(path = cam_paths_add(&shape->paths))) goto oom;
        path->closed = 1;
        for (size_t i = 0; pts && pts->kind == JSON_ARRAY && i < pts->count; i++) {
            double xy[2];
            // Entries that are not readable [x, y] pairs are skipped without an error.
            if (cam_import_pair(pts->items[i], xy) && !cam_path_add(path, xy[0], xy[1], 0)) goto oom;
        }
        // A closing point that repeats the first is dropped. For example, four points ending where
        // they began make a triangle.
        if (path->n > 1 && hypot(path->v[path->n - 1][0] - path->v[0][0], path->v[path->n - 1][1] - path->v[0][1]) <= 1e-9)
            path->n--;
        if (path->n < 3) {
            snprintf(o->err, o->err_size,
                     "%s: shape 'polygon' wants points [[x, y], ...], 3 at least (program mm; the last joins the "
                     "first)",
                     o->op);
            cam_shape_free(shape);
            return 0;
        }
        // The offset only changes the wording of the label here; region_of applies it.
        double off = json_num(json_get(f, "offset"), 0);
        if (contour) snprintf(label, LABEL, "contour %s a polygon of %d points", side, path->n);
        else
            snprintf(label, LABEL, "pocket polygon of %d points%s", path->n,
                     std::isfinite(off) && off != 0 ? ", grown by its offset" : "");
        return 1;
    }
    {
        char name[200];
        int want = 0;
        cam_store_ref(kind, name, sizeof name, &want);
        // If the unknown kind names a stored shape, the message shows it used as "geometry".
        if (cam_store_last(name) > 0)
            snprintf(o->err, o->err_size,
                     "%s: shape '%s' (rect, circle, polygon) - '%s' is a shape from geometry_import: {\"op\": \"%s\", "
                     "\"geometry\": \"%s\", \"depth\": 3}",
                     o->op, kind, kind, o->op, kind);
        else
            snprintf(o->err, o->err_size,
                     "%s: shape '%s' (rect, circle, polygon) - any other outline: geometry, the name of a shape from "
                     "geometry_import, or svg_path in the feature (e.g. {\"op\": \"%s\", \"svg_path\": \"M 0 0 L 40 0 "
                     "L 20 30 Z\", \"center\": [30, 30], \"depth\": 3})",
                     o->op, kind, o->op);
        return 0;
    }
oom:
    cam_shape_free(shape);
    snprintf(o->err, o->err_size, "%s: out of memory", o->op);
    return 0;
}

// Turns a shape with at least one closed path into a filled region, then grows it by a non-zero
// finite "offset", or shrinks it when the offset is negative. Fails when the result has no
// positive area, as a too-large negative offset can cause.
int region_of(gen_op_t *o, const cam_shape_t *shape, cam_paths_t *region)
{
    cam_paths_init(region);
    if (!cam_paths_count(&shape->paths, 1)) {
        snprintf(o->err, o->err_size, "%s: the shape has no closed outline (open lines are engraved: op engrave)",
                 o->op);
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
        if (!cam_offset(region, &grown, why, sizeof why, off)) {
            cam_paths_free(region);
            snprintf(o->err, o->err_size, "%s: %s", o->op, why);
            return 0;
        }
        cam_paths_take(region, &grown);
    }
    // A NaN area fails this test too.
    if (!(cam_paths_area(region) > 0)) {
        cam_paths_free(region);
        snprintf(o->err, o->err_size, "%s: the outline encloses no area%s", o->op,
                 std::isfinite(off) && off < 0 ? " (with its offset)" : "");
        return 0;
    }
    return 1;
}

// Reads up to 256 finite [x, y] pairs from "points", so out must hold 256 entries. Entries that
// are not pairs, or that hold non-finite numbers, are skipped. Returns the count, or 0 with o->err
// set.
int points_of(gen_op_t *o, double (*out)[2])
{
    json_node *pts = json_get(o->feature, "points");
    int n = 0;
    for (size_t i = 0; pts && pts->kind == JSON_ARRAY && i < pts->count && n < 256; i++) {
        json_node *p = pts->items[i];
        if (!p || p->kind != JSON_ARRAY || p->count < 2) continue;
        double x = json_num(p->items[0], NAN), y = json_num(p->items[1], NAN);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        out[n][0] = x, out[n][1] = y;
        n++;
    }
    if (!n) snprintf(o->err, o->err_size, "%s wants points: [[x, y], ...]", o->op);
    return n;
}

// The stored or imported shape of a feature, for callers outside the generator.
static int gsh_outside(json_node *feature, const char *fallback, cam_shape_t *shape, char *err, size_t size)
{
    const char *op = json_str(json_get(feature, "op"), "");
    gen_op_t o = {feature, err, size, *op ? op : fallback, nullptr};
    cam_shape_init(shape);
    const char *geometry = json_str(json_get(feature, "geometry"), nullptr);
    if (geometry && *geometry) {
        int version;
        if (gsh_stored(&o, geometry, shape, &version)) return 1;
        cam_shape_free(shape);
        return 0;
    }
    if (gsh_source(feature)) return gsh_import(&o, shape);
    snprintf(err, size, "%s: no shape in it (geometry, svg_path, svg, dxf, file, curve, shapes, text)", o.op);
    return 0;
}

// Builds the same region as region_of without applying the offset. Any failure, including a
// missing closed path or zero area, gives a single "no closed outline" message.
int gen_shape_region(json_node *feature, cam_paths_t *region, char *err, size_t size)
{
    cam_paths_init(region);
    cam_shape_t shape;
    if (!gsh_outside(feature, "part", &shape, err, size)) return 0;
    const char *op = json_str(json_get(feature, "op"), "");
    char why[300] = "";
    bool ok = cam_paths_count(&shape.paths, 1) && cam_region(&shape.paths, shape.fill, nullptr, 0, 0, region, why, sizeof why) &&
              cam_paths_area(region) > 0;
    cam_shape_free(&shape);
    if (!ok) {
        cam_paths_free(region);
        snprintf(err, size, "%s: its shape has no closed outline to cut out", *op ? op : "part");
    }
    return ok;
}

// The box covers every path, open strokes included, but there must be at least one closed path.
int gen_shape_box(json_node *feature, double box[4], char *err, size_t size)
{
    cam_shape_t shape;
    if (!gsh_outside(feature, "feature", &shape, err, size)) return 0;
    cam_box_t b;
    cam_paths_bbox(&shape.paths, &b);
    bool closed = cam_paths_count(&shape.paths, 1) > 0;
    cam_shape_free(&shape);
    if (!closed || !(b.xmax >= b.xmin && b.ymax >= b.ymin)) {
        const char *op = json_str(json_get(feature, "op"), "");
        snprintf(err, size, "%s: its shape has no closed outline to cut out", *op ? op : "feature");
        return 0;
    }
    box[0] = b.xmin, box[1] = b.ymin, box[2] = b.xmax, box[3] = b.ymax;
    return 1;
}

// The box of a feature's shape, its open strokes included (single-stroke text has no outline).
int gen_shape_extent(json_node *feature, double box[4])
{
    cam_shape_t shape;
    char why[300];
    if (!gsh_outside(feature, "feature", &shape, why, sizeof why)) return 0;
    cam_box_t b;
    cam_paths_bbox(&shape.paths, &b);
    cam_shape_free(&shape);
    if (!(b.xmax >= b.xmin && b.ymax >= b.ymin)) return 0;
    box[0] = b.xmin, box[1] = b.ymin, box[2] = b.xmax, box[3] = b.ymax;
    return 1;
}

// Sets area, the box the tool's centre may reach, by priority. It uses the feature's "area" of
// four plain numbers within ±100000, then the blank's box, then the mesh box grown by the tool
// radius. clip is the blank's box whenever there is a blank, otherwise area.
int area_of(gen_state_t *g, gen_op_t *o, const gen_params_t *p, const double mesh_box[4], double area[4],
            double clip[4])
{
    json_node *a = json_get(o->feature, "area");
    if (a) {
        bool ok = a->kind == JSON_ARRAY && a->count == 4;
        for (int k = 0; ok && k < 4; k++) {
            area[k] = json_num(a->items[k], NAN);
            // The kind check also rejects numbers given as strings, which json_num alone may have
            // read.
            ok = std::isfinite(area[k]) && fabs(area[k]) <= 100000 && a->items[k]->kind == JSON_NUMBER;
        }
        if (!ok || !(area[0] < area[2] && area[1] < area[3])) {
            snprintf(o->err, o->err_size,
                     "%s: area [x0, y0, x1, y1] - where the tool's centre goes, e.g. [0, 0, 60, 40]", o->op);
            return 0;
        }
    } else if (p->blank) {
        for (int k = 0; k < 4; k++) area[k] = p->blank_box[k];
    } else {
        double r = g->cut.r;
        area[0] = mesh_box[0] - r, area[1] = mesh_box[1] - r, area[2] = mesh_box[2] + r, area[3] = mesh_box[3] + r;
    }
    for (int k = 0; k < 4; k++) clip[k] = p->blank ? p->blank_box[k] : area[k];
    return 1;
}

// Records the current feature's cut area as discs of the given radius around each point, each
// point being a one-vertex path. If adding a point fails, the band is built from the points added
// so far.
void area_points(gen_state_t *g, const double (*pts)[2], int count, double radius)
{
    int i = g->feature_index;
    if (i < 0 || i >= 64) return;
    cam_paths_t dots = {};
    for (int k = 0; k < count; k++) {
        cam_path_t *dot = cam_paths_add(&dots);
        if (!dot || !cam_path_add(dot, pts[k][0], pts[k][1], 0)) break;
    }
    area_band(g, &dots, radius);
    cam_paths_free(&dots);
}
