// The drawn title bar: lays out the window keys the desktop asks for and the frame's menu titles,
// paints them with the window title, and turns the pointer into window moves, the desktop's
// double-click action, the window menu and key presses. Menu mode is in menu_nav.cpp.
#include "widgets/titlebar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <gtk/gtk.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/menu.h>
#include <wx/pen.h>
#include <wx/toplevel.h>

#include "foundation/i18n.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Every GTK call in this file goes through the tb_gtk table, and each entry is checked for null
// before it is called.
static GtkSettings *gtk_settings(void) { return gtk_settings_get_default(); }

static void gtk_move(GtkWindow *window, int button, int x, int y, uint32_t time)
{
    gtk_window_begin_move_drag(window, button, x, y, time);
}

static GdkEvent *gtk_event(void) { return gtk_get_current_event(); }
static uint32_t gtk_time(void) { return gtk_get_current_event_time(); }

// Gives 1 when the desktop agreed to show its window menu for the event, else 0.
static int gtk_window_menu(GdkWindow *window, GdkEvent *event)
{
    return gdk_window_show_window_menu(window, event) ? 1 : 0;
}

static void gtk_event_free(GdkEvent *event) { gdk_event_free(event); }

// The context comes from the studio renderer and belongs to the caller, which must delete it; null
// when there is no renderer.
static wxGraphicsContext *measuring(void)
{
    wxGraphicsRenderer *r = studio_renderer();
    return r ? r->CreateMeasuringContext() : nullptr;
}

titlebar_gtk tb_gtk = {gtk_settings, gtk_move,        gtk_event,      gtk_time,
                       gtk_window_menu, gtk_event_free, measuring};

// A GTK setting as text; false without a settings object or when it is unset.
static bool setting_text(const char *name, wxString *out)
{
    GtkSettings *s = tb_gtk.settings ? tb_gtk.settings() : nullptr;
    if (!s) return false;
    // The property is checked for existence and string type first, because g_object_get on an
    // unknown or differently typed property would warn or write the wrong type into v.
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(s), name);
    if (!spec || spec->value_type != G_TYPE_STRING) return false;
    gchar *v = nullptr;
    g_object_get(s, name, &v, nullptr);
    if (!v) return false;
    *out = wxString::FromUTF8(v);
    g_free(v);
    return true;
}

// Gives the fallback when there is no settings object or when the property is missing or not an
// int.
static int setting_int(const char *name, int fallback)
{
    GtkSettings *s = tb_gtk.settings ? tb_gtk.settings() : nullptr;
    if (!s) return fallback;
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(s), name);
    if (!spec || spec->value_type != G_TYPE_INT) return fallback;
    int v = fallback;
    g_object_get(s, name, &v, nullptr);
    return v;
}

// Parses one side of a decoration layout. For example, "minimize, maximize,close" gives KEY_MIN,
// KEY_MAX, KEY_CLOSE in that order. Names it does not know, such as "menu" or "icon", are skipped,
// and an empty part gives no keys.
std::vector<int> gtk_keys(const wxString &part)
{
    std::vector<int> keys;
    wxString rest = part;
    while (true) {
        wxString name = rest.BeforeFirst(',');
        name.Trim(true).Trim(false);
        if (name == "minimize") keys.push_back(TitleBar::KEY_MIN);
        else if (name == "maximize") keys.push_back(TitleBar::KEY_MAX);
        else if (name == "close") keys.push_back(TitleBar::KEY_CLOSE);
        if (rest.Find(',') == wxNOT_FOUND) break;
        rest = rest.AfterFirst(',');
    }
    return keys;
}

// The title as drawn: each '&' dropped and the character after it kept.
static wxString drawn_title(const wxString &t)
{
    // For example, "&File" gives "File" and "a&&b" gives "a&b", since the second '&' is the kept
    // character. A trailing '&' stays as it is.
    wxString out;
    for (size_t i = 0; i < t.length(); i++) {
        if (t[i] == '&' && i + 1 < t.length()) i++;
        out += t[i];
    }
    return out;
}

TitleBar::TitleBar(wxWindow *parent, StudioFrame *frame_)
    : Drawn(parent, frame_, wxDefaultSize)
{
    SetMinSize(wxSize(-1, HEIGHT));
    Bind(wxEVT_RIGHT_DOWN, &TitleBar::OnRightDown, this);
    // While a menu is open every press outside the rows closes it, the middle one too.
    Bind(wxEVT_MIDDLE_DOWN, &TitleBar::OnRightDown, this);
    Bind(wxEVT_DPI_CHANGED, &TitleBar::OnDpi, this);
    sub_timer.SetOwner(this);
    Bind(wxEVT_TIMER, &TitleBar::OnSubTimer, this, sub_timer.GetId());
}

TitleBar::~TitleBar()
{
    sub_timer.Stop();
    DropPopups();
}

void TitleBar::OnRightDown(wxMouseEvent &e)
{
    if (!MouseFirst(e)) e.Skip();
}

// Clearing measured_width makes the next Measure lay the bar out again at the new scale.
void TitleBar::OnDpi(wxDPIChangedEvent &e)
{
    SetMinSize(wxSize(-1, HEIGHT));
    measured_width = -1;
    e.Skip();
}

int TitleBar::MenuCount() const { return (int)studio_menus(frame).size(); }

wxString TitleBar::TipFor(int) { return wxString(); }

// The layout is redone only when the width, the menus revision or the menu count changed. Keys are
// 24 px squares at y 6, 30 px apart: left keys start at x 8, right keys end at width - 32. For
// example, at width 800 with "minimize,maximize,close" on the right, the keys sit at 708, 738 and
// 768, and titles_limit is 708.
void TitleBar::Measure(wxGraphicsContext *gc, int width)
{
    int n = MenuCount();
    if (width == measured_width && menus_rev == measured_rev && (int)title_rects.size() == n)
        return;
    wxGraphicsContext *own = nullptr;
    if (!gc) {
        own = tb_gtk.measuring ? tb_gtk.measuring() : nullptr;
        if (!own) return;   // the last layout stays
        gc = own;
    }
    measured_width = width;
    measured_rev = menus_rev;
    title_rects.clear();
    title_texts.clear();
    set_font(gc, ui_font(this, 9.375, false), tok.ink);
    min_rect = max_rect = close_rect = wxRect();

    wxString layout;
    // An unset setting falls back to "menu:close": "menu" yields no left key, so only a close key
    // sits on the right.
    if (!setting_text("gtk-decoration-layout", &layout)) layout = "menu:close";
    std::vector<int> left = gtk_keys(layout.BeforeFirst(':'));
    std::vector<int> right;
    if (layout.Find(':') != wxNOT_FOUND) right = gtk_keys(layout.AfterFirst(':'));
    auto place = [&](int key, const wxRect &r) {
        if (key == KEY_MIN) min_rect = r;
        else if (key == KEY_MAX) max_rect = r;
        else close_rect = r;
    };
    for (size_t k = 0; k < left.size(); k++) place(left[k], wxRect(8 + 30 * (int)k, 6, 24, 24));
    for (size_t k = right.size(); k-- > 0;)
        place(right[k], wxRect(width - 32 - 30 * (int)(right.size() - 1 - k), 6, 24, 24));
    // Menu titles start 6 px after the last left key, or at x 6 when there is none. Each title is
    // its text width plus 18, rounded up, with a 1 px gap after it.
    int x = left.empty() ? 6 : 8 + 30 * (int)left.size() + 6;
    titles_limit = right.empty() ? width : width - 30 * (int)right.size() - 2;

    for (const auto &m : studio_menus(frame)) {
        wxString text = drawn_title(m.first);
        int w = (int)std::ceil(text_w(gc, text) + 18);
        title_texts.push_back(text);
        title_rects.push_back(wxRect(x, 5, w, 26));
        x += w + 1;
    }
    titles_end = x;
    // Deletes only the context made here; a passed-in context is left to its owner.
    delete own;
}

// A title claims the bar's full height, while a window key claims only its own square. Any other
// point is -1.
int TitleBar::Zone(const wxPoint &p)
{
    wxSize cs = GetClientSize();
    Measure(nullptr, cs.x);
    for (size_t i = 0; i < title_rects.size(); i++)
        if (wxRect(title_rects[i].x, 0, title_rects[i].width, cs.y).Contains(p))
            return TITLE + (int)i;
    if (!min_rect.IsEmpty() && min_rect.Contains(p)) return KEY_MIN;
    if (!max_rect.IsEmpty() && max_rect.Contains(p)) return KEY_MAX;
    if (!close_rect.IsEmpty() && close_rect.Contains(p)) return KEY_CLOSE;
    return -1;
}

// Each glyph is about 8 px wide around the square's centre; the minimize line sits 2 px below the
// centre. The restore glyph is a small square with the corner of a second one behind it.
static void key_glyph(wxGraphicsContext *gc, int id, const wxRect &r, bool maximized)
{
    double cx = std::floor(r.x + r.width / 2.0), cy = std::floor(r.y + r.height / 2.0);
    if (id == TitleBar::KEY_MIN) cy += 2;
    double a = cx - 4;
    wxGraphicsPath path = gc->CreatePath();
    if (id == TitleBar::KEY_MIN) {
        path.MoveToPoint(a, cy);
        path.AddLineToPoint(a + 8, cy);
    } else if (id == TitleBar::KEY_MAX && !maximized) {
        path.AddRoundedRectangle(a, cy - 4, 7, 7, 1.5);
    } else if (id == TitleBar::KEY_MAX) {
        path.AddRoundedRectangle(a, cy - 2.4, 5.4, 5.4, 1.2);
        path.MoveToPoint(a + 1.6, cy - 2.4);
        path.AddLineToPoint(a + 1.6, cy - 4);
        path.AddLineToPoint(a + 8, cy - 4);
        path.AddLineToPoint(a + 8, cy + 2.4);
        path.AddLineToPoint(a + 6.4, cy + 2.4);
    } else {
        path.MoveToPoint(a, cy - 4);
        path.AddLineToPoint(a + 8, cy + 4);
        path.MoveToPoint(a + 8, cy - 4);
        path.AddLineToPoint(a, cy + 4);
    }
    gc->StrokePath(path);
}

void TitleBar::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    Measure(gc, size.x);
    wxTopLevelWindow *top = studio_top(frame);
    // The bar looks active while its window is active or while menu mode is on, whether by an open
    // menu or a keyboard-chosen title.
    bool lit = (top && top->IsActive()) || open_menu >= 0 || key_title >= 0;
    bool maximized = top && top->IsMaximized();
    wxColour glyph = lit ? tok.ink : tok.ink_faint;
    fill_rect(gc, 0, 0, size.x, size.y, tok.title_ground, 0);

    wxFont font = ui_font(this, 9.375, false);
    for (size_t i = 0; i < title_rects.size(); i++) {
        const wxRect &r = title_rects[i];
        int id = TITLE + (int)i;
        // An open menu shows the pressed tone. Pointer hover shows only when neither a menu nor a
        // keyboard title is active, so the two highlights never compete.
        if ((int)i == open_menu) fill_rect(gc, r.x, r.y, r.width, r.height, tok.press, 5);
        else if ((int)i == key_title || (open_menu < 0 && key_title < 0 && hot == id))
            fill_rect(gc, r.x, r.y, r.width, r.height, tok.hover, 5);
        set_font(gc, font, glyph);
        text_in(gc, title_texts[i], r.x, r.y, r.width, r.height, 0);
        AddHit(wxRect(r.x, 0, r.width, size.y), id, title_texts[i]);
    }

    wxString title = top ? top->GetTitle() : wxString();
    set_font(gc, font, lit ? tok.ink_soft : tok.ink_faint);
    // The window title is centred on the bar but clamped between 16 px past the last menu title
    // and 16 px before the right keys. It is skipped when fewer than 40 px remain. For example,
    // with L 316, R 692 and a 100 px title at width 800, x is 350. The box is tw + 1 wide, so the
    // title is cut with an ellipsis only when R - x falls short.
    double R = titles_limit - 16, L = titles_end + 16;
    if (R - L > 40 && !title.empty()) {
        double tw = text_w(gc, title);
        double x = std::max(L, std::min(R - tw, size.x / 2.0 - tw / 2));
        text_in(gc, title, x, 0, std::min(R - x, tw + 1), size.y, -1);
    }

    struct {
        int id;
        const wxRect &r;
        const char *name;
    } keys[] = {{KEY_MIN, min_rect, i18n_mark("a11y", "Minimize")},
                {KEY_MAX, max_rect,
                 maximized ? i18n_mark("a11y", "Restore") : i18n_mark("a11y", "Maximize")},
                {KEY_CLOSE, close_rect, i18n_mark("a11y", "Close")}};
    for (auto &k : keys) {
        if (k.r.IsEmpty()) continue;
        // A hovered key takes the pressed tone. Pressing it lays the hover tone over that, so the
        // pressed look differs from plain hover.
        fill_rect(gc, k.r.x, k.r.y, k.r.width, k.r.height, hot == k.id ? tok.press : tok.hover,
                  k.r.width / 2.0);
        if (hot == k.id && pressed_key == k.id)
            fill_rect(gc, k.r.x, k.r.y, k.r.width, k.r.height, tok.hover, k.r.width / 2.0);
        wxGraphicsPenInfo pen(glyph, 1.0);
        pen.Join(wxJOIN_ROUND).Cap(wxCAP_ROUND);
        gc->SetPen(gc->CreatePen(pen));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        key_glyph(gc, k.id, k.r, maximized);
        // The accessible name is the translated key name, and Maximize becomes Restore while the
        // window is maximized.
        AddHit(k.r, k.id, T("a11y", k.name));
    }
}

void TitleBar::KeyAction(int id)
{
    wxTopLevelWindow *top = studio_top(frame);
    if (!top) return;
    if (id == KEY_MIN) top->Iconize(true);
    else if (id == KEY_MAX) top->Maximize(!top->IsMaximized());
    else if (id == KEY_CLOSE) top->Close(false);
}

void TitleBar::Clicked(int id)
{
    // Ids from TITLE up open that menu, with OpenMenu's flag set. A pointer press in BarPointer
    // opens it with the flag clear.
    if (id >= TITLE && id < TITLE + MenuCount()) OpenMenu(id - TITLE, true);
    else KeyAction(id);
}

// Losing the capture drops a half-done key press and leaves menu mode, so nothing stays pressed or
// open.
void TitleBar::CaptureGone()
{
    pressed_key = -1;
    if (InMenuMode()) {
        open_menu = -1;
        CloseMenus();
    }
    Refresh(false);
}

bool TitleBar::KeyFirst(wxKeyEvent &e)
{
    if (!InMenuMode()) return false;
    MenuKey(e);
    return true;
}

bool TitleBar::MouseFirst(wxMouseEvent &e)
{
    // Every pointer event is taken here, so the caller never skips it.
    if (open_menu >= 0) MenuMouse(e);
    else BarPointer(e);
    return true;
}

// The window menu needs the press that asked for it; a synthetic press has none, and then
// there is neither a menu to show nor an event to free.
static void window_menu(wxTopLevelWindow *top)
{
    GtkWidget *w = top ? top->GetHandle() : nullptr;
    GdkWindow *gw = w ? gtk_widget_get_window(w) : nullptr;
    if (!gw || !tb_gtk.current_event) return;
    GdkEvent *ev = tb_gtk.current_event();
    if (!ev) return;
    if (tb_gtk.window_menu) tb_gtk.window_menu(gw, ev);
    // The current event is freed here, after the menu call has used it.
    if (tb_gtk.event_free) tb_gtk.event_free(ev);
}

void TitleBar::BarPointer(wxMouseEvent &e)
{
    wxEventType t = e.GetEventType();
    // Zone -2 on leave matches no zone, which clears the hover below.
    int zone = t == wxEVT_LEAVE_WINDOW ? -2 : Zone(e.GetPosition());
    wxTopLevelWindow *top = studio_top(frame);

    // A press on bare bar area waits here. Moving past the GTK drag threshold (8 px when unset)
    // hands a move to the desktop from the press's screen point. For example, a move of (5, -3) is
    // ignored and (9, 0) starts the move. The capture is released before the hand-over.
    if (drag_from.x >= 0) {
        bool held = e.LeftIsDown() || e.MiddleIsDown() || e.RightIsDown() || e.Aux1IsDown() ||
                    e.Aux2IsDown();
        if (t == wxEVT_MOTION && held) {
            int limit = setting_int("gtk-dnd-drag-threshold", 8);
            wxPoint d = e.GetPosition() - drag_from;
            if (std::abs(d.x) <= limit && std::abs(d.y) <= limit) return;
            wxPoint at = ClientToScreen(drag_from);
            drag_from = wxPoint(-1, -1);
            if (HasCapture()) ReleaseMouse();
            GtkWidget *w = top ? top->GetHandle() : nullptr;
            if (w && GTK_IS_WINDOW(w) && tb_gtk.begin_move)
                tb_gtk.begin_move(GTK_WINDOW(w), 1, at.x, at.y,
                                  tb_gtk.current_time ? tb_gtk.current_time() : 0);
            return;
        }
        // Releasing before the threshold ends the pending drag with no action, and returns before
        // the key handling below.
        if (t == wxEVT_LEFT_UP) {
            drag_from = wxPoint(-1, -1);
            if (HasCapture()) ReleaseMouse();
            return;
        }
    }

    if (zone == -1) {
        if (t == wxEVT_LEFT_DOWN) {
            drag_from = e.GetPosition();
            if (!HasCapture()) CaptureMouse();
        } else if (t == wxEVT_LEFT_DCLICK) {
            drag_from = wxPoint(-1, -1);
            wxString action;
            // Only "toggle-maximize", the default, and "minimize" act; any other value does
            // nothing.
            if (!setting_text("gtk-titlebar-double-click", &action)) action = "toggle-maximize";
            if (top && action == "toggle-maximize") top->Maximize(!top->IsMaximized());
            else if (top && action == "minimize") top->Iconize(true);
        } else if (t == wxEVT_RIGHT_DOWN) {
            window_menu(top);
        }
    } else if (t == wxEVT_LEFT_DOWN && zone >= TITLE && zone < KEY_MIN) {
        key_title = -1;
        OpenMenu(zone - TITLE, false);
        return;
    } else if (t == wxEVT_LEFT_DOWN && zone >= KEY_MIN) {
        // Capturing the mouse lets the release be seen even off the bar. The key acts only when
        // the release lands on the same key it was pressed on.
        pressed_key = zone;
        if (!HasCapture()) CaptureMouse();
        Refresh(false);
    }

    if (t == wxEVT_LEFT_UP) {
        int key = pressed_key;
        pressed_key = -1;
        if (HasCapture()) ReleaseMouse();
        Refresh(false);
        if (key >= KEY_MIN && zone == key) KeyAction(key);
    } else if (t == wxEVT_MOTION || t == wxEVT_LEAVE_WINDOW) {
        // Hover follows titles and window keys only; bare area and leaving the bar clear it.
        int now = zone >= TITLE ? zone : -1;
        if (now != hot) {
            hot = now;
            Refresh(false);
        }
    }
}

void TitleBar::MenusChanged()
{
    CloseMenus();
    // Bumping the revision forces the next Measure to rebuild the title rectangles from the new
    // menus.
    menus_rev++;
    Refresh(false);
}
