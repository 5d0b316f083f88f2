// Block checks and motion targets: a line in, its error code or the values the checks resolve.
// Modal effects that the executor applies (G10, G92, coordinate systems) are applied here by
// hand where a case needs the next line to see them.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "kn_ngc_modal.h"
#include "kn_ngc_read.h"
#include "kn_ngc_target.h"
#include "test_board.h"

namespace {

// Each test drives a started board's kernel through one block at a time. check only reports the
// error code. run also copies the block's modal results into k->gc, so the next line sees them.
struct CheckTest : ::testing::Test {
    test_board board;
    ngc_block b;
    kn_kernel *k = nullptr;
    void SetUp() override
    {
        board.start();
        k = board.k;
    }

    // kn_ngc_normalize takes a writable char buffer, so the const text is copied first. A read
    // error from read_words is returned before kn_ngc_check runs. jog is passed on to
    // kn_ngc_block_start.
    int check(const std::string &text, bool jog = false)
    {
        std::string line = text;
        char message[NGC_MESSAGE_SIZE];
        char *t = kn_ngc_normalize(k, line.data(), message, sizeof message);
        kn_ngc_block_start(k, &b, jog);
        int err = read_words(k, t, &b);
        return err ? err : kn_ngc_check(k, &b, 0);
    }
    // Checks the line and applies the modal changes the tests rely on.
    int run(const std::string &text)
    {
        int err = check(text);
        if (err) return err;
        // Non-modal effects such as G10 and G92 are applied first. The modal copy below follows
        // them.
        kn_ngc_non_modal(k, &b);
        kn_modal *g = &k->gc;
        g->coord_system = b.coord_system;
        g->incremental = b.incremental;
        g->inch = b.inch;
        g->plane = b.plane;
        g->feed_mode = b.feed_mode;
        g->feed = b.feed;
        // Scaling is copied only when the block changed it. A later block without scale words
        // therefore keeps the previous G51 factors.
        if (b.scale_changed) {
            g->scaling = b.scaling;
            for (int i = 0; i < 3; i++) g->scale[i] = b.scale[i];
        }
        // The position follows the target only when the axis words drive motion or have no owner.
        // Blocks whose axis words belong to something else, such as G10 or G92, leave it where it
        // was.
        if (b.axis_owner == NGC_OWN_MOTION || b.axis_owner == NGC_OWN_NONE) {
            g->motion = b.motion;
            for (int i = 0; i < KN_AXES_MAX; i++) g->position[i] = b.target[i];
        }
        return 0;
    }
    // This reads the current machine X and Y as coordinates of the active work system.
    void work_xy(double *x, double *y)
    {
        kn_ngc_work_xy(k, k->gc.coord_system, x, y, k->gc.position[0], k->gc.position[1]);
    }
};

// Each line is paired with the code kn_ngc_check returns, where 0 means accepted. Seven nested
// brackets answer 75 while six are accepted, and the G95 case with F1 passes.
TEST_F(CheckTest, ErrorCodes)
{
    struct {
        const char *line;
        int code;
    } cases[] = {
        {"G59.4", 20},                 {"G1.5", 23},                {"G17 G18", 21},
        {"G0 G1 X1", 24},              {"X1 X2", 25},               {"N-5", 4},
        {"#5221=0", 39},               {"X[1/0]", 72},              {"X SQRT[-1]", 73},
        {"X[[[[[[[1]]]]]]]", 75},      {"X[[[[[[1]]]]]]", 0},       {"G2 X10 Y0 R4.9 F100", 34},
        {"G2 X0 Y0 R5 F100", 33},      {"G10 L2 P10 X5", 29},       {"G10 L1 P33 Z1", 38},
        {"N10000001 G0", 27},          {"G1 X1 Q2 F100", 36},       {"G93 G1 X10", 22},
        {"G10 L1 P0 Z1", 38},          {"G10 L1 Z1", 38},           {"G4", 28},
        {"G4 P-1", 4},                 {"G43.2 H0", 38},            {"G43.1", 37},
        {"S-1", 4},                    {"G1 X10", 22},              {"G92", 26},
        {"G52", 26},                   {"G53 G2 X1 I1 F100", 30},   {"G80 X1", 31},
        {"G2 X10 Y0 F100", 35},        {"G2 X10 I5.1 F100", 33},    {"G2 X1 Y1 R1 P0 F100", 39},
        {"G2 X1 Y1 R1 P1.5 F100", 23}, {"G2 R5 F100", 26},          {"G2 Z5 R5 F100", 32},
        {"G38.2 Z0 F100", 33},         {"G38.2 Z-10 F100 P1", 39},  {"G38.2 F100", 26},
        {"G10 X1", 20},                {"G10 L2", 26},              {"G10 L3 P1 X1", 20},
        {"M98", 28},                   {"M98 P1.5", 39},            {"M98 P1 L0", 39},
        {"T1.5", 23},                  {"T-1", 4},                  {"H-1", 4},
        {"M61", 28},                   {"M61 Q1.5", 23},            {"G19 G41 D1", 20},
        {"G41 D33", 38},               {"G41.1", 28},               {"G41.1 D-1", 4},
        {"G49 H5", 36},                {"G64 P-1", 4},              {"G64 Q-1", 4},
        {"M25", 46},                   {"M25 G0 X1", 24},           {"M50 P-1", 4},
        {"@10", 33},                   {"@5 X1", 48},               {"G1 G51 X2", 24},
        {"G51", 26},                   {"A1", 36},                  {"G1 X1 $1 F100", 36},
        {"S100 $1", 39},               {"M3 $1", 39},               {"G95 G1 X1 F1", 0},
    };
    for (auto &c : cases) EXPECT_EQ(check(c.line), c.code) << c.line;
}

// A number too long for a float is refused, not read as infinity: no move to the end of the
// axis and no endless feed.
TEST_F(CheckTest, EndlessNumbersAreRefused)
{
    // One followed by 42 zeros is above the largest float, so reading it as a word answers 2. The
    // jog path (jog=true) answers the same.
    std::string endless = "1" + std::string(42, '0');
    EXPECT_EQ(check("G1 X-" + endless + " F100"), 2);
    EXPECT_EQ(check("G1 X1 F" + std::string(50, '9')), 2);
    EXPECT_EQ(check("G91 X" + endless + " F100", true), 2);
    // Inside an expression the same number answers 75 instead. An expression whose result
    // overflows, 10**40, answers 76.
    EXPECT_EQ(check("G1 X[" + endless + "*-1] F100"), 75);
    EXPECT_EQ(check("G1 X1 F[10 ** 40]"), 76);
}

// A dwell longer than the board's clock can time would wrap its deadline and end at once.
TEST_F(CheckTest, DwellsTheClockCannotTimeAreOutOfRange)
{
    // 1e38 still fits a float, yet as a dwell it answers 39. A dwell of 1e8 is accepted.
    std::string longest = "1" + std::string(38, '0');   // still a float
    EXPECT_EQ(check("G4 P" + longest), 39);
    EXPECT_EQ(check("G4 P100000000"), 0);
}

// A target the step counters cannot hold is no target; a jog to one keeps its own error.
TEST_F(CheckTest, TargetsBeyondTheStepRange)
{
    // 9000000 is refused with 33 on every axis and through G53, probing and arcs. 8500000 in
    // either direction is still accepted.
    struct {
        const char *line;
        int code;
    } cases[] = {
        {"G0 X9000000", 33},   {"G1 Y-9000000 F100", 33}, {"G53 G0 Z9000000", 33},
        {"G38.2 Z-9000000 F100", 33}, {"G2 X9000000 R5000000 F100", 33},
        {"G0 X8500000", 0},    {"G0 X-8500000", 0},
    };
    for (auto &c : cases) EXPECT_EQ(check(c.line), c.code) << c.line;
    EXPECT_EQ(check("G91 X9000000 F100", true), 0);   // the jog itself answers 15
}

// The port's capability fields are cleared after start. With no spindle kind, mist or probe, each
// dependent command answers 20.
TEST_F(CheckTest, BoardCapabilities)
{
    struct {
        const char *line;
        int code;
    } cases[] = {{"G95", 20}, {"M4", 20}, {"M7", 20}, {"G38.2 Z-1 F10", 20}};
    board.port.spindle_kind = 0;
    board.port.mist = 0;
    board.port.probe = 0;
    for (auto &c : cases) EXPECT_EQ(check(c.line), c.code) << c.line;
}

TEST_F(CheckTest, AuxiliaryWords)
{
    // The pin array is static so the pointers stored in the port stay valid for the whole test.
    // The lambdas capture nothing, so they convert to plain function pointers.
    static uint8_t pins[2];
    board.port.aux_out = [](void *, int, int) {};
    board.port.aux_in = [](void *, int) { return 0; };
    board.port.aux_out_count = board.port.aux_in_count = 2;
    board.port.aux_out_pins = board.port.aux_in_pins = pins;
    struct {
        const char *line;
        int code;
    } cases[] = {
        {"M62", 28},         {"M62 P-1", 4},   {"M62 P2", 39},      {"M64 P1", 0},
        {"M66 P0 E0 L1 Q2", 48}, {"M66 P0 L5 Q1", 39}, {"M66 P0 L1", 39}, {"M66 P0", 28},
        {"M66 P0 Q1", 0},    {"M66 P0 E0 Q1", 48}, {"M66 E0 L0", 39}, {"M66 P0 Q-1", 4},
        {"M66 P0 L1 Q2", 0},
    };
    // b still holds the last case, "M66 P0 L1 Q2". Its L and Q become wait_mode and wait_timeout.
    for (auto &c : cases) EXPECT_EQ(check(c.line), c.code) << c.line;
    EXPECT_EQ(b.wait_mode, 1);
    EXPECT_EQ(b.wait_timeout, 2);
}

TEST_F(CheckTest, FeedFollowsTheFeedMode)
{
    // Under G94 the feed is modal, so G1 X10 without F takes 100. Passing through G93 and back to
    // G94 leaves a feed of 0, so the next G1 without F answers 22. Under G20, F10 becomes 10 ×
    // 25.4 = 254.
    ASSERT_EQ(run("G94 G1 X1 F100"), 0);
    ASSERT_EQ(check("G1 X10"), 0);
    EXPECT_EQ(b.feed, 100);
    ASSERT_EQ(run("G93 G1 X2 F2"), 0);
    ASSERT_EQ(run("G94"), 0);
    EXPECT_EQ(k->gc.feed, 0);
    EXPECT_EQ(check("G1 X3"), 22);
    ASSERT_EQ(check("G20 G1 X1 F10"), 0);
    EXPECT_NEAR(b.feed, 254, 1e-9);
}

// The G54 X offset of -10 makes machine X0 read as work X10. The polar words @ and ^ are resolved
// into the block's X and Y values, and the target follows from them.
TEST_F(CheckTest, PolarWords)
{
    ASSERT_EQ(run("G10 L2 P1 X-10"), 0);   // work X10 at machine X0
    double x, y;
    work_xy(&x, &y);
    ASSERT_DOUBLE_EQ(x, 10);
    ASSERT_EQ(check("G91 G0 @5 ^90"), 0);
    EXPECT_NEAR(b.value['X' - 'A'], -10, 1e-5);
    EXPECT_NEAR(b.value['Y' - 'A'], 15, 1e-5);
    EXPECT_NEAR(b.target[0], -10, 1e-5);
    EXPECT_NEAR(b.target[1], 15, 1e-5);

    // With the offset cleared the position is the origin. An angle alone then leaves the target at
    // 0, and an incremental radius with no angle answers 33.
    ASSERT_EQ(run("G10 L2 P1 X0"), 0);
    ASSERT_EQ(check("G0 ^45"), 0);       // at the origin an angle alone moves nowhere
    EXPECT_NEAR(b.target[0], 0, 1e-9);
    EXPECT_NEAR(b.target[1], 0, 1e-9);
    EXPECT_EQ(check("G91 G0 @1"), 33);
}

// The offsets add up: 10 + 5 (G54) + 1 (G92) = 16, and Z1 plus the tool length 2 = 3. In inches X1
// becomes 25.4 + 6.
TEST_F(CheckTest, TargetsThroughUnitsOffsetsAndMachineCoordinates)
{
    k->gc.coord[0][0] = 5;
    k->gc.g92[0] = 1;
    k->gc.tlo[2] = 2;
    ASSERT_EQ(check("G0 X10 Z1"), 0);
    EXPECT_DOUBLE_EQ(b.target[0], 16);
    EXPECT_DOUBLE_EQ(b.target[2], 3);
    ASSERT_EQ(check("G20 G0 X1"), 0);
    EXPECT_NEAR(b.target[0], 25.4 + 6, 1e-5);

    // Under G53, G91 is not applied, so X10 is machine X10. Without G53 the same word adds to the
    // position 3, giving 13.
    k->gc.position[0] = 3;
    ASSERT_EQ(check("G53 G91 G0 X10"), 0);
    EXPECT_DOUBLE_EQ(b.target[0], 10);
    ASSERT_EQ(check("G91 G0 X10"), 0);
    EXPECT_DOUBLE_EQ(b.target[0], 13);
    EXPECT_DOUBLE_EQ(b.target[1], 0);   // unnamed axes stay

    // With set.mode 2, G7 halves X: 10 becomes 5, and the 6 of offsets gives 11.
    k->set.mode = 2;
    ASSERT_EQ(check("G7 G0 X10"), 0);
    EXPECT_DOUBLE_EQ(b.target[0], 5 + 6);
}

// A rotation of 90 turns work X10 Y0 into machine (0, 10). An arc in G18 under that rotation
// answers 20. R-360 is stored without a negative sign bit.
TEST_F(CheckTest, RotatedCoordinateSystem)
{
    ASSERT_EQ(run("G10 L2 P1 R90"), 0);
    EXPECT_EQ(k->gc.rotation[0], 90);
    ASSERT_EQ(check("G0 X10 Y0"), 0);
    EXPECT_NEAR(b.target[0], 0, 1e-9);
    EXPECT_NEAR(b.target[1], 10, 1e-9);
    EXPECT_EQ(check("G18 G2 X1 I1 F10"), 20);
    ASSERT_EQ(run("G10 L2 P1 R-360"), 0);
    EXPECT_FALSE(std::signbit(k->gc.rotation[0]));
}

// G10 L20 sets the offset so that the current position reads as the given words. From (7, 3), X0
// reads as 0 and the unnamed Y keeps 3. This still holds under a 30 degree rotation.
TEST_F(CheckTest, G10AndG92MakeThePositionRead)
{
    k->gc.position[0] = 7;
    k->gc.position[1] = 3;
    ASSERT_EQ(run("G10 L20 P1 X0"), 0);
    double x, y;
    work_xy(&x, &y);
    EXPECT_DOUBLE_EQ(x, 0);
    EXPECT_DOUBLE_EQ(y, 3);

    ASSERT_EQ(run("G10 L2 P1 R30"), 0);
    ASSERT_EQ(run("G10 L20 P1 X1 Y2"), 0);
    work_xy(&x, &y);
    EXPECT_NEAR(x, 1, 1e-9);
    EXPECT_NEAR(y, 2, 1e-9);

    ASSERT_EQ(run("G92 X4 Y5"), 0);
    work_xy(&x, &y);
    EXPECT_NEAR(x, 4, 1e-9);
    EXPECT_NEAR(y, 5, 1e-9);
    ASSERT_EQ(run("G92.1"), 0);
    EXPECT_FALSE(kn_ngc_g92_active(k));

    // Without P, or with P0, G10 L2 writes the active system. Here that is index 0, the system G54
    // left behind.
    ASSERT_EQ(run("G10 L2 X5"), 0);   // the current system
    EXPECT_EQ(k->gc.coord[0][0], 5);
    ASSERT_EQ(run("G10 L2 P0 Y6"), 0);
    EXPECT_EQ(k->gc.coord[0][1], 6);
}

// G10 L1 P3 fills tool 3's Z offset and radius and sets bit 2 in defined. With coord_lock 1, P7
// answers 56 while P8 passes. H0 with T4 takes tool 4 for G43, and D3 reads radius 3 from the
// table.
TEST_F(CheckTest, ToolTableAndLocks)
{
    ASSERT_EQ(run("G10 L1 P3 Z-12.5 R3"), 0);
    EXPECT_EQ(k->tools.offset[3][2], -12.5f);
    EXPECT_EQ(k->tools.radius[3], 3);
    EXPECT_EQ(k->tools.defined, 1u << 2);
    k->set.coord_lock = 1;
    EXPECT_EQ(check("G10 L2 P7 X0"), 56);
    EXPECT_EQ(check("G10 L2 P8 X0"), 0);
    ASSERT_EQ(check("G43 H0 T4"), 0);
    EXPECT_EQ(b.g43_tool, 4);
    EXPECT_EQ(check("G41 D3"), 0);
    EXPECT_EQ(b.comp_radius, 3);
}

// A block that would leave the state as it is drops its group. T5 M6 with tool 5 already in gives
// no tool change, and M9 and G54 drop their groups too. The M50 and M49 cases show how
// override_disable and override_m follow from the current override_disable.
TEST_F(CheckTest, CommandsThatChangeNothingAreDropped)
{
    k->gc.current_tool = 5;
    ASSERT_EQ(check("T5 M6"), 0);
    EXPECT_EQ(b.tool_change, 0);
    ASSERT_EQ(check("M61 Q7"), 0);
    EXPECT_EQ(b.tool, 7);
    EXPECT_EQ(b.groups & NGC_GR_TOOL, 0u);
    ASSERT_EQ(check("M9"), 0);
    EXPECT_EQ(b.groups & NGC_GR_COOLANT, 0u);
    ASSERT_EQ(check("G54"), 0);
    EXPECT_EQ(b.groups & NGC_GR_COORD, 0u);
    ASSERT_EQ(check("M50 P0"), 0);
    EXPECT_EQ(b.override_disable, 1);
    k->gc.override_disable = 1;
    ASSERT_EQ(check("M50"), 0);
    EXPECT_EQ(b.override_disable, 0);
    ASSERT_EQ(check("M49"), 0);
    EXPECT_EQ(b.override_disable, 3);
    ASSERT_EQ(check("M50 P0"), 0);
    EXPECT_EQ(b.override_m, 0);
    // While a tool change is pending, even a plain G0 answers 40.
    k->tool_change_pending = 1;
    EXPECT_EQ(check("G0 X1"), 40);
}

TEST_F(CheckTest, Arcs)
{
    // From (0,0) to (10,0) with R5, the centre lies at offset (5,0). A radius 1e-6 short of half
    // the chord is accepted, while R4.9 answered 34. A negative R picks the longer arc, which
    // gives the same centre (0,5) for G2 as R5 gives for G3.
    ASSERT_EQ(check("G2 X10 Y0 R5 F100"), 0);
    EXPECT_NEAR(b.arc_offset[0], 5, 1e-9);
    EXPECT_NEAR(b.arc_offset[1], 0, 1e-9);
    EXPECT_EQ(check("G2 X10 Y0 R4.999999 F100"), 0);
    ASSERT_EQ(check("G3 X5 Y5 R5 F100"), 0);   // quarter circle, centre to the left
    EXPECT_NEAR(b.arc_offset[0], 0, 1e-9);
    EXPECT_NEAR(b.arc_offset[1], 5, 1e-9);
    ASSERT_EQ(check("G2 X5 Y5 R-5 F100"), 0);  // the longer arc on the same side
    EXPECT_NEAR(b.arc_offset[0], 0, 1e-9);
    EXPECT_NEAR(b.arc_offset[1], 5, 1e-9);
    EXPECT_EQ(check("G2 X10 I5 F100"), 0);
    // With I5 and no end point, P2 makes two full turns. The arc returns to X0.
    ASSERT_EQ(check("G2 I5 F100 P2"), 0);
    EXPECT_EQ(b.turns, 2);
    EXPECT_DOUBLE_EQ(b.target[0], 0);
    EXPECT_EQ(b.clockwise, 1);
}

// G51 X2 Y2 doubles X1 Y1. Mirroring X with -1 turns a G2 into a counterclockwise arc. Unequal
// factors, 2 and 3, make the circle an ellipse, which answers 33.
TEST_F(CheckTest, Scaling)
{
    ASSERT_EQ(run("G51 X2 Y2"), 0);
    ASSERT_EQ(check("G1 X1 Y1 F10"), 0);
    EXPECT_DOUBLE_EQ(b.target[0], 2);
    EXPECT_DOUBLE_EQ(b.target[1], 2);
    ASSERT_EQ(run("G51 X-1 Y1"), 0);
    ASSERT_EQ(check("G2 X-2 I-1 F10"), 0);
    EXPECT_EQ(b.clockwise, 0);
    ASSERT_EQ(run("G51 X2 Y3"), 0);
    EXPECT_EQ(check("G2 X1 I1 F10"), 33);
    ASSERT_EQ(run("G50"), 0);
    EXPECT_EQ(k->gc.scale[0], 1);
}

// With G99, retract_r is set for the G0 block and left clear for the G1 block.
TEST_F(CheckTest, ReturnMode)
{
    ASSERT_EQ(check("G99 G1 X10 F100"), 0);
    EXPECT_EQ(b.retract_r, 0);
    ASSERT_EQ(check("G99 G0 X10"), 0);
    EXPECT_EQ(b.retract_r, 1);
}

// A jog line needs its own F: without one it answers 22.
TEST_F(CheckTest, JogLines)
{
    EXPECT_EQ(check("G91X10", true), 22);
    ASSERT_EQ(check("G91X10F1000", true), 0);
    EXPECT_DOUBLE_EQ(b.target[0], 10);
    EXPECT_EQ(b.feed, 1000);
}

// Program end sets motion to G1 and clears the coordinate system, plane, G91, G93, spindle and
// coolant. It keeps the units and flags KN_RP_COORD for channel 0.
TEST_F(CheckTest, ProgramEndAndReset)
{
    ASSERT_EQ(run("G55 G18 G91 G93 G2 X2 I1 F5"), 0);
    k->gc.spindle = 1;
    k->gc.coolant = 3;
    k->gc.inch = 1;
    kn_ngc_program_end(k);
    const kn_modal *g = &k->gc;
    EXPECT_EQ(g->motion, NGC_G1);
    EXPECT_EQ(g->coord_system, 0);
    EXPECT_EQ(g->plane, 0);
    EXPECT_EQ(g->incremental, 0);
    EXPECT_EQ(g->feed_mode, 0);
    EXPECT_EQ(g->spindle, 0);
    EXPECT_EQ(g->coolant, 0);
    EXPECT_EQ(g->inch, 1);   // units stay
    EXPECT_NE(k->ch[0].report & KN_RP_COORD, 0);

    // kn_ngc_reset always sets G0 and millimetres. It resets the coordinate system only when
    // reset_actions has bit 1 (value 2) set.
    k->gc.coord_system = 1;
    k->set.reset_actions = 0;
    kn_ngc_reset(k, 0);
    EXPECT_EQ(g->coord_system, 1);   // $676 bit 1 clear: the system stays
    EXPECT_EQ(g->motion, NGC_G0);
    EXPECT_EQ(g->inch, 0);
    k->set.reset_actions = 2;
    kn_ngc_reset(k, 0);
    EXPECT_EQ(g->coord_system, 0);
}

}  // namespace
