// The top bar and the machine bar: their hits, their refresh rules on a stepped clock, the
// machine bar's announcements, clock-only repaints, fitting and steps popup.
#include <cstring>

#include "canvas.h"
#include "panels/steps_view.h"
#include "panels_env.h"
#include "widgets/fonts.h"
#include "widgets/text.h"

// Fixture for the top bar; it adds no state of its own.
struct TopBars : PanelTest {};

static std::vector<int> tb_ids(const Drawn &d)
{
    // Ids in drawing order, used to compare the full hit sequence.
    std::vector<int> ids;
    for (const Drawn::Hit &h : d.hits) ids.push_back(h.id);
    return ids;
}

TEST_F(TopBars, OperatorTabsArePackedWithoutGaps)
{
    // At level 1 only tabs 126, 128 and 129 of the range 126 to 131 are drawn.
    sm_set.level = 1;
    TopBar bar(top, pe_frame());
    pe_render(&bar, wxSize(1400, 48));
    std::vector<const Drawn::Hit *> tabs;
    for (const Drawn::Hit &h : bar.hits)
        if (h.id >= 126 && h.id <= 131) tabs.push_back(&h);
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0]->id, 126);
    EXPECT_EQ(tabs[1]->id, 128);
    EXPECT_EQ(tabs[2]->id, 129);
    // Each tab begins on the pixel just after the previous one's last pixel, so there is no gap
    // and no overlap.
    for (size_t i = 1; i < tabs.size(); i++) EXPECT_EQ(tabs[i]->rect.x, tabs[i - 1]->rect.GetRight() + 1);
    EXPECT_EQ(tb_ids(bar), (std::vector<int>{1004, 1002, 126, 128, 129, 1005, 1001, 1003}));
}

TEST_F(TopBars, MachineNameIsBoldOnlyWhereItBeginsWithTheModel)
{
    // The model is returned only when the name starts with it and goes on with more text. An equal
    // name, a name that starts otherwise, or a null model all give an empty prefix.
    EXPECT_EQ(top_bar_prefix("KR-5 shop", "KR-5"), "KR-5");
    EXPECT_EQ(top_bar_prefix("Mill KR-5", "KR-5"), "");
    EXPECT_EQ(top_bar_prefix("KR-5", "KR-5"), "");
    EXPECT_EQ(top_bar_prefix("KR-5 shop", nullptr), "");
}

TEST_F(TopBars, AiPillCapsItsDetailAt287)
{
    sai_view_t &ai = pe_rw(sai_view());
    // The AI view record is shared, so it is saved here and restored at the end.
    sai_view_t keep = ai;
    std::string detail(120, 'W');
    snprintf(ai.sub, sizeof ai.sub, "%s", detail.c_str());
    TopBar bar(top, pe_frame());
    pe_render(&bar, wxSize(1400, 48));
    Canvas cv(10, 10);
    set_font(cv.gc, ui_font(top, 9.375, false), tok.ink);
    // Checks that the 120-character detail is wider than 400 px at this font, so the 287 px cap
    // really applies.
    ASSERT_GT(text_w(cv.gc, U(ai.sub)), 400);
    set_font(cv.gc, ui_font(top, 9.375, true), tok.ink);
    double label = text_w(cv.gc, U(ai.label));
    // Width = bold label + 287 px of detail + 60 px. A longer detail cannot widen the pill.
    EXPECT_EQ(bar.ai_rect.width, (int)(label + 287 + 60));
    ai = keep;
}

TEST_F(TopBars, TopBarRepaintsOnlyWhenItsCountersMove)
{
    Counted<TopBar> bar(top, pe_frame());
    // The first update paints the whole bar and a second identical one does not. Only a rev bump
    // or a forced update paints it again.
    bar.Update(false);
    EXPECT_EQ(bar.whole, 1);
    bar.Update(false);
    EXPECT_EQ(bar.whole, 1);
    pe_rw(sm_top_bar()).rev++;
    bar.Update(false);
    EXPECT_EQ(bar.whole, 2);
    bar.Update(true);
    EXPECT_EQ(bar.whole, 3);
}

TEST_F(TopBars, TopBarClicksRunTheirCommands)
{
    TopBar bar(top, pe_frame());
    // In call order: level 3 gives 152, click 1005 gives 156 and tab 128 gives 128. Level 0, 1006
    // and 5000 add nothing.
    bar.LevelChosen(3);
    bar.LevelChosen(0);   // no choice
    bar.Clicked(1005);
    bar.Clicked(128);
    bar.Clicked(1006);    // none drawn
    bar.Clicked(5000);
    EXPECT_EQ(pe.commands, (std::vector<int>{152, 156, 128}));
}

// ---- machine bar -----------------------------------------------------------------------------------

static sm_machine_bar_t &mb_rec(void)
{
    // Writable machine bar record, as in the paint tests.
    return pe_rw(sm_machine_bar());
}

struct MachineBars : PanelTest {
    Counted<MachineBar> *bar = nullptr;
    void SetUp() override
    {
        // Sets the clock texts, updates and paints once at 1400 px so clock_rect is laid out. It
        // then zeroes the counters.
        PanelTest::SetUp();
        bar = new Counted<MachineBar>(top, pe_frame());
        snprintf(mb_rec().clock_label, sizeof mb_rec().clock_label, "%s", "Sim");
        snprintf(mb_rec().clock, sizeof mb_rec().clock, "%s", "0:12");
        snprintf(mb_rec().speed, sizeof mb_rec().speed, "%s", "1.0×");
        bar->Update(false);
        pe_render(bar, wxSize(1400, 64));
        bar->forget();
    }
};

TEST_F(MachineBars, UnchangedRecordPaintsNothing)
{
    // Twenty updates over 5 s with no rev change cause no paint.
    for (int i = 0; i < 20; i++) {
        pe.now += 0.25;
        bar->Update(false);
    }
    EXPECT_EQ(bar->total(), 0);
}

TEST_F(MachineBars, SameDigestWaitsForTheHoldBack)
{
    // A rev bump on its own waits: nothing at 0.05 s, and one whole repaint by 0.11 s.
    pe.now += 0.05;
    mb_rec().rev++;
    bar->Update(false);
    EXPECT_EQ(bar->total(), 0);
    pe.now += 0.06;
    bar->Update(false);
    EXPECT_EQ(bar->whole, 1);
    // A changed layout field goes through at once.
    pe.now += 0.01;
    mb_rec().rev++;
    // Changing state_kind as well skips the wait, and the bar repaints after 0.01 s.
    mb_rec().state_kind = 2;
    bar->Update(false);
    EXPECT_EQ(bar->whole, 2);
}

TEST_F(MachineBars, ClockRepaintsItsRectangleAtMostEveryHalfSecond)
{
    ASSERT_FALSE(bar->clock_rect.IsEmpty());
    // The clock changes at 0.3 s but nothing is painted. By 0.6 s exactly one clipped paint covers
    // clock_rect and the whole bar is not repainted.
    mb_rec().clock_rev++;
    pe.now += 0.3;
    bar->Update(false);
    EXPECT_EQ(bar->total(), 0);
    pe.now += 0.3;
    bar->Update(false);
    ASSERT_EQ(bar->rects.size(), 1u);
    EXPECT_EQ(bar->rects[0], bar->clock_rect);
    EXPECT_EQ(bar->whole, 0);
    // With squeeze set to 3, the next clock change still costs exactly one paint of some kind.
    bar->squeeze = 3;
    mb_rec().clock_rev++;
    pe.now += 1;
    bar->Update(false);
    EXPECT_EQ(bar->total(), 1);
}

TEST_F(MachineBars, ReplayForcesARefreshEveryFiveHundredthsOfASecond)
{
    sm_snap.have = true;
    sm_snap.snap.play.replay = 1;
    sm_snap.snap.t = 10;
    // Takes t = 10 as the replay's starting point. A move of 0.04 s paints nothing, while 0.06 s
    // forces a whole repaint.
    bar->Update(false);
    bar->forget();
    sm_snap.snap.t = 10.04;
    bar->Update(false);
    EXPECT_EQ(bar->total(), 0);
    sm_snap.snap.t = 10.06;
    bar->Update(false);
    EXPECT_EQ(bar->whole, 1);
}

TEST_F(MachineBars, AnnouncesStateChangesButNotTheFirstOrAlarms)
{
    auto state = [&](int kind, const char *text) {
        mb_rec().rev++;
        mb_rec().state_kind = kind;
        snprintf(mb_rec().state, sizeof mb_rec().state, "%s", text);
        pe.now += 0.2;
        bar->Update(false);
    };
    state(1, "Idle");
    // The first state seen is never announced.
    EXPECT_EQ(bar->announcement, "") << "the first state is not told";
    snprintf(mb_rec().part_name, sizeof mb_rec().part_name, "%s", "bracket.nc");
    state(2, "Run");
    // Announcements join the state and the part name with a middle dot.
    EXPECT_EQ(bar->announcement.utf8_string(), "Run · bracket.nc");
    pe.now += 3.9;
    // The alert lasts 4 s after the announcement. It is still there at 3.9 s and gone at 4.1 s.
    EXPECT_EQ(bar->AccAlert().utf8_string(), "Run · bracket.nc");
    pe.now += 0.2;
    EXPECT_EQ(bar->AccAlert(), "");
    state(4, "Alarm");
    // The alarm state keeps the last announcement. AccAlert instead reports the advice and the
    // next step, joined by "; ".
    EXPECT_EQ(bar->announcement.utf8_string(), "Run · bracket.nc") << "an alarm is told by the alert";
    mb_rec().advice_level = 1;
    snprintf(mb_rec().advice, sizeof mb_rec().advice, "%s", "Hard limit");
    snprintf(mb_rec().next_step, sizeof mb_rec().next_step, "%s", "Reset");
    EXPECT_EQ(bar->AccAlert(), "Hard limit; Reset");
}

TEST_F(MachineBars, ClockOnlyRefusesAfterShopOrPauseChanged)
{
    Canvas cv(1400, 64);
    // With the setup's paint, a clock-only paint is allowed. Turning shop mode on refuses it.
    EXPECT_TRUE(bar->ClockOnly(cv.gc, wxSize(1400, 64)));
    sm_set.shop = true;
    EXPECT_FALSE(bar->ClockOnly(cv.gc, wxSize(1400, 64)));
    sm_set.shop = false;
    // With shop mode off again, setting squeeze to 3 also refuses it.
    bar->squeeze = 3;
    EXPECT_FALSE(bar->ClockOnly(cv.gc, wxSize(1400, 64)));
}

TEST_F(MachineBars, FitAtLeavesTheBarAsItWas)
{
    std::vector<int> ids = tb_ids(*bar);
    wxRect clock = bar->clock_rect;
    bar->squeeze = 2;
    wxRect estop, keys[4];
    // Lays out the E-stop and four keys for 600 px into the out parameters. The hits, clock_rect
    // and squeeze stay as painted.
    bar->FitAt(600, &estop, keys);
    EXPECT_EQ(tb_ids(*bar), ids);
    EXPECT_EQ(bar->clock_rect, clock);
    EXPECT_EQ(bar->squeeze, 2);
    EXPECT_FALSE(estop.IsEmpty());
    EXPECT_FALSE(keys[3].IsEmpty());
}

TEST_F(MachineBars, StepsKeyOpensAndClosesThePopup)
{
    // With no recovery steps the click opens nothing. With two steps the first click opens the
    // popup and the second closes it.
    bar->Clicked(1302);
    EXPECT_EQ(bar->steps_popup, nullptr) << "no steps: nothing shown";
    sm_recovery_t &rec = pe_rw(sm_recovery());
    rec.n_steps = 2;
    snprintf(rec.steps[0].name, sizeof rec.steps[0].name, "%s", "Reset the controller");
    bar->Clicked(1302);
    ASSERT_NE(bar->steps_popup, nullptr);
    EXPECT_TRUE(bar->steps_popup->IsShown());
    bar->Clicked(1302);
    EXPECT_EQ(bar->steps_popup, nullptr);
}

TEST_F(MachineBars, TimelinePressNeedsAReplayAndAWidth)
{
    std::vector<double> seeks;
    // studio_hook.seek takes a lambda with no captures, so the results vector is reached through a
    // static pointer.
    static std::vector<double> *mb_seeks;
    mb_seeks = &seeks;
    studio_hook.seek = [](double t) { mb_seeks->push_back(t); };
    bar->timeline_rect = wxRect(100, 20, 200, 12);
    bar->press_at = wxPoint(200, 25);
    // This first press comes before any replay and must not seek. Neither does the press with a
    // zero-width timeline.
    bar->Pressed(1200);
    sm_snap.have = true;
    sm_snap.snap.play.replay = 1;
    sm_snap.snap.play.end_t = 60;
    bar->timeline_rect.width = 0;
    bar->Pressed(1200);
    EXPECT_TRUE(seeks.empty());
    bar->timeline_rect.width = 200;
    bar->Dragged(1200, wxPoint(200, 25), wxPoint(150, 25));
    ASSERT_EQ(seeks.size(), 1u);
    // The drag ends at x = 150 on a timeline from x = 100 that is 200 px wide. That is (150 - 100)
    // / 200 = 0.25 of 60 s, which is 15 s.
    EXPECT_DOUBLE_EQ(seeks[0], 15);
}
