// The top bar: logo button, machine pill with its state, the workspace tabs the user level shows,
// help, the level pill and the AI pill. Every text and state comes from the studio model's top-bar
// record and the AI switch's view; clicks become studio commands or the level and AI menus.
#include "panels/panels.h"

#include <algorithm>
#include <cstring>

#include <wx/graphics.h>
#include <wx/menu.h>

#include "panels/panel_port.h"
#include "session/machines.h"
#include "studio/studio_ai.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

static const char *const ws_icon[6] = {"setup", "cam", "program", "run", "analyse", "diag"};

// Icon names for the six workspace tabs, indexed by the workspace number j used in DrawTabs; index
// 3 is the tab that can show the running dot.
TopBar::TopBar(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(-1, 48))
{
    SetMinSize(wxSize(-1, 48));
}

// Repaints only when the top-bar record's rev or the AI view's revision differs from the values
// seen at the last repaint, unless force is set. Both seen values are stored before Refresh, so
// repeated calls with no change cost nothing.
void TopBar::Update(bool force)
{
    const sm_top_bar_t *t = sm_top_bar();
    const sai_view_t *v = sai_view();
    if (!force && t->rev == seen_rev && v->revision == seen_ai) return;
    seen_rev = t->rev;
    seen_ai = v->revision;
    Refresh(false);
}

// Returns the model name only when the machine name starts with it and is strictly longer. A null
// or empty model, an equal name or a mismatch gives an empty string. For example, machine "AB12
// left" with model "AB12" gives "AB12", and model "AB12 left" gives nothing because n is not below
// the name's length.
wxString top_bar_prefix(const char *machine, const char *model)
{
    size_t n = model ? strlen(model) : 0;
    if (!n || n >= strlen(machine) || strncmp(machine, model, n)) return wxString();
    return U(model);
}

// Measures with tok.ink as the colour; only the font matters for the width.
static double tb_width(wxGraphicsContext *gc, const wxFont &font, const wxString &text)
{
    set_font(gc, font, tok.ink);
    return text_w(gc, text);
}

// Text in a box one pixel wider than the text, so only capped widths cut.
static void tb_text(wxGraphicsContext *gc, const wxFont &font, const wxColour &c, const wxString &text,
                    double x, double y, double w, double h)
{
    set_font(gc, font, c);
    text_in(gc, text, x, y, w + 1, h, -1);
}

// Hits are added in drawing order: logo (1004), machine pill (1002), tabs, help, level and AI.
// Each hover test compares hovered with hits.size() just before that element's AddHit. This means
// reordering the calls changes which element highlights.
void TopBar::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    bool library = panel_library_shown(frame);
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, 0, H - 1, W, 1, tok.line, 0);

    // The 40-pixel logo square sits centred in the bar. It gets an accent ground and frame while
    // the library is shown, and the raised fill only on hover otherwise.
    double ly = (H - 40) / 2;
    if (library) {
        fill_rect(gc, 8, ly, 40, 40, tok.accent_ground, 8);
        frame_rect(gc, 8, ly, 40, 40, tok.accent, 8, 1);
    } else if (hovered == (int)hits.size()) {
        fill_rect(gc, 8, ly, 40, 40, tok.raised, 8);
    }
    draw_logo(gc, this, 15, ly + 7, 26);
    AddHit(wxRect(8, (int)ly, 40, 40), 1004, U(sm_cmd_label(120)));

    DrawMachine(gc, W, H);
    // The tabs start 21 px past the machine pill's right edge; machine_rect was just set by
    // DrawMachine in this same paint.
    DrawTabs(gc, H, 54 + machine_rect.width + 21, library);
    DrawRight(gc, W, H);
}

// The pill width is the prefix, rest and state text widths plus 94 px for the icon, dot, gaps and
// chevron. For example, P=40, R=60 and S=30 give a 224-px pill.
void TopBar::DrawMachine(wxGraphicsContext *gc, double, double H)
{
    const sm_top_bar_t *t = sm_top_bar();
    wxFont bold = ui_font(this, 9.75, true), plain = ui_font(this, 9.75, false);
    wxFont state_font = ui_font(this, 9, true);
    const mach_t *mach = mach_current();
    // With no current machine the prefix is empty, so the whole name is drawn in the plain font.
    wxString name = U(t->machine), prefix = top_bar_prefix(t->machine, mach ? mach->model : nullptr);
    wxString rest = prefix.empty() ? name : name.Mid(prefix.length());
    wxString state = U(t->state);
    double P = prefix.empty() ? 0 : tb_width(gc, bold, prefix);
    double R = tb_width(gc, plain, rest), S = tb_width(gc, state_font, state);
    double w = P + R + S + 94, y = (H - 36) / 2;
    bool switcher = panel_switcher_shown(frame);
    bool hot = hovered == (int)hits.size();
    // While the switcher is open, a 2-px accent ring is drawn 2 px outside the pill.
    if (switcher) frame_rect(gc, 52, y - 2, w + 4, 40, tok.accent, 8, 2);
    fill_rect(gc, 54, y, w, 36, hot ? tok.raised : tok.panel, 6);
    frame_rect(gc, 54, y, w, 36, switcher ? tok.accent : tok.edge, 6, 1);
    draw_icon(gc, this, "mill", 63, H / 2 - 10, 20, tok.ink_soft, false);
    if (P > 0) tb_text(gc, bold, tok.ink, prefix, 91, y, P, 36);
    tb_text(gc, plain, tok.ink_soft, rest, 91 + P, y, R, 36);
    // Dot and text colours are indexed by the state kind, 0 to 6; any kind outside that range
    // falls back to entry 0 below.
    static const wxColour Tokens::*dot_of[7] = {&Tokens::ink_faint, &Tokens::ink_faint, &Tokens::good,
                                                &Tokens::warn_fill, &Tokens::bad_fill, &Tokens::ink_faint,
                                                &Tokens::accent};
    static const wxColour Tokens::*ink_of[7] = {&Tokens::ink_soft, &Tokens::ink_soft, &Tokens::good,
                                                &Tokens::warn, &Tokens::bad, &Tokens::ink_soft,
                                                &Tokens::accent_text};
    int kind = t->state_kind >= 0 && t->state_kind <= 6 ? t->state_kind : 0;
    fill_rect(gc, 91 + P + R + 12, H / 2 - 4, 8, 8, tok.*dot_of[kind], 4);
    tb_text(gc, state_font, tok.*ink_of[kind], state, 91 + P + R + 25, y, S, 36);
    draw_icon(gc, this, "chev", 91 + P + R + 25 + S + 8, H / 2 - 7, 14, tok.ink_faint, false);
    machine_rect = wxRect(54, (int)y, (int)w, 36);
    AddHit(machine_rect, 1002, wxString());
}

// x advances by each shown tab's width, so hidden workspaces take no room. A tab is its text width
// plus 49 px, plus 11 px when the running dot shows.
void TopBar::DrawTabs(wxGraphicsContext *gc, double H, double x, bool library)
{
    const sm_top_bar_t *t = sm_top_bar();
    fill_rect(gc, x - 11, (H - 24) / 2, 1, 24, tok.line, 0);
    for (int j = 0; j < 6; j++) {
        if (!sm_workspace_shown(j)) continue;
        // No tab is selected while the library is shown.
        bool selected = j == workspace && !library;
        wxFont font = ui_font(this, 10.125, selected);
        wxColour ink = selected ? tok.ink : tok.ink_soft;
        wxString name = U(sm_workspace_name(j));
        double tw = tb_width(gc, font, name);
        bool dot = j == 3 && t->running;
        double w = tw + 49 + (dot ? 11 : 0);
        if (hovered == (int)hits.size() && !selected) fill_rect(gc, x + 4, 8, w - 8, H - 16, tok.raised, 6);
        draw_icon(gc, this, ws_icon[j], x + 13, H / 2 - 8, 16, ink, false);
        tb_text(gc, font, ink, name, x + 36, 0, tw, H);
        if (dot) fill_rect(gc, x + 36 + tw + 5, H / 2 - 3, 6, 6, tok.good, 3);
        if (selected) fill_rect(gc, x + 10, H - 3, w - 20, 3, tok.accent, 2);
        // The hit id 126+j is itself a command id, which Clicked forwards through its 0–999
        // branch.
        AddHit(wxRect((int)x, 0, (int)w, (int)H), 126 + j, U(sm_cmd_tip(126 + j)));
        x += w;
    }
}

// Lays out right to left: help button at W-42, the level pill 8 px left of it, then the AI pill 8
// px left of the level pill.
void TopBar::DrawRight(wxGraphicsContext *gc, double W, double H)
{
    double hy = (H - 32) / 2;
    if (hovered == (int)hits.size()) fill_rect(gc, W - 42, hy, 32, 32, tok.raised, 6);
    draw_icon(gc, this, "help", W - 36, hy + 6, 20, tok.ink_soft, false);
    AddHit(wxRect((int)W - 42, (int)hy, 32, 32), 1005, U(sm_cmd_label(156)));

    wxFont bold = ui_font(this, 9.375, true), plain = ui_font(this, 9.375, false);
    // The level is clamped to 0–4 so it always indexes one of the labels 150–154.
    wxString level = U(sm_cmd_label(150 + std::clamp(sm_level(), 0, 4)));
    double v = tb_width(gc, bold, level) + 60, lx = W - 42 - 8 - v;
    fill_rect(gc, lx, hy, v, 32, hovered == (int)hits.size() ? tok.raised : tok.panel, 6);
    frame_rect(gc, lx, hy, v, 32, tok.edge, 6, 1);
    draw_icon(gc, this, "user", lx + 10, H / 2 - 7, 14, tok.ink_soft, false);
    tb_text(gc, bold, tok.ink, level, lx + 31, hy, v - 60, 32);
    draw_icon(gc, this, "chev", lx + v - 22, H / 2 - 6, 12, tok.ink_soft, false);
    AddHit(wxRect((int)lx, (int)hy, (int)v, 32), 1001, U(sm_tip("level")));

    const sai_view_t *ai = sai_view();
    wxString label = U(ai->label), detail = U(ai->sub);
    double L = tb_width(gc, bold, label);
    // The detail width includes a 7-px gap and is capped at 287 px, so a long detail is cut rather
    // than widening the pill.
    double D = detail.empty() ? 0 : std::min(tb_width(gc, plain, detail) + 7, 287.0);
    // The 25-px count badge appears only in AI state 4 with a nonzero number of pending questions.
    double B = ai->state == 4 && ai->asking != 0 ? 25 : 0;
    double a = L + D + B + 60, ax = lx - 8 - a;
    bool hot = hovered == (int)hits.size();
    wxColour fill = tok.panel, line = tok.edge, ink = tok.ink_soft;
    // State 4 draws a solid violet pill with white ink, and states 1–3 a violet tint; otherwise
    // only hover changes the fill.
    if (ai->state == 4) fill = line = tok.violet, ink = *wxWHITE;
    else if (ai->state >= 1 && ai->state <= 3) fill = tok.violet_ground, line = tok.violet_line, ink = tok.violet;
    else if (hot) fill = tok.raised;
    fill_rect(gc, ax, hy, a, 32, fill, 6);
    frame_rect(gc, ax, hy, a, 32, line, 6, 1);
    draw_icon(gc, this, "ai", ax + 10, H / 2 - 7, 14, ink, false);
    tb_text(gc, bold, ink, label, ax + 31, hy, L, 32);
    if (D > 0) {
        set_font(gc, plain, ink);
        text_in(gc, detail, ax + 38 + L, hy, D, 32, -1);
    }
    if (B > 0) {
        fill_rect(gc, ax + 38 + L + D, H / 2 - 9, 18, 18, *wxWHITE, 9);
        set_font(gc, ui_font(this, 8.25, true), tok.violet);
        text_in(gc, wxString::Format("%d", ai->asking), ax + 38 + L + D, H / 2 - 9, 18, 18, 0);
    }
    draw_icon(gc, this, "chev", ax + 38 + L + D + B, H / 2 - 6, 12, ink, false);
    // Kept so Clicked can anchor the AI menu under the pill.
    ai_rect = wxRect((int)ax, (int)hy, (int)a, 32);
    AddHit(ai_rect, 1003, TipFor(1003));
}

// Ids in the 1000s are this bar's own buttons; any id from 0 to 999 is a studio command from a
// tab.
void TopBar::Clicked(int id)
{
    if (id == 1001) {
        wxMenu menu;
        // Radio item k (1 to 5) shows label 149+k, so level L is item L+1 with label 150+L.
        for (int k = 1; k <= 5; k++) menu.AppendRadioItem(k, U(sm_cmd_label(149 + k)));
        int level = std::clamp(sm_level(), 0, 4);
        menu.Check(level + 1, true);
        int k = GetPopupMenuSelectionFromUser(menu);
        // A cancelled menu returns wxID_NONE, which LevelChosen ignores because it accepts only 1
        // to 5.
        LevelChosen(k);
    } else if (id == 1002) {
        panel_command(frame, 119);
    } else if (id == 1003) {
        // The menu opens 3 px below the pill. GetBottom is the last row inside the rect, hence the
        // extra 1.
        if (panel_hook.ai_menu && frame) panel_hook.ai_menu(frame, this, ai_rect.x, ai_rect.GetBottom() + 1 + 3);
        Refresh(false);
    } else if (id == 1004) {
        panel_command(frame, 120);
        Refresh(false);
    } else if (id == 1005) {
        panel_command(frame, 156);
    } else if (id >= 0 && id <= 999) {
        panel_command(frame, id);
    }
}

void TopBar::LevelChosen(int k)
{
    if (k >= 1 && k <= 5) panel_command(frame, 149 + k);
}

// The AI tip puts the view's text, when present, on a first line above the general AI tip; AccName
// relies on that first line.
wxString TopBar::TipFor(int id)
{
    if (id >= 126 && id <= 131) return U(sm_cmd_tip(id));
    if (id == 1001) return U(sm_tip("level"));
    if (id == 1003) {
        const sai_view_t *ai = sai_view();
        wxString tip = U(sai_tip());
        return ai->text[0] ? U(ai->text) + "\n" + tip : tip;
    }
    if (id == 1004) return U(sm_cmd_label(120));
    if (id == 1005) return U(sm_cmd_label(156));
    return wxString();
}

wxString TopBar::AccName(int id)
{
    if (id == 1001) return U(sm_cmd_label(150 + std::clamp(sm_level(), 0, 4)));
    if (id == 1002) return U(sm_cmd_label(119));
    if (id == 1003) return TipFor(1003).BeforeFirst('\n');
    if (id == 1004) return U(sm_cmd_label(120));
    if (id == 1005) return U(sm_cmd_label(156));
    return Drawn::AccName(id);
}

// Builds "machine, state; ai; level", leaving out the state part when the state text is empty.
wxString TopBar::AccText()
{
    const sm_top_bar_t *t = sm_top_bar();
    wxString s = U(t->machine);
    if (t->state[0]) s += ", " + U(t->state);
    return s + "; " + U(t->ai) + "; " + U(t->level);
}
