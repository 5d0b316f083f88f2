// Run pictures of where the tool went and where time was lost: the kept path samples as a plan
// with axes (or in three dimensions over the stock) coloured by one quantity or by why the feed
// fell short, and the slowest program lines as bars with their source text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "inspect/aimg_int.h"

namespace aimg {

// Entries are numbered by limit_index: 0 means the feed was reached and 9 marks a rapid.
// limit_colors uses the same order for legends, bars and the limit colouring.
static const char *const limit_names[10] = {"reached",   "axis",    "corner", "arc",      "lookahead",
                                            "starved",   "parser",  "override", "hold",   "rapid"};
static const int32_t limit_colors[10] = {0x2E9E5B, 0x3B7DD8, 0xF28E2B, 0x9C6ADE, 0xE15759,
                                         0xD84FA5, 0x8C6D31, 0x9E9E9E, 0x404040, 0xB5B5B5};

// Maps a per-line limit word to its index. A "rapid" kind wins over any limit, and an unknown or
// null limit gives 0. Only indices 1 to 8 are matched by name, so the limit words "reached" and
// "rapid" also give 0.
int limit_index(const char *limit, const char *kind)
{
    if (kind && !strcmp(kind, "rapid")) return 9;
    if (!limit) return 0;
    for (int i = 1; i <= 8; i++)
        if (!strcmp(limit, limit_names[i])) return i;
    return 0;
}

// ---- the toolpath -------------------------------------------------------------------------------

enum { PATH_FEED, PATH_FORCE, PATH_CHIP, PATH_MARGIN, PATH_LINE, PATH_Z, PATH_LIMIT, PATH_METRICS };
// metric_name holds the words the color option accepts, in the order of the PATH_ enum; the same
// index selects metric_title and metric_unit.
static const char *const metric_name[PATH_METRICS] = {"feed", "force", "chip", "margin", "line", "z", "limit"};
static const char *const metric_title[PATH_METRICS] = {"feed",           "cutting force", "chip thickness",
                                                       "chatter margin", "program line",  "tool tip Z",
                                                       "why the feed was not reached"};
static const char *const metric_unit[PATH_METRICS] = {"mm/min", "N", "\xC2\xB5m", "ap/limit", "line", "mm", ""};

// Lookups per program line, built from the profile: rapid[line] is 1 for rapid lines and
// limit[line] is the limit index. Both arrays have max_line + 1 entries, with index 0 unused. A
// max_line of 0 means there are no maps, and every lookup below then falls back.
struct path_maps {
    uint8_t *rapid, *limit;
    int32_t max_line;
};

// Takes the program line of a sample from its float tag, as the low 21 bits of the value as an
// integer. Negative, NaN or too-large tags give 0, which keeps the conversion to uint32_t defined.
static int path_line(const run_sample_t *s)
{
    float t = s->tag;
    if (!(t >= 0 && t < 4294967296.0f)) return 0;
    return (int)((uint32_t)t & LINE_MASK);
}

static bool path_cutting(const run_sample_t *s) { return s->force > 0.01f; }

// A sample is rapid only when its line is in the maps and marked rapid; without maps nothing is
// rapid.
static bool path_rapid(const run_sample_t *s, const path_maps *m)
{
    int line = path_line(s);
    return line >= 1 && line <= m->max_line && m->rapid[line];
}

// Builds the maps from the profile's "max_line" and "per_line". m stays empty when either is
// missing, when max_line is outside 1..4000000 or when an allocation fails. Entries with a line
// outside 1..max_line are skipped, and a later entry for the same line overwrites an earlier one.
static void path_maps_of(json_node *profile, path_maps *m)
{
    *m = {nullptr, nullptr, 0};
    double max_line = json_num(json_get(profile, "max_line"), 0);
    json_node *per = json_get(profile, "per_line");
    if (!per || !(max_line >= 1 && max_line <= 4000000)) return;
    int32_t n = (int32_t)max_line;
    m->rapid = (uint8_t *)calloc((size_t)n + 1, 1);
    m->limit = (uint8_t *)calloc((size_t)n + 1, 1);
    if (!m->rapid || !m->limit) {
        free(m->rapid);
        free(m->limit);
        *m = {nullptr, nullptr, 0};
        return;
    }
    m->max_line = n;
    for (size_t i = 0; i < per->count; i++) {
        json_node *e = per->items[i];
        double line = json_num(json_get(e, "line"), 0);
        if (!(line >= 1 && line <= n)) continue;
        const char *kind = json_str(json_get(e, "kind"), nullptr);
        m->rapid[(int32_t)line] = kind && !strcmp(kind, "rapid");
        m->limit[(int32_t)line] = (uint8_t)limit_index(json_str(json_get(e, "limit"), nullptr), kind);
    }
}

// Returns the value of the colouring index for one sample. The default case is PATH_LIMIT: the
// limit index of the sample's line, or 0 when the line is unmapped.
static double metric(const run_sample_t *s, int index, const path_maps *m)
{
    switch (index) {
    case PATH_FEED: return s->feed;
    case PATH_FORCE: return s->force;
    case PATH_CHIP: return s->chip;
    case PATH_MARGIN: return s->margin;
    case PATH_LINE: return path_line(s);
    case PATH_Z: return s->z;
    default: {
        int line = path_line(s);
        return line >= 1 && line <= m->max_line ? m->limit[line] : 0;
    }
    }
}

// State of one toolpath drawing: the colouring, the view name, the totals in mm and s, the colour
// range and the profile maps.
struct path_run {
    int metric;
    const char *view;
    double length, time, cutting;
    double lo, hi;      // colour range
    int32_t max_at;     // sample of the largest value, -1 without one
    path_maps maps;
};

// Decides whether a sample counts toward the colour range. Force, chip and margin count only while
// cutting, feed on every non-rapid sample, line on every tagged sample, and z and limit on all
// samples.
static bool path_enters(const run_sample_t *s, int metric_index, const path_maps *m)
{
    switch (metric_index) {
    case PATH_FORCE:
    case PATH_CHIP:
    case PATH_MARGIN: return path_cutting(s);
    case PATH_FEED: return !path_rapid(s, m);
    case PATH_LINE: return path_line(s) != 0;
    default: return true;
    }
}

// One pass over the samples sums path length and elapsed time over consecutive pairs. A pair's
// time counts as cutting when its later sample cuts. The same pass finds the colour range over the
// samples that path_enters admits; max_at is the first sample that reaches the maximum.
static void path_measure(const aimg_src_t *a, path_run *r)
{
    double lo = INFINITY, hi = -INFINITY;
    r->max_at = -1;
    for (int32_t i = 0; i < a->nsamples; i++) {
        const run_sample_t *s = &a->samples[i];
        if (i) {
            const run_sample_t *p = s - 1;
            double dx = s->x - p->x, dy = s->y - p->y, dz = s->z - p->z, dt = (double)s->t - p->t;
            r->length += sqrt(dx * dx + dy * dy + dz * dz);
            r->time += dt;
            if (path_cutting(s)) r->cutting += dt;
        }
        if (!path_enters(s, r->metric, &r->maps)) continue;
        double v = metric(s, r->metric, &r->maps);
        if (!std::isfinite(v)) continue;
        lo = fmin(lo, v);
        if (v > hi) hi = v, r->max_at = i;
    }
    // With no admitted finite value, the range is a nominal 0..1.
    if (r->max_at < 0) {
        r->lo = 0;
        r->hi = 1;
        return;
    }
    // For feed, force, chip and margin the range starts at or below zero, so colours are measured
    // from zero and not from the smallest value. Feeds of 800 to 1200 mm/min give a range of
    // 0..1200.
    if (r->metric <= PATH_MARGIN) lo = fmin(lo, 0);
    r->lo = lo;
    r->hi = hi;
}

// The limit colouring uses the fixed palette. Other colourings normalise into the range, clamp to
// 0..1 and round to one of 25 steps. Feed 500 in 0..1200 gives 0.417, which rounds to 10/24.
static int32_t path_colour(const path_run *r, const run_sample_t *s)
{
    if (r->metric == PATH_LIMIT) {
        int line = path_line(s);
        return limit_colors[line >= 1 && line <= r->maps.max_line ? r->maps.limit[line] : 0];
    }
    double t = (metric(s, r->metric, &r->maps) - r->lo) / fmax(r->hi - r->lo, 1e-9);
    if (std::isfinite(t)) {
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        t = floor(t * 24 + 0.5) / 24;
    }
    return img_ramp(t);
}

// The moves in the air, drawn in the first pass: rapids always, idle feed moves for the
// colourings that only mean something while cutting.
static bool path_in_air(const path_run *r, const run_sample_t *s)
{
    if (path_rapid(s, &r->maps)) return true;
    bool while_cutting = r->metric == PATH_FORCE || r->metric == PATH_CHIP || r->metric == PATH_MARGIN;
    return while_cutting && !path_cutting(s);
}

// Plan-view mapping: (wx0, wy0) is the machine point at the bottom left of the w by h image, and
// scale is pixels per mm.
struct path_plan {
    double wx0, wy0, scale;
    int w, h;
};

// Converts machine X/Y to image pixels; Y is flipped so that machine Y runs up the image.
static void path_plan_px(const path_plan *p, double x, double y, double *px, double *py)
{
    *px = (x - p->wx0) * p->scale;
    *py = p->h - (y - p->wy0) * p->scale;
}

// Computes the plan bounds b = {xmin, ymin, xmax, ymax}. It starts from the stock box when there
// is one and widens it by the cutting samples. If no sample cuts, it uses the non-rapid samples,
// and if all are rapid, every sample. The first class with any sample ends the search, so the view
// fits the cut area and not the approach moves.
static void path_plan_bounds(const aimg_src_t *a, const aimg_scene_t *s, const path_run *r, double b[4])
{
    b[0] = b[1] = INFINITY;
    b[2] = b[3] = -INFINITY;
    if (s->present) b[0] = s->lo[0], b[1] = s->lo[1], b[2] = s->hi[0], b[3] = s->hi[1];
    for (int cls = 0; cls < 3; cls++) {
        bool any = false;
        for (int32_t i = 0; i < a->nsamples; i++) {
            const run_sample_t *q = &a->samples[i];
            if ((cls == 0 && !path_cutting(q)) || (cls == 1 && path_rapid(q, &r->maps))) continue;
            any = true;
            b[0] = fmin(b[0], q->x);
            b[1] = fmin(b[1], q->y);
            b[2] = fmax(b[2], q->x);
            b[3] = fmax(b[3], q->y);
        }
        if (any) break;
    }
}

// Tests the centre of each pixel for a stock cell with material. Such pixels are shaded, mixed
// between two greys by the cell's height as a fraction of the blank height. Empty cells and pixels
// off the grid stay white.
static void path_plan_stock(img_t *im, const path_plan *p, const aimg_scene_t *s)
{
    if (!s->present) return;
    for (int i = 0; i < im->h; i++)
        for (int j = 0; j < im->w; j++) {
            double x = p->wx0 + (j + 0.5) / p->scale, y = p->wy0 + (p->h - (i + 0.5)) / p->scale;
            int64_t c = cell_at(s, x, y);
            if (c < 0 || std::isnan(s->top[c])) continue;
            img_blend(im, j, i, img_mix(0x9AA2AC, 0xE9ECEF, s->top[c] / fmax(s->height, 1e-6)), 1);
        }
}

// Fixture prims are relative to the table origin, so they are offset by it and converted to pixels
// in place. Each is filled in its part's colour, then outlined with edges that close back to the
// first point.
static void path_plan_fixture(img_t *im, const path_plan *p, const aimg_scene_t *s)
{
    for (int k = 0; k < s->nprims; k++) {
        img_pt pts[20];
        int n = prim_outline(&s->prims[k], pts, s->table_x, s->table_y);
        for (int i = 0; i < n; i++) path_plan_px(p, pts[i].x, pts[i].y, &pts[i].x, &pts[i].y);
        img_polygon(im, pts, n, fixture_colour(s->prims[k].part), 0.55);
        for (int i = 0; i < n; i++)
            img_line(im, 0x59616B, pts[i].x, pts[i].y, pts[(i + 1) % n].x, pts[(i + 1) % n].y, 1);
    }
}

// Circles the sample with the largest value and labels it. The label goes to the right of the
// marker, or to the left when it would run past the right edge, and never closer than 4 pixels to
// the left edge. It sits above the marker unless that would leave the top of the image.
static void path_plan_marker(img_t *im, const path_plan *p, const path_run *r, const run_sample_t *s)
{
    double px, py;
    path_plan_px(p, s->x, s->y, &px, &py);
    img_disc(im, IMG_NONE, INK, px, py, 6, 1.5);
    char text[128];
    snprintf(text, sizeof text, "max %.4g %s, line %d", metric(s, r->metric, &r->maps), metric_unit[r->metric],
             path_line(s));
    double tw = img_text_w(1, text), x = px + 10;
    if (x + tw >= im->w - 4) x = fmin(px - 10 - tw, im->w - 4 - tw);
    x = fmax(x, 4);
    double y = py - 16 < 6 ? py + 10 : py - 16;
    img_label(im, 1, INK, WHITE, 0, text, x, y);
}

// Draws the plan into its own image and pastes it into the plot. The paste leaves 46 pixels at the
// left and 24 at the bottom for tick labels, and 8 on the other sides. Needs at least two samples.
// Returns false only when the image cannot be made.
static bool path_draw_plan(aimg_page_t *pg, const aimg_src_t *a, const aimg_scene_t *s, const path_run *r)
{
    double b[4];
    path_plan_bounds(a, s, r, b);
    // Each side gets a margin of 5 % of the extent, and at least 1 mm.
    double mx = fmax(0.05 * (b[2] - b[0]), 1), my = fmax(0.05 * (b[3] - b[1]), 1);
    path_plan p;
    p.w = (int)floor(pg->x1 - 8 - (pg->x0 + 46));
    p.h = (int)floor(pg->y1 - 24 - (pg->y0 + 8));
    // Example: a 700 by 500 pixel image and a 200 by 100 mm extent give margins of 10 and 5 mm.
    // The scale is then min(500/110, 700/220) = 3.18 px/mm, limited by the width, and the extent
    // is centred.
    p.scale = fmin(p.h / (b[3] - b[1] + 2 * my), p.w / (b[2] - b[0] + 2 * mx));
    p.wx0 = (b[0] + b[2]) / 2 - p.w / p.scale / 2;
    p.wy0 = (b[1] + b[3]) / 2 - p.h / p.scale / 2;
    img_t *im = img_new(p.w, p.h, WHITE);
    if (!im) return false;
    // Path length in pixels per pixel of image area above 0.35 counts as dense; the lines are then
    // drawn thinner and without antialiasing steps.
    bool dense = r->length * p.scale / ((double)p.w * p.h) > 0.35;
    double width = dense ? 1 : 1.6;
    im->aa_steps = dense ? 1 : 3;
    path_plan_stock(im, &p, s);
    path_plan_fixture(im, &p, s);
    const run_sample_t *q = a->samples;
    // phase carries the dash pattern from one rapid segment to the next, so a run of short rapids
    // still shows dashes.
    double phase = 0;
    // The first pass draws the moves in the air, and the second draws the coloured moves on top of
    // them. Each segment takes its colour and kind from its end sample.
    for (int pass = 0; pass < 2; pass++)
        for (int32_t i = 1; i < a->nsamples; i++) {
            bool air = path_in_air(r, &q[i]);
            if (air != (pass == 0)) continue;
            double x0, y0, x1, y1;
            path_plan_px(&p, q[i - 1].x, q[i - 1].y, &x0, &y0);
            path_plan_px(&p, q[i].x, q[i].y, &x1, &y1);
            if (!air)
                img_line(im, path_colour(r, &q[i]), x0, y0, x1, y1, width);
            else if (path_rapid(&q[i], &r->maps))
                img_dashed(im, 0x8C8C8C, &phase, x0, y0, x1, y1, 1, 5, 4);
            else
                img_line(im, 0xB9BDC2, x0, y0, x1, y1, 1);
        }
    // The start is marked green and the end red.
    double px, py;
    path_plan_px(&p, q[0].x, q[0].y, &px, &py);
    img_disc(im, 0x2E9E4B, WHITE, px, py, 4, 1);
    path_plan_px(&p, q[a->nsamples - 1].x, q[a->nsamples - 1].y, &px, &py);
    img_disc(im, RED, WHITE, px, py, 4, 1);
    // The line and limit colourings get no maximum marker.
    if (r->max_at >= 0 && r->metric != PATH_LINE && r->metric != PATH_LIMIT)
        path_plan_marker(im, &p, r, &q[r->max_at]);
    img_paste(pg->im, im, (int)(pg->x0 + 46), (int)(pg->y0 + 8));
    img_free(im);
    // The tick values span the machine extent the image covers, so the axes match the drawn
    // coordinates.
    axis_ticks(pg->im, "X mm (machine)", "Y mm", pg->x0 + 46, pg->y0 + 8, pg->x0 + 46 + p.w, pg->y0 + 8 + p.h,
               p.wx0, p.wx0 + p.w / p.scale, p.wy0, p.wy0 + p.h / p.scale);
    return true;
}

// Draws the path in three dimensions on the doubled, depth-buffered canvas. The camera fits both
// the samples and the stock box. The stock is drawn first in light grey, then the path in the same
// two passes as the plan, so the stock and the path share one depth buffer. Returns false only
// when the canvas cannot be made.
static bool path_3d(aimg_page_t *pg, const aimg_src_t *a, const aimg_scene_t *s, const path_run *r)
{
    img_t *d3 = d3_begin(pg);
    if (!d3) return false;
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int32_t i = 0; i < a->nsamples; i++) {
        const float v[3] = {a->samples[i].x, a->samples[i].y, a->samples[i].z};
        for (int k = 0; k < 3; k++) lo[k] = fmin(lo[k], v[k]), hi[k] = fmax(hi[k], v[k]);
    }
    if (s->present)
        for (int k = 0; k < 3; k++) lo[k] = fmin(lo[k], s->lo[k]), hi[k] = fmax(hi[k], s->hi[k]);
    aimg_cam_t cam;
    cam_view(&cam, r->view);
    cam_fit(&cam, lo, hi, d3->w, d3->h);
    if (s->present) {
        // The copy shares its grids with s and changes only the colour. It is not freed here,
        // because s itself is freed by the caller.
        aimg_scene_t grey = *s;
        grey.colour = 0xE3E6EA;
        // Mode 0 colours the surface by the scene colour, here the grey set above.
        aimg_legend_t lg = {0, 0, 0, 0, 0, 0, 0};
        draw_surface(d3, &cam, &grey, &lg);
    }
    const run_sample_t *q = a->samples;
    for (int pass = 0; pass < 2; pass++)
        for (int32_t i = 1; i < a->nsamples; i++) {
            bool air = path_in_air(r, &q[i]);
            if (air != (pass == 0)) continue;
            img_pt3 p0 = project(&cam, {q[i - 1].x, q[i - 1].y, q[i - 1].z}), p1 = project(&cam, {q[i].x, q[i].y, q[i].z});
            int32_t c = !air ? path_colour(r, &q[i]) : path_rapid(&q[i], &r->maps) ? 0x9C9C9C : 0xBFC3C8;
            // Air moves are 1.4 wide and coloured moves 3, in pixels of the doubled canvas.
            img_line_z(d3, c, p0.x, p0.y, p0.z, p1.x, p1.y, p1.z, air ? 1.4 : 3, 1.5);
        }
    d3_end(pg, d3, &cam);
    return true;
}

// The limit colouring lists all ten reasons with swatches; every other colouring shows a colour
// bar over the range, titled with its name and unit.
static void path_legend(img_t *im, const aimg_page_t *pg, const path_run *r)
{
    double lx = pg->lx, ly = pg->y0 + 30;
    if (r->metric == PATH_LIMIT) {
        for (int i = 0; i < 10; i++) {
            img_rect(im, limit_colors[i], lx, ly + 18 * i, lx + 18, ly + 18 * i + 10);
            img_text(im, 1, INK, 0, limit_names[i], lx + 26, ly + 18 * i + 1);
        }
        return;
    }
    char title[128];
    snprintf(title, sizeof title, "%s, %s", metric_title[r->metric], metric_unit[r->metric]);
    img_colorbar(im, title, nullptr, lx, ly, lx + 22, pg->y1 - 60, r->lo, r->hi);
}

// Writes the JSON summary. Time and cutting are totals over the kept samples. A "max" object, with
// the sample's position and its time since the run's start, is added whenever there is a maximum,
// except for the limit colouring.
static void path_summary(jb_buf *js, const aimg_src_t *a, const path_run *r)
{
    json_head(js, "toolpath", a->name);
    jb_puts(js, ",\"view\":");
    jb_str(js, r->view);
    jb_puts(js, ",\"color_by\":");
    jb_str(js, metric_name[r->metric]);
    jb_putf(js, ",\"samples\":%d,\"path_mm\":", a->nsamples);
    jnum(js, r->length, 1);
    jb_puts(js, ",\"time_s\":");
    jnum(js, r->time, 2);
    jb_puts(js, ",\"cutting_s\":");
    jnum(js, r->cutting, 2);
    jb_putf(js, ",\"range\":[%.6g,%.6g]", r->lo, r->hi);
    if (r->max_at >= 0 && r->metric != PATH_LIMIT) {
        const run_sample_t *s = &a->samples[r->max_at];
        jb_putf(js, ",\"max\":{\"value\":%.6g,\"unit\":", metric(s, r->metric, &r->maps));
        jb_str(js, metric_unit[r->metric]);
        jb_putf(js, ",\"line\":%d,\"at_mm\":[", path_line(s));
        jnum(js, s->x, 3);
        jb_puts(js, ",");
        jnum(js, s->y, 3);
        jb_puts(js, ",");
        jnum(js, s->z, 3);
        jb_puts(js, "],\"t_s\":");
        jnum(js, s->t - a->start, 3);
        jb_puts(js, "}");
    }
    jb_puts(js, "}");
}

// The paragraph names the maximum only where the plan draws its marker, that is, for colourings
// other than line and limit; snprintf cuts the text to size.
static void path_words(char *words, size_t size, const aimg_src_t *a, const path_run *r)
{
    const char *title = metric_title[r->metric];
    if (r->max_at >= 0 && r->metric != PATH_LINE && r->metric != PATH_LIMIT) {
        const run_sample_t *s = &a->samples[r->max_at];
        const char *unit = metric_unit[r->metric];
        snprintf(words, size,
                 "The toolpath of %s (%s view, coloured by %s): %.0f mm of path, cutting %.1f of %.1f s; %s "
                 "%.4g..%.4g %s, the highest %.4g %s at line %d (X %.2f Y %.2f Z %.2f, %.2f s).",
                 a->name, r->view, title, r->length, r->cutting, r->time, title, r->lo, r->hi, unit,
                 metric(s, r->metric, &r->maps), unit, path_line(s), s->x, s->y, s->z, s->t - a->start);
        return;
    }
    snprintf(words, size, "The toolpath of %s (%s view, coloured by %s): %.0f mm of path, cutting %.1f of %.1f s.",
             a->name, r->view, title, r->length, r->cutting, r->time);
}

// Checks the request, builds the maps, loads the scene and measures the run. It then draws the
// page, legend and PNG, and writes the JSON and words only when all of these succeeded. Any
// drawing or encoding failure is reported as out of memory.
int draw_toolpath(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                  size_t words_size, char *err, size_t err_size)
{
    path_run r = {};
    // The toolpath defaults to the top view when no view is given; any unrecognised view word
    // gives "iso" through view_of.
    r.view = !o->view || !o->view[0] ? "top" : view_of(o->view);
    r.metric = -1;
    const char *word = o->color && o->color[0] ? o->color : "feed";
    for (int k = 0; k < PATH_METRICS; k++)
        if (!strcmp(word, metric_name[k])) r.metric = k;
    // The sample check comes before the colour check, so a source without a toolpath reports that,
    // whatever the color word.
    if (a->nsamples < 2 || !a->samples) {
        snprintf(err, err_size,
                 "%s kept no toolpath (nothing moved, or not a run of this version): simulate the program first "
                 "(program_simulate)",
                 a->name);
        return 0;
    }
    if (r.metric < 0) {
        snprintf(err, err_size, "color: feed, force, chip, margin, line, z or limit");
        return 0;
    }
    // The maps must exist before path_measure, which uses them to tell rapids and limits.
    path_maps_of(a->profile, &r.maps);
    aimg_scene_t s;
    // The result is not needed here: on failure s has present false, and both drawings check
    // present.
    scene_load(a->scene, &s);
    path_measure(a, &r);
    bool air = r.metric == PATH_FORCE || r.metric == PATH_CHIP || r.metric == PATH_MARGIN;
    char title[400], sub[600];
    snprintf(title, sizeof title, "Toolpath - %s", a->name);
    // The percentage is guarded against a run with zero elapsed time.
    snprintf(sub, sizeof sub, "%s view, coloured by %s%s; rapids dashed grey%s; %.0f mm of path, cutting %.0f %% of %.1f s",
             r.view, metric_title[r.metric], "", air ? ", moves in the air light grey" : "", r.length,
             r.time > 0 ? r.cutting * 100 / r.time : 0, r.time);
    aimg_page_t pg;
    bool ok = page(&pg, o->width, o->height, title, sub, 170);
    // The top view draws the flat plan with axes; every other view draws the 3D picture.
    if (ok) ok = !strcmp(r.view, "top") ? path_draw_plan(&pg, a, &s, &r) : path_3d(&pg, a, &s, &r);
    if (ok) path_legend(pg.im, &pg, &r);
    scene_free(&s);
    ok = ok && page_png(&pg, png);
    // page_png has already nulled pg.im, so this frees the page only when drawing failed before
    // encoding.
    img_free(pg.im);
    if (ok) {
        path_summary(json, a, &r);
        path_words(words, words_size, a, &r);
    }
    // The maps are freed on every path, success or failure.
    free(r.maps.rapid);
    free(r.maps.limit);
    return ok ? 1 : oom(err, err_size);
}

// ---- the line profile ---------------------------------------------------------------------------

static int pline_cmp(const void *pa, const void *pb)
{
    // Sorts the slowest first; equal times go by ascending line number, so the order is
    // deterministic.
    const aimg_pline_t *a = (const aimg_pline_t *)pa, *b = (const aimg_pline_t *)pb;
    if (a->t_s != b->t_s) return a->t_s > b->t_s ? -1 : 1;
    return a->line < b->line ? -1 : a->line > b->line;
}

// The source text of a program line: without leading blanks, at most 110 bytes.
static void pline_code(const char *program, int32_t line, char *out, size_t size)
{
    // Finds program line number line, counting from 1, by skipping line - 1 newlines. out is empty
    // for a null program, a line below 1 or a line past the end. The text stops at CR or LF, and
    // the cut moves back onto a UTF-8 lead byte, so no character is split.
    out[0] = 0;
    if (!program || line < 1) return;
    const char *p = program;
    for (int32_t k = 1; k < line; k++) {
        p = strchr(p, '\n');
        if (!p) return;
        p++;
    }
    while (*p == ' ' || *p == '\t') p++;
    size_t n = strcspn(p, "\r\n");
    if (n > 110) n = 110;
    if (n >= size) n = size - 1;
    while (n > 0 && ((unsigned char)p[n] & 0xC0) == 0x80) n--;
    memcpy(out, p, n);
    out[n] = 0;
}

// Builds a short reason for a row. Rapids give "rapid". When the reached feed is under 98 % of the
// programmed one, it gives both feeds and the limit: F1000 reached 975 is reported, 985 is not. A
// row without a kind gives "no motion". Otherwise the reason is empty.
void pline_reason(const aimg_pline_t *r, char *out, size_t size)
{
    out[0] = 0;
    if (!strcmp(r->kind, "rapid"))
        snprintf(out, size, "rapid");
    else if (r->f_prog > 0 && r->f_reach < 0.98 * r->f_prog)
        snprintf(out, size, "F%.0f reached %.0f: %s", r->f_prog, r->f_reach, limit_names[r->limit]);
    else if (!r->kind[0])
        snprintf(out, size, "no motion");
}

// Reads every per_line entry into a calloc'd array that the caller frees, sorted slowest first. An
// empty list still allocates one row. count is set even when the allocation fails and null is
// returned.
static aimg_pline_t *pline_read(json_node *per, size_t *count)
{
    *count = per ? per->count : 0;
    aimg_pline_t *rows = (aimg_pline_t *)calloc(*count ? *count : 1, sizeof(aimg_pline_t));
    for (size_t i = 0; rows && i < *count; i++) {
        json_node *e = per->items[i];
        double line = json_num(json_get(e, "line"), 0);
        // Lines outside ±2e9, NaN included, become 0, which keeps the int32_t cast defined.
        rows[i].line = line >= -2e9 && line <= 2e9 ? (int32_t)line : 0;
        rows[i].t_s = json_num(json_get(e, "t_s"), 0);
        rows[i].f_prog = json_num(json_get(e, "f_prog"), 0);
        rows[i].f_reach = json_num(json_get(e, "f_reach"), 0);
        const char *kind = json_str(json_get(e, "kind"), "");
        // kind keeps at most 7 bytes, and longer words are cut.
        snprintf(rows[i].kind, sizeof rows[i].kind, "%s", kind);
        // The limit index is taken from the full kind word, before that cut.
        rows[i].limit = limit_index(json_str(json_get(e, "limit"), nullptr), kind);
    }
    if (rows) qsort(rows, *count, sizeof *rows, pline_cmp);
    return rows;
}

// Draws about five vertical grid lines across the bar area, from y0 to bottom, covering 0 to tmax.
// Each is labelled in seconds below bottom.
static void pline_axis(img_t *im, double bx, double bw, double y0, double bottom, double tmax)
{
    double step = img_nice_step(5, nullptr, 0, tmax);
    char num[48], text[64];
    for (double v = 0; step > 0 && v <= tmax + step * 1e-6; v += step) {
        double x = bx + v / fmax(tmax, 1e-9) * bw;
        img_rect(im, 0xE6E9EC, x - 0.5, y0, x + 0.5, bottom);
        img_number(num, sizeof num, v, step);
        snprintf(text, sizeof text, "%s s", num);
        img_text(im, 1, GREY, 1, text, x, bottom + 6);
    }
}

// Draws row k. The line number goes left of the bars, then comes a bar in the colour of its limit,
// t_s/tmax of bw long and at least 1 pixel. After the bar come the time, the source text and the
// reason, fitted into the space up to the plot's right edge. The row's JSON object is appended
// too, with a comma before all but the first.
static void pline_row(img_t *im, jb_buf *js, const aimg_page_t *pg, const aimg_src_t *a, const aimg_pline_t *r, int k,
                      double bx, double bw, double h, double tmax)
{
    double y = pg->y0 + k * h;
    char text[400], code[128], reason[128];
    snprintf(text, sizeof text, "line %d", r->line);
    img_text(im, 1, INK, 2, text, bx - 8, y + h / 2 - 4);
    double end = bx + fmax(r->t_s / tmax * bw, 1);
    img_rect(im, limit_colors[r->limit], bx, y + 0.18 * h, end, y + 0.82 * h);
    pline_code(a->program, r->line, code, sizeof code);
    pline_reason(r, reason, sizeof reason);
    // The reason goes in brackets, with two spaces before it when there is code, e.g. "1.20 s  G1
    // X10 F800  (F800 reached 560: corner)".
    const char *open = reason[0] ? (code[0] ? "  (" : "(") : "", *close = reason[0] ? ")" : "";
    char line[400];
    snprintf(line, sizeof line, "%.2f s  %s%s%s%s", r->t_s, code, open, reason, close);
    fit(text, sizeof text, line, 1, pg->x1 - (end + 8));
    img_text(im, 1, INK, 0, text, end + 8, y + h / 2 - 4);
    if (k) jb_puts(js, ",");
    jb_putf(js, "{\"line\":%d,\"t_s\":", r->line);
    jnum(js, r->t_s, 4);
    jb_puts(js, ",\"kind\":");
    jb_str(js, r->kind);
    jb_puts(js, ",\"f_prog\":");
    jnum(js, r->f_prog, 0);
    jb_puts(js, ",\"f_reach\":");
    jnum(js, r->f_reach, 0);
    jb_puts(js, ",\"limit\":");
    jb_str(js, limit_names[r->limit]);
    jb_puts(js, ",\"code\":");
    jb_str(js, code);
    jb_puts(js, "}");
}

int draw_profile(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                 size_t words_size, char *err, size_t err_size)
{
    // A top of 0 or less shows 15 lines, and more than 40 shows 40.
    int n = o->top <= 0 ? 15 : o->top > 40 ? 40 : o->top;
    json_node *per = json_get(a->profile, "per_line");
    // per_line must be a non-empty JSON array.
    if (!per || per->kind != JSON_ARRAY || !per->count) {
        snprintf(err, err_size, "%s has no line profile (it did not run to its end, or not in this version)",
                 a->name);
        return 0;
    }
    size_t count;
    aimg_pline_t *rows = pline_read(per, &count);
    if (!rows) return oom(err, err_size);
    // At most n rows are shown, fewer when the profile is shorter.
    int shown_n = (int)(count < (size_t)n ? count : (size_t)n);
    double shown = 0, total = json_num(json_get(a->profile, "total_s"), 0);
    for (int k = 0; k < shown_n; k++) shown += rows[k].t_s;
    // share is the percentage of total_s that the shown lines take, and 0 when the total is
    // missing or zero.
    double share = total > 0 ? shown * 100 / total : 0;
    char title[400], sub[400];
    snprintf(title, sizeof title, "The %d slowest lines - %s", shown_n, a->name);
    snprintf(sub, sizeof sub,
             "together %.1f s of the run's %.1f s (%.0f %%); the bar's colour: why the programmed feed was not reached",
             shown, total, share);
    aimg_page_t pg;
    if (!page(&pg, o->width, o->height, title, sub, 150)) {
        free(rows);
        return oom(err, err_size);
    }
    double bx = pg.x0 + 64, bw = 0.45 * (pg.x1 - bx);
    // Rows share the plot height less 30 pixels, at most 30 pixels each: 20 rows in a 500 pixel
    // plot get 23.5.
    double h = fmin((pg.y1 - pg.y0 - 30) / (shown_n > 1 ? shown_n : 1), 30);
    // The rows are sorted, so the first has the longest bar, which spans the full width bw.
    double tmax = shown_n ? rows[0].t_s : 1;
    // A slowest time that is not positive is replaced by 1e-9, so the division in pline_row stays
    // finite.
    if (!(tmax > 0)) tmax = 1e-9;
    pline_axis(pg.im, bx, bw, pg.y0, pg.y0 + shown_n * h, tmax);
    // The JSON is written while the rows are drawn, before the PNG is encoded.
    json_head(json, "profile", a->name);
    jb_puts(json, ",\"total_s\":");
    jnum(json, total, 3);
    jb_puts(json, ",\"shown_s\":");
    jnum(json, shown, 3);
    jb_puts(json, ",\"lines\":[");
    for (int k = 0; k < shown_n; k++) pline_row(pg.im, json, &pg, a, &rows[k], k, bx, bw, h, tmax);
    jb_puts(json, "]}");
    // The legend lists all ten limits, whatever appears in the rows.
    img_text(pg.im, 1, INK, 0, "feed limited by", pg.lx, pg.y0 + 10);
    for (int i = 0; i < 10; i++) {
        img_rect(pg.im, limit_colors[i], pg.lx, pg.y0 + 28 + 18 * i, pg.lx + 18, pg.y0 + 38 + 18 * i);
        img_text(pg.im, 1, INK, 0, limit_names[i], pg.lx + 26, pg.y0 + 29 + 18 * i);
    }
    if (!page_png(&pg, png)) {
        free(rows);
        return oom(err, err_size);
    }
    if (shown_n) {
        const aimg_pline_t *r = &rows[0];
        // The paragraph does not call a reached feed or a rapid limited.
        bool limited = r->limit != 0 && r->limit != 9;
        snprintf(words, words_size,
                 "The %d slowest lines of %s take %.1f of %.1f s (%.0f %%); the slowest is line %d (%.2f s, %s%s%s).",
                 shown_n, a->name, shown, total, share, r->line, r->t_s, r->kind[0] ? r->kind : "no motion",
                 limited ? ", feed limited by " : "", limited ? limit_names[r->limit] : "");
    }
    free(rows);
    return 1;
}

}   // namespace aimg
