// The twin's workpiece and controller as the tools judge them: tops at points, the cut against
// the shapes meant, the cut in words, a finer grid where the probe will touch the fits, and the
// interpreter and planner with the program's own line texts beside the line numbers.
#include "ai/ai_checks.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam/fits.h"
#include "foundation/plat.h"

#include "ai/ai_helpers.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/json.h"

namespace {

// Copies the answer's member as it stands, or null when the member is absent, so the key is always
// present.
void checks_member(jb_buf *b, json_node *a, const char *key)
{
    json_node *v = json_get(a, key);
    if (v) jb_json(b, v);
    else jb_puts(b, "null");
}

// Tolerance in mm for both a gouge and material left standing.
const double CHECKS_TOL = 0.02;

// The largest of one kind of fault and where it was.
struct checks_worst {
    // count is how many points showed this fault. most, x and y come from the worst of them.
    int count;
    double most, x, y;
    void add(double v, const ai_shape_pt &p)
    {
        // The first point always sets the worst; after that only a larger value replaces it.
        if (count++ == 0 || v > most) most = v, x = p.x, y = p.y;
    }
};

// The worst value is rounded to 4 decimals and capped, and the place is written only when the
// fault was found at all.
void checks_put_worst(jb_buf *b, const char *count_key, const char *max_key, const char *at_key,
                      const checks_worst &w, double cap)
{
    jb_putf(b, ",\"%s\":%d,\"%s\":", count_key, w.count, max_key);
    jb_num(b, w.count ? round(fmin(w.most, cap) * 10000) / 10000 : 0);
    if (w.count) jb_putf(b, ",\"%s\":[%.3f,%.3f]", at_key, w.x, w.y);
}

// Appends to a sentence while the buffer holds it whole.
void checks_append(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The 200-byte part is either appended whole with its terminator or dropped, so the sentence never
// ends halfway through a part.
void checks_append(char *out, size_t size, const char *fmt, ...)
{
    char part[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(part, sizeof part, fmt, ap);
    va_end(ap);
    size_t n = strlen(out);
    if (n + strlen(part) < size) memcpy(out + n, part, strlen(part) + 1);
}

}   // namespace

// Each point is sent as a path of one point with radius 0, so the twin answers the workpiece's top
// right under it.
void probe_tops_request(jb_buf *b, const ai_shape_pt *pts, int count)
{
    jb_puts(b, "{\"cmd\":\"clearance\",\"radius\":0,\"paths\":[");
    for (int i = 0; i < count; i++) jb_putf(b, "%s[[%.4f,%.4f]]", i ? "," : "", pts[i].x, pts[i].y);
    jb_puts(b, "]}");
}

bool probe_tops_read(const json_node *answer, int count, double *tops)
{
    // The answer counts only with exactly one top per point; a negative count is treated as 0.
    // Entries that are not numbers become NaN.
    json_node *list = answer ? json_get(const_cast<json_node *>(answer), "tops") : nullptr;
    if (!list || list->kind != JSON_ARRAY || list->count != (size_t)(count > 0 ? count : 0)) return false;
    for (int i = 0; i < count; i++) {
        json_node *v = json_at(list, (size_t)i);
        tops[i] = v && v->kind == JSON_NUMBER ? v->number : NAN;
    }
    return true;
}

bool probe_tops(ai_call *c, const ai_shape_pt *pts, int count, double *tops)
{
    jb_buf b = {};
    probe_tops_request(&b, pts, count);
    json_node *a = rqj(c, &b, 120);
    bool ok = probe_tops_read(a, count, tops);
    json_free(a);
    return ok;
}

bool cut_check(const ai_shape_pt *pts, int count, const double *before, const double *after, jb_buf *b, char *msg,
               double cell)
{
    // Without a grid size, 0.02 mm is assumed.
    double cell_mm = cell > 0 ? cell : 0.02;
    int inside = 0, outside = 0;
    checks_worst gouge = {}, left = {};
    for (int i = 0; i < count; i++) {
        const ai_shape_pt &p = pts[i];
        // With a 0.02 mm grid, points closer than 0.05 mm to a wall are skipped.
        if (p.wall < 2.5 * cell_mm) continue;   // the grid cannot tell a wall from a cut this close
        double B = before[i], A = after[i], D = p.depth;
        // Points meant to stay untouched are judged only where a top existed before. A missing top
        // after the program counts as cut through, at B + 1000; B=0 and A=-0.05 gives a 0.05 mm
        // gouge.
        if (p.kind == 'o') {
            if (!std::isfinite(B)) continue;
            outside++;
            double cut = std::isfinite(A) ? B - A : B + 1000;
            if (cut > CHECKS_TOL) gouge.add(cut, p);
            continue;
        }
        if (p.kind != 'i' && p.kind != 's' && p.kind != 'v') continue;
        // Skips points already at or below the depth before the program, within the tolerance:
        // with D=1, B=-0.99 is skipped because it is not above -0.98.
        if (!std::isfinite(B) || B <= CHECKS_TOL - D) continue;   // nothing to cut there
        inside++;
        if (p.kind == 'i') {
            // A point meant to reach the depth is only checked for material left; A=-0.95 with D=1
            // leaves 0.05 mm.
            if (std::isfinite(A) && A + D > CHECKS_TOL) left.add(A + D, p);
        } else if (!std::isfinite(A)) {
            // A side point that lost its top entirely counts as a 1000 mm gouge. When the value is
            // reported it is capped at 999.
            gouge.add(1000, p);
        } else {
            // Allows for the grid's quantisation along the side's slope. With a 0.02 mm cell and
            // slope 1 this is 0.018 mm; the leave is forgiven only on the high side.
            double allow = (0.75 * cell_mm + 0.003) * p.slope;
            // With D=1 and no leave, A=-1.05 is 0.032 mm too deep after the allowance, which is a
            // gouge.
            if (A + D - allow - p.leave > CHECKS_TOL) left.add(A + D - allow - p.leave, p);
            if (-A - D - allow > CHECKS_TOL) gouge.add(-A - D - allow, p);
        }
    }
    jb_putf(b, ",\"probes_inside\":%d,\"probes_outside\":%d,\"tolerance_mm\":", inside, outside);
    jb_num(b, CHECKS_TOL);
    checks_put_worst(b, "gouges", "gouge_max_mm", "gouge_at", gouge, 999);
    checks_put_worst(b, "left_standing", "left_max_mm", "left_at", left, INFINITY);
    jb_puts(b, ",\"meaning\":\"the workpiece after the program at points the shapes give: inside a pocket (and along "
               "a contour) where the tool reaches it should be cut down to the depth; a V-carving's sides as deep as "
               "each point's distance to the outline says, no deeper; just outside (and inside a contoured part) "
               "untouched. gouges: points cut into more than the tolerance; left_standing: points not down to the "
               "depth (program mm)\"");
    // msg always holds 600 bytes. If no point was compared, the sentence says so instead of
    // reporting a clean result.
    if (inside + outside == 0) {
        snprintf(msg, 600, "the shapes' cuts were not compared (no points far enough from the walls on this grid)");
    } else {
        snprintf(msg, 600, "the twin shows %s and %s (%d points inside, %d outside, tolerance %.2f mm)",
                 gouge.count ? "a GOUGE" : "no gouge",
                 left.count ? "material LEFT where the tool reaches" : "the floor at its depth wherever the tool reaches",
                 inside, outside, CHECKS_TOL);
    }
    if (gouge.count) checks_append(msg, 600, "; cut %.3f mm into the part at X%.2f Y%.2f", gouge.most, gouge.x, gouge.y);
    if (left.count) checks_append(msg, 600, "; %.3f mm left at X%.2f Y%.2f", left.most, left.x, left.y);
    // True when either fault was found at any point.
    return gouge.count || left.count;
}

void shape_words(const json_node *cut_shape, char *out, double tool_d)
{
    out[0] = 0;
    json_node *pieces = cut_shape ? json_get(const_cast<json_node *>(cut_shape), "pieces") : nullptr;
    // Only the first piece is described; the other pieces are counted at the end.
    json_node *p = pieces && pieces->kind == JSON_ARRAY ? json_at(pieces, 0) : nullptr;
    if (!p) return;
    // Falls back to the widest width when there is no typical width. The floor of 0.001 keeps the
    // length division below finite.
    double w = fmax(jnum(p, "typical_width_mm", jnum(p, "widest_mm", 0)), 0.001);
    char width[80];
    // A width within 15 % of the tool counts as one tool wide: a 3 mm tool and 3.3 mm width. Other
    // widths are rounded to 0.5 mm, so 4.3 becomes 4.5.
    if (tool_d > 0 && fabs(w - tool_d) <= 0.15 * tool_d) snprintf(width, sizeof width, "one tool wide (%g mm)", tool_d);
    else snprintf(width, sizeof width, "about %g mm wide", round(w * 2) / 2);
    // Length is estimated as area over width: 120 mm2 at 4 mm wide is 30 mm long.
    double area = jnum(p, "area_mm2", 0), deepest = jnum(p, "deepest_mm", 0), length = area / w;
    json_node *islands = json_get(p, "islands_mm2");
    bool island = islands && islands->kind == JSON_ARRAY && islands->count > 0;
    bool open = jflag(p, "open_side");
    const size_t size = 400;
    // A piece more than three times as long as it is wide is called a groove; otherwise it is an
    // open or closed hollow.
    if (length > 3 * w) {
        if (island)
            snprintf(out, size, "a closed groove %s and %.2f mm deep, round an uncut island of about %.0f mm2", width,
                     deepest, json_num(json_at(islands, 0), 0));
        else
            snprintf(out, size, "%s groove %s, %.0f mm long and %.2f mm deep%s", open ? "an open" : "a", width, length,
                     deepest, open ? " (it reaches the blank's side)" : "");
    } else if (open) {
        // An open, short cut is given as the share of the top area that was cut. The 1e-9 floor
        // keeps an empty top from dividing by zero.
        snprintf(out, size, "%.0f %% of the top cut, %.2f mm deep at most, open at the blank's side (it would not hold water)",
                 100 * jnum(cut_shape, "cut_mm2", 0) / fmax(jnum(cut_shape, "top_mm2", 0), 1e-9), deepest);
    } else {
        // The size of a hollow is its box's span plus one cell. Its volume in mm3 over 1000 gives
        // millilitres.
        double cell = jnum(cut_shape, "cell_mm", 0);
        snprintf(out, size, "a hollow about %.0f x %.0f mm, %.2f mm deep at most, %.0f mm2 - it holds about %.1f mL of water%s",
                 jnum(p, "box.2", 0) - jnum(p, "box.0", 0) + cell, jnum(p, "box.3", 0) - jnum(p, "box.1", 0) + cell,
                 deepest, area, jnum(p, "volume_mm3", 0) / 1000, island ? " (round an uncut island)" : "");
    }
    // The other pieces of the list plus those the twin counted but did not list.
    int more = (int)pieces->count - 1 + (int)jnum(cut_shape, "more", 0);
    // checks_append drops the part whole if it does not fit.
    if (more > 0 && strlen(out) < size) checks_append(out, size, "; %d smaller piece(s) cut elsewhere", more);
}

void put_inspect(ai_call *c, jb_buf *b, const src *lines, bool detailed)
{
    json_node *a = rq(c, "{\"cmd\":\"inspect\"}", 60);
    if (!a) {
        jb_puts(b, "null");
        return;
    }
    // The line being executed. Its program text, like the queued blocks' text below, is written
    // from the program's own lines.
    int32_t line = (int32_t)jnum(a, "line", 0);
    jb_putf(b, "{\"t\":%.6f,\"state\":", jnum(a, "t", 0));
    jb_str(b, jstr(a, "state", ""));
    jb_putf(b, ",\"line\":%d,\"line_text\":", line);
    src_put(b, lines, line);
    // These members are always written, with null for any that the answer lacks.
    for (const char *key : {"modal", "position", "speed"}) {
        jb_putf(b, ",\"%s\":", key);
        checks_member(b, a, key);
    }
    // The cut is written only when the twin gives it.
    if (json_get(a, "cut")) {
        jb_puts(b, ",\"cut\":");
        checks_member(b, a, "cut");
    }
    if (detailed) {
        jb_puts(b, ",\"offsets\":");
        checks_member(b, a, "offsets");
    }
    jb_puts(b, ",\"planner\":{\"blocks\":");
    jb_num(b, jnum(a, "planner.blocks", 0));
    jb_puts(b, ",\"size\":");
    jb_num(b, jnum(a, "planner.size", 0));
    jb_puts(b, ",\"lines_waiting_in_input\":");
    jb_num(b, jnum(a, "planner.rx_lines", 0));
    jb_puts(b, ",\"queue\":[");
    json_node *queue = json_path(a, "planner.queue");
    // The queue is cut to 6 blocks, or to 16 when detailed.
    size_t most = detailed ? 16 : 6;
    for (size_t i = 0; queue && queue->kind == JSON_ARRAY && i < queue->count && i < most; i++) {
        json_node *q = json_at(queue, i);
        int32_t at = (int32_t)jnum(q, "line", 0);
        jb_putf(b, "%s{\"line\":%d,\"text\":", i ? "," : "", at);
        src_put(b, lines, at);
        jb_putf(b, ",\"mm\":%.4f,\"f_prog\":%.1f,\"entry_speed\":%.1f}", jnum(q, "mm", 0), jnum(q, "f_prog", 0),
                jnum(q, "entry", 0));
    }
    jb_puts(b, "]},\"pause\":");
    checks_member(b, a, "pause");
    jb_puts(b, "}");
    json_free(a);
}


// ---- the fits' regions -------------------------------------------------------------------------

namespace {

// The regions asked so far: the request and the answer's list side by side.
struct checks_regions {
    // request is sent to the twin and listed is reported back. Both are built in the same order
    // with the same separators, and asked counts the regions in both.
    jb_buf request, listed;
    int asked;
    double res_min, res_max;
};

void checks_region(checks_regions *r, const char *id, double x, double y, double res)
{
    const char *sep = r->asked++ ? "," : "";
    // Each region is a 1.5 mm square centred on the touch point.
    double a[4] = {x - 0.75, y - 0.75, x + 0.75, y + 0.75};
    jb_putf(&r->request, "%s{\"id\":", sep);
    jb_str(&r->request, id);
    jb_putf(&r->request, ",\"area\":[%.4f,%.4f,%.4f,%.4f],\"res\":%.6f}", a[0], a[1], a[2], a[3], res);
    jb_putf(&r->listed, "%s{\"id\":", sep);
    jb_str(&r->listed, id);
    jb_putf(&r->listed, ",\"area_mm\":[%.4f,%.4f,%.4f,%.4f],\"res_mm\":%.6f}", a[0], a[1], a[2], a[3], res);
    // The first region sets both ends of the resolution range.
    r->res_min = r->asked == 1 ? res : fmin(r->res_min, res);
    r->res_max = r->asked == 1 ? res : fmax(r->res_max, res);
}

// The eight touches round each centre of a diameter, the skipped region left out.
void checks_diameter(checks_regions *r, const char *name, int feature, json_node *f, double radius, double res,
                     int skip)
{
    const char *op = jstr(f, "op", "");
    json_node *points = json_get(f, "points");
    // Bores and reams with a points list get a ring of touches round each point; other features
    // use their own cx and cy.
    bool listed = (!strcmp(op, "bore") || !strcmp(op, "ream")) && points && points->kind == JSON_ARRAY;
    size_t centres = listed ? points->count : 1;
    // Eight unit directions: the four axes and the four diagonals.
    const double h = sqrt(0.5);
    const double dirs[8][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {h, h}, {-h, h}, {-h, -h}, {h, -h}};
    for (size_t k = 0; k < centres; k++) {
        json_node *at = listed ? json_at(points, k) : nullptr;
        double cx = listed ? json_num(json_at(at, 0), NAN) : jnum(f, "cx", NAN);
        double cy = listed ? json_num(json_at(at, 1), NAN) : jnum(f, "cy", NAN);
        // A centre without finite coordinates is skipped.
        if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
        for (int d = 0; d < 8; d++) {
            // skip is a 1-based direction number, and 0 skips none.
            if (d + 1 == skip) continue;
            char id[64];
            // The name is truncated to 20 characters, and the feature is numbered from 1. The
            // centre's number is added only when there are several: "part:f3.2.5" is feature 3,
            // centre 2, direction 5.
            if (listed && centres > 1) snprintf(id, sizeof id, "%.20s:f%d.%zu.%d", name, feature, k + 1, d + 1);
            else snprintf(id, sizeof id, "%.20s:f%d.%d", name, feature, d + 1);
            // The region sits on the circle of the fit's middle size, in direction d.
            checks_region(r, id, cx + radius * dirs[d][0], cy + radius * dirs[d][1], res);
        }
    }
}

// Both sides of a width, across it at its middle.
void checks_width(checks_regions *r, const char *name, int feature, json_node *f, char kind, double radius, double res)
{
    double x0 = jnum(f, "x0", NAN), y0 = jnum(f, "y0", NAN), x1 = jnum(f, "x1", NAN), y1 = jnum(f, "y1", NAN);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    // 'y' widths are touched along Y, 'x' widths along X, and 'w' widths across the segment.
    double mx = (x0 + x1) / 2, my = (y0 + y1) / 2, nx = 0, ny = radius;
    if (kind == 'x') nx = radius, ny = 0;
    double len = hypot(x1 - x0, y1 - y0);
    // For a segment from (0,0) to (10,0) with radius 5, the normal is (0,5), so the touches are at
    // (5,5) and (5,-5). A zero-length 'w' segment falls back to the Y direction.
    if (kind == 'w' && len > 0) nx = -(y1 - y0) / len * radius, ny = (x1 - x0) / len * radius;
    for (int side = 1; side <= 2; side++) {
        char id[64];
        snprintf(id, sizeof id, "%.20s:f%d.%c%d", name, feature, kind, side);
        double s = side == 1 ? 1 : -1;
        checks_region(r, id, mx + s * nx, my + s * ny, res);
    }
}

void checks_collect(checks_regions *r, const char *name, json_node *features)
{
    char env[32];
    // FITS_SKIP names one direction of every diameter to leave out; when it is unset, none is left
    // out.
    int skip = plat_env("FITS_SKIP", env, sizeof env) ? atoi(env) : 0;
    for (size_t i = 0; i < features->count; i++) {
        json_node *f = json_at(features, i);
        fits_t fits[2] = {};
        char axes[2] = {0, 0}, why[300];
        int n = fits_sizes(f, fits, axes, why, sizeof why);
        // Features without a fit, and features with a nonzero offset, get no regions.
        if (n < 1 || jnum(f, "offset", 0) != 0) continue;
        for (int k = 0; k < n && k < 2; k++) {
            // The middle of the tolerance band: a 10 mm fit from +0 to +0.015 gives 10.0075 mm, so
            // the touches sit at a radius of 5.00375 mm.
            double s = fits[k].nominal + (fits[k].lower + fits[k].upper) / 2;
            // The cell is a fifth of the band, clamped to 0.001 .. 0.01 mm; the same fit gives
            // 0.003 mm.
            double res = fmin(fmax((fits[k].upper - fits[k].lower) / 5, 0.001), 0.01);
            if (axes[k] == 'd') checks_diameter(r, name, (int)i + 1, f, s / 2, res, skip);
            else if (axes[k] == 'x' || axes[k] == 'y' || axes[k] == 'w') checks_width(r, name, (int)i + 1, f, axes[k], s / 2, res);
        }
    }
}

}   // namespace

void fit_detail_none(ai_call *c, jb_buf *b, const char *text)
{
    // The text is kept on the call even without a builder; with one, an empty regions object
    // carries it as well.
    snprintf(c->fit, sizeof c->fit, "%s", text);
    if (!b) return;
    jb_puts(b, "{\"asked\":0,\"opened\":0,\"regions\":[],\"refused\":[],\"text\":");
    jb_str(b, c->fit);
    jb_puts(b, "}");
}

void fit_regions_job(ai_call *c, const char *program, json_node *job, jb_buf *b)
{
    // The fit text is cleared first, so every path below sets it anew.
    c->fit[0] = 0;
    const char *name = program ? program : "";
    json_node *features = json_get(job, "features");
    if (!job) return fit_detail_none(c, b, "no CAM job kept with the program: nothing to refine");
    // Jobs of several setups get no regions.
    if (json_get(job, "setups"))
        return fit_detail_none(c, b, "a job of several setups: its fits are not refined yet - not judged in the twin");
    if (!features || features->kind != JSON_ARRAY)
        return fit_detail_none(c, b, "the program's job has no features: nothing to refine");
    checks_regions r = {};
    checks_collect(&r, name, features);
    // Both builders are freed here because nothing is sent on this path.
    if (!r.asked) {
        jb_free(&r.request);
        jb_free(&r.listed);
        return fit_detail_none(c, b, "no fits in the program's job: nothing to refine");
    }
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"refine\",\"regions\":[");
    jb_puts(&q, r.request.text);
    jb_puts(&q, "]}");
    json_node *a = rqj(c, &q, 60);
    json_node *refused = json_get(a, "refused");
    bool any_refused = refused && refused->kind == JSON_ARRAY && refused->count > 0;
    int opened = 0;
    if (a) {
        json_node *regions = json_get(a, "regions");
        // n_regions is preferred; otherwise the length of the answer's regions list is used.
        opened = (int)jnum(a, "n_regions", regions && regions->kind == JSON_ARRAY ? (double)regions->count : 0);
        char cells[80], extra[400] = "";
        // The grid is given as one value when all regions share it, and as a range otherwise.
        if (r.res_max - r.res_min <= 1e-9) snprintf(cells, sizeof cells, "%g mm", r.res_min);
        else snprintf(cells, sizeof cells, "%g .. %g mm", r.res_min, r.res_max);
        // Only the first refusal's reason is quoted in the text; the object carries the whole
        // list.
        if (any_refused)
            snprintf(extra, sizeof extra, "; refused, those fits not judged in the twin: %s",
                     jstr(json_at(refused, 0), "why", ""));
        snprintf(c->fit, sizeof c->fit,
                 "the twin's grid made finer where the probe will touch the fits - %d of %d regions, cells %s (the "
                 "twin's simulation resolution, not the machine's)%.300s",
                 opened, r.asked, cells, extra);
    } else {
        // When the twin gives no answer, the text says an inspection after this does not judge the
        // fits, and the twin's error is quoted.
        snprintf(c->fit, sizeof c->fit,
                 "the twin's grid could not be made finer where the probe will touch the fits (%.200s): an inspection "
                 "after it does not judge them in the twin",
                 c->twin_error);
    }
    if (b) {
        jb_putf(b, "{\"asked\":%d,\"opened\":%d,\"cell_mm\":[", r.asked, opened);
        jb_num(b, r.res_min);
        jb_puts(b, ",");
        jb_num(b, r.res_max);
        jb_puts(b, "],\"regions\":[");
        jb_puts(b, r.listed.text);
        jb_puts(b, "],\"refused\":");
        if (any_refused) jb_json(b, refused);
        else jb_puts(b, "[]");
        jb_puts(b, ",\"text\":");
        jb_str(b, c->fit);
        jb_puts(b, "}");
    }
    json_free(a);
    jb_free(&r.request);
    jb_free(&r.listed);
    // A short settle after refining the twin's grid.
    settle(c, 0.1);
}

void fit_regions(ai_call *c, const char *program, jb_buf *b)
{
    char err[300];
    // A missing program name loads by "". A job that cannot be loaded goes on as null, which the
    // job function turns into its "no CAM job" text.
    json_node *job = cam_job_load(program ? program : "", 0, nullptr, err, sizeof err);
    fit_regions_job(c, program, job, b);
    json_free(job);
}
