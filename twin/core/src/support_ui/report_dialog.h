// The problem-report dialog's painted parts: a rounded card that holds controls on a tinted
// ground, and the round check mark of a finished step. Window thread only.
#pragma once

#include <wx/colour.h>
#include <wx/panel.h>
#include <wx/window.h>

class Ground : public wxPanel {
public:
    Ground(wxWindow *parent, const wxColour &fill, const wxColour &edge);

private:
    void Paint();
    wxColour fill, edge;
};

// Its owner gives it its size (28 x 28 in the dialog); it takes the theme's colours at each paint.
class DoneMark : public wxWindow {
public:
    explicit DoneMark(wxWindow *parent);

private:
    void Paint();
};

// The language segment of the maker's web pages: one of the site's languages, else "en".
const char *site_lang(void);

class StudioFrame;
class wxDialog;
class wxString;

void report_dialog(StudioFrame *frame, const wxString &display, const char *text, int kind, const char *client);
bool report_dialog_open(void);
// Self-test and tests: the dialog made and shown without a modal loop; the caller destroys it.
wxDialog *report_test_open(StudioFrame *frame, const wxString &display, const char *text, int kind,
                           const char *client);
