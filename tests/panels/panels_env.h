// Apparatus for the panel tests: the studio model behind the drawn widgets' port, a stepped
// clock behind the panels, a frame stand-in that records the commands the panels run, writable
// views of the model's records, widgets that count their repaints, and off-screen rendering.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/graphics.h>

#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio/studio_ai.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

struct pe_state {
    double now = 100;
    std::vector<int> commands;
    studio_vars vars;
    char frame_mem = 0;
};
inline pe_state pe;

inline StudioFrame *pe_frame(void)
{
    return (StudioFrame *)&pe.frame_mem;
}

template <class T> T &pe_rw(const T *record)
{
    return *const_cast<T *>(record);
}

// The model as a fresh window would see it: Engineer, light, no snapshot, all records zero.
inline void pe_reset(void)
{
    static bool started = false;
    if (!started) sm_init("KR-5", true);
    started = true;
    sm_set.level = 3, sm_set.shop = false, sm_set.rev++;
    sm_snap = sm_snap_state_t{};
    pe_rw(sm_machine_bar()) = sm_machine_bar_t{};
    pe_rw(sm_readouts()) = sm_readouts_t{};
    pe_rw(sm_recovery()) = sm_recovery_t{};
    pe_rw(sm_machine_bar()).fraction = -1;
    studio_legacy = false;
    tokens_set(false);
    sizes_set(false);
    pe.now = 100;
    pe.commands.clear();
    studio_hook = {};
    studio_hook.command = [](StudioFrame *, int id) { pe.commands.push_back(id); };
    studio_hook.vars = [](StudioFrame *) { return &pe.vars; };
    studio_hook.cmd_label = [](unsigned id) { return sm_cmd_label(id); };
    studio_hook.cmd_tip = [](int id) { return sm_cmd_tip((sm_cmd_t)id); };
    studio_hook.cmd_enabled = [](unsigned id) { return sm_cmd_enabled(id); };
    studio_hook.cmd_checked = [](unsigned id) { return sm_cmd_checked(id); };
    studio_hook.shop = sm_shop;
    studio_hook.state = sm_state;
    panel_hook = {};
    panel_hook.command = [](StudioFrame *, int id) { pe.commands.push_back(id); };
    panel_hook.now = [] { return pe.now; };
}

// A panel that counts its repaints: whole ones and rectangles.
template <class P> struct Counted : P {
    int whole = 0;
    std::vector<wxRect> rects;
    template <class... A> Counted(A... a) : P(a...) {}
    void Refresh(bool erase, const wxRect *rect) override
    {
        if (rect) rects.push_back(*rect);
        else whole++;
        P::Refresh(erase, rect);
    }
    int total() const { return whole + (int)rects.size(); }
    void forget() { whole = 0, rects.clear(); }
};

// Paints the widget into a bitmap as its paint event would, with `damaged` as the damaged region
// (empty: the whole widget); the pixels as an image.
inline wxImage pe_render(Drawn *w, wxSize size, wxRect damaged = wxRect())
{
    wxBitmap bm(size.x, size.y, 24);
    {
        wxMemoryDC dc(bm);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        w->paint_box = damaged;
        w->Render(dc, size);
        w->paint_box = wxRect();
    }
    return bm.ConvertToImage();
}

inline wxColour pe_px(const wxImage &im, int x, int y)
{
    return wxColour(im.GetRed(x, y), im.GetGreen(x, y), im.GetBlue(x, y));
}

// A shown top-level window to hold the widgets under test.
struct PanelTest : testing::Test {
    wxFrame *top = nullptr;
    void SetUp() override
    {
        pe_reset();
        top = new wxFrame(nullptr, wxID_ANY, "panels", wxDefaultPosition, wxSize(1500, 1000));
        top->Show();
    }
    void TearDown() override
    {
        top->Destroy();
        settle();
        panel_hook = {};
        studio_hook = {};
    }
};
