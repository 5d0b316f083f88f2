// The program check: rapid and stopped cuts into a workpiece shadow, the shank, the travel, the
// dry spindle, the stop flag and the point limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "foundation/builtin.h"
#include "gprev_fixture.h"
#include "machine/machine.h"
#include "prog/gprev_check.h"

namespace {

// A snapshot of a 100 x 100 mm plate with its top at Z 10, a flat 6 mm cutter mounted.
struct Plate {
    // The snapshot is calloc'd here and released by gprev_snap_free when the Plate goes out of
    // scope.
    gprev_snap *snap = (gprev_snap *)calloc(1, sizeof(gprev_snap));
    explicit Plate(const char *tool = "flat 6 n2")
    {
        char msg[200];
        EXPECT_TRUE(stock_parse_tool(tool, &snap->tool, msg, sizeof msg)) << msg;
        stock_shadow_t &s = snap->shadow;
        // 200 × 200 cells of 0.5 mm make a 100 × 100 mm plate, with every cell's height at the top
        // of 10.
        s.nx = s.ny = 200;
        s.cell = 0.5;
        s.top = 10;
        s.h = (float *)malloc(sizeof(float) * 200 * 200);
        for (int i = 0; i < 200 * 200; i++) s.h[i] = 10;
        snap->has_shadow = 1;
    }
    ~Plate() { gprev_snap_free(snap); }
};

std::string en(const gprev_issue &is)
{
    // Renders the issue's English text into a 400-byte buffer.
    char buf[400];
    gprev_issue_en(&is, buf, sizeof buf);
    return buf;
}

gprev_ctx above_plate()
{
    gprev_ctx c = plain_ctx();
    // Starts over the plate's middle, 10 mm above its top.
    c.mpos[0] = 50, c.mpos[1] = 50, c.mpos[2] = 20;
    return c;
}

TEST(GprevCheck, ARapidIntoTheWorkpieceIsReportedOnceBeyondAHundredthOfAMillimetre)
{
    gprev_ctx c = above_plate();
    {
        Plate plate;
        Preview v;
        // 9.995 is 0.005 mm into the top, which is under the hundredth. The check returns 1 and
        // records nothing.
        v.run({"G0 Z9.995", "G0 Z20"}, c);
        EXPECT_EQ(gprev_check_snap(&v.p, &c, plate.snap, nullptr, nullptr, true), 1);
        EXPECT_EQ(v.p.n_issues, 0);
    }
    Plate plate;
    Preview v;
    v.run({"G0 Z20", "G0 Z9.98", "G0 Z20", "G0 X20", "G0 Z5", "G0 Z20"}, c);
    gprev_check_snap(&v.p, &c, plate.snap, nullptr, nullptr, true);
    ASSERT_EQ(v.p.n_issues, 1);
    const gprev_issue &is = v.p.issues[0];
    EXPECT_STREQ(gprev_issue_kind(is.kind), "rapid_cut");
    EXPECT_EQ(is.line, 2);
    EXPECT_NEAR(is.value, 0.02, 1e-5);
    EXPECT_NEAR(is.pos[2], 9.98, 1e-5);
    EXPECT_EQ(en(is), "Line 2: a rapid move (G0) cuts 0.02 mm into the workpiece");
}

TEST(GprevCheck, AFeedWithTheSpindleStoppedAndTheShank)
{
    gprev_ctx c = above_plate();
    Plate plate("flat 3 n2 s6 l9");
    Preview v;
    v.run({"G1 Z9 F100", "S10000 M3", "G1 X60", "G1 Z-5", "G1 Z-6"}, c);
    gprev_check_snap(&v.p, &c, plate.snap, nullptr, nullptr, true);
    ASSERT_EQ(v.p.n_issues, 2);
    EXPECT_EQ(en(v.p.issues[0]), "Line 1: cuts 1.00 mm deep into the workpiece with the spindle stopped");
    const gprev_issue &shank = v.p.issues[1];
    EXPECT_EQ(shank.kind, 4);
    EXPECT_EQ(shank.line, 4);
    EXPECT_STREQ(shank.pair, "tool_shank/workpiece");
    EXPECT_NEAR(shank.value, 6, 0.01);
    EXPECT_EQ(en(shank).rfind("Line 4: tool shank hit workpiece (X 60.000 Y 50.000 Z ", 0), 0u) << en(shank);
}

TEST(GprevCheck, AToolChangeChecksWithTheNewTool)
{
    gprev_ctx c = above_plate();
    // The 6 mm cutter's radius of 3 stays clear of the edge, but the 10 mm tool's radius of 5
    // reaches over it.
    c.mpos[0] = 103.5;   // beyond the plate's edge by more than 3 mm, less than 5 mm
    for (bool change : {false, true}) {
        Plate plate;
        char msg[200];
        ASSERT_TRUE(stock_parse_tool("flat 10 n2", &plate.snap->tools[2].tool, msg, sizeof msg)) << msg;
        plate.snap->tools[2].valid = 1;
        plate.snap->tools[2].len = NAN;
        Preview v;
        v.run({change ? "T2 M6" : "T2", "G0 Z9.5"}, c);
        gprev_check_snap(&v.p, &c, plate.snap, nullptr, nullptr, true);
        // Only a real M6 mounts tool 2, so only then does the G0 Z9.5 cut.
        EXPECT_EQ(v.p.n_issues, change ? 1 : 0);
    }
}

TEST(GprevCheck, AProbingMoveWithAnEndMillIsNotChecked)
{
    gprev_ctx c = above_plate();
    Plate plate;
    Preview v;
    // The probing move goes through the plate's top and is still reported as no issue.
    v.run({"G38.2 Z0 F100"}, c);
    gprev_check_snap(&v.p, &c, plate.snap, nullptr, nullptr, true);
    EXPECT_EQ(v.p.n_issues, 0);
}

TEST(GprevCheck, LeavingTheTravelBeyondAThousandthOfAMillimetre)
{
    gprev_ctx c = plain_ctx();
    c.soft_limits = 1;
    c.travel_max[0] = 200;
    struct {
        const char *move;
        bool soft;
        int issues;
    } cases[] = {{"G0 X200.0005", true, 0}, {"G0 X200.002", true, 1}, {"G0 X300", false, 0}};
    for (auto &k : cases) {
        c.soft_limits = k.soft;
        Preview v;
        v.run({k.move, "G0 X0"}, c);
        gprev_check_snap(&v.p, &c, nullptr, nullptr, nullptr, true);
        ASSERT_EQ(v.p.n_issues, k.issues) << k.move;
    }
    c.soft_limits = 1;
    Preview v;
    v.run({"G0 X200.002"}, c);
    gprev_check_snap(&v.p, &c, nullptr, nullptr, nullptr, true);
    ASSERT_EQ(v.p.n_issues, 1);
    EXPECT_EQ(en(v.p.issues[0]),
              "Line 1: X leaves the travel (MPos 200.002, allowed -1000.000 .. 200.000): soft-limit alarm ALARM:2");
    EXPECT_EQ(v.p.issues[0].axis, 'X');
}

TEST(GprevCheck, TheWaterCooledSpindleMustNotRunDry)
{
    gprev_ctx c = plain_ctx();
    c.water_cooled = 1;
    Preview dry, wet;
    dry.run({"S1000 M3", "G1 X10 F100", "G1 X20"}, c);
    // With the last argument false the issue is found but its text stays empty. gprev_issue_words
    // fills it in afterwards.
    gprev_check_snap(&dry.p, &c, nullptr, nullptr, nullptr, false);
    ASSERT_EQ(dry.p.n_issues, 1);
    EXPECT_STREQ(dry.p.issues[0].text, "");   // deferred
    gprev_issue_words(&dry.p);
    EXPECT_STREQ(dry.p.issues[0].text,
                 "Line 2: the spindle turns with the coolant off (M8); the water-cooled spindle must not run dry");
    wet.run({"S1000 M3 M8", "G1 X10 F100"}, c);
    gprev_check_snap(&wet.p, &c, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(wet.p.n_issues, 0);
}

TEST(GprevCheck, TheStopFlagEndsTheCheckAtTheNextBlockOfPoints)
{
    gprev_ctx c = plain_ctx();
    c.water_cooled = 1;
    c.mpos[0] = 10;
    Preview v;
    v.run({"S1000 M3", "G2 X10 Y0 I-20000 J0 F100", "G2 X10 Y0 I-20000 J0"}, c);
    // Two arcs of 3600 segments each give more than 4096 points.
    ASSERT_GT(v.p.n, 4096);
    std::atomic<bool> stop{true};
    std::atomic<int32_t> progress{0};
    // A stop flag already set makes the check return 0 with progress still at 0, keeping the issue
    // it had found.
    EXPECT_EQ(gprev_check_snap(&v.p, &c, nullptr, &stop, &progress, true), 0);
    EXPECT_EQ(v.p.n_issues, 1);   // what was found before it
    EXPECT_EQ(progress.load(), 0);
    stop = false;
    // Cleared so the second run's issues are not added to the first run's.
    v.p.n_issues = 0;
    EXPECT_EQ(gprev_check_snap(&v.p, &c, nullptr, &stop, &progress, true), 1);
    // A run with the stop flag clear returns 1 with progress at 1000.
    EXPECT_EQ(progress.load(), 1000);
}

TEST(GprevCheck, AProgramBeyondTwoMillionPointsIsCut)
{
    gprev_ctx c = plain_ctx();
    c.mpos[0] = 10;
    // 560 arcs of 3600 segments each would be 2,016,000 points, more than the 2,000,000 that are
    // kept.
    std::vector<const char *> lines(560, "G2 X10 Y0 I-20000 J0 F1000");
    Preview v;
    v.run(lines, c);
    EXPECT_EQ(v.p.n, 2000000);
    ASSERT_EQ(v.p.n_issues, 1);
    EXPECT_EQ(v.p.issues[0].kind, 0);
    EXPECT_EQ(v.p.issues[0].line, 560);
    EXPECT_EQ(en(v.p.issues[0]), "The program is too long: only its first 2000000 points were previewed and checked");
}

} // namespace

namespace {

// The built-in machine's collision zones, taken live: a rapid down onto the tool setter.
TEST(GprevCheck, TheLiveZonesNameThePartsThatMeet)
{
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    ASSERT_NE(f, nullptr);
    // Copied into a string so the archive text has a terminating null for c_str().
    std::string archive(f->begin, f->end);
    char msg[300];
    ASSERT_TRUE(plant_load_machine_text(archive.c_str(), msg, sizeof msg)) << msg;
    gprev_ctx c = plain_ctx();
    c.mpos[0] = 25, c.mpos[1] = 150, c.mpos[2] = 0;   // over the setter, 75 mm above its table spot
    Preview v;
    v.run({"G0 X25 Y150 Z-5", "G53 G0 Z-70", "G53 G0 Z-75"}, c);
    // No snapshot is passed. The zones and part names in the issue come from the machine loaded
    // above.
    gprev_check(&v.p, &c, nullptr);
    ASSERT_EQ(v.p.n_issues, 1);
    const gprev_issue &is = v.p.issues[0];
    EXPECT_EQ(is.kind, 4);
    EXPECT_EQ(is.line, 2);
    EXPECT_EQ(std::string(is.pair).rfind("tool/setter", 0), 0u) << is.pair;
    EXPECT_EQ(std::string(is.text).rfind("Line 2: tool hit tool setter ", 0), 0u) << is.text;
}

} // namespace
