// The right panel's state and rules: what a tick repaints (the whole panel, a gauge's or bar's
// rectangle, the two texts, the position rows or nothing), the digests that decide it, the bands
// that let a partial painting skip unchanged sections, the section headers and position rows,
// the typed spindle-speed editor, the handlers, the screen-reader texts and the self-test hooks.
#include "panels/panels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/textctrl.h>

#include "foundation/loc.h"
#include "foundation/plat.h"
#include "panels/panel_port.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

RightPanel::RightPanel(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(400, -1))
{
    SetMinSize(wxSize(400, -1));
}

// Sections 0 and 1 always show, section 3 needs level 3 or more, section 7 shows only at level 0,
// and sections 2, 4, 5 and 6 need level 1 or more; any other index is hidden. For example, level 2
// shows 0, 1, 2, 4, 5 and 6.
bool RightPanel::shows(int section)
{
    int level = sm_level();
    switch (section) {
    case 0: case 1: return true;
    case 3: return level >= 3;
    case 7: return level == 0;
    default: return section >= 2 && section <= 6 && level >= 1;
    }
}

// ---- digests ------------------------------------------------------------------------------------------

static uint32_t rp_fnv(uint32_t h, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    // One FNV-1a step per byte: XOR the byte in, then multiply by the 32-bit FNV prime, with
    // unsigned wrap-around modulo 2^32. Callers start from the offset basis 2166136261 and chain
    // the result.
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

static uint32_t rp_byte(uint32_t h, int v)
{
    // Only the low 8 bits are hashed, so this is meant for flags and small values; inputs 1 and
    // 257 give the same digest.
    uint8_t b = (uint8_t)v;
    return rp_fnv(h, &b, 1);
}

static uint32_t rp_text(uint32_t h, const char *text)
{
    // The terminating NUL is hashed too, so "ab" followed by "c" differs from "a" followed by
    // "bc". The text must not be null.
    return rp_fnv(h, text, strlen(text) + 1);
}

// The panel's commands as (first, count) runs.
static const int rp_runs[28][2] = {{1, 1},  {3, 1},  {4, 1},  {5, 1},  {10, 1}, {13, 1}, {11, 1},
                                   {62, 1}, {61, 1}, {60, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1},
                                   {32, 1}, {33, 1}, {34, 1}, {35, 6}, {41, 4}, {45, 4}, {49, 3},
                                   {14, 1}, {15, 1}, {16, 5}, {21, 2}, {23, 5}, {65, 1}, {66, 1}};

// The translated labels change only with the language or the settings.
static uint32_t rp_labels(void)
{
    // The digest persists across calls and is rebuilt only when the language serial or the
    // settings revision differs from the pair stored with it.
    static uint32_t digest = 0;
    static int32_t serial = -1, settings = -1;
    if (serial == loc_serial() && settings == sm_settings_rev()) return digest;
    serial = loc_serial();
    settings = sm_settings_rev();
    digest = 2166136261u;
    // Hashes the label of every command in every run, in run order; run {35, 6}, for example,
    // covers commands 35 to 40.
    for (const auto &run : rp_runs)
        for (int c = run[0]; c < run[0] + run[1]; c++) digest = rp_text(digest, sm_cmd_label(c));
    return digest;
}

// Digest of the panel's non-live state: level, rapid override, pump, spindle direction, the km1
// drive flag (0 without a bridge state), held axis, live flag, whether a program modal exists, the
// homed mask, the editor state, five readout texts, the label digest, and every listed command's
// enabled and checked flags. Update repaints the whole panel whenever it changes.
uint32_t RightPanel::RestKey()
{
    const sm_readouts_t *r = sm_readouts();
    const sm_manual_t *m = sm_manual();
    const bridge_state_t *s = sm_state();
    uint32_t h = 2166136261u;
    int32_t level = sm_level(), held = m->held_axis;
    uint32_t homed = r->homed;
    h = rp_fnv(h, &level, 4);
    h = rp_fnv(h, &r->ov_rapid, 4);
    h = rp_byte(h, r->pump);
    h = rp_byte(h, r->cw);
    h = rp_byte(h, s ? s->drives.km1 : 0);
    h = rp_fnv(h, &held, 4);
    h = rp_byte(h, m->live);
    h = rp_byte(h, r->program_modal[0] != 0);
    h = rp_fnv(h, &homed, 4);
    h = rp_byte(h, rpm_editor != nullptr);
    h = rp_byte(h, sm_rpm_turning());
    h = rp_byte(h, sm_rpm_editable());
    // The editor's error is folded in only while the editor exists; closing it clears the error
    // anyway.
    if (rpm_editor) h = rp_text(h, rpm_error.c_str());
    for (const char *t : {r->unit, r->wcs, r->last_cut, r->jog_note, r->offset}) h = rp_text(h, t);
    uint32_t labels = rp_labels();
    h = rp_fnv(h, &labels, 4);
    for (const auto &run : rp_runs)
        for (int c = run[0]; c < run[0] + run[1]; c++) {
            h = rp_byte(h, sm_cmd_enabled(c));
            h = rp_byte(h, sm_cmd_checked(c));
        }
    return h;
}

// Digest of everything that moves the layout: size, scroll, level, shop mode, whether the last-cut
// and position notes are present, theme, and each section's open and shown flags. Draw allows a
// clipped partial paint only while this equals the key of the last full paint.
uint32_t RightPanel::LayoutKey(const wxSize &size)
{
    struct {
        int32_t w, h, scroll, level;
        uint8_t shop, cut, note, dark;
        uint8_t open[8], shown[8];
    } k;
    // Zeroing first makes the padding bytes deterministic, because the whole struct, padding
    // included, is hashed.
    memset(&k, 0, sizeof k);
    k.w = size.x, k.h = size.y, k.scroll = scroll, k.level = sm_level();
    k.shop = sm_shop(), k.cut = sm_readouts()->last_cut[0] != 0, k.note = sm_info()->position[0] != 0;
    k.dark = tok.dark;
    for (int i = 0; i < 8; i++) k.open[i] = section_open[i], k.shown[i] = shows(i);
    return rp_fnv(2166136261u, &k, sizeof k);
}

// ---- refresh rule -------------------------------------------------------------------------------------

static void rp_manual(const sm_manual_t *m, int out[8])
{
    // rpm is truncated to an int, so a change within the same whole number of rpm does not count
    // as a manual change.
    int v[8] = {m->step, m->feed, m->mpg_axis, m->mpg_factor, (int)m->rpm, m->ov_feed, m->ov_spindle, m->mpg_live};
    memcpy(out, v, sizeof v);
}

bool right_old_rule(void)
{
    // The lookup happens once. old is -1 until the first call, then stays 0 or 1 for the life of
    // the process.
    static int old = -1;
    char buf[16];
    // Through plat_env like every variable: the older prefix counts and an empty value is unset.
    if (old < 0) old = plat_env("RIGHT_OLD", buf, sizeof buf) ? 1 : 0;
    return old == 1;
}

// Decides per call what to invalidate. Forced calls, manual-setting changes and info or settings
// revisions always repaint everything. The old rule also repaints all on a readout revision at
// most every 0.1 s, else just the position rows. The new rule repaints all when RestKey moves;
// legacy mode keeps the 0.1 s throttle, and otherwise only the due regions are invalidated.
void RightPanel::Update(bool force)
{
    const sm_readouts_t *r = sm_readouts();
    double now = panel_now();
    // The editor closes before RestKey is computed, so the key already reflects the closed editor.
    if (rpm_editor && !sm_rpm_editable()) RpmEdit(false);
    int ms[8];
    rp_manual(sm_manual(), ms);
    bool changed = memcmp(ms, manual_seen, sizeof ms) != 0;
    bool models = sm_info()->rev != seen_info_rev || sm_settings_rev() != seen_settings_rev;
    if (right_old_rule()) {
        // With neither trigger, only the position rows are invalidated, and only when they changed
        // and were laid out.
        if (force || changed || models || (r->rev != seen_rev && now - refreshed_at >= 0.1)) FullRefresh(rest_key, now);
        else if (!studio_legacy && PosChanged(r) && !pos_rect.IsEmpty()) RefreshRect(pos_rect, false);
        return;
    }
    // In legacy mode the key is fixed at 0. After the first full refresh stores 0, the key never
    // triggers another.
    uint32_t rk = studio_legacy ? 0 : RestKey();
    if (force || changed || models || rk != rest_key) {
        FullRefresh(rk, now);
    } else if (studio_legacy) {
        if (r->rev != seen_rev && now - refreshed_at >= 0.1) FullRefresh(rk, now);
    } else {
        RegionRefresh(r, now);
        // seen_rev stays current on this path, just as FullRefresh keeps it current on the other
        // paths.
        seen_rev = r->rev;
    }
}

// Stores every baseline that Update compares against, then invalidates the whole window without
// erasing it. refreshed_at drives the 0.1 s throttle.
void RightPanel::FullRefresh(uint32_t rk, double now)
{
    seen_rev = sm_readouts()->rev;
    seen_info_rev = sm_info()->rev;
    seen_settings_rev = sm_settings_rev();
    rest_key = rk;
    rp_manual(sm_manual(), manual_seen);
    refreshed_at = now;
    Refresh(false);
}

static bool rp_moved(double a, double b, double t)
{
    // The difference must strictly exceed t; equal to the tolerance is not a move.
    return fabs(a - b) > t;
}

// 0 nothing, 1 at once, 2 after 0.1 s, 3 after 0.5 s
static int rp_gauge_due(const sm_gauge_t &g, const sm_gauge_t &o)
{
    // The tolerance is 0.5 % of |max|, floored at 1e-9 so a zero max still gives a positive
    // threshold. With max 24000, t is 120: a value going from 1000 to 1100 returns 3 and waits 0.5
    // s, while 1000 to 1200 returns 2. Changes to limits, labels, target presence or a target move
    // beyond t return 1.
    double t = std::max(1e-9, fabs(g.max)) * 0.005;
    if (g.level != o.level || g.max != o.max || g.warn != o.warn || g.alarm != o.alarm ||
        (g.target > 0) != (o.target > 0) || rp_moved(g.target, o.target, t) || strcmp(g.label, o.label) ||
        strcmp(g.unit, o.unit) || strcmp(g.title, o.title))
        return 1;
    if (rp_moved(g.value, o.value, t)) return 2;
    if (g.value != o.value || g.target != o.target || strcmp(g.value_text, o.value_text) || strcmp(g.detail, o.detail))
        return 3;
    return 0;
}

static int rp_bar_due(const sm_bar_t &b, const sm_bar_t &o)
{
    // Same rule as for gauges, except that the mark uses a fixed 0.005 tolerance instead of one
    // scaled by max, and a change in bands counts as structural.
    double t = std::max(1e-9, fabs(b.max)) * 0.005;
    if (b.level != o.level || b.max != o.max || b.warn != o.warn || b.alarm != o.alarm || b.bands != o.bands ||
        (b.mark > 0) != (o.mark > 0) || rp_moved(b.mark, o.mark, 0.005) || strcmp(b.label, o.label) ||
        strcmp(b.unit, o.unit))
        return 1;
    if (rp_moved(b.value, o.value, t)) return 2;
    if (b.value != o.value || b.mark != o.mark || strcmp(b.value_text, o.value_text)) return 3;
    return 0;
}

static bool rp_due(int due, double since)
{
    // since is the time since that item was last painted; due 0 never fires.
    return due == 1 || (due == 2 && since >= 0.1) || (due == 3 && since >= 0.5);
}

bool RightPanel::PosChanged(const sm_readouts_t *r) const
{
    // Compares the positions byte for byte and the three bitmasks against the snapshot that
    // PosRows took at its last painting.
    return memcmp(r->pos, pos_seen.pos, sizeof r->pos) || (int64_t)r->homed != pos_seen.homed ||
           (int64_t)r->untrusted != pos_seen.untrusted || (int64_t)r->controller_on != pos_seen.controller_on;
}

void RightPanel::RegionRefresh(const sm_readouts_t *r, double now)
{
    // Empty rectangles mark items the last paint did not lay out, such as a closed or hidden
    // section; those are skipped.
    for (int i = 0; i < 3; i++)
        if (!gauge_rect[i].IsEmpty() && rp_due(rp_gauge_due(r->gauges[i], gauge_seen[i]), now - gauge_painted_at[i]))
            RefreshRect(gauge_rect[i], false);
    for (int i = 0; i < 4; i++)
        if (!bar_rect[i].IsEmpty() && rp_due(rp_bar_due(r->bars[i], bar_seen[i]), now - bar_painted_at[i]))
            RefreshRect(bar_rect[i], false);
    // The converter and modal texts repaint on any change, but no more than once per 0.1 s each.
    // Positions, below, repaint at once on any change.
    if (!vfd_rect.IsEmpty() && vfd_seen != r->vfd && now - vfd_painted_at >= 0.1) RefreshRect(vfd_rect, false);
    if (!modal_rect.IsEmpty() && modal_seen != r->modal && now - modal_painted_at >= 0.1)
        RefreshRect(modal_rect, false);
    if (!pos_rect.IsEmpty() && PosChanged(r)) RefreshRect(pos_rect, false);
}

// ---- bands, headers and position rows -----------------------------------------------------------------

double RightPanel::BandBegin(int section, double y)
{
    // Records the band only during a full paint, so partial paints keep comparing against the full
    // paint's geometry and hit indices. Indices outside 0 to 7 are ignored.
    if (!partial && section >= 0 && section < 8) {
        band_top[section] = y;
        band_first_hit[section] = (int)hits.size();
    }
    return y;
}

double RightPanel::BandEnd(int section, double y)
{
    // The bottom edge and the hit count after the band pair with BandBegin's values to mark the
    // band's slice of saved_hits.
    if (!partial && section >= 0 && section < 8) {
        band_bottom[section] = y;
        band_end_hit[section] = (int)hits.size();
    }
    return y;
}

bool RightPanel::SkipBand(int i, double &y, double top, const wxSize &size)
{
    // A band is reusable only if it was recorded, starts at the same y within 0.01, the hit list
    // has the same length as when the band began (so its hit indices line up), and saved_hits
    // still holds the whole slice.
    if (!partial || i < 0 || i > 7 || !(band_top[i] < band_bottom[i]) || fabs(band_top[i] - y) > 0.01 ||
        (int)hits.size() != band_first_hit[i] || (int)saved_hits.size() < band_end_hit[i])
        return false;
    int y0 = (int)floor(y);
    // The band is grown 2 px above and below, then clipped to the body. With a top of 300.4 and a
    // bottom of 420.2, the rect spans y 298 with a height of 421 − 300 + 4 = 125.
    wxRect band(0, y0 - 2, size.x, (int)ceil(band_bottom[i]) - y0 + 4);
    band.Intersect(wxRect(0, (int)floor(top), size.x, size.y - (int)floor(top)));
    // A band that meets the damaged box must be painted. A band scrolled entirely above the body
    // clips to empty and is skipped.
    if (!band.IsEmpty() && band.Intersects(paint_box)) return false;
    // Copies the band's hits from the last full paint, so the hits after it keep their indices,
    // then jumps past the band.
    hits.insert(hits.end(), saved_hits.begin() + band_first_hit[i], saved_hits.begin() + band_end_hit[i]);
    y = band_bottom[i];
    return true;
}

double RightPanel::Section(wxGraphicsContext *gc, double y, double W, int index, const wxString &title,
                           const wxString &subtitle, bool summary_flag)
{
    // The header shows its summary form when the section is closed or the caller asks for it;
    // section 0's header never does.
    bool summary = index != 0 && (!section_open[index & 7] || summary_flag);
    // During a partial paint, only the drawing is skipped when the 40-px strip misses the damaged
    // box. The hit below is still added, so hit indices stay aligned.
    if (!partial || wxRect(0, (int)(y - 2), (int)W, 40).Intersects(paint_box)) {
        // Every header except the one at the very top gets a separator line above it.
        if (y > 1) fill_rect(gc, 0, y, W, 1, tok.line, 0);
        // hits.size() is the index this header's hit is about to get, so this tests whether the
        // header is hovered.
        if (index != 0 && hovered == (int)hits.size()) fill_rect(gc, 1, y + 1, W - 1, 35, tok.raised, 0);
        set_font(gc, ui_font(this, 9.75, true), summary ? tok.ink_soft : tok.ink);
        double tw = text_w(gc, title);
        text_in(gc, title, 16, y, tw + 1, 36, -1);
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        if (summary) {
            // The summary subtitle follows the title, leaving 40 px at the right for the chevron.
            text_in(gc, subtitle, 16 + tw + 8, y, W - 16 - tw - 8 - 40, 36, -1);
            draw_icon(gc, this, "chevr", W - 30, y + 11, 14, tok.ink_faint, false);
        } else {
            text_in(gc, subtitle, 16 + tw + 12, y, W - 32 - tw - 12, 36, 1);
        }
    }
    // Header hits carry ids 1000 + index; Clicked turns them into open/close toggles.
    if (index >= 1 && index <= 7) AddHit(wxRect(0, (int)y, (int)W, 36), 1000 + index, title);
    return y + 36;
}

// Paints the X, Y and Z rows (52 px tall in shop mode, else 40) with a status mark, the work
// position in the fitted pos_font_px, and the machine position in a 132-px column. It then stores
// the snapshot that PosChanged compares against.
void RightPanel::PosRows(wxGraphicsContext *gc, double W, double y)
{
    const sm_readouts_t *r = sm_readouts();
    bool shop = sm_shop();
    double h = shop ? 52 : 40;
    static const char *const letters[3] = {"X", "Y", "Z"};
    for (int j = 0; j < 3; j++, y += h) {
        set_font(gc, ui_font(this, 0.75 * (shop ? 18 : 15), true), tok.ink);
        text_in(gc, letters[j], 16, y, 22, h, -1);
        double my = y + (h - 12) / 2;
        // Bit j of each mask belongs to axis j. The untrusted bit wins over homed; untrusted =
        // 0b010 gives Y the alert icon. Neither bit set draws a hollow circle.
        if (r->untrusted >> j & 1) draw_icon(gc, this, "alert", 38, my, 12, tok.warn, false);
        else if (r->homed >> j & 1) draw_icon(gc, this, "check", 38, my, 12, tok.good, false);
        else {
            gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(tok.edge, 1)));
            gc->SetBrush(*wxTRANSPARENT_BRUSH);
            gc->DrawEllipse(40, my + 2, 8, 8);
        }
        // The work figures are faint while the controller is off.
        set_font(gc, mono_font(this, 0.75 * pos_font_px, true), r->controller_on ? tok.ink : tok.ink_faint);
        text_in(gc, U(r->pos[j][0]), 56, y, W - 16 - 132 - 56, h, 1);
        set_font(gc, mono_font(this, 0.75 * (shop ? 15 : 13), false), tok.ink_soft);
        text_in(gc, U(r->pos[j][1]), W - 16 - 132, y, 132, h, 1);
    }
    memcpy(pos_seen.pos, r->pos, sizeof r->pos);
    pos_seen.homed = r->homed, pos_seen.untrusted = r->untrusted, pos_seen.controller_on = r->controller_on;
    pos_paints++;
}

wxColour RightPanel::Blend(const wxColour &c, double f) const
{
    // Mixes from the panel colour toward c by f, per channel with rounding. With panel red 240, c
    // red 40 and f 0.4, the result is 240 − 200 × 0.4 = 160. Alpha is always opaque.
    const wxColour &s = tok.panel;
    auto ch = [f](int a, int b) { return (unsigned char)lround(a + (b - a) * f); };
    return wxColour(ch(s.Red(), c.Red()), ch(s.Green(), c.Green()), ch(s.Blue(), c.Blue()), 255);
}

// ---- the typed spindle speed ------------------------------------------------------------------------------

void RightPanel::RpmEdit(bool open)
{
    // Asking for the state the editor is already in does nothing, so repeated or queued calls are
    // harmless.
    if ((rpm_editor != nullptr) == open) return;
    if (!open) {
        wxTextCtrl *ed = rpm_editor;
        // The pointer is cleared before Destroy, so handlers already queued with CallAfter find no
        // editor.
        rpm_editor = nullptr;
        rpm_error.clear();
        bool had_focus = ed->HasFocus();
        ed->Destroy();
        // Focus goes back to the panel only if the editor held it.
        if (had_focus) SetFocus();
        Refresh(false);
        return;
    }
    // Opening is refused while the speed is not editable, and rpm_rect is cleared so the next
    // RpmRow paint places the editor.
    if (!sm_rpm_editable()) return;
    rpm_error.clear();
    rpm_rect = wxRect();
    // The editor starts off-screen with the current speed rounded to a whole number. It is moved
    // into the row after the next paint.
    rpm_editor = new wxTextCtrl(this, wxID_ANY, wxString::Format("%.0f", sm_manual()->rpm), wxPoint(-200, -200),
                                wxSize(96, 24), wxTE_RIGHT | wxTE_PROCESS_ENTER);
    rpm_editor->SetFont(mono_font(this, 9.5, false));
    rpm_editor->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { RpmText(); });
    rpm_editor->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent &) { RpmApply(); });
    rpm_editor->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        // Closing is deferred so the control is not destroyed while it is still dispatching its
        // own key event.
        if (e.GetKeyCode() == WXK_ESCAPE) CallAfter([this] { RpmEdit(false); });
        else e.Skip();
    });
    rpm_editor->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent &e) {
        e.Skip();
        CallAfter([this] {
            // The editor stays open if focus came back, or while RpmShow holds it open for
            // display.
            if (rpm_editor && !rpm_editor->HasFocus() && !rpm_shown) RpmEdit(false);
        });
    });
    Refresh(false);
    CallAfter([this] {
        RpmPlace();
        // The editor may have been closed again before this queued call runs.
        if (!rpm_editor) return;
        rpm_editor->SetFocus();
        rpm_editor->SelectAll();
    });
}

void RightPanel::RpmPlace()
{
    // With an empty rect (no paint has placed it yet) the editor stays where it is.
    if (rpm_editor && !rpm_rect.IsEmpty() && rpm_editor->GetRect() != rpm_rect) rpm_editor->SetSize(rpm_rect);
}

// The editor's text checked; the message when refused (empty for a blank text).
static bool rp_check(wxTextCtrl *ed, std::string &msg, double *value)
{
    // buf starts as an empty string, so msg is empty whenever sm_rpm_read writes nothing.
    char buf[400] = "";
    std::string text = ed->GetValue().utf8_string();
    bool ok = sm_rpm_read(text.c_str(), value, buf, sizeof buf);
    msg = buf;
    return ok;
}

void RightPanel::RpmText()
{
    // Runs on every keystroke. Valid text clears the error; invalid non-blank text shows
    // sm_rpm_read's message; blank text leaves the error as it was.
    if (!rpm_editor) return;
    std::string msg;
    double v = 0;
    if (rp_check(rpm_editor, msg, &v)) rpm_error.clear();
    else if (!rpm_editor->GetValue().Strip(wxString::both).empty()) rpm_error = msg;
    wxColour want = rpm_error.empty() ? wxNullColour : tok.bad_ground;
    // The background is set only when it differs from the wanted colour, with the default
    // attribute standing in for wxNullColour, which avoids a redraw on every keystroke.
    if (rpm_editor->GetBackgroundColour() != (want.IsOk() ? want : rpm_editor->GetDefaultAttributes().colBg)) {
        rpm_editor->SetBackgroundColour(want);
        rpm_editor->Refresh();
    }
    // The error line is drawn by RpmRow and hashed by RestKey, so the panel repaints as well.
    Refresh(false);
}

void RightPanel::RpmApply()
{
    if (!rpm_editor) return;
    std::string msg;
    double v = 0;
    // A valid text is applied, and the editor closes after the Enter handler returns.
    if (rp_check(rpm_editor, msg, &v)) {
        sm_rpm_apply(v);
        CallAfter([this] { RpmEdit(false); });
        return;
    }
    RpmText();
    // Enter on a blank text: RpmText leaves the error empty, so the reader's refusal message, if
    // any, is shown instead.
    if (rpm_error.empty() && !msg.empty()) rpm_error = msg;
}

// ---- handlers -------------------------------------------------------------------------------------------

int knob_drag(int start, int dy)
{
    // dy is positive upward. Each whole 8 px is 10 %, with integer division truncating toward
    // zero; the result is rounded down to a multiple of 10 and clamped to 10..200. From 100, dy 20
    // gives 120 and dy −9 gives 90; from 95, dy 0 gives 90.
    return std::clamp((start + dy / 8 * 10) / 10 * 10, 10, 200);
}

int dial_turn(wxPoint c, wxPoint &last, double &acc, wxPoint to)
{
    double a0 = atan2(last.y - c.y, last.x - c.x), a1 = atan2(to.y - c.y, to.x - c.x);
    // The angle step is wrapped into (−π, π], so crossing the ±π line does not count as a
    // near-full turn.
    double d = a1 - a0;
    while (d > M_PI) d -= 2 * M_PI;
    while (d <= -M_PI) d += 2 * M_PI;
    // One full turn is 100 counts. The fractional part stays in acc and the truncated integer part
    // is returned, so a quarter turn returns 25 and slow drags still add up.
    acc += d / (2 * M_PI) * 100;
    int n = (int)acc;
    acc -= n;
    last = to;
    return n;
}

static int rp_override(int knob)
{
    // Knob 0 is feed; any other index reads the spindle override.
    return knob == 0 ? sm_manual()->ov_feed : sm_manual()->ov_spindle;
}

void RightPanel::Clicked(int id)
{
    // Header ids 1000..1007 toggle their section; ids 0..999 are commands. Knob, dial and readout
    // ids do nothing on a click.
    if (id >= 1000 && id <= 1007) {
        section_open[id - 1000] = !section_open[id - 1000];
        Refresh(false);
    } else if (id >= 0 && id < 1000) {
        panel_command(frame, id);
        Refresh(false);
    }
}

bool RightPanel::Pressed(int id)
{
    if (id == 1100 || id == 1101) {
        // The knob's value at press time is the base for every later drag step.
        knob_start = rp_override(id - 1100);
        return false;
    }
    // A new press on the dial makes the next drag re-anchor its angle.
    if (id == 1102) press_seen = false;
    // Jog keys 28..33 start a held jog only in step mode 5 or with Shift down.
    if (id >= 28 && id <= 33 && (sm_manual()->step == 5 || wxGetKeyState(WXK_SHIFT)))
        return sm_jog_press(id - 28, true);
    return false;
}

void RightPanel::Released(int id)
{
    // Releasing any jog key ends the jog.
    if (id >= 28 && id <= 33) sm_jog_release();
    Refresh(false);
}

void RightPanel::Dragged(int id, const wxPoint &from, const wxPoint &to)
{
    if (id == 1100 || id == 1101) {
        // The offset is measured from the press point, not the previous move, so it is applied to
        // the value at press time.
        int v = knob_drag(knob_start, from.y - to.y);
        if (v != rp_override(id - 1100)) sm_knob_turn(id - 1100, v);
        Refresh(false);
    } else if (id == 1102) {
        static wxPoint last;
        static double acc = 0;
        // last and acc persist across drags. A new press, or a drag starting elsewhere, re-anchors
        // last to the press point while acc keeps its fraction.
        if (!press_seen || from != drag_from) last = from, drag_from = from, press_seen = true;
        // The dial's centre comes from its hit rectangle in the current layout.
        for (const Hit &h : hits)
            if (h.id == 1102) {
                wxPoint c(h.rect.x + h.rect.width / 2, h.rect.y + h.rect.height / 2);
                int n = dial_turn(c, last, acc, to);
                if (n) sm_mpg_turn(n);
                break;
            }
    }
}

void RightPanel::Wheel(int id, int notches, bool control)
{
    if (id == 1100 || id == 1101) {
        // Each notch moves a knob 10 %, or 1 % with Control, clamped to 10..200.
        sm_knob_turn(id - 1100, std::clamp(rp_override(id - 1100) + (control ? notches : notches * 10), 10, 200));
        Refresh(false);
    } else if (id == 1102) {
        // For the handwheel it is the reverse: 1 count per notch, or 10 with Control.
        sm_mpg_turn(control ? notches * 10 : notches);
    } else {
        WheelElsewhere(notches);
    }
}

void RightPanel::WheelElsewhere(int notches)
{
    // Each notch scrolls 48 px, upward for positive notches. The maximum leaves 200 px past the
    // end: with content 900 and a client height of 600, scroll stays within 0..500.
    scroll = std::clamp(scroll - notches * 48, 0, std::max(0, content_height - GetClientSize().y + 200));
    Refresh(false);
}

void RightPanel::DoubleClicked(int id)
{
    // A double-click resets a knob to 100 %; on the speed value (1140) it opens the editor.
    if (id == 1100 || id == 1101) {
        sm_knob_turn(id - 1100, 100);
        Refresh(false);
    } else if (id == 1140) {
        RpmEdit(true);
    }
}

bool RightPanel::KeyFirst(wxKeyEvent &e)
{
    int k = e.GetKeyCode();
    // Enter or Space on the focused speed value opens the editor and consumes the key; any other
    // key passes on.
    if ((k == WXK_RETURN || k == WXK_NUMPAD_ENTER || k == WXK_SPACE) && HasFocus() && IdAt(focus_item) == 1140) {
        RpmEdit(true);
        return true;
    }
    return false;
}

// ---- texts ------------------------------------------------------------------------------------------------

wxString RightPanel::TipFor(int id)
{
    static const char *const gauge_tips[3] = {"gauge.0", "gauge.1", "gauge.2"};
    static const char *const bar_tips[6] = {"bar.0", "bar.1", "bar.2", "bar.3", "bar.4", "bar.5"};
    // Tip ids: 0..162 are commands, 1100..1102 the knobs and dial, 1110..1112 gauges, 1120..1125
    // bars, 1130 the modal line (its tip is the program modal text) and 1140 the speed. Anything
    // else has no tip.
    if (id >= 0 && id <= 162) return U(sm_cmd_tip(id));
    if (id == 1100) return U(sm_tip("knob.feed"));
    if (id == 1101) return U(sm_tip("knob.spindle"));
    if (id == 1102) return U(sm_tip("handwheel"));
    if (id >= 1110 && id <= 1112) return U(sm_tip(gauge_tips[id - 1110]));
    if (id >= 1120 && id <= 1125) return U(sm_tip(bar_tips[id - 1120]));
    if (id == 1130) return U(sm_readouts()->program_modal);
    if (id == 1140) return U(sm_rpm_text(0));
    return wxString();
}

bool RightPanel::Acts(int id)
{
    // Gauges, bars and the modal line are read-only; every other id is reported as acting.
    return !((id >= 1110 && id <= 1112) || (id >= 1120 && id <= 1125) || id == 1130);
}

wxString RightPanel::AccText()
{
    const sm_readouts_t *r = sm_readouts();
    wxString s = U(r->wcs);
    static const char *const axes[3] = {" X ", " Y ", " Z "};
    for (int j = 0; j < 3; j++) s += axes[j] + U(r->pos[j][0]);
    s += " " + U(r->unit);
    if (r->spindle[0]) s += "; " + U(r->spindle);
    for (const sm_gauge_t &g : r->gauges) {
        if (!g.value_text[0]) continue;
        s += "; " + U(g.title) + " " + U(g.value_text);
        if (g.unit[0]) s += " " + U(g.unit);
    }
    if (r->modal[0]) s += "; " + U(r->modal);
    return s;
}

int RightPanel::AccState(int id)
{
    // Headers report 4 when open and 8 when closed. Commands use the base class's state, and other
    // ids get 0.
    if (id >= 1000 && id <= 1007) return section_open[id - 1000] ? 4 : 8;
    return id >= 0 && id <= 162 ? Drawn::AccState(id) : 0;
}

// ---- self-test hooks ----------------------------------------------------------------------------------------

wxString RightPanel::TestCaptions()
{
    // Empty when the layout passes. Otherwise lists knob captions closer than 4 px, a feed caption
    // more than 1 px left of the padding, or a gauge line more than 1 px outside it. Only items
    // that were painted (a right edge above 0) are checked.
    wxString s;
    if (feed_caption[1] > 0) {
        if (feed_caption[1] + 4 > spindle_caption[0])
            s += wxString::Format("the knobs' captions meet (%.0f, %.0f); ", feed_caption[1], spindle_caption[0]);
        if (pad_left - 1 > feed_caption[0])
            s += wxString::Format("the feed knob's caption left of the padding (%.0f); ", feed_caption[0]);
    }
    for (int j = 0; j < 3; j++)
        if (gauge_line[j][1] > 0 && (gauge_line[j][0] < pad_left - 1 || gauge_line[j][1] > pad_right + 1))
            s += wxString::Format("gauge %d's line %.0f .. %.0f, the padding %.0f .. %.0f; ", j, gauge_line[j][0],
                                  gauge_line[j][1], pad_left, pad_right);
    return s;
}

wxString RightPanel::RpmTest(const char *text, bool apply)
{
    // Types text into a fresh editor and returns the error it shows, then also after Enter when
    // apply is set. If the editor cannot open, the non-editable text is returned.
    RpmEdit(true);
    if (!rpm_editor) return U(sm_rpm_text(0));
    rpm_editor->SetValue(U(text));
    RpmText();
    wxString answer = U(rpm_error.c_str());
    if (apply) {
        RpmApply();
        if (!rpm_error.empty()) answer = U(rpm_error.c_str());
    }
    // This closes at once. The close queued by a successful RpmApply then finds nothing to do.
    RpmEdit(false);
    return answer;
}

void RightPanel::RpmShow(const char *text)
{
    // Remembers whether Manual (section 5) was open before the first display, so hiding restores
    // it.
    static bool manual_was_open = false;
    if (text) {
        if (!rpm_shown) {
            manual_was_open = section_open[5];
            section_open[5] = true;
            Refresh(false);
            // This is the window's immediate-paint Update, named explicitly because RightPanel's
            // own Update(bool) hides it. The paint makes content_height include the opened section
            // before scrolling to the end.
            wxWindow::Update();
            scroll = std::max(0, content_height - GetClientSize().y + 200);
            Refresh(false);
            // rpm_shown keeps the editor open when it loses focus.
            rpm_shown = true;
        }
        RpmEdit(true);
        if (rpm_editor) rpm_editor->SetValue(U(text));
        return;
    }
    if (rpm_shown) {
        scroll = 0;
        section_open[5] = manual_was_open;
        Refresh(false);
        rpm_shown = false;
    }
    RpmEdit(false);
}

wxString right_test_rpm(StudioFrame *frame, const char *text, bool apply)
{
    // Without a frame or a registered hook there is no panel, and the test gets a message instead.
    RightPanel *p = panel_hook.right_panel && frame ? panel_hook.right_panel(frame) : nullptr;
    return p ? p->RpmTest(text, apply) : wxString("no right column");
}

void right_show_rpm(StudioFrame *frame, const char *text)
{
    if (RightPanel *p = panel_hook.right_panel && frame ? panel_hook.right_panel(frame) : nullptr) p->RpmShow(text);
}
