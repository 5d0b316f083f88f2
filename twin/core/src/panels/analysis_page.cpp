// The analysis page: the page's copy of the per-line profile with the rows the profile list will
// show, its own curves view fed beside the curves dock, and the entry points the frame's tick
// calls, each safe with a null page.
#include "panels/analysis_page.h"

#include <algorithm>
#include <cmath>

#include <wx/sizer.h>

#include "panels/panels.h"

AnalysisPage::AnalysisPage(wxWindow *parent, StudioFrame *frame_)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER), frame(frame_)
{
    curves = new CurvesView(this, frame);
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(curves, 1, wxEXPAND);
    SetSizer(row);
}

void AnalysisPage::Sync(bool force)
{
    if (!IsShownOnScreen()) return;
    if (force || dirty) dirty = false;
    curves->Tick();
}

void profile_take(Profile &to, const bridge_profile_t *p)
{
    to.version = (int)p->version;
    to.program = p->prog;
    to.running = p->running;
    to.complete = p->complete;
    to.total_s = p->total;
    to.has_lines = p->max_line > 0;
    to.lines.clear();
    if (p->lines && p->max_line >= 0) to.lines.assign(p->lines, p->lines + p->max_line + 1);
    to.rows.clear();
    for (int l = 1; l < (int)to.lines.size(); l++)
        if (to.lines[l].t > 0 || to.lines[l].kind != 0) to.rows.push_back(l);
    std::stable_sort(to.rows.begin(), to.rows.end(),
                     [&](int a, int b) { return to.lines[a].t > to.lines[b].t; });
}

int AnalysisPage::worst_margin_line(const std::vector<bridge_pline_t> &lines, const std::vector<int> &rows)
{
    int best = 0;
    float margin = 0;
    for (int l : rows) {
        if (l < 0 || l >= (int)lines.size()) continue;
        const bridge_pline_t &p = lines[l];
        if (!(p.removed_mm3 > 0) || !(p.margin > 0) || !std::isfinite(p.margin)) continue;
        if (!best || p.margin > margin) best = l, margin = p.margin;
    }
    return best;
}

int analysis_test_worst_margin(void)
{
    std::vector<bridge_pline_t> lines(5, bridge_pline_t{});
    std::vector<int> rows = {1, 2, 3, 4};
    lines[1].margin = 0.5f, lines[1].removed_mm3 = 10;
    lines[2].margin = 1.3f, lines[2].removed_mm3 = 10;
    lines[3].margin = 0, lines[3].removed_mm3 = 10;
    lines[4].margin = 2.0f;
    int line = AnalysisPage::worst_margin_line(lines, rows);
    return line == 2 && lines[4].removed_mm3 == 0 ? 2 : ~line;
}

AnalysisPage *analysis_create(wxWindow *parent, StudioFrame *frame)
{
    return new AnalysisPage(parent, frame);
}

wxWindow *analysis_window(AnalysisPage *page)
{
    return page;
}

void analysis_profile(AnalysisPage *page, const bridge_profile_t *p)
{
    if (!page || !p) return;
    profile_take(page->profile, p);
    page->dirty = true;
}

void analysis_lobes(AnalysisPage *page, const bridge_lobes_t *l)
{
    (void)page, (void)l;   // the lobes view is not built yet
}

void analysis_curves(AnalysisPage *page, const double *rows, int n)
{
    if (page && n > 0) page->curves->Add(rows, n);
}

int analysis_curve_patch(AnalysisPage *page, const double *pairs, int n)
{
    return page && n > 0 ? page->curves->Patch(pairs, n) : 0;
}

void analysis_update(AnalysisPage *page, bool force)
{
    if (page) page->Sync(force);
}

int analysis_profile_rows(AnalysisPage *page)
{
    return page ? (int)page->profile.rows.size() : 0;
}

int analysis_curve_samples(AnalysisPage *page)
{
    return page ? page->curves->count : 0;
}
