// The recovery steps view: measuring equals drawing, the current step's button or key text, and
// the deferred close and restart.
#include "panels_env.h"

#include <cstring>

#include "panels/steps_view.h"

// Recovery state with three steps: the second is current and offers a "Home" action, every step
// has the key text "$H", and the third has a long CJK detail that has to wrap.
struct StepsTest : PanelTest {
    void SetUp() override
    {
        PanelTest::SetUp();
        sm_recovery_t &r = pe_rw(sm_recovery());
        r.n_steps = 3;
        r.current = 1;
        strcpy(r.title, "Limit switch hit");
        // A 399-character cause, long enough to wrap over several lines.
        strcpy(r.cause, std::string(600, 'w').substr(0, 399).c_str());
        const char *names[3] = {"Release the switch", "Home the machine", "Check the program"};
        for (int i = 0; i < 3; i++) {
            strcpy(r.steps[i].name, names[i]);
            strcpy(r.steps[i].detail, i == 2 ? "限位开关被触发，请先检查程序中的坐标是否超出行程范围然后再继续运行" : "");
            strcpy(r.steps[i].key, "$H");
        }
        strcpy(r.steps[1].action_text, "Home");
        r.steps[1].is_action = true;
    }
    // Runs one Lay pass on a 600 px tall bitmap. With draw false it only measures, with draw true
    // it also paints; either way it returns the height.
    double lay(StepsView &v, bool draw, int width)
    {
        wxBitmap bm(width, 600, 24);
        wxMemoryDC dc(bm);
        wxGraphicsContext *gc = wxGraphicsContext::Create(dc);
        double h = v.Lay(gc, width, draw);
        delete gc;
        return h;
    }
};

TEST_F(StepsTest, MeasuringRegistersNothingAndMatchesDrawing)
{
    MachineBar bar(top, pe_frame());
    StepsView v(top, pe_frame(), &bar);
    // The measuring pass must register no hits. The drawing pass must then reach the same height
    // and register two hits.
    double h = lay(v, false, 488);
    EXPECT_TRUE(v.hits.empty());
    EXPECT_EQ(lay(v, true, 488), h);
    EXPECT_GT(h, 36 + 3 * 36);
    ASSERT_EQ(v.hits.size(), 2u);
    EXPECT_EQ(v.hits[0].id, 1400);
    EXPECT_EQ(v.hits[1].id, 6);
    EXPECT_LE(v.hits[1].rect.width, 150);
}

TEST_F(StepsTest, CurrentStepWithoutActionShowsItsKeyText)
{
    pe_rw(sm_recovery()).steps[1].is_action = false;
    MachineBar bar(top, pe_frame());
    StepsView v(top, pe_frame(), &bar);
    wxImage im = pe_render(&v, wxSize(488, 260));
    ASSERT_EQ(v.hits.size(), 1u) << "no action button";
    // The key text's box on the current row holds ink-darker pixels than the accent tint.
    int dark = 0;
    // Scans the box from x 414 to 473 and y 46 to 165, counting pixels whose red is under 160.
    double row_top = 36 + 10;
    for (int x = 488 - 74; x < 488 - 14; x++)
        for (int y = (int)row_top; y < (int)row_top + 120; y++) dark += pe_px(im, x, y).Red() < 160;
    EXPECT_GT(dark, 0);
}

TEST_F(StepsTest, ActionRunsAtOnceCloseAndRestartAreDeferredInOrder)
{
    MachineBar bar(top, pe_frame());
    // These are statics because the hook is a captureless lambda, which can only reach the bar and
    // the counters through names with static storage.
    static MachineBar *seen_bar;
    static bool popup_at_restart;
    static int restarts;
    seen_bar = &bar, restarts = 0, popup_at_restart = true;
    // Records whether the popup still exists at the moment the restart window opens.
    panel_hook.restart_open = [](StudioFrame *) { restarts++, popup_at_restart = seen_bar->steps_popup != nullptr; };
    bar.ShowSteps(true);
    ASSERT_TRUE(bar.steps_popup);
    StepsView *v = bar.steps_popup->view;
    v->Clicked(6);
    EXPECT_EQ(pe.commands, std::vector<int>{6});
    EXPECT_TRUE(bar.steps_popup) << "the popup stays open";
    // This id queues the close and the restart. Only settle() runs them, closing first and
    // restarting second.
    v->Clicked(1401);
    EXPECT_EQ(restarts, 0) << "deferred";
    settle();
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(popup_at_restart) << "closed before the restart window opens";
    EXPECT_FALSE(bar.steps_popup);
    bar.ShowSteps(true);
    // This id only closes the popup: after settling, restarts is still 1.
    bar.steps_popup->view->Clicked(1400);
    settle();
    EXPECT_FALSE(bar.steps_popup);
    EXPECT_EQ(restarts, 1);
}
