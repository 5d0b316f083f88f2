// The help key: the round "?" beside a drawn page's heading that opens the manual at its topic.
// Drawn headers that place the mark inside their own drawing paint it with help_key_draw.
#include <algorithm>

#include <wx/graphics.h>

#include "pages/help_window.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// HKY_HIT is the only hit id this key registers, and Clicked and TipFor act on it alone.
enum { HKY_HIT = 1900 };

HelpKey::HelpKey(wxWindow *parent, StudioFrame *main, const char *topic_key)
    : Drawn(parent, main, wxSize(18, 18)), topic(topic_key)
{
    // Minimum and maximum are both pinned at 18x18, so a sizer can neither stretch nor squeeze the
    // key.
    SetMinSize(wxSize(18, 18));
    SetMaxSize(wxSize(18, 18));
}

HelpKey::~HelpKey() = default;

HelpKey *help_key(wxWindow *parent, StudioFrame *main, const char *topic)
{
    return new HelpKey(parent, main, topic);
}

// Paints into a size-by-size square at (x, y). When hot, a filled circle (a rounded square with
// radius size/2) goes behind. The ring is inset 1.5 so the 1px pen stays inside; with size 18 it
// is 15 across. The "?" is centred from its measured extent.
void help_key_draw(wxGraphicsContext *gc, wxWindow *window, bool hot, double x, double y, double size)
{
    if (hot) {
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(tok.raised));
        gc->DrawRoundedRectangle(x, y, size, size, size / 2);
    }
    gc->SetPen(wxPen(tok.edge, 1));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    gc->DrawEllipse(x + 1.5, y + 1.5, size - 3, size - 3);
    set_font(gc, ui_font(window, 8.25, true), hot ? tok.ink : tok.ink_faint);
    double w = 0, h = 0;
    text_extent(gc, "?", &w, &h);
    gc->DrawText("?", x + (size - w) / 2, y + (size - h) / 2);
}

void HelpKey::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // Hotness is decided from hovered and the current count of hits, before the AddHit below runs.
    bool hot = hovered == (int)hits.size();
    gc->SetPen(*wxTRANSPARENT_PEN);
    // The square is first filled with the parent's colour, so the corners outside the circle match
    // what surrounds the key.
    gc->SetBrush(wxBrush(GetParent()->GetBackgroundColour()));
    gc->DrawRectangle(0, 0, size.x, size.y);
    help_key_draw(gc, this, hot, 0, 0, std::min(size.x, size.y));
    // The whole square is one hit, with the same tip text that TipFor returns.
    AddHit(wxRect(0, 0, size.x, size.y), HKY_HIT, U(shp_text(10)));
}

void HelpKey::Clicked(int id)
{
    if (id == HKY_HIT) help_open(frame, topic);
}

wxString HelpKey::TipFor(int id)
{
    return id == HKY_HIT ? U(shp_text(10)) : wxString();
}
