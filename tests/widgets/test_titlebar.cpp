// The drawn title bar, its menu popups and menu mode, on a test frame with real menus. Each
// case writes its own XDG_CONFIG_HOME/gtk-3.0/settings.ini; GTK reads that file once per
// process, so the case also puts the file's values on the settings object itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/titlebar.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// The settings file GTK reads when it starts, named before main runs.
[[maybe_unused]] static const int xdg_set = setenv("XDG_CONFIG_HOME", TB_XDG, 1);

// A top-level window that records the window operations the bar asks for.
struct FakeTop : wxFrame {
    bool active = true, maximized = false;
    std::vector<std::string> log;
    std::vector<std::pair<int, int>> menu_events;   // id, integer

    FakeTop() : wxFrame(nullptr, wxID_ANY, "Workpiece one")
    {
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &e) {
            log.push_back("Close");
            e.Veto();
        });
        Bind(wxEVT_MENU, [this](wxCommandEvent &e) { menu_events.push_back({e.GetId(), e.GetInt()}); });
    }
    bool IsActive() override { return active; }
    bool IsMaximized() const override { return maximized; }
    void Maximize(bool on) override { log.push_back(on ? "Maximize" : "Restore"); }
    void Iconize(bool) override { log.push_back("Iconize"); }
};

struct Fake {
    FakeTop *top = nullptr;
    std::vector<std::pair<wxString, wxMenu *>> menus;
    int syncs = 0, focus_view = 0;
};
static Fake *fake;

static wxMenu *menu_of(std::vector<std::string> items)
{
    wxMenu *m = new wxMenu;
    int id = 6100;
    for (auto &s : items) {
        if (s == "-") m->AppendSeparator();
        else m->Append(id++, wxString::FromUTF8(s));
    }
    return m;
}

// Real settings.ini per case, applied to the settings object the bar reads.
static void use_settings(const char *ini)
{
    static int n = 0;
    std::string dir = testing::TempDir() + "tb-xdg-" + std::to_string(getpid()) + "-" +
                      std::to_string(n++);
    std::string gtk = dir + "/gtk-3.0";
    ASSERT_EQ(g_mkdir_with_parents(gtk.c_str(), 0700), 0);
    std::string file = gtk + "/settings.ini";
    std::ofstream(file) << "[Settings]\n" << ini;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    GtkSettings *s = gtk_settings_get_default();
    ASSERT_NE(s, nullptr);
    g_object_set(s, "gtk-decoration-layout", nullptr, "gtk-titlebar-double-click", nullptr,
                 "gtk-dnd-drag-threshold", 8, nullptr);
    GKeyFile *kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr));
    gsize count = 0;
    gchar **keys = g_key_file_get_keys(kf, "Settings", &count, nullptr);
    for (gsize i = 0; keys && i < count; i++) {
        GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(s), keys[i]);
        ASSERT_NE(spec, nullptr) << keys[i];
        if (spec->value_type == G_TYPE_INT) {
            g_object_set(s, keys[i], g_key_file_get_integer(kf, "Settings", keys[i], nullptr),
                         nullptr);
        } else {
            gchar *v = g_key_file_get_string(kf, "Settings", keys[i], nullptr);
            g_object_set(s, keys[i], v, nullptr);
            g_free(v);
        }
    }
    g_strfreev(keys);
    g_key_file_free(kf);
}

struct Seen {
    std::vector<std::string> calls;
    GdkEvent *event = nullptr;   // what current_event hands out, null as for synthetic input
};
static Seen seen;

struct TitleBarTest : testing::Test {
    Fake f;
    FakeTop *top = nullptr;
    TitleBar *bar = nullptr;
    wxTextCtrl *text = nullptr;
    StudioFrame *sf = reinterpret_cast<StudioFrame *>(&f);
    titlebar_gtk saved = tb_gtk;

    void SetUp() override
    {
        fake = &f;
        seen = Seen();
        tokens_set(false);
        studio_hook = {};
        studio_hook.menus = [](StudioFrame *) {
            return (const std::vector<std::pair<wxString, wxMenu *>> *)&fake->menus;
        };
        studio_hook.menus_sync = [](StudioFrame *) { fake->syncs++; };
        studio_hook.focus_view = [](StudioFrame *) { fake->focus_view++; };
        studio_hook.menu_count_id = [] { return 6259; };
        studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)fake->top; };
        tb_gtk.begin_move = [](_GtkWindow *w, int button, int x, int y, uint32_t) {
            seen.calls.push_back("move " + std::to_string(w != nullptr) + " " +
                                 std::to_string(button) + " " + std::to_string(x) + "," +
                                 std::to_string(y));
        };
        tb_gtk.current_event = [] { return (_GdkEvent *)seen.event; };
        tb_gtk.window_menu = [](_GdkWindow *, _GdkEvent *e) {
            seen.calls.push_back(e == seen.event ? "window menu" : "window menu, other event");
            return 1;
        };
        tb_gtk.event_free = [](_GdkEvent *e) {
            seen.calls.push_back("free");
            gdk_event_free(e);
        };

        top = f.top = new FakeTop;
        auto *box = new wxBoxSizer(wxVERTICAL);
        bar = new TitleBar(top, sf);
        text = new wxTextCtrl(top, wxID_ANY);
        box->Add(bar, 0, wxEXPAND);
        box->Add(text, 1, wxEXPAND);
        top->SetSizer(box);
        top->SetClientSize(1000, 300);
        top->Move(0, 0);
        top->Show();
        top->Layout();
        bar->SetSize(0, 0, 1000, TitleBar::HEIGHT);
        text->SetFocus();
    }
    void TearDown() override
    {
        bar->CloseMenus();
        top->Destroy();
        wxTheApp->ProcessIdle();
        for (auto &m : f.menus) delete m.second;
        studio_hook = {};
        tb_gtk = saved;
    }

    void relayout()
    {
        bar->measured_width = -1;
        bar->Measure(nullptr, 1000);
    }
    void mouse(wxEventType t, wxPoint p, bool left = false)
    {
        wxMouseEvent e(t);
        e.m_x = p.x;
        e.m_y = p.y;
        e.m_leftDown = left;
        e.SetEventObject(bar);
        bar->GetEventHandler()->ProcessEvent(e);
    }
    void key(int code)
    {
        wxKeyEvent e(wxEVT_KEY_DOWN);
        e.m_keyCode = code;
        bar->MenuKey(e);
    }
    // The centre of a popup row, in the bar's client coordinates.
    wxPoint row_at(int depth, int row)
    {
        MenuPopup *p = bar->Popup(depth);
        wxRect r = p->rows[row].rect;
        return bar->ScreenToClient(p->GetPosition() + r.GetPosition() +
                                   wxPoint(r.width / 2, r.height / 2));
    }
    wxPoint title_at(int i)
    {
        relayout();
        return wxPoint(bar->title_rects[i].x + 3, 18);
    }
    // Queued menu events reach the frame.
    std::vector<std::pair<int, int>> events()
    {
        for (int i = 0; i < 10; i++) wxTheApp->ProcessPendingEvents();   // one event per call
        auto got = top->menu_events;
        top->menu_events.clear();
        return got;
    }
};

static std::vector<int> rect4(const wxRect &r) { return {r.x, r.y, r.width, r.height}; }

TEST_F(TitleBarTest, LayoutZonesAndPainting)
{
    // GTK read this process's own settings.ini at start.
    gchar *start = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &start, nullptr);
    EXPECT_STREQ(start, "close:");
    g_free(start);

    f.menus = {{"&File", menu_of({"Open"})}, {"Fish && &Chips", menu_of({"Cod"})}};
    struct {
        const char *ini;
        int width;
        std::vector<int> min, max, close;
        int first_title, limit;
    } cases[] = {
        {"gtk-decoration-layout=:minimize,maximize,close\n", 1000, {908, 6, 24, 24},
         {938, 6, 24, 24}, {968, 6, 24, 24}, 6, 908},
        {"gtk-decoration-layout=minimize:close\n", 800, {8, 6, 24, 24}, {0, 0, 0, 0},
         {768, 6, 24, 24}, 44, 768},
        {"", 1000, {0, 0, 0, 0}, {0, 0, 0, 0}, {968, 6, 24, 24}, 6, 968},   // unset: menu:close
        {"gtk-decoration-layout=close, minimize ,maximize:\n", 1000, {38, 6, 24, 24},
         {68, 6, 24, 24}, {8, 6, 24, 24}, 104, 1000},
        {"gtk-decoration-layout=menu,appmenu:spacer\n", 1000, {0, 0, 0, 0}, {0, 0, 0, 0},
         {0, 0, 0, 0}, 6, 1000},
        {"gtk-decoration-layout=close:close\n", 1000, {0, 0, 0, 0}, {0, 0, 0, 0},
         {968, 6, 24, 24}, 44, 968},   // the later place wins; the left slot stays empty
    };
    for (auto &c : cases) {
        use_settings(c.ini);
        bar->measured_width = -1;
        bar->Measure(nullptr, c.width);
        EXPECT_EQ(rect4(bar->min_rect), c.min) << c.ini;
        EXPECT_EQ(rect4(bar->max_rect), c.max) << c.ini;
        EXPECT_EQ(rect4(bar->close_rect), c.close) << c.ini;
        EXPECT_EQ(bar->titles_limit, c.limit) << c.ini;
        ASSERT_EQ(bar->title_rects.size(), 2u);
        EXPECT_EQ(bar->title_rects[0].x, c.first_title) << c.ini;
    }

    // Titles: the text width plus 18 in a 26-px box at y 5, 1 px apart; "&&" draws one '&'.
    use_settings("gtk-decoration-layout=:minimize,maximize,close\n");
    relayout();
    wxGraphicsContext *gc = studio_renderer()->CreateMeasuringContext();
    set_font(gc, ui_font(bar, 9.375, false), tok.ink);
    int file_w = (int)std::ceil(text_w(gc, "File") + 18);
    delete gc;
    EXPECT_EQ(bar->title_texts, (std::vector<wxString>{"File", "Fish & Chips"}));
    EXPECT_EQ(rect4(bar->title_rects[0]), (std::vector<int>{6, 5, file_w, 26}));
    EXPECT_EQ(bar->title_rects[1].x, 6 + file_w + 1);
    EXPECT_EQ(bar->titles_end, bar->title_rects[1].GetRight() + 2);

    // Zones: titles over the full height, keys only on their squares.
    EXPECT_EQ(bar->Zone({8, 1}), 2000);
    EXPECT_EQ(bar->Zone({bar->title_rects[1].x + 1, 35}), 2001);
    EXPECT_EQ(bar->Zone({935, 18}), -1);   // between minimise and maximise
    EXPECT_EQ(bar->Zone({920, 18}), TitleBar::KEY_MIN);
    EXPECT_EQ(bar->Zone({980, 18}), TitleBar::KEY_CLOSE);
    EXPECT_EQ(bar->Zone({980, 2}), -1);
    EXPECT_EQ(bar->Zone({600, 18}), -1);

    // No settings object: "menu:close"; no measuring context: the last layout stays.
    tb_gtk.settings = [] { return (_GtkSettings *)nullptr; };
    relayout();
    EXPECT_TRUE(bar->min_rect.IsEmpty());
    EXPECT_EQ(rect4(bar->close_rect), (std::vector<int>{968, 6, 24, 24}));
    tb_gtk.measuring = [] { return (wxGraphicsContext *)nullptr; };
    bar->Measure(nullptr, 500);
    EXPECT_EQ(bar->measured_width, 1000);
    EXPECT_EQ(bar->close_rect.x, 968);
    tb_gtk = saved;
    relayout();

    // Painting: an inactive frame paints faint ink until a menu opens.
    auto darkest_in = [&](const wxRect &r) {
        wxBitmap bm(1000, TitleBar::HEIGHT, 24);
        {
            wxMemoryDC dc(bm);
            bar->Render(dc, wxSize(1000, TitleBar::HEIGHT));
        }
        wxImage im = bm.ConvertToImage();
        int least = 255 * 3;
        for (int x = r.x; x < r.GetRight(); x++)
            for (int y = r.y; y < r.GetBottom(); y++)
                least = std::min(least, im.GetRed(x, y) + im.GetGreen(x, y) + im.GetBlue(x, y));
        return least;
    };
    auto sum = [](const wxColour &c) { return c.Red() + c.Green() + c.Blue(); };
    top->active = false;
    wxRect edit = bar->title_rects[1];
    EXPECT_GE(darkest_in(edit), sum(tok.ink_faint) - 6);
    bar->OpenMenu(0, false);
    EXPECT_LT(darkest_in(edit), sum(tok.ink_faint) - 40);
    bar->CloseMenus();
    EXPECT_GE(darkest_in(edit), sum(tok.ink_faint) - 6);
    // The hits name the keys for assistive tools.
    std::vector<wxString> names;
    for (auto &h : bar->hits) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<wxString>{"File", "Fish & Chips", "Minimize", "Maximize", "Close"}));

    // The window title shows only when more than 40 px are free for it.
    f.menus.clear();
    bar->MenusChanged();
    use_settings("gtk-decoration-layout=menu:\n");
    for (int width : {78, 79}) {   // no menus and no keys: R - L = width - 38
        text_scan = TextScan();
        text_scan.on = true;
        wxBitmap bm(width, TitleBar::HEIGHT, 24);
        wxMemoryDC dc(bm);
        bar->Render(dc, wxSize(width, TitleBar::HEIGHT));
        EXPECT_EQ(text_scan.seen, width == 78 ? 0 : 1) << width;
    }
    text_scan = TextScan();
}

TEST_F(TitleBarTest, PointerKeysMovesAndTheWindowMenu)
{
    f.menus = {{"&File", menu_of({"Open"})}};
    use_settings("gtk-decoration-layout=:minimize,maximize,close\ngtk-dnd-drag-threshold=8\n");
    relayout();

    // A key acts only when pressed and released on it.
    mouse(wxEVT_LEFT_DOWN, {920, 18}, true);
    EXPECT_EQ(bar->pressed_key, TitleBar::KEY_MIN);
    mouse(wxEVT_MOTION, {500, 18}, true);
    mouse(wxEVT_LEFT_UP, {500, 18});
    EXPECT_TRUE(top->log.empty());
    mouse(wxEVT_LEFT_DOWN, {920, 18}, true);
    mouse(wxEVT_LEFT_UP, {920, 18});
    mouse(wxEVT_LEFT_DOWN, {950, 18}, true);
    mouse(wxEVT_LEFT_UP, {950, 18});
    top->maximized = true;
    mouse(wxEVT_LEFT_DOWN, {950, 18}, true);
    mouse(wxEVT_LEFT_UP, {950, 18});
    mouse(wxEVT_LEFT_DOWN, {980, 18}, true);
    mouse(wxEVT_LEFT_UP, {980, 18});
    EXPECT_EQ(top->log, (std::vector<std::string>{"Iconize", "Maximize", "Restore", "Close"}));
    EXPECT_FALSE(bar->HasCapture());
    top->maximized = false;
    top->log.clear();

    // A drag on empty space moves the window once it passes the threshold.
    mouse(wxEVT_LEFT_DOWN, {600, 18}, true);
    mouse(wxEVT_MOTION, {605, 23}, true);
    EXPECT_TRUE(seen.calls.empty());
    mouse(wxEVT_MOTION, {609, 18}, true);
    wxPoint root = bar->ClientToScreen(wxPoint(600, 18));
    EXPECT_EQ(seen.calls, std::vector<std::string>{"move 1 1 " + std::to_string(root.x) + "," +
                                                   std::to_string(root.y)});
    EXPECT_EQ(bar->drag_from.x, -1);
    EXPECT_FALSE(bar->HasCapture());
    seen.calls.clear();
    use_settings("gtk-dnd-drag-threshold=20\n");
    mouse(wxEVT_LEFT_DOWN, {600, 18}, true);
    mouse(wxEVT_MOTION, {615, 18}, true);
    mouse(wxEVT_LEFT_UP, {615, 18});   // a release ends the press without a move
    mouse(wxEVT_MOTION, {640, 18}, true);
    EXPECT_TRUE(seen.calls.empty());

    // Double clicks on empty space follow the desktop; on a title or key they do nothing.
    struct {
        const char *ini;
        std::vector<std::string> want;
    } clicks[] = {
        {"", {"Maximize"}},
        {"gtk-titlebar-double-click=toggle-maximize\n", {"Maximize"}},
        {"gtk-titlebar-double-click=minimize\n", {"Iconize"}},
        {"gtk-titlebar-double-click=lower\n", {}},
        {"gtk-titlebar-double-click=none\n", {}},
    };
    for (auto &c : clicks) {
        use_settings(c.ini);
        top->log.clear();
        mouse(wxEVT_LEFT_DCLICK, {600, 18}, true);
        mouse(wxEVT_LEFT_DCLICK, {920, 18}, true);
        mouse(wxEVT_LEFT_DCLICK, {8, 18}, true);
        EXPECT_EQ(top->log, c.want) << c.ini;
    }
    tb_gtk.settings = [] { return (_GtkSettings *)nullptr; };
    top->log.clear();
    mouse(wxEVT_LEFT_DCLICK, {600, 18}, true);
    EXPECT_EQ(top->log, std::vector<std::string>{"Maximize"});
    tb_gtk.settings = saved.settings;
    EXPECT_EQ(bar->OpenPopups(), 0);

    // The window menu needs the GTK event of the press: a synthetic press shows nothing and
    // frees nothing; with one it is shown and the copy freed once. Titles and keys have none.
    mouse(wxEVT_RIGHT_DOWN, {600, 18});
    EXPECT_TRUE(seen.calls.empty());
    seen.event = gdk_event_new(GDK_BUTTON_PRESS);
    mouse(wxEVT_RIGHT_DOWN, {8, 18});
    mouse(wxEVT_RIGHT_DOWN, {920, 18});
    mouse(wxEVT_RIGHT_DOWN, {600, 18});
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"window menu", "free"}));
    seen.event = nullptr;
    // The real call: no current event here, so no menu.
    tb_gtk = saved;
    mouse(wxEVT_RIGHT_DOWN, {600, 18});
    EXPECT_EQ(bar->OpenPopups(), 0);

    // Hover follows the pointer; a lost capture drops a held key.
    mouse(wxEVT_MOTION, {980, 18});
    EXPECT_EQ(bar->hot, TitleBar::KEY_CLOSE);
    mouse(wxEVT_LEAVE_WINDOW, {980, 18});
    EXPECT_EQ(bar->hot, -1);
    top->log.clear();
    mouse(wxEVT_LEFT_DOWN, {980, 18}, true);
    wxMouseCaptureLostEvent lost;
    bar->GetEventHandler()->ProcessEvent(lost);
    EXPECT_EQ(bar->pressed_key, -1);
    mouse(wxEVT_LEFT_UP, {980, 18});
    EXPECT_TRUE(top->log.empty());
}

TEST(MenuPopupRows, TextsSizesAndPlaces)
{
    studio_hook = {};
    studio_hook.menu_count_id = [] { return 6259; };
    tokens_set(false);
    wxGraphicsContext *gc = studio_renderer()->CreateMeasuringContext();
    std::vector<MenuPopup::Row> rows;
    wxSize size;

    wxMenu one;
    one.Append(6100, "label\tCtrl+K");
    menu_rows(&one, gc, &rows, &size);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "label");
    EXPECT_EQ(rows[0].accel, "Ctrl+K");
    EXPECT_EQ(size, wxSize(220, 36));
    EXPECT_EQ(rows[0].rect, wxRect(4, 4, 212, 28));

    wxMenu file;
    file.Append(6101, "&Open\tCtrl+O");
    file.AppendSeparator();
    file.Append(6102, "Save");
    file.AppendSeparator();
    file.Append(6103, "Quit");
    menu_rows(&file, gc, &rows, &size);
    EXPECT_EQ(size, wxSize(220, 110));
    EXPECT_EQ(rows[1].rect, wxRect(4, 32, 212, 9));
    EXPECT_TRUE(rows[1].separator);
    EXPECT_EQ(rows[0].mnemonic, 'O');
    EXPECT_EQ(rows[2].mnemonic, 0);

    // Right-hand texts, the count badge and mnemonics.
    wxMenu texts;
    texts.Append(6259, "Reports    3");
    texts.Append(6200, "Reports    3");
    texts.Append(6201, "Item\t    Ctrl+X");
    texts.Append(6202, "Fish &&&eggs");
    texts.Append(6203, "Salt && pepper");
    texts.AppendCheckItem(6204, "Wrap")->Check(true);
    texts.AppendRadioItem(6205, "Metric");
    texts.Append(6206, "More", new wxMenu);
    texts.Enable(6200, false);
    menu_rows(&texts, gc, &rows, &size);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_TRUE(rows[0].badge);
    EXPECT_EQ(rows[0].accel, "3");
    EXPECT_EQ(rows[0].label, "Reports");
    EXPECT_FALSE(rows[1].badge);
    EXPECT_EQ(rows[1].accel, "3");
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_EQ(rows[2].accel, "    Ctrl+X");
    EXPECT_EQ(rows[3].mnemonic, 'E');
    EXPECT_EQ(rows[3].label, "Fish &eggs");
    EXPECT_EQ(rows[4].mnemonic, 0);
    EXPECT_TRUE(rows[5].check && rows[5].checked && !rows[5].radio);
    EXPECT_TRUE(rows[6].radio && rows[6].checked);   // the group's first radio starts checked
    EXPECT_TRUE(rows[7].submenu && !rows[7].checked);

    // Without a measuring context the rows still stack and the width is 220.
    wxMenu wide;
    wide.Append(6100, wxString('W', 80) + "\tCtrl+W");
    menu_rows(&wide, gc, &rows, &size);
    EXPECT_GT(size.x, 220);
    menu_rows(&wide, nullptr, &rows, &size);
    EXPECT_EQ(size, wxSize(220, 36));
    menu_rows(nullptr, gc, &rows, &size);
    EXPECT_EQ(size, wxSize(220, 8));
    delete gc;

    struct {
        wxRect anchor;
        bool beside;
        wxSize size;
        wxRect work;
        wxPoint want;
    } places[] = {
        {{100, 100, 212, 28}, true, {220, 100}, {0, 0, 1280, 1024}, {309, 96}},
        {{1100, 100, 212, 28}, true, {220, 100}, {0, 0, 1280, 1024}, {882, 96}},   // flipped
        {{10, 100, 212, 28}, true, {1300, 100}, {0, 0, 1280, 1024}, {-1288, 96}},
        {{100, 0, 40, 34}, false, {220, 100}, {0, 0, 1280, 1024}, {100, 35}},
        {{1200, 0, 40, 34}, false, {220, 100}, {0, 0, 1280, 1024}, {1059, 35}},
        {{1200, 0, 40, 34}, false, {1500, 100}, {0, 0, 1280, 1024}, {0, 35}},
        {{10, 900, 40, 34}, false, {220, 300}, {0, 0, 1280, 1024}, {10, 723}},
        {{10, 900, 40, 34}, false, {220, 2000}, {0, 30, 1280, 994}, {10, 30}},
    };
    for (auto &c : places)
        EXPECT_EQ(menu_place(c.anchor, c.beside, c.size, c.work), c.want)
            << c.anchor.x << "," << c.anchor.y << " " << c.beside;

    // A selected row is filled only while it is enabled.
    wxMenu two;
    two.Append(6100, "Go");
    two.Append(6101, "Stop");
    two.Enable(6101, false);
    menu_rows(&two, nullptr, &rows, &size);
    auto filled = [&](int sel, int row) {
        wxBitmap bm(size.x, size.y, 24);
        {
            wxMemoryDC dc(bm);
            wxGraphicsContext *g = studio_renderer()->CreateContext(dc);
            menu_paint(g, nullptr, rows, sel, size);
            delete g;
        }
        wxImage im = bm.ConvertToImage();
        const wxRect &r = rows[row].rect;
        int n = 0;
        for (int x = r.x; x < r.GetRight(); x++)
            for (int y = r.y; y < r.GetBottom(); y++)
                n += wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y)) ==
                     tok.accent_ground;
        return n;
    };
    EXPECT_GT(filled(0, 0), 100);
    EXPECT_EQ(filled(1, 1), 0);
    EXPECT_EQ(filled(-1, 0), 0);

    // Row searches and letters over a list with separators and disabled rows.
    auto row = [](const char *label, bool enabled, int mnemonic = 0, bool separator = false) {
        MenuPopup::Row r;
        r.label = label;
        r.enabled = enabled;
        r.mnemonic = mnemonic;
        r.separator = separator;
        return r;
    };
    std::vector<MenuPopup::Row> list = {row("Off", false), row("", false, 0, true),
                                        row("Alpha", true), row("apple", true),
                                        row("Beta", false), row("avocado", true),
                                        row("", false, 0, true)};
    EXPECT_EQ(menu_first(list), 2);
    EXPECT_EQ(menu_last(list), 5);
    EXPECT_EQ(menu_next(list, 5), 2);    // wraps
    EXPECT_EQ(menu_prev(list, -1), 5);   // no selection: the last
    EXPECT_EQ(menu_prev(list, 2), 5);
    EXPECT_EQ(menu_next(list, -1), 2);
    bool run = true;
    EXPECT_EQ(menu_letter(list, -1, 'a', &run), 2);
    EXPECT_FALSE(run);
    EXPECT_EQ(menu_letter(list, 2, 'A', &run), 3);
    EXPECT_EQ(menu_letter(list, 3, 'A', &run), 5);
    EXPECT_EQ(menu_letter(list, 5, 'A', &run), 2);
    EXPECT_EQ(menu_letter(list, 2, 'B', &run), -1);   // Beta is disabled
    list[3].mnemonic = 'O';
    list[5].mnemonic = 'O';
    EXPECT_EQ(menu_letter(list, 5, 'o', &run), 3);
    EXPECT_TRUE(run);
    std::vector<MenuPopup::Row> none = {row("", false, 0, true), row("Off", false)};
    EXPECT_EQ(menu_first(none), -1);
    EXPECT_EQ(menu_next(none, 0), -1);
    EXPECT_EQ(menu_prev({}, -1), -1);
    EXPECT_EQ(gtk_keys(" close ,bogus,, minimize"),
              (std::vector<int>{TitleBar::KEY_CLOSE, TitleBar::KEY_MIN}));
    studio_hook = {};
}

TEST_F(TitleBarTest, MenuModeByPointerAndKeys)
{
    wxMenu *file = new wxMenu;
    file->Append(6100, "&Open\tCtrl+O");
    wxMenu *recent = new wxMenu;
    recent->Append(7170, "one.nc");
    recent->Append(7171, "two.nc");
    file->Append(6101, "Recent", recent);
    wxMenu *exports = new wxMenu;
    exports->Append(6102, "STEP");
    file->Append(6103, "Export", exports);
    file->AppendSeparator();
    file->Append(6104, "&Save");
    file->Append(6105, "Locked");
    file->Enable(6105, false);
    file->Append(6106, "Quit");
    wxMenu *edit = new wxMenu;
    edit->Append(6110, "Undo");
    edit->Enable(6110, false);
    edit->AppendSeparator();
    edit->Append(6111, "Cut");
    edit->AppendCheckItem(6112, "Wrap")->Check(true);
    edit->AppendRadioItem(6113, "Metric");
    wxMenu *view = new wxMenu;
    view->Append(6120, "&One");
    view->Append(6121, "&Other");
    wxMenu *dead = new wxMenu;
    dead->Append(6130, "Gone");
    dead->Enable(6130, false);
    f.menus = {{"&File", file}, {"&Edit", edit}, {"&View", view}, {"Dead", dead}};
    use_settings("gtk-decoration-layout=:minimize,maximize,close\n");
    relayout();

    // Opening by keyboard selects the first usable row; no usable row, no selection.
    bar->KeyMenu('e');
    EXPECT_EQ(bar->open_menu, 1);
    EXPECT_EQ(bar->PopupSel(0), 2);
    EXPECT_EQ(f.syncs, 1);
    EXPECT_EQ(wxWindow::FindFocus(), bar);
    EXPECT_TRUE(bar->HasCapture());
    bar->OpenMenu(3, true);
    EXPECT_EQ(bar->PopupSel(0), -1);
    bar->KeyMenu('z');   // no such mnemonic
    EXPECT_EQ(bar->open_menu, 3);
    bar->OpenMenu(0, true);
    EXPECT_EQ(bar->PopupWords(0), "Open|Recent|Export|Save|Locked|Quit");
    EXPECT_EQ(bar->Popup(0)->title, "File");
    EXPECT_TRUE(bar->PopupRowSub(0, 1));
    EXPECT_FALSE(bar->PopupRowSub(0, 0));

    // The popup hangs from its title, its top on the bar's last pixel row.
    wxPoint title = bar->ClientToScreen(wxPoint(bar->title_rects[0].x, 0));
    EXPECT_EQ(bar->Popup(0)->GetPosition(), wxPoint(title.x, title.y + TitleBar::HEIGHT - 1));

    // Arrows, Home and End over usable rows.
    EXPECT_EQ(bar->PopupSel(0), 0);
    key(WXK_END);
    EXPECT_EQ(bar->PopupSel(0), 6);
    key(WXK_DOWN);
    EXPECT_EQ(bar->PopupSel(0), 0);   // wraps
    key(WXK_UP);
    EXPECT_EQ(bar->PopupSel(0), 6);
    key(WXK_UP);
    EXPECT_EQ(bar->PopupSel(0), 4);   // over the disabled row
    bar->Popup(0)->sel = -1;
    key(WXK_NUMPAD_UP);
    EXPECT_EQ(bar->PopupSel(0), 6);
    key(WXK_HOME);
    EXPECT_EQ(bar->PopupSel(0), 0);

    // Right and Left open, close and switch menus.
    key(WXK_DOWN);
    key(WXK_RIGHT);
    ASSERT_EQ(bar->OpenPopups(), 2);
    EXPECT_EQ(bar->PopupSel(1), 0);
    EXPECT_EQ(bar->Popup(1)->title, "Recent");
    EXPECT_EQ(bar->Popup(1)->parent_popup, bar->Popup(0));
    key(WXK_LEFT);
    EXPECT_EQ(bar->OpenPopups(), 1);
    EXPECT_EQ(bar->PopupSel(0), 1);
    key(WXK_LEFT);   // the first menu's left neighbour is the last
    EXPECT_EQ(bar->open_menu, 3);
    key(WXK_RIGHT);
    EXPECT_EQ(bar->open_menu, 0);
    EXPECT_EQ(bar->PopupSel(0), 0);

    // Escape: the sub-menu alone, then the popup leaving its title lit, then the focus back.
    key(WXK_DOWN);
    key(WXK_RIGHT);
    key(WXK_ESCAPE);
    EXPECT_EQ(bar->OpenPopups(), 1);
    key(WXK_ESCAPE);
    EXPECT_EQ(bar->OpenPopups(), 0);
    EXPECT_EQ(bar->key_title, 0);
    EXPECT_EQ(wxWindow::FindFocus(), bar);
    key(WXK_RIGHT);
    EXPECT_EQ(bar->key_title, 1);
    key(WXK_ESCAPE);
    EXPECT_EQ(bar->key_title, -1);
    EXPECT_EQ(wxWindow::FindFocus(), text);
    EXPECT_EQ(f.focus_view, 0);

    // The lone-Alt action, Alt in menu mode and the swallowed next action.
    bar->KeyMenu(0);
    EXPECT_EQ(bar->key_title, 0);
    key(WXK_SPACE);
    EXPECT_EQ(bar->open_menu, 0);
    key(WXK_ALT);
    EXPECT_EQ(bar->open_menu, -1);
    EXPECT_TRUE(bar->alt_swallow);
    bar->KeyMenu(0);
    EXPECT_EQ(bar->key_title, -1);
    bar->KeyMenu(0);
    EXPECT_EQ(bar->key_title, 0);
    key('v');   // a letter on a lit title opens by mnemonic
    EXPECT_EQ(bar->open_menu, 2);

    // Letters: two rows with mnemonic O run the upper one, after the menus closed.
    key('o');
    EXPECT_EQ(bar->OpenPopups(), 0);
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{6120, 1}}));
    EXPECT_EQ(wxWindow::FindFocus(), text);

    // Check rows send their new state, other rows 1.
    bar->OpenMenu(1, true);
    key(WXK_DOWN);
    key(WXK_RETURN);
    bar->OpenMenu(1, true);
    key(WXK_END);
    key(WXK_NUMPAD_ENTER);
    bar->OpenMenu(1, true);
    key(WXK_SPACE);
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{6112, 0}, {6113, 1}, {6111, 1}}));

    // Pointer: press on a title, drag and release on a row runs it.
    mouse(wxEVT_LEFT_DOWN, title_at(0), true);
    EXPECT_EQ(bar->open_menu, 0);
    EXPECT_EQ(bar->PopupSel(0), -1);
    mouse(wxEVT_MOTION, row_at(0, 3), true);   // the separator
    EXPECT_EQ(bar->PopupSel(0), -1);
    mouse(wxEVT_LEFT_UP, row_at(0, 3));
    EXPECT_EQ(bar->open_menu, 0);
    mouse(wxEVT_MOTION, {600, 200}, true);
    mouse(wxEVT_LEFT_UP, {600, 200});   // a release elsewhere leaves it open
    EXPECT_EQ(bar->open_menu, 0);
    mouse(wxEVT_MOTION, row_at(0, 5), true);   // disabled: no selection
    EXPECT_EQ(bar->PopupSel(0), -1);
    mouse(wxEVT_MOTION, row_at(0, 4), true);
    EXPECT_EQ(bar->PopupSel(0), 4);
    mouse(wxEVT_LEFT_UP, row_at(0, 4));
    EXPECT_EQ(bar->open_menu, -1);
    EXPECT_FALSE(bar->HasCapture());
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{6104, 1}}));

    // Titles while open: a press on the open one closes, on another switches, sliding switches;
    // a press on the close key only closes the menus.
    mouse(wxEVT_LEFT_DOWN, title_at(0), true);
    mouse(wxEVT_LEFT_UP, title_at(0));
    mouse(wxEVT_MOTION, title_at(1));
    EXPECT_EQ(bar->open_menu, 1);
    mouse(wxEVT_LEFT_DOWN, title_at(2), true);
    EXPECT_EQ(bar->open_menu, 2);
    mouse(wxEVT_LEFT_DOWN, title_at(2), true);
    EXPECT_EQ(bar->open_menu, -1);
    mouse(wxEVT_LEFT_DOWN, title_at(1), true);
    mouse(wxEVT_LEFT_UP, title_at(1));
    mouse(wxEVT_LEFT_DOWN, {980, 18}, true);
    mouse(wxEVT_LEFT_UP, {980, 18});
    EXPECT_EQ(bar->open_menu, -1);
    EXPECT_TRUE(top->log.empty());

    // The sub-menu timer: a sub-menu opens 250 ms after the last motion over its row, closes
    // at once on a row without one, and another one replaces it after the delay.
    bar->OpenMenu(0, false);
    mouse(wxEVT_MOTION, row_at(0, 1));
    EXPECT_EQ(bar->PopupSel(0), 1);
    EXPECT_TRUE(bar->sub_timer.IsRunning());
    EXPECT_TRUE(bar->sub_timer.IsOneShot());
    EXPECT_EQ(bar->sub_timer.GetInterval(), 250);
    EXPECT_EQ(bar->OpenPopups(), 1);
    bar->sub_timer.Stop();
    bar->sub_timer.Notify();
    ASSERT_EQ(bar->OpenPopups(), 2);
    EXPECT_EQ(bar->PopupSel(1), -1);
    EXPECT_EQ(bar->PopupWords(1), "one.nc|two.nc");
    mouse(wxEVT_MOTION, row_at(1, 1));   // into the sub-menu: it stays
    EXPECT_EQ(bar->PopupSel(1), 1);
    EXPECT_EQ(bar->PopupSel(0), 1);
    mouse(wxEVT_MOTION, row_at(0, 2));
    EXPECT_EQ(bar->OpenPopups(), 2);
    EXPECT_TRUE(bar->sub_timer.IsRunning());
    bar->sub_timer.Stop();
    bar->sub_timer.Notify();
    ASSERT_EQ(bar->OpenPopups(), 2);
    EXPECT_EQ(bar->PopupWords(1), "STEP");
    // Passing over another sub-menu row and back keeps the open one.
    mouse(wxEVT_MOTION, row_at(0, 1));
    mouse(wxEVT_MOTION, row_at(0, 2));
    EXPECT_FALSE(bar->sub_timer.IsRunning());
    bar->sub_timer.Notify();
    EXPECT_EQ(bar->PopupWords(1), "STEP");
    mouse(wxEVT_MOTION, row_at(0, 0));
    EXPECT_EQ(bar->OpenPopups(), 1);
    mouse(wxEVT_MOTION, row_at(0, 1));
    bar->CloseMenus();   // as when the frame loses activation: the pending one never opens
    bar->sub_timer.Notify();
    EXPECT_EQ(bar->OpenPopups(), 0);

    // A lost capture with a sub-menu open leaves menu mode.
    bar->OpenMenu(0, true);
    key(WXK_DOWN);
    key(WXK_RIGHT);
    ASSERT_EQ(bar->OpenPopups(), 2);
    wxMouseCaptureLostEvent lost;
    bar->GetEventHandler()->ProcessEvent(lost);
    EXPECT_EQ(bar->OpenPopups(), 0);
    EXPECT_EQ(bar->open_menu, -1);

    // Space on the focus-marked title opens it like the keyboard.
    bar->Clicked(2001);
    EXPECT_EQ(bar->open_menu, 1);
    EXPECT_EQ(bar->PopupSel(0), 2);
    bar->CloseMenus();

    // Out of range and absent things are ignored.
    bar->OpenMenu(-1, true);
    bar->OpenMenu(4, true);
    EXPECT_EQ(bar->open_menu, -1);
    bar->OpenMenu(0, true);
    bar->OpenSub(nullptr, 1, true);
    bar->OpenSub(bar->Popup(0), 99, true);
    bar->OpenSub(bar->Popup(0), 0, true);   // no sub-menu
    bar->Activate(bar->Popup(0), 99);
    bar->Activate(bar->Popup(0), 3);   // separator
    bar->Activate(bar->Popup(0), 5);   // disabled
    bar->Activate(nullptr, 0);
    EXPECT_EQ(bar->OpenPopups(), 1);
    EXPECT_EQ(bar->Popup(1), nullptr);
    EXPECT_EQ(bar->Popup(-1), nullptr);
    EXPECT_EQ(bar->PopupSel(3), -1);
    EXPECT_FALSE(bar->PopupRowSub(0, 99));
    EXPECT_FALSE(bar->PopupRowSub(2, 1));
    EXPECT_EQ(bar->PopupWords(2), "");
    EXPECT_TRUE(events().empty());

    // A frame without menus: keys leave menu mode and the lone-Alt action does nothing.
    f.menus.clear();
    key(WXK_DOWN);
    EXPECT_EQ(bar->open_menu, -1);
    EXPECT_EQ(bar->OpenPopups(), 0);
    bar->KeyMenu(0);
    EXPECT_EQ(bar->key_title, -1);
    bar->KeyMenu('f');
    EXPECT_EQ(bar->open_menu, -1);
    f.menus = {{"&File", file}, {"&Edit", edit}, {"&View", view}, {"Dead", dead}};
}

static bool wm_running(void)
{
    GdkAtom type;
    gint format = 0, length = 0;
    guchar *data = nullptr;
    // The GDK calls that answer this cache a missing manager for 15 s; the root property does not.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gboolean got = gdk_property_get(gdk_get_default_root_window(),
                                    gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK"),
                                    GDK_NONE, 0, 1, FALSE, &type, &format, &length, &data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_free(data);
    return got && length > 0;
}

static pid_t start_wm(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("openbox", "openbox", "--sm-disable", (char *)nullptr);
        _exit(127);
    }
    return pid;
}

static std::vector<std::string> moves;
static void (*saved_move)(_GtkWindow *, int, int, int, uint32_t);

// A real drag on empty bar space moves the window: real XTest input under a window manager.
TEST(TitleBarWm, DragOnEmptySpaceMovesTheWindow)
{
    static wxFrame *win;
    static std::vector<std::pair<wxString, wxMenu *>> menus;
    menus = {{"&File", menu_of({"Open"})}};
    tokens_set(false);
    studio_hook = {};
    studio_hook.menus = [](StudioFrame *) {
        return (const std::vector<std::pair<wxString, wxMenu *>> *)&menus;
    };
    studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)win; };
    titlebar_gtk saved = tb_gtk;
    saved_move = saved.begin_move;
    tb_gtk.begin_move = [](_GtkWindow *w, int button, int x, int y, uint32_t time) {
        moves.push_back("move " + std::to_string(button));
        saved_move(w, button, x, y, time);
    };
    use_settings("gtk-decoration-layout=:close\ngtk-dnd-drag-threshold=8\n");

    win = new wxFrame(nullptr, wxID_ANY, "moving");
    TitleBar *bar = new TitleBar(win, reinterpret_cast<StudioFrame *>(&menus));
    win->SetClientSize(600, 200);
    win->Move(0, 0);
    bar->SetSize(0, 0, 600, TitleBar::HEIGHT);
    win->Show();
    pump(3000, [&] { return win->IsShownOnScreen(); });
    // The manager starts after the window is up and frames it: its client area leaves the
    // corner. A manager still starting up may miss a window mapped meanwhile.
    pid_t wm = start_wm();
    auto up = [wm] { return wm_running() || waitpid(wm, nullptr, WNOHANG) == wm; };
    bool managed = wm > 0 && pump(15000, up) && wm_running() &&
                   pump(15000, [&] { return bar->ClientToScreen(wxPoint(0, 0)) != wxPoint(0, 0); });
    pump(300, [] { return false; });

    wxPoint before = bar->ClientToScreen(wxPoint(0, 0));
    wxPoint start = bar->ClientToScreen(wxPoint(400, 18));
    wxUIActionSimulator sim;
    sim.MouseMove(start);
    pump(100, [] { return false; });
    sim.MouseDown();
    pump(100, [] { return false; });
    for (int i = 1; i <= 10; i++) {
        sim.MouseMove(start + wxPoint(10 * i, 6 * i));
        pump(30, [] { return false; });
    }
    sim.MouseUp();
    wxPoint want = before + wxPoint(100, 60);
    pump(3000, [&] {
        wxPoint now = bar->ClientToScreen(wxPoint(0, 0));
        return std::abs(now.x - want.x) <= 12 && std::abs(now.y - want.y) <= 12;
    });
    wxPoint after = bar->ClientToScreen(wxPoint(0, 0));

    // The bar asked GTK for the move whatever the desktop does with it.
    EXPECT_EQ(moves, std::vector<std::string>{"move 1"});
    win->Destroy();
    wxTheApp->ProcessIdle();
    delete menus[0].second;
    menus.clear();
    studio_hook = {};
    tb_gtk = saved;
    if (wm > 0 && kill(wm, SIGTERM) == 0) {
        waitpid(wm, nullptr, 0);
    }
    if (!managed) GTEST_SKIP() << "no window manager (openbox) here: only the request was checked";
    EXPECT_NEAR(after.x, want.x, 12);
    EXPECT_NEAR(after.y, want.y, 12);
}
