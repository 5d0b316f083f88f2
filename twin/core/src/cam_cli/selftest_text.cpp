// The CAM self-test's checks of placement, formula curves, basic shapes and text. Each input is a
// JSON spec imported as the assistant or a job would; the checks read the paths' counts, signed
// areas, boxes and arcs and the words of the messages, and a failing check's detail says what
// each part gave and what was wanted.
#include "cam_cli/selftest_text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_import.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"

namespace {


// The failure is added as a clause instead of failing at once, so one check can list every missing
// phrase.
void sgt_holds(st_bad_t *bad, const char *text, const char *part)
{
    if (!strstr(text, part)) st_clause(bad, "message \"%.200s\" want \"%s\" in it", text, part);
}

// Counts the vertices whose third value is non-zero beyond 1e-12, the count the outline check
// takes as its arcs.
int sgt_arcs(const cam_paths_t *set)
{
    int arcs = 0;
    for (int i = 0; i < set->n; i++)
        for (int k = 0; k < set->p[i].n; k++)
            if (fabs(set->p[i].v[k][2]) > 1e-12) arcs++;
    return arcs;
}

// A spec that must be refused with a message holding each of the phrases (null ends them); the
// detail is the message (or `read` when it was read).
void sgt_refused(const char *name, const char *spec, const char *read, const char *const *phrases)
{
    char err[800] = "";
    cam_shape_t shape;
    int ok = shape_of(spec, &shape, err, sizeof err);
    st_bad_t bad = {};
    // A spec that is read counts as a failure, and the phrases are still checked against err.
    if (ok) st_clause(&bad, "read want refused");
    for (int i = 0; phrases[i]; i++) sgt_holds(&bad, err, phrases[i]);
    // bad.empty() decides the check; the detail shows `read` when the spec was read and the
    // message otherwise.
    check(name, bad.empty(), "%s%s", ok ? read : err, bad.c_str());
    cam_shape_free(&shape);
}

void sgt_placement_and_curves(void)
{
    static const char *const far[] = {"from the origin", "e.g. {", nullptr};
    // 200000 mm places the shape 200 m from the origin.
    sgt_refused("import: a shape placed 200 m out - refused, with an example",
               "{\"svg_path\": \"M 0,0 L 10,0 L 10,10 Z\", \"center\": [200000, 0]}", "placed", far);

    char err[800] = "";
    cam_shape_t shape;
    int ok = shape_of("{\"curve\": {\"x\": \"16*sin(t)^3\", \"y\": \"13cos(t) - 5cos(2t) - 2cos(3t) - cos(4t)\", "
                      "\"t\": [0, \"2*pi\"]}, \"width_mm\": 40, \"tolerance\": 0.005}",
                      &shape, err, sizeof err);
    st_bad_t bad = {};
    // Points are read from the first path only, and are 0 when there are no paths.
    int points = shape.paths.n > 0 ? shape.paths.p[0].n : 0;
    if (!ok) st_clause(&bad, "failed want read");
    // When the count is not 1 the first test is true, so p[0] is read only when a path exists.
    if (shape.paths.n != 1 || !shape.paths.p[0].closed) st_clause(&bad, "%d paths want 1 closed", shape.paths.n);
    if (points <= 50) st_clause(&bad, "%d points want more than 50", points);
    check("curve: a heart from its formula, closed", bad.empty(), "%s %d points%s", err, points, bad.c_str());
    cam_shape_free(&shape);

    static const char *const unread[] = {"')'", "e.g.", nullptr};
    sgt_refused("curve: a formula that cannot be read, said", "{\"curve\": {\"x\": \"sin(t\", \"y\": \"t\"}}", "read",
               unread);
}

void sgt_shapes(void)
{
    char err[800] = "";
    cam_shape_t shape;
    int ok = shape_of("{\"shapes\": [{\"type\": \"rect\", \"x\": 0, \"y\": 0, \"w\": 60, \"h\": 40, \"r\": 5}, "
                      "{\"type\": \"circle\", \"cx\": 30, \"cy\": 20, \"d\": 12, \"op\": \"cut\"}, "
                      "{\"type\": \"slot\", \"x0\": 10, \"y0\": 8, \"x1\": 50, \"y1\": 8, \"w\": 4, \"op\": \"cut\"}]}",
                      &shape, err, sizeof err);
    // A 60 by 40 plate with r5 corners is 2400 - (4 - π)·25 = 2378.540; minus the d12 hole,
    // 113.097, and the slot, 40·4 + π·2² = 172.566, this gives 2092.876.
    const double want = 2092.876110196153;
    double area = cam_paths_area(&shape.paths);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want read");
    if (shape.paths.n != 3) st_clause(&bad, "%d paths want 3", shape.paths.n);
    if (!(fabs(area - want) < 0.01)) st_clause(&bad, "area %.4f want %.4f", area, want);
    check("shapes: a plate, a hole and a slot cut", bad.empty(), "%s area %.4f (%.4f)%s", err, area, want, bad.c_str());
    cam_shape_free(&shape);

    err[0] = 0;
    ok = shape_of("{\"text\": {\"text\": \"KR-5\", \"height\": 8}}", &shape, err, sizeof err);
    cam_box_t box;
    cam_paths_bbox(&shape.paths, &box);
    int closed = cam_paths_count(&shape.paths, 1);
    bad = {};
    if (!ok) st_clause(&bad, "failed want read");
    if (shape.paths.n <= 3) st_clause(&bad, "%d strokes want more than 3", shape.paths.n);
    if (closed) st_clause(&bad, "%d closed want none", closed);
    // The tests are written as !(… <= …) so that a NaN bound fails too.
    if (!(fabs(box.ymax - 8) <= 0.5) || !(fabs(box.ymin) <= 0.5))
        st_clause(&bad, "Y %g..%g want 0..8 within 0.5", box.ymin, box.ymax);
    check("text: single strokes, 8 mm capitals", bad.empty(), "%s %d strokes, box %g %g %g %g%s", err, shape.paths.n,
          box.xmin, box.ymin, box.xmax, box.ymax, bad.c_str());
    cam_shape_free(&shape);

    static const char *const missing[] = {"U+4E2D", nullptr};
    sgt_refused("text: a character the fonts do not have, said", "{\"text\": \"\xE4\xB8\xAD\"}", "read", missing);
}

void sgt_outlines(void)
{
    char err[800] = "";
    cam_shape_t shape;
    int ok = shape_of("{\"text\": \"HO\", \"font\": \"sans\", \"text_height\": 10}", &shape, err, sizeof err);
    // Paths are sorted by the sign of their area; zero-area paths count on neither side.
    int pos = 0, neg = 0;
    for (int i = 0; i < shape.paths.n; i++) {
        double a = cam_path_area(&shape.paths.p[i]);
        if (a > 0) pos++;
        else if (a < 0) neg++;
    }
    // An inverted box stays in place when there are no paths, so the H check then fails.
    cam_box_t h = {INFINITY, INFINITY, -INFINITY, -INFINITY}, all;
    if (shape.paths.n > 0) cam_path_bbox(&shape.paths.p[0], &h);
    cam_paths_bbox(&shape.paths, &all);
    int arcs = sgt_arcs(&shape.paths);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want read");
    if (shape.paths.n != 3) st_clause(&bad, "%d loops want 3", shape.paths.n);
    // One sign for the outer loops of H and O and the other for O's counter; either orientation is
    // accepted.
    if (!((pos == 2 && neg == 1) || (pos == 1 && neg == 2)))
        st_clause(&bad, "%d positive and %d negative want the counter the other way round", pos, neg);
    if (!(h.ymin == 0 && h.ymax == 10)) st_clause(&bad, "H %g..%g want 0..10", h.ymin, h.ymax);
    // The whole text must top out just above the H's 10, by less than 0.4.
    if (!(all.ymax > 10 && all.ymax < 10.4)) st_clause(&bad, "top %g want above 10, below 10.4", all.ymax);
    if (arcs <= 3) st_clause(&bad, "%d arcs want more than 3", arcs);
    if (shape.fill != 1) st_clause(&bad, "fill %d want 1 (non-zero)", shape.fill);
    check("outline text: Noto Sans - H 10 mm high, O with its counter the other way round, arcs", bad.empty(),
          "%s %d loops (%d, %d), H %g..%g, all %g..%g, %d arcs%s", err, shape.paths.n, pos, neg, h.ymin, h.ymax,
          all.ymin, all.ymax, arcs, bad.c_str());
    cam_shape_free(&shape);

    static const char *const chinese[] = {"U+4E2D", "\xE5\xAE\x8B\xE4\xBD\x93", nullptr};
    sgt_refused("outline text: a Chinese character in Noto Sans - the computer's fonts named",
               "{\"text\": \"\xE4\xB8\xAD\", \"font\": \"sans\"}", "read", chinese);
    static const char *const outside[] = {"fonts folder", nullptr};
    sgt_refused("outline text: a font file outside the fonts folder is not read",
               "{\"text\": \"A\", \"font\": \"../../x.ttf\"}", "read", outside);
}

}   // namespace

// The three groups run in a fixed order, each printing its own checks.
void text_test(void)
{
    sgt_placement_and_curves();
    sgt_shapes();
    sgt_outlines();
}
