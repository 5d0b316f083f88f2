// The inspection results dock: a scrolled page holding one drawn table, one row per check with
// its design value, tolerance, measured value, deviation, the twin's value and the verdict. It
// computes nothing; it lays out and repaints only when the model's revision or the locale moved.
#include "pages/inspect_dock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void InspectTable::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const sin_view_t *v = sin_view();
    int n = std::min<int>(v->n_rows, 96);
    double W = size.x;
    fill_rect(gc, 0, 0, W, size.y, tok.panel, 0);
    wxFont ui = ui_font(this, idk_pt, false), bold = ui_font(this, idk_pt, true), mono = mono_font(this, idk_pt, false);

    double width[IDK_COLS], left[IDK_COLS];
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

    set_font(gc, ui_font(this, idk_pt, true), tok.ink_faint);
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
        AddHit(wxRect(0, (int)y, (int)std::ceil(W), h), IDK_HIT + i, wxString());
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
