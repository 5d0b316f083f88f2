// DXF drawings, each written as text here: entities become paths with bulge arcs in millimetres,
// inserts and arrays are placed, layers chosen, units applied and pieces joined, and what is left
// out or assumed is noted; bad drawings fail with one sentence and leave the set as it was.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_dxf.h"
#include "cam_fail_alloc.h"

namespace {

// One group-code/value pair as the file holds it.
std::string gp(int code, const std::string &v) { return std::to_string(code) + "\n" + v + "\n"; }
// Writes the number with 17 significant digits, so the reader gets back exactly the double the
// test used, such as M_PI / 2 or sqrt(0.5).
std::string gp(int code, double v)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", v);
    return gp(code, std::string(buf));
}

// Wraps a body in the 0/SECTION, 2/name … 0/ENDSEC pairs.
std::string section(const char *name, const std::string &body)
{
    return gp(0, "SECTION") + gp(2, name) + body + gp(0, "ENDSEC");
}

// Sections appear in the order HEADER, TABLES, BLOCKS, ENTITIES, and each is written only when its
// text is non-empty, so a test without a header also checks the note about missing units. The
// tables text goes inside a single LAYER table. ENTITIES and the final EOF are always present.
std::string drawing(const std::string &entities, const std::string &header = "", const std::string &tables = "",
                    const std::string &blocks = "")
{
    std::string s;
    if (!header.empty()) s += section("HEADER", header);
    if (!tables.empty()) s += section("TABLES", gp(0, "TABLE") + gp(2, "LAYER") + tables + gp(0, "ENDTAB"));
    if (!blocks.empty()) s += section("BLOCKS", blocks);
    return s + section("ENTITIES", entities) + gp(0, "EOF");
}

// Only the x and y codes are written, so the z values and everything else are left to the reader's
// defaults; the layer defaults to "0".
std::string line(double x0, double y0, double x1, double y1, const char *layer = "0")
{
    return gp(0, "LINE") + gp(8, layer) + gp(10, x0) + gp(20, y0) + gp(11, x1) + gp(21, y1);
}

std::string circle(double cx, double cy, double r, const char *layer = "0")
{
    return gp(0, "CIRCLE") + gp(8, layer) + gp(10, cx) + gp(20, cy) + gp(40, r);
}

// The base point (bx, by) is written as codes 10/20. An insert places the block so that this point
// lands on the insertion point, as the scaled-insert test relies on.
std::string block(const char *name, const std::string &entities, double bx = 0, double by = 0)
{
    return gp(0, "BLOCK") + gp(2, name) + gp(10, bx) + gp(20, by) + entities + gp(0, "ENDBLK");
}

// In these tests a negative colour marks a layer that is off and flag 1 marks one that is frozen,
// as the layer tests expect.
std::string layer(const char *name, int colour, int flags)
{
    return gp(0, "LAYER") + gp(2, name) + gp(62, colour) + gp(70, flags);
}

// The $INSUNITS header variable with its code in group 70.
std::string units(int code) { return gp(9, "$INSUNITS") + gp(70, code); }

// Holds one call's result: mm is the millimetres per drawing unit the reader reports, which is 0
// when the drawing gives no usable units. notes and err are copies of the text buffers.
struct read_t {
    bool ok;
    cam_paths_t set;
    double mm;
    std::string notes, err;
};

// The set is initialised before the call and belongs to the caller afterwards, who frees it with
// cam_paths_free. err starts empty so a success leaves an empty string. Only the tolerance and the
// layer list are set in the options.
read_t read(const std::string &text, const char *layers = nullptr, double tol = 0.005)
{
    read_t r;
    cam_paths_init(&r.set);
    char notes[600], err[400] = "";
    cam_dxf_opts_t o = {tol, 0, 0, layers};
    r.ok = cam_dxf_doc(text.c_str(), &o, &r.set, &r.mm, notes, sizeof notes, err, sizeof err);
    r.notes = notes;
    r.err = err;
    return r;
}

// The notes hold the given one.
testing::AssertionResult has_note(const read_t &r, const std::string &note)
{
    // A substring match, so one note can be checked without matching the whole notes sentence; on
    // failure the full notes are printed.
    if (r.notes.find(note) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << note << "\" not in \"" << r.notes << "\"";
}

// Distance of a point from the circle of radius r about (cx, cy).
double off_circle(const double *v, double cx, double cy, double r) { return fabs(hypot(v[0] - cx, v[1] - cy) - r); }

}  // namespace

// There is no HEADER and no SECTION other than ENTITIES. Two of the four lines run backwards, and
// the join must still find their shared ends: four pieces need three joins to make one closed
// outline of 4 vertices and area 10 × 10.
TEST(CamDxf, FourLinesWithoutHeaderBecomeOneOutline)
{
    read_t r = read(gp(0, "SECTION") + gp(2, "ENTITIES") + line(0, 0, 10, 0) + line(10, 10, 10, 0) +
                    line(10, 10, 0, 10) + line(0, 0, 0, 10) + gp(0, "ENDSEC") + gp(0, "EOF"));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.set.n, 1);
    EXPECT_EQ(r.set.p[0].closed, 1);
    EXPECT_EQ(r.set.p[0].n, 4);
    // fabs is used because the direction of the joined outline is not part of what is expected.
    EXPECT_NEAR(fabs(cam_path_area(&r.set.p[0])), 100, 1e-9);
    EXPECT_EQ(r.mm, 0);
    EXPECT_EQ(r.notes, "the drawing does not say its units ($INSUNITS): read as 1 mm each; 1 closed outline, "
                       "0 open lines; 3 pieces joined end to end");
    cam_paths_free(&r.set);
}

TEST(CamDxf, HeaderUnitsScaleTheDrawing)
{
    struct {
        int code;
        double mm, length;
        bool note;
    } cases[] = {{5, 10, 20, false}, {1, 25.4, 50.8, false}, {6, 1000, 2000, false}, {0, 0, 2, true}, {17, 0, 2, true}};
    for (auto &c : cases) {
        read_t r = read(drawing(line(0, 0, 2, 0), units(c.code)));
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.mm, c.mm) << c.code;
        ASSERT_EQ(r.set.n, 1);
        EXPECT_NEAR(cam_path_length(&r.set.p[0]), c.length, 1e-9) << c.code;
        EXPECT_EQ(r.notes.find("does not say its units") != std::string::npos, c.note) << c.code;
        cam_paths_free(&r.set);
    }
}

// Arcs run counter-clockwise from angle 50 to angle 51, wrapping past 360. For example, 300→30
// sweeps 90°, and -90→90 starts at 270 and sweeps 180. The first vertex lies at the centre plus
// r(cos a0, sin a0).
TEST(CamDxf, ArcsSweepFromStartToEndCounterClockwise)
{
    struct {
        double a0, a1, start, sweep;
    } cases[] = {{300, 30, 300, 90}, {350, 10, 350, 20}, {-90, 90, 270, 180}, {10, 300, 10, 290}};
    for (auto &c : cases) {
        read_t r = read(drawing(gp(0, "ARC") + gp(10, 5) + gp(20, 5) + gp(40, 2) + gp(50, c.a0) + gp(51, c.a1)));
        ASSERT_TRUE(r.ok) << r.err;
        ASSERT_EQ(r.set.n, 1);
        const cam_path_t &p = r.set.p[0];
        EXPECT_EQ(p.closed, 0);
        double sweep = 0;
        // The arc may come back as several bulge segments, so their sweeps are summed and each
        // segment's radius is checked.
        for (int i = 0; i < cam_path_segs(&p); i++) {
            cam_seg_t s;
            cam_path_seg(&p, i, &s);
            sweep += s.sweep;
            EXPECT_NEAR(s.r, 2, 1e-9);
        }
        EXPECT_NEAR(sweep * 180 / M_PI, c.sweep, 1e-9) << c.a0;
        EXPECT_NEAR(p.v[0][0], 5 + 2 * cos(c.start * M_PI / 180), 1e-9) << c.a0;
        EXPECT_NEAR(p.v[0][1], 5 + 2 * sin(c.start * M_PI / 180), 1e-9) << c.a0;
        cam_paths_free(&r.set);
    }
    // With no centre given, a 0→360 arc becomes a closed path whose signed area is +4π, that is,
    // counter-clockwise.
    read_t full = read(drawing(gp(0, "ARC") + gp(40, 2) + gp(50, 0) + gp(51, 360)));
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.set.p[0].closed, 1);
    EXPECT_NEAR(cam_path_area(&full.set.p[0]), 4 * M_PI, 1e-9);
    cam_paths_free(&full.set);
}

// A bulge of 1 is tan(180°/4), a half turn. Two vertices 8 apart with a half turn on each close
// into a circle of radius 4 and area 16π. The same shape is tried in the LWPOLYLINE form and in
// the POLYLINE/VERTEX/SEQEND form.
TEST(CamDxf, ClosedPolylineWithTwoHalfTurnsIsACircle)
{
    std::string lw = gp(0, "LWPOLYLINE") + gp(90, 2) + gp(70, 1) + gp(10, 0) + gp(20, 0) + gp(42, 1) + gp(10, 8) +
                     gp(20, 0) + gp(42, 1);
    std::string old = gp(0, "POLYLINE") + gp(70, 1) + gp(0, "VERTEX") + gp(10, 0) + gp(20, 0) + gp(42, 1) +
                      gp(0, "VERTEX") + gp(10, 8) + gp(20, 0) + gp(42, 1) + gp(0, "SEQEND");
    for (const std::string &ent : {lw, old}) {
        read_t r = read(drawing(ent));
        ASSERT_TRUE(r.ok) << r.err;
        ASSERT_EQ(r.set.n, 1);
        EXPECT_EQ(r.set.p[0].closed, 1);
        EXPECT_EQ(r.set.p[0].n, 2);
        EXPECT_NEAR(cam_path_area(&r.set.p[0]), 16 * M_PI, 1e-9);
        cam_paths_free(&r.set);
    }
    // The one-vertex LWPOLYLINE is followed directly by a LINE, so only the line should make a
    // path.
    read_t one = read(drawing(gp(0, "LWPOLYLINE") + gp(10, 1) + gp(20, 1) + line(0, 0, 1, 0)));
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.set.n, 1);   // the one-vertex polyline gives nothing
    cam_paths_free(&one.set);
}

TEST(CamDxf, InsertScaledUnevenlyTurnsArcsIntoChordsWithinTolerance)
{
    double tol = 0.005;
    // The insert names "hole" while the block is "HOLE", so block names match without regard to
    // case. The circle of radius 2 sits on the block base (1, 1), so it lands centred on (20, 0).
    // Scales 1 and 3 turn it into an ellipse with half-axes 2 along x and 6 along y.
    read_t r = read(drawing(gp(0, "INSERT") + gp(2, "hole") + gp(10, 20) + gp(20, 0) + gp(41, 1) + gp(42, 3), "", "",
                            block("HOLE", circle(1, 1, 2), 1, 1)),
                    nullptr, tol);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.set.n, 1);
    const cam_path_t &p = r.set.p[0];
    EXPECT_EQ(p.closed, 1);
    // An uneven scale leaves no true arc, so the outline is chords with zero bulge, and many of
    // them are needed to stay within tol.
    EXPECT_GT(p.n, 40);
    for (int i = 0; i < p.n; i++) {
        EXPECT_EQ(p.v[i][2], 0);
        const double *a = p.v[i], *b = p.v[(i + 1) % p.n];
        for (double s : {0.0, 0.5}) {   // vertices and chord middles: an ellipse of axes 2 and 6 about (20, 0)
            double x = a[0] + (b[0] - a[0]) * s - 20, y = a[1] + (b[1] - a[1]) * s;
            double rn = hypot(x / 2, y / 6);
            // rn is 1 on the ellipse and below 1 inside it. Scaled by the long half-axis 6, the
            // gap at the chord middles must stay within tol; scaled by 2, no point may lie
            // outside.
            ASSERT_LE((1 - rn) * 6, tol * 1.001) << i;
            ASSERT_GE((1 - rn) * 2, -1e-9) << i;
        }
    }
    cam_paths_free(&r.set);
}

TEST(CamDxf, InsertArrayPlacesCopiesAtColumnAndRowSpacings)
{
    // The array has 3 columns (70) and 2 rows (71), spaced 10 (44) and 20 (45), based at (100,
    // 50). The ATTRIB…SEQEND that follows belongs to the insert and must not be counted as left
    // out.
    std::string ins = gp(0, "INSERT") + gp(2, "DOT") + gp(10, 100) + gp(20, 50) + gp(70, 3) + gp(71, 2) + gp(44, 10) +
                      gp(45, 20) + gp(0, "ATTRIB") + gp(1, "tag") + gp(0, "SEQEND");
    read_t r = read(drawing(ins, "", "", block("DOT", circle(0, 0, 1))));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.set.n, 6);
    int seen = 0;
    for (int i = 0; i < 6; i++) {
        const cam_path_t &p = r.set.p[i];   // two half circles: the centre is between the vertices
        ASSERT_EQ(p.n, 2);
        double cx = (p.v[0][0] + p.v[1][0]) / 2 - 100, cy = (p.v[0][1] + p.v[1][1]) / 2 - 50;
        // Each copy's column k and row are recovered by rounding its centre offset. The bit row ×
        // 3 + k is then set, and all six copies give 63.
        int k = (int)lround(cx / 10), row = (int)lround(cy / 20);
        EXPECT_NEAR(cx, 10 * k, 1e-9);
        EXPECT_NEAR(cy, 20 * row, 1e-9);
        ASSERT_TRUE(k >= 0 && k < 3 && row >= 0 && row < 2);
        seen |= 1 << (row * 3 + k);
    }
    EXPECT_EQ(seen, 63);
    EXPECT_EQ(r.notes.find("left out"), std::string::npos);   // the ATTRIB after the insert is passed over
    cam_paths_free(&r.set);
    // Copies of a block that give no paths are counted each time: 4 x 3 x 2 texts, 24 on a hidden layer.
    std::string inner = block("T", gp(0, "TEXT") + gp(0, "LINE") + gp(8, "HIDDEN") + gp(11, 1));
    std::string outer = block("OUTER", gp(0, "INSERT") + gp(2, "T") + gp(70, 3) + gp(71, 2));
    read_t texts = read(drawing(gp(0, "INSERT") + gp(2, "OUTER") + gp(70, 4) + line(0, 0, 1, 0), "",
                                layer("HIDDEN", -1, 0), inner + outer));
    ASSERT_TRUE(texts.ok) << texts.err;
    EXPECT_EQ(texts.notes, "the drawing does not say its units ($INSUNITS): read as 1 mm each; 0 closed outlines, 1 open "
                           "line; left out: 24 TEXT; 24 on layers that are off or frozen");
    cam_paths_free(&texts.set);
}

TEST(CamDxf, LayerListChoosesLayersWhateverTheirState)
{
    // CUT is off (negative colour) and outline is frozen (flag 1). The circle's layer "Other"
    // matches the table's "other" only if layer names ignore case, which the count of one closed
    // outline below relies on.
    std::string tables = layer("CUT", -7, 0) + layer("outline", 7, 1) + layer("other", 7, 0);
    std::string ents = line(0, 0, 1, 0, "CUT") + line(0, 5, 1, 5, "outline") + line(0, 9, 1, 9, "other") +
                       circle(50, 50, 3, "Other");
    // The list "cut, Outline" is matched without regard to case and split at the comma and space.
    // It picks CUT and outline even though they are off or frozen, and counts the other two
    // entities as not asked for. units(4) is given, so there is no note about units.
    read_t r = read(drawing(ents, units(4), tables), "cut, Outline");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.set.n, 2);
    EXPECT_EQ(r.notes, "0 closed outlines, 2 open lines; 2 on layers not asked for");
    cam_paths_free(&r.set);
    // Without a list, layers that are off or frozen are dropped. That leaves the "other" line and
    // the "Other" circle: 1 closed outline and 1 open line.
    read_t all = read(drawing(ents, units(4), tables));
    ASSERT_TRUE(all.ok) << all.err;
    EXPECT_EQ(all.set.n, 2);   // CUT is off and outline frozen
    EXPECT_EQ(all.notes, "1 closed outline, 1 open line; 2 on layers that are off or frozen");
    cam_paths_free(&all.set);
}

TEST(CamDxf, CircularEllipseBecomesArcs)
{
    // The major axis (0, 5) with ratio 1 is a circle of radius 5 about (3, 4). It comes out as two
    // half turns with bulge 1, for an area of 25π.
    std::string whole = gp(0, "ELLIPSE") + gp(10, 3) + gp(20, 4) + gp(11, 0) + gp(21, 5) + gp(40, 1);
    // A major axis of (5, 0), ratio 1 and parameters 0 to π/2 give a quarter arc. Its bulge is
    // tan(90°/4) = tan(π/8), and it ends at (30, 5).
    read_t r = read(drawing(whole + gp(0, "ELLIPSE") + gp(10, 30) + gp(20, 0) + gp(11, 5) + gp(21, 0) + gp(40, 1) +
                            gp(41, 0) + gp(42, M_PI / 2)));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.set.n, 2);
    const cam_path_t &c = r.set.p[0], &q = r.set.p[1];
    EXPECT_EQ(c.closed, 1);
    ASSERT_EQ(c.n, 2);
    EXPECT_NEAR(c.v[0][2], 1, 1e-12);
    EXPECT_NEAR(cam_path_area(&c), 25 * M_PI, 1e-9);
    EXPECT_EQ(q.closed, 0);
    ASSERT_EQ(q.n, 2);
    EXPECT_NEAR(q.v[0][2], tan(M_PI / 8), 1e-12);
    EXPECT_NEAR(q.v[1][0], 30, 1e-9);
    EXPECT_NEAR(q.v[1][1], 5, 1e-9);
    cam_paths_free(&r.set);
}

TEST(CamDxf, EllipseAndSplinesStayWithinTolerance)
{
    double tol = 0.005, h = sqrt(0.5);
    // Flag 4 with degree 2, 6 knots and 3 control points. With end weights 1 and a middle weight
    // of √½, this rational spline is exactly the quarter circle of radius 10 from (10, 0) to (0,
    // 10).
    std::string rational = gp(0, "SPLINE") + gp(70, 4) + gp(71, 2) + gp(72, 6) + gp(73, 3);
    for (double k : {0, 0, 0, 1, 1, 1}) rational += gp(40, k);
    double ctrl[3][3] = {{10, 0, 1}, {10, 10, h}, {0, 10, 1}};
    for (auto &c : ctrl) rational += gp(41, c[2]);   // weights before the points, as ezdxf writes them
    for (auto &c : ctrl) rational += gp(10, c[0]) + gp(20, c[1]);
    std::string fit = gp(0, "SPLINE") + gp(71, 3);   // fit points on the circle of radius 10 about (50, 0)
    // Seven fit points 15° apart, from 0° to 90°.
    for (int i = 0; i <= 6; i++) fit += gp(11, 50 + 10 * cos(i * M_PI / 12)) + gp(21, 10 * sin(i * M_PI / 12));
    // The ellipse about (0, 50) with major axis 20 and ratio 0.5 has half-axes 20 and 10, for an
    // area of 200π.
    std::string ellipse = gp(0, "ELLIPSE") + gp(10, 0) + gp(20, 50) + gp(11, 20) + gp(21, 0) + gp(40, 0.5);
    read_t r = read(drawing(rational + fit + ellipse), nullptr, tol);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.set.n, 3);
    const cam_path_t &q = r.set.p[0];
    EXPECT_GT(q.n, 4);
    // The vertices must lie on the true circle and the chord middles within tol of it.
    for (int i = 0; i + 1 < q.n; i++) {
        double mid[2] = {(q.v[i][0] + q.v[i + 1][0]) / 2, (q.v[i][1] + q.v[i + 1][1]) / 2};
        ASSERT_LE(off_circle(q.v[i], 0, 0, 10), 1e-9) << i;
        ASSERT_LE(off_circle(mid, 0, 0, 10), tol) << i;
    }
    const cam_path_t &f = r.set.p[1];   // through every fit point, near the circle between the inner ones
    for (int k = 0; k <= 6; k++) {
        double best = 1e9;
        for (int i = 0; i < f.n; i++)
            best = fmin(best, hypot(f.v[i][0] - 50 - 10 * cos(k * M_PI / 12), f.v[i][1] - 10 * sin(k * M_PI / 12)));
        EXPECT_LT(best, 1e-9) << k;
    }
    // Only vertices between the second and sixth fit points, at 15° to 75°, are held to the
    // circle. Nearer the ends, the smooth curve through the points may drift further.
    for (int i = 0; i < f.n; i++)
        if (f.v[i][0] < 50 + 10 * cos(M_PI / 12) && f.v[i][0] > 50 + 10 * cos(5 * M_PI / 12)) {
            EXPECT_LE(off_circle(f.v[i], 50, 0, 10), 0.005) << i;
        }
    const cam_path_t &e = r.set.p[2];
    EXPECT_EQ(e.closed, 1);
    EXPECT_NEAR(cam_path_area(&e), M_PI * 20 * 10, M_PI * 20 * 10 * 0.001);
    EXPECT_TRUE(has_note(r, "1 spline with fit points only: a smooth curve through them"));
    cam_paths_free(&r.set);
}

TEST(CamDxf, DrawingWithBlocksLayersAndCopiesGivesItsOutlines)
{
    // The rectangle's right edge is drawn twice. The insert scales the radius-2 HOLE circle by 1.5
    // to radius 3. The TEXT, the line on HIDDEN (a layer that is off) and the circle with 67 = 1
    // (paper space) are each left out and noted.
    std::string ents = line(0, 0, 60, 0) + line(60, 0, 60, 40) + line(60, 40, 0, 40) + line(0, 40, 0, 0) +
                       line(60, 0, 60, 40) + circle(15, 20, 5) + gp(0, "INSERT") + gp(2, "HOLE") + gp(10, 45) +
                       gp(20, 20) + gp(41, 1.5) + gp(42, 1.5) + gp(0, "TEXT") + gp(1, "hi") +
                       line(0, 0, 9, 9, "HIDDEN") + gp(0, "CIRCLE") + gp(67, 1) + gp(40, 3);
    read_t r = read(drawing(ents, units(4), layer("HIDDEN", -7, 0), block("HOLE", circle(0, 0, 2))));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.mm, 1);
    ASSERT_EQ(r.set.n, 3);
    double area = 0;
    // The test takes the first path to be the 60 × 40 outline and subtracts the two holes: 2400 −
    // 25π − 9π = 2400 − 34π.
    for (int i = 0; i < 3; i++) area += fabs(cam_path_area(&r.set.p[i])) * (i == 0 ? 1 : -1);
    EXPECT_NEAR(area, 2400 - 34 * M_PI, 1e-6);
    EXPECT_EQ(r.notes, "3 closed outlines, 0 open lines; 3 pieces joined end to end; 1 drawn twice: counted once; "
                       "left out: 1 TEXT; 1 on layers that are off or frozen; 1 in paper space (layouts) left out");
    cam_paths_free(&r.set);
}

TEST(CamDxf, SelfInsertingAndMissingBlocksAreDrawnOnceAndCounted)
{
    // LOOP inserts itself through the lower-case name, so its circle must be drawn once and the
    // loop counted. The expected count of 1 + 16 paths is this circle plus 16 circles from the B
    // chain.
    std::string loop = block("LOOP", circle(0, 0, 1) + gp(0, "INSERT") + gp(2, "loop") + gp(10, 5));
    std::string chain;   // B0 inserts B1 ... B19 inserts nothing: 17 levels are too deep
    for (int i = 0; i < 20; i++)
        chain += block(("B" + std::to_string(i)).c_str(),
                       circle(100 + i * 10, 0, 1) + (i < 19 ? gp(0, "INSERT") + gp(2, "B" + std::to_string(i + 1)) : ""));
    read_t r = read(drawing(gp(0, "INSERT") + gp(2, "LOOP") + gp(0, "INSERT") + gp(2, "nowhere") + gp(0, "INSERT") +
                                gp(2, "B0"),
                            "", "", loop + chain));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.set.n, 1 + 16);
    EXPECT_TRUE(has_note(r, "1 inserts of blocks not in the file, 1 blocks nested deeper than 16, 1 blocks inserted "
                            "within themselves: left out"));
    cam_paths_free(&r.set);
}

TEST(CamDxf, BadDrawingsFailWithOneSentenceAndLeaveTheSet)
{
    // E is repeated as a 400-column by 300-row array.
    std::string big = gp(0, "INSERT") + gp(2, "E") + gp(70, 400) + gp(71, 300);
    struct {
        const char *name;
        std::string text;
        const char *layers;
        std::string want;
    } cases[] = {
        {"binary", "AutoCAD Binary DXF\r\n\x1a", nullptr,
         "DXF: a binary DXF is not read - save it as ASCII DXF (R12 or later)"},
        {"code", "0\nSECTION\nxyz\nENTITIES\n", nullptr,
         "DXF: line 3 is not a group code (\"xyz\") - an ASCII DXF, e.g. from \"Save as DXF\" in the CAD program"},
        {"hello", "hello\n", nullptr,
         "DXF: line 1 is not a group code (\"hello\") - an ASCII DXF, e.g. from \"Save as DXF\" in the CAD program"},
        {"code out of range", "0\nLINE\n1072\nx\n", nullptr,
         "DXF: line 3 is not a group code (\"1072\") - an ASCII DXF, e.g. from \"Save as DXF\" in the CAD program"},
        {"no entities", section("HEADER", units(4)) + gp(0, "EOF"), nullptr,
         "DXF: no ENTITIES section - is it a DXF file? (0 / SECTION / 2 / ENTITIES ... 0 / ENDSEC / 0 / EOF)"},
        {"array", drawing(big, "", "", block("E", line(0, 0, 1, 1))), nullptr,
         "DXF: more than 2000000 segments, or 200000000 entities with every insert's copies counted (blocks "
         "repeated in arrays, or within themselves?) - too large to cut"},
        {"arrays of arrays", drawing(gp(0, "INSERT") + gp(2, "A") + gp(70, 100000) + line(0, 0, 1, 0), "", "",
                                     block("P", gp(0, "POINT")) + block("A", gp(0, "INSERT") + gp(2, "P") + gp(71, 100000))),
         nullptr,
         "DXF: more than 2000000 segments, or 200000000 entities with every insert's copies counted (blocks "
         "repeated in arrays, or within themselves?) - too large to cut"},
        {"nothing", drawing(gp(0, "TEXT") + gp(1, "x")), nullptr,
         "DXF: no lines, arcs, circles, polylines, splines or ellipses in the drawing"},
        {"layers", drawing(line(0, 0, 1, 1, "A")), "B",
         "DXF: no lines, arcs, circles, polylines, splines or ellipses in the drawing on the layers read (layers off "
         "or frozen are left out; layers: [...] chooses)"},
    };
    // Each case starts with a set holding one path of one vertex and a notes buffer preset to "x".
    // A failed read must return false, set err to exactly the expected sentence, and leave that
    // path as it was.
    for (auto &c : cases) {
        cam_paths_t set;
        cam_paths_init(&set);
        cam_path_t *keep = cam_paths_add(&set);
        cam_path_init(keep);
        cam_path_add(keep, 1, 2, 0);
        char notes[600] = "x", err[400] = "";
        cam_dxf_opts_t o = {0, 0, 0, c.layers};
        EXPECT_FALSE(cam_dxf_doc(c.text.c_str(), &o, &set, nullptr, notes, sizeof notes, err, sizeof err)) << c.name;
        EXPECT_EQ(std::string(err), c.want) << c.name;
        ASSERT_EQ(set.n, 1) << c.name;
        EXPECT_EQ(set.p[0].n, 1) << c.name;
        cam_paths_free(&set);
    }
    char err[200] = "";
    cam_paths_t set;
    cam_paths_init(&set);
    // A null text, together with null options and no notes buffer, still gives the "no text"
    // sentence.
    EXPECT_FALSE(cam_dxf_doc(nullptr, nullptr, &set, nullptr, nullptr, 0, err, sizeof err));
    EXPECT_STREQ(err, "DXF: no text - save it as ASCII DXF (R12 or later)");
}

TEST(CamDxf, BareEntityListAndFarOutGeometry)
{
    // There is no SECTION at all. The 3-4-5 line is the only path kept. The line to 2e9 passes the
    // 1e9 limit, the POLYLINE with flag 16 is counted as a mesh, and the circle's extrusion (0.5
    // in codes 210 and 230) is off the z axis.
    read_t r = read(line(0, 0, 3, 4) + line(0, 0, 2e9, 0) + gp(0, "POLYLINE") + gp(70, 16) + gp(0, "VERTEX") +
                    gp(10, 1) + gp(0, "SEQEND") + gp(0, "CIRCLE") + gp(40, 1) + gp(230, 0.5) + gp(210, 0.5) +
                    gp(0, "EOF"));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.set.n, 1);
    EXPECT_NEAR(cam_path_length(&r.set.p[0]), 5, 1e-12);
    EXPECT_TRUE(has_note(r, "1 not in the drawing's plane, 1 meshes: left out; "
                            "1 entities further out than 1e+09 drawing units: left out"));
    cam_paths_free(&r.set);
}

TEST(CamDxf, ExtrusionDownMirrorsX)
{
    // An extrusion of −1 in z mirrors x. The centre (5, 0) becomes (−5, 0), and the 0→90° arc
    // becomes one from 180° down to 90°, clockwise, so its bulge is negative.
    read_t r = read(drawing(gp(0, "ARC") + gp(10, 5) + gp(20, 0) + gp(40, 1) + gp(50, 0) + gp(51, 90) + gp(230, -1)));
    ASSERT_TRUE(r.ok) << r.err;
    const cam_path_t &p = r.set.p[0];
    ASSERT_EQ(p.n, 2);
    EXPECT_NEAR(p.v[0][0], -6, 1e-12);   // the arc about (-5, 0) from 180 down to 90 degrees, clockwise
    EXPECT_NEAR(p.v[1][0], -5, 1e-12);
    EXPECT_NEAR(p.v[1][1], 1, 1e-12);
    EXPECT_LT(p.v[0][2], 0);
    cam_paths_free(&r.set);
}

TEST(CamDxf, OutOfMemoryFailsAndLeavesTheSet)
{
    // The drawing has lines to join, a circle, a layer table and a scaled insert, so that each
    // kind of allocation gets a turn to fail.
    std::string text = drawing(line(0, 0, 1, 0) + line(1, 0, 1, 1) + circle(5, 5, 1) + gp(0, "INSERT") + gp(2, "B") +
                                   gp(41, 2),
                               "", layer("X", -1, 0), block("B", circle(0, 0, 1)));
    // For each k the failure hook is armed and disarmed right after the call. Once cam_fail_seen
    // reports fewer than k, the run is expected to succeed, and the loop ends. Every failed run
    // must leave the set empty and give one of the two memory sentences.
    int k = 1;
    for (; k < 200; k++) {
        cam_paths_t set;
        cam_paths_init(&set);
        char err[200] = "";
        cam_fail_nth(k);
        bool ok = cam_dxf_doc(text.c_str(), nullptr, &set, nullptr, nullptr, 0, err, sizeof err);
        cam_fail_nth(0);
        if (cam_fail_seen() < k) {
            EXPECT_TRUE(ok);
            cam_paths_free(&set);
            break;
        }
        if (!ok) {
            EXPECT_EQ(set.n, 0) << k;
            EXPECT_TRUE(!strcmp(err, "DXF: out of memory") ||
                        !strcmp(err, "DXF: too large (more than 40000000 pairs) or out of memory"))
                << k << ": " << err;
        }
        cam_paths_free(&set);
    }
    // Reaching 200 means the loop never found a k at which the read succeeded.
    EXPECT_LT(k, 200);
}

namespace {

// Reference polylines from the peer's listing: "curve" and "fit" lines of x y pairs, in mm.
void peer_polyline(cam_paths_t *set, std::istringstream &in)
{
    // Reads x y pairs until the row runs out and keeps them as one open path of straight segments.
    cam_path_t *p = cam_paths_add(set);
    cam_path_init(p);
    double x, y;
    while (in >> x >> y) cam_path_add(p, x, y, 0);
}

// Our vertices that lie further than d from the reference; a path through a fit point is the
// fit-point spline, whose smooth curve differs from ezdxf's between the points.
int peer_strays(const cam_paths_t &ours, const cam_paths_t &ref, const cam_paths_t &fits, double d)
{
    int strays = 0;
    for (int i = 0; i < ours.n; i++) {
        const cam_path_t &p = ours.p[i];
        bool fit = false;
        // A path with any vertex within 1e-6 of a fit polyline is skipped; the check is not made
        // when there are no fit polylines.
        for (int k = 0; k < p.n && fits.n; k++) fit = fit || cam_paths_dist(&fits, p.v[k][0], p.v[k][1]) < 1e-6;
        if (fit) continue;
        double (*pts)[2] = nullptr;
        int n = 0;
        pts = cam_path_points(&p, &n, d / 8);   // arcs as points at a fraction of the tolerance
        // Each point of our flattened path farther than d from every reference polyline counts
        // once.
        for (int k = 0; k < n; k++) strays += cam_paths_dist(&ref, pts[k][0], pts[k][1]) > d;
        free(pts);
    }
    return strays;
}

}  // namespace

// Drawings that ezdxf wrote (tests/cam/ezdxf_peer.py, run by the CamDxfPeer test with the folder
// in KR5_DXF_PEER): our paths and ezdxf's flattening follow each other within twice the
// tolerance, and the notes count what the script put in.
TEST(CamDxfPeer, EzdxfDrawingsReadAlike)
{
    // Without the folder variable the test is skipped, not failed.
    const char *dir = getenv("KR5_DXF_PEER");
    if (!dir) GTEST_SKIP() << "KR5_DXF_PEER names no folder of ezdxf drawings";
    for (const char *ver : {"R12", "R2018"}) {
        std::string base = std::string(dir) + "/peer_" + ver;
        // For each version, peer_<ver>.dxf is the drawing and peer_<ver>.txt is the script's
        // listing.
        std::ifstream dxf(base + ".dxf"), listing(base + ".txt");
        ASSERT_TRUE(dxf && listing) << base;
        std::stringstream text;
        text << dxf.rdbuf();
        double tol = 0.005;
        // Both counts start at −1, so a listing without a count row fails the count checks.
        int closed = -1, open = -1;
        std::vector<std::string> notes;
        cam_paths_t ref, fits;
        cam_paths_init(&ref);
        cam_paths_init(&fits);
        for (std::string row; std::getline(listing, row);) {
            std::istringstream in(row);
            std::string word;
            in >> word;
            if (word == "tol") in >> tol;
            if (word == "count") in >> closed >> open;
            // substr(5) drops "note" and the space after it, keeping the note's text as written.
            if (word == "note") notes.push_back(row.substr(5));
            if (word == "curve") peer_polyline(&ref, in);
            if (word == "fit") peer_polyline(&fits, in);
        }
        read_t r = read(text.str(), nullptr, tol);
        ASSERT_TRUE(r.ok) << ver << ": " << r.err;
        EXPECT_EQ(cam_paths_count(&r.set, 1), closed) << ver;
        EXPECT_EQ(cam_paths_count(&r.set, 0), open) << ver;
        for (const std::string &note : notes) EXPECT_TRUE(has_note(r, note)) << ver;
        // The check runs both ways: every ezdxf point must lie within 2 × tol of our paths, and
        // peer_strays checks our points against ezdxf's curves.
        int far = 0;
        for (const cam_paths_t *set : {&ref, &fits})
            for (int i = 0; i < set->n; i++)
                for (int k = 0; k < set->p[i].n; k++) far += cam_paths_dist(&r.set, set->p[i].v[k][0], set->p[i].v[k][1]) > 2 * tol;
        EXPECT_EQ(far, 0) << ver << ": ezdxf's points away from our paths";
        EXPECT_EQ(peer_strays(r.set, ref, fits, 2 * tol), 0) << ver << ": our points away from ezdxf's curves";
        cam_paths_free(&r.set);
        cam_paths_free(&ref);
        cam_paths_free(&fits);
    }
}
