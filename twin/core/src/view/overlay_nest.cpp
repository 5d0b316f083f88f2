// The nest of the CAM job drawn flat on the plate's top face: plate, margin, placed copies with
// holes and tabs, drill and bore marks, copy labels, the copies that did not fit beside the plate with a note,
// and the origin; a legend in the top-right corner names the colours. The CAM page fills
// `overlay_nest` between frames; the layout's ranges are checked before they are read.
#include "view/overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "imgui.h"
#include "view/view3d.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"

ov_nest_t overlay_nest;

// All three must hold: the shown flag, a layout pointer, and workspace 1. ov_nest_picture itself
// checks only the pointer.
bool ov_nest_shown(StudioFrame *frame)
{
    return overlay_nest.shown && overlay_nest.nest && ov_workspace(frame) == 1;
}

// Row 0 is a bold heading. Each further row has a key glyph chosen by its kind, its label at 22·s,
// and optional right text ending at the column width cw. gap_text, when present, becomes a foot
// below a rule.
void ov_nest_legend(float W)
{
    const ov_nest_t &N = overlay_nest;
    // line_count is clamped to the ten rows the record holds; a count of zero or less shows no
    // legend.
    int count = std::min(N.line_count, 10);
    if (count <= 0) return;
    float s = ov.s, rh = 22 * s, cw = 180 * s;
    std::string foot = ov_fitted(N.gap_text, sizeof N.gap_text);
    // Pivot (1, 0) pins the window's top-right corner 12·s in from the view's top-right corner.
    ImGui::SetNextWindowPos(ImVec2(W - 12 * s, 12 * s), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * s, 8 * s));
    ImGui::Begin("##nestlegend", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 o = ImGui::GetCursorScreenPos();
    float x = o.x, y = o.y, f = ImGui::GetFontSize();
    // The drawing does not size the auto-resizing window, so this reserves all rows plus, when
    // there is a foot, 5·s for the rule and one more row.
    ImGui::Dummy(ImVec2(cw, count * rh + (foot.empty() ? 0 : 5 * s + rh)));
    for (int k = 0; k < count; k++) {
        float t = y + k * rh, c = t + rh / 2;
        std::string lab = ov_fitted(N.lines[k], sizeof N.lines[k]);
        if (k == 0) {
            auto tt = utf8_own(seen(U(lab.c_str()), ov.bold));
            ImVec2 ts = ov.bold->CalcTextSizeA(f, FLT_MAX, 0, tt.get());
            dl->AddText(ov.bold, f, ImVec2(x, t + (rh - ts.y) / 2), ov_u32(col(tok.ink, 1)), tt.get());
            continue;
        }
        int kind = N.line_kinds[k];
        // Kind −4 also colours the label and right text in the bad colour.
        ImU32 lc = ov_u32(col(kind == -4 ? tok.bad : tok.ink, 1)), soft = ov_u32(col(tok.ink_soft, 1));
        // Kinds 0 and above take the part fill of nest_fill. Odd kinds draw a circle, and even
        // kinds a bar 14·s by 10·s.
        if (kind >= 0) {
            ImU32 fill = ov_u32(col(nest_fill(kind), 1));
            if (kind & 1) {
                dl->AddCircleFilled(ImVec2(x + 7 * s, c), 6 * s, fill);
                dl->AddCircle(ImVec2(x + 7 * s, c), 6 * s, soft, 0, 1);
            } else {
                dl->AddRectFilled(ImVec2(x, c - 5 * s), ImVec2(x + 14 * s, c + 5 * s), fill);
                dl->AddRect(ImVec2(x, c - 5 * s), ImVec2(x + 14 * s, c + 5 * s), soft, 0, 0, 1);
            }
        } else if (kind == -2) {
            // Kind −2 is a thin bar in the accent colour, the colour the picture uses for tabs.
            dl->AddRectFilled(ImVec2(x, c - 2 * s), ImVec2(x + 14 * s, c + 2 * s), ov_u32(col(tok.accent, 1)));
        } else if (kind == -3) {
            // Dashes start at 0, 5·s and 10·s, each 3·s long and clipped at 14·s; at s = 1 they
            // cover 0–3, 5–8 and 10–13.
            for (float d = 0; d < 11 * s; d += 5 * s)
                dl->AddLine(ImVec2(x + d, c), ImVec2(x + std::min(d + 3 * s, 14 * s), c),
                            ov_u32(col(tok.ink_faint, 1)), 1);
        } else if (kind == -4) {
            // Six 30° arcs starting at 0°, 60°, … 300° draw a dashed ring. Any other negative kind
            // draws no glyph.
            for (int a = 0; a <= 10; a += 2) {
                float a0 = (float)(a * 30 * M_PI / 180), a1 = (float)((a * 30 + 30) * M_PI / 180);
                dl->PathArcTo(ImVec2(x + 7 * s, c), 6 * s, a0, a1, 6);
                dl->PathStroke(lc, 0, 1.4f * s);
            }
        }
        auto lt = ov_txt(U(lab.c_str()));
        dl->AddText(ImVec2(x + 22 * s, t + (rh - f) / 2), lc, lt.get());
        std::string right = ov_fitted(N.line_right[k], sizeof N.line_right[k]);
        if (!right.empty()) {
            auto rt = ov_txt(U(right.c_str()));
            dl->AddText(ImVec2(x + cw - ImGui::CalcTextSize(rt.get()).x, t + (rh - f) / 2), lc, rt.get());
        }
    }
    if (!foot.empty()) {
        // The rule sits 4·s below the last row, and the foot text is centred in one more row under
        // it.
        float yf = y + count * rh + 4 * s;
        dl->AddLine(ImVec2(x, yf), ImVec2(x + cw, yf), ov_u32(col(tok.line, 1)), 1);
        dl->AddText(ImVec2(x, yf + s + (rh - f) / 2), ov_u32(col(tok.ink_soft, 1)), ov_txt(U(foot.c_str())).get());
    }
    ImGui::End();
    ImGui::PopStyleVar();
}

struct nest_ctx {
    view3d *view;
    float W, H;
};

// Layout coordinates are millimetres from the nest's zero; each point is lifted to the plane
// zero[2] + z before it is projected.
static bool nest_pt(const nest_ctx &c, double x, double y, float *sx, float *sy)
{
    const ov_nest_t &N = overlay_nest;
    double p[3] = {x + N.zero[0], y + N.zero[1], N.zero[2] + N.z};
    return v3d_project_mm(c.view, p, sx, sy, c.W, c.H);
}

// A ring's screen points, all of them or none; false also for a range outside the layout.
static bool ring_pts(const nest_ctx &c, const scm_nest3d_t *L, int ring, double dx, double dy,
                     std::vector<float> &out)
{
    // out holds x, y float pairs, so poly can pass it on as an ImVec2 array.
    out.clear();
    if (ring < 0 || ring >= L->n_loops || !L->loop_start || !L->loop_len || !L->points) return false;
    int first = L->loop_start[ring], n = L->loop_len[ring];
    if (first < 0 || n < 0 || first > L->n_points || n > L->n_points - first) return false;
    for (int i = 0; i < n; i++) {
        float sx, sy;
        if (!nest_pt(c, L->points[first + i][0] + dx, L->points[first + i][1] + dy, &sx, &sy)) return false;
        out.push_back(sx);
        out.push_back(sy);
    }
    return true;
}

// Uses the subtraction form so no sum can overflow: first 3, n 2 and total 5 pass, while n 3
// fails. An empty range at the very end passes.
static bool range_ok(int first, int n, int total)
{
    return first >= 0 && n >= 0 && first <= total && n <= total - first;
}

static void poly(ImDrawList *dl, const std::vector<float> &p, ImU32 fill, ImU32 edge, float thick)
{
    int n = (int)p.size() / 2;
    // Fills with the concave filler, since part outlines can be concave, then outlines the closed
    // ring.
    dl->AddConcavePolyFilled((const ImVec2 *)p.data(), n, fill);
    dl->AddPolyline((const ImVec2 *)p.data(), n, edge, ImDrawFlags_Closed, thick);
}

static void box_text(ImDrawList *dl, float bx, float by, const char *t, ImVec2 ts, const wxColour &ink, float px)
{
    float s = ov.s;
    // The box pads the text by 8·s at the sides and 3·s above and below.
    dl->AddRectFilled(ImVec2(bx, by), ImVec2(bx + ts.x + 16 * s, by + ts.y + 6 * s), ov_u32(col(tok.panel, 1)), 4 * s);
    dl->AddRect(ImVec2(bx, by), ImVec2(bx + ts.x + 16 * s, by + ts.y + 6 * s), ov_u32(col(tok.line, 1)), 4 * s, 0, 1);
    dl->AddText(ov.regular, px, ImVec2(bx + 8 * s, by + 3 * s), ov_u32(col(ink, 1)), t);
}

void ov_nest_picture(view3d *view, float W, float H)
{
    const ov_nest_t &N = overlay_nest;
    const scm_nest3d_t *L = N.nest;
    if (!L) return;
    nest_ctx c = {view, W, H};
    float s = ov.s;
    ImDrawList *dl = ImGui::GetBackgroundDrawList();
    std::vector<float> p;
    // Fills p with the four corners of a layout rectangle, returning false as soon as one corner
    // does not project.
    auto rect = [&](double x0, double y0, double x1, double y1) {
        double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
        p.clear();
        for (int i = 0; i < 4; i++) {
            float sx, sy;
            if (!nest_pt(c, xs[i], ys[i], &sx, &sy)) return false;
            p.push_back(sx);
            p.push_back(sy);
        }
        return true;
    };
    if (rect(L->plate[0], L->plate[1], L->plate[2], L->plate[3]))
        dl->AddPolyline((const ImVec2 *)p.data(), 4, ov_u32(col(tok.ink_faint, 1)), ImDrawFlags_Closed, 1.4f * s);
    // The inset is drawn only when the margin is positive and all four inset corners project; it
    // overwrites p from the plate call.
    if (L->margin > 0 && rect(L->plate[0] + L->margin, L->plate[1] + L->margin, L->plate[2] - L->margin, L->plate[3] - L->margin))
        ov_dashed_loop(dl, p.data(), 4, col(tok.edge, 1), 6, 1);
    ImU32 soft = ov_u32(col(tok.ink_soft, 1));
    int copies = L->n_copies > 0 && L->copies ? L->n_copies : 0;
    for (int i = 0; i < copies; i++) {
        const scm_nest3d_copy_t &cp = L->copies[i];
        // A copy whose loop or tab range leaves the layout is skipped whole. Without tab_boxes the
        // tab total counts as zero, so only copies with no tabs pass.
        if (!range_ok(cp.first_loop, cp.loops, L->n_loops) ||
            !range_ok(cp.first_tab, cp.tabs, L->tab_boxes ? L->n_tabs : 0))
            continue;
        // With a chosen part, its copies are opaque with a 2·s outline and the others fade to
        // alpha 0.55. With part < 0, all copies are opaque.
        bool hi = L->part >= 0 && cp.part == L->part;
        float a = L->part < 0 || hi ? 1.0f : 0.55f;
        for (int r = 0; r < cp.loops; r++) {
            // Rings with fewer than three points are skipped. Ring 0 is the outline in the part
            // colour, and later rings are holes painted over it in the panel colour.
            if (!ring_pts(c, L, cp.first_loop + r, 0, 0, p) || p.size() < 6) continue;
            if (r == 0) poly(dl, p, ov_u32(col(nest_fill(cp.part), a)), soft, hi ? 2 * s : 1.3f * s);
            else poly(dl, p, ov_u32(col(tok.panel, 1)), soft, s);
        }
        for (int t = 0; t < cp.tabs; t++) {
            const double *tb = L->tab_boxes[cp.first_tab + t];
            // A tab box holds a centre and a vector (tb[2], tb[3]). The quad reaches 0.9 of the
            // vector each way along it and 1.5 of its length each way across, so vector (2, 0)
            // gives a quad 3.6 by 6 mm.
            double sx = -tb[3] * 1.5, sy = tb[2] * 1.5;
            double cx[4] = {-sx - 0.9 * tb[2], sx - 0.9 * tb[2], sx + 0.9 * tb[2], -sx + 0.9 * tb[2]};
            double cy[4] = {-sy - 0.9 * tb[3], sy - 0.9 * tb[3], sy + 0.9 * tb[3], -sy + 0.9 * tb[3]};
            ImVec2 q[4];
            bool ok = true;
            for (int k = 0; k < 4 && ok; k++) ok = nest_pt(c, tb[0] + cx[k], tb[1] + cy[k], &q[k].x, &q[k].y);
            if (ok) dl->AddQuadFilled(q[0], q[1], q[2], q[3], ov_u32(col(tok.accent, 1)));
        }
    }
    int clamps = L->n_holes > 0 && L->holes ? L->n_holes : 0;
    for (int i = 0; i < clamps; i++) {
        const double *k = L->holes[i];
        float ax, ay, bx, by;
        // Each hole is a centre x, y and a radius in millimetres; the screen radius comes from
        // projecting a point one radius away along X.
        if (!nest_pt(c, k[0], k[1], &ax, &ay) || !nest_pt(c, k[0] + k[2], k[1], &bx, &by)) continue;
        float r = std::hypot(bx - ax, by - ay);
        dl->AddCircleFilled(ImVec2(ax, ay), r, ov_u32(col(tok.edge, 1)), 24);
        dl->AddCircle(ImVec2(ax, ay), r, soft, 0, s);
    }
    float lp = css_px(11);
    for (int i = 0; i < copies; i++) {
        const scm_nest3d_copy_t &cp = L->copies[i];
        double lx = cp.x, ly = cp.y;
        // A label whose point lies within a hole's radius plus 2 mm moves to 3 mm below that
        // hole's lower edge; later holes test the moved point.
        for (int j = 0; j < clamps; j++)
            if (std::hypot(L->holes[j][0] - lx, L->holes[j][1] - ly) < 2 + L->holes[j][2])
                ly = L->holes[j][1] - L->holes[j][2] - 3;
        float sx, sy;
        if (!nest_pt(c, lx, ly, &sx, &sy)) continue;
        char buf[96];
        std::string name =
            cp.part >= 0 && cp.part <= 15 ? ov_fitted(N.names[cp.part], sizeof N.names[0]) : "";
        snprintf(buf, sizeof buf, "%s %d", name.c_str(), cp.copy);
        auto t = utf8_own(seen(U(buf), ov.bold));
        ImVec2 ts = ov.bold->CalcTextSizeA(lp, FLT_MAX, 0, t.get());
        dl->AddText(ov.bold, lp, ImVec2(sx - ts.x / 2, sy - ts.y / 2), ov_u32(col(tok.ink_faint, 1)), t.get());
    }
    float least_x = FLT_MAX, least_y = FLT_MAX;
    bool drew = false;
    // At most 16 groups of copies that did not fit are drawn. Their outlines are laid in a row
    // starting 8 mm right of the plate, shifted so each outline's least y sits at plate[1] + 2.
    int groups = std::min(L->n_missing > 0 ? L->n_missing : 0, 16);
    double ux = L->plate[2] + 8;
    for (int g = 0; g < groups; g++) {
        const scm_nest3d_missing_t &u = L->missing[g];
        if (!range_ok(u.first_loop, u.loops, L->n_loops) || u.loops < 1 || !L->loop_start ||
            !L->loop_len || !L->points)
            continue;
        int r0 = u.first_loop, first = L->loop_start[r0], n = L->loop_len[r0];
        if (!range_ok(first, n, L->n_points) || n < 1) continue;
        // The bounding box comes from the group's first ring only; it sets both the shift and the
        // spacing.
        double bx0 = DBL_MAX, bx1 = -DBL_MAX, by0 = DBL_MAX;
        for (int i = 0; i < n; i++) {
            bx0 = std::min(bx0, L->points[first + i][0]);
            bx1 = std::max(bx1, L->points[first + i][0]);
            by0 = std::min(by0, L->points[first + i][1]);
        }
        // At most four copies per group are drawn. Each shifts the next by its width plus 5 mm,
        // and ux carries on into the next group.
        for (int k = 0; k < u.missing && k <= 3; k++) {
            double dx = ux - bx0, dy = L->plate[1] + 2 - by0;
            for (int r = 0; r < u.loops; r++) {
                if (!ring_pts(c, L, r0 + r, dx, dy, p) || p.size() < 6) continue;
                ov_dashed_loop(dl, p.data(), (int)p.size() / 2, col(tok.bad, 1), 5, 1.4f);
                drew = true;
                // least_x and least_y track the top-left corner, on screen, of all drawn outlines;
                // the note box goes there.
                for (size_t q = 0; q < p.size(); q += 2) {
                    least_x = std::min(least_x, p[q]);
                    least_y = std::min(least_y, p[q + 1]);
                }
            }
            ux += (bx1 - bx0) + 5;
        }
    }
    float np = css_px(11.5f);
    std::string note = ov_fitted(N.misfit, sizeof N.misfit);
    // The note is boxed above the dashed outlines in the bad colour, and only when at least one
    // outline was drawn.
    if (!note.empty() && drew) {
        auto t = utf8_own(seen(U(note.c_str()), ov.regular));
        ImVec2 ts = ov.regular->CalcTextSizeA(np, FLT_MAX, 0, t.get());
        box_text(dl, least_x, least_y - ts.y - 14 * s, t.get(), ts, tok.bad, np);
    }
    float ox, oy;
    // The origin dot has a white ring. Its label is boxed to its left, only when there are no
    // misfit groups and the box would start right of the view's left edge.
    if (nest_pt(c, 0, 0, &ox, &oy)) {
        dl->AddCircleFilled(ImVec2(ox, oy), 4 * s, ov_u32(col(tok.accent_text, 1)));
        dl->AddCircle(ImVec2(ox, oy), 4 * s, IM_COL32_WHITE, 0, 1.2f * s);
        std::string lab = ov_fitted(N.zero_text, sizeof N.zero_text);
        if (!lab.empty() && groups == 0) {
            auto t = utf8_own(seen(U(lab.c_str()), ov.regular));
            ImVec2 ts = ov.regular->CalcTextSizeA(np, FLT_MAX, 0, t.get());
            float bx = ox - 14 * s - (ts.x + 16 * s), by = oy - (ts.y + 6 * s) / 2;
            if (bx > 0) box_text(dl, bx, by, t.get(), ts, tok.ink, np);
        }
    }
}
