// The probing cards' parts. Each fills its area with the card's colour and draws straight from the
// probing model's view record, or from the functions the panel gave it; none keeps a copy.
#include "pages/probe_parts.h"

#include <algorithm>

#include <wx/graphics.h>

#include "manual/studio_help.h"
#include "pages/help_window.h"
#include "pages/pages.h"
#include "studio_setup/studio_probe.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Fills the whole area with the card colour and square corners. Every Draw in this file starts
// here, so each part blends into its card.
static void pp_ground(wxGraphicsContext *gc, const wxSize &size)
{
    fill_rect(gc, 0, 0, size.x, size.y, tok.panel, 0);
}

// The record's counts, kept inside its arrays.
static int pp_checks(const spr_panel_t *p) { return std::clamp(p->n_checks, 0, 8); }
static int pp_rows(const spr_panel_t *p) { return std::clamp(p->n_rows, 0, 6); }
// A touch count of 30 draws and measures 25 lines. A negative count draws none.
static int pp_touches(const spr_panel_t *p) { return std::clamp(p->n_touches, 0, 25); }

// ---- probe head ---------------------------------------------------------------------------------

static bool ph_chip(const spr_panel_t *p) { return p->cal_state >= 0 && p->cal_word[0]; }

bool PrHead::ChipUnder(int width)
{
    const spr_panel_t *p = spr_panel();
    // A negative calibration state never shows a chip, so the chip never needs its own line.
    if (p->cal_state < 0) return false;
    // These are the same fonts Draw uses, so Height and Draw agree on where the chip goes.
    double a = line_w(this, ui_font(this, 9.375, false), U(spr_label(31)));
    double b = line_w(this, ui_font(this, 9.375, true), U(p->probe_title));
    double c = line_w(this, ui_font(this, 8.625, true), U(p->cal_word));
    // The sum follows Draw's layout: the label, an 8 px gap, the title with 1 px of slack, another
    // 8 px gap, then the chip word with 14 px of padding. For example, 80 + 8 + 120 + 1 + 8 + 40 +
    // 14 = 271. That exceeds a width of 260, so the chip moves under the line.
    return a + 8 + b + 1 + 8 + c + 14 > width;
}

void PrHead::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const spr_panel_t *p = spr_panel();
    double W = size.x;
    pp_ground(gc, size);
    wxString label = U(spr_label(31));
    set_font(gc, ui_font(this, 9.375, false), tok.ink);
    double lw = text_w(gc, label);
    text_in(gc, label, 0, 0, lw + 1, 20, -1);
    double x0 = lw + 8;

    wxString word = U(p->cal_word);
    bool chip = ph_chip(p), under = ChipUnder(size.x);
    double chip_w = 0;
    if (chip) {
        set_font(gc, ui_font(this, 8.625, true), tok.ink);
        chip_w = text_w(gc, word) + 14;
    }

    wxString title = U(p->probe_title);
    set_font(gc, ui_font(this, 9.375, true), p->has_probe ? tok.ink : tok.ink_soft);
    // When the chip sits beside the title, its width plus an 8 px gap is kept free. A long title
    // is capped at what remains, so it does not run into the chip.
    double room = W - x0 - (chip && !under ? 8 + chip_w : 0);
    double line = std::min(room, text_w(gc, title) + 1);
    text_in(gc, title, x0, 0, line, 20, -1);

    if (chip) {
        // Beside the title, the chip follows the title with an 8 px gap. Under it, the chip starts
        // at the left edge, 4 px below the 20 px line.
        double cx = under ? 0 : x0 + line + 8, cy = under ? 24 : 0;
        // State 0 uses the good colours. Any positive state uses the warning colours.
        bool good = p->cal_state == 0;
        fill_rect(gc, cx, cy, chip_w, 20, good ? tok.good_ground : tok.warn_ground, 10);
        set_font(gc, ui_font(this, 8.625, true), good ? tok.good : tok.warn);
        text_in(gc, word, cx, cy, chip_w, 20, 0);
    }
    if (p->cal_line[0]) {
        set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
        // The calibration sentence starts 3 px below the 20 px or 44 px block, which matches the 3
        // px that Height adds.
        text_wrap(gc, U(p->cal_line), 0, under ? 47 : 23, W, 99, true);
    }
}

double PrHead::Height(int width)
{
    const spr_panel_t *p = spr_panel();
    // 44 px is two 20 px rows with a 4 px gap, used when the chip drops under.
    double h = ChipUnder(width) ? 44 : 20;
    if (p->cal_line[0]) h += wrapped_h(this, ui_font(this, 8.625, false), U(p->cal_line), width, 99) + 3;
    return h;
}

// ---- title --------------------------------------------------------------------------------------

void PrTitle::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x;
    pp_ground(gc, size);
    // The help key takes the last 26 px: an 18 px key and an 8 px gap.
    double room = help_topic ? W - 26 : W;
    wxString t = title();
    set_font(gc, ui_font(this, 9.75, true), tok.ink);
    double box = std::min(room, text_w(gc, t) + 1);
    text_in(gc, t, 0, 0, box, 18, -1);
    wxString sub = subtitle ? subtitle() : wxString();
    if (!sub.empty()) {
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        // The subtitle gets what the title leaves, after an 8 px gap.
        text_in(gc, sub, box + 8, 1, room - box - 8, 18, -1);
    }
    if (help_topic) {
        // hovered is compared with the hit count before AddHit, which is the index this key's hit
        // takes.
        help_key_draw(gc, this, hovered == (int)hits.size(), W - 18, 0, 18);
        AddHit(wxRect((int)W - 18, 0, 18, 18), PR_HELP_HIT, U(shp_text(10)));
    }
}

void PrTitle::Clicked(int id)
{
    if (id == PR_HELP_HIT && help_topic) help_open(frame, help_topic);
}

wxString PrTitle::TipFor(int id) { return id == PR_HELP_HIT ? U(shp_text(10)) : wxString(); }

// ---- cycle choice -------------------------------------------------------------------------------

void PrSeg::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const spr_panel_t *p = spr_panel();
    pp_ground(gc, size);
    // Three equal columns fit between two 4 px gaps. A width of 308 gives columns 100 px wide at x
    // 0, 104 and 208.
    double s = (size.x - 8) / 3.0;
    for (int i = 0; i < 6; i++) {
        // Cycles 0 to 2 sit on the row at y 2 and cycles 3 to 5 on the row at y 34. Two 28 px
        // buttons fit in the part's fixed 70 px.
        double x = (s + 4) * (i % 3), y = 32 * (i / 3) + 2;
        bool chosen = i == p->cycle;
        // Hover only lightens a button outside shadow mode, where a click does nothing.
        wxColour fill = chosen ? tok.accent_ground : hovered == (int)hits.size() && !p->shadow ? tok.panel : tok.raised;
        fill_rect(gc, x, y, s, 28, fill, 6);
        frame_rect(gc, x, y, s, 28, chosen ? tok.accent : tok.line, 6, 1);
        set_font(gc, ui_font(this, 9.375, chosen), chosen ? tok.accent_text : tok.ink_soft);
        text_in(gc, U(spr_cycle_name(i)), x + 2, y, s - 4, 28, 0);
        AddHit(wxRect((int)x, (int)y, (int)s, 28), PR_SEG_HIT + i, wxString());
    }
}

void PrSeg::Clicked(int id)
{
    int i = id - PR_SEG_HIT;
    const spr_panel_t *p = spr_panel();
    // Clicks outside the six hits, in shadow mode, or in stage 1 leave the cycle unchanged.
    // AccState reports the same conditions as its bit 1.
    if (i < 0 || i > 5 || p->shadow || p->stage == 1) return;
    spr_set_cycle(i);
    // on_pick runs after the model has taken the new cycle, so the panel reads the new cycle.
    on_pick();
}

bool PrSeg::Acts(int) { return !spr_panel()->shadow; }

wxString PrSeg::AccName(int id)
{
    int i = id - PR_SEG_HIT;
    return i >= 0 && i < 6 ? U(spr_cycle_name(i)) : wxString();
}

int PrSeg::AccState(int id)
{
    int i = id - PR_SEG_HIT;
    if (i < 0 || i > 5) return 0;
    const spr_panel_t *p = spr_panel();
    // Bit 2 marks the chosen cycle and bit 1 a refused click. The chosen cycle in shadow mode
    // therefore gives 3.
    return (i == p->cycle ? 2 : 0) | (p->shadow || p->stage == 1 ? 1 : 0);
}

// ---- separator ----------------------------------------------------------------------------------

void PrSep::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    pp_ground(gc, size);
    // The 1 px rule at y 8 sits in the middle of the part's 17 px.
    fill_rect(gc, 0, 8, size.x, 1, tok.line, 0);
}

// ---- checks -------------------------------------------------------------------------------------

static wxString pc_side_by_side(const spr_check_t &c) { return U(c.text) + " " + U(c.detail); }

bool PrChecks::OneLine(int i, double text_w_)
{
    const spr_panel_t *p = spr_panel();
    if (i < 0 || i >= pp_checks(p)) return true;
    const spr_check_t &c = p->checks[i];
    // With no detail, nothing needs to fit beside the name.
    if (!c.detail[0]) return true;
    // This measures the same "name detail" string that Draw writes side by side.
    return text_w_ >= line_w(this, ui_font(this, 9, false), pc_side_by_side(c));
}

double PrChecks::RowH(int i, int width)
{
    const spr_panel_t *p = spr_panel();
    if (i < 0 || i >= pp_checks(p)) return 0;
    const spr_check_t &c = p->checks[i];
    wxFont font = ui_font(this, 9, false);
    // Text starts at x 20, after the 14 px glyph column and a 6 px gap.
    double w = width - 20;
    double h = wrapped_h(this, font, U(c.text), w, 9);
    // The name may take 9 lines and the detail 3, the same limits Draw passes to text_wrap.
    if (!OneLine(i, w)) h += wrapped_h(this, font, U(c.detail), w, 3);
    // Each row is at least 20 px, so the 16 px glyph drawn at y + 2 always fits.
    return std::max(h + 4, 20.0);
}

double PrChecks::Height(int width)
{
    double h = 0;
    for (int i = 0; i < pp_checks(spr_panel()); i++) h += RowH(i, width);
    return h;
}

void PrChecks::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    static const char *const glyphs[3] = {"✓", "!", "✕"};
    const spr_panel_t *p = spr_panel();
    double W = size.x;
    pp_ground(gc, size);
    drawn_bottom = 0;
    wxFont font = ui_font(this, 9, false);
    double top = 0;
    for (int i = 0; i < pp_checks(p); i++) {
        const spr_check_t &c = p->checks[i];
        // Levels outside 0 to 2 are clamped, so the glyph and ink tables are never indexed past
        // their ends.
        int level = std::clamp(c.level, 0, 2);
        double y = top + 2, bottom;
        const wxColour ink[3] = {tok.good, tok.warn, tok.bad};
        set_font(gc, ui_font(this, 9, true), ink[level]);
        text_in(gc, wxString::FromUTF8(glyphs[level]), 0, y, 14, 16, 0);
        wxString name = U(c.text), detail = U(c.detail);
        if (!detail.empty() && OneLine(i, W - 20)) {
            set_font(gc, font, tok.ink);
            // The detail starts after the name and a space, the width OneLine measured.
            double d = text_w(gc, name + " ");
            text_in(gc, name, 20, y, d, 16, -1);
            set_font(gc, font, tok.ink_faint);
            text_in(gc, detail, 20 + d, y, W - 20 - d, 16, -1);
            bottom = y + 16;
        } else {
            set_font(gc, font, tok.ink);
            double h = text_wrap(gc, name, 20, y, W - 20, 9, true);
            if (!detail.empty()) {
                set_font(gc, font, tok.ink_faint);
                h += text_wrap(gc, detail, 20, y + h, W - 20, 3, true);
            }
            // A row ends no higher than one 16 px line, even when the wrapped height is smaller.
            bottom = std::max(y + 16, y + h);
        }
        // drawn_bottom keeps the lowest edge drawn by any row in this pass.
        drawn_bottom = std::max(drawn_bottom, bottom);
        // Rows advance by RowH, the same heights Height sums, so the drawing matches the part's
        // size.
        top += RowH(i, size.x);
    }
}

// ---- results ------------------------------------------------------------------------------------

void PrResult::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const spr_panel_t *p = spr_panel();
    // Labels take 36% of the width. The two value columns share the rest after two 6 px gaps. For
    // W = 300, l = 108 and c = 90, so the machine column starts at 114 and the work column at 210.
    double W = size.x, l = 0.36 * W, c = (W - l - 12) / 2;
    pp_ground(gc, size);
    double y = 0;
    if (!rows_only) {
        wxString title = U(p->result_title);
        set_font(gc, ui_font(this, 9.75, true), tok.ink);
        // The title is capped at 62% of the width so the time after it keeps some room.
        double t = std::min(0.62 * W, text_w(gc, title) + 1);
        text_in(gc, title, 0, 0, t, 18, -1);
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        text_in(gc, U(p->result_when), t + 8, 1, W - t - 8, 18, -1);
        set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
        text_in(gc, U(p->col_machine), l + 6, 26, c, 18, 1);
        text_in(gc, U(p->col_work), l + 12 + c, 26, c, 18, 1);
        y = 44;
    }
    for (int i = 0; i < pp_rows(p); i++, y += 20) {
        const spr_row_t &r = p->rows[i];
        set_font(gc, ui_font(this, 9.375, false), tok.ink_soft);
        text_in(gc, U(r.label), 0, y, l, 20, -1);
        set_font(gc, mono_font(this, 9.375, false), tok.ink);
        // A measure row has one value spanning both columns.
        if (r.measure) {
            text_in(gc, U(r.machine), l + 6, y, W - l - 6, 20, 1);
        } else {
            text_in(gc, U(r.machine), l + 6, y, c, 20, 1);
            text_in(gc, U(r.work), l + 12 + c, y, c, 20, 1);
        }
    }
    // With rows_only the part stops after the rows, which matches its Height of 20 px a row.
    if (rows_only) return;
    if (p->comp_line[0]) {
        set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
        y += 6 + text_wrap(gc, U(p->comp_line), 0, y + 6, W, 99, true);
    }
    int n = pp_touches(p);
    if (n > 0) {
        fill_rect(gc, 0, y + 8, W, 1, tok.line, 0);
        // The box starts 17 px below the text: 8 px to the rule, then 9 px more. It is 18 px per
        // touch plus 14 px, so 3 touches give 68 px.
        double box = y + 17, h = 18.0 * n + 14;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(tok.raised));
        gc->DrawRoundedRectangle(0, box, W, h, 6);
        half_pixel_outline(gc, 0, box, W, h, tok.line, 6);
        set_font(gc, mono_font(this, 8.625, false), tok.ink_soft);
        for (int k = 0; k < n; k++) text_in(gc, U(p->touches[k]), 8, box + 7 + 18 * k, W - 16, 18, -1);
    }
}

double PrResult::Height(int width)
{
    const spr_panel_t *p = spr_panel();
    int rows = pp_rows(p), n = pp_touches(p);
    if (rows_only) return 20.0 * rows;
    double h = 44 + 20.0 * rows;
    if (p->comp_line[0]) h += 6 + wrapped_h(this, ui_font(this, 8.625, false), U(p->comp_line), width, 99);
    if (n > 0) h += 17 + 18.0 * n + 14;
    return h;
}

// ---- twin badge ---------------------------------------------------------------------------------

void PrTwin::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x;
    pp_ground(gc, size);
    wxString badge = U(spr_label(29));
    set_font(gc, ui_font(this, 8.625, true), tok.accent_text);
    // The badge is the word plus 14 px of padding, drawn as a pill with radius 10.
    double b = text_w(gc, badge) + 14;
    fill_rect(gc, 0, 0, b, 20, tok.accent_ground, 10);
    text_in(gc, badge, 0, 0, b, 20, 0);
    set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
    text_wrap(gc, U(spr_label(30)), b + 8, 2, W - b - 8, 99, true);
}

// The 110 px held back is the badge's assumed 102 px plus the 8 px gap before the note.
double PrTwin::Height(int width)
{
    // Measured for a badge of about 102 px, whatever the language makes of it.
    return std::max(20.0, wrapped_h(this, ui_font(this, 8.625, false), U(spr_label(30)), width - 110, 99));
}

// ---- wrapped text -------------------------------------------------------------------------------

PrText::PrText(wxWindow *parent, StudioFrame *frame_, std::function<void()> relayout_,
               std::function<wxString()> text_, double px_, std::function<wxColour()> colour_)
    : PrPart(parent, frame_, std::move(relayout_)), text(std::move(text_)), colour(std::move(colour_)), px(px_)
{
}

void PrText::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    pp_ground(gc, size);
    // px is converted to points at 0.75. Without a colour function, the text uses the muted
    // colour.
    set_font(gc, ui_font(this, 0.75 * px, false), colour ? colour() : tok.ink_faint);
    text_wrap(gc, text(), 0, 6, size.x, 99, true);
}

double PrText::Height(int width)
{
    wxString t = text();
    // Empty text takes no height, so the part collapses in the card.
    if (t.empty()) return 0;
    return wrapped_h(this, ui_font(this, 0.75 * px, false), t, width, 99) + 6;
}

// ---- hint under a control -----------------------------------------------------------------------

int PrUnderList::Indent(int width)
{
    // d is the anchor's left edge measured from this part's left edge.
    int d = anchor ? anchor->GetPosition().x - GetPosition().x : 0;
    int half = width > 1 ? width / 2 : 0;
    // With no anchor, or an anchor at or left of this part, the indent is 72 px when the width
    // exceeds 143, else half the width. A width of 120 gives 60.
    if (d <= 0) return width > 143 ? 72 : half;
    // An anchor past half the width is held to half. At width 300, an anchor 200 px in gives 150
    // and one 90 px in gives 90.
    if (d > width / 2) return half;
    return d;
}

void PrUnderList::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    pp_ground(gc, size);
    // A hidden hint keeps only the ground, which matches its zero Height.
    if (shown && !shown()) return;
    int indent = Indent(size.x);
    set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
    text_wrap(gc, text(), indent, 6, size.x - indent, 99, true);
}

double PrUnderList::Height(int width)
{
    if (shown && !shown()) return 0;
    wxString t = text();
    if (t.empty()) return 0;
    return wrapped_h(this, ui_font(this, 8.625, false), t, width - Indent(width), 99) + 6;
}

// ---- hint beside a control ----------------------------------------------------------------------

double PrBesideHint::Lines(int width)
{
    wxFont font = ui_font(this, 8.625, false);
    // The height of one line is measured once with a single letter. The ratio then gives the line
    // count. A zero line height returns 0 instead of dividing.
    double line = wrapped_h(this, font, "M", 1000, 99);
    if (line <= 0) return 0;
    return wrapped_h(this, font, text(), width, 99) / line;
}

double PrBesideHint::Height(int width)
{
    wxString t = text();
    if (t.empty()) return 0;
    bool flag = moved && *moved;
    // Below 8 px nothing can be measured, so the current placement stands: 0 px when moved, else
    // the 6 px top gap.
    if (width <= 7) return flag ? 0 : 6;
    // More than 2.5 lines means 3 or more, which moves the hint under its control.
    bool under = Lines(width) > 2.5;
    // The flag flips and on_moved is queued only when the answer changes, so repeated Height calls
    // queue no extra re-layouts.
    if (moved && under != *moved) {
        *moved = under;
        // Not from inside a size event: the owner re-lays out the page in its answer.
        if (on_moved) CallAfter(on_moved);
    }
    // While the under-list shows the text, this part takes no height.
    return under ? 0 : wrapped_h(this, ui_font(this, 8.625, false), t, width, 99) + 6;
}

void PrBesideHint::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    pp_ground(gc, size);
    // Only one of the two parts draws the text: this one stays blank while moved.
    if (moved && *moved) return;
    set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
    text_wrap(gc, text(), 0, 6, size.x, 99, true);
}
