// The geometry tools: shapes and meshes kept by name as versions (the same shape not saved twice),
// shown again and listed, with pictures pngcheck reads; parts nested on a plate inside it and
// apart, with tabs and the cut order, and on a practice machine's blank; and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ai/ai_geometry.h"
#include "ai/ai_setup_tools.h"
#include "ai_gen_tools_fixture.h"
#include "cam/cam_store.h"

namespace {

using AiGeometry = AiLibraryTest;

// A closed 20 × 20 square, so its area is 400 mm².
const char square[] = R"({"name":"plate","svg_path":"M 0,0 H 20 V 20 H 0 Z"})";

// A 10 mm cube as an ASCII STL.
std::string cube_stl()
{
    // The 8 corners of a 10 mm cube and 12 triangles, two per face, given as indices into v.
    const double v[8][3] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0},
                            {0, 0, 10}, {10, 0, 10}, {10, 10, 10}, {0, 10, 10}};
    const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                          {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    std::string s = "solid cube\n";
    for (const auto &t : f) {
        // Every normal is written as 0 0 0.
        s += " facet normal 0 0 0\n  outer loop\n";
        for (int k : t) {
            char line[96];
            // %g prints whole numbers without decimals. 96 bytes hold three such values with room
            // to spare.
            snprintf(line, sizeof line, "   vertex %g %g %g\n", v[k][0], v[k][1], v[k][2]);
            s += line;
        }
        s += "  endloop\n endfacet\n";
    }
    return s + "endsolid cube\n";
}

// A closed loop of (x, y) points. The last point joins back to the first.
typedef std::vector<std::pair<double, double>> loop_t;

loop_t loop_of(json_node *points)
{
    loop_t out;
    // Each point is a two-number array. A missing coordinate becomes NaN, and null points give an
    // empty loop.
    for (size_t i = 0; points && i < points->count; i++)
        out.push_back({json_num(json_at(points->items[i], 0), NAN), json_num(json_at(points->items[i], 1), NAN)});
    return out;
}

bool inside(const loop_t &poly, double x, double y)
{
    bool in = false;
    // Even-odd ray cast to the right. For example, with the square (0,0) to (10,10) and the point
    // (5,5), only the edge at x = 10 lies right of x = 5, which gives one crossing, so the point
    // is inside. With an empty poly, the wrapped j is never used because the loop does not run.
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        double xi = poly[i].first, yi = poly[i].second, xj = poly[j].first, yj = poly[j].second;
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

double seg_dist(double px, double py, double ax, double ay, double bx, double by)
{
    double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    // t is the projection of p onto ab, clamped to the segment. A zero-length segment uses t = 0,
    // the distance to a. For example, from (5,3) to (0,0)-(10,0), t = 0.5 and the distance is 3.
    double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return hypot(px - ax - t * dx, py - ay - t * dy);
}

// The least distance between two outer loops; 0 when one reaches into the other.
double loop_gap(const loop_t &a, const loop_t &b)
{
    double best = INFINITY;
    // Both directions are tried: a's vertices against b's edges, then b's against a's. Any vertex
    // inside the other loop ends the search with 0. An empty loop leaves INFINITY.
    for (int pass = 0; pass < 2; pass++) {
        const loop_t &p = pass ? b : a, &q = pass ? a : b;
        for (const auto &v : p) {
            if (inside(q, v.first, v.second)) return 0;
            for (size_t i = 0, j = q.size() - 1; i < q.size(); j = i++)
                best = fmin(best, seg_dist(v.first, v.second, q[j].first, q[j].second, q[i].first, q[i].second));
        }
    }
    return best;
}

}   // namespace

TEST_F(AiGeometry, ASquareKeptOnceAVersionShownAndListed)
{
    LibCall first(t_geometry_import, "geometry_import", square);
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.num("version"), 1);
    // The default true makes a missing saved_before fail too.
    EXPECT_FALSE(json_flag(first.at("saved_before"), true));
    EXPECT_EQ(first.str("source"), "svg_path");
    EXPECT_EQ(first.text().rfind("plate v1 saved: ", 0), 0u) << first.text();
    EXPECT_NE(first.text().find("Next: program_generate {features: [{op: \"pocket\", geometry: \"plate\", depth: 3}]}"),
              std::string::npos)
        << first.text();
    EXPECT_EQ(first.num("area_mm2"), 400);
    EXPECT_EQ(first.str("picture"), "image/png");
    // An empty string from gt_png_problem means the picture written to the scratch folder passed.
    EXPECT_EQ(gt_png_problem(first.call.c, scratch.dir + "/plate.png"), "");
    ASSERT_NE(first.at("file"), nullptr);
    EXPECT_TRUE(plat_file_exists(first.str("file").c_str()));

    // Importing the identical path again keeps version 1, writes no new file and reports it was
    // saved before.
    LibCall again(t_geometry_import, "geometry_import", square);
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.num("version"), 1);
    EXPECT_TRUE(json_flag(again.at("saved_before"), false));
    EXPECT_EQ(again.text().rfind("plate v1 (the same as before: not saved again): ", 0), 0u) << again.text();
    EXPECT_EQ(again.at("file"), nullptr);

    // Widening to 30 mm makes version 2, and size_mm.0 follows the new width.
    LibCall changed(t_geometry_import, "geometry_import", R"({"name":"plate","svg_path":"M 0,0 H 30 V 20 H 0 Z"})");
    ASSERT_TRUE(changed.ok) << changed.error();
    EXPECT_EQ(changed.num("version"), 2);
    EXPECT_EQ(changed.num("size_mm.0"), 30);

    // An empty argument lists the saved shapes instead of importing one.
    LibCall list(t_geometry_import, "geometry_import", "{}");
    ASSERT_TRUE(list.ok) << list.error();
    EXPECT_EQ(list.text().rfind("1 shape saved (the last changed first). geometry_import {name, svg_path ...} makes one", 0), 0u)
        << list.text();
    EXPECT_EQ(list.str("shapes.0.name"), "plate");

    // Three spellings of the same version: name@1, "name v1", and name plus version.
    for (const char *ref : {R"({"name":"plate@1"})", R"({"name":"plate v1"})", R"({"name":"plate","version":1})"}) {
        LibCall shown(t_geometry_import, "geometry_import", ref);
        ASSERT_TRUE(shown.ok) << ref << ": " << shown.error();
        EXPECT_EQ(shown.num("version"), 1) << ref;
        EXPECT_EQ(shown.num("size_mm.0"), 20) << ref;
        EXPECT_EQ(shown.str("source"), "saved") << ref;
        EXPECT_TRUE(json_flag(shown.at("saved_before"), false)) << ref;
        EXPECT_EQ(shown.text().rfind("plate v1: ", 0), 0u) << ref << ": " << shown.text();
    }
    // A bare name that already exists shows the latest version, here 2.
    LibCall last(t_geometry_import, "geometry_import", R"({"name":"plate"})");
    EXPECT_EQ(last.num("version"), 2);
    LibCall beyond(t_geometry_import, "geometry_import", R"({"name":"plate","version":9})");
    EXPECT_FALSE(beyond.ok);
    // The refusal names the versions that exist.
    EXPECT_EQ(beyond.error(), "shape 'plate' has versions 1 to 2, not 9");
}

// Single strokes have no closed outline: the facts stop at the open paths and their length, and
// the next step engraves them.
TEST_F(AiGeometry, OpenStrokesAreOfferedForEngraving)
{
    LibCall text(t_geometry_import, "geometry_import", R"({"name":"label","text":"AB"})");
    ASSERT_TRUE(text.ok) << text.error();
    EXPECT_EQ(text.num("closed_outlines"), 0);
    EXPECT_EQ(text.at("area_mm2"), nullptr);
    EXPECT_GT(text.num("length_mm"), 0);
    EXPECT_NE(text.text().find("Next: program_generate {features: [{op: \"engrave\", geometry: \"label\", depth: 0.2}]}"),
              std::string::npos)
        << text.text();
}

TEST_F(AiGeometry, AnUpperCaseStlIsAMesh)
{
    // The upper-case .STL extension must still be read as a mesh.
    std::string path = scratch.dir + "/cube.STL", stl = cube_stl();
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(stl.data(), 1, stl.size(), f);
    fclose(f);
    std::string args = "{\"name\":\"cube\",\"file\":\"" + path + "\"}";
    LibCall mesh(t_geometry_import, "geometry_import", args.c_str());
    ASSERT_TRUE(mesh.ok) << mesh.error();
    EXPECT_EQ(mesh.str("kind"), "mesh");
    EXPECT_EQ(mesh.str("source"), "file");
    EXPECT_EQ(mesh.num("triangles"), 12);
    // Each axis of the bounding size is 10 mm, within 1e-6.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(json_num(json_at(mesh.at("size_mm"), (size_t)i), 0), 10, 1e-6) << i;
    // The default false makes a missing closed flag fail.
    EXPECT_TRUE(json_flag(mesh.at("closed"), false));
    EXPECT_EQ(mesh.text().rfind("cube v1 saved: ", 0), 0u) << mesh.text();
    // The offered next step is rough and finish 3D passes on the mesh.
    EXPECT_NE(mesh.text().find("{op: \"rough3d\", geometry: \"cube\", tool: 1}, {op: \"finish3d\", geometry: \"cube\""),
              std::string::npos)
        << mesh.text();
    EXPECT_EQ(gt_png_problem(mesh.call.c, scratch.dir + "/cube.png"), "");

    LibCall shown(t_geometry_import, "geometry_import", R"({"name":"cube"})");
    ASSERT_TRUE(shown.ok) << shown.error();
    EXPECT_EQ(shown.str("kind"), "mesh");
    EXPECT_EQ(shown.str("source"), "saved");
}

// Each refusal says what to give; none writes anything into the shape library.
TEST_F(AiGeometry, RefusalsSaveNothing)
{
    const struct {
        const char *args, *error;
    } cases[] = {
        {R"({"name":"a","svg_path":"M 0,0 H 1 V 1 Z","shapes":[{"type":"circle","d":5}]})",
         "geometry_import takes one source at a time (svg_path, svg, dxf, file, curve, shapes, text or points) - e.g. "},
        {R"({"svg_path":"M 0,0 H 1 V 1 Z"})", "geometry_import wants the shape's name (it is saved under it and used by "},
        {R"({"name":"","svg_path":"M 0,0 H 1 V 1 Z"})", "geometry_import wants the shape's name"},
        {R"({"name":"../up","svg_path":"M 0,0 H 1 V 1 Z"})", "name: letters, digits, blanks, . _ - only"},
        {R"({"name":".hidden","svg_path":"M 0,0 H 1 V 1 Z"})", "name: letters, digits, blanks, . _ - only"},
        {R"({"name":"a/b","svg_path":"M 0,0 H 1 V 1 Z"})", "name: letters, digits, blanks, . _ - only"},
        {R"({"name":"a\\b","svg_path":"M 0,0 H 1 V 1 Z"})", "name: letters, digits, blanks, . _ - only"},
        {R"({"name":"nothing"})", "no shape 'nothing' (geometry_import makes one: "},
        {R"({"name":"missing","file":"/nowhere/missing.svg"})", ""},
        {R"({"name":"broken","svg_path":"M 0,0 Q"})", ""},
    };
    for (const auto &k : cases) {
        LibCall call(t_geometry_import, "geometry_import", k.args);
        EXPECT_FALSE(call.ok) << k.args;
        EXPECT_EQ(call.error().rfind(k.error, 0), 0u) << k.args << ": " << call.error();
        EXPECT_FALSE(call.error().empty()) << k.args;
    }
    // A 101-character name is refused with the same message as the bad characters.
    std::string long_name(101, 'a');
    LibCall too_long(t_geometry_import, "geometry_import",
                     ("{\"name\":\"" + long_name + "\",\"svg_path\":\"M 0,0 H 1 V 1 Z\"}").c_str());
    EXPECT_EQ(too_long.error().rfind("name: letters, digits, blanks, . _ - only", 0), 0u) << too_long.error();
    // The error for an unreadable file names the file.
    LibCall file(t_geometry_import, "geometry_import", R"({"name":"missing","file":"/nowhere/missing.svg"})");
    EXPECT_NE(file.error().find("missing.svg"), std::string::npos) << file.error();
    LibCall list(t_geometry_import, "geometry_import", "{}");
    // After all the refusals, the library holds no shape.
    EXPECT_EQ(list.text().rfind("0 shapes saved. ", 0), 0u) << list.text();
}

// Two parts on a 100 x 60 plate: every copy inside the plate and the gap away from the others,
// with tabs on every cut-out whose normals have length 1.
TEST_F(AiGeometry, PartsLaidOutInsideThePlateApart)
{
    // One ring, a 40 mm disc with a 26 mm hole, and three 12 mm discs: four copies on a 100 × 60
    // plate with a 3 mm tool.
    LibCall nest(t_geometry_nest, "geometry_nest",
                 R"({"plate":[0,0,100,60],"depth":3.2,"tool":"flat 3 n2 L12","outlines":true,"parts":[
                      {"name":"ring","shapes":[{"type":"circle","cx":0,"cy":0,"d":40},
                                               {"type":"circle","cx":0,"cy":0,"d":26,"op":"cut"}]},
                      {"name":"disc","shapes":[{"type":"circle","cx":0,"cy":0,"d":12}],"count":3}]})");
    ASSERT_TRUE(nest.ok) << nest.error();
    json_node *placed = nest.at("placed");
    ASSERT_TRUE(placed && placed->count == 4) << nest.call.out();
    EXPECT_EQ(nest.num("parts.0.placed"), 1);
    EXPECT_EQ(nest.num("parts.1.placed"), 3);
    EXPECT_EQ(nest.str("parts.1.name"), "disc");
    EXPECT_EQ(nest.num("depth_mm"), 3.2);
    // A gap of 4 = the tool's 3 mm diameter + 1.
    EXPECT_EQ(nest.num("nest.gap"), 4) << "the tool's diameter + 1";
    EXPECT_EQ(nest.text().rfind("4 of 4 copies laid out on 100.0 x 60.0 mm (", 0), 0u) << nest.text();
    EXPECT_EQ(nest.text().find("did not fit"), std::string::npos);
    EXPECT_EQ(gt_png_problem(nest.call.c, scratch.dir + "/nest.png"), "");

    std::vector<loop_t> outers;
    std::vector<bool> in_hole;
    for (size_t i = 0; i < placed->count; i++) {
        json_node *p = placed->items[i];
        loop_t outer = loop_of(json_path(p, "outline.outer"));
        // Each outer outline has at least 8 points.
        ASSERT_GE(outer.size(), 8u) << i;
        for (const auto &v : outer) {
            // Every outline point lies between 1 and 99 in X and between 1 and 59 in Y, so at
            // least 1 mm in from each plate edge.
            EXPECT_GE(v.first, 1 - 1e-3) << i;
            EXPECT_LE(v.first, 99 + 1e-3) << i;
            EXPECT_GE(v.second, 1 - 1e-3) << i;
            EXPECT_LE(v.second, 59 + 1e-3) << i;
        }
        outers.push_back(outer);
        in_hole.push_back(json_get(p, "in_hole_of") != nullptr);
        json_node *tabs = json_get(p, "tabs");
        ASSERT_TRUE(tabs && tabs->count > 0) << i;
        for (size_t t = 0; t < tabs->count; t++) {
            // Items 2 and 3 of a tab are read as its normal's x and y. It must have length 1.
            double nx = json_num(json_at(tabs->items[t], 2), 0), ny = json_num(json_at(tabs->items[t], 3), 0);
            EXPECT_NEAR(hypot(nx, ny), 1, 1e-3) << i;
        }
    }
    // Only pairs where neither copy sits in the other's hole must keep the 4 mm gap, less 0.05.
    for (size_t a = 0; a < outers.size(); a++)
        for (size_t b = a + 1; b < outers.size(); b++)
            if (!in_hole[a] && !in_hole[b]) {
                EXPECT_GE(loop_gap(outers[a], outers[b]), 4 - 0.05) << a << " and " << b;
            }
    json_node *features = nest.at("features");
    // There is one feature per placed copy, and the first is a contour.
    ASSERT_TRUE(features && features->count == 4);
    EXPECT_EQ(json_str(json_get(features->items[0], "op")), std::string("contour"));
}

// A plate the ring just fills: the disc goes into its hole and is cut out first; with in_holes
// false it does not fit at all.
TEST_F(AiGeometry, APartInAHoleIsCutOutFirst)
{
    const char *parts = R"("parts":[{"name":"ring","shapes":[{"type":"circle","cx":0,"cy":0,"d":40},
                                                       {"type":"circle","cx":0,"cy":0,"d":26,"op":"cut"}]},
                                    {"name":"disc","shapes":[{"type":"circle","cx":0,"cy":0,"d":12}]}])";
    // A 43 × 43 plate leaves the 40 mm ring no room for the disc beside it, only in its 26 mm
    // hole.
    std::string args = std::string(R"({"plate":[0,0,43,43],"depth":3.2,"tool":"flat 3 n2 L12",)") + parts + "}";
    LibCall nest(t_geometry_nest, "geometry_nest", args.c_str());
    ASSERT_TRUE(nest.ok) << nest.error();
    json_node *placed = nest.at("placed");
    ASSERT_TRUE(placed && placed->count == 2) << nest.call.out();
    // Parts are numbered from 1 in the order given, so part 2 is the disc and part 1 is the ring.
    int disc = json_num(json_get(placed->items[0], "part"), 0) == 2 ? 0 : 1;
    EXPECT_EQ(json_num(json_path(placed->items[disc], "in_hole_of.part"), 0), 1) << nest.call.out();
    json_node *features = nest.at("features");
    ASSERT_TRUE(features && features->count == 2) << nest.call.out();
    // The first cut-out is the disc's: its centre is where the disc went.
    double x = json_num(json_get(placed->items[disc], "x"), NAN), y = json_num(json_get(placed->items[disc], "y"), NAN);
    // The first feature's centre equals the disc's position, which shows the disc is cut out
    // before the ring.
    EXPECT_NEAR(json_num(json_path(features->items[0], "center.0"), NAN), x, 1e-3) << nest.call.out();
    EXPECT_NEAR(json_num(json_path(features->items[0], "center.1"), NAN), y, 1e-3) << nest.call.out();

    // With in_holes false the hole is not used, so the disc is placed 0 times, and the text says
    // so.
    args = std::string(R"({"plate":[0,0,43,43],"depth":3.2,"tool":"flat 3 n2 L12","in_holes":false,)") + parts + "}";
    LibCall filled(t_geometry_nest, "geometry_nest", args.c_str());
    ASSERT_TRUE(filled.ok) << filled.error();
    EXPECT_EQ(filled.num("parts.1.placed"), 0);
    EXPECT_NE(filled.text().find("; did not fit: see parts (placed less than asked)"), std::string::npos) << filled.text();
}

TEST_F(AiGeometry, CopiesThatDoNotFitAreSaid)
{
    // Five 20 × 20 squares on a 50 × 30 plate: the test expects fewer than five to be placed, and
    // the answer keeps the count asked next to it.
    LibCall nest(t_geometry_nest, "geometry_nest",
                 R"({"plate":[0,0,50,30],"depth":2,"tool":"flat 3","parts":[{"shapes":[{"type":"rect","x":0,"y":0,"w":20,"h":20}],"count":5}]})");
    ASSERT_TRUE(nest.ok) << nest.error();
    EXPECT_LT(nest.num("parts.0.placed"), 5);
    EXPECT_EQ(nest.num("parts.0.asked"), 5);
    std::string t = nest.text();
    EXPECT_NE(t.find("; did not fit: see parts (placed less than asked). Next: program_generate"), std::string::npos) << t;
}

TEST_F(AiGeometry, NestRefusals)
{
    const struct {
        const char *args, *error;
    } cases[] = {
        {"{}", "geometry_nest wants parts: each a shape (geometry: a name from geometry_import, or svg_path, "},
        {R"({"parts":[]})", "geometry_nest wants parts: "},
        {R"({"parts":[{"geometry":"../x"}],"plate":[0,0,50,50],"depth":2,"tool":"flat 3"})",
         "parts[1].geometry: letters, digits, blanks, . _ - only"},
        {R"({"parts":[{"shapes":[{"type":"circle","d":5}],"count":500}],"plate":[0,0,50,50],"depth":2,"tool":"flat 3"})",
         ""},
        {R"({"parts":[{"shapes":[{"type":"circle","d":5}]}],"plate":[0,0,50,50],"depth":-1,"tool":"flat 3"})", ""},
        {R"({"parts":[{"shapes":[{"type":"circle","d":5}]}],"plate":[0,0,50,50],"tool":"flat 3","machine":"window"})",
         "depth: how deep the parts are cut out (mm) - the blank is not known here, e.g. {depth: 3.3}"},
    };
    for (const auto &k : cases) {
        LibCall call(t_geometry_nest, "geometry_nest", k.args);
        EXPECT_FALSE(call.ok) << k.args;
        EXPECT_FALSE(call.error().empty()) << k.args;
        EXPECT_EQ(call.error().rfind(k.error, 0), 0u) << k.args << ": " << call.error();
    }
}

// On a practice machine's blank, 100 x 60 x 6 with G54 on its top: the depth through it and 0.2;
// a plate of three or five numbers is no plate, so the blank is measured again.
TEST_F(AiGeometry, TheBlankGivesThePlateAndTheDepth)
{
    // A 100 × 60 × 6 blank taped on the sandbox machine, then G54 set, so the nest can take the
    // plate and depth from it.
    LibCall place(t_setup_workpiece, "setup_workpiece", R"({"machine":"sandbox","size":[100,60,6],"fixture":"tape"})");
    ASSERT_TRUE(place.ok) << place.error();
    LibCall zero(t_set_work_zero, "setup_work_zero", R"({"machine":"sandbox"})");
    ASSERT_TRUE(zero.ok) << zero.error();
    const char *parts = R"("parts":[{"shapes":[{"type":"rect","x":0,"y":0,"w":20,"h":10}],"count":2}])";
    // No plate, a plate of three numbers and a plate of five numbers all end with the blank's 100
    // × 60 plate.
    for (const char *plate : {"", R"("plate":[0,0,30],)", R"("plate":[0,0,30,30,5],)"}) {
        std::string args = std::string("{\"machine\":\"sandbox\",") + plate + parts + "}";
        LibCall nest(t_geometry_nest, "geometry_nest", args.c_str());
        ASSERT_TRUE(nest.ok) << args << ": " << nest.error();
        // The depth is the blank's 6 mm plus 0.2.
        EXPECT_EQ(nest.num("depth_mm"), 6.2) << args;
        // plate_mm holds x0, y0, x1, y1, so the differences give the width and length.
        EXPECT_NEAR(nest.num("plate_mm.2") - nest.num("plate_mm.0"), 100, 0.01) << args;
        EXPECT_NEAR(nest.num("plate_mm.3") - nest.num("plate_mm.1"), 60, 0.01) << args;
        EXPECT_EQ(nest.num("parts.0.placed"), 2) << args;
    }
}

// A set-up given in the call is measured on a hidden copy, not on the machine.
TEST_F(AiGeometry, ASetupGivenIsMeasuredOnAHiddenCopy)
{
    LibCall nest(t_geometry_nest, "geometry_nest",
                 R"({"machine":"sandbox","setup":{"spec":{"shape":"block","size":[80,50,8],"fixture":"tape"}},
                     "parts":[{"shapes":[{"type":"rect","x":0,"y":0,"w":20,"h":10}]}]})");
    ASSERT_TRUE(nest.ok) << nest.error();
    // The given 80 × 50 × 8 blank yields a depth of 8 + 0.2 and an 80 × 50 plate.
    EXPECT_EQ(nest.num("depth_mm"), 8.2);
    EXPECT_NEAR(nest.num("plate_mm.2") - nest.num("plate_mm.0"), 80, 0.01);
    EXPECT_NEAR(nest.num("plate_mm.3") - nest.num("plate_mm.1"), 50, 0.01);
    LibCall bad(t_geometry_nest, "geometry_nest",
                R"({"machine":"sandbox","setup":{"spec":{"shape":"block","size":[900,50,8],"fixture":"tape"}},
                    "parts":[{"shapes":[{"type":"rect","x":0,"y":0,"w":20,"h":10}]}]})");
    // A 900 mm block cannot be set up, so the nest refuses with the set-up's reason after the
    // given prefix.
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error().rfind("the setup given could not be set up to measure its blank: ", 0), 0u) << bad.error();
}
