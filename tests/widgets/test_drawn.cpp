#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/dcmirror.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>

#include "canvas.h"
#include "foundation/bridge.h"
#include "widgets/draw_prims.h"
#include "widgets/drawn.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// A frame stand-in: records the operations a drawn widget asks of the main window.
struct FakeFrame {
    studio_vars vars;
    std::vector<std::string> log;
    int edge_at_x = -1;   // a pane edge at x >= edge_at_x, -1 none
    int edge = 3;
    std::vector<unsigned> disabled;
    std::vector<unsigned> checked;
    sm_cmd_row row = {};
    const char *label = "Label";
};
static FakeFrame *fake;

static void fill_port(void)
{
    studio_hook = {};
    studio_hook.command = [](StudioFrame *, int id) {
        fake->log.push_back("Command " + std::to_string(id));
    };
    studio_hook.pane_edge = [](StudioFrame *, wxWindow *, const wxPoint &p, int *side) {
        bool on = fake->edge_at_x >= 0 && p.x >= fake->edge_at_x;
        if (side) *side = on ? 2 : 0;
        return on ? fake->edge : -1;
    };
    studio_hook.sash_begin = [](StudioFrame *, int pane, const wxPoint &) {
        fake->log.push_back("SashBegin " + std::to_string(pane));
        fake->vars.sash_pane = pane;
    };
    studio_hook.sash_end = [](StudioFrame *) {
        fake->log.push_back("SashEnd");
        fake->vars.sash_pane = -1;
    };
    studio_hook.pane_to = [](StudioFrame *, int pane, int size) {
        fake->log.push_back("PaneTo " + std::to_string(pane) + " " + std::to_string(size));
    };
    studio_hook.vars = [](StudioFrame *) { return &fake->vars; };
    studio_hook.cmd_enabled = [](unsigned id) {
        for (unsigned d : fake->disabled)
            if (d == id) return false;
        return true;
    };
    studio_hook.cmd_checked = [](unsigned id) {
        for (unsigned c : fake->checked)
            if (c == id) return true;
        return false;
    };
    studio_hook.cmd_label = [](unsigned) { return fake->label; };
    studio_hook.cmd_info = [](unsigned) { return (const sm_cmd_row *)&fake->row; };
}

// A widget whose items are given by the test; it records every item call.
struct Items : Drawn {
    std::vector<Hit> items;
    std::vector<std::string> calls;
    bool hold = false;
    wxColour ground;   // painted over the whole widget when set

    Items(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxSize(300, 100)) {}
    void Draw(wxGraphicsContext *gc, const wxSize &size) override
    {
        if (ground.IsOk()) fill_rect(gc, 0, 0, size.x, size.y, ground, 0);
        for (auto &h : items) AddHit(h.rect, h.id, h.name);
    }
    void Clicked(int id) override
    {
        calls.push_back("Clicked " + std::to_string(id));
        Drawn::Clicked(id);
    }
    bool Pressed(int id) override
    {
        calls.push_back("Pressed " + std::to_string(id));
        return hold;
    }
    void Released(int id) override { calls.push_back("Released " + std::to_string(id)); }
    void Dragged(int id, const wxPoint &, const wxPoint &) override
    {
        calls.push_back("Dragged " + std::to_string(id));
    }
    void Wheel(int id, int steps, bool) override
    {
        calls.push_back("Wheel " + std::to_string(id) + " " + std::to_string(steps));
    }
    void WheelElsewhere(int steps) override
    {
        calls.push_back("WheelElsewhere " + std::to_string(steps));
    }
    // Renders into memory so the hit list matches `items`.
    void Relist()
    {
        wxBitmap bm(300, 100, 24);
        wxMemoryDC dc(bm);
        Render(dc, wxSize(300, 100));
    }
};

struct DrawnTest : testing::Test {
    FakeFrame ff;
    wxFrame *top = nullptr;
    StudioFrame *sf = reinterpret_cast<StudioFrame *>(&ff);

    void SetUp() override
    {
        fake = &ff;
        fill_port();
        tokens_set(false);
        top = new wxFrame(nullptr, wxID_ANY, "drawn");
        top->Show();
        wheel_acc = 0;
    }
    void TearDown() override
    {
        top->Destroy();
        wxTheApp->ProcessIdle();
        studio_hook = {};
    }
    Items *make(std::vector<Drawn::Hit> items, StudioFrame *f)
    {
        Items *w = new Items(top, f);
        w->items = std::move(items);
        w->Relist();
        return w;
    }
};

static void mouse(Drawn *w, wxEventType t, int x, int y, bool left = false, int rot = 0,
                  int delta = 120)
{
    wxMouseEvent e(t);
    e.m_x = x;
    e.m_y = y;
    e.m_leftDown = left;
    e.m_wheelRotation = rot;
    e.m_wheelDelta = delta;
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
}

static void click(Drawn *w, wxPoint down, wxPoint up)
{
    mouse(w, wxEVT_LEFT_DOWN, down.x, down.y, true);
    mouse(w, wxEVT_MOTION, up.x, up.y, true);
    mouse(w, wxEVT_LEFT_UP, up.x, up.y);
}

TEST_F(DrawnTest, ClicksFollowPressAndRelease)
{
    struct {
        int id;
        wxPoint down, up;
        std::vector<std::string> want;
    } cases[] = {
        {7, {10, 10}, {20, 10}, {"Pressed 7", "Dragged 7", "Clicked 7"}},
        {1100, {10, 10}, {20, 10}, {"Pressed 1100", "Dragged 1100"}},   // the knob turned
        {1102, {10, 10}, {13, 12}, {"Pressed 1102", "Dragged 1102", "Clicked 1102"}},
        {7, {10, 10}, {70, 10}, {"Pressed 7", "Dragged 7"}},   // released on another item
    };
    for (auto &c : cases) {
        // The first item added wins where two overlap.
        Items *w = make({{wxRect(0, 0, 50, 30), c.id, ""}, {wxRect(0, 0, 100, 30), 9, ""},
                         {wxRect(60, 0, 30, 30), 8, ""}},
                        nullptr);
        click(w, c.down, c.up);
        EXPECT_EQ(w->calls, c.want) << c.id << " to " << c.up.x;
        EXPECT_EQ(w->pressed, -1);
        w->Destroy();
    }
}

TEST_F(DrawnTest, StopActsOnThePressEvenOnAPaneEdgeAndHoldsEndInReleased)
{
    ff.edge_at_x = 96;   // the right 4 px are a pane edge
    Items *w = make({{wxRect(60, 0, 40, 30), 2, ""}, {wxRect(0, 40, 100, 30), 5, ""}}, sf);
    mouse(w, wxEVT_LEFT_DOWN, 98, 10, true);
    EXPECT_EQ(w->calls, std::vector<std::string>{"Clicked 2"});
    EXPECT_EQ(ff.log, std::vector<std::string>{"Command 2"});   // stopped, no sash drag
    mouse(w, wxEVT_LEFT_UP, 98, 10);
    EXPECT_EQ(w->calls.size(), 1u);

    // A hold: motion drags nothing; the release or a lost capture gives Released.
    w->hold = true;
    w->calls.clear();
    mouse(w, wxEVT_LEFT_DOWN, 10, 50, true);
    mouse(w, wxEVT_MOTION, 30, 50, true);
    mouse(w, wxEVT_LEFT_UP, 30, 50);
    EXPECT_EQ(w->calls, (std::vector<std::string>{"Pressed 5", "Released 5"}));
    w->calls.clear();
    mouse(w, wxEVT_LEFT_DOWN, 10, 50, true);
    w->items.clear();
    w->Relist();   // the held item is gone: the index counts as no item
    wxMouseCaptureLostEvent lost;
    w->GetEventHandler()->ProcessEvent(lost);
    EXPECT_EQ(w->calls, (std::vector<std::string>{"Pressed 5", "Released -1"}));
    EXPECT_FALSE(w->held);

    // Off the stop, a press on the edge starts a sash drag, a double click resets the pane.
    ff.log.clear();
    w->items = {{wxRect(0, 40, 100, 30), 5, ""}};
    w->Relist();
    w->calls.clear();
    mouse(w, wxEVT_LEFT_DOWN, 98, 50, true);
    EXPECT_TRUE(w->sash_drag);
    mouse(w, wxEVT_LEFT_UP, 98, 50);
    mouse(w, wxEVT_LEFT_DCLICK, 98, 50, true);
    EXPECT_EQ(ff.log, (std::vector<std::string>{"SashBegin 3", "SashEnd", "PaneTo 3 0"}));
    EXPECT_TRUE(w->calls.empty());
    w->Destroy();
}

TEST_F(DrawnTest, WheelStepsCarryTheRemainderAcrossWidgets)
{
    Items *a = make({{wxRect(0, 0, 50, 50), 4, ""}}, nullptr);
    Items *b = make({{wxRect(0, 0, 50, 50), 6, ""}}, nullptr);
    mouse(a, wxEVT_MOUSEWHEEL, 10, 10, false, 60);
    mouse(a, wxEVT_MOUSEWHEEL, 10, 10, false, 60);
    mouse(a, wxEVT_MOUSEWHEEL, 10, 10, false, -240);
    mouse(a, wxEVT_MOUSEWHEEL, 10, 10, false, 40, 0);   // delta 0 counts as 1
    EXPECT_EQ(a->calls, (std::vector<std::string>{"Wheel 4 1", "Wheel 4 -2", "Wheel 4 40"}));
    mouse(a, wxEVT_MOUSEWHEEL, 10, 10, false, 100);
    mouse(b, wxEVT_MOUSEWHEEL, 90, 90, false, 20);   // the 100 left over completes a step
    EXPECT_EQ(b->calls, std::vector<std::string>{"WheelElsewhere 1"});
    a->Destroy();
    b->Destroy();
}

TEST_F(DrawnTest, FocusFollowsReadingOrderAcrossWidgets)
{
    // Centres 19 and 21 px down: rows 0 and 1 whatever their x.
    Items *a = make({{wxRect(100, 14, 20, 10), 300, "b"}, {wxRect(0, 16, 20, 10), 301, "c"},
                     {wxRect(200, 0, 20, 10), 302, "a"}},
                    sf);
    EXPECT_EQ(a->NextFocus(-1, true), 0);
    EXPECT_EQ(a->NextFocus(0, true), 2);
    EXPECT_EQ(a->NextFocus(2, true), 1);
    EXPECT_EQ(a->NextFocus(1, true), -1);
    EXPECT_EQ(a->NextFocus(-1, false), 1);

    ff.disabled = {40, 41};
    Items *off = make({{wxRect(0, 0, 20, 20), 40, ""}, {wxRect(30, 0, 20, 20), 41, ""}}, sf);
    EXPECT_FALSE(off->AcceptsFocusFromKeyboard());
    EXPECT_TRUE(a->AcceptsFocusFromKeyboard());

    // Tab past the last item marks the next widget's first; Shift+Tab comes back to the last.
    Items *b = make({{wxRect(0, 0, 20, 20), 310, "x"}, {wxRect(30, 0, 20, 20), 311, "y"}}, sf);
    a->focus_item = 1;
    a->focus_shown = true;
    wxKeyEvent tab(wxEVT_KEY_DOWN);
    tab.m_keyCode = WXK_TAB;
    a->GetEventHandler()->ProcessEvent(tab);
    EXPECT_EQ(tab_dir, 1);
    wxFocusEvent in(wxEVT_SET_FOCUS);
    b->GetEventHandler()->ProcessEvent(in);
    EXPECT_TRUE(b->focus_shown);
    EXPECT_EQ(b->focus_item, 0);
    EXPECT_EQ(kbd_drawn, b);
    EXPECT_EQ(tab_dir, 0);
    drawn_tab_key(true, true);
    a->GetEventHandler()->ProcessEvent(in);
    EXPECT_EQ(a->focus_item, 1);

    // Space runs what a click on the marked item runs.
    wxKeyEvent space(wxEVT_KEY_DOWN);
    space.m_keyCode = WXK_SPACE;
    b->GetEventHandler()->ProcessEvent(space);
    EXPECT_EQ(b->calls, std::vector<std::string>{"Clicked 310"});
    // A mouse press hides the mark.
    mouse(b, wxEVT_LEFT_DOWN, 100, 90, true);
    mouse(b, wxEVT_LEFT_UP, 100, 90);
    EXPECT_FALSE(b->focus_shown);
    b->GetEventHandler()->ProcessEvent(space);
    EXPECT_EQ(b->calls.size(), 1u);
    a->Destroy();
    off->Destroy();
    b->Destroy();
}

TEST_F(DrawnTest, AccessibleStatesAndTheAudit)
{
    ff.disabled = {12};
    ff.checked = {11};
    Items *w = make({}, sf);
    EXPECT_EQ(w->AccState(11), 2);
    EXPECT_EQ(w->AccState(12), 1);
    EXPECT_EQ(w->AccState(500), 0);
    EXPECT_EQ(w->AccState(-1), 0);
    for (int i = 0; i < 50; i++) w->items.push_back({wxRect(i, 0, 1, 1), 400 + i, ""});
    w->Relist();
    int acting = 0, unnamed = 0, unnamed_commands = 0;
    wxArrayString list;
    w->AccCheck(&acting, &unnamed, &unnamed_commands, &list);
    EXPECT_EQ(acting, 50);
    EXPECT_EQ(unnamed, 50);
    EXPECT_EQ(unnamed_commands, 0);
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list[0], "Items:400");
    // No frame: the default click runs nothing and does not fail.
    Items *lone = make({{wxRect(0, 0, 20, 20), 7, ""}}, nullptr);
    ff.log.clear();
    click(lone, {5, 5}, {5, 5});
    EXPECT_TRUE(ff.log.empty());
    w->Destroy();
    lone->Destroy();
}

// Colours as 0xRRGGBB, so that a failure shows them.
static unsigned rgb(const wxColour &c) { return (unsigned)c.Red() << 16 | c.Green() << 8 | c.Blue(); }
static unsigned pixel(const wxImage &im, int x, int y)
{
    return (unsigned)im.GetRed(x, y) << 16 | im.GetGreen(x, y) << 8 | im.GetBlue(x, y);
}

TEST_F(DrawnTest, PaintingWithoutAContextAndTheShadowCopy)
{
    Items *w = make({{wxRect(0, 0, 20, 20), 7, ""}}, sf);
    uint64_t renders = w->renders;
    // A DC the renderer makes no context for: nothing drawn, the hit list kept.
    w->items.clear();
    wxBitmap bm(300, 100, 24);
    wxMemoryDC mem(bm);
    wxMirrorDC odd(mem, false);
    w->Render(odd, wxSize(300, 100));
    EXPECT_EQ(w->renders, renders);
    ASSERT_EQ(w->hits.size(), 1u);
    EXPECT_EQ(w->hits[0].id, 7);

    // With shadows on, a first paint of part of the widget leaves the rest magenta. The
    // widget's own first paint is waited for, so that the partial one is the first with shadows.
    w->SetSize(0, 0, 300, 100);
    for (int i = 0; i < 10 && w->renders == renders; i++) settle();
    settle();
    ASSERT_GT(w->renders, renders) << "never painted";
    w->ground = wxColour(0x20, 0x40, 0x60);
    drawn_shadows = true;
    w->RefreshRect(wxRect(0, 0, 40, 30));
    for (int i = 0; i < 10 && !w->shadow.IsOk(); i++) settle();
    drawn_shadows = false;
    ASSERT_TRUE(w->shadow.IsOk());
    EXPECT_EQ(w->shadow.GetWidth(), 300);
    EXPECT_EQ(pixel(w->shadow, 5, 5), rgb(w->ground));
    EXPECT_EQ(pixel(w->shadow, 200, 80), 0xFF00FFu);
    w->Destroy();
}

TEST_F(DrawnTest, CommandKeysSegmentsTheClockAndOutlines)
{
    Items *w = make({}, sf);
    Canvas c(300, 80);
    // Command keys: a disabled command is kind 0 whatever `on` says; a checked one is on, except
    // command 0; the hint shows for F and Ctrl keys only.
    ff.disabled = {5};
    ff.checked = {0, 6};
    struct {
        unsigned cmd;
        bool on, pressed;
        wxColour ground;
    } kinds[] = {
        {5, true, true, tok.panel}, {6, false, false, tok.accent}, {0, false, false, tok.panel},
        {7, true, false, tok.accent}, {7, false, false, tok.panel},
    };
    for (auto &k : kinds) {
        cmd_key(c.gc, w, 0, 0, 80, 30, k.cmd, false, k.pressed, k.on);
        EXPECT_EQ(rgb(draw_key_last.ground), rgb(k.ground)) << k.cmd;
    }
    ff.label = "Spindle override reset";
    struct {
        const char *key;
        bool hint;
    } hints[] = {{"F12", true}, {"Ctrl+O", true}, {"Esc", false}, {"Alt+1", false}, {nullptr, false}};
    for (auto &h : hints) {
        ff.row.key = h.key;
        cmd_key(c.gc, w, 0, 0, 60, 30, 7, false, false, false);
        EXPECT_EQ(draw_key_last.dy > 0, h.hint) << (h.key ? h.key : "none");   // a hint pushes the label down
        EXPECT_GE(draw_key_last.pt, 7.8 - 1e-9);
    }
    // The stripe of an "on" key: text colour across the top edge.
    {
        Canvas k(100, 40);
        ff.row.key = nullptr;
        cmd_key(k.gc, w, 0, 0, 100, 40, 6, false, false, false);
        wxImage im = k.image();
        EXPECT_EQ(pixel(im, 50, 4), rgb(tok.on_accent));
        EXPECT_EQ(pixel(im, 10, 4), rgb(tok.accent));
    }

    // Segments: the selected one in accent, a hovered other in panel, the rest on the raised
    // ground; a hovered selected one is only selected; indexes outside mark nothing.
    struct {
        int selected, hovered;
        std::vector<wxColour> want;
    } segs[] = {
        {1, 1, {tok.raised, tok.accent, tok.raised}},
        {1, 2, {tok.raised, tok.accent, tok.panel}},
        {-1, 3, {tok.raised, tok.raised, tok.raised}},
    };
    for (auto &g : segs) {
        Canvas k(90, 20);
        segments(k.gc, top, 0, 0, 90, 20, 3, nullptr, g.selected, g.hovered);
        wxImage im = k.image();
        for (int i = 0; i < 3; i++) EXPECT_EQ(pixel(im, 30 * i + 15, 10), rgb(g.want[i])) << g.selected << " " << i;
    }

    // The clock's ground: panel; hovered, a raised rounded ground with a strong outline 1 px in.
    for (bool hovered : {false, true}) {
        Canvas k(60, 30);
        clock_ground(k.gc, top, wxRect(0, 0, 60, 30), hovered);
        wxImage im = k.image();
        EXPECT_EQ(pixel(im, 30, 15), rgb(hovered ? tok.raised : tok.panel));
        EXPECT_EQ(pixel(im, 0, 0), rgb(tok.panel));
        EXPECT_EQ(pixel(im, 1, 15), rgb(hovered ? tok.line_strong : tok.panel));
    }

    // Outlines lie inside the rectangle: a width below 1 strokes one pixel, width 2 two.
    for (double width : {0.5, 2.0}) {
        Canvas k(40, 40);
        frame_rect(k.gc, 10, 10, 20, 20, *wxBLACK, 0, width);
        wxImage im = k.image();
        int n = (int)std::max(width, 1.0);
        for (int x = 8; x < 14; x++)
            EXPECT_EQ(pixel(im, x, 20), x >= 10 && x < 10 + n ? 0u : 0xFFFFFFu) << width << " at " << x;
        EXPECT_EQ(pixel(im, 29, 20), 0u) << width;
        EXPECT_EQ(pixel(im, 30, 20), 0xFFFFFFu) << width;
    }
    w->Destroy();
}

TEST(DrawPrims, SnapKeysAndSeek)
{
    double x = 2.5, y = 3.5, w = 4, h = 4;
    snap(x, y, w, h);
    EXPECT_EQ(std::vector<double>({x, y, w, h}), std::vector<double>({3, 4, 4, 4}));
    x = 0.5, y = 0.49, w = 10.2, h = 10.0;
    snap(x, y, w, h);
    EXPECT_EQ(std::vector<double>({x, y, w, h}), std::vector<double>({1, 0, 10, 10}));

    wxFrame *top = new wxFrame(nullptr, wxID_ANY, "keys");
    Canvas c(300, 80);
    for (bool dark : {true, false}) {
        tokens_set(dark);
        wxColour fill(0x40, 0x80, 0xC0);
        for (int kind : {0, 1, 2, 3}) {
            std::vector<unsigned> grounds;
            for (int state = 0; state < 3; state++) {   // plain, hovered, pressed
                draw_key(c.gc, top, 0, 0, 80, 30, "Go", "", kind, fill, *wxWHITE, state == 1,
                         state == 2, 10);
                grounds.push_back(draw_key_last.ground.GetRGB());
            }
            if (kind == 0) {
                EXPECT_EQ(grounds[0], grounds[1]);
                EXPECT_EQ(grounds[0], grounds[2]);
                continue;
            }
            wxColour plain(grounds[0]), pressed(grounds[2]);
            int lp = plain.Red() + plain.Green() + plain.Blue();
            int lq = pressed.Red() + pressed.Green() + pressed.Blue();
            if (dark) EXPECT_GT(lq, lp) << kind;
            else EXPECT_LT(lq, lp) << kind;
            if (kind == 1) EXPECT_EQ(grounds[1], tok.raised.GetRGB());
            else EXPECT_EQ(grounds[1], grounds[0]);
        }
    }
    draw_key(c.gc, top, 0, 0, 60, 30, "Spindle override reset", "F12", 1, wxColour(),
             wxColour(), false, false, 10);
    EXPECT_LT(draw_key_last.pt, 10);
    EXPECT_GE(draw_key_last.pt, 7.8 - 1e-9);
    EXPECT_GT(draw_key_last.dy, 0);
    top->Destroy();

    bridge_state_t *s = new bridge_state_t();
    s->play.replay = 1;
    s->play.end_t = 90;
    static bridge_state_t *state;
    static std::vector<double> seeks;
    state = nullptr;
    seeks.clear();
    studio_hook = {};
    studio_hook.state = [] { return (const bridge_state_t *)state; };
    studio_hook.seek = [](double t) { seeks.push_back(t); };
    seek_at(wxRect(100, 0, 300, 10), 100);   // no snapshot yet: nothing
    state = s;
    seek_at(wxRect(100, 0, 300, 10), 100);
    seek_at(wxRect(100, 0, 300, 10), 400);
    seek_at(wxRect(100, 0, 0, 10), 100);
    EXPECT_EQ(seeks, std::vector<double>({0, 90}));
    studio_hook = {};
    delete s;
}

TEST(DrawPrims, AppIconsAreBuiltOnceAndGivenToBareWindows)
{
    tokens_set(false);   // the mark is drawn in the palette's colours
    wxIconBundle *a = app_icons();
    EXPECT_EQ(app_icons(), a);
    ASSERT_EQ(a->GetIconCount(), 9u);
    wxIcon big = a->GetIcon(wxSize(256, 256), wxIconBundle::FALLBACK_NONE);
    ASSERT_TRUE(big.IsOk());
    wxImage img = wxBitmap(big).ConvertToImage();
    ASSERT_TRUE(img.HasAlpha());
    EXPECT_EQ(img.GetAlpha(0, 0), 0);              // the corner stays clear
    EXPECT_GT(img.GetAlpha(128, 128), 0);          // the mark covers the middle
    wxFrame *bare = new wxFrame(nullptr, wxID_ANY, "bare");
    app_icons_on();
    EXPECT_TRUE(bare->GetIcon().IsOk());
    bare->Destroy();
}
