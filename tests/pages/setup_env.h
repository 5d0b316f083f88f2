// Apparatus for the set-up page widget tests: the studio model behind the drawn widgets' port, a
// frame stand-in that records the commands the widgets run, the model's console lines, writable
// views of the model's records, widgets that count their repaints, off-screen rendering and the
// display helpers for typing with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/graphics.h>

#include "foundation/bridge.h"
#include "foundation/plat.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "widgets/drawn.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

struct su_state {
    std::vector<int> commands;
    std::vector<std::string> log;
    studio_vars vars;
    char frame_mem = 0;
};
inline su_state sut;

inline StudioFrame *su_frame(void) { return (StudioFrame *)&sut.frame_mem; }

template <class T> T &su_rw(const T *record) { return *const_cast<T *>(record); }

// The model as a fresh window would see it: Engineer, light, no snapshot.
inline void su_reset(void)
{
    static bool started = false;
    if (!started) sm_init("KR-5", true);
    started = true;
    sm_set.level = 3, sm_set.shop = false, sm_set.rev++;
    sm_snap = sm_snap_state_t{};
    sm_jog_release();
    tokens_set(false);
    sizes_set(false);
    sut.commands.clear();
    sut.log.clear();
    sm_on_log([](const char *line) { sut.log.push_back(line); });
    studio_hook = {};
    studio_hook.command = [](StudioFrame *, int id) { sut.commands.push_back(id); };
    studio_hook.vars = [](StudioFrame *) { return &sut.vars; };
    studio_hook.cmd_label = [](unsigned id) { return sm_cmd_label(id); };
    studio_hook.cmd_tip = [](int id) { return sm_cmd_tip((sm_cmd_t)id); };
    studio_hook.cmd_enabled = [](unsigned id) { return sm_cmd_enabled(id); };
    studio_hook.cmd_checked = [](unsigned id) { return sm_cmd_checked(id); };
    studio_hook.shop = sm_shop;
    studio_hook.state = sm_state;
}

// A snapshot of a machine that is on, homed and idle; the caller may change it before `su_take`.
inline bridge_state_t *su_ready(void)
{
    static bridge_state_t s;
    s = bridge_state_t{};
    s.mains = 1, s.mcu = 1, s.homed = 7;
    strcpy(s.state, "Idle");
    return &s;
}

inline void su_take(bridge_state_t *s) { sm_update(s); }

// A widget that counts its repaints.
template <class P> struct Counted : P {
    int repaints = 0;
    template <class... A> Counted(A... a) : P(a...) {}
    void Refresh(bool erase, const wxRect *rect) override
    {
        repaints++;
        P::Refresh(erase, rect);
    }
};

// Paints the widget into a white bitmap as its paint event would; the pixels as an image.
inline wxImage su_render(Drawn *w, wxSize size)
{
    wxBitmap bm(size.x, size.y, 24);
    {
        wxMemoryDC dc(bm);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        w->Render(dc, size);
    }
    return bm.ConvertToImage();
}

inline wxColour su_px(const wxImage &im, int x, int y)
{
    return wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y));
}

// Whether two pictures agree inside the box, and the box holds more than one colour.
inline bool su_same_box(const wxImage &a, const wxImage &b, wxRect box)
{
    bool varied = false;
    for (int y = box.y; y < box.GetBottom(); y++)
        for (int x = box.x; x < box.GetRight(); x++) {
            if (su_px(a, x, y) != su_px(b, x, y)) return false;
            varied = varied || su_px(a, x, y) != su_px(a, box.x, box.y);
        }
    return varied;
}

inline unsigned long su_xid(wxWindow *w)
{
    GdkWindow *g = gtk_widget_get_window(w->GetHandle());
    return g ? (unsigned long)GDK_WINDOW_XID(g) : 0;
}

// A shown top-level window to hold the widgets under test.
struct SetupTest : testing::Test {
    wxFrame *top = nullptr;
    void SetUp() override
    {
        su_reset();
        top = new wxFrame(nullptr, wxID_ANY, "setup", wxDefaultPosition, wxSize(900, 700));
        top->Show();
        settle();
    }
    void TearDown() override
    {
        top->Destroy();
        settle();
        sm_on_log(nullptr);
        studio_hook = {};
        sizes_set(false);
    }
};
