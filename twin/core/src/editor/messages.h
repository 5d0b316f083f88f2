// The messages dock: everything the machine info model has to say, in groups with bold headings,
// problem groups in red, and the number of warning lines for the dock tab. Window thread only.
#pragma once

#include <wx/panel.h>
#include <wx/stc/stc.h>

class StudioFrame;

class Messages {
public:
    Messages(wxWindow *parent, StudioFrame *frame);
    wxPanel *panel;
    wxStyledTextCtrl *text;
    int warnings = 0;     // lines of the warnings group when last built
    int revision = -1;    // the info record's revision when last built
    double built_at = 0;  // plat_now seconds of the last build

    void Update(bool force);
    void Colours();
};
