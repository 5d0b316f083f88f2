// The outline view and the dock tabs: scrolling to the marked row, labels, clicks and tips; the
// tabs each workspace offers, badges, narrow strips, the folded dock and the sync key.
#include <cstring>

#include "panels_env.h"

// The fixture routes the listing and dock hooks to static records. It starts in workspace 3 with
// following on and with no tab strip.
struct Docks : PanelTest {
    // o is a writable view of the shared outline, and keep is a copy taken when the fixture is
    // built. TearDown restores it so that rows written by one test do not leak into the next.
    sm_outline_t &o = pe_rw(sm_outline());
    sm_outline_t keep = o;
    static inline std::vector<std::pair<wxWindow *, int>> shown_lines;
    static inline std::vector<bool> follow_sets;
    static inline bool following = true;
    static inline int ws = 3;
    static inline DockTabs *tabs = nullptr;
    void SetUp() override
    {
        PanelTest::SetUp();
        shown_lines.clear(), follow_sets.clear(), following = true, ws = 3, tabs = nullptr;
        panel_hook.listing_show = [](wxWindow *l, int line) { shown_lines.push_back({l, line}); };
        panel_hook.listing_set_follow = [](StudioFrame *, bool on) { follow_sets.push_back(on), following = on; };
        panel_hook.listing_follows = [](StudioFrame *) { return following; };
        panel_hook.dock_listing = [](StudioFrame *) { return (wxWindow *)&listing_mark; };
        panel_hook.dock_tabs = [](StudioFrame *) { return tabs; };
        panel_hook.workspace = [](StudioFrame *) { return ws; };
        // Workspace 1 offers pages 6, 5, 7 and 8. Every other workspace offers 0, 1, 2, 3 and 5.
        // The hook copies the list into pages and returns its length.
        panel_hook.dock_tabs_of = [](StudioFrame *, int w, int *pages) {
            static const int cam[4] = {6, 5, 7, 8}, run[5] = {0, 1, 2, 3, 5};
            int n = w == 1 ? 4 : 5;
            memcpy(pages, w == 1 ? cam : run, sizeof(int) * n);
            return n;
        };
    }
    void TearDown() override
    {
        o = keep;
        PanelTest::TearDown();
    }
    void rows(int n, const char *label, int state)
    {
        o.row_count = n, o.marked = -1, o.rev++;
        for (int i = 0; i < n; i++) {
            sm_outline_row_t &r = o.rows[i];
            r = sm_outline_row_t{};
            r.kind = 1, r.first = 10 * i + 1, r.last = 10 * i + 9, r.state = state;
            snprintf(r.label, sizeof r.label, "%s", label);
            snprintf(r.lines, sizeof r.lines, "%d–%d", r.first, r.last);
            snprintf(r.time, sizeof r.time, "0:%02d", i);
        }
    }
    // Only this character's address is used: dock_listing hands it out as the listing window.
    static inline char listing_mark = 0;
};

TEST_F(Docks, OutlineScrollsToTheMarkedRow)
{
    rows(40, "Pocket", 0);
    Outline v(top, pe_frame());
    // The outline asks for at least 328 px of width.
    EXPECT_EQ(v.GetMinSize().x, 328);
    pe_render(&v, wxSize(400, 300));
    // With 40 rows, a 300 px view lays out 12 row hits.
    EXPECT_EQ(v.hits.size(), 12u);
    EXPECT_EQ(v.top, 0);
    o.marked = 20;
    pe_render(&v, wxSize(400, 300));
    EXPECT_EQ(v.top, 16);
    // Row hit ids are 1700 + row index, so the first visible row 16 gives 1716.
    EXPECT_EQ(v.hits.front().id, 1716);
    o.marked = 5;
    pe_render(&v, wxSize(400, 300));
    EXPECT_EQ(v.top, 1);
    // The first visible row starts at y 29 and is 22 px high, spanning x 1 to 399.
    EXPECT_EQ(v.hits.front().rect, wxRect(1, 29, 399, 22));
    o.marked = 39;
    pe_render(&v, wxSize(400, 200));
    // At 200 px, 7 rows fit. To keep row 39 visible, top becomes 39 − 7 + 1 = 33.
    EXPECT_EQ(v.top, 33) << "7 rows fit";
    pe_render(&v, wxSize(400, 20));
    EXPECT_TRUE(v.hits.empty()) << "one row is computed but does not fit";
}

// The rightmost column of the row's label area holding ink other than the row's ground.
static int dk_label_end(const wxImage &im, int y, const wxColour &ground)
{
    int end = 0;
    // Scans x 33 to 199 and rows 6 to 15 below the row's top. end stays 0 if every pixel is
    // ground.
    for (int x = 33; x < 200; x++)
        for (int dy = 6; dy < 16; dy++)
            if (pe_px(im, x, y + dy) != ground) end = x;
    return end;
}

TEST_F(Docks, AStoppedRowKeepsItsWholeLabelOthersDropTrailingParts)
{
    const char *label = "Roughing · pocket with a long name · 3 mm steps · climb";
    rows(1, label, 0);
    Outline v(top, pe_frame());
    wxImage plain = pe_render(&v, wxSize(330, 100));
    rows(1, label, 3);
    wxImage stopped = pe_render(&v, wxSize(330, 100));
    // State 3 draws a bad-coloured strip at the left edge and a bad_ground fill behind the row.
    EXPECT_EQ(pe_px(stopped, 2, 40), tok.bad);
    EXPECT_EQ(pe_px(stopped, 100, 31), tok.bad_ground);
    // Row 0 starts at y 29. Each image is compared against its own row ground.
    int cut = dk_label_end(plain, 29, tok.panel), whole = dk_label_end(stopped, 29, tok.bad_ground);
    // The stopped row's label must reach more than 20 px further than the shortened plain label.
    EXPECT_GT(whole, cut + 20) << "plain " << cut << ", stopped " << whole;
}

TEST_F(Docks, AClickShowsTheRowsFirstLineWithoutFollowing)
{
    rows(6, "Face", 0);
    Counted<DockTabs> strip(top, pe_frame());
    tabs = &strip;
    Outline v(top, pe_frame());
    v.Clicked(1703);
    EXPECT_EQ(follow_sets, std::vector<bool>{false});
    ASSERT_EQ(shown_lines.size(), 1u);
    EXPECT_EQ(shown_lines[0].second, 31);
    EXPECT_EQ(strip.whole, 1);
    // Six rows own ids 1700 to 1705, so 1706 and 1699 match no row.
    v.Clicked(1706);
    v.Clicked(1699);
    EXPECT_EQ(shown_lines.size(), 1u) << "stale ids do nothing";
    EXPECT_EQ(v.TipFor(1702), wxString::FromUTF8("Face · lines 21–29 (a click shows them)"));
    EXPECT_EQ(v.TipFor(1740), "");
}

TEST_F(Docks, OutlineRepaintsWhenItsRecordMoves)
{
    Counted<Outline> v(top, pe_frame());
    settle();
    v.Update(false);
    v.Update(false);
    // Two unforced updates with an unchanged revision leave the count at one repaint.
    EXPECT_EQ(v.whole, 1);
    o.rev++;
    v.Update(false);
    v.Update(true);
    // A rev change repaints on an unforced update, and a forced update repaints even when nothing
    // changed.
    EXPECT_EQ(v.whole, 3);
    v.Hide();
    v.Update(true);
    // A hidden outline ignores even a forced update.
    EXPECT_EQ(v.whole, 3);
}

// Collects hit ids in painting order.
static std::vector<int> dk_ids(const Drawn &d)
{
    std::vector<int> ids;
    for (const Drawn::Hit &h : d.hits) ids.push_back(h.id);
    return ids;
}

// Returns -1 when no hit has the id, which callers clamp with std::max(0, …).
static int dk_width(const Drawn &d, int id)
{
    for (const Drawn::Hit &h : d.hits)
        if (h.id == id) return h.rect.width;
    return -1;
}

TEST_F(Docks, CamTabsAtEngineer)
{
    ws = 1;
    DockTabs t(top, pe_frame());
    EXPECT_EQ(t.GetMinSize().y, 32);
    pe_render(&t, wxSize(1200, 32));
    // Tab ids are 135 + page, so pages 6, 5, 7 and 8 give 141, 140, 142 and 143. Id 134 comes
    // last.
    EXPECT_EQ(dk_ids(t), (std::vector<int>{141, 140, 142, 143, 134}));
}

TEST_F(Docks, BadgesGrowWithTheirCount)
{
    DockTabs t(top, pe_frame());
    pe_render(&t, wxSize(1600, 32));
    int bare = dk_width(t, 138);
    t.warnings = 1;
    pe_render(&t, wxSize(1600, 32));
    // One warning widens tab 138 by exactly 22 px, and a four-digit count widens it further.
    EXPECT_EQ(dk_width(t, 138), bare + 22);
    t.warnings = 1000;
    pe_render(&t, wxSize(1600, 32));
    EXPECT_GT(dk_width(t, 138), bare + 22);
}

TEST_F(Docks, ANarrowStripDropsIconsBeforeShrinkingLabels)
{
    DockTabs t(top, pe_frame());
    pe_render(&t, wxSize(1600, 32));
    ASSERT_TRUE(t.icons_drawn);
    int wide = 0;
    // Tab 139 is absent and contributes max(0, -1) = 0. labels removes the test's 5 × (24 + 20) px
    // of per-tab extras from the summed widths.
    for (int id = 135; id <= 140; id++) wide += std::max(0, dk_width(t, id));
    int labels = wide - 5 * (24 + 20);
    // This width fits the labels at full size only with the icons gone, so icons are dropped
    // before labels shrink.
    pe_render(&t, wxSize(46 + 5 * 24 + labels + 5, 32));
    EXPECT_FALSE(t.icons_drawn);
    EXPECT_EQ(t.label_factor, 1.0) << "icons go first";
    pe_render(&t, wxSize(200, 32));
    // At 200 px the label factor bottoms out at 0.2, yet each tab keeps at least 48 px.
    EXPECT_DOUBLE_EQ(t.label_factor, 0.2);
    for (int id : {135, 136, 137, 138, 140}) EXPECT_GE(dk_width(t, id), 24 + 24);
}

TEST_F(Docks, TheFollowSwitchShowsOnlyOnRunsOpenProgramPage)
{
    DockTabs t(top, pe_frame());
    wxImage im = pe_render(&t, wxSize(1600, 32));
    // In workspace 3 on page 0, unfolded, the follow switch 1500 sits after the page tabs and
    // before 134.
    EXPECT_EQ(dk_ids(t), (std::vector<int>{135, 136, 137, 138, 140, 1500, 134}));
    EXPECT_EQ(pe_px(im, 20, 31), tok.accent) << "the active tab's bar";
    // AccState 2 while following. The click turns following off through the hook, so the state
    // then reads 0.
    EXPECT_EQ(t.AccState(1500), 2);
    t.Clicked(1500);
    EXPECT_EQ(t.AccState(1500), 0);
    EXPECT_EQ(t.AccName(1500), "Follow the line");
    // Folding drops both the switch and the active tab's accent bar at (20, 31).
    t.folded = true;
    im = pe_render(&t, wxSize(1600, 32));
    EXPECT_EQ(dk_ids(t), (std::vector<int>{135, 136, 137, 138, 140, 134}));
    EXPECT_NE(pe_px(im, 20, 31), tok.accent);
    // On page 1 the switch is also absent, leaving 6 ids.
    t.folded = false, t.page = 1;
    pe_render(&t, wxSize(1600, 32));
    EXPECT_EQ(dk_ids(t).size(), 6u);
    t.Clicked(137);
    // A tab click records its own id as the command.
    EXPECT_EQ(pe.commands, std::vector<int>{137});
}

TEST_F(Docks, SyncRepaintsOnlyWhenAValueChanged)
{
    Counted<DockTabs> t(top, pe_frame());
    t.Sync();
    // The key starts with the warning count and ends with 1 or 0 for following.
    EXPECT_EQ(t.sync_key, "0 0 0 0 1");
    t.Sync();
    EXPECT_EQ(t.whole, 1);
    t.warnings = 2;
    t.Sync();
    following = false;
    t.Sync();
    // Two unchanged syncs give one repaint. Each of the two changes adds one, making three.
    EXPECT_EQ(t.whole, 3);
    // The key now shows warnings 2 in front and following off at the end.
    EXPECT_EQ(t.sync_key, "2 0 0 0 0");
}
