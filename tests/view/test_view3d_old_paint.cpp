// With FERROWVALE_UAT_OLD_PAINT set (read once a process), leaving the 3D view keeps the
// overlay's hover.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include "foundation/i18n.h"
#include "view/overlay.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/tokens.h"

// The variable must be set before the process starts. With it, a leave event after hovering the
// overlay's rectangle keeps it hot, whereas without it leaving clears the hover. The view is built
// without a scene, and the overlay must be ready after the first frame.
TEST(ViewOldPaint, LeavingKeepsTheOverlayHover)
{
    ASSERT_NE(getenv("FERROWVALE_UAT_OLD_PAINT"), nullptr);
    i18n_init("en", false);
    tokens_set(false);
    wxFrame *top = new wxFrame(nullptr, wxID_ANY, "view", wxDefaultPosition, wxSize(300, 200));
    wxString err;
    View3D *v = view3d_create(top, nullptr, nullptr, &err);
    ASSERT_TRUE(view3d_ok(v)) << err;
    top->Show();
    for (int i = 0; i < 200 && !view3d_window(v)->IsShownOnScreen(); i++) {
        wxYield();
        wxMilliSleep(5);
    }
    view3d_render(v, false);
    ASSERT_TRUE(ov.ready);
    ov.rects = {{0, 0, 100, 100}};
    view3d_test_mouse(v, 0, 50, 50);
    EXPECT_TRUE(overlay_hot());
    view3d_test_mouse(v, 5, 50, 50);
    EXPECT_TRUE(overlay_hot());
    view3d_delete(v);
    top->Destroy();
    wxTheApp->ProcessIdle();
}
