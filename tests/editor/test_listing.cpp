// Program listings: the lexer's styles, line-number texts, the current and stopped line's
// marks and dimming, bold lines in large mode, following, error marks, and records per control.
#include "editor_env.h"

#include <vector>

// The styles of the text's bytes as digits ('0' + style, styles 20 to 27 as 'a' to 'h').
static std::string lst_styles(wxStyledTextCtrl *c, int from, int to)
{
    // Styles 0 to 9 come out as the digits, so "1103" reads as styles 1, 1, 0, 3.
    std::string s;
    for (int p = from; p < to; p++) {
        int st = c->GetStyleAt(p);
        s += st >= 20 ? (char)('a' + st - 20) : (char)('0' + st);
    }
    return s;
}

static std::vector<int> lst_dimmed(wxStyledTextCtrl *c)
{
    // Empty lines are skipped, among them the empty line after the final line feed; a line counts
    // as dimmed when indicator 8 is set at its first position.
    std::vector<int> lines;
    for (int l = 0; l < c->GetLineCount(); l++)
        if (c->GetLineLength(l) > 0 && c->IndicatorValueAt(8, c->PositionFromLine(l))) lines.push_back(l + 1);
    return lines;
}

static std::vector<int> lst_range(int a, int b)
{
    // Inclusive at both ends: lst_range(1, 3) gives {1, 2, 3}.
    std::vector<int> v;
    for (int i = a; i <= b; i++) v.push_back(i);
    return v;
}

static int lst_bits(std::initializer_list<int> markers)
{
    // lst_bits({0, 1, 3, 4}) gives 1 + 2 + 8 + 16 = 27, the MarkerGet value of a line carrying
    // those markers.
    int m = 0;
    for (int k : markers) m |= 1 << k;
    return m;
}

TEST_F(EditorTest, TheLexerColoursWordsCommentsAndHashes)
{
    const struct {
        const char *text, *styles;
    } cases[] = {
        {"g1 y 20;x", "110333355"},   // lower case, a spaced number, a comment to the end
        {"T2M6", "4422"},
        {"(open\nG1", "55555011"},    // an unclosed remark ends at the line end
        {"(a) X1", "555033"},
        {"G1X-10.5", "11333333"},
        {"#5=3", "7000"},
        {"N10 H1 X ", "666000030"},   // unknown letter; a space at the end ends the word
    };
    wxStyledTextCtrl *c = listing("");
    // Each case reloads the same control and expects one style character per byte of its text.
    for (const auto &k : cases) {
        listing_program(c, k.text);
        EXPECT_EQ(lst_styles(c, 0, c->GetLength()), k.styles) << k.text;
    }
}

TEST_F(EditorTest, LineNumbersGetThinSpacesAndTheirStyle)
{
    wxStyledTextCtrl *c = listing(ed_lines(12345));
    const struct {
        int line;
        const char *text;
    } cases[] = {{999, "999"}, {1000, "1\u2009000"}, {12345, "12\u2009345"}};
    for (const auto &k : cases) {
        // Each case scrolls and settles first, since the margin text is checked only for lines
        // brought into view; plain numbers carry style 40.
        c->SetFirstVisibleLine(k.line - 3);   // scrolled to as the user would: numbered as shown
        settle();
        EXPECT_EQ(std::string(c->MarginGetText(k.line - 1).utf8_str()), k.text);
        EXPECT_EQ(c->MarginGetStyle(k.line - 1), 40);
    }
}

TEST_F(EditorTest, TheLinesRunAreDimmedForwardAndAfresh)
{
    wxStyledTextCtrl *c = listing(ed_lines(40));
    listing_line(c, 20, false);
    listing_line(c, 26, false);
    EXPECT_EQ(lst_dimmed(c), lst_range(1, 25));
    listing_line(c, 3, false);
    EXPECT_EQ(lst_dimmed(c), lst_range(1, 2));
    EXPECT_EQ(c->MarkerGet(2), lst_bits({0, 1, 3, 4}));
    EXPECT_EQ(c->MarkerGet(25), 0);
}

TEST_F(EditorTest, NoCurrentLineClearsMarksAndRewritesTheOldNumber)
{
    wxStyledTextCtrl *c = listing(ed_lines(10));
    listing_line(c, 5, false);
    EXPECT_EQ(c->MarginGetStyle(4), 41);
    for (int n : {0, 12, -3}) {
        listing_line(c, 5, false);
        listing_line(c, n, false);
        EXPECT_EQ(c->MarkerGet(4), 0) << n;
        if (n < 1) EXPECT_TRUE(lst_dimmed(c).empty()) << n;
        else EXPECT_EQ(lst_dimmed(c), lst_range(1, 4)) << "past the end the run went forward";
        EXPECT_EQ(c->MarginGetStyle(4), 40) << n;
    }
}

TEST_F(EditorTest, TheStoppedLineCarriesItsOwnMarksUntilTheRunGoesOn)
{
    wxStyledTextCtrl *c = listing(ed_lines(10));
    // A stopped line gets markers 5 to 8 and number style 42; the same line sent as running
    // switches to markers 0, 1, 3, 4 and style 41.
    listing_line(c, 7, true);
    EXPECT_EQ(c->MarkerGet(6), lst_bits({5, 6, 7, 8}));
    EXPECT_EQ(c->MarginGetStyle(6), 42);
    listing_line(c, 7, false);
    EXPECT_EQ(c->MarkerGet(6), lst_bits({0, 1, 3, 4}));
    EXPECT_EQ(c->MarginGetStyle(6), 41);
}

TEST_F(EditorTest, OnlyALargeListingBoldsTheCurrentLinesWords)
{
    std::string program = "G1 X1\nG1 X2\nG1 X3\nG1 X4\n";
    for (bool big : {false, true}) {
        wxStyledTextCtrl *c = listing(program);
        if (big) listing_big(c);
        listing_line(c, 3, false);
        listing_line(c, 4, false);
        int l3 = c->PositionFromLine(2), l4 = c->PositionFromLine(3);
        EXPECT_EQ(lst_styles(c, l3, l3 + 5), "11033") << big;
        EXPECT_EQ(lst_styles(c, l4, l4 + 5), big ? "bbadd" : "11033") << big;
        // Destroying the control gives the second pass a fresh listing.
        c->Destroy();
    }
}

TEST_F(EditorTest, FollowingKeepsTheLineAThirdDownAndStopsWhenOff)
{
    wxStyledTextCtrl *c = listing(ed_lines(300));
    int k = c->LinesOnScreen();
    ASSERT_GT(k, 5);
    listing_set_follow(false);
    // With following off, a new current line does not scroll, but listing_show still scrolls and
    // selects the line's text.
    listing_line(c, 150, false);
    EXPECT_EQ(c->GetFirstVisibleLine(), 0) << "nothing scrolls by itself";
    listing_show(c, 200);
    EXPECT_EQ(c->GetFirstVisibleLine(), 199 - k / 3) << "showing a line still scrolls";
    EXPECT_EQ(c->GetSelectedText(), "G1 X200");
    listing_set_follow(true);
    listing_line(c, 160, false);
    EXPECT_EQ(c->GetFirstVisibleLine(), 159 - k / 3);
}

TEST_F(EditorTest, ErrorLinesOutsideTheProgramAreSkippedAndTheFirstScrollsToThirdPlace)
{
    wxStyledTextCtrl *c = listing(ed_lines(50));
    const int lines[] = {4, 0, 300};
    listing_errors(c, lines, 3, true);
    EXPECT_EQ(listing_error_marks(c), 1);
    EXPECT_TRUE(c->MarkerGet(3) & (1 << 2));
    EXPECT_EQ(c->GetFirstVisibleLine(), 1) << "line 4 the third from the top";
    c->SetFirstVisibleLine(10);
    const int zero_first[] = {0, 7};
    listing_errors(c, zero_first, 2, true);
    EXPECT_EQ(c->GetFirstVisibleLine(), 10) << "a first entry of 0 never scrolls";
    EXPECT_EQ(listing_error_marks(c), 1);
    EXPECT_FALSE(listing_breakpoint_shown(c, 0));
    EXPECT_FALSE(listing_breakpoint_shown(c, 52));
}

TEST_F(EditorTest, ANewProgramClearsEveryMarkAndScrollsToTheTop)
{
    wxStyledTextCtrl *c = listing(ed_lines(100));
    // A stopped line at 90 and an error mark on 3 are set up so that reloading can be seen to
    // clear them.
    listing_line(c, 90, true);
    const int err[] = {3};
    listing_errors(c, err, 1, false);
    listing_program(c, nullptr);
    EXPECT_EQ(c->GetLength(), 0) << "null loads an empty listing";
    listing_program(c, ed_lines(100).c_str());
    EXPECT_EQ(c->MarkerNext(0, -1), -1);
    EXPECT_TRUE(lst_dimmed(c).empty());
    EXPECT_EQ(c->GetFirstVisibleLine(), 0);
    c->SetFirstVisibleLine(80);
    settle();
    EXPECT_EQ(c->MarginGetText(89), "90");
    EXPECT_EQ(c->MarginGetStyle(89), 40) << "the old stopped line's number is plain again";
    listing_line(c, 2, false);
    EXPECT_EQ(lst_dimmed(c), lst_range(1, 1)) << "the old current line is gone with the old program";
}
