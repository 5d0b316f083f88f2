// Stand-in for the set-up page until it is built: the steps strip and the tool table are the real
// widgets, the page itself an empty panel. The strip repaints when the studio model's steps move.
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/weakref.h>

#include "pages/pages.h"
#include "pages/setup_widgets.h"
#include "studio/studio_info.h"

static wxWeakRef<SetupSteps> sst_strip;

wxWindow *tooltable_create(wxWindow *parent, StudioFrame *frame) { return new ToolTable(parent, frame); }

void tooltable_update(wxWindow *table, bool force)
{
    if (auto *t = dynamic_cast<ToolTable *>(table)) t->Update(force);
}

wxWindow *setup_steps_create(wxWindow *parent, StudioFrame *frame)
{
    sst_strip = new SetupSteps(parent, frame);
    return sst_strip;
}

wxWindow *setup_panel_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }

void setup_update(StudioFrame *frame, bool force)
{
    (void)frame;
    SetupSteps *strip = sst_strip;
    if (!strip || (!force && strip->info_rev == sm_info()->rev)) return;
    strip->info_rev = sm_info()->rev;
    strip->Refresh(false);
}

void export_workpiece(StudioFrame *frame) { (void)frame; }
void setup_leave(StudioFrame *frame) { (void)frame; }
void setup_select(StudioFrame *frame, int step) { (void)frame, (void)step; }
void setup_colours(StudioFrame *frame) { (void)frame; }
void setup_page_relang(StudioFrame *frame) { (void)frame; }

void wheel_scrolls(wxWindow *window, int steps)
{
    for (wxWindow *w = window; w; w = w->GetParent()) {
        if (auto *page = dynamic_cast<wxScrolledWindow *>(w)) {
            int x, y;
            page->GetViewStart(&x, &y);
            page->Scroll(x, y - 3 * steps > 0 ? y - 3 * steps : 0);
            return;
        }
        if (w->IsTopLevel()) return;
    }
}
