// The tool close-up in the top-right corner while a program runs in Run: the picture the renderer
// makes from a camera that follows the tool, under a header naming the tool and where the
// program is, with a button that switches the close-up off.
#include "view/overlay.h"

#include <cfloat>
#include <cstdio>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "imgui.h"
#include "view/simgui.h"
#include "view/view3d.h"
#include "view/view_port.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// Returns false without opening a window unless there is a texture and a snapshot, the close-up is
// on in the view, a job is running, the shop hook is absent or reports false, and workspace 3 is
// active.
bool ov_pip(StudioFrame *frame, view3d *view, float W, uint32_t texture)
{
    const bridge_state_t *snap = studio_state();
    bool shop = studio_hook.shop && studio_hook.shop();
    if (!texture || !snap || !v3d_pip_on(view) || !snap->job.running || shop || ov_workspace(frame) != 3)
        return false;
    float s = ov.s;
    // The window is anchored by its top-right corner 12*s inside the view's top-right. A 1 px
    // padding frames the header and image.
    ImGui::SetNextWindowPos(ImVec2(W - 12 * s, 12 * s), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(1, 1));
    ImGui::Begin("##pip", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 o = ImGui::GetCursorScreenPos();
    float x = o.x, y = o.y, f = ImGui::GetFontSize();
    // Reserves the 320*s by 24*s header row. The icon, title, subtitle and close button are then
    // drawn at fixed offsets from o.
    ImGui::Dummy(ImVec2(320 * s, 24 * s));
    ov_icon_at(dl, "follow", tok.ink_soft, 12 * s, x + 8 * s, y + 6 * s);
    auto title = utf8_own(seen(U(i18n_gettext("view", "Tool close-up")), ov.bold));
    ImVec2 tsz = ov.bold->CalcTextSizeA(f, FLT_MAX, 0, title.get());
    float ty = y + (24 * s - tsz.y) / 2;
    dl->AddText(ov.bold, f, ImVec2(x + 26 * s, ty), ov_u32(col(tok.ink, 1)), title.get());
    char sub[200], where[96] = "";
    // The subtitle is the translated tool text. When where_short gives a non-empty string, a
    // separator and that string are appended at the current end, with snprintf cutting it to the
    // remaining space of sub. where is terminated whether or not the hook exists.
    tr_snprintf(sub, sizeof sub, i18n_gettext("view", "following T%d"), snap->ctl.tool);
    if (view_hook.where_short) view_hook.where_short(where, sizeof where);
    where[sizeof where - 1] = 0;
    if (where[0]) {
        size_t n = strlen(sub);
        snprintf(sub + n, sizeof sub - n, " \xC2\xB7 %s", where);
    }
    ov_fit(sub);
    dl->AddText(ImVec2(x + 26 * s + tsz.x + 6 * s, ty), ov_u32(col(tok.ink_soft, 1)), ov_txt(U(sub)).get());
    // A 20*s close button sits 22*s in from the right of the header. Its icon is drawn after the
    // button so IsItemHovered refers to it, turning the icon darker under the mouse.
    ImGui::SetCursorScreenPos(ImVec2(x + 320 * s - 22 * s, y + 2 * s));
    if (ImGui::InvisibleButton("##pipx", ImVec2(20 * s, 20 * s))) ov_act_pip_off(frame, view);
    ov_icon_at(dl, "x", ImGui::IsItemHovered() ? tok.ink : tok.ink_faint, 12 * s, x + 302 * s, y + 6 * s);
    // Moves the cursor back below the header, so the 320*s by 182*s image follows it under the
    // separator line.
    ImGui::SetCursorScreenPos(ImVec2(x, y + 24 * s));
    dl->AddLine(ImVec2(x, y + 24 * s), ImVec2(x + 320 * s, y + 24 * s), ov_u32(col(tok.line, 1)), 1);
    ImGui::Image(ImTextureRef((ImTextureID)simgui_imtextureid({texture})), ImVec2(320 * s, 182 * s), ImVec2(0, 0),
                 ImVec2(1, 1));
    // The window rectangle is recorded in ov.rects before End, while GetWindowPos still refers to
    // this window.
    ImVec2 wp = ImGui::GetWindowPos(), wsz = ImGui::GetWindowSize();
    ov.rects.push_back({wp.x, wp.y, wsz.x, wsz.y});
    ImGui::End();
    ImGui::PopStyleVar();
    return true;
}
