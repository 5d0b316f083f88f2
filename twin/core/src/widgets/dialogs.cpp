// Dialog helpers: the label and footer-band builders behind dlg_words and dlg_foot_band.
#include "widgets/dialogs.h"

#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/pen.h>
#include <wx/stattext.h>

#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The font comes from ui_font for the parent. An invalid colour leaves the default foreground, and
// a wrap of zero or less leaves the text unwrapped.
static wxStaticText *words(wxWindow *parent, const wxString &text, int wrap, double pt, bool bold,
                           const wxColour &colour)
{
    auto *label = new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0,
                                   "staticText");
    label->SetFont(ui_font(parent, pt, bold));
    if (colour.IsOk()) label->SetForegroundColour(colour);
    if (wrap > 0) wrap_words(label, wrap);
    return label;
}

static wxPanel *foot_band(wxDialog *dialog)
{
    auto *band = new wxPanel(dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                             wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");
    band->SetBackgroundColour(tok.raised);
    // The rule is drawn on each paint from the current client width, so it spans the band after
    // any resize.
    band->Bind(wxEVT_PAINT, [band](wxPaintEvent &) {
        wxPaintDC dc(band);
        // The band keeps its background from `raised`; the paint handler draws only the one-pixel
        // `line` rule across row 0.
        dc.SetPen(wxPen(tok.line, 1, wxPENSTYLE_SOLID));
        dc.DrawLine(0, 0, band->GetClientSize().x, 0);
    });
    return band;
}

// Forwards unchanged to words.
wxStaticText *dlg_words(wxWindow *parent, const wxString &text, int wrap, double pt, bool bold,
                        const wxColour &colour)
{
    return words(parent, text, wrap, pt, bold, colour);
}

// Forwards unchanged to foot_band.
wxPanel *dlg_foot_band(wxDialog *dialog)
{
    return foot_band(dialog);
}
