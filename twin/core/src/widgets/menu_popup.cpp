// Menu popups: one frame menu or sub-menu turned into drawn rows (label, accelerator, mnemonic,
// count badge, check and radio marks, sub-menu chevron), sized to its widest texts, placed in
// the display's work area beside its row or below its title.
#include <algorithm>
#include <cmath>
#include <cwctype>

#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/graphics.h>
#include <wx/menu.h>

#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/titlebar.h"
#include "widgets/tokens.h"

// Returns the upper-cased character after the first single &; "&&" is a literal ampersand and is
// skipped. A trailing & is ignored because the loop stops before the last character. Example:
// "Save &As" gives 'A', "R&&D" gives 0.
int menu_mnemonic(const wxString &text)
{
    for (size_t i = 0; i + 1 < text.length(); i++) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            i++;   // a literal ampersand
            continue;
        }
        return (int)towupper((wint_t)text[i + 1].GetValue());
    }
    return 0;
}

// The raw item text split into label part and right-hand text: at the first tab, else at the
// first run of four spaces (the trailing text then trimmed).
static void split_text(const wxString &raw, wxString *part, wxString *accel)
{
    int tab = raw.Find('\t');
    if (tab != wxNOT_FOUND) {
        *part = raw.Left(tab);
        *accel = raw.Mid(tab + 1);
        return;
    }
    // Only the right-hand text is trimmed; the label part keeps any spaces before the run.
    int spaces = raw.Find("    ");
    if (spaces != wxNOT_FOUND) {
        *part = raw.Left(spaces);
        *accel = raw.Mid(spaces);
        accel->Trim(true).Trim(false);
        return;
    }
    *part = raw;
    accel->clear();
}

// Builds one row per menu item, with the & marks removed from the label. A badge is drawn only for
// the count item when it has right-hand text. Without a gc no text is measured, so the width falls
// to the 220 minimum.
void menu_rows(wxMenu *menu, wxGraphicsContext *gc, std::vector<MenuPopup::Row> *rows,
               wxSize *size)
{
    rows->clear();
    if (gc) set_font(gc, ui_font(nullptr, 9.375, false), tok.ink);
    double widest = 0, widest_accel = 0;
    int count_id = studio_menu_count_id();
    if (menu) {
        for (wxMenuItem *item : menu->GetMenuItems()) {
            MenuPopup::Row r;
            r.item = item;
            if (item->IsSeparator()) {
                r.separator = true;
                rows->push_back(r);
                continue;
            }
            wxString part;
            split_text(item->GetItemLabel(), &part, &r.accel);
            r.mnemonic = menu_mnemonic(part);
            r.label = wxMenuItem::GetLabelText(part);
            r.badge = item->GetId() == count_id && !r.accel.empty();
            r.enabled = item->IsEnabled();
            r.check = item->GetKind() == wxITEM_CHECK;
            r.radio = item->GetKind() == wxITEM_RADIO;
            r.checked = (r.check || r.radio) && item->IsChecked();
            r.submenu = item->GetSubMenu() != nullptr;
            if (gc) {
                widest = std::max(widest, text_w(gc, r.label));
                if (!r.accel.empty()) widest_accel = std::max(widest_accel, text_w(gc, r.accel));
            }
            rows->push_back(r);
        }
    }
    // Label plus check column, accelerator gap, chevron and padding. Example: widest 100 and
    // accelerator 50 give 238. Without an accelerator, 100 gives 160, which the next line raises
    // to 220.
    double w = widest_accel > 0 ? widest + 34 + widest_accel + 28 + 18 + 8 : widest + 34 + 18 + 8;
    int width = w <= 220 ? 220 : (int)std::ceil(w);
    int y = 4;
    for (auto &r : *rows) {
        // Rows stack from y = 4, separators 9 high and others 28, inset 4 on each side. Two items
        // around a separator end at 69, so the popup is 73 high.
        int h = r.separator ? 9 : 28;
        r.rect = wxRect(4, y, width - 8, h);
        y += h;
    }
    *size = wxSize(width, y + 4);
}

// A sub-menu (beside) overlaps its row's right edge by 3 and flips to the left when it would reach
// the work area's right edge. Example: anchor x 1800, width 100, size 220, right 1920: 1897 + 220
// >= 1920, so x = 1582. A drop-down sits 1 below the title and is pushed left. Both are pushed up
// to fit the bottom, but never above work.y.
wxPoint menu_place(const wxRect &anchor, bool beside, const wxSize &size, const wxRect &work)
{
    int right = work.x + work.width, bottom = work.y + work.height;
    int x, y;
    if (beside) {
        x = anchor.x + anchor.width - 3;
        if (x + size.x >= right) x = anchor.x - size.x + 2;   // flipped; not clamped at the left
        y = anchor.y - 4;
    } else {
        x = anchor.x;
        y = anchor.y + anchor.height + 1;
        if (x + size.x >= right) x = std::max(work.x, right - 1 - size.x);
    }
    if (y + size.y >= bottom) y = std::max(work.y, bottom - 1 - size.y);
    return wxPoint(x, y);
}

MenuPopup::MenuPopup(TitleBar *bar, wxMenu *menu_) : wxPopupWindow(bar, wxBORDER_NONE), menu(menu_)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &MenuPopup::OnPaint, this);
    Build();
}

void MenuPopup::Build()
{
    wxGraphicsRenderer *r = studio_renderer();
    // With no renderer, gc is null and menu_rows sizes the popup without text widths.
    wxGraphicsContext *gc = r ? r->CreateMeasuringContext() : nullptr;
    wxSize size;
    menu_rows(menu, gc, &rows, &size);
    delete gc;
    SetSize(size);
}

void MenuPopup::Place(const wxRect &anchor, bool beside)
{
    // Uses the display holding the anchor's top-left corner, else display 0.
    int d = wxDisplay::GetFromPoint(anchor.GetTopLeft());
    wxDisplay display(d == wxNOT_FOUND ? 0u : (unsigned)d);
    Move(menu_place(anchor, beside, GetSize(), display.GetClientArea()));
}

// A separator is a 1-pixel line across the middle of its row. The highlight appears only on
// enabled rows. A check box is 13 units square, centred 13 in from the left. A radio dot appears
// only when checked. The label starts at x + 26. The accelerator is right-aligned in the same box,
// or drawn as a pill ending 19 from the right edge when it is a badge.
static void paint_row(wxGraphicsContext *gc, wxWindow *w, const MenuPopup::Row &r, bool selected)
{
    double x = r.rect.x, y = r.rect.y, rw = r.rect.width, rh = r.rect.height;
    if (r.separator) {
        fill_rect(gc, x + 4, y + r.rect.height / 2, rw - 8, 1, tok.line, 0);
        return;
    }
    wxColour ink = r.enabled ? tok.ink : tok.ink_faint;
    if (selected && r.enabled) fill_rect(gc, x, y, rw, rh, tok.accent_ground, 5);
    double cy = y + rh / 2, cx = x + 13;
    if (r.check) {
        double bx = cx - 6.5, by = cy - 6.5;
        if (r.checked) {
            fill_rect(gc, bx, by, 13, 13, tok.accent, 3);
            frame_rect(gc, bx, by, 13, 13, tok.accent, 3, 1);
            draw_icon(gc, w, "check", bx + 1, by + 1, 11, acc_ink(), false);
        } else {
            frame_rect(gc, bx, by, 13, 13, tok.edge, 3, 1);
        }
    } else if (r.radio && r.checked) {
        fill_rect(gc, cx - 3, cy - 3, 6, 6, tok.accent, 3);
    }
    set_font(gc, ui_font(w, 9.375, false), ink);
    text_in(gc, r.label, x + 26, y, rw - 45, rh, -1);
    if (r.badge) {
        set_font(gc, ui_font(w, 8.25, true), acc_ink());
        double tw = text_w(gc, r.accel);
        double pw = tw + 12, px = x + rw - 19 - pw;
        fill_rect(gc, px, cy - 9, pw, 18, tok.accent, 9);
        text_in(gc, r.accel, px, cy - 9, pw, 18, 0);
    } else if (!r.accel.empty()) {
        set_font(gc, ui_font(w, 9, false), tok.ink_faint);
        text_in(gc, r.accel, x + 26, y, rw - 45, rh, 1);
    }
    if (r.submenu) draw_icon(gc, w, "chevr", x + rw - 16, cy - 6, 12, tok.ink_faint, false);
}

void MenuPopup::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    wxGraphicsRenderer *r = studio_renderer();
    // Without a renderer or context nothing is painted.
    wxGraphicsContext *gc = r ? r->CreateContextFromUnknownDC(dc) : nullptr;
    if (!gc) return;
    menu_paint(gc, this, rows, sel, GetClientSize());
    delete gc;
}

void menu_paint(wxGraphicsContext *gc, wxWindow *window, const std::vector<MenuPopup::Row> &rows,
                int sel, const wxSize &size)
{
    fill_rect(gc, 0, 0, size.x, size.y, tok.dark ? tok.raised : tok.panel, 0);
    frame_rect(gc, 0, 0, size.x, size.y, tok.line_strong, 0, 1);
    for (size_t i = 0; i < rows.size(); i++) paint_row(gc, window, rows[i], (int)i == sel);
}
