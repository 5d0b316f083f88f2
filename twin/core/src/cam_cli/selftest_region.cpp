// The CAM self-test's region checks. Arcs must come out of every operation as exact bulges, so
// the areas are held to the closed-form values and the arcs counted; the random outlines are
// tested against the definition of an offset (the points within d of the region), never against
// another offsetter. A failing check's detail says what it gave and what was wanted.
#include "cam_cli/selftest_region.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/cam_math.h"

namespace {

const double sgr_pi = 3.14159265358979323846;


// The clauses gathered in bad go after the detail's values; empty when none failed.
const char *sgr_tail(const st_bad_t &bad)
{
    return bad.empty() ? "" : bad.c_str();
}

// A vertex with a nonzero bulge starts an arc, so this counts the arcs over all loops.
int sgr_arcs(const cam_paths_t *set)
{
    int arcs = 0;
    for (int i = 0; i < set->n; i++)
        for (int k = 0; k < set->p[i].n; k++)
            if (fabs(set->p[i].v[k][2]) > 1e-12) arcs++;
    return arcs;
}

// Two vertices with bulge 1 are two half turns: a circle of radius 10 about (5, 5), with area 100
// pi, or 314.159.
void sgr_circle(cam_paths_t *set)
{
    cam_paths_init(set);
    cam_path_t *p = cam_paths_add(set);
    // If the path cannot be added, the set is left empty and the checks fail on its shape.
    if (!p) return;
    p->closed = 1;
    cam_path_add(p, 15, 5, 1);
    cam_path_add(p, -5, 5, 1);
}

// A 40 by 30 rectangle with a hole of radius 5 about (20, 15). The hole's bulges of -1 run it the
// other way, giving area 1200 - 25 pi = 1121.460.
void sgr_plate(cam_paths_t *set)
{
    cam_paths_init(set);
    cam_path_t *p = cam_paths_add(set);
    if (!p) return;
    p->closed = 1;
    cam_path_add(p, 0, 0, 0);
    cam_path_add(p, 40, 0, 0);
    cam_path_add(p, 40, 30, 0);
    cam_path_add(p, 0, 30, 0);
    cam_path_t *h = cam_paths_add(set);
    if (!h) return;
    h->closed = 1;
    cam_path_add(h, 25, 15, -1);
    cam_path_add(h, 15, 15, -1);
}

// The region's loop count, area and arcs against the wanted ones (loops always, the rest when
// asked: a negative arcs or a not-a-number area is not checked); clauses into bad.
void sgr_shape(st_bad_t *bad, int ok, const char *err, const cam_paths_t *r, int loops, double area, int arcs)
{
    // A failed operation is the only clause; the shape is not inspected.
    if (!ok) {
        st_clause(bad, "failed (%s) want success", err);
        return;
    }
    if (r->n != loops) st_clause(bad, "%d loops want %d", r->n, loops);
    double a = cam_paths_area(r);
    // Areas are held to 0.01, which still separates the exact arcs from a chorded circle.
    if (!std::isnan(area) && !(fabs(a - area) < 0.01)) st_clause(bad, "area %.6f want %.6f", a, area);
    if (arcs >= 0 && sgr_arcs(r) != arcs) st_clause(bad, "%d arcs want %d", sgr_arcs(r), arcs);
}

void sgr_circle_checks(void)
{
    char err[800] = "";
    cam_paths_t circle, r;
    sgr_circle(&circle);
    int ok = cam_region(&circle, 1, nullptr, 1, 0, &r, err, sizeof err);
    st_bad_t bad = {};
    sgr_shape(&bad, ok, err, &r, 1, 314.1592653589793, 2);
    check("region: a circle", bad.empty(), "%d loops, area %.6f, %d arcs%s", r.n, cam_paths_area(&r), sgr_arcs(&r),
          sgr_tail(bad));

    // The boundary is at 15 and -5 in both axes, so the points 0.01 inside and outside test each
    // side. (12, 12) is 9.90 from the centre and so inside.
    static const struct {
        double x, y;
        bool inside;
    } points[] = {
        {5, 5, true},      {5, 14.99, true},     {5, 15.01, false}, {5, -4.99, true}, {5, -5.01, false},
        {14.99, 5, true},  {15.01, 5, false},    {-4.99, 5, true},  {-5.01, 5, false}, {12, 12, true},
    };
    bad.clear();
    for (const auto &pt : points) {
        bool of_r = cam_paths_inside(&r, 0, pt.x, pt.y);
        bool of_circle = cam_paths_inside(&circle, 0, pt.x, pt.y);
        if (of_r != pt.inside)
            st_clause(&bad, "(%g, %g) in the region %s want %s", pt.x, pt.y, of_r ? "in" : "out", pt.inside ? "in" : "out");
        if (of_circle != pt.inside)
            st_clause(&bad, "(%g, %g) in the circle %s want %s", pt.x, pt.y, of_circle ? "in" : "out",
                      pt.inside ? "in" : "out");
    }
    check("inside: a circle's centre (on the chord between its halves), by its top, bottom and sides", bad.empty(), "%s",
          bad.empty() ? "" : bad.c_str() + 1);

    cam_paths_t o;
    bad.clear();
    // Shrunk by 3 the radius is 7: area 49 pi, still two arcs.
    ok = cam_offset(&r, &o, err, sizeof err, -3);
    sgr_shape(&bad, ok, err, &o, 1, 153.93804002589985, 2);
    check("offset: a circle shrunk by 3", bad.empty(), "area %.6f (pi 49 = %.6f), %d arcs%s", cam_paths_area(&o),
          49 * sgr_pi, sgr_arcs(&o), sgr_tail(bad));
    cam_paths_free(&o);

    bad.clear();
    // Grown by 2 the radius is 12: area 144 pi, or 452.389; arcs not counted.
    ok = cam_offset(&r, &o, err, sizeof err, 2);
    sgr_shape(&bad, ok, err, &o, 1, 452.3893421169302, -1);
    check("offset: a circle grown by 2", bad.empty(), "area %.6f%s", cam_paths_area(&o), sgr_tail(bad));
    cam_paths_free(&o);
    cam_paths_free(&r);
    cam_paths_free(&circle);
}

void sgr_plate_checks(void)
{
    char err[800] = "";
    cam_paths_t plate, p, o;
    sgr_plate(&plate);
    int ok = cam_region(&plate, 0, nullptr, 0, 0, &p, err, sizeof err);
    st_bad_t bad = {};
    sgr_shape(&bad, ok, err, &p, 2, 1121.460183660255, -1);
    // The hole is the second loop, and its tag must come out 0.
    if (ok && p.n == 2 && p.p[1].tag != 0) st_clause(&bad, "the second loop's tag %d want 0", p.p[1].tag);
    check("region: a rectangle with a hole", bad.empty(), "%d loops, area %.4f%s", p.n, cam_paths_area(&p), sgr_tail(bad));

    bad.clear();
    // The outline goes to 34 by 24 (816) and the hole to radius 8 (64 pi): 816 - 201.062 =
    // 614.938.
    ok = cam_offset(&p, &o, err, sizeof err, -3);
    sgr_shape(&bad, ok, err, &o, 2, 614.9380701702532, -1);
    check("offset: shrunk, the hole grows", bad.empty(), "area %.4f%s", cam_paths_area(&o), sgr_tail(bad));
    cam_paths_free(&o);

    bad.clear();
    // 1200 plus sides 2 wide (280) plus four quarter-circle corners (4 pi), less the hole of
    // radius 3 (9 pi): 1492.566 - 28.274.
    const double grown = 1464.292036732051;
    ok = cam_offset(&p, &o, err, sizeof err, 2);
    // Six arcs: the four rounded corners and the hole's two halves; the outline's 8 vertices are
    // its 4 sides and 4 corners.
    sgr_shape(&bad, ok, err, &o, 2, grown, 6);
    int first = o.n > 0 ? o.p[0].n : 0;
    if (ok && first != 8) st_clause(&bad, "the first loop's %d vertices want 8", first);
    check("offset: grown, round corners, the hole shrinks", bad.empty(), "area %.4f (%.4f), %d vertices%s",
          cam_paths_area(&o), grown, first, sgr_tail(bad));
    cam_paths_free(&o);

    bad.clear();
    // Shrunk by 9 the outline is x 9..31, y 9..21, and the hole's radius is 14. Its farthest
    // corner, (9, 9), is 12.5 from (20, 15), so nothing is left.
    ok = cam_offset(&p, &o, err, sizeof err, -9);
    sgr_shape(&bad, ok, err, &o, 0, NAN, -1);
    check("offset: shrunk to nothing", bad.empty(), "%d loops%s", o.n, sgr_tail(bad));
    cam_paths_free(&o);
    cam_paths_free(&p);
    cam_paths_free(&plate);
}

void sgr_band_and_fit_checks(void)
{
    char err[800] = "";
    cam_paths_t line, b;
    cam_paths_init(&line);
    cam_path_t *l = cam_paths_add(&line);
    if (l) cam_path_add(l, 0, 0, 0), cam_path_add(l, 10, 0, 0);
    // A band of half-width 1 round a 10 mm line is a stadium: 10 x 2 + pi = 23.142.
    int ok = cam_band(&line, &b, err, sizeof err, 1);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed (%s) want success", err);
    else if (!(fabs(cam_paths_area(&b) - 23.141592653589793) < 0.01))
        st_clause(&bad, "area %.6f want %.6f", cam_paths_area(&b), 23.141592653589793);
    check("band: along a line", bad.empty(), "area %.4f%s", cam_paths_area(&b), sgr_tail(bad));
    cam_paths_free(&b);
    cam_paths_free(&line);

    cam_path_t poly;
    cam_path_init(&poly);
    poly.closed = 1;
    // 400 chords of a radius-10 circle, whose own area is 314.146, about 0.013 short of 100 pi.
    for (int k = 0; k < 400; k++) {
        double s, c;
        cam_sincos(&s, &c, 2 * sgr_pi * k / 400);
        cam_path_add(&poly, 10 * c, 10 * s, 0);
    }
    ok = cam_path_fit_arcs(&poly, 0.002);
    int arcs = 0;
    for (int k = 0; k < poly.n; k++)
        if (fabs(poly.v[k][2]) > 1e-12) arcs++;
    double area = cam_path_area(&poly);
    bad.clear();
    if (!ok) st_clause(&bad, "failed want success");
    if (poly.n != 2) st_clause(&bad, "%d vertices want 2", poly.n);
    if (arcs != 2) st_clause(&bad, "%d arcs want 2", arcs);
    // The 1e-6 tolerance holds only if the fitted arcs lie on the true circle and not on the
    // chords.
    if (!(fabs(area - 100 * sgr_pi) < 1e-6)) st_clause(&bad, "area %.9f want %.9f", area, 100 * sgr_pi);
    check("arcs fitted: a circle's chords as two half turns", bad.empty(), "%d vertices, %d arcs, area %.6f%s", poly.n,
          arcs, area, sgr_tail(bad));
    cam_path_free(&poly);

    cam_path_t run;
    cam_path_init(&run);
    // Eleven points on one line, of slope 0.5, in an open path; fitting must leave one segment and
    // no arc.
    for (int k = 0; k <= 10; k++) cam_path_add(&run, k, 0.5 * k, 0);
    ok = cam_path_fit_arcs(&run, 0.002);
    arcs = 0;
    for (int k = 0; k < run.n; k++)
        if (fabs(run.v[k][2]) > 1e-12) arcs++;
    bad.clear();
    if (!ok) st_clause(&bad, "failed want success");
    if (run.n != 2) st_clause(&bad, "%d vertices want 2", run.n);
    if (arcs) st_clause(&bad, "%d arcs want none", arcs);
    check("arcs fitted: a straight run stays one line", bad.empty(), "%d vertices%s", run.n, sgr_tail(bad));
    cam_path_free(&run);
}

// ---- random outlines ---------------------------------------------------------------------------

// The one seeded generator of the self-test's random cases: a draw in [0, 1).
double sgr_draw(uint64_t *state)
{
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits divided by 2 to the 53rd give a double in [0, 1) without rounding up to 1.
    return (double)(*state >> 11) * (1.0 / 9007199254740992.0);
}

// Draws are consumed whether or not a path could be added, so the later shapes and points stay the
// same.
void sgr_random_shape(uint64_t *st, int s, cam_paths_t *raw)
{
    cam_paths_init(raw);
    cam_path_t *p = cam_paths_add(raw);
    // 5 to 34 vertices about (50, 50), each at its step angle jittered by up to 0.3 of a step.
    int n = (int)floor(30 * sgr_draw(st)) + 5;
    for (int k = 0; k < n; k++) {
        double theta = (k + 0.3 * sgr_draw(st)) * 2 * sgr_pi / n;
        double r = 10 + 25 * sgr_draw(st);
        // The radius is 10 to 35, but one vertex in ten dips to 2 to 5, making deep notches that
        // offsets must cope with.
        if (sgr_draw(st) < 0.1) r = 2 + 3 * sgr_draw(st);
        double bulge = 0;
        // Three edges in ten bow, with a bulge between -0.8 and 0.8.
        if (sgr_draw(st) < 0.3) bulge = (sgr_draw(st) - 0.5) * 1.6;
        if (p) cam_path_add(p, 50 + r * cam_cos(theta), 50 + r * cam_sin(theta), bulge);
    }
    if (p) p->closed = 1;
    // Every third shape, 14 of the 40, gets a round hole of radius 2 to 6 near the centre, run the
    // other way.
    if (s % 3 == 0) {
        double x = 50 + (sgr_draw(st) - 0.5) * 4;
        double y = 50 + (sgr_draw(st) - 0.5) * 4;
        double rho = 2 + 4 * sgr_draw(st);
        cam_path_t *h = cam_paths_add(raw);
        if (h) {
            h->closed = 1;
            cam_path_add(h, x + rho, y, -1);
            cam_path_add(h, x - rho, y, -1);
        }
    }
}

}   // namespace

void region_test(void)
{
    sgr_circle_checks();
    sgr_plate_checks();
    sgr_band_and_fit_checks();
}

void offset_fuzz_test(void)
{
    static const double dists[7] = {-0.3, -1, -3, -7, 0.5, 2, 6};
    // A fixed seed, so each run tests the same shapes and points.
    uint64_t st = 11400714819323198485ULL;
    int wrong = 0, counted = 0, shapes = 0;
    char note[400] = "";
    char err[800];
    for (int s = 0; s < 40; s++) {
        cam_paths_t raw, g;
        sgr_random_shape(&st, s, &raw);
        int ok = cam_region(&raw, 0, nullptr, 0, 0, &g, err, sizeof err);
        cam_paths_free(&raw);
        // A region that cannot be built counts as one wrong and keeps its error as the example;
        // that shape is not offset.
        if (!ok) {
            wrong++;
            snprintf(note, sizeof note, "shape %d: %.200s", s, err);
            continue;
        }
        shapes++;
        for (double d : dists) {
            cam_paths_t o;
            if (!cam_offset(&g, &o, err, sizeof err, d)) {
                wrong++;
                snprintf(note, sizeof note, "shape %d offset %g: %.200s", s, d, err);
                continue;
            }
            for (int i = 0; i < 400; i++) {
                // 400 points per offset, spread over the square 5..95 that holds every shape.
                double x = 50 + (sgr_draw(&st) - 0.5) * 90;
                double y = 50 + (sgr_draw(&st) - 0.5) * 90;
                bool in_g = cam_paths_inside(&g, 0, x, y);
                bool in_o = cam_paths_inside(&o, 0, x, y);
                double m;
                // Shrinking never adds a point outside the region, and growing never drops one
                // inside, so only the sign matters in these cases.
                if (d < 0 && !in_g) m = -1;
                else if (d > 0 && in_g) m = 1;
                else {
                    // m is the point's signed distance to the offset's boundary, positive for
                    // inside. E.g. d -3 and a point inside at 5 gives 2 (in); d 2 and a point
                    // outside at 1.5 gives 0.5 (in).
                    double dist = cam_paths_dist(&g, x, y);
                    m = in_g ? dist + d : d - dist;
                    // Points within 0.002 of the boundary are not judged and are not counted.
                    if (fabs(m) < 0.002) continue;
                }
                counted++;
                if (in_o != (m > 0)) {
                    wrong++;
                    // Only the last wrong case is kept as the example.
                    snprintf(note, sizeof note, "shape %d offset %g: (%.4f, %.4f) %s the result, %.4f from the line", s,
                             d, x, y, in_o ? "in" : "not in", m);
                }
            }
            cam_paths_free(&o);
        }
        cam_paths_free(&g);
    }
    check("offset: 40 random outlines, 7 offsets each, against the definition", wrong == 0,
          "%d of %d points wrong (%d shapes)%s%s%s", wrong, counted, shapes, note[0] ? "; e.g. " : "", note,
          wrong ? " - want none wrong" : "");
}
