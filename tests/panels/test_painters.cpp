// The gauge, knob and bar painters, read back from memory bitmaps.
#include <cmath>

#include "canvas.h"
#include "panels/painters.h"
#include "panels_env.h"
#include "widgets/fonts.h"
#include "widgets/text.h"

// The pixel at radius r and angle deg (clockwise from +x) about (cx, cy).
static wxColour pt_at(const wxImage &im, double cx, double cy, double r, double deg)
{
    // Image y grows downward, so increasing angles turn clockwise. floor keeps the rounding
    // direction the same on both sides of the centre.
    double a = deg * M_PI / 180;
    return pe_px(im, (int)floor(cx + r * cos(a)), (int)floor(cy + r * sin(a)));
}

static bool pt_dark(const wxColour &c)
{
    // A pixel is dark when its channel sum is below 300, that is, an average under 100.
    return c.Red() + c.Green() + c.Blue() < 3 * 100;
}

static sm_gauge_t pt_gauge(double value, double max, int level)
{
    sm_gauge_t g = {};
    // The target is -1 in every case except the target test, which sets its own.
    g.value = value, g.max = max, g.level = level, g.target = -1;
    return g;
}

struct PanelPainters : PanelTest {};

TEST_F(PanelPainters, GaugeValueArcFollowsLevelAndScale)
{
    struct {
        sm_gauge_t g;
        wxColour Tokens::*arc;   // colour half-way along the first quarter of the scale
    } cases[] = {
        {pt_gauge(50, 100, 3), &Tokens::bad_fill},
        {pt_gauge(50, 100, 2), &Tokens::warn_fill},
        {pt_gauge(50, 100, 1), &Tokens::chart_ink},
        {pt_gauge(50, 0, 3), &Tokens::well},     // no scale: no value arc
        {pt_gauge(50, 100, 4), &Tokens::well},   // idle
    };
    // Each case draws on a fresh 120 × 140 canvas with wide limits and no extent output. It then
    // samples radius 47 about (56, 56) at one eighth of the scale.
    for (auto &c : cases) {
        Canvas cv(120, 140);
        gauge(cv.gc, top, 0, 0, c.g, false, -1e9, 1e9, nullptr);
        wxImage im = cv.image();
        EXPECT_EQ(pt_at(im, 56, 56, 47, scale_deg(0.125)), tok.*c.arc) << c.g.max << " level " << c.g.level;
    }
}

TEST_F(PanelPainters, TargetAboveMaxSitsAtTheScaleEnd)
{
    sm_gauge_t g = pt_gauge(0, 100, 1);
    g.target = 250;
    Canvas cv(120, 140);
    gauge(cv.gc, top, 0, 0, g, false, -1e9, 1e9, nullptr);
    wxImage im = cv.image();
    // The target 250 on a 100 scale is drawn at 405° (135° + 270°), the end of the scale. 10°
    // earlier, the pixel must be light.
    EXPECT_TRUE(pt_dark(pt_at(im, 56, 56, 52.5, 405))) << "mark at the end";
    EXPECT_FALSE(pt_dark(pt_at(im, 56, 56, 52.5, 395)));
}

TEST_F(PanelPainters, KnobPointsAlongItsScale)
{
    // 55 %: (55 − 10) / 190 of 270° after 135° is 198.9°.
    Canvas cv(80, 100);
    knob(cv.gc, top, 0, 0, 55, true, false, "Feed", false, nullptr);
    wxImage im = cv.image();
    // Radius 12 lies on the needle. 30° either side of it, the pixels must be light.
    EXPECT_TRUE(pt_dark(pt_at(im, 34, 34, 12, 198.9)));
    EXPECT_FALSE(pt_dark(pt_at(im, 34, 34, 12, 198.9 + 30)));
    EXPECT_FALSE(pt_dark(pt_at(im, 34, 34, 12, 198.9 - 30)));
}

TEST_F(PanelPainters, KnobPairKeepsTheMinimumGap)
{
    Canvas cv(10, 10);
    double xs[2];
    wxString short_caps[2] = {"F", "S"};
    knob_xs(cv.gc, top, short_caps, false, 16, 200, xs, 1000);
    // Short captions leave the pair exactly at the 200 px gap.
    EXPECT_DOUBLE_EQ(xs[1] - xs[0], 200);

    wxString long_caps[2] = {"Feed override of the whole program", "Spindle override of the whole program"};
    knob_xs(cv.gc, top, long_caps, false, 16, 120, xs, 10000);
    double free_gap = xs[1] - xs[0];
    // Long captions with ample room spread the knobs wider than the 120 px gap.
    EXPECT_GT(free_gap, 120);
    double tight[2];
    knob_xs(cv.gc, top, long_caps, false, 16, 120, tight, 250);
    // With only 250 px, the first knob stays put and the second moves left, but no closer than 120
    // px.
    EXPECT_DOUBLE_EQ(tight[0], xs[0]);
    EXPECT_LT(tight[1], xs[1]) << "moved left for the room";
    EXPECT_DOUBLE_EQ(tight[1] - tight[0], 120) << "but never closer than the gap";
}

TEST_F(PanelPainters, BarFillsByLevel)
{
    sm_bar_t b = {};
    b.value = 50, b.max = 100, b.mark = -1;
    // The bar starts at x 10 and is 200 px wide, so 50 % fills up to x 110. x 50 is inside the
    // fill and x 180 is on the empty track.
    for (int level : {1, 3, 4}) {
        b.level = level;
        Canvas cv(220, 40);
        bar(cv.gc, top, 10, 0, 200, b, false);
        wxImage im = cv.image();
        // Text row 17, gap 5, bar 6: the bar's middle is y 25; x 50 lies in the filled half.
        wxColour want = level == 4 ? tok.well : level_fill(level);
        EXPECT_EQ(pe_px(im, 50, 25), want) << "level " << level;
        EXPECT_EQ(pe_px(im, 180, 25), tok.well);
    }
}

TEST_F(PanelPainters, LongDetailShrinksThenEndsInEllipsisWithinItsLimits)
{
    sm_gauge_t g = pt_gauge(1, 10, 1);
    snprintf(g.detail, sizeof g.detail, "%s", "A detail line that is much too long for the space under the dial");
    Canvas cv(300, 140);
    // text_scan is reset and switched on only around the gauge call so that it records that call's
    // first cut.
    text_scan = TextScan{};
    text_scan.on = true;
    double ext[2] = {0, 0};
    gauge(cv.gc, top, 40, 0, g, false, 20, 220, ext);
    text_scan.on = false;
    // The detail's extent must not start left of the 20 px limit.
    EXPECT_GE(ext[0], 20);
    set_font(cv.gc, ui_font(top, 0.75 * 9.5, false), tok.ink);
    EXPECT_NEAR(ext[1] - ext[0], text_w(cv.gc, U(g.detail)), 0.01) << "measured at 9.5 px";
    EXPECT_EQ(text_scan.first_cut, U(g.detail)) << "cut with an ellipsis";
}
