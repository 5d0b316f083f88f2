// The settings window: a frame floating over the main window with the six pages of the settings
// model, a note line and OK, Cancel and Apply. It builds one control per row from the model's
// field views, hands every click and typed character back, and follows the model's revisions on
// a 500 ms timer. Also the host functions that connect the model to the rest of the program.
#pragma once

#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "support_ui/support_ui.h"

class wxButton;
class wxListBox;
class wxPanel;
class wxScrolledWindow;
class wxStaticText;
class wxTextCtrl;

class SettingsWindow : public wxFrame {
public:
    struct Ctl {
        int row;
        wxWindow *control;
        wxTextCtrl *text;   // text, number and folder rows, else null
    };

    explicit SettingsWindow(StudioFrame *main_window);
    ~SettingsWindow() override;
    void Open(int page);
    void Close(bool apply);
    void Sync(bool force);
    void Build();

    StudioFrame *frame = nullptr;
    wxPanel *panel = nullptr;
    wxListBox *pages = nullptr;
    wxScrolledWindow *page_area = nullptr;
    wxStaticText *note = nullptr;
    wxButton *ok = nullptr, *cancel = nullptr, *apply = nullptr;
    std::vector<Ctl> controls;
    int rev_seen = -1, texts_rev_seen = -1, page_built = -1;
    wxTimer timer;
};

SettingsWindow *settings_window(void);   // null before the first settings_open
void settings_host(StudioFrame *frame);
bool region_name(const char *tag, char *buf, size_t size);
void prefs_browse(int row, const char *title, const char *current);
void prefs_open_folder(const char *path);
bool clipboard_set(const char *text);
void prefs_factory_reset(void);
void prefs_applied(void);
