// Analysis pictures of the stock: the workpiece as a shaded solid on its table with the fixture
// (coloured by material, height, the line that cut it last or its deviation), and the deviation
// map from above with its tolerance band and the worst spots.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "inspect/aimg_int.h"

namespace aimg {

// Deviation colours: WITHIN marks cells inside the tolerance band, the LEFT pair is the
// light-to-dark ramp for material left (positive deviation), the CUT pair is the ramp for cutting
// into the part (negative), and WALL marks infinite deviations.
constexpr int32_t WITHIN = 0x4DAF62, LEFT_LIGHT = 0xA9C9F1, LEFT_DARK = 0x08519C, CUT_LIGHT = 0xF3A5A5,
                  CUT_DARK = 0xA50F15, WALL = 0xB4C2B8;
// Deviations stored as float32 sit a hair off the tolerance written as a double.
constexpr double EDGE = 1e-9;

// NaN returns IMG_NONE so callers pick their own neutral grey, and infinity returns WALL. Beyond
// the band, the mix fraction is (|v| - tol) / (scale - tol); for example, tol 0.02, scale 0.1 and
// v = -0.06 give 0.04 / 0.08 = 0.5, halfway along the cut ramp. The fmax keeps the division finite
// when scale equals tol.
int32_t dev_color(double v, double tol, double scale)
{
    if (std::isnan(v)) return IMG_NONE;
    if (std::isinf(v)) return WALL;
    // EDGE widens the band, so a float32 value a hair beyond tol still counts as within.
    if (v < -tol - EDGE) return img_mix(CUT_LIGHT, CUT_DARK, (-v - tol) / fmax(scale - tol, 1e-9));
    if (v > tol + EDGE) return img_mix(LEFT_LIGHT, LEFT_DARK, (v - tol) / fmax(scale - tol, 1e-9));
    return WITHIN;
}

// Indexes 0 to 6 pick from the palette, and any other part number, negative ones included, falls
// back to the same grey as the last two entries.
int32_t fixture_colour(int32_t part)
{
    static const int32_t pal[7] = {0x6B7784, 0x9AA3AD, 0xC5CBD1, 0x56606C, 0x7C838C, 0x8E959C, 0x8E959C};
    return part >= 0 && part < 7 ? pal[part] : 0x8E959C;
}

// ---- the shaded surface -------------------------------------------------------------------------

static int32_t stock_cell_colour(const aimg_scene_t *s, const aimg_legend_t *lg, size_t i, double h)
{
    // The modes are the numbers stock_mode returns: 1 height, 2 program line, 3 deviation,
    // anything else the material colour.
    switch (lg->mode) {
    // Height is normalised over the legend's top range, and the 1e-9 floor makes a flat top map to
    // the ramp's start instead of dividing by zero.
    case 1: return img_ramp((h - lg->min_top) / fmax(lg->max_top - lg->min_top, 1e-9));
    case 2: {
        // A cell with no line was never cut, so it gets a flat grey outside the ramp.
        if (!s->line[i]) return 0xC4C8CE;
        double line = s->line[i] & LINE_MASK;
        return img_ramp((line - lg->min_line) / fmax(lg->max_line - lg->min_line, 1));
    }
    case 3: {
        // A scene with no deviation array, or a NaN deviation, yields IMG_NONE, which becomes the
        // neutral grey.
        int32_t c = s->dev ? dev_color(s->dev[i], lg->tol, lg->scale) : IMG_NONE;
        return c == IMG_NONE ? 0xC9CDD2 : c;
    }
    // Machined cells are the material colour moved 38 % toward the light grey, the same mix
    // stock_legend shows as "machined".
    default: return s->line[i] ? img_mix(s->colour, 0xF7F8FA, 0.38) : s->colour;
    }
}

// Out-of-grid lookups return NaN, so grid edges behave exactly like empty cells. top is row-major
// with nx columns.
static double stock_h(const aimg_scene_t *s, int64_t iu, int64_t iv)
{
    if (iu < 0 || iv < 0 || iu >= s->nx || iv >= s->ny) return NAN;
    return s->top[iv * s->nx + iu];
}

// The slope along one axis from the neighbours that belong to the same surface.
static double stock_slope(double lo, double h, double hi, double res)
{
    // A neighbour counts only if it exists and lies within two resolutions of this height, so a
    // step into a pocket is drawn as a wall by stock_walls instead of tilting the top's normal. It
    // uses a central difference with both neighbours, one-sided with one, and flat with none. The
    // sign is negated because the result becomes the normal's component; for example, res 0.5, lo
    // 1.0, h 1.2 and hi 1.4 give -(0.4) / 1.0 = -0.4.
    bool l = !std::isnan(lo) && fabs(lo - h) < 2 * res, r = !std::isnan(hi) && fabs(hi - h) < 2 * res;
    if (l && r) return -(hi - lo) / (2 * res);
    if (r) return -(hi - h) / res;
    if (l) return -(h - lo) / res;
    return 0;
}

// Rotates x and y by the 2x2 matrix built from s->cs and s->sn and keeps z, carrying grid-frame
// normals into the frame stock_point maps to.
static aimg_v3 stock_turn(const aimg_scene_t *s, aimg_v3 n)
{
    return {n.x * s->cs - n.y * s->sn, n.x * s->sn + n.y * s->cs, n.z};
}

// The quad is split along the p0-p2 diagonal, so the four corners must be given in order around
// the quad.
static void stock_quad(img_t *im, const aimg_cam_t *c, const aimg_v3 q[4], int32_t colour)
{
    img_pt3 p[4];
    for (int k = 0; k < 4; k++) p[k] = project(c, q[k]);
    img_pt3 t0[3] = {p[0], p[1], p[2]}, t1[3] = {p[0], p[2], p[3]};
    img_tri(im, t0, colour);
    img_tri(im, t1, colour);
}

// Maps a grid-frame (u, v) through stock_point and attaches the given absolute height.
static aimg_v3 stock_at(const aimg_scene_t *s, double u, double v, double z)
{
    aimg_v3 p;
    stock_point(s, u, v, &p.x, &p.y);
    p.z = z;
    return p;
}

// For each of the four neighbours, draws a vertical face from the neighbour's height up to this
// cell's height. An empty or out-of-grid neighbour counts as height 0, the stock bottom. Only
// lower neighbours get a face, so each step is drawn once, from its high side. Faces whose outward
// normal points along the camera's forward direction are culled.
static void stock_walls(img_t *im, const aimg_cam_t *c, const aimg_scene_t *s, int64_t iu, int64_t iv, double h,
                        int32_t colour, aimg_v3 top_n)
{
    static const int du[4] = {1, -1, 0, 0}, dv[4] = {0, 0, 1, -1};
    double u0 = s->u0 + iu * s->res, v0 = s->v0 + iv * s->res, u1 = u0 + s->res, v1 = v0 + s->res;
    for (int k = 0; k < 4; k++) {
        double g = stock_h(s, iu + du[k], iv + dv[k]);
        if (std::isnan(g)) g = 0;
        // g was already replaced when NaN, so this only rejects neighbours that are not lower by
        // more than 1e-6.
        if (!(g < h - 1e-6)) continue;
        aimg_v3 n = stock_turn(s, {(double)du[k], (double)dv[k], 0});
        if (dot3(n, c->fwd) > 1e-6) continue;
        // These pick the cell edge on the neighbour's side, and the next branch spans the other
        // axis fully. For example, du = +1 gives ua = ub = u1 and then va = v0, vb = v1.
        double ua = du[k] > 0 ? u1 : u0, ub = du[k] < 0 ? u0 : u1;   // the shared edge
        double va = dv[k] > 0 ? v1 : v0, vb = dv[k] < 0 ? v0 : v1;
        if (du[k]) va = v0, vb = v1;
        else ua = u0, ub = u1;
        double zg = s->z + g, zh = s->z + h;
        aimg_v3 q[4] = {stock_at(s, ua, va, zg), stock_at(s, ub, vb, zg), stock_at(s, ub, vb, zh),
                        stock_at(s, ua, va, zh)};
        // Steps under two resolutions are shaded like the top, so shallow terraces read as one
        // surface. Taller walls are darkened to 0.94 and lit by their own normal.
        int32_t col = h - g < 2 * s->res ? img_shade(colour, light(c, top_n))
                                         : img_shade(img_shade(colour, 0.94), light(c, n));
        stock_quad(im, c, q, col);
    }
}

// Each non-empty cell is drawn in grid order: a colour from the legend mode, a normal from the two
// axis slopes normalised with z 1 and rotated, the top quad if it faces the camera, then its
// walls. The walls are drawn even when the top is culled, because they test their own facing.
void draw_surface(img_t *im, const aimg_cam_t *c, const aimg_scene_t *s, const aimg_legend_t *lg)
{
    for (int64_t iv = 0; iv < s->ny; iv++)
        for (int64_t iu = 0; iu < s->nx; iu++) {
            size_t i = (size_t)(iv * s->nx + iu);
            double h = s->top[i];
            if (std::isnan(h)) continue;
            int32_t colour = stock_cell_colour(s, lg, i, h);
            double nu = stock_slope(stock_h(s, iu - 1, iv), h, stock_h(s, iu + 1, iv), s->res);
            double nv = stock_slope(stock_h(s, iu, iv - 1), h, stock_h(s, iu, iv + 1), s->res);
            aimg_v3 n = stock_turn(s, norm3({nu, nv, 1}));
            if (dot3(n, c->fwd) <= 1e-6) {
                double u0 = s->u0 + iu * s->res, v0 = s->v0 + iv * s->res, z = s->z + h;
                aimg_v3 q[4] = {stock_at(s, u0, v0, z), stock_at(s, u0 + s->res, v0, z),
                                stock_at(s, u0 + s->res, v0 + s->res, z), stock_at(s, u0, v0 + s->res, z)};
                stock_quad(im, c, q, img_shade(colour, light(c, n)));
            }
            stock_walls(im, c, s, iu, iv, h, colour, n);
        }
}

// ---- the workpiece ------------------------------------------------------------------------------

struct stock_stats {
    // cells counts non-empty cells and machined those with a nonzero line. The line range covers
    // only nonzero masked lines, max_dev is the largest finite |deviation|, and min_line 0 means
    // no line has been seen yet.
    int64_t cells, machined;
    double min_top, max_top, max_dev;
    int32_t min_line, max_line;
};

static void stock_stats_of(const aimg_scene_t *s, stock_stats *st)
{
    *st = {0, 0, INFINITY, -INFINITY, 0, 0, 0};
    size_t n = (size_t)s->nx * (size_t)s->ny;
    for (size_t i = 0; i < n; i++) {
        double h = s->top[i];
        if (std::isnan(h)) continue;
        st->cells++;
        st->min_top = fmin(st->min_top, h);
        st->max_top = fmax(st->max_top, h);
        if (s->line[i]) {
            st->machined++;
            int32_t line = (int32_t)(s->line[i] & LINE_MASK);
            if (line && (!st->min_line || line < st->min_line)) st->min_line = line;
            if (line > st->max_line) st->max_line = line;
        }
        // Infinite (design wall) deviations are kept out of the maximum.
        if (s->dev && std::isfinite(s->dev[i])) st->max_dev = fmax(st->max_dev, fabs(s->dev[i]));
    }
    if (!st->cells) st->min_top = st->max_top = 0;
}

// A null or unknown name falls back to 0, the material colouring.
static int stock_mode(const char *color)
{
    if (!color) return 0;
    if (!strcmp(color, "height")) return 1;
    if (!strcmp(color, "line")) return 2;
    if (!strcmp(color, "deviation")) return 3;
    return 0;
}

// The overlay draws segments between consecutive samples, so it needs at least two.
static bool stock_has_path(const aimg_src_t *a, const aimg_opts_t *o) { return o->path && a->nsamples > 1; }

// Starts from the blank box, lowers the floor to the table, and widens x and y to every fixture
// outline. It also raises the top to each fixture's h1, so cam_fit frames the fixture as well.
static void stock_bounds(const aimg_scene_t *s, double lo[3], double hi[3])
{
    memcpy(lo, s->lo, sizeof s->lo);
    memcpy(hi, s->hi, sizeof s->hi);
    if (s->table_z < lo[2]) lo[2] = s->table_z;
    for (int k = 0; k < s->nprims; k++) {
        img_pt pts[20];
        int n = prim_outline(&s->prims[k], pts, s->table_x, s->table_y);
        for (int i = 0; i < n; i++) {
            lo[0] = fmin(lo[0], pts[i].x);
            hi[0] = fmax(hi[0], pts[i].x);
            lo[1] = fmin(lo[1], pts[i].y);
            hi[1] = fmax(hi[1], pts[i].y);
        }
        hi[2] = fmax(hi[2], s->table_z + s->prims[k].h1);
    }
}

// The table plate extends a margin of a quarter of the blank's larger span, at least 10 mm, past
// the blank; for example, an 80 x 40 blank gets m = 20. It is skipped when the camera looks up at
// its underside.
static void stock_table(img_t *im, const aimg_cam_t *c, const aimg_scene_t *s)
{
    double m = fmax(0.25 * fmax(s->hi[1] - s->lo[1], s->hi[0] - s->lo[0]), 10), z = s->table_z;
    aimg_v3 up = {0, 0, 1};
    if (dot3(up, c->fwd) > 1e-6) return;
    aimg_v3 q[4] = {{s->lo[0] - m, s->lo[1] - m, z}, {s->hi[0] + m, s->lo[1] - m, z},
                    {s->hi[0] + m, s->hi[1] + m, z}, {s->lo[0] - m, s->hi[1] + m, z}};
    face(im, c, q, 4, up, 0xD3D8DE);
}

// Each primitive is drawn as a prism: side faces from h0 to h1 along its outline, with back faces
// culled, then a top cap 8 % brighter.
static void stock_fixture(img_t *im, const aimg_cam_t *c, const aimg_scene_t *s)
{
    for (int k = 0; k < s->nprims; k++) {
        const aimg_prim_t *p = &s->prims[k];
        img_pt pts[20];
        int n = prim_outline(p, pts, s->table_x, s->table_y);
        int32_t colour = fixture_colour(p->part);
        double z0 = s->table_z + p->h0, z1 = s->table_z + p->h1;
        for (int i = 0; i < n; i++) {
            img_pt a = pts[i], b = pts[(i + 1) % n];
            // The normal points to the right of each edge, which is outward for a counterclockwise
            // outline.
            aimg_v3 nrm = norm3({b.y - a.y, -(b.x - a.x), 0});
            if (dot3(nrm, c->fwd) > 1e-6) continue;
            aimg_v3 q[4] = {{a.x, a.y, z0}, {b.x, b.y, z0}, {b.x, b.y, z1}, {a.x, a.y, z1}};
            stock_quad(im, c, q, img_shade(colour, light(c, nrm)));
        }
        aimg_v3 up = {0, 0, 1}, cap[24];
        if (dot3(up, c->fwd) > 1e-6) continue;
        // cap holds 24 points, so longer outlines are cut to their first 24 corners.
        for (int i = 0; i < n && i < 24; i++) cap[i] = {pts[i].x, pts[i].y, z1};
        face(im, c, cap, n < 24 ? n : 24, up, img_shade(colour, 1.08));
    }
}

// A segment is drawn only when its end sample has force above 0.01; NaN force also fails this
// test, so moves through air are left out.
static void stock_overlay(img_t *im, const aimg_cam_t *c, const aimg_src_t *a)
{
    for (int32_t i = 1; i < a->nsamples; i++) {
        const run_sample_t *p = &a->samples[i - 1], *q = &a->samples[i];
        if (!(q->force > 0.01f)) continue;
        img_pt3 s0 = project(c, {p->x, p->y, p->z}), s1 = project(c, {q->x, q->y, q->z});
        img_line_z(im, 0x1F4E9C, s0.x, s0.y, s0.z, s1.x, s1.y, s1.z, 2, 0.6);
    }
}

static void stock_scale_bar(img_t *im, const aimg_page_t *pg, const aimg_cam_t *c, const char *view)
{
    // The bar length L is the step img_nice_step picks for a target of 110 / s mm, so the bar
    // spans roughly 110 pixels at drawing scale s. It is skipped when the scale is zero, negative
    // or not finite.
    double s = c->scale / 2, x1 = pg->x1, y1 = pg->y1;
    if (!(s > 0) || !std::isfinite(s)) return;
    double L = img_nice_step(1, nullptr, 0, 110 / s);
    img_rect(im, INK, x1 - 20 - s * L, y1 - 24, x1 - 20, y1 - 22);
    img_line(im, INK, x1 - 20 - s * L, y1 - 28, x1 - 20 - s * L, y1 - 18, 1.5);
    img_line(im, INK, x1 - 20, y1 - 28, x1 - 20, y1 - 18, 1.5);
    char num[48], text[64];
    img_number(num, sizeof num, L, L);
    snprintf(text, sizeof text, "%s mm", num);
    img_text(im, 1, INK, 1, text, x1 - 20 - s * L / 2, y1 - 38);
    // Any view name other than "top" or "front" gets the right-side caption.
    const char *caption = !strcmp(view, "top")     ? "X right, Y up"
                          : !strcmp(view, "front") ? "X right, Z up (seen from the front)"
                                                   : "Y right, Z up (seen from the right)";
    img_text(im, 1, GREY, 0, caption, pg->x0 + 8, y1 - 16);
}

static void stock_legend(img_t *im, const aimg_page_t *pg, const aimg_scene_t *s, const aimg_legend_t *lg)
{
    // Shows a height colorbar, a line colorbar, or the deviation bar for the mode. Mode 2 with no
    // cut lines, and mode 0, fall through to the three material swatches.
    double lx = pg->lx, ly = pg->y0 + 30;
    if (lg->mode == 1) {
        img_colorbar(im, "height over the bottom, mm", nullptr, lx, ly, lx + 22, pg->y1 - 60, lg->min_top, lg->max_top);
        return;
    }
    if (lg->mode == 2 && lg->max_line >= 1) {
        img_colorbar(im, "program line", nullptr, lx, ly, lx + 22, pg->y1 - 60, lg->min_line, lg->max_line);
        return;
    }
    if (lg->mode == 3) {
        dev_bar(im, lx, ly, lx + 22, pg->y1 - 90, lg->tol, lg->scale);
        return;
    }
    // The swatches repeat stock_cell_colour's default colours and the fixture grey used for part
    // 1.
    const int32_t sw[3] = {s->colour, img_mix(s->colour, 0xF7F8FA, 0.38), 0x9AA3AD};
    const char *names[3] = {"as it came", "machined", "fixture"};
    for (int k = 0; k < 3; k++) {
        img_rect(im, sw[k], lx, ly + 22 * k, lx + 18, ly + 22 * k + 14);
        img_text(im, 1, INK, 0, names[k], lx + 26, ly + 22 * k + 3);
    }
    img_text(im, 1, GREY, 0, s->material, lx, ly + 72);
}

static void stock_tool(img_t *im, const aimg_page_t *pg, const aimg_scene_t *s, int width)
{
    // n characters fit per row at 6 pixels each. At most two rows are drawn, and any remaining
    // text is dropped.
    int n = (int)((width - pg->lx - 8) / 6);
    if (n <= 0 || !s->tool[0]) return;
    img_text(im, 1, GREY, 0, "tool", pg->lx, pg->y1 - 46);
    // Lines of n characters, cut between UTF-8 sequences.
    const char *p = s->tool;
    for (int row = 0; row < 2 && *p; row++) {
        const char *q = p;
        // After each step the pointer skips continuation bytes (10xxxxxx), so a row never ends
        // inside a multi-byte character.
        for (int k = 0; k < n && *q; k++)
            do q++;
            while (((unsigned char)*q & 0xC0) == 0x80);
        char part[64];
        size_t len = (size_t)(q - p);
        memcpy(part, p, len);
        part[len] = 0;
        img_text(im, 1, INK, 0, part, pg->lx, pg->y1 - 34 + 12 * row);
        p = q;
    }
}

static void stock_summary(jb_buf *js, const aimg_src_t *a, const char *view, const char *color_by,
                          const aimg_scene_t *s, const stock_stats *st, double share)
{
    // Writes one JSON object: the head, view, colouring, material, blank box, height, machined
    // share, deepest depth, and the cutting line range when anything was cut.
    json_head(js, "workpiece", a->name);
    jb_puts(js, ",\"view\":");
    jb_str(js, view);
    jb_puts(js, ",\"color_by\":");
    jb_str(js, color_by);
    jb_puts(js, ",\"material\":");
    jb_str(js, s->material);
    const double *ends[2] = {s->lo, s->hi};
    for (int e = 0; e < 2; e++) {
        // The first pass opens "blank_box_mm":{"lo":[ and the second closes lo and opens hi,
        // giving {"lo":[..],"hi":[..]}.
        jb_puts(js, e ? "],\"hi\":[" : ",\"blank_box_mm\":{\"lo\":[");
        for (int k = 0; k < 3; k++) {
            if (k) jb_puts(js, ",");
            jnum(js, ends[e][k], 2);
        }
    }
    jb_puts(js, "]},\"height_mm\":");
    jnum(js, s->height, 2);
    jb_puts(js, ",\"machined_top_pct\":");
    jnum(js, share, 1);
    jb_puts(js, ",\"deepest_below_top_mm\":");
    // Depth is the blank height minus the lowest surface, or 0 when the grid is empty.
    jnum(js, st->cells ? s->height - st->min_top : 0, 3);
    if (st->machined) jb_putf(js, ",\"lines_that_cut\":[%d,%d]", st->min_line, st->max_line);
    jb_puts(js, "}");
}

int draw_workpiece(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                   size_t words_size, char *err, size_t err_size)
{
    // A zero or negative tolerance means the 0.02 default.
    double tol = o->tol > 0 ? o->tol : 0.02;
    const char *view = view_of(o->view);
    aimg_scene_t s;
    // Returns 1 with the PNG, JSON and sentence filled, or 0 with a message in err. The scene is
    // freed on every path after a successful load.
    if (!scene_load(a->scene, &s)) {
        snprintf(err, err_size, "no workpiece on the table of %s: nothing to draw (setup_workpiece puts one there)",
                 a->name);
        return 0;
    }
    int mode = stock_mode(o->color);
    if (mode == 3 && !s.dev) {
        scene_free(&s);
        snprintf(err, err_size, "color \"deviation\" needs a design part (setup_part), and %s has none", a->name);
        return 0;
    }
    stock_stats st;
    stock_stats_of(&s, &st);
    double share = st.cells ? st.machined * 100.0 / st.cells : 0;
    // The deviation scale is the largest deviation clamped to at least five tolerances and at most
    // 2.0. For example, tol 0.02 and max 0.05 give 0.1, while a max of 3 gives 2.0.
    aimg_legend_t lg = {mode, st.min_top, st.max_top, tol, fmin(fmax(st.max_dev, 5 * tol), 2.0), st.min_line,
                        st.max_line};
    // Both tables are indexed by the mode, in stock_mode's order.
    static const char *const coloured[4] = {"material (machined surfaces lighter)", "height",
                                            "the program line that cut last", "deviation from the design part"};
    static const char *const color_by[4] = {"material", "height", "line", "deviation"};
    char title[400], sub[600];
    snprintf(title, sizeof title, "Workpiece - %s", a->name);
    snprintf(sub, sizeof sub, "%s view, coloured by %s; %s blank %.1f mm high, %s%.0f %% of its top machined", view,
             coloured[mode], s.material, s.height, stock_has_path(a, o) ? "the toolpath over it; " : "", share);
    aimg_page_t pg;
    img_t *d3 = nullptr;
    // Failure to make either the page or the 3D layer is reported as out of memory.
    if (!page(&pg, o->width, o->height, title, sub, 170) || !(d3 = d3_begin(&pg))) {
        img_free(pg.im);
        scene_free(&s);
        return oom(err, err_size);
    }
    aimg_cam_t cam;
    cam_view(&cam, view);
    double lo[3], hi[3];
    stock_bounds(&s, lo, hi);
    cam_fit(&cam, lo, hi, d3->w, d3->h);
    // The table is left out of the top view. The order is table, fixture, surface, then toolpath,
    // so the path lands on top.
    if (strcmp(view, "top")) stock_table(d3, &cam, &s);
    stock_fixture(d3, &cam, &s);
    draw_surface(d3, &cam, &s, &lg);
    if (stock_has_path(a, o)) stock_overlay(d3, &cam, a);
    d3_end(&pg, d3, &cam);
    // A scale bar is only meaningful for a non-isometric camera.
    if (!cam.iso) stock_scale_bar(pg.im, &pg, &cam, view);
    stock_legend(pg.im, &pg, &s, &lg);
    stock_tool(pg.im, &pg, &s, o->width);
    if (!page_png(&pg, png)) {
        scene_free(&s);
        return oom(err, err_size);
    }
    stock_summary(json, a, view, color_by[mode], &s, &st, share);
    snprintf(words, words_size,
             "The workpiece (%s), %s view: %s blank %.1f mm high; %.0f %% of its top machined, the deepest surface "
             "%.2f mm below the top%s.",
             a->name, view, s.material, s.height, share, st.cells ? s.height - st.min_top : 0,
             st.machined ? "" : " (nothing cut yet)");
    scene_free(&s);
    return 1;
}

// ---- the deviation map --------------------------------------------------------------------------

struct stock_spot {
    // cell is the row-major grid index, and mm is the deviation's magnitude, stored positive for
    // both kinds.
    int64_t cell;
    double mm;
};

// The bar runs from +scale at y0 to -scale at y1, one colour per pixel row; for example, y0 0, y1
// 100 and scale 0.1 give row 24 the value 0.1 - 24.5 / 100 * 0.2 = 0.051. Ticks mark +scale,
// +scale/2, 0, -scale/2 and -scale.
void dev_bar(img_t *im, double x0, double y0, double x1, double y1, double tol, double scale)
{
    for (int i = (int)floor(y0); i < (int)ceil(y1); i++) {
        int32_t c = dev_color(scale - (i + 0.5 - y0) / (y1 - y0) * 2 * scale, tol, scale);
        if (c != IMG_NONE) img_rect(im, c, x0, i, x1, i + 1);
    }
    img_frame(im, 0x606060, x0 - 1, y0 - 1, x1 + 1, y1 + 1, 1);
    img_text(im, 1, INK, 0, "stock - part, mm", x0, y0 - 16);
    char num[32];
    for (int k = 0; k < 5; k++) {
        double y = y0 + k * (y1 - y0) / 4, v = scale - k * scale / 2;
        img_rect(im, 0x303030, x1, y - 0.5, x1 + 4, y + 0.5);
        if (k == 2)
            snprintf(num, sizeof num, "0");
        else
            snprintf(num, sizeof num, "%+.3f", v);
        img_text(im, 1, INK, 0, num, x1 + 7, y - 3.5);
    }
    img_text(im, 1, 0x08519C, 0, "blue: material left", x0, y1 + 8);
    snprintf(num, sizeof num, "green: within +/-%.3f", tol);
    img_text(im, 1, 0x2E8B45, 0, num, x0, y1 + 20);
    img_text(im, 1, 0xA50F15, 0, "red: cut into the part", x0, y1 + 32);
    img_rect(im, WALL, x0, y1 + 44, x0 + 10, y1 + 52);
    img_text(im, 1, GREY, 0, "design wall", x0 + 14, y1 + 44);
}

static int stock_spot_cmp(const void *pa, const void *pb)
{
    const stock_spot *a = (const stock_spot *)pa, *b = (const stock_spot *)pb;
    // Sorts by descending mm, with ties broken by ascending cell so the chosen spots do not depend
    // on qsort's order.
    if (a->mm != b->mm) return a->mm > b->mm ? -1 : 1;
    return a->cell < b->cell ? -1 : a->cell > b->cell;
}

// Up to three spots, worst first, each at least min_dist cells from those already taken.
static int worst_spots(const aimg_scene_t *s, stock_spot *spots, int64_t count, stock_spot out[3], double min_dist)
{
    // The sort reorders the caller's array in place. Spots are then taken greedily, so a
    // near-duplicate of a worse spot can never displace it.
    if (count <= 0) return 0;
    qsort(spots, (size_t)count, sizeof *spots, stock_spot_cmp);
    int n = 0;
    for (int64_t i = 0; i < count && n < 3; i++) {
        bool far = true;
        for (int k = 0; k < n && far; k++) {
            // Distance is measured in grid cells, from the column (index mod nx) and row (index
            // div nx).
            double du = (double)(spots[i].cell % s->nx - out[k].cell % s->nx);
            double dv = (double)(spots[i].cell / s->nx - out[k].cell / s->nx);
            far = hypot(du, dv) >= min_dist;
        }
        if (far) out[n++] = spots[i];
    }
    return n;
}

struct stock_map {
    double wx0, wx1, wy0, wy1;   // world window, mm
    double left, bottom, scale;  // its place on the page
};

static void stock_map_of(const aimg_scene_t *s, const aimg_page_t *pg, stock_map *m)
{
    // The world window is the blank box plus 4 % on each side, at least 1 mm. One scale fits both
    // axes and the leftover space centres the map. left is the page x of wx0 and bottom the page y
    // of wy0, with page y growing downward.
    double w = s->hi[0] - s->lo[0], d = s->hi[1] - s->lo[1];
    double mx = fmax(0.04 * w, 1), my = fmax(0.04 * d, 1);
    m->wx0 = s->lo[0] - mx;
    m->wx1 = s->hi[0] + mx;
    m->wy0 = s->lo[1] - my;
    m->wy1 = s->hi[1] + my;
    double ax0 = pg->x0 + 46, ax1 = pg->x1 - 8, ay0 = pg->y0 + 8, ay1 = pg->y1 - 24;
    double aw = ax1 - ax0, ah = ay1 - ay0, ww = m->wx1 - m->wx0, wh = m->wy1 - m->wy0;
    m->scale = fmin(aw / ww, ah / wh);
    m->left = ax0 + (aw - ww * m->scale) / 2;
    m->bottom = ay1 - (ah - wh * m->scale) / 2;
}

static void stock_paint_map(img_t *im, const aimg_scene_t *s, const stock_map *m, double tol, double scale)
{
    // Each pixel centre is mapped back to world x, y and looked up by cell_at. Pixels off the grid
    // or over empty cells are left as they are, and a NaN deviation is painted light grey.
    double right = m->left + (m->wx1 - m->wx0) * m->scale, top = m->bottom - (m->wy1 - m->wy0) * m->scale;
    int j0 = (int)fmax(floor(m->left), 0), j1 = (int)fmin(ceil(right), im->w);
    int i0 = (int)fmax(floor(top), 0), i1 = (int)fmin(ceil(m->bottom), im->h);
    for (int i = i0; i < i1; i++)
        for (int j = j0; j < j1; j++) {
            double x = m->wx0 + (j + 0.5 - m->left) / m->scale, y = m->wy0 + (m->bottom - (i + 0.5)) / m->scale;
            int64_t c = cell_at(s, x, y);
            if (c < 0 || std::isnan(s->top[c])) continue;
            int32_t col = dev_color(s->dev[c], tol, scale);
            img_blend(im, j, i, col == IMG_NONE ? 0xDADDE1 : col, 1);
        }
}

// Marks one spot on the map and writes its summary entry.
static void stock_mark(img_t *im, jb_buf *js, const aimg_scene_t *s, const stock_map *m, const aimg_page_t *pg,
                       const stock_spot *sp, int r, bool cut)
{
    // The spot is placed at its cell's centre, mapped to the table through stock_point and then
    // onto the page through the map.
    int64_t iu = sp->cell % s->nx, iv = sp->cell / s->nx;
    double x, y;
    stock_point(s, s->u0 + (iu + 0.5) * s->res, s->v0 + (iv + 0.5) * s->res, &x, &y);
    double mx = m->left + (x - m->wx0) * m->scale, my = m->bottom - (y - m->wy0) * m->scale;
    int line = (int)(s->line[sp->cell] & LINE_MASK);
    img_disc(im, IMG_NONE, INK, mx, my, 7, 1.6);
    char text[96];
    if (line)
        snprintf(text, sizeof text, "%s%.3f mm, line %d", cut ? "-" : "+", sp->mm, line);
    else
        snprintf(text, sizeof text, "%s%.3f mm (not cut)", cut ? "-" : "+", sp->mm);
    // Labels stack 14 pixels higher per rank r and flip to the mark's left if they would run past
    // the page's right edge. The leader line goes to the label's near end.
    double tw = img_text_w(1, text), ly = my - 18 - 14 * r, lx = mx + 12;
    if (lx + tw > pg->x1) lx = mx - 12 - tw;
    img_line(im, INK, mx, my, lx > mx ? lx : lx + tw, ly + 4, 1);
    img_label(im, 1, cut ? 0xA50F15 : 0x08519C, WHITE, 0, text, lx, ly);
    // Every entry after the first gets a comma, since r is its position in the JSON array.
    if (r) jb_puts(js, ",");
    jb_putf(js, "{\"mm\":%.4f,\"line\":%d,\"at_mm\":[", sp->mm, line);
    jnum(js, x, 2);
    jb_puts(js, ",");
    jnum(js, y, 2);
    jb_puts(js, "]}");
}

struct stock_dev {
    // compared counts cells with finite deviation; walls counts infinite ones. left and cut are
    // heap arrays of out-of-band cells that the caller must free.
    int64_t compared, walls, within, nleft, ncut;
    stock_spot *left, *cut;
    double scale;
};

static void stock_classify(const aimg_scene_t *s, double tol, stock_dev *d)
{
    // The first pass counts with the same thresholds the second pass uses, so the fill never
    // overruns the arrays. Each array gets at least one element.
    memset(d, 0, sizeof *d);
    size_t n = (size_t)s->nx * (size_t)s->ny;
    int64_t nleft = 0, ncut = 0;
    for (size_t i = 0; i < n; i++) {
        double v = s->dev[i];
        if (std::isfinite(v)) nleft += v > tol + EDGE, ncut += v < -tol - EDGE;
    }
    d->left = (stock_spot *)malloc(sizeof(stock_spot) * (size_t)(nleft ? nleft : 1));
    d->cut = (stock_spot *)malloc(sizeof(stock_spot) * (size_t)(ncut ? ncut : 1));
    double largest = 0;
    // If either allocation fails, the fill loop does not run. Both arrays are freed and every
    // count zeroed, so the map is drawn with no marks.
    for (size_t i = 0; d->left && d->cut && i < n; i++) {
        double v = s->dev[i];
        if (std::isnan(v)) continue;
        if (std::isinf(v)) {
            d->walls++;
            continue;
        }
        d->compared++;
        if (v < -tol - EDGE)
            d->cut[d->ncut++] = {(int64_t)i, -v};
        else if (v > tol + EDGE)
            d->left[d->nleft++] = {(int64_t)i, v};
        else
            d->within++;
        // Only out-of-band cells feed the maximum, so the bar's scale is at least five tolerances
        // and at most 2.0.
        if (fabs(v) > tol + EDGE) largest = fmax(largest, fabs(v));
    }
    if (!d->left || !d->cut) {
        free(d->left);
        free(d->cut);
        memset(d, 0, sizeof *d);
    }
    d->scale = fmin(fmax(5 * tol, largest), 2.0);
}

// Loads the scene, requires a deviation array, classifies cells, paints the top-down map, marks up
// to three worst spots of each kind, and writes JSON, PNG and a sentence. Returns 1, or 0 with err
// set.
int draw_deviation(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                   size_t words_size, char *err, size_t err_size)
{
    double tol = o->tol > 0 ? o->tol : 0.02;
    aimg_scene_t s;
    if (!scene_load(a->scene, &s)) {
        snprintf(err, err_size, "no workpiece on the table of %s", a->name);
        return 0;
    }
    if (!s.dev) {
        scene_free(&s);
        snprintf(err, err_size,
                 "no design part set for %s: a deviation map needs one (setup_example sets the example's; setup_part)",
                 a->name);
        return 0;
    }
    stock_dev d;
    stock_classify(&s, tol, &d);
    // Percentages are taken over compared cells only, so walls and empty cells do not count.
    double cmp = (double)d.compared, within = cmp > 0 ? d.within * 100 / cmp : 0;
    double left = cmp > 0 ? d.nleft * 100 / cmp : 0, cut = cmp > 0 ? d.ncut * 100 / cmp : 0;
    char title[400], sub[400];
    snprintf(title, sizeof title, "Deviation from the design part - %s", a->name);
    snprintf(sub, sizeof sub,
             "seen from above; tolerance +/-%.3f mm: %.1f %% within, %.1f %% material left, %.1f %% cut into the part",
             tol, within, left, cut);
    aimg_page_t pg;
    if (!page(&pg, o->width, o->height, title, sub, 190)) {
        free(d.left);
        free(d.cut);
        scene_free(&s);
        return oom(err, err_size);
    }
    stock_map m;
    stock_map_of(&s, &pg, &m);
    stock_paint_map(pg.im, &s, &m, tol, d.scale);
    // Marked spots must be at least 6 % of the larger grid dimension apart, and at least 5 cells;
    // for example, a 200 x 100 grid gives 12 cells.
    double min_dist = fmax(0.06 * fmax(s.nx, s.ny), 5);
    stock_spot worst_cut[3], worst_left[3];
    int ncut = worst_spots(&s, d.cut, d.ncut, worst_cut, min_dist);
    int nleft = worst_spots(&s, d.left, d.nleft, worst_left, min_dist);
    json_head(json, "deviation", a->name);
    jb_putf(json,
            ",\"tolerance_mm\":%.4f,\"cells_compared\":%lld,\"design_wall_cells\":%lld,\"within_pct\":%.2f,"
            "\"material_left_pct\":%.2f,\"cut_into_pct\":%.2f,\"worst_cut_into\":[",
            tol, (long long)d.compared, (long long)d.walls, within, left, cut);
    for (int r = 0; r < ncut; r++) stock_mark(pg.im, json, &s, &m, &pg, &worst_cut[r], r, true);
    jb_puts(json, "],\"most_material_left\":[");
    for (int r = 0; r < nleft; r++) stock_mark(pg.im, json, &s, &m, &pg, &worst_left[r], r, false);
    jb_puts(json, "]");
    // A part_comparison found in the run's summary is copied into the output as run_comparison.
    json_node *pc = json_get(a->summary, "part_comparison");
    if (pc) {
        jb_puts(json, ",\"run_comparison\":");
        jb_json(json, pc);
    }
    jb_puts(json, "}");
    axis_ticks(pg.im, "X mm (machine)", "Y mm", m.left, m.bottom - (m.wy1 - m.wy0) * m.scale,
               m.left + (m.wx1 - m.wx0) * m.scale, m.bottom, m.wx0, m.wx1, m.wy0, m.wy1);
    dev_bar(pg.im, pg.lx, pg.y0 + 30, pg.lx + 22, pg.y1 - 110, tol, d.scale);
    // The worst spots' lines are read now, because the scene's line array is freed next.
    int line_cut = ncut ? (int)(s.line[worst_cut[0].cell] & LINE_MASK) : 0;
    int line_left = nleft ? (int)(s.line[worst_left[0].cell] & LINE_MASK) : 0;
    free(d.left);
    free(d.cut);
    scene_free(&s);
    if (!page_png(&pg, png)) return oom(err, err_size);
    snprintf(words, words_size,
             "Deviation of %s from the design part (tolerance +/-%.3f mm): %.1f %% within, %.1f %% material left, "
             "%.1f %% cut into the part.",
             a->name, tol, within, left, cut);
    char part[128];
    if (ncut) {
        snprintf(part, sizeof part, " Cut into the part by up to %.3f mm (line %d).", worst_cut[0].mm, line_cut);
        words_add(words, words_size, part);
    }
    if (nleft) {
        snprintf(part, sizeof part, " Material left up to %.3f mm (line %d).", worst_left[0].mm, line_left);
        words_add(words, words_size, part);
    }
    return 1;
}

}   // namespace aimg
