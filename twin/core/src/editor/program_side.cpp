// The "Program check" side card: a drawn panel with the editor's first button, the counts of the
// check's findings, the program check's text and the program's summary line. It repaints only
// when what it shows changed.
#include "editor/program_side.h"

#include <wx/graphics.h>

#include "foundation/tr_format.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio_edit/studio_edit.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

enum { SIDE_BUTTON = 5000, SIDE_BUTTON_LAST = 5007 };

ProgramSide::ProgramSide(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxDefaultSize) {}

int side_change_key(int errors, int warnings, int notes, bool modified, int revision, bool enabled)
{
    uint32_t k = 7u * (uint32_t)errors + 3u * (uint32_t)warnings + (uint32_t)notes;
    k += (modified ? 1u : 0u) << 30;
    k += 131u * (uint32_t)revision;
    k += (enabled ? 1u : 0u) << 29;
    return (int)k;
}

void ProgramSide::Update(bool force)
{
    sed_info_t e;
    sed_info(&e);
    int key = side_change_key(e.errors, e.warnings, e.notes, e.modified, sm_info()->rev, sed_button_enabled(0));
    if (!force && key == last_key) return;
    last_key = key;
    Refresh();
}

void ProgramSide::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    gc->SetPen(*wxTRANSPARENT_PEN);
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, 1, H, tok.line, 0);

    bool enabled = sed_button_enabled(0);
    bool hot = enabled && hovered == (int)hits.size();
    wxColour fill = !enabled ? tok.raised : hot ? tok.accent.ChangeLightness(90) : tok.accent;
    fill_rect(gc, 16, 14, W - 32, 44, fill, 6);
    wxColour label = !enabled ? tok.ink_faint : tok.dark ? wxColour(0x06, 0x23, 0x2B) : *wxWHITE;
    set_font(gc, ui_font(this, 11, true), label);
    Line(gc, U(sed_button_text(0)), 0, 16, 14, W - 32, 44);
    AddHit(wxRect(16, 14, (int)(W - 32), 44), SIDE_BUTTON, wxString());

    set_font(gc, ui_font(this, 10.5, true), tok.ink);
    Line(gc, T("dock", "Program check"), -1, 16, 76, W - 32, 22);

    sed_info_t e;
    sed_info(&e);
    wxColour counts = e.errors ? tok.bad : !e.warnings ? tok.good : tok.dark ? tok.warn : wxColour(0xB0, 0x74, 0x00);
    char line[200];
    tr_snprintf(line, sizeof line, sm_text("program", "Errors %d · warnings %d · notes %d"), e.errors, e.warnings,
                e.notes);
    set_font(gc, ui_font(this, 9.5, false), counts);
    Line(gc, U(line), -1, 16, 102, W - 32, 20);

    const sm_info_t *info = sm_info();
    set_font(gc, ui_font(this, 9, false), info->check_bad ? tok.bad : tok.ink_soft);
    double u = Wrap(gc, U(info->check), 16, 130, W - 32, H - 130 - 120);
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    Wrap(gc, U(info->program), 16, 130 + u + 12, W - 32, H - (130 + u + 12) - 10);
}

void ProgramSide::Clicked(int id)
{
    if (id >= SIDE_BUTTON && id <= SIDE_BUTTON_LAST) sed_button(id - SIDE_BUTTON);
    studio_tick(frame);
}

wxString ProgramSide::AccName(int id)
{
    if (id >= SIDE_BUTTON && id <= SIDE_BUTTON_LAST) return U(sed_button_text(id - SIDE_BUTTON));
    return Drawn::AccName(id);
}

int ProgramSide::AccState(int id)
{
    if (id >= SIDE_BUTTON && id <= SIDE_BUTTON_LAST) return sed_button_enabled(id - SIDE_BUTTON) ? 0 : 1;
    return 0;
}

void ProgramSide::Line(wxGraphicsContext *gc, const wxString &text, int align, double x, double y, double w,
                       double h)
{
    double tw = 0, th = 0;
    text_extent(gc, text, &tw, &th);
    wxString s = text;
    bool cut = false;
    while (tw > w) {
        if (s.length() <= 1) {
            cut = true;
            break;
        }
        s.RemoveLast();
        cut = true;
        text_extent(gc, s + wxString::FromUTF8("…"), &tw, nullptr);
    }
    if (cut) s += wxString::FromUTF8("…");
    double yy = floor((h - th) * 0.5 + y + 0.5);
    double xx = align < 0 ? x : align == 0 ? x + (w - tw) * 0.5 : x + w - tw;
    gc->DrawText(s, floor(xx + 0.5), yy);
}

size_t side_line_length(wxGraphicsContext *gc, const wxString &r, double max_w)
{
    size_t n = r.length();
    while (n > 1 && text_w(gc, r.Left(n)) > max_w) {
        size_t before = n;
        n = n * 9 / 10;
        if (before <= 2) break;
    }
    if (n == 0) n = 1;
    if (n < r.length()) {
        size_t p = r.Left(n).rfind(' ');
        if (p != wxString::npos && p > n / 3) n = p + 1;
    }
    return n;
}

double ProgramSide::Wrap(wxGraphicsContext *gc, const wxString &text, double x, double y, double max_w,
                         double max_h)
{
    double ah = 0;
    text_extent(gc, "Ag", nullptr, &ah);
    double lh = 1.3 * ah, used = 0;
    if (text.empty()) return 0;   // no paragraph at all
    wxString rest_text = text;
    while (true) {
        int nl = rest_text.Find('\n');
        wxString para = nl == wxNOT_FOUND ? rest_text : rest_text.Left((size_t)nl);
        if (para.empty()) used += lh * 0.5;
        wxString r = para;
        while (!r.empty()) {
            if (used + lh > max_h) break;
            size_t n = side_line_length(gc, r, max_w);
            gc->DrawText(r.Left(n), floor(x + 0.5), floor(y + used + 0.5));
            used += lh;
            r = r.Mid(n);
        }
        if (nl == wxNOT_FOUND) break;
        rest_text = rest_text.Mid((size_t)nl + 1);
    }
    return used;
}
