// The electrical diagnostics page: selecting a box, parts without their group, the fault
// injection strip and its clicks, the details card's sections and the hidden page.
#include <cstring>

#include "panels/diag_page.h"
#include "panels_env.h"

// The fixture builds a diagnostics page on the shared top window for each test. The tick and log
// callbacks are captureless lambdas, so the page pointer, the tick count and the collected log
// lines are static members they can reach.
struct Diag : PanelTest {
    static inline DiagPage *page = nullptr;
    static inline int ticks = 0;
    static inline std::vector<std::string> logs;
    bridge_state_t *s = nullptr;
    void SetUp() override
    {
        PanelTest::SetUp();
        ticks = 0, logs.clear();
        page = diag_create(top, pe_frame());
        page->SetSize(1400, 900);
        page->Layout();
        // Each frame tick refreshes the page unforced and is counted, so a count of one after a
        // click shows the click caused exactly one refresh.
        panel_hook.tick = [](StudioFrame *) { ticks++, diag_update(page, false); };
        sd_on_log([](const char *line) { logs.push_back(line); });
        s = new bridge_state_t();
        // Mains, v24 and mcu are on, both groups are present and five wires w0 to w4 are in mode
        // "ok". sd_update publishes this state before every test.
        s->mains = s->v24 = s->mcu = 1;
        s->drives.present = s->spindle.present = 1;
        s->n_wires = 5;
        for (int i = 0; i < 5; i++) snprintf(s->wire_name[i], 16, "w%d", i), strcpy(s->wire_mode[i], "ok");
        sd_update(s);
    }
    void TearDown() override
    {
        sd_on_log(nullptr);
        delete s;
        // The page pointer is static and would outlive the fixture, so it is cleared here.
        page = nullptr;
        PanelTest::TearDown();
    }
};

TEST_F(Diag, AClickOnABoxSelectsItAndTheCardFollowsWithinTheClick)
{
    // Box 4 is selected before any click.
    EXPECT_EQ(page->selected, 4);
    page->diagram->Clicked(3012);
    // Hit id 3012 selects box 12.
    EXPECT_EQ(page->selected, 12);
    EXPECT_EQ(ticks, 1);
    // The card has already seen selection 12 inside the click, without waiting for a later tick.
    EXPECT_EQ(page->details->seen_sel, 12);
    wxImage im = pe_render(page->diagram, wxSize(1000, 600));
    wxRect b = page->diagram->hits[12].rect;
    // The selected box is drawn with an accent edge, sampled one pixel inside its left side at mid
    // height.
    EXPECT_EQ(pe_px(im, b.x + 1, b.y + b.height / 2), tok.accent);
    // Id 2999 changes nothing, so the selection stays at 12.
    page->diagram->Clicked(2999);
    EXPECT_EQ(page->selected, 12);
}

TEST_F(Diag, PartsWithoutTheDriveGroupShowADash)
{
    s->drives.present = 0;
    sd_update(s);
    wxImage im = pe_render(page->diagram, wxSize(1000, 600));
    // With the drive group absent, parts 4 to 8 each draw a line_strong dash at offset 14, 16
    // inside their box. Their hit names still carry the part's label.
    for (int p : {4, 5, 6, 7, 8}) {
        wxRect2DDouble b = DiagramView::Box(p, 1000, 600);
        EXPECT_EQ(pe_px(im, (int)b.m_x + 14, (int)b.m_y + 16), tok.line_strong) << p;
        EXPECT_EQ(page->diagram->hits[p].name, U(sd_part(p)->label));
    }
    // diag_colour(2) has a fixed value under the default tokens and follows tok.warn once
    // tokens_set(true) switches the set.
    EXPECT_EQ(diag_colour(2), wxColour(0xB0, 0x74, 0x00));
    tokens_set(true);
    EXPECT_EQ(diag_colour(2), tok.warn);
}

TEST_F(Diag, FaultSegmentsAndTheDriveAlarmRow)
{
    pe_render(page->bottom, wxSize(1000, 300));
    EXPECT_EQ(page->bottom->alarm_y, 190);
    int segs = 0;
    // Counts hits with ids in 4000..4099; 25 of them are expected for the five wires.
    for (const Drawn::Hit &h : page->bottom->hits) segs += h.id >= 4000 && h.id < 4100;
    EXPECT_EQ(segs, 25);
    EXPECT_EQ(page->bottom->hits.back().id, 4202);
    // The id is 4000 + 8 × wire + mode. Here 8 × 3 + 2 = 26 picks wire w3 and mode "short", as the
    // log line shows.
    page->bottom->Clicked(4000 + 8 * 3 + 2);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "» Fault injected: w3 short");
    EXPECT_EQ(ticks, 1);
}

TEST_F(Diag, ModelAndDataOnlyAtResearcher)
{
    pe_render(page->details, wxSize(400, 800));
    EXPECT_FALSE(page->details->model_shown);
    sm_set.level = 4;
    pe_render(page->details, wxSize(400, 800));
    EXPECT_TRUE(page->details->model_shown);
    // At level 4 the last hit id of the card is 116.
    EXPECT_EQ(page->details->hits.back().id, 116);
}

TEST_F(Diag, AHiddenPageIgnoresUpdatesEvenForced)
{
    // A null page must be accepted without effect.
    diag_update(nullptr, true);
    page->Hide();
    diag_update(page, true);
    // While hidden, even a forced update leaves seen_rev at its initial -1.
    EXPECT_EQ(page->diagram->seen_rev, -1);
    page->Show();
    diag_update(page, true);
    EXPECT_EQ(page->diagram->seen_rev, sd_rev());
    // Once shown, a forced update brings the diagram to the current revision and the card to the
    // initial selection 4.
    EXPECT_EQ(page->details->seen_sel, 4);
}
