// The restart window: a floating frame that shows the restart view of the studio model (the
// advice, the twin's explanation, the restart program and the trial's status) and offers to
// try the program on a copy. It only reads the view record; the model asks the twin.
#pragma once

#include <wx/frame.h>

#include "support_ui/support_ui.h"

class wxButton;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

class RestartWindow : public wxFrame {
public:
    explicit RestartWindow(StudioFrame *main_window);
    ~RestartWindow() override;
    void Sync();

    StudioFrame *main = nullptr;
    wxStaticText *headline = nullptr;
    wxStaticText *explanation = nullptr;
    wxStaticText *status = nullptr;
    wxTextCtrl *program = nullptr;
    wxButton *try_button = nullptr;
    wxButton *close_button = nullptr;
    int revision = -1;
    int busy_seen = -1;   // the tool runner's busy flag at the last sync: it has no revision of its own

private:
    wxPanel *panel = nullptr;
};

RestartWindow *restart_window(void);   // null before the first restart_open
