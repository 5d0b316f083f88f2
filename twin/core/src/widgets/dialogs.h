// Dialog helpers: labels and footer bands that give native dialogs the drawn widgets' look.
// Window thread only.
#pragma once

#include <wx/colour.h>
#include <wx/string.h>

class wxDialog;
class wxPanel;
class wxStaticText;
class wxWindow;

// A label in the language's UI font at `pt` points (semi-bold when `bold`), in `colour` when it
// is valid, wrapped to `wrap` pixels when wrap > 0.
wxStaticText *dlg_words(wxWindow *parent, const wxString &text, int wrap, double pt, bool bold,
                        const wxColour &colour);

// The footer band of a dialog: a panel in `raised` with a one-pixel rule along its top; the
// caller adds it to the dialog's sizer and puts the buttons in it.
wxPanel *dlg_foot_band(wxDialog *dialog);
