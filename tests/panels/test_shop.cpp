// The shop parts: the digits' fitting, knob input through the model, the panel keys' lamps and
// mixing toward the ground, and the rapid keys' ground in both themes.
#include "panels_env.h"

struct ShopParts : PanelTest {
    void SetUp() override
    {
        PanelTest::SetUp();
        sm_snap.have = true;
        sm_snap.snap.mcu = 1;   // the controller is on: the knobs turn
    }
};

TEST_F(ShopParts, NarrowPositionShrinksItsDigitsInSteps)
{
    ShopPart wide(top, pe_frame(), 0), narrow(top, pe_frame(), 0);
    pe_render(&wide, wxSize(900, 328));
    EXPECT_EQ(wide.digit_px, 48);
    pe_render(&narrow, wxSize(300, 328));
    EXPECT_LT(narrow.digit_px, 48);
    EXPECT_EQ(fmod(48 - narrow.digit_px, 2), 0);
    pe_render(&narrow, wxSize(10, 328));
    EXPECT_EQ(narrow.digit_px, 48 - 2 * 15) << "at most fifteen steps";
}

TEST_F(ShopParts, KnobsTurnByDragAndWheel)
{
    ShopPart part(top, pe_frame(), 4);
    sm_knob_turn(0, 130);
    part.Pressed(1100);
    part.Dragged(1100, wxPoint(50, 100), wxPoint(50, 76));
    EXPECT_EQ(sm_manual()->ov_feed, 160);
    sm_knob_turn(1, 199);
    part.Wheel(1101, 1, true);
    EXPECT_EQ(sm_manual()->ov_spindle, 200);
    part.Wheel(1101, 1, true);
    EXPECT_EQ(sm_manual()->ov_spindle, 200);
    part.DoubleClicked(1101);
    EXPECT_EQ(sm_manual()->ov_spindle, 100);
}

TEST_F(ShopParts, SpindleKeyStopsWhileTurningAndIsLit)
{
    pe_rw(sm_readouts()).cw = true;
    ShopPart part(top, pe_frame(), 5);
    wxImage im = pe_render(&part, wxSize(600, 232));
    ASSERT_EQ(part.hits.size(), 6u);
    EXPECT_EQ(part.hits[5].id, 13);
    EXPECT_EQ(part.hits[4].id, 10);
    const wxRect &r = part.hits[5].rect;
    wxColour lamp = pe_px(im, r.x + r.width / 2, r.y + 5);
    wxColour want = sm_cmd_enabled(13) ? tok.accent : tok.panel;
    if (sm_cmd_enabled(13)) EXPECT_EQ(lamp, want);
    else EXPECT_NE(lamp, tok.panel) << "a lit key keeps its lamp";
}

TEST_F(ShopParts, DisabledUnlitKeyKeepsFortyPercentOfItsColours)
{
    sm_snap.have = false;   // no controller: the keys are disabled
    ShopPart part(top, pe_frame(), 5);
    wxImage im = pe_render(&part, wxSize(600, 232));
    int disabled = 0;
    for (int k = 0; k < 6; k++) {
        int cmd = part.hits[k].id;
        const wxRect &r = part.hits[k].rect;
        int edge = 255;   // the outline's red on the key's left edge
        for (int x = r.x; x < r.x + 3; x++) edge = std::min(edge, (int)pe_px(im, x, r.y + 36).Red());
        double f = sm_cmd_enabled(cmd) ? 1 : 0.4;
        disabled += f < 1;
        EXPECT_NEAR(edge, tok.panel.Red() + (tok.edge.Red() - tok.panel.Red()) * f, 1) << cmd;
    }
    EXPECT_GT(disabled, 0);
}

TEST_F(ShopParts, RapidKeysReadableInBothThemes)
{
    pe_rw(sm_readouts()).ov_rapid = 100;
    for (bool dark : {false, true}) {
        tokens_set(dark);
        ShopPart part(top, pe_frame(), 4);
        wxImage im = pe_render(&part, wxSize(700, 248));
        // The 50 % key (not current), away from its text.
        int x = 700 - 126 + 6, y = (int)(78.84 + 52) + 6;
        EXPECT_EQ(pe_px(im, x, y), dark ? wxColour(0x1B, 0x23, 0x2B) : tok.panel) << dark;
    }
    tokens_set(false);
}
