// The curves view's painting: the empty texts, the narrow legend, gaps over NaN runs, the bands'
// heights, the margin's limit line and the time axis's decimals.
#include <cmath>

#include "panels_env.h"
#include "widgets/text.h"

struct CurvesPaint : PanelTest {
    // n samples 0.125 s apart from t0, every curve at `value`.
    static void fill(CurvesView &v, int n, double t0, float value)
    {
        // Every cell of the n samples is set to value, then column 0 is set to times 0.125 s
        // apart.
        std::vector<double> r((size_t)n * 15, value);
        for (int i = 0; i < n; i++) r[(size_t)i * 15] = t0 + i * 0.125;
        v.Add(r.data(), n);
    }
    static void only(CurvesView &v, std::initializer_list<int> curves)
    {
        // Curves are numbered from 1 here, while shown is indexed from 0.
        for (bool &s : v.shown) s = false;
        for (int n : curves) v.shown[n - 1] = true;
    }
    static bool inked(const wxImage &im, int x, int y0, int y1)
    {
        // True if any pixel of column x from y0 to y1 (both included) is not the panel colour.
        for (int y = y0; y <= y1; y++)
            if (pe_px(im, x, y) != tok.panel) return true;
        return false;
    }
};

TEST_F(CurvesPaint, EmptyTextsSayWhatIsMissing)
{
    CurvesView v(top, pe_frame());
    // So narrow that no chip fits: the empty text is the only one with words.
    text_scan = TextScan{};
    text_scan.on = true;
    wxImage im = pe_render(&v, wxSize(135, 120));
    text_scan.on = false;
    // first_latin records the first Latin text drawn, which must be the empty-view message.
    EXPECT_EQ(text_scan.first_latin, "Curves show here once the machine moves");
    ASSERT_EQ(v.hits.size(), 3u) << "only the window choice";
    EXPECT_EQ(v.hits[0].id, 2100);
    // At 135 px the second window choice sits at 135 - 124 + 38 = 49, and it is 38 by 22 px.
    EXPECT_EQ(v.hits[1].rect, wxRect(135 - 124 + 38, 4, 38, 22));
    for (int y = 60; y < 120; y++) EXPECT_FALSE(inked(im, 60, y, y)) << y;

    fill(v, 8, 0, 1);
    only(v, {});
    text_scan = TextScan{};
    text_scan.on = true;
    pe_render(&v, wxSize(135, 120));
    text_scan.on = false;
    // Once data exists but no curve is shown, the empty text asks for a curve instead.
    EXPECT_EQ(text_scan.first_latin, "Choose a curve");
}

TEST_F(CurvesPaint, LegendStopsBeforeTheWindowChoice)
{
    CurvesView v(top, pe_frame());
    pe_render(&v, wxSize(600, 200));
    ASSERT_GT(v.hits.size(), 4u);
    int chips = (int)v.hits.size() - 3;
    EXPECT_LT(chips, 14);
    for (int i = 0; i < chips; i++) {
        EXPECT_EQ(v.hits[i].id, 2000 + i);
        // Every chip ends before 600 - 130 = 470 px, where the window choice begins.
        EXPECT_LE(v.hits[i].rect.GetRight() + 1, 600 - 130);
    }
    EXPECT_EQ(v.hits[chips].id, 2100);
}

TEST_F(CurvesPaint, ARunOfNanLeavesAGapOverItsColumnsOnly)
{
    CurvesView v(top, pe_frame());
    only(v, {1});
    v.window = 0;
    // 81 samples 0.125 s apart give 5 px per sample. Sample k is drawn at column 5k + 8.
    fill(v, 81, 0, 0.5f);   // 0 to 10 s: column 5k + 8 on a 400 px plot
    for (int k = 30; k < 40; k++) v.values[0][k] = NAN;
    wxImage im = pe_render(&v, wxSize(416, 200));
    // The value 0.5 on a scale of 0.55 over 144 px gives y = 181 - 130.9, which is 50.
    int y = (int)(32 + 152 - 3 - 0.5 / 0.55 * 144);
    for (int x : {100, 150, 153, 208, 212, 300}) EXPECT_TRUE(inked(im, x, y - 2, y + 2)) << x;
    // Samples 30 to 39 fall on columns 158 to 203, so 156 to 205 stay blank. Samples 29 and 40 at
    // columns 153 and 208 are still drawn.
    for (int x = 156; x <= 205; x++) EXPECT_FALSE(inked(im, x, y - 2, y + 2)) << x;
}

TEST_F(CurvesPaint, FourCurvesTakeAQuarterEach)
{
    CurvesView v(top, pe_frame());
    only(v, {1, 2, 3, 4});
    fill(v, 4, 0, NAN);
    wxImage im = pe_render(&v, wxSize(500, 48 + 400));
    for (int j = 0; j < 4; j++) {
        // Four curves split 400 px into bands of 100. Each band's last row is a separator line,
        // with panel colour just above it.
        int sep = 32 + 100 * j + 99;
        EXPECT_EQ(pe_px(im, 300, sep), tok.line) << j;
        EXPECT_EQ(pe_px(im, 300, sep - 1), tok.panel) << j;
    }
}

TEST_F(CurvesPaint, LowMarginKeepsItsScaleForTheLimitLine)
{
    CurvesView v(top, pe_frame());
    only(v, {9});
    fill(v, 40, 0, 0.5f);
    wxImage im = pe_render(&v, wxSize(500, 200));
    // The margin 0.5 keeps a scale of 1.32, so the limit 1 sits 144 / 1.32 = 109 px above y = 181,
    // near row 72.
    double y1 = 32 + 152 - 3 - (1 / 1.32) * 144;
    int red = 0;
    for (int x = 100; x < 490; x++) {
        bool hit = false;
        for (int y = (int)y1 - 1; y <= (int)y1 + 1; y++) {
            wxColour c = pe_px(im, x, y);
            hit |= c.Red() > c.Green() + 40;
        }
        red += hit;
    }
    // Counts the 390 columns with a red pixel near that row. The count must be over 40 and under
    // 350, so the line is there but not solid.
    EXPECT_GT(red, 40) << "a dashed red line";
    EXPECT_LT(red, 390 - 40);
}

TEST_F(CurvesPaint, TenSecondWindowLabelsOneDecimal)
{
    struct {
        int window;
        const char *first;
    } cases[] = {{0, "12345668.5 s"}, {1, "12345648 s"}};
    for (auto &c : cases) {
        CurvesView v(top, pe_frame());
        only(v, {1});
        v.window = c.window;
        // The last sample is at 12345678.5 s. The 10 s window's first label then shows one
        // decimal, and window 1's first label shows none.
        fill(v, 8, 12345678.5 - 7 * 0.125, 1);
        // Such long times do not fit their 44 px: the cut texts are kept whole.
        text_scan = TextScan{};
        text_scan.on = true;
        // Strict mode records each text that was cut whole. The first one is the axis's first time
        // label.
        text_scan.strict = true;
        pe_render(&v, wxSize(900, 200));
        TextScan seen = text_scan;
        text_scan = TextScan{};
        ASSERT_FALSE(seen.strict_samples.empty()) << c.window;
        EXPECT_EQ(seen.strict_samples[0], c.first);
    }
}
