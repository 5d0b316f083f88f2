// Setup-sheet top view: the blank, the vise jaws, every feature of a setup and the work zero drawn
// from above as an inline SVG element, scaled so that its text and marker keep their printed size.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_path.h"
#include "foundation/json.h"
#include "inspect/ssheet.h"
#include "stock/stock.h"

double feature_d(json_node *feature)
{
    // A number is returned as it is; a string may start with an optional two-byte prefix, which is
    // skipped.
    json_node *d = json_get(feature, "d");
    if (d && d->kind == JSON_NUMBER) return d->number;
    if (!d || d->kind != JSON_STRING || !d->text) return NAN;
    const char *p = d->text;
    if (!strncmp(p, "\xc3\x98", 2)) p += 2;
    char *end = nullptr;
    double v = strtod(p, &end);
    // Something must parse and be positive, so "6.5mm" gives 6.5 while "", "abc" or "0" give NaN.
    return end != p && v > 0 ? v : NAN;
}

void seg_svg(jb_buf *b, const double from[3], double x, double y, double oy, double ox)
{
    // from[2] holds the bulge of the segment that starts at from.
    double bulge = from[2], c = hypot(x - from[0], y - from[1]);
    // A near-zero bulge or a zero-length chord is drawn as a straight line. Y is flipped as oy - y
    // so that up in the part is up in the view.
    if (fabs(bulge) < 1e-9 || c < 1e-9) {
        jb_putf(b, "L%.3f %.3f", x - ox, oy - y);
        return;
    }
    // With bulge 1 and a chord of 10, r = (1 + 1) * 10 / 4 = 5, a half circle.
    double r = (bulge * bulge + 1) * c / (4 * fabs(bulge));
    // A bulge above 1 in size spans more than half a circle, hence the large-arc flag; a negative
    // bulge sets the sweep flag because Y is flipped.
    jb_putf(b, "A%.3f %.3f 0 %d %d %.3f %.3f", r, r, fabs(bulge) > 1 ? 1 : 0, bulge < 0 ? 1 : 0, x - ox, oy - y);
}

static void sssvg_grow(cam_box_t *box, double x0, double y0, double x1, double y1)
{
    // Grows the box by a rectangle given by two corners in either order.
    box->xmin = fmin(box->xmin, fmin(x0, x1));
    box->xmax = fmax(box->xmax, fmax(x0, x1));
    box->ymin = fmin(box->ymin, fmin(y0, y1));
    box->ymax = fmax(box->ymax, fmax(y0, y1));
}

static void sssvg_rect(jb_buf *b, const char *cls, double x0, double y0, double x1, double y1, double oy, double ox)
{
    // SVG y grows downward, so the top edge comes from the larger Y.
    jb_putf(b, "<rect class=\"%s\" x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\"/>", cls, fmin(x0, x1) - ox,
            oy - fmax(y0, y1), fabs(x1 - x0), fabs(y1 - y0));
}

// Outlines, strokes and regions: their path, or their box when they are too many vertices to draw.
static void sssvg_paths(jb_buf *b, const cam_paths_t *set, const char *cls, cam_box_t *box, bool draw, double oy,
                        double ox)
{
    cam_box_t own;
    cam_paths_bbox(set, &own);
    // The measuring pass only grows the box by the set's own bounding box.
    if (!draw) {
        sssvg_grow(box, own.xmin, own.ymin, own.xmax, own.ymax);
        return;
    }
    long vertices = 0;
    for (int i = 0; i < set->n; i++) vertices += set->p[i].n;
    // Over 6000 vertices in all, only the dashed bounding box is drawn, whatever the class.
    if (vertices > 6000) {
        sssvg_rect(b, "sh", own.xmin, own.ymin, own.xmax, own.ymax, oy, ox);
        return;
    }
    jb_putf(b, "<path class=\"%s\" d=\"", cls);
    for (int i = 0; i < set->n; i++) {
        const cam_path_t &p = set->p[i];
        if (p.n < 1) continue;
        jb_putf(b, "M%.3f %.3f", p.v[0][0] - ox, oy - p.v[0][1]);
        for (int k = 1; k < p.n; k++) seg_svg(b, p.v[k - 1], p.v[k][0], p.v[k][1], oy, ox);
        if (p.closed) {
            // A closed path gets its closing segment from the last vertex's bulge.
            seg_svg(b, p.v[p.n - 1], p.v[0][0], p.v[0][1], oy, ox);
            jb_puts(b, "Z");
        }
    }
    jb_puts(b, "\"/>");
}

// The holes' diameter: the feature's own, its thread's, its tool's, else 3 mm.
static double sssvg_hole_d(json_node *job, json_node *feature)
{
    double d = feature_d(feature);
    if (std::isfinite(d)) return d;
    if (gen_thread_d(json_str(json_get(feature, "thread"), ""), &d) && d > 0) return d;
    json_node *tool = json_get(feature, "tool");
    const char *spec = nullptr;
    if (tool && tool->kind == JSON_STRING) spec = tool->text;
    else if (tool && tool->kind == JSON_NUMBER) {
        char key[24];
        // A numeric tool is turned into a key without decimals, so 3.0 looks up "3".
        snprintf(key, sizeof key, "%.0f", tool->number);
        json_node *t = json_get(json_get(job, "tools"), key);
        if (t && t->kind == JSON_STRING) spec = t->text;
    }
    if (!spec) spec = json_str(json_get(job, "tool"), nullptr);
    stock_tool_t t;
    char msg[200];
    if (spec && stock_parse_tool(spec, &t, msg, sizeof msg) && t.diameter > 0) return t.diameter;
    // A tool spec that is absent, fails to parse or has no positive diameter ends here.
    return 3;
}

static bool sssvg_outline(json_node *feature, const char *op, cam_paths_t *set)
{
    char err[300];
    double depth;
    bool vcarve;
    // Only these five operations give an outline; any other leaves the set empty and returns
    // false.
    if (!strcmp(op, "chamfer") || !strcmp(op, "pocket") || !strcmp(op, "contour"))
        return gen_feature_outline(feature, set, err, sizeof err) != 0;
    if (!strcmp(op, "engrave") || !strcmp(op, "vcarve")) return gen_groove(feature, set, &depth, &vcarve, err, sizeof err) != 0;
    return false;
}

static void sssvg_keys(jb_buf *b, json_node *job, json_node *f, const char *op, const char *c, cam_box_t *box,
                       bool draw, double oy, double ox)
{
    auto num = [f](const char *key) { return json_num(json_get(f, key), 0); };
    if (!strcmp(op, "slot")) {
        json_node *w = json_get(f, "width");
        // Coordinates missing from the feature read as 0; the width defaults to 2.
        double width = w && w->kind == JSON_NUMBER ? w->number : 2, x0 = num("x0"), y0 = num("y0"), x1 = num("x1"),
               y1 = num("y1");
        if (!draw) sssvg_grow(box, fmin(x0, x1) - width / 2, fmin(y0, y1) - width / 2, fmax(x0, x1) + width / 2,
                              fmax(y0, y1) + width / 2);
        else
            jb_putf(b, "<line class=\"sl\" x1=\"%.3f\" y1=\"%.3f\" x2=\"%.3f\" y2=\"%.3f\" stroke-width=\"%.3f\"/>", x0 - ox,
                    oy - y0, x1 - ox, oy - y1, width);
        return;
    }
    // Any other feature with both x0 and x1 is drawn as a rectangle between the two corners.
    if (json_get(f, "x0") && json_get(f, "x1")) {
        if (!draw) sssvg_grow(box, num("x0"), num("y0"), num("x1"), num("y1"));
        else sssvg_rect(b, c, num("x0"), num("y0"), num("x1"), num("y1"), oy, ox);
        return;
    }
    if (!strcmp(json_str(json_get(f, "shape"), ""), "circle") || json_get(f, "cx")) {
        double r = feature_d(f) / 2, cx = num("cx"), cy = num("cy");
        // A circle without a usable diameter is neither measured nor drawn.
        if (!std::isfinite(r)) return;
        if (!draw) sssvg_grow(box, cx - r, cy - r, cx + r, cy + r);
        else jb_putf(b, "<circle class=\"%s\" cx=\"%.3f\" cy=\"%.3f\" r=\"%.3f\"/>", c, cx - ox, oy - cy, r);
        return;
    }
    json_node *points = json_get(f, "points");
    if (points && points->kind == JSON_ARRAY) {
        double r = sssvg_hole_d(job, f) / 2;
        for (size_t i = 0; i < points->count; i++) {
            double x = json_num(json_at(json_at(points, i), 0), NAN), y = json_num(json_at(json_at(points, i), 1), NAN);
            // Points without two finite coordinates are skipped; all holes share one diameter.
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            if (!draw) sssvg_grow(box, x - r, y - r, x + r, y + r);
            else jb_putf(b, "<circle class=\"ho\" cx=\"%.3f\" cy=\"%.3f\" r=\"%.3f\"/>", x - ox, oy - y, r);
        }
        return;
    }
    double sb[4];
    char err[300];
    // Last resort: the feature's shape box, drawn dashed; a feature that gives none is left out.
    if (!gen_shape_box(f, sb, err, sizeof err)) return;
    if (!draw) sssvg_grow(box, sb[0], sb[1], sb[2], sb[3]);
    else sssvg_rect(b, "sh", sb[0], sb[1], sb[2], sb[3], oy, ox);
}

// Serves both passes: with draw false it only grows box; with draw true it writes SVG shifted by
// ox and oy.
void feature_svg(jb_buf *b, json_node *job, json_node *feature, cam_box_t *box, bool draw, double oy, double ox)
{
    const char *op = json_str(json_get(feature, "op"), "");
    if (!strcmp(op, "face")) return;
    // Chamfers get class "ch", engraves "en" when drawn as paths, and all other features "ft".
    const char *c = !strcmp(op, "chamfer") ? "ch" : "ft";
    cam_paths_t set;
    cam_paths_init(&set);
    bool outline = sssvg_outline(feature, op, &set);
    long vertices = 0;
    for (int i = 0; outline && i < set.n; i++) vertices += set.p[i].n;
    // Falls back to the feature's keys when there is no outline or it has no vertices.
    if (vertices > 0) sssvg_paths(b, &set, !strcmp(op, "engrave") ? "en" : c, box, draw, oy, ox);
    else sssvg_keys(b, job, feature, op, c, box, draw, oy, ox);
    cam_paths_free(&set);
}

static void sssvg_zero(jb_buf *b, double x0, double y0, double a, double f)
{
    // The X axis runs right in one colour and the Y axis up, toward smaller SVG y, in another; a
    // dot of radius 0.12 * a marks the zero.
    jb_putf(b,
            "<g class=\"zero\"><line x1=\"%.3f\" y1=\"%.3f\" x2=\"%.3f\" y2=\"%.3f\" stroke=\"#c0392b\"/><line x1=\"%.3f\" "
            "y1=\"%.3f\" x2=\"%.3f\" y2=\"%.3f\" stroke=\"#1b7a3a\"/><circle cx=\"%.3f\" cy=\"%.3f\" r=\"%.3f\"/>",
            x0, y0, x0 + a, y0, x0, y0, x0, y0 - a, x0, y0, 0.12 * a);
    // The labels are placed relative to the axes by the font size f.
    jb_putf(b,
            "<text x=\"%.3f\" y=\"%.3f\" fill=\"#c0392b\">X</text><text x=\"%.3f\" y=\"%.3f\" fill=\"#1b7a3a\">Y</text>"
            "<text x=\"%.3f\" y=\"%.3f\">X0 Y0</text></g>",
            x0 + 1.08 * a, y0 + 0.35 * f, x0 - 0.3 * f, y0 - a - 0.25 * f, x0 + 0.3 * f, y0 + 1.2 * f);
}

void top_view(jb_buf *b, const ssheet_t *sheet, const ssheet_setup_t *setup)
{
    json_node *blank = sheet->blank;
    const char *shape = json_str(json_get(blank, "shape"), "block");
    bool round = !strcmp(shape, "cylinder") || !strcmp(shape, "tube") || !strcmp(shape, "rod");
    json_node *size = json_get(blank, "size");
    // Round blanks take their diameter from size[0] for both directions.
    double X = json_num(json_at(size, 0), NAN), Y = round ? X : json_num(json_at(size, 1), NAN);
    bool drawn = blank && std::isfinite(X) && std::isfinite(Y) && X > 0 && Y > 0;
    // A zero beginning with "center" puts the blank centred on the origin; any other puts its
    // corner at the origin.
    bool centre = setup->zero && !strncmp(setup->zero, "center", 6);
    cam_box_t bl = {INFINITY, INFINITY, -INFINITY, -INFINITY}, box = bl;
    if (drawn) bl = centre ? cam_box_t{-X / 2, -Y / 2, X / 2, Y / 2} : cam_box_t{0, 0, X, Y}, box = bl;
    bool vise = drawn && !strcmp(json_str(json_get(blank, "fixture"), ""), "vise");
    json_node *features = json_get(setup->job, "features");
    // First pass: measure the features into a box that starts as the blank's.
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++)
        feature_svg(b, setup->job, json_at(features, i), &box, false, 0, 0);
    // Without a blank and without any feature the box is empty and nothing is written.
    if (!(box.xmax > box.xmin)) return;
    // A margin of 12 on every side; the point (x, y) is drawn at (x - ox, oy - y).
    double ox = box.xmin - 12, oy = box.ymax + 12, W = box.xmax - box.xmin + 24, H = box.ymax - box.ymin + 24;
    // A vise adds 8 above and 8 below for the jaws.
    if (vise) H += 16, oy += 8;
    // k fits the view into 180 by 95, and f, a and d are divided by it so they keep their size
    // once scaled. For example, W = 204 and H = 64 give k = 180/204 ≈ 0.882, so f ≈ 3.17.
    double k = fmin(180 / W, 95 / H), f = 2.8 / k, a = 10 / k, d = 1.5 / k;
    jb_putf(b, "<svg class=\"view\" viewBox=\"0 0 %.3f %.3f\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" "
               "font-size=\"%.3f\">", W, H, f);
    jb_putf(b, "<style>.ch { stroke-dasharray: %.3f %.3f; } .sh { stroke-dasharray: %.3f %.3f; }</style>", 0.6 * d,
            0.5 * d, d, 0.6 * d);
    if (vise)
        jb_putf(b,
                "<rect class=\"jaw\" x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\"/><rect class=\"jaw\" x=\"%.3f\" "
                "y=\"%.3f\" width=\"%.3f\" height=\"%.3f\"/>",
                bl.xmin - 4 - ox, oy - bl.ymax - 8, X + 8, 8.0, bl.xmin - 4 - ox, oy - bl.ymin, X + 8, 8.0);
    if (drawn && round)
        jb_putf(b, "<circle class=\"blank\" cx=\"%.3f\" cy=\"%.3f\" r=\"%.3f\"/>", (bl.xmin + bl.xmax) / 2 - ox,
                oy - (bl.ymin + bl.ymax) / 2, X / 2);
    else if (drawn) sssvg_rect(b, "blank", bl.xmin, bl.ymin, bl.xmax, bl.ymax, oy, ox);
    // Second pass: the features are drawn over the blank, in the same order.
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++)
        feature_svg(b, setup->job, json_at(features, i), &box, true, oy, ox);
    // The work zero marker sits at the origin, which is (-ox, oy) in the view.
    sssvg_zero(b, -ox, oy, a, f);
    jb_puts(b, "</svg>");
}
