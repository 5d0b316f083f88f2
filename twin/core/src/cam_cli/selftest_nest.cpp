// The CAM self-test's nesting checks. Outlines are built as closed bulge paths (a full circle is
// two half turns) and made regions before nesting; every nest is measured by `nest_check`, and a
// nest that must be repeatable is run twice and compared field by field, each number's bytes.
#include "cam_cli/selftest_nest.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

// Tolerances for sn_measured_ok: a nest passes only when its overlap area stays strictly under
// sn_no_overlap and no part stands out past the margin by more than sn_inside.
const double sn_no_overlap = 1e-6;   // mm2
const double sn_inside = 0.001;      // mm past the margin

// ---- outlines ----------------------------------------------------------------------------------

// A full circle about (cx, cy): bulge 1 a solid disc, -1 a hole.
void sn_circle(cam_paths_t *raw, double cx, double cy, double r, double bulge)
{
    cam_path_t *p = cam_paths_add(raw);
    if (!p) return;
    p->closed = 1;
    // The two points are opposite ends of a diameter, and each segment of the closed path carries
    // the bulge, so bulge 1 gives two half turns. With -1 the arcs run the other way, so under the
    // non-zero fill sn_region asks for, a -1 circle inside a +1 circle winds to zero and leaves a
    // hole.
    cam_path_add(p, cx + r, cy, bulge);
    cam_path_add(p, cx - r, cy, bulge);
}

// A closed outline of n straight segments (bulge 0 at every point), one path added to raw.
void sn_polygon(cam_paths_t *raw, const double (*pts)[2], int n)
{
    cam_path_t *p = cam_paths_add(raw);
    if (!p) return;
    p->closed = 1;
    for (int i = 0; i < n; i++) cam_path_add(p, pts[i][0], pts[i][1], 0);
}

// An L of arm width t in an a x a box.
void sn_l_shape(cam_paths_t *raw, double a, double t)
{
    // Corners run round the outline once. With a = 40 and t = 15, as nest_test uses, the notch is
    // 40 - 15 = 25 on each side.
    const double pts[6][2] = {{0, 0}, {a, 0}, {a, t}, {t, t}, {t, a}, {0, a}};
    sn_polygon(raw, pts, 6);
}

// The raw paths made a region (non-zero, union with nothing) into out; raw is freed. 0 with
// the reason in err (300 bytes).
int sn_region(cam_paths_t *raw, cam_paths_t *out, char err[300])
{
    int ok = cam_region(raw, 1, nullptr, 1, 0, out, err, 300);
    // raw is freed whether or not the region was made, so a caller reusing raw must cam_paths_init
    // it again, as nest_test does after each shape.
    cam_paths_free(raw);
    return ok;
}

// sn_region that keeps the first failure's reason: *ok falls to 0 and stays there.
void sn_region_kept(cam_paths_t *raw, cam_paths_t *out, char err[300], int *ok)
{
    // The reason goes into a local buffer first, so a later failure cannot overwrite the first
    // failure's reason in err.
    char why[300];
    if (!sn_region(raw, out, why) && *ok) {
        memcpy(err, why, sizeof why);
        *ok = 0;
    }
}

// ---- results -----------------------------------------------------------------------------------

// The same layout: as many placements, each field the same bytes (padding aside).
bool sn_same(const cam_nest_t *a, const cam_nest_t *b)
{
    // Part, copy, turn and host are compared as values. x and y are compared as bytes, so 0.0 and
    // -0.0 count as different, and two runs agree only if they compute the same bits.
    if (a->n != b->n) return false;
    for (int i = 0; i < a->n; i++) {
        const cam_nest_place_t &p = a->places[i], &q = b->places[i];
        if (p.part != q.part || p.copy != q.copy || p.turn != q.turn || p.host != q.host ||
            memcmp(&p.x, &q.x, sizeof p.x) || memcmp(&p.y, &q.y, sizeof p.y))
            return false;
    }
    return true;
}

bool sn_measured_ok(double overlap, double out)
{
    // A NaN from nest_check fails both comparisons, so an unmeasurable nest never passes.
    return overlap < sn_no_overlap && out <= sn_inside;
}

// One nest of the parts on the plate (x0 = y0 = 0); 1 on success.
int sn_nest(const cam_nest_part_t *parts, int nparts, double x1, double y1, double gap, double margin,
            uint8_t holes_filled, cam_nest_t *out, char *err, size_t errn)
{
    // Zero-initialised, so every field not set here, x0 and y0 among them, is 0.
    cam_nest_params_t prm = {};
    prm.x1 = x1, prm.y1 = y1, prm.gap = gap, prm.margin = margin, prm.holes_filled = holes_filled;
    *out = cam_nest_t{};
    // *out was reset just above, so nothing from an earlier nest remains in it when cam_nest
    // starts.
    return cam_nest(parts, nparts, &prm, out, err, errn);
}

void sn_measure(const cam_nest_part_t *parts, int nparts, double x1, double y1, double gap, double margin,
                const cam_nest_t *nest, double *overlap, double *out)
{
    cam_nest_params_t prm = {};
    // holes_filled is left 0 even when the nest was made with it; nest_check is given only the
    // plate, gap and margin.
    prm.x1 = x1, prm.y1 = y1, prm.gap = gap, prm.margin = margin;
    nest_check(parts, nparts, &prm, nest, overlap, out);
}

// ---- nest_test ---------------------------------------------------------------------------------

const char *const sn_grid_name =
    "nesting: 30 x 20 rectangles on 100 x 50 (gap 2, margin 1) - 6 of 8 placed edge to edge from the "
    "bottom left, none overlapping, all inside, the same layout again";
const char *const sn_notch_name =
    "nesting: a disc d20 into an L's 25 x 25 notch - its box over the L's (no room beside that box), "
    "above the L's lower arm, none overlapping";
const char *const sn_bar_name =
    "nesting: a bar 90 x 10 on 50 x 100 placed turned a quarter, twice; with no turn allowed not at all";

void sn_grid_check(const cam_paths_t *rect30)
{
    // Count 8 and turns bit mask 1, so only turn 0 is allowed. With the wanted first x of 1.02 and
    // step 32.04, three fit across: the third ends at 1.02 + 2 × 32.04 + 30 = 95.1, and a fourth
    // would end past the 99 inside the margin. Two rows of those give the 6 wanted, so 2 of the 8
    // go unplaced.
    cam_nest_part_t part = {rect30, 8, 1};
    cam_nest_t a, b;
    char err[300] = "", err2[300] = "";
    int ok_a = sn_nest(&part, 1, 100, 50, 2, 1, 0, &a, err, sizeof err);
    // A second nest with the same input, kept in its own buffers, to compare layouts with sn_same.
    int ok_b = sn_nest(&part, 1, 100, 50, 2, 1, 0, &b, err2, sizeof err2);
    if (!ok_a) {
        // On failure the detail keeps the success format, filled with zeros, so the line reads the
        // same, with the reason in front.
        check(sn_grid_name, 0, "%s%d placed, the first at %.4f %.4f, the next %.4f along; overlap %.2g mm2, %.4f mm out; %s",
              err, 0, 0.0, 0.0, 0.0, 0.0, 0.0, "NOT the same twice");
        cam_nest_free(&a), cam_nest_free(&b);
        return;
    }
    double overlap, out;
    sn_measure(&part, 1, 100, 50, 2, 1, &a, &overlap, &out);
    double fx = a.n > 0 ? a.places[0].x : 0, fy = a.n > 0 ? a.places[0].y : 0;
    // The step is the X distance from placement 0 to placement 1, so the check takes placement 1
    // to lie next along the same row.
    double step = a.n > 1 ? a.places[1].x - a.places[0].x : 0;
    bool same = ok_b && sn_same(&a, &b);
    bool held = a.n == 6 && a.placed[0] == 6 && fabs(fx - 1.02) <= 0.001 && fabs(fy - 1.02) <= 0.001 &&
                fabs(step - 32.04) <= 0.001 && sn_measured_ok(overlap, out) && same;
    check(sn_grid_name, held, "%s%d placed, the first at %.4f %.4f, the next %.4f along; overlap %.2g mm2, %.4f mm out; %s",
          "", a.n, fx, fy, step, overlap, out, same ? "the same twice" : "NOT the same twice");
    cam_nest_free(&a), cam_nest_free(&b);
}

void sn_notch_check(const cam_paths_t *l_shape, const cam_paths_t *disc)
{
    // The L first, then the disc, one copy each, with turn 0 only. The plate has no room beside
    // the L's box: 1 + 40 + 2 + 20 = 63 is past 58 - 1 across and past 43 - 1 up. So the disc can
    // only go into the notch.
    cam_nest_part_t parts[2] = {{l_shape, 1, 1}, {disc, 1, 1}};
    cam_nest_t a;
    char err[300] = "";
    if (!sn_nest(parts, 2, 58, 43, 2, 1, 0, &a, err, sizeof err)) {
        check(sn_notch_name, 0, "%s%d placed%s%.3f %.3f; overlap %.2g mm2, %.4f mm out", err, 0, "", 0.0, 0.0, 0.0, 0.0);
        return;
    }
    double overlap, out;
    sn_measure(parts, 2, 58, 43, 2, 1, &a, &overlap, &out);
    bool two = a.n == 2;
    double dx = two ? a.places[1].x : 0, dy = two ? a.places[1].y : 0;
    bool held = two && a.places[0].part == 0 && a.places[1].part == 1;
    if (held) {
        double lx = a.places[0].x, ly = a.places[0].y;
        // The L's placement is its box's lower-left corner and the disc's is its centre, since
        // both were drawn about the origin. The first two terms say the disc's box reaches into
        // the L's 40 × 40 box. The third says the disc's bottom is above the lower arm's top at ly
        // + 15.
        held = lx + 40 > dx - 10 && ly + 40 > dy - 10 && dy - 10 > ly + 15;
    }
    held = held && sn_measured_ok(overlap, out);
    check(sn_notch_name, held, "%s%d placed%s%.3f %.3f; overlap %.2g mm2, %.4f mm out", "", a.n,
          two ? ", the disc at " : "", dx, dy, overlap, out);
    cam_nest_free(&a);
}

void sn_bar_check(const cam_paths_t *bar)
{
    // Turns mask 3 allows turns 0 and 1, and mask 1 only turn 0. A 90 mm bar upright cannot fit
    // the 48 mm inside the margin across, but turned a quarter it is 10 wide and 90 tall in the 98
    // up, so two fit side by side.
    cam_nest_part_t turned = {bar, 2, 3}, upright = {bar, 1, 1};
    cam_nest_t a, b;
    char err[300] = "", err_b[300] = "";
    int ok_a = sn_nest(&turned, 1, 50, 100, 2, 1, 0, &a, err, sizeof err);
    int ok_b = sn_nest(&upright, 1, 50, 100, 2, 1, 0, &b, err_b, sizeof err_b);
    // -1 in the detail when the no-turn nest itself failed, to tell it apart from 0 placed.
    int count_b = ok_b ? b.n : -1;
    // Wants success, no placements, and the part's placed count read as 0; a null placed array
    // fails.
    bool b_held = ok_b && b.n == 0 && b.placed && b.placed[0] == 0;
    if (!ok_a) {
        check(sn_bar_name, 0, "%s%d placed (turns %d %d); %d without turning", err, 0, -1, -1, count_b);
    } else {
        double overlap, out;
        sn_measure(&turned, 1, 50, 100, 2, 1, &a, &overlap, &out);
        // -1 stands for a missing placement, so the detail shows how many turns were found.
        int t0 = a.n > 0 ? a.places[0].turn : -1, t1 = a.n > 1 ? a.places[1].turn : -1;
        bool held = a.n == 2 && t0 == 1 && t1 == 1 && sn_measured_ok(overlap, out) && b_held;
        check(sn_bar_name, held, "%s%d placed (turns %d %d); %d without turning", "", a.n, t0, t1, count_b);
    }
    cam_nest_free(&a), cam_nest_free(&b);
}

// ---- nest_fuzz_test ----------------------------------------------------------------------------

const char *const sn_fuzz_name =
    "nesting random parts: rectangles, discs, L shapes, stars and rings in random counts and turns on "
    "random plates - none overlapping, all inside the margin, copies in order, the same layout twice";

// The run's one generator: every run draws the same cases.
struct sn_lcg_t {
    // The whole generator state, advanced by each draw. A seed fixes every value drawn after it.
    uint64_t state;
};

double sn_draw(sn_lcg_t *g)
{
    // Unsigned arithmetic wraps modulo 2^64, so each state follows from the last alone.
    g->state = g->state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits scaled by 2^-53 give a value in [0, 1), never 1.
    return (double)(g->state >> 11) * 0x1p-53;
}

int sn_draw_int(sn_lcg_t *g, int n)
{
    // An integer from 0 to n - 1. For example, n = 5 and a draw of 0.99 give 4.
    return (int)(sn_draw(g) * n);
}

// The raw outline of a fuzz shape: 0 rectangle, 1 disc, 2 L, 3 star, 4 ring.
void sn_fuzz_outline(cam_paths_t *raw, int shape, double a, double b)
{
    switch (shape) {
    case 0: {
        const double pts[4][2] = {{0, 0}, {a, 0}, {a, b}, {0, b}};
        sn_polygon(raw, pts, 4);
        break;
    }
    case 1: sn_circle(raw, 0, 0, a / 2, 1); break;
    // The arm is min(a - 3, b / 2) but at least 3. Since a is drawn at 6 or more, the notch keeps
    // at least 3. For example, a = 6 and b = 4 give min(3, 2) = 2, raised to 3.
    case 2: sn_l_shape(raw, a, fmax(fmin(a - 3, b / 2), 3)); break;
    case 3: {
        double pts[10][2];
        for (int i = 0; i < 10; i++) {
            // Ten points, every 36 degrees, alternating between radius a / 2 on even i and a / 4
            // on odd i.
            double s, c, r = i % 2 ? a / 4 : a / 2;
            cam_sincos(&s, &c, i * M_PI / 5);
            pts[i][0] = r * c, pts[i][1] = r * s;
        }
        sn_polygon(raw, pts, 10);
        break;
    }
    // Shape 4 and any other value give a ring: a disc of diameter a with a hole of half that
    // diameter.
    default:
        sn_circle(raw, 0, 0, a / 2, 1);
        sn_circle(raw, 0, 0, a / 4, -1);
        break;
    }
}

// parts[k] points at shapes[k] inside the same struct, so a case must not be copied or moved while
// its parts are in use. kinds says how many of the four entries are filled.
struct sn_fuzz_case_t {
    int kinds;
    cam_paths_t shapes[4];
    cam_nest_part_t parts[4];
    double x1, y1, gap, margin;
    uint8_t holes_filled;
};

// Draws one case in the fixed order; its regions made (0 with the reason when one fails).
int sn_fuzz_draw(sn_lcg_t *g, sn_fuzz_case_t *c, char err[300])
{
    // Every draw comes in a fixed order: five per kind, then the plate. Adding or moving a draw
    // changes every later case of the run.
    c->kinds = sn_draw_int(g, 4) + 1;
    int shape[4], turns[4], copies[4];
    double a[4], b[4];
    for (int k = 0; k < c->kinds; k++) {
        // a is in [6, 36) and b in [4, 24). The shape is 0 to 4. turns is 1 to 15, so the mask
        // always allows some turn, and copies is 1 to 6.
        a[k] = sn_draw(g) * 30 + 6;
        b[k] = sn_draw(g) * 20 + 4;
        shape[k] = sn_draw_int(g, 5);
        turns[k] = sn_draw_int(g, 15) + 1;
        copies[k] = sn_draw_int(g, 6) + 1;
    }
    // The plate's far corner is x in [40, 160) and y in [30, 130). Gap and margin are each in [0,
    // 4), and holes are taken as filled in about a quarter of cases.
    c->x1 = sn_draw(g) * 120 + 40;
    c->y1 = sn_draw(g) * 100 + 30;
    c->gap = sn_draw(g) * 4;
    c->margin = sn_draw(g) * 4;
    c->holes_filled = sn_draw(g) < 0.25;
    int ok = 1;
    for (int k = 0; k < c->kinds; k++) {
        cam_paths_t raw;
        cam_paths_init(&raw);
        sn_fuzz_outline(&raw, shape[k], a[k], b[k]);
        // A failing kind sets ok to 0, but the loop goes on, so every kind's region and part are
        // still set before returning.
        if (!sn_region(&raw, &c->shapes[k], err)) ok = 0;
        c->parts[k] = cam_nest_part_t{&c->shapes[k], copies[k], turns[k]};
    }
    return ok;
}

// Copies of each kind numbered 0, 1, 2, ... in the order placed.
bool sn_copies_in_order(const sn_fuzz_case_t *c, const cam_nest_t *r)
{
    // Within each kind, copies must appear in list order as 0, 1, 2 and so on. For example, copies
    // 0 then 2 fail when the 2 is met, since 1 was wanted.
    for (int k = 0; k < c->kinds; k++) {
        int next = 0;
        for (int i = 0; i < r->n; i++)
            if (r->places[i].part == k && r->places[i].copy != next++) return false;
    }
    return true;
}

// Each placement's turn must be 0 to 3 and have its bit set in the kind's mask; mask 5 (binary
// 101) allows turns 0 and 2. placed[k] must equal the placements counted for kind k and not exceed
// the copies asked for.
bool sn_counts_and_turns(const sn_fuzz_case_t *c, const cam_nest_t *r)
{
    int total = 0;
    for (int k = 0; k < c->kinds; k++) {
        int here = 0;
        for (int i = 0; i < r->n; i++) {
            const cam_nest_place_t &p = r->places[i];
            if (p.part != k) continue;
            here++;
            if (p.turn < 0 || p.turn > 3 || !((c->parts[k].turns >> p.turn) & 1)) return false;
        }
        if (!r->placed || here != r->placed[k] || here > c->parts[k].count) return false;
        total += r->placed[k];
    }
    for (int i = 0; i < r->n; i++)
        if (r->places[i].part < 0 || r->places[i].part >= c->kinds) return false;
    // The placed counts must add up to all placements, so no placement is unaccounted for.
    return total == r->n;
}

}   // namespace

void nest_test(void)
{
    char err[300] = "";
    // raw is one scratch set, initialised again before each shape because sn_region frees it.
    cam_paths_t raw, rect30, l_shape, disc, bar;
    cam_paths_init(&rect30), cam_paths_init(&l_shape), cam_paths_init(&disc), cam_paths_init(&bar);
    cam_paths_init(&raw);
    rect(&raw, 0, 30, 20);
    int ok = 1;
    sn_region_kept(&raw, &rect30, err, &ok);
    cam_paths_init(&raw);
    sn_l_shape(&raw, 40, 15);
    sn_region_kept(&raw, &l_shape, err, &ok);
    cam_paths_init(&raw);
    sn_circle(&raw, 0, 0, 10, 1);
    sn_region_kept(&raw, &disc, err, &ok);
    cam_paths_init(&raw);
    rect(&raw, 0, 90, 10);
    sn_region_kept(&raw, &bar, err, &ok);
    // Any failed region fails all three checks with the first reason kept, since their shapes are
    // not all there.
    if (!ok) {
        check(sn_grid_name, 0, "%s", err);
        check(sn_notch_name, 0, "%s", err);
        check(sn_bar_name, 0, "%s", err);
    } else {
        sn_grid_check(&rect30);
        sn_notch_check(&l_shape, &disc);
        sn_bar_check(&bar);
    }
    cam_paths_free(&rect30), cam_paths_free(&l_shape), cam_paths_free(&disc), cam_paths_free(&bar);
}

void nest_fuzz_test(void)
{
    // A fixed seed, so every run draws the same 24 cases and a failing case number stays the same
    // between runs.
    sn_lcg_t g = {20261003};
    int placed = 0, wanted = 0;
    double worst_overlap = 0, worst_out = 0;
    // Holds only the first failing case's description; later failures are counted in no detail.
    char first[400] = "";
    for (int n = 0; n < 24; n++) {
        sn_fuzz_case_t c = {};
        for (cam_paths_t &s : c.shapes) cam_paths_init(&s);
        char err[300] = "";
        cam_nest_t a = {}, b = {};
        // && stops early, so the nest runs only when every region was drawn, and a draw failure
        // leaves its reason in err.
        bool ran = sn_fuzz_draw(&g, &c, err) && sn_nest(c.parts, c.kinds, c.x1, c.y1, c.gap, c.margin,
                                                        c.holes_filled, &a, err, sizeof err);
        char err2[300] = "";
        // The repeat nest runs only after the first succeeded, with its own error buffer.
        bool ran_b = ran && sn_nest(c.parts, c.kinds, c.x1, c.y1, c.gap, c.margin, c.holes_filled, &b, err2,
                                    sizeof err2);
        double overlap = 0, out = 0;
        bool same = true, in_order = true, counts = true;
        // Totals and worst values gather only from cases that ran. A case that did not run fails
        // through held.
        if (ran) {
            sn_measure(c.parts, c.kinds, c.x1, c.y1, c.gap, c.margin, &a, &overlap, &out);
            placed += a.n;
            // wanted adds every copy asked for, placed or not, for the detail's placed-of-wanted
            // figure.
            for (int k = 0; k < c.kinds; k++) wanted += c.parts[k].count;
            worst_overlap = fmax(worst_overlap, overlap);
            worst_out = fmax(worst_out, out);
            same = ran_b && sn_same(&a, &b);
            in_order = sn_copies_in_order(&c, &a);
            counts = sn_counts_and_turns(&c, &a);
        }
        bool held = ran && same && in_order && counts && sn_measured_ok(overlap, out);
        if (!held && !first[0])
            snprintf(first, sizeof first,
                     "case %d (%d parts on %.1f x %.1f, gap %.2f, margin %.2f): %s%s%s%s overlap %.2g mm2, %.4f mm out", n,
                     c.kinds, c.x1, c.y1, c.gap, c.margin, ran ? (ran_b ? "" : err2) : err,
                     same ? "" : " not the same twice;", in_order ? "" : " copies out of order;",
                     counts ? "" : " counts or turns wrong;", overlap, out);
        cam_nest_free(&a), cam_nest_free(&b);
        // Shapes are freed after the nests, since the parts point at them.
        for (cam_paths_t &s : c.shapes) cam_paths_free(&s);
    }
    check(sn_fuzz_name, !first[0], "%d cases, %d of %d copies placed; overlap %.2g mm2 at most, %.4f mm out at most%s%s",
          24, placed, wanted, worst_overlap, worst_out, first[0] ? "; first failing: " : "", first);
}

namespace {

const char *const sn_holes_name =
    "nesting into holes: discs d10 into a ring's d40 hole on a plate just round it, said to lie in it, "
    "cut out before the ring; with the holes taken as filled none fits";
const char *const sn_lines_name =
    "nesting a disc of 2000 short lines: 6 on 100 x 50 at once (its lines thinned), none overlapping as "
    "the true outlines grown";
const char *const sn_tools_name =
    "a nest whose parts change tools: each cut-out back to the program's own tool (\"tool\": 0), the "
    "program T2 then T1 again";
const char *const sn_features_name =
    "a nested part's features turned a quarter and moved (100, 50): a rectangle's corners along X and Y, "
    "a circle's centre, bore points, a slot's ends, a shape's middle and rotate 90; the program as long; "
    "text moved (not turned), 3D and an unknown op said";
const char *const sn_job_name =
    "a job in a nest: 3 washers d20 laid out on 80 x 30, the job of features it makes - each copy cut "
    "out where it went (contour outside, 2.2 deep, 3 tabs); a plate, depth, parts, turns, count, a shape "
    "missing said, setups with nest said";

// Discs in the hole of placement 0 (its host, within 13.001 of its centre).
int sn_in_hole(const cam_nest_t *r)
{
    // Starts at 1 to skip the ring, placement 0. The hole's radius is 20, a disc's is 5 and the
    // gap is 2, so a disc's centre lies within 20 - 5 - 2 = 13 of the ring's centre, with 0.001 of
    // slack.
    int in = 0;
    for (int i = 1; i < r->n; i++) {
        const cam_nest_place_t &p = r->places[i];
        if (p.part == 1 && p.host == 0 && hypot(p.x - r->places[0].x, p.y - r->places[0].y) <= 13.001) in++;
    }
    return in;
}

// The discs cut first, the ring (placement 0) last.
bool sn_discs_then_ring(const cam_nest_t *r)
{
    // order holds at most 16 entries, so larger nests are refused before cam_nest_cut_order writes
    // into it.
    if (r->n < 1 || r->n > 16) return false;
    int order[16];
    cam_nest_cut_order(r, order);
    // The ring must be cut last; every earlier entry must be an in-range placement of a disc.
    if (order[r->n - 1] != 0) return false;
    for (int i = 0; i + 1 < r->n; i++)
        if (order[i] < 0 || order[i] >= r->n || r->places[order[i]].part != 1) return false;
    return true;
}

// A job's JSON, parsed; null (and a message naming it) when the literal does not read.
json_node *sn_json(const char *text, char *err, size_t errn)
{
    char why[200];
    json_node *n = json_parse(text, why, sizeof why);
    // The parse reason is prefixed "json: " so a failing check's detail shows where it came from.
    if (!n) snprintf(err, errn, "json: %s", why);
    return n;
}

bool sn_near(json_node *n, const char *key, double want)
{
    json_node *v = json_get(n, key);
    // Passes only for a number within 1e-9 of want; a missing key or another kind fails.
    return v && v->kind == JSON_NUMBER && fabs(v->number - want) <= 1e-9;
}

bool sn_point(json_node *p, double x, double y)
{
    json_node *px = json_at(p, 0), *py = json_at(p, 1);
    // Passes only for a two-element array of numbers, each within 1e-9 of its wanted coordinate.
    return p && p->kind == JSON_ARRAY && p->count == 2 && px && py && px->kind == JSON_NUMBER &&
           py->kind == JSON_NUMBER && fabs(px->number - x) <= 1e-9 && fabs(py->number - y) <= 1e-9;
}

// The placed features of nest_features_test's step 2 as the table gives them.
bool sn_placed_as_said(json_node *f)
{
    // Turned a quarter, each point (x, y) becomes (-y, x), then moves by (100, 50). The
    // rectangle's (2, 4) and (12, 10) become (96, 52) and (90, 62), hence x0 90, y0 52, x1 96, y1
    // 62. The circle's (20, 5) becomes (95, 70), the bore's (30, 3) becomes (97, 80), and the 40 ×
    // 20 contour's middle (20, 10) becomes (90, 70).
    if (!f || f->kind != JSON_ARRAY || f->count != 5) return false;
    json_node *rect_f = json_at(f, 0), *circle = json_at(f, 1), *bore = json_at(f, 2), *slot = json_at(f, 3),
              *shape = json_at(f, 4);
    json_node *points = json_get(bore, "points");
    return sn_near(rect_f, "x0", 90) && sn_near(rect_f, "y0", 52) && sn_near(rect_f, "x1", 96) &&
           sn_near(rect_f, "y1", 62) && sn_near(rect_f, "r", 1) && sn_near(circle, "cx", 95) &&
           sn_near(circle, "cy", 70) && points && points->kind == JSON_ARRAY && points->count == 2 &&
           sn_point(json_at(points, 0), 97, 80) && sn_point(json_at(points, 1), 91, 80) &&
           sn_near(slot, "x0", 86) && sn_near(slot, "y0", 52) && sn_near(slot, "x1", 86) &&
           sn_near(slot, "y1", 62) && sn_near(shape, "rotate", 90) && sn_point(json_get(shape, "center"), 90, 70);
}

// The job generated: its cut length and feature count; false with the reason.
bool sn_cut_of(json_node *job, double *cut, int *features, char *err, size_t errn)
{
    gen_info_t info;
    // Only the info is kept; the program text is freed at once.
    char *program = cam_job_generate(job, nullptr, nullptr, nullptr, nullptr, &info, err, errn);
    *cut = program ? info.feed_len : 0;
    *features = program ? info.feat_total : 0;
    free(program);
    gen_info_free(&info);
    return program != nullptr;
}

}   // namespace

void nest_holes_test(void)
{
    char err[300] = "";
    cam_paths_t raw, ring, disc;
    cam_paths_init(&ring), cam_paths_init(&disc), cam_paths_init(&raw);
    // A ring with outer diameter 60 and a hole of diameter 40. A plate of 62.5 leaves only 0.5
    // beyond the 60 plus both margins, so discs can fit only in the hole.
    sn_circle(&raw, 0, 0, 30, 1);
    sn_circle(&raw, 0, 0, 20, -1);
    int ok = 1;
    sn_region_kept(&raw, &ring, err, &ok);
    cam_paths_init(&raw);
    sn_circle(&raw, 0, 0, 5, 1);
    sn_region_kept(&raw, &disc, err, &ok);
    const char *fmt = "%s%d placed (%d in the hole), cut order %s; overlap %.2g mm2, %.4f mm out; holes filled: %d placed";
    if (!ok) {
        check(sn_holes_name, 0, fmt, err, 0, 0, "WRONG", 0.0, 0.0, -1);
        cam_paths_free(&ring), cam_paths_free(&disc);
        return;
    }
    // One ring on turn 0 only, and 8 discs with mask 15, allowing all four turns.
    cam_nest_part_t parts[2] = {{&ring, 1, 1}, {&disc, 8, 15}};
    cam_nest_t a, b;
    int ok_a = sn_nest(parts, 2, 62.5, 62.5, 2, 1, 0, &a, err, sizeof err);
    char err_b[300];
    // The same nest with holes taken as filled: only the ring should be placed, and placed[1] must
    // read 0 discs.
    int ok_b = sn_nest(parts, 2, 62.5, 62.5, 2, 1, 1, &b, err_b, sizeof err_b);
    int count_b = ok_b ? b.n : -1;
    double overlap = 0, out = 0;
    int in = 0;
    bool order_ok = false, held = false;
    if (ok_a) {
        sn_measure(parts, 2, 62.5, 62.5, 2, 1, &a, &overlap, &out);
        in = a.n > 0 ? sn_in_hole(&a) : 0;
        order_ok = sn_discs_then_ring(&a);
        // The ring must come first and lie in no hole (host -1), and every other placement must be
        // a disc in its hole. The cap of 16 matches sn_discs_then_ring's order buffer.
        held = a.n >= 5 && a.n <= 16 && a.places[0].part == 0 && a.places[0].host == -1 && in == a.n - 1 &&
               order_ok && sn_measured_ok(overlap, out) && ok_b && b.n == 1 && b.placed && b.placed[1] == 0;
    }
    check(sn_holes_name, held, fmt, ok_a ? "" : err, ok_a ? a.n : 0, in, order_ok ? "discs then the ring" : "WRONG",
          overlap, out, count_b);
    cam_nest_free(&a), cam_nest_free(&b);
    cam_paths_free(&ring), cam_paths_free(&disc);
}

void nest_lines_test(void)
{
    char err[300] = "";
    cam_paths_t raw, disc;
    cam_paths_init(&raw), cam_paths_init(&disc);
    cam_path_t *p = cam_paths_add(&raw);
    if (p) {
        p->closed = 1;
        // 2000 straight segments round a circle of radius 10, giving a part whose outline has many
        // vertices.
        for (int k = 0; k < 2000; k++) {
            double s, c;
            cam_sincos(&s, &c, 2 * M_PI * k / 2000);
            cam_path_add(p, 10 * c, 10 * s, 0);
        }
    }
    const char *fmt = "%s%d placed in %.2f s; overlap %.2g mm2, %.4f mm out";
    if (!sn_region(&raw, &disc, err)) {
        check(sn_lines_name, 0, fmt, err, 0, 0.0, 0.0, 0.0);
        return;
    }
    cam_nest_part_t part = {&disc, 6, 15};
    cam_nest_t a;
    // The nest is timed on the platform clock, and the check fails when it takes 30 s or more.
    double t0 = plat_now();
    int ok = sn_nest(&part, 1, 100, 50, 2, 1, 0, &a, err, sizeof err);
    double took = plat_now() - t0;
    double overlap = 0, out = 0;
    if (ok) sn_measure(&part, 1, 100, 50, 2, 1, &a, &overlap, &out);
    bool held = ok && a.n == 6 && sn_measured_ok(overlap, out) && took < 30;
    check(sn_lines_name, held, fmt, ok ? "" : err, ok ? a.n : 0, took, overlap, out);
    cam_nest_free(&a);
    cam_paths_free(&disc);
}

void nest_tools_test(void)
{
    // Two copies of a 30 × 18 plate, each with a drill on tool 2. The nested job should cut each
    // copy out with tool 0, so after the drills on T2 the program changes back to T1.
    const char *text =
        "{\"tool\": \"flat 3 n2 L15\", \"tools\": {\"1\": \"flat 3 n2 L15\", \"2\": \"drill 5\"}, \"nest\": {\"plate\": "
        "[0, 0, 80, 40], \"depth\": 3.3, \"parts\": [{\"shapes\": [{\"type\": \"rect\", \"x\": 0, \"y\": 0, \"w\": 30, "
        "\"h\": 18, \"r\": 3}], \"count\": 2, \"features\": [{\"op\": \"drill\", \"points\": [[6, 9], [24, 9]], "
        "\"depth\": 3.3, \"tool\": 2}]}]}}";
    char err[800] = "";
    json_node *job = sn_json(text, err, sizeof err);
    json_node *plain = job ? cam_job_nested(job, nullptr, err, sizeof err) : nullptr;
    int cutouts = 0, back = 0;
    json_node *features = json_get(plain, "features");
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++) {
        json_node *f = features->items[i];
        if (strcmp(json_str(json_get(f, "op")), "contour")) continue;
        cutouts++;
        json_node *tool = json_get(f, "tool");
        if (tool && tool->kind == JSON_NUMBER && tool->number == 0) back++;
    }
    char gerr[800] = "";
    const char *changes = "no change back";
    bool in_order = false;
    if (plain) {
        gen_info_t info;
        char *program = gen_text(plain, "nest tools", &info, gerr, sizeof gerr);
        const char *t2 = program ? strstr(program, "T2 M6") : nullptr;
        // The search for T1 starts at the T2 change, so T1 must come after T2 in the program.
        in_order = t2 && strstr(t2, "T1 M6");
        if (!program) changes = gerr;
        else if (in_order) changes = "T2 M6 then T1 M6";
        free(program);
        gen_info_free(&info);
    }
    check(sn_tools_name, plain && cutouts == 2 && back == 2 && in_order, "%s%d cut-outs, %d back to T0; %s",
          plain ? "" : err, cutouts, back, plain ? changes : "no change back");
    json_free(plain);
    json_free(job);
}

void nest_features_test(void)
{
    const char *text =
        "{\"tool\": \"flat 3 n2 L15\", \"features\": [{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 2, \"y0\": 4, "
        "\"x1\": 12, \"y1\": 10, \"r\": 1, \"depth\": 1}, {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 20, \"cy\": "
        "5, \"d\": 6, \"depth\": 1}, {\"op\": \"bore\", \"points\": [[30, 3], [30, 9]], \"d\": 4, \"depth\": 1}, {\"op\": "
        "\"slot\", \"x0\": 2, \"y0\": 14, \"x1\": 12, \"y1\": 14, \"width\": 4, \"depth\": 1}, {\"op\": \"contour\", "
        "\"side\": \"outside\", \"svg_path\": \"M 0 0 L 40 0 L 40 20 L 0 20 Z\", \"depth\": 2}]}";
    char err[400] = "";
    json_node *job = sn_json(text, err, sizeof err);
    // One quarter turn, then a move by (100, 50); sn_placed_as_said holds the wanted results.
    json_node *placed = job ? cam_job_features_placed(json_get(job, "features"), 1, 100, 50, err, sizeof err) : nullptr;
    bool moved = placed && sn_placed_as_said(placed);
    const char *moved_text = !placed ? err : moved ? "moved as said" : "NOT as said";

    // The placed part's program cuts as much as the part's own.
    double cut_a = 0, cut_b = 0;
    // Start values differ, so counts never match by accident when generation did not happen.
    int feat_a = -1, feat_b = -2;
    char gerr[400] = "";
    bool generated = false;
    if (placed) {
        jb_buf b = {};
        // The placed features are wrapped in a job with the same tool, so both programs differ
        // only in where the features lie.
        jb_puts(&b, "{\"tool\": \"flat 3 n2 L15\", \"features\": ");
        jb_json(&b, placed);
        jb_puts(&b, "}");
        json_node *placed_job = b.text ? sn_json(b.text, gerr, sizeof gerr) : nullptr;
        jb_free(&b);
        generated = placed_job && sn_cut_of(job, &cut_a, &feat_a, gerr, sizeof gerr) &&
                    sn_cut_of(placed_job, &cut_b, &feat_b, gerr, sizeof gerr);
        json_free(placed_job);
    }
    // The lengths may differ by up to 1% of the part's own, but the feature counts must match
    // exactly.
    bool as_long = generated && fabs(cut_a - cut_b) <= 0.01 * cut_a && feat_a == feat_b;

    // What cannot be turned or placed is refused, saying why.
    struct {
        const char *features;
        int turns;
        const char *says;
    } refused[] = {
        {"[{\"op\": \"engrave\", \"text\": \"A1\", \"x\": 2, \"y\": 2, \"height\": 4, \"depth\": 0.2}]", 1,
         "single-stroke text is not turned"},
        {"[{\"op\": \"finish3d\", \"geometry\": \"boss\"}]", 0, "a 3D operation"},
        {"[{\"op\": \"knurl\", \"x\": 1}]", 0, "op 'knurl' is not one"},
    };
    char said[300] = "all said";
    // Stops at the first case not refused as wanted, keeping that case's text in said.
    for (size_t i = 0; i < sizeof refused / sizeof refused[0] && !strcmp(said, "all said"); i++) {
        char why[400] = "";
        json_node *f = sn_json(refused[i].features, why, sizeof why);
        json_node *r = f ? cam_job_features_placed(f, refused[i].turns, 0, 0, why, sizeof why) : nullptr;
        // %.250s keeps the text within said's 300 bytes.
        if (r || !strstr(why, refused[i].says)) snprintf(said, sizeof said, "case %d: %.250s", (int)i + 1, r ? "placed" : why);
        json_free(r);
        json_free(f);
    }

    // Text is moved, never turned.
    char terr[400] = "";
    json_node *text_f =
        sn_json("[{\"op\": \"engrave\", \"text\": \"A1\", \"x\": 2, \"y\": 3, \"height\": 4, \"depth\": 0.2}]", terr,
                sizeof terr);
    // With no turn and a move of (10, 20), the text at (2, 3) should land at (12, 23).
    json_node *text_p = text_f ? cam_job_features_placed(text_f, 0, 10, 20, terr, sizeof terr) : nullptr;
    json_node *t0 = json_at(text_p, 0);
    bool text_moved = t0 && sn_near(t0, "x", 12) && sn_near(t0, "y", 23);

    bool held = moved && as_long && !strcmp(said, "all said") && text_moved;
    check(sn_features_name, held, "%s; cut %.3f / %.3f mm%s%s; %s; text %s", moved_text, cut_a, cut_b,
          !generated ? ": " : as_long ? "" : " - not as long",
          !generated ? gerr : feat_a == feat_b ? "" : ", the feature counts differ", said,
          text_moved ? "moved" : "NOT moved");
    json_free(text_p);
    json_free(text_f);
    json_free(placed);
    json_free(job);
}

void nest_job_test(void)
{
    // Three washers, each a d20 disc with a d8 hole cut, on an 80 × 30 plate, cut 2.2 deep.
    const char *text =
        "{\"name\": \"w.nc\", \"tool\": \"flat 3 n2 L15\", \"nest\": {\"plate\": [0, 0, 80, 30], \"depth\": 2.2, "
        "\"parts\": [{\"shapes\": [{\"type\": \"circle\", \"cx\": 0, \"cy\": 0, \"d\": 20}, {\"type\": \"circle\", "
        "\"cx\": 0, \"cy\": 0, \"d\": 8, \"op\": \"cut\"}], \"count\": 3}]}}";
    char err[700] = "";
    json_node *job = sn_json(text, err, sizeof err);
    cam_nest_t nest = {};
    json_node *plain = job ? cam_job_nested(job, &nest, err, sizeof err) : nullptr;
    json_node *features = json_get(plain, "features");
    // The nest must place all 3 copies and the plain job keep 3 features, its name and its nest.
    bool laid = plain && nest.n == 3 && nest.placed && nest.placed[0] == 3 && features &&
                features->kind == JSON_ARRAY && features->count == 3 && json_get(plain, "nest") &&
                !strcmp(json_str(json_get(plain, "name")), "w.nc");
    for (int i = 0; laid && i < 3; i++) {
        json_node *f = features->items[i];
        laid = !strcmp(json_str(json_get(f, "op")), "contour") && !strcmp(json_str(json_get(f, "side")), "outside") &&
               sn_near(f, "depth", 2.2) && sn_near(f, "tabs", 3) &&
               sn_point(json_get(f, "center"), nest.places[i].x, nest.places[i].y);
    }
    const char *laid_text = !plain ? err : laid ? "laid out and cut out" : "NOT as said";

    struct {
        const char *job;
        const char *says;
    } refused[] = {
        {"{\"features\": [], \"nest\": {}}", "nest makes the job's features"},
        {"{\"nest\": {\"depth\": 2, \"parts\": [{\"geometry\": \"x\"}]}}", "nest: plate"},
        {"{\"nest\": {\"plate\": [0, 0, 50, 50], \"parts\": [{\"geometry\": \"x\"}]}}", "nest: depth"},
        {"{\"nest\": {\"plate\": [0, 0, 50, 50], \"depth\": 2, \"parts\": []}}", "nest: {plate"},
        {"{\"nest\": {\"plate\": [0, 0, 50, 50], \"depth\": 2, \"parts\": [{\"shapes\": [{\"type\": \"circle\", \"cx\": "
         "0, \"cy\": 0, \"d\": 9}], \"turns\": [45]}]}}",
         "part 1 - turns"},
        {"{\"nest\": {\"plate\": [0, 0, 50, 50], \"depth\": 2, \"parts\": [{\"shapes\": [{\"type\": \"circle\", \"cx\": "
         "0, \"cy\": 0, \"d\": 9}], \"count\": 0}]}}",
         "part 1 - count"},
        {"{\"nest\": {\"plate\": [0, 0, 50, 50], \"depth\": 2, \"parts\": [{\"count\": 2}]}}", "no shape in it"},
    };
    char said[340] = "all said";
    // Each broken nest must fail with its message holding the wanted words; the loop stops at the
    // first that does not.
    for (size_t i = 0; i < sizeof refused / sizeof refused[0] && !strcmp(said, "all said"); i++) {
        char why[700] = "";
        json_node *j = sn_json(refused[i].job, why, sizeof why);
        json_node *r = j ? cam_job_nested(j, nullptr, why, sizeof why) : nullptr;
        if (r || !strstr(why, refused[i].says)) snprintf(said, sizeof said, "case %d: %.300s", (int)i + 1, r ? "made" : why);
        json_free(r);
        json_free(j);
    }
    if (!strcmp(said, "all said")) {
        char why[700] = "";
        json_node *j = sn_json("{\"setups\": [{\"features\": [{\"op\": \"face\"}]}], \"nest\": {}}", why, sizeof why);
        // A job with both setups and nest must give -1 from cam_job_setups, with a message that
        // includes an example.
        int setups = j ? cam_job_setups(j, why, sizeof why) : 0;
        if (setups != -1 || !strstr(why, "setups or nest, not both yet") || !strstr(why, "e.g."))
            snprintf(said, sizeof said, "case %d: %.300s", (int)(sizeof refused / sizeof refused[0]) + 1,
                     setups != -1 ? "not refused" : why);
        json_free(j);
    }
    check(sn_job_name, laid && !strcmp(said, "all said"), "%s; %s", laid_text, said);
    // nest was filled by cam_job_nested and is freed here with the JSON.
    cam_nest_free(&nest);
    json_free(plain);
    json_free(job);
}
