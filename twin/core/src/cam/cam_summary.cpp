// Shape summaries: the facts a user or the assistant needs to choose tools for a shape, worked
// out once on its region (the union of its closed paths under its fill rule), and its picture.
#include "cam/cam_summary.h"
#include "cam/cam_import.h"
#include "cam/cam_region.h"
#include "foundation/cam_math.h"
#include "foundation/img.h"
#include "foundation/json.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Degrees to radians, so the corner thresholds below can be written in degrees.
static const double SU_DEG = 0.017453292519943295;

// ---- the summary -------------------------------------------------------------------------------

static int su_pieces(const cam_paths_t *set)
{
    // Counts only the loops with positive area, the pieces; loops with negative area (islands) add
    // nothing.
    int n = 0;
    for (int i = 0; i < set->n; i++) n += cam_path_area(&set->p[i]) > 0;
    return n;
}

// Positive-area loops left after shrinking by d; -1 when the shrink fails.
static int su_shrunk(const cam_paths_t *region, double d)
{
    cam_paths_t out;
    char err[200];
    // A negative distance shrinks the region; the error text is dropped, and only the -1 reaches
    // the caller.
    if (!cam_offset(region, &out, err, sizeof err, -d)) return -1;
    int n = su_pieces(&out);
    cam_paths_free(&out);
    return n;
}

// Turns, arcs and sharp corners of one loop; false when memory runs out.
static bool su_loop(const cam_path_t *p, cam_summary_t *s)
{
    int n = cam_path_segs(p);
    if (n < 1) return true;
    // If any of the three allocations fails, ok is false, every loop below is skipped, free
    // releases whichever did succeed, and false is returned.
    cam_seg_t *seg = (cam_seg_t *)malloc(sizeof(cam_seg_t) * (size_t)n);
    double *turn = (double *)malloc(sizeof(double) * (size_t)n), *len = (double *)malloc(sizeof(double) * (size_t)n);
    bool ok = seg && turn && len;
    for (int i = 0; ok && i < n; i++) {
        cam_path_seg(p, i, &seg[i]);
        len[i] = cam_seg_length(&seg[i]);
        // Arcs with a positive sweep lower the inner minimum and negative sweeps lower the outer
        // one; both start at infinity, so a loop without arcs leaves them unchanged.
        if (seg[i].arc && seg[i].sweep > 0) s->min_inner_radius_mm = fmin(s->min_inner_radius_mm, seg[i].r);
        if (seg[i].arc && seg[i].sweep < 0) s->min_outer_radius_mm = fmin(s->min_outer_radius_mm, seg[i].r);
    }
    // Each turn is measured between the previous segment and this one, wrapping from the last
    // segment to the first, so turn[i] is the corner where seg[i] starts, at seg[i].x0, y0.
    for (int i = 0; ok && i < n; i++) turn[i] = cam_turn(&seg[(i + n - 1) % n], &seg[i]);
    double best_in = 0, best_out = 0;
    for (int i = 0; ok && i < n; i++) {
        double d = turn[i], a = fabs(d);
        // Turns of 2 degrees or less are never corners.
        if (a <= 2 * SU_DEG) continue;
        // around is the larger of the two neighbouring turns. Example: a 10 degree turn between
        // 0.5 mm chords is not sharp when a neighbour turns 8 degrees, but it is when both
        // neighbours turn 3, since 10 > 2.5 × 3.
        double around = fmax(fabs(turn[(i + n - 1) % n]), fabs(turn[(i + 1) % n]));
        // A run of short chords along a curve turns a little at each; a corner stands out.
        bool sharp = a > 30 * SU_DEG || (len[(i + n - 1) % n] > 1 && len[i] > 1) || a > 2.5 * around;
        if (!sharp) continue;
        // Positive turns count as inner corners and negative turns as outer corners.
        bool inner = d > 0;
        (inner ? s->sharp_inner_corners : s->sharp_outer_corners)++;
        double &best = inner ? best_in : best_out;
        double *at = inner ? s->sharpest_inner_corner : s->sharpest_outer_corner;
        // best restarts at zero for each loop, so this keeps the loop's largest turn and writes
        // that corner's start point into the summary.
        if (a > best) best = a, at[0] = seg[i].x0, at[1] = seg[i].y0;
    }
    free(seg);
    free(turn);
    free(len);
    return ok;
}

static void su_tools(const cam_paths_t *region, const cam_summary_t *s, double *largest, double *narrowest)
{
    // Bisects the shrink distance: lo always leaves a piece, and hi starts at half the box's
    // larger side. After 18 halvings the gap is that half-side over 262144. Example: for a 10 × 4
    // mm rectangle hi starts at 5 and lo converges toward 2, so largest is about 4 mm.
    double lo = 0, hi = fmax(s->bbox.xmax - s->bbox.xmin, s->bbox.ymax - s->bbox.ymin) / 2;
    for (int i = 0; i < 18; i++) {
        double mid = (lo + hi) / 2;
        (su_shrunk(region, mid) > 0 ? lo : hi) = mid;
    }
    *largest = 2 * lo;
    *narrowest = 0;
    // When no tool wider than 0.02 mm fits, narrowest stays 0.
    if (lo <= 0.01) return;
    // Steps the shrink through 23 equal fractions of lo; the first step that raises the piece
    // count shows that the region split there.
    int prev = su_pieces(region);
    for (int j = 1; j <= 23; j++) {
        double f = j * lo / 24;
        int count = su_shrunk(region, f);
        // A failed offset leaves narrowest at 0, the value that means it never splits.
        if (count < 0) return;
        if (count > prev) {
            double a = (j - 1) * lo / 24, b = f;
            // Bisects between the last step that kept prev pieces and the first step that had
            // more, down to 0.005 mm.
            while (b - a > 0.005) {
                double mid = (a + b) / 2;
                (su_shrunk(region, mid) > prev ? b : a) = mid;
            }
            *narrowest = a + b;
            return;
        }
        prev = count;
    }
}

static bool su_symmetric(const cam_paths_t *region, const double m[6], double area)
{
    cam_paths_t mirror, x;
    char err[200];
    // Mirrors a copy of the region; if copying or transforming fails, the shape counts as not
    // symmetric.
    if (!cam_paths_copy(&mirror, region) || !cam_paths_transform(&mirror, m, 0.0005)) {
        cam_paths_free(&mirror);
        return false;
    }
    // Operation 3 of cam_region, applied to the region and its mirror; the area of whatever it
    // returns is the mismatch.
    bool ok = cam_region(region, 1, &mirror, 1, 3, &x, err, sizeof err);
    cam_paths_free(&mirror);
    if (!ok) return false;
    double off = 0;
    for (int i = 0; i < x.n; i++) off += fabs(cam_path_area(&x.p[i]));
    cam_paths_free(&x);
    // The shape counts as symmetric when the leftover area is below 0.2% of the shape's area.
    return off < 0.002 * area;
}

int cam_shape_summary(const cam_shape_t *shape, cam_summary_t *s, char *err, size_t errn)
{
    // Zeroing first means a shape with no closed outline reports zero regions, area and tool
    // sizes.
    memset(s, 0, sizeof *s);
    // Infinity means no arc turns that way; su_num turns it into null, and the text skips it.
    s->min_inner_radius_mm = s->min_outer_radius_mm = INFINITY;
    cam_paths_bbox(&shape->paths, &s->bbox);
    s->closed_outlines = cam_paths_count(&shape->paths, 1);
    s->open_paths = cam_paths_count(&shape->paths, 0);
    s->length_mm = cam_paths_length(&shape->paths);
    // Open paths alone have no region, so the summary stops with the box, counts and length and
    // still returns 1.
    if (!s->closed_outlines) return 1;
    cam_paths_t region;
    // Applies the fill rule to the closed paths; the loops that come back carry signed areas.
    if (!cam_region(&shape->paths, shape->fill, nullptr, 1, 0, &region, err, errn)) return 0;
    for (int i = 0; i < region.n; i++) {
        double a = cam_path_area(&region.p[i]);
        (a > 0 ? s->regions : s->islands)++;
        // Signed areas add up, so islands subtract from the pieces around them.
        s->area_mm2 += a;
        if (!su_loop(&region.p[i], s)) {
            cam_paths_free(&region);
            snprintf(err, errn, "out of memory");
            return 0;
        }
    }
    su_tools(&region, s, &s->largest_tool_mm, &s->narrowest_mm);
    const cam_box_t &b = s->bbox;
    // Reflections through the box centre. lr maps x to xmin + xmax − x (in a 0..10 box, 2 goes to
    // 8); tb does the same for y.
    const double lr[6] = {-1, 0, 0, 1, b.xmin + b.xmax, 0}, tb[6] = {1, 0, 0, -1, 0, b.ymin + b.ymax};
    s->left_right = su_symmetric(&region, lr, s->area_mm2);
    s->top_bottom = su_symmetric(&region, tb, s->area_mm2);
    cam_paths_free(&region);
    return 1;
}

// ---- JSON and text -----------------------------------------------------------------------------

// A number with its decimals, or null when it is not finite.
static void su_num(jb_buf *b, int decimals, double x)
{
    char t[48];
    // Non-finite values, such as a radius left at infinity, are written as JSON null.
    if (!std::isfinite(x)) snprintf(t, sizeof t, "null");
    else cam_fmt(t, sizeof t, decimals, x);
    jb_puts(b, t);
}

static void su_pair(jb_buf *b, const char *key, int decimals, double x, double y)
{
    jb_putf(b, ",\"%s\":[", key);
    su_num(b, decimals, x);
    jb_puts(b, ",");
    su_num(b, decimals, y);
    jb_puts(b, "]");
}

// 0 when there are sharp corners of that kind, else the smallest radius (null when none).
static void su_radius(jb_buf *b, const char *key, int sharp, double r)
{
    jb_putf(b, ",\"%s\":", key);
    // With any sharp corner of that kind the radius is written as 0, because no arc rounds every
    // corner.
    su_num(b, 3, sharp ? 0 : r);
}

void cam_summary_json(jb_buf *b, const cam_summary_t *s)
{
    // Only bbox has no leading comma; every later member writes its own comma first.
    const cam_box_t &x = s->bbox;
    jb_puts(b, "\"bbox\":[");
    su_num(b, 3, x.xmin), jb_puts(b, ","), su_num(b, 3, x.ymin), jb_puts(b, ",");
    su_num(b, 3, x.xmax), jb_puts(b, ","), su_num(b, 3, x.ymax), jb_puts(b, "]");
    su_pair(b, "size_mm", 3, x.xmax - x.xmin, x.ymax - x.ymin);
    jb_putf(b, ",\"closed_outlines\":%d,\"open_paths\":%d", s->closed_outlines, s->open_paths);
    // Region facts are written only with closed outlines, because otherwise cam_shape_summary
    // leaves them at zero.
    if (s->closed_outlines) {
        jb_putf(b, ",\"regions\":%d,\"islands\":%d,\"area_mm2\":", s->regions, s->islands);
        su_num(b, 2, s->area_mm2);
        jb_putf(b, ",\"sharp_inner_corners\":%d", s->sharp_inner_corners);
        if (s->sharp_inner_corners)
            su_pair(b, "sharpest_inner_corner", 3, s->sharpest_inner_corner[0], s->sharpest_inner_corner[1]);
        su_radius(b, "min_inner_radius_mm", s->sharp_inner_corners, s->min_inner_radius_mm);
        jb_putf(b, ",\"sharp_outer_corners\":%d", s->sharp_outer_corners);
        su_radius(b, "min_outer_radius_mm", s->sharp_outer_corners, s->min_outer_radius_mm);
        jb_puts(b, ",\"largest_tool_mm\":");
        su_num(b, 2, s->largest_tool_mm);
        jb_puts(b, ",\"narrowest_mm\":");
        // A narrowest of 0 means the region never splits, and it is written as null.
        su_num(b, 2, s->narrowest_mm > 0 ? s->narrowest_mm : NAN);
        jb_putf(b, ",\"symmetric\":{\"left_right\":%s,\"top_bottom\":%s}", s->left_right ? "true" : "false",
                s->top_bottom ? "true" : "false");
    }
    jb_puts(b, ",\"length_mm\":");
    su_num(b, 2, s->length_mm);
}

// The text buffer, its capacity, and the characters written so far.
struct su_text_t {
    char *text;
    size_t size, len;
};

// Adds a piece while the text so far is shorter than the buffer.
static void su_add(su_text_t *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void su_add(su_text_t *t, const char *fmt, ...)
{
    // Stops once the buffer is full, that is, once len has reached size − 1.
    if (t->len + 1 >= t->size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->text + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it would have needed, so len is clamped to size − 1. Example:
    // with size 10 and len 5, an 8-character piece writes 4 characters, len becomes 9, and every
    // later piece is dropped.
    if (n > 0) t->len = t->len + (size_t)n < t->size - 1 ? t->len + (size_t)n : t->size - 1;
}

// Each temporary keeps its formatted number in its own array until the end of the full expression,
// so several of them can be arguments to one su_add.
struct su_n {
    char s[48];
    su_n(int decimals, double x) { cam_fmt(s, sizeof s, decimals, x); }
};

// The plural suffix for a count.
static const char *su_s(int n) { return n == 1 ? "" : "s"; }

void cam_summary_text(const cam_summary_t *s, char *text, size_t size)
{
    // A zero size leaves text untouched.
    if (!size) return;
    text[0] = 0;
    su_text_t t = {text, size, 0};
    const cam_box_t &b = s->bbox;
    if (s->closed_outlines) {
        su_add(&t, "%d closed outline%s", s->closed_outlines, su_s(s->closed_outlines));
        if (s->open_paths) su_add(&t, ", ");
    }
    if (s->open_paths) su_add(&t, "%d open path%s (lines to follow)", s->open_paths, su_s(s->open_paths));
    // The piece count appears only when there is more than one piece, or one piece with an island.
    if (s->regions >= 2 || (s->regions == 1 && s->islands >= 1))
        su_add(&t, " - %d piece%s with %d island%s", s->regions, su_s(s->regions), s->islands, su_s(s->islands));
    // The "; " separator is written only when something comes before it.
    su_add(&t, "%s%s x %s mm (X%s..%s Y%s..%s)", t.len ? "; " : "", su_n(2, b.xmax - b.xmin).s, su_n(2, b.ymax - b.ymin).s,
           su_n(2, b.xmin).s, su_n(2, b.xmax).s, su_n(2, b.ymin).s, su_n(2, b.ymax).s);
    // A shape made only of open paths ends with its total length.
    if (!s->closed_outlines) {
        su_add(&t, "; %s mm of lines", su_n(1, s->length_mm).s);
        return;
    }
    su_add(&t, "; area %s mm2", su_n(1, s->area_mm2).s);
    if (s->left_right || s->top_bottom)
        su_add(&t, "; %s symmetric",
               s->left_right && s->top_bottom ? "left-right and top-bottom" : s->left_right ? "left-right" : "top-bottom");
    if (s->sharp_inner_corners)
        su_add(&t, "; %d sharp inner corner%s (the sharpest at X%s Y%s): a pocket leaves its tool's radius there",
               s->sharp_inner_corners, su_s(s->sharp_inner_corners), su_n(2, s->sharpest_inner_corner[0]).s,
               su_n(2, s->sharpest_inner_corner[1]).s);
    else if (std::isfinite(s->min_inner_radius_mm))
        su_add(&t, "; inner corners round to R%s (a pocket's tool up to %s mm follows them)",
               su_n(2, s->min_inner_radius_mm).s, su_n(2, 2 * s->min_inner_radius_mm).s);
    su_add(&t, "; tools up to %s mm fit", su_n(2, s->largest_tool_mm).s);
    if (s->narrowest_mm > 0)
        su_add(&t, "; it narrows to %s mm (a larger tool cuts it as separate parts)", su_n(2, s->narrowest_mm).s);
}

// ---- the picture -------------------------------------------------------------------------------

struct su_view_t {
    // k is pixels per millimetre; left and top are the pixel offsets where the box corner (xmin,
    // ymax) is drawn.
    img_t *im;
    double k, left, top, xmin, ymax;
};

static img_pt su_map(const su_view_t *v, double x, double y)
{
    // Flips y, so that larger values in millimetres are drawn higher in the picture.
    return {(x - v->xmin) * v->k + v->left, (v->ymax - y) * v->k + v->top};
}

// The path flattened onto the page; null when memory runs out.
static img_pt *su_points(const su_view_t *v, const cam_path_t *p, int *count)
{
    // Flattens arcs to within 0.4 pixel, expressed in millimetres.
    double(*pts)[2] = cam_path_points(p, count, 0.4 / v->k);
    // No points, or a failed flatten, gives null, and the callers then draw nothing for the path.
    img_pt *out = pts && *count ? (img_pt *)malloc(sizeof(img_pt) * (size_t)*count) : nullptr;
    for (int i = 0; out && i < *count; i++) out[i] = su_map(v, pts[i][0], pts[i][1]);
    free(pts);
    return out;
}

static void su_stroke(const su_view_t *v, const cam_path_t *p, int32_t colour, bool closed)
{
    int n = 0;
    img_pt *pts = su_points(v, p, &n);
    for (int i = 0; pts && i + 1 < n; i++) img_line(v->im, colour, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, 1.6);
    if (pts && closed && n > 1) img_line(v->im, colour, pts[n - 1].x, pts[n - 1].y, pts[0].x, pts[0].y, 1.6);
    free(pts);
}

static int su_depth(const cam_paths_t *set, int i)
{
    int d = 0;
    // Follows each loop's tag as the index of another loop, counting steps up to 8; a tag out of
    // range ends the chain.
    for (int t = set->p[i].tag; t >= 0 && t < set->n && d < 8; t = set->p[t].tag) d++;
    return d;
}

static void su_fill(const su_view_t *v, const cam_shape_t *shape)
{
    cam_paths_t region;
    char err[200];
    if (!cam_region(&shape->paths, shape->fill, nullptr, 1, 0, &region, err, sizeof err)) return;
    // Paints depth by depth, so a loop is painted after every loop around it: even depths are blue
    // and odd depths white. All outlines are then drawn on top.
    for (int depth = 0; depth < 8; depth++)
        for (int i = 0; i < region.n; i++) {
            if (su_depth(&region, i) != depth) continue;
            int n = 0;
            img_pt *pts = su_points(v, &region.p[i], &n);
            if (pts) img_polygon(v->im, pts, n, depth % 2 ? 0xFFFFFF : 0xCFE2F3, 1);
            free(pts);
        }
    for (int i = 0; i < region.n; i++) su_stroke(v, &region.p[i], 0x1F4E79, true);
    cam_paths_free(&region);
}

int cam_shape_png(const cam_shape_t *shape, const cam_summary_t *s, int width, const char *title, uint8_t **png,
                  size_t *len)
{
    *png = nullptr, *len = 0;
    const cam_box_t &b = s->bbox;
    // The 0.001 mm floor keeps the scale finite for a point or a straight line; a non-finite box,
    // or a width below 49, gives no picture.
    double bw = fmax(b.xmax - b.xmin, 0.001), bh = fmax(b.ymax - b.ymin, 0.001);
    if (!std::isfinite(bw) || !std::isfinite(bh) || width < 49) return 0;
    bool titled = title && *title;
    // Leaves 48 pixels of margin across and scales the larger side to fit. Example: width 200 with
    // a 100 × 50 box gives k 1.52, dw 152 and dh 76, so the image is 200 × (band + 122).
    double k = (width - 48) / fmax(bw, bh);
    int dw = (int)ceil(bw * k), dh = (int)ceil(bh * k), top = titled ? 34 : 20, band = titled ? 22 : 8;
    // The image is at least 160 pixels wide; a narrower drawing is centred by (112 − dw) / 2 + 24
    // on the next line.
    int w = dw + 48 > 160 ? dw + 48 : 160, h = band + dh + 46;
    img_t *im = img_new(w, h, 0xFFFFFF);
    if (!im) return 0;
    su_view_t v = {im, k, dw + 48 < 160 ? (112 - dw) / 2.0 + 24 : 24, (double)top, b.xmin, b.ymax};
    if (s->closed_outlines) su_fill(&v, shape);
    for (int i = 0; i < shape->paths.n; i++)
        if (!shape->paths.p[i].closed) su_stroke(&v, &shape->paths.p[i], 0xA0302A, false);
    // Rings the recorded sharp inner corner in red.
    if (s->sharp_inner_corners) {
        img_pt c = su_map(&v, s->sharpest_inner_corner[0], s->sharpest_inner_corner[1]);
        img_disc(im, IMG_NONE, 0xD0342C, c.x, c.y, 5, 1.6);
    }
    img_pt o = su_map(&v, 0, 0);
    // The origin cross is drawn only where it falls inside the image across and within the drawing
    // band down.
    if (o.x >= 4 && o.x <= w - 4 && o.y >= band && o.y <= band + dh + 24) {
        img_line(im, 0x606060, o.x - 6, o.y, o.x + 6, o.y, 1.2);
        img_line(im, 0x606060, o.x, o.y - 6, o.x, o.y + 6, 1.2);
        img_text(im, 1, 0x606060, 0, "0,0", o.x + 4, o.y + 3);
    }
    char size[120];
    snprintf(size, sizeof size, "%s x %s mm", su_n(2, b.xmax - b.xmin).s, su_n(2, b.ymax - b.ymin).s);
    img_text(im, 1, 0x303030, 1, size, w / 2.0, band + dh + 30);
    if (titled) img_text(im, 2, 0x303030, 1, title, w / 2.0, 6);
    int ok = img_png(im, png, len);
    img_free(im);
    // On a failed encode the outputs are reset to null and 0.
    if (!ok) *png = nullptr, *len = 0;
    return ok;
}
