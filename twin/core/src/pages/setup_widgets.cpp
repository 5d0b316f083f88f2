// The set-up page's drawn widgets: the steps strip, text blocks, the position readout, key rows
// and the tool table. They paint what the studio model gives and pass clicks back to it or to
// the main frame; the page owns their content and asks them to refresh.
#include "pages/setup_widgets.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/utils.h>

#include "foundation/bridge.h"
#include "pages/pages.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Hit ids of the steps strip start at 1000 and those of key rows at 2000, so id minus base gives
// the step or key index. SW_TOOLS_MAX caps how many rows the tool table copies out of the model on
// each paint.
enum { SW_STEP_HIT = 1000, SW_KEY_HIT = 2000, SW_TOOLS_MAX = 64 };

// ---- steps strip --------------------------------------------------------------------------------

SetupSteps::SetupSteps(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(216, -1))
{
    // Drawn is given 216 as the starting size; setting the minimum as well keeps a sizer from
    // squeezing the strip narrower than its badge, name and arrow columns.
    SetMinSize(wxSize(216, -1));
}

// Row pitch of the strip is 44 px while buttons are at most 40 px tall and 52 px for taller
// buttons, so the strip grows with the button size.
static int sw_pitch(void) { return sz.button <= 40 ? 44 : 52; }

wxString SetupSteps::AccName(int id)
{
    int i = id - SW_STEP_HIT;
    // Only the seven step hits have names; any other id gets an empty string.
    return i >= 0 && i < 7 ? U(sm_step_name(i)) : wxString();
}

int SetupSteps::AccState(int id)
{
    int i = id - SW_STEP_HIT;
    // Reports 2 for a step whose state is 0, the state drawn as done with a tick, and 0 for every
    // other state or id out of range.
    return i >= 0 && i < 7 && sm_info()->step_state[i] == 0 ? 2 : 0;
}

void SetupSteps::Clicked(int id)
{
    int i = id - SW_STEP_HIT;
    // Only the step index is passed on to setup_select; the strip's own shown field is not changed
    // here.
    if (i >= 0 && i < 7) setup_select(frame, i);
}

// The badge: a circle with a tick or the step's number.
static void sw_badge(wxGraphicsContext *gc, wxWindow *w, int i, int state, bool current, double cy)
{
    // State 0 is drawn as done (good colour, tick) and 3 as warned (bad colour). Otherwise the
    // current step gets the accent and the rest an outlined panel circle. Radius 12 on a 24 px box
    // makes a circle centred at x 28 and cy.
    bool done = state == 0, warned = state == 3;
    wxColour fill = done ? tok.good : warned ? tok.bad : current ? tok.accent : tok.panel;
    fill_rect(gc, 16, cy - 12, 24, 24, fill, 12);
    if (!done && !warned && !current) frame_rect(gc, 16, cy - 12, 24, 24, tok.edge, 12, 1);
    wxColour ink = done || warned ? *wxWHITE : current ? acc_ink() : tok.ink_faint;
    set_font(gc, ui_font(w, 9, true), ink);
    // Done steps show a tick and the others their 1-based number, so step index 0 shows "1".
    text_in(gc, done ? wxString::FromUTF8("✓") : wxString::Format("%d", i + 1), 16, cy - 12, 24, 24, 0);
}

void SetupSteps::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const sm_info_t *info = sm_info();
    double W = size.x, H = size.y;
    int pitch = sw_pitch();
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, W - 1, 0, 1, H, tok.line, 0);
    set_font(gc, ui_font(this, 8.5, true), tok.ink_faint);
    text_in(gc, T("setup", "Steps").Upper(), 16, 14, W - 32, 20, -1);
    // Connector i runs from 12 px below badge i-1's centre down to 12 px above badge i's centre,
    // and turns good once the upper step is done. With pitch 44 the first runs from y 78 to 98,
    // which is where badge 1's circle starts.
    for (int i = 1; i < 7; i++) {
        double from = 44 + (i - 1) * pitch + pitch / 2.0 + 12;
        fill_rect(gc, 27, from, 2, pitch - 24, info->step_state[i - 1] == 0 ? tok.good : tok.line, 0);
    }
    // A step of 7, past the last row, is drawn on row 6 so the marker stays on the strip.
    int step = info->step == 7 ? 6 : info->step;
    for (int i = 0; i < 7; i++) {
        double y = 44 + i * pitch, cy = y + pitch / 2.0;
        int state = info->step_state[i];
        // A row counts as current when it is the model's step or its state is 1 or 3, so more than
        // one row can carry the arrow and the bold name.
        bool current = i == step || state == 1 || state == 3, selected = i == shown;
        // Hover is matched by position in hits. Before this row's AddHit at the end of the loop,
        // hits.size() equals the index that row's hit will take. When hovered matches it, the
        // pointer is on this row.
        if (selected) fill_rect(gc, 6, y + 3, W - 13, pitch - 6, tok.accent_ground, 6);
        else if (hovered == (int)hits.size()) fill_rect(gc, 6, y + 3, W - 13, pitch - 6, tok.raised, 6);
        sw_badge(gc, this, i, state, current, cy);
        // Rows in state 4 use the softer ink unless they are the selected card.
        bool soft = state == 4 && !selected;
        set_font(gc, ui_font(this, sz.text_pt, selected || current), soft ? tok.ink_soft : tok.ink);
        text_in(gc, U(sm_step_name(i)), 50, y, W - 80, pitch, -1);
        // A left-pointing triangle at the right edge marks each current row, drawn in the bad
        // colour when the step is warned.
        if (current) {
            wxGraphicsPath p = gc->CreatePath();
            p.MoveToPoint(W - 22, cy);
            p.AddLineToPoint(W - 15, cy - 5);
            p.AddLineToPoint(W - 15, cy + 5);
            p.CloseSubpath();
            gc->SetPen(*wxTRANSPARENT_PEN);
            gc->SetBrush(wxBrush(state == 3 ? tok.bad : tok.accent));
            gc->FillPath(p);
        }
        // The hit covers the whole row inside the 6 px side margins and carries no tip.
        AddHit(wxRect(6, (int)y, (int)W - 12, pitch), SW_STEP_HIT + i, wxString());
    }
    // The rule sits 12 px below the seventh row's bottom edge (44 + 7 × pitch).
    double rule = 7 * pitch + 56;
    fill_rect(gc, 16, rule, W - 32, 1, tok.line, 0);
    // Clamped only to choose the hint's colour, so a step of 7 or a negative step still indexes
    // step_state safely.
    int cur = std::clamp(info->step, 0, 6);
    set_font(gc, ui_font(this, sz.text_pt - 0.5, false), info->step_state[cur] == 3 ? tok.bad : tok.ink_soft);
    double y = rule + 12;
    // As many lines as fit below the rule at 1.25 line height, but never fewer than 2. With H 600,
    // pitch 44 and text_h 16 the text starts at 376, and (600−376)/20 gives 11 lines.
    int lines = std::max(2, (int)((H - y) / (1.25 * text_h(gc))));
    text_wrap(gc, U(info->hint), 16, y, W - 32, lines, true);
}

// ---- text block ---------------------------------------------------------------------------------

TextBlock::TextBlock(wxWindow *parent, StudioFrame *frame_, std::function<void()> relayout_)
    : Drawn(parent, frame_, wxSize(-1, 1)), relayout(std::move(relayout_))
{
    // Height is measured again whenever the width changes; see OnSize.
    Bind(wxEVT_SIZE, &TextBlock::OnSize, this);
}

void TextBlock::OnSize(wxSizeEvent &e)
{
    // Only a change in width triggers a new measure, so the height change that SetMinSize causes
    // does not loop back here. Skip lets the default size handling run.
    if (GetClientSize().x != measured_w) Measure();
    e.Skip();
}

void TextBlock::Measure()
{
    // The width is recorded even when it is too narrow to measure, so repeated size events at that
    // width do nothing.
    measured_w = GetClientSize().x;
    double h = 0;
    // At 8 px or less, with no text, or when no measuring context can be created, the wanted
    // height falls to the 1 px floor.
    if (measured_w > 8 && !text.empty()) {
        std::unique_ptr<wxGraphicsContext> gc(studio_renderer()->CreateMeasuringContext());
        if (gc) {
            set_font(gc.get(), ui_font(this, sz.text_pt - 0.5, false), tok.ink_soft);
            // Measures with the same font and 99-line limit that Draw paints with, drawing
            // nothing, so the painted text fits the height asked for.
            h = std::ceil(text_wrap(gc.get(), text, 0, 0, measured_w, 99, false));
        }
    }
    // Compared at its least of 1 px, so that an empty block does not ask for a relayout each time.
    int want = std::max(1, (int)h);
    // The minimum size and the page's relayout callback are touched only when the wanted height
    // actually changes.
    if (want == GetMinSize().y) return;
    SetMinSize(wxSize(-1, want));
    if (relayout) relayout();
}

void TextBlock::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    fill_rect(gc, 0, 0, size.x, size.y, tok.panel, 0);
    set_font(gc, ui_font(this, sz.text_pt - 0.5, false), warn ? tok.bad : tok.ink_soft);
    text_wrap(gc, text, 0, 0, size.x, 99, true);
}

// The wheel over a text block scrolls the nearest scrolled ancestor; see wheel_scrolls.
void TextBlock::WheelElsewhere(int steps) { wheel_scrolls(GetParent(), steps); }

// ---- position block -----------------------------------------------------------------------------

PosBlock::PosBlock(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(-1, 96)) {}

void PosBlock::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    const sm_readouts_t *r = sm_readouts();
    double W = size.x, row = size.y / 3.0;
    fill_rect(gc, 0, 0, W, size.y, tok.panel, 0);
    // The rounded well is painted over a panel-coloured fill so its corners show the panel.
    fill_rect(gc, 0, 0, W, size.y, tok.well, 6);
    const wxColour *axes[3] = {&tok.axis_x, &tok.axis_y, &tok.axis_z};
    const char *letters[3] = {"X", "Y", "Z"};
    for (int a = 0; a < 3; a++) {
        double y = a * row;
        set_font(gc, ui_font(this, 12, true), *axes[a]);
        text_in(gc, letters[a], 12, y, 24, row, -1);
        // With the controller off, the figures become a dimmed dash.
        set_font(gc, mono_font(this, 15, true), r->controller_on ? tok.ink : tok.ink_faint);
        text_in(gc, r->controller_on ? U(r->pos[a][0]) : wxString::FromUTF8("—"), 40, y, W - 100, row, 1);
        // The right-hand label column shows the coordinate system on the X row, the unit on the Y
        // row and nothing on the Z row.
        const char *label = a == 0 ? r->wcs : a == 1 ? r->unit : "";
        set_font(gc, ui_font(this, 8.5, false), tok.ink_faint);
        text_in(gc, U(label), W - 52, y, 40, row, -1);
    }
}

void PosBlock::WheelElsewhere(int steps) { wheel_scrolls(GetParent(), steps); }

// ---- key rows -----------------------------------------------------------------------------------

KeyRow::KeyRow(wxWindow *parent, StudioFrame *frame_, int cols_, bool primary_)
    : Drawn(parent, frame_, wxSize(-1, 40)), cols(std::max(1, cols_)), primary(primary_)
{
}

// Adds a key that follows a studio command's label, enabled and checked state. Cmd and Own return
// the row so calls can be chained.
KeyRow &KeyRow::Cmd(int cmd)
{
    KeyItem k;
    k.cmd = cmd;
    items.push_back(std::move(k));
    return *this;
}

KeyRow &KeyRow::Own(std::function<wxString()> label, std::function<bool()> enabled,
                    std::function<void()> action, std::function<bool()> lit)
{
    KeyItem k;
    k.label = std::move(label);
    k.enabled = std::move(enabled);
    k.action = std::move(action);
    k.lit = std::move(lit);
    items.push_back(std::move(k));
    return *this;
}

const KeyItem *KeyRow::ItemOf(int id) const
{
    int i = id - SW_KEY_HIT;
    // Any id outside this row's key hits gives null, which every caller treats as no key.
    return i >= 0 && i < (int)items.size() ? &items[i] : nullptr;
}

bool KeyRow::Enabled(const KeyItem &k) const
{
    // Command keys take their state from the model. Own keys count as enabled when they have no
    // enabled callback.
    if (k.cmd >= 0) return sm_cmd_enabled((sm_cmd_t)k.cmd);
    return !k.enabled || k.enabled();
}

bool KeyRow::Lit(const KeyItem &k) const
{
    // Command 0 is never lit, whatever the model reports.
    if (k.cmd >= 0) return k.cmd != 0 && sm_cmd_checked((sm_cmd_t)k.cmd);
    return k.lit && k.lit();
}

wxString KeyRow::Label(const KeyItem &k) const
{
    if (k.cmd >= 0) return U(sm_cmd_label((sm_cmd_t)k.cmd));
    return k.label ? k.label() : wxString();
}

void KeyRow::KeyBox(int i, double width, double *x, double *y, double *w) const
{
    // The width is split into cols equal boxes with 8 px gaps, and key i wraps onto line i / cols,
    // sz.button + 8 px apart. With width 300 and 3 columns each key is about 94.7 px wide, and key
    // 4 sits at x ≈ 102.7 on the second line.
    double kw = (width - (cols - 1) * 8.0) / cols;
    *w = kw;
    *x = (i % cols) * (kw + 8);
    *y = (i / cols) * (sz.button + 8.0);
}

void KeyRow::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    fill_rect(gc, 0, 0, size.x, size.y, tok.panel, 0);
    int h = sz.button;
    for (int i = 0; i < (int)items.size(); i++) {
        const KeyItem &k = items[i];
        double x, y, w;
        KeyBox(i, size.x, &x, &y, &w);
        // Uses the same hover and press matching by hit index as the steps strip.
        bool hot = hovered == (int)hits.size(), down = pressed == (int)hits.size();
        bool on = Enabled(k);
        // Primary rows draw every key in the accent style, state 2 when enabled and 0 when not.
        // Other command keys draw through cmd_key. Own keys use 0 when disabled, 3 when lit and 1
        // otherwise.
        if (primary)
            draw_key(gc, this, x, y, w, h, Label(k), wxString(), on ? 2 : 0, tok.accent, acc_ink(), hot, down,
                     sz.text_pt + 0.5);
        else if (k.cmd >= 0)
            cmd_key(gc, this, x, y, w, h, k.cmd, hot, down, false);
        else
            draw_key(gc, this, x, y, w, h, Label(k), wxString(), !on ? 0 : Lit(k) ? 3 : 1, tok.accent, acc_ink(),
                     hot, down, 10);
        AddHit(wxRect((int)std::lround(x), (int)y, (int)std::lround(w), h), SW_KEY_HIT + i, wxString());
    }
}

void KeyRow::Clicked(int id)
{
    const KeyItem *k = ItemOf(id);
    if (!k) return;
    // Own keys check their enabled callback before running the action, and command keys check the
    // model before studio_command. The row repaints in either case.
    if (k->cmd < 0) {
        if (!Enabled(*k)) return;
        if (k->action) k->action();
    } else if (sm_cmd_enabled((sm_cmd_t)k->cmd)) {
        studio_command(frame, k->cmd);
    }
    Refresh(false);
}

bool KeyRow::Pressed(int id)
{
    const KeyItem *k = ItemOf(id);
    // Only commands 28 to 33 press and hold, mapping to jog index 0 to 5. They need manual step 5
    // or Shift held. If sm_jog_press refuses, false is returned and held_cmd stays as it was.
    if (!k || k->cmd < 28 || k->cmd > 33) return false;
    if (sm_manual()->step != 5 && !wxGetKeyState(WXK_SHIFT)) return false;
    if (!sm_jog_press(k->cmd - 28, true)) return false;
    // Recording the command lets Released know that a jog is running and must be stopped.
    held_cmd = k->cmd;
    return true;
}

void KeyRow::Released(int)
{
    // A release with no jog held does nothing.
    if (held_cmd < 0) return;
    sm_jog_release();
    held_cmd = -1;
    Refresh(false);
}

void KeyRow::Wheel(int, int steps, bool) { wheel_scrolls(GetParent(), steps); }
void KeyRow::WheelElsewhere(int steps) { wheel_scrolls(GetParent(), steps); }

bool KeyRow::Acts(int id)
{
    const KeyItem *k = ItemOf(id);
    return k && Enabled(*k);
}

wxString KeyRow::TipFor(int id)
{
    const KeyItem *k = ItemOf(id);
    return k && k->cmd >= 0 ? U(sm_cmd_tip((sm_cmd_t)k->cmd)) : wxString();
}

wxString KeyRow::AccName(int id)
{
    const KeyItem *k = ItemOf(id);
    return k ? Label(*k) : wxString();
}

int KeyRow::AccState(int id)
{
    const KeyItem *k = ItemOf(id);
    if (!k) return 0;
    // Accessibility bits: 1 when disabled, 2 when lit.
    return (Enabled(*k) ? 0 : 1) | (Lit(*k) ? 2 : 0);
}

void KeyRow::Update(bool force)
{
    // An unforced call while hidden skips without touching drawn_sig, so the next update compares
    // against what was last painted.
    if (!force && !IsShownOnScreen()) return;
    wxString sig;
    // The signature joins each key's label and its enabled and lit flags, with "|" after each key.
    // Any change in any key makes it differ and repaints the row.
    for (const KeyItem &k : items) sig << Label(k) << (Enabled(k) ? "1" : "0") << (Lit(k) ? "1" : "0") << "|";
    if (!force && sig == drawn_sig) return;
    drawn_sig = sig;
    Refresh(false);
}

// ---- tool table ---------------------------------------------------------------------------------

ToolTable::ToolTable(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxDefaultSize) {}

void ToolTable::Update(bool force)
{
    if (!force && !IsShownOnScreen()) return;
    wxString sig;
    if (const bridge_state_t *s = sm_state())
        sig << U(s->job.tools) << "\x1f" << U(s->tool_spec) << (s->job.tool_auto ? "1" : "0");
    if (!force && sig == drawn_sig) return;
    drawn_sig = sig;
    Refresh(false);
}

void ToolTable::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    // The row buffer is static, so every tool table shares it. sm_tool_table fills at most
    // SW_TOOLS_MAX rows and returns how many it filled.
    static sm_tool_row_t rows[SW_TOOLS_MAX];
    int n = sm_tool_table(rows, SW_TOOLS_MAX);
    double W = size.x;
    int row_h = sz.button > 40 ? 34 : 28;
    // The spec column starts at 58 % of the width but never left of 268 px, and the badge area is
    // the last 118 px before a 16 px margin. At W 600, spec_x is 348 and badge_x is 466.
    double spec_x = std::max(268.0, 0.58 * W), badge_x = W - 16 - 118;
    // Content starts 10 px down, shifted up by the scroll offset.
    double y = 10 - scroll;
    fill_rect(gc, 0, 0, W, size.y, tok.panel, 0);
    // The header and its rule are drawn only when there are rows.
    if (n > 0) {
        set_font(gc, ui_font(this, 8.5, true), tok.ink_faint);
        text_in(gc, "T", 16, y, 40, 20, -1);
        text_in(gc, T("tools", "Tool").Upper(), 68, y, spec_x - 80, 20, -1);
        text_in(gc, T("tools", "Specification").Upper(), spec_x, y, badge_x - spec_x - 12, 20, -1);
        y += 24;
        fill_rect(gc, 16, y - 2, W - 32, 1, tok.line, 0);
    }
    for (int i = 0; i < n; i++) {
        const sm_tool_row_t &r = rows[i];
        if (r.current) fill_rect(gc, 10, y + 2, W - 20, row_h - 4, tok.accent_ground, 5);
        set_font(gc, mono_font(this, sz.mono_pt + 0.5, true), tok.ink);
        text_in(gc, wxString::Format("T%d", (int)r.number), 16, y, 48, row_h, -1);
        set_font(gc, ui_font(this, sz.text_pt, r.current), tok.ink);
        text_in(gc, U(r.name), 68, y, spec_x - 12 - 68, row_h, -1);
        set_font(gc, mono_font(this, sz.mono_pt, false), tok.ink_soft);
        text_in(gc, U(r.spec), spec_x, y, badge_x - 12 - spec_x, row_h, -1);
        if (r.current) {
            wxString badge = T("tools", "In the spindle");
            set_font(gc, ui_font(this, 8.5, true), acc_ink());
            // The badge is its text plus 16 px of padding, capped at 118 px so it stays inside the
            // badge area.
            double bw = std::min(118.0, text_w(gc, badge) + 16);
            double bx = W - 16 - bw, by = y + (row_h - 20) / 2.0;
            fill_rect(gc, bx, by, bw, 20, tok.accent, 10);
            text_in(gc, badge, bx, by, bw, 20, 0);
        }
        y += row_h;
    }
    const bridge_state_t *s = sm_state();
    // The note depends on the table: none when there are no rows, automatic changes when the job
    // has tool_auto set, and manual changes otherwise.
    wxString note = n <= 0 ? T("tools", "No tool table: an example part brings its own. Without one, a tool change "
                                        "(M6) waits for the tool to be put in by hand (\"Change tool\" in the Tool "
                                        "step), then \"Cycle start\".")
                    : s && s->job.tool_auto
                        ? T("tools", "The program changes tools from this table by itself (M6): the tool goes in, "
                                     "the machine measures its length on the tool setter and carries on.")
                        : T("tools", "A tool change (M6) waits: put the table's tool in (\"Change tool\" in the Tool "
                                     "step), then \"Cycle start\"; the machine measures its length on the tool setter "
                                     "and carries on.");
    set_font(gc, ui_font(this, sz.text_pt - 0.5, false), tok.ink_soft);
    // text_wrap returns the height it used, so bottom is where the note ends in the scrolled
    // drawing.
    double bottom = y + 8 + text_wrap(gc, note, 16, y + 8, W - 32, 99, true);
    // Adding scroll back cancels the start offset, so content is the full height plus a 10 px
    // margin whatever the current scroll. WheelElsewhere limits the scroll with it.
    content = (int)std::ceil(scroll + bottom + 10);
}

void ToolTable::Wheel(int, int steps, bool) { WheelElsewhere(steps); }

void ToolTable::WheelElsewhere(int steps)
{
    // The furthest scroll is the content beyond the client height, at least 0. Each wheel step
    // moves 40 px, positive steps toward the top, clamped to 0..most. The bound uses content from
    // the last paint.
    int most = std::max(0, content - GetClientSize().y);
    scroll = std::max(0, std::min(most, scroll - steps * 40));
    Refresh(false);
}
