/*
 * Tests the text helpers. wrap_lines breaks text natively for a window. text_wrap measures or
 * draws wrapped lines on a graphics context under a line limit. text_in fits one line into a box.
 * The tests also cover the space and CJK break rules, the TextScan recorder, and the caches behind
 * set_font and the shaped layouts. Most cases draw the same text twice, once through the helper
 * and once straight through the toolkit at the place the helper must choose, then compare pixels.
 * A 12-point UI font in black is the common setting.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <wx/frame.h>

#include "canvas.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

namespace {

const wxColour black(0, 0, 0);

wxFont font12()
{
    return ui_font(nullptr, 12, false);
}

// A window in the UI font for the native wrapping.
struct Window {
    wxFrame *frame = new wxFrame(nullptr, wxID_ANY, "w");
    // The frame carries the UI font so GetTextExtent in width measures with the same font
    // wrap_lines uses.
    Window() { frame->SetFont(font12()); }
    ~Window() { frame->Destroy(); }
    int width(const char *text)
    {
        int w = 0, h = 0;
        frame->GetTextExtent(U(text), &w, &h);
        return w;
    }
};

// Draws `text` exactly where text_in must put it, for comparison.
wxImage drawn(const wxString &text, double x, double y)
{
    // Default-sized canvas, as used by the cases that compare against this image.
    Canvas c;
    set_font(c.gc, font12(), black);
    c.gc->DrawText(text, x, y);
    return c.image();
}

double height_of(const wxString &text)
{
    Canvas c;
    set_font(c.gc, font12(), black);
    double w = 0, h = 0;
    text_extent(c.gc, text, &w, &h);
    return h;
}

double width_of(const wxString &text)
{
    Canvas c;
    set_font(c.gc, font12(), black);
    return text_w(c.gc, text);
}

}  // namespace

TEST(TextWrap, NumberStaysWithItsUnit)
{
    Window w;
    // The width fits "Depth 12 m" but not "Depth 12 mm"; breaking before "mm" would split the
    // number from its unit, so the break moves to the space before 12.
    EXPECT_EQ(wrap_lines(w.frame, "Depth 12 mm", w.width("Depth 12 m")), "Depth\n12 mm");
    // A space less than a third into the line is no place to break.
    EXPECT_EQ(wrap_lines(w.frame, "A 12 mm", w.width("A 12 m")), "A 12 m\nm");
}

TEST(TextWrap, PunctuationKeepsItsPlaceInCjkText)
{
    Window w;
    // Each line fits four characters. "，" and "。" may not start a line, so the fourth character
    // moves down with them. "（" may not end a line, so it moves down alone. Plain CJK breaks at
    // the width.
    struct { const char *text, *fits, *want; } cases[] = {
        {"汉字汉字，汉字", "汉字汉字", "汉字汉\n字，汉字"},
        {"汉字汉字。汉字", "汉字汉字", "汉字汉\n字。汉字"},
        {"汉字汉（汉字）", "汉字汉（", "汉字汉\n（汉字）"},
        {"汉字汉字汉字", "汉字汉字", "汉字汉字\n汉字"},
    };
    for (auto &c : cases)
        EXPECT_EQ(wrap_lines(w.frame, U(c.text), w.width(c.fits)), U(c.want)) << c.text;
}

TEST(TextWrap, NativeLinesAtTheEdges)
{
    Window w;
    // Width 0 wraps nothing; existing newlines, including the blank line, stay as they are.
    EXPECT_EQ(wrap_lines(w.frame, "one two\n\nthree", 0), "one two\n\nthree");
    // At width 1 each character takes its own line, since a lone character always shows.
    EXPECT_EQ(wrap_lines(w.frame, "abc", 1), "a\nb\nc");
    EXPECT_EQ(wrap_lines(w.frame, "one two\n\nthree", 1000), "one two\n\nthree");
    // Spaces at the break leave neither line.
    EXPECT_EQ(wrap_lines(w.frame, "one two", w.width("one tw")), "one\ntwo");
}

TEST(TextWrap, MeasuresLinesWithoutDrawing)
{
    Canvas c;
    set_font(c.gc, font12(), black);
    // Line pitch is 1.25 times the text height; every expected total below is a whole number of
    // these.
    double lh = 1.25 * text_h(c.gc);
    ASSERT_GT(lh, 0);
    // The blank line between "one" and "two" counts, giving three lines.
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "one\n\ntwo", 0, 0, 500, 10, false), 3 * lh);
    // A trailing newline adds an empty last line.
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "one\n", 0, 0, 500, 10, false), 2 * lh);
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "", 0, 0, 500, 10, false), 0);
    // A line limit of 0 lays out nothing.
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "one", 0, 0, 500, 0, false), 0);
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "one two three", 0, 0, text_w(c.gc, "one tw"), 10, false),
                     3 * lh);
    // The same text that needs three lines is cut to the limit of two.
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "one two three", 0, 0, text_w(c.gc, "one tw"), 2, false),
                     2 * lh);
    // Latin and CJK lines are equally high.
    EXPECT_EQ(text_h(c.gc), height_of(U("Ag汉")));
}

TEST(TextWrap, DrawsEachLineOnWholePixels)
{
    Canvas c(200, 80);
    set_font(c.gc, font12(), black);
    double th = text_h(c.gc), lh = 1.25 * th;
    double width = text_w(c.gc, "Depth 12 m");
    // x 3.6 rounds to 4. Each line's top is y plus half the spare pitch (lh - th) / 2, rounded
    // half up, with the second line one pitch lower.
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "Depth 12 mm", 3.6, 2.6, width, 5, true), 2 * lh);
    wxImage got = c.image();

    Canvas e(200, 80);
    set_font(e.gc, font12(), black);
    e.gc->DrawText("Depth", 4, std::floor(2.6 + (lh - th) / 2 + 0.5));
    e.gc->DrawText("12 mm", 4, std::floor(2.6 + lh + (lh - th) / 2 + 0.5));
    EXPECT_TRUE(same_pixels(got, e.image()));
}

TEST(TextWrap, LastAllowedLineEndsInAnEllipsis)
{
    Canvas c;
    set_font(c.gc, font12(), black);
    double lh = 1.25 * text_h(c.gc);
    // The width is exactly that of "one two…", so one allowed line shows the first two words and
    // the ellipsis.
    double width = text_w(c.gc, U("one two…"));
    EXPECT_DOUBLE_EQ(text_wrap(c.gc, "one two three", 0, 0, width, 1, true), lh);
    wxImage got = c.image();

    Canvas e;
    set_font(e.gc, font12(), black);
    // Align -1 places the text at the left edge, as the wrapped last line must be.
    text_in(e.gc, U("one two…"), 0, 0, width, lh, -1);
    EXPECT_TRUE(same_pixels(got, e.image()));
}

TEST(TextIn, FitsCutsAndPlaces)
{
    // The expected top centres this height in the 40-px box and rounds it half up.
    double th = height_of("abcdefghijkl");
    double cut_w = width_of(U("abcdef…"));
    struct {
        const char *text;
        double x, w;
        int align;
        const char *shown;
        double left;
    } cases[] = {
        {"abc", 10.5, 150, -1, "abc", 11},
        {"abc", 10.49, 150, -1, "abc", 10},
        {"abc", 0, 150, 1, "abc", std::floor(150 - width_of("abc") + 0.5)},
        {"abc", 0, 150, 0, "abc", std::floor((150 - width_of("abc")) / 2 + 0.5)},
        {"abcdefghijkl", 4, cut_w, -1, "abcdef…", 4},
        {"W", 4, 2, -1, "W", 4},   // a lone character shows whole
    };
    for (auto &c : cases) {
        Canvas got;
        set_font(got.gc, font12(), black);
        text_in(got.gc, c.text, c.x, 5, c.w, 40, c.align);
        wxImage want = drawn(U(c.shown), c.left, std::floor(5 + (40 - th) / 2 + 0.5));
        EXPECT_TRUE(same_pixels(got.image(), want)) << c.text << " at " << c.x;
    }
}

TEST(TextScanning, RecordsCutAndWholeTexts)
{
    // text_scan is global, so it is reset before and after so that other tests see no counts.
    text_scan = TextScan();
    text_scan.on = true;
    {
        Canvas c;
        set_font(c.gc, font12(), black);
        text_in(c.gc, "W", 0, 0, 2, 20, -1);
        text_in(c.gc, "abcdefghijkl", 0, 0, 20, 20, -1);
        // Empty text is not recorded.
        text_in(c.gc, "", 0, 0, 20, 20, -1);
        text_scan.strict = true;
        text_in(c.gc, "xyzxyzxyz", 0, 0, 20, 20, -1);
        text_scan.strict = false;
    }
    // Three texts were seen. "W" shows whole, so it counts in neither cut nor latin. The strict
    // counters hold only the text drawn while strict was set.
    EXPECT_EQ(text_scan.seen, 3);
    EXPECT_EQ(text_scan.cut, 2);
    EXPECT_EQ(text_scan.first_cut, "abcdefghijkl");
    EXPECT_EQ(text_scan.strict_cut, 1);
    EXPECT_EQ(text_scan.first_strict_cut, "xyzxyzxyz");
    EXPECT_EQ(text_scan.latin, 2);
    EXPECT_EQ(text_scan.first_latin, "abcdefghijkl");
    text_scan = TextScan();
}

TEST(TextScanning, CountsCjkSamplesAllowanceAndMissingGlyphs)
{
    TextScan s;
    // Texts inside the allowed string are seen but not counted as CJK.
    s.allow = U("机床");
    s.Saw("", false);
    EXPECT_EQ(s.seen, 0);
    for (const char *t : {"一", "二", "三", "四", "五"}) s.Saw(U(t), false);
    s.Saw(U("机床"), false);
    s.Saw(U("机"), false);   // contained in the allowed name
    s.Saw(U("ひらがな"), false);
    // Seen counts all eight non-empty texts. cjk counts the five single characters, but only four
    // are kept as samples. The kana are not counted, since has_cjk is false for them.
    EXPECT_EQ(s.seen, 8);
    EXPECT_EQ(s.cjk, 5);
    EXPECT_EQ(s.cjk_samples.size(), 4u);
    EXPECT_EQ(s.first_cjk, U("一"));
    EXPECT_EQ(s.latin, 0);
    // This text adds nothing to the latin count either.
    s.Saw(U("«abc»"), false);
    EXPECT_EQ(s.latin, 0);
    EXPECT_EQ(s.missing, 0);
    s.Saw(U("\xF3\xB0\x80\x81"), false);   // private use: no font has it
    EXPECT_EQ(s.missing, 1);
    EXPECT_EQ(s.missing_samples.size(), 1u);
}

TEST(TextBreaks, SpacesAndCharacterClasses)
{
    // break_space returns the index of the space to break at within the first n characters, or
    // npos when none fits. A number stays with the word after it, so "x 12 mm" at 6 breaks at 1.
    struct { const char *text; size_t n, want; } spaces[] = {
        {"Depth 12 mm", 10, 5}, {"Depth 12 mm", 4, wxString::npos}, {"a b", 2, 1},
        {"12 34", 4, 2}, {"12  mm", 5, 3}, {"x 12 mm", 6, 1}, {" 12 mm", 5, 0},
    };
    for (auto &c : spaces) EXPECT_EQ(break_space(c.text, c.n), c.want) << c.text << " " << c.n;

    wxString kana = U("ひらがな");
    // Kana are CJK characters for breaking, yet has_cjk is false for a string of them. Index 4 is
    // past the end and gives false.
    EXPECT_FALSE(has_cjk(kana));
    for (size_t i = 0; i < kana.length(); i++) EXPECT_TRUE(cjk_char_at(kana, i));
    EXPECT_FALSE(cjk_char_at(kana, 4));
    EXPECT_TRUE(has_cjk(U("a汉")));
    EXPECT_TRUE(has_cjk(U("，")));
    // Hangul does not count as CJK.
    EXPECT_FALSE(has_cjk(U("한국어")));
    EXPECT_TRUE(cjk_break_ok(U("a汉"), 1));
    EXPECT_TRUE(cjk_break_ok(U("汉a"), 1));
    EXPECT_FALSE(cjk_break_ok("ab", 1));
    // A break between two Latin letters, or at the end of the string, is refused.
    EXPECT_FALSE(cjk_break_ok(U("汉汉"), 2));
}

TEST(SetFont, CachesPerFontAndColour)
{
    Canvas c;
    wxFont f = ui_font(nullptr, 11, false);
    set_font(c.gc, f, wxColour(1, 2, 3));
    size_t before = set_font_cached();
    set_font(c.gc, f, wxColour(1, 2, 3));
    // The same font and colour reuse their entry.
    EXPECT_EQ(set_font_cached(), before);
    set_font(c.gc, f, wxColour(3, 2, 1));
    set_font(c.gc, ui_font(nullptr, 11, true), wxColour(3, 2, 1));
    // A new colour and a bold face each add one entry.
    EXPECT_EQ(set_font_cached(), before + 2);

    // An invalid font changes nothing.
    set_font(c.gc, ui_font(nullptr, 30, false), black);
    double wide = text_w(c.gc, "Ag");
    size_t held = set_font_cached();
    set_font(c.gc, wxFont(), wxColour(9, 9, 9));
    // Width unchanged shows the 30-point font stayed on the context.
    EXPECT_EQ(text_w(c.gc, "Ag"), wide);
    EXPECT_EQ(set_font_cached(), held);
}

TEST(SetFont, EmptiesTheCachePastFourThousand)
{
    Canvas c;
    wxFont f = ui_font(nullptr, 9, false);
    int i = 0;
    // Each pass adds one entry under a new colour; the bound stops the loop if the cache never
    // grows.
    while (set_font_cached() < 4001) {
        set_font(c.gc, f, wxColour((unsigned long)(0x400000 + i)));
        i++;
        ASSERT_LT(i, 10000);
    }
    set_font(c.gc, f, wxColour(0x123456));   // a colour not used above
    // The cache emptied at 4001 entries and then stored this colour alone.
    EXPECT_EQ(set_font_cached(), 1u);
}

// Kept layouts must paint and measure exactly as the toolkit does for the same font and text:
// across faces, weights, fractional sizes, colours with alpha, CJK text and half-pixel places.
TEST(ShapedText, SamePixelsAndSizesAsTheToolkit)
{
    struct {
        wxFont font;
        wxColour ink;
    } fonts[] = {
        {ui_font(nullptr, 8.625, false), wxColour(20, 30, 40)},
        {ui_font(nullptr, 8.625, true), wxColour(200, 30, 40, 128)},
        {mono_font(nullptr, 0.75 * 27, true), wxColour(0, 90, 0)},
        {ui_font(nullptr, 11.25, false), black},
    };
    const char *texts[] = {"Pocket 12 width", "-888.888", "±0.05 · 10.012", "汉字 Ag", "…", "x"};
    for (auto &f : fonts)
        for (const char *text : texts) {
            for (double x : {3.0, 7.5}) {
                Canvas got(400, 50);
                set_font(got.gc, f.font, f.ink);
                text_in(got.gc, U(text), x, 4, 390, 40, -1);
                // text_h is compared with the height of "Ag汉", not of the drawn text.
                double w = text_w(got.gc, U(text)), h = text_h(got.gc);
                wxImage image = got.image();

                Canvas want(400, 50);
                set_font(want.gc, f.font, f.ink);
                wxDouble tw = 0, th = 0, ah = 0, d = 0, l = 0;
                want.gc->GetTextExtent(U(text), &tw, &th, &d, &l);
                want.gc->GetTextExtent(U("Ag汉"), nullptr, &ah, &d, &l);
                // The expected draw rounds x half up and centres the text by its own height in the
                // 40-px box.
                want.gc->DrawText(U(text), std::floor(x + 0.5), std::floor(4 + (40 - th) / 2 + 0.5));
                EXPECT_TRUE(same_pixels(image, want.image())) << text << " at " << x;
                EXPECT_EQ(w, tw) << text;
                EXPECT_EQ(h, ah) << text;
            }
        }
    // At least one shaped layout was kept while drawing these texts.
    EXPECT_GT(text_layouts_cached(), 0u);
}

// A layout made on one context serves another in its own colour, and a context's texts take
// the font chosen last on it.
TEST(ShapedText, FollowsTheFontOfItsOwnContext)
{
    wxFont f = ui_font(nullptr, 12, false), bold = ui_font(nullptr, 12, true);
    double th = height_of("abc");
    // Vertical centring of "abc" in each 30-px band, rounded half up.
    double top = std::floor((30 - th) / 2 + 0.5);
    Canvas a, b;
    set_font(a.gc, f, wxColour(200, 0, 0));
    text_in(a.gc, "abc", 0, 0, 100, 30, -1);
    set_font(b.gc, f, wxColour(0, 0, 200));
    text_in(b.gc, "abc", 0, 0, 100, 30, -1);
    set_font(a.gc, bold, wxColour(200, 0, 0));
    // The bold face set last on a must reach this text, even though a layout for "abc" already
    // exists.
    text_in(a.gc, "abc", 0, 30, 100, 30, -1);

    Canvas wa, wb;
    set_font(wa.gc, f, wxColour(200, 0, 0));
    wa.gc->DrawText("abc", 0, top);
    set_font(wa.gc, bold, wxColour(200, 0, 0));
    wa.gc->DrawText("abc", 0, 30 + top);
    set_font(wb.gc, f, wxColour(0, 0, 200));
    wb.gc->DrawText("abc", 0, top);
    EXPECT_TRUE(same_pixels(a.image(), wa.image()));
    EXPECT_TRUE(same_pixels(b.image(), wb.image()));
}
