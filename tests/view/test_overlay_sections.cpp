// The overlay's sections built headless (Dear ImGui frames without OpenGL): the views bar and its
// menu, the replay and the legends, the close-up, notes and gizmo, the nest and the probe marks.
// Assertions read `ov`, the windows Dear ImGui made and the draw lists' shapes.
#include <array>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include <wx/app.h>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "view/overlay.h"
#include "view/simgui.h"
#include "view/view3d.h"
#include "view/view_port.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "v3d_fixture.h"

namespace {

// The hooks below are captureless lambdas, so these globals carry the per-test answers they
// return. SetUp resets each one.
int workspace = -1;
bool shop = false, colours_offered = true, running = true;
std::vector<int> ran;
bridge_state_t snap;
view_readouts_t readouts;
char where[96];
int fault_axis = -1;

struct Sections : testing::Test {
    scene_t s = v3d_test_scene();
    view3d *v = nullptr;
    // Member initialisers run before SetUp, so these hold the hooks as they were before the test's
    // lambdas replace them. TearDown restores them.
    studio_port saved_studio = studio_hook;
    view_port saved_view = view_hook;
    void SetUp() override
    {
        i18n_init("en", false);
        ASSERT_TRUE(i18n_select("en"));
        tokens_set(false);
        v = v3d_new(&s);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(overlay_setup(1.0));
        workspace = -1, shop = false, colours_offered = true, running = true, fault_axis = -1;
        ran.clear();
        snap = bridge_state_t{};
        readouts = view_readouts_t{};
        where[0] = 0;
        // Items, clicks, replay and the shared overlay records are cleared, because ov and the
        // overlay globals outlive each test.
        ov.items.clear();
        ov.clicked = 0;
        ov.replay_pos = -1, ov.replay_playing = 0, ov.replay_layer = ov.replay_layers = 0;
        overlay_nest = ov_nest_t{};
        overlay_turn = ov_turn_t{};
        overlay_touch = ov_touch_t{};
        overlay_marks = ov_marks_t{};
        // Commands are recorded in `ran` instead of run. Only command 98 reads as checked.
        studio_hook.command = [](StudioFrame *, int id) { ran.push_back(id); };
        studio_hook.shop = [] { return shop; };
        studio_hook.cmd_checked = [](unsigned id) { return id == 98; };
        studio_hook.cmd_label = [](unsigned id) {
            // The label lives in a static buffer, so each call overwrites the previous label.
            static char b[32];
            snprintf(b, sizeof b, "Command %u", id);
            return (const char *)b;
        };
        studio_hook.state = [] { return (const bridge_state_t *)&snap; };
        view_hook.workspace = [](StudioFrame *) { return workspace; };
        view_hook.cmd_shown = [](unsigned) { return colours_offered; };
        view_hook.menu_title = [](const char *) { return "Colour"; };
        view_hook.readouts = [] { return readouts; };
        view_hook.where_short = [](char *b, int n) { snprintf(b, (size_t)n, "%s", where); };
        // Always writes the same fault text and returns fault_axis, which is -1 (no fault) unless
        // a test sets it.
        view_hook.fault_label = [](char *b, int n) {
            snprintf(b, (size_t)n, "X drive ALM");
            return fault_axis;
        };
    }
    void TearDown() override
    {
        // With an application present, queued work such as posted commands runs before the hooks
        // are restored.
        if (wxTheApp) wxYield();
        overlay_nest = ov_nest_t{};
        overlay_shutdown();
        v3d_free(v);
        studio_hook = saved_studio;
        view_hook = saved_view;
    }
    // Tests point this at a local object only so that it is non-null. Nothing dereferences it
    // here.
    StudioFrame *fr = nullptr;   // opaque: only passed on
    void frame(int w = 800, int h = 600)
    {
        overlay_frame(fr, v, w, h, 1.0f);
        overlay_render(nullptr);
    }
    // Windows that size themselves to their contents take their size in their second frame.
    void frames(int w = 800, int h = 600)
    {
        frame(w, h);
        frame(w, h);
    }
    void click(float x, float y, int w = 800, int h = 600)
    {
        // Move, press and release each get their own frame, so the press is seen at the hovered
        // position and the release completes the click on a later frame.
        simgui_add_mouse_pos_event(x, y);
        frame(w, h);
        simgui_add_mouse_button_event(0, true);
        frame(w, h);
        simgui_add_mouse_button_event(0, false);
        frame(w, h);
    }
    void click_item(int id)
    {
        float x, y, w, h;
        ASSERT_TRUE(overlay_rect(id, &x, &y, &w, &h)) << id;
        // Clicks the centre of the item's rectangle from the last frame. It asserts first that the
        // item was laid out.
        click(x + w / 2, y + h / 2);
    }
    static ImGuiWindow *window(const char *name)
    {
        ImGuiWindow *w = ImGui::FindWindowByName(name);
        // Windows not submitted in the last frame still exist in Dear ImGui, so only active ones
        // count.
        return w && w->Active ? w : nullptr;
    }
};

// The box of the vertices of a draw list in one colour; false when there is none.
bool shape(const ImDrawList *dl, ImU32 c, ImVec4 *box = nullptr)
{
    // Starts inverted, so with no match the box stays at FLT_MAX/-FLT_MAX and the return value
    // says so.
    ImVec4 b(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    bool any = false;
    for (const ImDrawVert &p : dl->VtxBuffer)
        if (p.col == c) {
            any = true;
            b = ImVec4(std::min(b.x, p.pos.x), std::min(b.y, p.pos.y), std::max(b.z, p.pos.x), std::max(b.w, p.pos.y));
        }
    if (box) *box = b;
    return any;
}
ImU32 colour(const wxColour &c, float a = 1) { return ov_u32(col(c, a)); }
const ImDrawList *bg() { return ImGui::GetBackgroundDrawList(); }
const ImDrawList *fg() { return ImGui::GetForegroundDrawList(); }

// ---- views bar --------------------------------------------------------------------------------

TEST_F(Sections, NarrowViewsBarShowsIconsWithTooltips)
{
    // At 1200 pixels the views bar shows full labels. At 300 it falls back to icons and gets
    // narrower.
    frames(1200, 600);
    EXPECT_FALSE(ov.compact);
    float wide = ov.views_size[0];
    frames(300, 600);
    EXPECT_TRUE(ov.compact);
    EXPECT_LT(ov.views_size[0], wide);
    float x, y, w, h;
    ASSERT_TRUE(overlay_rect(95, &x, &y, &w, &h));
    // The compact item's width is the icon-only width of its label.
    EXPECT_FLOAT_EQ(w, bar_item_w("Command 95", false, true));
    simgui_add_mouse_pos_event(x + w / 2, y + h / 2);
    // Hovering takes a few frames before Dear ImGui opens the tooltip.
    for (int i = 0; i < 3; i++) frame(300, 600);
    EXPECT_NE(window("##Tooltip_00"), nullptr);
}

TEST_F(Sections, CamBarFramesTheWorkpieceInsteadOfACommand)
{
    // A non-null frame pointer lets commands reach the hook.
    fr = reinterpret_cast<StudioFrame *>(&ran);
    workspace = 1;
    // Orbiting leaves every preset, so no preset item is shown as current.
    v3d_orbit(v, 30, 10, 1);   // a free camera
    ASSERT_LT(v3d_preset_of(v), 0);
    frames();
    // Item 94 (the workpiece) and 97 are present. Items 95 and 96 are not.
    EXPECT_TRUE(ov.items.count(94) && ov.items.count(97));
    EXPECT_FALSE(ov.items.count(95) || ov.items.count(96));
    static float want;   // "3D", top, one separator and Display: no follow item
    // The expected width is computed inside the frame, where ov.s and the current font are valid.
    // 6 s of padding, the two items, a 7 s separator, Display, and 2 s spacing between the three
    // gaps.
    overlay_test_section = [](view3d *) {
        float s = ov.s;
        want = 6 * s + bar_item_w("3D", false, false) + bar_item_w("Command 97", false, false) + 7 * s +
               bar_item_w("Display", true, false) + 3 * 2 * s;
    };
    frame();
    overlay_test_section = nullptr;
    EXPECT_NEAR(ov.views_size[0], want, 1.0f);
    // Clicking 94 is reported as the clicked item but runs no command, even after the event loop.
    click_item(94);
    EXPECT_EQ(overlay_clicked(), 94);
    if (wxTheApp) wxYield();
    EXPECT_TRUE(ran.empty());
}

TEST_F(Sections, DisplayMenuOffersColoursByUserLevel)
{
    float heights[2];
    for (int offered = 0; offered < 2; offered++) {
        colours_offered = offered;
        frames();
        ImGuiWindow *bar = window("##views");
        ASSERT_NE(bar, nullptr);
        // Display is the bar's last item, at its right end.
        click(bar->Pos.x + bar->Size.x - 10, bar->Pos.y + bar->Size.y / 2);
        frame();
        ImGuiWindow *menu = nullptr;
        for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows) {
            if (w->Active && (w->Flags & ImGuiWindowFlags_Popup)) menu = w;
        }
        ASSERT_NE(menu, nullptr) << offered;
        heights[offered] = menu->Size.y;
        // A click in the far corner closes the menu before the next pass.
        click(790, 590);   // away: the menu closes
    }
    EXPECT_GT(heights[0], 0);
    // With colours offered the menu has eleven more rows, so it is more than four times as tall as
    // the two-entry menu.
    EXPECT_GT(heights[1], 4 * heights[0]);   // two entries against two, a heading and nine
}

TEST_F(Sections, ColourEntryRunsItsCommandAfterTheFrame)
{
    fr = reinterpret_cast<StudioFrame *>(&ran);
    frames();
    ImGuiWindow *bar = window("##views");
    ASSERT_NE(bar, nullptr);
    click(bar->Pos.x + bar->Size.x - 10, bar->Pos.y + bar->Size.y / 2);
    ImGuiWindow *menu = nullptr;
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_Popup)) menu = w;
    ASSERT_NE(menu, nullptr);
    // Trail, path, a separator, the heading, then the trail modes: the third is 104.
    float line = ImGui::GetFontSize(), sp = ImGui::GetStyle().ItemSpacing.y, pad = 3 * ov.s;
    // y steps past the top padding, the trail and path entries, a 1-pixel separator with its
    // spacing, the heading, and two trail modes, then goes half a line into the third.
    float y = menu->Pos.y + pad + 2 * (line + sp) + (1 + sp) + (line + sp) + 2 * (line + sp) + line / 2;
    click(menu->Pos.x + 30, y);
    EXPECT_EQ(overlay_clicked(), 104);
    // The click only queues command 104, so the trail mode stays 0 until the event loop runs it.
    EXPECT_EQ(v3d_trail_mode_of(v), 0u);   // the model changes only when the command has run
    if (wxTheApp) {
        wxYield();
        ASSERT_FALSE(ran.empty());
        EXPECT_EQ(ran.back(), 104);
    }
}

// ---- replay and path legend -------------------------------------------------------------------

struct Replay : Sections {
    std::vector<float> pts;
    std::vector<uint8_t> kinds;
    std::vector<int32_t> lines;
    std::vector<float> times;
    void SetUp() override
    {
        Sections::SetUp();
        workspace = 1;
        studio_hook.cmd_checked = [](unsigned id) { return id == 99; };
        for (int i = 0; i <= 6; i++) {
            pts.insert(pts.end(), {i * 0.01f, 0, 0});
            kinds.push_back(2);
            lines.push_back(i + 1);
            times.push_back(i * 10.0f);
        }
        spath_t p = {};
        p.count = 7;
        p.pts = pts.data(), p.kinds = kinds.data(), p.lines = lines.data(), p.times = times.data();
        v3d_path_show(v, &p);
        ASSERT_DOUBLE_EQ(v3d_path_len(v), 60);
        // Every line is its own layer out of 9, so any replay position has a layer.
        view_hook.layer_at = [](int line, int *layer, int *count, int *first, int *last) {
            *layer = line, *count = 9, *first = line, *last = line;
            return true;
        };
        // Two legend rows, rapids and cutting.
        view_hook.path_legend = [](view_legend_row_t *rows, int) {
            rows[0] = {1, "Rapids", "1-2"};
            rows[1] = {2, "Cutting", "3-9"};
            return 2;
        };
    }
};

TEST_F(Replay, AdvancesAtTwentyTimesAndStopsAtTheEnd)
{
    ov.replay_playing = 1;
    ov.replay_pos = -1;
    int frames = 0;
    while (ov.replay_playing && frames < 100) {
        // At twenty times speed, each 0.05 s step moves the position by 1. So 60 steps run it from
        // the start to the end at 60, where playing stops.
        ov_replay_advance(v, 60, 0.05);
        frames++;
    }
    EXPECT_EQ(frames, 60);   // 3 s of frames
    EXPECT_DOUBLE_EQ(ov.replay_pos, 60);
    ov.replay_playing = 1;
    ov.replay_pos = 10;
    // A 10 s gap is clamped to 0.25 s, so one frame moves the position by 0.25 × 20 = 5, from 10
    // to 15.
    ov.last_time = plat_now() - 10;   // one slow frame
    frame();
    EXPECT_NEAR(ov.replay_pos, 15, 1e-9);
    EXPECT_TRUE(overlay_busy());
    EXPECT_GT(ov.replay_layer, 0);
}

TEST_F(Replay, PlayAtTheEndRestarts)
{
    frame();
    ImGuiWindow *bar = window("##replay");
    ASSERT_NE(bar, nullptr);
    ov.replay_pos = 60;
    float s = ov.s;
    // This is the play button's centre: the bar's 10 s inset, one 24 s button, then 7 s into the
    // next.
    click(bar->Pos.x + 10 * s + 24 * s + 7 * s, bar->Pos.y + 20 * s);
    EXPECT_TRUE(ov.replay_playing);
    EXPECT_LT(ov.replay_pos, 1);
    // The workspace change happens on the next frame: replay stops, the position resets to -1 and
    // the bar goes away.
    workspace = 0;   // leaving CAM switches it off
    frame();
    EXPECT_FALSE(ov.replay_playing);
    EXPECT_EQ(ov.replay_pos, -1);
    EXPECT_EQ(window("##replay"), nullptr);
}

TEST_F(Replay, TrackDragsClampAndNeedsRoom)
{
    // At 200 pixels there is no room for the track. At 800 there is.
    frame(200, 600);
    EXPECT_FALSE(ov.replay_track);
    frame();
    EXPECT_TRUE(ov.replay_track);
    ImGuiWindow *bar = window("##replay");
    ASSERT_NE(bar, nullptr);
    float yc = bar->Pos.y + 20 * ov.s;
    simgui_add_mouse_pos_event(400, yc);
    frame();
    simgui_add_mouse_button_event(0, true);
    frame();
    // Dragging to x 1 clamps to 0, and x 799 clamps to the end at 60. Dragging never starts
    // playing.
    struct { float x; double pos; } cases[] = {{1, 0}, {799, 60}};
    for (auto &c : cases) {
        simgui_add_mouse_pos_event(c.x, yc);
        frame();
        EXPECT_DOUBLE_EQ(ov.replay_pos, c.pos) << c.x;
        EXPECT_FALSE(ov.replay_playing);
    }
    simgui_add_mouse_button_event(0, false);
    frame();
}

TEST_F(Replay, LegendFootShowsThePreviousFramesLayer)
{
    frames();
    ImGuiWindow *legend = window("##pathlegend");
    ASSERT_NE(legend, nullptr);
    // The legend's content height, from its top to the lowest point its cursor reached.
    auto content = [&] { return legend->DC.CursorMaxPos.y - legend->Pos.y; };
    float rows3 = content();
    ov.replay_pos = 25;
    frame();
    EXPECT_GT(ov.replay_layer, 0);
    // The legend is built before the replay step sets the layer, so the footer row shows up one
    // frame later, 22 s taller.
    EXPECT_FLOAT_EQ(content(), rows3);   // drawn before the replay step found the layer
    frame();
    EXPECT_NEAR(content() - rows3, 22 * ov.s, 0.5f);
    ov.replay_pos = -1;
    // A frame outside CAM turns the replay off, so back in CAM the legend has no layer row.
    workspace = 0;
    frame();
    workspace = 1;
    frame();
    EXPECT_FLOAT_EQ(content(), rows3);   // the replay was off
    v3d_trail_mode(v, 1);   // the colour legend is a window of its own
    frame();
    EXPECT_NE(window("##colourlegend"), nullptr);
    EXPECT_NE(window("##pathlegend"), window("##colourlegend"));
}

TEST_F(Replay, WithoutLayersTheTimeEndsAtTheRightEdge)
{
    auto layers = view_hook.layer_at;
    view_hook.layer_at = [](int, int *, int *, int *, int *) { return false; };
    ov.replay_pos = 25;
    frames();
    ImGuiWindow *bar = window("##replay");
    ASSERT_NE(bar, nullptr);
    // re is the bar's inner right edge: its width of 800 - 24 s, less the 10 s padding.
    float s = ov.s, re = bar->Pos.x + (800 - 24 * s) - 10 * s;
    ImVec4 time, layer;
    // The time is the only text in ink, and without a layer nothing is drawn in the faint ink.
    ASSERT_TRUE(shape(bar->DrawList, colour(tok.ink), &time));
    EXPECT_FALSE(shape(bar->DrawList, colour(tok.ink_faint)));
    EXPECT_LE(time.z, re + 0.5f);
    EXPECT_GT(time.z, re - 3);
    // With a layer its text takes the right edge and the time moves left of it.
    view_hook.layer_at = layers;
    frames();
    ASSERT_GT(ov.replay_layer, 0);
    ASSERT_TRUE(shape(bar->DrawList, colour(tok.ink_faint), &layer));
    ASSERT_TRUE(shape(bar->DrawList, colour(tok.ink), &time));
    EXPECT_GT(layer.z, re - 3);
    // With a layer, the faint layer text ends at the right edge, and the time ends at least 10 s
    // left of it.
    EXPECT_LE(time.z, layer.x - 10 * s + 1);
}

// ---- close-up, notes, gizmo -------------------------------------------------------------------

TEST_F(Sections, CloseUpOnlyWhileRunningInRun)
{
    snap.job.running = 1;
    snap.ctl.tool = 4;
    v3d_pip_set(v, true);
    struct { int ws; bool shop, running; uint32_t tex; bool shown; } cases[] = {
        {3, false, true, 7, true}, {3, true, true, 7, false}, {2, false, true, 7, false},
        {3, false, false, 7, false}, {3, false, true, 0, false},
    };
    static uint32_t tex;
    static bool got;
    for (auto &c : cases) {
        workspace = c.ws, shop = c.shop, snap.job.running = c.running, tex = c.tex;
        // ov_pip needs a live frame, so it is called from the test section with the texture set
        // for this case.
        overlay_test_section = [](view3d *view) { got = ov_pip(nullptr, view, 800, tex); };
        frames();
        overlay_test_section = nullptr;
        EXPECT_EQ(got, c.shown) << c.ws << c.shop << c.running << c.tex;
        EXPECT_EQ(ov.rects.size(), c.shown ? 2u : 1u);
        if (c.shown) {
            ImGuiWindow *w = window("##pip");
            ASSERT_NE(w, nullptr);
            // The close-up is 320 s wide and 24 s of title plus 182 s of picture tall, each plus 2
            // pixels. It sits 12 s from the view's right edge.
            EXPECT_FLOAT_EQ(w->Size.x, 320 * ov.s + 2);
            EXPECT_FLOAT_EQ(w->Size.y, (24 + 182) * ov.s + 2);
            EXPECT_FLOAT_EQ(w->Pos.x + w->Size.x, 800 - 12 * ov.s);
        }
    }
}

TEST_F(Sections, CloseUpSubtitleNamesTheToolAndWhereOnlyWhenKnown)
{
    workspace = 3;
    snap.job.running = 1;
    snap.ctl.tool = 47;
    v3d_pip_set(v, true);
    static float want[2];
    overlay_test_section = [](view3d *view) {
        // Widths are measured inside the frame, in its font: tool only, or tool and place joined
        // by " · ".
        want[0] = ImGui::CalcTextSize("following T47").x;
        want[1] = ImGui::CalcTextSize("following T47 \xC2\xB7 Layer 2").x;
        ov_pip(nullptr, view, 800, 7);
    };
    for (int known = 0; known < 2; known++) {
        // An empty place drops the separator and the place from the subtitle.
        snprintf(where, sizeof where, "%s", known ? "Layer 2" : "");
        frames();
        ImGuiWindow *w = window("##pip");
        ASSERT_NE(w, nullptr);
        ImVec4 sub;
        ASSERT_TRUE(shape(w->DrawList, colour(tok.ink_soft), &sub));
        EXPECT_NEAR(sub.z - sub.x, want[known], 3) << known;
    }
    overlay_test_section = nullptr;
}

TEST_F(Sections, ChipsRotationWarningAndGizmo)
{
    snprintf(readouts.tool, sizeof readouts.tool, "T3 flat 6 mm");
    snap.ctl.wcs_rot = 30;
    frames(1200, 600);
    ImGuiWindow *chips = window("##chips");
    ASSERT_NE(chips, nullptr);
    // The chips sit 12 s in from the bottom-right corner.
    EXPECT_FLOAT_EQ(chips->Pos.x + chips->Size.x, 1200 - 12 * ov.s);
    EXPECT_FLOAT_EQ(chips->Pos.y + chips->Size.y, 600 - 12 * ov.s);
    EXPECT_TRUE(overlay_rot_shown());
    ImVec4 one, wrapped;
    ASSERT_TRUE(shape(fg(), colour(tok.warn_ground), &one));
    frames(300, 600);
    ASSERT_TRUE(shape(fg(), colour(tok.warn_ground), &wrapped));
    // At 300 pixels the rotation warning wraps. It gets taller and no wider than the width worked
    // out from the view.
    EXPECT_GT(wrapped.w - wrapped.y, one.w - one.y);
    EXPECT_LE(wrapped.z - wrapped.x, 300 - 60 * ov.s + 40 * ov.s + 1);
    snap.ctl.wcs_rot = 0;
    frame();
    EXPECT_FALSE(overlay_rot_shown());

    static bool drew[2];
    overlay_test_section = [](view3d *) {
        const float down[3] = {0, 2, 0}, at[3] = {0, 0, 0};
        const float turn[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        drew[0] = ov_gizmo(down, at, turn, 600);
        // The same point twice gives no direction, so the second gizmo draws nothing.
        drew[1] = ov_gizmo(at, at, turn, 600);
    };
    frame();
    overlay_test_section = nullptr;
    EXPECT_TRUE(drew[0]);
    EXPECT_FALSE(drew[1]);
    ImVec4 x;
    ASSERT_TRUE(shape(fg(), colour(tok.axis_x), &x));
    // With the identity turn, the X arm ends to the right of the gizmo's centre at 26 s plus 20 s.
    EXPECT_GT(x.z, 26 * ov.s + 20 * ov.s);   // X points right: right = (1, 0, 0)
}

TEST_F(Sections, FaultCalloutStaysInsideTheView)
{
    static struct { float px, py; bool drawn; } cases[] = {
        {795, 1, true}, {400, 300, true}, {-5, 300, false}, {801, 300, false}, {400, 600, false},
    };
    static int i;
    static bool drew;
    for (i = 0; i < 5; i++) {
        overlay_test_section = [](view3d *) { drew = ov_callout(cases[i].px, cases[i].py, "X drive ALM", 800, 600); };
        frame();
        overlay_test_section = nullptr;
        ImVec4 box;
        bool any = shape(fg(), colour(tok.bad_ground), &box);
        EXPECT_EQ(drew, cases[i].drawn) << i;
        EXPECT_EQ(any, cases[i].drawn) << i;
        if (i == 0) {
            EXPECT_NEAR(box.z, 800 - 2, 0.5f);   // pushed left: ends 2 pixels inside
            EXPECT_NEAR(box.y, 2, 0.5f);         // pushed down: starts 2 pixels below the top
        }
        if (i == 1) {
            // The callout starts 10 s to the right of its point.
            EXPECT_NEAR(box.x, 400 + 10 * ov.s, 0.5f);
        }
    }
    // A fault axis with no motor in the test scene leaves nothing to point at.
    fault_axis = 0;   // no motor in the scene: no callout
    frame();
    EXPECT_FALSE(shape(fg(), colour(tok.bad_ground)));
}

// ---- pane-edge bar and the computing box ------------------------------------------------------

TEST_F(Sections, PaneEdgeBarOnTheSideOfTheEdgeInUse)
{
    // Static, so the captureless vars hook can return it.
    static studio_vars sv;
    studio_hook.vars = [](StudioFrame *) { return &sv; };
    fr = reinterpret_cast<StudioFrame *>(&sv);
    float s = ov.s;
    struct { int side, hover, sash; bool drawn; ImVec4 box; } cases[] = {
        {1, 2, -1, true, ImVec4(0, 0, 2 * s, 600)},
        {2, -1, 3, true, ImVec4(800 - 2 * s, 0, 800, 600)},
        {4, 0, -1, true, ImVec4(0, 600 - 2 * s, 800, 600)},
        {0, 2, 3, false, {}},
        {1, -1, -1, false, {}},
    };
    for (auto &c : cases) {
        sv.edge_side = c.side, sv.edge_hover = c.hover, sv.sash_pane = c.sash;
        frame();
        ImVec4 box;
        ASSERT_EQ(shape(fg(), colour(tok.accent), &box), c.drawn) << c.side << c.hover << c.sash;
        if (!c.drawn) continue;
        EXPECT_FLOAT_EQ(box.x, c.box.x) << c.side;
        EXPECT_FLOAT_EQ(box.y, c.box.y) << c.side;
        EXPECT_FLOAT_EQ(box.z, c.box.z) << c.side;
        EXPECT_FLOAT_EQ(box.w, c.box.w) << c.side;
    }
}

TEST_F(Sections, ComputingBoxCentredWhileComputingToTheEnd)
{
    static float want_w;
    overlay_test_section = [](view3d *) {
        // The box is as wide as the wider of the bold title and the regular line at 12.5 CSS
        // pixels, plus 28 s.
        float p = css_px(12.5f);
        float a = ov.bold->CalcTextSizeA(p, FLT_MAX, 0, "Computing to the end").x;
        float b = ov.regular
                      ->CalcTextSizeA(p, FLT_MAX, 0,
                                      "The picture stays at the start and changes when it is done; stop any time")
                      .x;
        want_w = std::max(a, b) + 28 * ov.s;
    };
    ImU32 ground = colour(tok.panel, 0.94f);
    frame();
    EXPECT_FALSE(shape(fg(), ground));
    snap.to_end = 1;
    frame();
    ImVec4 box;
    ASSERT_TRUE(shape(fg(), ground, &box));
    EXPECT_NEAR(box.z - box.x, want_w, 1.5f);   // the rounded fill sits half a pixel inside its fringe
    EXPECT_NEAR((box.x + box.z) / 2, 400, 0.5f);
    EXPECT_NEAR((box.y + box.w) / 2, 300, 0.5f);
    ImVec4 title;
    ASSERT_TRUE(shape(fg(), colour(tok.ink), &title));
    EXPECT_GT(title.y, box.y + 10 * ov.s - 1);
    // With no snapshot the box is not drawn, even though to_end was set in the last one.
    studio_hook.state = [] { return (const bridge_state_t *)nullptr; };   // no snapshot yet
    frame();
    overlay_test_section = nullptr;
    EXPECT_FALSE(shape(fg(), ground));
}

// ---- nest -------------------------------------------------------------------------------------

// A point of the model far out along X or Y, on the camera's side: it does not project.
bool behind_camera(view3d *v, double p[3])
{
    // Tries ±1e7 mm along X, then Y, and copies out the first point that does not project. Returns
    // false if every one projects.
    for (int axis = 0; axis < 2; axis++)
        for (double sign : {-1.0, 1.0}) {
            double q[3] = {0, 0, 0};
            q[axis] = sign * 1e7;
            float x, y;
            if (!v3d_project_mm(v, q, &x, &y, 800, 600)) {
                memcpy(p, q, sizeof q);
                return true;
            }
        }
    return false;
}

struct Nest : Sections {
    std::vector<std::array<double, 2>> pts;
    std::vector<int32_t> first, count;
    std::vector<scm_nest3d_copy_t> copies;
    // One tab box.
    double tab[1][4] = {{10, 0, 1, 0}};
    scm_nest3d_missing_t unfit = {1, 10, 0, 1};
    scm_nest3d_t L = {};
    void loops()
    {
        L.n_loops = (int32_t)first.size(), L.loop_start = first.data(), L.loop_len = count.data();
        // Must be called again whenever pts, first or count grow, since the vectors can move their
        // storage. The array of two doubles is read as double[2].
        L.n_points = (int32_t)pts.size(), L.points = reinterpret_cast<double(*)[2]>(pts.data());
    }
    void ring(double x, double y, double w)
    {
        // Each ring is a w by w square: four corners from (x, y), counter-clockwise.
        first.push_back((int32_t)pts.size());
        count.push_back(4);
        pts.insert(pts.end(), {{x, y}, {x + w, y}, {x + w, y + w}, {x, y + w}});
    }
    void SetUp() override
    {
        Sections::SetUp();
        workspace = 1;
        ring(5, 5, 20);
        ring(40, 5, 20);
        // Copy 0 uses loop 0 and tab 0. Copy 1 uses loop 1 with no tabs, so only copy 0 draws the
        // tab.
        copies = {{0, 1, 15, 15, 0, 1, 0, 1}, {1, 1, 50, 15, 1, 1, 0, 0}};
        L.part = -1;
        // The plate is 100 by 50 mm with a 3 mm margin.
        L.plate[0] = 0, L.plate[1] = 0, L.plate[2] = 100, L.plate[3] = 50, L.margin = 3;
        L.n_copies = 2, L.copies = copies.data();
        loops();
        L.n_tabs = 1, L.tab_boxes = tab;
        overlay_nest.shown = 1;
        overlay_nest.nest = &L;
        double mid[3] = {0, 0, 0};
        float px, py;
        // The model's origin must project, or the nest would be off screen.
        ASSERT_TRUE(v3d_project_mm(v, mid, &px, &py, 800, 600));
        studio_hook.cmd_checked = [](unsigned id) { return id == 99; };
        view_hook.path_legend = [](view_legend_row_t *rows, int) {
            rows[0] = {2, "Cutting", "1-9"};
            return 1;
        };
    }
    size_t bad_vertices()
    {
        size_t n = 0;
        // Counts the background vertices in the bad colour, which is how unfit copies are drawn.
        for (const ImDrawVert &p : bg()->VtxBuffer) n += p.col == colour(tok.bad);
        return n;
    }
};

TEST_F(Nest, OnlyInCamAndWithoutLegendRows)
{
    frame();
    EXPECT_TRUE(shape(bg(), colour(nest_fill(0))));
    EXPECT_TRUE(shape(bg(), colour(tok.accent)));   // the tab
    // With the nest shown, neither the nest legend nor the path legend appears, because no line
    // kinds were given.
    EXPECT_EQ(window("##nestlegend"), nullptr);
    EXPECT_EQ(window("##pathlegend"), nullptr);
    workspace = 0;
    frame();
    EXPECT_FALSE(shape(bg(), colour(nest_fill(0))));
    workspace = 1;
    overlay_nest.shown = 0;
    frame();
    EXPECT_NE(window("##pathlegend"), nullptr);
}

TEST_F(Nest, DrillAndBoreMarksComeFromTheScenesHoles)
{
    L.margin = 0;   // the margin's dashes share the marks' colour
    double holes[1][3] = {{70, 30, 2}};
    L.n_holes = 1, L.holes = holes;
    frame();
    EXPECT_TRUE(shape(bg(), colour(tok.edge)));
    L.n_holes = 0;
    frame();
    EXPECT_FALSE(shape(bg(), colour(tok.edge)));
}

TEST_F(Nest, HighlightDimsTheOtherKinds)
{
    L.part = 1;
    frame();
    EXPECT_TRUE(shape(bg(), colour(nest_fill(0), 0.55f)));
    EXPECT_TRUE(shape(bg(), colour(nest_fill(1), 1)));
    EXPECT_FALSE(shape(bg(), colour(nest_fill(0), 1)));
}

TEST_F(Nest, BadRangesSkipTheCopy)
{
    // Loop 5 and tab -1 are out of range, and part -1 has no fill. Both copies are skipped, but
    // the legend still comes from the three line kinds.
    copies[0].first_loop = 5;
    copies[1].first_tab = -1;
    copies[1].part = -1;
    overlay_nest.line_count = 3;
    overlay_nest.line_kinds[1] = -4;
    overlay_nest.line_kinds[2] = 1;
    frame();
    EXPECT_FALSE(shape(bg(), colour(nest_fill(0))));
    EXPECT_FALSE(shape(bg(), colour(nest_fill(-1))));
    EXPECT_NE(window("##nestlegend"), nullptr);
}

TEST_F(Nest, AtMostFourCopiesThatDidNotFitAndNoOriginLabel)
{
    L.n_missing = 1;
    snprintf(overlay_nest.zero_text, sizeof overlay_nest.zero_text, "Origin");
    size_t n[3];
    // Four missing copies draw more than three, and ten draw the same as four, so at most four are
    // marked.
    int copies_of[3] = {3, 4, 10};
    for (int i = 0; i < 3; i++) {
        unfit.missing = copies_of[i];
        L.missing[0] = unfit;
        frame();
        n[i] = bad_vertices();
    }
    EXPECT_GT(n[0], 0u);
    EXPECT_GT(n[1], n[0]);
    EXPECT_EQ(n[2], n[1]);
    // The origin label is not boxed while any copies did not fit.
    EXPECT_FALSE(shape(bg(), colour(tok.line)));   // no label box while copies did not fit
    L.n_missing = 0;
    frame();
    EXPECT_EQ(bad_vertices(), 0u);
}

TEST_F(Nest, AShapeReachingBehindTheCameraIsSkippedOnItsOwn)
{
    double far[3];
    ASSERT_TRUE(behind_camera(v, far));
    // Copy 0 gets an outline and a hole; the outline's third corner is the far point, or the
    // hole's is, or the tab's centre.
    first.push_back((int32_t)pts.size());
    count.push_back(4);
    pts.insert(pts.end(), {{5, 5}, {25, 5}, {25, 25}, {5, 25}});
    first.push_back((int32_t)pts.size());
    count.push_back(4);
    pts.insert(pts.end(), {{15, 15}, {20, 15}, {20, 20}, {15, 20}});
    // The hole's fill is the panel colour, which the origin marker's ring may share: only the
    // hole's own square counts.
    ImVec4 sq(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    // The box of the hole's four projected corners, for hole_drawn below.
    for (size_t i = 12; i < 16; i++) {
        double q[3] = {pts[i][0], pts[i][1], 0};
        float x, y;
        ASSERT_TRUE(v3d_project_mm(v, q, &x, &y, 800, 600));
        sq = ImVec4(std::min(sq.x, x), std::min(sq.y, y), std::max(sq.z, x), std::max(sq.w, y));
    }
    auto hole_drawn = [&] {
        for (const ImDrawVert &p : bg()->VtxBuffer)
            if (p.col == colour(tok.panel) && p.pos.x > sq.x - 0.5f && p.pos.x < sq.z + 0.5f &&
                p.pos.y > sq.y - 0.5f && p.pos.y < sq.w + 0.5f)
                return true;
        return false;
    };
    loops();
    copies[0].first_loop = 2, copies[0].loops = 2;
    struct { int ring; bool tab, fill, hole, tabs; } cases[] = {
        {2, false, false, true, true}, {3, false, true, false, true}, {-1, true, true, true, false},
    };
    for (auto &c : cases) {
        std::array<double, 2> keep[2] = {pts[8 + 2], pts[12 + 2]};
        double tab_x = tab[0][0], tab_y = tab[0][1];
        // first holds each loop's start, so first[ring] + 2 is that loop's third corner.
        if (c.ring >= 0) pts[(size_t)first[(size_t)c.ring] + 2] = {far[0], far[1]};
        if (c.tab) tab[0][0] = far[0], tab[0][1] = far[1];
        frame();
        EXPECT_EQ(shape(bg(), colour(nest_fill(0))), c.fill) << c.ring << c.tab;
        EXPECT_EQ(hole_drawn(), c.hole) << c.ring << c.tab;
        EXPECT_EQ(shape(bg(), colour(tok.accent)), c.tabs) << c.ring << c.tab;
        EXPECT_TRUE(shape(bg(), colour(nest_fill(1)))) << "the other copy";
        // The two corners and the tab are restored so each case changes just one thing.
        pts[8 + 2] = keep[0], pts[12 + 2] = keep[1];
        tab[0][0] = tab_x, tab[0][1] = tab_y;
    }
}

// ---- set-up marks -----------------------------------------------------------------------------

TEST_F(Sections, TouchesAndMarksOnlyInSetup)
{
    workspace = 0;
    overlay_touch.shown = 1;
    // The touch count is clamped to the record. A negative mark count draws no marks.
    overlay_touch.count = 100000;   // clamped to the record
    overlay_touch.done[0] = 1;
    overlay_touch.points[0][0] = 1;
    overlay_marks.shown = 1;
    overlay_marks.count = -5;
    frame();
    ImVec4 done, planned;
    ASSERT_TRUE(shape(bg(), colour(tok.accent), &done));
    ASSERT_TRUE(shape(bg(), IM_COL32(217, 72, 15, 255), &planned));
    // The done touch is drawn smaller than the planned one, in orange.
    EXPECT_LT(done.z - done.x, planned.z - planned.x);
    EXPECT_NE(window("##touchlegend"), nullptr);
    overlay_marks.count = 1;
    overlay_marks.kinds[0] = 1;
    overlay_marks.half[0][0] = 5;
    // A failed result is drawn in the bad colour.
    overlay_marks.results[0] = -1;
    frame();
    EXPECT_TRUE(shape(bg(), colour(tok.bad)));
    // Outside setup, touches, marks and their legend all go away.
    workspace = 1;
    frame();
    EXPECT_FALSE(shape(bg(), colour(tok.accent)));
    EXPECT_FALSE(shape(bg(), colour(tok.bad)));
    EXPECT_EQ(window("##touchlegend"), nullptr);
}

TEST_F(Sections, PointsBehindTheCameraSkipTheirShapes)
{
    workspace = 0;
    double far[3], at[3] = {0, 0, 0};
    float px, py;
    ASSERT_TRUE(behind_camera(v, far));
    ASSERT_TRUE(v3d_project_mm(v, at, &px, &py, 800, 600));
    // A touch behind the camera has no dot; the one in front keeps its own.
    overlay_touch.shown = 1;
    overlay_touch.count = 2;
    // The second touch is behind the camera. The first, at the origin, keeps a dot no wider than 7
    // s plus a pixel.
    memcpy(overlay_touch.points[1], far, sizeof far);
    frame();
    ImVec4 dot;
    ASSERT_TRUE(shape(bg(), IM_COL32(217, 72, 15, 255), &dot));
    EXPECT_NEAR((dot.x + dot.z) / 2, px, 0.5f);
    EXPECT_LE(dot.z - dot.x, 7 * ov.s + 1);
    overlay_touch.shown = 0;
    // A round feature that reaches behind the camera, and a rectangle with a corner there: only
    // their labels, centred on the feature in the regular face.
    overlay_marks.shown = 1;
    overlay_marks.count = 1;
    overlay_marks.results[0] = 1;
    snprintf(overlay_marks.labels[0], sizeof overlay_marks.labels[0], "Bore 1");
    static float want[2];
    overlay_test_section = [](view3d *) {
        want[0] = ov.regular->CalcTextSizeA(css_px(11.5f), FLT_MAX, 0, "Bore 1").x;
        want[1] = ov.regular->CalcTextSizeA(css_px(11.5f), FLT_MAX, 0, "Bore 1").y;
    };
    // A circle with a 1e7 mm radius, and a rectangle with 1e7 mm half-sizes, both reach behind the
    // camera. So only their labels are drawn.
    struct { int kind; double half[2]; } cases[] = {{1, {1e7, 0}}, {2, {1e7, 1e7}}};
    for (auto &c : cases) {
        overlay_marks.kinds[0] = c.kind;
        overlay_marks.half[0][0] = c.half[0], overlay_marks.half[0][1] = c.half[1];
        frame();
        ImVec4 label;
        ASSERT_TRUE(shape(bg(), colour(tok.good), &label)) << c.kind;
        // The label is centred on the feature's projected centre, within 2 pixels across and half
        // a line height down.
        EXPECT_NEAR((label.x + label.z) / 2, px, 2) << c.kind;
        EXPECT_NEAR((label.y + label.w) / 2, py, want[1] / 2) << c.kind;
        EXPECT_LE(label.z - label.x, want[0] + 1) << c.kind;
    }
    overlay_test_section = nullptr;
    // A turn with an end behind the camera draws nothing of itself.
    workspace = 1;
    overlay_marks.shown = 0;
    overlay_turn.shown = 1;
    // The axis end goes behind the camera, so the turn draws neither arrow nor letter.
    memcpy(overlay_turn.axis_to, far, sizeof far);
    snprintf(overlay_turn.letter, sizeof overlay_turn.letter, "X");
    frame();
    EXPECT_FALSE(shape(bg(), colour(tok.accent)));
}

TEST_F(Sections, TurnOnOnePixelKeepsArrowAndLetter)
{
    workspace = 1;
    overlay_turn.shown = 1;
    // 1e-4 mm from the start projects onto the same pixel, yet the arrow and letter must still be
    // drawn.
    overlay_turn.axis_to[2] = 1e-4;   // both ends on one pixel
    snprintf(overlay_turn.letter, sizeof overlay_turn.letter, "X");
    frame();
    EXPECT_TRUE(shape(bg(), colour(tok.accent)));
    // Outside CAM the turn is not drawn.
    workspace = 0;
    frame();
    EXPECT_FALSE(shape(bg(), colour(tok.accent)));
}

}  // namespace
