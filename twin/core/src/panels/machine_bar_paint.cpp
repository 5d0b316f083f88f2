// The machine bar's painting, plain so far: every element of the bar in one row at full size
// (the bar is never compacted), the clock on two lines, and while a recording plays back the
// replay timeline with its play key, track, time, speeds and branch key. A repaint confined to
// the clock is served by ClockOnly.
#include "panels/panels.h"

#include <algorithm>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "studio/studio.h"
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
    if (s && s->play.replay) Timeline(gc, s, x, W - 8, (H - sz.button) / 2, sz.button, H);
}

void MachineBar::Timeline(wxGraphicsContext *gc, const bridge_state_t *s, double left, double right, double y,
                          double h, double H)
{
    static const wxString speeds[6] = {wxString::FromUTF8("0.25×"), wxString::FromUTF8("0.5×"),
                                       wxString::FromUTF8("1×"),    wxString::FromUTF8("2×"),
                                       wxString::FromUTF8("5×"),    wxString::FromUTF8("10×")};
    bool shop = sm_shop();
    double play_w = shop ? 104 : 88;
    bool hot = hovered == (int)hits.size(), down = pressed == (int)hits.size();
    draw_key(gc, this, left, y, play_w, h, U(sm_cmd_label((sm_cmd_t)85)), wxString(), s->play.playing ? 3 : 2, tok.accent,
             acc_ink(), hot, down, shop ? 12 : 10.5);
    AddHit(wxRect((int)left, (int)y, (int)play_w, (int)h), 85, wxString());

    wxString branch = U(sm_cmd_label((sm_cmd_t)86));
    set_font(gc, ui_font(this, 10, true), tok.ink);
    double bw = text_w(gc, branch) + 28, bx = right - bw;
    hot = hovered == (int)hits.size(), down = pressed == (int)hits.size();
    draw_key(gc, this, bx, y, bw, h, branch, wxString(), sm_cmd_enabled((sm_cmd_t)86) ? 2 : 0, tok.accent, acc_ink(), hot,
             down, 10);
    AddHit(wxRect((int)bx, (int)y, (int)bw, (int)h), 86, wxString());

    double sx = bx - 12 - 264, sy = (H - 28) / 2;
    int selected = -1;
    for (int i = 0; i < 6; i++)
        if (sm_cmd_checked((sm_cmd_t)(87 + i))) selected = i;
    int first = (int)hits.size();
    int hov = hovered >= first && hovered < first + 6 ? hovered - first : -1;
    segments(gc, this, sx, sy, 264, 28, 6, speeds, selected, hov);
    for (int i = 0; i < 6; i++) AddHit(wxRect((int)(sx + i * 264 / 6), (int)sy, 44, 28), 87 + i, wxString());

    set_font(gc, mono_font(this, 9.5, false), tok.ink);
    double tw = text_w(gc, "0000.0 / 0000.0 s"), tx = sx - 12 - tw;
    text_in(gc, wxString::Format("%.1f / %.1f s", s->t, s->play.end_t), tx, y, tw, h, 1);

    double kx = left + play_w + 12 + 8, kw = std::max(40.0, tx - 20 - kx);
    fill_rect(gc, kx, H / 2 - 3, kw, 6, tok.dark ? tok.line : tok.well, 3);
    double f = s->play.end_t > 0 ? std::clamp(s->t / s->play.end_t, 0.0, 1.0) : 0;
    fill_rect(gc, kx, H / 2 - 3, kw * f, 6, tok.accent, 3);
    wxGraphicsPath dot = gc->CreatePath();
    dot.AddCircle(kx + kw * f, H / 2, 7);
    gc->SetBrush(wxBrush(tok.panel));
    gc->SetPen(wxPen(tok.accent, 2));
    gc->DrawPath(dot);
    timeline_rect = wxRect((int)kx, (int)y, (int)kw, (int)h);
    AddHit(wxRect((int)kx - 8, (int)y, (int)kw + 16, (int)h), 1200, wxString());
}
