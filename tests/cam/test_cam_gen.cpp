// The program generator: a job's features become one program with its header, tool changes,
// speeds and feeds, face and slot cuts, footer and summary; its refusals word for word; and the
// programs it writes cut on the twin.
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "gen_run.h"

namespace {

// The result of one generator run under a test's own name; it adds nothing to gen_run_t, whose
// err, text, lines and info the tests read.
struct gen_result_t : gen_run_t {};

// Starts from gen_defaults and then sets the spindle's tool spec and the program name; the name
// comes back as the program's first line, (top.nc), and the default spec flat 4 n3 is the 4 mm
// cutter that the refusals' sentences name.
gen_params_t gen_test_params(const char *tool = "flat 4 n3")
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "%s", tool);
    snprintf(p.name, sizeof p.name, "top.nc");
    return p;
}

// Runs the features JSON with the given parameters and fills r.
void gen_test_run(const char *features, const gen_params_t &p, gen_result_t *r) { gen_run(features, p, r); }

// Returns the index in r.lines of the first line, from index from onward, that equals line
// exactly, or -1 when none does; with from, the tests find a later repeat of a line the header
// already holds.
int gen_find(const gen_result_t &r, const std::string &line, int from = 0)
{
    for (int i = from; i < (int)r.lines.size(); i++)
        if (r.lines[i] == line) return i;
    return -1;
}

// A 50 by 20 mm face, 1 mm deep, from the origin, shared by the tests that only need a job that
// works.
const char *gen_face_job = R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1}])";

// Checks the program's frame: the name, the tool line with its cutting data, seven header lines
// ending in the face's summary comment, and four footer lines. With a depth of cut of 0.80 mm, the
// 1 mm face takes two layers.
TEST(CamGen, AFaceJobGivesItsHeaderCutAndFooter)
{
    gen_result_t r;
    gen_test_run(gen_face_job, gen_test_params(), &r);
    ASSERT_EQ(r.err, "");
    ASSERT_GE(r.lines.size(), 14u);
    // The tool line ends with the material, then the speed, feed, plunge feed, depth of cut and
    // stepover that gen_defaults gives for this tool.
    const std::string tail = ", 6061-T6: S19894, F836, plunge F279, depth of cut 0.80 mm, stepover 1.60 mm)";
    EXPECT_EQ(r.lines[0], "(top.nc)");
    EXPECT_EQ(r.lines[1].rfind("(tool flat 4 n3", 0), 0u) << r.lines[1];
    EXPECT_EQ(r.lines[1].substr(r.lines[1].size() - tail.size()), tail);
    const char *head[] = {"(program zero: on the blank's top; the machine's top first)", "G21 G90 G17 G94 G54",
                          "G53 G0 Z0", "M8 (the water-cooled spindle's pump first)", "M3 S19894",
                          "G4 P3 (up to speed)", "(face X0..50 Y0..20, 1 mm deep: 2 layers of 9 passes)"};
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(r.lines[2 + i], head[i]);
    // The last four lines stop the spindle, turn the coolant off, go back to the machine's top and
    // end the program.
    const char *foot[] = {"M5", "M9", "G53 G0 Z0", "M30"};
    size_t n = r.lines.size();
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(r.lines[n - 4 + i], foot[i]);
    // The summary carries the same speed and feed as the header's S and F, and no tool change for
    // a job with one tool.
    EXPECT_EQ(r.info.rpm, 19894);
    EXPECT_EQ(r.info.feed, 836);
    EXPECT_EQ(r.info.tool_changes, 0);
}

TEST(CamGen, TheFeaturesDocumentationAndTheMaterialAsWritten)
{
    std::string doc = gen_features_doc();
    EXPECT_EQ(doc.rfind("Features (program mm, Z0 on the blank's top, depth below it;", 0), 0u);
    EXPECT_NE(doc.find("\"微软雅黑\", \"Arial\""), std::string::npos);
    const std::string end = "a feature without tool keeps the one before it.";
    EXPECT_EQ(doc.substr(doc.size() - end.size()), end);

    gen_params_t p = gen_test_params();
    snprintf(p.material_text, sizeof p.material_text, "AA6061");
    gen_result_t r;
    gen_test_run(gen_face_job, p, &r);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.lines[1], "(material 6061-T6 - as written AA6061)");
}

// Three faces, of which only the middle one sets its own rpm: the speed goes to 21000 for it and
// back to 19894 for the third. Each change is followed by a dwell marked as a new speed rather
// than start-up, and the third face is back on the job's feed of 836.
TEST(CamGen, AFeaturesOwnSpeedAppliesToItAlone)
{
    gen_result_t r;
    gen_test_run(R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":0.5},
                     {"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"cutting":{"rpm":21000}},
                     {"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1.5}])",
                 gen_test_params(), &r);
    ASSERT_EQ(r.err, "");
    int up = gen_find(r, "M3 S21000");
    ASSERT_GT(up, 0);
    EXPECT_EQ(r.lines[up + 1], "G4 P3 (to the new speed)");
    // The chip per tooth kept: 836 * 21000 / 19894 and 279 * 21000 / 19894.
    EXPECT_EQ(r.info.feats[1].feed, 882);
    EXPECT_EQ(r.info.feats[1].rpm, 21000);
    // The scaled feed F882 has to appear after the speed change, not merely somewhere in the
    // program.
    EXPECT_NE(r.text.find("F882", r.text.find("M3 S21000")), std::string::npos);
    // The search for the return to 19894 starts at the raised speed's line, so the header's own M3
    // S19894 is not found instead.
    int back = gen_find(r, "M3 S19894", up);
    ASSERT_GT(back, up);
    EXPECT_EQ(r.lines[back + 1], "G4 P3 (to the new speed)");
    EXPECT_EQ(r.info.feats[2].feed, 836);
}

// Entry 1 of the tool table has the same spec as the spindle's tool. A feature whose tool is "T0"
// is recorded as tool 1 and needs no M6, and a feature naming tool 2 brings one change, whose
// block follows a fixed order.
TEST(CamGen, ToolsFromTheTable)
{
    gen_params_t p = gen_test_params("flat 4 n3 L20");
    p.tools[0] = {1, "flat 4 n3 L20"};
    p.tools[1] = {2, "flat 6 n2 L15.5"};
    p.tool_count = 2;
    {
        gen_result_t r;
        gen_test_run(R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"tool":"T0"}])", p, &r);
        ASSERT_EQ(r.err, "");
        EXPECT_EQ(r.info.tool_changes, 0);
        EXPECT_EQ(r.text.find("M6"), std::string::npos);
        EXPECT_EQ(r.info.feat_tools[0], 1);
    }
    gen_result_t r;
    gen_test_run(R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1},
                     {"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":1,"tool":2}])",
                 p, &r);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.info.tool_changes, 1);
    // change > 2 keeps the two lines read before the change inside the program.
    int change = gen_find(r, "T2 M6");
    ASSERT_GT(change, 2);
    // Before the change come the new tool's comment line, with cutting data of its own for the 6
    // mm cutter, and a rapid to the machine's top; after it come coolant, the new speed and the
    // start-up dwell.
    EXPECT_EQ(r.lines[change - 2].rfind("(tool T2 flat 6 n2 L15.5, 6061-T6: S13263, F557, plunge F186", 0), 0u);
    EXPECT_EQ(r.lines[change - 1], "G53 G0 Z0");
    EXPECT_EQ(r.lines[change + 1], "M8");
    EXPECT_EQ(r.lines[change + 2], "M3 S13263");
    EXPECT_EQ(r.lines[change + 3], "G4 P3 (up to speed)");
    EXPECT_EQ(gen_find(r, "T1 M6"), 5) << r.text;   // the length reference mounted in the header
    EXPECT_EQ(r.info.feat_tools[1], 2);
    // The table's second tool is accepted, but the notes report that its stick-out was not
    // compared with the clearance height.
    EXPECT_NE(std::string(r.info.notes).find("T2: its stick-out is not checked against the clearance height"),
              std::string::npos);
}

// A trochoidal slot 8 wide gets one summary line giving its loop radius, its loop spacing, one
// layer and a raised feed. A slot without a width is as wide as the tool, so none of its lines may
// hold a G3 arc, which would mean widening or a wall lap.
TEST(CamGen, SlotsTrochoidalAndAsWideAsTheTool)
{
    gen_result_t r;
    gen_test_run(
        R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"width":8,"depth":2,"strategy":"trochoidal"},
            {"op":"slot","x0":0,"y0":30,"x1":40,"y1":30,"depth":1}])",
        gen_test_params(), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_GE(gen_find(r, "(slot X0 Y10 - X40 Y10, 8 wide, 2 mm deep: trochoidal, loops of R2.000 0.400 mm apart, 1 "
                          "layer, F1393 for the thinner chips)"),
              0)
        << r.text;
    // first_line and last_line count from 1, so line l is r.lines[l - 1].
    const gen_feat_t &narrow = r.info.feats[1];
    ASSERT_GT(narrow.first_line, 0);
    for (int l = narrow.first_line; l <= narrow.last_line; l++)
        EXPECT_EQ(r.lines[l - 1].find("G3"), std::string::npos) << "widening or a wall lap: " << r.lines[l - 1];
}

// faced_top against a faced record from 0,0 to 60,40 at depth 1: a box wholly inside it gets -1,
// the faced top, and a box reaching out to x -5 gets 0, the blank's top.
TEST(CamGen, FacedTopAndRamp)
{
    gen_state_t g = {};
    g.faced[0] = {0, 0, 60, 40, 1};
    g.faced_count = 1;
    EXPECT_EQ(faced_top(&g, 10, 10, 20, 20), -1);
    EXPECT_EQ(faced_top(&g, -5, 10, 20, 20), 0);

    // A ramp from x 0 to 10 at slope 0.0524 toward Z-1: the 10 mm leg drops 10 * 0.0524 = 0.524,
    // short of -1, so a second leg back to x 0 finishes the descent, two moves in all.
    cam_tp_init(&g.tp);
    g.cut.ramp_slope = 0.0524, g.cut.feed_ramp = 300, g.cut.plunge = 100;
    cam_tp_rapid(&g.tp, 0, 0, 0);
    int first = g.tp.n;
    ramp(&g, 0, 0, 10, 0, -1);
    ASSERT_EQ(g.tp.n - first, 2);
    EXPECT_NEAR(g.tp.moves[first].z, -0.524, 1e-9);
    EXPECT_EQ(g.tp.moves[first].x, 10);
    EXPECT_EQ(g.tp.moves[first + 1].z, -1);
    EXPECT_EQ(g.tp.moves[first + 1].x, 0);
    cam_tp_free(&g.tp);
}

// probes_out thins the inspection points once there are more than 4000. Exactly 4000 stay as they
// are; 4001 keep every second point, 2001 in all, with index 2000 at x 4000, the last; 9000 keep
// every third, 3000 in all.
TEST(CamGen, InspectionPointsHandedOut)
{
    const int counts[][2] = {{4000, 4000}, {4001, 2001}, {9000, 3000}};
    for (const auto &c : counts) {
        gen_state_t g = {};
        // The points lie along x = i, so an index maps back to its x.
        for (int i = 0; i < c[0]; i++) probe_add(&g, 'i', i, 0, 1, 0.1);
        gen_info_t info = {};
        probes_out(&g, &info);
        EXPECT_EQ(info.probe_count, c[1]) << c[0];
        if (c[0] == 4001) {
            EXPECT_EQ(info.probes[2000].x, 4000);
        }
        free(info.probes);
        prog_free(&g);
    }

    // probe_grid on a closed 60 by 40 loop spaces the points sqrt(2400 / 800) = sqrt(3), about
    // 1.732 mm, apart, and gives each a tolerance of half that spacing plus 0.06.
    gen_state_t g = {};
    cam_paths_t floor = {};
    cam_path_t *loop = cam_paths_add(&floor);
    const double corners[4][2] = {{0, 0}, {60, 0}, {60, 40}, {0, 40}};
    for (const auto &v : corners) cam_path_add(loop, v[0], v[1], 0);
    loop->closed = 1;
    g.feature_index = 0;
    probe_grid(&g, &floor, nullptr, 'o', 0);
    ASSERT_GT(g.probe_count, 2);
    EXPECT_NEAR(g.probes[1].x - g.probes[0].x, sqrt(2400.0 / 800), 1e-9);
    EXPECT_NEAR(g.probes[0].tol, sqrt(2400.0 / 800) / 2 + 0.06, 1e-6);
    // A later feature cut the top over the left half: those points go.
    g.feature_index = 1;
    const double half[4] = {-1, -1, 30, 41};
    // area_box records that feature 1 cut the box from x -1 to 30 and y -1 to 41; probes_out then
    // drops feature 0's points inside it, so the points left all have x beyond 30 and are fewer
    // than were gridded.
    area_box(&g, half, 0);
    gen_info_t info = {};
    probes_out(&g, &info);
    ASSERT_GT(info.probe_count, 0);
    for (int i = 0; i < info.probe_count; i++) EXPECT_GT(info.probes[i].x, 30);
    EXPECT_LT(info.probe_count, g.probe_count);
    free(info.probes);
    cam_paths_free(&floor);
    prog_free(&g);
}

// Each feature's summary record points into the line map: its first and last lines carry its
// feature number, the line after its last belongs elsewhere, and each of its layers' first and
// last lines carry the layer's number.
TEST(CamGen, TheSummaryMatchesTheLineMap)
{
    gen_result_t r;
    gen_test_run(R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1},
                     {"op":"slot","x0":5,"y0":10,"x1":40,"y1":10,"depth":1.5}])",
                 gen_test_params(), &r);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.info.feat_count, 2);
    // The map has one entry per program line, so info.lines equals the number of lines.
    ASSERT_EQ(r.info.lines, (int)r.lines.size());
    for (int f = 0; f < 2; f++) {
        const gen_feat_t &rec = r.info.feats[f];
        EXPECT_STREQ(rec.op, f ? "slot" : "face");
        ASSERT_GT(rec.first_line, 0);
        EXPECT_EQ(r.info.map[rec.first_line - 1].feature, f + 1);
        EXPECT_EQ(r.info.map[rec.last_line - 1].feature, f + 1);
        if (rec.last_line < r.info.lines) {
            EXPECT_NE(r.info.map[rec.last_line].feature, f + 1);
        }
        EXPECT_EQ(rec.layer_count, 2);   // the slot starts on the faced top: 0.5 mm in layers of 0.48
        for (int k = 0; k < rec.layer_count; k++) {
            const gen_layer_t &layer = r.info.layers[rec.layer_base + k];
            EXPECT_EQ(r.info.map[layer.first_line - 1].layer, k + 1);
            EXPECT_EQ(r.info.map[layer.last_line - 1].layer, k + 1);
            EXPECT_EQ(r.info.map[layer.last_line - 1].feature, f + 1);
        }
    }
    // Layers are numbered across the whole job: index 1 is the face's second layer, at its full
    // depth of -1, and the two features with two layers each make 4.
    EXPECT_FLOAT_EQ(r.info.layers[1].z, -1);
    EXPECT_EQ(r.info.layer_count, 4);
}

TEST(CamGen, FitsCutToTheMiddleOfTheirZones)
{
    gen_result_t r;
    gen_test_run(R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"width":8,"fit":"H9","depth":2},
                     {"op":"slot","x0":0,"y0":30,"x1":40,"y1":30,"width":"6 N9","depth":1,"spring":2}])",
                 gen_test_params(), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_GE(gen_find(r, "(fit width 8 H9 [+0.036/0]: to 8.0180 wide, the middle of its zone - as much room either "
                          "way)"),
              0)
        << r.text;
    EXPECT_GE(gen_find(r, "(slot X0 Y10 - X40 Y10, 8.018 wide, 2 mm deep: 5 layers)"), 0);
    EXPECT_GE(gen_find(r, "(fit width 6 N9 [0/-0.030]: to 5.9850 wide, the middle of its zone - as much room either "
                          "way; 2 spring passes)"),
              0);
    const gen_feat_t &a = r.info.feats[0];
    EXPECT_STREQ(a.fit_class, "H9");
    EXPECT_EQ(a.fit_kind, 'w');
    EXPECT_TRUE(a.fit_hole);
    EXPECT_NEAR(a.fit_mid, 8.018, 1e-9);
    // With only one fit on the feature, the second fit's middle stays NaN.
    EXPECT_TRUE(std::isnan(a.fit2_mid));
    EXPECT_EQ(r.info.feats[1].spring, 2);
    // A fit makes the slot's walls a finishing lap: G3 arcs at the full width after the layers.
    bool arc = false;
    for (int l = a.first_line; l <= a.last_line; l++) arc = arc || r.lines[l - 1].find("G3") != std::string::npos;
    EXPECT_TRUE(arc);

    // Two refusals: 4 N9 would be cut to 3.985, narrower than the 4 mm tool, and a face cannot
    // take a fit at all.
    struct {
        const char *features, *want;
    } bad[] = {
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"width":4,"fit":"N9","depth":2}])",
         "feature 1 (slot): 4 N9 (0/-0.030) is cut to 3.9850 wide, the middle of its zone - narrower than the 4 mm "
         "cutter, which makes a slot its own width and runout: a smaller cutter (3 mm, say) and the walls cut to "
         "size"},
        {R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"fit":"H7"}])",
         "feature 1 (face): face: a fit (ISO 286) goes on a circle's pocket or contour (inside: a hole; outside: a "
         "shaft), a bore's or a reaming's holes, a slot's width or a rectangle's pocket or contour"},
    };
    for (const auto &c : bad) {
        gen_result_t b2;
        gen_test_run(c.features, gen_test_params(), &b2);
        EXPECT_EQ(b2.err, c.want);
    }
}

// A slot 6 wide inside the floor of a slot 16 wide and 2 deep: at depth 3 its summary says it
// starts from Z-2, the floor cut before, while at depth 2.04 that note does not appear.
TEST(CamGen, ASlotInsideOneBeforeStartsOnItsFloor)
{
    for (double depth : {3.0, 2.04}) {
        std::string job = R"([{"op":"slot","x0":0,"y0":20,"x1":40,"y1":20,"width":16,"depth":2},
                              {"op":"slot","x0":8,"y0":20,"x1":30,"y1":20,"width":6,"depth":)" +
                          std::to_string(depth) + "}]";
        gen_result_t r;
        gen_test_run(job.c_str(), gen_test_params(), &r);
        ASSERT_EQ(r.err, "");
        bool lowered = r.text.find(", from Z-2.000, the floor of a pocket before: ") != std::string::npos;
        EXPECT_EQ(lowered, depth == 3.0) << r.text;
    }
}

// Holds the cancel flag that the generator is given through p.cancel, and whether the progress
// callback sets it from another thread.
struct gen_cancel_t {
    std::atomic<int32_t> flag{0};
    bool threaded;
};

// Progress callback: on the first feature's report it sets the flag, either directly or from a
// thread that is joined before returning, so in both cases the flag is set before the callback
// returns.
void gen_cancel_progress(void *user, int index, int, const char *)
{
    gen_cancel_t *c = (gen_cancel_t *)user;
    if (index != 0) return;   // while the first feature runs
    if (c->threaded) std::thread([c] { c->flag.store(1, std::memory_order_relaxed); }).join();
    else c->flag = 1;
}

// Both ways of setting the flag must end the run with the error "cancelled" and no program text,
// even though the first feature was already under way.
TEST(CamGen, CancelledBeforeTheSecondFeature)
{
    for (bool threaded : {false, true}) {
        gen_cancel_t c;
        c.threaded = threaded;
        gen_params_t p = gen_test_params();
        p.cancel = &c.flag;
        p.progress = gen_cancel_progress;
        p.user = &c;
        gen_result_t r;
        gen_test_run(R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1},
                         {"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":2}])",
                     p, &r);
        EXPECT_EQ(r.err, "cancelled");
        EXPECT_EQ(r.text, "");
    }
}

// One refused job holds the features, an optional tool spec and material (null keeps the
// defaults), and the expected sentence; an empty sentence means the job must be accepted.
struct gen_bad_t {
    const char *features;
    const char *tool;
    const char *material;
    std::string want;   // the whole sentence, or its beginning when it ends in "..."
};

// The example that each face or slot refusal ends with.
const std::string gen_face_ex = " - e.g. {\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 60, \"y1\": 40, \"depth\": 0.5}";
const std::string gen_slot_ex = " - e.g. {\"op\": \"slot\", \"x0\": 10, \"y0\": 20, \"x1\": 50, \"y1\": 20, \"depth\": 2}";

TEST(CamGen, BadJobsAreRefusedWithTheirSentence)
{
    // 40000 empty objects, beyond the job's limit, are refused for their count rather than for the
    // first one's missing op.
    std::string many = "[";
    for (int i = 0; i < 40000; i++) many += i ? ",{}" : "{}";
    many += "]";
    // Among these cases, with the tool set at L12, a slot 11.2 deep is refused because of the
    // collet, and one 11 deep is accepted with the empty sentence.
    const gen_bad_t cases[] = {
        {"[]", nullptr, nullptr, "features: a list of operations, e.g. [{\"op\":\"pocket\",\"x0\":10,...}]"},
        {many.c_str(), nullptr, nullptr,
         "features: 40000 of them - 32000 at most in a job; holes alike go as one feature with their points, e.g. "
         "{\"op\": \"drill\", \"points\": [[10, 10], [20, 10]], \"depth\": 5}"},
        {gen_face_job, nullptr, "marble",
         "material marble: no cutting data (6061-T6, 7075-T6, ADC12, HPb59-1, H59, T2, Q235, 45, 304, HT200, POM, "
         "PMMA, PA6, HDPE, MDF, hardwood, wax)"},
        {R"([{"op":"mill","depth":1}])", nullptr, nullptr,
         "feature 1: op 'mill' - each feature says what to do in \"op\": face, pocket, slot, contour, drill, bore, "
         "ream, engrave, chamfer, thread, groove, perlage, vcarve, rough3d, finish3d; e.g. {\"op\": \"pocket\", "
         "\"shape\": \"polygon\", \"points\": [[10, 10], [50, 10], [30, 45]], \"depth\": 5}"},
        {R"([{"depth":1}])", nullptr, nullptr, "feature 1: no op - each feature says what to do in \"op\"..."},
        {R"([{"op":"pocket","depth":1}])", nullptr, nullptr, "pocket wants x0 (a number)"},
        {R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"tool":5}])", nullptr, nullptr,
         "feature 1: tool of that number is not in the machine's tool table - a change of tool (M6) takes one from "
         "there: first setup_tool {\"tools\": {\"1\": \"flat 6 n2 L15.5\", \"2\": \"flat 3 n2 L15\"}}, then the "
         "feature {\"op\": \"pocket\", \"tool\": 2, \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 30, "
         "\"y1\": 20, \"depth\": 2}; its tools: none"},
        {R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"cutting":{"rpm":50000}}])", nullptr, nullptr,
         "feature 1: cutting - its own values, any of rpm (3000 to 24000), feed (mm/min, 3000 at most), ap (mm, "
         "0.02 to twice the tool's diameter), ae (mm, 0.01 to the diameter), finish_ap (mm), corner_steps (true, "
         "false: a wall's inner corners in steps first) - e.g. {\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": "
         "30, \"cy\": 20, \"d\": 16, \"depth\": 3, \"cutting\": {\"rpm\": 18000, \"ap\": 0.8}}"},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":1,"spring":1.5}])", nullptr, nullptr,
         "feature 1 (slot): spring - the walls' finishing lap again at size, 0 to 3 times, for what the tool's give "
         "left (a pocket's, a contour's, a bore's, a slot's walls)"},
        {R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"spring":1}])", nullptr, nullptr,
         "feature 1 (face): spring - the walls' finishing lap again at size..."},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":11.2}])", "flat 4 n3 L12", nullptr,
         "feature 1 (slot): slot: 11.2 mm deep, but the tool sticks out of the collet 12 mm - the collet would hit "
         "the blank: the tool set longer (its spec's L, e.g. L15) or less depth" + gen_slot_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":11}])", "flat 4 n3 L12", nullptr, ""},
        {R"([{"op":"face","x0":50,"y0":0,"x1":0,"y1":20,"depth":1}])", nullptr, nullptr,
         "feature 1 (face): face: x0 < x1 and y0 < y1" + gen_face_ex},
        {R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"stepover":0}])", nullptr, nullptr,
         "feature 1 (face): face: stepover 0 mm - more than 0, 0.9 of the tool (3.6 mm) at most" + gen_face_ex},
        {R"([{"op":"face","y0":0,"x1":50,"y1":20,"depth":1}])", nullptr, nullptr,
         "feature 1 (face): face wants x0 (a number)" + gen_face_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":101}])", nullptr, nullptr,
         "feature 1 (slot): slot: depth 101 mm (0 .. 100: how deep under the top)" + gen_slot_ex},
        {R"([{"op":"slot","x0":5,"y0":10,"x1":5.005,"y1":10,"depth":1}])", nullptr, nullptr,
         "feature 1 (slot): slot: its ends are the same point: pocket or bore it" + gen_slot_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":1,"width":3}])", nullptr, nullptr,
         "feature 1 (slot): slot: 3 mm is narrower than the tool (4 mm)" + gen_slot_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":1,"strategy":"zigzag"}])", nullptr, nullptr,
         "feature 1 (slot): slot: strategy 'zigzag' - layers (full width, then out to the width: the default) or "
         "trochoidal (loops along it: a slot wider than the tool; step, how far each goes on)" + gen_slot_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":1,"width":4.05,"strategy":"trochoidal"}])", nullptr,
         nullptr,
         "feature 1 (slot): slot: trochoidal wants the slot wider than the tool (by 0.1 mm at least: room for its "
         "loops) - 4.05 mm wide, the tool 4 mm" + gen_slot_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":40,"y1":10,"depth":1,"width":8,"strategy":"trochoidal","step":3}])",
         nullptr, nullptr,
         "feature 1 (slot): slot: step 3 mm - how far each loop goes on, 2 to 50 % of the tool (4 mm; 10 % if left "
         "out)" + gen_slot_ex},
        {R"([{"op":"slot","x0":0,"y0":10,"x1":1,"y1":10,"depth":1,"width":12,"strategy":"trochoidal"}])", nullptr,
         nullptr,
         "feature 1 (slot): slot: 12 mm wide and only 1 mm long - trochoidal loops would leave a core standing in "
         "the middle: a pocket instead, e.g. {\"op\": \"pocket\", \"strategy\": \"adaptive\", \"shape\": \"rect\", "
         "\"x0\": -6, \"y0\": 4, \"x1\": 7, \"y1\": 16, \"depth\": 1}" + gen_slot_ex},
    };
    for (const gen_bad_t &c : cases) {
        gen_params_t p = gen_test_params(c.tool ? c.tool : "flat 4 n3");
        if (c.material) snprintf(p.material, sizeof p.material, "%s", c.material);
        gen_result_t r;
        gen_test_run(c.features, p, &r);
        // A sentence ending in "..." is compared only on the text before the dots.
        if (c.want.size() > 3 && !c.want.compare(c.want.size() - 3, 3, "...")) {
            std::string head = c.want.substr(0, c.want.size() - 3);
            EXPECT_EQ(r.err.substr(0, head.size()), head);
        } else {
            EXPECT_EQ(r.err, c.want) << c.features;
        }
        // A refusal leaves no program text, and an accepted job always has some.
        EXPECT_EQ(r.text.empty(), !c.want.empty()) << c.features;
    }

    // The table holds only tool 2 and not the spindle's flat 4 n3, so the change to tool 2 is
    // refused with a sentence that starts by naming the spindle's tool.
    gen_params_t p = gen_test_params("flat 4 n3");
    p.tools[0] = {2, "flat 3 n2 L15"};
    p.tool_count = 1;
    gen_result_t r;
    gen_test_run(R"([{"op":"face","x0":0,"y0":0,"x1":50,"y1":20,"depth":1,"tool":2}])", p, &r);
    EXPECT_EQ(r.err.rfind("a change of tool wants the tool in the spindle (flat 4 n3", 0), 0u) << r.err;
}

// ---- cut on the twin: blank 70 x 50 x 10 -----------------------------------------------------------

std::string gen_cut(const char *features, const gen_params_t &p)
{
    // Runs a job that must be accepted and returns its program for the twin.
    gen_result_t r;
    gen_test_run(features, p, &r);
    EXPECT_EQ(r.err, "");
    return r.text;
}

// Design depth for a stadium: -2 within hw of the segment from x0 to x1 at y = yc, measured from
// the nearer end point beyond either end, and 0 elsewhere. At x 5, beside a segment from 10 to 26
// with hw 4, the distance is at least 5, so the depth is 0.
double gen_stadium(double x, double y, double x0, double x1, double yc, double hw)
{
    double dx = x < x0 ? x0 - x : x > x1 ? x - x1 : 0;
    return std::hypot(dx, y - yc) <= hw ? -2 : 0;
}

// Small blanks: every program here is cut on the twin, also in the sanitizer build.
TEST(CamGenCut, FaceAndSlotsPassTheCutCheck)
{
    // A 36 by 24 by 10 blank with the 4 mm tool; an empty string from cut_ok is a pass.
    cut_setup_t setup;
    setup.w = 36, setup.d = 24, setup.h = 10;
    setup.tool = "flat 4 n3";
    gen_params_t p = gen_test_params("flat 4 n3");
    std::string face = gen_cut(R"([{"op":"face","x0":0,"y0":0,"x1":36,"y1":24,"depth":0.5}])", p);
    // The face's design is the whole top lowered to -0.5.
    EXPECT_EQ(cut_ok(cut_run(setup, [](double, double) { return -0.5; }, face)), "") << face;

    // Both slot strategies must cut the same stadium, 8 wide and 2 deep, its ends rounded at the
    // half width of 4.
    for (const char *strategy : {"trochoidal", "layers"}) {
        std::string job = std::string(R"([{"op":"slot","x0":10,"y0":12,"x1":26,"y1":12,"width":8,"depth":2,)") +
                          "\"strategy\":\"" + strategy + "\"}]";
        std::string slot = gen_cut(job.c_str(), p);
        auto design = [](double x, double y) { return gen_stadium(x, y, 10, 26, 12, 4); };
        EXPECT_EQ(cut_ok(cut_run(setup, design, slot)), "") << strategy << "\n" << slot;
    }

    std::string both = gen_cut(R"([{"op":"face","x0":0,"y0":0,"x1":36,"y1":24,"depth":0.5},
        {"op":"slot","x0":10,"y0":12,"x1":26,"y1":12,"width":8,"depth":2,"strategy":"trochoidal"}])",
                               p);
    // When the top is faced first, the slot starts from the faced top at Z-0.5, and the design
    // takes the lower of the two surfaces at each point.
    EXPECT_NE(both.find("from Z-0.500, the top faced before"), std::string::npos);
    auto faced = [](double x, double y) { return std::fmin(-0.5, gen_stadium(x, y, 10, 26, 12, 4)); };
    EXPECT_EQ(cut_ok(cut_run(setup, faced, both)), "") << both;
}

// A 6 mm face, then a 4 mm slot with tool 2. The twin gets the same tool table, and the run must
// report no collision as well as pass the cut check; the design's half width of 2 matches a slot
// as wide as the 4 mm tool.
TEST(CamGenCut, TwoToolsChangeWithoutACollision)
{
    cut_setup_t setup;
    setup.w = 36, setup.d = 24, setup.h = 10;
    setup.tool = "flat 6 n2 L15.5";
    setup.tools = {{1, "flat 6 n2 L15.5"}, {2, "flat 4 n2 L15.5"}};
    gen_params_t p = gen_test_params("flat 6 n2 L15.5");
    p.tools[0] = {1, "flat 6 n2 L15.5"};
    p.tools[1] = {2, "flat 4 n2 L15.5"};
    p.tool_count = 2;
    std::string program = gen_cut(R"([{"op":"face","x0":0,"y0":0,"x1":36,"y1":24,"depth":0.5},
        {"op":"slot","x0":10,"y0":12,"x1":26,"y1":12,"depth":2,"tool":2}])",
                                  p);
    auto design = [](double x, double y) { return std::fmin(-0.5, gen_stadium(x, y, 10, 26, 12, 2)); };
    cut_run_t run = cut_run(setup, design, program);
    EXPECT_EQ(run.collisions, 0);
    EXPECT_EQ(cut_ok(run), "") << program << run.out << run.err;
}

}  // namespace
