// The analysis page: the runs list, the page's copy of the per-line profile with the rows the
// profile list shows, its own curves view fed beside the curves dock, the book of the profile
// list and the lobes view, and the entry points the frame's tick calls, each safe with a null page.
#include "panels/analysis_page.h"

#include <algorithm>
#include <cmath>

#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio_edit/studio_edit.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"

// Runs list columns: a title marked for translation, an alignment and a starting width. FitRuns
// later replaces all four widths.
static const struct {
    const char *title;
    int align, width;
} ap_run_cols[4] = {{i18n_mark("analysis", "Program"), wxLIST_FORMAT_LEFT, 120},
                    {i18n_mark("analysis", "Result"), wxLIST_FORMAT_LEFT, 70},
                    {i18n_mark("analysis", "Duration"), wxLIST_FORMAT_RIGHT, 54},
                    {i18n_mark("analysis", "Started"), wxLIST_FORMAT_RIGHT, 56}};

// Pixel width of s in w's font; the height is discarded.
static int ap_text_w(wxWindow *w, const wxString &s)
{
    int x = 0, y = 0;
    w->GetTextExtent(s, &x, &y);
    return x;
}

// Reads back the header text that column c shows now, which is the translated title.
static wxString ap_header(wxListCtrl *l, int c)
{
    wxListItem it;
    it.SetMask(wxLIST_MASK_TEXT);
    l->GetColumn(c, it);
    return it.GetText();
}

AnalysisPage::AnalysisPage(wxWindow *parent, StudioFrame *frame_)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER), frame(frame_)
{
    side = new wxPanel(this, wxID_ANY);
    side->SetMinSize(wxSize(300, -1));
    caption = new wxStaticText(side, wxID_ANY, U(i18n_gettext("analysis", "Runs")).Upper());
    caption->SetFont(ui_font(this, 8.5, true));
    runs = new wxListCtrl(side, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_NO_SORT_HEADER | wxBORDER_NONE);
    // The runs columns are fitted again on every resize of the list; Skip keeps the list's own
    // size handling.
    runs->Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
        FitRuns();
        e.Skip();
    });
    wxBoxSizer *sv = new wxBoxSizer(wxVERTICAL);
    sv->Add(caption, 0, wxALL, 12);
    sv->Add(runs, 1, wxEXPAND);
    side->SetSizer(sv);
    RunsColumns();

    curves = new CurvesView(this, frame);
    book = new wxSimplebook(this, wxID_ANY);
    tabs = new AnaTabs(this, frame, book);
    // The profile list and the summary hold a pointer to the page's profile, not a copy. After
    // profile_take, a refresh is enough for them to show the new data.
    list = new ProfileList(book, &profile);
    lobes = new LobesView(book, frame);
    // Book page 0 is the profile list and page 1 the lobes view; analysis_lobes switches to page
    // 1.
    book->AddPage(list, wxString());
    book->AddPage(lobes, wxString());
    // Activating a profile row opens the line it stands for.
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent &e) { Activate(e.GetIndex()); });
    wxBoxSizer *mid = new wxBoxSizer(wxVERTICAL);
    mid->Add(curves, 3, wxEXPAND);
    mid->Add(tabs, 0, wxEXPAND);
    mid->Add(book, 2, wxEXPAND);

    summary = new Summary(this, frame, &profile);
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(side, 0, wxEXPAND);
    row->Add(mid, 1, wxEXPAND);
    row->Add(summary, 0, wxEXPAND);
    SetSizer(row);
    Colours();
}

void AnalysisPage::Activate(long row)
{
    // Rows index profile.rows, which holds line numbers sorted by time. Indexes out of range and
    // line numbers below 1 are ignored.
    if (row < 0 || row >= (long)profile.rows.size()) return;
    int line = profile.rows[row];
    if (line < 1) return;
    // The listing is asked for only when the hook and the frame both exist, and it shows the line
    // only if it was found. The editor selection and the command for workspace 2 follow either
    // way.
    wxWindow *listing = panel_hook.dock_listing && frame ? panel_hook.dock_listing(frame) : nullptr;
    if (panel_hook.listing_show && listing) panel_hook.listing_show(listing, line);
    sed_select(line);
    if (sm_workspace_shown(2)) panel_command(frame, 128);
}

void AnalysisPage::RunsColumns()
{
    // ClearAll drops columns and rows together, so runs_seen is reset to make the next Sync refill
    // the list.
    runs->ClearAll();
    for (int c = 0; c < 4; c++)
        runs->AppendColumn(T("analysis", ap_run_cols[c].title), (wxListColumnFormat)ap_run_cols[c].align,
                           ap_run_cols[c].width);
    runs_seen = -1;
}

void AnalysisPage::FillRuns()
{
    const sm_run_t *h = nullptr;
    int n = sm_runs(&h);
    runs->Freeze();
    runs->DeleteAllItems();
    // Runs are inserted from the last to the first, so the newest appears at the top.
    for (int i = n - 1; i >= 0; i--) {
        const sm_run_t &r = h[i];
        char dur[48], at[48];
        long item = runs->InsertItem(runs->GetItemCount(), U(r.name));
        runs->SetItem(item, 1, U(sm_run_end_text(r.end)));
        runs->SetItem(item, 2, U(loc_duration(dur, sizeof dur, r.duration)));
        runs->SetItem(item, 3, U(loc_time(at, sizeof at, false, r.started_utc)));
        // Runs whose end code is 3, 4 or 5 are shown in the bad colour.
        if (r.end >= 3 && r.end <= 5) runs->SetItemTextColour(item, tok.bad);
    }
    runs->Thaw();
    // The fit is deferred to after the current event, once the refilled items are in place.
    CallAfter(&AnalysisPage::FitRuns);
}

void AnalysisPage::FitRuns()
{
    // Columns 1 to 3 get the widest of their header + 18 or any cell + 14, and column 0 takes what
    // is left but at least 80. With a 300 px client and 200 px for the rest, column 0 gets 100;
    // with 250 px for the rest it gets 80.
    if (runs->GetColumnCount() < 4) return;
    int rest = 0;
    for (int c = 1; c <= 3; c++) {
        int w = ap_text_w(runs, ap_header(runs, c)) + 18;
        for (long i = 0; i < runs->GetItemCount(); i++) w = std::max(w, ap_text_w(runs, runs->GetItemText(i, c)) + 14);
        if (runs->GetColumnWidth(c) != w) runs->SetColumnWidth(c, w);
        rest += w;
    }
    int first = std::max(80, runs->GetClientSize().x - rest);
    if (runs->GetColumnWidth(0) != first) runs->SetColumnWidth(0, first);
}

void AnalysisPage::Sync(bool force)
{
    if (!IsShownOnScreen()) return;
    // A new runs revision refills the list and widens (never narrows) each profile list column to
    // fit its header.
    if (force || sm_runs_rev() != runs_seen) {
        runs_seen = sm_runs_rev();
        FillRuns();
        summary->Refresh(false);
        for (int c = 0; c < list->GetColumnCount(); c++) {
            int need = ap_text_w(list, ap_header(list, c)) + 18;
            if (list->GetColumnWidth(c) < need) list->SetColumnWidth(c, need);
        }
    }
    // dirty is set by analysis_profile. The profile list is only told its new row count and asked
    // to repaint.
    if (force || dirty) {
        dirty = false;
        list->SetItemCount((long)profile.rows.size());
        list->Refresh(false);
        summary->Refresh(false);
    }
    // The curves view ticks on every Sync while the page is on screen.
    curves->Tick();
}

void AnalysisPage::Colours()
{
    SetBackgroundColour(tok.ground);
    side->SetBackgroundColour(tok.panel);
    caption->SetForegroundColour(tok.ink_faint);
    for (wxListCtrl *l : {runs, (wxListCtrl *)list}) {
        l->SetBackgroundColour(tok.panel);
        l->SetForegroundColour(tok.ink);
        l->SetFont(ui_font(this, sz.text_pt - 0.5, false));
    }
    // Clearing runs_seen makes the next Sync rebuild the runs, so their item colours follow the
    // new tokens.
    runs_seen = -1;
    Refresh(false);
}

void AnalysisPage::Relang()
{
    caption->SetLabel(U(i18n_gettext("analysis", "Runs")).Upper());
    // Rebuilding the columns picks up the translated titles and also forces a refill.
    RunsColumns();
    list->Columns();
    tabs->Refresh(false);
    lobes->Refresh(false);
    summary->Refresh(false);
    side->Layout();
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
    // lines holds max_line + 1 entries indexed by line number. A null array or a negative max_line
    // leaves it empty.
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
        // Lines are skipped unless they removed material and have a finite margin above 0; written
        // as !(x > 0) so that NaN fails too.
        if (!(p.removed_mm3 > 0) || !(p.margin > 0) || !std::isfinite(p.margin)) continue;
        // Keeps the row with the largest margin, the first on ties, and returns 0 when none
        // qualifies.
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

wxString analysis_columns_cut(AnalysisPage *page)
{
    if (!page) return "no page";
    for (wxListCtrl *l : {page->runs, (wxListCtrl *)page->list}) {
        bool cells = l == page->runs;
        for (int c = 0; c < l->GetColumnCount(); c++) {
            wxString head = ap_header(l, c);
            // A column counts as cut when its width is below its header + 8. For runs columns
            // after the first, its widest cell + 8 counts too. The margins are smaller than
            // FitRuns uses, so fitted columns pass.
            int need = ap_text_w(l, head) + 8;
            if (cells && c > 0)
                for (long i = 0; i < l->GetItemCount(); i++) need = std::max(need, ap_text_w(l, l->GetItemText(i, c)) + 8);
            int w = l->GetColumnWidth(c);
            if (w < need) return wxString::Format("\"%s\" %d < %d", head, w, need);
        }
    }
    return wxString();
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
    // The profile is copied now, but the list shows it only at the next Sync with the page on
    // screen.
    profile_take(page->profile, p);
    page->dirty = true;
}

void analysis_lobes(AnalysisPage *page, const bridge_lobes_t *l)
{
    if (!page || !l) return;
    // The diagram is copied into the lobes view, and the book switches to the lobes page.
    page->lobes->diagram = *l;
    page->lobes->has_diagram = true;
    page->book->SetSelection(1);
    page->tabs->Refresh(false);
    page->lobes->Refresh(false);
}

bool analysis_have_lobes(AnalysisPage *page, int *points)
{
    bool have = page && page->lobes->has_diagram;
    // points receives the diagram's n_zoa, or 0 without a diagram or a page.
    if (points) *points = have ? page->lobes->diagram.n_zoa : 0;
    return have;
}

void analysis_curves(AnalysisPage *page, const double *rows, int n)
{
    // Calls with no page or no rows are ignored.
    if (page && n > 0) page->curves->Add(rows, n);
}

int analysis_curve_patch(AnalysisPage *page, const double *pairs, int n)
{
    // Returns 0 without a page or pairs, otherwise what the curves view's Patch returns.
    return page && n > 0 ? page->curves->Patch(pairs, n) : 0;
}

void analysis_update(AnalysisPage *page, bool force)
{
    if (page) page->Sync(force);
}

void analysis_colours(AnalysisPage *page)
{
    if (page) page->Colours();
}

void analysis_relang(AnalysisPage *page)
{
    if (page) page->Relang();
}

int analysis_profile_rows(AnalysisPage *page)
{
    return page ? (int)page->profile.rows.size() : 0;
}

int analysis_curve_samples(AnalysisPage *page)
{
    return page ? page->curves->count : 0;
}
