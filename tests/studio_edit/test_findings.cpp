// Check requests and their findings: stale reports, marks and grouped annotations, the line of a
// finding, applying suggestions and moving between findings.
#include <cstring>
#include <string>
#include <vector>

#include "editor_fixture.h"

namespace {

// Text fields are copied with snprintf, so a rule, text or fix longer than its array is cut and
// still ends in a terminator. The mode goes into mark, and the level char is cast to uint8_t.
lint_finding_t fnd(int line, char level, const char *rule, const char *text, const char *fix = "", char mode = 0)
{
    // Value-initialised, so every field not set below is zero.
    lint_finding_t f{};
    f.line = line;
    f.level = (uint8_t)level;
    snprintf(f.rule, sizeof f.rule, "%s", rule);
    snprintf(f.text, sizeof f.text, "%s", text);
    snprintf(f.fix, sizeof f.fix, "%s", fix);
    f.mark = (uint8_t)mode;
    return f;
}

// Hands the model a report answering the newest request.
void fnd_report(std::vector<lint_finding_t> v, int request = 0)
{
    lint_report_t r{};
    // A request of 0 means the number of the newest check request, taken from sed_test_request.
    // Tests pass an explicit number to send a report for an older request.
    r.request = request ? request : sed_test_request();
    r.count = (int32_t)v.size();
    // The pointer is valid only while v lives, that is, during the sed_lint call below.
    r.findings = v.data();
    sed_lint(&r);
}

// AnnotationGetText returns a wxString. utf8_string makes it comparable with UTF-8 literals such
// as the arrow in suggestion lines.
std::string fnd_annotation(int line) { return Editor::editor->AnnotationGetText(line).utf8_string(); }

} // namespace

TEST_F(Editor, TheCheckRequestCarriesTheTextAndACounter)
{
    open("a.nc", "G0 X1\n");
    // Each timer tick here sends one check request. The second one carries kind 29, the whole text
    // and the counter value 2, and leaves nothing pending.
    sed_timer(1);
    sed_timer(1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, 29);
    EXPECT_EQ(sent[1].text, "G0 X1\n");
    EXPECT_EQ(sent[1].value, 2);
    EXPECT_FALSE(sed_test_peek().check_pending);
}

TEST_F(Editor, OnlyTheReportOfTheNewestRequestIsShown)
{
    open("a.nc", "G0 X1\nG1 X2\nG1 X3\n");
    for (int i = 0; i < 3; i++) sed_timer(1);
    fnd_report({fnd(1, 'E', "S01", "newest")}, 3);
    fnd_report({fnd(2, 'E', "S01", "older")}, 2);
    // An error sets marker bit 2. Warnings use bit 1 and notes bit 0, as the 0b111 of the next
    // test shows.
    EXPECT_EQ(editor->MarkerGet(0), 1 << 2);
    EXPECT_EQ(editor->MarkerGet(1), 0);
    EXPECT_EQ(fnd_annotation(0), "Error S01: newest");
    EXPECT_TRUE(fnd_annotation(1).empty());
}

TEST_F(Editor, FindingsOfOneLineShareOneAnnotation)
{
    open("a.nc", "G0 X1\nG1 X2\n");
    sed_timer(1);
    fnd_report({fnd(2, 'N', "S03", "a note"), fnd(1, 'W', "S02", "elsewhere"), fnd(2, 'E', "S01", "an error"),
                fnd(2, 'W', "P02", "a warning")});
    EXPECT_EQ(editor->MarkerGet(1), 0b111);
    // The annotation keeps the report's order for the line, not the level order. Rule P02 is shown
    // as "Preview check".
    EXPECT_EQ(fnd_annotation(1), "Note S03: a note\nError S01: an error\nWarning Preview check: a warning");
    // The annotation style follows the worst level on the line: 40 for an error, 41 for warning
    // only, 42 for note only.
    EXPECT_EQ(editor->AnnotationGetStyle(1), 40);
    EXPECT_EQ(editor->MarkerGet(0), 1 << 1);
    EXPECT_EQ(editor->AnnotationGetStyle(0), 41);

    // The next report replaces marks and annotations.
    sed_timer(1);
    // A fresh request comes first, so this report is for the newest request and replaces
    // everything.
    fnd_report({fnd(1, 'N', "S03", "only")});
    EXPECT_EQ(editor->MarkerGet(1), 0);
    EXPECT_TRUE(fnd_annotation(1).empty());
    EXPECT_EQ(editor->AnnotationGetStyle(0), 42);
}

TEST_F(Editor, SuggestionsAreShownByMode)
{
    open("a.nc", "G0 X1\nG1 X2\nG1 X3\n");
    sed_timer(1);
    std::string long_fix(199, 'x');
    // Mark 'b' reads as insert before, 'a' as insert after and 'r' as replace with. Newlines in
    // the fix show as " / ".
    fnd_report({fnd(1, 'W', "S05", "one", "G1 X1\nG1 X2", 'b'), fnd(2, 'W', "S06", "two", "M3", 'a'),
                fnd(3, 'N', "S07", "three", long_fix.c_str(), 'r')});
    EXPECT_EQ(fnd_annotation(0),
              "Warning S05: one\n  → Suggestion (insert before): G1 X1 / G1 X2 (Ctrl+. applies it)");
    EXPECT_EQ(fnd_annotation(1), "Warning S06: two\n  → Suggestion (insert after): M3 (Ctrl+. applies it)");
    EXPECT_EQ(fnd_annotation(2),
              "Note S07: three\n  → Suggestion (replace with): " + long_fix + " (Ctrl+. applies it)");

    // Newlines shown as " / " lengthen it: the shown form is cut at 216 bytes.
    std::string lines, shown;
    // 66 lines of "ab\n" make 198 bytes of fix, but 330 bytes once shown. At 216 bytes the cut
    // keeps 43 whole "ab / " pieces (215 bytes) plus "a".
    for (int i = 0; i < 66; i++) lines += "ab\n", shown += "ab / ";
    sed_timer(1);
    fnd_report({fnd(1, 'N', "S07", "cut", lines.c_str(), 'r')});
    EXPECT_EQ(fnd_annotation(0),
              "Note S07: cut\n  → Suggestion (replace with): " + shown.substr(0, 216) + " (Ctrl+. applies it)");
}

TEST_F(Editor, AFindingWithoutALineLandsOnTheLastLineWithText)
{
    // text, the editor line expected
    const std::pair<const char *, int> cases[] = {{"G0 X1\nG1 X2\n", 1}, {"G0 X1\nG1 X2", 1}, {"", 0}, {"\n", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        open("a.nc", c.first);
        sed_timer(1);
        fnd_report({fnd(0, 'W', "S09", "no line"), fnd(40, 'N', "S08", "far")});
        EXPECT_TRUE(editor->MarkerGet(c.second) & (1 << 1));
        EXPECT_TRUE(sed_has_finding(c.second + 1, "S09"));
    }
}

TEST_F(Editor, HasFindingLooksAtTheLineAndTheRule)
{
    open("a.nc", "G0 X1\nG1 X2\nG1 X3\n");
    EXPECT_FALSE(sed_has_finding(0, nullptr));
    sed_timer(1);
    fnd_report({fnd(2, 'W', "S04", "w"), fnd(3, 'N', "S07", "n")});
    EXPECT_TRUE(sed_has_finding(0, "S07"));
    EXPECT_FALSE(sed_has_finding(0, "S99"));
    EXPECT_TRUE(sed_has_finding(2, nullptr));
    EXPECT_FALSE(sed_has_finding(2, "S07"));
    EXPECT_FALSE(sed_has_finding(1, nullptr));
}

TEST_F(Editor, ApplyingASuggestionIsOneUndoStep)
{
    struct {
        const char *text;
        char mode;
        const char *result;
    } cases[] = {
        {"G0 X1\r\nG1 X2\r\nM2\r\n", 'r', "G0 X1\r\nG1 X2 F100\r\nG1 X3\r\nM2\r\n"},
        {"G0 X1\nG1 X2\nM2\n", 'b', "G0 X1\nG1 X2 F100\nG1 X3\nG1 X2\nM2\n"},
        {"G0 X1\nG1 X2\nM2\n", 'a', "G0 X1\nG1 X2\nG1 X2 F100\nG1 X3\nM2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        SetUp();
        // With CRLF text the inserted fix lines also get "\r\n", as the first result shows.
        machine(5, "a.nc", c.text);   // the document takes the text's line ends
        sed_timer(1);
        fnd_report({fnd(2, 'N', "S01", "no fix"), fnd(2, 'W', "S07", "w", "G1 X2 F100\nG1 X3", c.mode)});
        sed_test_fix(1);
        EXPECT_EQ(text(), c.result);
        EXPECT_EQ(note(), "Applied the suggestion of S07: G1 X2 F100\nG1 X3 (Ctrl+Z undoes it)");
        // One Undo restores the original text, so the inserted or replaced lines form a single
        // undo step.
        editor->Undo();
        EXPECT_EQ(text(), c.text);
        // The test framework calls TearDown after the body, so the last case, 'a', leaves its
        // fixture to that call.
        if (c.mode != 'a') TearDown();
    }
    sed_test_fix(0);
    EXPECT_EQ(note(), "No suggested change for line 1");
}

TEST_F(Editor, MovingBetweenFindings)
{
    open("a.nc", "A1\nB1\nC1\nD1\nE1\nF1\n");
    sed_test_step(true);
    EXPECT_EQ(note(), "The check found no problems");
    sed_timer(1);
    fnd_report({fnd(5, 'W', "S02", "w"), fnd(3, 'N', "S03", "n")});
    sed_test_step(true);
    EXPECT_EQ(editor->GetCurrentLine(), 2);
    sed_test_step(true);
    EXPECT_EQ(editor->GetCurrentLine(), 4);
    sed_test_step(true);
    // At the last finding, stepping down does not wrap; it only notes the end. Stepping up
    // likewise stops at the first.
    EXPECT_EQ(note(), "No more findings below");
    sed_test_step(false);
    EXPECT_EQ(editor->GetCurrentLine(), 2);
    sed_test_step(false);
    EXPECT_EQ(note(), "No more findings above");
}

// Fields filled to their last byte and lines far past the text are read within their bytes.
TEST_F(Editor, AReportWithoutTerminatorsIsReadWithinItsFields)
{
    open("a.nc", "G0 X1\nG1 X2\n");
    sed_timer(1);
    std::vector<lint_finding_t> v(2);
    for (auto &f : v) {
        // Every byte becomes 'x', so rule, text and fix have no terminator. line, level and mark
        // are then set to usable values.
        memset(&f, 'x', sizeof f);
        f.line = 2000000000;
        f.level = 'E';
        f.mark = 'r';
    }
    fnd_report(v);
    std::string a = fnd_annotation(2);
    // Each field is shown only as far as its own bytes: 7 for the rule, 599 for the text and 199
    // for the fix.
    std::string one = "Error xxxxxxx: " + std::string(599, 'x') + "\n  → Suggestion (replace with): " +
                      std::string(199, 'x') + " (Ctrl+. applies it)";
    EXPECT_EQ(a, one + "\n" + one);
    EXPECT_TRUE(sed_has_finding(0, "xxxxxxx"));
    // Replacing the empty last line inserts the 199-byte fix without a newline after it.
    sed_test_fix(2);
    EXPECT_EQ(text(), "G0 X1\nG1 X2\n" + std::string(199, 'x'));
}
