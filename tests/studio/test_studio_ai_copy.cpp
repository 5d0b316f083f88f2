// Copy and paste for an outside AI: the composed text against golden texts, the program taken out
// of answers of our own, and the pasted program from the check through the load to the bridge.
#include <cstring>

#include "ai/ai_edit.h"
#include "foundation/bridge.h"
#include "sai_ui_fixture.h"
#include "studio/studio_ai_copy.h"

extern int32_t twin_engine;

namespace {

const char *const SAI_ASK =
    "Below is a G-code program for the KR-5 desktop CNC mill (a Grbl-compatible controller) and what its digital twin (a "
    "simulation of the machine) found in it. Please find the problems and fix them: change only the lines that need it, give the "
    "whole corrected program in one ```gcode code block without the line numbers, and say which lines you changed and why.\n\n";
const char *const SAI_KERNEL =
    "Machine: travel X200 Y150 Z80 mm; spindle 800 W up to 24,000 rpm, water-cooled (coolant M8 on while it turns); ER11 collets "
    "1-7 mm; rapids X/Y 3000, Z 1500 mm/min. Controller: Grbl-compatible protocol and G-code, plus LinuxCNC-style expressions and "
    "parameters, O-word flow control (sub/call, if, while, repeat - from files and streamed by the sender), M98/M99, G65 (the "
    "built-in P1-P3 and file macros), G66/G66.1/G67 modal macros, and (PRINT,...)/(DEBUG,...); G21 mm; M6 tool changes by hand "
    "with a tool setter.\n";
const char *const SAI_GRBL =
    "Machine: travel X200 Y150 Z80 mm; spindle 800 W up to 24,000 rpm, water-cooled (coolant M8 on while it turns); ER11 collets "
    "1-7 mm; rapids X/Y 3000, Z 1500 mm/min. Controller: a Grbl firmware - no macros, expressions or flow control; G21 mm; M6 tool "
    "changes by hand with a tool setter.\n";

std::string context(const char *name, const char *text, const bridge_state_t *s)
{
    char *t = sai_context(name, text, s);
    std::string out = t ? t : "<null>";
    free(t);
    return out;
}

std::string extract(const std::string &answer)
{
    char *t = sai_extract_program(answer.c_str());
    std::string out = t ? t : "<null>";
    free(t);
    return out;
}

snap_builder set_up_snapshot(void)
{
    snap_builder b;
    snprintf(b.s.job.tools, sizeof b.s.job.tools, "{\"1\":\"flat 3 mm\"}");
    snprintf(b.s.setup.place, sizeof b.s.setup.place, "blank 60 x 40 x 10 mm in the vice");
    b.set("homed", 7).set("ctl.wcs_off", {-120.5, -80.25, -42}).set("job.lines", 3);
    return b;
}

}  // namespace

struct SaiCopy : SaiUi {
    int32_t engine = 0;
    void SetUp() override
    {
        SaiUi::SetUp();
        engine = twin_engine;
    }
    void TearDown() override
    {
        twin_engine = engine;
        SaiUi::TearDown();
    }
};

// ---- composing ----------------------------------------------------------------------------------------------------

TEST_F(SaiCopy, ContextMatchesGoldenTexts)
{
    const char *program = "G0 X1\n\nG1 Y2 F100\n";
    const std::string listing = "   1 | G0 X1\n   2 | \n   3 | G1 Y2 F100\n```\n";
    twin_engine = 1;
    snap_builder s = set_up_snapshot();
    snprintf(s.s.job.check, sizeof s.s.job.check, "line 3: the feed is low\nline 1: a rapid into the vice");
    EXPECT_EQ(context("t.nc", program, s.get()),
              std::string(SAI_ASK) + SAI_KERNEL +
                  "Tool in the spindle: none; tool table: {\"1\":\"flat 3 mm\"}\n"
                  "Workpiece and fixture: blank 60 x 40 x 10 mm in the vice\n"
                  "Work zero (G54, machine coordinates): X -120.500 Y -80.250 Z -42.000; the machine is homed\n"
                  "What the twin's check found:\nline 3: the feed is low\nline 1: a rapid into the vice\n"
                  "\nProgram t.nc, with line numbers:\n```\n" + listing);
    s.s.job.check[0] = 0;
    s.set("homed", 3).set("job.plan_s", 61.6);
    snprintf(s.s.tool_spec, sizeof s.s.tool_spec, "flat 3 mm");
    s.s.job.tools[0] = 0;
    EXPECT_EQ(context("t.nc", program, s.get()),
              std::string(SAI_ASK) + SAI_KERNEL +
                  "Tool in the spindle: flat 3 mm; tool table: none\n"
                  "Workpiece and fixture: blank 60 x 40 x 10 mm in the vice\n"
                  "Work zero (G54, machine coordinates): X -120.500 Y -80.250 Z -42.000; the machine is not homed\n"
                  "The twin's check found nothing against this setup.\nEstimated run time: 62 s\n"
                  "\nProgram t.nc, with line numbers:\n```\n" + listing);
    twin_engine = 0;
    EXPECT_EQ(context(nullptr, "G0 X1\rG1 X2\r\nM30", nullptr),
              std::string(SAI_ASK) + SAI_GRBL + "\nProgram program.nc, with line numbers:\n```\n   1 | G0 X1\n   2 | G1 X2\n   3 | M30\n```\n");
    EXPECT_EQ(context("", nullptr, nullptr), std::string(SAI_ASK) + SAI_GRBL + "\nProgram program.nc, with line numbers:\n```\n```\n");
}

TEST_F(SaiCopy, NoLinesNoFindingsSaysNothingOfTheCheck)
{
    snap_builder s = set_up_snapshot();
    s.set("job.lines", 0);
    std::string t = context("t.nc", "", s.get());
    EXPECT_EQ(t.find("check found"), std::string::npos);
    EXPECT_EQ(t.find("Estimated"), std::string::npos);
}

TEST_F(SaiCopy, CopyPutsTheTextOnTheClipboardAndLogsTheLines)
{
    sai_program("t.nc", "G0 X1\nG1 X2");
    snap_builder s = set_up_snapshot();
    sai_update(s.get());
    EXPECT_EQ(sai_copy(), 1);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0], context("t.nc", "G0 X1\nG1 X2", s.get())) << "with the latest snapshot";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "» Copied for an AI: the program (2 lines), the setup and what the twin found. Paste it into any AI chat; "
                      "bring the answer's program back with AI ▾ → Paste from AI");
    clip_ok = false;
    EXPECT_EQ(sai_copy(), 0);
    hooks(false);
    EXPECT_EQ(sai_copy(), 0);
    EXPECT_EQ(log.size(), 1u) << "a refused copy logs nothing";
}

// ---- extracting ---------------------------------------------------------------------------------------------------

TEST_F(SaiCopy, ExtractionFromAnswers)
{
    const std::string eight = "G21\nG90\nG0 X0\nM3 S1000\nG1 Z-1 F100\nX10\nY10\nM30\n";
    struct {
        std::string answer, want;
    } cases[] = {
        {"Here it is:\n```gcode\n   1 | G0 X1\n   2 | G1 Y2 F200\n```\nChanged the feed.", "G0 X1\nG1 Y2 F200\n"},
        {"G21 G90\nG0 X5\nM30\n", "G21 G90\nG0 X5\nM30\n"},
        {"I cannot help with that.", "<null>"},
        {"", "<null>"},
        {"First:\n```\nG0 X1\n```\nBetter:\n```nc\nG0 X2\nM30\n```\nDone.", "G0 X2\nM30\n"},
        {"```\nG0 X1\n```\nand then ```gcode\nG0 X9\nno end", "G0 X1\n"},
        {"```\nG0 X1\n```\nthe fence ```", "G0 X1\n"},
        {"```\n```", "<null>"},
        {"  1 | G0 X1\nG1 X2\n  3 | M30\n", "  1 | G0 X1\nG1 X2\n  3 | M30\n"},
        {"\t12 |G0 X1\n13|  M30\n", "G0 X1\n M30\n"},
        {"12\n13\n", "<null>"},
        {eight + "Then it stops.\nThat is all.\n", eight + "Then it stops.\nThat is all.\n"},
        {eight.substr(4) + "Then it stops.\nThat is all.\n", "<null>"},
        {"G0 X1\r\nG1 X2\r\n\r\nM30\r\n\r\n\r\n", "G0 X1\nG1 X2\n\nM30\n"},
        {"G0 X1\rM30", "G0 X1\nM30\n"},
        {"(a comment)\n%\n; note\n$H\ng0 x1\nn10 m30\n", "(a comment)\n%\n; note\n$H\ng0 x1\nn10 m30\n"},
        {"G\nGo there\nM30\n", "<null>"},
    };
    for (auto &c : cases) EXPECT_EQ(extract(c.answer), c.want) << c.answer;
    char *none = sai_extract_program(nullptr);
    EXPECT_EQ(none, nullptr);
}

// ---- pasting ------------------------------------------------------------------------------------------------------

TEST_F(SaiCopy, PasteCheckThenLoadSendsOneJobLoad)
{
    sai_program("x.y.nc", "G0 X0\nM30\n");
    char msg[6000];
    EXPECT_EQ(sai_paste_check("Sure:\n```gcode\nG0 X0\nG0 X5\nM30\n```", msg, sizeof msg), 2);
    char en[600], words[600];
    ai_diff_summary("G0 X0\nM30\n", "G0 X0\nG0 X5\nM30\n", en, sizeof en, words, sizeof words);
    EXPECT_EQ(std::string(msg), "The program in the clipboard: " + std::string(words) +
                                    ".\n\nLoad it into the twin as x.y-ai.nc and check it? The file on disk is not changed.");
    bridge_recorded();
    EXPECT_EQ(sai_paste_load(), 1);
    std::vector<recorded_cmd> sent = bridge_recorded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd.kind, BRIDGE_JOB_LOAD);
    EXPECT_STREQ(sent[0].cmd.name, "x.y-ai.nc");
    EXPECT_EQ(sent[0].text, "G0 X0\nG0 X5\nM30\n");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "» The AI's program is loaded: look at the preview and the check before you run it");
    EXPECT_EQ(sai_paste_load(), 0);
    EXPECT_TRUE(bridge_recorded().empty());
    EXPECT_STREQ(sai_paste_title(), "Paste from AI");
}

TEST_F(SaiCopy, LoadNamesFromTheProgramName)
{
    std::string long_name = std::string(69, 'a') + "é.nc";   // byte 70 falls inside the é
    struct {
        std::string name, load;
    } cases[] = {
        {"", "program-ai.nc"},
        {"part", "part-ai.nc"},
        {"a.b.c.nc", "a.b.c-ai.nc"},
        {long_name, std::string(69, 'a') + "-ai.nc"},
    };
    char msg[6000];
    for (auto &c : cases) {
        sai_program(c.name.c_str(), "G0 X0\n");
        ASSERT_EQ(sai_paste_check("G0 X1\n", msg, sizeof msg), 2);
        EXPECT_NE(std::string(msg).find(" as " + c.load + " and check it?"), std::string::npos) << msg;
    }
}

TEST_F(SaiCopy, PasteRefusals)
{
    char msg[6000];
    const char *none = "No G-code in the clipboard. Copy the AI's whole answer (or its code block) first.";
    sai_program("t.nc", "G0 X0\n");
    ASSERT_EQ(sai_paste_check("G0 X1\n", msg, sizeof msg), 2);
    EXPECT_EQ(sai_paste_check(nullptr, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, none);
    EXPECT_EQ(sai_paste_load(), 0) << "a new check drops the earlier program";
    EXPECT_EQ(sai_paste_check("Nothing to see here.", msg, sizeof msg), 0);
    EXPECT_STREQ(msg, none);
    sai_update(snap_builder().set("job.running", 1).get());
    EXPECT_EQ(sai_paste_check("G0 X1\n", msg, sizeof msg), 1);
    EXPECT_STREQ(msg, "A program is running: paste once it has stopped.");
    EXPECT_EQ(sai_paste_load(), 0);
    sai_update(snap_builder().get());
    ASSERT_EQ(sai_paste_check("G0 X1\n", msg, sizeof msg), 2);
    sai_end();
    EXPECT_EQ(sai_paste_load(), 0) << "ending the switch frees the pending program";
}
