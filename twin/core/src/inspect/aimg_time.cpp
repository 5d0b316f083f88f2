// Run pictures over time: a run's curves as stacked strips with every kept point drawn, so no
// peak is lost, and the first collision marked; and two finished runs compared by six key numbers
// with the cutting force of both over time.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "inspect/aimg_int.h"

namespace aimg {

// ---- the timeline -------------------------------------------------------------------------------

struct time_strip {
    const char *name, *unit;
    int32_t colour;
};
// Strips are indexed by k in this order: k 0 to 3 read the curve records and k 4 reads the path
// samples. Each entry's name and unit go into the strip's label, and its colour is used for that
// strip's line.
static const time_strip time_strips[5] = {{"cutting force", "N", RED},
                                          {"spindle load", "%", 0x9C6ADE},
                                          {"feed", "mm/min", 0x2F6FD6},
                                          {"chatter margin", "ap/limit", 0xF28E2B},
                                          {"program line", "line", 0x2E9E5B}};

// Point i of strip k: its time from the program's start and its value.
static void time_point(const aimg_src_t *a, int k, int32_t i, double *t, double *v)
{
    // The program-line strip walks the samples array, so i must stay below nsamples here; for the
    // other strips it must stay below ncurves.
    if (k == 4) {
        const run_sample_t *s = &a->samples[i];
        *t = s->t - a->start;
        float tag = s->tag;
        *v = tag >= 0 && tag < 4294967296.0f ? (double)((uint32_t)tag & LINE_MASK) : 0;
        return;
    }
    // k 0 to 2 pick force, load and feed. Any other k falls through to the chatter margin.
    const run_curve_t *c = &a->curves[i];
    *t = c->t - a->start;
    *v = k == 0 ? c->force : k == 1 ? c->load : k == 2 ? c->feed : c->margin;
}

struct time_peak {
    double max, t;   // 0 and 0 without values
    double ymin, ymax;
};

// Scans every point of strip k and skips non-finite values. Because the test is a strict >, a
// maximum reached more than once keeps the time of its first point. ymin is pulled down to 0 so
// every strip's scale includes zero.
static time_peak time_peak_of(const aimg_src_t *a, int k)
{
    int32_t n = k == 4 ? a->nsamples : a->ncurves;
    double lo = INFINITY, hi = -INFINITY, at = 0;
    for (int32_t i = 0; i < n; i++) {
        double t, v;
        time_point(a, k, i, &t, &v);
        if (!std::isfinite(v)) continue;
        lo = fmin(lo, v);
        if (v > hi) hi = v, at = t;
    }
    // With no finite value at all, both max and t are 0.
    time_peak p = {std::isfinite(hi) ? hi : 0, std::isfinite(hi) ? at : 0, 0, 0};
    p.ymin = std::isfinite(lo) ? fmin(0, lo) : 0;
    p.ymax = p.max;
    // An empty range gets a height of 1. For example, all values 0 give 0..1, and all values -5
    // give ymin -5 and ymax -4.
    if (!(p.ymin < p.ymax)) p.ymax = p.ymin + 1;
    // The chatter strip always reaches at least 1.1, so its limit line at 1 lies inside the strip
    // even when every margin is, say, 0.6.
    if (k == 3) p.ymax = fmax(p.ymax, 1.1);
    return p;
}

// The time of the first collision the run reported, or NaN.
static double time_collision(const aimg_src_t *a)
{
    // Takes the first issue string containing "collision(s):" and reads the number after its last
    // comma. The number may be followed by spaces and must then be followed by 's'. For example,
    // "..., 12.5 s" gives 12.5.
    json_node *issues = json_get(a->summary, "issues");
    for (size_t i = 0; issues && i < issues->count; i++) {
        const char *text = json_str(issues->items[i], nullptr);
        if (!text || !strstr(text, "collision(s):")) continue;
        const char *comma = strrchr(text, ',');
        if (!comma) continue;
        char *end;
        double t = strtod(comma + 1, &end);
        // strtod leaves end at comma+1 when no number was read, and such entries are skipped.
        bool read = end != comma + 1;
        while (*end == ' ') end++;
        if (!read || *end != 's' || !std::isfinite(t)) continue;
        // A time later than a positive start is taken as absolute and made relative to the start;
        // any other time is used as it stands.
        if (a->start > 0 && t > a->start) t -= a->start;
        return t;
    }
    return NAN;
}

// Shared by every strip and the collision marker: the time range t0..t1 maps onto the pixel
// columns left..right.
struct time_frame {
    double t0, t1, left, right;
};

static double time_x(const time_frame *f, double t)
{
    // Linear map, where fmax keeps a zero span from dividing by zero. For example, t0 0, t1 100,
    // left 60 and right 1010 put t 50 at x 535.
    return f->left + (t - f->t0) / fmax(f->t1 - f->t0, 1e-9) * (f->right - f->left);
}

static void time_strip_draw(img_t *im, const aimg_src_t *a, int k, bool last, const time_frame *f, double top,
                            double h, const time_peak *p)
{
    double bottom = top + h;
    img_rect(im, PANEL, f->left, top, f->right, bottom);
    // Only the bottom strip gets the real time range; the others pass 0 to 0.
    axis_ticks(im, "", "", f->left, top, f->right, bottom, last ? f->t0 : 0, last ? f->t1 : 0, p->ymin, p->ymax);
    const time_strip *st = &time_strips[k];
    if (k == 3) {
        // ymin is never above 0 and ymax is at least 1.1, so the y of value 1 always falls inside
        // this strip.
        double y = bottom - (1 - p->ymin) / (p->ymax - p->ymin) * h, phase = 0;
        img_dashed(im, RED, &phase, f->left, y, f->right, y, 1, 6, 4);
        img_text(im, 1, RED, 2, "chatter above 1", f->right - 4, y - 11);
    }
    int32_t n = k == 4 ? a->nsamples : a->ncurves;
    bool have = false;
    double px = 0, py = 0;
    for (int32_t i = 0; i < n; i++) {
        double t, v;
        time_point(a, k, i, &t, &v);
        if (!std::isfinite(v) || !(t >= f->t0 && t <= f->t1)) continue;
        double x = time_x(f, t), y = bottom - (v - p->ymin) / (p->ymax - p->ymin) * h;
        // Consecutive drawn points are joined only when they are under 40 px apart horizontally,
        // so a long gap in the data breaks the line. Points skipped as non-finite or out of range
        // do not move px, so the neighbours on either side of them are still joined when close
        // enough.
        if (have && fabs(x - px) < 40) img_line(im, st->colour, px, py, x, y, 1.2);
        have = true;
        px = x;
        py = y;
    }
    char label[128];
    snprintf(label, sizeof label, "%s, %s (max %.4g)", st->name, st->unit, p->max);
    img_label(im, 1, INK, PANEL, 0, label, f->left + 6, top + 5);
}

// Writes the span and the peak and its time for the first four strips only; the program-line strip
// has no peak entry.
static void time_summary(jb_buf *js, const aimg_src_t *a, const time_frame *f, const time_peak pk[4])
{
    static const char *const keys[4] = {"cutting_force_n", "spindle_load_pct", "feed_mm_min", "chatter_margin"};
    json_head(js, "timeline", a->name);
    jb_puts(js, ",\"span_s\":[");
    jnum(js, f->t0, 3);
    jb_puts(js, ",");
    jnum(js, f->t1, 3);
    jb_puts(js, "],\"peaks\":{");
    for (int k = 0; k < 4; k++) {
        jb_putf(js, "%s\"%s\":{\"max\":%.4g,\"t_s\":", k ? "," : "", keys[k], pk[k].max);
        jnum(js, pk[k].t, 3);
        jb_puts(js, "}");
    }
    jb_puts(js, "}}");
}

int draw_timeline(const aimg_src_t *a, const aimg_opts_t *o, jb_buf *png, jb_buf *json, char *words,
                  size_t words_size, char *err, size_t err_size)
{
    // At least two curve points are required to span any time.
    if (a->ncurves < 2 || !a->curves) {
        snprintf(err, err_size, "%s kept no curves (not a run of this version, or it did not move)", a->name);
        return 0;
    }
    // The fifth strip (program line) is drawn only when the run also has at least two path
    // samples.
    bool path = a->nsamples >= 2 && a->samples;
    int strips = path ? 5 : 4;
    time_frame f;
    // Times are relative to the run's start. t1 covers whichever of the curves and the samples
    // ends later.
    f.t0 = a->curves[0].t - a->start;
    f.t1 = a->curves[a->ncurves - 1].t - a->start;
    if (path) f.t1 = fmax(f.t1, a->samples[a->nsamples - 1].t - a->start);
    // t0 is at most 0, so the program's start is always on the axis.
    f.t0 = fmin(f.t0, 0);
    char title[400], sub[400];
    snprintf(title, sizeof title, "Over time - %s", a->name);
    snprintf(sub, sizeof sub, "%.1f s of machine time from the program's start; every point drawn, so no peak is lost",
             f.t1 - f.t0);
    aimg_page_t pg;
    if (!page(&pg, o->width, o->height, title, sub, 0)) return oom(err, err_size);
    pg.im->aa_steps = 3;
    f.left = pg.x0 + 60;
    f.right = pg.x1 - 10;
    // Strip height is the plot area less 24 px for the time caption and 10 px between strips. For
    // example, 600 px with 5 strips gives (600-24-40)/5 = 107.2.
    double h = (pg.y1 - pg.y0 - 24 - 10 * (strips - 1)) / strips;
    time_peak pk[5];
    for (int k = 0; k < strips; k++) {
        pk[k] = time_peak_of(a, k);
        // Strip k starts k*(h+10) below the plot top. The last strip is flagged so only it
        // receives the time ticks.
        time_strip_draw(pg.im, a, k, k == strips - 1, &f, pg.y0 + k * (h + 10), h, &pk[k]);
    }
    img_text(pg.im, 1, GREY, 2, "time, s", f.right, pg.y1 - 2);
    double tc = time_collision(a);
    if (std::isfinite(tc)) {
        double x = time_x(&f, tc);
        // A 2 px red bar through all strips, stopping above the 24 px caption band.
        img_rect(pg.im, RED, x - 1, pg.y0, x + 1, pg.y1 - 24);
        img_label(pg.im, 1, WHITE, RED, 0, "collision", x + 4, pg.y0 + 2);
    }
    // The JSON summary and the words are written only after the image has encoded.
    if (!page_png(&pg, png)) return oom(err, err_size);
    time_summary(json, a, &f, pk);
    // Feed and chatter are reported without their times. The verdict counts a margin strictly
    // above 1 as chatter.
    snprintf(words, words_size,
             "%s over %.1f s: cutting force up to %.3g N (at %.1f s), spindle load up to %.3g %% (%.1f s), feed up to "
             "%.0f mm/min, chatter margin up to %.2f (%s).",
             a->name, f.t1 - f.t0, pk[0].max, pk[0].t, pk[1].max, pk[1].t, pk[2].max, pk[3].max,
             pk[3].max > 1 ? "above 1: chatter" : "below 1: stable");
    return 1;
}

// ---- two runs compared --------------------------------------------------------------------------

struct cmp_metric {
    // Decides whether a rise from A to B is coloured as better or worse.
    const char *name, *unit;
    bool lower_better;
};
static const cmp_metric cmp_metrics[6] = {{"machine time", "s", true},
                                          {"peak cutting force", "N", true},
                                          {"peak spindle load", "%", true},
                                          {"peak chip thickness", "\xC2\xB5m", true},
                                          {"peak chatter margin", "ap/limit", true},
                                          {"material removed", "mm\xC2\xB3", false}};

// Fills v in the order of cmp_metrics. Machine time and material removed come from the summary,
// with 0 when absent. The four peaks come from scanning the curves.
static void cmp_values(const aimg_src_t *a, double v[6])
{
    v[0] = json_num(json_get(a->summary, "simulated_time_s"), 0);
    // The peaks start at 0, so negative or NaN curve values never raise them, and a run without
    // curves reports 0 peaks.
    v[1] = v[2] = v[3] = v[4] = 0;
    for (int32_t i = 0; a->curves && i < a->ncurves; i++) {
        const run_curve_t *c = &a->curves[i];
        if (c->force > v[1]) v[1] = c->force;
        if (c->load > v[2]) v[2] = c->load;
        if (c->chip > v[3]) v[3] = c->chip;
        if (c->margin > v[4]) v[4] = c->margin;
    }
    v[5] = json_num(json_get(a->summary, "material_removed_mm3"), 0);
}

// Percent change of b against |a|, and 0 when a is 0. For example, a 200 and b 150 give -25.
static double cmp_change(double a, double b) { return a == 0 ? 0 : 100 * (b - a) / fabs(a); }

static void cmp_row(img_t *im, jb_buf *js, const aimg_page_t *pg, int r, double a, double b, double bx, double w,
                    double h)
{
    const cmp_metric *m = &cmp_metrics[r];
    // mx is the larger of the pair, floored at 1e-12 so two zeros do not divide by zero. Both bars
    // are scaled to mx.
    double top = pg->y0 + 4 + r * h, mx = fmax(fmax(a, b), 1e-12), change = cmp_change(a, b);
    char text[96];
    snprintf(text, sizeof text, "%s, %s", m->name, m->unit);
    img_text(im, 1, INK, 2, text, bx - 10, top + h / 2 - 4);
    // The longer bar fills the width w, and each bar is at least 1 px wide. For example, a 40, b
    // 30 and w 500 give bars of 500 and 375 px.
    double ea = bx + fmax(a / mx * w, 1), eb = bx + fmax(b / mx * w, 1);
    img_rect(im, 0x4E79A7, bx, top + 0.12 * h, ea, top + 0.46 * h);
    img_rect(im, 0xF28E2B, bx, top + 0.52 * h, eb, top + 0.86 * h);
    snprintf(text, sizeof text, "%.4g", a);
    img_text(im, 1, INK, 0, text, ea + 6, top + 0.29 * h - 3);
    snprintf(text, sizeof text, "%.4g", b);
    img_text(im, 1, INK, 0, text, eb + 6, top + 0.69 * h - 3);
    bool better = m->lower_better ? b < a : b > a;
    // Changes under 0.05 % are grey, since they print as +0.0 or -0.0 at one decimal; otherwise
    // green means better and red means worse.
    int32_t colour = fabs(change) < 0.05 ? GREY : better ? 0x2E8B45 : 0xC0392B;
    snprintf(text, sizeof text, "%+.1f %%", change);
    img_text(im, 1, colour, 2, text, pg->x1, top + h / 2 - 4);
    // Every row after the first is preceded by a comma, so the caller's array stays valid JSON.
    jb_puts(js, r ? ",{\"name\":" : "{\"name\":");
    jb_str(js, m->name);
    jb_puts(js, ",\"unit\":");
    jb_str(js, m->unit);
    jb_putf(js, ",\"a\":%.6g,\"b\":%.6g,\"change_pct\":", a, b);
    jnum(js, change, 2);
    jb_puts(js, "}");
}

// Plots cutting force against time. x is scaled by trange and y by frange, both shared by the two
// runs, so the curves are comparable.
static void cmp_curve(img_t *im, const aimg_src_t *a, int32_t colour, double l, double t, double r, double bt,
                      double trange, double frange)
{
    bool have = false;
    double px = 0, py = 0;
    for (int32_t i = 0; a->curves && i < a->ncurves; i++) {
        const run_curve_t *c = &a->curves[i];
        double x = l + (c->t - a->start) / trange * (r - l), y = bt - c->force / frange * (bt - t);
        // Points past the axis end are dropped, for example when curve times outlast the summary's
        // machine time, which sets trange. y is not clipped.
        if (!(x >= l && x <= r)) continue;
        if (have && fabs(x - px) < 40) img_line_a(im, colour, px, py, x, y, 1.1, 0.85);
        have = true;
        px = x;
        py = y;
    }
}

int draw_comparison(const aimg_src_t *a, const aimg_src_t *b, const aimg_opts_t *o, jb_buf *png, jb_buf *json,
                    char *words, size_t words_size, char *err, size_t err_size)
{
    // Both runs need a summary, because machine time and material removed are read from it.
    if (!b || !a->summary || !b->summary) {
        snprintf(err, err_size, "comparison: two finished runs (runs: [\"r1\", \"r2\"])");
        return 0;
    }
    double va[6], vb[6];
    cmp_values(a, va);
    cmp_values(b, vb);
    char title[600];
    snprintf(title, sizeof title, "Two runs - A: %s, B: %s", a->name, b->name);
    aimg_page_t pg;
    if (!page(&pg, o->width, o->height, title, "A blue, B orange; the change is B against A", 0))
        return oom(err, err_size);
    pg.im->aa_steps = 3;
    // Bars start after a 170 px label column and leave 150 px on the right for the change text.
    // Each of the six rows takes 55 % of the page height split six ways, but never more than 46
    // px.
    double bx = pg.x0 + 170, w = pg.x1 - 150 - bx, h = fmin((pg.y1 - pg.y0) * 0.55 / 6, 46);
    jb_puts(json, "{\"kind\":\"comparison\",\"a\":");
    jb_str(json, a->name);
    jb_puts(json, ",\"b\":");
    jb_str(json, b->name);
    jb_puts(json, ",\"metrics\":[");
    for (int r = 0; r < 6; r++) cmp_row(pg.im, json, &pg, r, va[r], vb[r], bx, w, h);
    jb_puts(json, "]}");
    double ct = pg.y0 + 30 + 6 * h, cb = pg.y1 - 20;
    // The force chart is drawn only when more than 60 px remain below the rows and at least one
    // run has two or more curve points.
    if (cb - ct > 60 && (a->ncurves > 1 || b->ncurves > 1)) {
        double l = pg.x0 + 60, r = pg.x1 - 10;
        // Floors of 0.001 keep runs with zero time or zero force from dividing by zero.
        double trange = fmax(fmax(va[0], vb[0]), 0.001), frange = fmax(fmax(va[1], vb[1]), 0.001);
        img_rect(pg.im, PANEL, l, ct, r, cb);
        axis_ticks(pg.im, "time, s", "cutting force, N", l, ct, r, cb, 0, trange, 0, frange);
        cmp_curve(pg.im, a, 0x4E79A7, l, ct, r, cb, trange, frange);
        cmp_curve(pg.im, b, 0xF28E2B, l, ct, r, cb, trange, frange);
    }
    if (!page_png(&pg, png)) return oom(err, err_size);
    snprintf(words, words_size,
             "%s (A) against %s (B): machine time %.2f -> %.2f s (%+.1f %%), peak cutting force %.3g -> %.3g N, "
             "peak chatter margin %.2f -> %.2f, material removed %.1f -> %.1f mm\xC2\xB3.",
             a->name, b->name, va[0], vb[0], va[0] == 0 ? 0.0 : (vb[0] - va[0]) * 100 / va[0], va[1], vb[1], va[4],
             vb[4], va[5], vb[5]);
    return 1;
}

}   // namespace aimg
