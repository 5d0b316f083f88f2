// The generator's shapes and placement, stock tops over cleared regions, fits cut to the middle
// of their zones, and the key and clearance checks its operations share.
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_region.h"
#include "foundation/json.h"

namespace {

// Fixture for one generator operation: it parses the feature, gives the cutter a 3 mm radius and
// builds `o` from the feature, the error buffer, the operation name and the state. `o` holds
// pointers into this same object, so each test keeps the fixture where it was made. The destructor
// frees both the JSON and the program state.
struct gsht_op_t {
    gen_state_t g = {};
    json_node *f = nullptr;
    char err[1200] = "";
    gen_op_t o = {};
    explicit gsht_op_t(const char *feature, const char *op = "pocket")
    {
        f = json_parse(feature, nullptr, 0);
        // The 3 mm radius is what `SmallCornersComeOutAsTheToolsRadius` expects to see in its note
        // ("R3"). It is also why a 1 mm corner counts as small.
        g.cut.r = 3;
        o = {f, err, sizeof err, op, &g};
        // The toolpath is set up before any call because `shape_of` can append a note to `g.tp`,
        // which the tests read through `tp.n` and `moves[0].text`.
        cam_tp_init(&g.tp);
    }
    ~gsht_op_t()
    {
        json_free(f);
        prog_free(&g);
    }
};

// Runs `shape_of` and then, only when that succeeds, `region_of`. `ok` and `has_region` record the
// two results, and `label` receives the shape's sentence. `region` starts zeroed, so it is in a
// known state whether or not `region_of` ran. The shape is freed only when `shape_of` reported
// success.
struct gsht_shape_t {
    cam_shape_t shape;
    cam_paths_t region = {};
    char label[200] = "";
    int ok = 0, has_region = 0;
    gsht_shape_t(gsht_op_t &t)
    {
        ok = shape_of(&t.g, &t.o, &shape, label);
        if (ok) has_region = region_of(&t.o, &shape, &region);
    }
    ~gsht_shape_t()
    {
        if (ok) cam_shape_free(&shape);
        cam_paths_free(&region);
    }
};

// The r5 rectangle loses, at each of its 4 corners, a 5 x 5 square less a quarter circle: 1500 -
// (4 - π)·25 ≈ 1478.54. The triangle grown by offset 1 gains its perimeter times 1 plus π·1²: 50 +
// 34.14 + 3.14 ≈ 87.29. The even-odd case is 100 - 6·6 = 64.
TEST(CamGenShapes, RectanglesCirclesAndPolygons)
{
    struct {
        const char *feature, *label;
        double area;
    } cases[] = {
        {R"({"x0":0,"y0":0,"x1":50,"y1":30})", "pocket X0..50 Y0..30 R0", 1500},
        {R"({"x0":0,"y0":0,"x1":50,"y1":30,"r":5})", "pocket X0..50 Y0..30 R5", 1500 - (4 - M_PI) * 25},
        {R"({"shape":"circle","cx":40,"cy":30,"d":24})", "pocket circle D24 at X40 Y30", M_PI * 144},
        // The last point repeats the first: counted once.
        {R"({"points":[[0,0],[10,0],[10,10],[0,10],[0,0]]})", "pocket polygon of 4 points", 100},
        {R"({"points":[[0,0],[10,0],[0,10]],"offset":1})", "pocket polygon of 3 points, grown by its offset",
         50 + 1 * (10 + 10 + std::sqrt(200.0)) + M_PI},
        // Even-odd: the inner square of a polygon that winds round twice is a hole.
        {R"({"points":[[0,0],[10,0],[10,10],[0,10],[0,0],[2,2],[8,2],[8,8],[2,8],[2,2]]})",
         "pocket polygon of 10 points", 100 - 36},
    };
    for (const auto &c : cases) {
        gsht_op_t t(c.feature);
        gsht_shape_t s(t);
        ASSERT_EQ(s.ok, 1) << c.feature << ": " << t.err;
        EXPECT_STREQ(s.label, c.label);
        ASSERT_EQ(s.has_region, 1) << t.err;
        EXPECT_NEAR(cam_paths_area(&s.region), c.area, 1e-3) << c.feature;
    }
    // The side a contour cuts on is named in its label.
    gsht_op_t t(R"({"shape":"circle","cx":0,"cy":0,"d":10,"side":"inside"})", "contour");
    gsht_shape_t s(t);
    EXPECT_STREQ(s.label, "contour inside a circle D10 at X0 Y0");
}

// A corner radius of 1 below the tool's radius of 3 is not an error. `shape_of` succeeds and
// leaves exactly one note, whose text starts at offset `moves[0].text` in the toolpath's text
// buffer.
TEST(CamGenShapes, SmallCornersComeOutAsTheToolsRadius)
{
    gsht_op_t t(R"({"x0":0,"y0":0,"x1":50,"y1":30,"r":1})");
    gsht_shape_t s(t);
    ASSERT_EQ(s.ok, 1);
    ASSERT_EQ(t.g.tp.n, 1);
    EXPECT_STREQ(t.g.tp.text + t.g.tp.moves[0].text, "the corners come out R3: the tool's radius");
}

// Each bad feature must fail at either step, shape or region, and leave exactly its sentence in
// `t.err`. For example, offset -3 on a rectangle 5 wide takes 3 mm off each side, more than half
// its width, so nothing encloses any area.
TEST(CamGenShapes, ShapeSentences)
{
    struct {
        const char *feature, *want;
    } cases[] = {
        {R"({"y0":0,"x1":5,"y1":5})", "pocket wants x0 (a number)"},
        {R"({"x0":5,"y0":0,"x1":5,"y1":5})", "pocket: a rectangle's x0 < x1 and y0 < y1"},
        {R"({"shape":"circle","cx":0,"cy":0,"d":0})", "pocket: a circle's d is its diameter (mm, more than 0)"},
        {R"({"shape":"circle","cx":0,"cy":0})", "pocket wants d (a number)"},
        {R"({"shape":"polygon","points":[[0,0],[1,1],"x",[0,0]]})",
         "pocket: shape 'polygon' wants points [[x, y], ...], 3 at least (program mm; the last joins the first)"},
        {R"({"shape":"hexagon"})",
         "pocket: shape 'hexagon' (rect, circle, polygon) - any other outline: geometry, the name of a shape from "
         "geometry_import, or svg_path in the feature (e.g. {\"op\": \"pocket\", \"svg_path\": \"M 0 0 L 40 0 L 20 "
         "30 Z\", \"center\": [30, 30], \"depth\": 3})"},
        {R"({"x0":0,"y0":0,"x1":5,"y1":20,"offset":-3})", "pocket: the outline encloses no area (with its offset)"},
        {R"({"svg_path":"M 0 0 L 10 0 L 10 10"})",
         "pocket: the shape has no closed outline (open lines are engraved: op engrave)"},
    };
    for (const auto &c : cases) {
        gsht_op_t t(c.feature);
        gsht_shape_t s(t);
        EXPECT_FALSE(s.ok && s.has_region) << c.feature;
        EXPECT_STREQ(t.err, c.want) << c.feature;
    }
}

// The L spans 20 x 10 with its middle at (10, 5). Turned 90° it becomes 10 wide and 20 tall, and
// centred at (40, 30) its box is X 35..45, Y 20..40. A foot point (x, y) goes to X = 40 - (y - 5),
// so the foot's y 0..4 lands at X 41..45.
TEST(CamGenShapes, PlacedByRotateCenterAndAt)
{
    // An L of 20 x 10 with its foot along +X, turned a quarter about its middle and centred at (40, 30).
    // An L of 20 x 10 with its foot along +X, turned a quarter about its middle and centred at (40, 30).
    const double l_points[6][2] = {{0, 0}, {20, 0}, {20, 4}, {4, 4}, {4, 10}, {0, 10}};
    cam_shape_t shape;
    // Each call builds a fresh L with an init and `place` given no generator state. The caller
    // therefore frees the shape after every call, failed ones included.
    auto load = [&](const char *feature, char *err) {
        json_node *f = json_parse(feature, nullptr, 0);
        gen_op_t o = {f, err, 600, "pocket", nullptr};
        cam_shape_init(&shape);
        cam_path_t *l = cam_paths_add(&shape.paths);
        for (const auto &v : l_points) cam_path_add(l, v[0], v[1], 0);
        l->closed = 1;
        int ok = place(&o, &shape);
        json_free(f);
        return ok;
    };
    char err[600] = "";
    ASSERT_EQ(load(R"({"rotate":90,"center":[40,30]})", err), 1) << err;
    cam_box_t b;
    cam_paths_bbox(&shape.paths, &b);
    EXPECT_NEAR(b.xmin, 35, 1e-9);
    EXPECT_NEAR(b.xmax, 45, 1e-9);
    EXPECT_NEAR(b.ymin, 20, 1e-9);
    EXPECT_NEAR(b.ymax, 40, 1e-9);
    // The foot turned to +Y lies on the right of the shape: x 41..45 are material over all of Y.
    EXPECT_TRUE(cam_paths_inside(&shape.paths, 0, 44, 39));
    EXPECT_FALSE(cam_paths_inside(&shape.paths, 0, 36, 39));
    cam_shape_free(&shape);

    // "at" puts the box's lower-left corner on the given point.
    ASSERT_EQ(load(R"({"at":[5,6]})", err), 1);
    cam_paths_bbox(&shape.paths, &b);
    EXPECT_NEAR(b.xmin, 5, 1e-9);
    EXPECT_NEAR(b.ymin, 6, 1e-9);
    cam_shape_free(&shape);

    // 3601 is one past the 3600-degree limit either way.
    EXPECT_EQ(load(R"({"rotate":3601})", err), 0);
    EXPECT_STREQ(err,
                 "pocket: rotate is degrees counter-clockwise about the shape's middle, up to 3600 either way - e.g. "
                 "{\"op\": \"pocket\", \"geometry\": \"bracket\", \"rotate\": 90, \"center\": [40, 30], \"depth\": 2}");
    cam_shape_free(&shape);
    EXPECT_EQ(load(R"({"center":[1]})", err), 0);
    EXPECT_STREQ(err, "pocket: center is [x, y] in the program's mm");
    cam_shape_free(&shape);
}

TEST(CamGenShapes, PointsAndOutsideShapes)
{
    // Only entries that give two finite numbers are kept. `[3]` and `"x"` are dropped, `[5,6,7]`
    // counts as (5, 6), and 1e400 overflows to infinity and is dropped. That leaves 2 points, the
    // second starting at x 5.
    gsht_op_t t(R"({"points":[[1,2],[3],"x",[5,6,7],[1e400,1]]})", "drill");
    double pts[256][2];
    ASSERT_EQ(points_of(&t.o, pts), 2);
    EXPECT_EQ(pts[1][0], 5);
    gsht_op_t none(R"({"points":[]})", "drill");
    EXPECT_EQ(points_of(&none.o, pts), 0);
    EXPECT_STREQ(none.err, "drill wants points: [[x, y], ...]");

    char err[600];
    double box[4];
    json_node *f = json_parse(R"({"op":"contour","svg_path":"M 0 0 L 30 0 L 30 20 Z","at":[10,10]})", nullptr, 0);
    // The svg path is a right triangle 30 x 20 placed at (10, 10). `box[0]` is its left edge, 10,
    // and `box[3]` its top, 10 + 20 = 30.
    ASSERT_EQ(gen_shape_box(f, box, err, sizeof err), 1) << err;
    EXPECT_NEAR(box[0], 10, 1e-9);
    EXPECT_NEAR(box[3], 30, 1e-9);
    cam_paths_t region;
    ASSERT_EQ(gen_shape_region(f, &region, err, sizeof err), 1);
    // The triangle's area is ½ · 30 · 20 = 300.
    EXPECT_NEAR(cam_paths_area(&region), 300, 1e-6);
    cam_paths_free(&region);
    json_free(f);

    // A feature without "op" is named "part" in its sentence. An open path has nothing to cut out
    // as a region.
    struct {
        const char *feature, *want;
    } bad[] = {
        {R"({"x0":0})", "part: no shape in it (geometry, svg_path, svg, dxf, file, curve, shapes, text)"},
        {R"({"op":"pocket","svg_path":"M 0 0 L 10 0"})", "pocket: its shape has no closed outline to cut out"},
    };
    for (const auto &c : bad) {
        json_node *b = json_parse(c.feature, nullptr, 0);
        EXPECT_EQ(gen_shape_region(b, &region, err, sizeof err), 0);
        // On failure the region comes back with no loops.
        EXPECT_EQ(region.n, 0);
        EXPECT_STREQ(err, c.want);
        json_free(b);
    }
    // A file outside the folders an import may read, named whole or by a way up from here, is
    // not opened.
    std::string file = std::string(KR5_SOURCE_DIR) + "/tests/cam/data/inkscape/page.svg", up;
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    for (const char *c = here; *c; c++) up += *c == '/' ? "../" : "";
    for (const std::string &name : {file, up + file.substr(1)}) {
        std::string job = "{\"op\":\"pocket\",\"file\":\"" + name + "\"}";
        json_node *b = json_parse(job.c_str(), nullptr, 0);
        EXPECT_EQ(gen_shape_region(b, &region, err, sizeof err), 0);
        EXPECT_EQ("pocket: file: " + name + " is outside the folders this import may read", err);
        json_free(b);
    }
}

// Feature 0 cleared a 40 x 20 area 2 mm deep, and feature 1 is the current one. A region inside it
// cut 3 deep starts at Z -2 and is marked lowered. At 2.04 it is only 0.04 deeper than the pocket,
// within the 0.05 allowance, so it stays at 0. A region running past X 40 starts at 0.
TEST(CamGenShapes, TopsOverClearedRegions)
{
    gsht_op_t t("{}", "slot");
    gen_state_t &g = t.g;
    g.cut.r = 2;
    // Feature 1 cleared 0..40 x 0..20 two mm deep.
    cam_path_t *loop = cam_paths_add(&g.cleared[0]);
    round_rect(loop, 0, 0, 40, 20, 0);
    g.cleared_depth[0] = 2;
    g.feature_index = 1;
    cam_paths_t inside = {}, across = {};
    round_rect(cam_paths_add(&inside), 5, 5, 30, 15, 0);
    round_rect(cam_paths_add(&across), 30, 5, 50, 15, 0);
    struct {
        const cam_paths_t *region;
        double depth, top;
        int lowered;
    } cases[] = {
        {&inside, 3, -2, 1},
        {&inside, 2.04, 0, 0},   // not shallower than the pocket by more than 0.05
        {&across, 3, 0, 0},
    };
    for (const auto &c : cases) {
        int lowered = -1;
        EXPECT_EQ(region_top(&g, c.region, &lowered, 0, c.depth), c.top) << c.depth;
        EXPECT_EQ(lowered, c.lowered);
    }
    // Corners narrower than the tool stay out of reach: a region whose square corners poke past a
    // rounded pocket still lies in it once opened by the tool's radius.
    cam_paths_free(&g.cleared[0]);
    round_rect(cam_paths_add(&g.cleared[0]), 0, 0, 40, 20, 2);
    cam_paths_t full = {};
    round_rect(cam_paths_add(&full), 0, 0, 40, 20, 0);
    int lowered = 0;
    EXPECT_EQ(region_top(&g, &full, &lowered, 0, 3), -2);

    // A hole at (20, 10) lies well inside the cleared pocket, so it starts at the pocket's floor,
    // -2.
    EXPECT_EQ(hole_top(&g, 20, 10, 3), -2);
    EXPECT_EQ(hole_top(&g, 39, 10, 3), 0);   // its edge nearer than the radius
    // Outside the cleared pocket, a faced record covering (60, 60) 0.5 deep puts the hole's top at
    // -0.5.
    g.faced[0] = {-10, -10, 100, 100, 0.5};
    g.faced_count = 1;
    EXPECT_EQ(hole_top(&g, 60, 60, 3), -0.5);
    cam_paths_free(&inside);
    cam_paths_free(&across);
    cam_paths_free(&full);
}

// `size_key` trims the text, uppercases it and turns each run of spaces and hyphens between words
// into one space, dropping leading ones. The last argument is the output's size, so "M10" fits in
// 4 bytes with its terminator, while "M100" needs 5 and fails.
TEST(CamGenShapes, KeysAndTheClearance)
{
    struct {
        const char *text;
        size_t size;
        const char *key;
    } keys[] = {
        {"  m8x1 ", 48, "M8X1"},
        {"1/4 -  20   unc", 48, "1/4 20 UNC"},
        {"-#10-32 unf", 48, "#10 32 UNF"},
        {"M10", 4, "M10"},
        {"M100", 4, nullptr},
    };
    for (const auto &k : keys) {
        char out[48];
        int ok = size_key(k.text, strlen(k.text), out, k.size);
        EXPECT_EQ(ok, k.key ? 1 : 0) << k.text;
        if (k.key) {
            EXPECT_STREQ(out, k.key);
        }
    }
    char out[48];
    // `pipe_key` keeps only the size, without the standard's name or the inch mark, whichever side
    // the name is on.
    ASSERT_EQ(pipe_key("1/4\" NPT", "NPT", out), 1);
    EXPECT_STREQ(out, "1/4");
    ASSERT_EQ(pipe_key("G 1/4\"", "G", out), 1);
    EXPECT_STREQ(out, "1/4");

    gsht_op_t t("{}", "rough3d");
    // The clearance Z5 passes over a top at Z4 with 1 mm to spare, but is refused over Z4.5, and
    // the refusal leaves the sentence in `t.err`.
    EXPECT_EQ(clear_over(&t.o, 5, 4), 1);
    EXPECT_EQ(clear_over(&t.o, 5, 4.5), 0);
    EXPECT_STREQ(t.err,
                 "rough3d: the blank's top is at Z4.5, the clearance height Z5 not over it - the work zero on the "
                 "blank's top (setup_work_zero {\"corner\": \"front-left-top\"}), or safe_z over it, e.g. {\"safe_z\": "
                 "10, \"features\": [{\"op\": \"rough3d\", \"geometry\": \"relief\"}]}");
}

// The tool reaches 5 mm below its 4 mm shank, and a 1 mm face covers X 0..60, Y 0..40. A slot at Y
// 20 cut 5.5 deep is 4.5 under the faced top and passes. At 6.5 it is 5.5 under, which is too
// deep. At Y 60, outside the face, the 5.5 is measured from the blank's top and fails.
TEST(CamGenShapes, TheShankReachesDownFromTheFacedTop)
{
    struct {
        const char *slot, *want;
    } cases[] = {
        {R"({"op":"slot","x0":10,"y0":20,"x1":30,"y1":20,"depth":5.5})", ""},
        {R"({"op":"slot","x0":10,"y0":20,"x1":30,"y1":20,"depth":6.5})",
         "feature 2 (slot): slot: 6.5 mm deep (5.5 under the top faced before it), but the cutter reaches 5 mm below "
         "its 4 mm shank - the shank would rub the walls: a tool that reaches deeper (its spec's l) or less depth - "
         "e.g. {\"op\": \"slot\", \"x0\": 10, \"y0\": 20, \"x1\": 50, \"y1\": 20, \"depth\": 2}"},
        // Beside the faced area the shank goes down from the blank's top.
        {R"({"op":"slot","x0":50,"y0":60,"x1":70,"y1":60,"depth":5.5})",
         "feature 2 (slot): slot: 5.5 mm deep, but the cutter reaches 5 mm below its 4 mm shank..."},
    };
    for (const auto &c : cases) {
        gen_params_t p;
        gen_defaults(&p);
        snprintf(p.tool, sizeof p.tool, "flat 2 n2 s4 l5 L20");
        std::string job = std::string(R"([{"op":"face","x0":0,"y0":0,"x1":60,"y1":40,"depth":1},)") + c.slot + "]";
        json_node *f = json_parse(job.c_str(), nullptr, 0);
        char err[1200] = "";
        gen_info_t info;
        char *text = gen_program(f, &p, &info, err, sizeof err);
        json_free(f);
        std::string want = c.want;
        // A wanted sentence ending in "..." is compared as a prefix only.
        if (want.size() > 3 && !want.compare(want.size() - 3, 3, "...")) {
            EXPECT_EQ(std::string(err).rfind(want.substr(0, want.size() - 3), 0), 0u) << err;
        } else {
            EXPECT_EQ(want, err);
        }
        // A program is returned exactly when no error is expected.
        EXPECT_EQ(text != nullptr, want.empty());
        free(text);
        gen_info_free(&info);
    }
}

}  // namespace
