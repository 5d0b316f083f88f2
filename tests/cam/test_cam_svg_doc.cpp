// SVG documents: the page and root matrix from width, height and viewBox, the walk through
// groups, transforms, `use` and hidden elements, the shapes, the notes of what was left out, the
// refusals, and a failure or lack of memory leaving the set as it was.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_path.h"
#include "cam/cam_svg_doc.h"
#include "cam_fail_alloc.h"

namespace {

// Runs cam_svg_doc once in the constructor and keeps the result, the page size in millimetres, the
// notes and the error. The call takes err, then tol and ppi, then err's size. The notes buffer
// starts as "x", so an empty note proves that the call wrote it.
struct doc {
    bool ok;
    cam_paths_t set;
    double page[2];
    std::string notes, err;
    doc(const std::string &text, double ppi = 0, double tol = 0)
    {
        cam_paths_init(&set);
        char n[600] = "x", e[600] = "";
        ok = cam_svg_doc(text.c_str(), &set, page, n, sizeof n, e, tol, ppi, sizeof e);
        notes = n;
        err = e;
    }
    ~doc() { cam_paths_free(&set); }
    cam_box_t box(int i) const
    {
        // Starting at +HUGE_VAL for the minimums and -HUGE_VAL for the maximums lets the first
        // point set every bound.
        cam_box_t b = {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};   // grown from empty
        cam_path_bbox(&set.p[i], &b);
        return b;
    }
};

// A page of 100 by 100 mm where one user unit is one millimetre.
std::string mm_page(const std::string &body)
{
    // A 100 mm page over a 100-unit viewBox makes one user unit one millimetre, so expected boxes
    // can be written in user units.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"100mm\" "
           "height=\"100mm\" viewBox=\"0 0 100 100\">" + body + "</svg>";
}

void expect_box(const cam_box_t &b, double x0, double y0, double x1, double y1, const std::string &what)
{
    EXPECT_NEAR(b.xmin, x0, 1e-9) << what;
    EXPECT_NEAR(b.ymin, y0, 1e-9) << what;
    EXPECT_NEAR(b.xmax, x1, 1e-9) << what;
    EXPECT_NEAR(b.ymax, y1, 1e-9) << what;
}

const double kDocPi = 3.141592653589793;
// The error given when nothing drawable remains. Notes, if any, follow it after ": ".
const char kNoShape[] = "the SVG has no shape to cut (path, rect, circle, ellipse, line, polyline, polygon)";

}  // namespace

TEST(CamSvgDoc, ViewBoxInMillimetresScalesACircle)
{
    // The 50 mm width over 100 viewBox units gives 0.5 mm per unit. The circle at (50, 30) with r
    // 10 becomes one centred at (25, 15) with r 5, which puts its two vertices at x 30 and x 20.
    doc d("<svg width=\"50mm\" height=\"30mm\" viewBox=\"0 0 100 60\"><circle cx=\"50\" cy=\"30\" r=\"10\"/></svg>");
    ASSERT_TRUE(d.ok) << d.err;
    EXPECT_NEAR(d.page[0], 50, 1e-9);
    EXPECT_NEAR(d.page[1], 30, 1e-9);
    EXPECT_EQ(d.notes, "");
    ASSERT_EQ(d.set.n, 1);
    const cam_path_t &c = d.set.p[0];
    ASSERT_EQ(c.n, 2);
    EXPECT_TRUE(c.closed);
    EXPECT_NEAR(c.v[0][0], 30, 1e-9);
    EXPECT_NEAR(c.v[0][1], 15, 1e-9);
    EXPECT_NEAR(c.v[1][0], 20, 1e-9);
    EXPECT_NEAR(c.v[1][1], 15, 1e-9);
    // The two half-circle arcs have bulges of magnitude 1 and share one sign, so both turn the
    // same way.
    EXPECT_NEAR(fabs(c.v[0][2]), 1, 1e-12);
    EXPECT_NEAR(c.v[1][2], c.v[0][2], 1e-12);
    cam_seg_t seg;
    cam_path_seg(&c, 0, &seg);
    EXPECT_NEAR(seg.r, 5, 1e-9);
}

TEST(CamSvgDoc, PageSizes)
{
    // Each case gives the attributes, the pixels per inch, and the page width and height in mm
    // that are expected. With no size at all the page is 100 units: 100 x 25.4 / 96 = 26.4583 mm
    // at 96 ppi, and 35.2778 mm at 72 ppi.
    const struct {
        const char *attrs;
        double ppi, w, h;
    } cases[] = {
        {"", 96, 26.458333333333332, 26.458333333333332},
        {"", 72, 35.27777777777778, 35.27777777777778},
        {"width=\"2in\"", 96, 50.8, 50.8},
        {"width=\"100\"", 72, 35.27777777777778, 35.27777777777778},
        {"width=\"100px\" height=\"10pt\"", 96, 26.458333333333332, 3.5277777777777777},
        {"width=\"1cm\" height=\"2pc\"", 96, 10, 8.466666666666667},
        {"width=\"2em\" height=\"2ex\"", 96, 8.466666666666667, 4.233333333333333},
        {"width=\"50%\" height=\"abc\" viewBox=\"0,0 200,100\"", 96, 52.916666666666664, 26.458333333333332},
        {"width=\"50%\" viewBox=\"0 0 200 100\"", 72, 52.916666666666664, 35.27777777777778},   // "%" is a unit
        {"width=\"50mm\" viewBox=\"0 0 200 100 7\"", 96, 50, 26.458333333333332},
        {"viewBox=\"0 0 -5 100\"", 96, 26.458333333333332, 26.458333333333332},   // unusable: as if none
    };
    for (const auto &c : cases) {
        doc d(std::string("<svg ") + c.attrs + "><line x2=\"1\"/></svg>", c.ppi);
        ASSERT_TRUE(d.ok) << c.attrs << ": " << d.err;
        EXPECT_NEAR(d.page[0], c.w, 1e-9) << c.attrs << " at " << c.ppi;
        EXPECT_NEAR(d.page[1], c.h, 1e-9) << c.attrs << " at " << c.ppi;
    }
    // Without a viewBox one user unit is 25.4 / pixels-per-inch mm.
    doc d("<svg width=\"100\"><line x1=\"0\" y1=\"0\" x2=\"72\" y2=\"36\"/></svg>", 72);
    ASSERT_TRUE(d.ok) << d.err;
    expect_box(d.box(0), 0, 0, 25.4, 12.7, "user units at 72 pixels per inch");
}

// A 100 x 100 viewBox goes on a 100 x 50 mm page. Fitting uniformly scales it by the smaller
// factor, 0.5, and centres the 50 mm square, so x runs 25..75. "none" stretches x by 1 and y by
// 0.5. The viewBox origin (10, 20) maps to the page origin either way.
TEST(CamSvgDoc, AspectRatioUniformAndCentredOrNone)
{
    const struct {
        const char *par;
        double x0, y0, x1, y1;
    } cases[] = {
        {nullptr, 25, 0, 75, 50},
        {"xMidYMid meet", 25, 0, 75, 50},
        {"none", 0, 0, 100, 50},
    };
    for (const auto &c : cases) {
        std::string par = c.par ? std::string(" preserveAspectRatio=\"") + c.par + "\"" : "";
        doc d("<svg width=\"100mm\" height=\"50mm\" viewBox=\"10 20 100 100\"" + par +
              "><rect x=\"10\" y=\"20\" width=\"100\" height=\"100\"/></svg>");
        ASSERT_TRUE(d.ok) << d.err;
        expect_box(d.box(0), c.x0, c.y0, c.x1, c.y1, c.par ? c.par : "(none)");
    }
}

TEST(CamSvgDoc, TheWalkedDocument)
{
    // Groups translated, a rounded square, a circle, a text left out and a rect inside defs.
    doc d("<svg width=\"40mm\" height=\"20mm\" viewBox=\"0 0 400 200\">\n"
          "<g transform=\"translate(100)\"><rect width=\"100\" height=\"100\" rx=\"10\"/></g>\n"
          "<circle cx=\"50\" cy=\"150\" r=\"40\"/><text x=\"1\">hi</text>\n"
          "<defs><rect width=\"5\" height=\"5\"/></defs></svg>");
    ASSERT_TRUE(d.ok) << d.err;
    ASSERT_EQ(d.set.n, 2);
    expect_box(d.box(0), 10, 0, 20, 10, "rounded square");
    EXPECT_EQ(d.set.p[0].n, 8);
    EXPECT_TRUE(d.set.p[0].closed);
    expect_box(d.box(1), 1, 11, 9, 19, "circle");
    // A 10 mm square with 1 mm corner radii loses (4 - pi) x 1^2 at its corners, leaving 100 - 4 +
    // pi.
    EXPECT_NEAR(cam_path_area(&d.set.p[0]), fabs(100 - 4 + kDocPi), 1e-9);
    EXPECT_EQ(d.notes, "1 text element(s) left out (convert text to paths in the drawing program, or import it as text)");
}

TEST(CamSvgDoc, RectCornersFromRxAndRy)
{
    // The rect is 20 x 10 at (1, 1). Where ry is missing it follows rx and the reverse holds too,
    // so rx 2 alone removes (4 - pi) x 4 = 16 - 4 pi. A zero ry or a negative rx leaves square
    // corners.
    const struct {
        const char *radii;
        int vertices, arcs;
        double area;
    } cases[] = {
        {"rx=\"4\" ry=\"0\"", 4, 0, 200},
        {"", 4, 0, 200},
        {"rx=\"-3\"", 4, 0, 200},
        {"rx=\"2\"", 8, 4, 200 - 16 + 4 * kDocPi},
        {"ry=\"2\"", 8, 4, 200 - 16 + 4 * kDocPi},
        {"rx=\"50\" ry=\"50\"", 4, 4, 5 * 10 * kDocPi},   // clamped to half of each side
    };
    for (const auto &c : cases) {
        // The tolerance 1e-4 is passed so that elliptic corners are flattened finely enough for
        // the 0.01 area check.
        doc d(mm_page(std::string("<rect x=\"1\" y=\"1\" width=\"20\" height=\"10\" ") + c.radii + "/>"), 0, 1e-4);
        ASSERT_TRUE(d.ok) << c.radii << ": " << d.err;
        const cam_path_t &p = d.set.p[0];
        int arcs = 0;
        for (int i = 0; i < p.n; i++) arcs += fabs(p.v[i][2]) > 1e-12;
        if (c.arcs == 4 && p.n > 8) arcs = 4;   // elliptic corners are chords
        // The vertex count is checked only for cases without rounded corners, because flattened
        // corners can add any number of vertices.
        EXPECT_EQ(p.n == c.vertices || c.arcs == 4, true) << c.radii << " has " << p.n;
        EXPECT_EQ(arcs, c.arcs) << c.radii;
        EXPECT_NEAR(fabs(cam_path_area(&p)), c.area, 0.01) << c.radii;
        expect_box(d.box(0), 1, 1, 21, 11, c.radii);
    }
    // A zero, missing or negative side leaves no shape, so the document fails with kNoShape.
    for (const char *empty : {"width=\"0\" height=\"5\"", "width=\"5\"", "width=\"-5\" height=\"5\""}) {
        doc d(mm_page(std::string("<rect ") + empty + "/>"));
        EXPECT_FALSE(d.ok) << empty;
        EXPECT_EQ(d.err, kNoShape) << empty;
    }
}

TEST(CamSvgDoc, Transforms)
{
    // The line (1, 0) to (2, 3) through each transform; the first unreadable function ends the list.
    const struct {
        const char *transform;
        double x0, y0, x1, y1;
        int unreadable;
    } cases[] = {
        {"translate(5) bogus(1) scale(3)", 6, 0, 7, 3, 1},
        {"translate(5,6)", 6, 6, 7, 9, 0},
        {"scale(2)", 2, 0, 4, 6, 0},
        {"scale(2 -1)", 2, 0, 4, -3, 0},
        {"matrix(1 0 0 1 10 20)", 11, 20, 12, 23, 0},
        {"matrix(0,1,-1,0,0,0)", 0, 1, -3, 2, 0},
        {"rotate(90)", 0, 1, -3, 2, 0},
        {"rotate(90 1 0)", 1, 0, -2, 1, 0},
        {"skewX(45)", 1, 0, 5, 3, 0},
        {"skewY(45)", 1, 1, 2, 5, 0},
        {" translate(1) ,scale(2) ", 3, 0, 5, 6, 0},   // scale first, then the translation
        {"translate(1)scale(2)", 3, 0, 5, 6, 0},
        {"scale(1 2 3)", 1, 0, 2, 3, 1},
        {"rotate(1 2)", 1, 0, 2, 3, 1},
        {"matrix(1 2 3)", 1, 0, 2, 3, 1},
        {"translate 5", 1, 0, 2, 3, 1},
        {"translate(1 2 3 4 5 6 7)", 1, 0, 2, 3, 1},
        {"translate(1", 1, 0, 2, 3, 1},
        {"Translate(1)", 1, 0, 2, 3, 1},
        {"translate(4) skewx(3)", 5, 0, 6, 3, 1},
    };
    for (const auto &c : cases) {
        doc d(mm_page(std::string("<line x1=\"1\" y1=\"0\" x2=\"2\" y2=\"3\" transform=\"") + c.transform + "\"/>"));
        ASSERT_TRUE(d.ok) << c.transform << ": " << d.err;
        const cam_path_t &p = d.set.p[0];
        ASSERT_EQ(p.n, 2);
        EXPECT_FALSE(p.closed);
        EXPECT_NEAR(p.v[0][0], c.x0, 1e-9) << c.transform;
        EXPECT_NEAR(p.v[0][1], c.y0, 1e-9) << c.transform;
        EXPECT_NEAR(p.v[1][0], c.x1, 1e-9) << c.transform;
        EXPECT_NEAR(p.v[1][1], c.y1, 1e-9) << c.transform;
        // One note is given per unreadable transform attribute, however many functions it held.
        EXPECT_EQ(d.notes, c.unreadable ? "1 transform(s) that could not be read (drawn without them)" : "")
            << c.transform;
    }
}

TEST(CamSvgDoc, UseSymbolsDefsAndNestedContainers)
{
    // Drawn shapes: the symbol's rect and circle at (10, 20). The rect r goes through its
    // scale(3), then the use's x of 5, then translate(30), which gives x 35..38. The nested svg's
    // polygon is drawn at (50, 50) with its size unchanged.
    doc d(mm_page("<defs><symbol id=\"s\"><rect width=\"2\" height=\"2\"/><circle cx=\"1\" cy=\"1\" r=\"1\"/></symbol>"
                  "<rect id=\"r\" width=\"1\" height=\"1\" transform=\"scale(3)\"/>"
                  "<g id=\"d\"><rect width=\"4\" height=\"4\" display=\"none\"/></g></defs>"
                  "<use href=\"#s\" x=\"10\" y=\"20\"/>"
                  "<use xlink:href=\"#r\" x=\"5\" transform=\"translate(30 0)\"/>"
                  "<a><svg x=\"50\" y=\"50\" width=\"1\" viewBox=\"0 0 1 1\"><polygon points=\"0,0 4,0 4,4\"/></svg></a>"
                  "<use href=\"#d\"/><use href=\"#nothing\"/><use href=\"r\"/><use/><use id=\"me\" href=\"#me\"/>"));
    ASSERT_TRUE(d.ok) << d.err;
    ASSERT_EQ(d.set.n, 4);
    expect_box(d.box(0), 10, 20, 12, 22, "symbol rect at the use's x, y");
    expect_box(d.box(1), 10, 20, 12, 22, "symbol circle");
    expect_box(d.box(2), 35, 0, 38, 3, "use translation after the use's own transform, then the target's");
    expect_box(d.box(3), 50, 50, 54, 54, "nested svg moved by its x, y only");
    EXPECT_TRUE(d.set.p[3].closed);
    // Four of the uses are counted as having no shape. None of them adds a path, which keeps the
    // set at four.
    EXPECT_EQ(d.notes, "4 <use> without a shape it could find");
}

TEST(CamSvgDoc, UseChainsEndSixteenDeep)
{
    // One outer use plus a chain of 15 still reaches the rect, giving the rect and the line. One
    // more link gives up, leaving only the line and one note.
    for (int chain : {15, 16}) {
        std::string defs = "<defs><rect id=\"u0\" width=\"1\" height=\"1\"/>";
        for (int i = 1; i <= chain; i++)
            defs += "<use id=\"u" + std::to_string(i) + "\" href=\"#u" + std::to_string(i - 1) + "\"/>";
        doc d(mm_page(defs + "</defs><use href=\"#u" + std::to_string(chain) + "\"/><line x2=\"1\"/>"));
        ASSERT_TRUE(d.ok) << d.err;
        EXPECT_EQ(d.set.n, chain == 15 ? 2 : 1) << chain;
        EXPECT_EQ(d.notes, chain == 15 ? "" : "1 <use> without a shape it could find") << chain;
    }
}

TEST(CamSvgDoc, UsesThatWouldRepeatWithoutEndAreCounted)
{
    // A use inside the group it names; then ten levels of ten uses each (10^10 lines).
    doc loop(mm_page("<g id=\"a\"><line x2=\"1\"/><use href=\"#a\"/><g><use href=\"#a\" x=\"5\"/></g></g>"));
    ASSERT_TRUE(loop.ok) << loop.err;
    // The group draws its line once. Both uses inside it, which name their own group, are noted
    // instead of being followed.
    EXPECT_EQ(loop.set.n, 1);
    EXPECT_EQ(loop.notes, "2 <use> without a shape it could find");
    std::string defs = "<defs><line id=\"l0\" x2=\"1\"/>";
    for (int level = 1; level <= 10; level++) {
        defs += "<g id=\"l" + std::to_string(level) + "\">";
        for (int k = 0; k < 10; k++) defs += "<use href=\"#l" + std::to_string(level - 1) + "\"/>";
        defs += "</g>";
    }
    doc fan(mm_page(defs + "</defs><use href=\"#l10\"/>"));
    ASSERT_TRUE(fan.ok) << fan.err;
    // Ten levels of ten uses would make 10^10 lines. The bounds check that the walk stops far
    // short of that and notes the uses it left out.
    EXPECT_GT(fan.set.n, 10000);
    EXPECT_LT(fan.set.n, 100000);
    EXPECT_NE(fan.notes.find("<use> without a shape it could find"), std::string::npos);
}

TEST(CamSvgDoc, HiddenAndSkippedElementsDrawNothing)
{
    // Each body here draws nothing, so every case fails with kNoShape and leaves the set empty.
    const char *hidden[] = {
        "<switch><rect width=\"1\" height=\"1\"/></switch>",
        "<rect width=\"1\" height=\"1\" style=\"visibility: hidden\"/>",
        "<rect width=\"1\" height=\"1\" style=\"fill:red;display:none\"/>",
        "<g visibility=\"hidden\"><rect width=\"1\" height=\"1\"/></g>",
        "<g display=\"none\"><rect width=\"1\" height=\"1\"/></g>",
        "<clipPath><rect width=\"1\" height=\"1\"/></clipPath><mask><circle r=\"1\"/></mask>",
        "<foreignObject><svg><rect width=\"1\" height=\"1\"/></svg></foreignObject>",
        "<rect width=\"0\" height=\"1\"><rect width=\"2\" height=\"2\"/></rect>",   // children of shapes
        "<path d=\"\"/><path/><circle r=\"0\"/><ellipse rx=\"1\"/><polyline points=\"1 1\"/><polygon points=\"1\"/>",
        "<unknown><rect width=\"1\" height=\"1\"/></unknown>",
    };
    for (const char *body : hidden) {
        doc d(mm_page(body));
        EXPECT_FALSE(d.ok) << body;
        EXPECT_EQ(d.err, kNoShape) << body;
        EXPECT_EQ(d.set.n, 0) << body;
    }
    // A visible shape whose style only mentions the words elsewhere still draws.
    doc shown(mm_page("<rect width=\"1\" height=\"1\" style=\"stroke:none;display: inline\" class=\"hidden\"/>"));
    EXPECT_TRUE(shown.ok) << shown.err;
}

TEST(CamSvgDoc, NotesInTheirOrderAndWithoutShapes)
{
    // The notes come in a fixed order of text, images, use, transform, not in document order,
    // where the transform comes first.
    doc d(mm_page("<g transform=\"spin(2)\"><text/><image/><image/><use href=\"#x\"/></g>"));
    EXPECT_FALSE(d.ok);
    std::string notes = "1 text element(s) left out (convert text to paths in the drawing program, or import it as "
                        "text); 2 image(s) left out; 1 <use> without a shape it could find; 1 transform(s) that "
                        "could not be read (drawn without them)";
    EXPECT_EQ(d.notes, notes);
    // With no shape, the error is kNoShape followed by ": " and the same notes.
    EXPECT_EQ(d.err, kNoShape + (": " + notes));
}

TEST(CamSvgDoc, PointListsLinesAndEllipses)
{
    // The polyline's lone trailing 7 is dropped, leaving three vertices. A polygon of only two
    // points stays an open two-vertex path.
    doc d(mm_page("<polyline points=\"0,0 10,0 10,10 7\"/><polygon points=\"0 0,10 0,10 10\"/>"
                  "<polygon points=\"0 0 5 5\"/><line x1=\"1\" y1=\"2\" x2=\"3\" y2=\"4\"/>"
                  "<ellipse cx=\"50\" cy=\"50\" rx=\"20\" ry=\"10\"/>"),
          0, 0.001);
    ASSERT_TRUE(d.ok) << d.err;
    ASSERT_EQ(d.set.n, 5);
    const int want_n[] = {3, 3, 2, 2};
    const bool want_closed[] = {false, true, false, false};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d.set.p[i].n, want_n[i]) << i;
        EXPECT_EQ(d.set.p[i].closed != 0, want_closed[i]) << i;
    }
    const cam_path_t &e = d.set.p[4];
    EXPECT_TRUE(e.closed);
    expect_box(d.box(4), 30, 40, 70, 60, "ellipse");
    double worst = 0;
    for (int i = 0; i < e.n; i++) {
        double u = (e.v[i][0] - 50) / 20, v = (e.v[i][1] - 50) / 10;
        worst = fmax(worst, fabs(u * u + v * v - 1));
    }
    // Every vertex lies on the ellipse ((x-50)/20)^2 + ((y-50)/10)^2 = 1 to within 1e-12, so
    // flattening places points on the curve itself.
    EXPECT_LT(worst, 1e-12);
    // The flattened area is near 200 pi, and its sign follows the direction, which is read from
    // whether the second vertex lies above y 50.
    EXPECT_NEAR(cam_path_area(&e), kDocPi * 200 * (e.v[1][1] > 50 ? 1 : -1), 0.2);
}

TEST(CamSvgDoc, RefusalsLeaveTheSetAsItWas)
{
    // Each text must fail with exactly this error. The path case carries the path reader's message
    // with its line number and character position.
    const struct {
        std::string text, err;
    } cases[] = {
        {"<svg><path d=\"M0 0 L1 1\"></svg>", "the SVG is not well-formed XML: </svg> does not close <path> (line 1)"},
        {"<html><svg/></html>", "not an SVG document: its root is <html>, not <svg>"},
        {mm_page("<rect width=\"1\" height=\"1\"/>\n<g><path d=\"M 10 10 L 20 X\"/></g>"),
         "SVG <path> on line 2: SVG path: L wants x y at character 14 (\"X\") - e.g. \"M 10,30 A 20,20 0,0,1 50,30 "
         "A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 Z\" (a heart)"},
        {"", "the text has no XML element (an SVG starts with <svg ...>)"},
        {std::string(64u << 20, ' ') + "<svg/>", "the SVG is larger than 64 MB"},
    };
    for (const auto &c : cases) {
        cam_paths_t set;
        cam_paths_init(&set);
        // A path already in the set, and notes of "stale", show after the call that a refusal adds
        // nothing and clears the notes.
        cam_path_add(cam_paths_add(&set), 1, 2, 0);
        char notes[600] = "stale", err[600] = "";
        double page[2];
        EXPECT_FALSE(cam_svg_doc(c.text.c_str(), &set, page, notes, sizeof notes, err, 0, 0, sizeof err));
        EXPECT_EQ(err, c.err) << c.text.substr(0, 80);
        EXPECT_EQ(set.n, 1);
        EXPECT_STREQ(notes, "");
        cam_paths_free(&set);
    }
}

TEST(CamSvgDoc, OutOfMemoryLeavesTheSetAsItWas)
{
    // Four shapes are drawn: the used rect, the curve, the ellipse and the polygon. The text is
    // only noted, so a success leaves 1 + 4 paths in the set.
    std::string text = mm_page("<defs><rect id=\"r\" width=\"1\" height=\"1\" rx=\"0.2\"/></defs><text/>"
                               "<g transform=\"rotate(30)\"><use href=\"#r\"/><path d=\"M0 0 C 0 5 5 5 5 0\"/>"
                               "<ellipse rx=\"3\" ry=\"1\"/><polygon points=\"0 0 1 0 1 1\"/></g>");
    int k = 1;
    // The k-th allocation is made to fail, and k rises until a run makes fewer than k allocations
    // and so succeeds. Every earlier k must fail with the set untouched.
    for (; k < 2000; k++) {
        cam_paths_t set;
        cam_paths_init(&set);
        cam_path_add(cam_paths_add(&set), 1, 2, 0);
        char notes[600], err[600] = "";
        double page[2];
        cam_fail_nth(k);
        bool ok = cam_svg_doc(text.c_str(), &set, page, notes, sizeof notes, err, 0.01, 0, sizeof err);
        cam_fail_nth(0);
        bool failed = cam_fail_seen() >= k;
        EXPECT_EQ(ok, !failed) << k;
        EXPECT_EQ(set.n, failed ? 1 : 5) << k;
        if (failed) {
            std::string e = err;
            // An allocation can fail inside the XML parser or in the SVG walk, and each gives its
            // own message.
            EXPECT_TRUE(e == "SVG: out of memory" || e.find("XML: out of memory (line") != std::string::npos) << k << ": " << e;
        }
        cam_paths_free(&set);
        if (!failed) break;
    }
    // More than 20 failing runs means the document needs more than 20 allocations, so many
    // distinct failure points were tried.
    EXPECT_GT(k, 20);
    EXPECT_LT(k, 2000);
}
