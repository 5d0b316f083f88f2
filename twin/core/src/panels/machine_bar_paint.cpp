// The machine bar's painting, plain so far: every element of the bar in one row at full size
// (the bar is never compacted), the clock on two lines, the replay timeline while a recording
// plays back. A repaint confined to the clock is served by ClockOnly.
#include "panels/panels.h"

#include <algorithm>

#include <wx/graphics.h>

#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

void MachineBar::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    if (!paint_box.IsEmpty() && !clock_rect.IsEmpty() && clock_rect.Contains(paint_box)) {
        if (ClockOnly(gc, size)) return;
        CallAfter([this] { Refresh(false); });
    }
    DrawAll(gc, size);
    saved_hits = hits;
    saved_paused = sm_cmd_checked(73);
    saved_shop = sm_shop();
}

// One element of the row: a text in a box; x moves past it.
static void mbp_text(MachineBar *bar, wxGraphicsContext *gc, double &x, double H, const wxString &text,
                     int id, const wxColour &ink)
{
    set_font(gc, ui_font(bar, 9, false), ink);
    double w = text_w(gc, text) + 12;
    text_in(gc, text, x + 6, 0, w - 12, H, -1);
    bar->AddHit(wxRect((int)x, 8, (int)w, (int)H - 16), id, wxString());
    x += w + 4;
}

static void mbp_key(MachineBar *bar, wxGraphicsContext *gc, double &x, double H, int cmd)
{
    double w = 88, h = std::min(40.0, H - 16);
    bool hot = bar->hovered == (int)bar->hits.size(), down = bar->pressed == (int)bar->hits.size();
    cmd_key(gc, bar, x, (H - h) / 2, w, h, cmd, hot, down, false);
    bar->AddHit(wxRect((int)x, (int)((H - h) / 2), (int)w, (int)h), cmd, wxString());
    x += w + 4;
}

void MachineBar::DrawAll(wxGraphicsContext *gc, const wxSize &size)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    const bridge_state_t *s = sm_state();
    double W = size.x, H = size.y, x = 8;
    squeeze = 0;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, W, 1, tok.line, 0);
    for (int cmd : {2, 71, 68, 69, 70}) mbp_key(this, gc, x, H, cmd);
    mbp_text(this, gc, x, H, U(m->state), 1303, tok.ink);
    if (m->advice[0]) mbp_text(this, gc, x, H, U(m->advice), 1301, tok.ink_soft);
    if (m->next_action[0]) mbp_key(this, gc, x, H, 6);
    steps_rect = wxRect();
    if (sm_recovery()->n_steps > 0) {
        steps_rect = wxRect((int)x, 8, 32, (int)H - 16);
        mbp_text(this, gc, x, H, "?", 1302, tok.ink_soft);
    }
    mbp_text(this, gc, x, H, U(m->part_name[0] ? m->part_name : m->program), 1304, tok.ink_soft);
    mbp_key(this, gc, x, H, 73);
    clock_fit c = clock_measure(gc, this, m);
    clock_rect = wxRect((int)x, (int)(H / 2 - c.p), (int)(std::max(c.l2, c.lw + c.cw) + 4), (int)(2 * c.p));
    clock_ground(gc, this, clock_rect, hovered == (int)hits.size());
    clock_two_lines(gc, this, m, c, x, H);
    AddHit(clock_rect, 1306, wxString());
    x += clock_rect.width + 4;
    if (m->to_end) mbp_key(this, gc, x, H, 84);
    timeline_rect = wxRect();
    if (s && s->play.replay) {
        timeline_rect = wxRect((int)x, (int)(H / 2 - 6), 160, 12);
        Timeline(gc, timeline_rect);
        x += 164;
        for (int cmd = 85; cmd <= 92; cmd++) mbp_key(this, gc, x, H, cmd);
    }
}

void MachineBar::Timeline(wxGraphicsContext *gc, const wxRect &r)
{
    const bridge_state_t *s = sm_state();
    fill_rect(gc, r.x, r.y, r.width, r.height, tok.well, 3);
    double f = s && s->play.end_t > 0 ? std::clamp(s->t / s->play.end_t, 0.0, 1.0) : 0;
    fill_rect(gc, r.x, r.y, r.width * f, r.height, tok.accent, 3);
    AddHit(r, 1200, wxString());
}
