// The probe panel's measuring, results and reports cards: their parts, the tolerance class
// choice, the inspection refresh, making and opening reports through the window's tool runner,
// and the planned touches and measured features in the 3D view.
#include "pages/probe_insp.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/bitmap.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "foundation/json.h"
#include "manual/studio_help.h"
#include "pages/help_window.h"
#include "pages/pages.h"
#include "pages/probe_panel.h"
#include "pages/probe_parts.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_reports.h"
#include "view/overlay.h"
#include "view/view3d.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

static void pi_ground(wxGraphicsContext *gc, const wxSize &size) { fill_rect(gc, 0, 0, size.x, size.y, tok.panel, 0); }

static const sin_view_t *pi_view() { return sin_view(); }
static int pi_items(const sin_view_t *v) { return std::clamp((int)v->n_items, 0, 24); }
static int pi_lines(const sin_view_t *v) { return std::clamp((int)v->n_lines, 0, 6); }
static int pi_outs(const sin_view_t *v) { return std::clamp((int)v->n_out_lines, 0, 6); }

static void pi_round(wxGraphicsContext *gc, double x, double y, double w, double h, const wxColour &c, double r)
{
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(c));
    gc->DrawRoundedRectangle(x, y, w, h, r);
}

// ---- inspection head ----------------------------------------------------------------------------

static wxString pi_head_sub(bool results) { return U(results ? pi_view()->summary : pi_view()->heading); }

// Decides whether the subtitle drops below the title. The one-row need is title + 1 + an 8 px gap
// + subtitle + 1, against the width minus 26 px kept for the 18 px help key. Example: width 300,
// title 120, subtitle 150 gives need 280 > 274, so it goes under. An empty subtitle never goes
// under. When asked, `h` receives the subtitle wrapped to the full width in at most 3 lines, else
// 0.
bool PrInspHead::Under(int width, double *h)
{
    wxString title = U(sin_text(results ? 1 : 0)), sub = pi_head_sub(results);
    double need = line_w(this, ui_font(this, 9.75, true), title) + 1 + 8 + line_w(this, ui_font(this, 9, false), sub) + 1;
    bool under = !sub.empty() && need > width - 26;
    if (h) *h = under ? wrapped_h(this, ui_font(this, 9, false), sub, width, 3) : 0;
    return under;
}

// Stacked: a 22 px title row, then the wrapped subtitle, then 4 px. Side by side: one 26 px row.
double PrInspHead::Height(int width)
{
    double h = 0;
    return Under(width, &h) ? 22 + h + 4 : 26;
}

// Takes the same under-or-beside decision as `Under`, so the drawing matches the height `Height`
// reported.
void PrInspHead::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x;
    pi_ground(gc, size);
    wxString title = U(sin_text(results ? 1 : 0)), sub = pi_head_sub(results);
    set_font(gc, ui_font(this, 9.75, true), tok.ink);
    double tw = text_w(gc, title);
    // The title is capped at W - 26 so it never runs into the help key.
    text_in(gc, title, 0, 0, std::min(W - 26, tw + 1), 18, -1);
    set_font(gc, ui_font(this, 9, false), tok.ink_faint);
    if (Under(size.x)) {
        text_wrap(gc, sub, 0, 22, W, 3, true);
    } else {
        // Beside the title, the subtitle starts 8 px after it and gets what is left before the
        // help key. When the title fills the row, `w` is not positive and the subtitle is skipped.
        double x = tw + 8, w = std::min(W - 26 - x, text_w(gc, sub) + 1);
        if (w > 0) text_in(gc, sub, x, 1, w, 18, -1);
    }
    // The help key's hit is added just below, so its index will be the current count of hits. That
    // is what `hovered` is compared with.
    help_key_draw(gc, this, hovered == (int)hits.size(), W - 18, 0, 18);
    AddHit(wxRect((int)W - 18, 0, 18, 18), PR_HELP_HIT, U(shp_text(10)));
}

void PrInspHead::Clicked(int id)
{
    if (id == PR_HELP_HIT) help_open(frame, "inspect.panel");
}

wxString PrInspHead::TipFor(int id) { return id == PR_HELP_HIT ? U(shp_text(10)) : wxString(); }

// ---- feature list -------------------------------------------------------------------------------

static bool pi_can(const sin_item_t &it) { return !it.why[0]; }
// A selectable item (empty `why`) shows its checks. One that cannot be picked shows its reason
// instead.
static wxString pi_detail(const sin_item_t &it) { return U(pi_can(it) ? it.checks : it.why); }

// Row height of item n. `a` is the text width left after the 14 px box and an 8 px gap. If title,
// a 5 px gap and detail fit on one line, the row is 25 px. Otherwise the title wraps in up to 3
// lines and the detail in up to 4 below it, plus 7 px, and the row is at least 24. An item out of
// range has height 0.
double PrInspItems::RowH(int n, int width)
{
    const sin_view_t *v = pi_view();
    if (n < 0 || n >= pi_items(v)) return 0;
    const sin_item_t &it = v->items[n];
    double a = width - 22;
    wxFont tf = ui_font(this, 9.375, false), df = ui_font(this, 8.625, false);
    wxString title = U(it.title), detail = pi_detail(it);
    if (a >= line_w(this, tf, title) + 5 + line_w(this, df, detail)) return 25;
    return std::max(24.0, wrapped_h(this, tf, title, a, 3) + wrapped_h(this, df, detail, a, 4) + 7);
}

// Sums the same `RowH` that `Draw` steps by, so the minimum height and the hit rectangles agree.
double PrInspItems::Height(int width)
{
    double h = 0;
    for (int n = 0; n < pi_items(pi_view()); n++) h += RowH(n, width);
    return h;
}

void PrInspItems::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const sin_view_t *v = pi_view();
    double W = size.x, a = W - 22, y = 0;
    pi_ground(gc, size);
    wxFont tf = ui_font(this, 9.375, false), df = ui_font(this, 8.625, false);
    // `y` advances by `RowH` rather than by the drawn text, keeping each row at the height
    // `Height` counted.
    for (int n = 0; n < pi_items(v); n++) {
        const sin_item_t &it = v->items[n];
        double rh = RowH(n, size.x);
        // A 1 px separator goes above every row but the first.
        if (n > 0) fill_rect(gc, 0, y, W, 1, tok.line, 0);
        bool can = pi_can(it);
        // The box is filled with accent when the item is on. Its outline uses the edge colour for
        // selectable items and the fainter line colour for ones that cannot be picked.
        pi_round(gc, 0, y + 5, 14, 14, it.on ? tok.accent : tok.panel, 3);
        half_pixel_outline(gc, 0, y + 5, 14, 14, it.on ? tok.accent : can ? tok.edge : tok.line, 3);
        if (it.on) {
            set_font(gc, ui_font(this, 7.5, true), tok.on_accent);
            text_in(gc, wxString::FromUTF8("✓"), 0, y + 5, 14, 14, 0);
        }
        wxColour ink = can ? tok.ink : tok.ink_faint;
        wxString title = U(it.title), detail = pi_detail(it);
        double tw = line_w(this, tf, title), dw = line_w(this, df, detail);
        if (a >= tw + 5 + dw) {
            set_font(gc, tf, ink);
            text_in(gc, title, 22, y + 3, std::min(a, tw + 1), 18, -1);
            set_font(gc, df, tok.ink_faint);
            double x = 22 + tw + 5;
            // The detail starts 5 px after the title and may use everything up to the right edge.
            text_in(gc, detail, x, y + 4, W - x, 17, -1);
        } else {
            set_font(gc, tf, ink);
            double h = text_wrap(gc, title, 22, y + 3, a, 3, true);
            set_font(gc, df, tok.ink_faint);
            text_wrap(gc, detail, 22, y + 3 + h, a, 4, true);
        }
        // The hit covers the whole row width. Its height is rounded up so rows with fractional
        // heights leave no gap between hits.
        AddHit(wxRect(0, (int)y, (int)W, (int)std::ceil(rh)), PR_ITEM_HIT + n, wxString());
        y += rh;
    }
}

// A click flips an item only if it is in range and selectable, and only when the state is not 1.
// State 1 is also the state in which `InspSync` disables the class choice.
static bool pi_flips(int id)
{
    const sin_view_t *v = pi_view();
    int n = id - PR_ITEM_HIT;
    return n >= 0 && n < pi_items(v) && pi_can(v->items[n]) && v->state != 1;
}

// The new value goes to `sin_item_on` first. Then `on_change` runs, which `BuildInsp` wires to a
// forced `InspSync` so every inspection part refits.
void PrInspItems::Clicked(int id)
{
    if (!pi_flips(id)) return;
    int n = id - PR_ITEM_HIT;
    bool on = !pi_view()->items[n].on;
    sin_item_on(n, on);
    if (on_change) on_change(on);
}

bool PrInspItems::Acts(int id) { return pi_flips(id); }

// Accessibility bits: 2 means checked, 1 means unavailable (not selectable, or state 1). Example:
// an item that is on during state 1 reports 3.
int PrInspItems::AccState(int id)
{
    const sin_view_t *v = pi_view();
    int n = id - PR_ITEM_HIT;
    if (n < 0 || n >= pi_items(v)) return 0;
    return (v->items[n].on ? 2 : 0) | (!pi_can(v->items[n]) || v->state == 1 ? 1 : 0);
}

wxString PrInspItems::AccName(int id)
{
    const sin_view_t *v = pi_view();
    int n = id - PR_ITEM_HIT;
    if (n < 0 || n >= pi_items(v)) return wxString();
    return U(v->items[n].title) + "  " + pi_detail(v->items[n]);
}

// ---- readiness lines ----------------------------------------------------------------------------

bool PrInspChecks::OneLine(int n, double width)
{
    // True when there is no hint to place beside the text, or n is out of range. Otherwise it
    // tells whether text, a space and the hint fit on one line in `width`.
    const sin_view_t *v = pi_view();
    if (n < 0 || n >= pi_lines(v) || !v->lines[n].hint[0]) return true;
    return width >= line_w(this, ui_font(this, 9, false), U(v->lines[n].text) + " " + U(v->lines[n].hint));
}

// `a` is the width after the 20 px mark column. The text wraps in up to 9 lines. The hint adds its
// own wrapped height (up to 3 lines) only when it cannot sit beside the text. A row is at least 20
// px and carries 4 px of padding.
double PrInspChecks::RowH(int n, int width)
{
    const sin_view_t *v = pi_view();
    if (n < 0 || n >= pi_lines(v)) return 0;
    double a = width - 20;
    wxFont f = ui_font(this, 9, false);
    double h = wrapped_h(this, f, U(v->lines[n].text), a, 9);
    if (!OneLine(n, a)) h += wrapped_h(this, f, U(v->lines[n].hint), a, 3);
    return std::max(h + 4, 20.0);
}

double PrInspChecks::Height(int width)
{
    double h = 0;
    for (int n = 0; n < pi_lines(pi_view()); n++) h += RowH(n, width);
    return h;
}

void PrInspChecks::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // Marks and their colours are picked by the line's state clamped to 0..2, so an unknown state
    // shows the third mark.
    static const char *const marks[3] = {"✓", "!", "✕"};
    const sin_view_t *v = pi_view();
    double W = size.x, y = 0;
    pi_ground(gc, size);
    // `drawn_bottom` is reset and then raised to the lowest text drawn. `pi_over` compares it with
    // the client height to spot rows running past the part.
    drawn_bottom = 0;
    wxFont f = ui_font(this, 9, false);
    for (int n = 0; n < pi_lines(v); n++) {
        const sin_line_t &l = v->lines[n];
        int s = std::clamp((int)l.state, 0, 2);
        const wxColour marks_ink[3] = {tok.good, tok.warn, tok.bad};
        set_font(gc, ui_font(this, 9, true), marks_ink[s]);
        text_in(gc, wxString::FromUTF8(marks[s]), 0, y + 2, 14, 16, 0);
        wxString text = U(l.text), hint = U(l.hint);
        double bottom;
        // Passes W - 20, the same width `RowH` uses, so drawing and height take the same
        // one-line-or-wrapped branch.
        if (!hint.empty() && OneLine(n, W - 20)) {
            set_font(gc, f, tok.ink);
            // `d` includes the trailing space, so the faint hint starts one space after the text.
            double d = text_w(gc, text + " ");
            text_in(gc, text + " ", 20, y + 2, d, 16, -1);
            set_font(gc, f, tok.ink_faint);
            text_in(gc, hint, 20 + d, y + 2, W - 20 - d, 16, -1);
            bottom = y + 18;
        } else {
            set_font(gc, f, tok.ink);
            double h = text_wrap(gc, text, 20, y + 2, W - 20, 9, true);
            if (!hint.empty()) {
                set_font(gc, f, tok.ink_faint);
                h += text_wrap(gc, hint, 20, y + 2 + h, W - 20, 3, true);
            }
            // A row's drawn bottom is at least 18 px below its top even when the wrapped text is
            // shorter.
            bottom = std::max(y + 18, y + 2 + h);
        }
        drawn_bottom = std::max(drawn_bottom, bottom);
        // Stepping by `RowH` rather than by `bottom` keeps rows where `Height` put them. A row
        // drawn taller than its `RowH` then shows in `drawn_bottom`.
        y += RowH(n, size.x);
    }
}

// ---- results ------------------------------------------------------------------------------------

static wxString pi_chip_text(int i)
{
    // Chip 0 is the in-tolerance count, 1 the out count, 2 the not-judged count.
    const sin_view_t *v = pi_view();
    return U(i == 0 ? v->ok_text : i == 1 ? v->out_text : v->not_judged_text);
}

// Lays the chips out left to right, each as wide as its text + 14 px rounded up, with 6 px gaps. A
// chip wraps to a new row, 26 px lower, only when it is not first in its row. Example at width 200
// with chips 90, 80 and 70: the first sits at 0, the second at 96 (ends at 176), the third would
// end at 252, so it moves to row 1 at x 0. The result is 2 rows. Hidden chips get an empty
// rectangle.
int PrInspResult::Chips(int width, wxRect2DDouble rects[3])
{
    const sin_view_t *v = pi_view();
    // The first chip is always shown, so there is always at least one row.
    bool shown[3] = {true, v->n_out != 0, v->n_not_judged >= 1};
    wxFont f = ui_font(this, 8.625, true);
    double x = 0;
    int row = 0;
    for (int i = 0; i < 3; i++) {
        rects[i] = wxRect2DDouble(0, 0, 0, 0);
        if (!shown[i]) continue;
        double w = std::ceil(line_w(this, f, pi_chip_text(i)) + 14);
        if (x > 0 && x + w > width) {
            row++;
            x = 0;
        }
        rects[i] = wxRect2DDouble(x, row * 26.0, w, 20);
        x += w + 6;
    }
    return row + 1;
}

// Splits the cause at the earlier of an ideographic full stop or ". ". The ideographic stop stays
// in the head and the body starts right after it. With ". " the head keeps the period and the
// space is dropped. Example: "Probe slipped. Check tip." gives head "Probe slipped." and body
// "Check tip.". With no break, the whole cause is the head and the body is empty.
void PrInspResult::CauseParts(const wxString &cause, wxString *head, wxString *body)
{
    size_t ideo = cause.find(wxString::FromUTF8("。")), stop = cause.find(". ");
    if (ideo == wxString::npos && stop == wxString::npos) {
        *head = cause;
        *body = wxString();
    } else if (stop == wxString::npos || (ideo != wxString::npos && ideo < stop)) {
        *head = cause.Left(ideo + 1);
        *body = cause.Mid(ideo + 1);
    } else {
        *head = cause.Left(stop + 1);
        *body = cause.Mid(stop + 2);
    }
}

// Where the measured value starts in the sentence (after a space), or npos.
static size_t pi_measured_at(const wxString &sentence, const wxString &measured)
{
    // With no measured value, npos is returned and the sentence is drawn plainly.
    if (measured.empty()) return wxString::npos;
    // Matching with a leading space means a value at the very start of the sentence is not found.
    // The index returned points past the space, at the value itself.
    size_t at = sentence.find(" " + measured);
    return at == wxString::npos ? at : at + 1;
}

void PrInspResult::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    static const wxColour *const grounds[3] = {&tok.good_ground, &tok.bad_ground, &tok.raised};
    static const wxColour *const chip_inks[3] = {&tok.good, &tok.bad, &tok.ink_soft};
    const sin_view_t *v = pi_view();
    double W = size.x;
    pi_ground(gc, size);
    wxRect2DDouble r[3];
    int rows = Chips(size.x, r);
    // A zero-width rectangle marks a hidden chip.
    for (int i = 0; i < 3; i++) {
        if (r[i].m_width <= 0) continue;
        pi_round(gc, r[i].m_x, r[i].m_y, r[i].m_width, r[i].m_height, *grounds[i], 10);
        set_font(gc, ui_font(this, 8.625, true), *chip_inks[i]);
        text_in(gc, pi_chip_text(i), r[i].m_x, r[i].m_y, r[i].m_width, r[i].m_height, 0);
    }
    // The out-of-tolerance lines start below the chip rows.
    double y = rows * 26.0;
    wxFont f = ui_font(this, 9, false);
    for (int n = 0; n < pi_outs(v); n++) {
        if (n > 0) fill_rect(gc, 0, y - 2, W, 1, tok.line, 0);
        set_font(gc, ui_font(this, 9, true), tok.bad);
        text_in(gc, wxString::FromUTF8("✗"), 0, y + 1, 12, 16, 0);
        wxString s = U(v->out_lines[n]), m = U(v->out_measured[n]);
        size_t at = pi_measured_at(s, m);
        // The measured value is set in bold mono only when it was found and the whole sentence, in
        // the regular font plus 8 px, fits in the width after the 18 px mark column. Otherwise the
        // sentence wraps in up to 4 lines.
        if (at != wxString::npos && line_w(this, f, s) + 8 <= W - 18) {
            // `pre` ends with the space before the value; `rest` is everything after the value.
            wxString pre = s.Left(at), rest = s.Mid(at + m.length());
            set_font(gc, f, tok.ink);
            double x = 18, w = text_w(gc, pre);
            text_in(gc, pre, x, y + 1, w + 1, 17, -1);
            x += w;
            set_font(gc, mono_font(this, 9, true), tok.ink);
            w = text_w(gc, m);
            text_in(gc, m, x, y + 1, w + 1, 17, -1);
            x += w;
            set_font(gc, f, tok.ink);
            text_in(gc, rest, x, y + 1, std::max(0.0, W - x), 17, -1);
            y += 21;
        } else {
            set_font(gc, f, tok.ink);
            double h = text_wrap(gc, s, 18, y + 1, W - 18, 4, true);
            y += std::max(h + 4, 20.0);
        }
    }
    if (!v->cause[0]) return;
    wxString head, body;
    CauseParts(U(v->cause), &head, &body);
    // An 8 px gap comes before the cause box. The box is the wrapped head and body plus 6 px
    // padding above and below. The text is inset 12 px from the left and 9 px from the right, past
    // a 3 px bad-coloured bar on the left edge.
    y += 8;
    wxFont hf = ui_font(this, 9, true);
    double hh = wrapped_h(this, hf, head, W - 21, 99), bh = wrapped_h(this, f, body, W - 21, 99);
    double box = hh + bh + 12;
    pi_round(gc, 0, y, W, box, tok.raised, 6);
    half_pixel_outline(gc, 0, y, W, box, tok.line, 6);
    pi_round(gc, 0, y, 3, box, tok.bad, 2);
    set_font(gc, hf, tok.ink);
    text_wrap(gc, head, 12, y + 6, W - 21, 99, true);
    set_font(gc, f, tok.ink);
    text_wrap(gc, body, 12, y + 6 + hh, W - 21, 99, true);
}

// Must add up what `Draw` uses: chip rows at 26 px, each out line wrapped in up to 4 lines (at
// least 20 px), and for a cause the head and body plus 20 px (the 8 px gap and 12 px of padding).
double PrInspResult::Height(int width)
{
    const sin_view_t *v = pi_view();
    wxRect2DDouble r[3];
    double h = Chips(width, r) * 26.0;
    wxFont f = ui_font(this, 9, false);
    for (int n = 0; n < pi_outs(v); n++) h += std::max(wrapped_h(this, f, U(v->out_lines[n]), width - 18, 4) + 4, 20.0);
    if (v->cause[0]) {
        wxString head, body;
        CauseParts(U(v->cause), &head, &body);
        h += wrapped_h(this, ui_font(this, 9, true), head, width - 21, 99) + 20 + wrapped_h(this, f, body, width - 21, 99);
    }
    return h;
}

// Lays out the chips again at the client width. Only a chip that sits first in its row and is
// wider than the part can pass the edge, since any other chip wraps.
wxString PrInspResult::Outside()
{
    int width = GetClientSize().x;
    wxRect2DDouble r[3];
    Chips(width, r);
    for (int i = 0; i < 3; i++)
        if (r[i].m_width > 0 && r[i].m_x + r[i].m_width > width) return pi_chip_text(i);
    return wxString();
}

// ---- report item --------------------------------------------------------------------------------

void PrRepItem::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // Item 1 reads the second report entry; any other value reads the first. Item 1 also gets a
    // divider and a 9 px top offset.
    const srt_item_t &it = srt_state()->items[item == 1 ? 1 : 0];
    double W = size.x, top = 0;
    pi_ground(gc, size);
    if (item == 1) {
        fill_rect(gc, 0, 0, W, 1, tok.line, 0);
        top = 9;
    }
    wxString title = U(srt_text(item == 1 ? 4 : 2)), sub = U(srt_text(item == 1 ? 5 : 3));
    set_font(gc, ui_font(this, 9.375, true), tok.ink);
    double tw = std::min(W, text_w(gc, title) + 1);
    text_in(gc, title, 0, top, tw, 18, -1);
    set_font(gc, ui_font(this, 9, false), tok.ink_faint);
    if (W - tw - 8 > 0) text_in(gc, sub, tw + 8, top, W - tw - 8, 18, -1);

    // A non-empty `why_not` replaces the status line with the reason in faint ink and drops the
    // chip.
    bool why = it.why_not[0];
    wxString line = U(why ? it.why_not : it.line);
    wxString chip = why ? wxString() : U(it.chip);
    double cw = 0;
    if (!chip.empty()) {
        set_font(gc, ui_font(this, 8.625, true), tok.ink);
        cw = text_w(gc, chip) + 14;
    }
    set_font(gc, ui_font(this, 9, false), why ? tok.ink_faint : tok.ink_soft);
    // With a chip, the line leaves room for the chip and an 8 px gap. The chip follows the line,
    // or starts at the left when the line got no room.
    double room = chip.empty() ? W : W - cw - 8;
    double lw = std::min(room, line.empty() ? 0 : text_w(gc, line) + 1);
    if (lw > 0) text_in(gc, line, 0, top + 20, lw, 18, -1);
    if (chip.empty()) return;
    // Bad wins over warn, and warn over good, for both chip ground and ink.
    const wxColour &ground = it.chip_bad ? tok.bad_ground : it.chip_warn ? tok.raised : tok.good_ground;
    const wxColour &ink = it.chip_bad ? tok.bad : it.chip_warn ? tok.ink_soft : tok.good;
    double x = lw > 0 ? lw + 8 : 0;
    pi_round(gc, x, top + 19, cw, 20, ground, 10);
    set_font(gc, ui_font(this, 8.625, true), ink);
    text_in(gc, chip, x, top + 19, cw, 20, 0);
}

// ---- the cards ----------------------------------------------------------------------------------

static wxString pi_touches_line()
{
    const sin_view_t *v = pi_view();
    // Outside state 1 the view's own touches line is shown. In state 1 a fixed text is shown,
    // followed by the progress when there is any.
    if (v->state != 1) return U(v->touches_line);
    wxString s = U(sin_text(4));
    if (v->progress[0]) s += " " + U(v->progress);
    return s;
}

static wxString pi_record_note()
{
    const sin_view_t *v = pi_view();
    // The reason is shown only when there is one and the state is not 1; otherwise a fixed note is
    // shown.
    return v->why[0] && v->state != 1 ? U(v->why) : U(sin_text(7));
}

// Card 4 holds measuring, card 5 results, card 6 reports. `add` puts a part in a card's body at
// full width and records it in `all_parts`. Parts marked `insp` also go in `insp_parts`, which
// `InspSync` refits. It returns the part so callers can keep it.
void ProbePanel::BuildInsp()
{
    auto add = [this](PrCard *card, PrPart *part, bool insp) {
        card->body->Add(part, 0, wxEXPAND);
        all_parts.push_back(part);
        if (insp) insp_parts.push_back(part);
        return part;
    };

    PrCard *c = cards[4];
    auto *mh = new PrInspHead(c, frame, part_relayout);
    add(c, mh, true);
    auto *items = new PrInspItems(c, frame, part_relayout);
    items->on_change = [this](bool) { InspSync(true); };
    add(c, items, true);

    auto *row = new wxBoxSizer(wxHORIZONTAL);
    class_label = Label(c, wxString(), 12.5, false);
    class_choice = new wxChoice(c, wxID_ANY);
    // Sixteen class entries. Entries 0..3 are tolerance class k with form 0. Entries 4..15 are
    // tolerance (k - 4) / 3 with form (k - 4) % 3 + 1; for example entry 9 is tolerance 1, form 3.
    // The selection handler, `ClassWords` and `InspSync`'s `want` use this same mapping.
    for (int k = 0; k < 16; k++)
        class_choice->Append(U(k < 4 ? sin_class_name(k, 0) : sin_class_name((k - 4) / 3, (k - 4) % 3 + 1)));
    class_choice->SetMinSize(wxSize(std::max(118, class_choice->GetBestSize().x), -1));
    class_choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent &) {
        int s = class_choice->GetSelection();
        // A negative selection means nothing is chosen; it is ignored.
        if (s < 0) return;
        if (s <= 3) sin_class(s, 0);
        else sin_class((s - 4) / 3, (s - 4) % 3 + 1);
        InspSync(true);
    });
    // `beside_hint` sits in a horizontal row rather than the card body, so it is recorded in both
    // lists by hand. Both hints get the same text. `beside_hint` is given the address of
    // `hint_under`, `under_hint` is shown only while `hint_under` holds, and `on_moved` refits
    // `under_hint`.
    beside_hint = new PrBesideHint(c, frame, part_relayout);
    beside_hint->text = [] { return U(sin_text(3)); };
    beside_hint->moved = &hint_under;
    beside_hint->on_moved = [this] { pr_refit(under_hint); };
    all_parts.push_back(beside_hint);
    insp_parts.push_back(beside_hint);
    row->Add(class_label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    row->Add(class_choice, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    // Proportion 1 gives the hint whatever width the label and the choice leave.
    row->Add(beside_hint, 1, wxALIGN_CENTER_VERTICAL | wxBOTTOM, 6);
    c->body->Add(row, 0, wxEXPAND | wxTOP, 6);

    under_hint = new PrUnderList(c, frame, part_relayout);
    under_hint->text = [] { return U(sin_text(3)); };
    under_hint->anchor = class_choice;
    under_hint->shown = [this] { return hint_under; };
    add(c, under_hint, true);
    auto *form = new PrUnderList(c, frame, part_relayout);
    form->text = [] { return U(pi_view()->form_line); };
    form->anchor = class_choice;
    add(c, form, true);
    add(c, new PrSep(c, frame, part_relayout), true);
    add(c, new PrInspChecks(c, frame, part_relayout), true);
    add(c, new PrText(c, frame, part_relayout, [] { return U(pi_view()->run_error); }, 12, [] { return tok.bad; }),
        true);
    add(c, new PrText(c, frame, part_relayout, pi_touches_line, 11.5, {}), true);
    // The first key is enabled with touches planned in state 0. It marks touches as wanted and
    // shows them with the view framed. The primary key is enabled when the view reports ready; it
    // starts run 0 and forces a sync.
    measure_btns = new PrBtns(c, frame, part_relayout,
                              {{[] { return U(sin_text(5)); },
                                [] { return pi_view()->n_touches > 0 && pi_view()->state == 0; }, false,
                                [this] {
                                    touches_wanted = true;
                                    ShowTouches(true);
                                },
                                {}},
                               {[] { return U(sin_text(6)); }, [] { return pi_view()->ready != 0; }, true,
                                [this] {
                                    sin_start(0);
                                    InspSync(true);
                                },
                                {}}},
                              30);
    add(c, measure_btns, true);
    add(c, new PrText(c, frame, part_relayout, pi_record_note, 11.5, {}), true);

    c = cards[5];
    auto *rh = new PrInspHead(c, frame, part_relayout);
    rh->results = true;
    add(c, rh, true);
    add(c, new PrInspResult(c, frame, part_relayout), true);
    // Re-run starts run 1 when there are out-of-tolerance results, the tool is idle and `shadow`
    // is clear. Copy needs table rows. The primary key rereads the report state and makes report
    // 0.
    results_btns = new PrBtns(
        c, frame, part_relayout,
        {{[] { return U(sin_text(8)); },
          [] { return pi_view()->n_out > 0 && !sgn_tool_busy() && !pi_view()->shadow; }, false,
          [this] {
              sin_start(1);
              InspSync(true);
          },
          {}},
         {[] { return U(sin_text(9)); }, [] { return pi_view()->n_rows > 0; }, false,
          [] {
              // A null table text copies nothing. The text is released with free after `pr_clip`
              // has it.
              char *t = sin_table_text();
              if (t) pr_clip(U(t));
              free(t);
          },
          {}},
         {[] { return U(sin_text(10)); }, [] { return !srt_state()->items[0].why_not[0] && !sgn_tool_busy(); }, true,
          [this] {
              RepRead();
              Report(0);
          },
          {}}},
        30);
    add(c, results_btns, true);
    add(c, new PrText(c, frame, part_relayout, [] { return U(sin_text(11)); }, 11.5, {}), true);

    c = cards[6];
    auto *title = new PrTitle(c, frame, part_relayout);
    title->title = [] { return U(srt_text(0)); };
    title->subtitle = [] { return U(srt_text(1)); };
    title->help_topic = "inspect.report";
    add(c, title, false);
    // The report state is read once before the report parts are made.
    srt_read(nullptr);
    for (int k = 0; k < 2; k++) {
        auto *item = new PrRepItem(c, frame, part_relayout);
        item->item = k;
        rep_items[k] = add(c, item, false);
        // `k` is captured by value, so each pair of keys acts on its own report. Open needs a
        // report made here or a latest file. Make needs no `why_not` and an idle tool.
        rep_btns[k] = new PrBtns(c, frame, part_relayout,
                                 {{[] { return U(srt_text(6)); },
                                   [this, k] { return !report_made[k].empty() || srt_state()->items[k].latest[0]; },
                                   false, [this, k] { ReportOpen(k); }, {}},
                                  {[] { return U(srt_text(7)); },
                                   [k] { return !srt_state()->items[k].why_not[0] && !sgn_tool_busy(); }, true,
                                   [this, k] { Report(k); }, {}}},
                                 28);
        add(c, rep_btns[k], false);
    }
    // `folder_note` is kept so `RepRead` can refit it when the report state changes.
    folder_note = add(c, new PrText(c, frame, part_relayout, [] { return U(srt_state()->where); }, 11.5, {}), false);
}

void ProbePanel::ClassWords()
{
    // Clearing the minimum before asking the best size lets the label shrink as well as grow with
    // the language. It never goes under 64 px.
    class_label->SetLabelText(U(sin_text(2)));
    class_label->SetMinSize(wxDefaultSize);
    class_label->SetMinSize(wxSize(std::max(64, class_label->GetBestSize().x), -1));
    // The class names follow the language too; the selection stays.
    for (int k = 0; k < 16 && k < (int)class_choice->GetCount(); k++) {
        wxString name = U(k < 4 ? sin_class_name(k, 0) : sin_class_name((k - 4) / 3, (k - 4) % 3 + 1));
        // Only changed names are set, and the current selection is kept.
        if (class_choice->GetString(k) != name) class_choice->SetString(k, name);
    }
}

// ---- bringing the inspection cards in step ------------------------------------------------------

void ProbePanel::InspSync(bool force)
{
    const sin_view_t *v = pi_view();
    // Without `force`, nothing is done while the view's revision is unchanged.
    if (!force && v->rev == insp_rev) return;
    insp_rev = v->rev;
    bool results = v->state == 2, framing = false;
    if (v->state != insp_state) {
        // The step from state 1 to 2 is caught once, because `insp_state` is updated just after.
        // On that step marks are wanted, the view is framed, reports are reread, and in workspace
        // 0 command 144 is sent.
        if (insp_state == 1 && v->state == 2) {
            marks_wanted = true;
            framing = true;
            RepRead();
            if (studio_workspace(frame) == 0) studio_command(frame, 144);
        }
        insp_state = v->state;
    }
    // The measuring card shows in every state but 2; the results card only in state 2.
    cards[4]->Show(!results);
    cards[5]->Show(results);
    // Maps tolerance and form back to the choice index. Example: tolerance 1, form 3 gives 4 + 3 +
    // 2 = 9. Out-of-range values leave the selection alone.
    int want = v->form_class == 0 ? v->tol_class : 4 + 3 * v->tol_class + (v->form_class - 1);
    if (want >= 0 && want < 16 && class_choice->GetSelection() != want) class_choice->SetSelection(want);
    bool on = v->state != 1;
    if (class_choice->IsThisEnabled() != on) class_choice->Enable(on);
    // Every inspection part is refitted before one relayout, so the card sizes from fresh heights.
    for (PrPart *p : insp_parts) pr_refit(p);
    Relayout();
    // Overlays run when wanted or still shown, so one that is no longer wanted gets hidden.
    if (touches_wanted || overlay_touch.shown) ShowTouches(false);
    if (marks_wanted || overlay_marks.shown) ShowMarks(framing);
}

// ---- reports ------------------------------------------------------------------------------------

void ProbePanel::RepRead()
{
    const char *name = nullptr;
    // The last result's name picks which reports `srt_read` describes. Each part is refitted only
    // if it has been made.
    sgn_last_result(&name, nullptr);
    srt_read(name);
    for (int k = 0; k < 2; k++) {
        if (rep_items[k]) pr_refit(rep_items[k]);
        if (rep_btns[k]) pr_refit(rep_btns[k]);
    }
    if (folder_note) pr_refit(folder_note);
}

// Holds the panel awaiting a tool answer. A destroyed panel leaves it null, so a late answer is
// dropped; the most recent `Report` call replaces it.
static wxWeakRef<ProbePanel> pi_waiting;

static void pi_done(uintptr_t, const char *result, const char *error)
{
    if (ProbePanel *p = pi_waiting) p->ReportDone(result, error);
}

void ProbePanel::Report(int k)
{
    // Outside normal runs (`SelfTest`), the item's target path is used as is. Otherwise a save
    // dialog opens in the target's folder, or that folder's parent when the folder is missing.
    // Cancelling returns with nothing started.
    if (k < 0 || k > 1) return;
    wxString path = U(srt_state()->items[k].target);
    if (!SelfTest()) {
        wxFileName name(path);
        wxString folder = name.GetPath();
        if (!wxDirExists(folder)) folder = wxFileName(folder).GetPath();
        wxFileDialog dialog(this, U(srt_text(8 + k)), folder, name.GetFullName(), U(srt_text(10 + k)),
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
        if (dialog.ShowModal() != wxID_OK) return;
        path = dialog.GetPath();
    }
    char args[600];
    srt_args(k, args, sizeof args);
    // `report_running` and `report_target` are set before the start, because `ReportDone` reads
    // them. A start that fails resets `report_running` to -1.
    report_running = k;
    report_target = path;
    pi_waiting = this;
    if (!sgn_tool_start_ui(srt_tool(k), args, pi_done, 0)) report_running = -1;
    // The keys are repainted so their enabled state follows the busy tool.
    for (PrBtns *b : rep_btns) b->Refresh(false);
}

static wxString pi_full(const wxString &path)
{
    wxFileName f(path);
    // Absolute, dot-free, tilde-expanded paths let two spellings of the same file compare equal.
    f.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE);
    return f.GetFullPath();
}

// Copies through "%s.tmp" renamed over the target, so a failed copy leaves the target as it was.
static bool pi_copy(const wxString &from, const wxString &to, wxString *why)
{
    wxString tmp = to + ".tmp";
    FILE *in = fopen(from.utf8_str(), "rb");
    FILE *out = in ? fopen(tmp.utf8_str(), "wb") : nullptr;
    bool ok = in && out;
    char buf[65536];
    // Reads in 64 KiB blocks. A short read ends the loop, and `ferror` tells a read error from the
    // end of the file.
    while (ok) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n && fwrite(buf, 1, n, out) != n) ok = false;
        if (n < sizeof buf) {
            ok = ok && !ferror(in);
            break;
        }
    }
    // `errno` is taken right away, before the closes can change it.
    int err = ok ? 0 : errno;
    // A failing close counts as a failed copy, since buffered data may not have reached the file.
    if (out && fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (in) fclose(in);
    if (ok && rename(tmp.utf8_str(), to.utf8_str()) != 0) {
        ok = false;
        err = errno;
    }
    // On failure the partial temporary file is removed, and `why` gets the error text, using EIO
    // when `errno` was 0.
    if (!ok) {
        if (out) remove(tmp.utf8_str());
        *why = U(strerror(err ? err : EIO));
    }
    return ok;
}

// The error of a failed call, else the text of an answer marked as an error.
static wxString pi_error_text(const char *answer, const char *error)
{
    if (error) return U(error);
    json_node *root = answer ? json_parse(answer, nullptr, 0) : nullptr;
    wxString text = U(json_str(json_path(root, "content.0.text"), ""));
    json_free(root);
    return text;
}

// `report_running` is taken and cleared first, so an answer arriving with no report running does
// nothing. When a result file is found and a chosen target differs from it, the file is copied
// there. If the copy fails, the tool's own file is kept and a warning is shown. Either way the
// file is recorded and opened. On failure the error is shown and the record cleared. `RepRead`
// runs in both cases.
void ProbePanel::ReportDone(const char *answer, const char *error)
{
    int k = report_running;
    report_running = -1;
    if (k < 0) return;
    char file[2048];
    if (answer && srt_result_file(k, answer, file, sizeof file)) {
        wxString made = U(file);
        if (!report_target.empty() && pi_full(report_target) != pi_full(made)) {
            wxString why;
            if (pi_copy(made, report_target, &why)) {
                made = report_target;
            } else if (!SelfTest()) {
                wxMessageBox(wxString::Format(T("reports", "The report is in %s: it could not be copied to %s (%s)"), made,
                                              report_target, why),
                             U(srt_text(0)), wxOK | wxICON_WARNING, this);
            }
        }
        report_made[k] = made;
        if (!SelfTest()) wxLaunchDefaultApplication(made);
    } else {
        if (!SelfTest())
            wxMessageBox(wxString::Format(U(srt_text(12)), pi_error_text(answer, error)), U(srt_text(0)),
                         wxOK | wxICON_WARNING, this);
        report_made[k].clear();
    }
    RepRead();
}

void ProbePanel::ReportOpen(int k)
{
    if (k < 0 || k > 1) return;
    // The report made here is preferred over the latest one on record.
    wxString file = !report_made[k].empty() ? report_made[k] : U(srt_state()->items[k].latest);
    if (!file.empty() && !SelfTest()) wxLaunchDefaultApplication(file);
}

wxString ProbePanel::ReportLine(int k)
{
    if (k < 0 || k > 1) return wxString();
    const srt_item_t &it = srt_state()->items[k];
    // The same line `PrRepItem` draws: the reason when one exists, else the status line.
    return U(it.why_not[0] ? it.why_not : it.line);
}

bool ProbePanel::ReportStart(int k)
{
    // Refuses an out-of-range item, a report already running or a busy tool. The report state is
    // reread so `why_not` is current.
    if (k < 0 || k > 1 || report_running >= 0 || sgn_tool_busy()) return false;
    RepRead();
    if (srt_state()->items[k].why_not[0]) return false;
    Report(k);
    // `Report` may return without starting, for a cancelled dialog or a failed start; then
    // `report_running` is still -1 and this returns false.
    return report_running >= 0;
}

// ---- the 3D view's touches and marks ------------------------------------------------------------

static void pi_cut(char *out, size_t size, const char *text)
{
    // Copies at most size - 1 bytes, then steps back while the cut falls on a UTF-8 continuation
    // byte, so no character is split. Example: size 8 and "abcdefé" with é in bytes 6 and 7 gives
    // n 7, byte 7 is a continuation, so n becomes 6 and "abcdef" is copied. The result is always
    // terminated.
    size_t n = strnlen(text, size - 1);
    while (n > 0 && n < strlen(text) && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    memcpy(out, text, n);
    out[n] = 0;
}

void ProbePanel::ShowTouches(bool framing)
{
    view3d *m = pr_view_model(frame);
    const sin_view_t *v = pi_view();
    // The view is marked dirty only when the overlay was actually shown.
    auto hide = [m] {
        if (!overlay_touch.shown) return;
        overlay_touch.shown = 0;
        pr_view_dirty(m);
    };
    // Touches show only when wanted, in state 0, with some planned. `touches_wanted` is not
    // cleared here, so the touches come back when state 0 returns.
    if (!touches_wanted || v->state != 0 || v->n_touches <= 0) {
        hide();
        return;
    }
    double zero[3];
    spath_zero(sm_state(), zero);
    int n = std::min((int)v->n_touches, 400);
    overlay_touch.count = n;
    for (int i = 0; i < n; i++) {
        // Touch points are offset by the zero from `spath_zero`. At most 400 are copied.
        for (int a = 0; a < 3; a++) overlay_touch.points[i][a] = (double)v->touch_at[i][a] + zero[a];
        overlay_touch.done[i] = v->touch_down[i];
    }
    pi_cut(overlay_touch.legend[0], sizeof overlay_touch.legend[0], v->side_line);
    pi_cut(overlay_touch.legend[1], sizeof overlay_touch.legend[1], v->down_line);
    overlay_touch.shown = 1;
    if (m && framing) v3d_frame_stock_top(m);
    pr_view_dirty(m);
}

void ProbePanel::ShowMarks(bool framing)
{
    view3d *m = pr_view_model(frame);
    const sin_view_t *v = pi_view();
    // Up to 24 marks are shown, at the mark's x and y plus the zero offset and at the zero's
    // height. Half-extents are half the mark's width and height.
    if (marks_wanted && v->state == 2 && v->n_marks > 0) {
        double zero[3];
        spath_zero(sm_state(), zero);
        int n = std::min((int)v->n_marks, 24);
        overlay_marks.count = n;
        for (int i = 0; i < n; i++) {
            const sin_mark_t &k = v->marks[i];
            overlay_marks.points[i][0] = k.x + zero[0];
            overlay_marks.points[i][1] = k.y + zero[1];
            overlay_marks.points[i][2] = zero[2];
            overlay_marks.half[i][0] = k.w * 0.5;
            overlay_marks.half[i][1] = k.h * 0.5;
            overlay_marks.kinds[i] = k.kind;
            overlay_marks.results[i] = k.state;
            pi_cut(overlay_marks.labels[i], sizeof overlay_marks.labels[i], k.label);
        }
        overlay_marks.shown = 1;
        if (m && framing) v3d_frame_stock_top(m);
        pr_view_dirty(m);
        return;
    }
    // Leaving state 2 clears `marks_wanted`, so marks come back only after the next step from
    // state 1 to 2.
    if (v->state != 2) marks_wanted = false;
    if (overlay_marks.shown) {
        overlay_marks.shown = 0;
        pr_view_dirty(m);
    }
}

// ---- self-test facades --------------------------------------------------------------------------

static ProbePanel *pi_panel(wxWindow *w) { return dynamic_cast<ProbePanel *>(w); }

wxWindow *probe_panel_insp_box(wxWindow *window)
{
    ProbePanel *p = pi_panel(window);
    if (!p) return nullptr;
    // Gives the results card while it is shown, else the measuring card. A window that is not a
    // `ProbePanel` gives null.
    return p->cards[5]->IsShown() ? p->cards[5] : p->cards[4];
}

int probe_panel_insp_card(wxWindow *window)
{
    ProbePanel *p = pi_panel(window);
    if (!p) return 0;
    // 2 for the results card, 1 for the measuring card, 0 when neither shows or the window is not
    // a `ProbePanel`.
    return p->cards[5]->IsShown() ? 2 : p->cards[4]->IsShown() ? 1 : 0;
}

// How far the list's rows reached below its client area when rendered at its client size.
static double pi_over(PrPart *part)
{
    // A missing part gives -1e9 so `std::max` ignores it, and an empty client area gives 0. The
    // memory DC sits in its own scope so it is gone before `drawn_bottom` is read. A positive
    // result is how far rows ran below the part.
    if (!part) return -1e9;
    wxSize cs = part->GetClientSize();
    if (cs.x < 1 || cs.y < 1) return 0;
    part->drawn_bottom = 0;
    wxBitmap bm(cs.x, cs.y, 24);
    {
        wxMemoryDC dc(bm);
        part->Render(dc, cs);
    }
    return part->drawn_bottom - cs.y;
}

double probe_panel_rows_over(wxWindow *window)
{
    ProbePanel *p = pi_panel(window);
    if (!p) return 0;
    PrPart *lines = nullptr;
    // The last readiness list among the inspection parts is checked along with `p->checks`, when
    // that is set.
    for (PrPart *part : p->insp_parts)
        if (dynamic_cast<PrInspChecks *>(part)) lines = part;
    double a = pi_over(lines), b = p->checks ? pi_over(p->checks) : -1e9;
    return std::max(a, b);
}

bool probe_panel_class_fits(wxWindow *window)
{
    ProbePanel *p = pi_panel(window);
    if (!p) return false;
    // Allows 2 px below the best width before counting the label or the choice as squeezed.
    return p->class_label->GetSize().x >= p->class_label->GetBestSize().x - 2 &&
           p->class_choice->GetSize().x >= p->class_choice->GetBestSize().x - 2;
}

double probe_panel_class_hint_lines(wxWindow *window, bool *under)
{
    ProbePanel *p = pi_panel(window);
    // 99 for a window that is not a `ProbePanel`. 0 while the hint sits under the choice.
    // Otherwise, the beside hint's line count at its current width.
    if (!p) return 99;
    if (under) *under = p->hint_under;
    return p->hint_under ? 0 : p->beside_hint->Lines(p->beside_hint->GetClientSize().x);
}

bool probe_panel_report_busy(wxWindow *window)
{
    ProbePanel *p = pi_panel(window);
    return p && p->report_running >= 0;
}

wxString probe_panel_report_made(wxWindow *window, int k)
{
    ProbePanel *p = pi_panel(window);
    return p && (k == 0 || k == 1) ? p->report_made[k] : wxString();
}

wxString probe_panel_report_line(wxWindow *window, int k)
{
    ProbePanel *p = pi_panel(window);
    return p ? p->ReportLine(k) : wxString();
}

bool probe_panel_report_start(wxWindow *window, int k)
{
    ProbePanel *p = pi_panel(window);
    return p && p->ReportStart(k);
}
