// kr5sim with a workpiece: --stock and --tool, the scenario directives, the summary's member.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "foundation/json.h"
#include "foundation/sha256.h"
#include "test_files.h"

namespace {

// Writes text to name in dir and returns the path. It serves both for scenarios and for the STL
// part.
std::string scenario(const TempDir &dir, const char *name, const char *text)
{
    std::string path = dir / name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
    return path;
}

// The summary's stock member is found by its two-space indent and key, and taken up to its
// newline. When the member is absent the result is empty, which the no-workpiece check compares
// against.
std::string stock_line(const std::string &out)
{
    size_t at = out.find("  \"stock\": {");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The block is x 50..150, y 25..125, top -60, bottom -80, in 0.1 mm cells. That gives size 100 x
// 100 x 20, centre (100, 75), 1000 x 1000 cells and 200000 mm³. A ball of 1/4 in is 6.35 mm with
// two flutes by default.
TEST(StockRun, BlockAndToolInTheSummary)
{
    TempDir dir;
    std::string empty = scenario(dir, "empty.nc", "");
    Outcome r = run_child(KR5SIM_EXE, {"--stock", "50,150,25,125,-60,-80,0.1", "--tool", "ball 1/4in", empty.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string line = stock_line(r.out);
    // Only the members before max_ap_mm are compared whole; the closing brace of the expected text
    // is added back to match. The force model's members are checked below.
    EXPECT_EQ(line.substr(0, line.find(", \"max_ap_mm\"")) + "},",
              "  \"stock\": {\"block\": [50.000, 150.000, 25.000, 125.000, -60.000, -80.000], \"shape\": \"block\", "
              "\"size\": [100, 100, 20], \"at\": [100.0000, 75.0000], \"angle_deg\": 0.0000, \"z\": -80.0000, "
              "\"flipped\": false, \"res_mm\": 0.1, \"cells\": 1000000, \"volume_mm3\": 200000.000, \"tool\": \"ball "
              "6.35 n2\", \"material\": \"6061-T6\", \"removed_mm3\": 0.0000, \"rapid_mm3\": 0.0000, "
              "\"stopped_spindle_mm3\": 0.0000, \"through_bottom_mm3\": 0.0000, \"rapid_cuts\": 0, \"stopped_cuts\": 0, "
              "\"jams\": 0, \"holder_hits\": 0, \"holder_hit\": \"\", \"gap_cells\": 0, \"gap_mm3\": 0.0000, "
              "\"left_mm3\": 200000.0000, \"cut_s\": 0.000},");
    // The force model's keys follow in their order, all zero without a cut.
    const char *keys[] = {"\"max_ap_mm\": 0.0000, \"max_ae_mm\"", "\"max_power_w\": 0.00, \"last_cut\": {\"t\"",
                          "\"max_defl_um\"", "\"chatter\"", "\"peak_cut\"", "\"peak_harm\"", "\"resonance_chunks\": 0",
                          "\"last_harm\"", "\"tool_overloads\": 0", "\"root_stress\"",
                          "\"force_model\": {\"model\": \"tooth\""};
    // Each key is searched from where the previous one was found, so the test checks order as well
    // as presence. A missing key leaves the position unchanged, so the keys after it are still
    // looked for.
    size_t at = 0;
    for (const char *k : keys) {
        size_t next = line.find(k, at);
        EXPECT_NE(next, std::string::npos) << k << "\n" << line;
        if (next != std::string::npos) at = next;
    }
    // With no cut, no member may print a NaN.
    EXPECT_EQ(line.find(": nan"), std::string::npos) << line;
    EXPECT_EQ(line.find(": -nan"), std::string::npos) << line;
    // Without --stock the summary has no stock member at all.
    r = run_child(KR5SIM_EXE, {empty.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(stock_line(r.out), "");   // no workpiece, no member
}

// The second %stock replaces the first with a 20 x 20 x 20 block. At 0.5 mm that is 40 x 40 = 1600
// cells. The tool mounted between them, 1/8 in = 3.175 mm with three flutes, stays mounted. Spaces
// and commas both separate the numbers.
TEST(StockRun, DirectivesPlaceAndMount)
{
    TempDir dir;
    std::string nc = scenario(dir, "s.nc", "%stock 0 40 0 30 -10 -30\n%tool flat 1/8in n3\n%force_step tooth\n%stock 0,20,0,20,-10,-30,0.5\n");
    Outcome r = run_child(KR5SIM_EXE, {nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string line = stock_line(r.out);
    EXPECT_NE(line.find("\"size\": [20, 20, 20]"), std::string::npos) << line;
    EXPECT_NE(line.find("\"res_mm\": 0.5, \"cells\": 1600"), std::string::npos) << line;
    EXPECT_NE(line.find("\"tool\": \"flat 3.175 n3\""), std::string::npos) << line;
}

// A manual tool change followed by %toolchange mounts a 3 mm ball with two flutes by default, and
// the run ends without errors or alarms.
TEST(StockRun, ManualToolChangeMountsItsCutter)
{
    TempDir dir;
    std::string nc = scenario(dir, "tc.nc", "%stock 0 40 0 30 -10 -30\nM6 T1\n%toolchange ball 3\nG4 P0.1\n");
    Outcome r = run_child(KR5SIM_EXE, {"--max-time", "20", nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(stock_line(r.out).find("\"tool\": \"ball 3 n2\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"errors\": 0, \"alarms\": 0"), std::string::npos) << r.out;
}

// Each bad value ends the run with code 2 and exactly one line on stderr. A 20 mm cell is larger
// than the 10 mm block.
TEST(StockRun, BadValuesEndTheRun)
{
    TempDir dir;
    std::string empty = scenario(dir, "empty.nc", "");
    struct {
        std::vector<const char *> args;
        const char *err;
    } cases[] = {
        {{"--stock", "1,2,3", empty.c_str()},
         "kr5sim: stock: expected 'x0 x1 y0 y1 z_top z_bot [res]' (machine mm), got '1,2,3'\n"},
        {{"--stock", "0,10,0,10,0,-5,20", empty.c_str()}, "kr5sim: stock: The workpiece is smaller than one cell (20 mm)\n"},
        {{"--tool", "mill 6", empty.c_str()}, "kr5sim: tool: unknown kind 'mill'\n"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// A 10 x 10 x 3 box; its corner at the origin it is given.
std::string part_file(const TempDir &dir)
{
    std::string path = dir / "part.stl";
    std::string text = "solid part\n";
    const float p[8][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}, {0, 0, 3}, {10, 0, 3}, {0, 10, 3}, {10, 10, 3}};
    const int faces[12][3] = {{4, 5, 7}, {4, 7, 6}, {0, 3, 1}, {0, 2, 3}, {0, 1, 5}, {0, 5, 4},
                              {2, 7, 3}, {2, 6, 7}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    char line[120];
    for (auto &f : faces) {
        text += "facet normal 0 0 0\nouter loop\n";
        for (int c : f) {
            // %g prints each coordinate in its shortest form, such as 10 or 0.
            snprintf(line, sizeof line, "vertex %g %g %g\n", p[c][0], p[c][1], p[c][2]);
            text += line;
        }
        text += "endloop\nendfacet\n";
    }
    text += "endsolid part\n";
    return scenario(dir, "part.stl", text.c_str());
}

// The part's origin is given as @x,y,z. Given without z, it is refused.
TEST(StockRun, TheDesignPartFromTheOptionAndTheDirective)
{
    TempDir dir;
    std::string part = part_file(dir), at = part + "@10,20,5", short_at = part + "@10,20";
    std::string empty = scenario(dir, "empty.nc", "");
    std::string directive = scenario(dir, "p.nc", ("%part " + part + " 10 20 5\n").c_str());
    // The box covers 20 x 20 cells, its top 2 mm below the blank's: the ring of walls and the rest
    // with material left.
    const char *want = ", \"part\": {\"tol_mm\": 0.020, \"cells\": 324, \"in_tol\": 0, \"over\": 0, \"under\": 324, "
                       "\"uncovered\": 6000, \"max_over_mm\": 0.0000, \"max_under_mm\": 2.0000, ";
    // The blank is 80 x 80 cells at 0.5 mm and the box covers 20 x 20 of them. That leaves 6400 -
    // 400 = 6000 uncovered. The 18 x 18 = 324 inner cells lie 2 mm under, since the box's top at 5
    // + 3 = 8 is below the blank's top at 10.
    Outcome r = run_child(KR5SIM_EXE, {"--stock", "0,40,0,40,10,-10,0.5", "--part", at.c_str(), empty.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(stock_line(r.out).find(want), std::string::npos) << stock_line(r.out);
    // The directive must give the same part member as the option.
    r = run_child(KR5SIM_EXE, {"--stock", "0,40,0,40,10,-10,0.5", directive.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(stock_line(r.out).find(want), std::string::npos) << stock_line(r.out);

    // Errors from options start with the program's name. Errors from a directive are marked
    // sender.
    std::string missing = dir / "none.stl", bad = scenario(dir, "b.nc", ("%part " + missing + " 0 0\n").c_str());
    struct {
        std::vector<const char *> args;
        std::string err;
    } cases[] = {
        {{"--part", short_at.c_str(), empty.c_str()}, "kr5sim: bad --part origin '10,20'\n"},
        {{"--part", missing.c_str(), empty.c_str()}, "kr5sim: part: cannot read STL " + missing + "\n"},
    };
    for (auto &c : cases) {
        r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    r = run_child(KR5SIM_EXE, {bad.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sender: part: cannot read STL " + missing), std::string::npos) << r.err;
}

// A shank of 6 mm is not thicker than a 6 mm cutter. A %stock with four numbers gets the usage
// line.
TEST(StockRun, BadDirectivesEndTheRun)
{
    TempDir dir;
    std::string bad_tool = scenario(dir, "t.nc", "%tool flat 6 s6\n");
    Outcome r = run_child(KR5SIM_EXE, {bad_tool.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sender: tool: a shank sD must be thicker than the cutter (up to 20 mm), got 'flat 6 s6'"),
              std::string::npos)
        << r.err;
    std::string bad_stock = scenario(dir, "b.nc", "%stock 0 10 0 10\n");
    r = run_child(KR5SIM_EXE, {bad_stock.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sender: stock: expected 'x0 x1 y0 y1 z_top z_bot [res]' (machine mm), got '0 10 0 10'"),
              std::string::npos)
        << r.err;
}

// Of the two setup directives only the move is refused, so setup.refused reads 1. The summary is
// parsed as JSON to check setup.on's kind and the fixture.
TEST(StockRun, SetUpFromTheOptionAndTheDirective)
{
    TempDir dir;
    std::string nc = scenario(dir, "s.nc", "%setup {\"op\":\"flip\"}\n%setup {\"op\":\"move\"}\n");
    // Clear of the spindle where it stands at power-on, over the table's middle.
    Outcome r = run_child(KR5SIM_EXE, {"--setup", R"({"fixture":"vise","size":[120,40,20],"at":[100,20]})", nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("sender: setup refused: Move changes only the position"), std::string::npos) << r.err;
    char err[200];
    json_node *root = json_parse(r.out.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err << "\n" << r.out;
    json_node *on = json_path(root, "setup.on");
    ASSERT_NE(on, nullptr) << r.out;
    EXPECT_EQ(on->kind, JSON_BOOL);
    EXPECT_STREQ(json_str(json_path(root, "setup.spec.fixture"), ""), "vise");
    EXPECT_EQ(json_num(json_path(root, "setup.refused"), 0), 1);
    json_free(root);
    // A part 90 mm wide is refused for the vise at start-up, and the run ends with code 2.
    r = run_child(KR5SIM_EXE, {"--setup", R"({"fixture":"vise","size":[120,90,20]})", nc.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("kr5sim: --setup: The workpiece is 90.0 mm wide across the jaws"), std::string::npos) << r.err;
}

// The region is 20 mm square at 0.005 mm, so 20 / 0.005 gives 4000 x 4000 cells. %thermal ambient
// 2 shows as both frame_dt_k and ambient_dt_k.
TEST(StockRun, RefineAndThermalDirectives)
{
    TempDir dir;
    std::string nc = scenario(dir, "r.nc", "%refine 90 110 65 85 0.005\n%thermal ambient 2\n%thermal part 1.5\n"),
                events = dir / "events.txt";
    Outcome r = run_child(KR5SIM_EXE, {"--events", events.c_str(), "--stock", "50,150,25,125,-60,-80,0.1", nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  \"geom\": {\"on\": false, \"tip_err_um\": [0.000, 0.000, 0.000], \"play_um\": [0.000, "
                         "0.000, 0.000], \"screw_dt_k\": [0.000, 0.000, 0.000], \"spindle_growth_um\": 0.000, "
                         "\"frame_dt_k\": 2.0000, \"ambient_dt_k\": 2.000},\n"),
              std::string::npos)
        << r.out;
    FILE *f = fopen(events.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[300];
    bool told = false;
    while (fgets(buf, sizeof buf, f)) told |= strstr(buf, " stock refined 4000 x 4000 cells of 0.005 mm\n") != nullptr;
    fclose(f);
    EXPECT_TRUE(told);
    // A refused region ends the run with the directive's usage and the reason (the batch tests).
}

// The slot and a rapid through the block, zeroed on the block's top centre.
const char *CUTS = "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG0 X-10 Y0 Z2\nG1 Z-1 F300\n"
                   "G1 X0 F600\nG0 Z5\nG0 X-20 Y20 Z5\nG0 Z-1\nG0 X-10\nG0 Z5\n";

// (The same run on 1 and 8 threads is compared by make bench on the pocket, and cell by cell by
// the cutting tests; one run here keeps the suite quick.)
TEST(StockRun, ASlotAndARapidThroughTheBlockAreBookedAndTold)
{
    // The slot is 10 mm long and 1 mm deep with a 6 mm cutter. Its two half-round ends make one
    // disc, so the volume is 6·10 + π·3² ≈ 88.27 mm³. The rapid pass cuts the same shape.
    TempDir dir;
    std::string nc = scenario(dir, "cuts.nc", CUTS), events = dir / "events.txt";
    Outcome r = run_child(KR5SIM_EXE, {"--threads", "8", "--events", events.c_str(), "--stock",
                                       "50,150,25,125,-60,-80,0.02", "--tool", "flat 6 n2",
                                       KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string line = stock_line(r.out);
    size_t at = line.find("\"rapid_mm3\": ");
    ASSERT_NE(at, std::string::npos) << line;
    // 13 and 15 are the lengths of the keys with their quote, colon and space. removed_mm3
    // includes the rapid volume, so the slot is the difference.
    double rapid = atof(line.c_str() + at + 13), removed = atof(line.c_str() + line.find("\"removed_mm3\": ") + 15);
    EXPECT_NEAR(removed - rapid, 6 * 10 + M_PI * 9, 0.005 * 88.27) << line;   // the slot
    EXPECT_NEAR(rapid, 6 * 10 + M_PI * 9, 3) << line;                         // the rapid pass
    FILE *f = fopen(events.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[300];
    int told = 0;
    while (fgets(buf, sizeof buf, f))
        if (strstr(buf, "cut in a rapid move")) {
            told++;
            EXPECT_TRUE(strstr(buf, "(line 2:11)") || strstr(buf, "(line 2:12)")) << buf;   // the rapid plunge, the pass
        }
    fclose(f);
    EXPECT_EQ(told, 8);
    EXPECT_EQ(line.find("\"rapid_cuts\": 8,"), std::string::npos) << line;   // more than told
}

TEST(StockRun, ASlotIsEvaluatedAsASlotAndLoadsTheDrives)
{
    TempDir dir;
    std::string nc = scenario(dir, "slot.nc",
                              "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG4 P2\nG0 X-60 Y0 Z2\n"
                              "G1 Z-1 F600\nG1 X-40 F1200\nG0 Z5\n");
    // Run once without a drive model and once with L1. Only the run with a drive reads
    // cutting_force_max_n.
    for (const char *drive : {"", "L1"}) {
        std::vector<const char *> args = {"--set", "cutting.variation=false", "--stock", "50,150,25,125,-60,-80,0.02",
                                          "--tool", "flat 6 n2", KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()};
        // The drive option goes before the other arguments.
        if (*drive) args.insert(args.begin(), {"--drive", drive});
        Outcome r = run_child(KR5SIM_EXE, args);
        ASSERT_EQ(r.code, 0) << r.err;
        if (*drive) {   // the cutting force moves the drives
            size_t at = r.out.find("\"cutting_force_max_n\": [");
            ASSERT_NE(at, std::string::npos) << r.out;
            // 24 is the length of the key up to its opening bracket. The sum of the first two
            // components must exceed 1 N.
            const char *v = r.out.c_str() + at + 24;
            EXPECT_GT(fabs(atof(v)) + fabs(atof(strchr(v, ',') + 1)), 1) << r.out.substr(at, 60);
            continue;
        }
        std::string line = stock_line(r.out);
        size_t at = line.find("\"peak_cut\": {");
        ASSERT_NE(at, std::string::npos) << line;
        // Only the text up to the first closing brace is kept, so the search stays inside
        // peak_cut.
        std::string peak = line.substr(at, line.find('}', at) - at);
        EXPECT_NE(peak.find("\"phi_deg\": [0.000, 180.000], \"milling\": \"slot\""), std::string::npos) << peak;
        EXPECT_NE(peak.find("\"ap\": 1.0000"), std::string::npos) << peak;
        EXPECT_NE(peak.find("\"tooth\": true"), std::string::npos) << peak;   // the per-tooth kernel answers
        // 6 skips the key; a full slot with a 6 mm cutter engages its whole width.
        EXPECT_NEAR(atof(peak.c_str() + peak.find("\"ae\": ") + 6), 6, 0.02) << peak;
    }
}

// The checks on their own thread are collected before the summary: it reads as in line.
TEST(StockRun, ChatterOnItsOwnThreadSummarisesAsInLine)
{
    TempDir dir;
    std::string nc = scenario(dir, "slot.nc",
                              "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG4 P2\nG0 X-60 Y0 Z2\n"
                              "G1 Z-1 F600\nG1 X-50 F1200\nG0 Z5\n");
    // The same slot is run with the chatter check inline and on its own thread. Their stock lines
    // must match character for character.
    std::string lines[2];
    for (int on = 0; on < 2; on++) {
        Outcome r = run_child(KR5SIM_EXE, {"--chatter-async", on ? "on" : "off", "--stock", "50,150,25,125,-60,-80,0.1",
                                           "--tool", "flat 6 n2", KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()});
        ASSERT_EQ(r.code, 0) << r.err;
        lines[on] = stock_line(r.out);
    }
    EXPECT_NE(lines[0].find("\"chatter\": {\"max_margin\": 0.8"), std::string::npos) << lines[0];   // checks ran
    EXPECT_EQ(lines[0], lines[1]);
}

}   // namespace

TEST(StockRun, IdealProbeFindsTheBlocksTop)
{
    TempDir dir;
    // The [PRB:] report may come on either stream, so both are searched.
    std::string nc = scenario(dir, "p.nc", "%tool probe 2\nG21 G90\nG0 Z-5\nG0 X0 Y0\nG38.2 Z-70 F100\n");
    Outcome r = run_child(KR5SIM_EXE, {"--echo", "--stock", "50,150,25,125,-60,-80,0.1", KR5_SCENARIOS "/kr5-settings.nc",
                                       nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string all = r.out + r.err;
    size_t at = all.find("[PRB:");
    ASSERT_NE(at, std::string::npos) << all;
    double x, y, z;
    int ok;
    // All four fields must parse, and the final flag says whether the probe touched.
    ASSERT_EQ(sscanf(all.c_str() + at, "[PRB:%lf,%lf,%lf:%d]", &x, &y, &z, &ok), 4);
    EXPECT_EQ(ok, 1);
    // Not homed: the controller counts from where the machine stood at power-up, Z -40, so the
    // block's top at machine Z -60 reads -20; the pin changes at the tick the ball reaches it,
    // so the answer is within one step.
    EXPECT_NEAR(z, -20, 0.00125);
}

namespace {

// The archive's materials carry tool-life data: a cut books the mounted tool's wear.
TEST(StockRun, CuttingBooksTheToolsWear)
{
    // A cut with a 6 mm flat end mill must give the tool in the spindle positive contact time, cut
    // length and u, on a VB basis.
    TempDir dir;
    std::string nc = scenario(dir, "slot.nc",
                              "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG4 P2\nG0 X-60 Y0 Z2\n"
                              "G1 Z-1 F600\nG1 X-40 F1200\nG0 Z5\n");
    Outcome r = run_child(KR5SIM_EXE, {"--stock", "50,150,25,125,-60,-80,0.1", "--tool", "flat 6 n2",
                                       KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string line = stock_line(r.out);
    size_t at = line.find(", \"wear\": {\"track\": true, \"effect\": false, \"alpha_deg\": 10, \"tools\": [");
    ASSERT_NE(at, std::string::npos) << line;
    std::string wear = line.substr(at);
    at = wear.find("{\"spec\": \"flat 6 n2\", \"d_mm\": 6, \"in_spindle\": true, ");
    ASSERT_NE(at, std::string::npos) << wear;
    // Each value is searched after the tool's own record begins, so another tool's values cannot
    // answer.
    for (const char *key : {"\"contact_s\": ", "\"cut_m\": ", "\"u\": "}) {
        size_t k = wear.find(key, at);
        ASSERT_NE(k, std::string::npos) << key << wear;
        EXPECT_GT(atof(wear.c_str() + k + strlen(key)), 0) << key << wear;
    }
    EXPECT_NE(wear.find("\"basis\": \"vb\""), std::string::npos) << wear;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so the size
// checks fail instead of reading past its end.
std::string file_text(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// With the controller off, the program frame asked for the STL falls back to machine mm, and the
// run says so. The height directive logs x, y and the block's top at -60.
TEST(StockRun, HeightDirectiveAndExportsWithTheControllerOff)
{
    TempDir dir;
    std::string nc = scenario(dir, "h.nc", "%height top 100 75\n%input mains 0\n%sleep 1\n"),
                bad = scenario(dir, "bad.nc", "%height top 100\n"), events = dir / "events.txt",
                stl = dir / "out.stl", png = dir / "out.png";
    std::string stl_arg = stl + ",0.05,program", png_arg = png + ",0.5";
    Outcome r = run_child(KR5SIM_EXE, {"--events", events.c_str(), "--stock", "50,150,25,125,-60,-80,0.1", "--stock-stl",
                                       stl_arg.c_str(), "--stock-png", png_arg.c_str(), nc.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(file_text(events).find(" height top 100.000000 75.000000 -60.000000\n"), std::string::npos);
    EXPECT_NE(r.err.find("kr5sim: the controller is off: " + stl + " in machine mm\n"), std::string::npos) << r.err;
    std::string mesh = file_text(stl);
    ASSERT_GT(mesh.size(), 84u);
    // The 80-byte STL header holds the description, and STREQ reads it only up to its first zero
    // byte.
    EXPECT_STREQ(mesh.c_str(), "KR-5 twin workpiece, 0.1 mm cells, machine mm");
    float corner[3];
    // 84 skips the header and the triangle count, and 12 skips the first normal.
    memcpy(corner, &mesh[84 + 12], 12);   // the first fan's centre: the top's middle
    EXPECT_FLOAT_EQ(corner[0], 100);
    EXPECT_FLOAT_EQ(corner[1], 75);
    EXPECT_FLOAT_EQ(corner[2], -60);
    std::string pic = file_text(png);
    ASSERT_GT(pic.size(), 24u);
    EXPECT_EQ(pic.substr(1, 3), "PNG");
    // Byte 19 is the low byte of the PNG's width, which is stored big-endian from byte 16.
    EXPECT_EQ((uint8_t)pic[19], 200);   // 100 mm in cells of 0.5 mm
    EXPECT_NE(r.out.find("\"stock\": {"), std::string::npos);

    // %height without its Y is refused with its usage line.
    r = run_child(KR5SIM_EXE, {"--stock", "50,150,25,125,-60,-80,0.1", bad.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sender: %height LABEL X Y\n"), std::string::npos) << r.err;
}

// The blank's own corner and 0.1 mm cells; a file that cannot be written ends the run with 2
// after the summary.
TEST(StockRun, BlankFrameAndAFailedExport)
{
    // In the blank's frame the top's middle lies at (10, 10, 20) from its corner. The PNG's
    // directory does not exist, so the run ends with code 2. The summary and the STL are written
    // all the same.
    TempDir dir;
    std::string nc = scenario(dir, "e.nc", ""), stl = dir / "out.stl", png = dir / "none/out.png";
    std::string stl_arg = stl + ",blank";
    Outcome r = run_child(KR5SIM_EXE, {"--stock", "50,70,25,45,-60,-80,0.05", "--stock-stl", stl_arg.c_str(),
                                       "--stock-png", png.c_str(), nc.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("kr5sim: cannot write " + png + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"stock\": {"), std::string::npos) << "the summary is written all the same";
    std::string mesh = file_text(stl);
    ASSERT_GT(mesh.size(), 84u + 50);
    EXPECT_STREQ(mesh.c_str(), "KR-5 twin workpiece, 0.1 mm cells, blank mm (its corner)");
    float centre[3];
    memcpy(centre, &mesh[84 + 12], 12);
    EXPECT_FLOAT_EQ(centre[0], 10);
    EXPECT_FLOAT_EQ(centre[1], 10);
    EXPECT_FLOAT_EQ(centre[2], 20);
}

// Cutting runs whose summaries, fingerprints and height-map exports are pinned (cut-pins.txt holds
// each case's "stock" line, "hash" line and the PNG's SHA-256): a change to how material is cut or
// checked for chatter shows here, the same on 1 and 8 threads and with the check on its own thread.
const char PIN_HEAD[] = "$H\nG21 G90\nG10 L2 P1 X-100 Y-75 Z-60\nG54\nS18000 M3\nG4 P2\n";
// Three 20 mm passes of a 6 mm cutter, 1 mm deep and 3 mm apart in Y. PIN_DEEP cuts one 8 mm pass
// 2 mm deep. PIN_WAVE's depth changes along each pass.
const char PIN_SLOT[] = "G0 X-12 Y-8 Z2\nG1 Z-1 F300\nG1 X8 F1200\nG1 Y-5\nG1 X-12\nG1 Y-2\nG1 X8\nG0 Z5\n";
const char PIN_DEEP[] = "G0 X-12 Y4 Z2\nG1 Z-2 F300\nG1 X-4 F1200\nG0 Z5\n";
const char PIN_WAVE[] = "G0 X-10 Y-6 Z2\nG1 Z-0.5 F300\nG1 X-6 Y-6 Z-1.2 F1200\nG1 X-2 Y-6 Z-0.8\nG1 X2 Y-6 Z-1.5\n"
                        "G1 X6 Y-6 Z-0.6\nG1 X6 Y-5.6 Z-0.7\nG1 X2 Y-5.6 Z-1.4\nG1 X-2 Y-5.6 Z-0.9\n"
                        "G1 X-6 Y-5.6 Z-1.1\nG1 X-10 Y-5.6 Z-0.6\nG0 Z5\n";

// Like stock_line, but for any top-level member of the summary.
std::string summary_line(const std::string &out, const char *member)
{
    size_t at = out.find(std::string("  \"") + member + "\": ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// Hex SHA-256 of the file's bytes. A file that cannot be read hashes as no bytes and so fails to
// match.
std::string file_sha256(const std::string &path)
{
    std::string bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        fclose(f);
    }
    char hex[65];
    sha256_hex(bytes.data(), bytes.size(), hex);
    return hex;
}

// The pinned case's three lines, after its "case NAME" line.
std::vector<std::string> pinned(const char *name)
{
    // Reads character by character. Once the case line is seen, the next three lines are kept. A
    // missing pins file gives no lines, and the size check below names the case.
    std::vector<std::string> lines;
    FILE *f = fopen(KR5_CUT_PINS, "r");
    if (!f) return lines;
    std::string line, want = std::string("case ") + name;
    bool in = false;
    for (int c; (c = fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += (char)c;
            continue;
        }
        if (in && lines.size() < 3) lines.push_back(line);
        // The flag is set after the check, so the case line itself is not kept.
        if (line == want) in = true;
        line.clear();
    }
    fclose(f);
    return lines;
}

// flat-deep and ball-wave each appear twice, with the chatter check on its own thread and on one
// thread. Both runs must match the same pins.
TEST(StockRun, CuttingRunsKeepTheirPinnedResults)
{
    struct pin_case {
        const char *name, *tool, *path, *threads, *extra[2];
    } cases[] = {
        {"flat-slot", "flat 6 n2", PIN_SLOT, "8", {}},
        {"flat-slot-unchecked", "flat 6 n2", PIN_SLOT, "8", {"--set", "cutting.dynamics.tool_fn_hz=0"}},
        {"flat-deep", "flat 6 n2", PIN_DEEP, "8", {}},
        {"flat-deep", "flat 6 n2", PIN_DEEP, "8", {"--chatter-async", "on"}},
        {"ball-wave", "ball 6 n2", PIN_WAVE, "8", {}},
        {"ball-wave", "ball 6 n2", PIN_WAVE, "1", {}},
        {"bull-wave", "bull 6 r1 n2", PIN_WAVE, "8", {}},
    };
    TempDir dir;
    for (const pin_case &c : cases) {
        // Every case rewrites pin.nc and pin.png in the same directory.
        std::string nc = scenario(dir, "pin.nc", (std::string(PIN_HEAD) + c.path).c_str()), png = dir / "pin.png";
        std::vector<const char *> args = {"--threads", c.threads, "--stock", "85,115,60,90,-60,-70,0.1", "--tool",
                                          c.tool, "--stock-png", png.c_str()};
        // Empty slots in extra are null and are skipped.
        for (const char *e : c.extra)
            if (e) args.push_back(e);
        args.push_back(KR5_SCENARIOS "/kr5-settings.nc");
        args.push_back(nc.c_str());
        Outcome r = run_child(KR5SIM_EXE, args);
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        std::vector<std::string> want = pinned(c.name);
        ASSERT_EQ(want.size(), 3u) << c.name << " is not in " KR5_CUT_PINS;
        EXPECT_EQ(summary_line(r.out, "stock"), want[0]) << c.name << " on " << c.threads << " threads";
        EXPECT_EQ(summary_line(r.out, "hash"), want[1]) << c.name << " on " << c.threads << " threads";
        EXPECT_EQ(file_sha256(png), want[2]) << c.name << " on " << c.threads << " threads";
    }
}

// The wall time of a run covers waiting for the checks on their own thread: one that sleeps 2 s
// before its first job holds the run's end, and speed_x tells so.
TEST(StockRun, WallTimeCoversTheChatterThread)
{
    TempDir dir;
    std::string nc = scenario(dir, "slot.nc", (std::string(PIN_HEAD) + PIN_DEEP).c_str());
    // The delay variable holds back the chatter thread's first job by 2000 ms, so wall_s must
    // reach 2 s.
    setenv("FERROWVALE_CHATTER_DELAY_MS", "2000", 1);
    Outcome r = run_child(KR5SIM_EXE, {"--chatter-async", "on", "--threads", "1", "--stock", "85,115,60,90,-60,-70,0.1",
                                       "--tool", "flat 6 n2", KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()});
    unsetenv("FERROWVALE_CHATTER_DELAY_MS");
    ASSERT_EQ(r.code, 0) << r.err;
    size_t at = r.out.find("\"wall_s\": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 10 is the length of the wall_s key with its quote, colon and space.
    EXPECT_GE(atof(r.out.c_str() + at + 10), 2.0) << r.out.substr(at, 40);
}

}   // namespace

// The first cut shown to a new user: the block given in table millimetres is cut; the same block
// given in the controller's machine positions lies off the table and the program misses it.
TEST(StockRun, TheFirstCutScenarioCutsABlockGivenInTableMillimetres)
{
    // A 20 x 20 mm pocket 1 mm deep is at most 400 mm³; its round corners take it below that. The
    // block given in machine positions is never reached, so it loses nothing.
    struct { const char *block; double lo, hi; } cases[] = {
        {"50,150,25,125,-60,-80", 380, 400},   // a 20 x 20 mm pocket 1 mm deep, less its round corners
        {"-150,-50,-125,-25,-60,-80", 0, 0},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, {"--stock", c.block, "--tool", "flat 6 n2", KR5_SCENARIOS "/kr5-settings.nc",
                                           KR5_SCENARIOS "/first-cut.nc"});
        ASSERT_EQ(r.code, 0) << r.err;
        std::string line = stock_line(r.out);
        size_t at = line.find("\"removed_mm3\": ");
        ASSERT_NE(at, std::string::npos) << line;
        double removed = atof(line.c_str() + at + 15);
        EXPECT_GE(removed, c.lo) << c.block;
        EXPECT_LE(removed, c.hi) << c.block;
    }
}
