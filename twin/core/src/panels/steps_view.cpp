// The recovery steps view, plain so far: the title and one row per step, each row clickable.
#include "panels/steps_view.h"

#include <wx/graphics.h>

#include "panels/panels.h"
#include "studio/studio_info.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

StepsView::StepsView(wxWindow *popup, StudioFrame *frame_, MachineBar *bar_)
    : Drawn(popup, frame_, wxDefaultSize), bar(bar_)
{
}

double StepsView::Lay(wxGraphicsContext *gc, double width, bool draw)
{
    const sm_recovery_t *r = sm_recovery();
    if (draw) {
        set_font(gc, ui_font(this, 9.75, true), tok.ink);
        text_in(gc, U(r->title), 12, 0, width - 24, 32, -1);
    }
    double y = 32;
    for (int i = 0; i < r->n_steps && i < 6; i++, y += 28) {
        if (!draw) continue;
        set_font(gc, ui_font(this, 9, i == r->current), i == r->current ? tok.ink : tok.ink_soft);
        text_in(gc, wxString::Format("%d  ", i + 1) + U(r->steps[i].name), 12, y, width - 24, 28, -1);
        AddHit(wxRect(0, (int)y, (int)width, 28), 1000 + i, U(r->steps[i].detail));
    }
    return y + 8;
}

void StepsView::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    fill_rect(gc, 0, 0, size.x, size.y, tok.panel, 0);
    frame_rect(gc, 0, 0, size.x, size.y, tok.line_strong, 0, 1);
    Lay(gc, size.x, true);
}

void StepsView::Clicked(int)
{
    MachineBar *b = bar;
    b->CallAfter([b] { b->ShowSteps(true); });
}

StepsPop::StepsPop(wxWindow *parent, StudioFrame *frame, MachineBar *bar)
    : wxPopupWindow(parent, wxBORDER_NONE), view(new StepsView(this, frame, bar))
{
}
