// Restart state and restart program over small programs; the shadow guard over a placed block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gprev_fixture.h"
#include "prog/gprev_restart.h"
#include "stock/stock_shadow.h"
#include "stock_util.h"

namespace {

// gprev_state_at fills st for the wanted line, and gprev_restart then builds the restart text from
// that same st. Each run overwrites all fields.
struct Restart {
    gprev_state st = {};
    std::string text, notes, en;
    bool found = false, made = false;
    void run(std::vector<const char *> lines, int32_t wanted, const gprev_ctx &c, std::vector<int32_t> nums = {})
    {
        // With no numbers, lines are counted 1-based by position. Otherwise nums gives each
        // entry's file line, and both wanted and st.line use those numbers.
        const int32_t *fl = nums.empty() ? nullptr : nums.data();
        found = gprev_state_at(lines.data(), fl, (int32_t)lines.size(), &c, wanted, &st);
        char n[700], e[700];
        // The returned text is heap memory released with free. nullptr means no restart could be
        // made.
        char *t = gprev_restart(lines.data(), fl, (int32_t)lines.size(), &st, &c, n, -2, sizeof n, e, sizeof e);
        made = t != nullptr;
        text = t ? t : "";
        notes = n, en = e;
        free(t);
    }
    // has() matches whole lines only. The leading "\n" lets the first line match, and the trailing
    // one means "G0 X2" does not match "G0 X20". It also means a last line must end in a newline
    // to be found.
    bool has(const std::string &line) const { return ("\n" + text).find("\n" + line + "\n") != std::string::npos; }
};

TEST(Restart, ALineBeyondTheProgramHasNoRestartAndABlankLineGoesOnToTheNext)
{
    Restart r;
    r.run({"G21 G90", "G0 X1"}, 3, plain_ctx());
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.made);
    EXPECT_EQ(r.st.index, -1);
    r.run({"G21 G90", "G0 X1", "  ", "G0 X2", "M30"}, 3, plain_ctx());
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.st.line, 4);
    EXPECT_EQ(r.st.index, 3);
    EXPECT_TRUE(r.has("G0 X2")) << r.text;
    EXPECT_TRUE(r.has("M30"));
    EXPECT_EQ(r.text.find("(restart before line 4: the program's state there, from the lines before it)\n"
                          "G53 G0 Z-2.000\nG21 G90 G17 G94 G54\nM5\nG53 G0 X1.0000 Y0.0000\nG1 Z0.0000 F100.0\nG0 X2\nM30\n"),
              0u)
        << r.text;
    r.run({"G21 G90", "G0 X1", "G0 X2"}, 5, plain_ctx(), {2, 4, 9});   // file lines: restart at 9
    EXPECT_EQ(r.st.line, 9);
}

TEST(Restart, TheStateBeforeTheLine)
{
    Restart r;
    gprev_ctx c = plain_ctx();
    // At 2 s per 1000 rpm, S12000 needs 24 s. The restart writes a G4 P24.5 dwell after starting
    // the spindle.
    c.runup = 2;   // s per 1000 rpm
    c.tool = 3;
    r.run({"G21 G90 G55", "T3 M6", "S12000 M4 M8 M7", "G43.1 Z1.5", "G1 X5 Y6 Z-1 F300", "X7"}, 6, c);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.st.spindle, 4);
    EXPECT_EQ(r.st.coolant, 0x101);
    EXPECT_EQ(r.st.wcs, 1);
    EXPECT_EQ(r.st.changed_to, 3);
    EXPECT_DOUBLE_EQ(r.st.work[2], -1);
    // The work Z −1 plus the G43.1 offset of 1.5 gives machine Z 0.5 under plain_ctx.
    EXPECT_DOUBLE_EQ(r.st.mpos[2], 0.5);
    // T3 is in the spindle already: no change, only the note.
    EXPECT_EQ(r.text.find("M6"), std::string::npos) << r.text;
    EXPECT_EQ(r.en, "T3 (the program's tool at line 6) is in the spindle already: its length offset must still be the "
                    "one measured for it; ");
    for (const char *line : {"G21 G90 G17 G94 G55", "G43.1 Z1.5000", "M8 M7", "S12000 M4", "G4 P24.5",
                             "G53 G0 X5.0000 Y6.0000", "G1 Z-1.0000 F300.0", "F300.0", "G1 X7"})
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.text;
    c.tool = 1;
    // With T1 in the spindle, the restart must change to T3. The program moved from X0 to X1 after
    // G92 X0, so G92 is re-issued at the work position X1.
    r.run({"G21 G90", "T3 M6", "G92 X0", "G0 X1", "X2"}, 5, c);
    EXPECT_TRUE(r.has("T3 M6")) << r.text;
    EXPECT_TRUE(r.has("G92 X1.0000 Y0.0000 Z0.0000")) << r.text;
    EXPECT_NE(r.en.find("the program used G92"), std::string::npos) << r.en;
    EXPECT_NE(r.en.find("the program changed to T3 before line 5"), std::string::npos) << r.en;
    EXPECT_TRUE(r.has("G0 X2"));
}

TEST(Restart, ABareLineInADrillCycleGetsTheCycleAndAnOwnMotionStays)
{
    Restart r;
    // The bare "X5 Y5" under G81 is written with the cycle's G81, R and Z in front of its own
    // words.
    r.run({"G21 G90 G0 Z5", "G81 R2 Z-3 F100 X1 Y1", "X5 Y5", "G80", "G1 X6 F50"}, 3, plain_ctx());
    EXPECT_TRUE(r.has("G81 R2.0000 Z-3.0000 X5 Y5")) << r.text;
    // G1 X6 F50 already has a motion word and is written as it stands.
    r.run({"G21 G90 G0 Z5", "G81 R2 Z-3 F100 X1 Y1", "X5 Y5", "G80", "G1 X6 F50"}, 5, plain_ctx());
    EXPECT_TRUE(r.has("G1 X6 F50")) << r.text;
    // Only axis words with no G word need a motion word added. G1, G92 and M lines do not, nor
    // does "X(1)", where a comment stands in place of the value.
    EXPECT_TRUE(needs_motion_word("X1 Y2"));
    EXPECT_FALSE(needs_motion_word("G1 X1"));
    EXPECT_FALSE(needs_motion_word("G92 X0"));
    EXPECT_FALSE(needs_motion_word("M3"));
    EXPECT_FALSE(needs_motion_word("X(1)"));
}

TEST(Restart, AnInchProgramsLeadInIsInMillimetresAndG20ComesJustBeforeItsLines)
{
    Restart r;
    r.run({"G20 G90", "G0 X1 Y1", "G1 Z-0.1 F10", "X2", "M30"}, 4, plain_ctx());
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.st.inch);
    EXPECT_NE(r.text.find("G53 G0 Z-2.000\nG21 G90 G17 G94 G54\nM5\nG53 G0 X25.4000 Y25.4000\n"
                          "G1 Z-2.5400 F254.0\nF254.0\nG20\nG1 X2\nM30\n"),
              std::string::npos)
        << r.text;
}

TEST(Restart, AnInverseTimeProgramsLeadInRunsInMillimetresPerMinute)
{
    Restart r;
    r.run({"G21 G90 G93", "G0 X1 Y1", "G1 Z-1 F30", "G1 X2 F50", "M30"}, 4, plain_ctx());
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.st.inverse_time);
    // The plunge is a plain 100 mm/min, not F30 read as mm/min.
    EXPECT_NE(r.text.find("G21 G90 G17 G94 G54\nM5\nG53 G0 X1.0000 Y1.0000\nG1 Z-1.0000 F100.0\nG93\nG1 X2 F50\n"),
              std::string::npos)
        << r.text;
}

// ---- the shadow guard ------------------------------------------------------------------------

// A 100 x 100 x 20 mm block centred on X 100 Y 75, its top at Z -60, a flat 6 mm cutter mounted.
class Guard : public ::testing::Test {
protected:
    // msg is shared by setup and every guard call.
    char msg[400] = "";
    gprev_ctx c = plain_ctx();
    // SetUp replaces the global stock_tool, and TearDown puts this saved value back.
    stock_tool_t was = stock_tool;
    void SetUp() override
    {
        load_archive(R"({"cutting":{"stock_res_mm":0.5}})");
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 100, 100, 20);
        // A 20 mm block whose top is at Z −60 has its base at −80, the last value here.
        stock_pose_t pose = {100, 75, 0, -80};
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.5)) << msg;
        ASSERT_TRUE(stock_parse_tool("flat 6", &stock_tool, msg, sizeof msg)) << msg;
        // The tool starts over the block centre at Z −50, 10 mm above its top.
        c.mpos[0] = 100, c.mpos[1] = 75, c.mpos[2] = -50;
        c.home[0] = 190, c.home[1] = 140, c.home[2] = -1;
    }
    void TearDown() override
    {
        stock_remove();
        stock_tool = was;
    }
};

TEST_F(Guard, ARapidIntoTheWorkpieceIsHeldWithItsPlace)
{
    gprev_guard *g = gprev_guard_new(&c);
    ASSERT_NE(g, nullptr);
    double at[3] = {};
    // A line with only modal words and comments is passed.
    EXPECT_FALSE(gprev_guard_line(g, "G21 G90 (mm) ; set-up", 1, msg, sizeof msg, at)) << msg;
    // Z −59.5 stays 0.5 mm above the top at −60, while Z −62 cuts 2 mm into it. at receives the
    // point of contact.
    EXPECT_FALSE(gprev_guard_line(g, "G0 Z-59.5", 2, msg, sizeof msg, at)) << msg;
    EXPECT_TRUE(gprev_guard_line(g, "G0 Z-62", 3, msg, sizeof msg, at));
    std::string m = msg;
    EXPECT_EQ(m.rfind("Line 3: a rapid move (G0) cuts 2.00 mm into the workpiece (X ", 0), 0u) << m;
    EXPECT_EQ(m.substr(m.size() - 10), "Z -62.000)") << m;
    EXPECT_NEAR(at[2], -62, 1e-6);
    EXPECT_TRUE(gprev_guard_line(g, "G1 Z-63 F100", 4, msg, sizeof msg, at));   // the spindle stands
    EXPECT_NE(std::string(msg).find("with the spindle stopped"), std::string::npos) << msg;
    // Once the spindle runs, the same kind of feed move into the block is passed.
    EXPECT_FALSE(gprev_guard_line(g, "M3 S10000", 5, msg, sizeof msg, at)) << msg;
    EXPECT_FALSE(gprev_guard_line(g, "G1 Z-64", 6, msg, sizeof msg, at)) << msg;
    gprev_guard_free(g);
    // gprev_guard_free accepts nullptr.
    gprev_guard_free(nullptr);
}

TEST_F(Guard, HomingJogsOffsetTurnsAndLinesItCannotRead)
{
    c.mpos[2] = -10;
    gprev_guard *g = gprev_guard_new(&c);
    ASSERT_NE(g, nullptr);
    double at[3] = {};
    // $H puts the tool at home, which is why at[0] later reads 190. $$ is passed.
    EXPECT_FALSE(gprev_guard_line(g, "$H", 1, msg, sizeof msg, at));
    EXPECT_FALSE(gprev_guard_line(g, "$$", 2, msg, sizeof msg, at));
    // From home a rapid down to Z -30 stays clear of the block, which lies far below and aside.
    EXPECT_FALSE(gprev_guard_line(g, "G53 G0 Z-30", 3, msg, sizeof msg, at)) << msg;
    EXPECT_TRUE(gprev_guard_line(g, "G10 L2 P1 R30", 4, msg, sizeof msg, at));
    EXPECT_STREQ(msg, "Line 4: G10 with R turns a work coordinate system about Z - the twin does not turn it yet, so "
                      "the shadow guard cannot check what follows");
    EXPECT_DOUBLE_EQ(at[0], 190);
    // The offset did not turn: the next line is checked as usual and passes.
    EXPECT_FALSE(gprev_guard_line(g, "G53 G0 X100 Y75", 5, msg, sizeof msg, at)) << msg;
    // A jog into the block is held like a program move while the spindle stands.
    EXPECT_TRUE(gprev_guard_line(g, "$J=G53 Z-62 F500", 6, msg, sizeof msg, at));
    EXPECT_NE(std::string(msg).find("with the spindle stopped"), std::string::npos) << msg;
    // An unclosed comment and a bracketed expression are both held, not skipped.
    EXPECT_TRUE(gprev_guard_line(g, "G0 X1 Y(2", 7, msg, sizeof msg, at));
    EXPECT_STREQ(msg, "Line 7: the shadow guard cannot check this line (it does not read as G-code): held");
    EXPECT_TRUE(gprev_guard_line(g, "G0 X[1+2]", 8, msg, sizeof msg, at));
    gprev_guard_free(g);

    c.wcs_rot[0] = 10;
    g = gprev_guard_new(&c);
    // wcs_rot[0] turns G54 in the context, so any move in work coordinates is held. A G53 move
    // still passes.
    EXPECT_TRUE(gprev_guard_line(g, "G0 X5", 1, msg, sizeof msg, at));
    EXPECT_NE(std::string(msg).find("G54 is turned 10.000 degrees"), std::string::npos) << msg;
    EXPECT_FALSE(gprev_guard_line(g, "G53 G0 X8", 2, msg, sizeof msg, at)) << msg;
    gprev_guard_free(g);
}

} // namespace
