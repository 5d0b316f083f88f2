// G-code colouring, run marks, line times in the margin and the table of run times.
#include <string>

#include "editor_fixture.h"

namespace {

// The styles of the editor's text, one character each: '0' to '9', then 'a' for 10 and on.
std::string styles(wxStyledTextCtrl *c)
{
    std::string s;
    for (int i = 0; i < c->GetLength(); i++) {
        int st = c->GetStyleAt(i);
        s += (char)(st < 10 ? '0' + st : 'a' + st - 10);
    }
    return s;
}

std::string program(int lines)
{
    std::string t;
    for (int i = 1; i <= lines; i++) t += "G1 X" + std::to_string(i) + "\n";
    return t;
}

constexpr int arrow = 1 << 4, executing = 1 << 16, taken = 1 << 17;

} // namespace

TEST_F(Editor, GcodeIsColouredByWordClass)
{
    struct {
        const char *line, *styles;
    } cases[] = {
        {"g0 x+2.5 (r1)", "1103333309999"},
        {"#<depth>=3", "aaaaaaaa00"},
        {"O100 WHILE [#1 LT 3]", "dddd0ddddd0aaaaaaaaa"},
        {"  $X", "00bb"},
        {"G1 X-1.5 Y 2", "110333330333"},
        {"G0 $H", "1100d"},
        {"(open", "99999"},
        {"#<x", "aaa"},
        {"IF [#1 GT [2]]", "dd0aaaaaaaaaaa"},
        {"N10 M3 S1000 T1 F200.5 I1 %", "88802206666607705555550440c"},
        {"G1 ; rest (x)", "1109999999999"},
        {"G1\r\nm3\r\n", "11002200"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        editor->SetText(c.line);
        sed_test_style(0, editor->GetLength());
        EXPECT_EQ(styles(editor), c.styles);
    }
}

TEST_F(Editor, ColouringStopsAtTheAskedLine)
{
    editor->SetText("G1\nM3\nT2\n");
    sed_test_style(0, 1);
    EXPECT_EQ(editor->GetEndStyled(), 3);
    EXPECT_EQ(editor->GetStyleAt(3), 0);
    sed_test_style(0, editor->GetLength());
    EXPECT_EQ(styles(editor), "110220770");
    // The compare view is coloured through its own messages.
    compare->SetReadOnly(false);
    compare->SetText("M3");
    sed_test_style(1, 2);
    EXPECT_EQ(styles(compare), "22");
}

TEST_F(Editor, RunMarksFollowTheExecTag)
{
    machine(5, "p.nc", program(100).c_str());
    sed_show(true);
    snap->job.running = 1;
    snap->job.exec = (5u << 21) | 3;
    snap->job.line = 6;
    sed_state(snap.get());
    EXPECT_EQ(editor->MarkerGet(2) & (arrow | executing), arrow | executing);
    for (int e : {3, 4, 5}) EXPECT_TRUE(editor->MarkerGet(e) & taken) << e;
    EXPECT_EQ(editor->MarkerGet(1), 0);
    EXPECT_EQ(editor->MarkerGet(6), 0);
    EXPECT_EQ(sed_test_peek().first, 3);

    // A tag of an older program: the single-block line stands in.
    snap->job.exec = (4u << 21) | 3;
    snap->job.sb.on = 1;
    snap->job.sb.next = 8;
    snap->job.line = 0;
    sed_state(snap.get());
    EXPECT_EQ(editor->MarkerGet(7) & (arrow | executing), arrow | executing);
    EXPECT_EQ(editor->MarkerGet(2), 0);

    // The view follows the executing line unless the user touched the editor within 3 s.
    snap->job.exec = (5u << 21) | 90;
    sed_state(snap.get());
    int followed = editor->GetFirstVisibleLine();
    EXPECT_GT(followed, 50);
    sed_user_touch();
    test_now += 1;
    snap->job.exec = (5u << 21) | 20;
    sed_state(snap.get());
    EXPECT_EQ(editor->GetFirstVisibleLine(), followed);
    EXPECT_TRUE(editor->MarkerGet(19) & executing);
    EXPECT_EQ(editor->MarkerGet(89), 0);

    // Not running: no marks.
    snap->job.running = 0;
    sed_state(snap.get());
    EXPECT_EQ(editor->MarkerGet(19), 0);
}

TEST_F(Editor, TakenLinesStopAfterFourThousand)
{
    machine(5, "p.nc", program(4100).c_str());
    snap->job.running = 1;
    snap->job.exec = (5u << 21) | 1;
    snap->job.line = 4100;
    sed_state(snap.get());
    EXPECT_TRUE(editor->MarkerGet(4000) & taken);
    EXPECT_EQ(editor->MarkerGet(4001), 0);
}

TEST_F(Editor, TheTimeMarginShowsEachLinesTime)
{
    machine(5, "p.nc", program(6).c_str());
    bridge_pline_t lines[7]{};
    lines[1].t = 5.678f;
    lines[2].t = 42.04f;
    lines[3].t = 1234.4f;
    lines[4].t = 1;
    lines[4].events = 0x04;
    lines[5].t = 2;
    lines[5].limit = 3;
    profile(5, lines, 6, false);
    const char *text[] = {"5.68", "42.0", "1234", "1.00", "2.00", ""};
    const int style[] = {43, 43, 43, 45, 44};
    for (int e = 0; e < 6; e++) {
        EXPECT_EQ(editor->MarginGetText(e), text[e]) << e;
        if (e < 5) {
            EXPECT_EQ(editor->MarginGetStyle(e), style[e]) << e;
        }
    }
    // A later profile rewrites only what changed; a line that lost its time is emptied.
    lines[1].t = 0;
    profile(5, lines, 6, false);
    EXPECT_EQ(editor->MarginGetText(0), "");
    EXPECT_EQ(editor->MarginGetText(1), "42.0");
    EXPECT_EQ(sed_test_slot(program(6).c_str(), nullptr), -1);   // a run in progress is not kept
}

TEST_F(Editor, RunTimesAreKeptByTextAndTheOldestGoes)
{
    machine(5, "p.nc", "G0\r\nG1 X1\r\n");
    bridge_pline_t lines[3]{};
    lines[1].t = 1;
    lines[2].t = 2;
    profile(5, lines, 2, true, 3);
    int slot = sed_test_slot("G0\nG1 X1\n", nullptr);
    ASSERT_GE(slot, 0);
    // A total alone never replaces per-line times of the same text.
    sed_test_run_note("G0\nG1 X1\n", 9, 0);
    unsigned stamp = 0;
    EXPECT_EQ(sed_test_slot("G0\r\nG1 X1\r\n", &stamp), slot);
    EXPECT_EQ(stamp, 1u);

    for (int i = 0; i < 15; i++) sed_test_run_note(("T" + std::to_string(i)).c_str(), i, 0);
    for (int i = 0; i < 15; i++) EXPECT_GE(sed_test_slot(("T" + std::to_string(i)).c_str(), nullptr), 0);
    sed_test_run_note("T15", 1, 0);
    EXPECT_EQ(sed_test_slot("G0\nG1 X1\n", nullptr), -1);
    EXPECT_EQ(sed_test_slot("T15", nullptr), slot);
    EXPECT_GE(sed_test_slot("T0", nullptr), 0);
}
