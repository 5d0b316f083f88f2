// Macro calls: the built-in macros through #<_value>, macro files with the block's words as
// parameters, the modal macros G66 and G66.1 with G67, and the refused blocks.
#include <gtest/gtest.h>

#include <string>

#include "kn_macro.h"
#include "kn_settings.h"
#include "test_fs_program.h"

namespace {

// Fixture that gives each test a file system holding the macro file P1000. settle_ms is assigned
// before the base SetUp is called, so that call already runs with 5000.
struct MacroTest : FsProgramTest {
    void SetUp() override
    {
        settle_ms = 5000;
        FsProgramTest::SetUp();
        // P1000 adds one to #101 and copies #24 into #102 and #103 from #26. The tests show X
        // landing in #24 and Z in #26: with #101=0, "G65 P1000 X1" leaves #101=1 and #102=1.
        fs.add("/P1000.macro", "#101=[#101+1]\n#102=#24\n#103=#26\n");
    }
};

// The built-in macros are chosen by P. P2 Q3 R2 reads tools.offset[3][2] into _value and sets
// _value_returned. The P3 calls leave 2.5 in #1 and then in #7. Refused forms answer with their
// own error codes.
TEST_F(MacroTest, BuiltInMacrosAnswerThroughValue)
{
    k->tools.offset[3][2] = 1.5f;
    EXPECT_EQ(stream("G65 P2 Q3 R2"), "ok\r\n");
    EXPECT_EQ(param(0, "_value"), 1.5);
    EXPECT_EQ(param(0, "_value_returned"), 1);
    EXPECT_EQ(stream("G65 P3 I1 Q2.5"), "ok\r\n");
    EXPECT_EQ(param(1), 2.5);
    EXPECT_EQ(param(0, "_value_returned"), 0);   // a write gives no result
    EXPECT_EQ(stream("G65 P3 I1 S7"), "ok\r\n");
    EXPECT_EQ(param(7), 2.5);
    EXPECT_EQ(stream("G65 P4"), "ok\r\n");
    EXPECT_EQ(param(0, "_value"), 0);
    EXPECT_EQ(stream("G65 P5 Q0"), "ok\r\n");
    EXPECT_EQ(stream("G65 P5 Q1"), "error:39\r\n");
    // Tool 33 answers 38 where tool 3 was accepted, and leaving out R answers 28.
    EXPECT_EQ(stream("G65 P2 Q33 R2"), "error:38\r\n");
    EXPECT_EQ(stream("G65 P2 Q3"), "error:28\r\n");
    EXPECT_EQ(stream("G65 P7"), "error:20\r\n");
}

// run_macro is called directly here. It takes a word mask with bit ('P'-'A') set for P and a value
// array indexed by letter, so values[15] holds P=4.
TEST_F(MacroTest, StateMacroNamesTheState)
{
    float values[26] = {};
    values['P' - 'A'] = 4;
    k->state = KN_TOOL;   // lines wait in this state: the macro is run by hand
    EXPECT_EQ(run_macro(k, 1u << ('P' - 'A'), values), 0);
    // The state is put back to KN_IDLE before anything else runs through the fixture.
    k->state = KN_IDLE;
    EXPECT_EQ(param(0, "_value"), 10);
}

// A program may write a setting only where "$n=v" could, and never the safety settings.
TEST_F(MacroTest, SettingMacroKeepsTheSettingsGate)
{
    // A setting write goes through the same gate as "$n=v". The written value, 5000, comes back in
    // _value.
    EXPECT_EQ(stream("G65 P1 Q110 S5000"), "ok\r\n");
    EXPECT_EQ(param(0, "_value"), 5000);
    double v = 0;
    ASSERT_TRUE(kn_setting(k, 110, &v));
    EXPECT_EQ(v, 5000);
    EXPECT_EQ(stream("G65 P1 Q22"), "ok\r\n");   // reading stays free
    // Setting 22 can be read, yet every one of these writes is refused with 39. So is the unknown
    // setting 99999.
    const char *guarded[] = {"G65 P1 Q22 S0", "G65 P1 Q20 S0", "G65 P1 Q37 S0", "G65 P1 Q14 S0", "G65 P1 Q41 S0"};
    for (const char *line : guarded) EXPECT_EQ(stream(line), "error:39\r\n") << line;
    EXPECT_EQ(stream("G65 P1 Q99999"), "error:39\r\n");
    EXPECT_EQ(stream("G65 P1"), "error:28\r\n");
    float values[26] = {};
    values['P' - 'A'] = 1;
    values['Q' - 'A'] = 110;
    values['S' - 'A'] = 4000;
    k->state = KN_RUN;
    // The mask carries P, Q and S, as in "G65 P1 Q110 S4000". In KN_RUN the call returns 8, and
    // setting 110 keeps its 5000.
    EXPECT_EQ(run_macro(k, (1u << ('P' - 'A')) | (1u << ('Q' - 'A')) | (1u << ('S' - 'A')), values), 8);
    k->state = KN_IDLE;
    ASSERT_TRUE(kn_setting(k, 110, &v));
    EXPECT_EQ(v, 5000);
}

TEST_F(MacroTest, MacroFileGetsTheWords)
{
    // #101 counts the calls, so each test clears it first.
    EXPECT_EQ(stream("#101=0"), "ok\r\n");
    stream("G65 P1000 X1");
    EXPECT_EQ(param(101), 1);
    EXPECT_EQ(param(102), 1);
    // After the file returns, both the call level and the nesting depth are back at zero.
    EXPECT_EQ(k->ow.call_level, 0);
    EXPECT_EQ(k->ow.depth, 0);
    // Each case leaves the counter alone. These are: a P with no file or built-in behind it, G1 in
    // the G65 block, a missing file, no P, a fractional P, M98 to an unknown program, and an L
    // repeat on a built-in.
    const struct { const char *line; const char *answer; } cases[] = {
        {"G65 P50", "error:39\r\n"},    {"G65 P1000 G1", "error:21\r\n"}, {"G65 P1001", "error:39\r\n"},
        {"G65", "error:28\r\n"},        {"G65 P1.5", "error:23\r\n"},     {"M98 P50", "error:39\r\n"},
        {"G65 P1 Q110 L2", "error:39\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(stream(c.line), c.answer) << c.line;
}

// G66 only stores the call, so #101 stays 0 at that line. After that, each G0 or G1 block runs the
// macro with the G66 words, which puts Z-1 into #103. A G2 arc does not call it, and after G67
// nothing does.
TEST_F(MacroTest, ModalMacroFollowsStraightMoves)
{
    EXPECT_EQ(stream("#101=0"), "ok\r\n");
    EXPECT_EQ(stream("G66 P1000 Z-1"), "ok\r\n");
    EXPECT_EQ(param(101), 0);
    stream("G0 X1");
    EXPECT_EQ(param(101), 1);
    EXPECT_EQ(param(103), -1);
    stream("G1 X2 F500");
    EXPECT_EQ(param(101), 2);
    EXPECT_NEAR(k->steps[0] / (double)k->set.steps_per_mm[0], 2, 0.01);   // after the move
    EXPECT_EQ(stream("G2 X3 I0.5"), "ok\r\n");
    EXPECT_EQ(param(101), 2);
    EXPECT_EQ(stream("G67"), "ok\r\n");
    stream("G0 X0");
    EXPECT_EQ(param(101), 2);
    // Four nested G66 calls are accepted. The fifth answers 82.
    for (int i = 0; i < 4; i++) ASSERT_EQ(stream("G66 P1000"), "ok\r\n");
    EXPECT_EQ(stream("G66 P1000"), "error:82\r\n");
    EXPECT_EQ(k->macro_count, 0);   // the error cancelled them all
}

// G66.1 runs the macro at once and again for every later block. A block's words replace the call's
// words of the same letter (X7 gives #102=7), while Z1 stays in #103. A letter outside the call
// answers 36 and clears all modal macros. So does a motion word, which answers 21.
TEST_F(MacroTest, EveryBlockCallsUnderG66_1)
{
    EXPECT_EQ(stream("#101=0"), "ok\r\n");
    stream("G66.1 P1000 X5 Z1");
    EXPECT_EQ(param(101), 1);   // at once
    EXPECT_EQ(param(102), 5);
    stream("X7");
    EXPECT_EQ(param(101), 2);
    EXPECT_EQ(param(102), 7);
    EXPECT_EQ(param(103), 1);
    EXPECT_EQ(stream("Y1"), "error:36\r\n");   // not a word of the call
    EXPECT_EQ(k->macro_count, 0);
    stream("G66.1 P1000 X5");
    EXPECT_EQ(stream("G0 X1"), "error:21\r\n");
    stream("G66.1 P1000 X5");
    EXPECT_EQ(stream("G67"), "ok\r\n");
    // Once G67 has ended the call, G0 X0 runs as a plain move.
    EXPECT_EQ(stream("G0 X0"), "ok\r\n");
    EXPECT_EQ(k->steps[0], 0);
}

}  // namespace
