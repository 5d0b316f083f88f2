// Line menus and their commands in the editor and the listings, and the find box: find,
// replace and go to line.
#include <string>
#include <vector>

#include "editor_fixture.h"

namespace {

// "id/level" of each item, space separated.
std::string mnu_shape(const sed_item_t *items, int n)
{
    std::string s;
    // Items are joined as "id/level", with a space before every item but the first.
    for (int i = 0; i < n; i++) s += (i ? " " : "") + std::to_string(items[i].id) + "/" + std::to_string(items[i].level);
    return s;
}

// The pause-condition items at level L, their threshold choices at L + 1.
std::string mnu_pause_shape(int L)
{
    // 34 ids; 0 marks a separator. 101 to 107, the separators and 199 stay at level L, and 120 to
    // 157 are choices one level deeper.
    const int ids[] = {101, 102, 103, 104, 105, 106, 107, 0,   120, 121, 122, 123, 124, 0,   130, 131, 132,
                       133, 0,   140, 141, 142, 143, 0,   150, 151, 152, 153, 154, 155, 156, 157, 0,   199};
    std::string s;
    for (int id : ids) {
        // Separators (0) and 199 fall outside 120 to 198, so they keep level L.
        bool choice = (id >= 120 && id < 199);
        s += (s.empty() ? "" : " ") + std::to_string(id) + "/" + std::to_string(L + choice);
    }
    return s;
}

void mnu_power(bridge_state_t *s, bool on, bool running)
{
    // mcu is the power flag the menus read; sed_state hands the changed snapshot to the model.
    s->mcu = on;
    s->job.running = running;
    sed_state(s);
}

std::vector<int> mnu_kinds(void)
{
    std::vector<int> k;
    // Collects the kinds of all commands sent so far, in sending order.
    for (auto &c : sent) k.push_back(c.kind);
    return k;
}

} // namespace

TEST_F(Editor, ThePauseMenuAndTheLineMenu)
{
    open("a.nc", "G0 X1\nG1 X2\nM2\n");
    sed_item_t items[50];
    int n = sed_menu(0, items, 50);
    EXPECT_EQ(mnu_shape(items, n), mnu_pause_shape(0));
    EXPECT_EQ(sed_menu(-1, items, 50), 34);

    n = sed_menu(2, items, 50);
    // For a line: three line items, a separator, the "Pause on" header with the 34 pause items one
    // level down, a separator and clear-all (99). That makes 3+1+1+34+1 = 40 items.
    EXPECT_EQ(mnu_shape(items, n), "1/0 2/0 3/0 0/0 " + mnu_pause_shape(1) + " 0/0 99/0");
    EXPECT_STREQ(items[0].text, "Set a breakpoint on line 2\tCtrl+B");
    EXPECT_STREQ(items[1].text, "Run to line 2 (load it first: Ctrl+K)");
    EXPECT_STREQ(items[2].text, "Start from line 2 (loads the editor's program, makes a start block)");
    // A file opened without a machine has both run commands disabled.
    EXPECT_FALSE(items[1].enabled || items[2].enabled);
    EXPECT_STREQ(items[3].text, "Pause on");
    EXPECT_STREQ(items[n - 1].text, "Clear all breakpoints and conditions");
    EXPECT_STREQ(items[n - 2].text, "");

    // A suggestion on the line adds its item, newlines as spaces.
    sed_timer(1);
    lint_finding_t f{};
    f.line = 2;
    f.level = 'W';
    snprintf(f.rule, sizeof f.rule, "S07");
    snprintf(f.fix, sizeof f.fix, "G1 X2\nG1 X3");
    lint_report_t r{};
    r.request = sed_test_request();
    r.count = 1;
    r.findings = &f;
    sed_lint(&r);
    EXPECT_EQ(sed_menu(2, items, 50), 41);
    EXPECT_EQ(items[3].id, 4);
    EXPECT_STREQ(items[3].text, "Apply the suggestion: G1 X2 G1 X3\tCtrl+.");
    EXPECT_EQ(sed_menu(1, items, 50), 40);

    EXPECT_EQ(sed_menu(2, items, 3), 3);
    EXPECT_EQ(sed_menu(2, nullptr, 50), 0);
    EXPECT_EQ(sed_menu(2, items, 0), 0);
    EXPECT_EQ(sed_menu(5, items, 50), 0);
}

TEST_F(Editor, TheLineMenuFollowsTheMachine)
{
    machine(5, "a.nc", "G0 X1\nG1 X2\nM2\n");
    // Command 1 toggles the breakpoint, so the first item now offers removal.
    sed_line_command(2, 1);
    sed_item_t items[50];
    sed_menu(2, items, 50);
    EXPECT_STREQ(items[0].text, "Remove the breakpoint on line 2\tCtrl+B");
    EXPECT_STREQ(items[1].text, "Run to line 2 (virtual time stops there, the machine's motion is unchanged)");
    EXPECT_STREQ(items[2].text, "Start from line 2 (makes a start block and loads it)");
    EXPECT_FALSE(items[1].enabled);   // no snapshot: no power
    mnu_power(snap.get(), true, false);
    sed_menu(2, items, 50);
    // With power and no running job both commands are enabled. While a job runs, only Run to stays
    // enabled.
    EXPECT_TRUE(items[1].enabled && items[2].enabled);
    mnu_power(snap.get(), true, true);
    sed_menu(2, items, 50);
    EXPECT_TRUE(items[1].enabled);
    EXPECT_FALSE(items[2].enabled);
}

TEST_F(Editor, RunToLineKeepsABreakpointAndStartsOnce)
{
    machine(5, "a.nc", "G0 X1\nG1 X2\nM2\n");
    mnu_power(snap.get(), true, false);
    sed_line_command(2, 1);
    ASSERT_TRUE(sed_brk_on(2));
    // Command 2 on a line that already has a breakpoint keeps it instead of toggling it off, and
    // starts once.
    sed_line_command(2, 2);
    EXPECT_TRUE(sed_brk_on(2));
    EXPECT_TRUE(editor->MarkerGet(1) & (1 << 3));
    EXPECT_EQ(starts, 1);
    // Without one it sets it first.
    sed_line_command(3, 2);
    EXPECT_TRUE(sed_brk_on(3));
    EXPECT_EQ(starts, 2);
}

TEST_F(Editor, StartFromLineLoadsAnEditedTextFirst)
{
    machine(5, "a.nc", "G0 X1\nG1 X2\nM2\n");
    mnu_power(snap.get(), true, false);
    editor->AppendText("G0 Z5\n");
    sent.clear();
    // The edited text differs from the machine's, so it is loaded first and then restarted with
    // value 2, the line.
    sed_line_command(2, 3);
    EXPECT_EQ(mnu_kinds(), (std::vector<int>{BRIDGE_JOB_LOAD, BRIDGE_RESTART}));
    EXPECT_EQ(sent[0].text, "G0 X1\nG1 X2\nM2\nG0 Z5\n");
    EXPECT_EQ(sent[1].value, 2);
    EXPECT_EQ(note(), "Start from line 2: a start block, then the lines after it, loaded into the machine (not "
                      "started); run it on the twin with the machined workpiece first");

    // The machine's own text goes without a load.
    editor->Undo();
    // After Undo and SetSavePoint the text matches the machine's again, and only the restart is
    // sent.
    editor->SetSavePoint();
    sent.clear();
    sed_line_command(3, 3);
    EXPECT_EQ(mnu_kinds(), (std::vector<int>{BRIDGE_RESTART}));
}

TEST_F(Editor, StartFromLineRefusals)
{
    open("a.nc", "G0 X1\n");
    // Before any snapshot, and then with power off, the note is the same.
    sed_line_command(1, 3);
    EXPECT_EQ(note(), "The controller has no power");
    mnu_power(snap.get(), false, false);
    sed_line_command(1, 3);
    EXPECT_EQ(note(), "The controller has no power");
    mnu_power(snap.get(), true, true);
    sed_line_command(1, 3);
    EXPECT_EQ(note(), "A program is running: stop it before starting from a line");
    mnu_power(snap.get(), true, false);
    editor->ClearAll();
    sed_line_command(1, 3);
    EXPECT_EQ(note(), "The editor is empty: nothing to load");
    EXPECT_TRUE(sent.empty());
    sed_line_command(7, 3);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Editor, LineCommandsClearAndSetConditions)
{
    machine(5, "a.nc", "G0 X1\nG1 X2\n");
    // Pause id 104 needs no line. The breakpoint set sent has no lines and collision true.
    sed_line_command(0, 104);
    EXPECT_EQ(breakpoints().back(), "{\"lines\":[],\"when\":{\"collision\":true}}");
    sed_line_command(0, 1);   // not a pause id: nothing
    EXPECT_EQ(breakpoints().size(), 1u);
    sed_line_command(1, 1);
    sed_line_command(1, 99);
    EXPECT_EQ(breakpoints().back(), "{\"lines\":[],\"when\":{}}");
    EXPECT_EQ(note(), "Breakpoints and pause conditions all cleared");
    EXPECT_EQ(editor->MarkerGet(0), 0);
}

TEST_F(Editor, TheListingsMenuAndCommands)
{
    machine(5, "a.nc", "G0 X1\nG1 X2\nM2\n");
    sed_item_t items[8];
    EXPECT_EQ(sed_listing_menu(2, items, 8), 3);
    EXPECT_EQ(mnu_shape(items, 3), "1/0 2/0 3/0");
    EXPECT_STREQ(items[0].text, "Set a breakpoint on line 2");
    EXPECT_STREQ(items[2].text, "Start from line 2 (makes a start block and loads it)…");
    EXPECT_EQ(sed_listing_menu(0, items, 8), 0);
    EXPECT_EQ(sed_listing_menu(4, items, 8), 0);

    sed_listing_command(3, 1);
    EXPECT_EQ(note(), "Breakpoint on line 3: the simulation stops when the run gets there (the machine's motion is "
                      "unchanged), F5 continues");
    // With a breakpoint set, two more items follow, the fifth being clear-all with id 4.
    EXPECT_EQ(sed_listing_menu(2, items, 8), 5);
    EXPECT_EQ(items[4].id, 4);
    EXPECT_STREQ(items[4].text, "Clear all breakpoints");

    sed_listing_command(3, 3);
    EXPECT_EQ(note(), "The controller has no power");
    mnu_power(snap.get(), true, false);
    sent.clear();
    // The editor holds the machine's own text, so starting from a listing line sends only a
    // restart.
    sed_listing_command(3, 3);
    EXPECT_EQ(mnu_kinds(), (std::vector<int>{BRIDGE_RESTART}));
    sed_listing_command(3, 2);
    EXPECT_TRUE(sed_brk_on(3));
    EXPECT_EQ(starts, 1);
    // Command 4 clears all breakpoints, whatever line it is given.
    sed_listing_command(1, 4);
    EXPECT_FALSE(sed_brk_on(3));
    sent.clear();
    sed_listing_command(4, 1);
    sed_listing_command(0, 3);
    EXPECT_TRUE(sent.empty());
    EXPECT_STREQ(sed_restart_question(true), "Start from this line");
}

TEST_F(Editor, TheMenuKeyPlacesTheMenuBelowTheCaret)
{
    open("a.nc", "G0 X1\nG1 X2\n");
    editor->GotoPos(8);
    sed_test_menu_at_caret(2);
    ASSERT_EQ(menus.size(), 1u);
    wxPoint p = editor->PointFromPosition(8);
    // The menu is recorded as its argument, then the caret's x and the caret's y plus one text
    // line height.
    EXPECT_EQ(menus[0], "2 " + std::to_string(p.x) + " " + std::to_string(p.y + editor->TextHeight(1)));
}

TEST_F(Editor, FindIgnoresCaseAndWraps)
{
    open("a.nc", "G0 X0\nG1 X1\nG0 Z5\nG1 X2\n");
    // All lines are 6 bytes long, so the "G1" matches start at 6 and 18. Lowercase "g1" finds them
    // because case is ignored.
    EXPECT_TRUE(sed_find("g1", true));
    EXPECT_EQ(editor->GetSelectionStart(), 6);
    EXPECT_EQ(editor->GetSelectionEnd(), 8);
    EXPECT_TRUE(sed_find("g1", false));   // backwards from the first: the last one
    EXPECT_EQ(editor->GetSelectionStart(), 18);
    EXPECT_TRUE(sed_find("g1", true));    // forwards from the last: the first one
    EXPECT_EQ(editor->GetSelectionStart(), 6);
    // A failed search notes the pattern and leaves the selection where it was.
    EXPECT_FALSE(sed_find("Q9", true));
    EXPECT_EQ(note(), "\"Q9\" not found");
    EXPECT_EQ(editor->GetSelectionStart(), 6);
}

TEST_F(Editor, TheReplaceBoxSelectsThenReplaces)
{
    open("a.nc", "G0 X0\nG1 X1\nG0 Z5\ng1 X2\n");
    // The first call only selects the next match and returns 0. The second replaces the selected
    // match and selects the next, "g1" at 18.
    EXPECT_EQ(sed_replace("g1", "G2", false), 0);
    EXPECT_EQ(editor->GetSelectedText(), "G1");
    EXPECT_EQ(sed_replace("g1", "G2", false), 1);
    EXPECT_EQ(text(), "G0 X0\nG2 X1\nG0 Z5\ng1 X2\n");
    EXPECT_EQ(editor->GetSelectionStart(), 18);   // the next one
    EXPECT_EQ(note(), "Replaced 1 occurrence (Ctrl+Z undoes it)");
    EXPECT_EQ(sed_replace("Q9", "G2", false), 0);
    EXPECT_EQ(note(), "\"Q9\" not found");
}

TEST_F(Editor, ReplaceAllIsOneUndoStepAndNeverRematches)
{
    open("a.nc", "Z1 Z2 Z3");
    // The inserted "ZZ" are not searched again, so three Z give exactly three replacements. An
    // empty pattern counts as not found.
    EXPECT_EQ(sed_replace("Z", "ZZ", true), 3);
    EXPECT_EQ(text(), "ZZ1 ZZ2 ZZ3");
    EXPECT_EQ(note(), "Replaced 3 occurrences (Ctrl+Z undoes it)");
    editor->Undo();
    EXPECT_EQ(text(), "Z1 Z2 Z3");
    EXPECT_EQ(sed_replace("", "x", true), 0);
    EXPECT_EQ(note(), "\"\" not found");
    EXPECT_EQ(sed_replace("Q", "x", true), 0);
    EXPECT_EQ(note(), "\"Q\" not found");
}

TEST_F(Editor, TheFindBoxStartsFromAShortSelectionOnOneLine)
{
    open("a.nc", "G0 X0\nG1 X1\n");
    editor->SetSelection(3, 5);
    // The recorded box strings show the box number, with a colon and seed text when the box is
    // given text. Only the one-line selection "X0" seeds text.
    sed_test_box(0);
    editor->SetSelection(3, 9);
    sed_test_box(2);
    editor->SetSelection(3, 3);
    sed_test_box(0);
    sed_test_box(1);
    EXPECT_EQ(boxes, (std::vector<std::string>{"0:X0", "2", "0", "1:"}));
    EXPECT_STREQ(sed_box_cue(7, false), "Find (Ctrl+F, Enter: next) · Go to line: Ctrl+G");
    EXPECT_STREQ(sed_box_cue(1, true), "Replace with (Enter: this one and on, Ctrl+Enter: all)");
}

TEST_F(Editor, GoToLineAndItsRange)
{
    open("a.nc", "A1\nB1\nC1\nD1");
    EXPECT_TRUE(sed_goto(3));
    EXPECT_EQ(editor->GetCurrentLine(), 2);
    EXPECT_FALSE(sed_goto(0));
    EXPECT_EQ(note(), "There is no line 0 (1 to 4)");
    EXPECT_FALSE(sed_goto(5));
    EXPECT_EQ(note(), "There is no line 5 (1 to 4)");
    EXPECT_EQ(editor->GetCurrentLine(), 2);
}
