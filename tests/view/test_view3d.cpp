// The 3D view's window on the tests' private X server: frames of the built-in machine with the
// overlay, picks and camera moves from the pointer, the overlay taking the wheel, leaving the
// window, the smallest renderer, when a frame is due, icon textures, deferred clicks and the
// Japanese overlay's glyphs. Pictures go to build/test-shots/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/utils.h>

#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "imgui.h"
#include "view/overlay.h"
#include "view/scene.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "view/view_port.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

namespace {

// Copies a built-in file's bytes into a string; an unknown name gives an empty string rather than
// a null pointer.
std::string builtin(const char *name)
{
    const builtin_file *f = builtin_find(name);
    return f ? std::string(f->begin, f->end) : std::string();
}

// The pick hook installed in SetUpTestSuite fills this, and the command hook fills commands;
// make() clears both before each test so counts start at zero.
std::vector<std::pair<double, double>> picks;
std::vector<int> commands;

// Each test gets its own frame and view, but all share one scene and one set of hooks, loaded once
// in SetUpTestSuite and reset in TearDownTestSuite.
struct ViewWin : testing::Test {
    // Every view that make() creates points at this scene, so it must outlive them all; drop()
    // deletes each view before the suite frees the scene.
    static scene_t scene;
    wxFrame *top = nullptr;
    View3D *v = nullptr;
    static void SetUpTestSuite()
    {
        delete wxLog::SetActiveTarget(new wxLogStderr);   // never a message box on the test server
        // save() needs the PNG handler to write shots, and handlers are process-wide, so it is
        // added only when none is registered yet.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        i18n_init("en", false);
        char err[300];
        std::string glb = builtin("/out/web/kr5.glb"), archive = builtin("/twin/machine/kr5.machine.json");
        // Any load failure stops the whole suite and reports the loader's message.
        ASSERT_TRUE(scene_load(&scene, glb.data(), glb.size(), archive.c_str(), err, sizeof err)) << err;
        // Records each pick's position and reports it handled, so tests can count how many picks a
        // gesture produced.
        view_hook.pick = [](StudioFrame *, double x, double y) {
            picks.push_back({x, y});
            return true;
        };
        studio_hook.command = [](StudioFrame *, int id) { commands.push_back(id); };
    }
    static void TearDownTestSuite()
    {
        // Emptied so later suites in the same process never call into this file's vectors.
        view_hook = {};
        studio_hook = {};
        scene_free(&scene);
    }
    void SetUp() override { make(wxSize(400, 300)); }
    // The frame is larger than the view, and the panel in between keeps the view at the size asked
    // for.
    void make(wxSize size)
    {
        // Tokens and language are reset each time because a test may change them, as the Japanese
        // test does when it selects ja.
        tokens_set(false);
        i18n_select("en");
        picks.clear();
        commands.clear();
        top = new wxFrame(nullptr, wxID_ANY, "view", wxDefaultPosition, wxSize(500, 400));
        wxPanel *panel = new wxPanel(top);   // the frame would stretch a sole child
        wxString err;
        v = view3d_create(panel, nullptr, &scene, &err);
        ASSERT_TRUE(view3d_ok(v)) << err;
        view3d_window(v)->SetSize(size);
        top->Show();
        // Waits up to 200 × 5 ms for the server to map the window, since the view is only due for
        // a frame while shown.
        for (int i = 0; i < 200 && !view3d_window(v)->IsShownOnScreen(); i++) {
            wxYield();
            wxMilliSleep(5);
        }
        ASSERT_TRUE(view3d_window(v)->IsShownOnScreen());
        v3d_glides(view3d_model(v), false);
        // Preset 0 is the starting camera; the click and sash tests check it still holds after
        // gestures that must not orbit.
        v3d_preset(view3d_model(v), 0);
    }
    void TearDown() override { drop(); }
    // Can be called twice: after the first call v is null and the early return skips the rest.
    // This lets a test call drop() then make() and still run TearDown. The test section is cleared
    // first, so it never carries into the next test.
    void drop()
    {
        overlay_test_section = nullptr;
        if (!v) return;
        // The view is deleted before its frame, and ProcessIdle lets wx finish the frame's
        // deferred destruction.
        view3d_delete(v);
        v = nullptr;
        top->Destroy();
        wxTheApp->ProcessIdle();
    }
    // Forces a frame and copies the renderer's RGB buffer, three bytes per pixel in rows; w and h
    // receive the size, and an empty vector means no pixels.
    std::vector<uint8_t> shot(int *w, int *h)
    {
        view3d_render(v, true);
        const uint8_t *p = srnd_pixels(view3d_renderer(v), w, h);
        return p ? std::vector<uint8_t>(p, p + (size_t)*w * *h * 3) : std::vector<uint8_t>();
    }
};
scene_t ViewWin::scene = {};

// Writes px as a PNG under SHOTS_DIR and creates the directory on first use; px must hold w*h*3
// bytes, because it is copied straight into the image.
void save(const std::vector<uint8_t> &px, int w, int h, const char *name)
{
    if (!wxDirExists(SHOTS_DIR)) wxMkdir(SHOTS_DIR);
    wxImage im(w, h);
    memcpy(im.GetData(), px.data(), px.size());
    im.SaveFile(wxString(SHOTS_DIR) + "/" + name, wxBITMAP_TYPE_PNG);
}

TEST_F(ViewWin, FrameDrawsTheSceneAndTheOverlayOnlyInsideItsWindow)
{
    int w = 0, h = 0;
    shot(&w, &h);   // the bar sizes itself and the camera is known from the second frame on
    std::vector<uint8_t> plain = shot(&w, &h);
    ASSERT_EQ(plain.size(), (size_t)w * h * 3);
    ASSERT_GE(w, 400);
    bool uniform = true;
    // The image counts as uniform only if every byte equals the same channel of the first pixel; a
    // rendered scene must vary.
    for (size_t i = 3; i < plain.size() && uniform; i++) uniform = plain[i] == plain[i % 3];
    EXPECT_FALSE(uniform);

    // Draws an undecorated 120×50 window at (20, 30) whose text includes a CJK glyph.
    overlay_test_section = [](view3d *) {
        ImGui::SetNextWindowPos(ImVec2(20, 30));
        ImGui::SetNextWindowSize(ImVec2(120, 50));
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::TextUnformatted("Overlay 中");
        ImGui::End();
    };
    std::vector<uint8_t> with = shot(&w, &h);
    save(with, w, h, "view3d-overlay.png");
    // Each changed pixel must fall inside the window's box widened by one pixel, x 19..140 and y
    // 29..80; any pixel outside fails with its coordinates.
    int inside = 0, outside = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            size_t i = ((size_t)y * w + x) * 3;
            bool differs = memcmp(&plain[i], &with[i], 3) != 0;
            bool in = x >= 19 && x < 141 && y >= 29 && y < 81;   // the border's smoothing may bleed a pixel
            (in ? inside : outside) += differs;
            if (differs && !in) ADD_FAILURE() << x << "," << y;
        }
    // The widened box holds 122 × 52 = 6344 pixels, and at least 500 of them must change to show
    // the overlay drew.
    EXPECT_GT(inside, 500);
    EXPECT_EQ(outside, 0);
}

// The views bar, the chips and the axes gizmo in a drawn frame, found by their colours.
TEST_F(ViewWin, SectionsShowInTheirCorners)
{
    // Gives the tool chip some text to show; the hook is cleared right after the frame so no other
    // test sees it.
    view_hook.readouts = [] {
        view_readouts_t r = {};
        snprintf(r.tool, sizeof r.tool, "T1 flat 6 mm");
        return r;
    };
    int w = 0, h = 0;
    shot(&w, &h);
    std::vector<uint8_t> px = shot(&w, &h);
    view_hook.readouts = nullptr;
    ASSERT_EQ(px.size(), (size_t)w * h * 3);
    save(px, w, h, "view3d-sections.png");
    // Counts pixels in a rectangle clamped to the image whose summed channel difference from c is
    // under 40; a pixel off by 10 in each channel (30 in all) counts.
    auto near = [&](int x0, int y0, int x1, int y1, const wxColour &c) {
        int n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, h); y++)
            for (int x = std::max(x0, 0); x < std::min(x1, w); x++) {
                const uint8_t *p = &px[((size_t)y * w + x) * 3];
                n += std::abs(p[0] - c.Red()) + std::abs(p[1] - c.Green()) + std::abs(p[2] - c.Blue()) < 40;
            }
        return n;
    };
    EXPECT_GT(near(12, 12, 60, 40, tok.panel), 100);          // views bar
    EXPECT_GT(near(w - 120, h - 40, w - 12, h - 12, tok.panel), 100);   // tool chip
    EXPECT_GT(near(0, h - 60, 60, h, tok.axis_z) + near(0, h - 60, 60, h, tok.axis_x), 10);   // gizmo
}

// A press at (100,100) and a release at (104,96) still make a click: one pick at the release
// point, camera still at preset 0. With one more event between press and release the gesture
// becomes a drag: no pick, and the preset becomes -1.
TEST_F(ViewWin, ClicksPickAndDragsOrbit)
{
    view3d_render(v, false);
    view3d_test_mouse(v, 1, 100, 100);
    view3d_test_mouse(v, 2, 104, 96);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].first, 104);
    EXPECT_EQ(v3d_preset_of(view3d_model(v)), 0);

    view3d_test_mouse(v, 1, 100, 100);
    view3d_test_mouse(v, 3, 105, 100);
    view3d_test_mouse(v, 2, 105, 100);
    EXPECT_EQ(picks.size(), 1u);
    EXPECT_EQ(v3d_preset_of(view3d_model(v)), -1);
}

TEST_F(ViewWin, WheelTheOverlayUsesDoesNotZoom)
{
    view3d_render(v, false);
    view3d *m = view3d_model(v);
    double dist = m->dist;
    // The overlay claims (0,0)-(100,100): the wheel at (50,50) inside it leaves the camera
    // distance alone, while the one at (200,200) outside zooms in.
    ov.rects = {{0, 0, 100, 100}};
    view3d_test_mouse(v, 4, 50, 50);
    EXPECT_EQ(m->dist, dist);
    view3d_test_mouse(v, 4, 200, 200);
    EXPECT_LT(m->dist, dist);
}

TEST_F(ViewWin, LeavingClearsTheOverlayHover)
{
    view3d_render(v, false);
    ov.rects = {{0, 0, 100, 100}};
    // Moving inside the overlay's rectangle makes it hot, and the leave event clears it.
    view3d_test_mouse(v, 0, 50, 50);
    EXPECT_TRUE(overlay_hot());
    view3d_test_mouse(v, 5, 50, 50);
    EXPECT_FALSE(overlay_hot());
}

TEST_F(ViewWin, SmallWindowGetsTheSmallestRenderer)
{
    // Rebuilt at 10×10, the window still gets a 16×16 renderer, the smallest it makes.
    drop();
    make(wxSize(10, 10));
    view3d_render(v, false);
    ASSERT_NE(view3d_renderer(v), nullptr);
    EXPECT_EQ(view3d_renderer(v)->pixel_w, 16);
    EXPECT_EQ(view3d_renderer(v)->pixel_h, 16);
}

TEST_F(ViewWin, DueOnlyWithARendererWhileShown)
{
    EXPECT_FALSE(view3d_due(v));   // no frame yet
    view3d_render(v, false);
    view3d_model(v)->dirty = true;
    EXPECT_TRUE(view3d_due(v));
    // A hidden view is not due even while dirty.
    view3d_window(v)->Hide();
    EXPECT_FALSE(view3d_due(v));
    view3d_window(v)->Show();
    // After view3d_destroy the handle still answers: it is neither due nor ok, and a forced render
    // does nothing.
    view3d_destroy(v);
    EXPECT_FALSE(view3d_due(v));
    EXPECT_FALSE(view3d_ok(v));
    view3d_render(v, true);   // nothing happens
}

TEST_F(ViewWin, IconTexturesAreMadeOnce)
{
    view3d_render(v, false);
    // The icon cache is emptied first so its size counts only this test's entries.
    ov_icons_drop();
    uint64_t a = ov_icon("eye", wxColour(0, 0, 255), 16);
    EXPECT_NE(a, 0u);
    ASSERT_EQ(ov.icons.size(), 1u);
    // Entries are keyed by name, colour and size, and asking again returns the same texture
    // without a new entry.
    EXPECT_EQ(ov.icons.begin()->first, "eye/FF0000/16");
    EXPECT_EQ(ov_icon("eye", wxColour(0, 0, 255), 16), a);
    EXPECT_EQ(ov.icons.size(), 1u);
    // An unknown icon gives 0 both times, and its failure takes one cache entry, making two.
    EXPECT_EQ(ov_icon("no-such-icon", wxColour(0, 0, 255), 16), 0u);
    EXPECT_EQ(ov_icon("no-such-icon", wxColour(0, 0, 255), 16), 0u);
    EXPECT_EQ(ov.icons.size(), 2u);   // the failure is cached
    // A size of 0 gives no texture.
    EXPECT_EQ(ov_icon("eye", wxColour(0, 0, 255), 0), 0u);
    // Marks a theme change; the next frame empties the cache, cached failures included.
    overlay_colours();
    view3d_render(v, true);   // a theme change drops them at the next frame
    EXPECT_EQ(ov.icons.count("eye/FF0000/16"), 0u);
    EXPECT_EQ(ov.icons.count("no-such-icon/FF0000/16"), 0u);
}

TEST_F(ViewWin, ClicksRunAfterTheFrame)
{
    view3d_render(v, false);
    StudioFrame *frame = reinterpret_cast<StudioFrame *>(&commands);   // opaque: only passed on
    // Overlay actions only record their command during the frame. overlay_clicked reports the last
    // one, 104, and the hook sees both in order, 98 then 104, only once the event loop runs.
    ov_act_trail(frame);
    ov_act_trail_colour(frame, 2);
    EXPECT_EQ(overlay_clicked(), 104);
    EXPECT_TRUE(commands.empty());
    wxYield();
    EXPECT_EQ(commands, (std::vector<int>{98, 104}));
}

TEST_F(ViewWin, InputLatencyOnlyFromTheSelfTestsStamps)
{
    // Static because the captureless hook lambda must reach it.
    static studio_vars vars;
    vars = studio_vars{};
    vars.frame_timing = true;
    vars.input_sends = {2.5};
    studio_hook.vars = [](StudioFrame *) { return &vars; };
    v->frame = reinterpret_cast<StudioFrame *>(&vars);
    view3d_render(v, false);
    // A stamp of 1 selects the one send time, 2.5, as pending; the large stamp matches no entry
    // and leaves pending at 0.
    view3d_queue_mouse(v, 0, 10, 10, 1234567);   // a server's time stamp indexes nothing
    wxYield();
    EXPECT_EQ(vars.input_pending, 0);
    view3d_queue_mouse(v, 0, 12, 10, 1);
    wxYield();
    EXPECT_EQ(vars.input_pending, 2.5);
    int64_t drawn = vars.frames_drawn;
    // The drawn frame takes the pending input: one more frame counted, one latency record, pending
    // back to 0.
    view3d_render(v, true);
    EXPECT_EQ(vars.frames_drawn, drawn + 1);
    ASSERT_EQ(vars.latency.size(), 1u);
    EXPECT_EQ(vars.input_pending, 0);
    EXPECT_FALSE(vars.frame_recs.empty());
    v->frame = nullptr;
    studio_hook.vars = nullptr;
}

TEST_F(ViewWin, PaneSashesAreGrabbedFromInsideTheView)
{
    static studio_vars vars;
    static std::vector<std::string> calls;
    vars = studio_vars{};
    calls.clear();
    studio_hook.vars = [](StudioFrame *) { return &vars; };
    studio_hook.pane_edge = [](StudioFrame *, wxWindow *, const wxPoint &p, int *side) {
        *side = 1;
        return p.x < 6 ? 9 : -1;   // a dock's edge along the view's left side
    };
    studio_hook.sash_begin = [](StudioFrame *, int pane, const wxPoint &) {
        vars.sash_pane = pane;
        calls.push_back("begin " + std::to_string(pane));
    };
    studio_hook.sash_move = [](StudioFrame *, const wxPoint &) { calls.push_back("move"); };
    studio_hook.sash_end = [](StudioFrame *) {
        vars.sash_pane = -1;
        calls.push_back("end");
    };
    v->frame = reinterpret_cast<StudioFrame *>(&vars);
    vars.self_test = true;   // no capture on the test server
    view3d_render(v, false);
    // Hovering at x=3 marks edge 9; the press, move and release that follow go to the sash hooks
    // in order instead of orbiting or picking.
    view3d_test_mouse(v, 0, 3, 50);
    EXPECT_EQ(vars.edge_hover, 9);
    view3d_test_mouse(v, 1, 3, 50);
    view3d_test_mouse(v, 3, 40, 50);
    view3d_test_mouse(v, 2, 40, 50);
    EXPECT_EQ(calls, (std::vector<std::string>{"begin 9", "move", "end"}));
    EXPECT_EQ(v3d_preset_of(view3d_model(v)), 0);   // the drag did not orbit
    EXPECT_TRUE(picks.empty());
    // At x=100 no edge is reported, so the hover goes back to -1.
    view3d_test_mouse(v, 0, 100, 50);
    EXPECT_EQ(vars.edge_hover, -1);
    v->frame = nullptr;
    studio_hook.vars = nullptr;
    studio_hook.pane_edge = nullptr;
    studio_hook.sash_begin = nullptr;
    studio_hook.sash_move = nullptr;
    studio_hook.sash_end = nullptr;
}

TEST_F(ViewWin, JapaneseOverlayHasEveryGlyph)
{
    ASSERT_TRUE(i18n_select("ja"));
    ov.missing.clear();
    ov.tested.clear();
    // Draws the legends of trail modes 1 to 5 and stock modes 1 and 2, plus a rotation text, so
    // all their strings pass through the font; both modes are then put back to 0.
    overlay_test_section = [](view3d *m) {
        ImGui::Begin("##legend", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
        for (uint32_t t = 1; t <= 5; t++) {
            v3d_trail_mode(m, t);
            legend(m);
        }
        v3d_trail_mode(m, 0);
        for (uint32_t s = 1; s <= 2; s++) {
            v3d_stock_mode(m, s);
            legend(m);
        }
        v3d_stock_mode(m, 0);
        auto text = utf8_own(seen(overlay_rot_text(12.5), nullptr));
        ImGui::TextUnformatted(text.get());
        ImGui::End();
    };
    view3d_render(v, true);
    // In Japanese the frame must use script 3, test some glyphs and find none missing.
    EXPECT_EQ(ov.script, 3);
    EXPECT_FALSE(ov.tested.empty());
    EXPECT_EQ(overlay_missing().utf8_string(), "");
}

}  // namespace
