// A stand-in for the analysis page until it is built: a drawn widget that paints its ground, so
// the frame's layout is the real one; updates do nothing.
#include "panels/panels.h"

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "widgets/tokens.h"

GroundPanel::GroundPanel(wxWindow *parent, StudioFrame *frame, const wxSize &size) : Drawn(parent, frame, size)
{
    SetMinSize(size);
}

void GroundPanel::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    gc->SetBrush(wxBrush(tok.panel));
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->DrawRectangle(0, 0, size.x, size.y);
}

class AnalysisPage : public GroundPanel {
public:
    AnalysisPage(wxWindow *parent, StudioFrame *frame) : GroundPanel(parent, frame, wxSize(-1, -1)) {}
};

AnalysisPage *analysis_create(wxWindow *parent, StudioFrame *frame) { return new AnalysisPage(parent, frame); }
wxWindow *analysis_window(AnalysisPage *page) { return page; }
void analysis_profile(AnalysisPage *page, const bridge_profile_t *p) { (void)page, (void)p; }
void analysis_lobes(AnalysisPage *page, const bridge_lobes_t *l) { (void)page, (void)l; }
void analysis_curves(AnalysisPage *page, const void *rows, int n) { (void)page, (void)rows, (void)n; }
void analysis_curve_patch(AnalysisPage *page, const void *rows, int n) { (void)page, (void)rows, (void)n; }
void analysis_update(AnalysisPage *page, bool force) { (void)page, (void)force; }
