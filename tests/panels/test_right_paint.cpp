// The right panel's painting: sections by level, the rows-only and partial paints with their
// saved hits, the value font, the rapid selector, the jog pad, the cut bars, the scroll thumb and
// notes too long for their boxes.
#include <algorithm>
#include <set>
#include <string>

#include "panels_env.h"

static sm_readouts_t &rpp_rec(void)
{
    return pe_rw(sm_readouts());
}

static std::vector<std::pair<int, wxRect>> rpp_hits(const Drawn &d)
{
    std::vector<std::pair<int, wxRect>> v;
    for (const Drawn::Hit &h : d.hits) v.push_back({h.id, h.rect});
    return v;
}

// Returns the first hit with the id, or null.
static const Drawn::Hit *rpp_hit(const Drawn &d, int id)
{
    for (const Drawn::Hit &h : d.hits)
        if (h.id == id) return &h;
    return nullptr;
}

struct RightPaint : PanelTest {
    Counted<RightPanel> *panel = nullptr;
    wxSize size{400, 1800};
    void SetUp() override
    {
        PanelTest::SetUp();
        panel = new Counted<RightPanel>(top, pe_frame());
        panel->SetSize(size);
        snprintf(rpp_rec().unit, sizeof rpp_rec().unit, "%s", "mm");
        snprintf(rpp_rec().wcs, sizeof rpp_rec().wcs, "%s", "G54");
        for (int j = 0; j < 3; j++) snprintf(rpp_rec().pos[j][0], 24, "%s", "-12.500");
    }
    // Collects the section header ids, 1000 to 1007, found in the last painting's hits.
    std::set<int> heads()
    {
        std::set<int> ids;
        for (const Drawn::Hit &h : panel->hits)
            if (h.id >= 1000 && h.id <= 1007) ids.insert(h.id);
        return ids;
    }
};

TEST_F(RightPaint, SectionsFollowTheLevel)
{
    struct {
        int level;
        std::set<int> heads;
        bool card;
    } cases[] = {{0, {1001, 1007}, true},
                 {1, {1001, 1002, 1004, 1005, 1006}, false},
                 {2, {1001, 1002, 1004, 1005, 1006}, false},
                 {3, {1001, 1002, 1003, 1004, 1005, 1006}, false},
                 {4, {1001, 1002, 1003, 1004, 1005, 1006}, false}};
    for (const auto &c : cases) {
        // Each case bumps rev so the panel notices the new level.
        sm_set.level = c.level, sm_set.rev++;
        pe_render(panel, size);
        EXPECT_EQ(heads(), c.heads) << "level " << c.level;
        // Card hit 65 appears only at level 0, alongside headers 1001 and 1007. Level 3 adds
        // header 1003 to level 2's set.
        EXPECT_EQ(rpp_hit(*panel, 65) != nullptr, c.card) << "level " << c.level;
        EXPECT_EQ(rpp_hit(*panel, 1110) != nullptr, true) << "the gauges always show";
    }
}

TEST_F(RightPaint, RowsOnlyPaintRedrawsTheRowsAndKeepsTheHits)
{
    pe_render(panel, size);
    auto full = rpp_hits(*panel);
    ASSERT_FALSE(panel->pos_rect.IsEmpty());
    // The position rows span the panel's full width.
    EXPECT_EQ(panel->pos_rect.width, size.x);
    int rows = panel->pos_paints;
    wxRect inside(60, panel->pos_rect.y + 5, 100, 20);
    pe_render(panel, size, inside);
    // Damage inside the rows paints only the rows, counted once in pos_paints.
    EXPECT_EQ(panel->pos_paints, rows + 1);
    EXPECT_EQ(rpp_hits(*panel), full);

    // A region reaching past the rows is a partial paint, still with the full paint's hits.
    pe_render(panel, size, wxRect(60, panel->pos_rect.GetBottom() - 5, 100, 30));
    EXPECT_EQ(rpp_hits(*panel), full);
}

TEST_F(RightPaint, PartialPaintOverAGaugeSkipsTheOtherBands)
{
    panel->section_open[5] = panel->section_open[6] = true;
    pe_render(panel, size);
    auto full = rpp_hits(*panel);
    ASSERT_EQ(panel->skipped_bands, 0);
    for (int k : {2, 4, 5, 6}) EXPECT_LT(panel->band_top[k], panel->band_bottom[k]) << k;
    ASSERT_FALSE(panel->gauge_rect[0].IsEmpty());
    pe_render(panel, size, panel->gauge_rect[0]);
    // Band k sets bit 1 << k, so damage over the gauge skips 4 + 16 + 32 + 64 = 116.
    EXPECT_EQ(panel->skipped_bands, 1 << 2 | 1 << 4 | 1 << 5 | 1 << 6);
    EXPECT_EQ(rpp_hits(*panel), full);

    // Over the panel keys: the overrides band lies above and is skipped, the keys' band is not.
    const Drawn::Hit *power = rpp_hit(*panel, 1);
    ASSERT_TRUE(power);
    pe_render(panel, size, power->rect);
    // Damage over key 1 still skips band 2 but paints band 4.
    EXPECT_TRUE(panel->skipped_bands & 1 << 2);
    EXPECT_FALSE(panel->skipped_bands & 1 << 4);
    EXPECT_EQ(rpp_hits(*panel), full);
}

TEST_F(RightPaint, TextsChangedOutsideAPartialPaintStillRepaintLater)
{
    panel->Update(true);
    pe_render(panel, size);
    settle();
    snprintf(rpp_rec().modal, sizeof rpp_rec().modal, "%s", "G1 G54 F800");
    snprintf(rpp_rec().vfd, sizeof rpp_rec().vfd, "%s", "400 Hz · forward");
    ASSERT_FALSE(panel->bar_rect[2].IsEmpty());
    // The partial painting covers only bar 2, not the modal or vfd texts that changed.
    pe_render(panel, size, panel->bar_rect[2]);
    panel->forget();
    pe.now += 0.2;
    panel->Update(false);
    auto asked = [&](const wxRect &r) { return std::find(panel->rects.begin(), panel->rects.end(), r) != panel->rects.end(); };
    // After 0.2 s an update asks for both text rectangles. They were not painted, so they still
    // count as changed.
    EXPECT_TRUE(asked(panel->modal_rect));
    EXPECT_TRUE(asked(panel->vfd_rect));
    EXPECT_EQ(panel->whole, 0);
}

TEST_F(RightPaint, LevelChangeDuringAPartialPaintPaintsAllAndPostsOneRefresh)
{
    pe_render(panel, size);
    settle();
    panel->forget();
    sm_set.level = 1, sm_set.rev++;
    pe_render(panel, size, wxRect(0, 400, 400, 10));
    // The level change makes the partial painting full, and it stores the new layout key.
    EXPECT_EQ(panel->layout_key, panel->LayoutKey(size));
    EXPECT_TRUE(rpp_hit(*panel, 1004)) << "the new level's sections are in the hit list";
    EXPECT_FALSE(rpp_hit(*panel, 1003));
    settle();
    // Exactly one whole refresh is posted and no rectangles are pending.
    EXPECT_EQ(panel->whole, 1);
    EXPECT_TRUE(panel->rects.empty());
}

TEST_F(RightPaint, ValueFontShrinksWithTheWidthDownTo14Px)
{
    pe_render(panel, wxSize(400, 900));
    // 27 px at 400 wide, between 27 and 14 at 330, and held at 14 from 250 down to 120.
    EXPECT_EQ(panel->pos_font_px, 27);
    pe_render(panel, wxSize(330, 900));
    EXPECT_LT(panel->pos_font_px, 27);
    EXPECT_GT(panel->pos_font_px, 14);
    pe_render(panel, wxSize(250, 900));
    EXPECT_EQ(panel->pos_font_px, 14);
    pe_render(panel, wxSize(120, 900));
    EXPECT_EQ(panel->pos_font_px, 14);
    sm_set.shop = true;
    pe_render(panel, wxSize(600, 900));
    // Shop mode at 600 px gives 40 px.
    EXPECT_EQ(panel->pos_font_px, 40);
}

TEST_F(RightPaint, RapidSelectorMarksItsSegment)
{
    struct {
        int percent, selected;
    } cases[] = {{25, 2}, {50, 1}, {100, 0}, {10, 0}};
    // Segment i is hit id ids[i]: 100 % marks 62, 50 % marks 61 and 25 % marks 60. 10 % marks 62,
    // the same segment as 100 %.
    static const int ids[3] = {62, 61, 60};
    for (const auto &c : cases) {
        rpp_rec().ov_rapid = c.percent;
        wxImage im = pe_render(panel, size);
        for (int i = 0; i < 3; i++) {
            const Drawn::Hit *h = rpp_hit(*panel, ids[i]);
            ASSERT_TRUE(h);
            EXPECT_EQ(pe_px(im, h->rect.x + 4, h->rect.y + 8), i == c.selected ? tok.accent_ground : tok.panel)
                << c.percent << " % segment " << i;
        }
    }
}

TEST_F(RightPaint, HeldJogAxisDrawsItsPadKeyOn)
{
    // The jog pad section is open, and an idle snapshot with mcu on makes key 29 enabled.
    panel->section_open[5] = true;
    sm_snap.have = true;
    snprintf(sm_snap.snap.state, sizeof sm_snap.snap.state, "%s", "Idle");
    sm_snap.snap.mcu = 1;
    pe_rw(sm_manual()).held_axis = 1;   // X+
    wxImage im = pe_render(panel, size);
    const Drawn::Hit *held = rpp_hit(*panel, 29), *other = rpp_hit(*panel, 28);
    ASSERT_TRUE(held && other);
    ASSERT_TRUE(sm_cmd_enabled(29));
    // The held axis's key shows an accent at (3, 22) inside its rectangle, and key 28 does not.
    EXPECT_EQ(pe_px(im, held->rect.x + 3, held->rect.y + 22), tok.accent);
    EXPECT_NE(pe_px(im, other->rect.x + 3, other->rect.y + 22), tok.accent);
    // The manual record is shared, so the held axis is reset to -1.
    pe_rw(sm_manual()).held_axis = -1;
}

TEST_F(RightPaint, LastCutNoteLeavesNoBarHits)
{
    pe_render(panel, size);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(rpp_hit(*panel, 1120 + i)) << i;
    snprintf(rpp_rec().last_cut, sizeof rpp_rec().last_cut, "%s", "Last cut: 2.1 kW at line 42");
    pe_render(panel, size);
    // With a last-cut note, the bar hits 1120–1123 vanish and bar_rect[0] is empty.
    for (int i = 0; i < 4; i++) EXPECT_FALSE(rpp_hit(*panel, 1120 + i)) << i;
    EXPECT_TRUE(panel->bar_rect[0].IsEmpty());
    // Section header 1003 still appears.
    EXPECT_TRUE(rpp_hit(*panel, 1003));
}

TEST_F(RightPaint, SixthPanelKeyFollowsTheSpindle)
{
    pe_render(panel, size);
    EXPECT_TRUE(rpp_hit(*panel, 11));
    EXPECT_FALSE(rpp_hit(*panel, 13));
    rpp_rec().cw = true;
    pe_render(panel, size);
    // With cw set, key 13 takes the place of key 11.
    EXPECT_TRUE(rpp_hit(*panel, 13));
    EXPECT_FALSE(rpp_hit(*panel, 11));
}

TEST_F(RightPaint, ScrollThumbOnlyForTallContent)
{
    wxImage im = pe_render(panel, size);
    // Samples 4 px inside the right edge and 6 px below body_top.
    int x = size.x - 4, y = (int)panel->body_top + 6;
    ASSERT_LT(panel->content_height, size.y - panel->body_top);
    // Content shorter than the body leaves that pixel in panel colour.
    EXPECT_EQ(pe_px(im, x, y), tok.panel);
    wxSize low(400, 500);
    im = pe_render(panel, low);
    ASSERT_GT(panel->content_height, low.y - panel->body_top);
    // At 500 px the content overflows and the thumb shows there in line_strong.
    EXPECT_EQ(pe_px(im, x, y), tok.line_strong);
}

TEST_F(RightPaint, LongAndCjkNotesStayInTheirBoxes)
{
    std::string long_text(2000, 'W'), cjk;
    for (int i = 0; i < 150; i++) cjk += "主轴转速过高";
    sm_info_t &inf = pe_rw(sm_info());
    sm_info_t keep = inf;
    // snprintf cuts each text to its field's size.
    snprintf(inf.position, sizeof inf.position, "%s", long_text.c_str());
    snprintf(inf.tool, sizeof inf.tool, "%s", cjk.c_str());
    snprintf(rpp_rec().last_cut, sizeof rpp_rec().last_cut, "%s", long_text.c_str());
    snprintf(rpp_rec().modal, sizeof rpp_rec().modal, "%s", cjk.c_str());
    snprintf(rpp_rec().jog_note, sizeof rpp_rec().jog_note, "%s", cjk.c_str());
    panel->section_open[6] = true;
    pe_render(panel, size);
    const Drawn::Hit *tools = rpp_hit(*panel, 1006);
    ASSERT_TRUE(tools);
    // The tool note wraps to at most eight lines below the tools rows.
    EXPECT_LT(panel->content_height, 1800);
    // Every hit must end within the panel's 400 px width.
    for (const Drawn::Hit &h : panel->hits) EXPECT_LE(h.rect.GetRight(), size.x) << h.id;
    // The shared info record is restored for later tests.
    inf = keep;
}
