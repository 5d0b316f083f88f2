// The CAM self-test's import checks. Every input is written here as text, so the checks pin the
// readers' counts, boxes, areas, arcs and the words of their notes; the hostile drawings (a block
// inserted in itself, a 65536 x 65536 array) and the hatch of 20,000 lines also hold the readers
// to their time, measured in processor time so a busy machine does not fail them.
#include "cam_cli/selftest_import.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cam/cam_dxf.h"
#include "cam/cam_import.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam/cam_svg_path.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/json.h"

namespace {

const double sgi_pi = 3.14159265358979323846;
// Two half circles of radius 20 spanning x 10 to 90, then two quadratic curves down to a tip at
// 50,90, with SVG's y pointing down; the arcs' tops sit at y 10, so the shape is 80 by 80.
const char sgi_heart[] = "M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 z";


bool sgi_exact(double a, double b)
{
    // Equality to within 1e-9, for boxes and radii that should come out exact after scaling.
    return fabs(a - b) <= 1e-9;
}

int sgi_arcs(const cam_paths_t *set)
{
    // Counts the vertices whose third value, the bulge of the segment that starts there, is
    // nonzero; each such vertex is one arc.
    int arcs = 0;
    for (int i = 0; i < set->n; i++)
        for (int k = 0; k < set->p[i].n; k++)
            if (fabs(set->p[i].v[k][2]) > 1e-12) arcs++;
    return arcs;
}

bool sgi_has(const char *text, const char *part)
{
    return text && strstr(text, part) != nullptr;
}

// The clause for a text that should hold a phrase.
void sgi_holds(st_bad_t *bad, const char *what, const char *text, const char *part)
{
    if (!sgi_has(text, part)) st_clause(bad, "%s \"%.200s\" want \"%s\" in it", what, text ? text : "", part);
}

double sgi_closed_area(const cam_paths_t *set)
{
    // Signed sum, so the caller takes fabs when the direction of the outlines is not fixed.
    double a = 0;
    for (int i = 0; i < set->n; i++)
        if (set->p[i].closed) a += cam_path_area(&set->p[i]);
    return a;
}

// ---- DXF text ----------------------------------------------------------------------------------

void sgi_gp(jb_buf *b, int code, const char *v)
{
    // Each DXF group is two lines: the group code, then its value.
    jb_putf(b, "%d\n%s\n", code, v);
}

// Written with %.17g so the reader gets back the same double. A literal 0 would convert as readily
// to the const char * overload as to this one, so zeros are written 0.0.
void sgi_gp(jb_buf *b, int code, double v)
{
    jb_putf(b, "%d\n%.17g\n", code, v);
}

void sgi_line(jb_buf *b, double x0, double y0, double x1, double y1, const char *layer = "0")
{
    sgi_gp(b, 0, "LINE"), sgi_gp(b, 8, layer);
    sgi_gp(b, 10, x0), sgi_gp(b, 20, y0), sgi_gp(b, 11, x1), sgi_gp(b, 21, y1);
}

void sgi_circle(jb_buf *b, double cx, double cy, double r)
{
    sgi_gp(b, 0, "CIRCLE"), sgi_gp(b, 8, "0"), sgi_gp(b, 10, cx), sgi_gp(b, 20, cy), sgi_gp(b, 40, r);
}

void sgi_block_start(jb_buf *b, const char *name)
{
    sgi_gp(b, 0, "BLOCK"), sgi_gp(b, 8, "0"), sgi_gp(b, 2, name), sgi_gp(b, 70, 0.0), sgi_gp(b, 10, 0.0), sgi_gp(b, 20, 0.0);
}

// count goes into group 90 apart from n, so a drawing can state a vertex count that differs from
// the vertices that follow; group 42 (bulge) is written only for arcs.
void sgi_lwpoly(jb_buf *b, const double (*v)[3], int n, int closed, int count)
{
    sgi_gp(b, 0, "LWPOLYLINE"), sgi_gp(b, 100, "AcDbEntity"), sgi_gp(b, 8, "0"), sgi_gp(b, 100, "AcDbPolyline");
    // Flag 1 in group 70 closes the polyline.
    sgi_gp(b, 90, (double)count), sgi_gp(b, 70, (double)closed);
    for (int i = 0; i < n; i++) {
        sgi_gp(b, 10, v[i][0]), sgi_gp(b, 20, v[i][1]);
        if (v[i][2] != 0) sgi_gp(b, 42, v[i][2]);
    }
}

void sgi_section(jb_buf *b, const char *name)
{
    sgi_gp(b, 0, "SECTION"), sgi_gp(b, 2, name);
}

// The header: the DXF version the entities after R12 need (AC1015, R2000) and, when code is not
// 0, the drawing's units.
void sgi_header(jb_buf *b, bool r2000, int code)
{
    sgi_section(b, "HEADER");
    if (r2000) sgi_gp(b, 9, "$ACADVER"), sgi_gp(b, 1, "AC1015");
    if (code) sgi_gp(b, 9, "$INSUNITS"), sgi_gp(b, 70, (double)code);
    sgi_gp(b, 0, "ENDSEC");
}

void sgi_ellipse(jb_buf *b, double cx, double cy, double mx, double my, double ratio, double t0, double t1)
{
    sgi_gp(b, 0, "ELLIPSE"), sgi_gp(b, 100, "AcDbEntity"), sgi_gp(b, 8, "0"), sgi_gp(b, 100, "AcDbEllipse");
    sgi_gp(b, 10, cx), sgi_gp(b, 20, cy), sgi_gp(b, 11, mx), sgi_gp(b, 21, my);
    sgi_gp(b, 40, ratio), sgi_gp(b, 41, t0), sgi_gp(b, 42, t1);
}

// A spline of degree 2 on the knots 0 0 0 1 1 1; with_y false leaves the Y values out.
void sgi_spline(jb_buf *b, const double (*p)[2], bool with_y)
{
    sgi_gp(b, 0, "SPLINE"), sgi_gp(b, 100, "AcDbEntity"), sgi_gp(b, 8, "0"), sgi_gp(b, 100, "AcDbSpline");
    // Flag 8 (planar), degree 2, 6 knots, 3 control points and no fit points; with the knots below
    // this is one quadratic Bezier span.
    sgi_gp(b, 70, 8.0), sgi_gp(b, 71, 2.0), sgi_gp(b, 72, 6.0);
    sgi_gp(b, 73, 3.0), sgi_gp(b, 74, 0.0);
    for (int k = 0; k < 6; k++) sgi_gp(b, 40, k < 3 ? 0.0 : 1.0);
    for (int k = 0; k < 3; k++) {
        sgi_gp(b, 10, p[k][0]);
        if (with_y) sgi_gp(b, 20, p[k][1]), sgi_gp(b, 30, 0.0);
    }
}

void sgi_array(jb_buf *b, const char *name, double x, double y, double cols, double rows)
{
    sgi_gp(b, 0, "INSERT"), sgi_gp(b, 8, "0"), sgi_gp(b, 2, name), sgi_gp(b, 10, x), sgi_gp(b, 20, y);
    // Groups 70 and 71 are the column and row counts, 44 and 45 the spacings; each copy is one
    // unit from the next.
    sgi_gp(b, 70, cols), sgi_gp(b, 71, rows), sgi_gp(b, 44, 1), sgi_gp(b, 45, 1);
}

void sgi_d1(jb_buf *b)
{
    // No version line; $INSUNITS 4 is millimetres, which the check reads as a unit of 1.
    sgi_header(b, false, 4);
    sgi_section(b, "TABLES");
    sgi_gp(b, 0, "TABLE"), sgi_gp(b, 2, "LAYER"), sgi_gp(b, 70, 1.0);
    // A negative colour in group 62 marks the layer as off, so the line on HIDDEN below is left
    // out unless asked for.
    sgi_gp(b, 0, "LAYER"), sgi_gp(b, 2, "HIDDEN"), sgi_gp(b, 70, 0.0), sgi_gp(b, 62, -7.0), sgi_gp(b, 6, "CONTINUOUS");
    sgi_gp(b, 0, "ENDTAB"), sgi_gp(b, 0, "ENDSEC");
    sgi_section(b, "BLOCKS");
    sgi_block_start(b, "HOLE");
    sgi_circle(b, 0, 0, 2);
    sgi_gp(b, 0, "ENDBLK"), sgi_gp(b, 0, "ENDSEC");
    sgi_section(b, "ENTITIES");
    sgi_line(b, 0, 0, 60, 0), sgi_line(b, 60, 0, 60, 40), sgi_line(b, 60, 40, 0, 40), sgi_line(b, 0, 40, 0, 0);
    // The bottom edge again, which the notes must report as "1 drawn twice".
    sgi_line(b, 0, 0, 60, 0);
    sgi_circle(b, 15, 20, 5);
    // The HOLE block's circle of radius 2, scaled 1.5 in X and Y, lands at 45,20 with radius 3.
    sgi_gp(b, 0, "INSERT"), sgi_gp(b, 8, "0"), sgi_gp(b, 2, "HOLE"), sgi_gp(b, 10, 45), sgi_gp(b, 20, 20);
    sgi_gp(b, 41, 1.5), sgi_gp(b, 42, 1.5);
    sgi_gp(b, 0, "TEXT"), sgi_gp(b, 8, "0"), sgi_gp(b, 10, 5), sgi_gp(b, 20, 5), sgi_gp(b, 40, 3), sgi_gp(b, 1, "KR-5");
    sgi_line(b, 0, 0, 10, 10, "HIDDEN");
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

void sgi_d2(jb_buf *b)
{
    // A 2 by 1 rectangle; the bulges of 1 at (2,0) and (0,1) turn its two short sides into outward
    // half circles of radius 0.5.
    const double v[4][3] = {{0, 0, 0}, {2, 0, 1}, {2, 1, 0}, {0, 1, 1}};
    // Code 1 is inches, so the reader should report 25.4.
    sgi_header(b, true, 1);
    sgi_section(b, "ENTITIES");
    sgi_lwpoly(b, v, 4, 1, 4);
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

void sgi_d3(jb_buf *b)
{
    const double ctl[3][2] = {{100, 0}, {110, 10}, {120, 0}};
    sgi_header(b, true, 0);
    sgi_section(b, "ENTITIES");
    // Semi-axes 20 and 10 about the origin (area 200π); the second ellipse has ratio 1 and a
    // 5-long axis, a circle of radius 5 (area 25π).
    sgi_ellipse(b, 0, 0, 20, 0, 0.5, 0, 2 * sgi_pi);
    sgi_ellipse(b, 50, 0, 0, 5, 1, 0, 2 * sgi_pi);
    // The control points (100,0), (110,10), (120,0) give a peak at t = 0.5 of 0.25·0 + 0.5·10 +
    // 0.25·0 = 5.
    sgi_spline(b, ctl, true);
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

void sgi_d4(jb_buf *b)
{
    sgi_header(b, true, 0);
    sgi_section(b, "BLOCKS");
    sgi_block_start(b, "LOOP");
    sgi_circle(b, 0, 0, 1);
    // LOOP inserts itself as a 1000 × 100 array, so expanding it would multiply without end.
    sgi_array(b, "LOOP", 5, 0, 1000, 100);
    sgi_gp(b, 0, "ENDBLK"), sgi_gp(b, 0, "ENDSEC");
    const double poly[2][3] = {{60, 0, 0}, {70, 0, 0}};
    const double ctl[3][2] = {{80, 0}, {90, 0}, {100, 0}};
    sgi_section(b, "ENTITIES");
    sgi_gp(b, 0, "INSERT"), sgi_gp(b, 8, "0"), sgi_gp(b, 2, "LOOP"), sgi_gp(b, 10, 0.0), sgi_gp(b, 20, 0.0);
    sgi_gp(b, 0, "ARC"), sgi_gp(b, 8, "0"), sgi_gp(b, 10, 20), sgi_gp(b, 20, 0.0), sgi_gp(b, 40, 2);
    // An end angle of 1e20 degrees, far outside one turn; the ellipse below has parameters of 1e17
    // and 1e9.
    sgi_gp(b, 50, 0.0), sgi_gp(b, 51, 1e20);
    sgi_ellipse(b, 40, 0, 3, 0, 0.5, 1e17, 1e9);
    // Two vertices, but a stated count of -2,000,000,000.
    sgi_lwpoly(b, poly, 2, 0, -2000000000);
    // Without Y values the control points give a spline that should stay on y = 0 from x 80 to
    // 100.
    sgi_spline(b, ctl, false);
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

void sgi_d5(jb_buf *b)
{
    // The 40 × 30 outline as a closed polyline, then again as four lines; and a line at y 50 drawn
    // twice with starts 1e-10 apart.
    const double v[4][3] = {{0, 0, 0}, {40, 0, 0}, {40, 30, 0}, {0, 30, 0}};
    sgi_header(b, true, 0);
    sgi_section(b, "ENTITIES");
    sgi_lwpoly(b, v, 4, 1, 4);
    sgi_line(b, 0, 0, 40, 0), sgi_line(b, 40, 0, 40, 30), sgi_line(b, 40, 30, 0, 30), sgi_line(b, 0, 30, 0, 0);
    sgi_line(b, 12.345, 50, 30, 50), sgi_line(b, 12.3449999999, 50, 30, 50);
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

void sgi_d6(jb_buf *b)
{
    sgi_section(b, "BLOCKS");
    sgi_block_start(b, "E");
    sgi_gp(b, 0, "ENDBLK"), sgi_gp(b, 0, "ENDSEC");
    sgi_section(b, "ENTITIES");
    sgi_line(b, 0, 0, 10, 0);
    // 65536 × 65536 copies, 4,294,967,296 in all, of a block with nothing in it; the reader must
    // refuse this within a second.
    sgi_array(b, "E", 0, 0, 65536, 65536);
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

void sgi_hatch(jb_buf *b)
{
    sgi_section(b, "ENTITIES");
    for (int k = 0; k < 20000; k++)
        jb_putf(b, "0\nLINE\n8\n0\n10\n0.00\n20\n%.2f\n11\n10.00\n21\n%.2f\n", 0.05 * k, 0.05 * k);
    sgi_gp(b, 0, "ENDSEC"), sgi_gp(b, 0, "EOF");
}

// ---- readings ----------------------------------------------------------------------------------

struct sgi_dxf_t {
    bool ok;
    cam_paths_t set;
    double unit;
    char notes[500];
    char err[800];
    double cpu;   // processor seconds the reading took
};

// sgi_read initialises r->set without freeing it, so the caller frees the previous reading's paths
// before reading again.
void sgi_read(const char *text, sgi_dxf_t *r)
{
    cam_dxf_opts_t opts = {};
    // Tolerance of 0.005 in drawing units, passed to the DXF reader.
    opts.tolerance = 0.005;
    cam_paths_init(&r->set);
    // -1 stays if the reader never sets a unit, which none of the expected values (1, 25.4, 0)
    // match.
    r->unit = -1;
    r->notes[0] = r->err[0] = 0;
    // clock() measures processor time, so the limits of 5 s and 1 s do not depend on how busy the
    // machine is.
    clock_t t0 = clock();
    r->ok = cam_dxf_doc(text ? text : "", &opts, &r->set, &r->unit, r->notes, sizeof r->notes, r->err, sizeof r->err);
    r->cpu = (double)(clock() - t0) / CLOCKS_PER_SEC;
}

// Reads the drawing that make writes.
void sgi_read_made(void (*make)(jb_buf *), sgi_dxf_t *r)
{
    // Zeroed so make starts from an empty buffer; the text is freed once read, while the paths
    // stay in r for the caller.
    jb_buf text = {};
    make(&text);
    sgi_read(text.text, r);
    jb_free(&text);
}

// ---- SVG ---------------------------------------------------------------------------------------

void sgi_svg_checks(void)
{
    char err[800] = "";
    cam_shape_t heart;
    char spec[200];
    // width_mm 40 scales the 80-wide heart by 0.5, and centring it on 0,0 should give the box
    // -20..20 both ways.
    snprintf(spec, sizeof spec, "{\"svg_path\": \"%s\", \"width_mm\": 40, \"center\": [0, 0]}", sgi_heart);
    int ok = shape_of(spec, &heart, err, sizeof err);
    cam_box_t box;
    cam_paths_bbox(&heart.paths, &box);
    st_bad_t bad = {};
    if (!ok) st_clause(&bad, "failed want success");
    if (heart.paths.n != 1) st_clause(&bad, "%d paths want 1", heart.paths.n);
    else if (!heart.paths.p[0].closed) st_clause(&bad, "open want closed");
    // Only the two A commands should come out as arcs.
    if (sgi_arcs(&heart.paths) != 2) st_clause(&bad, "%d arcs want 2", sgi_arcs(&heart.paths));
    if (!sgi_exact(box.xmin, -20) || !sgi_exact(box.ymin, -20) || !sgi_exact(box.xmax, 20) || !sgi_exact(box.ymax, 20))
        st_clause(&bad, "box %g %g %g %g want -20 -20 20 20", box.xmin, box.ymin, box.xmax, box.ymax);
    check("svg: MDN's heart, 40 mm wide about 0, 0", bad.empty(), "%s %d paths, %d arcs, box %g %g %g %g%s", err,
          heart.paths.n, sgi_arcs(&heart.paths), box.xmin, box.ymin, box.xmax, box.ymax, bad.c_str());

    // The NaN start makes !(y >= tip) true for the first vertex; after that, only vertices lower
    // than the current tip replace it.
    double tip[2] = {NAN, NAN};
    for (int i = 0; i < heart.paths.n; i++)
        for (int k = 0; k < heart.paths.p[i].n; k++)
            if (!(heart.paths.p[i].v[k][1] >= tip[1])) tip[0] = heart.paths.p[i].v[k][0], tip[1] = heart.paths.p[i].v[k][1];
    // The tip at SVG y 90 lies at the bottom of the page, so turning y up should put it at 0, -20.
    bool held = sgi_exact(tip[0], 0) && sgi_exact(tip[1], -20);
    check("svg: the right way up (the tip at the bottom)", held, "tip %g, %g%s", tip[0], tip[1],
          held ? "" : " want 0, -20");
    cam_shape_free(&heart);

    cam_paths_t set;
    cam_paths_init(&set);
    err[0] = 0;
    // After z the current point returns to 100,-200, so m0 0 starts there; "1110" reads as
    // large-arc 1, sweep 1 and x 10 with no separators.
    ok = cam_svg_path("M100-200L.5.5l1e1,0h5v-5z m0 0 a10 10 0 1110 10", &set, err, sizeof err, 0.001);
    // Guarded so a short result still prints without reading beyond the paths.
    int n0 = set.n > 0 ? set.p[0].n : 0, n1 = set.n > 1 ? set.p[1].n : 0;
    bad.clear();
    if (!ok) st_clause(&bad, "failed want success");
    if (set.n != 2) st_clause(&bad, "%d paths want 2", set.n);
    // Points 100,-200; .5,.5; 10.5,.5; 15.5,.5; 15.5,-4.5 make the five of the closed first path.
    if (set.n > 0 && (!set.p[0].closed || n0 != 5)) st_clause(&bad, "the first %s of %d points want closed of 5",
                                                               set.p[0].closed ? "closed" : "open", n0);
    if (set.n > 1) {
        // The large arc comes back as two arcs, and each must bulge more than a quarter turn
        // would.
        double quarter = cam_bulge_of(sgi_pi / 2);
        if (n1 != 3) st_clause(&bad, "the second of %d points want 3", n1);
        for (int k = 0; k < 2 && k < n1; k++)
            if (!(fabs(set.p[1].v[k][2]) > quarter))
                st_clause(&bad, "arc %d's bulge %g want more than %g", k + 1, set.p[1].v[k][2], quarter);
    }
    check("svg: compact numbers, flags without separators", bad.empty(), "%s %d paths, %d and %d points%s", err, set.n,
          n0, n1, bad.c_str());
    cam_paths_free(&set);

    cam_paths_init(&set);
    err[0] = 0;
    ok = cam_svg_path("M 0 0 A 1 1 0 0 1 10 0", &set, err, sizeof err, 0.001);
    bad.clear();
    if (!ok || set.n != 1 || set.p[0].n != 2) {
        st_clause(&bad, "%d paths of %d points want 1 of 2", set.n, set.n ? set.p[0].n : 0);
    } else {
        cam_seg_t seg;
        cam_path_seg(&set.p[0], 0, &seg);
        // A chord of 10 cannot carry radius 1, so the radii are scaled up to 5, a half circle
        // sweeping π.
        if (!sgi_exact(seg.r, 5) || !sgi_exact(fabs(seg.sweep), sgi_pi))
            st_clause(&bad, "radius %.12g sweep %.12g want 5 and pi", seg.r, seg.sweep);
    }
    check("svg: radii too small are scaled up (a half circle of 5)", bad.empty(), "%s%s", err,
          bad.empty() ? "" : bad.c_str() + (err[0] ? 0 : 1));
    cam_paths_free(&set);

    cam_paths_init(&set);
    err[0] = 0;
    ok = cam_svg_path("M 10 10 L 20 X", &set, err, sizeof err, 0.001);
    bad.clear();
    if (ok) st_clause(&bad, "read want refused");
    // Counting from 1, the X in "M 10 10 L 20 X" is character 14.
    sgi_holds(&bad, "message", err, "at character 14");
    sgi_holds(&bad, "message", err, "e.g.");
    check("svg: an error says where and how it is written", bad.empty(), "%s%s", err, bad.c_str());
    cam_paths_free(&set);

    const char *doc =
        "{\"svg\": \"<?xml version='1.0' encoding='UTF-8'?>\\n"
        "<svg xmlns='http://www.w3.org/2000/svg' width='40mm' height='20mm' viewBox='0 0 400 200'>\\n"
        "<defs><rect x='0' y='0' width='5' height='5'/></defs>\\n"
        "<g transform='translate(100,0)'><rect x='0' y='0' width='100' height='100' rx='10'/></g>\\n"
        "<circle cx='50' cy='150' r='40'/>\\n"
        "<text x='10' y='10'>x</text>\\n"
        "</svg>\\n\"}";
    cam_shape_t page;
    err[0] = 0;
    // viewBox 400 wide over 40 mm gives 0.1 mm per unit. The rect translated by 100 covers x
    // 10..20, y 0..10 mm; the circle covers x 1..9, y 11..19. Turned up from the 20 mm page
    // height, these give the box 1 1 20 20, and the defs rect does not count.
    ok = shape_of(doc, &page, err, sizeof err);
    cam_paths_bbox(&page.paths, &box);
    bad.clear();
    if (!ok) st_clause(&bad, "failed want success");
    if (page.paths.n != 2) st_clause(&bad, "%d paths want 2", page.paths.n);
    if (!sgi_exact(box.xmin, 1) || !sgi_exact(box.ymin, 1) || !sgi_exact(box.xmax, 20) || !sgi_exact(box.ymax, 20))
        st_clause(&bad, "box %g %g %g %g want 1 1 20 20", box.xmin, box.ymin, box.xmax, box.ymax);
    // The text element is not drawn but must be named in the notes.
    sgi_holds(&bad, "notes", page.notes, "text");
    check("svg document: viewBox, mm, groups, the page turned up", bad.empty(), "%s box %g %g %g %g, notes %s%s", err,
          box.xmin, box.ymin, box.xmax, box.ymax, page.notes, bad.c_str());
    cam_shape_free(&page);

    err[0] = 0;
    // The path element is never closed before </svg>.
    ok = shape_of("{\"svg\": \"<svg><path d='M0 0 L 1 1'></svg>\"}", &page, err, sizeof err);
    bad.clear();
    if (ok) st_clause(&bad, "read want refused");
    sgi_holds(&bad, "message", err, "line");
    check("svg document: not well-formed, said with its line", bad.empty(), "%s%s", err, bad.c_str());
    cam_shape_free(&page);
}

// ---- DXF ---------------------------------------------------------------------------------------

void sgi_dxf_checks(void)
{
    sgi_dxf_t r;
    st_bad_t bad = {};

    sgi_read_made(sgi_d1, &r);
    // The 60 × 40 rectangle less the circle of radius 5 (25π) and the inserted one of radius 3
    // (9π).
    double area = 0, want = 2400 - 34 * sgi_pi;
    int closed = cam_paths_count(&r.set, 1);
    if (!r.ok) st_clause(&bad, "failed (%s) want read", r.err);
    if (r.set.n != 3 || closed != 3) st_clause(&bad, "%d paths, %d closed want 3 closed", r.set.n, closed);
    cam_paths_t u;
    char err[800] = "";
    // Called with no further options, the region should take both circles out of the rectangle; if
    // it fails, area stays 0 and fails the check.
    if (cam_region(&r.set, 0, nullptr, 0, 0, &u, err, sizeof err)) area = cam_paths_area(&u);
    else st_clause(&bad, "region failed (%s) want made", err);
    cam_paths_free(&u);
    // Written negated so a NaN area fails as well.
    if (!(fabs(area - want) < 0.01)) st_clause(&bad, "area %.4f want %.4f", area, want);
    if (r.unit != 1) st_clause(&bad, "unit %g want 1", r.unit);
    sgi_holds(&bad, "notes", r.notes, "1 drawn twice");
    sgi_holds(&bad, "notes", r.notes, "left out: 1 TEXT");
    sgi_holds(&bad, "notes", r.notes, "1 on layers that are off");
    check("dxf: lines joined into a rectangle, circles, a block; a copy, a text and a layer off said", bad.empty(),
          "%d paths, area %.4f (%.4f), unit %g mm: %s%s", r.set.n, area, want, r.unit, r.notes, bad.c_str());
    cam_paths_free(&r.set);

    sgi_read_made(sgi_d2, &r);
    bad.clear();
    // The rectangle of 2 square inches plus two half circles of radius 0.5 (π/4), times 25.4² mm
    // per square inch: (2 + π/4) × 645.16.
    want = 1797.0274790974975;
    area = cam_paths_area(&r.set);
    if (!r.ok) st_clause(&bad, "failed want read");
    if (r.set.n != 1 || !r.set.p[0].closed) st_clause(&bad, "%d paths want 1 closed", r.set.n);
    if (sgi_arcs(&r.set) != 2) st_clause(&bad, "%d arcs want 2", sgi_arcs(&r.set));
    if (!(fabs(area - want) < 0.01)) st_clause(&bad, "area %.4f want %.4f", area, want);
    if (r.unit != 25.4) st_clause(&bad, "unit %g want 25.4", r.unit);
    check("dxf: inches, a polyline's bulges kept as arcs", bad.empty(), "%s area %.4f (%.4f), unit %g%s", r.err, area,
          want, r.unit, bad.c_str());
    cam_paths_free(&r.set);

    sgi_read_made(sgi_d3, &r);
    bad.clear();
    double ellipse = NAN, circle = NAN, top = NAN;
    int circle_arcs = 0;
    for (int i = 0; i < r.set.n; i++) {
        cam_box_t b = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        cam_path_bbox(&r.set.p[i], &b);
        // The paths are told apart by their right edge: the ellipse reaches x 20, the circle 55,
        // the spline 120.
        if (b.xmax < 30) {
            ellipse = fabs(cam_path_area(&r.set.p[i]));
        } else if (b.xmax < 60) {
            circle = fabs(cam_path_area(&r.set.p[i]));
            for (int k = 0; k < r.set.p[i].n; k++)
                if (fabs(r.set.p[i].v[k][2]) > 1e-12) circle_arcs++;
        } else {
            top = b.ymax;
        }
    }
    const double want_e = 200 * sgi_pi, want_c = 25 * sgi_pi;
    // This covers a failed reading too, since the paths are then not 3.
    if (!r.ok || r.set.n != 3) st_clause(&bad, "%d paths want 3", r.set.n);
    if (!(fabs(ellipse - want_e) < 0.5)) st_clause(&bad, "ellipse %.3f want %.3f", ellipse, want_e);
    if (!(fabs(circle - want_c) < 1e-6)) st_clause(&bad, "circle %.6f want %.6f", circle, want_c);
    if (circle_arcs != 2) st_clause(&bad, "circle's %d arcs want 2", circle_arcs);
    if (!(fabs(top - 5) < 0.001)) st_clause(&bad, "spline top %.4f want 5", top);
    if (r.unit != 0) st_clause(&bad, "unit %g want 0", r.unit);
    sgi_holds(&bad, "notes", r.notes, "does not say its units");
    check("dxf: an ellipse, a circle drawn as one (arcs), a spline; no units: mm", bad.empty(),
          "%s ellipse %.3f (%.3f), circle %.6f, %d arcs, spline top %.4f, unit %g%s", r.err, ellipse, want_e, circle,
          circle_arcs, top, r.unit, bad.c_str());
    cam_paths_free(&r.set);

    bad.clear();
    // The opening line of a binary DXF, which must be refused with a message that asks for ASCII.
    sgi_read("AutoCAD Binary DXF\r\n", &r);
    if (r.ok) st_clause(&bad, "a binary DXF read want refused");
    sgi_holds(&bad, "binary", r.err, "ASCII");
    // Freed between the two reads, since sgi_read initialises the set again.
    cam_paths_free(&r.set);
    sgi_read("hello\nworld\n", &r);
    if (r.ok) st_clause(&bad, "hello world read want refused");
    sgi_holds(&bad, "not a DXF", r.err, "line 1");
    check("dxf: a binary DXF, not a DXF: said", bad.empty(), "%s%s", r.err, bad.c_str());
    cam_paths_free(&r.set);

    bad.clear();
    jb_buf d1 = {}, spec = {};
    sgi_d1(&d1);
    jb_puts(&spec, "{\"dxf\": ");
    // The drawing goes into the spec as a JSON string, with the layer named in lower case against
    // the table's HIDDEN.
    jb_str(&spec, d1.text ? d1.text : "");
    jb_puts(&spec, ", \"layers\": [\"hidden\"]}");
    jb_free(&d1);
    cam_shape_t shape;
    err[0] = 0;
    int ok = shape_of(spec.text, &shape, err, sizeof err);
    jb_free(&spec);
    if (!ok) st_clause(&bad, "failed want read");
    // Only the diagonal line on HIDDEN, open, should come through.
    if (shape.paths.n != 1 || shape.paths.p[0].closed) st_clause(&bad, "%d paths want 1 open", shape.paths.n);
    check("dxf: only the layers asked for (any case), even one that is off", bad.empty(), "%s %d paths%s",
          ok ? shape.notes : err, shape.paths.n, bad.c_str());
    cam_shape_free(&shape);

    bad.clear();
    sgi_read_made(sgi_d4, &r);
    double y0 = INFINITY, y1 = -INFINITY, x1 = -INFINITY;
    for (int i = 0; i < r.set.n; i++) {
        cam_box_t b = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        cam_path_bbox(&r.set.p[i], &b);
        // Only the spline, from x 80 to 100, lies wholly beyond x 75; the polyline ends at 70.
        if (b.xmin > 75) y0 = fmin(y0, b.ymin), y1 = fmax(y1, b.ymax), x1 = fmax(x1, b.xmax);
    }
    // The five are the circle, the arc, the ellipse, the polyline and the spline; the
    // self-inserting array adds none.
    if (!r.ok || r.set.n != 5) st_clause(&bad, "%d paths want 5", r.set.n);
    sgi_holds(&bad, "notes", r.notes, "1 blocks inserted within themselves");
    if (!(y0 == 0 && y1 == 0 && x1 == 100)) st_clause(&bad, "spline y %g..%g to x %g want 0..0 to x 100", y0, y1, x1);
    check("dxf: a block within itself, angles far out of a turn, a vertex count of -2e9, a spline without y's: read, "
          "and soon",
          bad.empty(), "%s - %d paths, spline y %g..%g%s", r.ok ? r.notes : r.err, r.set.n, y0, y1, bad.c_str());
    cam_paths_free(&r.set);

    // The budget's clause goes before the timing, which a slow (sanitised) run's script reads.
    bad.clear();
    sgi_read_made(sgi_hatch, &r);
    // cam_paths_count with 1 counts the closed paths, so the rest are open.
    int open = r.set.n - cam_paths_count(&r.set, 1);
    if (!r.ok) st_clause(&bad, "failed (%s) want read", r.err);
    if (r.set.n != 20000 || open != 20000) st_clause(&bad, "%d paths, %d open want 20000 open", r.set.n, open);
    if (!(r.cpu < 5)) st_clause(&bad, "%.2f s want under 5 s", r.cpu);
    check("dxf: an exploded hatch of 20 000 lines read in n log n", bad.empty(), "%s - %d paths, %.2f s",
          bad.empty() ? "" : bad.c_str() + 1, r.set.n, r.cpu);
    cam_paths_free(&r.set);

    bad.clear();
    sgi_read_made(sgi_d5, &r);
    closed = cam_paths_count(&r.set, 1);
    area = sgi_closed_area(&r.set);
    if (!r.ok) st_clause(&bad, "failed (%s) want read", r.err);
    if (r.set.n != 2 || closed != 1) st_clause(&bad, "%d paths, %d closed want 2, 1 closed", r.set.n, closed);
    // fabs because the outline's direction, and so its sign, is not fixed; 40 × 30 = 1200.
    if (!(fabs(fabs(area) - 1200) <= 1e-6)) st_clause(&bad, "area %.6f want 1200", area);
    sgi_holds(&bad, "notes", r.notes, "2 drawn twice");
    check("dxf: an outline drawn twice in pieces, a line again a hair off: each once", bad.empty(),
          "%s - %d paths, area %.4f%s", r.notes, r.set.n, area, bad.c_str());
    cam_paths_free(&r.set);

    bad.clear();
    sgi_read_made(sgi_d6, &r);
    if (r.ok) st_clause(&bad, "read want refused");
    sgi_holds(&bad, "message", r.err, "repeated in arrays");
    // Refused within a second of processor time, not after working through the copies.
    if (!(r.cpu < 1)) st_clause(&bad, "%.2f s want under 1 s", r.cpu);
    check("dxf: an empty block in a 65536 x 65536 array: too large, at once", bad.empty(), "%s%s%s - %.2f s",
          r.ok ? "read" : r.err, bad.empty() ? "" : " -", bad.c_str(), r.cpu);
    cam_paths_free(&r.set);
}

}   // namespace

bool import_dxf(const char *name, jb_buf *out)
{
    // Names for the drawing writers above, so a caller can fetch a drawing's DXF text by name; the
    // match is exact and case-sensitive.
    static const struct {
        const char *name;
        void (*make)(jb_buf *);
    } made[] = {{"D1", sgi_d1}, {"D2", sgi_d2}, {"D3", sgi_d3}, {"D4", sgi_d4}, {"D5", sgi_d5}, {"D6", sgi_d6},
                {"hatch", sgi_hatch}};
    for (const auto &m : made)
        if (!strcmp(name, m.name)) {
            m.make(out);
            return true;
        }
    // An unknown name writes nothing to out.
    return false;
}

void import_test(void)
{
    // The SVG checks run first, then the DXF checks; each prints its own results through check.
    sgi_svg_checks();
    sgi_dxf_checks();
}
