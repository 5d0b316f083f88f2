// The machines view of the library page: the title with the new-machine key and the search box,
// the machine table ("My machines") and the model cards ("Models"), scrolled as one painting;
// clicks pick a row, open a machine, show or close a practice machine, or make a new machine.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/brush.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/pen.h>
#include <wx/srchctrl.h>
#include <wx/toplevel.h>

#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "session/machines.h"
#include "studio/studio.h"
#include "studio/studio_aiact.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The model's picture on its card, a design asset in the embedded files.
static const char *const hero_png = "@machine/hero.png";

// Row hits start far above the fixed ids, so no number of rows reaches the keys or another range.
enum {
    // Each row-related family owns LM_RANGE ids starting at its base, and the row's index in the
    // shown table is added to that base. The Open key of shown row 3 is 110003, and Clicked
    // subtracts the base again. The three single keys sit below every range.
    LM_ROW = 100000,
    LM_OPEN = 110000,
    LM_VIEW = 120000,
    LM_CLOSE = 130000,
    LM_RANGE = 10000,
    LM_NEW = 3400,
    LM_CARD_NEW = 3401,
    LM_IMPORT = 3402
};

// Palette numbers to theme tokens, as on the detail card. Any number not listed, 7 among them,
// gives tok.ink.
static wxColour lm_pal(int i)
{
    switch (i) {
    case 0: return tok.ground;
    case 1: return tok.panel;
    case 2: return tok.raised;
    case 4: return tok.line;
    case 5: return tok.line_strong;
    case 8: return tok.ink_soft;
    case 9: return tok.ink_faint;
    case 10: return tok.accent;
    case 11: return tok.accent_ground;
    case 12: return tok.orange;
    case 13: return tok.violet;
    case 14: return tok.good;
    case 30: return tok.violet_ground;
    case 32: return tok.good_ground;
    case 36: return tok.orange_ground;
    default: return tok.ink;
    }
}

static bool lm_design_shots(void)
{
    // Any value of the variable beginning with "site" turns on design-shot mode, which shows one
    // card fewer.
    const char *shots = getenv("FERROWVALE_DESIGN_SHOTS");
    return shots && !strncmp(shots, "site", 4);
}

// ---- geometry ---------------------------------------------------------------------------------

void libmain_columns(double w, double out[5])
{
    // The four fixed columns scale by f = (w - 174) / 808, held between 0.5 and 1, and the last
    // column takes whatever is left. At w 982, f is 1, the four take 808 and the last gets 174. At
    // w 578, f is 0.5, the four take 404 and the last still gets 174. Below that, the last column
    // is 0 and the table is wider than w.
    double f = std::min(1.0, std::max(0.5, (w - 174) / 808));
    out[0] = 232 * f;
    out[1] = 176 * f;
    out[2] = 232 * f;
    out[3] = 168 * f;
    out[4] = std::max(0.0, w - out[0] - out[1] - out[2] - out[3]);
}

// Three cards in normal mode: the model, an illustration and the import card. Design shots drop
// the illustration, because Cards draws the first card as the model, the last as import and those
// between as illustrations.
int libmain_card_count(void) { return lm_design_shots() ? 2 : 3; }

// Cards are 304 px wide with a 20 px gap, a stride of 324. Adding 20.5 allows for the last card
// having no gap after it: w 628 gives 2 columns and w 627 gives 1. At least one column is always
// returned.
static int lm_card_cols(double w) { return std::max(1, (int)std::floor((w + 20.5) / 324)); }

double libmain_cards_h(double w, int cards)
{
    int cols = lm_card_cols(w);
    int rows = (cards + cols - 1) / cols;
    // Rows are 330 px tall with 20 px between them: three cards in one column take 3 × 330 + 2 ×
    // 20 = 1030. Zero cards take 0.
    return rows < 1 ? 0 : rows * 330.0 + (rows - 1) * 20.0;
}

// The table's view filter and the count beside "My machines" (which leaves out the real row).
bool libmain_row_shown(const Row &r, int view)
{
    switch (view) {
    case 1: return r.kind == 0;
    case 2: return r.kind == 1;
    case 3: return r.kind == 2;
    default: return true;
    }
}

static bool lm_row_counted(const Row &r, int view)
{
    // Real rows never count, and the view that shows only real rows counts 0, so the number beside
    // the heading can differ from the rows in the table.
    if (r.kind == 2) return false;
    switch (view) {
    case 1: return r.kind == 0;
    case 2: return r.kind == 1;
    case 3: return false;
    default: return true;
    }
}

// The same gate as copying on the detail card (level 2 or more and a free slot), used for both
// new-machine keys.
static bool lm_new_enabled(void) { return sm_level() >= 2 && mach_count() < MACH_MAX; }

namespace {

// The whole page is one painting moved by its own scroll offset. Only the search box is a real
// child window, and Place moves it with the painting. Row hits hold indices into shown_ids, taken
// at the last paint, so a click resolves to the row that was painted.
class LibMain : public Drawn {
public:
    // Scroll offset in pixels, subtracted from every y that Draw paints.
    int scroll = 0;
    wxSearchCtrl *search;
    // Height of everything painted, in unscrolled pixels; it sets the wheel's limit.
    int content_h = 0;
    wxBitmap hero;
    std::vector<wxString> shown_ids;
    double paint_h = 0;   // rows wholly outside it keep their hits but are not painted

    LibMain(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxDefaultSize)
    {
        search = new wxSearchCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                  "searchCtrl");
        search->ShowCancelButton(true);
        search->SetDescriptiveText(T("lib", "Find a machine or a model"));
        search->Bind(wxEVT_TEXT, [this](wxCommandEvent &) {
            // Each keystroke stores the query and rebuilds the library, which filters the rows.
            lib.query = search->GetValue();
            library_update(frame, true);
        });
        Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
            Place();
            // Skip lets the size event reach Drawn's own handling after the box is placed.
            e.Skip();
        });
    }

    void Place()
    {
        int W = GetClientSize().x;
        // The box is 220 px wide and ends 12 px left of the new-machine key, whose width is at
        // least 108. With W 1000 and key_w 120, x is 1000 - 24 - 120 - 12 - 220 = 624. Its y
        // follows the scroll.
        int x = (int)(W - 24 - std::max(lib.key_w, 108.0) - 12 - 220);
        search->SetSize(x, 24 - scroll, 220, 24);
    }

    bool ScrollsV() const override { return true; }

    // Hovered: the kit's hovered hit is the one about to be added.
    bool Next() const { return hovered == (int)hits.size(); }

    void Draw(wxGraphicsContext *gc, const wxSize &size) override
    {
        double W = size.x, s = scroll;
        paint_h = size.y;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(lm_pal(0)));
        gc->DrawRectangle(0, 0, W, size.y);
        set_font(gc, ui_font(this, 15, true), lm_pal(7));
        text_in(gc, T("lib", "Machine library"), 24, 10 - s, (W - 48) / 2, 28, -1);
        wxString label = T("machines", "New machine…");
        set_font(gc, ui_font(this, 9.375, true), lm_pal(7));
        double lw = text_w(gc, label);
        // The key's width is the label plus 47, at least 108. key_need (the label plus 35) is kept
        // for the layout self-test.
        double kw = std::max(lw + 47, 108.0);
        lib.key_need = lw + 35;
        // The search box's place depends on key_w, so a changed width moves the box through
        // CallAfter rather than during this paint.
        if (kw != lib.key_w) {
            lib.key_w = kw;
            CallAfter([this] { Place(); });
        }
        double kx = W - 24 - kw;
        set_font(gc, ui_font(this, 9.375, false), lm_pal(8));
        text_in(gc,
                T("lib", "Each machine keeps its own world: position, workpiece, tools, offsets, temperature and "
                         "odometer, saved as the window closes."),
                24, 40 - s, std::min(kx - 40, 600.0), 20, -1);
        bool can_new = lm_new_enabled();
        button(gc, this, kx, 21 - s, kw, 30, label, Next(), can_new, true, "plus");
        AddHit(wxRect((int)kx, (int)(21 - s), (int)kw, 30), LM_NEW, label);

        double y = 78 - s;
        int n = 0;
        // The count uses lm_row_counted, so it leaves out the real row even when the table shows
        // it.
        for (const Row &r : lib.rows)
            if (lm_row_counted(r, lib.view)) n++;
        wxString heading = T("lib", "My machines");
        set_font(gc, ui_font(this, 10.5, true), lm_pal(7));
        double hw = text_w(gc, heading);
        text_in(gc, heading, 24, y, hw + 1, 24, -1);
        const mach_t *cur = mach_current();
        set_font(gc, ui_font(this, 9, false), lm_pal(9));
        text_in(gc, wxString::Format(T("lib", "%d · viewing “%s”"), n, U(cur ? cur->name : "")), 24 + hw + 10, y,
                W - 48 - hw, 24, -1);
        y = Table(gc, 24, y + 30, W - 48);
        int runs = sac_rows(SAC_RUNS);
        // The note about hidden copies appears only while some exist, and it pushes everything
        // below down by 26 px.
        if (runs > 0) {
            set_font(gc, ui_font(this, 9, false), lm_pal(9));
            text_in(gc,
                    wxString::Format(T("lib", "%d hidden copies in use: they are not machines - see and stop them "
                                              "in AI activity."),
                                     runs),
                    26, y + 8, W - 48, 18, -1);
            y += 26;
        }
        y += 18;
        wxString models = T("lib", "Models");
        set_font(gc, ui_font(this, 10.5, true), lm_pal(7));
        double mw = text_w(gc, models);
        text_in(gc, models, 24, y, mw + 1, 24, -1);
        set_font(gc, ui_font(this, 9, false), lm_pal(9));
        text_in(gc, wxString::Format(T("lib", "%d · models keep their own names"), 1), 24 + mw + 10, y, W - 48, 24,
                -1);
        double hc = Cards(gc, 24, y + 34, W - 48);
        // y already includes -s, so adding s back gives the content height in unscrolled pixels.
        content_h = (int)(s + y + 34 + hc + 24);
    }

    void Line(wxGraphicsContext *gc, double x, double y, double w)
    {
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(lm_pal(4)));
        gc->DrawRectangle(x, y, w, 1);
    }

    // Draws orange diagonal stripes, 8 px wide at alpha 10 and 16 px apart, clipped to the row.
    // Each stripe rises 54 px over 54 px, so starting 54 px left and ending 54 px past the row
    // leaves no bare corner.
    void Hatch(wxGraphicsContext *gc, double x, double yr, double w)
    {
        gc->PushState();
        gc->Clip(x + 1, yr, w - 2, 53);
        wxColour c = lm_pal(12);
        gc->SetPen(wxPen(wxColour(c.Red(), c.Green(), c.Blue(), 10), 8));
        for (double k = -54; k < w + 54; k += 16) gc->StrokeLine(x + k, yr + 54, x + k + 54, yr);
        gc->PopState();
        gc->SetPen(*wxTRANSPARENT_PEN);
    }

    double Table(wxGraphicsContext *gc, double x, double y0, double w)
    {
        double c[5];
        libmain_columns(w, c);
        double x1 = x + c[0], x2 = x1 + c[1], x3 = x2 + c[2], x4 = x3 + c[3];
        std::vector<const Row *> rows;
        for (const Row &r : lib.rows)
            if (libmain_row_shown(r, lib.view)) rows.push_back(&r);
        // A 30 px header plus 54 px per shown row.
        double h = 30 + 54.0 * (double)rows.size();
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(lm_pal(1)));
        gc->DrawRoundedRectangle(x, y0, w, h, 8);
        gc->SetBrush(wxBrush(lm_pal(2)));
        gc->DrawRectangle(x + 1, y0 + 1, w - 2, 29);
        Line(gc, x, y0 + 29, w);
        static const char *const heads[5] = {i18n_mark("lib", "Machine"), i18n_mark("lib", "Kind"),
                                             i18n_mark("lib", "State"), i18n_mark("lib", "Workpiece and tool"),
                                             i18n_mark("lib", "Last / actions")};
        const double xs[5] = {x, x1, x2, x3, x4};
        set_font(gc, ui_font(this, 9, false), lm_pal(9));
        // Headings go through T on each paint, so a language change shows at the next paint. The
        // last heading is right-aligned, above the right-aligned actions.
        for (int k = 0; k < 5; k++) text_in(gc, T("lib", heads[k]), xs[k] + 12, y0, c[k] - 24, 30, k == 4 ? 1 : -1);

        Row *pick = picked();
        double r_edge = x + w - 12;
        for (size_t i = 0; i < rows.size(); i++) {
            const Row &r = *rows[i];
            double yr = y0 + 30 + 54.0 * (double)i;
            // Real rows (kind 2) get no hit, so they cannot be picked or hovered.
            bool real = r.kind == 2;
            // Rows wholly above or below the window are not painted, but pickable rows still add
            // their hit, so the hit list covers every pickable row.
            if (yr + 54 < 0 || yr > paint_h) {
                if (!real) AddHit(wxRect((int)x, (int)yr, (int)w, 54), LM_ROW + (int)i, RowTip(r));
                continue;
            }
            // Background precedence is picked, then hatched real, then hovered.
            if (&r == pick) {
                gc->SetPen(*wxTRANSPARENT_PEN);
                gc->SetBrush(wxBrush(lm_pal(11)));
                gc->DrawRectangle(x + 1, yr, w - 2, 53);
            } else if (real) {
                Hatch(gc, x, yr, w);
            } else if (Next()) {
                gc->SetPen(*wxTRANSPARENT_PEN);
                gc->SetBrush(wxBrush(lm_pal(2)));
                gc->DrawRectangle(x + 1, yr, w - 2, 53);
            }
            // There is no separator under the last row; the table's border closes it.
            if (i + 1 < rows.size()) Line(gc, x, yr + 53, w);
            if (!real) AddHit(wxRect((int)x, (int)yr, (int)w, 54), LM_ROW + (int)i, RowTip(r));
            draw_icon(gc, this, "mill", x + 13, yr + 17, 20, lm_pal(real ? 12 : 8), false);
            set_font(gc, ui_font(this, 9.75, true), lm_pal(7));
            text_in(gc, r.name, x + 43, yr + 8, c[0] - 55, 18, -1);
            set_font(gc, ui_font(this, 8.625, false), lm_pal(9));
            text_in(gc, r.line, x + 43, yr + 27, c[0] - 55, 17, -1);
            Kind(gc, r, x1 + 12, yr + 18, x2);
            // State is given c[0] - 24 as its width; libmain_columns makes c[0] equal c[2].
            State(gc, r, x2 + 12, yr, c[0] - 24);
            set_font(gc, ui_font(this, 9.375, false), lm_pal(7));
            text_in(gc, r.work, x3 + 12, yr, c[3] - 24, 54, -1);
            Actions(gc, r, (int)i, r_edge, yr, c[4]);
        }
        gc->SetPen(wxPen(lm_pal(4), 1));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawRoundedRectangle(x, y0, w, h, 8);
        gc->SetPen(*wxTRANSPARENT_PEN);
        // Refreshed after every paint, in the order of the hits' indices.
        shown_ids.clear();
        for (const Row *r : rows) shown_ids.push_back(r->id);
        return y0 + h;
    }

    static wxString RowTip(const Row &r) { return r.line.empty() ? r.name : r.name + " - " + r.line; }

    void Kind(wxGraphicsContext *gc, const Row &r, double x, double y, double x_end)
    {
        double tw = 0;
        if (r.kind == 0) {
            tag(gc, this, x, y, T("lib", "In the window"), lm_pal(2), lm_pal(8), &tw);
            if (!r.in_window) return;
            wxString viewing = T("machines", "Viewing");
            set_font(gc, ui_font(this, 8.625, true), lm_pal(14));
            double vx = x + tw + 6;
            // The "Viewing" tag is measured in the bold 8.625 face set just before. It is drawn
            // only when it ends 12 px or more before the next column.
            if (vx + text_w(gc, viewing) + 12 <= x_end) tag(gc, this, vx, y, viewing, lm_pal(32), lm_pal(14), nullptr);
        } else if (r.kind == 1) {
            tag(gc, this, x, y, T("lib", "Practice · AI"), lm_pal(30), lm_pal(13), &tw);
        } else {
            tag(gc, this, x, y, T("lib", "Real"), lm_pal(36), lm_pal(12), &tw);
        }
    }

    void State(wxGraphicsContext *gc, const Row &r, double sx, double yr, double a)
    {
        if (r.dot != 0) {
            gc->SetPen(*wxTRANSPARENT_PEN);
            gc->SetBrush(wxBrush(lm_pal(r.dot == 1 ? 14 : 9)));
            gc->DrawRoundedRectangle(sx, yr + 23, 8, 8, 4);
            sx += 14;
            a -= 14;
        }
        // The dot moves the text 14 px right and narrows it by the same amount. The state is
        // capped at the available width and the place fills what remains. With a = 208 and a state
        // 80 px wide, the place starts 80 px in and has 128 px.
        set_font(gc, ui_font(this, 9.375, r.dot == 1), r.colour.IsOk() ? r.colour : lm_pal(8));
        double sw = text_w(gc, r.state);
        text_in(gc, r.state, sx, yr, std::min(sw, a) + 1, 54, -1);
        set_font(gc, ui_font(this, 9.375, false), lm_pal(7));
        text_in(gc, r.where, sx + std::min(sw, a), yr, std::max(a - sw, 0.0), 54, -1);
    }

    void Key(wxGraphicsContext *gc, double x, double y, double w, const wxString &label, int id, const Row &r)
    {
        button(gc, this, x, y, w, 26, label, Next(), true, false, nullptr);
        // The hit's text adds the row's name, so each row's key has its own name.
        AddHit(wxRect((int)x, (int)y, (int)w, 26), id, label + " " + r.name);
    }

    void Actions(wxGraphicsContext *gc, const Row &r, int i, double re, double yr, double c4)
    {
        // Actions are right-aligned to re. The window's machine shows its workspace in up to 150
        // px, other registry rows get Open, and practice rows get View and Close 6 px apart. Real
        // rows get a disabled Connect key that adds no hit.
        double ky = yr + 14;
        if (r.kind == 0 && r.in_window) {
            double v = c4 - 24 >= 150 ? 150 : std::max(c4 - 24, 0.0);
            set_font(gc, ui_font(this, 9.375, false), lm_pal(9));
            text_in(gc, r.workspace, re - v, yr, v, 54, 1);
        } else if (r.kind == 0) {
            Key(gc, re - 50, ky, 50, T("machines", "Open"), LM_OPEN + i, r);
        } else if (r.kind == 1) {
            Key(gc, re - 106, ky, 50, T("lib", "View"), LM_VIEW + i, r);
            Key(gc, re - 50, ky, 50, T("lib", "Close"), LM_CLOSE + i, r);
        } else {
            button(gc, this, re - 59, ky, 59, 26, T("lib", "Connect…"), false, false, false, nullptr);
        }
    }

    // ---- cards ----

    void Chips(wxGraphicsContext *gc, double cx, double y, const char *const *names, int count)
    {
        double x = cx + 14;
        set_font(gc, ui_font(this, 8.625, false), lm_pal(8));
        for (int k = 0; k < count; k++) {
            wxString text = T("lib", names[k]);
            double cw = text_w(gc, text) + 14;
            if (k > 0 && x + cw > cx + 290) {
                y += 27;
                x = cx + 14;
            }
            gc->SetPen(wxPen(lm_pal(4), 1));
            gc->SetBrush(wxBrush(lm_pal(2)));
            gc->DrawRoundedRectangle(x, y, cw, 22, 4);
            text_in(gc, text, x, y, cw, 22, 0);
            x += cw + 5;
        }
        gc->SetPen(*wxTRANSPARENT_PEN);
    }

    double Cards(wxGraphicsContext *gc, double x, double y, double w)
    {
        int cols = lm_card_cols(w);
        int cards = libmain_card_count();
        for (int k = 0; k < cards; k++) {
            // Cards are placed on a 324 by 350 grid. Off-screen cards are not painted, but the
            // model row is still measured for the self-test, and the import card's hit is still
            // added.
            double cx = x + (k % cols) * 324.0, cy = y + (k / cols) * 350.0;
            if (cy > paint_h || cy + 330 < 0) {
                if (k == 0) ModelRow(gc, cx, cy, false);
                if (k == cards - 1)
                    AddHit(wxRect((int)cx, (int)cy, 304, 330), LM_IMPORT, T("lib", "Import a model's archive…"));
                continue;
            }
            if (k == 0)
                ModelCard(gc, cx, cy);
            else if (k == cards - 1)
                ImportCard(gc, cx, cy);
            else
                IllustrationCard(gc, cx, cy);
        }
        return libmain_cards_h(w, cards);
    }

    void Hero()
    {
        // The picture is decoded once from the embedded asset, and the PNG handler is added if no
        // handler is registered. When the asset is missing or cannot be read, hero stays empty,
        // the card has no picture, and the load is tried again on the next paint.
        if (hero.IsOk()) return;
        const builtin_file *f = builtin_find(hero_png);
        if (!f || f->end <= f->begin) return;
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
        wxMemoryInputStream in(f->begin, (size_t)(f->end - f->begin));
        wxImage image;
        if (image.LoadFile(in, wxBITMAP_TYPE_PNG) && image.IsOk()) hero = wxBitmap(image);
    }

    void ModelCard(wxGraphicsContext *gc, double cx, double cy)
    {
        gc->SetPen(wxPen(lm_pal(10), 2));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawRoundedRectangle(cx - 2, cy - 2, 308, 334, 10);
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(lm_pal(1)));
        gc->DrawRoundedRectangle(cx, cy, 304, 330, 8);
        gc->SetBrush(wxBrush(*wxWHITE));
        gc->DrawRectangle(cx + 1, cy + 1, 302, 123);
        Line(gc, cx, cy + 124, 304);
        Hero();
        if (hero.IsOk() && hero.GetWidth() > 0) {
            gc->PushState();
            gc->Clip(cx + 1, cy + 1, 302, 123);
            // The picture is 196 px wide, centred in the 302 px band ((302 - 196) / 2 + 1 = 54),
            // with its height kept to the image's ratio. It starts 8 px above the band and is
            // clipped to it.
            gc->DrawBitmap(hero, cx + 54, cy - 8, 196, 196.0 * hero.GetHeight() / hero.GetWidth());
            gc->PopState();
        }
        // The model name is the first word of the top bar's machine text. The space after it
        // separates it from the subtitle.
        wxString machine = U(sm_top_bar()->machine).BeforeFirst(' ') + " ";
        set_font(gc, ui_font(this, 11.25, true), lm_pal(7));
        double wT = text_w(gc, machine);
        text_in(gc, machine, cx + 14, cy + 134, wT, 22, -1);
        set_font(gc, ui_font(this, 9.375, false), lm_pal(8));
        text_in(gc, T("lib", "Three-axis desktop mill"), cx + 14 + wT, cy + 134, 276 - wT, 22, -1);
        static const char *const facts[3] = {i18n_mark("lib", "Travel X 200 · Y 150 · Z 80 mm"),
                                             i18n_mark("lib", "Spindle 800 W · 24 000 rpm · VFD"),
                                             i18n_mark("lib", "Controller Teensy 4.1")};
        set_font(gc, ui_font(this, 9, false), lm_pal(8));
        // Facts are 18.6 px apart, so the chips start at 160 + 3 × 18.6 + 8 = 223.8 below the
        // card's top.
        for (int k = 0; k < 3; k++) text_in(gc, T("lib", facts[k]), cx + 14, cy + 160 + 18.6 * k, 276, 18.6, -1);
        static const char *const chips[6] = {i18n_mark("lib", "3 axes"),      i18n_mark("lib", "VFD spindle"),
                                             i18n_mark("lib", "Spindle pump"), i18n_mark("lib", "Tool setter"),
                                             i18n_mark("lib", "Probe"),        i18n_mark("lib", "Vise / clamps")};
        Chips(gc, cx, cy + 223.8, chips, 6);

        ModelRow(gc, cx, cy, true);
    }

    // The model card's bottom row; its measurements are what the layout self-test reads, so they
    // are taken even when the card lies outside the view and is not painted.
    void ModelRow(wxGraphicsContext *gc, double cx, double cy, bool draw)
    {
        // Every measurement stored in lib here is what library_test_keys compares, and the stores
        // happen whether or not the row is drawn.
        double yb = cy + 290;
        wxString key = T("lib", "New machine");
        set_font(gc, ui_font(this, 9.375, false), lm_pal(7));
        double lw = text_w(gc, key);
        // The key is the label plus 24, at least 78, and ends at cx + 290.
        double kk = std::max(lw + 24, 78.0), kx = cx + 290 - kk;
        lib.card_key_w = kk;
        lib.card_key_need = lw + 16;
        lib.count_end = 0;
        lib.card_key_x = kx;
        wxString nominal = T("lib", "Nominal model, not calibrated");
        set_font(gc, ui_font(this, 8.625, true), lm_pal(8));
        // t holds the measured width plus 12 so it is valid when nothing is drawn. When the tag is
        // drawn, tag writes its own width into it.
        double t = text_w(gc, nominal) + 12;
        if (draw) tag(gc, this, cx + 14, yb + 5, nominal, lm_pal(2), lm_pal(8), &t);
        // Only the count is used. The 60 × 232 bytes are static, so they do not sit on the stack
        // on each paint.
        static char ids[60][32], labels[60][200];
        wxString count = wxString::Format(T("lib", "%d examples"), sm_examples(60, ids, labels));
        set_font(gc, ui_font(this, 9, false), lm_pal(9));
        double ex = cx + 14 + t + 8, ew = text_w(gc, count);
        // The count is shown only when it ends 8 px before the key. Otherwise count_end stays 0,
        // so the self-test finds no overlap.
        if (ex + ew <= kx - 8) {
            if (draw) text_in(gc, count, ex, yb, kx - 8 - ex, 28, -1);
            lib.count_end = ex + ew;
        }
        if (draw) button(gc, this, kx, yb, kk, 28, key, Next(), lm_new_enabled(), false, nullptr);
        AddHit(wxRect((int)kx, (int)yb, (int)kk, 28), LM_CARD_NEW, key);
    }

    void IllustrationCard(wxGraphicsContext *gc, double cx, double cy)
    {
        Dashed(gc, cx, cy, 304, 330);
        Dashed(gc, cx, cy, 304, 124);
        draw_icon(gc, this, "mill", cx + 104, cy + 14, 96, lm_pal(5), false);
        wxString name = T("lib", "Model B");
        set_font(gc, ui_font(this, 11.25, true), lm_pal(7));
        double nw = text_w(gc, name);
        text_in(gc, name, cx + 14, cy + 134, nw + 1, 22, -1);
        tag(gc, this, cx + 14 + nw + 8, cy + 136, T("lib", "Illustration"), lm_pal(2), lm_pal(8), nullptr);
        set_font(gc, ui_font(this, 9, false), lm_pal(8));
        // text_wrap's result, the wrapped text's extent over at most 3 lines, places the chips 8
        // px below it.
        double hw = text_wrap(gc,
                              T("lib", "Shows how models with other abilities appear: the panels follow what the "
                                       "model's archive says it has. Not a product plan."),
                              cx + 14, cy + 160, 276, 3, true);
        static const char *const chips[5] = {i18n_mark("lib", "4 axes (A)"), i18n_mark("lib", "Tool changer 8"),
                                             i18n_mark("lib", "Door interlock"), i18n_mark("lib", "Coolant"),
                                             i18n_mark("lib", "Air blast")};
        Chips(gc, cx, cy + 160 + hw + 8, chips, 5);
        set_font(gc, ui_font(this, 9, false), lm_pal(9));
        text_in(gc, T("lib", "Extra panels: A axis, tool changer, door"), cx + 14, cy + 290, 276, 28, -1);
    }

    void ImportCard(wxGraphicsContext *gc, double cx, double cy)
    {
        Dashed(gc, cx, cy, 304, 330);
        gc->SetPen(wxPen(lm_pal(5), 1));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawRoundedRectangle(cx + 128, cy + 110, 48, 48, 24);
        gc->SetPen(*wxTRANSPARENT_PEN);
        draw_icon(gc, this, "import", cx + 142, cy + 124, 20, lm_pal(8), false);
        wxString title = T("lib", "Import a model's archive…");
        set_font(gc, ui_font(this, 10.5, true), lm_pal(7));
        text_in(gc, title, cx, cy + 168, 304, 20, 0);
        set_font(gc, ui_font(this, 9, false), lm_pal(8));
        text_wrap(gc,
                  T("lib", "A model is a package: its archive (.machine.json), simulation model, 3D model, firmware "
                           "version and examples. Import it to make machines of that model."),
                  cx + 28, cy + 198, 248, 4, true);
        // The hit gives the card its tooltip; Acts returns false for it, so it does not act.
        AddHit(wxRect((int)cx, (int)cy, 304, 330), LM_IMPORT, title);
    }

    void Dashed(wxGraphicsContext *gc, double x, double y, double w, double h)
    {
        gc->SetPen(wxPen(lm_pal(5), 1, wxPENSTYLE_SHORT_DASH));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        // Inset by half a pixel so the 1 px dashed outline lies on pixel centres.
        gc->DrawRoundedRectangle(x + 0.5, y + 0.5, w - 1, h - 1, 8);
        gc->SetPen(*wxTRANSPARENT_PEN);
    }

    // ---- actions ----

    Row *RowAt(int i)
    {
        // The index is looked up in shown_ids and then matched by id in lib.rows. It returns null
        // when the index is out of range or the row has since gone.
        if (i < 0 || i >= (int)shown_ids.size()) return nullptr;
        for (Row &r : lib.rows)
            if (r.id == shown_ids[(size_t)i]) return &r;
        return nullptr;
    }

    // A deferred call on the main window, or on this view when there is none.
    template <class F> void Later(F fn)
    {
        wxWindow *top = studio_top(frame);
        (top ? top : static_cast<wxWindow *>(this))->CallAfter(fn);
    }

    void Clicked(int id) override
    {
        if (id >= LM_ROW && id < LM_ROW + LM_RANGE) {
            // Picking the window's own machine stores an empty pick.
            if (Row *r = RowAt(id - LM_ROW)) lib.pick = r->in_window ? wxString() : r->id;
            library_update(frame, true);
        } else if (id >= LM_OPEN && id < LM_OPEN + LM_RANGE) {
            if (Row *r = RowAt(id - LM_OPEN)) {
                std::string target(r->id.utf8_str());
                StudioFrame *f = frame;
                Later([f, target] { machines_switch(f, target.c_str()); });
            }
        } else if (id >= LM_VIEW && id < LM_VIEW + LM_RANGE) {
            StudioFrame *f = frame;
            // Every practice row's View sends the same command 124, whichever row was clicked.
            Later([f] { studio_command(f, 124); });
        } else if (id >= LM_CLOSE && id < LM_CLOSE + LM_RANGE) {
            Row *r = RowAt(id - LM_CLOSE);
            // Closing needs a practice index of 0 or more; the library is rebuilt either way.
            if (r && r->practice >= 0) sac_close_machine(r->practice);
            library_update(frame, true);
        } else if (id == LM_NEW || id == LM_CARD_NEW) {
            if (lm_new_enabled()) library_new(frame, false);
        }
    }

    wxString TipFor(int id) override
    {
        return id == LM_IMPORT
                   ? T("lib", "Later: a model is a package - its archive, simulation and 3D models, firmware and examples")
                   : wxString();
    }

    bool Acts(int id) override { return id != LM_IMPORT; }

    void WheelElsewhere(int steps) override
    {
        // Each wheel step moves 48 px, and positive steps scroll up. The offset is held between 0
        // and content_h minus the window's height, and it is 0 when everything fits. The search
        // box is placed again so it follows the scroll.
        int largest = content_h - GetClientSize().y;
        int was = scroll;
        scroll = largest <= 0 ? 0 : std::max(0, std::min(largest, scroll - 48 * steps));
        if (scroll != was) {
            Place();
            Refresh(false);
        }
    }
};

}   // namespace

wxWindow *libmain_create(wxWindow *parent, StudioFrame *frame) { return new LibMain(parent, frame); }

void libmain_words(wxWindow *main)
{
    // Sets the placeholder again through T, so it follows a change of language.
    if (LibMain *m = dynamic_cast<LibMain *>(main)) m->search->SetDescriptiveText(T("lib", "Find a machine or a model"));
}

const char *library_test_keys(StudioFrame *)
{
    // Static so the returned pointer stays valid until the next call. The answer is empty when
    // every key fits, and "not drawn" before any paint.
    static std::string answer;
    // Shown but its paint still queued (the page opened in this event): measure it off screen.
    LibMain *m = dynamic_cast<LibMain *>(page.main);
    // When the view is shown but its first paint is still queued, it is rendered into a 24-bit
    // bitmap so the measurements in lib get filled.
    if (lib.key_w <= 0 && m && m->IsShownOnScreen()) {
        wxSize size = m->GetClientSize();
        if (size.x > 0 && size.y > 0) {
            wxBitmap bmp(size.x, size.y, 24);
            wxMemoryDC dc(bmp);
            m->Render(dc, size);
        }
    }
    if (lib.key_w <= 0) return "not drawn";
    char part[160];
    answer.clear();
    // Each check adds its own clause: a new-machine key narrower than its label needs, a card key
    // narrower than its label needs, or an examples count that runs past the card key's left edge.
    if (lib.key_need > lib.key_w) {
        snprintf(part, sizeof part, "the new machine's key %.0f for %.0f; ", lib.key_w, lib.key_need);
        answer += part;
    }
    if (lib.card_key_w < lib.card_key_need) {
        snprintf(part, sizeof part, "the model card's key %.0f for %.0f; ", lib.card_key_w, lib.card_key_need);
        answer += part;
    }
    if (lib.count_end > lib.card_key_x) {
        snprintf(part, sizeof part, "the examples' count to %.0f, the key from %.0f", lib.count_end, lib.card_key_x);
        answer += part;
    }
    return answer.c_str();
}
