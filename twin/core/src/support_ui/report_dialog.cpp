// The problem-report dialog's painted parts and the language of the maker's pages it links to.
#include "support_ui/report_dialog.h"

#include <cstring>

#include <wx/dcbuffer.h>
#include <wx/graphics.h>

#include "foundation/i18n.h"
#include "widgets/draw_prims.h"
#include "widgets/icons.h"
#include "widgets/tokens.h"

Ground::Ground(wxWindow *parent, const wxColour &fill_colour, const wxColour &edge_colour)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL),
      fill(fill_colour), edge(edge_colour)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(fill);
    Bind(wxEVT_PAINT, [this](wxPaintEvent &) { Paint(); });
}

void Ground::Paint()
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
    if (!gc) return;
    wxSize s = GetClientSize();
    fill_rect(gc, 0, 0, s.x, s.y, fill, 6);
    frame_rect(gc, 0.5, 0.5, s.x - 1, s.y - 1, edge, 6, 1);
    delete gc;
}

DoneMark::DoneMark(wxWindow *parent) : wxWindow(parent, wxID_ANY)
{
    SetMinSize(wxSize(28, 28));
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent &) { Paint(); });
}

void DoneMark::Paint()
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
    if (!gc) return;
    wxSize s = GetClientSize();
    fill_rect(gc, 0, 0, s.x, s.y, tok.good_ground, s.x / 2.0);
    draw_icon(gc, this, "check", s.x * 0.25, s.y * 0.25, s.x * 0.5, tok.good, false);
    delete gc;
}

const char *site_lang(void)
{
    const char *tag = i18n_tag();
    if (!strcmp(tag, "zh-CN")) return "zh";
    for (const char *l : {"de", "es", "fr", "ja"})
        if (!strcmp(tag, l)) return l;
    return "en";
}
