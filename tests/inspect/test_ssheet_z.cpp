// Setup-sheet Z clearance: the machine's heights from the archive, the rows of the probe and the
// tools against a set-up on clamps, worded as the HTML block, the JSON and the phrase, with the
// unknown, unjudged and inherited-zero cases.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "foundation/json.h"
#include "inspect/ssheet.h"

namespace {

// One setup on clamps, top 42 and Z0 20 over the table, T2 cutting from Z 6 down to `low`.
struct ssz_fix {
    ssheet_t sheet;
    gen_info_t ops = {};
    json_node *job = nullptr;
    // Held in the fixture because the setup keeps a pointer into its c_str(), so the string must
    // not be reassigned while the sheet is used.
    std::string program;
    explicit ssz_fix(double low, const char *t2 = "flat 4 n2 L12")
    {
        char err[200];
        std::string j = std::string("{\"tools\":{\"2\":\"") + t2 + "\"}}";
        job = json_parse(j.c_str(), err, sizeof err);
        // Three lines go to Z 6, down to `low`, then back up, which is why the feature spans
        // first_line 1 to last_line 3.
        program = "G0 Z6\nG1 Z" + std::to_string(low) + " F300\nG0 Z6\n";
        ssheet_init(&sheet);
        // The machine heights are set directly here; HeightsFromTheArchive checks that the archive
        // gives the same 80, 15.5 and 80.
        sheet.tip_top = 80, sheet.ref_stickout = 15.5, sheet.z_travel = 80;
        sheet.probe = "probe 2 L30";
        sheet.n_setups = 1;
        ssheet_setup_t &u = sheet.setups[0];
        u.job = job, u.program = program.c_str(), u.ops = &ops, u.fixture = "clamps", u.top = 42, u.z0 = 20;
        ops.feats[0].tool_no = 2, ops.feats[0].first_line = 1, ops.feats[0].last_line = 3;
        ops.feat_count = 1;
    }
    ~ssz_fix() { json_free(job); }
    std::string block()
    {
        ssheet_scan_t scan = {};
        // The Z rows are built from a fresh scan of the program, so a change to `program` or `ops`
        // before block() is seen.
        prog_scan(program.c_str(), &ops, nullptr, nullptr, &scan);
        jb_buf b = {};
        z_clearance(&b, &sheet, &sheet.setups[0], &scan);
        std::string s = b.text;
        jb_free(&b);
        return s;
    }
    std::string json()
    {
        jb_buf b = {};
        ssheet_z_json(&sheet, &b);
        std::string s = b.text;
        jb_free(&b);
        return s;
    }
    std::string words()
    {
        char buf[400];
        // The returned text is copied into a std::string before buf goes out of scope.
        return ssheet_z_words(&sheet, buf, sizeof buf);
    }
};

bool ssz_has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

}   // namespace

TEST(SsheetZ, EnoughOnClamps)
{
    ssz_fix f(-10);
    std::string html = f.block();
    // 65.5 = tip_top 80 + ref_stickout 15.5 - probe length 30.
    EXPECT_TRUE(ssz_has(html, "<tr><td>Touch probe (probe 2 L30)</td><td class=\"n\">65.5 mm</td><td class=\"n\">43.0 mm"))
        << html;
    // The first figure is 83.5 = 80 + 15.5 - 12 for the L12 tool, and 3.5 = 83.5 - the 80 of
    // travel; the second pair's 10.0 is Z0 20 plus the lowest program Z of -10.
    EXPECT_TRUE(ssz_has(html, "<tr><td>T2 flat 4 n2 L12</td><td class=\"n\">83.5 mm / 3.5 mm</td><td class=\"n\">42.5 mm / "
                              "10.0 mm</td><td>Enough</td></tr>"))
        << html;
    // 16.0 = top 42 - (Z0 20 + program top 6).
    EXPECT_TRUE(ssz_has(html, "<p class=\"warn\">The fixture stands 16.0 mm over the program's highest point")) << html;
    EXPECT_TRUE(ssz_has(html, "<p>Enough Z for the probe and every tool.</p>")) << html;
    EXPECT_EQ(f.json(), "[{\"setup\":1,\"known\":true,\"short\":[],\"enough\":true,\"top_mm\":42,"
                        "\"fixture_over_program_top_mm\":16}]");
    EXPECT_EQ(f.words(), "enough for the probe and every tool");
}

TEST(SsheetZ, ShortAtTheBottom)
{
    ssz_fix f(-17.5);
    std::string html = f.block();
    // Going down to -17.5 needs 20 - 17.5 = 2.5, and against the tool's 3.5 that leaves it 1.0 mm
    // short.
    EXPECT_TRUE(ssz_has(html, "<td class=\"bad\">Not enough: 1.0 mm short at the bottom</td>")) << html;
    EXPECT_TRUE(ssz_has(html, "<p class=\"bad\">Not enough Z for the rows in red")) << html;
    EXPECT_FALSE(ssz_has(html, "Enough Z")) << html;
    EXPECT_EQ(f.json(), "[{\"setup\":1,\"known\":true,\"short\":[{\"what\":\"T2 flat 4 n2 L12\",\"mm\":1,\"at\":\"bottom\"}],"
                        "\"enough\":false,\"top_mm\":42,\"fixture_over_program_top_mm\":16}]");
    EXPECT_EQ(f.words(), "not enough - T2 flat 4 n2 L12 1.0 mm short at the bottom");
}

TEST(SsheetZ, ProbeShortAtTheTop)
{
    ssz_fix f(-1);
    // Raising both the top and Z0 to 75.875 asks the probe for 76.9 against its 65.5, and the
    // difference is the 11.4 reported.
    f.sheet.setups[0].top = f.sheet.setups[0].z0 = 75.875;
    std::string html = f.block();
    EXPECT_TRUE(ssz_has(html, "65.5 mm</td><td class=\"n\">76.9 mm</td><td class=\"bad\">Not enough: 11.4 mm short</td>"))
        << html;
}

TEST(SsheetZ, InheritedZeroAndUnjudged)
{
    // A tool with no L gives no stick-out, so its row is built but left unjudged.
    ssz_fix f(-10, "flat 4 n2");
    f.sheet.setups[0].zero_inherited = true;
    ssheet_scan_t scan = {};
    prog_scan(f.program.c_str(), &f.ops, nullptr, nullptr, &scan);
    ssheet_zrow_t rows[SSHEET_ZROWS];
    // z_rows returns the number of rows it filled; for this inherited zero that is the single T2
    // row.
    ASSERT_EQ(z_rows(&f.sheet, &f.sheet.setups[0], &scan, rows, nullptr), 1);
    EXPECT_EQ(rows[0].tool, 2);
    EXPECT_FALSE(rows[0].judged);
    std::string html = f.block();
    EXPECT_TRUE(ssz_has(html, "<td>Its stick-out not given: not judged</td>")) << html;
    EXPECT_TRUE(ssz_has(html, "<p class=\"warn\">Not judged: T2 (its stick-out not given).</p>")) << html;
    // An unjudged row keeps the JSON from saying enough.
    EXPECT_TRUE(ssz_has(f.json(), "\"enough\":false"));
    EXPECT_EQ(f.words(), "not judged (no stick-out given for T2 flat 4 n2)");
}

TEST(SsheetZ, ThirtyToolsGiveTwentyFourRows)
{
    ssz_fix f(-1);
    // Thirty features, each with its own tool, overwrite the fixture's single feature.
    for (int i = 0; i < 30; i++) f.ops.feats[i].tool_no = i + 1, f.ops.feats[i].first_line = 1, f.ops.feats[i].last_line = 3;
    f.ops.feat_count = 30;
    ssheet_scan_t scan = {};
    prog_scan(f.program.c_str(), &f.ops, nullptr, nullptr, &scan);
    ssheet_zrow_t rows[SSHEET_ZROWS];
    EXPECT_EQ(z_rows(&f.sheet, &f.sheet.setups[0], &scan, rows, nullptr), 24);
    // With tools numbered in order, rows[23] holding T23 means the tool rows start at index 1
    // here.
    EXPECT_EQ(rows[23].tool, 23);
}

TEST(SsheetZ, UnknownHeightsAndListedOnly)
{
    ssz_fix f(-1);
    // One unknown machine height makes the whole verdict unknown, and the JSON then carries only
    // the setup and "known".
    f.sheet.tip_top = NAN;
    EXPECT_TRUE(ssz_has(f.block(), "<p>Not said: the machine's heights or the set-up were not known"));
    EXPECT_EQ(f.json(), "[{\"setup\":1,\"known\":false}]");
    EXPECT_EQ(f.words(), "not known (the machine's heights or the set-up were not known)");
    ssz_fix g(-1);
    int32_t tools[3] = {2, 2, 2};
    // The program has 3 operations while the sheet lists 1, so the clearance cannot be judged in
    // full.
    g.ops.feat_tools = tools, g.ops.feat_total = 3;
    std::string html = g.block();
    EXPECT_TRUE(ssz_has(html, "Not known: this sheet lists the first 1 of the program's 3 operations")) << html;
    EXPECT_TRUE(ssz_has(g.json(), "\"enough\":false,\"top_mm\":42,\"operations_listed\":1,\"operations\":3")) << g.json();
    // Clears the pointer so g never holds the local array after it is gone.
    g.ops.feat_tools = nullptr, g.ops.feat_total = 0;
}

// The built-in machine's archive: H 80, R 15.5, T 80, and a block in a vise built into heights.
TEST(SsheetZ, HeightsFromTheArchive)
{
    char err[200];
    json_node *archive = json_load(KR5_SOURCE_DIR "/twin/machine/kr5.machine.json", err, sizeof err);
    ASSERT_TRUE(archive) << err;
    json_node *blank = json_parse("{\"shape\":\"block\",\"size\":[60,40,20],\"fixture\":\"vise\",\"protrude\":5}", err,
                                  sizeof err);
    ssheet_t sheet;
    ssheet_init(&sheet);
    sheet.n_setups = 2;
    // infos[0] is left zeroed, and infos[1] names clamps, so the two fixture texts must differ.
    cam_setup_info_t infos[2] = {};
    snprintf(infos[1].fixture, sizeof infos[1].fixture, "clamps");
    char texts[SSHEET_SETUPS * 400];
    ssheet_heights(&sheet, blank, infos, true, texts, archive);
    EXPECT_DOUBLE_EQ(sheet.tip_top, 80);
    EXPECT_DOUBLE_EQ(sheet.ref_stickout, 15.5);
    EXPECT_DOUBLE_EQ(sheet.z_travel, 80);
    for (int i = 0; i < 2; i++) {
        const ssheet_setup_t &u = sheet.setups[i];
        ASSERT_TRUE(std::isfinite(u.z0)) << i;
        EXPECT_GE(u.top, u.z0) << i;
        ASSERT_TRUE(u.fixture_text) << i;
    }
    EXPECT_NE(std::string(sheet.setups[0].fixture_text), sheet.setups[1].fixture_text);
    // Setups past n_setups are left with a NaN Z0.
    EXPECT_TRUE(std::isnan(sheet.setups[2].z0));
    json_free(blank);
    json_node *broken = json_parse("{\"axes\":[]}", err, sizeof err);
    // An archive whose axes are empty gives no heights, so tip_top comes back NaN.
    ssheet_heights(&sheet, nullptr, nullptr, false, texts, broken);
    EXPECT_TRUE(std::isnan(sheet.tip_top));
    json_free(broken);
    json_free(archive);
}

TEST(SsheetZ, Escaping)
{
    jb_buf b = {};
    // The five markup characters are replaced, bytes outside ASCII pass through, and a null string
    // adds nothing.
    esc(&b, "a<b & \"c\"> é");
    esc(&b, nullptr);
    EXPECT_STREQ(b.text, "a&lt;b &amp; &quot;c&quot;&gt; é");
    jb_free(&b);
}
