// The toolpath replay along the foot of the view in CAM (rewind, play at 20 times the machine
// time, the time and layer read-outs, a track to drag), its marker in the view with the layer it
// is in highlighted, and the path legend in the top-right corner.
#include "view/overlay.h"

#include <algorithm>
#include <cstdio>

#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "imgui.h"
#include "view/view3d.h"
#include "view/view_port.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// These flags match the notes windows' but leave out AlwaysAutoResize and NoInputs, so the replay
// bar's buttons and track take the mouse. The path legend adds both flags back.
static const ImGuiWindowFlags replay_still = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// The replay is shown only in workspace 1, with command 99 checked, and when the view has a
// non-empty path.
bool ov_replay_shown(StudioFrame *frame, view3d *view)
{
    return ov_workspace(frame) == 1 && studio_cmd_checked(99) && v3d_path_len(view) > 0;
}

// A position of -1 means no replay marker: ov_replay returns before drawing one. Passing (0, 0) to
// v3d_path_layer clears the layer highlight.
void ov_replay_off(view3d *view)
{
    ov.replay_playing = 0;
    ov.replay_pos = -1;
    ov.replay_layer = ov.replay_layers = 0;
    v3d_path_layer(view, 0, 0);
}

// While playing, the position moves by dt*20, and a position of -1 counts as 0. For example, pos
// 10 and dt 0.5 give 20. If the length is 15 instead, the position stops at 15 and playing ends.
// The view is marked dirty on each advancing frame.
void ov_replay_advance(view3d *view, double len, double dt)
{
    if (!ov.replay_playing) return;
    double next = dt * 20 + std::max(ov.replay_pos, 0.0);
    if (len > next) {
        ov.replay_pos = next;
    } else {
        ov.replay_playing = 0;
        ov.replay_pos = len;
    }
    ov_mark_dirty(view);
}

static void text_at(ImDrawList *dl, float x, float y, const wxColour &c, const char *t)
{
    dl->AddText(ImVec2(x, y), ov_u32(col(c, 1)), t);
}

// Advances first, so the bar and marker below show this frame's position.
void ov_replay(StudioFrame *frame, view3d *view, float W, float H, double dt)
{
    (void)frame;
    float s = ov.s;
    double len = v3d_path_len(view);
    ov_replay_advance(view, len, dt);
    // A fixed 40*s high bar spans the width minus 12*s margins, anchored by its bottom-left
    // corner.
    ImGui::SetNextWindowPos(ImVec2(12 * s, H - 12 * s), ImGuiCond_Always, ImVec2(0, 1));
    ImGui::SetNextWindowSize(ImVec2(W - 24 * s, 40 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10 * s, 0));
    if (ImGui::Begin("##replay", nullptr, replay_still)) {
        ImVec2 wp = ImGui::GetWindowPos(), wsz = ImGui::GetWindowSize();
        // The rectangle is recorded only when Begin reports the window as visible.
        ov.rects.push_back({wp.x, wp.y, wsz.x, wsz.y});
        ImDrawList *dl = ImGui::GetWindowDrawList();
        float f = ImGui::GetFontSize(), yc = wp.y + 20 * s, x0 = wp.x + 10 * s;
        // Each button is an invisible 20*s by 22*s hit area around a 14*s icon drawn afterwards at
        // x. It returns true on the click.
        auto button = [&](const char *id, float x) {
            ImGui::SetCursorScreenPos(ImVec2(x - 3 * s, yc - 11 * s));
            return ImGui::InvisibleButton(id, ImVec2(20 * s, 22 * s));
        };
        if (button("##rewind", x0)) {
            ov.replay_playing = 0;
            ov.replay_pos = 0;
            ov_mark_dirty(view);
        }
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", ov_txt(U(i18n_gettext("legend", "Back to the start"))).get());
        ov_icon_at(dl, "skipback", tok.ink_soft, 14 * s, x0, yc - 7 * s);
        float x1 = x0 + 24 * s;
        if (button("##play", x1)) {
            // Starting from an unset or finished position restarts at 0. Otherwise the button just
            // toggles play and pause.
            if (ov.replay_pos < 0 || ov.replay_pos >= len) ov.replay_pos = 0;
            ov.replay_playing = !ov.replay_playing;
            ov_mark_dirty(view);
        }
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s",
                              ov_txt(U(i18n_gettext("legend", "Play / pause (20 times the machine time)"))).get());
        ov_icon_at(dl, ov.replay_playing ? "pause" : "play", tok.ink_soft, 14 * s, x1, yc - 7 * s);
        float x2 = x1 + 24 * s;
        auto title = ov_txt(U(i18n_gettext("legend", "Toolpath replay")));
        text_at(dl, x2, yc - f / 2, tok.ink, title.get());
        float ts = x2 + ImGui::CalcTextSize(title.get()).x + 10 * s;
        char a[32], b[32], tt[64], lt[160] = "";
        // The time read-out is position / length. The layer text uses ov.replay_layer, which the
        // marker step at the end of this function set on the previous frame.
        ov_minsec(std::max(ov.replay_pos, 0.0), a, sizeof a);
        ov_minsec(len, b, sizeof b);
        snprintf(tt, sizeof tt, "%s / %s", a, b);
        if (ov.replay_layer > 0) {
            tr_snprintf(lt, sizeof lt, i18n_gettext("legend", "Layer %d/%d"), ov.replay_layer, ov.replay_layers);
            ov_fit(lt);
        }
        auto layer = ov_txt(U(lt));
        // re is the bar's inner right edge. The layer text is right-aligned there, and the time
        // read-out sits 10*s to its left, or at re when there is no layer.
        float re = wp.x + (W - 24 * s) - 10 * s, lw = lt[0] ? ImGui::CalcTextSize(layer.get()).x : 0;
        float tw = ImGui::CalcTextSize(tt).x, x;
        if (lw > 0) {
            text_at(dl, re - lw, yc - f / 2, tok.ink_faint, layer.get());
            x = re - lw - 10 * s - tw;
        } else {
            x = re - tw;
        }
        text_at(dl, x, yc - f / 2, tok.ink, tt);
        float te = x - 10 * s;
        // The track is shown only if more than 20*s remain between the end of the title and the
        // start of the time read-out.
        ov.replay_track = te > ts + 20 * s;
        if (ov.replay_track) {
            // For example, length 600 and position 150 give frac 0.25, placing the knob a quarter
            // of the way along. The fraction is 0 when the position is unset or the length is 0.
            double frac = ov.replay_pos > 0 && len > 0 ? ov.replay_pos / len : 0;
            float kx = ts + (float)frac * (te - ts);
            dl->AddRectFilled(ImVec2(ts, yc - 2 * s), ImVec2(te, yc + 2 * s), ov_u32(col(tok.well, 1)), 2 * s);
            dl->AddRectFilled(ImVec2(ts, yc - 2 * s), ImVec2(kx, yc + 2 * s), ov_u32(col(tok.accent, 1)), 2 * s);
            dl->AddRectFilled(ImVec2(kx - 6 * s, yc - 8 * s), ImVec2(kx + 6 * s, yc + 8 * s),
                              ov_u32(col(tok.panel, 1)), 3 * s);
            dl->AddRect(ImVec2(kx - 6 * s, yc - 8 * s), ImVec2(kx + 6 * s, yc + 8 * s), ov_u32(col(tok.accent, 1)),
                        3 * s, 0, 1);
            // The hit area reaches 6*s beyond each end of the track so the knob stays grabbable.
            // While it is held, the mouse x, clamped to 0..1 of the track, sets the position and
            // pauses playback.
            ImGui::SetCursorScreenPos(ImVec2(ts - 6 * s, yc - 10 * s));
            ImGui::InvisibleButton("##track", ImVec2(te - ts + 12 * s, 22 * s));
            if (ImGui::IsItemActive()) {
                double fr = std::clamp((double)(ImGui::GetIO().MousePos.x - ts) / (te - ts), 0.0, 1.0);
                ov.replay_playing = 0;
                ov.replay_pos = fr * len;
                ov_mark_dirty(view);
            }
        }
    }
    // End runs whatever Begin returned, as Dear ImGui requires, and is followed by the padding
    // pop.
    ImGui::End();
    ImGui::PopStyleVar();

    // With no position set, neither the marker nor the layer state is updated.
    if (ov.replay_pos < 0) return;
    float p[3], px, py;
    int32_t line = 0;
    // The ring and dot are drawn only when v3d_path_at finds a point for the position and it
    // projects into the view. line stays 0 unless v3d_path_at sets it.
    if (v3d_path_at(view, p, &line, ov.replay_pos) && v3d_project(view, p, &px, &py, W, H)) {
        ImDrawList *fg = ImGui::GetForegroundDrawList();
        ImU32 c = ov_u32(col(tok.accent, 1));
        fg->AddCircle(ImVec2(px, py), 7 * s, c, 20, 2 * s);
        fg->AddCircleFilled(ImVec2(px, py), 2.5f * s, c);
    }
    int layer = 0, count = 0, first = 0, last = 0;
    // The layer lookup needs a positive line and the layer_at hook. On success, rows first..last
    // are highlighted and the layer numbers are kept for the read-out. Otherwise both are cleared.
    if (line > 0 && view_hook.layer_at && view_hook.layer_at(line, &layer, &count, &first, &last)) {
        ov.replay_layer = layer;
        ov.replay_layers = count;
        v3d_path_layer(view, first, last);
    } else {
        ov.replay_layer = ov.replay_layers = 0;
        v3d_path_layer(view, 0, 0);
    }
}

// Uses the same conditions as ov_replay_shown, except the path length, plus the path_legend hook.
// Returns false when the hook reports no rows. The count is capped at 12, the size of rows.
bool ov_path_legend(StudioFrame *frame, float W)
{
    if (ov_workspace(frame) != 1 || !studio_cmd_checked(99) || !view_hook.path_legend) return false;
    view_legend_row_t rows[12];
    int n = std::min(view_hook.path_legend(rows, 12), 12);
    if (n < 1) return false;
    float s = ov.s, cw = 172 * s, rh = 22 * s;
    ImGui::SetNextWindowPos(ImVec2(W - 12 * s, 12 * s), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * s, 8 * s));
    ImGui::Begin("##pathlegend", nullptr, replay_still | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 o = ImGui::GetCursorScreenPos();
    float x = o.x, y = o.y, f = ImGui::GetFontSize();
    // The foot row is reserved and drawn only while the replay has a position inside a known
    // layer.
    bool foot = ov.replay_pos >= 0 && ov.replay_layer > 0;
    ImGui::Dummy(ImVec2(cw, (n + 1 + (foot ? 1 : 0)) * rh));
    // A missing hook or a null title both become an empty title.
    const char *tl = view_hook.path_legend_title ? view_hook.path_legend_title() : "";
    auto title = utf8_own(seen(U(tl ? tl : ""), ov.bold));
    ImVec2 tsz = ov.bold ? ov.bold->CalcTextSizeA(f, FLT_MAX, 0, title.get()) : ImVec2(0, f);
    dl->AddText(ov.bold, f, ImVec2(x, y + (rh - tsz.y) / 2), ov_u32(col(tok.ink, 1)), title.get());
    for (int r = 1; r <= n; r++) {
        const view_legend_row_t &row = rows[r - 1];
        float t = y + r * rh, c = t + rh / 2;
        // Kind 3 is pink, 4 is contrast, 1 is grey, and any other value is blue.
        const wxColour &k = row.kind == 3 ? tok.path_pink : row.kind == 4 ? tok.path_contrast
                          : row.kind == 1 ? tok.path_grey : tok.path_blue;
        ImU32 kc = ov_u32(col(k, 1));
        if (row.kind == 1) {
            // Grey rows get a dashed swatch. At s = 1, dashes start at 0, 7 and 14, each 4 long,
            // with the last cut at 18.
            for (float d = 0; d < 15 * s; d += 7 * s)
                dl->AddRectFilled(ImVec2(x + d, c - s), ImVec2(x + std::min(d + 4 * s, 18 * s), c + s), kc);
        } else {
            dl->AddRectFilled(ImVec2(x, c - 1.5f * s), ImVec2(x + 18 * s, c + 1.5f * s), kc);
        }
        // Copies the fields into buffers one byte longer, so each is terminated even when the
        // field fills its array, and ov_fit works on the copies.
        char lines[sizeof row.lines + 1], lab[sizeof row.label + 1];
        snprintf(lines, sizeof lines, "%s", row.lines);
        snprintf(lab, sizeof lab, "%s", row.label);
        ov_fit(lines);
        ov_fit(lab);
        auto lt = ov_txt(U(lines)), bt = ov_txt(U(lab));
        float rw = ImGui::CalcTextSize(lt.get()).x, ty = t + (rh - f) / 2;
        dl->AddText(ImVec2(x + cw - rw, ty), ov_u32(col(tok.ink_soft, 1)), lt.get());
        // The label is clipped to end 6*s before the right-aligned line text.
        ImVec4 clip(x + 26 * s, t, x + cw - rw - 6 * s, t + rh);
        dl->AddText(ImGui::GetFont(), f, ImVec2(x + 26 * s, ty), ov_u32(col(tok.ink, 1)), bt.get(), nullptr, 0,
                    &clip);
    }
    if (foot) {
        // The foot sits below the last row, under a separator line.
        float yb = y + (n + 1) * rh;
        dl->AddLine(ImVec2(x, yb + 2 * s), ImVec2(x + cw, yb + 2 * s), ov_u32(col(tok.line, 1)), 1);
        char ft[200];
        tr_snprintf(ft, sizeof ft, i18n_gettext("legend", "Layer %d highlighted: the replay is there"),
                    ov.replay_layer);
        ov_fit(ft);
        dl->AddText(ImVec2(x, yb + 4 * s + (rh - f) / 2), ov_u32(col(tok.ink_soft, 1)), ov_txt(U(ft)).get());
    }
    ImGui::End();
    ImGui::PopStyleVar();
    return true;
}
