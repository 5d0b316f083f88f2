// The machine bar's state and rules: when to repaint the whole bar, only its clock or nothing;
// the state announcements and alerts for screen readers; its tooltips, clicks and timeline seeks;
// the recovery steps popup's placement; the off-screen fitting for the window's self-test.
#include "panels/panels.h"

#include <cmath>
#include <cstring>

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/popupwin.h>

#include "panels/panel_port.h"
#include "panels/steps_view.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

MachineBar::MachineBar(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(-1, 64))
{
    Resize();
    // Resizing the bar and moving the top-level window both re-place the steps popup, which is
    // positioned in screen coordinates. Skip lets the other handlers still run.
    Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
        e.Skip();
        StepsLater();
    });
    if (wxWindow *top = wxGetTopLevelParent(parent))
        top->Bind(wxEVT_MOVE, [this](wxMoveEvent &e) {
            e.Skip();
            StepsLater();
        });
}

MachineBar::~MachineBar()
{
    if (steps_popup) steps_popup->Destroy();
}

void MachineBar::Resize()
{
    // Height comes from sz.bar; the current width is kept.
    SetMinSize(wxSize(-1, sz.bar));
    SetSize(GetSize().x, sz.bar);
}

// The popup follows the bar: a later call re-places it, or closes it when no steps are left,
// if it is still open then.
void MachineBar::StepsLater()
{
    if (!steps_popup) return;
    // Deferred until after the current event. steps_popup is checked again because it may have
    // been destroyed in the meantime.
    CallAfter([this] {
        if (steps_popup) ShowSteps(sm_recovery()->n_steps > 0);
    });
}

// One FNV-1a pass: each byte is XORed in and then multiplied by the 32-bit FNV prime.
static uint32_t mb_fnv(uint32_t h, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The layout-relevant fields: a change of any of them repaints the bar at once.
static uint32_t mb_digest(const sm_machine_bar_t *m)
{
    // The 32-bit FNV offset basis. Strings are hashed without their terminators.
    uint32_t h = 2166136261u;
    h = mb_fnv(h, &m->state_kind, 4);
    h = mb_fnv(h, m->state, strlen(m->state));
    int32_t keys[4] = {m->key_single_block, m->key_cycle_start, m->key_feed_hold, m->key_stop};
    h = mb_fnv(h, keys, 16);
    // The E-stop flag is hashed as a single byte.
    uint8_t estop = m->estop_pressed;
    h = mb_fnv(h, &estop, 1);
    h = mb_fnv(h, &m->advice_level, 4);
    for (const char *t : {m->advice, m->next_action, m->part_name}) h = mb_fnv(h, t, strlen(t));
    return h;
}

void MachineBar::Update(bool force)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    const bridge_state_t *s = sm_state();
    double now = panel_now();
    // During replay, a move of the replay time by 0.05 s or more forces a full repaint, for
    // example from 10.00 to 10.05.
    if (s && s->play.replay && fabs(s->t - replay_seen) >= 0.05) {
        replay_seen = s->t;
        force = true;
    }
    uint32_t d = mb_digest(m);
    // Full repaint when forced, or on a new revision when legacy mode is on, the layout digest
    // changed, or 0.1 s has passed since the last full paint. A revision that leaves the digest
    // unchanged therefore repaints at most ten times a second.
    if (force || (m->rev != seen_rev && (studio_legacy || d != digest || now - digest_at >= 0.1))) {
        seen_rev = m->rev;
        digest = d;
        digest_at = now;
        // A full paint also redraws the clock, so the clock timer restarts.
        clock_painted_at = now;
        seen_clock_rev = m->clock_rev;
        Refresh(false);
        StepsLater();
        Announce(m, s, now);
        wxString alert = AccAlert();
        // Only a changed, non-empty alert is raised, and it is deferred to after this update.
        if (alert != last_alert) {
            last_alert = alert;
            if (!alert.empty()) CallAfter([this] { Alert(); });
        }
    } else if (m->clock_rev != seen_clock_rev && now - clock_painted_at >= 0.5) {
        seen_clock_rev = m->clock_rev;
        clock_painted_at = now;
        if (squeeze > 2) return;
        if (clock_rect.IsEmpty()) Refresh(false);
        else RefreshRect(clock_rect, false);
    }
}

// Jogging and homing are not told; an alarm is told by the alert; the first state is not told.
void MachineBar::Announce(const sm_machine_bar_t *m, const bridge_state_t *s, double now)
{
    int kind = m->state_kind;
    // Kinds outside 1–5 are neither told nor remembered as announced_kind.
    if (kind < 1 || kind > 5) return;
    if (s && (!strcmp(s->state, "Jog") || !strcmp(s->state, "Home"))) return;
    if (kind != 4 && kind != announced_kind && announced_kind != -1) {
        announcement = U(m->state);
        // The part name is appended except for kind 5. The part time is appended only for kind 1,
        // and not when the previous kind was 5. For example, "Running · A · 3:20".
        if (m->part_name[0] && kind != 5) announcement += wxString::FromUTF8(" · ") + U(m->part_name);
        if (m->part_time[0] && kind == 1 && announced_kind != 5)
            announcement += wxString::FromUTF8(" · ") + U(m->part_time);
        // announced_at opens the 4 s window in which AccAlert repeats the announcement.
        announced_at = now;
    }
    announced_kind = kind;
}

wxString MachineBar::AccAlert()
{
    const sm_machine_bar_t *m = sm_machine_bar();
    if (m->advice_level == 1 && m->advice[0]) {
        // The alarm line is preferred over the advice, and the next step follows after "; ".
        wxString s = U(m->alarm_line[0] ? m->alarm_line : m->advice);
        if (m->next_step[0]) s += "; " + U(m->next_step);
        return s;
    }
    return panel_now() - announced_at < 4 ? announcement : wxString();
}

wxString MachineBar::AccText()
{
    const sm_machine_bar_t *m = sm_machine_bar();
    wxString s = U(m->state);
    // The alarm part is included only when there is advice. Empty fields are skipped.
    const char *alarm = m->advice[0] ? (m->alarm_line[0] ? m->alarm_line : m->advice) : "";
    for (const char *t : {(const char *)m->program, (const char *)m->progress, alarm,
                          (const char *)m->next_step, (const char *)m->sim_time})
        if (t[0]) s += "; " + U(t);
    return s;
}

wxString MachineBar::TipFor(int id)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    switch (id) {
    case 1306: return m->slow_text[0] ? U(m->slow_text) : T("clock", "The simulation's speed: click for the others");
    case 73: {
        // When the bar is squeezed, the tip of command 73 also carries the clock, plus the speed
        // above squeeze 2, ahead of the command's own tip.
        if (squeeze == 0) return U(sm_cmd_tip(73));
        wxString s = U(m->clock_label) + " " + U(m->clock);
        if (squeeze > 2) s += "\n" + U(m->speed);
        return s + "\n" + U(sm_cmd_tip(73));
    }
    case 1304: {
        wxString first = U(m->part_name);
        if (m->part_line[0]) first += wxString::FromUTF8(" · ") + U(m->part_line);
        if (m->where[0]) first += "\n" + U(m->where);
        // The second line is the part time when fraction is 0 or more, else the progress. A part
        // percent goes in front when present.
        wxString second = U(m->fraction >= 0 ? m->part_time : m->progress);
        if (m->fraction >= 0 && m->part_percent[0])
            second = second.empty() ? U(m->part_percent) : U(m->part_percent) + wxString::FromUTF8(" · ") + second;
        return second.empty() ? first : first + "\n" + second;
    }
    case 6:
        // At squeeze 4 or more, outside an alarm, command 6's tip carries the next step or the
        // advice.
        if (squeeze >= 4 && m->advice_level != 1) return U(m->next_step[0] ? m->next_step : m->advice);
        return U(sm_cmd_tip(6));
    case 1301: return U(m->advice);
    case 1302:
        // The steps button's tip is the name stored with its hit.
        for (const Hit &h : hits)
            if (h.id == 1302) return h.name;
        return wxString();
    case 1303: return U(m->alarm_line[0] ? m->alarm_line : m->state);
    default: return id >= 0 && id <= 162 ? U(sm_cmd_tip(id)) : wxString();
    }
}

bool MachineBar::Acts(int id)
{
    // The advice, alarm and part areas only show tips and are not actions.
    return id != 1301 && id != 1303 && id != 1304;
}

void MachineBar::Clicked(int id)
{
    if (id == 1302) {
        ShowSteps(steps_popup == nullptr);
    } else if (id == 1306) {
        if (panel_hook.speed_menu && frame) panel_hook.speed_menu(frame);
    } else {
        panel_command(frame, id);
        // A command can change the recovery steps, so the popup is re-placed afterwards.
        StepsLater();
    }
}

bool MachineBar::Pressed(int id)
{
    // Pressing on the timeline seeks to the press point, and dragging keeps seeking. Returning
    // false adds no further press handling.
    if (id == 1200) seek_at(timeline_rect, press_at.x);
    return false;
}

void MachineBar::Dragged(int id, const wxPoint &, const wxPoint &to)
{
    if (id == 1200) seek_at(timeline_rect, to.x);
}

// Draws the speed, plus a "Lite" pill when m->lite is set, and returns the total width. With draw
// false it only measures. The width is the speed text, plus 6 and the pill text plus 10 when lite.
double clock2_line(wxGraphicsContext *gc, wxWindow *window, const sm_machine_bar_t *m, bool draw,
                   double size, double x, double y, double h)
{
    wxString speed = U(m->speed);
    set_font(gc, ui_font(window, size, m->slow), m->slow ? tok.warn_fill_ink : tok.ink_soft);
    double w = text_w(gc, speed);
    if (draw) text_in(gc, speed, x, y, w + 1, h, -1);
    if (!m->lite) return w;
    wxString lite = T("clock", "Lite");
    set_font(gc, ui_font(window, 7.875, true), tok.accent_text);
    double b = text_w(gc, lite) + 10;
    if (draw) {
        frame_rect(gc, x + w + 6, y + (h - 15) / 2, b, 15, tok.accent, 7.5, 1);
        text_in(gc, lite, x + w + 6, y + (h - 15) / 2, b, 15, 0);
    }
    return w + 6 + b;
}

clock_fit clock_measure(wxGraphicsContext *gc, wxWindow *window, const sm_machine_bar_t *m)
{
    bool shop = sm_shop();
    clock_fit c;
    // Shop mode uses larger fonts and taller lines. lw is the label plus a space, cw is the clock
    // in the mono font, and l2 is the width of the speed line.
    c.p = shop ? 18 : 16, c.first = shop ? 10.5 : 9.75, c.second = shop ? 9.375 : 8.625;
    set_font(gc, ui_font(window, c.first, false), tok.ink);
    c.lw = text_w(gc, U(m->clock_label) + " ");
    set_font(gc, mono_font(window, c.first, false), tok.ink);
    c.cw = text_w(gc, U(m->clock));
    c.l2 = clock2_line(gc, window, m, false, c.second, 0, 0, c.p);
    return c;
}

void clock_two_lines(wxGraphicsContext *gc, wxWindow *window, const sm_machine_bar_t *m, const clock_fit &c,
                     double x, double H)
{
    set_font(gc, ui_font(window, c.first, false), tok.ink);
    // The label and clock sit in the p-high band just above the middle; the speed line sits just
    // below it.
    text_in(gc, U(m->clock_label) + " ", x, H / 2 - c.p, c.lw, c.p, -1);
    set_font(gc, mono_font(window, c.first, false), tok.ink);
    text_in(gc, U(m->clock), x + c.lw, H / 2 - c.p, c.cw + 1, c.p, -1);
    clock2_line(gc, window, m, true, c.second, x, H / 2, c.p);
}

bool MachineBar::ClockOnly(wxGraphicsContext *gc, const wxSize &size)
{
    // Returns false so the caller does a full paint when the shop mode or the pause check changed
    // since the saved layout, when squeeze is above 2, or when the text no longer fits clock_rect.
    // Unsqueezed, it needs the wider of both lines plus 2; squeezed, only the speed line plus 2.
    if (saved_shop != sm_shop() || saved_paused != sm_cmd_checked(73) || squeeze > 2) return false;
    const sm_machine_bar_t *m = sm_machine_bar();
    double H = size.y;
    clock_fit c = clock_measure(gc, this, m);
    bool hot = false;
    // The speed control is hot when hovered points at its entry in the saved hits.
    for (size_t i = 0; i < saved_hits.size(); i++)
        if (saved_hits[i].id == 1306) hot = hovered == (int)i;
    double room = clock_rect.width + 1, x = clock_rect.x;
    if (squeeze == 0) {
        if (std::max(c.l2, c.lw + c.cw) + 2 > room) return false;
        clock_ground(gc, this, clock_rect, hot);
        clock_two_lines(gc, this, m, c, x, H);
    } else {
        if (c.l2 + 2 > room) return false;
        clock_ground(gc, this, clock_rect, hot);
        clock2_line(gc, this, m, true, c.second, x, (H - c.p) / 2, c.p);
    }
    // This partial paint adds no hits, so the full paint's hits are restored.
    hits = saved_hits;
    return true;
}

void MachineBar::ShowSteps(bool show)
{
    const sm_recovery_t *rec = sm_recovery();
    // The popup is created on first use. Its height comes from laying out the steps at 488 px, or
    // 240 when no measuring context is available. It sits 6 px above the bar at the steps button's
    // x, or 200 when that is unknown. For example, h=300 under a bar at screen y 900 gives y=594.
    if (show && rec->n_steps > 0) {
        if (!steps_popup) steps_popup = new StepsPop(this, frame, this);
        int h = 240;
        if (wxGraphicsContext *gc = studio_renderer()->CreateMeasuringContext()) {
            h = (int)ceil(steps_popup->view->Lay(gc, 488, false));
            delete gc;
        }
        wxPoint at = ClientToScreen(wxPoint(steps_rect.IsEmpty() ? 200 : steps_rect.x, 0));
        steps_popup->SetSize(at.x, at.y - h - 6, 488, h);
        steps_popup->view->SetSize(0, 0, 488, h);
        steps_popup->Show();
        steps_popup->view->Refresh(false);
    } else if (steps_popup) {
        // A hide request, or a recovery with no steps left, destroys the popup.
        steps_popup->Destroy();
        steps_popup = nullptr;
    }
    Refresh(false);
}

int MachineBar::FitAt(int width, wxRect *estop, wxRect keys[4])
{
    // Every field that a render overwrites is saved here and restored after the off-screen paint,
    // so the visible bar keeps its layout.
    std::vector<Hit> keep_hits = hits, keep_saved = saved_hits;
    int keep_squeeze = squeeze;
    wxRect keep_clock = clock_rect, keep_steps = steps_rect, keep_timeline = timeline_rect;
    squeeze = 0;
    // Renders at the given width with squeeze reset to 0, on a bitmap of at least 1×1.
    wxBitmap bm(std::max(width, 1), std::max(GetSize().y, 1), 24);
    {
        wxMemoryDC dc(bm);
        Render(dc, bm.GetSize());
    }
    static const int key_ids[4] = {71, 68, 69, 70};
    // Reads back the E-stop rectangle (id 2) and the four key rectangles, in the order of key_ids.
    for (const Hit &h : hits) {
        if (h.id == 2 && estop) *estop = h.rect;
        for (int k = 0; k < 4; k++)
            if (h.id == key_ids[k] && keys) keys[k] = h.rect;
    }
    // Returns the squeeze level the render settled on at this width.
    int fitted = squeeze;
    hits = keep_hits;
    saved_hits = keep_saved;
    squeeze = keep_squeeze;
    clock_rect = keep_clock, steps_rect = keep_steps, timeline_rect = keep_timeline;
    return fitted;
}
