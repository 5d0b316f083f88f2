// Perlage spots over a face, the strokes of an engraving, the drawings' view of a feature's
// strokes, region or outline, and the guess of a feature's op from its keys.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_font.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_moves.h"
#include "cam/cam_ttf.h"
#include "foundation/json.h"

// Keys that mark an imported shape source. engrave_shape names its label after the first one
// present in this order, and gen_op_of counts any of them as a shape.
static const char *const gpe_sources[] = {"svg_path", "svg", "dxf", "file", "curve", "shapes", "text"};
// Upper limit on spots, which is also the size of the spot buffer. A layout that reaches it is
// rejected rather than cut short.
static const int gpe_most = 20000;

// Lays a grid of spot centres over the bounding box of the feature's region and keeps the centres
// inside the region and at least margin from its edge. It then plunges the end mill once at each
// kept centre. Returns 1 with moves added to g->tp, or 0 with o->err set.
int op_perlage(gen_state_t *g, gen_op_t *o)
{
    double depth;
    if (!depth_of(o, &depth)) return 0;
    if (depth > 0.2) {
        snprintf(o->err, o->err_size, "perlage: depth %s mm - a decoration's, 0.2 at most (about 0.01 as a rule)",
                 gen_g(depth).s);
        return 0;
    }
    if (!end_mill(o)) return 0;
    json_node *f = o->feature;
    double D = g->tool_d, r = g->cut.r;
    double p = json_num(json_get(f, "pitch"), NAN);
    // A missing or non-finite pitch becomes 0.65 of the tool diameter, e.g. 3.9 mm for a 6 mm
    // tool.
    if (!std::isfinite(p)) p = 0.65 * D;
    double margin = json_num(json_get(f, "margin"), 0), dwell = json_num(json_get(f, "dwell"), 0.2);
    json_node *st = json_get(f, "stagger");
    // Stagger stays on unless the key is exactly the JSON boolean false; a number or string leaves
    // it on.
    bool stagger = !(st && st->kind == JSON_BOOL && !st->flag);
    // A NaN pitch, margin or dwell fails these comparisons, so it is rejected with the same
    // message as an out-of-range value.
    if (!(p >= 0.1 * D && p <= 10 * D && margin >= 0 && margin <= 50 && dwell >= 0 && dwell <= 5)) {
        snprintf(o->err, o->err_size,
                 "perlage: pitch %s (a tenth of the %s mm tool to ten times it), margin %s (0 to 50 mm), dwell %s s (0 "
                 "to 5) - e.g. {\"op\": \"perlage\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 30, \"y1\": 20, "
                 "\"pitch\": 1.6, \"depth\": 0.01}",
                 gen_g(p).s, gen_g(D).s, gen_g(margin).s, gen_g(dwell).s);
        return 0;
    }
    cam_shape_t shape;
    char label[200] = "";
    cam_paths_t region;
    cam_paths_init(&region);
    // The shape is only needed to build the region, so it is freed on either outcome. The region
    // is freed here only on failure.
    int ok = shape_of(g, o, &shape, label) && region_of(o, &shape, &region);
    cam_shape_free(&shape);
    if (!ok) {
        cam_paths_free(&region);
        return 0;
    }
    double(*spots)[2] = (double(*)[2])malloc(sizeof(double[2]) * gpe_most);
    if (!spots) {
        cam_paths_free(&region);
        snprintf(o->err, o->err_size, "perlage: out of memory");
        return 0;
    }
    cam_box_t box;
    cam_paths_bbox(&region, &box);
    // Staggered rows sit p·√3/2 apart, which gives an equilateral lattice. For example, p = 1.6
    // gives rows about 1.386 apart; without stagger they are p apart.
    double s = stagger ? p * sqrt(3.0) / 2 : p;
    // The row loop runs i = 0..R, so R + 1 rows span the box. The 1e6 cap keeps a huge ratio from
    // overflowing the int conversion, and gpe_most stops the loop long before that.
    int R = (int)fmin(floor((box.ymax - box.ymin) / s + 1e-9), 1e6);
    int K = (int)fmin(floor((box.xmax - box.xmin) / p + 1e-9), 1e6);
    int n = 0;
    for (int i = 0; i <= R && n < gpe_most; i++) {
        // Rows are centred on the middle of the box: i − R/2 runs from −R/2 to +R/2.
        double y = (i - R / 2.0) * s + (box.ymin + box.ymax) / 2;
        for (int j = 0; j <= K + 1 && n < gpe_most; j++) {
            // Odd rows are walked right to left, so the spot order snakes back and forth instead
            // of jumping back to the left each row.
            int l = i % 2 ? K + 1 - j : j;
            // Columns run to K + 1, one more than fits the width, so odd rows shifted by half a
            // pitch still reach both edges. For example, K = 10 gives 12 spots per row before the
            // inside test.
            double x = (l - (K + 1) / 2.0) * p + (box.xmin + box.xmax) / 2 + (stagger && i % 2 ? p / 2 : 0);
            // Only the centre is tested: a spot whose centre lies at least margin inside the edge
            // can still overhang the edge by up to the tool radius.
            if (!cam_paths_inside(&region, 0, x, y) || cam_paths_dist(&region, x, y) < margin - 1e-9) continue;
            spots[n][0] = x, spots[n][1] = y, n++;
        }
    }
    // shape_of labels non-contour shapes "pocket …"; that word is dropped so the messages name
    // only the shape.
    const char *what = strncmp(label, "pocket ", 7) ? label : label + 7;
    // n reaches gpe_most only when the loops stopped at the limit, so that case is reported as too
    // many spots.
    if (!n || n >= gpe_most) {
        if (!n) snprintf(o->err, o->err_size, "perlage: no spot's centre inside %s (margin %s mm)", what, gen_g(margin).s);
        else snprintf(o->err, o->err_size, "perlage: more than %d spots - a larger pitch or a smaller face", gpe_most);
        free(spots);
        cam_paths_free(&region);
        return 0;
    }
    // The top is looked up over the region's box grown by the tool radius, which is the ground the
    // cutter can touch.
    double T = faced_top(g, box.xmin - r, box.ymin - r, box.xmax + r, box.ymax + r);
    comment(g, "perlage over %s: %d spots D%s, %s mm apart%s, %s mm deep from Z%s, %s s each", what, n, gen_g(D).s,
            gen_g(p).s, stagger ? " staggered" : "", gen_g(depth).s, gen_f(T, 3).s, gen_f(dwell, 2).s);
    // Records this feature's cut area as discs of the tool radius around the spots; probes_out
    // uses these bands.
    area_points(g, spots, n, r);
    cam_tp_t *tp = &g->tp;
    cam_tp_cuts(tp, 1, depth, depth);
    cam_op_retract(tp, &g->cut);
    // The tool moves over the first spot before dropping to Z1 and then to 0.3 above the top.
    // Every later spot is reached by a rapid at that low height.
    cam_tp_rapid(tp, spots[0][0], spots[0][1], NAN);
    cam_tp_rapid(tp, NAN, NAN, 1);
    cam_tp_rapid(tp, NAN, NAN, T + 0.3);
    for (int k = 0; k < n; k++) {
        cam_tp_rapid(tp, spots[k][0], spots[k][1], NAN);
        cam_tp_feed(tp, NAN, NAN, T - depth, g->cut.plunge);
        // G4 dwell at the bottom of the plunge, with P written with two decimals of the dwell in
        // seconds.
        if (dwell > 0) cam_tp_line(tp, 0, "G4 P%s", -1, gen_f(dwell, 2).s);
        cam_tp_rapid(tp, NAN, NAN, T + 0.3);
    }
    cam_op_retract(tp, &g->cut);
    free(spots);
    cam_paths_free(&region);
    return 1;
}

// Fills shape with engraving strokes, from text when "text" is a string, otherwise from the first
// import source key. Sets *depth and writes a label of up to 200 chars. On failure it returns 0
// with o->err set; the text branch also leaves the shape freed and re-initialised.
int engrave_shape(gen_op_t *o, cam_shape_t *shape, double *depth, char *label)
{
    cam_shape_init(shape);
    json_node *f = o->feature;
    json_node *text = json_get(f, "text");
    if (!depth_of(o, depth)) return 0;
    if (text && text->kind == JSON_STRING) {
        if (!text->text[0]) {
            snprintf(o->err, o->err_size, "engrave wants text");
            return 0;
        }
        double x, y, h;
        if (!need(o, "x", &x) || !need(o, "y", &y) || !need(o, "height", &h)) return 0;
        const char *font = json_str(json_get(f, "font"), "");
        const char *al = json_str(json_get(f, "align"), "left");
        // Any align value other than "center" or "right" means left.
        int align = !strcmp(al, "center") ? 1 : !strcmp(al, "right") ? 2 : 0;
        double gap = json_num(json_get(f, "line_gap"), NAN);
        if (!std::isfinite(gap)) gap = 1.6;
        // An outline font is used only when a font name is given and cam_ttf_is_font accepts it.
        // Otherwise the stroke font is used, with the name, or with null for its default. The
        // default spacing differs: 0 for outline fonts, 1 for stroke fonts.
        bool outline = font[0] && cam_ttf_is_font(font);
        double spacing = json_num(json_get(f, "spacing"), outline ? 0 : 1);
        bool ok = outline ? cam_ttf_text(text->text, font, align, shape, o->err, o->err_size, h, spacing, gap, 0.005)
                          : cam_font_text(text->text, font[0] ? font : nullptr, align, shape, o->err, o->err_size, h,
                                          spacing, gap);
        // The text is laid out about the origin, then translated by x, y.
        const double m[6] = {1, 0, 0, 1, x, y};
        if (ok && !cam_paths_transform(&shape->paths, m, 0.001)) {
            snprintf(o->err, o->err_size, "%s: out of memory", o->op);
            ok = false;
        }
        if (!ok) {
            // Re-initialised after freeing, so a caller that frees the shape unconditionally, as
            // gen_groove does, frees an empty shape.
            cam_shape_free(shape);
            cam_shape_init(shape);
            return 0;
        }
        // %.60s truncates long text so the label fits its 200-char buffer.
        snprintf(label, 200, "engrave \"%.60s\" at X%s Y%s, %s mm high", text->text, gen_g(x).s, gen_g(y).s, gen_g(h).s);
        return 1;
    }
    if (json_get(f, "geometry")) {
        snprintf(o->err, o->err_size, "%s: shapes from the shape library are not built yet", o->op);
        return 0;
    }
    const char *key = nullptr;
    // A non-string "text" value falls through to here, where it counts as the last import source.
    for (const char *k : gpe_sources)
        if (!key && json_get(f, k)) key = k;
    if (key) {
        cam_shape_free(shape);
        if (!cam_import(f, shape, o->err, o->err_size)) return 0;
        snprintf(label, 200, "engrave the %s shape", key);
        return 1;
    }
    snprintf(o->err, o->err_size, "engrave wants text (with x, y, height) or a shape's lines (geometry, svg_path ...)");
    return 0;
}

// A generator state of its own for reading a feature's shape outside a program.
static gen_state_t *gpe_state(void)
{
    // The state is zero-filled, then given a retract height of 5 and a NaN g54_z so the shape code
    // has a workable cutting context.
    gen_state_t *g = (gen_state_t *)calloc(1, sizeof(gen_state_t));
    if (g) cam_tp_init(&g->tp), g->cut.safe_z = 5, g->g54_z = NAN;
    return g;
}

static void gpe_state_free(gen_state_t *g)
{
    if (!g) return;
    prog_free(g);
    free(g);
}

// Gives the drawing view of an engrave or vcarve feature. For vcarve it returns the closed region,
// and the finite max_depth or NaN as depth. For any other op it returns the engraving strokes and
// their depth. The op comes from "op", or from gen_op_of when that is empty. Returns 0 with err
// set on failure, and the temporary state is always released.
int gen_groove(const json_node *feature, cam_paths_t *paths, double *depth, bool *vcarve, char *err, size_t size)
{
    cam_paths_init(paths);
    *depth = NAN;
    *vcarve = false;
    gen_state_t *g = gpe_state();
    if (!g) {
        snprintf(err, size, "out of memory");
        return 0;
    }
    json_node *f = (json_node *)feature;
    const char *op = json_str(json_get(f, "op"), "");
    if (!*op) op = gen_op_of(feature);
    // The throwaway state stands in for a running program, so anything shape_of writes to it, such
    // as comment(), is discarded.
    gen_op_t o = {f, err, size, op, g};
    cam_shape_t shape;
    char label[200];
    int ok;
    if (!strcmp(op, "vcarve")) {
        *vcarve = true;
        ok = shape_of(g, &o, &shape, label) && region_of(&o, &shape, paths);
        double m = json_num(json_get(f, "max_depth"), NAN);
        *depth = std::isfinite(m) ? m : NAN;
    } else {
        ok = engrave_shape(&o, &shape, depth, label);
        // The strokes are moved into paths, so the cam_shape_free below releases the rest of the
        // shape without them.
        if (ok) cam_paths_take(paths, &shape.paths);
    }
    cam_shape_free(&shape);
    gpe_state_free(g);
    return ok;
}

// Returns the paths of a feature's shape as shape_of builds them, with op defaulting to "pocket";
// no region or offset is applied.
int gen_feature_outline(const json_node *feature, cam_paths_t *paths, char *err, size_t size)
{
    cam_paths_init(paths);
    gen_state_t *g = gpe_state();
    if (!g) {
        snprintf(err, size, "out of memory");
        return 0;
    }
    json_node *f = (json_node *)feature;
    gen_op_t o = {f, err, size, json_str(json_get(f, "op"), "pocket"), g};
    cam_shape_t shape;
    char label[200];
    int ok = shape_of(g, &o, &shape, label);
    if (ok) cam_paths_take(paths, &shape.paths);
    cam_shape_free(&shape);
    gpe_state_free(g);
    return ok;
}

// Guesses a feature's op from its keys, checked in this order: text gives engrave, then side gives
// contour, then a shape with depth gives pocket, then points with d gives bore, then points with
// depth and no shape gives drill. Anything else gives "". For example, {"points", "depth"} gives
// drill, but adding "shape" makes it pocket.
const char *gen_op_of(const json_node *feature)
{
    json_node *f = (json_node *)feature;
    auto has = [f](const char *k) { return json_get(f, k) != nullptr; };
    bool shape = has("shape") || has("geometry");
    for (const char *k : gpe_sources) shape = shape || has(k);
    if (has("text")) return "engrave";
    if (has("side")) return "contour";
    if (shape && has("depth")) return "pocket";
    if (has("points") && has("d")) return "bore";
    if (!shape && has("points") && has("depth")) return "drill";
    return "";
}
