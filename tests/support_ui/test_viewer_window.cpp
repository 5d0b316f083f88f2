// The picture viewer's window on a private Xvfb: what it paints, a real drag and wheel turn by
// xdotool, Escape and the close box hiding it, and "Save as…" with its warning box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/geometry.h>
#include <wx/stattext.h>

#include "fake_main.h"
#include "foundation/img.h"
#include "studio_support/studio_viewer.h"
#include "support_ui/viewer_window.h"

namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path &p)
{
    // Read in binary, so the bytes come back exactly as written.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PNG of one red and one blue pixel side by side.
std::string red_blue_png(const fs::path &p)
{
    // The picture starts filled with 0xFF0000. Bytes 3 to 5 are the second pixel's channels, and
    // setting them turns it blue.
    img_t *im = img_new(2, 1, 0xFF0000);
    im->px[3] = 0, im->px[4] = 0, im->px[5] = 255;
    uint8_t *bytes = nullptr;
    size_t n = 0;
    // The encoded bytes are freed after copying. The same bytes are written to the file and
    // returned, so the Save As check can compare file contents.
    img_png(im, &bytes, &n);
    img_free(im);
    std::string s((const char *)bytes, n);
    free(bytes);
    std::ofstream(p, std::ios::binary) << s;
    return s;
}

struct rgb {
    int r, g, b;
    bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &o, const rgb &c) { return o << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

// Coordinates are floored to a pixel. Outside the image the result is -1 in every channel, which
// never equals a real colour, so a check that misses the image fails.
rgb at(const wxImage &im, double x, double y)
{
    int xi = (int)std::floor(x), yi = (int)std::floor(y);
    if (xi < 0 || yi < 0 || xi >= im.GetWidth() || yi >= im.GetHeight()) return {-1, -1, -1};
    return {im.GetRed(xi, yi), im.GetGreen(xi, yi), im.GetBlue(xi, yi)};
}

// ground is the grey the area shows around the picture and when there is no picture.
const rgb red{255, 0, 0}, blue{0, 0, 255}, ground{232, 234, 237};

} // namespace

struct ViewerWindow : testing::Test {
    fake_main m;
    fs::path dir, png;
    std::string bytes;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr5-viewer-XXXXXX";
        dir = mkdtemp(tmpl);
        png = dir / "two.png";
        bytes = red_blue_png(png);
        // The viewer model is cleared before each case, so no earlier picture is still listed.
        siv_end();
        m.open(false);
        viewer_init(m.frame());
    }
    void TearDown() override
    {
        // The hooks are cleared before the main window closes, so later cases get the default ask
        // and tell behaviour.
        viewer_hook = {};
        m.close();
        siv_end();
        siv_on_show(nullptr);
        fs::remove_all(dir);
    }
    PictureViewer *opened(const char *title)
    {
        EXPECT_EQ(siv_open(png.c_str(), title), 1) << siv_why();
        PictureViewer *v = viewer_window();
        // Waits until the area is wider than 400 pixels, so the fitted zoom is worked out for the
        // final size.
        if (v) pump(3000, [v] { return v->IsShownOnScreen() && v->area->GetClientSize().x > 400; });
        settle();
        return v;
    }
    // The picture's pixel (px, py) centre in area pixels, from the model's view record.
    static wxPoint2DDouble centre_of(int px, int py)
    {
        const siv_view_t *v = siv_view();
        return {v->origin_x + (px + 0.5) * v->zoom, v->origin_y + (py + 0.5) * v->zoom};
    }
};

TEST_F(ViewerWindow, FittedTwoPixelsPaintRedLeftBlueRightOnGrey)
{
    EXPECT_EQ(viewer_window(), nullptr) << "no window before the first picture";
    PictureViewer *v = opened("two pixels");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->IsShown());
    viewer_sync();
    const siv_view_t *rec = siv_view();
    EXPECT_TRUE(rec->fit);
    // Each picture pixel covers more than 2 area pixels. The colour checks only hold if pixels are
    // drawn as flat squares.
    EXPECT_GT(rec->zoom, 2) << "drawn without interpolation: square pixels";
    EXPECT_EQ(v->GetTitle().utf8_string(), "two pixels");
    EXPECT_EQ(v->size_line->GetLabel().utf8_string().find("2 × 1 pixels, "), 0u) << v->size_line->GetLabel();
    EXPECT_NE(v->size_line->GetLabel().utf8_string().find("(fit to window)"), std::string::npos);
    EXPECT_EQ(v->fit->GetLabel().utf8_string(), "Fit to window");
    EXPECT_EQ(v->save->GetLabel().utf8_string(), "Save as…");

    wxImage shot = grab(v->area);
    wxPoint2DDouble l = centre_of(0, 0), r = centre_of(1, 0);
    EXPECT_EQ(at(shot, l.m_x, l.m_y), red);
    EXPECT_EQ(at(shot, r.m_x, r.m_y), blue);
    // The margins round the fitted picture and the corners show the ground.
    EXPECT_EQ(at(shot, 3, 3), ground);
    EXPECT_EQ(at(shot, shot.GetWidth() - 4, shot.GetHeight() - 4), ground);
    // Each check is 3 area pixels outside one edge of the 2 by 1 picture.
    EXPECT_EQ(at(shot, rec->origin_x - 3, l.m_y), ground);
    EXPECT_EQ(at(shot, rec->origin_x + 2 * rec->zoom + 3, r.m_y), ground);
    EXPECT_EQ(at(shot, l.m_x, rec->origin_y - 3), ground);

    // While fitting, a resized window fits the picture again.
    double zoom = rec->zoom;
    v->SetSize(wxSize(700, 600));
    pump(2000, [&] { return siv_view()->zoom != zoom; });
    EXPECT_TRUE(siv_view()->fit);
    wxSize area = v->area->GetClientSize();
    // The fit leaves 8 pixels on every side. For example, an area of 684 by 560 gives min(668 / 2,
    // 544) = 334.
    EXPECT_DOUBLE_EQ(siv_view()->zoom, std::min((area.x - 16) / 2.0, area.y - 16.0));
}

TEST_F(ViewerWindow, BesideTheMainWindowOrInTheSelfTestCentredOverIt)
{
    PictureViewer *v = opened("beside");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetParent(), m.top);
    // Beside the frame means exactly 40 pixels right of and below the main window's position, and
    // it is a child of it.
    EXPECT_EQ(v->GetPosition(), m.top->GetPosition() + wxPoint(40, 40));
    EXPECT_EQ(v->GetMinSize(), wxSize(420, 300));
    m.close();
    m.open(true);
    viewer_init(m.frame());
    v = opened("centred");
    ASSERT_NE(v, nullptr);
    wxRect main = m.top->GetRect(), r = v->GetRect();
    // In the self-test the viewer is centred over the main window, within 2 pixels.
    EXPECT_NEAR(r.x + r.width / 2, main.x + main.width / 2, 2);
    EXPECT_NEAR(r.y + r.height / 2, main.y + main.height / 2, 2);
}

TEST_F(ViewerWindow, PictureOpenedAfterTheMainWindowClosedShowsNothing)
{
    // With the main window closed, the picture still opens in the model, but no window is made.
    m.close();
    EXPECT_EQ(siv_open(png.c_str(), "late"), 1);
    EXPECT_EQ(viewer_window(), nullptr);
}

TEST_F(ViewerWindow, DragMovesThePictureByTheDragAndTheWheelZoomsAboutThePointer)
{
    PictureViewer *v = opened("drag");
    ASSERT_NE(v, nullptr);
    const siv_view_t *rec = siv_view();
    double ox = rec->origin_x, oy = rec->origin_y;
    // The drag starts at the red pixel's centre, turned into screen coordinates for xdotool.
    wxPoint from = v->area->ClientToScreen(wxPoint((int)centre_of(0, 0).m_x, (int)centre_of(0, 0).m_y));
    sh("xdotool mousemove " + std::to_string(from.x) + " " + std::to_string(from.y) + " mousedown 1");
    // Six steps of 10 pixels left and 5 down move the pointer 60 left and 30 down in all, which
    // the origin must follow exactly.
    for (int i = 1; i <= 6; i++) {
        sh("xdotool mousemove " + std::to_string(from.x - 10 * i) + " " + std::to_string(from.y + 5 * i));
        settle();
    }
    sh("xdotool mouseup 1");
    // Waits until the last motion has reached the model.
    pump(2000, [&] { return siv_view()->origin_y == oy + 30; });
    rec = siv_view();
    EXPECT_DOUBLE_EQ(rec->origin_x, ox - 60);
    EXPECT_DOUBLE_EQ(rec->origin_y, oy + 30);
    EXPECT_FALSE(rec->fit);
    settle();
    wxImage shot = grab(v->area);
    wxPoint2DDouble l = centre_of(0, 0);
    EXPECT_EQ(at(shot, l.m_x, l.m_y), red) << "the picture is painted where it was dragged to";
    viewer_sync();
    EXPECT_EQ(v->size_line->GetLabel().utf8_string().find("(fit to window)"), std::string::npos)
        << "the plain size line after a drag";
    v->SetSize(wxSize(800, 600));
    settle();
    // After a drag, fitting is off, so a resize keeps both origin and zoom.
    EXPECT_DOUBLE_EQ(siv_view()->origin_x, ox - 60) << "no refit after a drag";
    EXPECT_DOUBLE_EQ(siv_view()->zoom, rec->zoom);
    v->SetSize(wxSize(1020, 760));
    settle();

    // At actual size, one wheel notch down about the pointer: the picture point under it stays there.
    wxCommandEvent actual(wxEVT_BUTTON, v->actual->GetId());
    actual.SetEventObject(v->actual);
    v->actual->ProcessWindowEvent(actual);
    rec = siv_view();
    EXPECT_DOUBLE_EQ(rec->zoom, 1);
    wxPoint p = v->area->ScreenToClient(wxPoint(from.x - 60, from.y + 30));
    double zoom = rec->zoom, px = (p.x - rec->origin_x) / zoom, py = (p.y - rec->origin_y) / zoom;
    // X button 5 is one wheel notch down. It divides the zoom by 1.25, and the origin moves so the
    // same picture point stays under the pointer.
    sh("xdotool click 5");
    pump(2000, [&] { return siv_view()->zoom != zoom; });
    rec = siv_view();
    EXPECT_NEAR(rec->zoom, zoom / 1.25, 1e-9);
    EXPECT_NEAR(rec->origin_x + px * rec->zoom, p.x, 1e-6);
    EXPECT_NEAR(rec->origin_y + py * rec->zoom, p.y, 1e-6);

    // A double click fits again.
    sh("xdotool click --repeat 2 --delay 40 1");
    pump(2000, [] { return siv_view()->fit; });
    EXPECT_TRUE(siv_view()->fit);
    EXPECT_DOUBLE_EQ(siv_view()->origin_x, ox);
}

TEST_F(ViewerWindow, EscapeAndTheCloseBoxHideAndTheNextPictureShowsItAgain)
{
    PictureViewer *v = opened("first");
    ASSERT_NE(v, nullptr);
    sh("xdotool windowfocus --sync " + std::to_string(xid_of(v)) + " key Escape");
    pump(2000, [v] { return !v->IsShown(); });
    EXPECT_FALSE(v->IsShown());
    // Hiding keeps the picture list; the next siv_open shows the same window again with the new
    // title.
    EXPECT_EQ(siv_count(), 1) << "hiding keeps the list";

    EXPECT_EQ(siv_open(png.c_str(), "again"), 1);
    EXPECT_EQ(viewer_window(), v) << "the one window is reused";
    EXPECT_TRUE(v->IsShown());
    EXPECT_EQ(v->GetTitle().utf8_string(), "again");

    EXPECT_FALSE(v->Close()) << "the close box only hides";
    EXPECT_FALSE(v->IsShown());
    settle();
    EXPECT_EQ(viewer_window(), v);
}

TEST_F(ViewerWindow, UnreadablePictureShowsTheEmptyGreyArea)
{
    // An unreadable file returns 0, but the window still opens with the default title and an empty
    // grey area.
    EXPECT_EQ(siv_open((dir / "missing.png").c_str(), nullptr), 0);
    PictureViewer *v = viewer_window();
    ASSERT_NE(v, nullptr);
    pump(3000, [v] { return v->IsShownOnScreen() && v->area->GetClientSize().x > 400; });
    settle();
    EXPECT_EQ(v->GetTitle().utf8_string(), "Picture");
    EXPECT_EQ(v->size_line->GetLabel().utf8_string(), "0 × 0 pixels, 100 % (fit to window)");
    wxImage shot = grab(v->area);
    EXPECT_EQ(at(shot, shot.GetWidth() / 2, shot.GetHeight() / 2), ground);
}

namespace {
// The hooks capture nothing, so they share their state through these variables.
std::string asked_dir;
int asks;
std::vector<std::pair<std::string, std::string>> told;
} // namespace

TEST_F(ViewerWindow, SaveAsWritesTheBytesAsReadOrSaysNotSaved)
{
    PictureViewer *v = opened("save");
    ASSERT_NE(v, nullptr);
    asks = 0;
    told.clear();
    // The asked path is returned as given; an empty path stands for a cancelled dialog.
    viewer_hook.ask_path = [](wxWindow *) {
        asks++;
        return wxString::FromUTF8(asked_dir);
    };
    viewer_hook.tell = [](wxWindow *, const wxString &text, const wxString &caption) {
        told.push_back({text.utf8_string(), caption.utf8_string()});
    };
    auto click_save = [v] {
        wxCommandEvent e(wxEVT_BUTTON, v->save->GetId());
        e.SetEventObject(v->save);
        v->save->ProcessWindowEvent(e);
    };
    // A writable path, a path in a missing folder and a cancelled dialog. Only the missing folder
    // gives the warning box.
    const struct {
        std::string path;
        bool box;
    } cases[] = {
        {(dir / "copy.png").string(), false},
        {(dir / "no folder" / "copy.png").string(), true},
        {"", false},   // the user cancelled
    };
    for (auto &c : cases) {
        asked_dir = c.path;
        told.clear();
        click_save();
        if (c.box) {
            ASSERT_EQ(told.size(), 1u) << c.path;
            EXPECT_EQ(told[0].first, "Not saved: this file cannot be written");
            EXPECT_EQ(told[0].second, "Save as");
        } else {
            EXPECT_TRUE(told.empty()) << c.path;
        }
    }
    // Each click asks for a path once: three clicks, three asks.
    EXPECT_EQ(asks, 3);
    // The copy holds the bytes as read, not a re-encoding of the picture.
    EXPECT_EQ(file_text(dir / "copy.png"), bytes) << "the file's bytes, not a re-encoding";

    // The self-test never opens the dialog.
    m.vars.self_test = true;
    click_save();
    EXPECT_EQ(asks, 3);
}
