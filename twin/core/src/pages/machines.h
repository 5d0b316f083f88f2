// The machine switcher: moving the program to another registered machine (the registry's current
// machine changes and the window closes on its normal path, after which the program starts again
// with that machine), each machine's window layout in its ui.json, and the popup under the top
// bar's machine chip with its search field and drawn list. Window thread only.
#pragma once

#include <vector>

#include <wx/popupwin.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include "widgets/drawn.h"

class StudioFrame;
class wxSearchCtrl;

enum { SWITCH_ROWS_MAX = 30, SWITCH_W = 468 };

// The list's height in px for n visible rows and p practice machines (one row is kept for
// "None now" when there are none).
int switch_list_height(int rows, int practice);
// The selection after Down (dir 1) or Up (dir -1) over n rows; -1 when there are none.
int switch_step(int selected, int rows, int dir);
// The workspace (0-5) that a machine's ui.json names, reading at most 2047 bytes; -1 when the file
// is missing, unreadable, not JSON or names none.
int switch_last_workspace(const char *ui_file);
// Practice machines of the AI activity model's machines table (not the window's own).
int switch_practice_count(void);

class SwitchList : public Drawn {
public:
    wxString search;
    int selected = -1;       // index into rows, -1 none
    std::vector<int> rows;   // registry indices, in registry order

    SwitchList(wxWindow *parent, StudioFrame *frame);
    void Rows();
    void Go(int position);
    void Clicked(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Row(wxGraphicsContext *gc, double y, double width, const char *icon, const wxColour &icon_colour,
             bool under_mark, const wxString &title, const wxString &badge, const wxColour &badge_colour,
             const wxString &detail, const wxString &note, bool current, bool highlighted, bool muted);

private:
    void FooterButton(wxGraphicsContext *gc, double x, double y, double width, double height, const char *icon,
                      const wxString &label, const wxString &key, int id);
    void Hide2();
};

class SwitchPop : public wxPopupTransientWindow {
public:
    StudioFrame *frame;
    wxSearchCtrl *field;
    SwitchList *list;
    wxWeakRef<wxWindow> anchor;   // drawn pressed while the popup shows

    SwitchPop(wxWindow *parent, StudioFrame *frame);
    void Show2(const wxPoint &screen_at);
    void Fit2();
    // The navigation keys (Up, Down, Enter, Escape and their keypad twins); false for any other.
    bool NavKey(int code);
};
