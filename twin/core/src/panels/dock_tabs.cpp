// The strip above the dock book: a tab per page the workspace offers, with count badges, the
// "Follow the line" switch on Run's program page and the fold button. Labels give up their icons
// first and then shrink when the strip is narrow.
#include "panels/panels.h"

#include <algorithm>
#include <cmath>

#include "foundation/i18n.h"
#include "panels/panel_port.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Icon name for each dock page number 0–9, indexed by dt_tab::page. Pages 0 and 8 share an icon.
static const char *const dt_icon[10] = {"program", "wave", "console", "msg",     "tool",
                                        "ai",      "check", "version", "program", "probe"};

DockTabs::DockTabs(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(-1, 32))
{
    SetMinSize(wxSize(-1, 32));
}

// These three helpers return 0 when the hook is not set or there is no frame.
static int dt_ai(StudioFrame *frame)
{
    return panel_hook.aicalls_count && frame ? panel_hook.aicalls_count(frame) : 0;
}

static int dt_cam(StudioFrame *frame)
{
    return panel_hook.cam_version && frame ? panel_hook.cam_version(frame) : 0;
}

static int dt_source(StudioFrame *frame)
{
    return panel_hook.listing_bars_source && frame ? panel_hook.listing_bars_source(frame) : 0;
}

void DockTabs::Sync()
{
    // The key covers everything that can change the strip without a click: badge counts, the
    // time-bar source and the follow flag. For example, "2 0 5 1 1". A repaint happens only when
    // the key differs.
    std::string key = std::to_string(warnings) + " " + std::to_string(dt_ai(frame)) + " " +
                      std::to_string(dt_cam(frame)) + " " + std::to_string(dt_source(frame)) + " " +
                      std::to_string(panel_listing_follows(frame) ? 1 : 0);
    if (key == sync_key) return;
    sync_key = key;
    Refresh(false);
}

struct dt_tab {
    int page;
    bool active;
    wxString label, badge;
    double label_w, badge_w;
};

void DockTabs::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double w = size.x, h = size.y;
    fill_rect(gc, 0, 0, w, h, tok.raised, 0);
    fill_rect(gc, 0, 0, w, 1, tok.line, 0);
    fill_rect(gc, 0, h - 1, w, 1, tok.line, 0);

    int ws = panel_workspace(frame);
    // A negative workspace falls back to workspace 3.
    if (ws < 0) ws = 3;
    int pages[5];
    // The page buffer holds five entries. The return value is how many of them are offered.
    int offered = panel_dock_tabs_of(frame, ws, pages);
    std::vector<dt_tab> tabs;
    double L = 0, F = 0;
    for (int k = 0; k < offered; k++) {
        int p = pages[k];
        // Pages outside 0–9, and pages whose command 135+page is hidden, get no tab. The tab's
        // command id is 135+page.
        if (p < 0 || p > 9 || !sm_cmd_shown((sm_cmd_t)(135 + p))) continue;
        dt_tab t = {p, p == page && !folded, U(sm_cmd_label(135 + p)), wxString(), 0, 0};
        set_font(gc, ui_font(this, 9.375, t.active), tok.ink);
        t.label_w = text_w(gc, t.label);
        // Badge counts: page 3 shows warnings, page 5 AI calls and page 7 the CAM version. A badge
        // shows only for 1 or more.
        int n = p == 3 ? warnings : p == 5 ? dt_ai(frame) : p == 7 ? dt_cam(frame) : 0;
        if (n >= 1) {
            t.badge = wxString::Format("%d", n);
            set_font(gc, ui_font(this, 7.875, true), tok.ink);
            // Badge width is the text plus 8, at least 16 so one digit still makes a pill.
            t.badge_w = std::max(8 + text_w(gc, t.badge), 16.0);
        }
        L += t.label_w;
        // L sums the label widths at full size. F sums the fixed parts: 24 px of padding per tab,
        // plus 6 px and the badge when there is one.
        F += t.badge.empty() ? 24 : 24 + 6 + t.badge_w;
        tabs.push_back(t);
    }
    // Reserves 40 px on the right for the fold button and 6 px on the left.
    double n = (double)tabs.size(), avail = w - 40 - 6;
    icons_drawn = avail >= 20 * n + F + L;
    // Icons are drawn only if each tab also fits a 20 px icon at full label width. Otherwise
    // labels shrink by (avail-F)/L, but never below 0.2 and never under 24 px each. For example,
    // avail=400, F=120 and L=400 give a factor of 0.7.
    label_factor = !icons_drawn && avail < F + L && L > 0 ? std::max((avail - F) / L, 0.2) : 1;

    double x = 6;
    for (const dt_tab &t : tabs) {
        double lw = std::max(std::floor(label_factor * t.label_w), 24.0);
        double iw = icons_drawn ? 20 : 0;
        double tw = 12 + iw + lw + (t.badge.empty() ? 0 : t.badge_w + 6) + 12;
        wxColour ink = t.active ? tok.ink : tok.ink_soft;
        // The active tab is filled from below the top line to the bottom edge. A hovered tab gets
        // an inset rounded fill.
        if (t.active) fill_rect(gc, x, 1, tw, h - 1, tok.panel, 0);
        else if (hovered == (int)hits.size()) fill_rect(gc, x, 4, tw, h - 8, tok.panel, 5);
        if (icons_drawn) draw_icon(gc, this, dt_icon[t.page], x + 12, (h - 14) / 2, 14, ink, false);
        set_font(gc, ui_font(this, 9.375, t.active), ink);
        text_in(gc, t.label, x + 12 + iw, 0, lw + 1, h, -1);
        if (!t.badge.empty()) {
            double bx = x + 12 + iw + lw + 1 + 6;
            wxColour fill = t.page == 3 ? tok.bad_fill : t.page == 5 ? tok.violet : tok.well;
            fill_rect(gc, bx, (h - 16) / 2, t.badge_w, 16, fill, 8);
            // The version badge on page 7 uses soft ink on the well fill; the other badges use
            // white.
            set_font(gc, ui_font(this, 7.875, true), t.page == 7 ? tok.ink_soft : *wxWHITE);
            text_in(gc, t.badge, bx, (h - 16) / 2, t.badge_w, 16, 0);
        }
        if (t.active) fill_rect(gc, x + 8, h - 2, tw - 16, 2, tok.accent, 0);
        AddHit(wxRect((int)x, 0, (int)tw, (int)h), 135 + t.page, wxString());
        x += tw;
    }

    // The follow switch appears only on page 0 of workspace 3 while unfolded. It is right-aligned
    // before the fold button and drawn only if it clears the last tab by 12 px.
    if (!folded && page == 0 && ws == 3) {
        bool follows = panel_listing_follows(frame);
        int source = dt_source(frame);
        // Source 1 means bars from the running run, 2 or more the last run, and anything else none
        // yet.
        wxString src = T("dock", source == 1   ? i18n_mark("dock", "Time bars: this run so far")
                                 : source >= 2 ? i18n_mark("dock", "Time bars: the last run")
                                               : i18n_mark("dock", "Time bars: none yet"));
        wxString follow = T("dock", "Follow the line");
        set_font(gc, ui_font(this, 9, false), tok.ink_soft);
        double sw = text_w(gc, src), fw = text_w(gc, follow);
        double sx = w - 34 - 12 - sw;
        double bx = sx - (12 + fw + 6 + 13);
        if (bx > x + 12) {
            text_in(gc, src, sx, 0, sw + 1, h, -1);
            double by = (h - 13) / 2;
            bool hov = hovered == (int)hits.size();
            if (follows) {
                fill_rect(gc, bx, by, 13, 13, tok.accent, 3);
                frame_rect(gc, bx, by, 13, 13, tok.accent, 3, 1);
                draw_icon(gc, this, "check", bx + 1, by + 1, 11, tok.on_accent, false);
            } else {
                fill_rect(gc, bx, by, 13, 13, hov ? tok.panel : tok.raised, 3);
                frame_rect(gc, bx, by, 13, 13, tok.edge, 3, 1);
            }
            set_font(gc, ui_font(this, 9, false), tok.ink_soft);
            text_in(gc, follow, bx + 19, 0, fw + 1, h, -1);
            // One hit covers the check box and its label, with id 1500.
            AddHit(wxRect((int)bx, 0, (int)(13 + 6 + fw), (int)h), 1500, wxString());
        }
    }

    // The fold button sits at the right with command 134. The chevron flips while the dock is
    // folded.
    if (hovered == (int)hits.size()) fill_rect(gc, w - 34, 4, 28, h - 8, tok.panel, 5);
    draw_icon(gc, this, folded ? "chevu" : "chev", w - 27, (h - 14) / 2, 14, tok.ink_soft, false);
    AddHit(wxRect((int)w - 34, 0, 28, (int)h), 134, wxString());
}

void DockTabs::Clicked(int id)
{
    // Id 1500 toggles following. Every other id, tabs 135+ and fold 134, goes to the command
    // handler.
    if (id == 1500) panel_listing_set_follow(frame, !panel_listing_follows(frame));
    else panel_command(frame, id);
    Refresh(false);
}

wxString DockTabs::AccName(int id)
{
    if (id == 1500) return U(sm_text("dock", "Follow the line"));
    return Drawn::AccName(id);
}

int DockTabs::AccState(int id)
{
    // The follow switch reports 2 when on and 0 when off. Ids above 162 report 0. The rest use the
    // base state.
    if (id == 1500) return panel_listing_follows(frame) ? 2 : 0;
    if (id > 162) return 0;
    return Drawn::AccState(id);
}
