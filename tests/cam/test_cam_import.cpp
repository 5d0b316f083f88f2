// The import specification: one source, brought into millimetres and placed (fit, scale, flip,
// mirror, rotate, centre or corner), the finer second reading of magnified sources, basic shapes
// combined into regions, and every bad specification failing with its sentence and an empty
// record.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_import.h"
#include "foundation/json.h"

namespace {

// One import of a JSON text; the record is freed with the fixture.
struct ci_run {
    // The destructor frees `shape` whether or not the import succeeded. `empty()` checks that a
    // failed import leaves it with no paths, no source, no notes and fill 0.
    cam_shape_t shape;
    std::string err;
    bool ok = false;
    cam_box_t box = {};
    // The JSON is parsed, imported into a 1200-byte sentence buffer, copied into `err` and freed
    // at once. The box is taken from the paths even when the import failed.
    explicit ci_run(const char *spec)
    {
        char perr[200], buf[1200] = "";
        json_node *root = json_parse(spec, perr, sizeof perr);
        EXPECT_NE(root, nullptr) << spec << ": " << perr;
        ok = cam_import(root, &shape, buf, sizeof buf);
        err = buf;
        json_free(root);
        cam_paths_bbox(&shape.paths, &box);
    }
    ~ci_run() { cam_shape_free(&shape); }
    double w() const { return box.xmax - box.xmin; }
    double h() const { return box.ymax - box.ymin; }
    // The state every failed import must leave: no loops, an empty source name, no notes and fill
    // 0.
    bool empty() const { return shape.paths.n == 0 && !shape.source[0] && !shape.notes[0] && shape.fill == 0; }
};

const double ci_pi = 3.14159265358979323846;

// `cam_import_source` returns null when two sources are given, the source's name when there is one
// and an empty string when there is none. An import with both curve and points then fails with the
// one-source sentence and an empty record.
TEST(CamImport, SourceAndHelp)
{
    char perr[100];
    json_node *two = json_parse(R"({"curve": {"x": "t", "y": "t"}, "points": []})", perr, sizeof perr);
    json_node *one = json_parse(R"({"text": "A", "font": "simplex"})", perr, sizeof perr);
    json_node *none = json_parse(R"({"scale": 2})", perr, sizeof perr);
    EXPECT_EQ(cam_import_source(two), nullptr);
    EXPECT_STREQ(cam_import_source(one), "text");
    EXPECT_STREQ(cam_import_source(none), "");
    json_free(two);
    json_free(one);
    json_free(none);
    EXPECT_EQ(strncmp(cam_import_doc(), "One source: svg_path (SVG path data", 35), 0);

    ci_run r(R"({"curve": {"x": "t", "y": "t"}, "points": [[0,0],[1,0],[0,1]]})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, std::string("one source only (svg_path, svg, dxf, file, curve, shapes, text or points) - e.g. ") +
                         cam_import_example("svg_path"));
    EXPECT_TRUE(r.empty());
}

// Placement: each case's box after the import.
TEST(CamImport, Placement)
{
    // Worked boxes, all from a 60 x 20 rectangle unless the spec says otherwise. width_mm 30
    // scales by 0.5 and the string "3/2" by 1.5. With both width_mm 40 and height_mm 10 on 80 x 40
    // the smaller factor, 0.25, is used, giving 20 x 10. A box centred at (10, 20) spans -20..40
    // by 10..30, and "at" makes no difference alongside "center". 96 px gives 25.4 mm, so 48 px
    // gives 12.7.
    struct {
        const char *spec;
        double x0, y0, x1, y1;
    } cases[] = {
        {R"({"svg_path": "M0 0 H60 V20 H0 Z", "width_mm": 30})", 0, 0, 30, 10},
        {R"({"svg_path": "M0 0 H60 V20 H0 Z", "scale": "3/2"})", 0, 0, 90, 30},
        {R"({"svg_path": "M0 0 H60 V20 H0 Z", "scale": "1/2"})", 0, 0, 30, 10},
        {R"({"svg_path": "M0 0 H60 V20 H0 Z", "center": [10, 20], "at": [100, 100]})", -20, 10, 40, 30},
        {R"({"svg_path": "M0 0 H60 V20 H0 Z", "at": [5, 6]})", 5, 6, 65, 26},
        {R"({"points": [[0,0],[80,0],[80,40],[0,40]], "width_mm": 40, "height_mm": 10})", 0, 0, 20, 10},
        {R"({"svg_path": "M0 0 H80", "width_mm": 40})", 0, 0, 40, 0},
        {R"({"points": [[0,0],[2,0],[2,1]], "units": "cm"})", 0, 0, 20, 10},
        {R"({"points": [[0,0],[1,0],[1,1]], "units": "in"})", 0, 0, 25.4, 25.4},
        {R"({"points": [[0,0],[96,0],[96,48]], "units": "px"})", 0, 0, 25.4, 12.7},
        // rotation about the box's middle (30, 10): the box turns upright there
        {R"({"svg_path": "M0 0 H60 V20 H0 Z", "rotate": 90})", 20, -20, 40, 40},
    };
    for (auto &c : cases) {
        ci_run r(c.spec);
        ASSERT_TRUE(r.ok) << c.spec << ": " << r.err;
        EXPECT_NEAR(r.box.xmin, c.x0, 1e-6) << c.spec;
        EXPECT_NEAR(r.box.ymin, c.y0, 1e-6) << c.spec;
        EXPECT_NEAR(r.box.xmax, c.x1, 1e-6) << c.spec;
        EXPECT_NEAR(r.box.ymax, c.y1, 1e-6) << c.spec;
    }
}

// Where one marked vertex lands: flips about the shape's middle line, mirrors about the box.
TEST(CamImport, FlipAndMirrorMoveTheCorner)
{
    // SVG paths are flipped by default about the middle line y = 10, so the vertex (0, 0) lands on
    // (0, 20). Points are not flipped unless flip_y is set. Mirror "x" sends it to (40, 0) and "y"
    // to (0, 20). The area is compared unsigned because a flip reverses the winding; the
    // triangle's is ½ · 40 · 20 = 400.
    struct {
        const char *spec;
        double x, y;   // where the first vertex (0, 0) of the triangle goes
    } cases[] = {
        {R"({"svg_path": "M0 0 L40 0 L0 20 Z"})", 0, 20},                       // SVG's y points down
        {R"({"svg_path": "M0 0 L40 0 L0 20 Z", "flip_y": false})", 0, 0},
        {R"({"points": [[0,0],[40,0],[0,20]]})", 0, 0},
        {R"({"points": [[0,0],[40,0],[0,20]], "flip_y": true})", 0, 20},
        {R"({"points": [[0,0],[40,0],[0,20]], "mirror": "x"})", 40, 0},
        {R"({"points": [[0,0],[40,0],[0,20]], "mirror": "y"})", 0, 20},
        {R"({"points": [[0,0],[40,0],[0,20]], "mirror": "none"})", 0, 0},
    };
    for (auto &c : cases) {
        ci_run r(c.spec);
        ASSERT_TRUE(r.ok) << c.spec << ": " << r.err;
        ASSERT_EQ(r.shape.paths.n, 1);
        bool found = false;
        const cam_path_t &p = r.shape.paths.p[0];
        for (int i = 0; i < p.n; i++)
            found = found || (std::fabs(p.v[i][0] - c.x) < 1e-9 && std::fabs(p.v[i][1] - c.y) < 1e-9);
        EXPECT_TRUE(found) << c.spec;
        EXPECT_NEAR(std::fabs(cam_paths_area(&r.shape.paths)), 400, 1e-9) << c.spec;
    }
}

// A magnified source is read again with a finer tolerance; shapes and points are not.
TEST(CamImport, MagnifiedSourcesAreReadAgainFiner)
{
    // The Bézier scaled 4 times comes back with more vertices and is 10 · 4 = 40 wide. The ellipse
    // keeps the same vertex count at any scale.
    ci_run curve1(R"({"svg_path": "M0 0 C 0 10 10 10 10 0"})");
    ci_run curve4(R"({"svg_path": "M0 0 C 0 10 10 10 10 0", "scale": 4})");
    ASSERT_TRUE(curve1.ok && curve4.ok);
    EXPECT_GT(curve4.shape.paths.p[0].n, curve1.shape.paths.p[0].n);
    EXPECT_NEAR(curve4.w(), 40, 1e-9);

    ci_run ell1(R"({"shapes": [{"type": "ellipse", "rx": 10, "ry": 5}]})");
    ci_run ell4(R"({"shapes": [{"type": "ellipse", "rx": 10, "ry": 5}], "scale": 4})");
    ASSERT_TRUE(ell1.ok && ell4.ok);
    EXPECT_EQ(ell4.shape.paths.p[0].n, ell1.shape.paths.p[0].n);
}

TEST(CamImport, OtherSources)
{
    // The curve example is 40 wide and centred on x 30. The svg example is 40 x 20.
    ci_run heart(cam_import_example("curve"));
    ASSERT_TRUE(heart.ok) << heart.err;
    EXPECT_NEAR(heart.w(), 40, 1e-6);
    EXPECT_NEAR((heart.box.xmin + heart.box.xmax) / 2, 30, 1e-6);
    EXPECT_STREQ(heart.shape.source, "curve");

    ci_run svg(cam_import_example("svg"));
    ASSERT_TRUE(svg.ok) << svg.err;
    EXPECT_NEAR(svg.w(), 40, 1e-6);
    EXPECT_NEAR(svg.h(), 20, 1e-6);

    // The DXF circle has radius 10 (group 40). In cm that makes it 200 mm across, and a DXF keeps
    // fill 0.
    ci_run dxf(R"({"dxf": "0\nSECTION\n2\nENTITIES\n0\nCIRCLE\n8\n0\n10\n30\n20\n20\n40\n10\n0\nENDSEC\n0\nEOF\n", "units": "cm"})");
    ASSERT_TRUE(dxf.ok) << dxf.err;
    EXPECT_NEAR(dxf.w(), 200, 1e-6);
    EXPECT_EQ(dxf.shape.fill, 0);

    // The "nonzero" fill rule gives fill 1.
    ci_run nonzero(R"({"points": [[0,0],[1,0],[0,1]], "fill_rule": "nonzero"})");
    EXPECT_EQ(nonzero.shape.fill, 1);
}

// Bad specifications: the sentence each gives, and the record left empty.
TEST(CamImport, BadSpecifications)
{
    std::string svg_ex = cam_import_example("svg_path");
    std::string pts_ex = cam_import_example("points");
    std::string shp_ex = cam_import_example("shapes");
    // Among the cases: scale 0 and width_mm -1 share one sentence. "V10" has no width and "H80" no
    // height to scale to. The rect centred at Y 150000 lands more than 100000 mm from the origin.
    // A 20 x 20 rect cut over a 10 x 10 one leaves nothing. Two 2 mm circles 10 apart never meet
    // where intersected.
    struct {
        const char *spec;
        std::string err;   // the whole sentence, or its start when it ends in "..."
    } cases[] = {
        {R"([1, 2])", "a source is missing: svg_path, svg, dxf, file, curve, shapes, text or points - e.g. " + svg_ex},
        {R"({"scale": 2})", "a source is missing: svg_path, svg, dxf, file, curve, shapes, text or points - e.g. " + svg_ex},
        {R"({"points": [[0,0],[1,0],[0,1]], "units": "yd"})", "units: 'yd' (mm, cm, in, pt, px)"},
        {R"({"points": [[0,0],[1,0],[0,1]], "fill_rule": "winding"})", "fill_rule: 'winding' (evenodd, nonzero)"},
        {R"({"points": [[0,0],[1,0],[0,1]], "scale": 0})", "scale, width_mm and height_mm are more than 0"},
        {R"({"points": [[0,0],[1,0],[0,1]], "width_mm": -1})", "scale, width_mm and height_mm are more than 0"},
        {R"({"points": [[0,0],[1,0],[0,1]], "scale": "two"})", "scale: a number, e.g. scale: 10"},
        {R"({"svg_path": "M0 0 V10", "width_mm": 5})", "width_mm / height_mm: the shape has no width to scale"},
        {R"({"svg_path": "M0 0 H80", "height_mm": 10})", "width_mm / height_mm: the shape has no height to scale"},
        {R"({"svg_path": 5})", "svg_path: the path data as a string, e.g. " + svg_ex},
        {R"({"svg": 5})", std::string("svg: the document's text, e.g. ") + cam_import_example("svg")},
        {R"({"dxf": 5})", std::string("dxf: the drawing's text, e.g. ") + cam_import_example("dxf")},
        {R"({"file": 5})", std::string("file: a path, e.g. ") + cam_import_example("file")},
        {R"({"file": "part.STL"})", "file: .stl is a mesh (3D): import it with the mesh import (rough3d, finish3d) - e.g. ..."},
        {R"({"file": "part.pdf"})", "file: .pdf files are not read yet (SVG and DXF now) - export an SVG or a DXF, or give the shape as svg_path"},
        {R"({"file": "README"})", "file: .(no extension) files are not read yet ..."},
        {R"({"file": "/nonexistent/x.dxf"})", "file: cannot open /nonexistent/x.dxf"},
        {R"({"dxf": "0\nEOF\n", "layers": 3})", "layers: the layers' names, e.g. \"layers\": [\"CUT\", \"OUTLINE\"]"},
        {R"({"dxf": "0\nEOF\n", "units": "yd"})", "units: 'yd' (mm, cm, in, pt) - for a drawing that does not say its own"},
        {R"({"dxf": "0\nEOF\n", "join": 2})", "join: 2 mm - ends this close are joined into one outline: more than 0, 1 at most ..."},
        {R"({"curve": "t"})", std::string("curve: {x, y: formulas in t; t: [from, to]}, e.g. ") + cam_import_example("curve")},
        {R"({"curve": {"x": "t", "y": "t", "t": [0]}})", std::string("curve: t is [from, to], numbers or formulas like \"2*pi\" - e.g. ") + cam_import_example("curve")},
        {R"({"text": 5})", std::string("text: a string or {text, font, height, align}, e.g. ") + cam_import_example("text")},
        {R"({"points": 5})", "points: [[x, y], ...], e.g. " + pts_ex},
        {R"({"points": [[0,0],[1,"1"],[0,1]]})", "points: each [x, y], e.g. " + pts_ex},
        {R"({"points": [[0,0],[1,0],[2,0]]})", "points: 3 at least (a closed polygon), e.g. " + pts_ex},
        {R"({"svg_path": "M0 0 H1", "mirror": "z"})", "mirror: 'x' (left and right swapped) or 'y' (top and bottom)"},
        {R"({"svg_path": "M0 0 H1", "center": [1]})", "center: [x, y] in the program's mm - e.g. " + svg_ex},
        {R"({"points": [[0,0],[1,0],[0,1]], "at": "here"})", "at: [x, y] in the program's mm - e.g. " + pts_ex},
        {R"({"shapes": [{"type": "rect", "w": 10, "h": 10}], "center": [0, 150000]})",
         "the shape lands at X -5 to 5, Y 149995 to 150005 mm - more than 100000 mm from the origin: its units, scale "
         "or width_mm, and center or at - e.g. " + shp_ex},
        {R"({"shapes": []})", "shapes: a list of basic shapes, e.g. " + shp_ex},
        {R"({"shapes": [{"type": "rect", "w": 1, "h": 1}, {"type": "rect", "w": 1, "h": 1, "op": "xor"}]})",
         "shapes[1]: op 'xor' (add, cut, intersect)"},
        {R"({"shapes": [{"type": "rect", "w": "w", "h": 1}]})", "shapes[0] rect: w: a number, e.g. w: 10"},
        {R"({"shapes": [{"type": "rect", "w": 0, "h": 1}]})", "shapes[0] rect: w and h (mm, more than 0), e.g. ..."},
        {R"({"shapes": [{"type": "rect", "w": 1e300, "h": 1}]})", "shapes[0] rect: ..."},
        {R"({"shapes": [{"type": "circle", "cx": 1}]})", "shapes[0] circle: d (or r), more than 0, e.g. ..."},
        {R"({"shapes": [{"type": "ellipse", "rx": 1}]})", "shapes[0] ellipse: rx and ry, more than 0, e.g. ..."},
        {R"({"shapes": [{"type": "slot", "x0": 0, "y0": 0, "x1": 5, "w": 2}]})", "shapes[0] slot: its centreline x0, y0, x1, y1 and width w, e.g. ..."},
        {R"({"shapes": [{"type": "polygon", "points": [[0,0],[1,0]]}]})", "shapes[0] polygon: 3 points at least, e.g. [[10, 10], [50, 10], [30, 45]]"},
        {R"({"shapes": [{"type": "polygon", "points": [[0,0],[1],[0,1]]}]})", "shapes[0] polygon: points [[x, y], ...], e.g. [[10, 10], [50, 10], [30, 45]]"},
        {R"({"shapes": [{"type": "polygon", "n": 2.5, "d": 10}]})",
         "shapes[0] polygon: n (3 or more), d (the diameter through its corners), e.g. {\"type\": \"polygon\", \"cx\": 30, \"cy\": 30, \"n\": 6, \"d\": 20}"},
        {R"({"shapes": [{"type": "star", "n": 5, "d": 10, "d_inner": 10}]})",
         "shapes[0] star: n (3 or more), d (the diameter through its points) and d_inner (the inner corners'), e.g. {\"type\": \"star\", \"cx\": 30, \"cy\": 30, \"n\": 5, \"d\": 40, \"d_inner\": 16}"},
        {R"({"shapes": [{"type": "path"}]})", "shapes[0] path: svg (path data in mm, Y up), e.g. {\"type\": \"path\", \"svg\": \"M 0 0 L 40 0 L 20 30 Z\"}"},
        {R"({"shapes": [{"type": "path", "svg": "M 0 0 L 10 0"}]})", "shapes[0] path: no closed subpath (end each with Z)"},
        {R"({"shapes": [{"type": "blob"}]})", "shapes[0]: type 'blob' (rect, circle, ellipse, slot, polygon, star, path) - e.g. " + shp_ex},
        {R"({"shapes": [{"type": "rect", "w": 10, "h": 10}, {"type": "rect", "w": 20, "h": 20, "x": -5, "y": -5, "op": "cut"}]})",
         "shapes: nothing is left (the shapes cut away everything, or do not meet where intersected)"},
        {R"({"shapes": [{"type": "circle", "d": 2}, {"type": "circle", "cx": 10, "d": 2, "op": "intersect"}]})",
         "shapes: nothing is left (the shapes cut away everything, or do not meet where intersected)"},
    };
    // A case ending in "..." is matched on its prefix only. Either way the record must stay empty.
    for (auto &c : cases) {
        ci_run r(c.spec);
        EXPECT_FALSE(r.ok) << c.spec;
        size_t n = c.err.size();
        if (n > 3 && c.err.compare(n - 3, 3, "...") == 0)
            EXPECT_EQ(r.err.substr(0, n - 3), c.err.substr(0, n - 3)) << c.spec;
        else
            EXPECT_EQ(r.err, c.err) << c.spec;
        EXPECT_TRUE(r.empty()) << c.spec;
    }
}

// Notes are joined with "; " and cut at the buffer's size less one. Once the buffer is full, later
// notes are dropped.
TEST(CamImport, ShapeNotes)
{
    cam_shape_t s;
    cam_shape_init(&s);
    cam_shape_note(&s, "first");
    cam_shape_note(&s, "second");
    EXPECT_STREQ(s.notes, "first; second");
    std::string big(700, 'x');
    cam_shape_note(&s, big.c_str());
    EXPECT_EQ(strlen(s.notes), sizeof s.notes - 1);
    cam_shape_note(&s, "dropped");
    EXPECT_EQ(strlen(s.notes), sizeof s.notes - 1);
    cam_shape_free(&s);
}

// ---- basic shapes -------------------------------------------------------------------------------

int ci_loops(const cam_shape_t &s, int sign)
{
    int n = 0;
    for (int i = 0; i < s.paths.n; i++) n += (cam_path_area(&s.paths.p[i]) > 0) == (sign > 0);
    return n;
}

// The second case works out as 60 x 40 with r5, 2400 - (4 - π)·25, then minus a 12 mm circle, 36π,
// and minus a slot 40 long and 4 wide, 160 + 4π: about 2092.876. A radius of 8 over a 10-high rect
// comes out as 5, a stadium. The n4 polygon of d 2 is a square with diagonal 2, area 2. The unit
// square lies wholly inside the 4-3 triangle, so their intersection is 1.
TEST(CamShapes, AreasAndLoops)
{
    struct {
        const char *spec;
        int outer, holes;
        double area;
    } cases[] = {
        {R"({"shapes": [{"type": "rect", "w": 50, "h": 30}, {"type": "circle", "cx": 25, "cy": 15, "d": 10, "op": "cut"}]})",
         1, 1, 1500 - 25 * ci_pi},
        {R"({"shapes": [{"type": "rect", "x": 0, "y": 0, "w": 60, "h": 40, "r": 5}, {"type": "circle", "cx": 30, "cy": 20, "d": 12, "op": "cut"}, {"type": "slot", "x0": 10, "y0": 8, "x1": 50, "y1": 8, "w": 4, "op": "cut"}]})",
         1, 2, 2092.876110196153},
        // r above half the short side: a stadium
        {R"({"shapes": [{"type": "rect", "w": 40, "h": 10, "r": 8}]})", 1, 0, 30 * 10 + 25 * ci_pi},
        {R"({"shapes": [{"type": "rect", "x0": 2, "y0": 1, "x1": 12, "y1": 6}]})", 1, 0, 50},
        {R"({"shapes": [{"type": "circle", "r": 5}]})", 1, 0, 25 * ci_pi},
        {R"({"shapes": [{"type": "polygon", "n": 4, "d": 2}]})", 1, 0, 2},
        {R"({"shapes": [{"type": "polygon", "points": [[0,0],[4,0],[0,3]]}, {"type": "rect", "w": 1, "h": 1, "op": "intersect"}]})",
         1, 0, 1},
    };
    for (auto &c : cases) {
        ci_run r(c.spec);
        ASSERT_TRUE(r.ok) << c.spec << ": " << r.err;
        EXPECT_EQ(r.shape.fill, 1);
        EXPECT_EQ(ci_loops(r.shape, 1), c.outer) << c.spec;
        EXPECT_EQ(ci_loops(r.shape, -1), c.holes) << c.spec;
        EXPECT_NEAR(cam_paths_area(&r.shape.paths), c.area, 1e-3) << c.spec;
    }
}

TEST(CamShapes, StarRotateAndFirstOp)
{
    // The five-pointed star of d 40 reaches exactly y 20 and is symmetric about x 0.
    ci_run star(R"({"shapes": [{"type": "star", "cx": 0, "cy": 0, "n": 5, "d": 40}]})");
    ASSERT_TRUE(star.ok) << star.err;
    EXPECT_NEAR(star.box.ymax, 20, 1e-9);   // the first corner points straight up
    EXPECT_NEAR(star.box.xmin + star.box.xmax, 0, 1e-9);

    const char *slot = R"({"shapes": [{"type": "slot", "x0": 0, "y0": 0, "x1": 20, "y1": 0, "w": 4%s}]})";
    char a[200], b[200];
    snprintf(a, sizeof a, slot, "");
    snprintf(b, sizeof b, slot, ", \"rotate\": 30");
    // The slot's box comes out the same size with "rotate": 30 as without it.
    ci_run plain(a), turned(b);
    ASSERT_TRUE(plain.ok && turned.ok);
    EXPECT_NEAR(turned.w(), plain.w(), 1e-12);
    EXPECT_NEAR(turned.h(), plain.h(), 1e-12);

    // A 10 x 10 rect turned 45° is 10√2 wide and stays centred on x 5, its own middle.
    ci_run rect(R"({"shapes": [{"type": "rect", "w": 10, "h": 10, "rotate": 45}]})");
    EXPECT_NEAR(rect.w(), 10 * std::sqrt(2.0), 1e-4);
    EXPECT_NEAR((rect.box.xmin + rect.box.xmax) / 2, 5, 1e-6);

    // A cut on the first shape is ignored and only noted.
    ci_run first(R"({"shapes": [{"type": "circle", "d": 4, "op": "cut"}]})");
    ASSERT_TRUE(first.ok);
    EXPECT_STREQ(first.shape.notes, "the first shape is the start: its op is not used");
}

}   // namespace
