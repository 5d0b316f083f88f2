// The editor's shortcuts, editing keys, buttons and the views' notifications.
#include <string>

#include "editor_fixture.h"
#include "prog/progstore.h"

namespace {

// key_busy backs key_tool_busy, the h_tool_busy hook of ButtonsAndTheirLabels. Flipping it changes
// what the hook reports between calls.
bool key_busy;
bool key_tool_busy(void) { return key_busy; }

// modification is 1 when lines_added is zero or more and 2 when it is negative, matching the
// insert and delete uses below.
sed_notification_t key_modified(long position, int lines_added)
{
    sed_notification_t n{};
    n.code = 2008;
    n.position = position;
    n.modification = lines_added >= 0 ? 1 : 2;
    n.lines_added = lines_added;
    return n;
}

} // namespace

TEST_F(Editor, ShortcutsNeedTheEditorsFocusAndExactModifiers)
{
    char path[700], err[200];
    bool same;
    // Stores "A1\nB1\n" as a version of k.nc, so the editor's "A1\nB2\n" differs and Ctrl+Shift+D
    // has something to compare.
    progstore_save("k.nc", "A1\nB1\n", "user", "r", 0, nullptr, &same, path, sizeof path, err, sizeof err);
    open("k.nc", "A1\nB2\n");
    // The last argument says whether the editor has focus. Without it the shortcut is not taken.
    EXPECT_FALSE(sed_key('D', SED_MOD_CTRL | SED_MOD_SHIFT, false));
    EXPECT_FALSE(sed_comparing());
    EXPECT_TRUE(sed_key('D', SED_MOD_CTRL | SED_MOD_SHIFT, true));
    EXPECT_TRUE(sed_comparing());
    EXPECT_TRUE(sed_key(SED_KEY_ESC, 0, true));
    EXPECT_FALSE(sed_comparing());
    // A second Esc, with no comparison left to close, is not handled.
    EXPECT_FALSE(sed_key(SED_KEY_ESC, 0, true));
    // Ctrl+R without Shift and Ctrl+Alt+Down do not match any shortcut's exact modifiers.
    EXPECT_FALSE(sed_key('R', SED_MOD_CTRL, true));
    EXPECT_FALSE(sed_key(SED_KEY_DOWN, SED_MOD_CTRL | SED_MOD_ALT, true));

    sed_timer(1);
    lint_finding_t f{};
    f.line = 2;
    f.level = 'W';
    lint_report_t r{};
    r.request = sed_test_request();
    r.count = 1;
    r.findings = &f;
    sed_lint(&r);
    EXPECT_TRUE(sed_key(SED_KEY_DOWN, SED_MOD_SHIFT | SED_MOD_ALT, true));
    EXPECT_EQ(editor->GetCurrentLine(), 1);

    EXPECT_TRUE(sed_key(SED_KEY_F10, SED_MOD_SHIFT, true));
    EXPECT_TRUE(sed_key('G', SED_MOD_CTRL, true));
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].rfind("2 ", 0), 0u);
    EXPECT_EQ(boxes, std::vector<std::string>{"1:"});
}

TEST_F(Editor, CtrlShiftRTakesTheMachinesProgram)
{
    machine(5, "m.nc", "G0 X1\nG1 X2\n");
    sed_brk_toggle(2);
    // The appended line makes the editor differ from the machine's text. That edit is the one kept
    // as version 2 below.
    editor->AppendText("M2\n");
    EXPECT_TRUE(sed_key('R', SED_MOD_CTRL | SED_MOD_SHIFT, true));
    EXPECT_EQ(text(), "G0 X1\nG1 X2\n");
    EXPECT_TRUE(editor->MarkerGet(1) & (1 << 3));
    EXPECT_EQ(note(), "The editor now has the machine's program \"m.nc\" (the edits before it are saved as a version)");
    char err[200];
    char *kept = progstore_load("m.nc", 2, err, sizeof err);
    ASSERT_NE(kept, nullptr) << err;
    EXPECT_STREQ(kept, "G0 X1\nG1 X2\nM2\n");
    free(kept);
}

TEST_F(Editor, EditingKeysMatchTheirModifiersExactly)
{
    open("a.nc", "G0 X1\nG1 X2\n");
    EXPECT_FALSE(sed_send_key(SED_KEY_END, SED_MOD_CTRL | SED_MOD_SHIFT));
    EXPECT_FALSE(sed_send_key(SED_KEY_HOME, SED_MOD_CTRL | SED_MOD_SHIFT));
    EXPECT_TRUE(sed_send_key(SED_KEY_END, SED_MOD_SHIFT));
    EXPECT_EQ(editor->GetSelectedText(), "G0 X1");
    EXPECT_TRUE(sed_send_key(SED_KEY_END, SED_MOD_CTRL));
    sed_send_char("M2");
    EXPECT_EQ(text(), "G0 X1\nG1 X2\nM2");
    EXPECT_TRUE(sed_send_key('Z', SED_MOD_CTRL));
    EXPECT_EQ(text(), "G0 X1\nG1 X2\n");
}

TEST_F(Editor, NotificationsShiftTheLineMapAndClickMargins)
{
    machine(5, "n.nc", "A1\nB1\nC1\nD1\nE1\nF1\nG1\nH1\n");
    ASSERT_NE(sed_test_peek().map, nullptr);
    editor->InsertText(editor->PositionFromLine(1), "X1\nX2\n");
    auto n = key_modified(editor->PositionFromLine(1), 2);
    EXPECT_TRUE(sed_notify(&n));
    EXPECT_EQ(sed_test_peek().map[7], 8);
    EXPECT_EQ(sed_test_peek().map[1], 0);
    // Four whole lines from editor line 2 on: B1's and C1's lines go (D1 ... H1 move up).
    long from = editor->PositionFromLine(2);
    editor->DeleteRange(from, editor->PositionFromLine(6) - from);
    n = key_modified(from, -4);
    EXPECT_TRUE(sed_notify(&n));
    EXPECT_EQ(sed_test_peek().map[7], 4);
    EXPECT_EQ(sed_test_peek().map[2], 2);   // inside the deleted block: the deletion's line

    sed_notification_t c{};
    c.code = 2010;
    c.margin = 0;
    c.position = editor->PositionFromLine(3);
    // A click in margin 0 moves the caret to the clicked line. A click in margin 1 toggles a
    // breakpoint there, shown as marker bit 3.
    EXPECT_TRUE(sed_notify(&c));
    EXPECT_EQ(editor->GetCurrentLine(), 3);
    c.margin = 1;
    EXPECT_TRUE(sed_notify(&c));
    EXPECT_TRUE(editor->MarkerGet(3) & (1 << 3));

    int before = sed_test_peek().revision;
    c.view = 2;
    // A notification for view 2 or an unknown code is not handled and leaves the revision
    // unchanged.
    EXPECT_FALSE(sed_notify(&c));
    c.view = 0;
    c.code = 2099;
    EXPECT_FALSE(sed_notify(&c));
    EXPECT_EQ(sed_test_peek().revision, before);
}

TEST_F(Editor, ButtonsAndTheirLabels)
{
    // The hook is set before sed_init so the model is initialised with it.
    hooks.h_tool_busy = key_tool_busy;
    ASSERT_EQ(sed_init(&hooks), 1);
    key_busy = true;
    // Button 6 is disabled while the tool runner reports busy.
    EXPECT_FALSE(sed_button_enabled(6));
    key_busy = false;
    EXPECT_TRUE(sed_button_enabled(6));
    EXPECT_FALSE(sed_button_enabled(8));
    EXPECT_STREQ(sed_button_text(7), "Expand");
    int relaid = relayouts;
    // Button 7 toggles the big layout, relabels itself and asks for exactly one relayout.
    sed_button(7);
    EXPECT_TRUE(sed_big());
    EXPECT_STREQ(sed_button_text(7), "Restore");
    EXPECT_EQ(relayouts, relaid + 1);
    EXPECT_STREQ(sed_button_text(8), "");
    sed_button(4);
    EXPECT_EQ(menus, std::vector<std::string>{"0 -1 -1"});
}
