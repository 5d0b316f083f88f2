// The overlay frame's skeleton: timing, scale and face, the frame's padding and spacing, the
// shared drawing routines (colours, style, separators, swatches, dashed rings), the deferred
// actions that carry clicks to the main window after the frame, and the flags the input path
// reads until the next frame. The sections hang between the face selection and its restore.
#include "view/overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <wx/app.h>

#include "foundation/plat.h"
#include "imgui.h"
#include "view/simgui.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "view/view_port.h"
#include "view/scene.h"
#include "view/ss_camera.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

ov_col col(const wxColour &c, float alpha)
{
    // Channels go from 0–255 to 0–1, so 255 becomes 1.0 and 128 about 0.502; alpha is passed
    // through.
    return {c.Red() / 255.0f, c.Green() / 255.0f, c.Blue() / 255.0f, alpha};
}

static ImVec4 v4(ov_col c) { return ImVec4(c.r, c.g, c.b, c.a); }
// Packs the colour into the 32-bit form ImGui draw lists take.
unsigned ov_u32(ov_col c) { return ImGui::ColorConvertFloat4ToU32(v4(c)); }

// The returned buffer owns the text, so the pointer stays valid only while the unique_ptr lives.
std::unique_ptr<char[]> ov_txt(const wxString &text) { return utf8_own(seen(text, ov.regular)); }

// -1 when no workspace hook is installed.
int ov_workspace(StudioFrame *frame) { return view_hook.workspace ? view_hook.workspace(frame) : -1; }

void ov_mark_dirty(view3d *view)
{
    if (view) view->dirty = true;
}

void style(void)
{
    ImGuiStyle &st = ImGui::GetStyle();
    // Resetting to defaults first keeps repeated calls from compounding ScaleAllSizes; the sizes
    // below are unscaled and scaled once by ov.s.
    st = ImGuiStyle();
    st.WindowPadding = ImVec2(6, 6);
    st.WindowRounding = 6;
    st.WindowBorderSize = 1;
    st.PopupRounding = 6;
    st.FramePadding = ImVec2(10, 5);
    st.FrameRounding = 6;
    st.FrameBorderSize = 1;
    st.ItemSpacing = ImVec2(6, 6);
    st.ScaleAllSizes(ov.s);
    ImVec4 *c = st.Colors;
    // The window ground is a little more opaque in the light theme (0.94) than in the dark one
    // (0.92).
    c[ImGuiCol_WindowBg] = v4(col(tok.panel, tok.dark ? 0.92f : 0.94f));
    c[ImGuiCol_PopupBg] = v4(col(tok.panel, 0.98f));
    c[ImGuiCol_Border] = v4(col(tok.line, 1));
    c[ImGuiCol_Text] = v4(col(tok.ink, 1));
    c[ImGuiCol_TextDisabled] = v4(col(tok.ink_faint, 1));
    c[ImGuiCol_Button] = v4(col(tok.raised, 1));
    c[ImGuiCol_ButtonHovered] = v4(col(tok.accent_ground, 1));
    c[ImGuiCol_ButtonActive] = v4(col(tok.accent, 0.6f));
    c[ImGuiCol_FrameBg] = v4(col(tok.raised, 1));
    c[ImGuiCol_FrameBgHovered] = v4(col(tok.accent_ground, 1));
    c[ImGuiCol_Header] = v4(col(tok.accent_ground, 1));
    c[ImGuiCol_HeaderHovered] = v4(col(tok.accent_ground, 1));
    c[ImGuiCol_HeaderActive] = v4(col(tok.accent, 0.6f));
    c[ImGuiCol_CheckMark] = v4(col(tok.accent, 1));
    c[ImGuiCol_Separator] = v4(col(tok.line, 1));
}

float css_px(float px)
{
    if (!ov.regular) return px * ov.s;
    // A ratio of 0 or less triggers measuring: the width of the glyph checked here at size 100.
    // Widths between 50 and 200 give w / 100, and anything else leaves 1. Example: width 110 gives
    // 1.1, so css_px(12) at s 2 is about 21.8.
    if (ov.css_ratio <= 0) {
        ov.css_ratio = 1;
        if (ov.regular->IsGlyphInFont((ImWchar)0x4E2D)) {
            float w = ov.regular->CalcTextSizeA(100, FLT_MAX, 0, "\xE4\xB8\xAD").x;
            if (w > 50 && w < 200) ov.css_ratio = w / 100;
        }
    }
    return px / ov.css_ratio * ov.s;
}

void bar_sep(void)
{
    float s = ov.s;
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(7 * s, 24 * s));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x + 3 * s, p.y + 4 * s), ImVec2(p.x + 3 * s, p.y + 20 * s),
                                        ov_u32(col(tok.line, 1)), 1);
}

void swatch(ImDrawList *dl, ov_col c)
{
    float s = ov.s, h = ImGui::GetTextLineHeight();
    ImVec2 p = ImGui::GetCursorScreenPos();
    // A 10 by 10 scaled square, centred vertically on the text line; SameLine then puts the label
    // on the same row.
    dl->AddRectFilled(ImVec2(p.x, p.y + (h - 10 * s) / 2), ImVec2(p.x + 10 * s, p.y + (h + 10 * s) / 2), ov_u32(c), 2);
    ImGui::Dummy(ImVec2(10 * s, h));
    ImGui::SameLine();
}

void ov_dashed_loop(ImDrawList *dl, const float *pts, int n, ov_col c, float dash, float thick)
{
    // pts holds n x,y pairs, and the loop closes from the last point back to the first. Dashes are
    // dash * s long with 4 * s gaps.
    float s = ov.s, step = (dash + 4) * s;
    ImU32 colour = ov_u32(c);
    for (int i = 0; i < n; i++) {
        const float *a = pts + 2 * i, *b = pts + 2 * ((i + 1) % n);
        float dx = b[0] - a[0], dy = b[1] - a[1], len = std::sqrt(dx * dx + dy * dy);
        // Also skips NaN lengths. Each edge restarts its pattern at 0: with dash 6, s 1 and a 25
        // px edge, the dashes are 0–6, 10–16 and 20–25.
        if (!(len > 0.5f)) continue;
        float ux = dx / len, uy = dy / len;
        for (float at = 0; at < len; at += step) {
            float end = std::min(at + dash * s, len);
            dl->AddLine(ImVec2(a[0] + ux * at, a[1] + uy * at), ImVec2(a[0] + ux * end, a[1] + uy * end), colour,
                        thick * s);
        }
    }
}

// ---- deferred actions ---------------------------------------------------------------------------

template <class F> static void later(F f)
{
    // Does nothing when no wxApp exists. The lambdas hold raw pointers that are used only when the
    // queued call runs.
    if (wxTheApp) wxTheApp->CallAfter(f);
}

void ov_act_command(StudioFrame *frame, int id)
{
    // The clicked id is recorded at once; the command runs only after the current event returns.
    ov.clicked = id;
    later([frame, id] { studio_command(frame, id); });
}

void ov_act_frame_stock(StudioFrame *frame, view3d *view)
{
    ov.clicked = 94;
    later([frame, view] {
        v3d_frame_stock(view);
        studio_view_dirty(frame);
    });
}

void ov_act_follow(StudioFrame *frame, view3d *view, bool on)
{
    later([frame, view, on] {
        v3d_follow(view, on);
        studio_view_dirty(frame);
    });
}

void ov_act_trail(StudioFrame *frame) { ov_act_command(frame, 98); }
void ov_act_path(StudioFrame *frame) { ov_act_command(frame, 99); }
// Colour k maps to command 102 + k, so k 2 sends 104.
void ov_act_trail_colour(StudioFrame *frame, int k) { ov_act_command(frame, 102 + k); }
void ov_act_stock_colour(StudioFrame *frame, int k) { ov_act_command(frame, 108 + k); }

void ov_act_pip_off(StudioFrame *frame, view3d *view)
{
    later([frame, view] {
        v3d_pip_set(view, false);
        studio_view_dirty(frame);
    });
}

// ---- the frame ----------------------------------------------------------------------------------

void (*overlay_test_section)(view3d *view) = nullptr;

// Read after every window is built; these flags stand for the input path until the next frame.
static void end_flags(void)
{
    ImGuiIO &io = ImGui::GetIO();
    bool any_active = ImGui::IsAnyItemActive();
    ov.capture = io.WantCaptureMouse;
    // An active item counts as hover, so a drag that leaves its widget still belongs to the
    // overlay.
    ov.hover = ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow) || ImGui::IsAnyItemHovered() || any_active;
    ov.active = any_active || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
}

void overlay_frame(StudioFrame *frame, view3d *view, int width, int height, float dpi)
{
    // No-op until the overlay is ready and while there is no view.
    if (!ov.ready || !view) return;
    if (ov.icons_stale) {
        ov_icons_drop();
        ov.icons_stale = 0;
    }
    double now = plat_now(), dt = now - ov.last_time;
    // dt is kept within 0.001–0.25 s, and negative or NaN values become 0.001: after a 2 s stall
    // the frame sees 0.25.
    if (!(dt >= 0.001)) dt = 0.001;
    if (dt >= 0.25) dt = 0.25;
    ov.last_time = now;
    simgui_frame_desc_t fd = {width, height, dt, dpi > 0 ? dpi : 1.0f};
    simgui_new_frame(&fd);
    ov.rects.clear();
    float s = ov.s;
    // The face and the tighter padding and spacing hold for the sections down to the pops below.
    // Marks, nest picture, edge bar and the computing notice draw after the restore.
    ImGui::PushFont(ov.regular, css_px(12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(3 * s, 3 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2 * s, 2 * s));
    float W = ImGui::GetIO().DisplaySize.x, H = ImGui::GetIO().DisplaySize.y;
    ov_views(frame, view, W);
    ov_rot_warning(W);
    bool nest = ov_nest_shown(frame);
    if (nest) ov_nest_legend(W);
    else ov_path_legend(frame, W);
    srnd_t *r = ov.window ? view3d_renderer(ov.window) : nullptr;
    // The picture-in-picture texture is 0 when there is no window or renderer.
    ov_pip(frame, view, W, r ? srnd_pip_texture(r) : 0);
    ov_fault(view, W, H);
    if (ov_replay_shown(frame, view)) {
        ov_replay(frame, view, W, H, dt);
    } else {
        ov_replay_off(view);
        ov_chips(W, H);
    }
    ss_camera_t cam;
    // The gizmo needs a window, a scene and a camera the window can report.
    if (ov.window && view->scene && view3d_camera(ov.window, &cam)) ov_gizmo(cam.eye, cam.target, view->scene->root, H);
    ov_colour_legend(view, H);
    if (overlay_test_section) overlay_test_section(view);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    ov_marks(frame, view, W, H);
    if (nest) ov_nest_picture(view, W, H);
    ov_edge_bar(frame, W, H);
    ov_computing(W, H);
    // Called last so the flags cover every window this frame built.
    end_flags();
}
