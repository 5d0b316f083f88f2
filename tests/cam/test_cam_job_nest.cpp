// Nesting of a job: a part's features placed by quarter turn and position, the gap's defaults,
// the cut-outs with their tabs and the tool rule, the expanded job's members, and every sentence
// of the nest's checks and of placing.
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "foundation/json.h"
#include "job_tree.h"

namespace {

// The sample job that the nest's long messages append after "e.g."; the expected strings in the
// table below are built from it, so it has to match the printed text byte for byte.
const std::string nest_N =
    R"({"name": "plates.nc", "tool": "flat 3 n2 L15", "nest": {"plate": [0, 0, 100, 80], "depth": 3.3, "parts": [{"geometry": "bracket", "count": 4, "features": [{"op": "bore", "points": [[5, 32]], "d": 5, "depth": 3.3}]}, {"shapes": [{"type": "circle", "cx": 0, "cy": 0, "d": 20}], "count": 3}]}})";

// Each case gives a one-feature list, a count q of counter-clockwise quarter turns, a shift x, y,
// and the expected result. For example, in the first case q 3 maps (x, y) to (y, -x): the corners
// (0,2) and (8,6) go to (2,0) and (6,-8), which gives x 2 to 6 and y -8 to 0; shifting by (30, 40)
// gives 32 to 36 and 32 to 40.
TEST(CamJobNest, FeaturesFollowTheirPart)
{
    struct {
        const char *feature;
        int q;
        double x, y;
        const char *placed;
    } cases[] = {
        {R"({"op":"pocket","x0":0,"y0":2,"x1":8,"y1":6,"depth":1})", 3, 30, 40,
         R"({"op":"pocket","x0":32,"y0":32,"x1":36,"y1":40,"depth":1})"},
        {R"({"op":"pocket","x0":0,"y0":0,"x1":20,"y1":10,"depth":1})", 1, 50, 20,
         R"({"op":"pocket","x0":40,"y0":20,"x1":50,"y1":40,"depth":1})"},
        {R"({"op":"slot","x0":0,"y0":0,"x1":10,"y1":0,"depth":1})", 1, 5, 5,
         R"({"op":"slot","x0":5,"y0":5,"x1":5,"y1":15,"depth":1})"},
        {R"({"op":"slot","x0":0,"y0":0,"x1":10,"y1":0})", 2, 20, 20, R"({"op":"slot","x0":20,"y0":20,"x1":10,"y1":20})"},
        {R"({"op":"face","x0":0,"y0":0,"x1":10,"y1":4})", 2, 0, 0, R"({"op":"face","x0":-10,"y0":-4,"x1":0,"y1":0})"},
        {R"({"op":"drill","points":[[1,2],"x",[3,4,9]],"tool":3})", 1, 10, 0,
         R"({"op":"drill","points":[[8,1],"x",[6,3,9]],"tool":3})"},
        {R"({"points":[[1,0]],"d":4,"depth":2})", 2, 0, 0, R"({"points":[[-1,0]],"d":4,"depth":2})"},
        {R"({"op":"contour","shape":"circle","cx":5,"cy":0,"d":4})", 1, 0, 0,
         R"({"op":"contour","shape":"circle","cx":0,"cy":5,"d":4})"},
        {R"({"op":"chamfer","points":[[0,0],[4,0],[0,3]]})", 3, 1, 1,
         R"({"op":"chamfer","points":[[1,1],[1,-3],[4,1]]})"},
        {R"({"op":"pocket","shapes":[{"type":"rect","x0":0,"y0":0,"x1":10,"y1":4}],"at":[1,1],"depth":1})", 1, 100, 0,
         R"({"op":"pocket","shapes":[{"type":"rect","x0":0,"y0":0,"x1":10,"y1":4}],"depth":1,"center":[97,6],"rotate":90})"},
        {R"({"op":"pocket","shapes":[{"type":"rect","x0":0,"y0":0,"x1":10,"y1":4}],"rotate":-90,"depth":1})", 1, 0, 0,
         R"({"op":"pocket","shapes":[{"type":"rect","x0":0,"y0":0,"x1":10,"y1":4}],"rotate":0,"depth":1,"center":[-2,5]})"},
        {R"({"op":"engrave","text":"A","x":1,"y":2})", 0, 10, 20, R"({"op":"engrave","text":"A","x":11,"y":22})"},
        {R"({"op":"pocket","x0":0,"y0":0,"x1":"8","y1":6})", 1, 5, 5, R"({"op":"pocket","x0":0,"y0":0,"x1":"8","y1":6})"},
    };
    for (auto &c : cases) {
        // cam_job_features_placed takes a list, so each feature is wrapped in one.
        std::string list = std::string("[") + c.feature + "]";
        job_tree f(list.c_str());
        char err[600] = "";
        job_tree placed(cam_job_features_placed(f.n, c.q, c.x, c.y, err, sizeof err));
        ASSERT_TRUE(placed.n) << c.feature << ": " << err;
        EXPECT_EQ(job_text(placed.n), std::string("[") + c.placed + "]") << c.feature << " q " << c.q;
    }
}

// Two 10 mm squares on a strip only 30 mm high: the second lies beside the first, a gap away.
double nest_gap(const char *tool)
{
    // Margin 0 and turns [0] keep both squares upright, so the gap is the x distance between the
    // placements minus the 10 mm width.
    std::string job = std::string("{") + (tool ? std::string("\"tool\":\"") + tool + "\"," : "") +
                      R"("nest":{"plate":[0,0,200,30],"depth":3,"margin":0,"parts":[{"shapes":[{"type":"rect","x0":0,"y0":0,"x1":10,"y1":10}],"count":2,"turns":[0]}]}})";
    job_tree j(job.c_str());
    cam_nest_t r;
    char err[2000] = "";
    job_tree out(cam_job_nested(j.n, &r, err, sizeof err));
    EXPECT_TRUE(out.n) << err;
    // NAN when the nest did not place two squares, which fails any EXPECT_NEAR.
    double gap = r.n == 2 ? fabs(r.places[1].x - r.places[0].x) - 10 : NAN;
    cam_nest_free(&r);
    return gap;
}

TEST(CamJobNest, TheGapDefaultsToTheToolsDiameterAndOne)
{
    // A 4 mm cutter gives 4 + 1 = 5, and the 3 mm cutter gives 4; an unknown tool falls back to
    // the same 7 as no tool at all.
    EXPECT_NEAR(nest_gap("flat 4 n3"), 5, 0.05);
    EXPECT_NEAR(nest_gap("flat 3 n2 L15"), 4, 0.05);
    EXPECT_NEAR(nest_gap("no such tool"), 7, 0.05);
    EXPECT_NEAR(nest_gap(nullptr), 7, 0.05);   // "flat 6 n3 L20"
}

TEST(CamJobNest, TheExpandedJobEndsWithFeaturesAndItsCutOuts)
{
    job_tree j(R"({"name":"discs.nc","tool":"flat 3 n2","nest":{"plate":[0,0,100,40],"depth":3.3,"tabs":{"count":2},
        "parts":[{"name":"disc","shapes":[{"type":"circle","cx":0,"cy":0,"d":20}],"count":2,
                  "features":[{"op":"bore","points":[[0,0]],"d":5,"depth":3.3,"tool":3}]}]},"material":"POM"})");
    cam_nest_t r;
    char err[2000] = "";
    job_tree out(cam_job_nested(j.n, &r, err, sizeof err));
    ASSERT_TRUE(out.n) << err;
    ASSERT_EQ(r.n, 2);
    // The input's members keep their order and "features" is appended last.
    ASSERT_EQ(out.n->count, 5u);
    const char *keys[] = {"name", "tool", "nest", "material", "features"};
    for (int k = 0; k < 5; k++) EXPECT_STREQ(out.n->keys[k], keys[k]);
    json_node *fs = json_get(out.n, "features");
    // The features are the per-copy part features first (two bores) and then the two cut-outs,
    // both in placement order.
    ASSERT_EQ(fs->count, 4u);
    for (int c = 0; c < 2; c++) {
        json_node *bore = fs->items[c], *cut = fs->items[2 + c];
        EXPECT_STREQ(json_str(json_get(bore, "op"), ""), "bore");
        // The bore at the part's origin (0,0) lands at its copy's placement.
        EXPECT_NEAR(json_path_num(bore, "points.0.0", NAN), r.places[c].x, 1e-6);
        EXPECT_EQ(job_text(json_get(cut, "shapes")), R"([{"type":"circle","cx":0,"cy":0,"d":20}])");
        EXPECT_STREQ(json_str(json_get(cut, "op"), ""), "contour");
        EXPECT_STREQ(json_str(json_get(cut, "side"), ""), "outside");
        EXPECT_EQ(json_num(json_get(cut, "depth"), 0), 3.3);
        EXPECT_EQ(job_text(json_get(cut, "tabs")), R"({"count":2})");
        EXPECT_EQ(json_num(json_get(cut, "tool"), -1), 0) << "a part naming a tool sends its cut-outs back to T0";
        EXPECT_NEAR(json_path_num(cut, "center.0", NAN), r.places[c].x, 1e-6);
        // The part's "name" is not carried into its cut-out.
        EXPECT_EQ(json_get(cut, "name"), nullptr);
    }
    cam_nest_free(&r);
    // Without a tool in the parts' features the cut-outs name none; tabs default to 3.
    job_tree plain(R"({"nest":{"plate":[0,0,50,30],"depth":2,"parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}]}]}})");
    // A null result pointer is accepted.
    job_tree one(cam_job_nested(plain.n, nullptr, err, sizeof err));
    ASSERT_TRUE(one.n) << err;
    EXPECT_EQ(json_get(json_path(one.n, "features.0"), "tool"), nullptr);
    // A part with no count gives one cut-out, which gets three tabs and no tool.
    EXPECT_EQ(json_path_num(one.n, "features.0.tabs", 0), 3);
}

TEST(CamJobNest, ACopyInAHoleIsCutFreeFirst)
{
    // The plate less its 1 mm margins leaves 42 mm, only 2 mm beyond the 40 mm frame, so the 10 mm
    // disc must sit in the frame's 20 mm hole, where with 2 mm gaps it needs 14 mm.
    job_tree j(R"({"tool":"flat 2","nest":{"plate":[0,0,44,44],"depth":2,"gap":2,"margin":1,"parts":[
        {"svg_path":"M 0 0 L 40 0 L 40 40 L 0 40 Z M 10 10 L 10 30 L 30 30 L 30 10 Z","turns":[0]},
        {"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}],"turns":[0]}]}})");
    cam_nest_t r;
    char err[2000] = "";
    job_tree out(cam_job_nested(j.n, &r, err, sizeof err));
    ASSERT_TRUE(out.n) << err;
    ASSERT_EQ(r.n, 2);
    json_node *fs = json_get(out.n, "features");
    ASSERT_EQ(fs->count, 2u);
    // The disc is cut out before the frame's outline, while the frame is still held by the plate.
    EXPECT_TRUE(json_get(fs->items[0], "shapes")) << "the disc in the frame's hole first: " << job_text(fs);
    EXPECT_TRUE(json_get(fs->items[1], "svg_path"));
    cam_nest_free(&r);
}

TEST(CamJobNest, EverySentenceOfTheChecksAndOfPlacing)
{
    const std::string parts = R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}]}])";
    auto job = [&](const std::string &nest) { return "{\"nest\":{" + nest + "}}"; };
    const std::string plate = R"("plate":[0,0,100,80],"depth":3,)";
    struct {
        std::string job, err;
    } cases[] = {
        {R"({"features":[],"nest":{}})",
         "nest makes the job's features (and nest with setups is not done yet): give nest alone - e.g. " + nest_N},
        {R"({"nest":[]})",
         "nest: {plate: [x0, y0, x1, y1], depth, parts: [1 to 16 parts, each a shape (geometry: a name, or svg_path, "
         "dxf, shapes ...) with count and its features]} - e.g. " +
             nest_N},
        {job(R"("plate":[0,0,10,10],"depth":1,"parts":[])"),
         "nest: {plate: [x0, y0, x1, y1], depth, parts: [1 to 16 parts, each a shape (geometry: a name, or svg_path, "
         "dxf, shapes ...) with count and its features]} - e.g. " +
             nest_N},
        {job(R"("plate":[0,0,"100",80],"depth":3,)" + parts),
         "nest: plate - [x0, y0, x1, y1], the program's mm, x0 < x1 and y0 < y1 (the blank's top seen from above) - "
         "e.g. \"plate\": [0, 0, 100, 80]"},
        {job(R"("plate":[0,80,100,0],"depth":3,)" + parts),
         "nest: plate - [x0, y0, x1, y1], the program's mm, x0 < x1 and y0 < y1 (the blank's top seen from above) - "
         "e.g. \"plate\": [0, 0, 100, 80]"},
        {job(R"("plate":[0,0,100,80],"depth":1000,)" + parts),
         "nest: depth - how deep the parts are cut out (mm, through the blank and a little more), e.g. \"depth\": 3.3 "
         "for a 3 mm plate"},
        {job(plate + R"("gap":-1,)" + parts),
         "nest: gap (mm between two parts' outlines; default the tool's diameter + 1) and margin (mm from the plate's "
         "edge to the parts' outlines; default 1) are 0 or more - e.g. \"gap\": 7, \"margin\": 2"},
        {job(plate + R"("margin":1000,)" + parts),
         "nest: gap (mm between two parts' outlines; default the tool's diameter + 1) and margin (mm from the plate's "
         "edge to the parts' outlines; default 1) are 0 or more - e.g. \"gap\": 7, \"margin\": 2"},
        {job(plate + R"("in_holes":1,)" + parts),
         "nest: in_holes - true (default: a small part may go into a larger one's hole) or false (the holes taken as "
         "filled), e.g. \"in_holes\": false"},
        {job(plate + R"("parts":[3])"),
         "nest: part 1 - an object, its shape and count - e.g. {\"geometry\": \"bracket\", \"count\": 4}"},
        {job(plate + R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}]},{"count":2.5}])"),
         "nest: part 2 - count, how many of it: 1 to 200 - e.g. \"count\": 4"},
        {job(plate + R"("parts":[{"count":0}])"), "nest: part 1 - count, how many of it: 1 to 200 - e.g. \"count\": 4"},
        {job(plate + R"("parts":[{"count":201}])"), "nest: part 1 - count, how many of it: 1 to 200 - e.g. \"count\": 4"},
        {job(plate + R"("parts":[{"turns":[0,45]}])"),
         "nest: part 1 - turns, the quarter turns it may take: a list of 0, 90, 180, 270 (degrees counter-clockwise) - "
         "e.g. \"turns\": [0, 180]"},
        {job(plate + R"("parts":[{"features":{}}])"),
         "nest: part 1 - features, its own operations in its own coordinates (the shape's): a list, e.g. [{\"op\": "
         "\"bore\", \"points\": [[5, 32]], \"d\": 5, \"depth\": 3.3}]"},
        {job(plate + R"("parts":[{"count":2}])"),
         "nest: part 1 - part: no shape in it (geometry, svg_path, svg, dxf, file, curve, shapes, text)"},
        {job(plate + R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}],"features":[{"op":"rough3d"}]}])"),
         "nest: part 1's features - feature 1 (rough3d): a 3D operation, an area or another program's outline is not "
         "moved with a nested part - give the part 2.5D features (pocket, contour, drill ...)"},
        {job(plate + R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}],"features":[{"op":"pocket","from_program":"a.nc"}]}])"),
         "nest: part 1's features - feature 1 (pocket): a 3D operation, an area or another program's outline is not "
         "moved with a nested part - give the part 2.5D features (pocket, contour, drill ...)"},
        {job(plate + R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}],"features":[{"op":"face"},7]}])"),
         "nest: part 1's features - feature 2: an object {\"op\": ...}"},
        {job(plate + R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}],"features":[{"op":"spiral"}]}])"),
         "nest: part 1's features - feature 1: op 'spiral' is not one a nested part's features take (face, pocket, "
         "slot, contour, drill, bore, ream, engrave, chamfer, thread, groove, perlage, vcarve)"},
        {job(plate + R"("parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":10}],"features":[{"op":"pocket","geometry":"no such shape"}]}])"),
         ""},
    };
    for (auto &c : cases) {
        job_tree j(c.job.c_str());
        ASSERT_TRUE(j.n) << c.job;
        char err[2000] = "";
        // r starts with n = 5, so the check below shows that a refusal resets the result to none
        // placed.
        cam_nest_t r = {nullptr, 5, nullptr, 0, 0};
        // Wrapping the returned tree in a job_tree frees it if one was returned.
        EXPECT_EQ(job_tree(cam_job_nested(j.n, &r, err, sizeof err)).n, nullptr) << c.job;
        EXPECT_EQ(r.n, 0) << "the nest's result stays cleared";
        if (c.err.empty()) EXPECT_EQ(std::string(err).rfind("nest: part 1's features - feature 1 (pocket): pocket: ", 0), 0u) << err;
        else EXPECT_EQ(err, c.err) << c.job;
    }
    // Single-stroke text may not turn; the placing says so.
    job_tree f(R"([{"op":"engrave","text":"AB","x":0,"y":0}])");
    char err[600] = "";
    // Engraved text places with q 0, as in the table above, but any quarter turn is refused.
    EXPECT_EQ(cam_job_features_placed(f.n, 1, 0, 0, err, sizeof err), nullptr);
    EXPECT_STREQ(err,
                 "feature 1 (engrave): single-stroke text is not turned yet - this part may take turn 0 only (\"turns\": "
                 "[0])");
    job_tree notalist(R"({"op":"face"})");
    EXPECT_EQ(cam_job_features_placed(notalist.n, 0, 0, 0, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "a part's features: a list [{\"op\": ...}, ...]");
    // A part with single-stroke text that the nester turns.
    job_tree turned(R"({"nest":{"plate":[0,0,100,80],"depth":2,"parts":[{"shapes":[{"type":"rect","x0":0,"y0":0,
        "x1":30,"y1":10}],"turns":[90],"features":[{"op":"engrave","text":"A","x":1,"y":1}]}]}})");
    // The nester passes the placing's refusal on, prefixed with the part and its features.
    EXPECT_EQ(job_tree(cam_job_nested(turned.n, nullptr, err, sizeof err)).n, nullptr);
    EXPECT_STREQ(err,
                 "nest: part 1's features - feature 1 (engrave): single-stroke text is not turned yet - this part may "
                 "take turn 0 only (\"turns\": [0])");
}

}  // namespace
