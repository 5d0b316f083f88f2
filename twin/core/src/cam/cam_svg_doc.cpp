// SVG documents: the element tree walked with a matrix per element; shapes are built in the
// element's user units and mapped to millimetres on the page.
#include "cam/cam_svg_doc.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_svg_path.h"
#include "cam/cam_xml.h"
#include "foundation/ascii.h"
#include "foundation/cam_math.h"

// Pi, for degrees in transforms.
static const double sd_pi = 3.141592653589793;
// Millimetres per CSS pixel, 25.4 / 96.
static const double sd_mm_per_px = 0.26458333333333334;
// The limit on elements walked beneath a `use`; see sd_walk.
static const long sd_max_through_uses = 100000;

// tol is in millimetres on the page, and root serves id lookups. The counts feed the notes; once
// failed is set, every walk returns at once.
struct sd_walk_t {
    double tol;
    cam_paths_t *out;
    const cam_xml_t *root;
    int texts, images, bad_transforms, lost_uses;
    long through_uses;   // elements walked through `use`, against nested fan-outs
    char *err;
    size_t errn;
    bool failed;
};

// XML white space.
static bool sd_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

static const char *sd_skip_sep(const char *p)
{
    while (sd_space(*p) || *p == ',') p++;
    return p;
}

// The next number of a list separated by white space and commas; false at its end.
static bool sd_next_number(const char **p, double *out)
{
    const char *at = sd_skip_sep(*p), *end = nullptr;
    // An end left null by cam_strtod is taken as no number, which ends the list.
    double v = cam_strtod(at, &end);
    if (!end) return false;
    *p = end;
    *out = v;
    return true;
}

// A length in CSS pixels; unitless is set when it has no number, no unit or "px".
static double sd_length(const char *text, double fallback, bool *unitless = nullptr)
{
    // CSS pixels per unit. Example: "10mm" gives 10 × 96 / 25.4, about 37.8 px.
    static const struct {
        char unit[3];
        double px;
    } units[] = {{"mm", 96 / 25.4}, {"cm", 96 / 2.54}, {"in", 96}, {"pt", 96.0 / 72}, {"pc", 16}, {"em", 16}, {"ex", 8}};
    if (unitless) *unitless = true;
    double v;
    if (!text || !sd_next_number(&text, &v)) return fallback;
    text = sd_skip_sep(text);
    // A bare number or "px" is returned as given.
    if (!*text || (text[0] == 'p' && text[1] == 'x')) return v;
    if (unitless) *unitless = false;   // any other unit, "%" included
    for (const auto &u : units)
        if (text[0] == u.unit[0] && text[1] == u.unit[1]) return v * u.px;
    // An unknown unit, "%" included, gives the fallback.
    return fallback;
}

static double sd_attr_length(const cam_xml_t *e, const char *name, double fallback)
{
    return sd_length(cam_xml_attr(e, name), fallback);
}

// r = a x b (b applied first).
static void sd_mul(double r[6], const double a[6], const double b[6])
{
    // The layout [a b c d e f] maps (x, y) to (a x + c y + e, b x + d y + f). The product goes
    // into m first, so r may be the same array as a or b.
    double m[6] = {a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
                   a[1] * b[2] + a[3] * b[3], a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5]};
    memcpy(r, m, sizeof m);
}

// One transform function of n numbers as a matrix; false when it cannot be read.
static bool sd_function(const char *name, size_t len, const double *v, int n, double m[6])
{
    const double one[6] = {1, 0, 0, 1, 0, 0};
    memcpy(m, one, sizeof one);
    // name is not terminated, so both the length and the bytes must match.
    auto is = [&](const char *s) { return strlen(s) == len && memcmp(name, s, len) == 0; };
    // A known name with the wrong number of arguments falls through to false.
    if (is("matrix") && n == 6) {
        memcpy(m, v, sizeof(double[6]));
    } else if (is("translate") && (n == 1 || n == 2)) {
        m[4] = v[0], m[5] = n == 2 ? v[1] : 0;
    } else if (is("scale") && (n == 1 || n == 2)) {
        m[0] = v[0], m[3] = n == 2 ? v[1] : v[0];
    } else if (is("rotate") && (n == 1 || n == 3)) {
        double s, c, cx = n == 3 ? v[1] : 0, cy = n == 3 ? v[2] : 0;
        cam_sincos(&s, &c, v[0] * sd_pi / 180);
        // A rotation about (cx, cy). Example: rotate(90 10 0) gives e = 10 and f = −10, which
        // leaves (10, 0) where it is.
        double r[6] = {c, s, -s, c, cx - cx * c + cy * s, cy - cx * s - cy * c};
        memcpy(m, r, sizeof r);
    } else if (is("skewX") && n == 1) {
        m[2] = cam_tan(v[0] * sd_pi / 180);
    } else if (is("skewY") && n == 1) {
        m[1] = cam_tan(v[0] * sd_pi / 180);
    } else {
        return false;
    }
    return true;
}

// The product of the readable functions before the first unreadable one, which is counted.
static void sd_transform(sd_walk_t *w, const char *p, double m[6])
{
    const double one[6] = {1, 0, 0, 1, 0, 0};
    memcpy(m, one, sizeof one);
    if (!p) return;
    for (;;) {
        p = sd_skip_sep(p);
        if (!*p) return;
        const char *name = p;
        while (*p >= 'a' && *p <= 'z') p++;
        while (*p >= 'A' && *p <= 'Z') p++;
        size_t len = (size_t)(p - name);
        while (sd_space(*p)) p++;
        double v[6], f[6];
        int n = 0;
        bool ok = len > 0 && *p == '(';
        if (ok) {
            p++;
            double x;
            while (ok && sd_next_number(&p, &x)) {
                // A seventh number makes the function unreadable.
                if (n == 6) ok = false;
                else v[n++] = x;
            }
            p = sd_skip_sep(p);
            ok = ok && *p == ')';
            p++;
        }
        // The first unreadable function ends parsing; the functions before it stay in m.
        if (!ok || !sd_function(name, len, v, n, f)) {
            w->bad_transforms++;
            return;
        }
        // Multiplying on the right makes the last function listed act first on points, in the
        // order SVG lists them.
        sd_mul(m, m, f);
    }
}

// The attribute containing the word, or the style holding "property:" then the value.
static bool sd_hidden_by(const cam_xml_t *e, const char *property, const char *value)
{
    const char *a = cam_xml_attr(e, property);
    // The attribute matches when the value appears anywhere in it.
    if (a && strstr(a, value)) return true;
    const char *style = cam_xml_attr(e, "style");
    size_t plen = strlen(property);
    // Checks each occurrence of the property in the style, but only where ':' follows it directly.
    for (const char *s = style; s && (s = strstr(s, property)) != nullptr; s += plen) {
        const char *q = s + plen;
        if (*q != ':') continue;
        q++;
        while (sd_space(*q)) q++;
        if (strncmp(q, value, strlen(value)) == 0) return true;
    }
    return false;
}

static bool sd_skipped(sd_walk_t *w, const cam_xml_t *e)
{
    static const char *const skipped[] = {"defs", "symbol", "clipPath", "mask", "pattern", "marker",
                                          "linearGradient", "radialGradient", "filter", "metadata", "title",
                                          "desc", "style", "script", "foreignObject", "switch"};
    // Hidden and non-drawing elements are skipped together with their children; the contents of
    // defs and symbol are reached only through `use`.
    if (sd_hidden_by(e, "display", "none") || sd_hidden_by(e, "visibility", "hidden")) return true;
    for (const char *name : skipped)
        if (cam_xml_is(e, name)) return true;
    if (cam_xml_is(e, "text")) return w->texts++, true;
    if (cam_xml_is(e, "image")) return w->images++, true;
    return false;
}

static void sd_oom(sd_walk_t *w)
{
    snprintf(w->err, w->errn, "SVG: out of memory");
    w->failed = true;
}

// The outline of a rect, circle or ellipse, a line or a point list, in user units.
static int sd_arc_to(cam_path_t *p, double rx, double ry, double x, double y, double tol)
{
    // Both radii, the fixed flags and the tolerance are in user units.
    return cam_svg_arc(p, rx, ry, 0, 0, 1, x, y, tol);
}

static int sd_line_to(cam_path_t *p, double x, double y)
{
    // Skips a line whose end repeats the last vertex, for example when rx = w / 2 leaves the top
    // edge with zero length.
    if (p->n > 0 && p->v[p->n - 1][0] == x && p->v[p->n - 1][1] == y) return 1;
    return cam_path_add(p, x, y, 0);
}

// Drops a last vertex on the first and closes.
static void sd_close(cam_path_t *p)
{
    // Compares exactly, so a last vertex that is only near the first one stays.
    if (p->n > 1 && p->v[p->n - 1][0] == p->v[0][0] && p->v[p->n - 1][1] == p->v[0][1]) p->n--;
    p->closed = 1;
}

static int sd_rect(const cam_xml_t *e, cam_path_t *p, double tol)
{
    double x = sd_attr_length(e, "x", 0), y = sd_attr_length(e, "y", 0);
    double w = sd_attr_length(e, "width", 0), h = sd_attr_length(e, "height", 0);
    // −1 marks a missing radius. A single given radius is copied to the other, and each is clamped
    // to half its side; example: w 4 with rx 3 gives rx 2.
    double rx = sd_attr_length(e, "rx", -1), ry = sd_attr_length(e, "ry", -1);
    // A width or height that is not positive leaves the path empty, and sd_build removes it.
    if (!(w > 0 && h > 0)) return 1;
    if (rx < 0) rx = ry;
    if (ry < 0) ry = rx;
    rx = rx < 0 ? 0 : rx > w / 2 ? w / 2 : rx;
    ry = ry < 0 ? 0 : ry > h / 2 ? h / 2 : ry;
    int ok;
    if (rx > 0 && ry > 0) {
        // Starts just after the top-left corner, runs along the top edge, and goes round through
        // the four corner arcs. The last arc ends on the starting vertex, which sd_close drops.
        ok = cam_path_add(p, x + rx, y, 0) && sd_line_to(p, x + w - rx, y) && sd_arc_to(p, rx, ry, x + w, y + ry, tol) &&
             sd_line_to(p, x + w, y + h - ry) && sd_arc_to(p, rx, ry, x + w - rx, y + h, tol) &&
             sd_line_to(p, x + rx, y + h) && sd_arc_to(p, rx, ry, x, y + h - ry, tol) && sd_line_to(p, x, y + ry) &&
             sd_arc_to(p, rx, ry, x + rx, y, tol);
    } else {
        ok = cam_path_add(p, x, y, 0) && cam_path_add(p, x + w, y, 0) && cam_path_add(p, x + w, y + h, 0) &&
             cam_path_add(p, x, y + h, 0);
    }
    sd_close(p);
    return ok;
}

static int sd_ellipse(const cam_xml_t *e, cam_path_t *p, double tol)
{
    double cx = sd_attr_length(e, "cx", 0), cy = sd_attr_length(e, "cy", 0), rx, ry;
    if (cam_xml_is(e, "circle")) rx = ry = sd_attr_length(e, "r", 0);
    else rx = sd_attr_length(e, "rx", 0), ry = sd_attr_length(e, "ry", 0);
    if (!(rx > 0 && ry > 0)) return 1;
    // Two half arcs, from the right end to the left end and back again.
    int ok = cam_path_add(p, cx + rx, cy, 0) && sd_arc_to(p, rx, ry, cx - rx, cy, tol) &&
             sd_arc_to(p, rx, ry, cx + rx, cy, tol);
    sd_close(p);
    return ok;
}

static int sd_points(const cam_xml_t *e, cam_path_t *p)
{
    const char *s = cam_xml_attr(e, "points");
    double x, y;
    // Reads the points in pairs; a stray trailing number is ignored.
    while (s && sd_next_number(&s, &x) && sd_next_number(&s, &y))
        if (!cam_path_add(p, x, y, 0)) return 0;
    // A single point gives no path, and a polygon closes only with three or more points.
    if (p->n < 2) p->n = 0;
    if (cam_xml_is(e, "polygon") && p->n > 2) p->closed = 1;
    return 1;
}

// Appends a shape element's paths to `shape`; false (with the walk failed) on an error.
static bool sd_build(sd_walk_t *w, const cam_xml_t *e, cam_paths_t *shape, double t)
{
    if (cam_xml_is(e, "path")) {
        const char *d = cam_xml_attr(e, "d");
        if (!d || !*d) return true;
        char msg[400];
        // cam_svg_path may append several subpaths. Its out-of-memory error is recognised by the
        // exact message, so it is reported like every other out-of-memory error.
        if (cam_svg_path(d, shape, msg, sizeof msg, t)) return true;
        if (strcmp(msg, "SVG path: out of memory") == 0) sd_oom(w);
        else snprintf(w->err, w->errn, "SVG <path> on line %d: %s", e->line, msg), w->failed = true;
        return false;
    }
    // The slot is added first; if it stays empty, it is freed and removed by lowering the count.
    cam_path_t *p = cam_paths_add(shape);
    if (!p) return sd_oom(w), false;
    int ok = 1;
    if (cam_xml_is(e, "rect")) ok = sd_rect(e, p, t);
    else if (cam_xml_is(e, "circle") || cam_xml_is(e, "ellipse")) ok = sd_ellipse(e, p, t);
    else if (cam_xml_is(e, "line"))
        ok = cam_path_add(p, sd_attr_length(e, "x1", 0), sd_attr_length(e, "y1", 0), 0) &&
             cam_path_add(p, sd_attr_length(e, "x2", 0), sd_attr_length(e, "y2", 0), 0);
    else ok = sd_points(e, p);
    if (!ok) return sd_oom(w), false;
    if (p->n == 0) cam_path_free(p), shape->n--;
    return true;
}

static bool sd_is_shape(const cam_xml_t *e)
{
    static const char *const shapes[] = {"path", "rect", "circle", "ellipse", "line", "polyline", "polygon"};
    for (const char *name : shapes)
        if (cam_xml_is(e, name)) return true;
    return false;
}

static void sd_shape(sd_walk_t *w, const cam_xml_t *e, const double m[6])
{
    // sqrt(|det|) is the mean linear scale, so dividing tol by it keeps the flattening error at
    // tol on the page. Example: a matrix that scales by 2 has det 4 and scale 2, so t is tol / 2
    // in user units.
    double det = fabs(m[0] * m[3] - m[1] * m[2]);
    double scale = sqrt(det);
    // The 1e-12 floor avoids dividing by zero for a collapsed matrix.
    double t = w->tol / (scale > 1e-12 ? scale : 1e-12);
    // Built straight into the output and mapped there: a failed walk removes them all.
    int n0 = w->out->n;
    if (!sd_build(w, e, w->out, t)) return;
    for (int i = n0; i < w->out->n; i++)
        if (!cam_path_transform(&w->out->p[i], m, w->tol)) return sd_oom(w);
}

static const cam_xml_t *sd_find_id(const cam_xml_t *root, const char *id)
{
    // Depth first, an element before its children, without recursion.
    const cam_xml_t *e = root;
    while (e) {
        const char *v = cam_xml_attr(e, "id");
        if (v && strcmp(v, id) == 0) return e;
        if (e->nkids > 0) {
            e = e->kids[0];
            continue;
        }
        for (;;) {
            if (e == root) return nullptr;
            const cam_xml_t *up = e->parent;
            int i = 0;
            while (up->kids[i] != e) i++;
            if (i + 1 < up->nkids) {
                e = up->kids[i + 1];
                break;
            }
            // With no sibling left, it climbs a level; reaching root ends the search.
            e = up;
        }
    }
    return nullptr;
}

static void sd_walk(sd_walk_t *w, const cam_xml_t *e, const double parent[6], int depth);

static void sd_kids(sd_walk_t *w, const cam_xml_t *e, const double m[6], int depth)
{
    for (int i = 0; i < e->nkids && !w->failed; i++) sd_walk(w, e->kids[i], m, depth);
}

static void sd_use(sd_walk_t *w, const cam_xml_t *e, double m[6], int depth)
{
    const char *ref = cam_xml_attr(e, "href");
    if (!ref) ref = cam_xml_attr(e, "xlink:href");
    // Only "#id" references are looked up, and the first element with that id in document order
    // wins.
    const cam_xml_t *target = ref && ref[0] == '#' ? sd_find_id(w->root, ref + 1) : nullptr;
    bool cycle = false;   // a target around the use would reach it again
    // A target that is the use itself, or one of its ancestors, would loop.
    for (const cam_xml_t *up = e; up && !cycle; up = up->parent) cycle = up == target;
    // A missing target, a cycle, a depth above 15 or a spent budget is counted in the notes, and
    // nothing is drawn.
    if (!target || cycle || depth > 15 || w->through_uses >= sd_max_through_uses) {
        w->lost_uses++;
        return;
    }
    const double at[6] = {1, 0, 0, 1, sd_attr_length(e, "x", 0), sd_attr_length(e, "y", 0)};
    // The use's x and y translate after its own transform, which m already holds.
    sd_mul(m, m, at);
    // sd_walk would skip symbol and defs, so their children are walked directly.
    if (cam_xml_is(target, "symbol") || cam_xml_is(target, "defs")) sd_kids(w, target, m, depth + 1);
    else sd_walk(w, target, m, depth + 1);
}

static void sd_walk(sd_walk_t *w, const cam_xml_t *e, const double parent[6], int depth)
{
    if (w->failed || sd_skipped(w, e)) return;
    // Every element reached beneath a use counts, so uses that fan out through groups of further
    // uses stop after 100000 elements.
    if (depth > 0) w->through_uses++;
    double m[6];
    sd_transform(w, cam_xml_attr(e, "transform"), m);
    // The element's own transform acts first, then the parent's.
    sd_mul(m, parent, m);
    if (cam_xml_is(e, "use")) {
        sd_use(w, e, m, depth);
    } else if (cam_xml_is(e, "g") || cam_xml_is(e, "a") || cam_xml_is(e, "svg")) {
        if (cam_xml_is(e, "svg")) {
            const double at[6] = {1, 0, 0, 1, sd_attr_length(e, "x", 0), sd_attr_length(e, "y", 0)};
            sd_mul(m, m, at);
        }
        sd_kids(w, e, m, depth);
    } else if (sd_is_shape(e)) {
        sd_shape(w, e, m);
    }
}

// Page size (mm) and the matrix from the root's user units to the page.
static void sd_page(const cam_xml_t *root, double ppi, double page[2], double m[6])
{
    // s rescales unitless sizes from px_per_inch to 96. Example: at 72 ppi a width of "720" gives
    // 720 × 0.26458 × 96 / 72 = 254 mm, ten inches.
    double s = 96 / ppi, k = sd_mm_per_px;
    bool w_unitless, h_unitless;
    double w = sd_length(cam_xml_attr(root, "width"), -1, &w_unitless);
    double h = sd_length(cam_xml_attr(root, "height"), -1, &h_unitless);
    double vb[4] = {0, 0, 0, 0};
    int nvb = 0;
    const char *p = cam_xml_attr(root, "viewBox");
    double v;
    while (p && nvb < 4 && sd_next_number(&p, &v)) vb[nvb++] = v;
    // A viewBox counts only with four numbers and a positive width and height.
    bool view = nvb == 4 && vb[2] > 0 && vb[3] > 0;
    double W;
    if (view) {
        // Without a width, the viewBox width is used; a missing width counts as unitless, so s
        // scales it too.
        W = (w > 0 ? w : vb[2]) * k;
        if (h <= 0) h = vb[3];
    } else if (w > 0) {
        W = w * k;
        // Without a viewBox, a missing height copies the width.
        if (h <= 0) h = w;
    } else {
        // With neither, the page is 100 CSS pixels square (100 × 0.26458 mm).
        W = 26.458333333333332;
        if (h <= 0) h = 100;
    }
    if (w_unitless) W *= s;
    double H = h * k * (h_unitless ? s : 1);
    page[0] = W, page[1] = H;
    if (view) {
        double sx = W / vb[2], sy = H / vb[3];
        const char *par = cam_xml_attr(root, "preserveAspectRatio");
        // "none" stretches each axis on its own; otherwise the smaller scale is used on both and
        // the content is centred. Example: viewBox 0 0 100 50 on a 200 × 200 mm page gives u = 2,
        // so the content is 200 × 100 mm, shifted down 50.
        if (par && strstr(par, "none")) {
            const double r[6] = {sx, 0, 0, sy, -vb[0] * sx, -vb[1] * sy};
            memcpy(m, r, sizeof r);
        } else {
            double u = sx < sy ? sx : sy;
            const double r[6] = {u, 0, 0, u, (W - vb[2] * u) / 2 - vb[0] * u, (H - vb[3] * u) / 2 - vb[1] * u};
            memcpy(m, r, sizeof r);
        }
    } else {
        // Without a viewBox, one user unit is one pixel at px_per_inch.
        const double r[6] = {s * k, 0, 0, s * k, 0, 0};
        memcpy(m, r, sizeof r);
    }
}

static void sd_notes(const sd_walk_t *w, char *notes, size_t notesn)
{
    char buf[600] = "";
    size_t n = 0;
    auto add = [&](int count, const char *fmt) {
        // Each nonzero count adds a clause ending in "; ".
        if (count > 0 && n < sizeof buf) n += (size_t)snprintf(buf + n, sizeof buf - n, fmt, count);
    };
    add(w->texts, "%d text element(s) left out (convert text to paths in the drawing program, or import it as text); ");
    add(w->images, "%d image(s) left out; ");
    add(w->lost_uses, "%d <use> without a shape it could find; ");
    add(w->bad_transforms, "%d transform(s) that could not be read (drawn without them); ");
    // Cuts off the final "; ".
    if (n >= 2 && n < sizeof buf) buf[n - 2] = 0;
    snprintf(notes, notesn, "%s", buf);
}

bool cam_svg_doc(const char *text, cam_paths_t *set, double page[2], char *notes, size_t notesn, char *err,
                 double tolerance, double px_per_inch, size_t errn)
{
    if (notes && notesn > 0) notes[0] = 0;
    cam_xml_t *root = cam_xml_parse(text, err, errn);
    if (!root) return false;
    if (!cam_xml_is(root, "svg")) {
        snprintf(err, errn, "not an SVG document: its root is <%.40s>, not <svg>", root->name);
        cam_xml_free(root);
        return false;
    }
    sd_walk_t w = {};
    // The defaults are a tolerance of 0.005 mm and 96 pixels per inch.
    w.tol = tolerance > 0 ? tolerance : 0.005;
    w.out = set;
    w.root = root;
    w.err = err;
    w.errn = errn;
    double m[6];
    sd_page(root, px_per_inch > 0 ? px_per_inch : 96, page, m);
    int n0 = set->n;
    // The root's children are walked with the page matrix; the root's own attributes are read only
    // by sd_page.
    sd_kids(&w, root, m, 0);
    cam_xml_free(root);
    if (w.failed) {
        while (set->n > n0) cam_path_free(&set->p[--set->n]);
        return false;
    }
    char buf[600];
    sd_notes(&w, buf, sizeof buf);
    if (notes && notesn > 0) snprintf(notes, notesn, "%s", buf);
    // If nothing was added, the error carries the notes, which say what was left out.
    if (set->n == n0) {
        snprintf(err, errn, "the SVG has no shape to cut (path, rect, circle, ellipse, line, polyline, polygon)%s%s",
                 buf[0] ? ": " : "", buf);
        return false;
    }
    return true;
}
