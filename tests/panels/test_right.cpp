// The right panel: region refreshes on a stepped clock, partial paintings, knob and dial input,
// scrolling, its screen-reader state and the typed spindle-speed editor.
#include <wx/textctrl.h>

#include "panels_env.h"

// A writable view of the shared readouts record.
static sm_readouts_t &rp_rec(void)
{
    return pe_rw(sm_readouts());
}

// Gauge 0 starts at 12000 of 24000, level 1, with no target. After a forced update and a full
// painting, forget clears the counters so each test sees only the repaints it causes.
struct RightPanels : PanelTest {
    Counted<RightPanel> *panel = nullptr;
    wxSize size{400, 1600};
    void SetUp() override
    {
        PanelTest::SetUp();
        panel = new Counted<RightPanel>(top, pe_frame());
        panel->SetSize(size);
        sm_gauge_t &g = rp_rec().gauges[0];
        g.max = 24000, g.value = 12000, g.level = 1, g.target = -1;
        snprintf(g.value_text, sizeof g.value_text, "%s", "12 000");
        panel->Update(true);
        pe_render(panel, size);
        panel->forget();
    }
};

TEST_F(RightPanels, GaugeValueRepaintsItsRectangleByHowFarItMoved)
{
    sm_gauge_t &g = rp_rec().gauges[0];
    // This is a step of 72 out of 24000. Such a small move is not repainted at 0.3 s, but by 0.55
    // s only the gauge's rectangle is repainted.
    g.value += 0.003 * 24000;   // 0.3 % of full scale
    pe.now += 0.3;
    panel->Update(false);
    EXPECT_EQ(panel->total(), 0);
    pe.now += 0.25;
    panel->Update(false);
    ASSERT_EQ(panel->rects.size(), 1u);
    EXPECT_EQ(panel->rects[0], panel->gauge_rect[0]);
    EXPECT_EQ(panel->whole, 0);

    // Painting the gauge rectangle makes the new value the painted one, so the next move is
    // measured from it.
    pe_render(panel, size, panel->gauge_rect[0]);   // the repaint takes the new value
    panel->forget();
    // A 2 % move waits less: nothing at 0.05 s, one rectangle by 0.11 s.
    g.value += 0.02 * 24000;
    pe.now += 0.05;
    panel->Update(false);
    EXPECT_EQ(panel->total(), 0);
    pe.now += 0.06;
    panel->Update(false);
    EXPECT_EQ(panel->rects.size(), 1u);

    pe_render(panel, size, panel->gauge_rect[0]);
    panel->forget();
    g.level = 3;
    pe.now += 0.01;
    panel->Update(false);
    // A level change repaints after just 0.01 s, without the wait.
    EXPECT_EQ(panel->rects.size(), 1u) << "a level change at once";

    panel->forget();
    snprintf(rp_rec().pos[1][0], sizeof rp_rec().pos[1][0], "%s", "12.500");
    panel->Update(false);
    ASSERT_FALSE(panel->rects.empty());
    // A changed position text asks for pos_rect straight away and never for the whole panel.
    EXPECT_EQ(panel->rects.back(), panel->pos_rect) << "positions at once";
    EXPECT_EQ(panel->whole, 0);
}

TEST_F(RightPanels, RestOfThePanelRepaintsWhole)
{
    rp_rec().ov_rapid = 50;
    panel->Update(false);
    // A changed rapid override repaints the whole panel.
    EXPECT_EQ(panel->whole, 1);
    sm_set.level = 2, sm_set.rev++;
    panel->Update(false);
    // Bumping the settings rev with a new level repaints the whole panel once more. An update with
    // nothing changed adds none.
    EXPECT_EQ(panel->whole, 2);
    panel->Update(false);
    EXPECT_EQ(panel->whole, 2);
}

static std::vector<std::pair<int, wxRect>> rp_hits(const Drawn &d)
{
    std::vector<std::pair<int, wxRect>> v;
    for (const Drawn::Hit &h : d.hits) v.push_back({h.id, h.rect});
    return v;
}

TEST_F(RightPanels, PartialPaintingSkipsBandsAndKeepsTheHitList)
{
    auto full = rp_hits(*panel);
    ASSERT_LT(panel->band_top[4], panel->band_bottom[4]);
    // The damage lies 40 px into band 4. The hit list must match the full painting's, so the
    // skipped bands keep their saved hits.
    wxRect damaged(0, (int)panel->band_top[4] + 40, 400, 10);
    pe_render(panel, size, damaged);
    EXPECT_EQ(rp_hits(*panel), full);
}

TEST_F(RightPanels, ChangedLayoutDuringAPartialPaintingPaintsAll)
{
    // Closing section 2 changes the layout key, so the partial painting becomes a full one. It
    // stores the new key and posts a whole-panel repaint.
    panel->section_open[2] = false;
    int renders = (int)panel->renders;
    pe_render(panel, size, wxRect(0, 300, 400, 10));
    EXPECT_EQ((int)panel->renders, renders + 1);
    EXPECT_EQ(panel->layout_key, panel->LayoutKey(size)) << "a full painting stored the new key";
    settle();
    EXPECT_GE(panel->whole, 1) << "and posted a repaint of the whole panel";
}

TEST_F(RightPanels, KnobAndDialInput)
{
    // A drag of 16 from 70 gives 90, a drag of 3 leaves 70, and 8 from 95 gives 100. Large drags
    // clamp to 200 and 10.
    EXPECT_EQ(knob_drag(70, 16), 90);
    EXPECT_EQ(knob_drag(70, 3), 70);
    EXPECT_EQ(knob_drag(95, 8), 100);
    EXPECT_EQ(knob_drag(95, 800), 200);
    EXPECT_EQ(knob_drag(95, -800), 10);

    // A half turn counter-clockwise in twelve steps about (100, 100), ending a hair past it.
    wxPoint c(100, 100), last(150, 100);
    double acc = 0;
    int sum = 0;
    for (int i = 1; i <= 12; i++) {
        double a = -M_PI * i / 12;
        wxPoint p(100 + (int)lround(50 * cos(a)), 100 + (int)lround(50 * sin(a)));
        if (i == 12) p = wxPoint(50, 101);
        sum += dial_turn(c, last, acc, p);
    }
    // A half turn counter-clockwise sums to -50.
    EXPECT_EQ(sum, -50);
    // A quarter turn clockwise from there.
    EXPECT_EQ(dial_turn(c, last, acc, wxPoint(100, 50)), 25);
}

TEST_F(RightPanels, WheelScrollStopsAtBothEnds)
{
    panel->SetClientSize(400, 600);
    panel->content_height = 1000;
    // A positive wheel step at the top stays clamped at 0.
    panel->WheelElsewhere(3);
    EXPECT_EQ(panel->scroll, 0);
    panel->WheelElsewhere(-100);
    // Scrolling down stops at 1000 − 600 + 200 = 600.
    EXPECT_EQ(panel->scroll, 1000 - panel->GetClientSize().y + 200);
}

TEST_F(RightPanels, HeaderStateFollowsTheSection)
{
    // Each click on header 1005 flips its state, first to 4 and then to 8.
    panel->Clicked(1005);
    EXPECT_EQ(panel->AccState(1005), 4);
    panel->Clicked(1005);
    EXPECT_EQ(panel->AccState(1005), 8);
    panel->Clicked(1009);   // not a header
    // Gauge id 1110 reports state 0.
    EXPECT_EQ(panel->AccState(1110), 0);
}

// ---- typed spindle speed -----------------------------------------------------------------------------

TEST_F(RightPanels, SpeedEditorRefusesTextWithTheParsersReason)
{
    panel->RpmEdit(true);
    ASSERT_NE(panel->rpm_editor, nullptr);
    panel->rpm_editor->ChangeValue("abc");
    panel->RpmText();
    char why[400] = "";
    EXPECT_FALSE(sm_rpm_read("abc", nullptr, why, sizeof why));
    // The stored error is exactly the reason sm_rpm_read gives for the same text. The editor's
    // background turns bad_ground.
    EXPECT_EQ(panel->rpm_error, why);
    EXPECT_EQ(panel->rpm_editor->GetBackgroundColour(), tok.bad_ground);
}

TEST_F(RightPanels, SpeedEditorAppliesOnEnterAndClosesOnEsc)
{
    panel->SetFocus();
    panel->RpmEdit(true);
    // settle lets the posted events run, such as focus changes and the editor's closing.
    settle();
    panel->rpm_editor->ChangeValue("15000");
    panel->RpmApply();
    settle();
    // Apply sets the manual speed and closes the editor.
    EXPECT_EQ(sm_manual()->rpm, 15000);
    EXPECT_EQ(panel->rpm_editor, nullptr);

    panel->RpmEdit(true);
    settle();
    panel->rpm_editor->ChangeValue("9000");
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    panel->rpm_editor->ProcessWindowEvent(esc);
    settle();
    EXPECT_EQ(panel->rpm_editor, nullptr);
    // Esc closes the editor without applying 9000, so the speed stays 15000.
    EXPECT_EQ(sm_manual()->rpm, 15000);
}

TEST_F(RightPanels, SpeedTestHook)
{
    // The hook is a captureless lambda, so it reaches the panel through this static.
    static RightPanel *rp_the;
    rp_the = panel;
    // Without a right_panel hook, the call reports "no right column".
    EXPECT_EQ(right_test_rpm(pe_frame(), "8000", true), "no right column");
    panel_hook.right_panel = [](StudioFrame *) { return rp_the; };
    EXPECT_EQ(right_test_rpm(pe_frame(), "8000", true), "");
    EXPECT_EQ(sm_manual()->rpm, 8000);
    sm_snap.have = true;
    sm_snap.snap.job.running = 1;
    // While a program runs, the typed speed is refused with this message.
    EXPECT_EQ(right_test_rpm(pe_frame(), "9000", true).utf8_string(),
              "A program is running: its speed is the program's");
    panel->DoubleClicked(1140);
    // Double-clicking 1140 while a program runs opens no editor.
    EXPECT_EQ(panel->rpm_editor, nullptr) << "no editor while a program runs";
}
