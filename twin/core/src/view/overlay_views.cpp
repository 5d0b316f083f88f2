// The views bar in the top-left corner: camera presets, the follow switch and the Display menu
// that switches the trail and the path and picks how trail and workpiece are coloured. Items turn
// icon-only when the whole bar would not fit the view's width.
#include "view/overlay.h"

#include "foundation/i18n.h"
#include "imgui.h"
#include "view/view3d.h"
#include "view/view_port.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"

// Indexed by preset number 0 to 3, the same number that is added to 94 to give the preset's
// command id.
static const char *const icons[4] = {"cube", "front", "side", "top"};

static wxString label(unsigned id) { return U(studio_cmd_label(id)); }

void ov_views(StudioFrame *frame, view3d *view, float W)
{
    float s = ov.s;
    int ws = ov_workspace(frame);
    // Workspace 1 is the cam workspace; shop is true only when the hook exists and returns true.
    bool cam = ws == 1, shop = studio_hook.shop && studio_hook.shop();
    int shown[4], n = 0;
    // In the shop or cam workspace only presets 0 and 3 stay; otherwise all four do. For example,
    // in shop mode shown = {0, 3} and n = 2.
    for (int i = 0; i < 4; i++)
        if (!(shop || cam) || i == 0 || i == 3) shown[n++] = i;
    // In the cam workspace preset 0 is relabelled "3D" and, when clicked, frames the stock instead
    // of running command 94.
    auto item_label = [&](int i) { return cam && i == 0 ? U(i18n_gettext("view", "3D")) : label(94 + (unsigned)i); };
    wxString follow = U(i18n_gettext("view", "Follow tool")), display = U(i18n_gettext("view", "Display"));

    // Estimates the bar's width before drawing it: 6s of padding, the preset items, and 7s for
    // each separator. The follow item and its separator are added only outside cam.
    float acc = 6 * s;
    for (int k = 0; k < n; k++) acc += bar_item_w(item_label(shown[k]), false, false);
    acc += 7 * s;
    if (!cam) acc += bar_item_w(follow, false, false) + 7 * s;
    // Counts the item spacings: n-1 between presets, plus 4 around the follow and separators, or 2
    // in cam. For example, four presets outside cam give 7 gaps.
    int gaps = (n - 1) + (cam ? 2 : 4);
    // The 24s allows for the 12s offset at which the window is placed, on each side. Compact mode
    // is decided from this frame's estimate, before the window is measured.
    ov.compact = gaps * 2 * s + bar_item_w(display, true, false) + acc > W - 24 * s;

    ImGuiWindowFlags fl = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                          ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize;
    ImGui::SetNextWindowPos(ImVec2(12 * s, 12 * s), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::Begin("##views", nullptr, fl);
    int32_t preset = v3d_preset_of(view);
    bool following = v3d_following(view);
    for (int k = 0; k < n; k++) {
        int i = shown[k];
        ImGui::PushID(i);
        // While the view follows the tool, no preset shows as on. In cam, "3D" is on for any
        // preset ≤ 0.
        bool on = cam && i == 0 ? (preset <= 0 && !following) : (preset == i && !following);
        ImVec2 p = ImGui::GetCursorScreenPos();
        if (bar_item("##view", icons[i], item_label(i), on, false)) {
            if (cam && i == 0) ov_act_frame_stock(frame, view);
            else ov_act_command(frame, 94 + i);
        }
        ImVec2 sz = ImGui::GetItemRectSize();
        // Stores each preset item's screen rectangle under its command id, so other code can find
        // where the item was drawn.
        ov.items[94 + i] = {p.x, p.y, sz.x, sz.y};
        ImGui::PopID();
        ImGui::SameLine();
    }
    bar_sep();
    ImGui::SameLine();
    if (!cam) {
        if (bar_item("##follow", "follow", follow, following, false)) ov_act_follow(frame, view, !following);
        ImGui::SameLine();
        bar_sep();
        ImGui::SameLine();
    }
    // Read before the key is drawn so the Display key looks pressed while its popup is open.
    bool open = ImGui::IsPopupOpen("##display");
    if (bar_item("##show", "eye", display, open, true)) ImGui::OpenPopup("##display");
    if (ImGui::BeginPopup("##display", ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings)) {
        ImVec2 pp = ImGui::GetWindowPos(), ps = ImGui::GetWindowSize();
        // The popup's rectangle goes into ov.rects alongside the bar window's rectangle, which is
        // added after the popup closes.
        ov.rects.push_back({pp.x, pp.y, ps.x, ps.y});
        auto entry = [&](unsigned id, bool checked) {
            auto t = utf8_own(seen(label(id), ov.regular));
            ImGui::PushID((int)id);
            bool hit = ImGui::MenuItem(t.get(), nullptr, checked, true);
            ImGui::PopID();
            return hit;
        };
        if (entry(98, studio_cmd_checked(98))) ov_act_trail(frame);
        if (entry(99, studio_cmd_checked(99))) ov_act_path(frame);
        // The colour section appears only when the hook reports command 102 shown. Ids 102–107
        // match trail modes 0–5, and ids 108–110 match stock modes 0–2.
        if (view_hook.cmd_shown && view_hook.cmd_shown(102)) {
            ImGui::Separator();
            // Falls back to an empty heading when the hook is missing or returns null.
            const char *title = view_hook.menu_title ? view_hook.menu_title("view.colour") : "";
            auto h = utf8_own(seen(U(title ? title : ""), ov.regular));
            ImGui::TextDisabled("%s", h.get());
            uint32_t tm = v3d_trail_mode_of(view), sm = v3d_stock_mode_of(view);
            for (int k = 0; k < 6; k++)
                if (entry(102 + (unsigned)k, tm == (uint32_t)k)) ov_act_trail_colour(frame, k);
            ImGui::Separator();
            for (int k = 0; k < 3; k++)
                if (entry(108 + (unsigned)k, sm == (uint32_t)k)) ov_act_stock_colour(frame, k);
        }
        ImGui::EndPopup();
    }
    ImVec2 wp = ImGui::GetWindowPos(), wsz = ImGui::GetWindowSize();
    ov.rects.push_back({wp.x, wp.y, wsz.x, wsz.y});
    ov.views_size[0] = wsz.x;
    ov.views_size[1] = wsz.y;
    ImGui::End();
    // Uses the size measured this frame, with half a pixel of slack. For example, s=1, W=300 and
    // wsz.x=288.4 give 300.5 ≥ 300.4, so the bar counts as inside.
    ov.views_inside = W + 0.5f >= 12 * s + wsz.x;
}
