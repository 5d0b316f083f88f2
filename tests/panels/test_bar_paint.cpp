// The machine bar's painting: the compaction levels with their hysteresis, the replay's levels,
// the alarm card's steps button, the keys' colours, the E-stop's ring and the clock-only paint.
#include <set>

#include "panels_env.h"

static sm_machine_bar_t &bp_rec(void)
{
    // Returns the machine bar record in a writable form. The tests edit it in place before
    // painting.
    return pe_rw(sm_machine_bar());
}

static const Drawn::Hit *bp_hit(const Drawn &d, int id)
{
    // Takes the first hit with that id, in drawing order. It returns null when nothing with that
    // id was drawn.
    for (const Drawn::Hit &h : d.hits)
        if (h.id == id) return &h;
    return nullptr;
}

static void bp_set(char *field, size_t size, const char *text)
{
    // snprintf cuts the text to the field's size and ends it with a terminator. The very long
    // texts in LongTextsAreCutNotSpilled depend on this.
    snprintf(field, size, "%s", text);
}
// sizeof field only gives the buffer size when field is an array. Passing a pointer would cut the
// text to the size of a pointer.
#define BP_SET(field, text) bp_set(field, sizeof field, text)

struct BarPaint : PanelTest {
    Counted<MachineBar> *bar = nullptr;
    void SetUp() override
    {
        PanelTest::SetUp();
        // A running state with every text filled and all four keys at 1. Each test then changes
        // only what it checks.
        sm_machine_bar_t &m = bp_rec();
        m.state_kind = 2;
        BP_SET(m.state, "Running");
        BP_SET(m.clock_label, "Sim");
        BP_SET(m.clock, "1 234.5 s");
        BP_SET(m.speed, "×1");
        BP_SET(m.part_name, "bracket-left");
        BP_SET(m.part_line, "line 1 234 / 5 678");
        BP_SET(m.where, "Contour · finishing pass");
        BP_SET(m.part_time, "3:12 run · 5:40 left");
        BP_SET(m.part_percent, "22 %");
        m.fraction = 0.22;
        BP_SET(m.advice, "The program runs");
        m.key_single_block = m.key_cycle_start = m.key_feed_hold = m.key_stop = 1;
        bar = new Counted<MachineBar>(top, pe_frame());
        bar->SetSize(wxSize(1600, 64));   // real paints while settling see the same layout
    }
    int level_at(int width)
    {
        // The height stays at 64, so the width alone decides the squeeze (compaction) level read
        // back.
        pe_render(bar, wxSize(width, 64));
        return bar->squeeze;
    }
};

TEST_F(BarPaint, NarrowingDropsElementsInOrderAndWideningNeeds24PxMore)
{
    std::vector<int> seen;
    // Narrows from 1600 to 500 px in 20 px steps and records each new level once. Any skip or
    // reversal would show in seen.
    for (int w = 1600; w >= 500; w -= 20) {
        int level = level_at(w);
        if (seen.empty() || seen.back() != level) seen.push_back(level);
        // Hit 1306 is drawn only at levels 0 to 2. Among those levels, hit 1304 is drawn only at
        // level 2.
        EXPECT_EQ(bp_hit(*bar, 1306) != nullptr, level <= 2) << w;
        if (level <= 2) {
            EXPECT_EQ(bp_hit(*bar, 1304) != nullptr, level == 2) << w;
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));

    // Each step down and back up, to the pixel.
    for (int l = 0; l < 4; l++) {
        // Each lap starts wide, so the level's memory of earlier widths begins from the same
        // state.
        level_at(1600);
        int w = 1600;
        while (w > 300 && level_at(w) <= l) w -= 10;
        // Goes wide again before the fine search. w + 10 is then the last coarse width still at
        // level l or below.
        level_at(1600);
        w += 10;
        ASSERT_LE(level_at(w), l);
        while (level_at(w) <= l) w--;
        int down = w + 1;   // the narrowest width still at l or below
        while (level_at(w) > l) w++;
        // Widening has to pass about 24 px beyond the narrowest width that held l before the level
        // comes back. For example, a drop past 1000 returns only near 1024.
        EXPECT_NEAR(w - down, 24, 1) << "level " << l;
    }
}

TEST_F(BarPaint, ReplayDropsTheClockNeverTheTimeline)
{
    // In a replay, levels 2 and 4 never occur. The timeline hit 1200 is kept at every width, and
    // 1306 goes only at level 3.
    sm_snap.have = true;
    sm_snap.snap.play.replay = 1;
    sm_snap.snap.play.end_t = 60;
    std::set<int> levels;
    for (int w = 1600; w >= 700; w -= 20) {
        int level = level_at(w);
        levels.insert(level);
        EXPECT_TRUE(level == 0 || level == 1 || level == 3) << w;
        EXPECT_FALSE(bar->timeline_rect.IsEmpty()) << w;
        EXPECT_TRUE(bp_hit(*bar, 1200)) << w;
        EXPECT_EQ(bp_hit(*bar, 1306) != nullptr, level != 3) << w;
        EXPECT_FALSE(bp_hit(*bar, 1304)) << w;
    }
    EXPECT_EQ(levels, (std::set<int>{0, 1, 3}));
}

TEST_F(BarPaint, StepsButtonNeedsTwoSteps)
{
    sm_machine_bar_t &m = bp_rec();
    m.advice_level = 1, m.state_kind = 4;
    BP_SET(m.alarm_line, "ALARM:1 Hard limit");
    BP_SET(m.advice, "ALARM:1 Hard limit Move off the switch, then reset.");
    BP_SET(m.next_action, "Reset");
    sm_recovery_t &rec = pe_rw(sm_recovery());
    // A single recovery step gives no steps button. The alarm card still shows hits 6 and 1301.
    rec.n_steps = 1;
    pe_render(bar, wxSize(1600, 64));
    EXPECT_FALSE(bp_hit(*bar, 1302));
    EXPECT_TRUE(bp_hit(*bar, 6));
    EXPECT_TRUE(bp_hit(*bar, 1301));
    rec.n_steps = 3, rec.current = 1;
    pe_render(bar, wxSize(1600, 64));
    const Drawn::Hit *steps = bp_hit(*bar, 1302);
    ASSERT_TRUE(steps);
    // current is counted from 0, so step 1 of 3 reads as 2/3.
    EXPECT_EQ(steps->name, "All steps 2/3");
    EXPECT_EQ(bar->TipFor(1302), "All steps 2/3");
    // The steps rectangle reaches 6 px past the drawn button's right edge, give or take 1 px.
    EXPECT_NEAR(bar->steps_rect.GetRight(), steps->rect.GetRight() + 6, 1);
    EXPECT_LT(bp_hit(*bar, 6)->rect.GetRight(), steps->rect.x);

    // At its least width the card is still too wide for a narrow bar: it stops at the state chip.
    pe_render(bar, wxSize(1000, 64));
    ASSERT_EQ(bar->squeeze, 4);
    // At level 4 each card part that is still drawn starts right of the state chip 1303, and the
    // parts that do not fit are left out.
    int chip_right = bp_hit(*bar, 1303)->rect.GetRight();
    for (int id : {1301, 1302, 6}) {
        if (const Drawn::Hit *h = bp_hit(*bar, id)) {
            EXPECT_GT(h->rect.x, chip_right) << id;
        }
    }
}

TEST_F(BarPaint, InformationChipsDoNotAct)
{
    // The chips 1301, 1303 and 1304 only inform and do not act. The keys, E-stop, timeline, steps
    // button and 1306 do act.
    for (int id : {1301, 1303, 1304}) EXPECT_FALSE(bar->Acts(id)) << id;
    for (int id : {2, 6, 68, 73, 84, 1200, 1302, 1306}) EXPECT_TRUE(bar->Acts(id)) << id;
}

TEST_F(BarPaint, DisabledShopCycleStartIsMixedFromTheGround)
{
    // The rev bump lets the bar see the changed shop setting. In an 80 px bar the shop keys are 56
    // px high.
    sm_set.shop = true, sm_set.rev++;
    bp_rec().key_cycle_start = 0;
    wxImage im = pe_render(bar, wxSize(1600, 80));
    const Drawn::Hit *key = bp_hit(*bar, 68);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rect.height, 56);
    // A disabled key is filled with 38 % of the way from the panel colour to good_fill. It is
    // sampled 6 px inside the key at mid height.
    EXPECT_EQ(pe_px(im, key->rect.x + 6, key->rect.y + key->rect.height / 2), mix(tok.panel, tok.good_fill, 0.38));
    bp_rec().key_cycle_start = 1;
    im = pe_render(bar, wxSize(1600, 80));
    EXPECT_EQ(pe_px(im, key->rect.x + 6, key->rect.y + key->rect.height / 2), tok.good_fill);
}

TEST_F(BarPaint, EstopCarriesTheRingWhenItIsTheNextStep)
{
    wxImage im = pe_render(bar, wxSize(1600, 64));
    const Drawn::Hit *estop = bp_hit(*bar, 2);
    ASSERT_TRUE(estop);
    int cx = estop->rect.x + estop->rect.width / 2;
    // Row 2 above the E-stop's centre shows the panel colour until the next action asks for the
    // E-stop. Then the ring paints it accent.
    EXPECT_EQ(pe_px(im, cx, 2), tok.panel);
    BP_SET(bp_rec().next_action, "Press the E-stop");
    im = pe_render(bar, wxSize(1600, 64));
    EXPECT_EQ(pe_px(im, cx, 2), tok.accent);
}

TEST_F(BarPaint, ClockOnlyPaintKeepsTheSavedHits)
{
    pe_render(bar, wxSize(1600, 64));
    settle();
    // Zeroes the repaint counters after settling, so only what follows is counted.
    bar->forget();
    auto ids = [](const Drawn &d) {
        std::vector<std::pair<int, wxRect>> v;
        for (const Drawn::Hit &h : d.hits) v.push_back({h.id, h.rect});
        return v;
    };
    auto full = ids(*bar);
    ASSERT_FALSE(bar->clock_rect.IsEmpty()) << bar->squeeze;
    // Paced() reports the clock rectangle as the part that is repainted on its own.
    EXPECT_EQ(bar->Paced(), bar->clock_rect);
    BP_SET(bp_rec().clock, "1 240.0 s");
    // A paint clipped to the clock rectangle must leave every saved hit's id and rectangle as they
    // were in the full paint.
    pe_render(bar, wxSize(1600, 64), bar->clock_rect);
    EXPECT_EQ(ids(*bar), full);
    settle();
    EXPECT_EQ(bar->total(), 0) << "no full repaint was needed";
}

TEST_F(BarPaint, LongTextsAreCutNotSpilled)
{
    // 2000 'W's and 120 CJK characters are both longer than the fields. BP_SET cuts them to fit,
    // and the bar must still cut what it draws.
    std::string long_text(2000, 'W'), cjk;
    for (int i = 0; i < 20; i++) cjk += "主轴转速过高";
    sm_machine_bar_t &m = bp_rec();
    BP_SET(m.part_name, cjk.c_str());
    BP_SET(m.where, long_text.c_str());
    BP_SET(m.advice, long_text.c_str());
    BP_SET(m.state, cjk.c_str());
    for (int w : {1600, 900, 400}) {
        pe_render(bar, wxSize(w, 64));
        // GetRight is x + width - 1, so a hit may reach the last pixel column but not beyond it.
        for (const Drawn::Hit &h : bar->hits) EXPECT_LE(h.rect.GetRight(), w) << h.id << " at " << w;
    }
}
