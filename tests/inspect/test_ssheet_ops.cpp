// Setup-sheet operations and program scan: the machine-coordinates test, the operations JSON
// written and read back with its limits and span rules, and the scan's times, travel and lowest Z
// per tool on a small program and on one longer than the preview keeps.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "foundation/json.h"
#include "inspect/ssheet.h"

namespace {

// Owns a parsed JSON tree for one test; a parse error leaves root null and the error text is
// discarded.
struct sso_json {
    json_node *root = nullptr;
    explicit sso_json(const std::string &text)
    {
        char err[200];
        root = json_parse(text.c_str(), err, sizeof err);
    }
    ~sso_json() { json_free(root); }
};

// Serialises ops to a string, giving an empty string when the buffer holds no text.
std::string sso_write(const gen_info_t &ops)
{
    jb_buf b = {};
    ssheet_ops_json(&ops, &b);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// Builds an operations object that is left open: n drill operations on tool 1, with operation i
// covering line i+1 only. Callers append further members and the closing brace; for n = 2 the
// lines are [1,1] and [2,2].
std::string sso_ops_text(int n)
{
    std::string s = "{\"operations\":[";
    for (int i = 0; i < n; i++)
        s += std::string(i ? "," : "") + "{\"op\":\"drill\",\"tool\":1,\"lines\":[" + std::to_string(i + 1) + "," +
             std::to_string(i + 1) + "]}";
    return s + "]";
}

// Replaces only the first occurrence of from, and does nothing when from is absent.
std::string sso_swap(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

}   // namespace

TEST(SsheetOps, MachineCoordinates)
{
    const struct {
        const char *line;
        bool g53;
    } cases[] = {
        {"N10 G53 G0 Z0", true}, {"g53", true},   {"g 53 x0", true},    {"G1 X1 G53", true},
        {"G 5 3 X0", false},     {"(a(b)G53)", false}, {"G153", false}, {"(G53) G0 Z5", false},
        {"G0 ;G53", false},      {"G530 X0", false},   {"G53.1", false}, {"G0 53", false},
        {"", false},             {";G53", false},
    };
    for (const auto &c : cases) EXPECT_EQ(has_g53(c.line), c.g53) << c.line;
}

TEST(SsheetOps, BoreWritesAndReadsBack)
{
    gen_info_t ops = {};
    gen_feat_t &o = ops.feats[0];
    // The fit_mid of 10.00750000004 is expected to come out as 10.0075. The unset strategy is
    // written as an empty string, and notes follow the operations array.
    snprintf(o.op, sizeof o.op, "bore");
    o.tool_no = 2, o.first_line = 5, o.last_line = 90, o.rpm = 8000, o.feed = 400, o.layer_count = 1;
    snprintf(o.fit_class, sizeof o.fit_class, "H7");
    o.fit_mid = 10.00750000004;
    ops.feat_count = 1;
    snprintf(ops.notes, sizeof ops.notes, "a");
    std::string text = sso_write(ops);
    EXPECT_EQ(text, "{\"operations\":[{\"op\":\"bore\",\"strategy\":\"\",\"tool\":2,\"lines\":[5,90],\"rpm\":8000,"
                    "\"feed\":400,\"layers\":1,\"fit\":\"H7\",\"fit_target\":10.0075}],\"notes\":\"a\"}");
    sso_json j(text);
    gen_info_t back = {};
    ASSERT_TRUE(ssheet_ops_read(j.root, &back));
    // Reading back and writing again must reproduce the text exactly. feat_total stays 0 because
    // the JSON has no features member, and ap, which is absent, reads as NaN.
    EXPECT_EQ(sso_write(back), text);
    EXPECT_EQ(back.feat_total, 0);
    EXPECT_TRUE(std::isnan(back.feats[0].ap));
    gen_info_free(&back);
}

TEST(SsheetOps, ReadKeepsSixtyFourAndCuts)
{
    sso_json j(sso_ops_text(65) + ",\"notes\":\"x\"}");
    gen_info_t ops = {};
    ASSERT_TRUE(ssheet_ops_read(j.root, &ops));
    EXPECT_EQ(ops.feat_count, 64);
    EXPECT_EQ(ops.feats[63].first_line, 64);
    // Over-long strings are cut to 15 bytes for op and 7 for fit, and line numbers are truncated
    // toward zero (2.9 to 2, -3.5 to -3). The entry "helix" becomes 'h', and without fit_target
    // fit_mid is NaN.
    sso_json cut("{\"operations\":[{\"op\":\"0123456789abcdefXYZ\",\"fit\":\"given-long\",\"lines\":[2.9,-3.5],"
                 "\"entry\":\"helix\"}]}");
    ASSERT_TRUE(ssheet_ops_read(cut.root, &ops));
    EXPECT_STREQ(ops.feats[0].op, "0123456789abcde");
    EXPECT_STREQ(ops.feats[0].fit_class, "given-l");
    EXPECT_EQ(ops.feats[0].first_line, 2);
    EXPECT_EQ(ops.feats[0].last_line, -3);
    EXPECT_EQ(ops.feats[0].entry_kind, 'h');
    EXPECT_TRUE(std::isnan(ops.feats[0].fit_mid));
    sso_json wide("{\"operations\":[{\"op\":\"éééééééé\"}]}");
    ASSERT_TRUE(ssheet_ops_read(wide.root, &ops));
    // The cut at 15 bytes falls back to 14 so that no two-byte letter is split.
    EXPECT_EQ(strlen(ops.feats[0].op), 14u);   // seven of the eight two-byte letters
    gen_info_free(&ops);
}

TEST(SsheetOps, NotAnOperationsObject)
{
    // Each of these inputs is refused, and the read still resets feat_count to 0 from its starting
    // value of 3.
    for (const char *text : {"[1,2]", "{\"notes\":\"a\"}", "{\"operations\":{}}", "{\"operations\":[]}", "7"}) {
        sso_json j(text);
        gen_info_t ops = {};
        ops.feat_count = 3;
        EXPECT_FALSE(ssheet_ops_read(j.root, &ops)) << text;
        EXPECT_EQ(ops.feat_count, 0) << text;
    }
    gen_info_t ops = {};
    EXPECT_FALSE(ssheet_ops_read(nullptr, &ops));
}

TEST(SsheetOps, FeatureSpans)
{
    // 80 features, 2 listed: the tool table always, the line map only when every span holds.
    auto spans = [](int n, const char *last_span) {
        // The first n-1 spans are [10i+1, 10i+5] on tool 7, and the last span is given by the
        // caller. For n = 80 the spans run from [1,5] to the last one, whose end, 910, sets the
        // line count.
        std::string s = sso_ops_text(2) + ",\"features\":" + std::to_string(n) + ",\"feature_spans\":[";
        for (int i = 0; i < n - 1; i++) s += "[" + std::to_string(10 * i + 1) + "," + std::to_string(10 * i + 5) + ",7],";
        return s + last_span + "]}";
    };
    const struct {
        std::string text;
        int features, lines;
    } cases[] = {
        {spans(80, "[900,910,3]"), 80, 910},
        {spans(80, "[900,50000001,3]"), 80, 0},
        {spans(80, "[0,5,3]"), 80, 0},
        {spans(80, "[9,5,3]"), 80, 0},
        {sso_swap(spans(81, "[900,910,3]"), "\"features\":81", "\"features\":80"), 0, 0},
        {spans(2, "[20,25,3]"), 0, 0},
        {spans(32001, "[900,910,3]"), 0, 0},
    };
    for (const auto &c : cases) {
        sso_json j(c.text);
        gen_info_t ops = {};
        ASSERT_TRUE(ssheet_ops_read(j.root, &ops));
        EXPECT_EQ(ops.feat_total, c.features) << c.text.substr(0, 120);
        EXPECT_EQ(ops.lines, c.lines) << c.text.substr(0, 120);
        if (c.features) {
            EXPECT_EQ(ops.feat_tools[c.features - 1], 3);
            EXPECT_EQ(ops.feat_tools[0], 7);
        }
        if (c.lines) {
            EXPECT_EQ(ops.map[0].feature, 1);
            EXPECT_EQ(ops.map[5].feature, 0);
            EXPECT_EQ(ops.map[909].feature, 80);
            std::string spans_in = c.text.substr(c.text.find(",\"features\""));
            std::string out = sso_write(ops);
            // The written form must repeat the features and spans as they were read, followed by
            // an empty notes member; substr drops the input's closing brace.
            EXPECT_EQ(out.substr(out.find(",\"features\"")), spans_in.substr(0, spans_in.size() - 1) + ",\"notes\":\"\"}");
        }
        gen_info_free(&ops);
    }
}

// G21 G90, two rapids, a feed down and along, a dwell, a half circle, a machine-coordinates rapid
// down and a rapid up; the times follow the preview's model by hand: a rapid takes its longest
// axis time, a feed its length at F, and a change of kind or a turn past 45° adds v / a.
TEST(SsheetOps, ScanSmallProgram)
{
    const char *program = "G21 G90\n"
                          "G0 Z5\n"                 // 0.2 s + 25/200
                          "G0 X10\n"                // 0.2 s + 50/300 (turn)
                          "G1 Z-2 F600\n"           // 0.7 s + 10/200 (kind)
                          "G1 X20\n"                // 1.0 s + 10/300 (turn)
                          "G4 P0.5\n"               // 0.5 s
                          "G2 X30 Y0 I5 J0\n"       // 5π/10 s + 10/300 (turn)
                          "G53 G0 Z-30\n"           // 1.12 s + 25/200 (kind)
                          "G0 Z5\n";                // 1.4 s + 25/200 (reversal)
    const double t3 = 0.2 + 0.125 + 0.2 + 50.0 / 300, t7 = t3 + 0.75 + 1.0 + 1.0 / 30 + 0.5 + M_PI / 2 + 1.0 / 30,
                 t9 = t7 + 1.12 + 0.125 + 1.4 + 0.125;
    gen_info_t ops = {};
    ops.feats[0].tool_no = 2, ops.feats[0].first_line = 4, ops.feats[0].last_line = 7;
    ops.feats[1].tool_no = 3, ops.feats[1].first_line = 8, ops.feats[1].last_line = 9;
    // A span that ends before it starts gives this feature a NaN time.
    ops.feats[2].tool_no = 4, ops.feats[2].first_line = 9, ops.feats[2].last_line = 8;   // reversed: nothing
    ops.feats[3].tool_no = 140, ops.feats[3].first_line = 2, ops.feats[3].last_line = 9;
    ops.feat_count = 4;
    double times[4];
    ssheet_scan_t scan = {};
    scan.times = times;
    // With both offsets zero, work and machine coordinates coincide.
    const double zero[3] = {0, 0, 0};
    prog_scan(program, &ops, zero, zero, &scan);
    EXPECT_EQ(scan.stop_line, 0);
    EXPECT_NEAR(scan.total, t9, 0.01);
    EXPECT_NEAR(times[0], t7 - t3, 0.01);
    EXPECT_NEAR(times[1], t9 - t7, 0.01);
    EXPECT_TRUE(std::isnan(times[2]));
    // The bounds leave out the G53 move. The arc around centre (25,0) with radius 5 runs clockwise
    // from X20 over the top to X30, which gives Y its maximum of 5.
    const double lo[3] = {0, 0, -2}, hi[3] = {30, 5, 5};
    for (int a = 0; a < 3; a++) {
        EXPECT_NEAR(scan.lo[a], lo[a], 1e-3) << a;
        EXPECT_NEAR(scan.hi[a], hi[a], 1e-3) << a;
    }
    EXPECT_NEAR(scan.lowest[2], -2, 1e-6);
    EXPECT_NEAR(scan.lowest[3], 5, 1e-6);   // the G53 line's -30 is not the program's
    // Tool 4's span is reversed and tool 99 is never used, so both stay at INFINITY.
    EXPECT_EQ(scan.lowest[4], INFINITY);
    EXPECT_EQ(scan.lowest[99], INFINITY);
    double total = 0;
    // Asking only for the total must give the same value as the full scan.
    ssheet_op_times(program, nullptr, nullptr, nullptr, nullptr, &total);
    EXPECT_DOUBLE_EQ(total, scan.total);
}

TEST(SsheetOps, ScanEmptyNullAndMachineOnly)
{
    ssheet_scan_t scan = {};
    // No program gives a NaN total, while an empty program takes 0 s.
    prog_scan(nullptr, nullptr, nullptr, nullptr, &scan);
    EXPECT_TRUE(std::isnan(scan.total));
    prog_scan("", nullptr, nullptr, nullptr, &scan);
    EXPECT_EQ(scan.total, 0);
    gen_info_t ops = {};
    ops.feats[0].tool_no = 1, ops.feats[0].first_line = 1, ops.feats[0].last_line = 2;
    ops.feat_count = 1;
    prog_scan("G53 G0 Z-5\nG53 G1 X5 F100\n", &ops, nullptr, nullptr, &scan);
    // Only G53 moves are scanned, so nothing enters the bounds (hi stays below lo) and tool 1
    // keeps no lowest Z, yet the moves' time still counts.
    EXPECT_LT(scan.hi[0], scan.lo[0]);
    EXPECT_EQ(scan.lowest[1], INFINITY);
    EXPECT_GT(scan.total, 0);
}

TEST(SsheetOps, ScanFeaturesPastTheListed)
{
    const char *program = "G1 Z-1 F600\nG1 Z-4\nG1 Z-9\n";
    gen_info_t ops = {};
    ops.feats[0].tool_no = 1, ops.feats[0].first_line = 1, ops.feats[0].last_line = 1;
    ops.feat_count = 1;
    int32_t tools[3] = {1, 5, 6};
    ops.feat_tools = tools, ops.feat_total = 3;
    ssheet_scan_t scan = {};
    // Features 2 and 3, which go past the one listed operation, have no line map yet, so the
    // lowest Z of their tools 5 and 6 is unknown and reads as NaN.
    prog_scan(program, &ops, nullptr, nullptr, &scan);
    EXPECT_TRUE(std::isnan(scan.lowest[5]));
    EXPECT_TRUE(std::isnan(scan.lowest[6]));
    cam_line_tag_t map[2] = {};
    map[0].feature = 2, map[1].feature = 3;
    ops.map = map, ops.lines = 2;   // shorter than the program: line 3 is nobody's
    prog_scan(program, &ops, nullptr, nullptr, &scan);
    EXPECT_NEAR(scan.lowest[1], -1, 1e-6);
    EXPECT_NEAR(scan.lowest[5], -1, 1e-6);   // line 1 is tagged feature 2 as well
    EXPECT_NEAR(scan.lowest[6], -4, 1e-6);
}

// Full circles of 3600 segments each reach the preview's 2,000,000 points on line 557.
TEST(SsheetOps, ScanPastThePointCap)
{
    // Circle k sits on program line k + 1. 555 circles give 1,998,000 points and the 556th passes
    // 2,000,000, which is why the stop line is 557.
    std::string program = "G1 X20000 Y0 F100000\n";
    for (int i = 0; i < 600; i++) program += "G2 X20000 Y0 I-20000 J0\n";
    program += "G1 Z-3\n";
    gen_info_t ops = {};
    ops.feats[0].tool_no = 1, ops.feats[0].first_line = 2, ops.feats[0].last_line = 3;
    ops.feats[1].tool_no = 4, ops.feats[1].first_line = 602, ops.feats[1].last_line = 602;
    ops.feat_count = 2;
    double times[2];
    ssheet_scan_t scan = {};
    scan.times = times;
    prog_scan(program.c_str(), &ops, nullptr, nullptr, &scan);
    EXPECT_EQ(scan.stop_line, 557);
    EXPECT_TRUE(std::isfinite(times[0]));
    EXPECT_TRUE(std::isnan(times[1]));
    EXPECT_TRUE(std::isnan(scan.lowest[4]));
    // the total goes on to the end: 600 circles of 2π·20 m at 100 m/min
    EXPECT_GT(scan.total, 600 * 2 * M_PI * 20000 / 100000 * 60 * 0.99);
}

TEST(SsheetOps, ToolSpecOf)
{
    sso_json job("{\"tool\":\"flat 6 n3 L20\",\"tools\":{\"2\":\"drill 5 118 n2 L30\",\"3\":7}}");
    sso_json sheet_job("{\"tool\":\"ball 3 L10\"}");
    ssheet_t sheet;
    ssheet_init(&sheet);
    sheet.job = sheet_job.root;
    ssheet_setup_t setup = {};
    setup.job = job.root;
    // A tool number found in the setup job's tools map gives that spec. Tool 3's entry is not a
    // string and tool 0 has no entry, so both fall back to the setup job's "tool". With no setup
    // job the sheet job's "tool" is used, and with neither job the result is "?".
    EXPECT_STREQ(tool_spec_of(&sheet, &setup, 2), "drill 5 118 n2 L30");
    EXPECT_STREQ(tool_spec_of(&sheet, &setup, 3), "flat 6 n3 L20");
    EXPECT_STREQ(tool_spec_of(&sheet, &setup, 0), "flat 6 n3 L20");
    setup.job = nullptr;
    EXPECT_STREQ(tool_spec_of(&sheet, &setup, 2), "ball 3 L10");
    sheet.job = nullptr;
    EXPECT_STREQ(tool_spec_of(&sheet, &setup, 2), "?");
}
