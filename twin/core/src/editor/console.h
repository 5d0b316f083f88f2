// The MDI console: a log of the controller's output and the window's notes, and a one-line
// entry that sends a line to the controller with a history of the lines sent. Window thread only.
#pragma once

#include <string>
#include <vector>

#include <wx/panel.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

class StudioFrame;

class Console : public wxPanel {
public:
    Console(wxWindow *parent, StudioFrame *frame);
    wxStyledTextCtrl *log;
    wxTextCtrl *entry;
    int lock_notes = 0;    // lines that say how to unlock or that homing is required
    int banners = 0;       // controller start-up banners received
    int status_owed = 0;   // status reports to show: one per sent line with a "?"
    std::vector<std::string> history;   // lines sent, oldest first, at most 100
    int history_at = 0;                 // recall position; the entry count at the fresh line

    void Append(const char *text);
    void Controller(const char *line);
    bool Send(const wxString &text);   // true when sent
    void OnKey(wxKeyEvent &event);
    void Words();
    void Colours();
};
