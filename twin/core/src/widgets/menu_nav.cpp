// The title bar's menu mode: the chain of open popups, sub-menus that open after the pointer
// rests, the keyboard model (Alt+letter, a highlighted title, arrows, mnemonics, first-letter
// search), carrying out a row as a menu event to the frame, and giving the focus back.
#include <algorithm>
#include <cwctype>

#include <wx/menu.h>
#include <wx/toplevel.h>

#include "widgets/studio_port.h"
#include "widgets/titlebar.h"

// Rows is the row list that MenuPopup::Build fills for one popup; the navigation helpers below
// take it read-only and return row indices into it.
typedef std::vector<MenuPopup::Row> Rows;

// Only a row that is not a separator and is enabled can take the selection or be carried out, so
// every helper below skips the rest.
static bool usable(const MenuPopup::Row &r) { return !r.separator && r.enabled; }

// Returns -1 when the list is empty or holds only separators and disabled rows.
int menu_first(const Rows &rows)
{
    for (size_t i = 0; i < rows.size(); i++)
        if (usable(rows[i])) return (int)i;
    return -1;
}

int menu_last(const Rows &rows)
{
    for (size_t i = rows.size(); i-- > 0;)
        if (usable(rows[i])) return (int)i;
    return -1;
}

// Wraps past the end. A selection out of range, such as -1 for none, starts at the first usable
// row. Example: 4 rows, s = 3, row 0 a separator: k = 1 gives row 0, which is skipped, and k = 2
// gives row 1. If s is the only usable row, k = r lands back on it.
int menu_next(const Rows &rows, int s)
{
    int r = (int)rows.size();
    if (s < 0 || s >= r) return menu_first(rows);
    for (int k = 1; k <= r; k++)
        if (usable(rows[(s + k) % r])) return (s + k) % r;
    return -1;
}

// The + r keeps the index non-negative: with s = 0 and r = 4, k = 1 gives (0 - 1 + 4) % 4 = 3.
int menu_prev(const Rows &rows, int s)
{
    int r = (int)rows.size();
    if (s < 0 || s >= r) return menu_last(rows);
    for (int k = 1; k <= r; k++)
        if (usable(rows[(s - k + r) % r])) return (s - k + r) % r;
    return -1;
}

// Two passes, both upper-cased. First, a mnemonic match anywhere in the list sets *run so the
// caller carries the row out. Otherwise the search matches on first letters after s and only
// selects. Example: rows "Open" and "Options" with s = 0; pressing O with no mnemonics picks row
// 1, and pressing again wraps to row 0.
int menu_letter(const Rows &rows, int s, int code, bool *run)
{
    *run = false;
    int key = (int)towupper((wint_t)code);
    for (size_t i = 0; i < rows.size(); i++)
        if (usable(rows[i]) && rows[i].mnemonic == key) {
            *run = true;
            return (int)i;
        }
    int r = (int)rows.size();
    // A selection past the end counts as none, so the scan then runs 0..r-1. With a selection the
    // scan starts at s + 1 and reaches s itself last.
    if (s >= r) s = -1;
    for (int k = 1; k <= r; k++) {
        int i = s < 0 ? k - 1 : (s + k) % r;
        const MenuPopup::Row &row = rows[i];
        if (usable(row) && !row.label.empty() &&
            (int)towupper((wint_t)row.label[0].GetValue()) == key)
            return i;
    }
    return -1;
}

// Null is never in the chain; callers use this to drop a popup pointer that has already been
// closed.
static bool in_chain(const std::vector<MenuPopup *> &chain, const MenuPopup *p)
{
    return p && std::find(chain.begin(), chain.end(), p) != chain.end();
}

// Destroys from the deepest popup back to the root; the parent/child links are not reset because
// every popup goes.
void TitleBar::DropPopups()
{
    while (!popups.empty()) {
        MenuPopup *p = popups.back();
        popups.pop_back();
        p->Destroy();
    }
}

// Repaints only when the selection actually changes.
void TitleBar::SelectIn(MenuPopup *p, int row)
{
    if (p->sel == row) return;
    p->sel = row;
    p->Refresh(false);
}

// Resets the chain and any pending sub-menu, and asks the frame to sync its menus before reading
// them. The popup is placed under the title with no row selected, or with the first usable row
// selected when opened from the keyboard. It then takes the focus and the mouse capture, so
// menu-mode keys and pointer events reach MenuKey and MenuMouse.
void TitleBar::OpenMenu(int i, bool keyboard)
{
    if (i < 0 || i >= MenuCount()) return;
    DropPopups();
    sub_timer.Stop();
    pending_popup = nullptr;
    pending_row = -1;
    studio_menus_sync(frame);
    const auto &menus = studio_menus(frame);
    if (i >= (int)menus.size()) return;   // the menus went away while they were refreshed
    open_menu = i;
    key_title = -1;
    MenuPopup *p = new MenuPopup(this, menus[i].second);
    p->title = wxMenuItem::GetLabelText(menus[i].first);
    wxSize cs = GetClientSize();
    Measure(nullptr, cs.x);
    // A title index with no measured rect falls back to an empty rect.
    wxRect title = i < (int)title_rects.size() ? title_rects[i] : wxRect();
    wxPoint at = ClientToScreen(wxPoint(title.x, 0));
    // The anchor spans the title's width and the bar's height minus 2; beside = false drops the
    // popup below it.
    p->Place(wxRect(at.x, at.y, title.width, cs.y - 2), false);
    if (keyboard) p->sel = menu_first(p->rows);
    p->Show();
    popups.push_back(p);
    TakeKeys();
    if (!HasCapture()) CaptureMouse();
    hot = -1;
    Refresh(false);
}

// Does nothing when p has left the chain, the row is out of range or is not an enabled sub-menu,
// or the same sub-menu is already open on that row. Deeper popups close first, so the chain stays
// one path from root to tip.
void TitleBar::OpenSub(MenuPopup *p, int row, bool keyboard)
{
    if (!in_chain(popups, p) || row < 0 || row >= (int)p->rows.size()) return;
    const MenuPopup::Row &r = p->rows[row];
    if (!r.submenu || !r.enabled || (p->child_popup && p->child_row == row)) return;
    CloseAfter(p);
    MenuPopup *c = new MenuPopup(this, r.item->GetSubMenu());
    c->title = r.label;
    c->parent_popup = p;
    p->child_popup = c;
    p->child_row = row;
    // Popups are placed by the toolkit's record of their position, which never lags the server.
    wxRect anchor = r.rect;
    // The row rect is in popup client coordinates; offsetting it by the popup's position makes it
    // a screen rect for Place.
    anchor.Offset(p->GetPosition());
    c->Place(anchor, true);
    if (keyboard) c->sel = menu_first(c->rows);
    c->Show();
    popups.push_back(c);
}

// Pops every popup deeper than p and leaves p last. If p is not in the chain, the loop empties it
// completely.
void TitleBar::CloseAfter(MenuPopup *p)
{
    while (!popups.empty() && popups.back() != p) {
        MenuPopup *q = popups.back();
        popups.pop_back();
        if (q->parent_popup) {
            q->parent_popup->child_popup = nullptr;
            q->parent_popup->child_row = -1;
        }
        if (pending_popup == q) {   // its address may come back with another popup
            pending_popup = nullptr;
            pending_row = -1;
        }
        q->Destroy();
    }
}

// Leaves menu mode entirely. Focus is handed back only if the bar still holds it, so a focus
// already moved elsewhere is left alone. It goes to the window saved by TakeKeys, or to the
// frame's view when that is gone or is the bar.
void TitleBar::CloseMenus()
{
    sub_timer.Stop();
    pending_popup = nullptr;
    pending_row = -1;
    DropPopups();
    open_menu = -1;
    key_title = -1;
    if (HasCapture()) ReleaseMouse();
    if (HasFocus()) {
        wxWindow *back = prev_focus.get();
        if (back && back != this) back->SetFocus();
        else studio_focus_view(frame);
    }
    prev_focus = nullptr;
    Refresh(false);
}

// Saves the previous focus only when it is elsewhere, so a second call cannot overwrite it with
// the bar itself.
void TitleBar::TakeKeys()
{
    wxWindow *f = FindFocus();
    if (f == this) return;
    prev_focus = f;
    SetFocus();
}

// A sub-menu row opens its child with the first row selected. Any other row closes menu mode and
// queues a wxEVT_MENU to the top-level window, which runs after the popups are gone. A check item
// sends its toggled state: checked gives 0, unchecked gives 1. Other rows send 1.
void TitleBar::Activate(MenuPopup *p, int row)
{
    if (!in_chain(popups, p) || row < 0 || row >= (int)p->rows.size()) return;
    const MenuPopup::Row &r = p->rows[row];
    if (!usable(r)) return;
    if (r.submenu) {
        OpenSub(p, row, true);
        return;
    }
    // id and value must be read before CloseMenus, which destroys p and with it the row that r
    // refers to.
    int id = r.item->GetId();
    int value = r.check ? !r.checked : 1;
    CloseMenus();   // p is gone from here on
    wxTopLevelWindow *top = studio_top(frame);
    if (!top) return;
    wxCommandEvent *e = new wxCommandEvent(wxEVT_MENU, id);
    e->SetInt(value);
    e->SetEventObject(top);
    top->GetEventHandler()->QueueEvent(e);
}

// A non-zero ch is Alt+letter: it opens the title whose mnemonic matches, with keyboard selection,
// or does nothing. Zero is a lone Alt, which toggles title highlighting unless MenuKey just set
// alt_swallow.
void TitleBar::KeyMenu(int ch)
{
    const auto &menus = studio_menus(frame);
    if (ch != 0) {
        int key = (int)towupper((wint_t)ch);
        for (size_t i = 0; i < menus.size(); i++) {
            int m = menu_mnemonic(menus[i].first);
            if (m != 0 && m == key) {
                OpenMenu((int)i, true);
                return;
            }
        }
        return;
    }
    if (alt_swallow) {
        alt_swallow = false;
    } else if (InMenuMode()) {
        CloseMenus();
    } else if (!menus.empty()) {
        key_title = 0;
        TakeKeys();
        Refresh(false);
    }
}

static bool is_key(int code, int a, int b) { return code == a || code == b; }

void TitleBar::MenuKey(wxKeyEvent &e)
{
    int n = MenuCount();
    int code = e.GetKeyCode();
    // Only codes from 1 to 299 are tested as characters.
    bool letter = code <= 299 && code > 0 && iswalnum((wint_t)code);
    // Leaves menu mode when there are no menus, or when no popup is open yet a menu is marked open
    // or no title is highlighted.
    if (n == 0 || (popups.empty() && (open_menu >= 0 || key_title < 0))) {
        CloseMenus();
        return;
    }
    if (code == WXK_ALT || code == WXK_F10) {
        // Set only for Alt, so the following KeyMenu(0) clears the flag instead of highlighting a
        // title again; F10 leaves it unset.
        alt_swallow = code == WXK_ALT;
        CloseMenus();
        return;
    }
    if (popups.empty()) {
        // Title-highlight mode. The % n keeps a stale index in range if the menu count shrank.
        // Left from title 0 with n = 3 gives (0 + 3 - 1) % 3 = 2.
        int k = key_title % n;
        if (is_key(code, WXK_RIGHT, WXK_NUMPAD_RIGHT)) {
            key_title = (k + 1) % n;
            Refresh(false);
        } else if (is_key(code, WXK_LEFT, WXK_NUMPAD_LEFT)) {
            key_title = (k + n - 1) % n;
            Refresh(false);
        } else if (is_key(code, WXK_DOWN, WXK_NUMPAD_DOWN) || is_key(code, WXK_RETURN, WXK_NUMPAD_ENTER) ||
                   code == WXK_SPACE) {
            OpenMenu(k, true);
        } else if (code == WXK_ESCAPE) {
            CloseMenus();
        } else if (letter) {
            KeyMenu(code);
        }
        return;
    }

    MenuPopup *p = popups.back();
    // Both are read first because Activate and CloseMenus reset the selection and open_menu.
    int s = p->sel, o = open_menu;
    if (is_key(code, WXK_RETURN, WXK_NUMPAD_ENTER) || code == WXK_SPACE) {
        Activate(p, s);
    } else if (code == WXK_ESCAPE) {
        // In a sub-menu, Escape closes just that one. In the root popup it closes the popups but
        // keeps the same title highlighted. The focus saved before CloseMenus cleared it is
        // restored, and the bar keeps the keys.
        if (p->parent_popup) {
            CloseAfter(p->parent_popup);
        } else {
            wxWindow *back = prev_focus.get();
            CloseMenus();
            key_title = o;
            prev_focus = back;
            SetFocus();
            Refresh(false);
        }
    } else if (is_key(code, WXK_HOME, WXK_NUMPAD_HOME)) {
        SelectIn(p, menu_first(p->rows));
    } else if (is_key(code, WXK_END, WXK_NUMPAD_END)) {
        SelectIn(p, menu_last(p->rows));
    } else if (is_key(code, WXK_UP, WXK_NUMPAD_UP)) {
        SelectIn(p, menu_prev(p->rows, s));
    } else if (is_key(code, WXK_DOWN, WXK_NUMPAD_DOWN)) {
        SelectIn(p, menu_next(p->rows, s));
    } else if (is_key(code, WXK_LEFT, WXK_NUMPAD_LEFT)) {
        // Left closes a sub-menu, or from the root moves to the previous title, wrapping: o = 0
        // with n = 4 opens title 3.
        if (p->parent_popup) CloseAfter(p->parent_popup);
        else OpenMenu((o + n - 1) % n, true);
    } else if (is_key(code, WXK_RIGHT, WXK_NUMPAD_RIGHT)) {
        if (s >= 0 && s < (int)p->rows.size() && p->rows[s].submenu) OpenSub(p, s, true);
        else OpenMenu((o + 1) % n, true);
    } else if (letter) {
        bool run = false;
        int row = menu_letter(p->rows, s, code, &run);
        if (run) Activate(p, row);
        else if (row >= 0) SelectIn(p, row);
    }
}

// Works in screen coordinates and tests the deepest popup first. Resting on an enabled sub-menu
// row opens it after 250 ms through sub_timer. Moving to another row of a popup with an open child
// schedules the new sub-menu, or closes the child at once for a plain row. Outside the popups, a
// title click toggles and hovering over another title switches menus. Any button press elsewhere
// closes everything.
void TitleBar::MenuMouse(wxMouseEvent &e)
{
    if (popups.empty()) {   // menu mode without its popup: leave it
        CloseMenus();
        return;
    }
    wxEventType t = e.GetEventType();
    wxPoint at = ClientToScreen(e.GetPosition());
    for (size_t k = popups.size(); k-- > 0;) {
        MenuPopup *p = popups[k];
        wxRect box(p->GetPosition(), p->GetSize());
        if (!box.Contains(at)) continue;
        wxPoint in = at - box.GetTopLeft();
        int j = -1;
        // Separators are never hit; the first row whose rect holds the point wins.
        for (size_t i = 0; i < p->rows.size() && j < 0; i++)
            if (!p->rows[i].separator && p->rows[i].rect.Contains(in)) j = (int)i;
        if (t == wxEVT_MOTION) {
            // The point is in the popup's padding, not on a row.
            if (j < 0) {
                SelectIn(p, -1);
                if (p->child_popup) {
                    sub_timer.Stop();
                    CloseAfter(p);
                }
                return;
            }
            const MenuPopup::Row &r = p->rows[j];
            SelectIn(p, r.enabled ? j : -1);
            if (!p->child_popup) {
                if (r.submenu && r.enabled) {
                    pending_popup = p;
                    pending_row = j;
                    sub_timer.StartOnce(250);
                }
            } else if (p->child_row == j) {
                // Back on the open sub-menu's row: a sub-menu passed over on the way stays shut.
                sub_timer.Stop();
                pending_popup = nullptr;
                pending_row = -1;
            } else {
                sub_timer.Stop();
                if (r.submenu) {
                    pending_popup = p;
                    pending_row = j;
                    sub_timer.StartOnce(250);
                } else {
                    CloseAfter(p);
                }
            }
        } else if (t == wxEVT_LEFT_UP && j >= 0) {
            Activate(p, j);
        }
        return;
    }

    wxPoint bp = e.GetPosition();
    // Zone is asked only for points inside the bar; anything else counts as zone -1.
    int zone = wxRect(GetClientSize()).Contains(bp) ? Zone(bp) : -1;
    // Zones from TITLE up to KEY_MIN - 1 stand for the menu titles in order.
    if (zone >= TITLE && zone < KEY_MIN) {
        int i = zone - TITLE;
        if (t == wxEVT_LEFT_DOWN) {
            if (i == open_menu) CloseMenus();
            else OpenMenu(i, false);
        } else if (t == wxEVT_MOTION && i != open_menu) {
            OpenMenu(i, false);
        }
        return;
    }
    if (t == wxEVT_MOTION) {
        MenuPopup *d = popups.back();
        if (!d->child_popup && d->sel >= 0) SelectIn(d, -1);
    } else if (t == wxEVT_LEFT_DOWN || t == wxEVT_RIGHT_DOWN || t == wxEVT_MIDDLE_DOWN) {
        CloseMenus();
    }
}

// The pending fields are cleared before OpenSub. The popup may have been destroyed since the timer
// started, so it must still be in the chain.
void TitleBar::OnSubTimer(wxTimerEvent &)
{
    MenuPopup *p = pending_popup;
    int row = pending_row;
    pending_popup = nullptr;
    pending_row = -1;
    if (row >= 0 && in_chain(popups, p)) OpenSub(p, row, false);
}

int TitleBar::OpenPopups() const { return (int)popups.size(); }

// Depth 0 is the root popup; an out-of-range depth gives null.
MenuPopup *TitleBar::Popup(int depth) const
{
    return depth >= 0 && depth < (int)popups.size() ? popups[depth] : nullptr;
}

int TitleBar::PopupSel(int depth) const
{
    MenuPopup *p = Popup(depth);
    return p ? p->sel : -1;
}

bool TitleBar::PopupRowSub(int depth, int row) const
{
    MenuPopup *p = Popup(depth);
    return p && row >= 0 && row < (int)p->rows.size() && p->rows[row].submenu;
}

// Joins the non-separator labels with "|"; an empty string means no popup at that depth or no
// labelled rows.
wxString TitleBar::PopupWords(int depth) const
{
    MenuPopup *p = Popup(depth);
    wxString out;
    if (!p) return out;
    bool first = true;
    for (const auto &r : p->rows) {
        if (r.separator) continue;
        if (!first) out += "|";
        out += r.label;
        first = false;
    }
    return out;
}
