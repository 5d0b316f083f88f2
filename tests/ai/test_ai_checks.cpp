// The workpiece checks: the cut against the shapes at built points, the cut in words from built
// cut-shape answers, and the fits' regions from built CAM jobs - without a twin, and once on a
// practice machine that answers them; the tops a real twin gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ai/ai_checks.h"
#include "ai_results_fixture.h"
#include "foundation/json.h"

namespace {

// Runs cut_check once in the constructor and keeps three things: the raw text of the object it
// wrote into, the message it wrote, and the parsed tree. The tree is freed in the destructor, so
// each CkResult owns one parse.
struct CkResult {
    bool found;
    std::string json, msg;
    json_node *parsed;
    explicit CkResult(const std::vector<ai_shape_pt> &pts, const std::vector<double> &before,
                      const std::vector<double> &after, double cell)
    {
        jb_buf b = {};
        // The object is opened with a member of its own so that the fields cut_check appends come
        // after an existing member. The closing brace written after the call then makes the buffer
        // one whole JSON object.
        jb_puts(&b, "{\"x\":0");
        char m[600];
        // The point count is narrowed to int. The before and after vectors are read in step with
        // pts, so each test gives exactly one top per point in each of them.
        found = cut_check(pts.data(), (int)pts.size(), before.data(), after.data(), &b, m, cell);
        jb_puts(&b, "}");
        json = b.text;
        msg = m;
        jb_free(&b);
        parsed = json_parse(json.c_str(), nullptr, 0);
    }
    ~CkResult() { json_free(parsed); }
    // A missing field reads as -1. A field that cut_check did not write therefore fails the tests
    // that expect 0 or a positive count.
    double num(const char *path) const { return json_path_num(parsed, path, -1); }
};

// Parses the answer text and has shape_words render it, using the tool diameter, into a
// 400-character buffer. It frees the parse and returns the words as a string. An answer with no
// pieces gives an empty string.
std::string ck_words(const char *answer, double tool)
{
    json_node *a = json_parse(answer, nullptr, 0);
    char out[400];
    shape_words(a, out, tool);
    json_free(a);
    return out;
}

// The fits' regions of a job given as text; the call has no machine unless the test gives one.
struct CkFits {
    ai_call *c;
    jb_buf b = {};
    json_node *parsed = nullptr;
    // A null job is passed through as a null tree. fit_regions_job writes its JSON into b and its
    // sentence into c->fit, and every test reads both.
    CkFits(ai_call *call, const char *job)
    {
        c = call;
        json_node *j = job ? json_parse(job, nullptr, 0) : nullptr;
        // The program name is the same in every test. The region ids in the slot and bore tests
        // keep only its first 20 characters, "slotted-plate-for-th", before the colon.
        fit_regions_job(c, "slotted-plate-for-the-test.nc", j, &b);
        json_free(j);
        parsed = json_parse(b.text, nullptr, 0);
    }
    ~CkFits()
    {
        json_free(parsed);
        jb_free(&b);
    }
    // The asked count is read as an int; -1 means the field is missing.
    int asked() const { return (int)json_path_num(parsed, "asked", -1); }
    std::string id(int i) const
    {
        char p[40];
        snprintf(p, sizeof p, "regions.%d.id", i);
        return json_str(json_path(parsed, p), "<none>");
    }
    double res(int i) const
    {
        char p[40];
        snprintf(p, sizeof p, "regions.%d.res_mm", i);
        return json_path_num(parsed, p, -1);
    }
};

}   // namespace

TEST(AiCutCheck, GougesAndMaterialLeft)
{
    // Before the run the top is at 0; 'i' wants 1 mm deep, 'o' untouched.
    std::vector<ai_shape_pt> pts = {
        {10, 10, 1, 5, 'i', 0, 0},
        {20, 10, 1, 5, 'o', 0, 0},
        {30, 10, 1, 5, 'i', 0, 0},
    };
    // Worked through: the first 'i' point reaches -0.97 against a depth of 1, leaving 0.03. The
    // 'o' point should stay at 0 but sits at -0.05, a gouge of 0.05. The last 'i' point lands
    // exactly on -1.0. Both 0.03 and 0.05 exceed the 0.02 mm tolerance named in the message, so
    // one gouge and one left-standing point are counted.
    CkResult r(pts, {0, 0, 0}, {-0.97, -0.05, -1.0}, 0.1);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.num("probes_inside"), 2);
    EXPECT_EQ(r.num("probes_outside"), 1);
    EXPECT_EQ(r.num("gouges"), 1);
    EXPECT_EQ(r.num("gouge_max_mm"), 0.05);
    // Positions in the JSON are written with three decimals; the message below writes them with
    // two.
    EXPECT_NE(r.json.find("\"gouge_at\":[20.000,10.000]"), std::string::npos) << r.json;
    EXPECT_EQ(r.num("left_standing"), 1);
    // NEAR is used because 1 - 0.97 is not exact in binary floating point.
    EXPECT_NEAR(r.num("left_max_mm"), 0.03, 1e-12);
    EXPECT_NE(r.json.find("\"left_at\":[10.000,10.000]"), std::string::npos) << r.json;
    // The message gives the counts and tolerance first, then the gouge, then the material left,
    // joined by semicolons.
    EXPECT_EQ(r.msg, "the twin shows a GOUGE and material LEFT where the tool reaches (2 points inside, 1 outside, "
                     "tolerance 0.02 mm); cut 0.050 mm into the part at X20.00 Y10.00; 0.030 mm left at X10.00 Y10.00");

    // An 'o' point the twin gives no top for after the run is cut through.
    CkResult lost({{20, 10, 1, 5, 'o', 0, 0}}, {0}, {NAN}, 0.1);
    // A NaN top after the run counts as cut through. The JSON field reads 999 while the message
    // says 1000.000 mm for the same point, and both are asserted.
    EXPECT_EQ(lost.num("gouge_max_mm"), 999);
    EXPECT_NE(lost.msg.find("; cut 1000.000 mm into the part"), std::string::npos) << lost.msg;

    // A V-carving's side: its allowance and its leave.
    ai_shape_pt side = {5, 5, 0.5f, 1, 'v', 1, 0.05f};
    // The depth is 0.5 and the surface lands at -0.45, 0.05 mm short of it. The 0.05 leave on this
    // 'v' point covers that, so nothing is reported.
    CkResult ok({side}, {0}, {-0.45}, 0.02);   // 0.05 up, within leave and allowance
    EXPECT_FALSE(ok.found) << ok.msg;
    CkResult deep({side}, {0}, {-0.6}, 0.02);
    EXPECT_EQ(deep.num("gouges"), 1) << deep.json;
    // The surface lands 0.1 mm past the 0.5 mm depth, and the gouge is reported as 0.082 mm rather
    // than the full 0.1.
    EXPECT_NEAR(deep.num("gouge_max_mm"), 0.1 - 0.018, 1e-4);
}

TEST(AiCutCheck, NothingComparedNearTheWalls)
{
    std::vector<ai_shape_pt> pts = {{1, 1, 1, 0.2f, 'i', 0, 0}, {2, 1, 1, 0.24f, 'o', 0, 0}};
    // The after-tops 5 and -3 would be large errors, yet nothing is found: with a 0.1 cell,
    // neither point (0.2 and 0.24 from the walls) is compared.
    CkResult r(pts, {0, 0}, {5, -3}, 0.1);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.msg, "the shapes' cuts were not compared (no points far enough from the walls on this grid)");
    // Every count is written as 0, not left out, even when no point was compared.
    for (const char *k : {"probes_inside", "probes_outside", "gouges", "gouge_max_mm", "left_standing", "left_max_mm"})
        EXPECT_EQ(r.num(k), 0) << k;
    // The position field is written only when a gouge was found.
    EXPECT_EQ(r.json.find("gouge_at"), std::string::npos);
    // Nothing to cut where the top already lies below the depth; no cell: 0.05 mm from the walls.
    CkResult below({{1, 1, 1, 0.06f, 'i', 0, 0}}, {-2}, {-2}, 0);
    EXPECT_EQ(below.num("probes_inside"), 0);
    // With no cell, a point 0.06 mm from the walls is compared, since the limit is then 0.05 mm.
    CkResult near({{1, 1, 1, 0.06f, 'i', 0, 0}}, {0}, {-1}, 0);
    EXPECT_EQ(near.num("probes_inside"), 1);
}

TEST(AiShapeWords, EachShapeInItsSentence)
{
    struct {
        const char *answer;
        double tool;
        const char *words;
    } cases[] = {
        {"{\"cell_mm\":0.1,\"more\":0,\"pieces\":[{\"area_mm2\":200,\"volume_mm3\":400,\"deepest_mm\":2,\"typical_width_mm"
         "\":10,\"box\":[10,10,29.9,19.9],\"open_side\":false,\"islands_mm2\":[]}]}",
         0, "a hollow about 20 x 10 mm, 2.00 mm deep at most, 200 mm2 - it holds about 0.4 mL of water"},
        {"{\"cell_mm\":0.1,\"more\":0,\"pieces\":[{\"area_mm2\":260,\"volume_mm3\":260,\"deepest_mm\":1,\"typical_width_mm"
         "\":6.5,\"box\":[0,0,20,20],\"open_side\":false,\"islands_mm2\":[144]}]}",
         6, "a closed groove one tool wide (6 mm) and 1.00 mm deep, round an uncut island of about 144 mm2"},
        {"{\"cell_mm\":0.1,\"more\":2,\"pieces\":[{\"area_mm2\":120,\"deepest_mm\":0.5,\"widest_mm\":3.2,\"box\":[0,0,40,"
         "3],\"open_side\":true,\"islands_mm2\":[]},{\"area_mm2\":3}]}",
         0, "an open groove about 3 mm wide, 38 mm long and 0.50 mm deep (it reaches the blank's side); 3 smaller "
            "piece(s) cut elsewhere"},
        {"{\"cell_mm\":0.1,\"top_mm2\":600,\"cut_mm2\":150,\"more\":0,\"pieces\":[{\"area_mm2\":150,\"deepest_mm\":1,"
         "\"typical_width_mm\":10,\"box\":[0,0,15,10],\"open_side\":true,\"islands_mm2\":[]}]}",
         0, "25 % of the top cut, 1.00 mm deep at most, open at the blank's side (it would not hold water)"},
        {"{\"pieces\":[]}", 6, ""},
        {"{}", 6, ""},
    };
    // Each sentence is compared whole, and the answer text is printed on a mismatch.
    for (auto &k : cases) EXPECT_EQ(ck_words(k.answer, k.tool), k.words) << k.answer;
}

TEST(AiFitRegions, WhereTheProbeWillTouch)
{
    // The call is zeroed and has no machine, so no region can be opened. Only the regions' JSON
    // and c.fit are checked.
    ai_call c{};
    {
        CkFits none(&c, nullptr);
        EXPECT_STREQ(c.fit, "no CAM job kept with the program: nothing to refine");
        // With no job, the answer is still a whole object: zero counts, empty lists, and the same
        // sentence as c.fit.
        EXPECT_EQ(std::string(none.b.text), "{\"asked\":0,\"opened\":0,\"regions\":[],\"refused\":[],\"text\":\"no CAM job "
                                           "kept with the program: nothing to refine\"}");
    }
    struct {
        const char *job, *text;
    } empty[] = {
        {"{\"setups\":[],\"features\":[]}", "a job of several setups: its fits are not refined yet - not judged in the twin"},
        {"{\"features\":{}}", "the program's job has no features: nothing to refine"},
        {"{\"features\":[{\"op\":\"pocket\",\"cx\":5,\"cy\":5,\"w\":10,\"h\":10}]}", "no fits in the program's job: nothing to refine"},
    };
    // Each of these jobs asks for nothing, and c.fit carries the reason: several setups, features
    // that are not a list, or features with no fit.
    for (auto &k : empty) {
        CkFits f(&c, k.job);
        EXPECT_STREQ(c.fit, k.text);
        EXPECT_EQ(f.asked(), 0);
    }

    // A slot's width: the two sides across its middle, named by the kind letter.
    {
        // The pocket comes first, so the slot is feature 2 ("f2"). Its two sides are w1 and w2,
        // and the "2" in the id comes from the feature's position, not the op.
        CkFits slot(&c, "{\"features\":[{\"op\":\"pocket\"},{\"op\":\"slot\",\"x0\":10,\"y0\":20,\"x1\":30,\"y1\":20,"
                        "\"width\":\"6 N9\",\"depth\":2}]}");
        ASSERT_EQ(slot.asked(), 2) << slot.b.text;
        EXPECT_EQ(slot.id(0), "slotted-plate-for-th:f2.w1");
        EXPECT_EQ(slot.id(1), "slotted-plate-for-th:f2.w2");
        // N9 on 6 mm: -0.030 .. 0; the middle 5.985, across the slot (up, then down).
        EXPECT_NE(std::string(slot.b.text).find("\"area_mm\":[19.2500,22.2425,20.7500,23.7425]"), std::string::npos)
            << slot.b.text;
        EXPECT_NEAR(slot.res(0), 0.006, 1e-9);
        // With no twin, the sentence begins with "could not be made finer" and the counts follow
        // in brackets.
        EXPECT_EQ(std::string(c.fit).rfind("the twin's grid could not be made finer where the probe will touch the "
                                           "fits (", 0), 0u) << "no twin: " << c.fit;
    }
    // A bore's eight touches round each centre, the one FITS_SKIP names left out.
    setenv("FERROWVALE_FITS_SKIP", "8", 1);
    {
        CkFits bore(&c, "{\"features\":[{\"op\":\"bore\",\"points\":[[10,10]],\"d\":\"8 H7\",\"depth\":5}]}");
        // One centre gives 7 regions, and its ids carry only the touch number ("f1.1").
        EXPECT_EQ(bore.asked(), 7) << bore.b.text;
        EXPECT_EQ(bore.id(0), "slotted-plate-for-th:f1.1");
        CkFits three(&c, "{\"features\":[{\"op\":\"bore\",\"points\":[[10,10],[20,10],[30,10]],\"d\":\"8 H7\",\"depth\":5}]}");
        EXPECT_EQ(three.asked(), 21);
        // With three centres (21 regions), the ids gain the centre's number: region 7 is the first
        // touch of centre 2, "f1.2.1".
        EXPECT_EQ(three.id(7), "slotted-plate-for-th:f1.2.1");
    }
    // Unset here so that the next job gets all eight touches per bore.
    unsetenv("FERROWVALE_FITS_SKIP");
    {
        CkFits wide(&c, "{\"features\":[{\"op\":\"bore\",\"points\":[[10,10]],\"d\":\"8 +0.2/0\",\"depth\":5},"
                        "{\"op\":\"bore\",\"points\":[[30,10]],\"d\":\"8 +0.003/0\",\"depth\":5},"
                        "{\"op\":\"bore\",\"points\":[[50,10]],\"d\":\"8 H7\",\"depth\":5,\"offset\":0.2}]}");
        // The third bore has an offset, so it asks nothing. The two others give 8 + 8 = 16.
        EXPECT_EQ(wide.asked(), 16) << "a finishing allowance is no fit yet: " << wide.b.text;
        // The ±0.2 tolerance gives a region resolution of 0.01; the ±0.003 tolerance on the second
        // bore gives 0.001.
        EXPECT_NEAR(wide.res(0), 0.01, 1e-12);
        EXPECT_NEAR(wide.res(8), 0.001, 1e-12);
        // The job's cell list puts the finer 0.001 first and 0.01 second, the reverse of the order
        // the bores appear in.
        EXPECT_NEAR(json_path_num(wide.parsed, "cell_mm.0", 0), 0.001, 1e-12);
        EXPECT_NEAR(json_path_num(wide.parsed, "cell_mm.1", 0), 0.01, 1e-12);
    }
}

class AiChecksTwin : public AiPoolTest {};

TEST_F(AiChecksTwin, RegionsAndTopsOnAPracticeMachine)
{
    PoolCall call(801);
    // The practice machine is made ready with a blank and its zero is set before any region is
    // asked. A failure shows the call's error.
    ASSERT_TRUE(rs_ready(call, RS_BLANK)) << call.c.error;
    ASSERT_TRUE(rs_zero(call)) << call.c.error;
    CkFits slot(&call.c, "{\"features\":[{\"op\":\"slot\",\"x0\":5,\"y0\":10,\"x1\":25,\"y1\":10,\"width\":\"6 N9\"}]}");
    // On a twin, both of the slot's side regions are opened.
    EXPECT_EQ(json_path_num(slot.parsed, "opened", -1), 2) << slot.b.text;
    EXPECT_EQ(std::string(call.c.fit), "the twin's grid made finer where the probe will touch the fits - 2 of 2 "
                                       "regions, cells 0.006 mm (the twin's simulation resolution, not the machine's)");

    // Tops on the blank (its corner is the program's zero) and beside it, one per point.
    std::vector<ai_shape_pt> pts = {{5, 5, 0, 0, 'i', 0, 0}, {25, 15, 0, 0, 'i', 0, 0}, {-40, -40, 0, 0, 'o', 0, 0}};
    double tops[3];
    // probe_tops fills one top per point. Its error goes to twin_error rather than error.
    ASSERT_TRUE(probe_tops(&call.c, pts.data(), 3, tops)) << call.c.twin_error;
    EXPECT_NEAR(tops[0], 0, 0.01) << "the blank's top is Z0";
    EXPECT_NEAR(tops[1], tops[0], 1e-9);
    // The point at (-40, -40) is off the blank: it reads either NaN or a top more than 5 mm down.
    EXPECT_TRUE(std::isnan(tops[2]) || tops[2] < -5) << tops[2];
    // The twin is released so the pool's machine is free for the next test.
    release_twin(&call.c);
}
