// The machine bar's painting, laid out from both ends toward the middle: the E-stop and the four
// program keys at the right, the state chip at the left, then the pause key, the clock, the
// message card and the program area as far as the width allows. A narrow bar drops elements by
// a compaction level that moves back up only with 24 px to spare, so it does not flicker; while
// a recording plays back the timeline takes the middle. A repaint confined to the clock is
// served by ClockOnly.
#include "panels/panels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "foundation/i18n.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

void MachineBar::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // When the area being repainted lies wholly inside the clock's rectangle, only the clock is
    // repainted. If ClockOnly declines, a full refresh is queued and the whole bar is drawn now.
    if (!paint_box.IsEmpty() && !clock_rect.IsEmpty() && clock_rect.Contains(paint_box)) {
        if (ClockOnly(gc, size)) return;
        // CallAfter defers the Refresh until after this paint event. Calling Refresh directly
        // inside the paint would be lost or would recurse.
        CallAfter([this] { Refresh(false); });
    }
    DrawAll(gc, size);
    // These keep the hit list, the pause key's checked state and the shop layout as they stood at
    // the last full paint.
    saved_hits = hits;
    saved_paused = sm_cmd_checked(73);
    saved_shop = sm_shop();
}

// The alarm's text past its title line: the hint the advice adds to it.
static wxString mbp_detail(const sm_machine_bar_t *m)
{
    size_t n = strlen(m->alarm_line);
    // There is no detail when the alarm line is empty or when the advice does not begin with it.
    // For example, an alarm line "Spindle fault" with advice "Spindle fault  check the drive"
    // gives "check the drive".
    if (!n || strncmp(m->advice, m->alarm_line, n)) return wxString();
    return U(m->advice + n).Strip(wxString::both);
}

// Fills an ellipse of w by h centred on (cx, cy), with no outline.
static void mbp_circle(wxGraphicsContext *gc, double cx, double cy, double w, double h, const wxColour &c)
{
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(c));
    gc->DrawEllipse(cx - w / 2, cy - h / 2, w, h);
}

// Sizes of the normal and the shop layout.
struct mbp_sizes {
    // D is the E-stop's outer diameter and d its cap's diameter. The *_px sizes are pixels and are
    // turned into points by the factor 0.75. min_w holds the least width of program key k. pause
    // is the side of the square pause key.
    double D, d, label_px, gap, key_h, icon, key_px, key_gap, min_w[4], pause, pause_icon;
    // name_pt, text_pt and line_pt are the point sizes of the program area's rows. chip_min is the
    // least width of the state chip.
    double card_h, name_pt, text_pt, line_pt, chip_px, chip_min;
};
// The normal layout. The bracketed four are the least widths of Single block, Cycle start, Feed
// hold and Stop.
static const mbp_sizes mbp_normal = {52, 40, 12, 12, 40, 14, 13, 8, {64, 116, 112, 84}, 32, 14, 32, 9.75, 9.75,
                                     9,  12, 96};
// The shop layout has the same fields at larger sizes throughout.
static const mbp_sizes mbp_shop = {68, 52, 14, 14, 56, 18, 15, 10, {72, 144, 136, 100}, 40, 18, 40, 11.25, 11.25,
                                   9.75, 15, 120};

// Draws the E-stop in a D by D square at (x, y). With ring set, an accent ring is drawn 4 px
// outside the button, which DrawAll uses when the E-stop is the next action.
void MachineBar::Estop(wxGraphicsContext *gc, double x, double y, bool ring)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    const mbp_sizes &z = sm_shop() ? mbp_shop : mbp_normal;
    double cx = x + z.D / 2, cy = y + z.D / 2;
    // This is the index the E-stop's hit will take once added, so comparing it with pressed tells
    // whether the mouse is holding this button.
    int at = (int)hits.size();
    if (ring) {
        gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(tok.accent, 2)));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawEllipse(cx - z.D / 2 - 4, cy - z.D / 2 - 4, z.D + 8, z.D + 8);
    }
    mbp_circle(gc, cx, cy, z.D, z.D, tok.action_fill);
    // The cap darkens while the machine's E-stop is pressed and darkens further while the mouse
    // holds it.
    wxColour cap = m->estop_pressed ? tok.estop.ChangeLightness(70) : tok.estop;
    if (pressed == at) cap = cap.ChangeLightness(85);
    // A darker disc is drawn first, and the cap sits over it 1.5 px higher and 3 px shorter, which
    // leaves a rim showing underneath.
    mbp_circle(gc, cx, cy, z.d, z.d, cap.ChangeLightness(80));
    mbp_circle(gc, cx, cy - 1.5, z.d, z.d - 3, cap);
    wxString label = U(sm_cmd_label(2));
    double px = z.label_px;
    set_font(gc, ui_font(this, 0.75 * px, true), *wxWHITE);
    // The label shrinks by half a pixel at a time until it fits the cap less 4 px, or until it
    // reaches 7.5 px. In the normal layout that is at most nine steps down from 12 px.
    while (text_w(gc, label) > z.d - 4 && px > 7.5) {
        px -= 0.5;
        set_font(gc, ui_font(this, 0.75 * px, true), *wxWHITE);
    }
    // Strict scanning is on only for the cap's label and is switched back off right after it.
    text_scan.strict = true;
    text_in(gc, label, cx - z.d / 2 + 2, cy - z.d / 2, z.d - 4, z.d - 3, 0);
    text_scan.strict = false;
    set_font(gc, mono_font(this, 7.125, false), tok.ink_faint);
    // The "F1" hint sits in a 14 px slot just past the button's right edge. That slot is why
    // DrawAll leaves 14 px beside the E-stop.
    text_in(gc, "F1", x + z.D, y - 2, 14, 13, 1);
    AddHit(wxRect((int)x, (int)y, (int)z.D, (int)z.D), 2, wxString());
}

// Program key k (0 Single block, 1 Cycle start, 2 Feed hold, 3 Stop) ending at `right`; its x.
double MachineBar::ProgramKey(wxGraphicsContext *gc, int k, double right, double y)
{
    // Command ids per key index, in the same order as icons and as the state chosen below.
    static const int cmds[4] = {71, 68, 69, 70};
    static const char *const icons[4] = {"single", "play", "pause", "stop"};
    const sm_machine_bar_t *m = sm_machine_bar();
    bool shop = sm_shop();
    const mbp_sizes &z = shop ? mbp_shop : mbp_normal;
    // Key states: 0 is drawn faded and takes no hover; 2 and above use the filled look; 3 also
    // marks the key as on.
    int state = k == 0 ? m->key_single_block : k == 1 ? m->key_cycle_start : k == 2 ? m->key_feed_hold : m->key_stop;
    int cmd = cmds[k];
    wxString label = U(sm_cmd_label(cmd));
    set_font(gc, ui_font(this, 0.75 * z.key_px, true), tok.ink);
    double lw = text_w(gc, label);
    // The width is the label plus the icon, a 6 px gap and 24 px of padding, but never less than
    // min_w[k]. For example, a 60 px Cycle start label in the normal layout gives 60+14+6+24=104,
    // which is raised to 116.
    double w = std::max(lw + z.icon + 6 + 24, z.min_w[k]), x = right - w, h = z.key_h;
    // The shop layout always uses the filled look.
    bool strong = state >= 2 || shop, on = state == 3;
    wxColour ground, ink, outline;
    // Filled Cycle start and Feed hold keys draw no outline; every other case is framed.
    bool edged = true;
    if (k == 1) {
        if (strong) ground = tok.good_fill, ink = *wxWHITE, edged = false;
        else ground = tok.panel, ink = tok.good, outline = tok.good;
    } else if (k == 2) {
        if (strong) ground = tok.warn_fill, ink = tok.warn_fill_ink, edged = false;
        else ground = tok.warn_ground, ink = tok.warn, outline = tok.warn_line;
    } else if (k == 0) {
        if (on) ground = tok.accent_ground, ink = tok.accent_text, outline = tok.accent;
        else ground = shop ? wxColour(0x1B, 0x23, 0x2B) : tok.panel, ink = tok.ink_soft, outline = tok.edge;
    } else {
        ground = shop ? wxColour(0x2A, 0x33, 0x3C) : tok.panel, ink = tok.ink, outline = tok.edge;
    }
    int at = (int)hits.size();
    if (state == 0) {
        // A faded key blends its ground, ink and any outline toward the panel colour.
        ground = mix(tok.panel, ground, 0.38), ink = mix(tok.panel, ink, 0.38);
        if (edged) outline = mix(tok.panel, outline, 0.38);
    } else {
        // Hover and press lighten the key on a dark theme and darken it on a light one. The press
        // change applies on top of the hover change.
        if (hovered == at) ground = ground.ChangeLightness(tok.dark ? 115 : 96);
        if (pressed == at) ground = ground.ChangeLightness(tok.dark ? 125 : 90);
    }
    // In the shop layout, a running Cycle start gets a green ring 4 px outside the key.
    if (shop && k == 1 && on) {
        gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(tok.good, 2)));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawRoundedRectangle(x - 4, y - 4, w + 8, h + 8, 9);
    }
    fill_rect(gc, x, y, w, h, ground, 6);
    if (edged) frame_rect(gc, x, y, w, h, outline, 6, 1.5);
    // A key that is on gets a 3 px bar across its top, inset 10 px at each end.
    if (on) fill_rect(gc, x + 10, y + 4, w - 20, 3, ink, 2);
    wxString hint;
    const sm_cmd_info_t *info = sm_cmd_info(cmd);
    // Single block never shows a shortcut hint. The others show their command's key when command
    // info exists.
    if (k != 0 && info) hint = U(info->key);
    // hint_left starts at the hint's right edge, 5 px inside the key, and moves left by the hint's
    // width.
    double hint_left = x + w - 5;
    if (!hint.empty()) {
        set_font(gc, mono_font(this, 7.125, false), mix(ground, ink, 0.75));
        hint_left -= text_w(gc, hint);
        text_in(gc, hint, x, y + 1, w - 5, 13, 1);
    }
    double group = z.icon + 6 + lw, gx = x + (w - group) / 2;
    // The icon and label are centred as a group. If the group would come within 3 px of the hint,
    // it moves left by the overlap, but not past x+6. For example, with x=0, w=116, a group of 80
    // and a 15 px hint: gx=18, hint_left=96, the overlap is 98-93=5, so gx=13.
    if (!hint.empty() && gx + group > hint_left - 3) gx = std::max(x + 6, gx - (gx + group - (hint_left - 3)));
    draw_icon(gc, this, icons[k], gx, y + (h - z.icon) / 2, z.icon, ink, k != 0);
    set_font(gc, ui_font(this, 0.75 * z.key_px, true), ink);
    // Text scanning is paused while the label is drawn, then restored. When it was on, the label
    // is reported once, flagged when the key is narrower than icon plus label plus 18 px.
    bool scanning = text_scan.on;
    text_scan.on = false;
    text_in(gc, label, gx + z.icon + 6, y, std::max(0.0, x + w - 6 - (gx + z.icon + 6)), h, -1);
    text_scan.on = scanning;
    if (scanning && !label.empty()) {
        text_scan.strict = true;
        text_scan.Saw(label, w < z.icon + lw + 18);
        text_scan.strict = false;
    }
    AddHit(wxRect((int)x, (int)y, (int)w, (int)h), cmd, wxString());
    // Returning the left edge lets DrawAll chain the keys leftward from the E-stop.
    return x;
}

void MachineBar::DrawAll(wxGraphicsContext *gc, const wxSize &size)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    const bridge_state_t *s = sm_state();
    const sm_recovery_t *rec = sm_recovery();
    bool shop = sm_shop();
    const mbp_sizes &z = shop ? mbp_shop : mbp_normal;
    // ktop centres the program keys and the state chip vertically.
    double W = size.x, H = size.y, ktop = (H - z.key_h) / 2;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, 0, W, 1, tok.line_strong, 0);

    // The E-stop and the program keys, from the right.
    wxString next = U(m->next_action);
    // The E-stop is ringed when the next action reads either as this phrase or as the E-stop
    // command's own label. Card repeats the same test.
    bool estop_next = !next.empty() && (next == T("action", "Press the E-stop") || next == U(sm_cmd_label(2)));
    // The E-stop sits 30 px from the right edge: a 16 px margin plus the 14 px F1 slot.
    double ex = W - 16 - 14 - z.D;
    Estop(gc, ex, (H - z.D) / 2, estop_next);
    double right = ex - (shop ? 18 : 16);
    // Keys are placed from Stop at the right to Single block at the left, with key_gap between
    // them but none after the last.
    for (int k = 3; k >= 0; k--) right = ProgramKey(gc, k, right, ktop) - (k ? z.key_gap : 0);
    // A divider is drawn 12 px (14 in shop) left of the keys, and the space left of it starts 25
    // px (29) past them.
    fill_rect(gc, right - (shop ? 14 : 12), (H - 36) / 2, 1, 36, tok.line, 0);
    right -= shop ? 29 : 25;

    // Measures.
    clock_fit c = clock_measure(gc, this, m);
    // clock2 is the width of the two-line clock and clock1 the width of the single-line clock,
    // each with 2 px to spare.
    double clock2 = std::max(c.l2, c.lw + c.cw) + 2, clock1 = c.l2 + 2;
    wxString state = U(m->state);
    set_font(gc, ui_font(this, 0.75 * z.chip_px, true), tok.ink);
    // The chip fits icon, 8 px gap, state text and 28 px of padding, and is never narrower than
    // chip_min.
    double chip_w = std::max(z.icon + 8 + text_w(gc, state) + 28, z.chip_min);
    int kind = m->advice_level;
    // The title prefers the alarm line and falls back to the advice.
    wxString title = U(m->alarm_line[0] ? m->alarm_line : m->advice), detail = mbp_detail(m);
    // The steps button appears only with two or more recovery steps. It counts from 1, so current
    // 0 of 3 reads 1/3.
    wxString steps_text = rec->n_steps >= 2 ? wxString::Format(T("bar", "All steps %d/%d"), rec->current + 1,
                                                                rec->n_steps)
                                            : wxString();
    double next_w = 0, steps_w = 0, title_w = 0, detail_w = 0, ideal, least;
    if (!next.empty()) {
        set_font(gc, ui_font(this, 9.375, true), tok.ink);
        next_w = text_w(gc, next);
    }
    // An info card (level 2) shows the detail when there is one; otherwise the advice text is
    // shown.
    wxString card_text = kind == 2 && !detail.empty() ? detail : U(m->advice);
    // An alarm card's ideal width is its wider text, a 42 px icon column, 10 px, its buttons and 6
    // px. Its least width keeps only the buttons and 48 px.
    if (kind == 1) {
        set_font(gc, ui_font(this, 9.375, true), tok.ink);
        if (!steps_text.empty()) steps_w = text_w(gc, steps_text) + 12;
        set_font(gc, ui_font(this, 9.75, true), tok.bad);
        title_w = text_w(gc, title);
        set_font(gc, ui_font(this, 9, false), tok.ink);
        detail_w = text_w(gc, detail);
        double buttons = (next.empty() ? 0 : next_w + 48) + steps_w;
        ideal = std::max(title_w, detail_w) + 42 + 10 + buttons + 6;
        least = buttons + 48;
    } else {
        set_font(gc, ui_font(this, shop ? 10.5 : 9.375, false), tok.ink);
        // A plain card's ideal width is its text plus 40 px (44 in shop). Its least width is the
        // icon alone, plus the next action's text for an info card that has one, but never more
        // than the ideal.
        ideal = text_w(gc, card_text) + (shop ? 44 : 40);
        least = (shop ? 38 : 34) + (kind == 2 && !next.empty() ? next_w + 6 : 0);
        least = std::min(least, ideal);
    }
    wxString name = U(m->part_name), second = U(m->part_line), third = U(m->where);
    wxString progress = U(m->part_percent), line = U(m->part_time);
    // A negative fraction means there is no progress bar; Program uses the same test.
    bool has_progress = m->fraction >= 0;
    set_font(gc, ui_font(this, z.name_pt, true), tok.ink);
    double name_w = text_w(gc, name);
    set_font(gc, ui_font(this, z.text_pt, false), tok.ink);
    double second_w = second.empty() ? 0 : text_w(gc, second) + 10;
    double third_w = third.empty() ? 0 : std::min(text_w(gc, third) + 10, 210.0);
    set_font(gc, ui_font(this, z.line_pt, false), tok.ink);
    // With neither a line text nor a progress bar, the progress text is measured instead, as
    // Program draws it.
    double line_w = text_w(gc, line.empty() && !has_progress ? U(m->progress) : line);
    set_font(gc, mono_font(this, z.line_pt, false), tok.ink);
    // The progress bar's 108 px plus the percentage and a 12 px gap.
    double progress_w = has_progress ? 108 + text_w(gc, progress) + 12 : 0;
    // full is the wider of the two rows. need_least is what the compact levels keep: the bar with
    // its percentage, and the name with the second text.
    double full = std::max(line_w + progress_w, third_w + name_w + second_w);
    double need_least = std::max(progress_w, name_w + second_w);

    // The compaction level: what the middle holds beside the card at its ideal width.
    double left = 16 + chip_w + z.gap, pause_x = right - z.pause;
    // Gives the middle's width between the chip and the clock, or the pause key when there is no
    // clock, less the gaps and the 1 px divider. This matches where right ends up below.
    auto middle = [&](double clock) { return (clock > 0 ? pause_x - 10 - clock - z.gap : pause_x - z.gap) - z.gap - 1 - left; };
    // Levels: 0 has the two-line clock and full program; 1 the one-line clock and full program; 2
    // the one-line clock and reduced program; 3 no clock and reduced program. Level 4 means even
    // that fails.
    double room[4] = {middle(clock2), middle(clock1), middle(clock1), middle(0)};
    double needs[4] = {full, full, need_least, need_least};
    int level = 4;
    if (s && s->play.replay) {
        // During playback the timeline needs 360 px. Level 2 is never chosen, so the clock drops
        // straight to level 3.
        level = room[0] >= 360 ? 0 : room[1] >= 360 ? 1 : 3;
    } else {
        // The first level is taken whose room, after the card's ideal width and a gap, holds that
        // level's needs. A level fuller than last time's must also clear 24 px more. For example,
        // with squeeze at 2, level 1 needs room - ideal - gap >= full + 24.
        for (int l = 0; l < 4 && level == 4; l++)
            if (room[l] - ideal - z.gap >= needs[l] + (l < squeeze ? 24 : 0)) level = l;
    }
    // squeeze carries the level to Card and Program and into the next paint's hysteresis test.
    squeeze = level;

    // The pause key and the clock.
    double py = (H - z.pause) / 2;
    bool paused = sm_cmd_checked(73);
    int at = (int)hits.size();
    // The pause key is filled with the accent ground while checked, and takes hover only when
    // unchecked.
    fill_rect(gc, pause_x, py, z.pause, z.pause, paused ? tok.accent_ground : hovered == at ? tok.raised : tok.panel, 6);
    frame_rect(gc, pause_x, py, z.pause, z.pause, paused ? tok.accent : tok.edge, 6, 1);
    draw_icon(gc, this, "hourglass", pause_x + (z.pause - z.pause_icon) / 2, py + (z.pause - z.pause_icon) / 2,
              z.pause_icon, paused ? tok.accent_text : tok.ink, false);
    AddHit(wxRect((int)pause_x, (int)py, (int)z.pause, (int)z.pause), 73, wxString());
    right = pause_x;
    // Cleared so that levels 3 and 4 have no clock rectangle, and Draw's clock-only test cannot
    // match a clock that is not drawn.
    clock_rect = wxRect();
    if (level <= 2) {
        // The clock sits 10 px left of the pause key, at the width its level chose.
        double cw = level == 0 ? clock2 : clock1, cx = pause_x - 10 - cw;
        // The two-line box is centred and 2*c.p+4 high; the one-line box is c.p+4 high.
        clock_rect = level == 0 ? wxRect((int)cx, (int)(H / 2 - c.p - 2), (int)cw, (int)(2 * c.p + 4))
                                : wxRect((int)cx, (int)((H - c.p) / 2 - 2), (int)cw, (int)(c.p + 4));
        clock_ground(gc, this, clock_rect, hovered == (int)hits.size());
        if (level == 0) clock_two_lines(gc, this, m, c, cx, H);
        else clock2_line(gc, this, m, true, c.second, cx, (H - c.p) / 2, c.p);
        AddHit(clock_rect, 1306, wxString());
        right = cx;
    }
    // A divider closes the middle's right side. right then ends at the middle's edge, as middle()
    // assumed.
    right -= z.gap;
    fill_rect(gc, right - 1, (H - 36) / 2, 1, 36, tok.line, 0);
    right -= z.gap + 1;

    // The state chip.
    static const struct {
        const char *icon;
        bool filled;
    } chip_icons[7] = {{"pause", true}, {"pause", true}, {"play", true}, {"pause", true},
                       {"alert", false}, {"power", false}, {"home", false}};
    // state_kind indexes chip_icons, so out-of-range kinds are clamped to 0..6.
    int sk = std::clamp((int)m->state_kind, 0, 6);
    wxColour cg = tok.raised, ci = tok.ink_soft, co = tok.line_strong;
    if (sk == 2) cg = tok.good_ground, ci = tok.good, co = tok.good_line;
    else if (sk == 3) cg = tok.warn_ground, ci = tok.warn, co = tok.warn_line;
    else if (sk == 4) cg = tok.bad_fill, ci = *wxWHITE;
    else if (sk == 6) cg = tok.accent_ground, ci = tok.accent_text, co = tok.accent;
    fill_rect(gc, 16, ktop, chip_w, z.key_h, cg, 8);
    // The bad state (4) is a solid fill with white ink and no frame.
    if (sk != 4) frame_rect(gc, 16, ktop, chip_w, z.key_h, co, 8, 1);
    set_font(gc, ui_font(this, 0.75 * z.chip_px, true), ci);
    // Icon and state text are centred together. The text may not run past the chip less the icon
    // and 16 px.
    double sw = text_w(gc, state), sx = 16 + (chip_w - (z.icon + 8 + sw)) / 2;
    draw_icon(gc, this, chip_icons[sk].icon, sx, ktop + (z.key_h - z.icon) / 2, z.icon, ci, chip_icons[sk].filled);
    text_in(gc, state, sx + z.icon + 8, ktop, std::min(sw + 1, chip_w - z.icon - 16), z.key_h, -1);
    AddHit(wxRect(16, (int)ktop, (int)chip_w, (int)z.key_h), 1303, wxString());

    // Both rectangles are cleared here, so only the mode drawn below sets one of them.
    timeline_rect = wxRect();
    steps_rect = wxRect();
    // In playback the timeline takes the whole middle, in place of the card and the program.
    if (s && s->play.replay) {
        Timeline(gc, s, left, right, (H - sz.button) / 2, sz.button, H);
        return;
    }
    // A card at its least width can still be wider than the middle: it is cut there rather than
    // drawn over the state chip.
    size_t first = hits.size();
    gc->PushState();
    gc->Clip(left, 0, std::max(0.0, right - left), H);
    double card_x = Card(gc, left, right, H, ideal, least, title_w, detail_w, steps_w, next_w, title, detail,
                         card_text, steps_text);
    gc->PopState();
    // Hits the card added are trimmed to the whole-pixel middle, and those left empty are removed.
    // Buttons cut off by the clip therefore cannot be clicked.
    wxRect inside((int)ceil(left), 0, std::max(0, (int)floor(right) - (int)ceil(left)), (int)H);
    for (size_t i = first; i < hits.size();) {
        hits[i].rect.Intersect(inside);
        if (hits[i].rect.IsEmpty()) hits.erase(hits.begin() + (long)i);
        else i++;
    }
    // The program fills the space from the chip to a gap before the card.
    Program(gc, left, card_x - z.gap, H, name, second, third, line, progress);
}

// The message card at the right end of the middle; its left edge.
double MachineBar::Card(wxGraphicsContext *gc, double left, double right, double H, double ideal, double least,
                        double title_w, double detail_w, double steps_w, double next_w, const wxString &title,
                        const wxString &detail, const wxString &text, const wxString &steps_text)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    bool shop = sm_shop();
    wxString next = U(m->next_action);
    // The same E-stop test as in DrawAll, used to choose the next-action button's icon.
    bool estop_next = !next.empty() && (next == T("action", "Press the E-stop") || next == U(sm_cmd_label(2)));
    double mid = right - left;
    // The alarm card is a fixed 48 px high, with text on the left and buttons packed from the
    // right.
    if (m->advice_level == 1) {
        double buttons = (next.empty() ? 0 : next_w + 48) + steps_w;
        double tw = std::max(title_w, detail_w), w;
        // At level 4 the card takes its least width and draws no text, only the icon and buttons.
        if (squeeze >= 4) {
            w = least;
        } else {
            // Otherwise the card leaves the middle 160 px: the text column gives up the ideal's
            // excess, but not below 120. For example, with mid 500, ideal 400 and tw 250, the
            // excess is 60, so tw becomes 190.
            if (ideal > mid - 160) tw = std::max(120.0, tw - (ideal - (mid - 160)));
            w = tw + 42 + 10 + buttons + 6;
        }
        double x = right - w, y = (H - 48) / 2;
        fill_rect(gc, x, y, w, 48, tok.bad_ground, 8);
        frame_rect(gc, x, y, w, 48, mix(tok.bad_ground, tok.bad, 0.35), 8, 1);
        draw_icon(gc, this, "alert", x + 12, y + 14, 20, tok.bad, false);
        if (squeeze < 4) {
            set_font(gc, ui_font(this, 9.75, true), tok.bad);
            text_in(gc, title, x + 42, y + 5, tw, 19, -1);
            set_font(gc, ui_font(this, 9, false), tok.ink);
            text_in(gc, detail, x + 42, y + 24, tw, 18, -1);
        }
        // Buttons are laid from the card's right edge inward: steps first, then next action 6 px
        // to its left.
        double bx = x + w - 6;
        if (steps_w > 0) {
            bx -= steps_w;
            int at = (int)hits.size();
            // The steps button stays highlighted while its popup is open, as well as on hover.
            if (hovered == at || steps_popup) fill_rect(gc, bx, y + 9, steps_w, 30, tok.accent_ground, 6);
            set_font(gc, ui_font(this, 9.375, true), tok.accent_text);
            text_in(gc, steps_text, bx, y + 9, steps_w, 30, 0);
            AddHit(wxRect((int)bx, (int)(y + 9), (int)steps_w, 30), 1302, steps_text);
        }
        if (!next.empty()) {
            double nw = next_w + 42;
            bx -= (steps_w > 0 ? 6 : 0) + nw;
            int at = (int)hits.size();
            fill_rect(gc, bx, y + 7, nw, 34, hovered == at ? tok.accent.ChangeLightness(tok.dark ? 115 : 88) : tok.accent,
                      6);
            draw_icon(gc, this, estop_next ? "power" : "check", bx + 14, y + 17, 14, tok.on_accent, false);
            set_font(gc, ui_font(this, 9.375, true), tok.on_accent);
            text_in(gc, next, bx + 34, y + 7, nw - 34 - 6, 34, -1);
            AddHit(wxRect((int)bx, (int)(y + 7), (int)nw, 34), 6, wxString());
        }
        // The card body's hit runs only from the card's left edge to the leftmost button, so it
        // never overlaps a button's hit.
        AddHit(wxRect((int)x, (int)y, (int)std::max(0.0, bx - x), 48), 1301, wxString());
        steps_rect = wxRect((int)x, (int)y, (int)w, 48);
        return x;
    }
    // A plain card's width is its least at level 4. Otherwise it is its ideal, capped to leave 160
    // px of the middle, and never below 80.
    double h = shop ? 40 : 32, w = squeeze >= 4 ? least : std::max(80.0, std::min(ideal, mid - 160));
    double x = right - w, y = (H - h) / 2;
    bool info = m->advice_level == 2;
    int at = (int)hits.size();
    fill_rect(gc, x, y, w, h, info ? tok.accent_ground : hovered == at ? tok.panel : tok.raised, 6);
    frame_rect(gc, x, y, w, h, info ? tok.accent : tok.line, 6, 1);
    wxColour ink = info ? tok.accent_text : tok.good;
    double ix = x + (shop ? 12 : 10);
    draw_icon(gc, this, info ? "info" : "check", ix, y + (h - 14) / 2, 14, ink, false);
    // At level 4 the text is dropped, except that an info card with a next action shows that
    // action in bold.
    if (squeeze < 4) {
        set_font(gc, ui_font(this, shop ? 10.5 : 9.375, false), ink);
        text_in(gc, text, ix + 20, y, x + w - 8 - (ix + 20), h, -1);
    } else if (info && !next.empty()) {
        set_font(gc, ui_font(this, shop ? 10.5 : 9.375, true), ink);
        text_in(gc, next, ix + 20, y, x + w - 8 - (ix + 20), h, -1);
    }
    // Such an info card then acts as the next-action button (command 6); any other card gets the
    // body hit.
    AddHit(wxRect((int)x, (int)y, (int)w, (int)h), info && !next.empty() ? 6 : 1301, wxString());
    return x;
}

// The running program between left and right: name, texts, progress and line text.
void MachineBar::Program(wxGraphicsContext *gc, double left, double right, double H, const wxString &name,
                         const wxString &second, const wxString &third, const wxString &line,
                         const wxString &progress)
{
    const sm_machine_bar_t *m = sm_machine_bar();
    bool shop = sm_shop();
    const mbp_sizes &z = shop ? mbp_shop : mbp_normal;
    // While to_end is set and more than 160 px are free, a Stop button is placed at the right, and
    // the program text ends a gap before it.
    if (m->to_end && right - left > 160) {
        wxString stop = T("bar", "Stop");
        set_font(gc, ui_font(this, 9.375, false), tok.ink);
        double w = text_w(gc, stop) + 24, x = right - w, y = (H - 28) / 2;
        int at = (int)hits.size();
        fill_rect(gc, x, y, w, 28, hovered == at ? tok.raised : tok.panel, 6);
        frame_rect(gc, x, y, w, 28, tok.edge, 6, 1);
        text_in(gc, stop, x, y, w, 28, 0);
        AddHit(wxRect((int)x, (int)y, (int)w, 28), 84, stop);
        right = x - z.gap;
    }
    double area = right - left;
    // With 60 px or less, no program text is drawn.
    if (area > 60) {
        gc->PushState();
        gc->Clip(left, 0, area, H);
        // The upper row holds name and texts, and the lower row holds progress and line text, each
        // lh high around the middle.
        double upper = H / 2 - (shop ? 22 : 19), lower = H / 2 + 2, lh = shop ? 20 : 18;
        set_font(gc, ui_font(this, z.name_pt, true), tok.ink);
        // The name's width is capped at the area, so the next text starts no further than just
        // past the area's right end, where the x < right test stops it.
        double nw = std::min(text_w(gc, name), area);
        text_in(gc, name, left, upper, area, lh, -1);
        double x = left + nw + 10;
        set_font(gc, ui_font(this, z.text_pt, false), tok.ink);
        if (!second.empty() && x < right) {
            double w = text_w(gc, second);
            text_in(gc, second, x, upper, right - x, lh, -1);
            x += w + 10;
        }
        // The third text needs level 0 or 1 and 40 px to spare, and takes at most 200 px.
        if (squeeze <= 1 && !third.empty() && right - x >= 40) {
            set_font(gc, ui_font(this, z.text_pt, false), tok.ink_soft);
            text_in(gc, third, x, upper, std::min(right - x, 200.0), lh, -1);
        }
        x = left;
        if (m->fraction >= 0) {
            // The bar is at most half the area, and at most 196 px in shop, 140 beside an alarm
            // card, or 240 otherwise.
            double tl = std::min(area / 2, shop ? 196.0 : m->advice_level == 1 ? 140.0 : 240.0);
            double th = shop ? 6 : 4, ty = lower + (lh - th) / 2;
            fill_rect(gc, x, ty, tl, th, tok.well, shop ? 3 : 2);
            // The filled part uses the fraction clamped to 0..1 and turns red while an alarm card
            // shows.
            fill_rect(gc, x, ty, tl * std::clamp(m->fraction, 0.0, 1.0), th,
                      m->advice_level == 1 ? tok.bad : tok.good, shop ? 3 : 2);
            x += tl + 12;
            set_font(gc, mono_font(this, z.line_pt, false), tok.ink_soft);
            double pw = text_w(gc, progress);
            text_in(gc, progress, x, lower, std::max(0.0, right - x), lh, -1);
            x += pw + 12;
        }
        if (squeeze <= 1) {
            // Falls back to the progress text when there is neither a bar nor a line text, as
            // DrawAll measured it.
            wxString text = m->fraction < 0 && line.empty() ? U(m->progress) : line;
            set_font(gc, ui_font(this, z.line_pt, false), tok.ink_soft);
            if (x < right) text_in(gc, text, x, lower, right - x, lh, -1);
        }
        gc->PopState();
    }
    // In the compact levels the whole area becomes one hit (1304), in place of the texts left out.
    if (squeeze >= 2 && area > 0) AddHit(wxRect((int)left, 0, (int)area, (int)H), 1304, wxString());
}

void MachineBar::Timeline(wxGraphicsContext *gc, const bridge_state_t *s, double left, double right, double y,
                          double h, double H)
{
    // Speed labels in the order of commands 87 to 92.
    static const wxString speeds[6] = {wxString::FromUTF8("0.25×"), wxString::FromUTF8("0.5×"),
                                       wxString::FromUTF8("1×"),    wxString::FromUTF8("2×"),
                                       wxString::FromUTF8("5×"),    wxString::FromUTF8("10×")};
    bool shop = sm_shop();
    double play_w = shop ? 104 : 88;
    bool hot = hovered == (int)hits.size(), down = pressed == (int)hits.size();
    // The play key is drawn in state 3 while playing and state 2 otherwise.
    draw_key(gc, this, left, y, play_w, h, U(sm_cmd_label((sm_cmd_t)85)), wxString(), s->play.playing ? 3 : 2, tok.accent,
             acc_ink(), hot, down, shop ? 12 : 10.5);
    AddHit(wxRect((int)left, (int)y, (int)play_w, (int)h), 85, wxString());

    wxString branch = U(sm_cmd_label((sm_cmd_t)86));
    set_font(gc, ui_font(this, 10, true), tok.ink);
    double bw = text_w(gc, branch) + 28, bx = right - bw;
    hot = hovered == (int)hits.size(), down = pressed == (int)hits.size();
    // The branch key is drawn faded (state 0) when its command is disabled.
    draw_key(gc, this, bx, y, bw, h, branch, wxString(), sm_cmd_enabled((sm_cmd_t)86) ? 2 : 0, tok.accent, acc_ink(), hot,
             down, 10);
    AddHit(wxRect((int)bx, (int)y, (int)bw, (int)h), 86, wxString());

    // The speed strip is 264 px wide and ends 12 px before the branch key.
    double sx = bx - 12 - 264, sy = (H - 28) / 2;
    int selected = -1;
    // The last checked speed wins; -1 leaves no segment selected.
    for (int i = 0; i < 6; i++)
        if (sm_cmd_checked((sm_cmd_t)(87 + i))) selected = i;
    int first = (int)hits.size();
    // hovered is made relative to the six speed hits about to be added, or -1 when it is outside
    // them.
    int hov = hovered >= first && hovered < first + 6 ? hovered - first : -1;
    segments(gc, this, sx, sy, 264, 28, 6, speeds, selected, hov);
    // Each segment is 264/6 = 44 px wide.
    for (int i = 0; i < 6; i++) AddHit(wxRect((int)(sx + i * 264 / 6), (int)sy, 44, 28), 87 + i, wxString());

    set_font(gc, mono_font(this, 9.5, false), tok.ink);
    // Width is measured on a fixed mono template, so the time's slot does not change as the
    // numbers do.
    double tw = text_w(gc, "0000.0 / 0000.0 s"), tx = sx - 12 - tw;
    text_in(gc, wxString::Format("%.1f / %.1f s", s->t, s->play.end_t), tx, y, tw, h, 1);

    // The track runs from 20 px past the play key to 20 px before the time, and is never under 40
    // px.
    double kx = left + play_w + 12 + 8, kw = std::max(40.0, tx - 20 - kx);
    fill_rect(gc, kx, H / 2 - 3, kw, 6, tok.dark ? tok.line : tok.well, 3);
    // With no end time the position is 0, avoiding a division by zero.
    double f = s->play.end_t > 0 ? std::clamp(s->t / s->play.end_t, 0.0, 1.0) : 0;
    fill_rect(gc, kx, H / 2 - 3, kw * f, 6, tok.accent, 3);
    wxGraphicsPath dot = gc->CreatePath();
    dot.AddCircle(kx + kw * f, H / 2, 7);
    gc->SetBrush(wxBrush(tok.panel));
    gc->SetPen(wxPen(tok.accent, 2));
    gc->DrawPath(dot);
    timeline_rect = wxRect((int)kx, (int)y, (int)kw, (int)h);
    // The hit extends 8 px past each end, so the 7 px knob stays clickable at either end.
    AddHit(wxRect((int)kx - 8, (int)y, (int)kw + 16, (int)h), 1200, wxString());
}
