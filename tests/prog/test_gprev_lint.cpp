// Program lint: the line rules over small programs and the real-time bytes of raw texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/i18n.h"
#include "gprev_fixture.h"
#include "prog/gprev_lint.h"

namespace {

struct Lint {
    std::vector<gprev_finding> f = std::vector<gprev_finding>(64);
    int32_t n = 0;
    void run(std::vector<const char *> lines, const gprev_ctx &c, int32_t cap = 64)
    {
        n = gprev_lint(lines.data(), nullptr, (int32_t)lines.size(), &c, f.data(), cap);
    }
    void bytes(const char *text) { n = gprev_lint_bytes(text, f.data(), 64); }
    std::string codes() const
    {
        std::string s;
        for (int32_t i = 0; i < n; i++) s += std::string(s.empty() ? "" : " ") + f[i].code + "@" + std::to_string(f[i].line);
        return s;
    }
};

TEST(Lint, NoEndInG91WithTheSpindleOnIsReportedAtTheLastLineWithItsFix)
{
    Lint l;
    l.run({"G21 G90 G17 G54", "S1000 M3", "G91", "G0 X1"}, plain_ctx());
    ASSERT_EQ(l.codes(), "S02@4");
    const gprev_finding &f = l.f[0];
    EXPECT_EQ(f.level, 'W');
    EXPECT_STREQ(f.en, "No M2/M30 at the end: G91 stays on, the spindle keeps turning");
    // Under plain_ctx the shown text is the same string as the English one.
    EXPECT_STREQ(f.text, f.en);
    EXPECT_STREQ(f.fix, "M5 M9\nG90\nM30");
    EXPECT_EQ(f.mark, 'a');

    l.run({"G21 G90", "M8", "G0 X1"}, plain_ctx());
    ASSERT_EQ(l.codes(), "S02@3");
    EXPECT_STREQ(l.f[0].en, "No M2/M30 at the end, the coolant keeps running");
    l.run({}, plain_ctx());
    ASSERT_EQ(l.codes(), "S02@0");
    EXPECT_STREQ(l.f[0].en, "No M2/M30 at the end");
    l.run({"G21 G90", "G0 X1", "M30"}, plain_ctx());
    EXPECT_EQ(l.codes(), "");
}

TEST(Lint, DenseShortLinesAtAHighFeed)
{
    gprev_ctx c = plain_ctx();
    c.planner_queue = 16;
    c.accel[0] = c.accel[1] = 100;
    c.rapid[0] = c.rapid[1] = c.rapid[2] = 10000;
    // 25 short lines raise S08, while 19 of the same lines stay silent.
    for (int count : {25, 19}) {
        std::vector<std::string> text = {"G21 G90 G1 F5000"};
        // Targets step by 0.2, so every move is 0.2 mm long and the reported mean is 0.200 mm.
        for (int i = 1; i <= count; i++) text.push_back("X" + std::to_string(0.2 * i));
        text.push_back("M30");
        std::vector<const char *> lines;
        for (auto &t : text) lines.push_back(t.c_str());
        Lint l;
        l.run(lines, c);
        if (count == 19) {
            EXPECT_EQ(l.codes(), "");
            continue;
        }
        ASSERT_EQ(l.codes(), "S08@2");
        EXPECT_STREQ(l.f[0].en, "25 short lines from line 2 (mean 0.200 mm): with 16 blocks queued the planner "
                                "reaches about 1518 of F5000 mm/min");
    }
}

TEST(Lint, FeedsBeforeAnyFSpindleWordsAndFanucVariables)
{
    Lint l;
    l.run({"G21 G90", "G1 X1", "G1 X2", "G93", "G1 X3", "G1 X4 F2", "M30"}, plain_ctx());
    EXPECT_EQ(l.codes(), "S04@2 S04@5");
    EXPECT_STREQ(l.f[0].en, "G1 before any F: the controller refuses it (error:22)");

    l.run({"G21 G90", "S1000", "M3", "M5", "M30"}, plain_ctx());
    EXPECT_EQ(l.codes(), "");
    // M3 and M4 issued before any S are each flagged. The M3 after S100 is not.
    l.run({"G21 G90", "M3", "M4", "S100", "M3", "M30"}, plain_ctx());
    EXPECT_EQ(l.codes(), "S05@2 S05@3");
    EXPECT_STREQ(l.f[1].en, "M4 without S: the spindle would turn at 0 rpm - cutting with it standing");

    gprev_ctx c = plain_ctx();
    c.spindle_min = 1000, c.spindle_max = 24000;
    // The lowercase, spaced "s 30000" is still read as S30000. Since it is above spindle_max, the
    // fix clamps it to 24000.
    l.run({"G21 G90", "s 30000 M3", "M30"}, c);
    ASSERT_EQ(l.codes(), "S05@2");
    EXPECT_STREQ(l.f[0].fix, "S24000 M3");
    EXPECT_EQ(l.f[0].mark, 'r');

    l.run({"G21 G90", "G43 H#4120", "#4120=2", "G43 H#4120", "M30"}, plain_ctx());
    ASSERT_EQ(l.codes(), "S15@2");
    EXPECT_NE(std::string(l.f[0].en).find("modal information"), std::string::npos) << l.f[0].en;
}

TEST(Lint, StartBlockArcsPlungesAndRapids)
{
    Lint l;
    gprev_ctx c = plain_ctx();
    c.feed = 100;
    // A move with no start block before it is S01 on that line. The fix also adds G94, which the
    // message does not list.
    l.run({"G0 X1", "M30"}, c);
    ASSERT_EQ(l.codes(), "S01@1");
    EXPECT_STREQ(l.f[0].en, "No safe start block before the first move: missing units (G21/G20), distance mode "
                            "(G90/G91), plane (G17), work offset (G54)");
    EXPECT_STREQ(l.f[0].fix, "G21 G90 G17 G94 G54");
    EXPECT_EQ(l.f[0].mark, 'b');

    l.run({"G21 G90 G17 F100", "G2 X0 Y0 R5", "G2 X10 R4", "G0 X0", "G2 X10 I5.1", "G0 X0", "G2 X10 I5", "M30"}, c);
    ASSERT_EQ(l.codes(), "S11@2 S11@3 S11@5");
    EXPECT_STREQ(l.f[1].en, "R4.0000 is shorter than half the chord (5.0000 mm)");
    EXPECT_STREQ(l.f[2].en, "The radius to the end (4.9000 mm) differs from the radius to the start (5.1000 mm) by 0.2000 mm");

    l.run({"G21 G90 F100", "G1 Z-4", "G0 Z5", "G0 Z-6", "M30"}, c);
    ASSERT_EQ(l.codes(), "S09@2 S10@4");
    EXPECT_STREQ(l.f[1].en, "A rapid (G0) down to Z-6.000 over the blank, below Z0 and deeper than the program has "
                            "cut so far (Z-4.000)");
}

TEST(Lint, ToolChangesOffsetsAndTheContext)
{
    gprev_ctx c = plain_ctx();
    c.home[2] = -1;
    c.tc_mode = 3;
    c.wcs[8][0] = 150, c.wcs[8][1] = 10, c.wcs[8][2] = -60;   // the tool setter
    c.mpos[0] = 20, c.mpos[1] = 20, c.mpos[2] = -5;
    c.wcs_rot[1] = 30;
    Lint l;
    l.run({"G21 G90 G54", "T2 M6", "G0 Z-70", "G0 Z0", "G10 L2 P1 R15", "M30"}, c);
    // Findings are in line order. On the same line S20 comes before S10.
    ASSERT_EQ(l.codes(), "S21@0 S03@2 S20@3 S10@3 S21@5");
    EXPECT_STREQ(l.f[0].en, "G55 is turned 30.000 degrees about Z (G10 L2 R): the twin's program check, its collision "
                            "preview and the shadow guard do not turn it yet - the path shown is not where the machine "
                            "goes");
    // The S03 fix retracts in machine coordinates to home[2], −1.
    EXPECT_STREQ(l.f[1].fix, "G53 G0 Z-1.000");
    EXPECT_EQ(l.f[2].level, 'W');
    EXPECT_NE(std::string(l.f[2].en).find("Z goes down to Z-70.000 after the tool change"), std::string::npos);
    // G10 L2 P1 is reported as turning G54.
    EXPECT_NE(std::string(l.f[4].en).find("G10 with R turns G54 15 degrees"), std::string::npos);

    // A P past any offset's number names none of them, however large.
    l.run({"G21 G90 G54", "G10 L2 P177777777777777777000000 R30", "M30"}, c);
    ASSERT_EQ(l.codes(), "S21@0 S21@2");
    // The message for the oversized P still reads G54.
    EXPECT_NE(std::string(l.f[1].en).find("G10 with R turns G54 30 degrees"), std::string::npos) << l.f[1].en;
}

TEST(Lint, AFullArrayStopsQuietly)
{
    Lint l;
    // With room for 2, the third line's finding is dropped and the call returns 2, not an error.
    // With room for 0 it returns 0.
    l.run({"G0 X1", "G1 X2", "G33 Z-1 K1"}, plain_ctx(), 2);
    EXPECT_EQ(l.codes(), "S01@1 S04@2");
    l.run({"G0 X1"}, plain_ctx(), 0);
    EXPECT_EQ(l.n, 0);
}

TEST(LintBytes, RealTimeCommandsInCommentsAndInTheLine)
{
    Lint l;
    l.bytes("G21\nG0 X1\n(why?)\nG1 X2\n(\xc3\xbc ok)\nX3\nX4\nX5\n; again?\n");
    ASSERT_EQ(l.codes(), "S17@3");
    EXPECT_EQ(l.f[0].level, 'I');
    EXPECT_STREQ(l.f[0].en, "Real-time commands in the comments of 2 lines: '?' (status report) - Studio leaves "
                            "comments out, other senders may not: plain ASCII is safe");
    // The bytes are listed as 0x18, '!', 0x80, an order other than the one they have in the line.
    l.bytes("G21\nG0 X1 ! \x18\x80\n");
    ASSERT_EQ(l.codes(), "S17@2");
    EXPECT_EQ(l.f[0].level, 'E');
    EXPECT_STREQ(l.f[0].en, "Real-time commands within the line itself: 0x18 (reset), '!' (feed hold), 0x80 (status "
                            "report) - Studio leaves them out, other senders send them and the controller acts on them "
                            "at once");
    // A lone '!' in the line is a warning, while the line holding 0x18 and 0x80 as well is an
    // error.
    l.bytes("M3 !\n");
    ASSERT_EQ(l.codes(), "S17@1");
    EXPECT_EQ(l.f[0].level, 'W');
    // The 0x80 inside the en dash's UTF-8 sequence is not taken for the status-report byte.
    l.bytes("(Grad \xc3\xbc \xe2\x80\x93 ok)\n");
    EXPECT_EQ(l.codes(), "");
}

TEST(LintText, TheLineRulesComeFirstThenTheBytesWithinTheRoom)
{
    const char *program = "G21 G90 G17 G54\n(Stop!)\nG0 X1\n";
    std::vector<gprev_finding> f(400);
    gprev_ctx c = plain_ctx();
    int32_t n = gprev_lint_text(program, &c, f.data(), 400);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(f[0].code, "S02");
    EXPECT_STREQ(f[1].code, "S17");
    EXPECT_EQ(f[1].line, 2);
    // With room for one finding, only the line-rule finding fits, and the byte finding is left
    // out.
    EXPECT_EQ(gprev_lint_text(program, &c, f.data(), 1), 1);
    int32_t count = 0;
    const gprev_rule *rules = gprev_lint_rules(&count);
    // The rule table lists 18 rules, and its last entry is S22.
    ASSERT_EQ(count, 18);
    EXPECT_STREQ(rules[17].code, "S22");
}

} // namespace
