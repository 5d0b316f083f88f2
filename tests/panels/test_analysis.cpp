// The analysis page's data: the profile's rows, the worst chatter margin, its curves view and the
// entry points without a page.
#include <cmath>

#include "panels/analysis_page.h"
#include "panels_env.h"

struct Analysis : PanelTest {};

TEST_F(Analysis, ProfileRowsDropIdleLinesAndKeepLineOrderForEqualTimes)
{
    std::vector<bridge_pline_t> lines(6, bridge_pline_t{});
    lines[1].t = 2, lines[2].kind = 1, lines[3].t = 5, lines[4].t = 2, lines[5].t = 0;
    bridge_profile_t p = {7, 3, 1, 0, 5, 11.5, lines.data()};
    Profile pr;
    profile_take(pr, &p);
    EXPECT_EQ(pr.rows, (std::vector<int>{3, 1, 4, 2}));
    EXPECT_TRUE(pr.has_lines && pr.running && !pr.complete);
    EXPECT_EQ(pr.lines.size(), 6u);
    for (bridge_pline_t &l : lines) l = bridge_pline_t{};
    profile_take(pr, &p);
    EXPECT_TRUE(pr.rows.empty());
    bridge_profile_t none = {1, 1, 0, 0, 0, 0, nullptr};
    profile_take(pr, &none);
    EXPECT_TRUE(pr.lines.empty() && !pr.has_lines);
}

TEST_F(Analysis, WorstMarginIsTheFirstLargestAmongCuttingLines)
{
    std::vector<bridge_pline_t> lines(5, bridge_pline_t{});
    const float margin[5] = {0, 0.9f, 1.4f, 1.1f, 1.1f}, removed[5] = {0, 5, 0, 2, 3};
    for (int i = 1; i < 5; i++) lines[i].margin = margin[i], lines[i].removed_mm3 = removed[i];
    EXPECT_EQ(AnalysisPage::worst_margin_line(lines, {1, 2, 3, 4}), 3);
    lines[1].margin = NAN;
    EXPECT_EQ(AnalysisPage::worst_margin_line(lines, {1, 2}), 0);
    EXPECT_EQ(analysis_test_worst_margin(), 2);
}

TEST_F(Analysis, EntryPointsWithoutAPageDoNothing)
{
    const double row[15] = {1};
    bridge_profile_t p = {};
    analysis_profile(nullptr, &p);
    analysis_curves(nullptr, row, 1);
    EXPECT_EQ(analysis_curve_patch(nullptr, row, 1), 0);
    analysis_update(nullptr, true);
    analysis_lobes(nullptr, nullptr);
    EXPECT_EQ(analysis_profile_rows(nullptr), 0);
    EXPECT_EQ(analysis_curve_samples(nullptr), 0);
    EXPECT_EQ(analysis_window(nullptr), nullptr);
}

TEST_F(Analysis, ThePageKeepsItsOwnCurves)
{
    AnalysisPage *page = analysis_create(top, pe_frame());
    double rows[30] = {1, 2};
    rows[15] = 2;
    rows[24] = NAN;
    analysis_curves(page, rows, 2);
    EXPECT_EQ(analysis_curve_samples(page), 2);
    const double patch[2] = {2, 0.8};
    EXPECT_EQ(analysis_curve_patch(page, patch, 1), 1);
    EXPECT_EQ(analysis_curve_patch(page, patch, 0), 0);
    analysis_curves(page, rows, 0);
    EXPECT_EQ(analysis_curve_samples(page), 2);
}
