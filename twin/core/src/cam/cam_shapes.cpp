// Basic shapes: each element of the list becomes closed bulge paths (rectangles with round
// corners, circles as two half circles, ellipses as chords, slots as bands, polygons, stars, SVG
// subpaths), checked for range before they meet the integer plane of the regions, and combined
// in list order (running region non-zero, element even-odd).
#include "cam/cam_shapes.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_region.h"
#include "cam/cam_svg_path.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

static const double cs_pi = 3.14159265358979323846;

// Examples quoted in the error messages, so a failing element is answered with a well-formed one
// of its kind.
static const char cs_rect_ex[] = "{\"type\": \"rect\", \"x\": 0, \"y\": 0, \"w\": 60, \"h\": 40, \"r\": 5}";
static const char cs_round_ex[] = "{\"type\": \"circle\", \"cx\": 30, \"cy\": 20, \"d\": 12} or {\"type\": \"ellipse\", "
                                  "\"cx\": 30, \"cy\": 20, \"rx\": 15, \"ry\": 8}";
static const char cs_slot_ex[] = "{\"type\": \"slot\", \"x0\": 10, \"y0\": 20, \"x1\": 50, \"y1\": 20, \"w\": 8}";
static const char cs_points_ex[] = "[[10, 10], [50, 10], [30, 45]]";

// One element being read: its index and type for the messages, its paths.
struct cs_elem_t {
    // The element's JSON object; every key of the shape is read from it.
    json_node *obj;
    int index;
    const char *type;
    cam_paths_t paths;
    // The caller's message buffer, the same one cam_shapes_read was given, so a message written
    // here is the function's message.
    char *err;
    size_t errn;
    // Chord tolerance in the list's units, used for ellipses and SVG curves.
    double tol;
};

// A number key by the import's number rule; the failure names the element.
static bool cs_num(cs_elem_t *e, const char *key, double def, double *out)
{
    char msg[200];
    // On failure the import's own message is prefixed with the element's index and type, e.g.
    // "shapes[2] rect: ...".
    if (cam_import_num(e->obj, key, def, out, msg, sizeof msg)) return true;
    snprintf(e->err, e->errn, "shapes[%d] %s: %s", e->index, e->type, msg);
    return false;
}

// Always returns false, so a builder can end with return cs_oom(e).
static bool cs_oom(cs_elem_t *e)
{
    snprintf(e->err, e->errn, "out of memory");
    return false;
}

// The regions compute on integers of 0.0001 mm with two bits of headroom: every vertex must
// round to one.
static bool cs_in_range(cs_elem_t *e, const cam_paths_t *set)
{
    // Both coordinates of every vertex of every path are tried, and the first one that fails stops
    // the scan; q only receives the rounding, and just the ok result is used.
    for (int i = 0; i < set->n; i++) {
        const cam_path_t *p = &set->p[i];
        for (int k = 0; k < p->n; k++) {
            int64_t q;
            if (cam_round64_ok(p->v[k][0] * 4e4, &q) && cam_round64_ok(p->v[k][1] * 4e4, &q)) continue;
            snprintf(e->err, e->errn, "shapes[%d] %s: a size or position too large to compute with", e->index,
                     e->type);
            return false;
        }
    }
    return true;
}

// The new path is closed from the start; null when cam_paths_add gives none.
static cam_path_t *cs_new_path(cs_elem_t *e)
{
    cam_path_t *p = cam_paths_add(&e->paths);
    if (p) p->closed = 1;
    return p;
}

// Turns all of the element's paths about (cx, cy); at deg 0 the paths are left as they are. In the
// last two entries, cx - c*cx + s*cy and cy - s*cx - c*cy, the linear part applied to (cx, cy)
// lands back on (cx, cy), so the centre stays fixed.
static bool cs_rotate(cs_elem_t *e, double deg, double cx, double cy)
{
    if (deg == 0) return true;
    double s, c;
    cam_sincos(&s, &c, deg * (cs_pi / 180));
    const double m[6] = {c, s, -s, c, cx - c * cx + s * cy, cy - s * cx - c * cy};
    return cam_paths_transform(&e->paths, m, 0.005) ? true : cs_oom(e);
}

// Two forms are accepted: corners x0, y0, x1, y1 or origin x, y with w, h. A center pair then
// overrides the origin, and r rounds the corners. rot turns the result about the rectangle's
// middle.
static bool cs_rect(cs_elem_t *e, double rot)
{
    double x, y, w, h, r, c[2];
    if (json_get(e->obj, "x0")) {
        double x1, y1;
        if (!cs_num(e, "x0", 0, &x) || !cs_num(e, "y0", 0, &y) || !cs_num(e, "x1", 0, &x1) ||
            !cs_num(e, "y1", 0, &y1))
            return false;
        // Corners given in reverse order (x1 < x0) make w negative, and the size check below
        // rejects them.
        w = x1 - x;
        h = y1 - y;
    } else {
        w = h = 0;
        if (!cs_num(e, "w", 0, &w) || !cs_num(e, "h", 0, &h) || !cs_num(e, "x", 0, &x) || !cs_num(e, "y", 0, &y))
            return false;
    }
    // Written as a negation so NaN sizes fail too.
    if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h))) {
        snprintf(e->err, e->errn, "shapes[%d] rect: w and h (mm, more than 0), e.g. %s", e->index, cs_rect_ex);
        return false;
    }
    // Example: center [30, 20] with w 60 and h 40 gives x = 0, y = 10.
    if (cam_import_pair(json_get(e->obj, "center"), c)) {
        x = c[0] - w / 2;
        y = c[1] - h / 2;
    }
    if (!cs_num(e, "r", 0, &r)) return false;
    // r is clamped to [0, half the shorter side]. With w 60, h 40 and r 25, rmax is 20, so r
    // becomes 20.
    double rmax = (w < h ? w : h) / 2;
    r = r < 0 ? 0 : r > rmax ? rmax : r;
    cam_path_t *p = cs_new_path(e);
    if (!p) return cs_oom(e);
    bool ok;
    if (r <= 0) {
        ok = cam_path_add(p, x, y, 0) && cam_path_add(p, x + w, y, 0) && cam_path_add(p, x + w, y + h, 0) &&
             cam_path_add(p, x, y + h, 0);
    } else {
        // A bulge of tan(pi/8), a quarter of the 90-degree turn, makes the segment after each
        // vertex that carries it a quarter circle. So each straight side is followed by its corner
        // arc.
        double q = cam_tan(cs_pi / 8);
        ok = cam_path_add(p, x + r, y, 0) && cam_path_add(p, x + w - r, y, q) && cam_path_add(p, x + w, y + r, 0) &&
             cam_path_add(p, x + w, y + h - r, q) && cam_path_add(p, x + w - r, y + h, 0) &&
             cam_path_add(p, x + r, y + h, q) && cam_path_add(p, x, y + h - r, 0) && cam_path_add(p, x, y + r, q);
        // When r reaches rmax, neighbouring vertices coincide. For example, with w = h = 20 and r
        // = 10, (x + r, y) and (x + w - r, y) are both x + 10. The path is passed through
        // cam_path_clean at 1e-9 after it is built.
        if (ok) cam_path_clean(p, 1e-9);
    }
    return ok ? cs_rotate(e, rot, x + w / 2, y + h / 2) : cs_oom(e);
}

static bool cs_round(cs_elem_t *e, double rot)
{
    bool circle = !strcmp(e->type, "circle");
    double cx, cy, rx, ry;
    if (!cs_num(e, "cx", 0, &cx) || !cs_num(e, "cy", 0, &cy)) return false;
    if (circle) {
        double d;
        // r defaults to d / 2, so r wins when both are given.
        if (!cs_num(e, "d", 0, &d) || !cs_num(e, "r", d / 2, &rx)) return false;
        ry = rx;
    } else if (!cs_num(e, "rx", 0, &rx) || !cs_num(e, "ry", 0, &ry)) {
        return false;
    }
    if (!(rx > 0 && ry > 0 && std::isfinite(rx) && std::isfinite(ry))) {
        snprintf(e->err, e->errn, "shapes[%d] %s: %s, e.g. %s", e->index, e->type,
                 circle ? "d (or r), more than 0" : "rx and ry, more than 0", cs_round_ex);
        return false;
    }
    cam_path_t *p = cs_new_path(e);
    if (!p) return cs_oom(e);
    // Radii equal within 1e-12 relative make a circle. It is built from two vertices with bulge 1,
    // each starting a half circle. Centre (30, 20) with r 6 gives (36, 20) and (24, 20).
    if (std::fabs(rx - ry) <= 1e-12 * rx) {
        if (!cam_path_add(p, cx + rx, cy, 1) || !cam_path_add(p, cx - rx, cy, 1)) return cs_oom(e);
    } else {
        // step is the angle whose chord sags tol below an arc of the larger radius (sag about
        // r*step^2/8). With tol 0.01 and rx 15, step = sqrt(0.08/15) ≈ 0.0730, which gives
        // 2*pi/0.0730 ≈ 86.04 and so n = 87.
        double big = rx > ry ? rx : ry, step = std::sqrt(8 * e->tol / big);
        // The 1e-6 floor keeps a zero tol from dividing by zero; n is then clamped to 100000.
        double nd = std::ceil(2 * cs_pi / (step > 1e-6 ? step : 1e-6));
        int n = nd < 8 ? 8 : nd > 100000 ? 100000 : (int)nd;
        for (int k = 0; k < n; k++) {
            double s, c;
            cam_sincos(&s, &c, 2 * cs_pi * k / n);
            if (!cam_path_add(p, cx + rx * c, cy + ry * s, 0)) return cs_oom(e);
        }
    }
    return cs_rotate(e, rot, cx, cy);
}

static bool cs_slot(cs_elem_t *e)
{
    // All five keys are required; there is no default.
    static const char *const keys[5] = {"x0", "y0", "x1", "y1", "w"};
    double v[5];
    bool ok = true;
    // A missing key only marks the slot as incomplete, so all missing keys get the one message
    // below. A key that is present but not a number returns its own message at once.
    for (int i = 0; i < 5; i++) {
        if (!json_get(e->obj, keys[i])) ok = false;
        else if (!cs_num(e, keys[i], 0, &v[i])) return false;
    }
    if (!ok || !(v[4] > 0)) {
        snprintf(e->err, e->errn, "shapes[%d] slot: its centreline x0, y0, x1, y1 and width w, e.g. %s", e->index,
                 cs_slot_ex);
        return false;
    }
    cam_paths_t line;
    cam_paths_init(&line);
    cam_path_t *p = cam_paths_add(&line);
    if (!p || !cam_path_add(p, v[0], v[1], 0) || !cam_path_add(p, v[2], v[3], 0)) {
        cam_paths_free(&line);
        return cs_oom(e);
    }
    cam_path_add(p, v[0] + v[4], v[1], 0);   // the band's reach, for the range check only
    bool in = cs_in_range(e, &line);
    // Back to the centreline alone before banding; cam_band is given err and errn, and the half
    // width.
    p->n = 2;
    int done = in && cam_band(&line, &e->paths, e->err, e->errn, v[4] / 2);
    cam_paths_free(&line);
    return done != 0;
}

// Explicit points are taken as they are, in order; no rotation is applied to this form.
static bool cs_polygon_points(cs_elem_t *e, json_node *pts)
{
    cam_path_t *p = cs_new_path(e);
    if (!p) return cs_oom(e);
    for (size_t i = 0; i < pts->count; i++) {
        double xy[2];
        if (!cam_import_pair(pts->items[i], xy)) {
            snprintf(e->err, e->errn, "shapes[%d] polygon: points [[x, y], ...], e.g. %s", e->index, cs_points_ex);
            return false;
        }
        if (!cam_path_add(p, xy[0], xy[1], 0)) return cs_oom(e);
    }
    // Checked after all points are added, so a list of two or fewer points fails here and not
    // during reading.
    if (p->n <= 2) {
        snprintf(e->err, e->errn, "shapes[%d] polygon: 3 points at least, e.g. %s", e->index, cs_points_ex);
        return false;
    }
    return true;
}

// A regular polygon or a star; its first corner points straight up.
static bool cs_regular(cs_elem_t *e, double rot)
{
    // A star has 2n vertices: even k on the d circle and odd k on the d_inner circle, with d_inner
    // defaulting to 0.4*d. For n 5 and d 40, k 0 is at (cx, cy + 20) and k 1 is at radius 8, 36
    // degrees further round.
    bool star = !strcmp(e->type, "star");
    double cx, cy, n, d, din = 0;
    if (!cs_num(e, "cx", 0, &cx) || !cs_num(e, "cy", 0, &cy) || !cs_num(e, "n", 0, &n) || !cs_num(e, "d", 0, &d))
        return false;
    if (star && !cs_num(e, "d_inner", 0.4 * d, &din)) return false;
    // n == floor(n) rejects fractions, and these comparisons also reject NaN.
    if (!(n >= 3 && n <= 1000 && n == std::floor(n) && d > 0 && (!star || (din > 0 && din < d)))) {
        snprintf(e->err, e->errn, "shapes[%d] %s: n (3 or more), d (the diameter through its %s)%s, e.g. %s", e->index,
                 e->type, star ? "points" : "corners", star ? " and d_inner (the inner corners')" : "",
                 star ? "{\"type\": \"star\", \"cx\": 30, \"cy\": 30, \"n\": 5, \"d\": 40, \"d_inner\": 16}"
                      : "{\"type\": \"polygon\", \"cx\": 30, \"cy\": 30, \"n\": 6, \"d\": 20}");
        return false;
    }
    int count = star ? 2 * (int)n : (int)n;
    cam_path_t *p = cs_new_path(e);
    if (!p) return cs_oom(e);
    for (int k = 0; k < count; k++) {
        double s, c, r = star && (k & 1) ? din / 2 : d / 2;
        cam_sincos(&s, &c, 2 * cs_pi * k / count + cs_pi / 2);
        if (!cam_path_add(p, cx + r * c, cy + r * s, 0)) return cs_oom(e);
    }
    return cs_rotate(e, rot, cx, cy);
}

// Only the closed subpaths of the parsed SVG are copied in. Open ones are dropped, and an element
// with none closed fails.
static bool cs_path(cs_elem_t *e)
{
    json_node *svg = json_get(e->obj, "svg");
    if (!svg || svg->kind != JSON_STRING) {
        snprintf(e->err, e->errn,
                 "shapes[%d] path: svg (path data in mm, Y up), e.g. {\"type\": \"path\", \"svg\": \"M 0 0 L 40 0 L "
                 "20 30 Z\"}",
                 e->index);
        return false;
    }
    cam_paths_t all;
    cam_paths_init(&all);
    if (!cam_svg_path(svg->text, &all, e->err, e->errn, e->tol)) {
        cam_paths_free(&all);
        return false;
    }
    bool ok = true;
    for (int i = 0; i < all.n && ok; i++) {
        if (!all.p[i].closed) continue;
        cam_path_t *p = cam_paths_add(&e->paths);
        ok = p && cam_path_copy(p, &all.p[i]);
    }
    cam_paths_free(&all);
    if (!ok) return cs_oom(e);
    if (e->paths.n == 0) {
        snprintf(e->err, e->errn, "shapes[%d] path: no closed subpath (end each with Z)", e->index);
        return false;
    }
    return true;
}

// rotate is read for every type, even those that do not use it. The range check runs on the
// finished, rotated paths.
static bool cs_build(cs_elem_t *e)
{
    double rot;
    if (!cs_num(e, "rotate", 0, &rot)) return false;
    const char *t = e->type;
    bool ok;
    if (!strcmp(t, "rect")) ok = cs_rect(e, rot);
    else if (!strcmp(t, "circle") || !strcmp(t, "ellipse")) ok = cs_round(e, rot);
    else if (!strcmp(t, "slot")) ok = cs_slot(e);
    else if (!strcmp(t, "polygon") && json_get(e->obj, "points") && json_get(e->obj, "points")->kind == JSON_ARRAY)
        ok = cs_polygon_points(e, json_get(e->obj, "points"));
    else if (!strcmp(t, "polygon") || !strcmp(t, "star")) ok = cs_regular(e, rot);
    else if (!strcmp(t, "path")) ok = cs_path(e);
    else {
        snprintf(e->err, e->errn, "shapes[%d]: type '%.40s' (rect, circle, ellipse, slot, polygon, star, path) - e.g. %s",
                 e->index, t, cam_import_example("shapes"));
        return false;
    }
    return ok && cs_in_range(e, &e->paths);
}

// The element's op: 0 union, 2 difference, 1 intersection; -1 with the message for another word.
static int cs_op(json_node *obj, int index, char *err, size_t errn)
{
    json_node *n = json_get(obj, "op");
    // With no op key the element adds. A non-string op becomes "", which fails with an empty word
    // in the message.
    const char *w = !n ? "add" : n->kind == JSON_STRING ? n->text : "";
    if (!strcmp(w, "add")) return 0;
    if (!strcmp(w, "cut")) return 2;
    if (!strcmp(w, "intersect")) return 1;
    snprintf(err, errn, "shapes[%d]: op '%.40s' (add, cut, intersect)", index, w);
    return -1;
}

// The running region starts as the first element's region; each later element is combined into it
// by that element's op. Any failure frees the running region and returns false with err set.
bool cam_shapes_read(json_node *list, cam_shape_t *shape, char *err, size_t errn, double tol)
{
    if (!list || list->kind != JSON_ARRAY || list->count == 0) {
        snprintf(err, errn, "shapes: a list of basic shapes, e.g. %s", cam_import_example("shapes"));
        return false;
    }
    cam_paths_t run;
    cam_paths_init(&run);
    for (size_t i = 0; i < list->count; i++) {
        json_node *obj = list->items[i];
        // The op is read before the type; when it fails, err already holds its message and
        // cs_build is skipped.
        int op = cs_op(obj, (int)i, err, errn);
        json_node *type = json_get(obj, "type");
        // A missing or non-string type becomes "", which ends in cs_build's unknown-type message.
        cs_elem_t e = {obj, (int)i, type && type->kind == JSON_STRING ? type->text : "", {}, err, errn, tol};
        cam_paths_init(&e.paths);
        bool ok = op >= 0 && cs_build(&e);
        cam_paths_t next;
        if (ok && i == 0) {
            if (op != 0) cam_shape_note(shape, "the first shape is the start: its op is not used");
            ok = cam_region(&e.paths, 0, nullptr, 0, 0, &next, err, errn) != 0;
        } else if (ok) {
            ok = cam_region(&run, 1, &e.paths, 0, op, &next, err, errn) != 0;
        }
        // The element's paths are freed on both success and failure; only the combined region in
        // next is carried on.
        cam_paths_free(&e.paths);
        if (!ok) {
            cam_paths_free(&run);
            return false;
        }
        // next becomes the running region for the next element.
        cam_paths_take(&run, &next);
    }
    // An element that cuts everything away or intersects nothing empties the region, and that ends
    // here as an error.
    if (run.n == 0) {
        snprintf(err, errn,
                 "shapes: nothing is left (the shapes cut away everything, or do not meet where intersected)");
        return false;
    }
    cam_paths_take(&shape->paths, &run);
    shape->fill = 1;
    return true;
}
