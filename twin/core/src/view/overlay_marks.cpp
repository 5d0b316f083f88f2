// Marks drawn onto the view from records other pages fill between frames: the turn-over of the
// workpiece between two CAM set-ups, the touch points of a probing plan with their legend, and
// the inspection marks coloured by result.
#include "view/overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "view/view3d.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"

// These records are filled by other pages between frames and drawn by the functions below when
// ov_marks finds their shown flag set.
ov_turn_t overlay_turn;
ov_touch_t overlay_touch;
ov_marks_t overlay_marks;

// The axis dash pattern in units of ov.s: 10 drawn, 3 gap, 2 drawn, 3 gap, repeating every 18·s.
static const float pat[4] = {10, 3, 2, 3};

// Gives the size at a given pixel size with no wrapping, so labels are measured without pushing a
// font.
static ImVec2 text_size(ImFont *face, float px, const char *t) { return face->CalcTextSizeA(px, FLT_MAX, 0, t); }

static void draw_turn(view3d *view, float W, float H)
{
    const ov_turn_t &T_ = overlay_turn;
    float s = ov.s, ax, ay, bx, by;
    // Both axis ends must project into the view, or none of the turn is drawn.
    if (!v3d_project_mm(view, T_.axis_from, &ax, &ay, W, H) || !v3d_project_mm(view, T_.axis_to, &bx, &by, W, H)) return;
    ImDrawList *dl = ImGui::GetBackgroundDrawList();
    ImU32 c = ov_u32(col(tok.accent, 1));
    float len = std::hypot(bx - ax, by - ay);
    // An axis shorter than a pixel on screen gets no dashes, which also keeps the unit-vector
    // division away from zero.
    if (len > 1) {
        float ux = (bx - ax) / len, uy = (by - ay) / len, at = 0;
        // k walks the pattern cyclically: even entries draw, odd ones skip, and the last piece is
        // clipped at len.
        for (int k = 0; at < len; k = (k + 1) % 4) {
            float end = std::min(at + pat[k] * s, len);
            if (k % 2 == 0)
                dl->AddLine(ImVec2(ax + ux * at, ay + uy * at), ImVec2(ax + ux * end, ay + uy * end), c, 1.5f * s);
            at = end;
        }
    }
    std::string letter = ov_fitted(T_.letter, sizeof T_.letter);
    dl->AddText(ImVec2(bx + 6 * s, by - 6 * s), c, ov_txt(U(letter.c_str())).get());
    std::vector<ImVec2> arrow;
    // The turn arrow is built in 3D around the axis near its end, so it tilts with the camera
    // instead of staying a flat screen arc.
    double d[3] = {T_.axis_to[0] - T_.axis_from[0], T_.axis_to[1] - T_.axis_from[1], T_.axis_to[2] - T_.axis_from[2]};
    double dl3 = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (dl3 > 1e-6) {
        for (double &v : d) v /= dl3;
        double e1[3];
        // e1 must be perpendicular to d. Crossing with X when d lies almost along Z, and with Z
        // otherwise, keeps the cross product far from zero length.
        if (std::fabs(d[2]) > 0.9) e1[0] = 0, e1[1] = d[2], e1[2] = -d[1];   // d × (1, 0, 0)
        else e1[0] = d[1], e1[1] = -d[0], e1[2] = 0;                         // d × (0, 0, 1)
        double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
        for (double &v : e1) v /= n1;
        // e2 = d × e1 completes an orthonormal frame, so the circle below is round in millimetres.
        double e2[3] = {d[1] * e1[2] - d[2] * e1[1], d[2] * e1[0] - d[0] * e1[2], d[0] * e1[1] - d[1] * e1[0]};
        // Takes 31 samples from −160° to +140° in 10° steps, on a circle of radius 11 mm centred 8
        // mm back from axis_to along the axis. A sample that does not project is dropped, and its
        // neighbours are joined straight.
        for (int k = 0; k < 31; k++) {
            double th = (-160 + 10 * k) * M_PI / 180, co = std::cos(th), si = std::sin(th), p[3];
            for (int j = 0; j < 3; j++) p[j] = (e1[j] * co + e2[j] * si) * 11 + (T_.axis_to[j] - 8 * d[j]);
            float px, py;
            if (v3d_project_mm(view, p, &px, &py, W, H)) arrow.push_back(ImVec2(px, py));
        }
    }
    float lp = css_px(11.5f);
    // Draws up to three boxed texts, each centred on its projected point with the box's top edge
    // there. Empty or unprojected texts are skipped, and the third is in accent ink.
    for (int k = 0; k < 3; k++) {
        std::string lab = ov_fitted(T_.texts[k], sizeof T_.texts[k]);
        float px, py;
        if (lab.empty() || !v3d_project_mm(view, T_.text_at[k], &px, &py, W, H)) continue;
        auto t = utf8_own(seen(U(lab.c_str()), ov.regular));
        ImVec2 ts = text_size(ov.regular, lp, t.get());
        ImVec2 a(px - ts.x / 2 - 8 * s, py), b(px + ts.x / 2 + 8 * s, py + ts.y + 6 * s);
        dl->AddRectFilled(a, b, ov_u32(col(tok.panel, 1)), 4 * s);
        dl->AddRect(a, b, ov_u32(col(tok.line, 1)), 4 * s, 0, 1);
        ImU32 ink = ov_u32(col(k == 2 ? tok.accent_text : tok.ink, 1));
        dl->AddText(ov.regular, lp, ImVec2(px - ts.x / 2, py + 3 * s), ink, t.get());
    }
    if (arrow.size() >= 2) {
        dl->AddPolyline(arrow.data(), (int)arrow.size(), c, 0, 2 * s);
        // The arrowhead points along the arc's last segment: its tip is 7·s ahead of the last
        // point, its base 4·s behind it, 5·s to each side.
        ImVec2 P = arrow.back(), Q = arrow[arrow.size() - 2];
        float ux = P.x - Q.x, uy = P.y - Q.y, l = std::hypot(ux, uy);
        if (l > 0.001f) {
            ux /= l;
            uy /= l;
            dl->AddTriangleFilled(ImVec2(P.x + 7 * s * ux, P.y + 7 * s * uy),
                                  ImVec2(P.x - 4 * s * ux + 5 * s * uy, P.y - 4 * s * uy - 5 * s * ux),
                                  ImVec2(P.x - 4 * s * ux - 5 * s * uy, P.y - 4 * s * uy + 5 * s * ux), c);
        }
    }
}

static void touches(view3d *view, float W, float H)
{
    const ov_touch_t &R = overlay_touch;
    float s = ov.s;
    // Planned points are orange, lighter on a dark theme; measured points take the accent colour
    // and are drawn a little smaller.
    ImU32 planned = tok.dark ? IM_COL32(255, 138, 76, 255) : IM_COL32(217, 72, 15, 255);
    ImU32 measured = ov_u32(col(tok.accent, 1));
    ImDrawList *dl = ImGui::GetBackgroundDrawList();
    // count is clamped to the 400 slots of the record, so a bad count never reads past them.
    int n = std::clamp(R.count, 0, 400);
    for (int i = 0; i < n; i++) {
        float px, py;
        if (!v3d_project_mm(view, R.points[i], &px, &py, W, H)) continue;
        if (R.done[i]) dl->AddCircleFilled(ImVec2(px, py), 3 * s, measured);
        else dl->AddCircleFilled(ImVec2(px, py), 3.5f * s, planned);
    }
    float lp = css_px(11.5f);
    // The pushed font sets the size that CalcTextSize and GetFontSize use below. It is popped
    // after End, in reverse order of the pushes.
    ImGui::PushFont(ov.regular, lp);
    std::string t0 = ov_fitted(R.legend[0], sizeof R.legend[0]), t1 = ov_fitted(R.legend[1], sizeof R.legend[1]);
    auto a = utf8_own(seen(U(t0.c_str()), ov.regular)), b = utf8_own(seen(U(t1.c_str()), ov.regular));
    float w = std::max(ImGui::CalcTextSize(a.get()).x, ImGui::CalcTextSize(b.get()).x), f = ImGui::GetFontSize();
    // The negated test also turns a NaN width into 0.
    if (!(w > 0)) w = 0;
    // Pivot (0, 1) anchors the legend's bottom-left corner 12·s from the left and 82·s above the
    // view's bottom.
    ImGui::SetNextWindowPos(ImVec2(12 * s, H - 82 * s), ImGuiCond_Always, ImVec2(0, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10 * s, 6 * s));
    ImGui::Begin("##touchlegend", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs);
    ImDrawList *wl = ImGui::GetWindowDrawList();
    ImVec2 o = ImGui::GetCursorScreenPos();
    // Reserves two rows 20·s apart, with row middles at 10·s and 30·s; each dot is centred 5·s in
    // and each text starts at 14·s.
    ImGui::Dummy(ImVec2(w + 14 * s, 40 * s));
    const char *texts[2] = {a.get(), b.get()};
    ImU32 dots[2] = {planned, measured};
    for (int k = 0; k < 2; k++) {
        float mid = o.y + 10 * s + 20 * s * k;
        wl->AddCircleFilled(ImVec2(o.x + 5 * s, mid), 5 * s, dots[k]);
        wl->AddText(ImVec2(o.x + 14 * s, mid - f / 2), ov_u32(col(tok.ink_soft, 1)), texts[k]);
    }
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopFont();
}

static void draw_marks(view3d *view, float W, float H)
{
    const ov_marks_t &R = overlay_marks;
    float s = ov.s;
    ImDrawList *dl = ImGui::GetBackgroundDrawList();
    // Clamped to the 24 slots. The colour follows the sign of the result: positive is good,
    // negative is bad, zero is faint.
    int n = std::clamp(R.count, 0, 24);
    float lp = css_px(11.5f), bp = css_px(12);
    for (int i = 0; i < n; i++) {
        float px, py;
        const double *P = R.points[i];
        if (!v3d_project_mm(view, P, &px, &py, W, H)) continue;
        const wxColour &cc = R.results[i] > 0 ? tok.good : R.results[i] < 0 ? tok.bad : tok.ink_faint;
        ImU32 c = ov_u32(col(cc, 1));
        std::string lab = ov_fitted(R.labels[i], sizeof R.labels[i]);
        bool circle = false;
        // Kind 1 is a circle of radius half[0] mm in the XY plane around the point, sampled at 48
        // points; it counts only if all 48 project.
        if (R.kinds[i] == 1) {
            ImVec2 q[48];
            float low = -FLT_MAX;
            int got = 0;
            for (int j = 0; j < 48; j++) {
                double a = 2 * M_PI * j / 48, r = R.half[i][0];
                double p[3] = {P[0] + r * std::cos(a), P[1] + r * std::sin(a), P[2]};
                if (!v3d_project_mm(view, p, &q[j].x, &q[j].y, W, H)) continue;
                got++;
                // low tracks the largest screen y, which is the circle's lowest point on screen,
                // so the bold label goes 4·s below it.
                low = std::max(low, q[j].y);
            }
            if (got == 48) {
                circle = true;
                // A failed circle is also filled. A projected circle is an ellipse, so the convex
                // fill is enough.
                if (R.results[i] < 0) dl->AddConvexPolyFilled(q, 48, ov_u32(col(tok.bad_ground, 1)));
                dl->AddPolyline(q, 48, c, ImDrawFlags_Closed, 2.5f * s);
                auto t = utf8_own(seen(U(lab.c_str()), ov.bold));
                ImVec2 ts = text_size(ov.bold, bp, t.get());
                dl->AddText(ov.bold, bp, ImVec2(px - ts.x / 2, low + 4 * s), c, t.get());
            }
        } else if (R.kinds[i] == 2) {
            double hx = R.half[i][0], hy = R.half[i][1];
            double xs[4] = {-hx, hx, hx, -hx}, ys[4] = {-hy, -hy, hy, hy};
            ImVec2 q[4];
            bool ok = true;
            for (int j = 0; j < 4 && ok; j++) {
                double p[3] = {P[0] + xs[j], P[1] + ys[j], P[2]};
                ok = v3d_project_mm(view, p, &q[j].x, &q[j].y, W, H);
            }
            if (ok) dl->AddPolyline(q, 4, c, ImDrawFlags_Closed, 2 * s);
        }
        // Every mark without a drawn circle, including a circle that failed to project, gets its
        // label centred on the point in the regular face.
        if (!circle) {
            auto t = utf8_own(seen(U(lab.c_str()), ov.regular));
            ImVec2 ts = text_size(ov.regular, lp, t.get());
            dl->AddText(ov.regular, lp, ImVec2(px - ts.x / 2, py - ts.y / 2), c, t.get());
        }
    }
}

void ov_marks(StudioFrame *frame, view3d *view, float W, float H)
{
    // Without a top bar nothing is drawn. The turn shows only in workspace 1, and the touches and
    // inspection marks only in workspace 0.
    int ws = ov_workspace(frame);
    if (ws < 0) return;
    if (overlay_turn.shown && ws == 1) draw_turn(view, W, H);
    if (overlay_touch.shown && ws == 0) touches(view, W, H);
    if (overlay_marks.shown && ws == 0) draw_marks(view, W, H);
}
