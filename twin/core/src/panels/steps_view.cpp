// The recovery steps view: the alarm's advice, its numbered steps with the current one marked and
// its action one click away, and the way to the restart window.
#include "panels/steps_view.h"

#include <algorithm>

#include <wx/graphics.h>

#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The machine bar is kept for Clicked, which closes the popup through it.
StepsView::StepsView(wxWindow *popup, StudioFrame *frame_, MachineBar *bar_)
    : Drawn(popup, frame_, wxDefaultSize), bar(bar_)
{
}

// The accent ground of a button, lighter or darker while hovered.
static wxColour stepsv_button(bool hot)
{
    // Dark themes lighten the accent to 115 and light themes darken it to 88.
    return hot ? tok.accent.ChangeLightness(tok.dark ? 115 : 88) : tok.accent;
}

// One pass serves both measuring (draw false) and painting, so the height returned always matches
// what is drawn. Hits are added only when drawing.
double StepsView::Lay(wxGraphicsContext *gc, double W, bool draw)
{
    const sm_recovery_t *r = sm_recovery();
    if (draw) fill_rect(gc, 0, 0, W, 4096, tok.panel, 0);
    wxString title = U(r->title);
    set_font(gc, ui_font(this, 10.125, true), tok.ink);
    double tw = text_w(gc, title);
    if (draw) {
        text_in(gc, title, 14, 12, tw, 20, -1);
        wxString badge = T("bar", "One click does only the next step");
        set_font(gc, ui_font(this, 8.25, true), tok.ink_soft);
        double bw = text_w(gc, badge) + 12, bx = 14 + tw + 8;
        fill_rect(gc, bx, 13, bw, 18, tok.raised, 4);
        frame_rect(gc, bx, 13, bw, 18, tok.line, 4, 1);
        text_in(gc, badge, bx, 13, bw, 18, 0);
        double x = W - 32;
        if (hovered == (int)hits.size()) fill_rect(gc, x - 2, 12, 22, 20, tok.raised, 4);
        draw_icon(gc, this, "x", x + 2, 15, 14, tok.ink_faint, false);
        AddHit(wxRect((int)(x - 2), 12, 22, 20), 1400, T("a11y", "Close"));
    }
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    // The alarm cause wraps to at most 3 lines starting at y 36, followed by an 8 px gap.
    double y = 36 + text_wrap(gc, U(r->cause), 14, 36, W - 28, 3, draw) + 8;

    // Leaves 42 px on the left for the number, 14 px on the right and 110 px for the button
    // column. This is the same W − 166 used to measure details.
    double text_wd = W - 42 - 14 - 110;
    // Bounded by both the reported count and the array's capacity.
    for (int i = 0; i < r->n_steps && i < (int)(sizeof r->steps / sizeof r->steps[0]); i++) {
        const sm_recovery_step_t &s = r->steps[i];
        bool cur = i == r->current;
        set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
        double dh = s.detail[0] ? text_wrap(gc, U(s.detail), 42, 0, W - 28 - 28 - 110, 2, false) : 0;
        // Rows are at least 36 px high. A 24 px detail gives 54.
        double row = std::max(36.0, dh + 24 + 6);
        if (draw) {
            fill_rect(gc, 0, y, W, 1, tok.line, 0);
            double cy = y + (row - 20) / 2;
            if (cur) {
                fill_rect(gc, 0, y + 1, W, row - 1, tok.accent_ground, 0);
                fill_rect(gc, 14, cy, 20, 20, tok.accent, 10);
            } else {
                frame_rect(gc, 14, cy, 20, 20, tok.line_strong, 10, 1.5);
            }
            set_font(gc, ui_font(this, 8.25, true), cur ? *wxWHITE : tok.ink_soft);
            text_in(gc, wxString::Format("%d", i + 1), 14, cy, 20, 20, 0);
            double ty = y + (row - 18 - dh) / 2;
            set_font(gc, ui_font(this, 9.375, cur), tok.ink);
            text_in(gc, U(s.name), 42, ty, text_wd, 18, -1);
            if (dh > 0) {
                set_font(gc, ui_font(this, 8.625, false), tok.ink_faint);
                text_wrap(gc, U(s.detail), 42, ty + 18, text_wd, 2, true);
            }
            // Only the current step shows its action button. Its hit sends command 6 through
            // panel_command.
            if (cur && s.is_action) {
                wxString label = U(s.action_text);
                if (s.key[0]) label += "  " + U(s.key);
                set_font(gc, ui_font(this, 9.375, true), tok.on_accent);
                // The button grows with its label but is capped at 150 px.
                double bw = std::min(text_w(gc, label) + 24, 150.0), bx = W - 14 - bw, by = y + (row - 28) / 2;
                fill_rect(gc, bx, by, bw, 28, stepsv_button(hovered == (int)hits.size()), 6);
                text_in(gc, label, bx, by, bw, 28, 0);
                AddHit(wxRect((int)bx, (int)by, (int)bw, 28), 6, wxString());
            } else if (s.key[0]) {
                set_font(gc, mono_font(this, 8.25, false), tok.ink_faint);
                text_in(gc, U(s.key), W - 74, y, 60, row, 1);
            }
        }
        y += row;
    }

    const char *restart = sm_restart_text();
    // With no restart text, the view ends just below the last step.
    if (!restart || !*restart) return y + 6;
    wxString link = T("restart", "Preview the start…");
    set_font(gc, ui_font(this, 9, true), tok.accent);
    double lw = text_w(gc, link) + 12, lx = W - 14 - lw;
    if (draw) {
        fill_rect(gc, 0, y, W, 1, tok.line, 0);
        draw_icon(gc, this, "info", 14, y + 12, 14, tok.ink_faint, false);
        if (hovered == (int)hits.size()) fill_rect(gc, lx, y + 7, lw, 24, tok.accent_ground, 4);
        text_in(gc, link, lx, y + 7, lw, 24, 0);
        AddHit(wxRect((int)lx, (int)(y + 7), (int)lw, 24), 1401, link);
    }
    set_font(gc, ui_font(this, 9, false), tok.ink_soft);
    // The wrap width leaves room for the icon, the link and an 8 px gap.
    double ah = text_wrap(gc, U(restart), 36, y + 10, W - 28 - 22 - lw - 8, 2, draw);
    return y + 10 + ah + 10;
}

void StepsView::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    Lay(gc, size.x, true);
    frame_rect(gc, 0, 0, size.x, size.y, tok.line, 0, 1);
}

void StepsView::Clicked(int id)
{
    MachineBar *b = bar;
    StudioFrame *f = frame;
    // The popup goes away later, never inside its own click handler.
    if (id == 1400) {
        // The lambdas capture the bar and frame pointers by value rather than this.
        b->CallAfter([b] { b->ShowSteps(false); });
    } else if (id == 1401) {
        b->CallAfter([b, f] {
            b->ShowSteps(false);
            panel_restart_open(f);
        });
    } else {
        // Any other id is a command, such as the current step's action.
        panel_command(frame, id);
        Refresh(false);
    }
}

// The view is created as a child of the popup itself.
StepsPop::StepsPop(wxWindow *parent, StudioFrame *frame, MachineBar *bar)
    : wxPopupWindow(parent, wxBORDER_NONE), view(new StepsView(this, frame, bar))
{
}
