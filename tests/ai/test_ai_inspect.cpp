// The part inspection's own parts without a machine: height grids split onto the twin's lattice,
// the finest refined region at a point, batches that fit a budget, a batch merged into the one it
// continues, the planner's options, the record's picture; and inspect_report over a kept record:
// the same bytes twice, a PDF that qpdf and pdftotext read, an edited copy that the audit log
// does not know.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ai/ai_inspect_frame.h"
#include "ai/ai_inspect_record.h"
#include "ai/ai_inspect_report.h"
#include "ai/ai_mgrid.h"
#include "ai/ai_tools.h"
#include "audit_fixture.h"
#include "py_peer.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "stock/stock.h"

namespace {

std::string ins_run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A twin that answers every heights request with a one-cell grid at the area's corner.
struct FakeTwin {
    // Each request the grid sent, in order, as JSON text, so the test can read back the areas it
    // asked for.
    std::vector<std::string> asked;
    // The reply's one cell is centred half a cell inside the asked area's lower corner, with
    // height -1, so a lookup at that centre finds exactly this cell; the cell size falls back to
    // 0.1 when the request gives none.
    static json_node *ask(void *context, ai_call *, const char *request, double)
    {
        FakeTwin *t = (FakeTwin *)context;
        t->asked.push_back(request);
        json_node *r = json_parse(request, nullptr, 0);
        json_node *area = json_get(r, "area");
        double cell = json_num(json_get(r, "cell"), 0.1);
        char text[300];
        snprintf(text, sizeof text, "{\"x0\":%.6f,\"y0\":%.6f,\"cell\":%.9g,\"nx\":1,\"ny\":1,\"z\":[-1]}",
                 json_num(json_at(area, 0), 0) + cell / 2, json_num(json_at(area, 1), 0) + cell / 2, cell);
        json_free(r);
        return json_parse(text, nullptr, 0);
    }
};

// The grid is zeroed, passed through mgrid_free, then filled by hand; the struct itself stays in
// use after mgrid_free and is given back with free at the end.
TEST(AiMgrid, ALongAreaIsFetchedInPiecesOnTheLattice)
{
    FakeTwin twin;
    mgrid_t *g = (mgrid_t *)calloc(1, sizeof(mgrid_t));
    mgrid_free(g);
    g->ask = FakeTwin::ask;
    g->ask_context = &twin;
    g->cell = 0.1;
    // A lattice offset in each axis shows whether requests are snapped onto it rather than onto
    // whole cells counted from zero.
    g->lattice[0] = -0.03;
    g->lattice[1] = 0.02;
    // From the expectations: x snaps down to -0.03, pieces 47.4 wide end at 47.37 and 94.77, and
    // the third covers the rest to 100, 5.23 wide; y snaps down from 0 past 0.02 to -0.08, the
    // lattice line below.
    mgrid_add_d(nullptr, g, 0, 0, 0, 100, 10);
    ASSERT_EQ(twin.asked.size(), 3u);
    EXPECT_EQ(g->n_coarse, 3);
    double widths[3] = {47.4, 47.4, 100 - (-0.03 + 94.8)};
    for (size_t i = 0; i < 3; i++) {
        json_node *r = json_parse(twin.asked[i].c_str(), nullptr, 0);
        json_node *a = json_get(r, "area");
        double x0 = json_num(json_at(a, 0), NAN), y0 = json_num(json_at(a, 1), NAN);
        EXPECT_NEAR(json_num(json_at(a, 2), NAN) - x0, widths[i], 1e-6) << twin.asked[i];
        EXPECT_NEAR(y0, -0.08, 1e-6) << "snapped down onto the lattice: " << twin.asked[i];
        // k counts cells from the lattice origin; a whole number means the piece starts on a
        // lattice line.
        double k = (x0 + 0.03) / 0.1;
        EXPECT_NEAR(k, std::round(k), 1e-6) << twin.asked[i];
        EXPECT_NEAR(json_num(json_get(r, "cell"), NAN), 0.1, 1e-12);
        json_free(r);
    }
    // A point outside every grid has no height; its cell is the coarse one.
    double centre[2] = {0, 0};
    // With no grid covering the point, mgrid_top answers -INFINITY and sets the centre to NaN,
    // while mgrid_cell still answers with the coarse cell.
    EXPECT_EQ(mgrid_top(g, centre, 500, 500), -INFINITY);
    EXPECT_TRUE(std::isnan(centre[0]) && std::isnan(centre[1]));
    EXPECT_DOUBLE_EQ(mgrid_cell(g, 500, 500), 0.1);
    // The first piece's single cell is centred at (-0.03 + 0.05, -0.08 + 0.05) = (0.02, -0.03),
    // where the fake twin put height -1.
    EXPECT_EQ(mgrid_top(g, centre, 0.02, -0.03), -1) << "inside the first grid";
    // A full set asks nothing more.
    mgrid_free(g);
    g->cell = 0.1;
    g->lattice[0] = g->lattice[1] = 0;
    g->n_coarse = MGRID_COARSE;
    twin.asked.clear();
    mgrid_add_d(nullptr, g, 0, 0, 0, 1, 1);
    EXPECT_TRUE(twin.asked.empty());
    g->n_coarse = 0;
    free(g);
}

TEST(AiMgrid, TheFinestRegionHoldingAPoint)
{
    // The third region's area has only three numbers and the fourth has res 0; neither is ever
    // returned below, not even at (5, 5), which lies inside both.
    json_node *regions = json_parse(R"([{"area":[0,0,10,10],"res":0.02},{"area":[4,4,6,6],"res":0.01},
        {"area":[0,0,10],"res":0.001},{"area":[0,0,10,10],"res":0}])", nullptr, 0);
    // margin is how far inside a region the point must lie: (5, 5) is 1 from the small square's
    // edges, so with margin 1.5 only the big one holds it, and (0.5, 0.5) with margin 1 is held by
    // none.
    struct {
        double x, y, margin, res;
    } cases[] = {
        {5, 5, 0, 0.01},        // both hold it: the finer
        {5, 5, 1.5, 0.02},      // the small one not with the margin
        {1, 1, 0, 0.02},
        {0.5, 0.5, 1, INFINITY},
        {20, 20, 0, INFINITY},
    };
    for (auto &k : cases) {
        json_node *which = nullptr;
        // When no region holds the point the answer is INFINITY and which stays null.
        EXPECT_EQ(region_res_at(regions, k.x, k.y, k.margin, &which), k.res) << k.x << " " << k.margin;
        EXPECT_EQ(which != nullptr, std::isfinite(k.res));
    }
    json_free(regions);
}

// A plan of three features, one 30 s cycle each, and maybe a shared reference cycle first.
inspect_plan_t *ins_three(bool reference)
{
    // With a reference, cycle 0 is the shared top cycle and the features' main cycles move to
    // 1..3; without, top_cycle is -1 and the features use 0..2. Every other cycle slot is -1,
    // unused.
    inspect_plan_t *p = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    p->top_cycle = reference ? 0 : -1;
    p->n_items = 3;
    for (int i = 0; i < 3; i++) {
        inspect_item_t *it = &p->items[i];
        it->feature = i + 1;
        it->floor_cycle = it->form_cycle = -1;
        for (int k = 0; k < 4; k++) it->touch_cycle[k] = -1;
        it->straight_cycle[0] = it->straight_cycle[1] = -1;
        it->main_cycle = i + (reference ? 1 : 0);
    }
    p->n_cycles = reference ? 4 : 3;
    return p;
}

TEST(AiInspectFrame, TheFrameFromTheMachinesState)
{
    // The work offset turns the block's numbers into the plan's: 40 - 20 = 20 for blank[3], 10 -
    // 10 = 0 for blank[0], and a top of -1.1 - (-31) = 29.9 for top_twin.
    const char *frame_text = R"({"pos":[0,0,0],"mpos":[0,0,0],"tool_offset":0,"setup":{"on":true,
        "fixture_over_top_mm":0},"ctl":{"wcs_off":[10,20,-31],"g92":[0,0,0],"tlo":0,"env_min":[-200,-150,-80],
        "env_max":[0,0,0]}})";
    struct {
        const char *block;
        bool ok;
        const char *msg;
        double safe_z;
    } cases[] = {
        {"[10,40,20,40,-1,-11]", false, "no room above the blank for the probe to move across (1.00 mm under the top of "
                                        "the travel): a shorter probe, or the blank lower", 0},
        {"[10,40,20,40,-1.1,-11]", true, "", -0.05},
        {"[10,40,20]", false, "no blank on the table: the part inspected is the machine's workpiece", 0},
    };
    stock_tool_t probe = {};
    char why[200];
    // The probe's diameter 2 comes from this spec, while r_eff comes from the call's arguments,
    // which probe_json records as "given in the call".
    ASSERT_TRUE(stock_parse_tool("probe 2 L30", &probe, why, sizeof why)) << why;
    for (auto &k : cases) {
        ai_call c{};
        c.released = 1;   // no twin: every request goes unanswered
        c.args = json_parse(R"({"probe":{"r_eff":0.995}})", nullptr, 0);
        json_node *frame = json_parse(frame_text, nullptr, 0);
        json_node *summary = json_parse((std::string("{\"stock\":{\"block\":") + k.block + "}}").c_str(), nullptr, 0);
        inspect_plan_t *plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
        char msg[700] = "";
        // A top at -1 leaves 1 mm below the travel's top and is refused; 0.1 mm lower is accepted,
        // and a block with three numbers counts as no blank at all.
        EXPECT_EQ(inspect_frame(&c, frame, summary, plan, &probe, msg, sizeof msg), k.ok) << k.block;
        EXPECT_STREQ(msg, k.msg) << k.block;
        if (k.ok) {
            EXPECT_NEAR(plan->safe_z, k.safe_z, 1e-9);
            EXPECT_NEAR(plan->blank[0], 0, 1e-9);
            EXPECT_NEAR(plan->blank[3], 20, 1e-9);
            EXPECT_NEAR(plan->top_twin, 29.9, 1e-9);
            EXPECT_STREQ(plan->probe_json, R"({"d":2.000000,"r_eff":0.995000,"source":"given in the call"})");
        }
        free(plan);
        json_free(frame);
        json_free(summary);
        json_free(c.args);
    }
}

TEST(AiInspectFrame, BatchesThatFitTheBudget)
{
    struct {
        bool reference;
        double budget;
        const char *text;
    } cases[] = {
        {false, 70, "only: [1, 2]; only: [3]"},
        {false, 100, ""},
        {false, 20, "only: [1]; only: [2]; only: [3]"},
        {true, 70, "only: [1]; only: [2]; only: [3]"},   // the reference's 30 s go with each batch
    };
    // Every cycle takes 30 s, so the three features alone take 90 s, and 120 s with the reference.
    double secs[4] = {30, 30, 30, 30};
    // Batches fill in order while they fit: at 70, features 1 and 2 make 60 s and 3 goes alone; at
    // 100 all 90 s fit and the text is left empty; at 20 nothing fits, yet each feature still gets
    // its own batch; with the reference each batch pays 30 s more, so two features would need 90
    // s.
    for (auto &k : cases) {
        inspect_plan_t *p = ins_three(k.reference);
        // The text starts as "x" so an empty answer shows it was written, not left untouched.
        char text[600] = "x";
        inspect_batches(p, secs, text, sizeof text, k.budget);
        EXPECT_STREQ(text, k.text) << k.budget << (k.reference ? " with a reference" : "");
        free(p);
    }
}

TEST(AiInspectFrame, ABatchMergedIntoTheOneBefore)
{
    json_node *old_r = json_parse(R"({"features":[
        {"feature":1,"checks":[{"name":"diameter","verdict":"ok"}]},
        {"feature":2,"checks":[{"name":"width","verdict":"out"}]},
        {"feature":3,"verdict":"not measured","why":"a thread"}],
        "summary":{"checks":2,"ok":1,"out":1,"not_measured":0}})", nullptr, 0);
    json_node *new_r = json_parse(R"({"features":[{"feature":2,"checks":[{"name":"width","verdict":"ok"},
        {"name":"depth","verdict":"not judged"}]}],
        "summary":{"checks":2,"ok":1,"out":0,"not_measured":0,"not_judged":1,"tol_class":"f"},
        "reference":{"how":"from the top"}})", nullptr, 0);
    // From the expectations: the new batch's feature 2 replaces the old one in place, features 1
    // and 3 stay, and the summary is counted again over the merged checks (diameter ok, width ok,
    // depth not judged) giving 3 checks, 2 ok, 0 out, with feature 3 counted under
    // features_not_measured; tol_class and reference come from the new result.
    char *merged = inspect_merge(old_r, new_r);
    ASSERT_NE(merged, nullptr);
    EXPECT_STREQ(merged, "{\"features\":[{\"feature\":1,\"checks\":[{\"name\":\"diameter\",\"verdict\":\"ok\"}]},"
                         "{\"feature\":2,\"checks\":[{\"name\":\"width\",\"verdict\":\"ok\"},{\"name\":\"depth\","
                         "\"verdict\":\"not judged\"}]},{\"feature\":3,\"verdict\":\"not measured\",\"why\":\"a thread\"}],"
                         "\"summary\":{\"checks\":3,\"ok\":2,\"out\":0,\"not_measured\":0,\"features_not_measured\":1,"
                         "\"not_judged\":1,\"tol_class\":\"f\"},\"reference\":{\"how\":\"from the top\"}}");
    free(merged);
    // With no old result and a missing new one the merge still gives a well-formed empty record
    // with zero counts.
    char *empty = inspect_merge(nullptr, new_r ? json_get(new_r, "nothing") : nullptr);
    EXPECT_STREQ(empty, "{\"features\":[],\"summary\":{\"checks\":0,\"ok\":0,\"out\":0,\"not_measured\":0}}");
    free(empty);
    json_free(old_r);
    json_free(new_r);
}

TEST(AiInspectFrame, TheOptionsWithTheClassCut)
{
    json_node *only = json_parse("[2,3]", nullptr, 0), *tol = json_parse(R"({"size":0.05,"class":"mK"})", nullptr, 0);
    struct {
        bool cut;
        const char *text;
    } cases[] = {
        {false, R"({"features":[2,3],"tol":{"size":0.05,"class":"mK"}})"},
        {true, R"({"features":[2,3],"tol":{"size":0.05,"class":"m"}})"},
    };
    for (auto &k : cases) {
        // With cut the tolerance class keeps only its first letter, "mK" becoming "m"; size is
        // copied as it is.
        json_node *o = inspect_opts_of(only, tol, k.cut);
        jb_buf b = {};
        jb_json(&b, o);
        EXPECT_STREQ(b.text, k.text);
        jb_free(&b);
        json_free(o);
    }
    // No features and no tolerance give an empty object, not null.
    json_node *none = inspect_opts_of(nullptr, nullptr, true);
    EXPECT_EQ(none->count, 0u);
    json_free(none);
    json_free(only);
    json_free(tol);
}

TEST(AiInspectRecord, ThePicturesSizeAndItsPng)
{
    struct {
        double w, h;
        int W, H;
    } cases[] = {{100, 50, 640, 320}, {50, 100, 210, 420}, {100, 2, 640, 16}, {2, 100, 16, 420}};
    // Only a placeholder: each pass frees it and parses a full 100 x 100 grid instead.
    json_node *answer = json_parse(R"({"x0":0.5,"y0":0.5,"cell":1,"nx":100,"ny":100,"z":[-1]})", nullptr, 0);
    inspect_grid_t grid = {};
    json_node *result = json_parse(R"({"features":[{"feature":1,"at":[10,1],"checks":[{"verdict":"out"}]},
        {"feature":2,"hole":3,"at":[20,1]}],"reference":{"at":[5,1]}})", nullptr, 0);
    for (auto &k : cases) {
        int W = 0, H = 0;
        record_pic_size(k.w, k.h, &W, &H);
        EXPECT_EQ(W, k.W) << k.w << " x " << k.h;
        EXPECT_EQ(H, k.H) << k.w << " x " << k.h;
        // The heights, a plane with one step, read from a grid of the twin's form.
        std::string z;
        // Columns with an x index under 30 lie 2 below the rest, a step in the plane; x0 0.5 with
        // cell 1 centres the cells at 0.5, 1.5 and so on.
        for (int i = 0; i < 100 * 100; i++) z += (i ? "," : "") + std::string(i % 100 < 30 ? "-2" : "0");
        std::string text = R"({"x0":0.5,"y0":0.5,"cell":1,"nx":100,"ny":100,"z":[)" + z + "]}";
        json_free(answer);
        answer = json_parse(text.c_str(), nullptr, 0);
        ASSERT_TRUE(inspect_grid_of(answer, &grid));
        double blank[4] = {0, 0, k.w, k.h};
        size_t len = 0;
        uint8_t *png = record_picture(&grid, blank, result, W, H, &len);
        ASSERT_NE(png, nullptr);
        ASSERT_GT(len, 24u);
        // A PNG begins with an 8-byte signature and the IHDR chunk's length and type, so its width
        // and height are the big-endian words at bytes 16 and 20.
        int pw = png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19];
        int ph = png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23];
        EXPECT_EQ(pw, k.W);
        EXPECT_EQ(ph, k.H);
        if (k.w == 100 && k.h == 50) {
            // Only one size is written out for pngcheck; the pid keeps parallel runs apart.
            std::string path = "/tmp/kr5-ins-pic-" + std::to_string(getpid()) + ".png";
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(png, 1, len, f);
            fclose(f);
            std::string check = ins_run("pngcheck '" + path + "' 2>&1");
            // When pngcheck is not installed the shell's "not found" message skips the check
            // instead of failing it.
            if (check.find("not found") == std::string::npos) {
                EXPECT_NE(check.find("OK"), std::string::npos) << check;
            }
            remove(path.c_str());
        }
        free(png);
    }
    json_free(answer);
    json_free(result);
}

TEST(AiInspectReport, ThePaperOfTheRegion)
{
    struct {
        const char *region, *paper;
    } cases[] = {{"en-US", "letter"}, {"fr-CA", "letter"}, {"en-GB", "a4"}, {"de-DE", "a4"}, {"", "a4"},
                 {nullptr, "a4"}, {"es-US-x", "a4"}};
    // Of these cases only en-US and fr-CA give letter; a trailing subtag as in es-US-x, an empty
    // string and null all fall back to a4.
    for (auto &k : cases) EXPECT_STREQ(report_paper_of(k.region), k.paper) << (k.region ? k.region : "null");
}

class AiInspectReportTool : public AuditTest {
protected:
    // name is both the stem of the record file SetUp copies in and the inspection the tool is
    // asked for.
    std::string work, name = "bracket-20250131-235958";
    void SetUp() override
    {
        AuditTest::SetUp();
        audit_init("cli");
        work = scratch.dir + "/work";
        mkdir(work.c_str(), 0755);
        // The program store is rooted in the scratch directory, and the kept record is copied from
        // the test data into its _inspections folder.
        progstore_set_root(work.c_str());
        mkdir((work + "/_inspections").c_str(), 0755);
        std::string record = read_file(KR5_SOURCE_DIR "/tests/inspect/data/irep_record.json");
        FILE *f = fopen((work + "/_inspections/" + name + ".json").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(record.data(), 1, record.size(), f);
        fclose(f);
    }
    void TearDown() override
    {
        // Clearing the root keeps later tests from using this test's scratch directory.
        progstore_set_root(nullptr);
        AuditTest::TearDown();
    }
    struct Call {
        ai_call c{};
        int ok;
        json_node *out;
        Call(const std::string &args)
        {
            c.args = json_parse(args.c_str(), nullptr, 0);
            snprintf(c.client, sizeof c.client, "claude");
            ok = t_inspect_report(&c);
            out = json_parse(c.out.text ? c.out.text : "null", nullptr, 0);
        }
        ~Call()
        {
            json_free(c.args);
            json_free(out);
            jb_free(&c.out);
        }
        std::string str(const char *path) { return json_str(json_path(out, path), "<none>"); }
        bool flag(const char *path) { return json_flag(json_path(out, path), false); }
    };
};

TEST_F(AiInspectReportTool, ArgumentsRefused)
{
    // Each bad value, "A4" in capitals and a number for paper included, gets the one message
    // listing what is allowed.
    const char *bad = "format: csv, pdf or both (the default); unit: mm or in; paper: a4 or letter";
    for (const char *args : {R"({"paper":"A4"})", R"({"unit":"inch"})", R"({"format":"xml"})", R"({"paper":4})"}) {
        Call c(args);
        EXPECT_EQ(c.ok, 0) << args;
        EXPECT_STREQ(c.c.error, bad) << args;
    }
    // A name that climbs out of the inspections folder is refused with some error.
    Call none(R"({"inspection":"../etc/passwd"})");
    EXPECT_EQ(none.ok, 0);
    EXPECT_NE(std::string(none.c.error), "");
}

TEST_F(AiInspectReportTool, TheSameBytesTwiceThenAnEditedCopyIsNotKnown)
{
    // The first run writes both files, so kept is false for each.
    Call first(R"({"inspection":")" + name + R"(","unit":"mm","paper":"a4"})");
    ASSERT_EQ(first.ok, 1) << first.c.error;
    EXPECT_EQ(first.str("inspection"), name);
    EXPECT_FALSE(first.flag("csv.kept"));
    EXPECT_FALSE(first.flag("pdf.kept"));
    EXPECT_EQ(first.str("paper"), "a4");
    EXPECT_EQ(first.str("unit"), "mm");
    std::string csv = first.str("csv.file"), pdf = first.str("pdf.file");
    std::string csv_bytes = read_file(csv), pdf_bytes = read_file(pdf);
    ASSERT_FALSE(pdf_bytes.empty());
    EXPECT_NE(std::string(first.c.text).find("The report of inspection " + name + ": " + csv + " and " + pdf + "."),
              std::string::npos) << first.c.text;

    // The same arguments again find both files kept, with the same names and byte for byte the
    // same contents.
    Call again(R"({"inspection":")" + name + R"(","unit":"mm","paper":"a4"})");
    ASSERT_EQ(again.ok, 1) << again.c.error;
    EXPECT_TRUE(again.flag("csv.kept"));
    EXPECT_TRUE(again.flag("pdf.kept"));
    EXPECT_EQ(again.str("pdf.file"), pdf);
    EXPECT_EQ(read_file(pdf), pdf_bytes);
    EXPECT_EQ(read_file(csv), csv_bytes);

    // Unlike pngcheck above, these checks are not skipped when qpdf or pdftotext is missing.
    std::string q = ins_run("qpdf --check '" + pdf + "' 2>&1");
    EXPECT_NE(q.find("No syntax or stream encoding errors"), std::string::npos) << q;
    std::string words = ins_run("pdftotext '" + pdf + "' - 2>&1");
    EXPECT_NE(words.find(name), std::string::npos) << words.substr(0, 400);

    // Verifying the PDF finds the audit record the report wrote, with act
    // program.inspection_report.
    Call known(R"({"verify":")" + pdf + R"("})");
    ASSERT_EQ(known.ok, 1) << known.c.error;
    EXPECT_TRUE(known.flag("found")) << known.c.out.text;
    EXPECT_EQ(known.str("audit.act"), "program.inspection_report");

    std::string copy = scratch.dir + "/copy.csv";
    FILE *f = fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // One appended CSV row changes the file's SHA-256, so no audit record knows it; the call still
    // succeeds and says so in its text.
    std::string edited = csv_bytes + "1,2,3\r\n";
    fwrite(edited.data(), 1, edited.size(), f);
    fclose(f);
    Call changed(R"({"verify":")" + copy + R"("})");
    ASSERT_EQ(changed.ok, 1) << changed.c.error;
    EXPECT_FALSE(changed.flag("found"));
    EXPECT_EQ(std::string(changed.c.text).rfind("No record of the program's audit log holds this file's SHA-256", 0), 0u)
        << changed.c.text;

    // A FIFO is not read: the call answers at once.
    std::string fifo = scratch.dir + "/fifo";
    // Opening a FIFO for reading blocks until a writer opens it, and none does here, so getting an
    // answer at all shows verify refused it without reading.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Call pipe(R"({"verify":")" + fifo + R"("})");
    EXPECT_EQ(pipe.ok, 0);
}

}   // namespace
