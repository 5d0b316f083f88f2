// The right panel's painting: the fixed head (position rows, position-lost note, modal line) and
// the scrolling body of sections by user level. Live values change many times a second, so a
// damaged region inside the position rows repaints only them, and any other partial paint skips
// the bands it does not touch and takes their hits from the last full paint.
#include "panels/panels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/textctrl.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "panels/painters.h"
#include "panels/panel_port.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

void RightPanel::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // If the damaged box lies inside full-width position rows, only those rows are repainted.
    // PosRows adds no hits, so the hit list is restored from the last full paint.
    if (!paint_box.IsEmpty() && !pos_rect.IsEmpty() && pos_rect.Contains(paint_box) && pos_rect.width == size.x) {
        fill_rect(gc, pos_rect.x, pos_rect.y, pos_rect.width, pos_rect.height, tok.panel, 0);
        fill_rect(gc, 0, pos_rect.y, 1, pos_rect.height, tok.line, 0);
        PosRows(gc, size.x, pos_y);
        hits = saved_hits;
        skipped_bands = 0;
        return;
    }
    // The layout key is computed before painting; only a full paint stores it.
    uint32_t key = LayoutKey(size);
    paint_at = panel_now();
    // A full paint is chosen in legacy or old-rule mode, when there is no valid layout yet, when
    // no box is known, or when the box covers the whole window.
    bool full = studio_legacy || right_old_rule() || !layout_valid || paint_box.IsEmpty() ||
                paint_box.Contains(wxRect(size));
    partial = false;
    gc->PushState();
    if (!full) {
        if (key == layout_key) {
            partial = true;
            // With an unchanged layout the paint is clipped to the box, and bands outside it are
            // skipped.
            gc->Clip(paint_box.x, paint_box.y, paint_box.width, paint_box.height);
        } else {
            // The layout moved under a damaged region: paint all now, and all of the window after.
            CallAfter([this] { Refresh(false); });
        }
    }
    // Resets the record of which bands were skipped; SkipBand's callers set a bit per skipped
    // section.
    skipped_bands = 0;
    DrawAll(gc, size);
    gc->PopState();
    if (partial) {
        // A partial paint takes its hits from the last full paint, so hit indices stay stable.
        hits = saved_hits;
    } else {
        // Only a full paint becomes the reference for later partial paints.
        saved_hits = hits;
        layout_key = key;
        layout_valid = true;
    }
    partial = false;
}

// The index is the section number. Section 7's title lives in the "card" context, which matches
// Body's translation call.
static const char *const rpp_titles[8] = {
    i18n_mark("panel", "Position"), i18n_mark("panel", "Spindle and feed"), i18n_mark("panel", "Overrides"),
    i18n_mark("panel", "Cut"),      i18n_mark("panel", "Panel"),            i18n_mark("panel", "Manual"),
    i18n_mark("panel", "Tools and zero"), i18n_mark("card", "Example parts")};

static bool rpp_meets(const wxRect &box, const wxRect &r, bool partial)
{
    // In a full paint everything is drawn; a partial paint draws only what meets the damaged box.
    return !partial || box.Intersects(r);
}

// A recorded rectangle grown by 2 px on each side and kept inside the body.
static wxRect rpp_record(double x, double y, double w, double h, double top, const wxSize &size)
{
    // For x 16, y 100.5, w 176 and h 126 the result is (14, 98, 180, 130) before clipping to the
    // body.
    wxRect r((int)floor(x) - 2, (int)floor(y) - 2, (int)ceil(w) + 4, (int)ceil(h) + 4);
    return r.Intersect(wxRect(0, (int)floor(top), size.x, std::max(0, size.y - (int)floor(top))));
}

void RightPanel::DrawAll(wxGraphicsContext *gc, const wxSize &size)
{
    const sm_readouts_t *r = sm_readouts();
    bool shop = sm_shop();
    double W = size.x, H = size.y;
    // All recorded rectangles are cleared first, so anything not laid out in this paint stays
    // empty and RegionRefresh ignores it.
    pos_rect = modal_rect = vfd_rect = wxRect();
    for (wxRect &g : gauge_rect) g = wxRect();
    for (wxRect &b : bar_rect) b = wxRect();
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, 1, H, tok.line, 0);
    pad_left = 16, pad_right = W - 16;

    // The head stays put while the body scrolls.
    wxString sub = wxString::Format(U(sm_text("panel", "%s · work %s")), U(r->unit), U(r->wcs));
    double y = Section(gc, 0, W, 0, T("panel", rpp_titles[0]), sub, false);
    // Column captions sit above the two position columns: work positions end 148 px from the
    // right, and machine positions fill the last 132 px before the 16-px padding.
    if (rpp_meets(paint_box, wxRect(0, (int)y, (int)W, 18), partial)) {
        set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
        text_in(gc, T("panel", "Work"), 56, y, W - 148 - 56, 18, 1);
        text_in(gc, T("panel", "Machine"), W - 148, y, 132, 18, 1);
    }
    y += 18;

    double row = shop ? 52 : 40;
    pos_font_px = shop ? 40 : 27;
    set_font(gc, mono_font(this, 0.75 * pos_font_px, true), tok.ink);
    // The position font shrinks 1 px at a time until "-888.888" fits within W − 204 px, but never
    // below 14 px. At W 400 that leaves 196 px.
    while (pos_font_px > 14 && text_w(gc, "-888.888") > W - 204) {
        pos_font_px -= 1;
        set_font(gc, mono_font(this, 0.75 * pos_font_px, true), tok.ink);
    }
    pos_y = y;
    // pos_rect is the smallest whole-pixel box covering the three rows; Draw's fast path and
    // RegionRefresh rely on it.
    pos_rect = wxRect(0, (int)floor(y), (int)W, (int)ceil(y + 3 * row) - (int)floor(y));
    if (rpp_meets(paint_box, pos_rect, partial)) PosRows(gc, W, y);
    y += 3 * row;

    const sm_info_t *inf = sm_info();
    // The position-lost note adds a 20-px line only while its text is non-empty, which LayoutKey
    // tracks.
    if (inf->position[0]) {
        if (rpp_meets(paint_box, wxRect(0, (int)y, (int)W, 22), partial)) {
            set_font(gc, ui_font(this, 9, false), tok.warn);
            text_in(gc, U(inf->position), 16, y + 2, W - 32, 18, -1);
        }
        y += 20;
    }
    // The modal rect sits 2 px above the text line and 2 px wider than it on each side.
    modal_rect = wxRect(14, (int)(y + 4 - 2), (int)W - 28, 22);
    if (rpp_meets(paint_box, modal_rect, partial)) {
        set_font(gc, mono_font(this, 9, false), tok.ink_soft);
        text_in(gc, U(r->modal), 16, y + 4, W - 32, 18, -1);
        // Only a drawn text counts as seen, or a change under an unpainted line would never show.
        modal_seen = r->modal;
        modal_painted_at = paint_at;
    }
    // The modal line gets a hit, for its tip, only when a program modal text exists.
    if (r->program_modal[0]) AddHit(wxRect(16, (int)(y + 4), (int)W - 32, 18), 1130, wxString());
    // The scrolling body starts 34 px below the modal line's top.
    body_top = y + 34;

    gc->PushState();
    // The body is clipped below the fixed head, so scrolled content never paints over it.
    gc->Clip(0, body_top, W, std::max(0.0, H - body_top));
    y = body_top - scroll;
    for (int k = 1; k < 8; k++) {
        if (!shows(k)) continue;
        // Sections 1 and 3 are never skipped as bands: their painting records the gauge, bar and
        // converter rectangles, and skipping them would leave those empty after the clear above.
        bool band = k == 2 || k >= 4;
        if (band && partial && SkipBand(k, y, body_top, size)) {
            skipped_bands |= 1 << k;
            continue;
        }
        if (band) y = BandBegin(k, y);
        y = Body(gc, k, y, size);
        if (band) y = BandEnd(k, y);
    }
    gc->PopState();

    // content_height is the body's full height regardless of scroll. With body_top 260, scroll 100
    // and a final y of 900, it is 740.
    content_height = (int)ceil(scroll + y - body_top);
    fill_rect(gc, 0, y, W, 1, tok.line, 0);
    double visible = H - body_top;
    // The thumb's top is proportional to scroll and its length is visible²/content, at least 20
    // px. With visible 500, content 1000 and scroll 250, it starts 125 px into the body and is 250
    // px long.
    if (content_height > visible && content_height > 0) {
        double top = body_top + visible * scroll / content_height;
        fill_rect(gc, W - 5, top, 3, std::max(20.0, visible * visible / content_height), tok.line_strong, 1.5);
    }
}

// Section k's head and, while it is open, its contents from y; the y below it.
double RightPanel::Body(wxGraphicsContext *gc, int k, double y, const wxSize &size)
{
    const sm_readouts_t *r = sm_readouts();
    const sm_manual_t *m = sm_manual();
    double W = size.x;
    bool open = section_open[k];
    wxString sub;
    bool highlight = false;
    if (k == 1) {
        sub = U(r->vfd);
        // The converter text is shown in section 1's header. Its rect and seen copy update only
        // when the header is actually painted.
        vfd_rect = rpp_record(0, y, W, 36, body_top, size);
        if (rpp_meets(paint_box, vfd_rect, partial)) {
            vfd_seen = r->vfd;
            vfd_painted_at = paint_at;
        }
    } else if (k == 2) {
        sub = T("panel", "Double-click: back to 100 %");
    } else if (k == 3) {
        // A last-cut text puts the header in highlighted summary form and, below, hides the bars
        // even while the section is open.
        highlight = r->last_cut[0] != 0;
        sub = highlight ? U(r->last_cut) : T("panel", "nominal model, not calibrated");
    } else if (k == 4) {
        for (int c : {1, 3, 4}) {
            const sm_cmd_info_t *info = sm_cmd_info(c);
            if (!sub.empty()) sub += wxString::FromUTF8(" · ");
            sub += U(info ? info->key : "") + " " + U(sm_cmd_label(c));
        }
    } else if (k == 5) {
        // An open Manual section names the held jog axis, if any; a closed one shows the jog note.
        sub = open ? (m->held_axis >= 0 && m->held_axis < 6 ? U(sm_cmd_label(28 + m->held_axis)) : wxString())
                   : U(r->jog_note);
    } else if (k == 6) {
        if (!open) sub = U(r->offset);
    }
    y = Section(gc, y, W, k, T(k == 7 ? "card" : "panel", rpp_titles[k]), sub, highlight);
    if (!open) return y;
    switch (k) {
    case 1: return Gauges(gc, y, size);
    case 2: return Overrides(gc, y, W);
    case 3: return r->last_cut[0] ? y : CutBars(gc, y, size);
    case 4: return PanelKeys(gc, y, W);
    case 5: return Manual(gc, y, W);
    case 6: return ToolsRows(gc, y, W);
    default: return ExampleCard(gc, y, W);
    }
}

double RightPanel::Gauges(wxGraphicsContext *gc, double y, const wxSize &size)
{
    const sm_readouts_t *r = sm_readouts();
    double W = size.x, pitch = ((W - 32) - 336) / 2 + 112;
    double gx[3], cw[3], cx[3];
    set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
    for (int i = 0; i < 3; i++) {
        gx[i] = 16 + i * pitch;
        cw[i] = std::min(176.0, text_w(gc, U(r->gauges[i].detail)));
        // Each caption, at most 176 px wide, is centred under its gauge (gx + 56) and clamped into
        // the padding.
        cx[i] = std::clamp(gx[i] + 56 - cw[i] / 2, 16.0, std::max(16.0, W - 16 - cw[i]));
    }
    // Captions are then pushed right to keep 6 px apart, the last is pulled back inside the right
    // padding, and the earlier ones are pulled left to keep the gap.
    for (int i = 1; i < 3; i++) cx[i] = std::max(cx[i], cx[i - 1] + cw[i - 1] + 6);
    cx[2] = std::min(cx[2], W - 16 - cw[2]);
    for (int i = 1; i >= 0; i--) cx[i] = std::min(cx[i], cx[i + 1] - 6 - cw[i]);
    for (int i = 0; i < 3; i++) {
        double left = i == 0 ? 16 : cx[i], right = i == 2 ? W - 16 : std::min(cx[i] + cw[i], W - 16);
        // A span narrower than 20 px is widened; at the left padding, right becomes 16 + max(20,
        // 20) = 36.
        if (right - left < 20) right = left + (left <= 16 ? std::max(20.0, 36 - left) : 20);
        // The repaint rect is 176 px wide, centred on the gauge, so it covers a full-width
        // caption.
        gauge_rect[i] = rpp_record(gx[i] + 56 - 88, y, 176, 126, body_top, size);
        if (rpp_meets(paint_box, gauge_rect[i], partial)) {
            gauge(gc, this, gx[i], y, r->gauges[i], false, left, right, gauge_line[i]);
            gauge_seen[i] = r->gauges[i];
            gauge_painted_at[i] = paint_at;
        }
        AddHit(wxRect((int)gx[i], (int)y, 112, 126), 1110 + i, wxString());
    }
    pad_left = 16, pad_right = W - 16;
    return y + 140;
}

double RightPanel::Overrides(wxGraphicsContext *gc, double y, double W)
{
    const sm_readouts_t *r = sm_readouts();
    const sm_manual_t *m = sm_manual();
    static const int rapid[3] = {62, 61, 60};
    static const char *const names[3] = {"100", "50", "25"};
    double segw[3], selw = 0;
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    // Each rapid segment is its label width plus 20. The selector is right-aligned, and the knobs
    // are fitted into the space to its left, less an 8-px gap.
    for (int i = 0; i < 3; i++) selw += segw[i] = text_w(gc, names[i]) + 20;
    double sx = W - 16 - selw;
    wxString caps[2] = {T("panel", "Feed"), T("panel", "Spindle")};
    double xs[2];
    knob_xs(gc, this, caps, false, 16, 120, xs, sx - 8);
    for (int k = 0; k < 2; k++) {
        int at = (int)hits.size();
        knob(gc, this, xs[k], y, k == 0 ? m->ov_feed : m->ov_spindle, m->live, hovered == at || pressed == at,
             caps[k], false, k == 0 ? feed_caption : spindle_caption);
        AddHit(wxRect((int)xs[k], (int)y, 68, 68), 1100 + k, wxString());
    }
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    text_in(gc, T("panel", "Rapid"), sx, y + 9, selw, 18, -1);
    double by = y + 31;
    // 25 selects segment 2, 50 segment 1, and any other rapid value shows as 100.
    int sel = r->ov_rapid == 25 ? 2 : r->ov_rapid == 50 ? 1 : 0;
    // The enabled state of command 62 governs all three segments.
    bool enabled = sm_cmd_enabled(62);
    fill_rect(gc, sx, by, selw, 28, tok.panel, 6);
    double x = sx;
    for (int i = 0; i < 3; i++) {
        int at = (int)hits.size();
        if (i == sel) {
            fill_rect(gc, x, by, segw[i], 28, tok.accent_ground, 6);
            frame_rect(gc, x, by, segw[i], 28, tok.accent, 6, 1);
        } else if (enabled && hovered == at) {
            fill_rect(gc, x + 1, by + 1, segw[i] - 2, 26, tok.raised, 5);
        }
        // Separators are drawn only between two unselected segments; the selected one has its own
        // frame.
        if (i > 0 && i != sel && i - 1 != sel) fill_rect(gc, x, by + 1, 1, 26, tok.line, 0);
        set_font(gc, ui_font(this, 9, i == sel), i == sel ? tok.accent_text : enabled ? tok.ink_soft : tok.ink_faint);
        text_in(gc, names[i], x, by, segw[i], 28, 0);
        AddHit(wxRect((int)x, (int)by, (int)segw[i], 28), rapid[i], wxString());
        x += segw[i];
    }
    frame_rect(gc, sx, by, selw, 28, tok.edge, 6, 1);
    return y + 98;
}

double RightPanel::CutBars(wxGraphicsContext *gc, double y, const wxSize &size)
{
    const sm_readouts_t *r = sm_readouts();
    // Four bars in a 2 × 2 grid. At W 400 each column is (368 − 20) / 2 = 174 px, and rows are 40
    // px apart.
    double col = ((size.x - 32.0) - 20) / 2;
    for (int i = 0; i < 4; i++) {
        double x = 16 + (i % 2) * (col + 20), by = y + (i / 2) * 40;
        bar_rect[i] = rpp_record(x, by, col, 32, body_top, size);
        if (rpp_meets(paint_box, bar_rect[i], partial)) {
            bar(gc, this, x, by, col, r->bars[i], false);
            bar_seen[i] = r->bars[i];
            bar_painted_at[i] = paint_at;
        }
        AddHit(wxRect((int)x, (int)by, (int)col, 28), 1120 + i, wxString());
    }
    return y + 80;
}

double RightPanel::PanelKeys(wxGraphicsContext *gc, double y, double W)
{
    const sm_readouts_t *r = sm_readouts();
    const bridge_state_t *s = sm_state();
    static const char *const labels[6] = {i18n_mark("pkey", "Power"),  i18n_mark("pkey", "Reset"),
                                          i18n_mark("pkey", "Home"),   i18n_mark("pkey", "Unlock"),
                                          i18n_mark("pkey", "Coolant"), i18n_mark("pkey", "Spindle")};
    static const char *const icons[6] = {"power", "reset", "home", "unlock", "coolant", "spindle"};
    bool shop = sm_shop();
    // The spindle key sends 13 while turning clockwise and 11 otherwise. Power lights with the km1
    // drive, coolant with the pump, and spindle with clockwise rotation.
    int ids[6] = {1, 3, 4, 5, 10, r->cw ? 13 : 11};
    bool lit[6] = {s && s->drives.km1, false, false, false, r->pump, r->cw};
    // Six keys with 6-px gaps fill the padded width: (400 − 62) / 6 ≈ 56.3 px at W 400.
    double kw = ((W - 32) - 30) / 6, kh = shop ? 64 : 52, start = 0.75 * (shop ? 13 : 11.5);
    for (int i = 0; i < 6; i++) {
        double x = 16 + i * (kw + 6);
        int at = (int)hits.size();
        bool on = sm_cmd_enabled(ids[i]);
        wxColour ground = lit[i] ? tok.accent_ground : tok.panel;
        wxColour ink = lit[i] ? tok.accent_text : tok.ink, icon = lit[i] ? tok.accent_text : tok.ink_soft;
        wxColour outline = lit[i] ? tok.accent : tok.edge;
        if (on) {
            if (hovered == at) ground = lit[i] ? tok.accent_ground.ChangeLightness(tok.dark ? 120 : 96) : tok.raised;
            if (pressed == at) ground = ground.ChangeLightness(tok.dark ? 125 : 92);
        } else {
            // Disabled keys are faded toward the panel colour, lit ones less strongly (0.75) than
            // unlit ones (0.4).
            double f = lit[i] ? 0.75 : 0.4;
            ground = Blend(ground, f), ink = Blend(ink, f), icon = Blend(icon, f), outline = Blend(outline, f);
        }
        fill_rect(gc, x, y, kw, kh, ground, 6);
        frame_rect(gc, x, y, kw, kh, outline, 6, lit[i] ? 1.5 : 1);
        if (lit[i]) fill_rect(gc, x + 12, y + 4, kw - 24, 3, on ? tok.accent : Blend(tok.accent, 0.75), 2);
        double mid = y + kh / 2;
        draw_icon(gc, this, icons[i], x + (kw - 20) / 2, mid - 1 - 20, 20, icon, false);
        wxString label = T("pkey", labels[i]);
        double pt = start;
        set_font(gc, ui_font(this, pt, false), ink);
        // The label shrinks in 0.5-pt steps while it is too wide, and stops before falling to 78 %
        // of the starting size.
        while (text_w(gc, label) > kw - 4 && pt - 0.5 > 0.78 * start) {
            pt -= 0.5;
            set_font(gc, ui_font(this, pt, false), ink);
        }
        text_scan.strict = true;
        text_in(gc, label, x + 2, mid + 3, kw - 4, 16, 0);
        text_scan.strict = false;
        AddHit(wxRect((int)x, (int)y, (int)kw, (int)kh), ids[i], wxString());
    }
    return y + kh + 12;
}

double RightPanel::Manual(wxGraphicsContext *gc, double y, double W)
{
    const sm_manual_t *m = sm_manual();
    // Each entry is a command, a column and a row on a 50-px grid; column 3 sits 12 px further
    // right. Command 34 is the stop key, drawn as a square and never marked held.
    static const int pad[7][3] = {{31, 1, 0}, {28, 0, 1}, {34, 1, 1}, {29, 2, 1}, {30, 1, 2}, {33, 3, 0}, {32, 3, 2}};
    double top = y + 4;
    for (const auto &p : pad) {
        double x = 16 + p[1] * 50 + (p[1] == 3 ? 12 : 0), ky = top + p[2] * 50;
        int at = (int)hits.size();
        // A disabled command gets kind 0. A key whose axis (command − 28) is held gets kind 3, and
        // any other key kind 1.
        int kind = !sm_cmd_enabled(p[0]) ? 0 : p[0] != 34 && m->held_axis == p[0] - 28 ? 3 : 1;
        wxString label = p[0] == 34 ? wxString::FromUTF8("■") : U(sm_cmd_label(p[0]));
        draw_key(gc, this, x, ky, 44, 44, label, wxString(), kind, tok.accent, tok.on_accent, hovered == at,
                 pressed == at, 10);
        AddHit(wxRect((int)x, (int)ky, 44, 44), p[0], wxString());
    }

    // The handwheel dial.
    double cx = W - 68, cy = top + 54;
    int at = (int)hits.size();
    bool live = m->mpg_live;
    gc->SetBrush(wxBrush(hovered == at || pressed == at ? tok.raised : tok.panel));
    gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(live ? tok.edge : tok.line, 2)));
    gc->DrawEllipse(W - 120, cy - 52, 104, 104);
    gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(live ? tok.ink_faint : tok.line_strong, 1)));
    // 50 ticks around the dial, every fifth one longer.
    for (int k = 0; k < 50; k++) {
        double a = k * 2 * M_PI / 50, r0 = k % 5 == 0 ? 41 : 45;
        gc->StrokeLine(cx + r0 * cos(a), cy + r0 * sin(a), cx + 49 * cos(a), cy + 49 * sin(a));
    }
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(live ? tok.accent : tok.line_strong));
    gc->DrawEllipse(cx - 9, cy - 32.24 - 9, 18, 18);
    static const char *const axes[4] = {"", "X", "Y", "Z"};
    static const char *const factors[3] = {"×1", "×10", "×100"};
    // The centre shows the axis and factor for axes 1..3 (the factor index clamped to 0..2);
    // otherwise it shows command 45's label.
    wxString mid = m->mpg_axis >= 1 && m->mpg_axis <= 3
                       ? wxString(axes[m->mpg_axis]) + " " + U(factors[std::clamp(m->mpg_factor, 0, 2)])
                       : U(sm_cmd_label(45));
    set_font(gc, ui_font(this, 9, true), live ? tok.ink : tok.ink_faint);
    text_in(gc, mid, W - 120, cy - 8, 104, 18, 0);
    AddHit(wxRect((int)(W - 120), (int)(cy - 52), 104, 104), 1102, wxString());

    // Step, speed and handwheel rows.
    static const struct {
        const char *label;
        int first, count;
    } rows[4] = {{i18n_mark("panel", "Step"), 35, 6},
                 {i18n_mark("panel", "Speed"), 41, 4},
                 {i18n_mark("panel", "Handwheel"), 45, 4},
                 {nullptr, 49, 3}};
    // The selected index of each row (step, speed, handwheel axis, factor) is passed to segments.
    int chosen[4] = {m->step, m->feed, m->mpg_axis, m->mpg_factor};
    y = top + 154;
    for (int j = 0; j < 4; j++, y += 32) {
        if (rows[j].label) {
            set_font(gc, ui_font(this, 8.5, true), tok.ink_soft);
            text_in(gc, T("panel", rows[j].label), 16, y, 58, 26, -1);
        }
        wxString names[6];
        for (int i = 0; i < rows[j].count; i++) {
            int c = rows[j].first + i;
            // Command 40 is shown as an arrow instead of its label.
            names[i] = c == 40 ? wxString::FromUTF8("⇥") : U(sm_cmd_label(c));
        }
        int first = (int)hits.size();
        // hov is the hovered segment's position within this row, or −1.
        int hov = hovered >= first && hovered < first + rows[j].count ? hovered - first : -1;
        segments(gc, this, 80, y, W - 96, 26, rows[j].count, names, chosen[j], hov);
        double sw = (W - 96) / rows[j].count;
        for (int i = 0; i < rows[j].count; i++)
            AddHit(wxRect((int)(80 + i * sw), (int)y, (int)sw, 26), rows[j].first + i, wxString());
    }
    return RpmRow(gc, y, W);
}

double RightPanel::RpmRow(wxGraphicsContext *gc, double y, double W)
{
    const sm_manual_t *m = sm_manual();
    set_font(gc, ui_font(this, 8.5, true), tok.ink_soft);
    text_in(gc, T("panel", "Spindle speed"), 16, y, 104, 26, -1);
    bool editing = rpm_editor != nullptr;
    for (int k = 0; k < 2; k++) {
        double x = k == 0 ? 120 : W - 46;
        int at = (int)hits.size();
        draw_key(gc, this, x, y, 30, 26, wxString::FromUTF8(k == 0 ? "−" : "+"), wxString(),
                 editing || !sm_cmd_enabled(14 + k) ? 0 : 1, tok.accent, tok.on_accent, !editing && hovered == at,
                 !editing && pressed == at, 10);
        if (!editing) AddHit(wxRect((int)x, (int)y, 30, 26), 14 + k, wxString());
    }
    wxString unit = U(q_sym(Q_SPEED));
    if (!editing) {
        wxString value = U(Qn(Q_SPEED, 0, m->rpm)) + " " + unit;
        int at = (int)hits.size();
        set_font(gc, mono_font(this, 10, true), tok.ink);
        text_in(gc, value, 150, y, W - 196, 26, 0);
        // The hover frame around the value appears only when a click can open the editor.
        if (hovered == at && sm_rpm_editable()) {
            double tw = std::min(text_w(gc, value), W - 196), th = text_h(gc);
            frame_rect(gc, 150 + (W - 196 - tw) / 2 - 3, y + (26 - th) / 2 - 2, tw + 6, th + 4, tok.accent, 3, 1);
        }
        AddHit(wxRect(150, (int)y, (int)(W - 196), 26), 1140, wxString());
        return y + 36;
    }
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    // The 96-px editor and the unit are centred in the value area when they fit. Otherwise the
    // editor starts at 150 and the unit at 252 (150 + 96 + 6).
    double uw = text_w(gc, unit), slack = ((W - 196) - 96 - 6 - uw) / 2;
    double fx = slack > 0 ? 150 + slack : 150;
    wxRect place((int)fx, (int)(y + 1), 96, 24);
    text_in(gc, unit, slack > 0 ? fx + 96 + 6 : 252, y, uw + 1, 26, -1);
    // The editor moves only after the paint, and only when the place or its actual rect differs.
    if (place != rpm_rect || rpm_editor->GetRect() != place) {
        rpm_rect = place;
        CallAfter([this] { RpmPlace(); });
    }
    double ty = y + 30, h;
    if (!rpm_error.empty()) {
        set_font(gc, ui_font(this, 8.5, false), tok.bad);
        h = text_wrap(gc, U(rpm_error.c_str()), 120, ty, W - 136, 99, true);
    } else {
        set_font(gc, ui_font(this, 8.5, false), tok.ink_faint);
        h = text_wrap(gc, U(sm_rpm_text(1)), 120, ty, W - 136, 99, true);
        double v = 0;
        std::string text = rpm_editor->GetValue().utf8_string();
        // The extra hint appears when the typed text parses and the spindle is turning.
        if (sm_rpm_read(text.c_str(), &v, nullptr, 0) && sm_rpm_turning())
            h += text_wrap(gc, U(sm_rpm_text(2)), 120, ty + h, W - 136, 99, true);
    }
    return ty + h + 8;
}

double RightPanel::ToolsRows(wxGraphicsContext *gc, double y, double W)
{
    static const struct {
        const char *label;
        int first, count;
    } rows[3] = {{i18n_mark("panel", "Work zero"), 16, 5},
                 {i18n_mark("panel", "Tool setter"), 21, 2},
                 {i18n_mark("panel", "Probe"), 23, 5}};
    for (const auto &row : rows) {
        set_font(gc, ui_font(this, 8.5, true), tok.ink_soft);
        text_in(gc, T("panel", row.label), 16, y, W - 32, 18, -1);
        y += 20;
        double kw = (W - 32 - (row.count - 1) * 6) / row.count;
        for (int i = 0; i < row.count; i++) {
            double x = 16 + i * (kw + 6);
            int at = (int)hits.size();
            cmd_key(gc, this, x, y, kw, 32, row.first + i, hovered == at, pressed == at, false);
            AddHit(wxRect((int)x, (int)y, (int)kw, 32), row.first + i, wxString());
        }
        y += 40;
    }
    const sm_info_t *inf = sm_info();
    // The tool text turns the bad colour after a failed macro.
    set_font(gc, ui_font(this, 8.5, false), inf->macro_failed ? tok.bad : tok.ink_soft);
    // text_wrap's result is added to y, so the section ends below the wrapped tool text.
    return y + text_wrap(gc, U(inf->tool), 16, y, W - 32, 8, true) + 10;
}

double RightPanel::ExampleCard(wxGraphicsContext *gc, double y, double W)
{
    // Two example keys, commands 65 and 66, split the padded width with an 8-px gap.
    double kw = ((W - 32) - 8) / 2, kh = sm_shop() ? 52 : 40;
    for (int i = 0; i < 2; i++) {
        double x = 16 + i * (kw + 8);
        int at = (int)hits.size();
        cmd_key(gc, this, x, y + 4, kw, kh, 65 + i, hovered == at, pressed == at, false);
        AddHit(wxRect((int)x, (int)(y + 4), (int)kw, (int)kh), 65 + i, wxString());
    }
    y += kh + 14;
    const sm_info_t *inf = sm_info();
    // Without an example description, a default prompt is shown.
    wxString about = inf->example[0] ? U(inf->example)
                                     : T("", "Pick an example part: the blank, fixture, tool table, homing, G54 "
                                                  "zero and program are all set up, then press \"Cycle start\".");
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    y += text_wrap(gc, about, 16, y, W - 32, 9, true) + 8;
    set_font(gc, ui_font(this, 8.5, false), tok.ink_faint);
    y += text_wrap(gc, T("panel", "The machine's keys show from the \"Operator\" level on (Tools ▸ UI level)"), 16, y,
                   W - 32, 3, true);
    return y + 8;
}
