// The inspection planner: a CAM job's features become items, checks and probe cycles. Pockets and
// contours, holes, slots and faced areas are planned here; chamfers and V grooves in
// inspect_groove.cpp, form checks in inspect_form.cpp. Depths are referred to a touch on the top
// where no feature reaches.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/fits.h"
#include "cam/insp_text.h"
#include "inspect/inspect_int.h"

namespace inspect_pl {

using namespace inspect_in;

// An axis-aligned box given by its low (x0, y0) and high (x1, y1) corners.
struct box_t {
    double x0, y0, x1, y1;
};
// A point is on a feature when it lies inside the outer box and not strictly inside the inner one.
struct foot_t {
    box_t outer, inner;
};

// An inverted box with nothing inside it. As an inner box it takes nothing away; as a running
// bound, the first point replaces it.
const box_t no_box = {INFINITY, INFINITY, -INFINITY, -INFINITY};

const char class_msg[] =
    "tol.class: ISO 2768-1's class - f (fine, the default), m (medium), c (coarse) or v (very coarse) - and "
    "ISO 2768-2's after it as a drawing writes them, \"mK\": H, K or L (flatness, perpendicularity, "
    "circularity, straightness: more touches)";
const char stylus_why[] = "deeper than the probe's stylus reaches, its opening narrower than the probe's body: not measured";
const char pierced_why[] = "a deeper feature goes through its floor where the probe would touch it: not measured";
const char face_why[] = "the faced area is not on the blank, or too small to touch";

// Missing keys read as 0.
double num(json_node *f, const char *key) { return json_num(json_get(f, key), 0); }
const char *op_of(json_node *f) { return json_str(json_get(f, "op"), "?"); }
bool op_is(json_node *f, const char *op) { return !strcmp(op_of(f), op); }
bool has(json_node *f, const char *key) { return json_get(f, key) != nullptr; }

// Grows the box by m on every side; a negative m shrinks it.
box_t widen(box_t b, double m) { return {b.x0 - m, b.y0 - m, b.x1 + m, b.y1 + m}; }

// True when the blank has positive extent in both X and Y.
bool blank_set(const inspect_plan_t *plan) { return plan->blank[2] > plan->blank[0] && plan->blank[3] > plan->blank[1]; }

// The fitted diameter, 0 when it cannot be read.
double dia_of(json_node *f)
{
    double d = fits_d(f);
    return std::isfinite(d) ? d : 0;
}

// "width" as a number, or the size of a width written with its fit; 0 otherwise.
double width_of(json_node *f)
{
    // A string width is read as a size written with its fit, and gives the fit's nominal; a failed
    // parse gives 0.
    json_node *w = json_get(f, "width");
    if (w && w->kind == JSON_STRING) {
        fits_t fit;
        char msg[160];
        return fits_parse(w->text, &fit, msg, sizeof msg) ? fit.nominal : 0;
    }
    return json_num(w, 0);
}

size_t utf8_chars(const char *s)
{
    size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), i.e. one per character:
    // "é" is two bytes and counts as 1.
    for (; *s; s++)
        if (((unsigned char)*s & 0xC0) != 0x80) n++;
    return n;
}

// Tries, in order: two corners, widened by the offset, half any width, and m; a circle; a line of
// text; a list of holes; an engraving's or V-carving's shape. Failing all of these, it returns the
// whole blank.
box_t footprint(const inspect_plan_t *plan, json_node *f, double m)
{
    double off = num(f, "offset");
    if (has(f, "x0") && has(f, "x1")) {
        double x0 = num(f, "x0"), y0 = num(f, "y0"), x1 = num(f, "x1"), y1 = num(f, "y1");
        box_t b = {std::fmin(x0, x1), std::fmin(y0, y1), std::fmax(x0, x1), std::fmax(y0, y1)};
        return widen(b, off + width_of(f) / 2 + m);
    }
    if (!strcmp(json_str(json_get(f, "shape"), ""), "circle") || has(f, "cx")) {
        double cx = num(f, "cx"), cy = num(f, "cy"), h = dia_of(f) / 2 + off;
        return widen({cx - h, cy - h, cx + h, cy + h}, m);
    }
    json_node *text = json_get(f, "text");
    if (text && text->kind == JSON_STRING && has(f, "x") && has(f, "y")) {
        // Text is estimated at one height per character, from 0.3 of a height below the baseline y
        // to 1.3 above it. For example, "AB" 10 high, centred at x 50, runs from 40 to 60.
        double h = json_num(json_get(f, "height"), 10), n = (double)utf8_chars(text->text);
        const char *align = json_str(json_get(f, "align"), "left");
        double x = num(f, "x"), y = num(f, "y");
        if (!strcmp(align, "center")) x -= n * h / 2;
        else if (!strcmp(align, "right")) x -= n * h;
        return widen({x, y - 0.3 * h, x + n * h, y + 1.3 * h}, m);
    }
    json_node *pts = json_get(f, "points");
    if (pts && pts->kind == JSON_ARRAY) {
        // Non-finite points are skipped. With none left, the box stays inverted however much it is
        // widened, and covers nothing.
        box_t b = no_box;
        for (size_t i = 0; i < pts->count; i++) {
            json_node *p = pts->items[i];
            double x = json_num(json_at(p, 0), NAN), y = json_num(json_at(p, 1), NAN);
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            b = {std::fmin(b.x0, x), std::fmin(b.y0, y), std::fmax(b.x1, x), std::fmax(b.y1, y)};
        }
        // The holes' bound is widened by their radius.
        return widen(b, dia_of(f) / 2 + m);
    }
    if (op_is(f, "engrave") || op_is(f, "vcarve")) {
        double box[4];
        char err[200];
        if (gen_shape_box(f, box, err, sizeof err)) return widen({box[0], box[1], box[2], box[3]}, m);
    }
    return {plan->blank[0], plan->blank[1], plan->blank[2], plan->blank[3]};
}

foot_t foot_of(const inspect_plan_t *plan, json_node *f, double m)
{
    double W = num(f, "width");
    const char *shape = json_str(json_get(f, "shape"), "");
    // Only a rectangle or circle chamfer with a positive width makes a ring; any other feature
    // falls back to a solid footprint.
    if (op_is(f, "chamfer") && W > 0 && (!strcmp(shape, "rect") || !strcmp(shape, "circle"))) {
        // The chamfer runs round the outline: its ring is blocked, its middle free.
        double mw = m + W, off = num(f, "offset");
        if (!strcmp(shape, "rect")) {
            double x0 = num(f, "x0"), y0 = num(f, "y0"), x1 = num(f, "x1"), y1 = num(f, "y1");
            box_t b = {std::fmin(x0, x1), std::fmin(y0, y1), std::fmax(x0, x1), std::fmax(y0, y1)};
            // The inner box shrinks by W + m less the offset. When that exceeds half a side, the
            // box inverts and no middle is left free.
            return {widen(b, off + mw), widen(b, off - mw)};
        }
        double cx = num(f, "cx"), cy = num(f, "cy"), r = dia_of(f) / 2;
        // A round ring's free middle is the square inscribed in the circle of radius r + off − mw,
        // with a half-side of that radius over √2. A negative radius leaves the square inverted.
        double ho = r + off + mw, hi = (r + off - mw) / std::sqrt(2.0);
        return {{cx - ho, cy - ho, cx + ho, cy + ho}, {cx - hi, cy - hi, cx + hi, cy + hi}};
    }
    return {footprint(plan, f, m), no_box};
}

bool on_foot(const foot_t &f, double x, double y)
{
    // The outer box's edges count as on the feature; the inner test is strict, so the inner box's
    // edges count too.
    bool in = x >= f.outer.x0 && x <= f.outer.x1 && y >= f.outer.y0 && y <= f.outer.y1;
    bool hole = x > f.inner.x0 && x < f.inner.x1 && y > f.inner.y0 && y < f.inner.y1;
    return in && !hole;
}

double touch_depth(const inspect_plan_t *plan, double d)
{
    double r = plan->ball_d / 2;
    // H is the feature's depth, or the part's height when that is set and shallower.
    double H = plan->height > 0 && plan->height < d ? plan->height : d;
    // The touch depth is at most H − r − 0.3, at most half of H, and at most stylus − r − 1, and
    // never below 0.3. It is NaN when the first bound or the stylus bound is under 0.3. For
    // example, ball 2 and depth 6 give min(4.7, 3) = 3; depth 1.5 gives l 0.2, so NaN.
    double l = H - r - 0.3;
    if (!(l >= 0.3)) return NAN;
    double s = INFINITY;
    if (plan->stylus > 0) {
        s = plan->stylus - r - 1;
        if (!(s >= 0.3)) return NAN;
    }
    return std::fmax(std::fmin(std::fmin(l, H / 2), s), 0.3);
}

// The touch moved below the edge's chamfer when the wall has room for it.
double below_band(const inspect_plan_t *plan, double t, double band, double d)
{
    // A non-positive band or a non-finite t is returned unchanged.
    if (!(band > 0) || !std::isfinite(t)) return t;
    // b = band + 0.3. t is moved down to b only when t is shallower than b and b still ends r +
    // 0.3 above H. For example, band 2, t 1.5, H 10, r 1 gives 2.3.
    double b = band + 0.3, H = plan->height > 0 ? std::fmin(plan->height, d) : d;
    return t < b && b <= H - plan->ball_d / 2 - 0.3 ? b : t;
}

bool near(double a, double b, double within) { return std::fabs(a - b) <= within; }

// The depth of the deepest chamfer on a hole (d finite) or on the feature's outline (d NaN).
double chamfer_band(const inspect_plan_t *plan, json_node *features, json_node *feature, double x, double y, double d)
{
    // Each match contributes its chamfer depth, W/tan(A/2); the result is 0 when nothing matches.
    double band = 0;
    const char *shape = json_str(json_get(feature, "shape"), "");
    for (size_t i = 0; i < features->count; i++) {
        json_node *c = features->items[i];
        double W = knum(c, "width");
        if (c == feature || !op_is(c, "chamfer") || !(W > 0)) continue;
        const char *cs = json_str(json_get(c, "shape"), "");
        bool match;
        // A hole matches a circle chamfer centred within 0.01 of it with a diameter within 0.001.
        // An outline matches a chamfer of its own shape with the same keys within 1e-9.
        if (std::isfinite(d)) {
            match = !strcmp(cs, "circle") && std::fabs(knum(c, "cx") - x) < 0.01 && std::fabs(knum(c, "cy") - y) < 0.01 &&
                    near(knum(c, "d"), d, 0.001);
        } else if (!strcmp(cs, "rect") && !strcmp(shape, "rect")) {
            match = true;
            for (const char *k : {"x0", "y0", "x1", "y1"}) match = match && near(knum(c, k), knum(feature, k), 1e-9);
        } else if (!strcmp(cs, "circle") && !strcmp(shape, "circle")) {
            match = true;
            for (const char *k : {"cx", "cy", "d"}) match = match && near(knum(c, k), knum(feature, k), 1e-9);
        } else {
            match = false;
        }
        if (match) band = std::fmax(band, W / std::tan(tool_angle(plan, c) * M_PI / 360));
    }
    return band;
}

bool stylus_refuses(const inspect_plan_t *plan, double depth, double m)
{
    // Refused when the depth goes deeper than 1 short of the stylus, unless the body's diameter is
    // known and the opening is at least 2 wider than it.
    return plan->stylus > 0 && depth > plan->stylus - 1 && !(plan->body_d > 0 && m >= plan->body_d + 2);
}

bool goes_through(const char *op, json_node *f)
{
    // These ops cut below the surface under them; a contour does so only on its inside side, which
    // is the default.
    for (const char *o : {"drill", "bore", "ream", "thread", "pocket", "slot"})
        if (!strcmp(op, o)) return true;
    return !strcmp(op, "contour") && !strcmp(json_str(json_get(f, "side"), "inside"), "inside");
}

bool floor_pierced(const inspect_plan_t *plan, double x, double y, double gx, double gy, double depth)
{
    double pts[9][2];
    int n = 0;
    // With a grid, the samples are the 3×3 points spanning gx by gy about (x, y); otherwise the
    // point itself.
    if (gx > 0 && gy > 0) {
        for (int j = -1; j <= 1; j++)
            for (int i = -1; i <= 1; i++) pts[n][0] = x + i * gx / 2, pts[n][1] = y + j * gy / 2, n++;
    } else {
        pts[n][0] = x, pts[n][1] = y, n++;
    }
    json_node *features = plan->features;
    for (size_t i = 0; i < features->count; i++) {
        json_node *f = features->items[i];
        // Only other features reaching more than 0.05 deeper count; plan->current is the feature
        // being planned.
        if (f == plan->current || !goes_through(op_of(f), f) || !(num(f, "depth") > depth + 0.05)) continue;
        json_node *holes = json_get(f, "points");
        if (holes && holes->kind == JSON_ARRAY) {
            // A hole blocks within its radius plus 0.3; when no fitted diameter can be read, the
            // tool's diameter is used.
            double d = dia_of(f), R = 0.3 + (d > 0 ? d : tool_d(plan, f)) / 2;
            for (size_t h = 0; h < holes->count; h++) {
                double hx = json_num(json_at(holes->items[h], 0), NAN), hy = json_num(json_at(holes->items[h], 1), NAN);
                for (int k = 0; k < n; k++)
                    if (std::hypot(pts[k][0] - hx, pts[k][1] - hy) < R) return true;
            }
        } else if ((has(f, "x0") && has(f, "x1")) || has(f, "cx")) {
            // An outlined feature blocks strictly inside its footprint widened by 0.3.
            box_t b = footprint(plan, f, 0.3);
            for (int k = 0; k < n; k++)
                if (pts[k][0] > b.x0 && pts[k][0] < b.x1 && pts[k][1] > b.y0 && pts[k][1] < b.y1) return true;
        }
    }
    return false;
}

int floor_add(inspect_plan_t *plan, double x, double y, double depth, double m)
{
    // pending_why is cleared on every call, so a reason never outlives the touch it was set for.
    plan->pending_why = nullptr;
    // Refused without a reason when the opening m is under ball_d + 1, the depth is not positive,
    // or the stylus falls short; body_skip detects the stylus case itself.
    if (!(m >= plan->ball_d + 1) || !(depth > 0) || stylus_refuses(plan, depth, m)) return -1;
    if (floor_pierced(plan, x, y, 0, 0, depth)) {
        plan->pending_why = pierced_why;
        return -1;
    }
    // The floor is touched depth below the top, at the point shifted by the plan's origin.
    return cycle_add(plan, "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":%.6f", x + plan->origin[0],
                     y + plan->origin[1], plan->top_z - depth);
}

int floor_grid_add(inspect_plan_t *plan, double x, double y, double depth, double gx, double gy, double m)
{
    plan->pending_why = nullptr;
    // Both grid sides need at least 2. A pierced floor returns -1 without setting pending_why, so
    // the single touch that floor_checks tries next decides the reason.
    if (!(gx >= 2) || !(gy >= 2) || !(depth > 0) || stylus_refuses(plan, depth, m)) return -1;
    if (floor_pierced(plan, x, y, gx, gy, depth)) return -1;
    int c = cycle_add(plan, "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":%.6f,\"grid\":[3,3],\"size\":[%.6f,%.6f]",
                      x + plan->origin[0], y + plan->origin[1], plan->top_z - depth, gx, gy);
    // A 3×3 grid is 9 touches, 8 more than the single touch it replaces.
    if (c >= 0) plan->form_touches += 8;
    return c;
}

// A floor that could not be touched keeps its depth check with the reason, when there is one.
void body_skip(inspect_plan_t *plan, inspect_item_t *item, double depth, double m)
{
    // The stylus reason comes first; otherwise the reason left by the last floor_add, if any.
    const char *why = stylus_refuses(plan, depth, m) ? stylus_why : plan->pending_why;
    if (!why) return;
    inspect_check_t *c = check_add(plan, item, "depth", INSPECT_SRC_DEPTH, depth);
    if (c) c->why = why;
}

// A floor's depth check, with its grid and flatness when form checks are asked for.
void floor_checks(inspect_plan_t *plan, inspect_item_t *item, double x, double y, double depth, double gx, double gy,
                  double m, double flat_len)
{
    // Order matters: the grid is tried first, the single touch only when the grid fails, and
    // pending_why then comes from that floor_add.
    int fc = -1;
    if (plan->class2) {
        fc = floor_grid_add(plan, x, y, depth, gx, gy, m);
        if (fc >= 0) form_add(plan, item, "flatness", INSPECT_STRAIGHT, flat_len);
    }
    if (fc < 0) fc = floor_add(plan, x, y, depth, m);
    item->floor_cycle = fc;
    if (fc >= 0) check_add(plan, item, "depth", INSPECT_SRC_DEPTH, depth);
    else body_skip(plan, item, depth, m);
}

bool core_of(const inspect_plan_t *plan, inspect_item_t *item, bool round, double core_x, double core_y, double T)
{
    // A core of 0.01 or less in either direction counts as no core, and nothing is added.
    if (!(core_x > 0.01) || !(core_y > 0.01)) return true;
    // The ring the tool cuts round the core, T wide, must be at least 1 wider than the ball. In
    // that case the core's size goes into extra, the text appended to the main cycle, and ring
    // records T.
    if (T - plan->ball_d >= 1) {
        if (round) snprintf(item->extra, sizeof item->extra, ",\"core\":%.6f", core_x);
        else snprintf(item->extra, sizeof item->extra, ",\"core\":[%.6f,%.6f]", core_x, core_y);
        item->ring = T;
        return true;
    }
    snprintf(item->why, sizeof item->why,
             "a %.4g mm core stands inside it (its %.4g mm tool cuts a ring along the wall): no room for a %g mm ball to "
             "come down round it",
             std::fmin(core_x, core_y), T, plan->ball_d);
    ball_would(item, T);
    return false;
}

bool frame_of(const inspect_plan_t *plan, inspect_item_t *item, box_t boss, double T)
{
    // With no blank set, nothing is taken to stand round the boss.
    if (!blank_set(plan)) return true;
    double c = T + 0.05;
    const double *b = plan->blank;
    // Material stands round the boss when the blank reaches more than T + 0.05 past it on any
    // side. For example, boss x0 10 with T 6 and a blank from 0 gives 3.95 > 0.
    if (!(boss.x0 - c > b[0] || boss.y0 - c > b[1] || boss.x1 + c < b[2] || boss.y1 + c < b[3])) return true;
    if (T - plan->ball_d >= 1) {
        snprintf(item->extra, sizeof item->extra, ",\"kerf\":%.6f", T);
        item->ring = T;
        return true;
    }
    snprintf(item->why, sizeof item->why,
             "the blank stands round it past its %.4g mm tool's cut: no room for a %g mm ball to come down beside it", T,
             plan->ball_d);
    ball_would(item, T);
    return false;
}

void fit_check(inspect_item_t *item, json_node *feature, double offset)
{
    // Only an outline without an offset has the size the fit was written for.
    if (offset != 0) return;
    fits_t fits[2];
    char axes[2], msg[200];
    int n = fits_sizes(feature, fits, axes, msg, sizeof msg);
    // Each fitted size rewrites the check with the matching axis name: w → width, x → size_x, d →
    // diameter, any other → size_y. Its limits stand in for the tolerance, which is set to NaN,
    // and a fit with no class text counts as given.
    for (int i = 0; i < n && i < 2; i++) {
        const char *name = axes[i] == 'w' ? "width" : axes[i] == 'x' ? "size_x" : axes[i] == 'd' ? "diameter" : "size_y";
        for (int k = 0; k < item->n_checks; k++) {
            inspect_check_t *c = &item->checks[k];
            if (strcmp(c->name, name) != 0) continue;
            c->nominal = fits[i].nominal;
            c->tol_lower = fits[i].lower;
            c->tol_upper = fits[i].upper;
            c->tol = NAN;
            c->given = !fits[i].class_text[0];
            insp_copy(c->fit, sizeof c->fit, c->given ? "given" : fits[i].class_text);
        }
    }
}

void shallow_why(const inspect_plan_t *plan, inspect_item_t *item, double depth, bool at_least)
{
    // r + 0.6 is the least depth touch_depth accepts, since it needs H − r − 0.3 ≥ 0.3.
    if (at_least)
        snprintf(item->why, sizeof item->why, "%g mm deep: too shallow for a %g mm ball (%.1f mm at least)", depth,
                 plan->ball_d, plan->ball_d / 2 + 0.6);
    else
        snprintf(item->why, sizeof item->why, "%g mm deep: too shallow for a %g mm ball", depth, plan->ball_d);
}

void no_room_why(const inspect_plan_t *plan, inspect_item_t *item, const char *fmt, double size)
{
    snprintf(item->why, sizeof item->why, fmt, size, plan->ball_d);
    ball_would(item, size);
}

bool plan_outline(inspect_plan_t *plan, json_node *f, int n, const char *op, double depth, double T)
{
    bool contour = !strcmp(op, "contour");
    const char *side = json_str(json_get(f, "side"), "inside");
    // A contour on its outside side is a boss; a pocket never is.
    bool boss = contour && !strcmp(side, "outside");
    const char *shape = json_str(json_get(f, "shape"), "");
    bool rect = !strcmp(shape, "rect"), round = !strcmp(shape, "circle");
    double off = num(f, "offset"), r = plan->ball_d / 2;
    const char *sfx = !contour ? "" : boss ? " outside" : " inside";
    double cx, cy, sx = 0, sy = 0, D = 0;
    inspect_item_t *it;
    if (rect) {
        double x0 = num(f, "x0"), y0 = num(f, "y0"), x1 = num(f, "x1"), y1 = num(f, "y1");
        // Sizes include the offset on both sides.
        sx = std::fabs(x1 - x0) + 2 * off, sy = std::fabs(y1 - y0) + 2 * off;
        cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        it = item_new(plan, n, 0, op, "rect %g x %g%s", sx, sy, sfx);
    } else if (round) {
        D = dia_of(f) + 2 * off;
        cx = num(f, "cx"), cy = num(f, "cy");
        it = item_new(plan, n, 0, op, "circle d %g%s", D, sfx);
    } else {
        it = item_new(plan, n, 0, op, "%s", shape[0] ? shape : has(f, "geometry") ? "geometry" : "outline");
        if (it) insp_copy(it->why, sizeof it->why, "an outline other than a rectangle or a circle: not measured yet");
        return it != nullptr;
    }
    if (!it) return false;
    // kind: 0 rectangle inside, 1 rectangle boss, 2 circle inside, 3 circle boss.
    it->kind = (round ? 2 : 0) + (boss ? 1 : 0);
    it->centre[0] = cx, it->centre[1] = cy;
    double band = chamfer_band(plan, plan->features, f, 0, 0, NAN);
    // The touch depth is pushed below the outline's deepest chamfer when the wall has room for it.
    double t = below_band(plan, touch_depth(plan, depth), band, depth);
    // A contour whose side is neither "inside" nor "outside" cuts on the line.
    if (contour && strcmp(side, "outside") != 0 && strcmp(side, "inside") != 0) {
        insp_copy(it->why, sizeof it->why, "a contour on the line: no face of the part to touch");
        return true;
    }
    if (!std::isfinite(t)) {
        shallow_why(plan, it, depth, true);
        return true;
    }
    if (boss) {
        box_t b = rect ? box_t{cx - sx / 2, cy - sy / 2, cx + sx / 2, cy + sy / 2} : box_t{cx - D / 2, cy - D / 2, cx + D / 2, cy + D / 2};
        if (!frame_of(plan, it, b, T)) return true;
    } else {
        // A round opening needs the ball's radius plus 0.5 of room.
        if (round && !(D / 2 - r >= 0.5)) {
            no_room_why(plan, it, "d %g: a %g mm ball does not fit with room to move", D);
            return true;
        }
        // A contour on its inside side leaves a core sx − 2T by sy − 2T (or D − 2T across)
        // standing; core_of decides whether the ball can come down round it.
        if (contour && !(rect ? core_of(plan, it, false, sx - 2 * T, sy - 2 * T, T) : core_of(plan, it, true, D - 2 * T, D - 2 * T, T)))
            return true;
    }
    // Checks are added only after every refusal above has been passed.
    if (rect) {
        check_add(plan, it, "size_x", INSPECT_SRC_SIZE, sx);
        check_add(plan, it, "size_y", INSPECT_SRC_SIZE, sy);
    } else {
        check_add(plan, it, "diameter", INSPECT_SRC_SIZE, D);
    }
    // Runs after the size checks exist, so a fit can rewrite their nominal and limits.
    fit_check(it, f, off);
    check_add(plan, it, "center_x", INSPECT_SRC_POSITION, cx);
    check_add(plan, it, "center_y", INSPECT_SRC_POSITION, cy);
    // The main cycle's z is t below the top, less r; the centre is shifted by the plan's origin.
    double Z = plan->top_z - t - r, ox = plan->origin[0], oy = plan->origin[1];
    // Cycle names: web for a rectangle boss, pocket, boss for a round boss, bore.
    const char *K = rect ? (boss ? "web" : "pocket") : (boss ? "boss" : "bore");
    // A circle gets 8 points when a form class is asked for, 4 otherwise.
    if (rect)
        it->main_cycle = cycle_add(plan, "{\"cycle\":\"%s\",\"center\":[%.6f,%.6f],\"size\":[%.6f,%.6f],\"z\":%.6f%s", K,
                                   cx + ox, cy + oy, sx, sy, Z, it->extra);
    else
        it->main_cycle = cycle_add(plan, "{\"cycle\":\"%s\",\"center\":[%.6f,%.6f],\"d\":%.6f,\"points\":%d,\"z\":%.6f%s", K,
                                   cx + ox, cy + oy, D, plan->class2 ? 8 : 4, Z, it->extra);
    // Only a pocket's floor is touched. The grid keeps g = 2(r + 1) in from each wall, and a
    // circle's grid is the square inscribed in that shrunk circle.
    if (!contour) {
        double g = 2 * (r + 1);
        if (rect) floor_checks(plan, it, cx, cy, depth, sx - g, sy - g, std::fmin(sx, sy), std::fmax(sx, sy));
        else floor_checks(plan, it, cx, cy, depth, (D - g) / std::sqrt(2.0), (D - g) / std::sqrt(2.0), D, D);
    }
    // Form checks take the touch depth t and the chamfer band found above.
    if (plan->class2) {
        if (rect) form_rect(plan, it, K, cx, cy, sx, sy, depth, t, band);
        else form_round(plan, it, K, cx, cy, D, depth, t, band);
    }
    return true;
}

// A later ream or bore at the same place widens a drilled hole.
int widened_by(json_node *features, int index, double x, double y)
{
    // Only features after this one are searched; the 0-based index of the first match is returned.
    for (size_t j = (size_t)index + 1; j < features->count; j++) {
        json_node *f = features->items[j];
        json_node *pts = json_get(f, "points");
        if (!(op_is(f, "ream") || op_is(f, "bore")) || !pts || pts->kind != JSON_ARRAY) continue;
        for (size_t k = 0; k < pts->count; k++) {
            double px = json_num(json_at(pts->items[k], 0), NAN), py = json_num(json_at(pts->items[k], 1), NAN);
            if (std::fabs(px - x) <= 0.01 && std::fabs(py - y) <= 0.01) return (int)j;
        }
    }
    return -1;
}

bool plan_holes(inspect_plan_t *plan, json_node *f, int n, int index, const char *op, double depth, double T)
{
    bool drill = !strcmp(op, "drill");
    // A drilled hole has the tool's diameter; the others have their fitted diameter.
    double d = drill ? T : dia_of(f), r = plan->ball_d / 2;
    double t = touch_depth(plan, depth);
    json_node *pts = json_get(f, "points");
    if (!pts || pts->kind != JSON_ARRAY || !pts->count) {
        inspect_item_t *it = item_new(plan, n, 0, op, "no points");
        if (it) insp_copy(it->why, sizeof it->why, "no holes in it");
        return it != nullptr;
    }
    // One item per point, numbered k + 1; unreadable points get no item, though their number is
    // still used up.
    for (size_t k = 0; k < pts->count; k++) {
        double x = json_num(json_at(pts->items[k], 0), NAN), y = json_num(json_at(pts->items[k], 1), NAN);
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        double band = chamfer_band(plan, plan->features, f, x, y, d);
        double tk = below_band(plan, t, band, depth);
        inspect_item_t *it = item_new(plan, n, (int)k + 1, op, "hole d %g at %g, %g", d, x, y);
        // Reaching the item limit ends the walk.
        if (!it) return false;
        it->kind = 2;
        it->centre[0] = x, it->centre[1] = y;
        int later = drill ? widened_by(plan->features, index, x, y) : -1;
        // A hole widened later is left to that later feature, whose number is printed 1-based.
        if (later >= 0) {
            snprintf(it->why, sizeof it->why, "widened by feature %d after it (%s): measured there", later + 1,
                     op_of(plan->features->items[later]));
            continue;
        }
        // A hole too narrow for the ball is reported as too shallow instead when it is both.
        if (!(d / 2 - r >= 0.5)) {
            if (!std::isfinite(tk)) shallow_why(plan, it, depth, false);
            else no_room_why(plan, it, "d %g: a %g mm ball does not fit with room to move", d);
            continue;
        }
        if (!std::isfinite(tk)) {
            shallow_why(plan, it, depth, false);
            continue;
        }
        check_add(plan, it, "diameter", INSPECT_SRC_SIZE, d);
        // A drill has no fit of its own.
        if (!drill) fit_check(it, f, 0);
        check_add(plan, it, "center_x", INSPECT_SRC_POSITION, x);
        check_add(plan, it, "center_y", INSPECT_SRC_POSITION, y);
        // The bore cycle's z is tk below the top, less r.
        it->main_cycle = cycle_add(plan, "{\"cycle\":\"bore\",\"center\":[%.6f,%.6f],\"d\":%.6f,\"points\":%d,\"z\":%.6f",
                                   x + plan->origin[0], y + plan->origin[1], d, plan->class2 ? 8 : 4,
                                   plan->top_z - tk - r);
        if (plan->class2) form_round(plan, it, "bore", x, y, d, depth, tk, band);
    }
    return true;
}

bool plan_slot(inspect_plan_t *plan, json_node *f, int n, double depth, double T)
{
    double x0 = num(f, "x0"), y0 = num(f, "y0"), x1 = num(f, "x1"), y1 = num(f, "y1"), r = plan->ball_d / 2;
    json_node *wn = json_get(f, "width");
    double w = NAN;
    // A string width is a size with a fit; its nominal is used only when fits_sizes finds exactly
    // one size.
    if (wn && wn->kind == JSON_STRING) {
        fits_t fits[2];
        char axes[2], msg[200];
        if (fits_sizes(f, fits, axes, msg, sizeof msg) == 1) w = fits[0].nominal;
    }
    // Otherwise the numeric width is used, and failing that, the tool's diameter.
    if (!std::isfinite(w)) w = json_num(wn, T);
    double L = std::hypot(x1 - x0, y1 - y0), t = touch_depth(plan, depth);
    inspect_item_t *it = item_new(plan, n, 0, "slot", "slot %g wide, %g long", w, L);
    if (!it) return false;
    double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    it->kind = 4;
    it->centre[0] = cx, it->centre[1] = cy;
    // The slot's unit normal, across it; a zero-length slot takes (0, 1).
    it->slot_normal[0] = L > 0 ? -(y1 - y0) / L : 0;
    it->slot_normal[1] = L > 0 ? (x1 - x0) / L : 1;
    if (!std::isfinite(t)) {
        shallow_why(plan, it, depth, false);
        return true;
    }
    if (!(w / 2 - r >= 0.5)) {
        no_room_why(plan, it, "%g mm wide: a %g mm ball does not fit with room to move", w);
        return true;
    }
    check_add(plan, it, "width", INSPECT_SRC_SIZE, w);
    fit_check(it, f, 0);
    // The slot's direction in degrees from +X. The cycle is a pocket turned by that angle, L + w
    // long to take in both rounded ends, and w wide.
    double A = std::atan2(y1 - y0, x1 - x0) * 180 / M_PI;
    it->main_cycle = cycle_add(plan,
                               "{\"cycle\":\"pocket\",\"axes\":\"y\",\"angle_deg\":%.9f,\"center\":[%.6f,%.6f],"
                               "\"size\":[%.6f,%.6f],\"z\":%.6f",
                               A, cx + plan->origin[0], cy + plan->origin[1], L + w, w, plan->top_z - t - r);
    // The floor is touched once in the middle, with the slot's width as the opening.
    it->floor_cycle = floor_add(plan, cx, cy, depth, w);
    if (it->floor_cycle >= 0) check_add(plan, it, "depth", INSPECT_SRC_DEPTH, depth);
    else body_skip(plan, it, depth, w);
    return true;
}

bool plan_face(inspect_plan_t *plan, json_node *f, int n, double depth)
{
    double x0 = num(f, "x0"), y0 = num(f, "y0"), x1 = num(f, "x1"), y1 = num(f, "y1"), r = plan->ball_d / 2;
    double X0 = std::fmin(x0, x1), X1 = std::fmax(x0, x1), Y0 = std::fmin(y0, y1), Y1 = std::fmax(y0, y1);
    // The faced area is clipped to the blank when the blank is set.
    if (blank_set(plan)) {
        X0 = std::fmax(plan->blank[0], X0), X1 = std::fmin(plan->blank[2], X1);
        Y0 = std::fmax(plan->blank[1], Y0), Y1 = std::fmin(plan->blank[3], Y1);
    }
    inspect_item_t *it = item_new(plan, n, 0, "face", "faced %g deep", depth);
    if (!it) return false;
    it->kind = 5;
    it->centre[0] = (X0 + X1) / 2, it->centre[1] = (Y0 + Y1) / 2;
    // If nothing is left after clipping, the item gets its reason and no checks.
    if (!(X1 > X0) || !(Y1 > Y0)) {
        insp_copy(it->why, sizeof it->why, face_why);
        return true;
    }
    // The opening is the shorter side, and the grid keeps 2(r + 1) in from the edges.
    double m = std::fmin(X1 - X0, Y1 - Y0), g = 2 * (r + 1);
    int fc = -1;
    if (plan->class2) {
        fc = floor_grid_add(plan, it->centre[0], it->centre[1], depth, X1 - X0 - g, Y1 - Y0 - g, m);
        if (fc >= 0) form_add(plan, it, "flatness", INSPECT_STRAIGHT, std::fmax(X1 - X0, Y1 - Y0));
    }
    if (fc < 0) fc = floor_add(plan, it->centre[0], it->centre[1], depth, m);
    it->floor_cycle = fc;
    if (fc >= 0) check_add(plan, it, "depth", INSPECT_SRC_DEPTH, depth);
    else insp_copy(it->why, sizeof it->why, stylus_refuses(plan, depth, m) ? stylus_why : face_why);
    return true;
}

bool plan_other(inspect_plan_t *plan, int n, const char *op)
{
    // Every other op still gets an item, always with a reason and never a check.
    inspect_item_t *it = item_new(plan, n, 0, op, "%s", op);
    if (!it) return false;
    const char *why = "not measured";
    if (!strcmp(op, "rough3d") || !strcmp(op, "finish3d"))
        why = "3D surfaces: not measured yet (a chamfer's face and a V groove's flanks are - these are not planes)";
    else if (!strcmp(op, "thread"))
        why = "a thread's pitch diameter is under its crests, on its flanks: the twin's probe does not reach there yet; "
              "its crests are its bore's, measured with that bore";
    insp_copy(it->why, sizeof it->why, why);
    return true;
}

bool chosen(json_node *options, int n)
{
    json_node *list = json_get(options, "features");
    // With no list, every feature is chosen. The list holds 1-based numbers; entries that are not
    // numbers read as NaN and match none.
    if (!list || list->kind != JSON_ARRAY) return true;
    for (size_t i = 0; i < list->count; i++)
        if (json_num(list->items[i], NAN) == n) return true;
    return false;
}

bool plan_feature(inspect_plan_t *plan, json_node *f, int index)
{
    // Items carry 1-based feature numbers.
    int n = index + 1;
    const char *op = op_of(f);
    // Depth and tool diameter are read for every op; planners that do not take them ignore them.
    double depth = num(f, "depth"), T = tool_d(plan, f);
    if (!strcmp(op, "pocket") || !strcmp(op, "contour")) return plan_outline(plan, f, n, op, depth, T);
    if (!strcmp(op, "drill") || !strcmp(op, "bore") || !strcmp(op, "ream")) return plan_holes(plan, f, n, index, op, depth, T);
    if (!strcmp(op, "slot")) return plan_slot(plan, f, n, depth, T);
    if (!strcmp(op, "face")) return plan_face(plan, f, n, depth);
    if (!strcmp(op, "chamfer")) return chamfer_plan(plan, plan->features, f, n, index);
    if (!strcmp(op, "engrave") || !strcmp(op, "vcarve")) return groove_plan(plan, plan->features, f, n, index);
    return plan_other(plan, n, op);
}

// The top touch at the first of nine places no feature reaches: corners, edge middles, centre.
void top_reference(inspect_plan_t *plan, const foot_t *feet, size_t n_feet)
{
    // Fractions of the usable blank: the corners, then the edge middles, then the centre.
    static const double at[9][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0}, {0.5, 1}, {0, 0.5}, {1, 0.5}, {0.5, 0.5}};
    const double *b = plan->blank;
    // e keeps the touch at least 3 from the blank's edges, and at least the ball's diameter plus
    // 1.
    double w = b[2] - b[0], h = b[3] - b[1], e = std::fmax(1 + plan->ball_d, 3);
    // This default message stands when no place is free, the blank is unset or too small, or the
    // cycle is refused.
    insp_copy(plan->reference, sizeof plan->reference, "no top left untouched to measure from: depths from the blank's top as set up");
    if (!(w > 2 * e) || !(h > 2 * e)) return;
    for (const auto &c : at) {
        // For example, blank 0..100 by 0..50 with e 3 tries (3, 3), then (97, 3), (3, 47), (97,
        // 47), and so on.
        double x = b[0] + e + c[0] * (w - 2 * e), y = b[1] + e + c[1] * (h - 2 * e);
        bool free = true;
        for (size_t i = 0; i < n_feet && free; i++) free = !on_foot(feet[i], x, y);
        if (!free) continue;
        int cy = cycle_add(plan, "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":%.6f", x + plan->origin[0],
                           y + plan->origin[1], plan->top_z);
        // When no cycle can be added, the default message is kept.
        if (cy < 0) return;
        plan->top_at[0] = x, plan->top_at[1] = y;
        plan->top_cycle = cy;
        snprintf(plan->reference, sizeof plan->reference, "depths from a touch on the top at X %.2f Y %.2f, where no feature reaches",
                 x, y);
        return;
    }
}

} // namespace inspect_pl

int inspect_plan(inspect_plan_t *plan, json_node *features, json_node *options, char *msg, size_t size)
{
    using namespace inspect_pl;
    // Missing tolerances read as 0.
    json_node *tol = json_get(options, "tol");
    plan->tol_size = json_num(json_get(tol, "size"), 0);
    plan->tol_depth = json_num(json_get(tol, "depth"), 0);
    plan->tol_position = json_num(json_get(tol, "position"), 0);
    plan->tol_angle = json_num(json_get(tol, "angle"), 0);
    const char *cls = json_str(json_get(tol, "class"), "f");
    size_t len = strlen(cls);
    // The class is one letter f, m, c or v, optionally followed by one of H, K, L. "mK" gives
    // class1 'm' and class2 'K'. "f" gives class2 0, which skips the grids, flatness and form
    // checks.
    bool cls_ok = len >= 1 && len <= 2 && strchr("fmcv", cls[0]) && (len == 1 || strchr("HKL", cls[1]));
    if (!cls_ok) return insp_say(msg, size, "%s", class_msg);
    plan->class1 = cls[0];
    plan->class2 = len == 2 ? cls[1] : 0;
    // Resets the per-run state before any feature is planned.
    plan->form_touches = 0;
    plan->top_cycle = -1;
    // The top has not been touched or predicted yet.
    plan->top_measured = plan->top_predicted = NAN;
    if (!features || features->kind != JSON_ARRAY || !features->count)
        return insp_say(msg, size, "no features: the job's features (as program_generate took them) say what to measure");
    if (!(plan->ball_d > 0)) return insp_say(msg, size, "no probe ball");
    plan->features = features;
    plan->pending_why = nullptr;
    // Every feature's footprint, even past the item limit, so the top touch never lands on one.
    foot_t *feet = (foot_t *)calloc(features->count, sizeof *feet);
    if (!feet) return insp_say(msg, size, "out of memory");
    for (size_t i = 0; i < features->count; i++) {
        json_node *f = features->items[i];
        double T = tool_d(plan, f);
        // A feature's margin is T/2 + 2, plus a whole T on its outside side: T 6 gives 5, or 11
        // outside.
        double m = T / 2 + 2 + (!strcmp(json_str(json_get(f, "side"), "inside"), "outside") ? T : 0);
        feet[i] = foot_of(plan, f, m);
    }
    for (size_t i = 0; i < features->count; i++) {
        // current marks the feature being planned, so that floor_pierced ignores it.
        plan->current = features->items[i];
        if (!chosen(options, (int)i + 1)) continue;
        // A false return (the item limit) stops the walk; later features are not planned.
        if (!plan_feature(plan, features->items[i], (int)i)) break;
    }
    plan->current = nullptr;
    // With no cycle, nothing is measured, and the first item with a reason explains why.
    if (plan->n_cycles == 0) {
        free(feet);
        const char *why = "no feature chosen";
        for (int i = 0; i < plan->n_items; i++)
            if (plan->items[i].why[0]) {
                why = plan->items[i].why;
                break;
            }
        return insp_say(msg, size, "nothing to measure: %s", why);
    }
    // The top reference is added after every feature's cycles, so its cycle comes last.
    top_reference(plan, feet, features->count);
    free(feet);
    // The plan stops referring to the caller's features before returning.
    plan->features = plan->current = nullptr;
    plan->pending_why = nullptr;
    return 1;
}
