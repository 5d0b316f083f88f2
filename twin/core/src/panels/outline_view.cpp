// The program outline beside the listing: the machine time, then one row per section or group of
// layers with how far the run has come, its lines and its time. It draws the studio model's
// outline in place and keeps only its scroll position.
#include "panels/panels.h"

#include <algorithm>

#include "panels/panel_port.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The y of the first row below the header, and the height of every row.
static const double ov_first_y = 29.39, ov_row_h = 22;

Outline::Outline(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxDefaultSize)
{
    SetMinSize(wxSize(328, -1));
}

void Outline::Update(bool force)
{
    const sm_outline_t *o = sm_outline();
    // Skips when nothing changed unless forced. While the panel is hidden it also skips without
    // recording the revision, so the first update after showing repaints.
    if ((!force && seen_rev == o->rev) || !IsShownOnScreen()) return;
    seen_rev = o->rev;
    Refresh(false);
}

void Outline::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const sm_outline_t *o = sm_outline();
    double W = size.x, H = size.y;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, 1, H, tok.line, 0);

    set_font(gc, ui_font(this, 9, false), tok.ink_faint);
    double w = 0;
    if (o->machine_time[0]) {
        wxString mt = U(o->machine_time);
        w = text_w(gc, mt);
        text_in(gc, mt, W - 14 - w, 6, w + 1, 17, -1);
    }
    text_in(gc, T("dock", "Program structure"), 15, 6, W - 36 - w, 17, -1);

    // At least one row is assumed to fit, even in a very short panel.
    int fit = std::max(1, (int)((H - ov_first_y) / ov_row_h));
    // A marked row that is off screen is brought to about a third of the way down.
    if (o->marked >= 0 && (o->marked < top || o->marked >= top + fit)) top = std::max(0, o->marked - fit / 3);
    // Keeps the last page full; the outer max holds top at 0 when fewer rows than fit exist.
    top = std::max(0, std::min(top, o->row_count - fit));

    for (int i = top; i < o->row_count; i++) {
        double y = ov_first_y + ov_row_h * (i - top);
        // A row that would overflow the bottom by more than 1 px ends the list.
        if (y + ov_row_h > H + 1) break;
        const sm_outline_row_t &r = o->rows[i];
        // Row states: 1 is current, with accent band and filled play icon; 2 is done, with a check
        // and soft ink; 3 is stopped, in red; 4 has an unfilled play icon.
        int s = r.state;
        wxColour ink = s == 2 ? tok.ink_soft : tok.ink;
        if (s == 3) ink = tok.bad;
        if (s == 1 || s == 3) {
            fill_rect(gc, 1, y, W - 1, ov_row_h, s == 1 ? tok.accent_ground : tok.bad_ground, 0);
            fill_rect(gc, 1, y, 3, ov_row_h, s == 1 ? tok.accent : tok.bad, 0);
        }
        // Rows of kind 2 are indented 14 px further.
        double ix = r.kind == 2 ? 29 : 15;
        if (s == 2) draw_icon(gc, this, "check", ix, y + 5, 12, tok.good, false);
        else if (s == 1 || s == 4) draw_icon(gc, this, "play", ix, y + 5, 12, tok.accent, s == 1);
        else if (s == 3) draw_icon(gc, this, "alert", ix, y + 5, 12, tok.bad, false);

        wxString lines = U(r.lines), time = U(r.time);
        set_font(gc, mono_font(this, 8.25, false), tok.ink_faint);
        double wl = std::min(80.0, text_w(gc, lines));
        text_in(gc, lines, W - 88 - wl, y, wl + 1, ov_row_h, 1);
        set_font(gc, mono_font(this, 8.25, false), ink);
        double wt = std::min(70.0, text_w(gc, time));
        text_in(gc, time, W - 14 - wt, y, wt + 1, ov_row_h, 1);

        set_font(gc, ui_font(this, 9, s == 1 || s == 3), ink);
        wxString label = U(r.label);
        double lx = ix + 18, lw = std::max(0.0, W - 88 - wl - 10 - lx);
        // A stopped row keeps its whole label: the stop's place matters more than the layout.
        while (s != 3 && text_w(gc, label) > lw) {
            // Trailing " · " parts are dropped until the label fits. It stops when no separator is
            // left or when it sits at the start.
            size_t cut = label.rfind(wxString::FromUTF8(" · "));
            if (cut == wxString::npos || cut == 0) break;
            label.Truncate(cut);
        }
        text_in(gc, label, lx, y, lw, ov_row_h, -1);
        // Row hits are 1700 plus the row index, which Clicked and TipFor subtract back.
        AddHit(wxRect(1, (int)y, (int)W - 1, (int)ov_row_h), 1700 + i, wxString());
    }
}

void Outline::Clicked(int id)
{
    const sm_outline_t *o = sm_outline();
    int i = id - 1700;
    if (i < 0 || i >= o->row_count) return;
    // Listing follow is switched off before the listing is moved to the row.
    panel_listing_set_follow(frame, false);
    wxWindow *listing = panel_hook.dock_listing && frame ? panel_hook.dock_listing(frame) : nullptr;
    // The listing is shown at the row's first line when both the hook and the listing exist.
    if (panel_hook.listing_show && listing) panel_hook.listing_show(listing, o->rows[i].first);
    DockTabs *tabs = panel_hook.dock_tabs && frame ? panel_hook.dock_tabs(frame) : nullptr;
    if (tabs) tabs->Refresh(false);
}

wxString Outline::TipFor(int id)
{
    const sm_outline_t *o = sm_outline();
    int i = id - 1700;
    if (i < 0 || i >= o->row_count) return wxString();
    return wxString::Format(T("dock", "%s · lines %s (a click shows them)"), U(o->rows[i].label),
                            U(o->rows[i].lines));
}
