// The pick bar under the 3D view: its height, showing and hiding, the close key, and its look
// in both themes (pictures go to build/test-shots/).
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/filefn.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>

#include "view/pickbar.h"
#include "widgets/tokens.h"

namespace {

struct Bar : testing::Test {
    wxFrame *top = nullptr;
    PickBar *bar = nullptr;
    void SetUp() override
    {
        tokens_set(false);
        sizes_set(false);
        top = new wxFrame(nullptr, wxID_ANY, "pick", wxDefaultPosition, wxSize(600, 300));
        auto *box = new wxBoxSizer(wxVERTICAL);
        top->SetSizer(box);
        bar = pickbar_create(top, nullptr);
        box->Add(bar, 0, wxEXPAND);
        top->Show();
    }
    void TearDown() override
    {
        top->Destroy();
        wxTheApp->ProcessIdle();
    }
    wxImage shot(int w, int h)
    {
        wxBitmap bm(w, h, 24);
        {
            wxMemoryDC dc(bm);
            bar->Render(dc, wxSize(w, h));
        }
        return bm.ConvertToImage();
    }
};

static void mouse(wxWindow *w, wxEventType t, int x, int y, bool left)
{
    wxMouseEvent e(t);
    e.m_x = x;
    e.m_y = y;
    e.m_leftDown = left;
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
}

TEST_F(Bar, HeightShowingAndTheCloseKey)
{
    EXPECT_FALSE(bar->IsShown());
    pickbar_set(bar, "Line 40: G0 Z5");
    EXPECT_TRUE(bar->IsShown());
    EXPECT_EQ(bar->GetMinSize().y, 40);
    EXPECT_EQ(bar->AccText(), "Line 40: G0 Z5");

    // Wrapped to four lines at most; a parent under 200 px measures as 200.
    wxString long_text;
    for (int i = 0; i < 30; i++) long_text += "Workpiece X 12.00 Y 4.00 ";
    top->SetClientSize(200, 300);
    pickbar_set(bar, long_text);
    int at_200 = bar->GetMinSize().y;
    EXPECT_GT(at_200, 40);
    top->SetClientSize(120, 300);
    pickbar_set(bar, long_text);
    EXPECT_EQ(bar->GetMinSize().y, at_200);

    // The close key hides the bar; a later pick shows it again.
    top->SetClientSize(600, 300);
    pickbar_set(bar, "Not cut here yet");
    shot(600, 40);
    ASSERT_EQ(bar->hits.size(), 1u);
    EXPECT_EQ(bar->hits[0].id, 1000);
    EXPECT_EQ(bar->AccName(1000), "Close");
    wxPoint key = bar->hits[0].rect.GetPosition() + wxPoint(10, 10);
    mouse(bar, wxEVT_LEFT_DOWN, key.x, key.y, true);
    mouse(bar, wxEVT_LEFT_UP, key.x, key.y, false);
    EXPECT_FALSE(bar->IsShown());
    EXPECT_TRUE(bar->text.empty());
    pickbar_set(bar, "Line 3: G1 X4");
    EXPECT_TRUE(bar->IsShown());
}

TEST_F(Bar, PaintsItsGroundRuleAndStripeInBothThemes)
{
    wxLogNull quiet;   // a failed save is no reason for a message box on the test server
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!wxDirExists(SHOTS_DIR)) wxMkdir(SHOTS_DIR);
    for (bool dark : {false, true}) {
        tokens_set(dark);
        pickbar_set(bar, "Line 40: G0 Z5");
        wxImage img = shot(600, 40);
        img.SaveFile(wxString(SHOTS_DIR) + (dark ? "/pickbar-dark.png" : "/pickbar-light.png"),
                     wxBITMAP_TYPE_PNG);
        auto rgb = [&](int x, int y) {
            return wxColour(img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y));
        };
        EXPECT_EQ(rgb(1, 20), tok.accent) << dark;     // the stripe down the left edge
        EXPECT_EQ(rgb(300, 0), tok.line) << dark;      // the rule along the top
        EXPECT_EQ(rgb(400, 35), tok.panel) << dark;    // the ground under the text
        EXPECT_EQ(rgb(580, 20), tok.ink_soft) << dark; // the close key's cross, at its centre
    }
}

}   // namespace
