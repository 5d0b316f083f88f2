// The electrical diagnostics page: fifteen boxes of the power and drive chain joined by wires,
// the input LEDs with the fault injection, and the details card of the selected box. Everything
// shown comes from the electrical diagram model; the page repaints only when it changed.
#include "panels/diag_page.h"

#include <algorithm>
#include <cmath>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/sizer.h>

#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Grid cell of each of the fifteen parts as {column, row} on a five-by-five grid. Box turns a cell
// into a rectangle, and Draw compares two parts' cells to choose how a wire is routed.
static const int diag_at[15][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {3, 2},
                                   {3, 3}, {4, 1}, {4, 2}, {4, 3}, {2, 4}, {3, 4}, {4, 4}};
// Each wire is {from part, to part, kind}. Kind 0 is a solid 2 px wire that can show as live. Kind
// 1 is a dashed 1 px wire that never does. For example, {2, 6, 1} joins cell (2,0) to cell (3,1);
// the rows and columns both differ, so Draw routes it with an elbow.
static const int diag_links[15][3] = {{0, 1, 0}, {1, 2, 0}, {3, 4, 0},  {4, 5, 0},  {5, 6, 0},
                                      {5, 7, 0}, {5, 8, 0}, {6, 9, 0},  {7, 10, 0}, {8, 11, 0},
                                      {4, 12, 0}, {12, 13, 0}, {2, 6, 1}, {2, 12, 1}, {0, 3, 0}};

// Filled shape with no outline. A positive r gives rounded corners; zero or less gives a plain
// rectangle.
static void fill(wxGraphicsContext *gc, double x, double y, double w, double h, const wxColour &c, double r)
{
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(c));
    if (r > 0) gc->DrawRoundedRectangle(x, y, w, h, r);
    else gc->DrawRectangle(x, y, w, h);
}

// Outline only. The rectangle is inset by half a pixel and shrunk by one so the stroke stays
// inside the box. The pen width is rounded and kept at one or more, so 1.5 gives 2 and 2.5 gives
// 3.
static void edge(wxGraphicsContext *gc, double x, double y, double w, double h, const wxColour &c, double r,
                 double width)
{
    gc->SetPen(wxPen(c, std::max(1, (int)std::lround(width))));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    gc->DrawRoundedRectangle(x + 0.5, y + 0.5, w - 1, h - 1, r);
}

// Draws s in the box (x, y, w, h), centred vertically. An align of 0 centres it horizontally; any
// other value sets it flush left. Text that is too wide loses characters from the end until it
// fits with a trailing ellipsis. At most one character is kept even if that still overflows.
static void text(wxGraphicsContext *gc, wxString s, double x, double y, double w, double h, int align)
{
    double tw = 0, th = 0;
    gc->GetTextExtent(s, &tw, &th);
    // A single character is never shortened, even when it is wider than w.
    if (tw > w && s.length() > 1) {
        while (s.length() > 1) {
            s.RemoveLast();
            gc->GetTextExtent(s + wxString::FromUTF8("…"), &tw, &th);
            if (tw <= w) break;
        }
        s += wxString::FromUTF8("…");
        gc->GetTextExtent(s, &tw, &th);
    }
    // Rounds the top to a whole pixel so text lands on pixel rows.
    double top = std::floor((h - th) / 2 + y + 0.5);
    double left = align == 0 ? x + (w - tw) / 2 : x;
    gc->DrawText(s, std::floor(left + 0.5), top);
}

// Colour for a part state: 0 is good, 2 is warn, 3 is bad and 4 is faint. Every other state, 1
// included, is soft ink. In a light theme, state 2 uses a fixed colour in place of tok.warn.
wxColour diag_colour(int state)
{
    switch (state) {
    case 0: return tok.good;
    case 2: return tok.dark ? tok.warn : wxColour(0xB0, 0x74, 0x00);
    case 3: return tok.bad;
    case 4: return tok.ink_faint;
    default: return tok.ink_soft;
    }
}

// ---- diagram ------------------------------------------------------------------------------------

DiagramView::DiagramView(wxWindow *parent, StudioFrame *frame_, int *selected_)
    : Drawn(parent, frame_, wxDefaultSize), selected(selected_)
{
}

// The view, less a 24 px margin on each side, is split into five columns and five rows. A box is
// at most 190×64 and otherwise fills its cell less 20 px across and 18 px down, centred in the
// cell. For example, W=1048 gives cw=200 and bw=180, so column 2 starts at x=434. H=548 gives
// ch=100 and bh=64, so row 1 starts at y=142.
wxRect2DDouble DiagramView::Box(int part, double W, double H)
{
    double cw = (W - 48) / 5, ch = (H - 48) / 5;
    double bw = std::min(190.0, cw - 20), bh = std::min(64.0, ch - 18);
    int c = diag_at[part][0], r = diag_at[part][1];
    return wxRect2DDouble(c * cw + 24 + (cw - bw) / 2, r * ch + 24 + (ch - bh) / 2, bw, bh);
}

void DiagramView::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    fill(gc, 0, 0, W, H, tok.ground, 0);
    // Wires are stroked before the boxes, so each box paints over the wire ends under it.
    for (const int *l : diag_links) {
        const sd_part_t *a = sd_part(l[0]), *b = sd_part(l[1]);
        // A wire is live only if it is solid, both of its parts are present, and the source part's
        // state is 0 or 1.
        bool live = l[2] == 0 && a->present && b->present && (a->state == 0 || a->state == 1);
        wxPen pen(live ? tok.good : tok.line_strong, l[2] == 0 ? 2 : 1, l[2] == 0 ? wxPENSTYLE_SOLID : wxPENSTYLE_SHORT_DASH);
        gc->SetPen(pen);
        wxRect2DDouble A = Box(l[0], W, H), B = Box(l[1], W, H);
        wxGraphicsPath p = gc->CreatePath();
        // Parts in the same row are joined straight across, from the middle of A's right edge to
        // the middle of B's left edge.
        if (diag_at[l[0]][1] == diag_at[l[1]][1]) {
            p.MoveToPoint(A.GetRight(), A.m_y + A.m_height / 2);
            p.AddLineToPoint(B.m_x, B.m_y + B.m_height / 2);
        } else if (diag_at[l[0]][0] == diag_at[l[1]][0]) {
            p.MoveToPoint(A.m_x + A.m_width / 2, A.GetBottom());
            p.AddLineToPoint(B.m_x + B.m_width / 2, B.m_y);
        } else {
            // Any other pair gets an elbow. The wire leaves A's right edge at A's mid height,
            // turns 12 px before B, runs to B's mid height, then enters B's left edge.
            double yb = B.m_y + B.m_height / 2;
            p.MoveToPoint(A.GetRight(), A.m_y + A.m_height / 2);
            p.AddLineToPoint(B.m_x - 12, A.m_y + A.m_height / 2);
            p.AddLineToPoint(B.m_x - 12, yb);
            p.AddLineToPoint(B.m_x, yb);
        }
        gc->StrokePath(p);
    }
    for (int i = 0; i < 15; i++) {
        const sd_part_t *pt = sd_part(i);
        wxRect2DDouble b = Box(i, W, H);
        wxColour c = diag_colour(pt->state);
        // over compares hovered with the number of hits added so far. That number is the index
        // this box's AddHit will get.
        bool sel = i == *selected, over = hovered == (int)hits.size();
        fill(gc, b.m_x, b.m_y, b.m_width, b.m_height, sel ? tok.accent_ground : over ? tok.raised : tok.panel, 8);
        // The selected box gets a thicker accent edge. Otherwise the edge takes the state colour.
        // Absent parts use the plain line colour either way.
        if (sel) edge(gc, b.m_x, b.m_y, b.m_width, b.m_height, pt->present ? tok.accent : tok.line, 8, 2.5);
        else edge(gc, b.m_x, b.m_y, b.m_width, b.m_height, pt->present ? c : tok.line, 8, 1.5);
        // State dot: an 8×8 square with radius 4 draws as a circle.
        fill(gc, b.m_x + 10, b.m_y + 12, 8, 8, pt->present ? c : tok.line_strong, 4);
        set_font(gc, ui_font(this, 9.5, true), pt->present ? tok.ink : tok.ink_faint);
        // The label sits in the top 22 px. The value fills the lower half, or a dash is shown when
        // the part is absent.
        text(gc, U(pt->label), b.m_x + 24, b.m_y + 5, b.m_width - 30, 22, -1);
        set_font(gc, mono_font(this, 8.5, false), pt->present ? c : tok.ink_faint);
        text(gc, pt->present ? U(pt->value) : wxString::FromUTF8("—"), b.m_x + 10, b.m_y + b.m_height / 2,
             b.m_width - 16, b.m_height / 2 - 4, -1);
        double x = b.m_x, y = b.m_y, w = b.m_width, h = b.m_height;
        // Snaps the box to pixels before it is truncated to the integer hit rectangle.
        snap(x, y, w, h);
        wxString tip = pt->present ? U(pt->label) + ": " + U(pt->value) : U(pt->label);
        // The hit id is 3000 plus the part index, which Clicked decodes.
        AddHit(wxRect((int)x, (int)y, (int)w, (int)h), 3000 + i, tip);
    }
}

void DiagramView::Clicked(int id)
{
    // Any id outside the fifteen part boxes is ignored.
    if (id < 3000 || id > 3014) return;
    *selected = id - 3000;
    // The selection lives in the page and is shared by pointer. DiagDetails::Update notices that
    // *selected differs from seen_sel and repaints.
    panel_tick(frame);
    GetParent()->Refresh(false);
}

// ---- LEDs and fault injection -------------------------------------------------------------------

DiagBottom::DiagBottom(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(-1, 300))
{
    // Fixed 300 px minimum height, so the sizer gives the diagram the rest of the column.
    SetMinSize(wxSize(-1, 300));
}

void DiagBottom::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x;
    fill(gc, 0, 0, W, size.y, tok.panel, 0);
    fill(gc, 0, 0, W, 1, tok.line, 0);
    set_font(gc, ui_font(this, 10, true), tok.ink);
    text(gc, T("card", "Input signals"), 16, 10, W / 2, 20, -1);
    const sd_led_t *leds = nullptr;
    int n = sd_leds(&leds);
    // LED pitch. A single LED gets the full width; otherwise the width is split into min(n, 9)
    // slots. For example, W=932 with four LEDs gives s=225.
    double s = n <= 1 ? W - 32 : (W - 32) / std::min(n, 9);
    for (int k = 0; k < n; k++) {
        double x = 16 + k * s;
        // An unlit LED is line-coloured. A lit LED of kind 0 or 1 uses the warn fill; any other
        // kind uses the bad fill.
        wxColour dot = !leds[k].lit ? tok.line_strong : leds[k].kind <= 1 ? tok.warn_fill : tok.bad_fill;
        fill(gc, x, 40, 12, 12, dot, 6);
        set_font(gc, ui_font(this, 8.5, false), tok.ink_soft);
        text(gc, U(leds[k].label), x + 16, 36, s - 20, 20, -1);
    }
    set_font(gc, ui_font(this, 10, true), tok.ink);
    text(gc, T("card", "Fault injection"), 16, 68, W / 2, 20, -1);
    int wires = sd_wires();
    // Wires are laid out in two columns of width half. Each label takes min(110, 32% of half), and
    // the rest is split into five mode buttons. For example, W=648 gives half=300, lw=96 and
    // seg=40.8.
    double half = (W - 48) / 2, lw = std::min(110.0, 0.32 * half), seg = (half - lw) / 5;
    for (int w = 0; w < wires; w++) {
        // Even-numbered wires go in the left column and odd ones in the right, one row every 30 px
        // from y=94. For example, wire 3 goes in the right column at y=124.
        double x = 16 + (w % 2) * (half + 16), y = 94 + (w / 2) * 30;
        int mode = sd_wire_mode(w);
        set_font(gc, ui_font(this, 8.5, false), mode ? tok.bad : tok.ink_soft);
        text(gc, U(sd_wire_label(w)), x, y, lw - 4, 24, -1);
        for (int m = 0; m < 5; m++) {
            double sx = x + lw + m * seg;
            bool cur = m == mode;
            // The current mode is filled accent when it is mode 0 and bad fill otherwise. Buttons
            // that are not current show raised only while hovered.
            wxColour ground = cur ? (m == 0 ? tok.accent : tok.bad_fill) : hovered == (int)hits.size() ? tok.raised : tok.ground;
            fill(gc, sx + 1, y, seg - 2, 24, ground, 4);
            set_font(gc, ui_font(this, 7.5, cur), cur ? *wxWHITE : tok.ink_soft);
            text(gc, U(sd_mode_name(m)), sx + 2, y, seg - 4, 24, 0);
            // Hit id is 4000+8*wire+mode. Clicked recovers the wire as (id-4000)/8 and the mode as
            // id%8, which is the same as (id-4000)%8 because 4000 is a multiple of 8. For example,
            // wire 2 mode 3 gives 4019, then 2 and 3. The accepted range 4000–4095 covers twelve
            // wires.
            AddHit(wxRect((int)sx, (int)y, (int)seg, 24), 4000 + 8 * w + m,
                   wxString::Format("%s: %s", U(sd_wire_label(w)), U(sd_mode_name(m))));
        }
    }
    // The alarm row sits under the last wire row, with ceil(wires/2) rows counted. For example,
    // five wires give three rows and alarm_y=190.
    alarm_y = 94 + 30 * ((wires + 1) / 2) + 6;
    set_font(gc, ui_font(this, 8.5, false), tok.ink_soft);
    text(gc, T("led", "Drive alarm"), 16, alarm_y, 110, 24, -1);
    static const char *const letters[3] = {"X", "Y", "Z"};
    for (int a = 0; a < 3; a++) {
        double x = 132 + 64 * a;
        bool ok = sd_drive_alarm_ok(a);
        // Only an axis whose alarm is ok shows hover and the normal edge. The others look disabled
        // but still get a hit.
        fill(gc, x, alarm_y, 56, 24, ok && hovered == (int)hits.size() ? tok.raised : tok.panel, 4);
        edge(gc, x, alarm_y, 56, 24, ok ? tok.edge : tok.line, 4, 1);
        set_font(gc, ui_font(this, 9, true), ok ? tok.ink : tok.ink_faint);
        text(gc, letters[a], x, alarm_y, 56, 24, 0);
        AddHit(wxRect((int)x, (int)alarm_y, 56, 24), 4200 + a, T("led", "Drive alarm") + " " + letters[a]);
    }
}

void DiagBottom::Clicked(int id)
{
    // Dispatches fault-mode ids and drive-alarm ids 4200–4202 (X, Y, Z) to the model. Other ids
    // only reach panel_tick.
    if (id >= 4000 && id <= 4095) sd_fault((id - 4000) / 8, id % 8);
    else if (id >= 4200 && id <= 4202) sd_drive_alarm(id - 4200);
    panel_tick(frame);
}

// ---- details card -------------------------------------------------------------------------------

DiagDetails::DiagDetails(wxWindow *parent, StudioFrame *frame_, int *selected_)
    : Drawn(parent, frame_, wxSize(400, -1)), selected(selected_)
{
    SetMinSize(wxSize(400, -1));
}

// Returns empty when there is no state or shadow mode is off. Otherwise it joins guard.on,
// guard.held and the message, as in "10|text". Update compares this key, so a guard change
// repaints the card even when no revision moved.
static std::string diag_guard_key(void)
{
    const bridge_state_t *s = sm_state();
    if (!s || !s->shadow.on) return std::string();
    return std::to_string((int)s->guard.on) + std::to_string((int)s->guard.held) + "|" + s->guard.msg;
}

void DiagDetails::Update(bool force)
{
    std::string key = diag_guard_key();
    int rev = sd_rev(), info = sm_info()->rev;
    // Repaints only when forced, or when any of these changed: the diagram revision, the info
    // revision, the selection or the guard key. All four are stored before the refresh.
    if (!force && rev == seen_rev && info == seen_info && *selected == seen_sel && key == seen_key) return;
    seen_rev = rev, seen_info = info, seen_sel = *selected, seen_key = key;
    Refresh(false);
}

void DiagDetails::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // y is the running top of the next section.
    double W = size.x, H = size.y, y = 12;
    fill(gc, 0, 0, W, H, tok.panel, 0);
    fill(gc, 0, 0, 1, H, tok.line, 0);
    const bridge_state_t *s = sm_state();
    if (s && s->shadow.on) {
        set_font(gc, ui_font(this, 10, true), tok.ink);
        text(gc, T("diag", "Shadow guard"), 16, 12, W - 32, 20, -1);
        // Three command keys (7, 8, 9) share the width. Three widths plus two 8 px gaps plus 16 px
        // margins equal W, so W=400 gives kw≈117.3.
        double kw = (W - 48) / 3, kh = sz.button;
        static const int keys[3] = {7, 8, 9};
        for (int k = 0; k < 3; k++) {
            double x = 16 + k * (kw + 8);
            bool over = hovered == (int)hits.size(), down = pressed == (int)hits.size();
            cmd_key(gc, this, x, 38, kw, kh, keys[k], over, down, false);
            AddHit(wxRect((int)x, 38, (int)kw, (int)kh), keys[k], wxString());
        }
        y = 38 + kh + 8;
        // The guard message is wrapped under the keys and turns bad-coloured while the guard is
        // held.
        if (s->guard.msg[0]) {
            set_font(gc, ui_font(this, 9, false), s->guard.held ? tok.bad : tok.ink_soft);
            y += text_wrap(gc, U(s->guard.msg), 16, y, W - 32, 6, true);
        }
        y += 14;
    }
    // The selected part's details, one entry per text line. The first line is a title in a larger
    // bold font followed by an extra 8 px. An empty line adds 8 px. Drawing stops within 20 px of
    // the bottom.
    wxString details = U(sd_details(*selected));
    wxArrayString lines = wxSplit(details, '\n', 0);
    for (size_t i = 0; i < lines.size() && y < H - 20; i++) {
        set_font(gc, ui_font(this, i == 0 ? 11 : 9, i == 0), i == 0 ? tok.ink : tok.ink_soft);
        // Row height is 1.3 times the height of "Ag" in the current font.
        double row = 1.3 * [&] { double h = 0; gc->GetTextExtent("Ag", nullptr, &h); return h; }();
        wxString rest = lines[i];
        if (rest.empty()) y += 8;
        while (!rest.empty() && y < H - 20) {
            size_t n = rest.length();
            // Shrinks the prefix by a tenth until it fits W-32. Once n is 2 or less (n*9<=19), it
            // takes one last step and stops without measuring.
            while (n > 0) {
                double w = 0;
                gc->GetTextExtent(rest.Left(n), &w, nullptr);
                if (w <= W - 32) break;
                bool last = n * 9 <= 19;
                n = n * 9 / 10;
                if (last) break;
            }
            // At least one character per row, so the loop always consumes text.
            n = std::max<size_t>(n, 1);
            if (n < rest.length()) {
                // Wraps at the prefix's last space if that space lies past its first third.
                // Otherwise the word is cut. For example, a 60-character prefix with a space at 45
                // takes 46 characters; with the space at 10 it takes all 60.
                size_t blank = rest.Left(n).rfind(' ');
                if (blank != wxString::npos && blank > n / 3) n = blank + 1;
            }
            gc->DrawText(rest.Left(n), 16, std::floor(y + 0.5));
            y += row;
            rest = rest.Mid(n);
        }
        if (i == 0) y += 8;
    }
    // The "Model and data" section appears only above level 3. model_shown records whether this
    // paint had it.
    model_shown = sm_level() > 3;
    if (!model_shown) return;
    set_font(gc, ui_font(this, 10, true), tok.ink);
    text(gc, T("card", "Model and data"), 16, y + 12, W - 32, 20, -1);
    y += 12 + 26;
    set_font(gc, ui_font(this, 8.5, false), tok.ink_soft);
    if (sm_info()->model[0]) y += text_wrap(gc, U(sm_info()->model), 16, y, W - 32, 8, true) + 6;
    // The hook supplies the model text, which stays empty when the hook or the frame is missing.
    wxString model = panel_hook.model_text && frame ? panel_hook.model_text(frame) : wxString();
    y += text_wrap(gc, model, 16, y, W - 32, 12, true) + 10;
    // Command key 116 is at most 220 px wide, or narrower to fit the card.
    double kw = std::min(220.0, W - 32);
    cmd_key(gc, this, 16, y, kw, sz.button, 116, hovered == (int)hits.size(), pressed == (int)hits.size(), false);
    AddHit(wxRect(16, (int)y, (int)kw, sz.button), 116, wxString());
}

// ---- page ---------------------------------------------------------------------------------------

DiagPage::DiagPage(wxWindow *parent, StudioFrame *frame)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel")
{
    // All three children hold a pointer to the page's selected, so a click in the diagram is seen
    // by the details card.
    diagram = new DiagramView(this, frame, &selected);
    bottom = new DiagBottom(this, frame);
    details = new DiagDetails(this, frame, &selected);
    // The diagram stretches above the fixed-height bottom strip in the left column. The details
    // card keeps its 400 px width on the right.
    wxBoxSizer *col = new wxBoxSizer(wxVERTICAL);
    col->Add(diagram, 1, wxEXPAND);
    col->Add(bottom, 0, wxEXPAND);
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(col, 1, wxEXPAND);
    row->Add(details, 0, wxEXPAND);
    SetSizer(row);
}

DiagPage *diag_create(wxWindow *parent, StudioFrame *frame)
{
    return new DiagPage(parent, frame);
}

void diag_update(DiagPage *page, bool force)
{
    // Hidden pages are skipped. The diagram and bottom strip repaint on a new diagram revision;
    // the details card applies its own tests in Update.
    if (!page || !page->IsShownOnScreen()) return;
    int rev = sd_rev();
    if (force || page->diagram->seen_rev != rev) page->diagram->seen_rev = rev, page->diagram->Refresh(false);
    if (force || page->bottom->seen_rev != rev) page->bottom->seen_rev = rev, page->bottom->Refresh(false);
    page->details->Update(force);
}

wxWindow *diag_window(DiagPage *page)
{
    return page;
}
