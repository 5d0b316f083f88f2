// The inspection results dock: a scrolled page holding one drawn table, one row per check with
// its design value, tolerance, measured value, deviation, the twin's value and the verdict. It
// computes nothing; it lays out and repaints only when the model's revision or the locale moved.
// The table drawn last is kept as a picture, so that a repaint of the same rows (scrolling, an
// uncovered window) copies it rather than measuring and drawing some 800 texts again.
#include "pages/inspect_dock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <cairo.h>

#include <wx/graphics.h>
#include <wx/sizer.h>
#include <wx/tokenzr.h>

#include "foundation/loc.h"
#include "pages/pages.h"
#include "studio_setup/studio_inspect.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

enum { IDK_HIT = 3000, IDK_COLS = 7 };

static const double idk_pt = 8.625;

// Column k of row r, as the model words it.
static const char *idk_cell(const sin_row_t &r, int k)
{
    switch (k) {
    case 0: return r.label;
    case 1: return r.design;
    case 2: return r.tol;
    case 3: return r.measured;
    case 4: return r.deviation;
    case 5: return r.twin;
    default: return r.verdict;
    }
}

static wxString idk_heading(int k) { return k >= 0 && k < 6 ? U(sin_text(12 + k)) : wxString(); }

// "Check", "Tolerance" and the verdict are words; the other columns are numbers.
static bool idk_ui_column(int k) { return k == 0 || k == 2 || k == 6; }

static int idk_row_height(const sin_row_t &r) { return strchr(r.label, '\n') ? 36 : 19; }

static const sin_row_t *idk_row(int id)
{
    const sin_view_t *v = sin_view();
    int i = id - IDK_HIT;
    return i >= 0 && i < std::min<int>(v->n_rows, 96) ? &v->rows[i] : nullptr;
}

int inspect_table_height(void)
{
    const sin_view_t *v = sin_view();
    int n = std::min<int>(v->n_rows, 96);
    if (n <= 0) return 26;
    int h = 22;
    for (int i = 0; i < n; i++) h += idk_row_height(v->rows[i]);
    return h + 4;
}

InspectTable::InspectTable(wxWindow *parent, StudioFrame *frame_, const wxSize &size)
    : Drawn(parent, frame_, size)
{
}

void InspectTable::Fit() { SetMinSize(wxSize(-1, inspect_table_height())); }

wxString InspectTable::TipFor(int id)
{
    const sin_row_t *r = idk_row(id);
    return r ? U(r->why) : wxString();
}

wxString InspectTable::AccName(int id)
{
    const sin_row_t *r = idk_row(id);
    if (!r) return wxString();
    wxString name = U(r->label);
    for (int k = 1; k <= 5; k++)
        if (idk_cell(*r, k)[0]) name << ", " << idk_heading(k) << " " << U(idk_cell(*r, k));
    if (r->verdict[0]) name << ", " << U(r->verdict);
    name.Replace("\n", " / ");
    return name;
}

// Everything a paint of the table depends on, as one text: the rows, the headings, the size,
// the palette entries and fonts it draws with, and the target's font options.
static std::string idk_key(const wxSize &size, const wxFont fonts[3], cairo_t *cr)
{
    const sin_view_t *v = sin_view();
    int n = std::min<int>(v->n_rows, 96);
    std::string key = std::to_string(size.x) + "x" + std::to_string(size.y);
    for (const wxColour &c : {tok.panel, tok.ink, tok.ink_soft, tok.ink_faint, tok.line, tok.bad_ground, tok.good, tok.bad})
        key += "|" + std::to_string(c.GetRGBA());
    for (int k = 0; k < 3; k++) key += "|" + fonts[k].GetNativeFontInfoDesc().utf8_string();
    cairo_font_options_t *o = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(cr), o);
    key += "|" + std::to_string(cairo_font_options_hash(o));
    cairo_get_font_options(cr, o);
    key += "|" + std::to_string(cairo_font_options_hash(o)) + "|" + std::to_string((int)cairo_surface_get_type(cairo_get_target(cr)));
    cairo_font_options_destroy(o);
    for (int k = 0; k < 6; k++) key += "|" + idk_heading(k).utf8_string();
    for (int i = 0; i < n; i++) {
        const sin_row_t &r = v->rows[i];
        key += '\n' + std::to_string(r.sign);
        for (int k = 0; k < IDK_COLS; k++) (key += '\t') += idk_cell(r, k);
    }
    return key;
}

// Column widths and left edges for the rows in the view (steps 2 and 3 of the drawing).
static void idk_columns(wxGraphicsContext *gc, double W, const wxFont fonts[3], double width[IDK_COLS],
                        double left[IDK_COLS])
{
    const sin_view_t *v = sin_view();
    int n = std::min<int>(v->n_rows, 96);
    const wxFont &ui = fonts[0], &bold = fonts[1], &mono = fonts[2];
    for (int k = 0; k < IDK_COLS; k++) {
        // The heading is measured in the bold face it is drawn in, so that it is never cut.
        set_font(gc, bold, tok.ink);
        double w = text_w(gc, idk_heading(k)) + 10;
        set_font(gc, idk_ui_column(k) ? ui : mono, tok.ink);
        for (int i = 0; i < n; i++) {
            wxStringTokenizer lines(U(idk_cell(v->rows[i], k)), "\n", wxTOKEN_RET_EMPTY_ALL);
            while (lines.HasMoreTokens()) w = std::max(w, text_w(gc, lines.GetNextToken()) + 10);
        }
        width[k] = w;
    }
    double others = 0;
    for (int k = 1; k < IDK_COLS; k++) others += width[k];
    width[0] = std::max(80.0, W - others);
    for (int k = 0; k < IDK_COLS; k++) left[k] = k ? left[k - 1] + width[k - 1] : 0;
}

static void idk_paint(wxGraphicsContext *gc, const wxSize &size, const wxFont fonts[3], const double width[IDK_COLS],
                      const double left[IDK_COLS])
{
    const sin_view_t *v = sin_view();
    int n = std::min<int>(v->n_rows, 96);
    double W = size.x;
    const wxFont &ui = fonts[0], &bold = fonts[1], &mono = fonts[2];
    fill_rect(gc, 0, 0, W, size.y, tok.panel, 0);
    set_font(gc, bold, tok.ink_faint);
    for (int k = 0; k < 6; k++) text_in(gc, idk_heading(k), left[k] + 5, 0, width[k] - 10, 20, k == 0 ? -1 : 1);
    fill_rect(gc, 0, 20, W, 1, tok.line, 0);

    double y = 22;
    for (int i = 0; i < n; i++) {
        const sin_row_t &r = v->rows[i];
        int h = idk_row_height(r);
        if (r.sign == -1) fill_rect(gc, 0, y, W, h - 1, tok.bad_ground, 0);
        for (int k = 0; k < IDK_COLS; k++) {
            wxColour ink = k == 0 || k == 2 ? tok.ink_soft : k == 5 ? tok.ink_faint : tok.ink;
            wxFont font = idk_ui_column(k) ? ui : mono;
            if (k == 6) {
                ink = r.sign == 1 ? tok.good : r.sign == -1 ? tok.bad : tok.ink_faint;
                font = r.sign ? bold : ui;
            }
            set_font(gc, font, ink);
            wxStringTokenizer lines(U(idk_cell(r, k)), "\n", wxTOKEN_RET_EMPTY_ALL);
            for (int line = 0; lines.HasMoreTokens(); line++)
                text_in(gc, lines.GetNextToken(), left[k] + 5, y + 1 + 17 * line, width[k] - 10, 17,
                        k == 0 || k == 6 ? -1 : 1);
        }
        fill_rect(gc, 0, y + h - 1, W, 1, tok.line, 0);
        y += h;
    }
}

// The cairo context a kept picture may be copied onto: the cairo renderer at whole-pixel places,
// and not while the language check reads what is painted.
static cairo_t *idk_cairo(wxGraphicsContext *gc)
{
    if (text_scan.on || gc->GetRenderer() != wxGraphicsRenderer::GetCairoRenderer()) return nullptr;
    cairo_t *cr = (cairo_t *)gc->GetNativeContext();
    if (!cr) return nullptr;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    bool whole = m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && m.x0 == std::floor(m.x0) && m.y0 == std::floor(m.y0);
    return whole ? cr : nullptr;
}

InspectTable::~InspectTable()
{
    if (picture) cairo_surface_destroy(picture);
}

void InspectTable::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    wxFont fonts[3] = {ui_font(this, idk_pt, false), ui_font(this, idk_pt, true), mono_font(this, idk_pt, false)};
    double width[IDK_COLS], left[IDK_COLS];
    cairo_t *cr = idk_cairo(gc);
    std::string key = cr ? idk_key(size, fonts, cr) : std::string();
    bool kept = cr && picture && key == picture_key;
    if (kept) {
        memcpy(width, picture_cols, sizeof width);
    } else {
        if (picture) cairo_surface_destroy(picture);
        picture = nullptr;
        picture_key.clear();
        idk_columns(gc, size.x, fonts, width, left);
    }
    for (int k = 0; k < IDK_COLS; k++) left[k] = k ? left[k - 1] + width[k - 1] : 0;
    // A table wider or taller than the window draws past its edges: that is painted as it comes.
    bool fits = left[IDK_COLS - 1] + width[IDK_COLS - 1] <= size.x + 0.5 && inspect_table_height() <= size.y;
    if (!cr || !fits) {
        idk_paint(gc, size, fonts, width, left);
    } else {
        if (!kept) {
            // A surface like the target's carries its font options, so texts come out the same.
            picture = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR, size.x, size.y);
            cairo_t *pc = cairo_create(picture);
            cairo_font_options_t *o = cairo_font_options_create();
            cairo_get_font_options(cr, o);
            cairo_set_font_options(pc, o);
            cairo_font_options_destroy(o);
            wxGraphicsContext *pg = gc->GetRenderer()->CreateContextFromNativeContext(pc);
            pg->SetAntialiasMode(gc->GetAntialiasMode());
            idk_paint(pg, size, fonts, width, left);
            delete pg;
            cairo_destroy(pc);
            picture_key = key;
            memcpy(picture_cols, width, sizeof width);
        }
        cairo_save(cr);
        cairo_set_source_surface(cr, picture, 0, 0);
        cairo_new_path(cr);
        cairo_rectangle(cr, 0, 0, size.x, size.y);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    const sin_view_t *v = sin_view();
    int n = std::min<int>(v->n_rows, 96);
    double y = 22;
    for (int i = 0; i < n; i++) {
        int h = idk_row_height(v->rows[i]);
        AddHit(wxRect(0, (int)y, (int)std::ceil((double)size.x), h), IDK_HIT + i, wxString());
        y += h;
    }
}

InspectPage::InspectPage(wxWindow *parent, StudioFrame *frame)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL, "panel")
{
    SetBackgroundColour(tok.panel);
    SetScrollRate(0, 16);
    table = new InspectTable(this, frame, wxSize(-1, 1));
    auto *box = new wxBoxSizer(wxVERTICAL);
    box->Add(table, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    SetSizer(box);
}

wxWindow *inspect_dock_create(wxWindow *parent, StudioFrame *frame) { return new InspectPage(parent, frame); }

void inspect_dock_sync(wxWindow *window)
{
    auto *page = dynamic_cast<InspectPage *>(window);
    if (!page) return;
    int rev = sin_view()->rev, serial = loc_serial();
    if (rev == page->shown_rev && serial == page->shown_serial) return;
    page->shown_rev = rev;
    page->shown_serial = serial;
    page->SetBackgroundColour(tok.panel);
    page->table->Fit();
    page->FitInside();
    page->Layout();
    page->table->Refresh(false);
}
