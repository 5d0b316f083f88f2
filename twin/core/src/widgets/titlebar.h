// The window's own title bar: window keys where the desktop puts them, the frame's menu titles,
// the window title, moving and maximising by the bar, and the frame's menus as drawn popups run
// from the pointer and the keyboard while the bar holds the capture and the focus.
// Window thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/popupwin.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "widgets/drawn.h"

class wxMenu;
class wxMenuItem;
class TitleBar;
struct _GtkSettings;
struct _GtkWindow;
struct _GdkWindow;
union _GdkEvent;

// The desktop calls of the bar in one record, so tests can watch them; it starts with GTK's own.
struct titlebar_gtk {
    _GtkSettings *(*settings)(void);   // the default settings object, null when none
    void (*begin_move)(_GtkWindow *window, int button, int root_x, int root_y, uint32_t time);
    _GdkEvent *(*current_event)(void);   // a copy the caller frees, null when none
    uint32_t (*current_time)(void);
    int (*window_menu)(_GdkWindow *window, _GdkEvent *event);
    void (*event_free)(_GdkEvent *event);
    wxGraphicsContext *(*measuring)(void);   // a context for measuring the titles, null when none
};
extern titlebar_gtk tb_gtk;

// One menu, or sub-menu, as a borderless popup with drawn rows. It takes no input itself: the
// bar holds capture and focus and hit-tests the rows.
class MenuPopup : public wxPopupWindow {
public:
    struct Row {
        wxMenuItem *item = nullptr;
        wxString label;
        wxString accel;   // accelerator or trailing text; the count of a badge row
        int mnemonic = 0;
        bool separator = false;
        bool enabled = false;
        bool checked = false;
        bool radio = false;
        bool check = false;
        bool submenu = false;
        bool badge = false;
        wxRect rect;
    };

    std::vector<Row> rows;
    wxString title;
    int sel = -1;
    MenuPopup *child_popup = nullptr;
    MenuPopup *parent_popup = nullptr;
    int child_row = -1;
    wxMenu *menu;

    MenuPopup(TitleBar *bar, wxMenu *menu);
    void Build();
    void Place(const wxRect &anchor, bool beside);
    void OnPaint(wxPaintEvent &e);
};

// Rows of a menu and the popup's size; with a null context no text is measured.
void menu_rows(wxMenu *menu, wxGraphicsContext *gc, std::vector<MenuPopup::Row> *rows,
               wxSize *size);
// Paints a popup of `size` with its rows and selection.
void menu_paint(wxGraphicsContext *gc, wxWindow *window, const std::vector<MenuPopup::Row> &rows,
                int sel, const wxSize &size);
// The popup's place beside a row or below a title, kept in the display's work area.
wxPoint menu_place(const wxRect &anchor, bool beside, const wxSize &size, const wxRect &work);
// The mnemonic of a label part, upper-cased: the letter after the first '&' that is not part of
// a "&&" pair; 0 when none.
int menu_mnemonic(const wxString &text);
// Row searches over usable rows (neither separator nor disabled); -1 when none is usable.
int menu_first(const std::vector<MenuPopup::Row> &rows);
int menu_last(const std::vector<MenuPopup::Row> &rows);
int menu_next(const std::vector<MenuPopup::Row> &rows, int s);
int menu_prev(const std::vector<MenuPopup::Row> &rows, int s);
// A letter or digit typed in a popup: the row to carry out (*run true), else the row to select
// by first letter; -1 when nothing matches.
int menu_letter(const std::vector<MenuPopup::Row> &rows, int s, int code, bool *run);

// Window keys from the desktop layout string, as zone ids; unknown names are skipped.
std::vector<int> gtk_keys(const wxString &part);

class TitleBar : public Drawn {
public:
    enum { HEIGHT = 36, TITLE = 2000, KEY_MIN = 2100, KEY_MAX = 2101, KEY_CLOSE = 2102 };

    wxWeakRef<wxWindow> prev_focus;
    std::vector<wxRect> title_rects;
    std::vector<wxString> title_texts;
    wxRect min_rect, max_rect, close_rect;
    int titles_end = 0;
    int measured_width = -1;
    int titles_limit = 0;
    int menus_rev = 0;
    int measured_rev = -1;
    int hot = -1;
    int pressed_key = -1;
    wxPoint drag_from = wxPoint(-1, -1);
    int open_menu = -1;
    int key_title = -1;
    bool alt_swallow = false;
    std::vector<MenuPopup *> popups;
    wxTimer sub_timer;
    MenuPopup *pending_popup = nullptr;
    int pending_row = -1;

    TitleBar(wxWindow *parent, StudioFrame *frame);
    ~TitleBar() override;

    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
    bool MouseFirst(wxMouseEvent &e) override;
    void CaptureGone() override;
    bool KeyFirst(wxKeyEvent &e) override;

    void Measure(wxGraphicsContext *gc, int width);
    int Zone(const wxPoint &p);
    void MenusChanged();

    // menu navigation
    void OpenMenu(int i, bool keyboard);
    void OpenSub(MenuPopup *p, int row, bool keyboard);
    void CloseAfter(MenuPopup *p);
    void CloseMenus();
    void Activate(MenuPopup *p, int row);
    void TakeKeys();
    void KeyMenu(int ch);
    void MenuKey(wxKeyEvent &e);
    void MenuMouse(wxMouseEvent &e);
    int OpenPopups() const;
    MenuPopup *Popup(int depth) const;
    int PopupSel(int depth) const;
    bool PopupRowSub(int depth, int row) const;
    wxString PopupWords(int depth) const;

private:
    int MenuCount() const;
    bool InMenuMode() const { return open_menu >= 0 || key_title >= 0; }
    void DropPopups();
    void OnRightDown(wxMouseEvent &e);
    void OnDpi(wxDPIChangedEvent &e);
    void OnSubTimer(wxTimerEvent &e);
    void KeyAction(int id);
    void BarPointer(wxMouseEvent &e);
    void SelectIn(MenuPopup *p, int row);
};
