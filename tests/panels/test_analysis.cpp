// The analysis page: the profile's rows, the worst chatter margin, its curves view, the runs
// list, the book and its tabs, row activation and the entry points without a page.
#include <cmath>
#include <cstring>

#include <wx/simplebook.h>

#include "panels/analysis_page.h"
#include "panels_env.h"

struct Analysis : PanelTest {
    void SetUp() override
    {
        PanelTest::SetUp();
        // The run history is shared model state and is cleared before every test.
        sm_hist = sm_runs_state_t{};
    }
};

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
    // Once every line is zeroed, none gets a row. A profile with no line array also empties lines
    // and clears has_lines.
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
    // A NaN margin does not count, and with no cutting line left the answer is 0.
    EXPECT_EQ(AnalysisPage::worst_margin_line(lines, {1, 2}), 0);
    EXPECT_EQ(analysis_test_worst_margin(), 2);
}

TEST_F(Analysis, EntryPointsWithoutAPageDoNothing)
{
    // Every call with a null page returns 0, false, null or "no page", and the points count is
    // zeroed from 7.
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
    int points = 7;
    EXPECT_FALSE(analysis_have_lobes(nullptr, &points));
    EXPECT_EQ(points, 0);
    analysis_colours(nullptr);
    analysis_relang(nullptr);
    EXPECT_EQ(analysis_columns_cut(nullptr), "no page");
}

TEST_F(Analysis, ThePageKeepsItsOwnCurves)
{
    AnalysisPage *page = analysis_create(top, pe_frame());
    top->SendSizeEvent();
    settle();
    // Rows of 15 values each: rows[15] starts the second row, and a NaN inside it still leaves two
    // samples.
    double rows[30] = {1, 2};
    rows[15] = 2;
    rows[24] = NAN;
    analysis_curves(page, rows, 2);
    EXPECT_EQ(analysis_curve_samples(page), 2);
    const double patch[2] = {2, 0.8};
    // A patch with a count of 1 reports 1, and one with a count of 0 reports 0.
    EXPECT_EQ(analysis_curve_patch(page, patch, 1), 1);
    EXPECT_EQ(analysis_curve_patch(page, patch, 0), 0);
    // Handing over zero rows keeps the two samples already held.
    analysis_curves(page, rows, 0);
    EXPECT_EQ(analysis_curve_samples(page), 2);
}

TEST_F(Analysis, RunsListNewestFirstWithFailedRunsInBad)
{
    for (int i = 0; i < 64; i++) {
        sm_run_t &r = sm_hist.runs[i];
        snprintf(r.name, sizeof r.name, "part%d.nc", i);
        // End code 5 is shown as "Alarm", 1 as done and 3 as aborted. Only done is not drawn in
        // the bad colour.
        r.end = i == 63 ? 5 : i == 62 ? 1 : 3;
        r.duration = 75;
    }
    sm_hist.count = 64, sm_hist.rev = 9;
    AnalysisPage *page = analysis_create(top, pe_frame());
    top->SendSizeEvent();
    settle();
    analysis_update(page, false);
    ASSERT_EQ(page->runs->GetItemCount(), 64);
    // runs_seen remembers the history's rev so that an unchanged history is not refilled.
    EXPECT_EQ(page->runs_seen, 9);
    EXPECT_EQ(page->runs->GetItemText(0, 0), "part63.nc");
    EXPECT_EQ(page->runs->GetItemText(0, 1), "Alarm");
    // 75 s is shown as "1 min 15 s".
    EXPECT_EQ(page->runs->GetItemText(0, 2), "1 min 15 s");
    EXPECT_EQ(page->runs->GetItemText(63, 0), "part0.nc");
    EXPECT_EQ(page->runs->GetItemTextColour(0), tok.bad);
    EXPECT_NE(page->runs->GetItemTextColour(1), tok.bad);   // done
    EXPECT_EQ(page->runs->GetItemTextColour(2), tok.bad);   // aborted

    // A narrow list keeps the program column at 80 px; a cut column is named.
    page->runs->SetSize(wxSize(200, 300));
    page->FitRuns();
    EXPECT_EQ(page->runs->GetColumnWidth(0), 80);
    EXPECT_EQ(analysis_columns_cut(page), "");
    // Narrowing the Result column to 10 px makes it the named cut column.
    page->runs->SetColumnWidth(1, 10);
    EXPECT_TRUE(analysis_columns_cut(page).StartsWith("\"Result\" 10 < ")) << analysis_columns_cut(page);

    // An unchanged history is not refilled; a hidden page does nothing.
    page->runs->DeleteItem(0);
    // The rev is still 9, so the deleted row is not put back.
    analysis_update(page, false);
    EXPECT_EQ(page->runs->GetItemCount(), 63);
    page->Hide();
    analysis_update(page, true);
    EXPECT_EQ(page->runs->GetItemCount(), 63);
}

TEST_F(Analysis, EveryLobesRecordShowsTheLobesPage)
{
    AnalysisPage *page = analysis_create(top, pe_frame());
    EXPECT_FALSE(analysis_have_lobes(page, nullptr));
    bridge_lobes_t l = {};
    l.n_zoa = 3;
    // A record with three points switches the book to page 1 and marks tab 1001 as selected (state
    // 2).
    analysis_lobes(page, &l);
    int points = 0;
    EXPECT_TRUE(analysis_have_lobes(page, &points));
    EXPECT_EQ(points, 3);
    EXPECT_EQ(page->book->GetSelection(), 1);
    EXPECT_EQ(page->tabs->AccState(1001), 2);
    page->tabs->Clicked(1000);
    EXPECT_EQ(page->book->GetSelection(), 0);
    EXPECT_EQ(page->tabs->AccState(1001), 0);
    // 1002 is no tab, so the page stays at 0. Any new lobes record brings page 1 back.
    page->tabs->Clicked(1002);
    EXPECT_EQ(page->book->GetSelection(), 0);
    analysis_lobes(page, &l);
    EXPECT_EQ(page->book->GetSelection(), 1);
}

// Static so that the captureless listing hook can record the lines it is asked to show.
static std::vector<int> an_shown;

TEST_F(Analysis, ActivatingARowFollowsItsLine)
{
    AnalysisPage *page = analysis_create(top, pe_frame());
    top->SendSizeEvent();
    settle();
    panel_hook.dock_listing = [](StudioFrame *) { return (wxWindow *)pe_frame(); };
    panel_hook.listing_show = [](wxWindow *, int line) { an_shown.push_back(line); };
    page->profile.lines.assign(4, bridge_pline_t{});
    page->profile.rows = {3, 0, 1};
    struct {
        int level;
        long row;
        int line;        // shown in the listing, 0 none
        bool program;    // the Program workspace is asked for
    } cases[] = {{3, 0, 3, true}, {0, 2, 1, false}, {3, 1, 0, false}, {3, 3, 0, false}, {3, -1, 0, false}};
    for (auto &c : cases) {
        sm_set.level = c.level;
        an_shown.clear();
        pe.commands.clear();
        page->Activate(c.row);
        EXPECT_EQ(an_shown, c.line ? std::vector<int>{c.line} : std::vector<int>{}) << c.row;
        EXPECT_EQ(pe.commands, c.program ? std::vector<int>{128} : std::vector<int>{}) << c.row;
    }
}
