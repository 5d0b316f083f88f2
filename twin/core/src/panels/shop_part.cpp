// The shop parts: seven large drawn panels of the shop layout, by index 0 the position readout,
// 1 the head above the listing, 2 the strip under it, 3 spindle and cutting readouts, 4 the
// override knobs and rapid keys, 5 the machine panel keys, 6 today's messages.
#include "panels/panels.h"

#include <algorithm>
#include <cstring>

#include <wx/graphics.h>

#include "foundation/i18n.h"
#include "panels/painters.h"
#include "panels/panel_port.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Minimum heights by part index. Index 6 has 0, so the messages part gets no minimum height.
const int shop_heights[7] = {328, 40, 40, 400, 248, 232, 0};

ShopPart::ShopPart(wxWindow *parent, StudioFrame *frame_, int index_)
    : Drawn(parent, frame_, wxDefaultSize), index(index_)
{
    // An index outside 0 to 6 gets no minimum size.
    if (index >= 0 && index < 7 && shop_heights[index] > 0) SetMinSize(wxSize(-1, shop_heights[index]));
}

// Sets the font and colour, then draws the text in the box with the given alignment. Callers use
// -1 for text at the box's left and 1 for text at its right.
static void sp_text(wxGraphicsContext *gc, const wxFont &font, const wxColour &c, const wxString &text, double x,
                    double y, double w, double h, int align)
{
    set_font(gc, font, c);
    text_in(gc, text, x, y, w, h, align);
}

static double sp_width(wxGraphicsContext *gc, const wxFont &font, const wxString &text)
{
    // The colour only satisfies set_font; only the width is wanted.
    set_font(gc, font, tok.ink);
    return text_w(gc, text);
}

// Draws a 40 px header band with a rule on its last row. The title starts at x 16, the optional
// sub is capped at 45% of the width, and the right text fills what is left up to 16 px from the
// edge. Example: W 400, title 60 wide, no sub gives x 86 and a right box 298 wide.
void ShopPart::Head(wxGraphicsContext *gc, double W, const wxString &title, const wxString &sub, const wxString &right)
{
    fill_rect(gc, 0, 39, W, 1, tok.line, 0);
    wxFont bold = ui_font(this, 10.5, true);
    double tw = sp_width(gc, bold, title);
    // Without a sub, the title alone is drawn in the softer ink.
    sp_text(gc, bold, sub.empty() ? tok.ink_soft : tok.ink, title, 16, 0, tw + 1, 40, -1);
    double x = 16 + tw + 10;
    if (!sub.empty()) {
        double sw = std::min(0.45 * W, sp_width(gc, bold, sub)) + 1;
        sp_text(gc, bold, tok.ink, sub, x, 0, sw, 40, -1);
        x += sw + 10;
    }
    sp_text(gc, ui_font(this, 9.75, false), tok.ink_faint, right, x, 0, W - 16 - x, 40, 1);
}

void ShopPart::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    // The strip (index 2) uses the raised ground; all other parts use the panel ground.
    fill_rect(gc, 0, 0, W, H, index == 2 ? tok.raised : tok.panel, 0);
    if (index >= 0 && index <= 3) fill_rect(gc, W - 1, 0, 1, H, tok.line, 0);
    switch (index) {
    case 0: DrawPosition(gc, W, H); break;
    case 1: {
        const sm_machine_bar_t *m = sm_machine_bar();
        Head(gc, W, T("dock", "Program"), U(m->where), U(m->part_name));
        break;
    }
    case 2: DrawStrip(gc, W, H); break;
    case 3: DrawSpindle(gc, W); break;
    case 4: DrawOverrides(gc, W, H); break;
    case 5: DrawKeys(gc, W, H); break;
    case 6: DrawMessages(gc, W, H); break;
    default: break;
    }
}

void ShopPart::DrawPosition(wxGraphicsContext *gc, double W, double H)
{
    const sm_readouts_t *r = sm_readouts();
    static const char *const letters[3] = {"X", "Y", "Z"};
    wxString right = wxString::Format(T("panel", "%s · work %s"), U(r->unit), U(r->wcs));
    wxString homed;
    for (int j = 0; j < 3; j++)
        if (r->homed >> j & 1) homed += (homed.empty() ? "" : " ") + wxString(letters[j]);
    if (!homed.empty()) right += wxString::FromUTF8(" · ") + wxString::Format(T("shop", "%s homed"), homed);
    Head(gc, W, T("panel", "Position"), wxString(), right);

    digit_px = 48;
    wxFont digits = mono_font(this, 0.75 * digit_px, true);
    // Starts from 48 px and shrinks by 2 px, at most 15 times (down to 18 px), until a worst-case
    // readout fits the 248 px narrower column.
    for (int i = 0; i < 15 && sp_width(gc, digits, "-888.888") > W - 248; i++) {
        digit_px -= 2;
        digits = mono_font(this, 0.75 * digit_px, true);
    }
    wxFont small = mono_font(this, 10.5, false), label = ui_font(this, 10.5, false);
    wxString names[2] = {T("panel", "Machine"), T("shop", "To go")};
    for (int j = 0; j < 3; j++) {
        // Three 78 px rows start at 46, 124 and 202, each closed by a rule on its last pixel.
        double y = 46 + j * 78;
        sp_text(gc, ui_font(this, 22.5, true), tok.ink_soft, letters[j], 16, y, 44, 78, -1);
        sp_text(gc, digits, r->controller_on ? tok.ink : tok.ink_faint, U(r->pos[j][0]), 60, y, W - 248, 78, 1);
        const char *values[2] = {r->pos[j][1], r->to_go[j]};
        for (int k = 0; k < 2; k++) {
            // The machine value sits on the upper line and the to-go value on the lower. Each is
            // right-aligned at 16 px from the edge, with its label 6 px to its left.
            double ly = y + (k == 0 ? 19 : 41), vw = sp_width(gc, small, U(values[k]));
            sp_text(gc, small, tok.ink, U(values[k]), W - 16 - vw - 1, ly, vw + 1, 20, 1);
            double lw = sp_width(gc, label, names[k]);
            sp_text(gc, label, tok.ink_soft, names[k], W - 16 - vw - 6 - lw - 1, ly, lw + 1, 20, 1);
        }
        fill_rect(gc, 16, y + 77, W - 32, 1, tok.line, 0);
    }
    sp_text(gc, mono_font(this, 11.25, false), tok.ink_soft, U(r->modal), 16, 289, W - 32, 20, -1);
    // A tip-only hit: TipFor shows the full program modal and Acts makes it inert. It is added
    // only when that text is non-empty.
    if (r->program_modal[0]) AddHit(wxRect(16, 289, (int)W - 32, 20), 1510, U(r->program_modal));
    fill_rect(gc, 0, H - 1, W, 1, tok.line, 0);
}

void ShopPart::DrawStrip(wxGraphicsContext *gc, double W, double H)
{
    fill_rect(gc, 0, 0, W, 1, tok.line, 0);
    // Follow counts as off unless the hook and the frame are both present.
    bool follow = panel_hook.listing_follows && frame && panel_hook.listing_follows(frame);
    wxFont font = ui_font(this, 9.75, false), mono = mono_font(this, 9.75, false);
    wxString label = T("dock", "Follow the line");
    double tw = sp_width(gc, font, label), cx = W - 16 - tw - 6 - 13, cy = (H - 13) / 2;
    fill_rect(gc, cx, cy, 13, 13, follow ? tok.accent : tok.raised, 3);
    frame_rect(gc, cx, cy, 13, 13, follow ? tok.accent : tok.edge, 3, 1);
    if (follow) draw_icon(gc, this, "check", cx + 1, cy + 1, 11, tok.on_accent, false);
    sp_text(gc, font, tok.ink_soft, label, cx + 19, 0, tw + 1, H, -1);
    // One hit covers the box and its label, so clicking either toggles follow through Clicked.
    AddHit(wxRect((int)cx, 0, (int)(tw + 19), (int)H), 1500, label);

    // room is the width from the 16 px margin up to 12 px before the checkbox.
    double room = cx - 12 - 16, x = 16;
    const sm_outline_t *o = sm_outline();
    // With no outline rows, only the part time is shown, capped at 60% of the width.
    if (o->row_count <= 0) {
        const sm_machine_bar_t *m = sm_machine_bar();
        sp_text(gc, font, tok.ink_soft, U(m->part_time), 16, 0, std::min(room, 0.6 * W), H, -1);
        return;
    }
    wxString l1 = U(o->part_title) + " ", v1 = U(o->part_times), l2 = U(o->program_title) + " ", v2 = U(o->program_times);
    double a = sp_width(gc, font, l1), b = sp_width(gc, mono, v1), c = sp_width(gc, font, l2), d = sp_width(gc, mono, v2);
    // The first label and value always show. The second value is added only if it fits after a 16
    // px gap, and its label only if label and value both fit. Example: room 300, widths 40, 60,
    // 70, 50 gives 166 and 236, so both show.
    bool second = a + b + 16 + d <= room, second_label = a + b + 16 + c + d <= room;
    sp_text(gc, font, tok.ink_soft, l1, x, 0, a + 1, H, -1);
    sp_text(gc, mono, tok.ink, v1, x + a, 0, std::min(b + 1, room - a), H, -1);
    if (!second) return;
    x += a + b + 16;
    if (second_label) {
        sp_text(gc, font, tok.ink_soft, l2, x, 0, c + 1, H, -1);
        x += c;
    }
    // Since room is measured from x 16, 16 + room is the right limit for the last value.
    sp_text(gc, mono, tok.ink, v2, x, 0, std::min(d + 1, 16 + room - x), H, -1);
}

void ShopPart::DrawSpindle(wxGraphicsContext *gc, double W)
{
    const sm_readouts_t *r = sm_readouts();
    const bridge_state_t *s = sm_state();
    wxString right;
    // The commanded speed is shown only when the bridge state exists and its command is positive.
    if (s && s->spindle.cmd > 0) right = wxString::Format(T("shop", "Command S%.0f"), s->spindle.cmd);
    if (r->vfd[0]) right += (right.empty() ? wxString() : wxString::FromUTF8(" · ")) + U(r->vfd);
    Head(gc, W, T("panel", "Spindle and feed"), wxString(), right);
    // Three 172 px gauges (516 px in all) with equal gaps on both sides and between them.
    double gap = (W - 516) / 4;
    for (int g = 0; g < 3; g++) gauge(gc, this, gap + g * (172 + gap), 42, r->gauges[g], true, -1e9, 1e9, nullptr);
    fill_rect(gc, 0, 215, W, 1, tok.line, 0);
    gc->PushState();
    // Shifting the origin lets Head's fixed 0 to 40 geometry draw the second header at y 216.
    // PopState restores the origin for the bars.
    gc->Translate(0, 216);
    Head(gc, W, T("panel", "Cut"), wxString(), T("panel", "nominal model, not calibrated"));
    gc->PopState();
    // Four bars in a 2 by 2 grid: 20 px margins on each side plus a 28 px gap make the 68.
    double bw = (W - 68) / 2;
    for (int b = 0; b < 4; b++) bar(gc, this, 20 + (b % 2) * (bw + 28), b < 2 ? 272 : 328, bw, r->bars[b], true);
}

void ShopPart::DrawOverrides(wxGraphicsContext *gc, double W, double H)
{
    const sm_manual_t *m = sm_manual();
    const sm_readouts_t *r = sm_readouts();
    Head(gc, W, T("panel", "Overrides"), wxString(), T("shop", "Ctrl+↑↓ feed · Ctrl+←→ spindle · Ctrl+0 back"));
    wxString caps[2] = {T("panel", "Feed"), T("panel", "Spindle")};
    double xs[2];
    knob_xs(gc, this, caps, true, 18, 130, xs, W - 134);
    for (int k = 0; k < 2; k++) {
        // The hit index is taken before AddHit, so hovered and pressed compare against the knob's
        // own hit, ids 1100 and 1101.
        int at = (int)hits.size();
        knob(gc, this, xs[k], 72, k == 0 ? m->ov_feed : m->ov_spindle, m->live, hovered == at || pressed == at,
             caps[k], true, nullptr);
        AddHit(wxRect((int)xs[k], 72, 112, 112), 1100 + k, wxString());
    }
    sp_text(gc, ui_font(this, 9.75, false), tok.ink_soft, T("panel", "Rapid"), W - 126, 48, 108, 24, 0);
    // Rapid buttons 100%, 50% and 25% send commands 62, 61 and 60. The one equal to the current
    // rapid override is drawn as selected.
    static const int ov[3] = {100, 50, 25}, cmd[3] = {62, 61, 60};
    // The enabled state of all three rapid buttons is taken from command 62.
    bool enabled = sm_cmd_enabled(62);
    for (int k = 0; k < 3; k++) {
        double x = W - 126, y = 78.84 + 52 * k;
        bool current = ov[k] == r->ov_rapid, hot = hovered == (int)hits.size();
        if (current) {
            fill_rect(gc, x, y, 108, 44, tok.accent_ground, 6);
            frame_rect(gc, x, y, 108, 44, tok.accent, 6, 2);
        } else {
            // The dark theme's fixed ground; in the light theme it would hide text2.
            wxColour ground = hot && enabled ? tok.raised : tok.dark ? wxColour(0x1B, 0x23, 0x2B) : tok.panel;
            fill_rect(gc, x, y, 108, 44, ground, 6);
            frame_rect(gc, x, y, 108, 44, tok.edge, 6, 1);
        }
        wxColour ink = current ? tok.accent : enabled ? tok.ink_soft : tok.ink_faint;
        sp_text(gc, ui_font(this, 11.25, true), ink, wxString::Format("%d %%", ov[k]), x, y, 108, 44, 0);
        AddHit(wxRect((int)x, (int)y, 108, 44), cmd[k], wxString());
    }
    fill_rect(gc, 0, H - 1, W, 1, tok.line, 0);
}

static wxColour sp_mix(const wxColour &c, double f)
{
    const wxColour &s = tok.panel;
    // Blends each channel from the panel colour toward c by f: f 1 gives c, and a channel of 20
    // toward 220 at f 0.4 gives 100.
    auto ch = [f](int a, int b) { return (unsigned char)lround(a + (b - a) * f); };
    return wxColour(ch(s.Red(), c.Red()), ch(s.Green(), c.Green()), ch(s.Blue(), c.Blue()));
}

void ShopPart::DrawKeys(wxGraphicsContext *gc, double W, double H)
{
    const sm_readouts_t *r = sm_readouts();
    const bridge_state_t *s = sm_state();
    static const int pk[4] = {1, 3, 4, 10};
    static const char *const icon[6] = {"power", "reset", "home", "unlock", "coolant", "spindle"};
    static const char *const words[6] = {i18n_mark("pkey", "Power"),   i18n_mark("pkey", "Reset"),
                                         i18n_mark("pkey", "Home"),    i18n_mark("pkey", "Unlock"),
                                         i18n_mark("pkey", "Coolant"), i18n_mark("pkey", "Spindle")};
    wxString right;
    for (int c : pk) {
        const sm_cmd_info_t *info = sm_cmd_info(c);
        if (!right.empty()) right += wxString::FromUTF8(" · ");
        // The header lists the shortcut key and label of commands 1, 3, 4 and 10. A command with
        // no info shows an empty key.
        right += U(info ? info->key : "") + " " + U(sm_cmd_label(c));
    }
    Head(gc, W, T("panel", "Panel"), wxString(), right);
    // The spindle key sends 13 while the spindle runs clockwise, else 11.
    int cmds[6] = {1, 3, 4, 5, 10, r->cw ? 13 : 11};
    // The power key is lit only when the bridge state exists and km1 is set.
    bool lit[6] = {s && s->drives.km1, false, false, false, r->pump, r->cw};
    double kw = (W - 52) / 3;
    for (int k = 0; k < 6; k++) {
        double x = 16 + (k % 3) * (kw + 10), y = 54 + (k / 3) * 82;
        bool enabled = sm_cmd_enabled(cmds[k]), hot = hovered == (int)hits.size();
        // Disabled keys are faded toward the panel ground: to 75% when lit, 40% otherwise.
        double f = enabled ? 1 : lit[k] ? 0.75 : 0.4;
        wxColour fill = lit[k] ? tok.accent_ground : tok.panel;
        if (enabled && hot) fill = fill.ChangeLightness(tok.dark ? 125 : 96);
        fill_rect(gc, x, y, kw, 72, sp_mix(fill, f), 6);
        frame_rect(gc, x, y, kw, 72, sp_mix(lit[k] ? tok.accent : tok.edge, f), 6, lit[k] ? 1.5 : 1);
        if (lit[k]) fill_rect(gc, x + 12, y + 4, kw - 24, 3, sp_mix(tok.accent, f), 2);
        draw_icon(gc, this, icon[k], x + (kw - 22) / 2, y + 12, 22, sp_mix(lit[k] ? tok.accent_text : tok.ink_soft, f),
                  false);
        wxString word = T("pkey", words[k]);
        double pt = 10.5;
        while (pt > 8.5 && sp_width(gc, ui_font(this, pt, false), word) > kw - 4) pt -= 0.5;
        sp_text(gc, ui_font(this, pt, false), sp_mix(lit[k] ? tok.accent_text : tok.ink, f), word, x + 2, y + 40,
                kw - 4, 22, 0);
        AddHit(wxRect((int)x, (int)y, (int)kw, 72), cmds[k], wxString());
    }
    fill_rect(gc, 0, H - 1, W, 1, tok.line, 0);
}

void ShopPart::DrawMessages(wxGraphicsContext *gc, double W, double H)
{
    Head(gc, W, T("dock", "Messages"), wxString(), T("shop", "Today · all of it in the audit log"));
    double y = 44;
    for (const Msg &m : msgs) {
        // Rows are 34.56 px high from y 44. The list stops at the first row that would not fit
        // whole.
        if (y + 34.56 > H) break;
        if (m.ai) fill_rect(gc, 0, y, 3, 33.56, tok.violet, 0);
        sp_text(gc, mono_font(this, 9.375, false), tok.ink_faint, U(m.time.c_str()), 16, y, 76, 34.56, -1);
        draw_icon(gc, this, m.icon.c_str(), 92, y + 10.28, 14, m.colour, m.icon == "play");
        sp_text(gc, ui_font(this, 10.125, false), tok.ink, U(m.text.c_str()), 116, y, W - 132, 34.56, -1);
        fill_rect(gc, 0, y + 33.56, W, 1, tok.line, 0);
        y += 34.56;
    }
}

// ---- input ------------------------------------------------------------------------------------------------

static int sp_shown(int knob)
{
    // Knob 0 reads the feed override; any other value reads the spindle override.
    return knob == 0 ? sm_manual()->ov_feed : sm_manual()->ov_spindle;
}

void ShopPart::Clicked(int id)
{
    // Only the follow toggle and command ids 0 to 999 refresh. Knob and tip ids return here, since
    // the knob handlers do their own work.
    if (id == 1500) {
        bool follow = panel_hook.listing_follows && frame && panel_hook.listing_follows(frame);
        if (panel_hook.listing_set_follow && frame) panel_hook.listing_set_follow(frame, !follow);
    } else if (id >= 0 && id <= 999) {
        panel_command(frame, id);
    } else {
        return;
    }
    Refresh(false);
}

bool ShopPart::Pressed(int id)
{
    // Records the knob's value at the press, so a drag moves relative to where it started.
    if (id == 1100 || id == 1101) knob_from = sp_shown(id - 1100);
    return false;
}

void ShopPart::Dragged(int id, const wxPoint &from, const wxPoint &to)
{
    if (id != 1100 && id != 1101) return;
    // Upward movement gives a positive delta. A turn is sent only when the value changes.
    int v = knob_drag(knob_from, from.y - to.y);
    if (v != sp_shown(id - 1100)) sm_knob_turn(id - 1100, v);
    Refresh(false);
}

void ShopPart::Wheel(int id, int steps, bool control)
{
    if (id != 1100 && id != 1101) return;
    // Each wheel step moves 10%, or 1% with Control, clamped to 10 to 200. For example, 95 with
    // two steps gives 115.
    sm_knob_turn(id - 1100, std::clamp(sp_shown(id - 1100) + (control ? steps : 10 * steps), 10, 200));
    Refresh(false);
}

void ShopPart::DoubleClicked(int id)
{
    if (id != 1100 && id != 1101) return;
    // A double click puts the knob back to 100%.
    sm_knob_turn(id - 1100, 100);
    Refresh(false);
}

wxString ShopPart::TipFor(int id)
{
    if (id == 1510) return U(sm_readouts()->program_modal);
    // Command ids 0 to 162 get the command's tip; any other id gets none.
    return id >= 0 && id < 163 ? U(sm_cmd_tip(id)) : wxString();
}

bool ShopPart::Acts(int id)
{
    return id != 1510;
}
