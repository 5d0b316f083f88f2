// The "AI activity" window: the activity model's status line, the window's AI switch, the
// twin host's background machines, runs and connected clients in three virtual lists, the
// admin buttons and the model's message. Made on the first open, hidden (never destroyed) when
// the user closes it; it asks the model only while shown.
#pragma once

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include "pages/pages.h"

class wxButton;
class wxCheckBox;
class wxPanel;
class wxStaticText;

// One of the model's tables; each cell is asked for when it is drawn.
class ActList : public wxListCtrl {
public:
    ActList(wxWindow *parent, int table);
    int table;   // SAC_MACHINES, SAC_RUNS or SAC_CLIENTS

protected:
    wxString OnGetItemText(long item, long column) const override;
};

class ActivityWindow : public wxFrame {
public:
    explicit ActivityWindow(StudioFrame *main);
    ~ActivityWindow() override;

    StudioFrame *main;
    wxPanel *panel = nullptr;
    wxStaticText *status = nullptr, *window_line = nullptr, *message = nullptr;
    wxStaticText *heads[3] = {};
    wxCheckBox *ai = nullptr;
    ActList *lists[3] = {};
    wxButton *buttons[6] = {};
    wxTimer timer;
    int seen_revision = -1, seen_rows = -1;

    void Words();
    void Sync(bool force);
    void Tick();
    void Open();
    void Conceal();            // hides and stops the model's asks
    void Press(int button);    // button 0-5 as clicked
};

ActivityWindow *activity_window(void);   // null until the first open
// The model's wake hook: any thread; ticks the window on the window thread when it is shown.
void activity_wake(void);
// The model's picture hook: the run's PNG in the picture viewer; 1 when it decoded.
int activity_image(const char *path, const char *title);
