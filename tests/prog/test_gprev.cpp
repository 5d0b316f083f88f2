// The preview interpreter: times, arcs, parsing, program end, canned cycles and tool changes.
#include <gtest/gtest.h>

#include <cmath>

#include "gprev_fixture.h"

namespace {

// X needs 100 mm at 3000 mm/min, which is 2 s; Y needs only 1 s. Starting from rest adds v/a = 50
// / 500 = 0.1 s, giving 2.1 s.
TEST(Gprev, ARapidTakesItsSlowestAxisAndOneCornerFromRest)
{
    Preview v;
    v.run({"G0 X100 Y50"}, plain_ctx());
    ASSERT_EQ(v.p.n, 2);
    EXPECT_NEAR(v.p.est_s, 2.1, 1e-9);
    EXPECT_NEAR(v.p.rapid_mm, hypot(100, 50), 1e-9);
    EXPECT_EQ(v.p.kind[0], GPREV_START | GPREV_MACHINE);
    EXPECT_EQ(v.p.kind[1], GPREV_RAPID);
}

// F600 is 10 mm/s, so each 100 mm takes 10 s. The start adds 10 / 500 = 0.02 s. The second move
// keeps its direction and adds no corner (20.02). The turn into Y adds another 0.02 s (30.04).
TEST(Gprev, FeedsAddACornerOnlyWhereTheDirectionTurns)
{
    Preview v;
    v.run({"G1 X100 F600", "G1 X200", "G1 X200 Y100"}, plain_ctx());
    ASSERT_EQ(v.p.n, 4);
    EXPECT_NEAR(v.p.time[1], 10.02, 1e-4);
    EXPECT_NEAR(v.p.time[2], 20.02, 1e-4);
    EXPECT_NEAR(v.p.time[3], 30.04, 1e-4);
    EXPECT_NEAR(v.p.feed_mm, 300, 1e-9);
    EXPECT_EQ(v.p.line[3], 3);
}

// F2 in G93 means the block takes 60 / 2 = 30 s. The full circle at F1 takes 60 s, and its 50th of
// 100 points is reached at 30 s.
TEST(Gprev, AnInverseTimeBlockTakesSixtyOverF)
{
    Preview line, arc;
    line.run({"G93 G1 X10 F2"}, plain_ctx());
    EXPECT_NEAR(line.p.est_s, 30, 1e-3);
    gprev_ctx c = plain_ctx();
    c.mpos[0] = 10;
    arc.run({"G93 G2 X10 Y0 I-10 J0 F1"}, c);
    EXPECT_NEAR(arc.p.est_s, 60, 1e-2);
    EXPECT_NEAR(arc.p.time[50], 30, 1e-2);   // half the circle, half the time
}

TEST(Gprev, SpindleRunUpAndDwellAddTime)
{
    gprev_ctx c = plain_ctx();
    c.runup = 0.5;
    c.rundown = 0.25;
    Preview v;
    v.run({"S12000 M3", "G4 P1.5", "M5"}, c);
    // Run-up is 0.5 s per 1000 rpm (12 × 0.5 = 6 s), run-down is 12 × 0.25 = 3 s, and the dwell
    // adds its P of 1.5 s.
    EXPECT_NEAR(v.p.est_s, 6 + 1.5 + 3, 1e-9);
}

TEST(Gprev, ArcsAreSegmentedAndBadOnesDrawnStraight)
{
    gprev_ctx c = plain_ctx();
    // Every arc starts at X 10 on the origin's circle of radius 10.
    c.mpos[0] = 10;
    struct {
        const char *line;
        int added;
        double end_x;
    } cases[] = {
        {"G2 X10 Y0 I-10 J0", 100, 10},       // a full circle
        {"G2 X10 Y0 R5", 0, 10},              // an R arc back to its start
        {"G2 X0 Y0 R1", 1, 0},                // too short a radius: straight
        {"G2 X0 Y0", 1, 0},                   // no offsets: straight
        {"G3 X-10 Y0 R10", 50, -10},          // a half circle
        {"G2 X10 Y0 I-20000 J0", 3600, 10},   // at most 3600 segments
    };
    // Each case counts the points an arc adds after the start point, and where the last one ends.
    for (auto &k : cases) {
        Preview v;
        v.run({k.line}, c);
        EXPECT_EQ(v.p.n - 1, k.added) << k.line;
        EXPECT_NEAR(v.x(v.p.n - 1), k.end_x, 1e-4) << k.line;
    }
}

TEST(Gprev, AQuarterArcRunsOnItsCircle)
{
    gprev_ctx c = plain_ctx();
    c.mpos[0] = 10;
    Preview v;
    v.run({"G3 X0 Y10 Z-2 I-10 J0 F100"}, c);
    ASSERT_GT(v.p.n, 10);
    // Every point after the start stays on radius 10, the middle point lies in the first quadrant,
    // and Z ramps to -2 by the end.
    for (int i = 1; i < v.p.n; i++) EXPECT_NEAR(hypot(v.x(i), v.y(i)), 10, 1e-4);
    int mid = v.p.n / 2;
    EXPECT_GT(v.x(mid), 0);
    EXPECT_GT(v.y(mid), 0);
    EXPECT_NEAR(v.z(v.p.n - 1), -2, 1e-6);
}

TEST(Gprev, ParsesWhatItCanAndCountsTheRest)
{
    gprev_words w;
    // Lower case and a space between a letter and its number are both accepted. G numbers are
    // stored times ten, so G1 becomes 10.
    EXPECT_TRUE(parse("g1 x1.5 y-2 f 100", &w));
    EXPECT_TRUE(w.has['X' - 'A']);
    EXPECT_DOUBLE_EQ(w.v['Y' - 'A'], -2);
    EXPECT_DOUBLE_EQ(w.v['F' - 'A'], 100);
    EXPECT_EQ(w.g[0], 10);
    EXPECT_TRUE(parse("G38.2 G59.1 M6", &w));
    // Decimal G codes keep their tenth: G38.2 becomes 382 and G59.1 becomes 591.
    EXPECT_EQ(w.g[0], 382);
    EXPECT_EQ(w.g[1], 591);
    EXPECT_EQ(w.m[0], 6);
    EXPECT_TRUE(parse("", &w));
    struct {
        const char *text;
        double value;
    } numbers[] = {{"X.5", 0.5},   {"X-.25", -0.25}, {"X1.", 1},    {"X0.1", 0.1},      {"X+ 1 2.3 4", 12.34},
                   {"X-0.0001", -0.0001}, {"X123456789.123456789012", 123456789.123456789012}};
    // Exact equality: spaces inside a number are skipped ("+ 1 2.3 4" reads 12.34), and the result
    // must match the compiler's reading of the same literal.
    for (auto &n : numbers) {
        ASSERT_TRUE(parse(n.text, &w)) << n.text;
        EXPECT_EQ(w.v['X' - 'A'], n.value) << n.text;
    }
    // A comment inside the line, a letter without a number, two decimal points, a parameter and a
    // bare sign are all refused.
    for (const char *bad : {"G1 (comment) X1", "X", "G1 X1.2.3", "#1=2", "X-"}) EXPECT_FALSE(parse(bad, &w)) << bad;

    Preview v;
    v.run({"G1 X1 F100 (left)", "g0 x5 y5", "G1 X6 Q7 E3", "%", "$X", "G1 X7"}, plain_ctx());
    // Only the first line, the one with the comment, counts as skipped. Points 1 and 3 are X 5 and
    // X 7, so the Q and E words do not stop the X 6 move, and "%" and "$X" neither move nor count.
    EXPECT_EQ(v.p.skipped, 1);
    ASSERT_EQ(v.p.n, 4);
    EXPECT_NEAR(v.x(1), 5, 1e-6);
    EXPECT_NEAR(v.x(3), 7, 1e-6);
}

TEST(Gprev, NothingRunsAfterTheProgramEnds)
{
    Preview v;
    v.run({"G0 X1", "G0 X2", "G0 X3", "G0 X4", "G0 X5", "G0 X6", "M2", "G0 X8", "G0 X9"}, plain_ctx());
    EXPECT_EQ(v.p.end_line, 7);
    EXPECT_EQ(v.p.n, 7);
    EXPECT_NEAR(v.x(v.p.n - 1), 6, 1e-6);
}

TEST(Gprev, WorkOffsetsAndUnitsPlaceTheTarget)
{
    gprev_ctx c = plain_ctx();
    c.wcs[1][0] = 50;
    c.wcs[0][2] = -20;
    c.tlo = 1;
    c.disp[1] = 0.5;
    Preview v;
    v.run({"G0 Z5", "G55 X1", "G20 G91 X1", "G90 G21 G53 G0 Z-3", "G10 L2 P2 X10", "G55 X0"}, c);
    ASSERT_EQ(v.p.n, 6);
    // Z 5 plus the G54 Z offset of -20 plus the tool length offset of 1 gives -14.
    EXPECT_NEAR(v.z(1), -14, 1e-5);
    EXPECT_EQ(v.p.kind[1], GPREV_RAPID | GPREV_ABS_Z);
    EXPECT_NEAR(v.x(2), 51, 1e-5);
    EXPECT_NEAR(v.y(2), 0.5, 1e-6);      // the display offset
    // 51 plus G20 G91 X1, which is 25.4 mm, gives 76.4.
    EXPECT_NEAR(v.x(3), 76.4, 1e-4);
    EXPECT_NEAR(v.z(4), -3, 1e-6);
    EXPECT_EQ(v.p.kind[4], GPREV_RAPID | GPREV_MACHINE);
    // G10 L2 P2 sets G55's X offset to 10 and adds no point, so G55 X0 lands on 10.
    EXPECT_NEAR(v.x(5), 10, 1e-6);
}

TEST(Gprev, ModesThatMoveNothing)
{
    gprev_ctx c = plain_ctx();
    // Modal G1 with a feed is set up front, so bare axis words would move if a case let them.
    c.motion = 1;
    c.feed = 100;
    struct {
        std::vector<const char *> lines;
        int points;
    } cases[] = {
        {{"G80", "X10 Y10"}, 1},                       // axis words under G80
        {{"G18 G81 X10 Y10 Z-2 R1"}, 1},               // a cycle outside G17
        {{"G0 X0.0000000001"}, 1},                     // shorter than 1e-9 mm
        {{"G10 L20 P1 X5", "G92 X0", "G43.1 Z2"}, 1},  // offsets use the axis words
        {{"G28"}, 1},                                  // already at the G28 position
    };
    for (auto &k : cases) {
        Preview v;
        v.run(k.lines, c);
        EXPECT_EQ(v.p.n, k.points) << k.lines[0];
    }
}

TEST(Gprev, ADrillingCycleRetractsToTheStartOrToR)
{
    gprev_ctx c = plain_ctx();
    c.mpos[2] = 10;
    Preview v;
    v.run({"G1 F100", "G98 G81 X5 Y5 Z-2 R1", "G99 G81 X8 Y5 Z-2 R1"}, c);
    // over the hole, down to R, to the depth, back to the start Z; then the same back to R
    ASSERT_EQ(v.p.n, 9);
    EXPECT_NEAR(v.z(1), 10, 1e-6);
    EXPECT_NEAR(v.z(2), 1, 1e-6);
    EXPECT_NEAR(v.z(3), -2, 1e-6);
    // Only the low two bits of kind hold the motion type, so they are masked before comparing with
    // GPREV_FEED.
    EXPECT_EQ(v.p.kind[3] & 3, GPREV_FEED);
    EXPECT_NEAR(v.z(4), 10, 1e-6);
    EXPECT_EQ(v.p.kind[4], GPREV_RAPID | GPREV_ABS_Z);
    EXPECT_NEAR(v.x(5), 8, 1e-6);
    EXPECT_NEAR(v.z(7), -2, 1e-6);
    EXPECT_NEAR(v.z(8), 1, 1e-6);
}

TEST(Gprev, AToolChangeCycleMeasuresTheNewToolAtTheSetter)
{
    gprev_ctx c = plain_ctx();
    c.tc_mode = 3;
    c.home[2] = -1;
    // The setter is placed at wcs[8]. home[2] of -1 is the height the change cycle travels at.
    c.wcs[8][0] = 150, c.wcs[8][1] = 20, c.wcs[8][2] = -60;
    c.mpos[0] = 30, c.mpos[1] = 40, c.mpos[2] = -30;
    Preview v;
    v.run({"T1 M6", "T2 M6"}, c);
    // T1 is already mounted, so its M6 adds nothing. T2 goes up to -1, across to the setter, down
    // to -60, and back up to -1.
    double want[][3] = {{30, 40, -30}, {30, 40, -1}, {150, 20, -1}, {150, 20, -60}, {150, 20, -1}};
    ASSERT_EQ(v.p.n, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_NEAR(v.x(i), want[i][0], 1e-5) << i;
        EXPECT_NEAR(v.y(i), want[i][1], 1e-5) << i;
        EXPECT_NEAR(v.z(i), want[i][2], 1e-5) << i;
        EXPECT_TRUE(v.p.kind[i] & GPREV_MACHINE) << i;
    }
    ASSERT_EQ(v.p.n_tc, 1);
    EXPECT_EQ(v.p.tc[0].point, 2);
    EXPECT_EQ(v.p.tc[0].tool, 2);
    EXPECT_EQ(v.p.tc[0].cycle, 1);

    gprev_interp s;
    gprev_words w;
    gprev_t p = {};
    c.tool = 1;
    // Drives the interpreter by hand for one block. The state left behind says the spindle ended
    // over the setter at -60 with tool 2.
    interp_start(&s, &c, &p);
    ASSERT_TRUE(parse("T2 M6", &w));
    block(&s, &w);
    EXPECT_EQ(s.left, 1);   // over the setter
    EXPECT_NEAR(s.left_z, -60, 1e-9);
    EXPECT_EQ(s.tool, 2);
    gprev_free(&p);
}

TEST(Gprev, AToolChangeReturnsWhenAsked)
{
    gprev_ctx c = plain_ctx();
    c.tc_mode = 1;
    c.tc_opts = 1;
    c.mpos[0] = 30, c.mpos[2] = -30;
    Preview v;
    v.run({"T2 M6"}, c);
    // tc_opts 1 brings the spindle back down to where it began after lifting to Z 0.
    ASSERT_EQ(v.p.n, 3);   // up, and back down where it began
    EXPECT_NEAR(v.z(1), 0, 1e-6);
    EXPECT_NEAR(v.z(2), -30, 1e-6);
    // With tc_mode 0 no point is added, but the change is still recorded, with cycle 0.
    c.tc_mode = 0;
    v.run({"T2 M6"}, c);
    EXPECT_EQ(v.p.n, 1);
    ASSERT_EQ(v.p.n_tc, 1);
    EXPECT_EQ(v.p.tc[0].cycle, 0);
}

} // namespace
