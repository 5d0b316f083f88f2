// The editor's three-line status text and its summary record.
#include <cstring>
#include <string>
#include <vector>

#include "editor_fixture.h"
#include "foundation/i18n.h"

namespace {

// Each entry is "kind:ms" for one delayed call the editor asks through the h_later hook, newest
// last; StatusNoteExpiresAndTheLineTimeReturns reads the last one.
std::vector<std::string> st_laters;
void st_later(int kind, int ms) { st_laters.push_back(std::to_string(kind) + ":" + std::to_string(ms)); }

std::string st_progress_text;
// Tool progress hook: copies st_progress_text into buf, cut to size by snprintf, and returns the
// full length of the text rather than the length copied.
int st_progress(char *buf, size_t size)
{
    snprintf(buf, size, "%s", st_progress_text.c_str());
    return (int)st_progress_text.size();
}

// Line k (0-based) of the status text.
std::string st_line(int k)
{
    // Skips k newlines; when the text has fewer lines, find gives npos and npos + 1 wraps to 0, so
    // the walk stays on the last line.
    std::string s = sed_status();
    for (; k > 0; k--) s = s.substr(s.find('\n') + 1);
    return s.substr(0, s.find('\n'));
}

// A check answer for the newest request.
void st_report(bool checked, bool too_long, const std::vector<char> &levels = {})
{
    // Timer kind 1 runs before the request number is read, so the answer names the request that is
    // current after that timer.
    sed_timer(1);
    std::vector<lint_finding_t> f(levels.size());
    for (size_t i = 0; i < levels.size(); i++) {
        f[i].line = 1;
        f[i].level = (uint8_t)levels[i];
        snprintf(f[i].rule, sizeof f[i].rule, "G1");
    }
    lint_report_t r{};
    r.request = sed_test_request();
    r.count = (int)f.size();
    r.findings = f.data();
    r.checked = checked;
    r.too_long = too_long;
    sed_lint(&r);
}

// One check outcome: checked and too_long pick the wording in parentheses, levels gives the
// findings, and lang is a language to read the line in; nullptr means English and an exact match
// of the whole line.
struct st_check_case {
    bool checked, too_long;
    std::vector<char> levels;
    const char *lang;
    const char *tail;   // line 1 after the caret and the relation; in another language, a part of it
};

// too_long without checked names the 20,000-line limit of the preview check; neither flag names
// the wait for a homed machine with no program running.
const st_check_case st_check_cases[] = {
    {true, false, {}, nullptr, " · Check: no problems found (static rules and the preview check)"},
    {false, true, {}, nullptr,
     " · Check: no problems found (static rules; as you type the preview check takes up to 20,000 lines - loaded "
     "into the machine, the whole program is checked)"},
    {false, true, {}, "de", " 20.000 "},
    {false, false, {}, nullptr,
     " · Check: no problems found (static rules; the preview check waits until the machine is homed and no program "
     "runs)"},
    {true, false, {'E', 'W', 'W'}, nullptr,
     " · Check: 1 error, 2 warnings, 0 notes (Alt+↓ next, Ctrl+. applies a suggestion)"},
};

// The modal state after the caret's line, in the program's own units.
struct st_modal_case {
    const char *text;
    int caret;   // 0-based line
    const char *line2;
};

// Worked reading: under G20 the feed shows two decimals (F10.00) and under G21 none (F300); T2
// without M6 is "not changed yet"; under G91, Z-1 moves Z and leaves X at 5; with the caret on M2
// the line ends with the program-ended note.
const st_modal_case st_modal_cases[] = {
    {"G20 G17 G90\nG1 X1 Y2 F10\nM2\n", 1,
     "After line 2: G1 · G20 G90 G17 G94 · G54 · F10.00 · M5 S0 · M9 · Tool tip (work) X1.000 Y2.000 Z0.000"},
    {"G21 G91 G18\nG0 X5\nG1 Z-1 F300 S1000 M3 M8 T2\n", 2,
     "After line 3: G1 · G21 G91 G18 G94 · G54 · F300 · M3 S1000 · M8 · T2 (not changed yet) · Tool tip (work) "
     "X5.000 Y0.000 Z-1.000"},
    {"G55 G38.2 Z-5 F50\nM2\nG0 X1\n", 1,
     "After line 2: G38.2 · G21 G90 G17 G94 · G55 · F50 · M5 S0 · M9 · Tool tip (work) X0.000 Y0.000 Z-5.000 · "
     "Program ended (M2/M30)"},
};

} // namespace

TEST_F(Editor, StatusOfAFreshEditor)
{
    EXPECT_EQ(st_line(0), "Line 1, column 1 · The editor is empty: open a program (Ctrl+O), load an example, or write "
                          "here; Ctrl+K loads it into the machine");
    EXPECT_EQ(st_line(1), "(the state after the caret's line: waiting for the first check)");
    sed_info_t info;
    sed_info(&info);
    EXPECT_EQ(info.caret_line, 1);
    EXPECT_FALSE(info.check_done);
}

TEST_F(Editor, StatusOfAnEditedProgramWithABreakpoint)
{
    machine(5, "s.nc", "G0 X1\nG1 X2\nM2\n");
    editor->GotoPos(editor->PositionFromLine(1) + 2);
    editor->AddText(" Y1");
    sed_test_brk_line(1);
    EXPECT_EQ(st_line(0), "Line 2, column 6 · Edited, not in the machine yet (Ctrl+K: load and check), breakpoints "
                          "take effect once loaded · Version 1 · Checking…");
    sed_test_brk_line(1);
    EXPECT_EQ(st_line(0), "Line 2, column 6 · Edited, not in the machine yet (Ctrl+K: load and check) · Version 1 · "
                          "Checking…");
    sed_info_t info;
    sed_info(&info);
    EXPECT_TRUE(info.modified);
    EXPECT_FALSE(info.in_step);
    EXPECT_EQ(info.version, 1);
}

TEST_F(Editor, StatusNamesTheCheckOutcome)
{
    for (const auto &c : st_check_cases) {
        SCOPED_TRACE(c.tail);
        // SetUp runs again for each case, so each outcome starts from a fresh editor and a fresh
        // check state.
        SetUp();
        open("c.nc", "G0 X1\n");
        st_report(c.checked, c.too_long, c.levels);
        if (c.lang) {
            ASSERT_TRUE(i18n_select(c.lang));
        }
        std::string l = st_line(0);
        // English is put back before the comparison, so later cases and tests read English
        // whatever this one finds.
        if (c.lang) i18n_select("en");
        if (c.lang) {
            EXPECT_NE(l.find(c.tail), std::string::npos) << l;
        } else {
            EXPECT_EQ(l, std::string("Line 1, column 1") + c.tail);
        }
        sed_info_t info;
        sed_info(&info);
        EXPECT_TRUE(info.check_done);
        // Each finding is counted in exactly one of errors, warnings and notes.
        EXPECT_EQ(info.errors + info.warnings + info.notes, (int)c.levels.size());
    }
}

TEST_F(Editor, StatusShowsTheStateAfterTheCaretsLine)
{
    for (const auto &c : st_modal_cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        open("m.nc", c.text);
        st_report(true, false);
        editor->GotoLine(c.caret);
        EXPECT_EQ(st_line(1), c.line2);
    }
}

TEST_F(Editor, StatusWhilePausedAtABreakpoint)
{
    machine(5, "p.nc", "G0 X0\nG1 X1\nG1 X2\nG1 X3\nG1 X4\nG1 X5\nG1 X6\nG1 X7\n");
    // job.prog 5 matches the program id given to machine(), so the pause belongs to the open
    // program.
    snap->job.prog = 5;
    snap->paused = 1;
    snap->break_count = 1;
    snap->break_line = 7;
    snap->break_t = 12.34567;
    snprintf(snap->break_text, sizeof snap->break_text, "breakpoint");
    snap->wpos[0] = 6, snap->wpos[1] = 0.5, snap->wpos[2] = -1;
    snap->feed = 500;
    snap->ctl.s = 12000;
    snap->spindle.present = 1;
    snap->spindle.rpm = 11990;
    snap->spindle.load = 42.4;
    sed_state(snap.get());
    // Worked numbers: break_t 12.34567 shows as 12.346 s and load 42.4 as 42 %; the spindle shows
    // the measured 11990 rpm, not the commanded ctl.s of 12000.
    EXPECT_EQ(st_line(1), "Paused at line 7 (t = 12.346 s): breakpoint · Tool tip (work) X6.000 Y0.500 Z-1.000 · Feed "
                          "500 mm/min · Spindle 11990 rpm · Load 42 % · F5 continues");
    // Edited, the editor no longer shows where the machine paused.
    editor->AppendText("M2\n");
    EXPECT_EQ(st_line(1), "(the state after the caret's line: waiting for the first check)");
}

TEST_F(Editor, StatusNoteExpiresAndTheLineTimeReturns)
{
    // The hook goes into the table before sed_init is called with it, so the editor's delayed
    // calls reach st_later.
    hooks.h_later = st_later;
    ASSERT_EQ(sed_init(&hooks), 1);
    machine(5, "t.nc", "G1 X1 F100\nG1 X2\n");
    bridge_pline_t lines[3]{};
    lines[1].t = 0.5f;
    lines[1].kind = 2;
    lines[1].f_prog = 100;
    lines[1].f_max = 80;
    lines[2].t = 1.5f;
    profile(5, lines, 2, true, 2.0);
    const std::string line_time = "Last run: line 1 0.500 s (25.0 %) · F 100 mm/min → actual 80 mm/min";
    EXPECT_EQ(st_line(2), line_time);
    editor->GotoLine(1);
    EXPECT_EQ(st_line(2), "Last run: line 2 1.500 s (75.0 %)");
    editor->GotoLine(0);
    sed_goto(9);
    EXPECT_EQ(st_line(2), "There is no line 9 (1 to 3)");
    EXPECT_EQ(st_laters.back(), "2:12500");
    test_now += 12.5;
    int before = statuses;
    sed_timer(2);
    EXPECT_EQ(st_line(2), line_time);
    EXPECT_EQ(statuses, before + 1);
    sed_timer(2);
    EXPECT_EQ(statuses, before + 1);   // nothing changed: the page is not told
}

TEST_F(Editor, StatusShowsTheRunningToolsProgress)
{
    static const struct {
        const char *progress, *shown;
    } cases[] = {
        {"running the optimized program: line 40 of 900, 12.4 s simulated",
         "running the optimized program: line 40 of 900, 12 s simulated"},
        {"planning", "planning"},
        {"planning: lowering retracts", "planning: lowering retracts"},
        {"line 3 of 9, 1.6 s simulated", "line 3 of 9, 2 s simulated"},
        {"warming up: 12.4 s", "warming up: 12.4 s"},
        {"", "starting…"},
    };
    hooks.h_tool_progress = st_progress;
    ASSERT_EQ(sed_init(&hooks), 1);
    sed_tool_note(2);
    for (const auto &c : cases) {
        st_progress_text = c.progress;
        EXPECT_EQ(st_line(2), std::string("Generating: ") + c.shown);
    }
    sed_tool_note(0);
    EXPECT_EQ(st_line(2).rfind("After a run (F5)", 0), 0u);
}
