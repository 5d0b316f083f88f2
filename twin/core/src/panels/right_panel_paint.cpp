// The right panel's painting, plain so far: the eight sections stacked, each a header and its
// contents in plain rows (gauges, knobs, bars, command keys, the dial and the speed field), with
// the band bookkeeping and the saved copies the refresh rule compares against. A damaged region
// repaints only the sections it touches, or only the position rows.
#include "panels/panels.h"

#include <algorithm>
#include <cmath>

#include <wx/brush.h>
#include <wx/graphics.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "panels/painters.h"
#include "panels/panel_port.h"
#include "studio/sm_private.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

void RightPanel::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    uint32_t key = LayoutKey(size);
    bool region = !paint_box.IsEmpty() && !paint_box.Contains(wxRect(size));
    partial = false;
    if (!studio_legacy && !right_old_rule() && layout_valid && region) {
        if (key == layout_key) {
            bool rows_only = !pos_rect.IsEmpty() && pos_rect.Contains(paint_box) && pos_rect.x <= 0 &&
                             pos_rect.GetRight() >= size.x - 1;
            if (rows_only) {
                fill_rect(gc, pos_rect.x, pos_rect.y, pos_rect.width, pos_rect.height, tok.panel, 0);
                fill_rect(gc, 0, pos_rect.y, 1, pos_rect.height, tok.line, 0);
                PosRows(gc, size.x, pos_y);
                hits = saved_hits;
                return;
            }
            partial = true;
        } else {
            CallAfter([this] { Refresh(false); });
        }
    }
    DrawAll(gc, size);
    if (!partial) {
        saved_hits = hits;
        layout_key = key;
        layout_valid = true;
    }
    partial = false;
}

static const char *const rpp_titles[8] = {
    i18n_mark("panel", "Position"), i18n_mark("panel", "Spindle and feed"), i18n_mark("panel", "Overrides"),
    i18n_mark("panel", "Cut"),      i18n_mark("panel", "Panel"),            i18n_mark("panel", "Manual"),
    i18n_mark("panel", "Tools and zero"), i18n_mark("card", "Example parts")};

void RightPanel::DrawAll(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, y = -scroll;
    pad_left = 16, pad_right = W - 16;
    fill_rect(gc, 0, 0, W, size.y, tok.panel, 0);
    fill_rect(gc, 0, 0, 1, size.y, tok.line, 0);
    for (int i = 0; i < 8; i++) {
        if (!shows(i)) continue;
        if (SkipBand(i, y, 0, size)) continue;
        y = BandBegin(i, y);
        const sm_readouts_t *r = sm_readouts();
        bool cut = i == 3 && r->last_cut[0];
        wxString sub = i == 3 ? (cut ? U(r->last_cut) : T("panel", "nominal model, not calibrated")) : wxString();
        y = Section(gc, y, W, i, T(i == 7 ? "card" : "panel", rpp_titles[i]), sub, cut);
        if (section_open[i] || i == 0) DrawSection(gc, i, y, W);
        y = BandEnd(i, y);
    }
    if (!partial) content_height = (int)ceil(y) + scroll;
}

// Keys of a row of commands across the width; returns the y below the row.
double RightPanel::KeyRow(wxGraphicsContext *gc, double y, double W, const int *cmds, int n)
{
    double gap = 6, kw = (W - 32 - gap * (n - 1)) / n, kh = sz.button;
    for (int k = 0; k < n; k++) {
        double x = 16 + k * (kw + gap);
        int at = (int)hits.size();
        cmd_key(gc, this, x, y, kw, kh, cmds[k], hovered == at, pressed == at, false);
        AddHit(wxRect((int)x, (int)y, (int)kw, (int)kh), cmds[k], wxString());
    }
    return y + kh + 6;
}

static bool rpp_damaged(const wxRect &box, const wxRect &r, bool partial)
{
    return !partial || box.Intersects(r);
}

void RightPanel::DrawSection(wxGraphicsContext *gc, int i, double &y, double W)
{
    const sm_readouts_t *r = sm_readouts();
    const sm_manual_t *m = sm_manual();
    double now = panel_now();
    bool shop = sm_shop();
    if (i == 0) {
        double h = shop ? 52 : 40;
        pos_font_px = 27;
        for (; pos_font_px > 14; pos_font_px -= 1) {
            set_font(gc, mono_font(this, 0.75 * pos_font_px, true), tok.ink);
            double widest = 0;
            for (int j = 0; j < 3; j++) widest = std::max(widest, text_w(gc, U(r->pos[j][0])));
            if (widest <= W - 16 - 132 - 56) break;
        }
        pos_rect = wxRect(0, (int)y, (int)W, (int)(3 * h));
        pos_y = y;
        PosRows(gc, W, y);
        y += 3 * h + 8;
    } else if (i == 1) {
        double gap = (W - 32 - 3 * 112) / 2;
        for (int g = 0; g < 3; g++) {
            double x = 16 + g * (112 + gap);
            gauge_rect[g] = wxRect((int)x - 32, (int)y, 176, 130);
            if (rpp_damaged(paint_box, gauge_rect[g], partial)) {
                gauge(gc, this, x, y, r->gauges[g], false, pad_left, pad_right, gauge_line[g]);
                gauge_seen[g] = r->gauges[g];
                gauge_painted_at[g] = now;
            }
            AddHit(wxRect((int)x, (int)y, 112, 112), 1110 + g, wxString());
        }
        y += 132;
        set_font(gc, ui_font(this, 9, false), tok.ink_soft);
        vfd_rect = wxRect(16, (int)y, (int)W - 32, 18);
        text_in(gc, U(r->vfd), 16, y, W - 32, 18, -1);
        vfd_seen = r->vfd, vfd_painted_at = now;
        y += 20;
        modal_rect = wxRect(16, (int)y, (int)W - 32, 18);
        text_in(gc, U(r->modal), 16, y, W - 32, 18, -1);
        modal_seen = r->modal, modal_painted_at = now;
        if (r->program_modal[0]) AddHit(modal_rect, 1130, wxString());
        y += 24;
    } else if (i == 2) {
        wxString caps[2] = {T("panel", "Feed"), T("panel", "Spindle")};
        double xs[2];
        knob_xs(gc, this, caps, false, 16, 120, xs, W - 16);
        for (int k = 0; k < 2; k++) {
            int at = (int)hits.size();
            knob(gc, this, xs[k], y, k == 0 ? m->ov_feed : m->ov_spindle, m->live, hovered == at || pressed == at,
                 caps[k], false, k == 0 ? feed_caption : spindle_caption);
            AddHit(wxRect((int)xs[k], (int)y, 68, 68), 1100 + k, wxString());
        }
        y += 90;
        static const int rapid[3] = {62, 61, 60};
        y = KeyRow(gc, y, W, rapid, 3);
    } else if (i == 3) {
        for (int b = 0; b < 4; b++) {
            bar_rect[b] = wxRect(16, (int)y, (int)W - 32, 32);
            if (rpp_damaged(paint_box, bar_rect[b], partial)) {
                bar(gc, this, 16, y, W - 32, r->bars[b], false);
                bar_seen[b] = r->bars[b];
                bar_painted_at[b] = now;
            }
            AddHit(bar_rect[b], 1120 + b, wxString());
            y += 36;
        }
    } else if (i == 4) {
        int keys[8] = {1, 3, 4, 5, 10, r->cw ? 13 : 11, 14, 15};
        y = KeyRow(gc, y, W, keys, 4);
        y = KeyRow(gc, y, W, keys + 4, 4);
    } else if (i == 5) {
        static const int jog[7] = {28, 29, 30, 31, 32, 33, 34}, steps[6] = {35, 36, 37, 38, 39, 40};
        static const int feeds[4] = {41, 42, 43, 44}, axes[4] = {45, 46, 47, 48}, factors[3] = {49, 50, 51};
        y = KeyRow(gc, y, W, jog, 7);
        y = KeyRow(gc, y, W, steps, 6);
        y = KeyRow(gc, y, W, feeds, 4);
        y = KeyRow(gc, y, W, axes, 4);
        y = KeyRow(gc, y, W, factors, 3);
        gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(tok.line_strong, 1)));
        gc->SetBrush(wxBrush(tok.raised));
        gc->DrawEllipse(16, y, 96, 96);
        AddHit(wxRect(16, (int)y, 96, 96), 1102, wxString());
        rpm_rect = wxRect(128, (int)y + 36, 96, 24);
        frame_rect(gc, rpm_rect.x, rpm_rect.y, rpm_rect.width, rpm_rect.height, tok.edge, 4, 1);
        set_font(gc, mono_font(this, 9.5, false), tok.ink);
        text_in(gc, wxString::Format("%.0f", m->rpm), rpm_rect.x + 4, rpm_rect.y, rpm_rect.width - 8, 24, 1);
        AddHit(rpm_rect, 1140, wxString());
        if (!rpm_error.empty()) {
            set_font(gc, ui_font(this, 8.25, false), tok.bad);
            text_in(gc, U(rpm_error.c_str()), 232, y + 36, W - 248, 24, -1);
        }
        CallAfter([this] { RpmPlace(); });
        y += 104;
    } else if (i == 6) {
        static const int zero[5] = {16, 17, 18, 19, 20}, tool[2] = {21, 22}, probes[5] = {23, 24, 25, 26, 27};
        y = KeyRow(gc, y, W, zero, 5);
        y = KeyRow(gc, y, W, tool, 2);
        y = KeyRow(gc, y, W, probes, 5);
    } else if (i == 7) {
        static const int examples[2] = {65, 66};
        y = KeyRow(gc, y, W, examples, 2);
    }
}
