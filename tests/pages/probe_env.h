// Apparatus for the probe panel's cards, parts and set-zero dialog: a host panel in a shown frame
// (a frame with one child would stretch it), the probing model's record written directly and put
// back after each test, and the lines the model logs.
#pragma once

#include <cstdlib>

#include <cmath>
#include <string>
#include <vector>

#include <wx/panel.h>

#include "pages/probe_cards.h"
#include "setup_env.h"
#include "studio_setup/studio_probe.h"
#include "widgets/fonts.h"

inline std::vector<std::string> pr_log;

struct ProbeTest : SetupTest {
    wxPanel *host = nullptr;
    spr_panel_t kept;

    void SetUp() override
    {
        SetupTest::SetUp();
        host = new wxPanel(top, wxID_ANY, wxPoint(0, 0), wxSize(800, 600));
        new wxPanel(top, wxID_ANY, wxPoint(0, 0), wxSize(1, 1));
        kept = *spr_panel();
        pr_log.clear();
        spr_on_log([](const char *line) { pr_log.push_back(line); });
        settle();
    }
    void TearDown() override
    {
        spr_on_log(nullptr);
        // The answer a test's cycle left is the model's own; the kept record points at another.
        if (spr_panel()->result_json != kept.result_json) free(spr_panel()->result_json);
        *spr_panel() = kept;
        SetupTest::TearDown();
    }
    spr_panel_t &model() { return *spr_panel(); }
};

// A size event of `width`, as the toolkit sends when a sizer gives the part a new width.
inline void size_event(wxWindow *w, int width)
{
    wxSizeEvent e(wxSize(width, 10), w->GetId());
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
}

// Whether the box of the picture holds the colour anywhere.
inline bool pr_has(const wxImage &im, wxRect box, const wxColour &c)
{
    for (int y = box.y; y < box.GetBottom(); y++)
        for (int x = box.x; x < box.GetRight(); x++)
            if (su_px(im, x, y) == c) return true;
    return false;
}
