// What the overlay tells about the machine and the view: the warning for work coordinates turned
// about Z, a callout at a motor whose drive is in alarm, the workpiece and tool chips, the axes
// gizmo, the colour legend, the bar along a hovered pane edge and the box shown while the program
// is computed to its end.
#include "view/overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "imgui.h"
#include "view/view3d.h"
#include "view/view_port.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// Shared by the chips and the colour legend: windows that cannot be moved, resized, focused or
// navigated, size themselves to their content, and take no inputs, so clicks pass through to the
// view beneath.
static const ImGuiWindowFlags notes_still = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs;

// Sets ov.rot_shown to whether overlay_rot_text gave any text for the work-offset rotation, and
// draws nothing when it is empty, so the flag reflects only the current snapshot.
void ov_rot_warning(float W)
{
    const bridge_state_t *snap = studio_state();
    if (!snap) return;
    wxString text = overlay_rot_text(snap->ctl.wcs_rot);
    ov.rot_shown = !text.empty();
    if (!ov.rot_shown) return;
    // ww is the wrap width and leaves 60*s of the view free. The box width is 10 pad + 14 icon + 6
    // gap + text + 10 pad. For example, at s = 1 a 200 px wide text gives a 240 px box, and the
    // height is 10 plus the taller of icon and text.
    float s = ov.s, f = ImGui::GetFontSize(), ww = W - 60 * s;
    auto t = utf8_own(seen(text, ov.regular));
    ImVec2 ts = ov.regular->CalcTextSizeA(f, FLT_MAX, ww, t.get());
    float w = 10 * s + 14 * s + 6 * s + ts.x + 10 * s, h = 10 * s + std::max(14 * s, ts.y);
    // The box sits 12*s from the left edge and 18*s below ov.views_size[1].
    float x = 12 * s, y = ov.views_size[1] + 18 * s;
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    fg->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), ov_u32(col(tok.warn_ground, 1)), 6 * s);
    fg->AddRect(ImVec2(x, y), ImVec2(x + w, y + h), ov_u32(col(tok.warn_line, 1)), 6 * s, 0, 1);
    ov_icon_at(fg, "alert", tok.warn_fill_ink, 14 * s, x + 10 * s, y + (h - 14 * s) / 2);
    fg->AddText(ov.regular, f, ImVec2(x + 30 * s, y + (h - ts.y) / 2), ov_u32(col(tok.warn_fill_ink, 1)), t.get(),
                nullptr, ww);
}

// view_hook.fault_label writes a label into buf and returns a motor axis index. A negative index
// means no drive is in alarm.
void ov_fault(view3d *view, float W, float H)
{
    if (!view_hook.fault_label) return;
    // buf starts empty, and its last byte is forced to zero after the hook in case the hook filled
    // all 80 bytes without a terminator.
    char buf[80] = "";
    int axis = view_hook.fault_label(buf, sizeof buf);
    buf[sizeof buf - 1] = 0;
    float m[3], px, py;
    // Nothing is drawn when there is no axis, when v3d_motor_scene gives no scene point for that
    // motor, or when the point does not project into the view.
    if (axis < 0 || !v3d_motor_scene(view, axis, m) || !v3d_project(view, m, &px, &py, W, H)) return;
    ov_fit(buf);
    ov_callout(px, py, U(buf), W, H);
}

// Returns false and draws nothing unless the anchor lies strictly inside (0, W) by (0, H).
// Otherwise it draws a dot at the anchor and an alert box beside it, then returns true.
bool ov_callout(float px, float py, const wxString &label, float W, float H)
{
    if (!(px > 0 && px < W && py > 0 && py < H)) return false;
    float s = ov.s, f = ImGui::GetFontSize();
    auto t = utf8_own(seen(label, ov.bold));
    ImVec2 ts = ov.bold->CalcTextSizeA(f, FLT_MAX, 0, t.get());
    // The width follows the same sum as the rotation warning, but the height has 12*s of padding
    // and the bold text is never wrapped.
    float w = 10 * s + 14 * s + 6 * s + ts.x + 10 * s, h = 12 * s + std::max(14 * s, ts.y);
    // The box is vertically centred on the anchor but kept at least 2 px below the top, and starts
    // 10*s to its right. x is pulled left so the right edge stays 2 px inside W. For example, W =
    // 800, w = 150, px = 700 gives x = 648 rather than 710.
    float y = std::max(2.0f, py - h / 2), x = std::min(W - w - 2, px + 10 * s);
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    ImU32 bad = ov_u32(col(tok.bad, 1));
    fg->AddCircleFilled(ImVec2(px, py), 3 * s, bad);
    fg->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), ov_u32(col(tok.bad_ground, 1)), 6 * s);
    fg->AddRect(ImVec2(x, y), ImVec2(x + w, y + h), bad, 6 * s, 0, 1);
    ov_icon_at(fg, "alert", tok.bad, 14 * s, x + 10 * s, y + (h - 14 * s) / 2);
    fg->AddText(ov.bold, f, ImVec2(x + 30 * s, y + (h - ts.y) / 2), bad, t.get());
    return true;
}

// Shows the stock and tool read-outs as one row of chips in the bottom-right corner. Each field's
// last byte is zeroed before use, since the hook may fill its array completely.
void ov_chips(float W, float H)
{
    if (!view_hook.readouts) return;
    view_readouts_t r = view_hook.readouts();
    r.stock[sizeof r.stock - 1] = 0;
    r.tool[sizeof r.tool - 1] = 0;
    ov_fit(r.stock);
    ov_fit(r.tool);
    // With both texts empty, no window is opened at all.
    if (!r.stock[0] && !r.tool[0]) return;
    float s = ov.s;
    // The pivot (1, 1) anchors the window's bottom-right corner 12*s in from the view's
    // bottom-right.
    ImGui::SetNextWindowPos(ImVec2(W - 12 * s, H - 12 * s), ImGuiCond_Always, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10 * s, 6 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10 * s, 2 * s));
    ImGui::Begin("##chips", nullptr, notes_still);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    bool first = true;
    const char *texts[2] = {r.stock, r.tool}, *icons[2] = {"stock", "tool"};
    // Empty entries are skipped, and SameLine is called only before the second shown chip, so a
    // single chip has no leading gap.
    for (int i = 0; i < 2; i++) {
        if (!texts[i][0]) continue;
        if (!first) ImGui::SameLine();
        first = false;
        auto t = ov_txt(U(texts[i]));
        // The cursor position is read before Dummy, which advances it. The icon and text are then
        // drawn by hand at that spot: a 12*s icon, then the text 16*s to the right.
        ImVec2 p = ImGui::GetCursorScreenPos(), ts = ImGui::CalcTextSize(t.get());
        ImGui::Dummy(ImVec2(16 * s + ts.x, std::max(12 * s, ts.y)));
        ov_icon_at(dl, icons[i], tok.ink_soft, 12 * s, p.x, p.y + (ts.y - 12 * s) / 2);
        dl->AddText(ImVec2(p.x + 16 * s, p.y), ov_u32(col(tok.ink_soft, 1)), t.get());
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// Draws a small axes gizmo in the bottom-left corner. It builds the camera's right and up vectors
// from eye and target, then projects each axis of root onto them. It returns false, drawing
// nothing, when eye and target coincide (distance at most 1e-6) or the distance is not a number.
bool ov_gizmo(const float eye[3], const float target[3], const float root[16], float H)
{
    float f[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    float fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    if (!(fl > 1e-6f)) return false;
    for (float &v : f) v /= fl;
    // h is the length of the view direction in the XZ plane. r = (-fz, 0, fx)/h is the horizontal
    // right vector. When looking straight along Y, h is near zero and r keeps (1, 0, 0).
    float h = std::sqrt(f[0] * f[0] + f[2] * f[2]);
    float r[3] = {1, 0, 0};
    if (!(h < 1e-6f)) {
        r[0] = -f[2] / h;
        r[1] = 0;
        r[2] = f[0] / h;
    }
    // u = r x f. For example, f = (0, 0, -1) gives r = (1, 0, 0) and u = (0, 1, 0).
    float u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
    // The centre is 26*s from the left and 24*s above the bottom. Each axis line is 24*s long at
    // full length.
    float s = ov.s, cx = 26 * s, cy = H - 24 * s;
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    const wxColour *cols[3] = {&tok.axis_x, &tok.axis_y, &tok.axis_z};
    const char *names[3] = {"X", "Y", "Z"};
    for (int a = 0; a < 3; a++) {
        float d[3] = {root[a], root[4 + a], root[8 + a]};   // column a of the row-major turn
        float vx = d[0] * r[0] + d[1] * r[1] + d[2] * r[2], vy = d[0] * u[0] + d[1] * u[1] + d[2] * u[2];
        // Screen y grows downward, hence the minus on vy.
        float ex = cx + 24 * s * vx, ey = cy - 24 * s * vy;
        ImU32 c = ov_u32(col(*cols[a], 1));
        fg->AddLine(ImVec2(cx, cy), ImVec2(ex, ey), c, 2 * s);
        // The label goes 7*s beyond the tip along the axis. When the axis points almost straight
        // at the viewer (projected length at most 0.001), it goes 7*s above the tip instead.
        float vl = std::sqrt(vx * vx + vy * vy), lx = ex, ly = ey - 7 * s;
        if (vl > 0.001f) {
            lx = ex + 7 * s * vx / vl;
            ly = ey - 7 * s * vy / vl;
        }
        ImVec2 ts = ImGui::CalcTextSize(names[a]);
        fg->AddText(ImVec2(lx - ts.x / 2, ly - ts.y / 2), c, names[a]);
    }
    return true;
}

// Shown only when either the trail mode or the stock mode of the view is non-zero.
void ov_colour_legend(view3d *view, float H)
{
    if (v3d_trail_mode_of(view) == 0 && v3d_stock_mode_of(view) == 0) return;
    float s = ov.s;
    // The window's bottom-left corner sits 82*s above the bottom, clear of the gizmo, which
    // reaches roughly 31*s above its centre at H - 24*s.
    ImGui::SetNextWindowPos(ImVec2(12 * s, H - 82 * s), ImGuiCond_Always, ImVec2(0, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8 * s, 6 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6 * s, 4 * s));
    ImGui::Begin("##colourlegend", nullptr, notes_still);
    legend(view);
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// Draws a 2*s accent bar along one edge of the view: side 1 is left, 2 is right, and any other
// non-zero side is the bottom. This happens only when edge_side is set and either edge_hover or
// sash_pane is non-negative.
void ov_edge_bar(StudioFrame *frame, float W, float H)
{
    studio_vars *sv = studio_vars_of(frame);
    if (!sv || sv->edge_side == 0 || (sv->edge_hover < 0 && sv->sash_pane < 0)) return;
    float s = ov.s;
    ImU32 c = ov_u32(col(tok.accent, 1));
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    if (sv->edge_side == 1) fg->AddRectFilled(ImVec2(0, 0), ImVec2(2 * s, H), c);
    else if (sv->edge_side == 2) fg->AddRectFilled(ImVec2(W - 2 * s, 0), ImVec2(W, H), c);
    else fg->AddRectFilled(ImVec2(0, H - 2 * s), ImVec2(W, H), c);
}

// Drawn only while the snapshot's to_end flag is set. Both lines use the pixel size from
// css_px(12.5f) rather than the current font size.
void ov_computing(float W, float H)
{
    const bridge_state_t *snap = studio_state();
    if (!snap || !snap->to_end) return;
    float s = ov.s, p = css_px(12.5f);
    auto t1 = utf8_own(seen(U(i18n_gettext("view", "Computing to the end")), ov.bold));
    auto t2 = utf8_own(seen(U(i18n_gettext("view", "The picture stays at the start and changes when it is done; "
                                                   "stop any time")),
                            ov.regular));
    ImVec2 a = ov.bold->CalcTextSizeA(p, FLT_MAX, 0, t1.get()), b = ov.regular->CalcTextSizeA(p, FLT_MAX, 0, t2.get());
    // The box is the wider line plus 14*s on each side. Its height gives 10*s above, 2*s between
    // and 10*s below the two lines, and it is centred in the view.
    float w = std::max(a.x, b.x) + 28 * s, h = a.y + b.y + 22 * s, x = W / 2 - w / 2, y = H / 2 - h / 2;
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    // The panel fill is slightly translucent (alpha 0.94). Each line is centred on W/2
    // independently.
    fg->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), ov_u32(col(tok.panel, 0.94f)), 8 * s);
    fg->AddRect(ImVec2(x, y), ImVec2(x + w, y + h), ov_u32(col(tok.line, 1)), 8 * s, 0, 1);
    fg->AddText(ov.bold, p, ImVec2(W / 2 - a.x / 2, y + 10 * s), ov_u32(col(tok.ink, 1)), t1.get());
    fg->AddText(ov.regular, p, ImVec2(W / 2 - b.x / 2, y + 12 * s + a.y), ov_u32(col(tok.ink_faint, 1)), t2.get());
}
