// The analysis page's views: the summary's rows and findings, the profile list's cells and the
// lobes diagram's depth axis, drawing rule and colours.
#include <array>
#include <cmath>

#include "panels/analysis_page.h"
#include "panels_env.h"

// Fixture for the analysis views. The views are given a pointer to p, and each test fills p
// through lines() before building a view.
struct AnalysisViews : PanelTest {
    Profile p;
    void SetUp() override
    {
        PanelTest::SetUp();
        // Resets the shared runs state, so that no run history from an earlier test reaches these
        // views.
        sm_hist = sm_runs_state_t{};
    }
    // Lines 1.. with time, removed volume and margin; every line cut with feed moves.
    void lines(std::vector<std::array<float, 3>> tvm, double total)
    {
        // Index 0 keeps a default entry so that line numbers start at 1. p.rows then lists the
        // line shown in each row, in order: 1, 2, and so on.
        p.lines.assign(tvm.size() + 1, bridge_pline_t{});
        p.rows.clear();
        for (size_t i = 0; i < tvm.size(); i++) {
            bridge_pline_t &l = p.lines[i + 1];
            // Every line gets kind 2 and 10 N of force. The largest force on any line is therefore
            // 10 N, and the tests tell lines apart only by time, volume and margin.
            l.t = tvm[i][0], l.removed_mm3 = tvm[i][1], l.margin = tvm[i][2], l.kind = 2, l.force_n = 10;
            l.f_prog = 1000, l.f_max = 800;
            p.rows.push_back((int)i + 1);
        }
        p.has_lines = true, p.complete = true, p.total_s = total;
    }
};

TEST_F(AnalysisViews, WithoutTotalTimeSharesAreZeroInTheSummaryAndEmptyInTheList)
{
    // One line of 2.5 s, 4 mm3 removed and margin 0.5, with a total time of 0. The summary's share
    // reads 0.0 % while the list's share cell is empty.
    lines({{2.5f, 4, 0.5f}}, 0);
    Summary *s = new Summary(top, pe_frame(), &p);
    pe_render(s, wxSize(340, 700));
    ASSERT_EQ(s->rows_shown.size(), 1u);
    EXPECT_EQ(s->rows_shown[0], "    1      2.50 s    0.0 %");
    ProfileList *list = new ProfileList(top, &p);
    EXPECT_EQ(list->OnGetItemText(0, 2), "");
    // The list reads p on every call, so raising total_s needs no rebuild. The share is 2.5 / 10 =
    // 25.0 %.
    p.total_s = 10;
    EXPECT_EQ(list->OnGetItemText(0, 2), "25.0 %");
    EXPECT_EQ(list->OnGetItemText(0, 1), "2.500");
    EXPECT_EQ(list->OnGetItemText(0, 3), "1000");
    EXPECT_EQ(list->OnGetItemText(0, 7), "0.50");
    // Row 1 does not exist with a single line, so every cell of it is empty.
    EXPECT_EQ(list->OnGetItemText(1, 0), "");
    EXPECT_EQ(list->GetColumnCount(), 10);
    EXPECT_EQ(ProfileList::Header(3), "Feed asked (mm/min)");
}

TEST_F(AnalysisViews, ALineThatRemovedNothingShowsNoCuttingFigures)
{
    lines({{3, 0, 1.5f}, {1, 2, 0}}, 4);
    p.lines[1].kind = 0;
    ProfileList *list = new ProfileList(top, &p);
    // The cutting columns 3, 4, 6, 7 and 8 stay empty for the line that removed nothing.
    for (int c : {3, 4, 6, 7, 8}) EXPECT_EQ(list->OnGetItemText(0, c), "") << c;
    EXPECT_EQ(list->OnGetItemText(1, 7), "unknown");
    Summary *s = new Summary(top, pe_frame(), &p);
    pe_render(s, wxSize(340, 700));
    ASSERT_FALSE(s->findings.empty());
    EXPECT_EQ(s->findings[0].first, "Highest cutting force 10.0 N on line 2");
    // No chatter finding appears. The only line that removed volume has margin 0, which the list
    // shows as unknown.
    for (auto &f : s->findings) EXPECT_FALSE(f.first.StartsWith("Highest chatter")) << f.first;
}

TEST_F(AnalysisViews, MarginAndEventColours)
{
    struct {
        float margin;
        unsigned events;
        token_ref margin_colour, events_colour;
    } cases[] = {{0.5f, 0x08, &Tokens::ink_soft, &Tokens::ink},
                 {0.8f, 0x04, &Tokens::warn, &Tokens::bad},
                 {1.0f, 0x01, &Tokens::warn, &Tokens::bad},
                 {1.01f, 0x10, &Tokens::bad, &Tokens::bad}};
    // The margins show the colour steps: 0.5 is ink_soft, 0.8 and 1.0 are warn, and 1.01 is bad.
    // For events, 0x08 alone is plain ink and the other bits are bad.
    for (auto &c : cases) {
        lines({{1, 5, c.margin}}, 1);
        p.lines[1].events = (uint16_t)c.events;
        Summary *s = new Summary(top, pe_frame(), &p);
        pe_render(s, wxSize(340, 700));
        // The findings keep a fixed order here: index 1 is the chatter margin and index 3 the
        // events.
        ASSERT_EQ(s->findings.size(), 4u);
        EXPECT_TRUE(s->findings[1].first.StartsWith(wxString::Format("Highest chatter margin %.2f", c.margin)));
        EXPECT_EQ(s->findings[1].second, tok.*c.margin_colour) << c.margin;
        EXPECT_EQ(s->findings[3].second, tok.*c.events_colour) << c.events;
        // A new Summary is created on each pass, so each one is destroyed before the next case.
        s->Destroy();
    }
}

TEST_F(AnalysisViews, LobesDepthAxisAndDrawingRule)
{
    struct {
        int n;
        float zoa, mid;   // the depth of every point but the second, and of the second
        float td_ap;   // one time-domain point, NAN none
        double ap;
        wxSize size;
        int painted;
        double depth_max;
    } cases[] = {{1, 2, 2, NAN, 1, {600, 400}, 0, 0},
                 {3, 1000, 2, NAN, 0.5, {600, 400}, 2, 1.2},      // no-limit depths do not count
                 {3, 0.1f, 0.2f, NAN, 0.3, {600, 400}, 2, 0.5},   // never below 0.5 mm
                 {3, 1000, 2, 3, 0.5, {600, 400}, 2, 3.3},        // the time-domain depth raises it
                 {3, 1000, 2, NAN, 10, {600, 400}, 2, 14},        // and so does ap
                 {3, 1000, 2, NAN, 0.5, {600, 160}, 1, 0}};       // too low for a plot
    // painted is 0 for a single point, 1 when 160 px is too low for a plot, and 2 for a full plot.
    // depth_max is checked only in the full-plot cases.
    for (auto &c : cases) {
        LobesView *v = new LobesView(top, pe_frame());
        bridge_lobes_t &d = v->diagram;
        // With rpm0 10000 and step 5000, three points span 10000 to 20000 rpm. rpm_now is also
        // 18000, inside that range.
        d.n_zoa = c.n, d.rpm0 = 10000, d.step = 5000, d.ap = c.ap, d.rpm_now = 18000;
        // Every point has depth zoa except the second, which has depth mid.
        for (int j = 0; j < c.n; j++) d.zoa[j] = j == 1 ? c.mid : c.zoa;
        // A time-domain point at 15000 rpm is added only when td_ap is a number.
        if (!std::isnan(c.td_ap)) d.n_td = 1, d.td_rpm[0] = 15000, d.td_ap[0] = c.td_ap;
        v->has_diagram = true;
        pe_render(v, c.size);
        EXPECT_EQ(v->painted, c.painted) << c.n << " " << c.ap;
        if (c.painted == 2) {
            EXPECT_NEAR(v->depth_max, c.depth_max, 1e-6) << c.zoa << " " << c.ap;
        }
        v->Destroy();
    }
}

TEST_F(AnalysisViews, TheTimeDomainPointsAreDrawnInTheAccentColour)
{
    LobesView *v = new LobesView(top, pe_frame());
    bridge_lobes_t &d = v->diagram;
    // Every point is at depth 1000, so only the time-domain depth of 1 and ap shape the axis. This
    // gives the 1.1 mm top used below.
    d.n_zoa = 3, d.rpm0 = 10000, d.step = 5000, d.ap = 0.5, d.zoa[0] = d.zoa[1] = d.zoa[2] = 1000;
    d.n_td = 2, d.td_rpm[0] = 12500, d.td_ap[0] = 1, d.td_rpm[1] = 20000, d.td_ap[1] = NAN;
    v->has_diagram = true;
    wxImage im = pe_render(v, wxSize(600, 400));
    ASSERT_EQ(v->painted, 2);
    // x0 60, x1 582, y0 12 + key + 28, y1 340; depth 1 of an axis of 1.1 mm.
    double y0 = 12 + sz.button + 28, y = 340 - 1 / 1.1 * (340 - y0), x = 60 + 0.25 * 522;
    // 12500 rpm is a quarter of the way from 10000 to 20000, so x = 60 + 0.25 * 522 = 190.5,
    // rounded to 191. The depth of 1 on a 1.1 mm axis sits 1/1.1 of the way up from y1 = 340.
    EXPECT_EQ(pe_px(im, (int)std::lround(x), (int)std::lround(y)), tok.accent);
}
