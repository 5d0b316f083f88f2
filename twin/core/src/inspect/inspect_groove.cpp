// Chamfers and V grooves have no walls to touch from the side: the ball comes down onto their
// inclined faces. This finds on which side of a chamfer the material lies and where it can be
// touched twice, and which stretches of an engraving or a V-carving are straight, wide and clear
// enough for four touches across.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_path.h"
#include "cam/fits.h"
#include "cam/insp_text.h"
#include "inspect/inspect_int.h"
#include "stock/stock.h"

namespace inspect_gv {

using namespace inspect_in;

// Caps on the work lists below. An engraving keeps its 32 longest straight segments as candidates,
// and a V-carving keeps its 60 best grid points. At most 2 sections per groove become items,
// numbered 1 and 2.
enum { GV_SEGS = 32, GV_POINTS = 60, GV_SECTIONS = 2 };

// One place to measure across a groove: its centre (x, y) on the groove's middle, the unit
// direction (nx, ny) across it, and w, the half-width at the top. The touches and the nominal
// width and depth are all worked from w.
struct section_t {
    double x, y, nx, ny, w;
};

// A feature without "op" reads as "?", which matches no operation name used here.
bool op_is(json_node *f, const char *op) { return !strcmp(json_str(json_get(f, "op"), "?"), op); }

double dia_of(json_node *f)
{
    double d = fits_d(f);
    return std::isfinite(d) ? d : 0;
}

// Compares x0, y0, x1, y1 for "rect" and cx, cy, d for any other shape, each within 1e-9. The test
// is written as !(diff <= 1e-9), so a NaN on either side counts as a different outline.
bool same_outline(json_node *a, json_node *b, const char *shape)
{
    static const char *const rect_keys[] = {"x0", "y0", "x1", "y1"}, *const circle_keys[] = {"cx", "cy", "d"};
    bool rect = !strcmp(shape, "rect");
    const char *const *keys = rect ? rect_keys : circle_keys;
    for (int i = 0; i < (rect ? 4 : 3); i++)
        if (!(std::fabs(knum(a, keys[i]) - knum(b, keys[i])) <= 1e-9)) return false;
    return true;
}

// +1: the material lies outside the outline; -1: inside; 0: the job does not say.
int material_side(const inspect_plan_t *plan, json_node *features, json_node *f, const char *shape, bool *on_blank)
{
    *on_blank = false;
    // Only rectangles and circles can be matched to another feature or to the blank; any other
    // shape gives 0 at once.
    bool rect = !strcmp(shape, "rect"), circle = !strcmp(shape, "circle");
    if (!rect && !circle) return 0;
    // First pass: the first pocket or contour with the same shape and outline decides. A pocket
    // removes what is inside, so the material is outside (+1). A contour whose side is "outside"
    // keeps the inside (-1); any other side, "inside" by default, gives +1.
    for (size_t i = 0; i < features->count; i++) {
        json_node *o = features->items[i];
        if (o == f || !(op_is(o, "pocket") || op_is(o, "contour"))) continue;
        if (strcmp(json_str(json_get(o, "shape"), ""), shape) != 0 || !same_outline(o, f, shape)) continue;
        if (op_is(o, "pocket")) return 1;
        return !strcmp(json_str(json_get(o, "side"), "inside"), "outside") ? -1 : 1;
    }
    // A circle with no matching pocket or contour may sit on a hole's mouth (+1). The hole can be
    // a drill whose tool diameter is within 0.001 of the chamfer's, or a bore or ream whose fitted
    // diameter is. One of its points must also lie within 0.01 of the centre.
    if (circle) {
        double cx = knum(f, "cx"), cy = knum(f, "cy"), d = dia_of(f);
        for (size_t i = 0; i < features->count; i++) {
            json_node *o = features->items[i];
            bool drill = op_is(o, "drill");
            if (o == f || !(drill || op_is(o, "bore") || op_is(o, "ream"))) continue;
            double hd = drill ? tool_d(plan, o) : dia_of(o);
            json_node *pts = json_get(o, "points");
            if (!(std::fabs(hd - d) <= 0.001) || !pts || pts->kind != JSON_ARRAY) continue;
            for (size_t k = 0; k < pts->count; k++) {
                // Unreadable coordinates come back NaN, fail both comparisons and are passed over.
                double x = json_num(json_at(pts->items[k], 0), NAN), y = json_num(json_at(pts->items[k], 1), NAN);
                if (std::fabs(x - cx) <= 0.01 && std::fabs(y - cy) <= 0.01) return 1;
            }
        }
        return 0;
    }
    // An unmatched rectangle is taken as the blank's edge when its sides, widened by the offset,
    // lie within 0.1 of the blank's. For example, x0 0, x1 100, y0 0, y1 50 with offset 0 on a
    // blank 0..100 by 0..50 gives -1 with on_blank set. An unset blank gives 0.
    const double *b = plan->blank;
    if (!(b[2] > b[0] && b[3] > b[1])) return 0;
    double off = json_num(json_get(f, "offset"), 0);
    double x0 = knum(f, "x0"), y0 = knum(f, "y0"), x1 = knum(f, "x1"), y1 = knum(f, "y1");
    double X0 = std::fmin(x0, x1) - off, X1 = std::fmax(x0, x1) + off, Y0 = std::fmin(y0, y1) - off, Y1 = std::fmax(y0, y1) + off;
    if (std::fabs(X0 - b[0]) <= 0.1 && std::fabs(Y0 - b[1]) <= 0.1 && std::fabs(X1 - b[2]) <= 0.1 && std::fabs(Y1 - b[3]) <= 0.1) {
        *on_blank = true;
        return -1;
    }
    return 0;
}

// A tolerance taken from ISO 2768-1's table by a length other than the nominal, unless given.
void tol_by(const inspect_plan_t *plan, inspect_check_t *c, int table, double length)
{
    // check_add returns null once the item holds its 10 checks, so its result can be passed
    // straight in here.
    if (!c) return;
    // Only the angle table keeps the length on the check; for the others the length only picks the
    // tolerance.
    if (table == INSPECT_ANGLE) c->length = length;
    // A tolerance given with the job is kept as it is.
    if (!c->given) c->tol = inspect_iso2768(plan->class1, table, length);
}

// Adds a surface cycle at the part point shifted by the plan's origin; z is passed as it is.
// Returns the cycle's index, or -1 when cycle_add refuses.
int surface_touch(inspect_plan_t *plan, double x, double y, double z)
{
    return cycle_add(plan, "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":%.6f", x + plan->origin[0],
                     y + plan->origin[1], z);
}

// Every segment of the paths, made explicit once.
struct segs_t {
    // Heap array of n segments, owned by the caller, who releases it with free.
    cam_seg_t *seg;
    int n;
};

// Counts the segments first so that one allocation holds them all. It allocates at least one slot,
// so malloc is never asked for 0 bytes, then fills the array path by path in order. Returns false
// only when the allocation fails, leaving seg null.
bool segs_of(const cam_paths_t *paths, segs_t *out)
{
    int total = 0;
    for (int p = 0; p < paths->n; p++) total += cam_path_segs(&paths->p[p]);
    out->n = 0;
    out->seg = (cam_seg_t *)malloc(sizeof(cam_seg_t) * (size_t)(total > 0 ? total : 1));
    if (!out->seg) return false;
    for (int p = 0; p < paths->n; p++)
        for (int i = 0, k = cam_path_segs(&paths->p[p]); i < k; i++) cam_path_seg(&paths->p[p], i, &out->seg[out->n++]);
    return true;
}

// The four touches' offsets across a section w wide at the top (half-width).
void touch_offsets(double w, double r, double phi, double f[4])
{
    // s is what is left of the half-width after taking off the ball's sideways reach onto a flank,
    // r·sin(phi), and a 0.25 margin. The touches go 0.15 from the middle plus a quarter and three
    // quarters of s, mirrored onto the other flank. For example, w 2, r 0.5, phi 60° gives s = 2 −
    // 0.433 − 0.25 = 1.317, so the offsets are ±0.479 and ±1.138.
    double s = w - r * std::sin(phi) - 0.25;
    f[0] = 0.15 + 0.25 * s, f[1] = 0.15 + 0.75 * s;
    f[2] = -f[0], f[3] = -f[1];
}

int engraving_sections(const segs_t &segs, double hw, double r, double phi, section_t *out)
{
    // Candidate lines, kept sorted longest first by insertion.
    struct cand_t {
        int seg;
        double len;
    } cand[GV_SEGS];
    int nc = 0;
    // A line must be long enough to hold, on both sides of its middle, the half-width, the ball's
    // radius and a 0.3 margin.
    double least = 2 * (hw + r + 0.3);
    for (int i = 0; i < segs.n; i++) {
        const cam_seg_t &s = segs.seg[i];
        double len = cam_seg_length(&s);
        if (s.arc || !(len >= least)) continue;
        // With the list full, a line no longer than the shortest kept is dropped; a longer one
        // takes the last slot and moves up.
        if (nc == GV_SEGS && !(len > cand[nc - 1].len)) continue;
        int at = nc < GV_SEGS ? nc++ : nc - 1;
        while (at > 0 && cand[at - 1].len < len) {
            cand[at] = cand[at - 1];
            at--;
        }
        cand[at] = {i, len};
    }
    double f[4];
    touch_offsets(hw, r, phi, f);
    int ns = 0;
    // Candidates are tried longest first, and each is measured across its midpoint.
    for (int c = 0; c < nc && ns < GV_SECTIONS; c++) {
        const cam_seg_t &s = segs.seg[cand[c].seg];
        double L = cand[c].len, mx = (s.x0 + s.x1) / 2, my = (s.y0 + s.y1) / 2;
        // The unit normal to the left of the line's direction from x0,y0 to x1,y1.
        double nx = -(s.y1 - s.y0) / L, ny = (s.x1 - s.x0) / L;
        // A second section must stand at least 2(hw + r) + 1 from the first, so the two cannot be
        // the same place.
        if (ns == 1 && std::hypot(mx - out[0].x, my - out[0].y) < 2 * (hw + r) + 1) continue;
        bool clear = true;
        // Each of the four touch points must keep hw + r + 0.3 from every other segment of the
        // lines. This keeps the groove of any crossing or neighbouring stroke out from under the
        // ball.
        for (int k = 0; k < 4 && clear; k++) {
            double px = mx + f[k] * nx, py = my + f[k] * ny;
            for (int j = 0; j < segs.n && clear; j++)
                if (j != cand[c].seg) clear = cam_seg_dist(&segs.seg[j], px, py) >= hw + r + 0.3;
        }
        if (clear) out[ns++] = {mx, my, nx, ny, hw};
    }
    return ns;
}

// Distances are rounded to hundredths so that points of nearly equal depth tie, and the one nearer
// the middle wins.
double round2(double v) { return std::round(v * 100) / 100; }

int vcarve_sections(const cam_paths_t *region, double hmax, double m, double r, section_t *out)
{
    // A grid point with its rounded distance to the boundary (d) and its distance to the bounding
    // box's centre (c).
    struct pt_t {
        double x, y, d, c;
    } best[GV_POINTS];
    int nb = 0;
    cam_box_t box;
    cam_paths_bbox(region, &box);
    double area = 0;
    for (int p = 0; p < region->n; p++) area += cam_path_area(&region->p[p]);
    area = std::fabs(area);
    // The grid spacing gives about 4000 cells over the region's area and is never below 0.1. For
    // example, 400 mm² gives sqrt(0.1) ≈ 0.32 mm.
    double g = std::fmax(std::sqrt(std::fmax(area, 0.01) / 4000), 0.1);
    double bcx = (box.xmin + box.xmax) / 2, bcy = (box.ymin + box.ymax) / 2;
    // An empty region leaves the box non-finite, so there are no sections.
    if (!std::isfinite(box.xmin) || !std::isfinite(box.ymin)) return 0;
    for (double y = box.ymin + g / 2; y < box.ymax; y += g) {
        for (double x = box.xmin + g / 2; x < box.xmax; x += g) {
            if (!cam_paths_inside(region, 0, x, y)) continue;
            double d = cam_paths_dist(region, x, y);
            // Keeps points whose distance to the boundary, i.e. the local half-width, lies between
            // the least width the touches need and the widest the bit cuts, with one grid step of
            // slack either way.
            if (!(d >= m - g && d <= hmax + g)) continue;
            pt_t p = {x, y, round2(d), std::hypot(x - bcx, y - bcy)};
            // Deeper points rank first; among equals, the one nearer the box's centre.
            auto better = [](const pt_t &a, const pt_t &b) { return a.d > b.d || (a.d == b.d && a.c < b.c); };
            if (nb == GV_POINTS && !better(p, best[nb - 1])) continue;
            int at = nb < GV_POINTS ? nb++ : nb - 1;
            while (at > 0 && better(p, best[at - 1])) {
                best[at] = best[at - 1];
                at--;
            }
            best[at] = p;
        }
    }
    int ns = 0;
    for (int c = 0; c < nb && ns < GV_SECTIONS; c++) {
        const pt_t &p = best[c];
        // Step for central differences of the distance field: at most 0.01, and smaller near the
        // boundary.
        double h = std::fmin(p.d / 10, 0.01);
        double gx = (cam_paths_dist(region, p.x + h, p.y) - cam_paths_dist(region, p.x - h, p.y)) / (2 * h);
        double gy = (cam_paths_dist(region, p.x, p.y + h) - cam_paths_dist(region, p.x, p.y - h)) / (2 * h);
        double glen = std::hypot(gx, gy), n[2] = {1, 0}, at[2] = {p.x, p.y}, reach = 4 * p.d;
        // Off the groove's middle, the distance rises away from the nearer wall, so minus its
        // gradient points across the groove toward that wall. On the middle the two sides cancel
        // and the gradient is short, so the fallback below is used.
        if (glen > 0.5) {
            n[0] = -gx / glen, n[1] = -gy / glen;
        } else {
            // On the groove's middle: across is where the two rays are shortest.
            double least = INFINITY;
            for (int k = 0; k < 12; k++) {
                // Twelve directions 15° apart cover every line through the point, each tried both
                // ways.
                double th = k * 15 * M_PI / 180, u[2] = {std::cos(th), std::sin(th)}, v[2] = {-u[0], -u[1]};
                double sum = ray_out(region, at, u, reach) + ray_out(region, at, v, reach);
                if (sum < least) least = sum, n[0] = u[0], n[1] = u[1];
            }
        }
        double back[2] = {-n[0], -n[1]};
        // a and b are the distances to the walls each way; their mean w is half the chord across.
        double a = ray_out(region, at, n, reach), b = ray_out(region, at, back, reach), w = (a + b) / 2;
        // The chord must be wide enough for the touches and no wider than the bit cuts.
        if (!(w >= m && w <= hmax + 1e-9)) continue;
        // q is the chord's middle. For example, a 3 and b 1 put q 1 along n, leaving 2 each way.
        double q[2] = {p.x + n[0] * (a - b) / 2, p.y + n[1] * (a - b) / 2};
        // The tolerance for "as wide here as there": 2% of w plus 0.02.
        double even = 0.02 * w + 0.02;
        // At the chord's middle the distance to the boundary must equal w, meaning no wall is
        // nearer than the two just found.
        if (!(std::fabs(cam_paths_dist(region, q[0], q[1]) - w) <= even)) continue;
        bool straight = true;
        for (int sgn = -1; sgn <= 1 && straight; sgn += 2) {
            // Two more points are placed along the groove, w + r + 0.3 either side of q. Each must
            // be inside the region and show the same half-width both ways, so the flanks run
            // straight and parallel past the ball.
            double e = sgn * (w + r + 0.3), pt[2] = {q[0] - e * n[1], q[1] + e * n[0]};
            straight = cam_paths_inside(region, 0, pt[0], pt[1]) && std::fabs(ray_out(region, pt, n, 4 * w) - w) <= even &&
                       std::fabs(ray_out(region, pt, back, 4 * w) - w) <= even;
        }
        if (!straight) continue;
        // Same spacing rule as for engravings, using this section's width.
        if (ns == 1 && std::hypot(q[0] - out[0].x, q[1] - out[0].y) < 2 * (w + r) + 1) continue;
        out[ns++] = {q[0], q[1], n[0], n[1], w};
    }
    return ns;
}

} // namespace inspect_gv

namespace inspect_in {

double ray_out(const cam_paths_t *region, const double point[2], const double dir[2], double reach)
{
    // A distance s counts as clear when the segment from the point to s along dir keeps a positive
    // distance from the region's boundary.
    auto clear_to = [&](double s) {
        double b[2] = {point[0] + s * dir[0], point[1] + s * dir[1]};
        return cam_paths_line_dist(region, point, b) > 0;
    };
    // If the whole reach is clear, reach itself is returned without any search.
    if (clear_to(reach)) return reach;
    double lo = 0, hi = reach;
    // Bisection keeps lo clear and hi blocked. It runs for at most 40 halvings, or until the two
    // are within 1e-5, and returns the middle of the bracket.
    for (int i = 0; i < 40 && hi - lo > 1e-5; i++) {
        double mid = (lo + hi) / 2;
        if (clear_to(mid)) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2;
}

bool chamfer_plan(inspect_plan_t *plan, json_node *features, json_node *f, int number, int index)
{
    using namespace inspect_gv;
    (void)index;
    double W = json_num(json_get(f, "width"), 0);
    const char *shape = json_str(json_get(f, "shape"), "");
    // The item is made before any test, so a refused chamfer is still listed with its reason; only
    // a failed item_new returns false.
    inspect_item_t *it = item_new(plan, number, 0, "chamfer", "chamfer %g of a %s", W, shape[0] ? shape : "outline");
    if (!it) return false;
    // A is the tool's included angle, t = tan(A/2), and c = W/t is the chamfer's depth. A 90° tool
    // gives t 1 and c = W.
    double A = tool_angle(plan, f), t = std::tan(A * M_PI / 360), c = W / t;
    bool on_blank;
    int s = material_side(plan, features, f, shape, &on_blank);
    if (!(W > 0)) {
        insp_copy(it->why, sizeof it->why, "a chamfer without a width");
        return true;
    }
    if (strcmp(shape, "rect") != 0 && strcmp(shape, "circle") != 0) {
        insp_copy(it->why, sizeof it->why, "a chamfer of an outline other than a rectangle or a circle: not measured yet");
        return true;
    }
    if (s == 0) {
        insp_copy(it->why, sizeof it->why,
                  "a chamfer whose material side the job does not say (no pocket, contour or hole with this outline, nor "
                  "the blank's edge): not measured");
        return true;
    }
    // ex, ey is the point on the outline where the chamfer is touched, and e is the outline's
    // outward unit direction there.
    double off = json_num(json_get(f, "offset"), 0), ex, ey, e[2];
    if (!strcmp(shape, "rect")) {
        double x0 = knum(f, "x0"), y0 = knum(f, "y0"), x1 = knum(f, "x1"), y1 = knum(f, "y1");
        double X0 = std::fmin(x0, x1) - off, X1 = std::fmax(x0, x1) + off, Y0 = std::fmin(y0, y1) - off, Y1 = std::fmax(y0, y1) + off;
        // A part's chamfer is touched on its longer edge, the blank's on its shorter one.
        bool bottom = (X1 - X0 >= Y1 - Y0) != on_blank;
        // On a part that is wider than tall (or a blank that is taller than wide), the touch goes
        // at the middle of the bottom edge, facing −Y. Otherwise it goes at the middle of the left
        // edge, facing −X.
        if (bottom) ex = (X0 + X1) / 2, ey = Y0, e[0] = 0, e[1] = -1;
        else ex = X0, ey = (Y0 + Y1) / 2, e[0] = -1, e[1] = 0;
    } else {
        // A circle is touched at its +X point, a radius plus the offset from the centre.
        ex = knum(f, "cx") + dia_of(f) / 2 + off, ey = knum(f, "cy"), e[0] = 1, e[1] = 0;
    }
    it->kind = 6;
    it->edge[0] = it->centre[0] = ex, it->edge[1] = it->centre[1] = ey;
    // s turns the outward direction toward the material: +1 (material outside) keeps it, −1
    // reverses it.
    it->normal[0] = s * e[0], it->normal[1] = s * e[1];
    // phi = 90 − A/2 is the face's slope from horizontal. The face rises tan(phi) = 1/t per unit
    // across, from −c at the outline to the top at W.
    double r = plan->ball_d / 2, phi = (90 - A / 2) * M_PI / 180, a[2], b[2];
    for (int j = 0; j < 2; j++) {
        // Touches go at 30% and 70% of the width. A ball resting on the face at u has its centre
        // r·sin(phi) back toward the outline (a) and r·cos(phi) above the face (b, measured from
        // the top). For example, W 1, A 90°, r 0.5 at u 0.3 gives a ≈ −0.054 and b ≈ −0.346.
        double u = (j ? 0.7 : 0.3) * W;
        a[j] = u - r * std::sin(phi);
        b[j] = u * std::tan(phi) - c + r * std::cos(phi);
        // The ball must clear the face's foot, where it meets the wall.
        if (!(std::hypot(a[j], c + b[j]) >= r + 0.02)) {
            snprintf(it->why, sizeof it->why, "a chamfer %g wide: too narrow for a %g mm ball", W, plan->ball_d);
            return true;
        }
    }
    for (int j = 0; j < 2; j++) {
        // touch_off keeps each touch's distance from the outline along the normal.
        it->touch_off[j] = a[j];
        // The touch's z is the ball centre's height less r, i.e. where the ball's bottom is.
        it->touch_cycle[j] = surface_touch(plan, ex + a[j] * it->normal[0], ey + a[j] * it->normal[1], plan->top_z + b[j] - r);
    }
    check_add(plan, it, "chamfer_width", INSPECT_SRC_CHAMFER, W);
    check_add(plan, it, "chamfer_depth", INSPECT_SRC_CHAMFER, c);
    // The angle is the face's slope from horizontal; its tolerance is looked up by the shorter of
    // depth and width.
    tol_by(plan, check_add(plan, it, "chamfer_angle", INSPECT_SRC_ANGLE, 90 - A / 2), INSPECT_ANGLE, std::fmin(c, W));
    return true;
}

bool groove_plan(inspect_plan_t *plan, json_node *features, json_node *f, int number, int index)
{
    using namespace inspect_gv;
    (void)features, (void)index;
    // At the item limit the walk ends here with false.
    if (plan->n_items >= INSPECT_ITEMS) return false;
    const char *op = json_str(json_get(f, "op"), "?");
    bool vcarve = !strcmp(op, "vcarve");
    // The job's V angle holds unless the feature names a tool that parses; a parsed tool also says
    // whether it is a V-bit.
    double A = plan->job_v_angle;
    bool vbit = true;
    stock_tool_t tool;
    char err[200];
    json_node *spec = json_get(f, "tool");
    if (spec && spec->kind == JSON_STRING && stock_parse_tool(spec->text, &tool, err, sizeof err)) {
        vbit = tool.kind == TOOL_V;
        A = tool.angle;
    }
    // The angle must lie strictly between 1° and 179°.
    if (!vbit || !(A > 1 && A < 179)) {
        inspect_item_t *it = item_new(plan, number, 0, op, "%s", op);
        if (it)
            insp_copy(it->why, sizeof it->why,
                      vcarve ? "a V-carving without a V-bit: not measured"
                             : "engraved with an end mill: its groove's walls are upright - not measured yet");
        // Only a failed item_new gives false.
        return it != nullptr;
    }
    cam_paths_t paths;
    double D;
    bool is_vc;
    // gen_groove gives the groove's lines or region, the depth D, and whether it is a V-carving.
    // Its error text is cut to 140 characters to fit why.
    if (!gen_groove(f, &paths, &D, &is_vc, err, sizeof err)) {
        cam_paths_free(&paths);
        inspect_item_t *it = item_new(plan, number, 0, op, "%s", op);
        if (it) snprintf(it->why, sizeof it->why, "its lines: %.140s", err);
        return it != nullptr;
    }
    // m is the least half-width that four touches need. With w = m, touch_offsets' s is 0.35,
    // putting the touches ±0.2375 and ±0.4125 from the middle.
    double r = plan->ball_d / 2, t = std::tan(A * M_PI / 360), phi = (90 - A / 2) * M_PI / 180;
    double m = 0.15 + r * std::sin(phi) + 0.1 + 0.35;
    section_t sec[GV_SECTIONS];
    int ns = 0;
    if (!is_vc) {
        // An engraving's top half-width is D·tan(A/2): a 60° bit cutting 1 deep gives 0.577, i.e.
        // 1.15 wide.
        double hw = t * D;
        if (!(hw >= m)) {
            cam_paths_free(&paths);
            inspect_item_t *it = item_new(plan, number, 0, op, "%s", op);
            if (it)
                snprintf(it->why, sizeof it->why,
                         "a groove %.2f mm wide (%g deep, %g degrees): a %g mm ball needs %.2f across - two touches on "
                         "each flank; a smaller ball",
                         2 * hw, D, A, plan->ball_d, 2 * m);
            return it != nullptr;
        }
        segs_t segs;
        if (segs_of(&paths, &segs)) ns = engraving_sections(segs, hw, r, phi, sec);
        // When the allocation failed, seg is null and free does nothing.
        free(segs.seg);
    } else {
        double T = tool_d(plan, f);
        // A V-carving's half-width is at most half the tool's diameter. When the depth is finite
        // and positive, it is also at most what that depth reaches.
        double hmax = std::isfinite(D) && D > 0 ? std::fmin(T / 2, D * t) : T / 2;
        ns = vcarve_sections(&paths, hmax, m, r, sec);
    }
    cam_paths_free(&paths);
    if (!ns) {
        inspect_item_t *it = item_new(plan, number, 0, op, "%s", op);
        if (it)
            snprintf(it->why, sizeof it->why,
                     "nowhere straight and clear of the rest for a %g mm ball (%.2f mm wide at the least, %.1f long): not "
                     "measured",
                     plan->ball_d, 2 * m, 2 * (m + r + 0.3));
        return it != nullptr;
    }
    for (int k = 0; k < ns; k++) {
        const section_t &s = sec[k];
        // A V groove with half-width w at the top is w/t deep.
        double depth = s.w / t;
        // Items are numbered 1 and 2, one per section.
        inspect_item_t *it = item_new(plan, number, k + 1, op, "V groove %.2f wide, %.2f deep", 2 * s.w, depth);
        if (!it) return false;
        it->kind = 7;
        it->edge[0] = it->centre[0] = s.x, it->edge[1] = it->centre[1] = s.y;
        it->normal[0] = s.nx, it->normal[1] = s.ny;
        double fo[4];
        touch_offsets(s.w, r, phi, fo);
        for (int i = 0; i < 4; i++) {
            it->touch_off[i] = fo[i];
            // The flank at |fo| from the middle stands at −depth + |fo|·tan(phi) from the top. A
            // ball on a plane of slope phi has its centre r/cos(phi) above that plane, measured
            // vertically; subtracting r gives the ball's bottom.
            double z = plan->top_z - depth + std::fabs(fo[i]) * std::tan(phi) + r / std::cos(phi) - r;
            it->touch_cycle[i] = surface_touch(plan, s.x + fo[i] * s.nx, s.y + fo[i] * s.ny, z);
        }
        check_add(plan, it, "groove_width", INSPECT_SRC_SIZE, 2 * s.w);
        check_add(plan, it, "groove_depth", INSPECT_SRC_DEPTH, depth);
        // The angle's tolerance goes by the flank's length, depth/cos(A/2).
        tol_by(plan, check_add(plan, it, "groove_angle", INSPECT_SRC_ANGLE, A), INSPECT_ANGLE, depth / std::cos(A * M_PI / 360));
        // The offset's nominal is 0, and its tolerance goes by the section's distance from the
        // part's origin.
        tol_by(plan, check_add(plan, it, "groove_offset", INSPECT_SRC_POSITION, 0), INSPECT_LINEAR, std::hypot(s.x, s.y));
    }
    return true;
}

} // namespace inspect_in
