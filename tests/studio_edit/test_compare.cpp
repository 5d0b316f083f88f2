// Comparing the editor's text with its stored versions: stepping to older versions, the markers of
// both views, moving between differences, the scroll mapping and the header.
#include <regex>
#include <string>

#include "editor_fixture.h"
#include "prog/progstore.h"

namespace {

// Stores text as a new version of name, with the reason that appears in compare headers. same and
// path are outputs nobody reads; a result of 0 or less fails the test and prints err, but only
// returns from this helper.
void cmp_store(const char *name, const char *text)
{
    char path[700], err[200];
    bool same = false;
    ASSERT_GT(progstore_save(name, text, "user", "Saved in the editor", 0, nullptr, &same, path, sizeof path, err,
                             sizeof err),
              0)
        << err;
}

// The lines of a view that carry a marker, as "line line ...".
std::string cmp_marked(wxStyledTextCtrl *c, int marker)
{
    std::string s;
    for (int l = 0; l < c->GetLineCount(); l++)
        if (c->MarkerGet(l) & (1 << marker)) s += (s.empty() ? "" : " ") + std::to_string(l);
    return s;
}

// Numbered lines from `from` to `to` inclusive, each ending in a newline: cmp_lines("H", 1, 2) is
// "H1\nH2\n".
std::string cmp_lines(const char *prefix, int from, int to)
{
    std::string t;
    for (int i = from; i <= to; i++) t += prefix + std::to_string(i) + "\n";
    return t;
}

} // namespace

TEST_F(Editor, CompareStepsToOlderVersionsThatDiffer)
{
    // Three versions, the newest equal to the opened text, so the comparison skips version 3 and
    // shows version 2, the nearest one that differs.
    cmp_store("part.nc", "G0 X1\nG1 X2\n");
    cmp_store("part.nc", "G0 X1\nG1 X3\nM2\n");
    cmp_store("part.nc", "G0 X1\nG1 X4\n");
    open("part.nc", "G0 X1\nG1 X4\n");
    sed_test_compare(0);
    ASSERT_TRUE(sed_comparing());
    EXPECT_EQ(compare->GetText().utf8_string(), "G0 X1\nG1 X3\nM2\n");
    EXPECT_TRUE(compare->GetReadOnly());
    EXPECT_EQ(editor->AnnotationGetVisible(), 0);
    EXPECT_EQ(relayouts, 1);
    std::string head = sed_compare_head();
    EXPECT_TRUE(std::regex_search(head, std::regex(R"(^Left: version 2 \(\d\d-\d\d \d\d:\d\d, Saved in the editor\)  )"
                                                   R"(Right: the editor \(edited, not loaded\) · differences: 1 \(lines changed: 1, )"
                                                   R"(added: 0, removed: 1; only F/S: 0\)\n)")))
        << head;
    EXPECT_NE(head.find("Run time: no complete run yet → no complete run yet · Alt+↓"), std::string::npos) << head;

    // Stepping further back while already comparing shows version 1 without another relayout.
    sed_test_compare(2);
    EXPECT_EQ(compare->GetText().utf8_string(), "G0 X1\nG1 X2\n");
    EXPECT_EQ(std::string(sed_compare_head()).rfind("Left: version 1 (", 0), 0u);
    EXPECT_EQ(relayouts, 1);

    // With the oldest version already shown nothing older remains, so the comparison ends and the
    // editor's boxed annotations come back.
    sed_test_compare(1);
    EXPECT_FALSE(sed_comparing());
    EXPECT_EQ(note(), "No older version that differs");
    EXPECT_STREQ(sed_compare_head(), "");
    EXPECT_EQ(editor->AnnotationGetVisible(), wxSTC_ANNOTATION_BOXED);
}

TEST_F(Editor, CompareSkipsAVersionThatDiffersOnlyInLineEnds)
{
    cmp_store("part.nc", "G0 X1\nG1 X2\n");
    // Version 2 differs from the editor only in CRLF line ends, so the comparison passes over it
    // to version 1.
    cmp_store("part.nc", "G0 X1\r\nG1 X4\r\n");
    open("part.nc", "G0 X1\nG1 X4\n");
    sed_test_compare(0);
    ASSERT_TRUE(sed_comparing());
    EXPECT_EQ(compare->GetText().utf8_string(), "G0 X1\nG1 X2\n");

    // The compare view keeps a stored text's own line ends.
    cmp_store("crlf.nc", "A1\r\nB1\r\n");
    open("crlf.nc", "A1\nB2\n");
    sed_test_compare(0);
    EXPECT_EQ(compare->GetText().utf8_string(), "A1\r\nB1\r\n");
    EXPECT_EQ(compare->GetEOLMode(), wxSTC_EOL_CRLF);
}

TEST_F(Editor, CompareWithTheOnlyVersionIsRefused)
{
    cmp_store("one.nc", "G0 X1\n");
    open("one.nc", "G0 X1\n");
    sed_test_compare(0);
    EXPECT_FALSE(sed_comparing());
    EXPECT_EQ(note(), "No version to compare with: the editor's text is the only version saved (edit it, or Ctrl+S "
                      "saves a version)");
}

TEST_F(Editor, CompareMarksChangedAddedRemovedAndFeedOnlyLines)
{
    cmp_store("m.nc", "A1\nB1\nC1\nG1 X1 F100\nD1\nE1\nE2\nE3\n");
    open("m.nc", "A1\nB2\nC1\nG1 X1 F200\nD1\nE1\nX1\nX2\n");
    editor->AppendText("X3\nX4\n");
    sed_test_compare(0);
    EXPECT_EQ(cmp_marked(editor, 18), "1 6 7");
    EXPECT_EQ(cmp_marked(editor, 19), "8 9");
    EXPECT_EQ(cmp_marked(editor, 20), "3");
    EXPECT_EQ(cmp_marked(compare, 18), "1 6 7");
    EXPECT_EQ(cmp_marked(compare, 20), "3");
    EXPECT_EQ(cmp_marked(compare, 21), "");
    EXPECT_EQ(cmp_marked(compare, 19), "");
    EXPECT_EQ(editor->GetCurrentLine(), 1);   // the first difference is shown

    // More stored lines than editor lines: the rest are removed lines on the compare side.
    open("r.nc", "A1\nB1\n");
    cmp_store("r.nc", "A1\nX1\nX2\nX3\nB1\n");
    open("r.nc", "A1\nY1\nB1\n");
    sed_test_compare(0);
    EXPECT_EQ(cmp_marked(compare, 18), "1");
    EXPECT_EQ(cmp_marked(compare, 21), "2 3");

    // Closing the comparison clears the editor's change, add and feed-only markers.
    sed_test_compare_close();
    EXPECT_EQ(cmp_marked(editor, 18) + cmp_marked(editor, 19) + cmp_marked(editor, 20), "");
}

TEST_F(Editor, TwoLinesAddedAtTheEndAreAddedLines)
{
    cmp_store("e.nc", "A1\nB1\n");
    open("e.nc", "A1\nB1\nC1\nD1\n");
    sed_test_compare(0);
    EXPECT_EQ(cmp_marked(editor, 19), "2 3");
    EXPECT_EQ(cmp_marked(editor, 18), "");
}

TEST_F(Editor, MovingToADifferenceAtTheEndShowsTheLastLine)
{
    cmp_store("t.nc", "A1\nB1\nC1");
    open("t.nc", "A1\nB1");
    sed_test_compare(0);
    ASSERT_EQ(sed_test_hunks(), 1);
    EXPECT_EQ(editor->GetCurrentLine(), 0);
    sed_test_step(true);
    EXPECT_EQ(editor->GetCurrentLine(), 1);
    sed_test_step(false);
    EXPECT_EQ(note(), "No more differences above");
}

TEST_F(Editor, MovingBetweenDifferencesAndTheirEnds)
{
    cmp_store("d.nc", "A1\nB1\nC1\nD1\nE1\nF1\n");
    open("d.nc", "A1\nB2\nC1\nD1\nE2\nF1\n");
    sed_test_compare(0);
    EXPECT_EQ(editor->GetCurrentLine(), 1);
    sed_test_step(true);
    EXPECT_EQ(editor->GetCurrentLine(), 4);
    sed_test_step(true);
    EXPECT_EQ(note(), "No more differences below");
    EXPECT_EQ(editor->GetCurrentLine(), 4);
    sed_test_step(false);
    EXPECT_EQ(editor->GetCurrentLine(), 1);
}

TEST_F(Editor, TheCompareViewFollowsTheEditorsTopLine)
{
    // Thirty equal lines, then a hunk of five editor lines (30 to 34) against two stored lines (30
    // and 31), then equal lines.
    std::string head = cmp_lines("H", 1, 30), tail = cmp_lines("T", 1, 40);
    cmp_store("s.nc", (head + "X1\nX2\n" + tail).c_str());
    open("s.nc", (head + cmp_lines("Y", 1, 5) + tail).c_str());
    sed_test_compare(0);
    ASSERT_EQ(sed_test_hunks(), 1);
    // editor top line -> compare view top line
    const int cases[][2] = {{10, 10}, {30, 30}, {31, 31}, {32, 31}, {34, 31}, {35, 32}, {50, 47}};
    for (const auto &c : cases) {
        editor->SetFirstVisibleLine(c[0]);
        sed_test_sync();
        EXPECT_EQ(compare->GetFirstVisibleLine(), c[1]) << "editor top line " << c[0];
    }
}

TEST_F(Editor, TheHeaderShowsBothRunTimesAndIsSentOnlyWhenItChanges)
{
    const char *before = "G0 X0\nG1 X1\nG1 X2\n", *after = "G0 X0\nG1 X1\nG1 X5\n";
    bridge_pline_t a[4]{}, b[4]{};
    // Totals 6 and 4.5; the changed third line goes from 3 s to 1.5 s, the 3.00 s → 1.50 s in the
    // header.
    a[1].t = 1, a[2].t = 2, a[3].t = 3;
    b[1].t = 1, b[2].t = 2, b[3].t = 1.5f;
    machine(5, "h.nc", before);
    profile(5, a, 3, true, 6);
    machine(6, "h2.nc", after);
    cmp_store("h2.nc", before);
    sed_test_compare(0);
    ASSERT_TRUE(sed_comparing());
    std::string head = sed_compare_head();
    EXPECT_NE(head.find("Run time: 6.0 s → no complete run yet · Alt"), std::string::npos) << head;
    // The editor's text finishes a run: the header follows.
    profile(6, b, 3, true, 4.5);
    head = sed_compare_head();
    EXPECT_NE(head.find("Right: the editor (version 1) · differences: 1 (lines changed: 1,"), std::string::npos)
        << head;
    EXPECT_NE(head.find("\nRun time: 6.0 s → 4.5 s (-1.5 s, -25.0 %) · Changed lines: 3.00 s → 1.50 s · Alt+↓ / "
                        "Alt+↑ next / previous · Ctrl+D an older version · Esc closes"),
              std::string::npos)
        << head;

    // The check timer recomputes the same header: no new call; an edit changes it.
    int calls = statuses;
    // statuses counts header updates: an unchanged header makes no call, the edit makes exactly
    // one.
    sed_timer(1);
    EXPECT_EQ(statuses, calls);
    editor->AppendText("M2\n");
    sed_timer(1);
    EXPECT_EQ(statuses, calls + 1);
    head = sed_compare_head();
    EXPECT_NE(head.find("Right: the editor (edited, not loaded) · differences: 1 (lines changed: 1, added: 1,"), std::string::npos) << head;
    EXPECT_NE(head.find("Run time: 6.0 s → no complete run yet · Alt"), std::string::npos) << head;
}

TEST_F(Editor, ANewTextFromOutsideClosesTheComparison)
{
    cmp_store("c.nc", "A1\n");
    open("c.nc", "A2\n");
    sed_test_compare(0);
    ASSERT_TRUE(sed_comparing());
    // Taking a program from outside replaces the text, so the comparison cannot stay open.
    sed_take_program("g.nc", "G0 X1\n", 0, nullptr);
    EXPECT_FALSE(sed_comparing());
    EXPECT_EQ(editor->AnnotationGetVisible(), wxSTC_ANNOTATION_BOXED);
}
