/*
 * Drawing primitives for the drawn widgets, on a wxGraphicsContext with theme colours from tok.
 * fill_rect and frame_rect snap rectangles to whole pixels; draw_key builds a keyboard-style
 * button from them, fitting the label and a small key hint, and records its look in draw_key_last.
 * cmd_key picks a key's kind and hint from a command's state. The file also draws segmented
 * choices and a hover ground, maps a click to a replay seek, and builds one cached icon bundle for
 * top-level windows.
 */
#include "widgets/draw_prims.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/iconbndl.h>
#include <wx/toplevel.h>
#include <wx/pen.h>

#include "foundation/bridge.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Ground colour, label font size and label offset of the latest draw_key call, overwritten on
// every call.
key_look draw_key_last;

void snap(double &x, double &y, double &w, double &h)
{
    // Edges are rounded rather than the size, so neighbouring rectangles meet. For example, x 0.4
    // and w 2.3 give left 0, right floor(3.2) = 3, so w becomes 3.
    double l = std::floor(x + 0.5), t = std::floor(y + 0.5);
    double r = std::floor(x + w + 0.5), b = std::floor(y + h + 0.5);
    x = l;
    y = t;
    w = r - l;
    h = b - t;
}

void fill_rect(wxGraphicsContext *gc, double x, double y, double w, double h,
               const wxColour &colour, double radius)
{
    snap(x, y, w, h);
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(colour));
    if (radius > 0) gc->DrawRoundedRectangle(x, y, w, h, radius);
    else gc->DrawRectangle(x, y, w, h);
}

void frame_rect(wxGraphicsContext *gc, double x, double y, double w, double h,
                const wxColour &colour, double radius, double width)
{
    double lw = std::max(width, 1.0);
    snap(x, y, w, h);
    wxGraphicsPenInfo pen(colour, lw, wxPENSTYLE_SOLID);
    pen.Join(wxJOIN_ROUND).Cap(wxCAP_ROUND);
    gc->SetPen(gc->CreatePen(pen));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    // The context would move odd-width strokes half a pixel on its own, out of the rectangle.
    bool offset = gc->OffsetEnabled();
    gc->DisableOffset();
    // The stroke is inset by half its width, so its outer edge lies on the snapped rectangle; the
    // corner radius shrinks by the same amount.
    gc->DrawRoundedRectangle(x + lw / 2, y + lw / 2, w - lw, h - lw,
                             std::max(radius - lw / 2, 0.0));
    gc->EnableOffset(offset);
}

void draw_key(wxGraphicsContext *gc, wxWindow *window, double x, double y, double w, double h,
              const wxString &label, const wxString &key, int kind, const wxColour &fill_colour,
              const wxColour &text_colour, bool hovered, bool pressed, double pt)
{
    // Kind 0 disabled (faint, ignores hover and press), 1 plain, 2 coloured, 3 coloured with a bar
    // drawn at the top.
    bool coloured = kind == 2 || kind == 3;
    wxColour ground = coloured ? fill_colour : tok.panel;
    wxColour ink = coloured ? text_colour : kind == 0 ? tok.ink_faint : tok.ink;
    if (kind != 0) {
        // Pressing shifts the ground's lightness, up in dark themes and down in light ones.
        // Hovering changes only plain keys.
        if (pressed) ground = ground.ChangeLightness(tok.dark ? 120 : 88);
        else if (hovered && kind == 1) ground = tok.raised;
    }
    fill_rect(gc, x, y, w, h, ground, 6);
    wxColour outline = coloured ? fill_colour.ChangeLightness(80) : kind == 0 ? tok.line : tok.edge;
    frame_rect(gc, x, y, w, h, outline, 6, 1);
    if (kind == 3)
        fill_rect(gc, x + 0.2 * w, y + 3, 0.6 * w, 3, text_colour.IsOk() ? text_colour : tok.ink,
                  1.5);

    double size = pt;
    set_font(gc, ui_font(window, size, true), ink);
    // Shrinks the label by half points down to 78% of pt, so pt 10 can drop to 8 but never to 7.5.
    while (text_w(gc, label) > w - 12 && size - 0.5 >= 0.78 * pt - 1e-9) {
        size -= 0.5;
        set_font(gc, ui_font(window, size, true), ink);
    }
    double dy = 0;
    if (!key.empty()) {
        double tw = std::min(text_w(gc, label), w - 12), th = text_h(gc);
        double ly = y + (h - th) / 2;
        // When the label's right end would reach the hint column (the last 30 px) and its top sits
        // within 14 px of the key's top, it moves down. The move is limited by the room left at
        // the bottom and by what clears the hint.
        if (x + 6 + (w - 12 - tw) / 2 + tw > x + w - 30 && ly < y + 14)
            dy = std::min(std::max(y + h - 2 - (ly + th), 0.0), y + 14 - ly + 1);
    }
    draw_key_last = {ground, size, dy};
    text_scan.strict = true;   // a cut key label is worth reporting
    text_in(gc, label, x + 6, y + dy, w - 12, h, 0);
    text_scan.strict = false;
    if (!key.empty()) {
        set_font(gc, ui_font(window, 7, false), coloured ? text_colour : tok.ink_faint);
        text_in(gc, key, x + w - 30, y + 2, 27, 12, 1);
    }
}

void cmd_key(wxGraphicsContext *gc, Drawn *widget, double x, double y, double w, double h,
             int cmd, bool hovered, bool pressed, bool on)
{
    // Disabled gives kind 0. On, or checked for a non-zero command, gives kind 3, and anything
    // else kind 1.
    int kind = !studio_cmd_enabled((unsigned)cmd) ? 0
               : on || (studio_cmd_checked((unsigned)cmd) && cmd != 0) ? 3
                                                                       : 1;
    wxString hint;
    if (const sm_cmd_row *row = studio_cmd_info((unsigned)cmd))
        if (row->key && (row->key[0] == 'F' || row->key[0] == 'C')) hint = U(row->key);
    draw_key(gc, widget, x, y, w, h, U(studio_cmd_label((unsigned)cmd)), hint, kind, tok.accent,
             tok.on_accent, hovered, pressed, 10);
}

void segments(wxGraphicsContext *gc, wxWindow *window, double x, double y, double w, double h,
              int count, const wxString *labels, int selected, int hovered)
{
    fill_rect(gc, x, y, w, h, tok.raised, 5);
    frame_rect(gc, x, y, w, h, tok.edge, 5, 1);
    if (count <= 0) return;
    // Every segment gets an equal share of the width; a null labels array draws empty labels.
    double sw = w / count;
    for (int i = 0; i < count; i++) {
        double xi = x + i * sw;
        bool sel = i == selected;
        if (sel) fill_rect(gc, xi + 2, y + 2, sw - 4, h - 4, tok.accent, 4);
        else if (i == hovered) fill_rect(gc, xi + 2, y + 2, sw - 4, h - 4, tok.panel, 4);
        set_font(gc, ui_font(window, 8.5, sel), sel ? tok.on_accent : tok.ink);
        text_in(gc, labels ? labels[i] : wxString(), xi + 2, y, sw - 4, h, 0);
    }
}

void clock_ground(wxGraphicsContext *gc, wxWindow *, const wxRect &r, bool hovered)
{
    // The ground is always filled flat; hovering adds a raised rounded face with an outline inset
    // half a pixel.
    fill_rect(gc, r.x, r.y, r.width, r.height, tok.panel, 0);
    if (!hovered) return;
    fill_rect(gc, r.x, r.y, r.width, r.height, tok.raised, 6);
    frame_rect(gc, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1, tok.line_strong, 6, 1);
}

void seek_at(const wxRect &rect, int x)
{
    const bridge_state_t *s = studio_state();
    // Seeks only during replay and for a positive width. A click at the rect's midpoint seeks to
    // end_t / 2.
    if (!s || !s->play.replay || rect.width <= 0) return;
    studio_seek((double)(x - rect.x) / rect.width * s->play.end_t);
}

wxIconBundle *app_icons(void)
{
    // Built on the first call and kept for the rest of the process; later calls return the same
    // bundle.
    static wxIconBundle *bundle;
    if (bundle) return bundle;
    bundle = new wxIconBundle;
    for (int n : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
        wxImage img(n, n);
        img.InitAlpha();
        memset(img.GetAlpha(), 0, (size_t)n * n);   // fully transparent
        wxGraphicsContext *gc = studio_renderer()->CreateContextFromImage(img);
        if (gc) {
            gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
            draw_logo(gc, nullptr, 0, 0, n);
            delete gc;   // writes the picture back into img
        }
        wxIcon icon;
        // Depth 32 keeps the image's alpha, so the icon's background stays transparent.
        icon.CopyFromBitmap(wxBitmap(img, 32));
        bundle->AddIcon(icon);
    }
    return bundle;
}

void app_icons_on(void)
{
    for (wxWindow *w : wxTopLevelWindows) {
        auto *t = wxDynamicCast(w, wxTopLevelWindow);
        // Only windows without a valid icon get the bundle, so an icon set elsewhere is kept.
        if (t && !t->GetIcon().IsOk()) t->SetIcons(*app_icons());
    }
}
