// The analysis page: the runs since the window started, its own curves view, a book of the
// per-line profile list and the stability-lobe diagram under a tab strip, and the summary column.
#pragma once

#include <vector>

#include <wx/listctrl.h>
#include <wx/panel.h>

#include "ui/bridge.h"
#include "widgets/drawn.h"

class CurvesView;
class StudioFrame;
class wxSimplebook;
class wxStaticText;

struct Profile {
    int version = 0;
    int program = 0;
    bool has_lines = false;
    bool running = false;
    bool complete = false;
    double total_s = 0;
    std::vector<bridge_pline_t> lines;   // indexed by line number
    std::vector<int> rows;               // the lines shown, longest first
};

// What the summary tells in words about the last run, with three command keys.
class Summary : public Drawn {
public:
    Summary(wxWindow *parent, StudioFrame *frame, const Profile *profile);
    const Profile *profile;
    // The last paint's "Most time" rows and findings with their colours.
    std::vector<wxString> rows_shown;
    std::vector<std::pair<wxString, wxColour>> findings;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
};

// The per-line profile as a virtual table, longest lines first.
class ProfileList : public wxListCtrl {
public:
    ProfileList(wxWindow *parent, const Profile *profile);
    const Profile *profile;
    void Columns();
    wxString OnGetItemText(long item, long column) const override;
    // The column's header as shown, with its unit filled in.
    static wxString Header(int column);
};

// The chatter stability-lobe diagram with the current and the most stable spindle speed.
class LobesView : public Drawn {
public:
    LobesView(wxWindow *parent, StudioFrame *frame);
    bridge_lobes_t diagram = {};
    bool has_diagram = false;
    // The last paint: 0 only the text, 1 title and key, 2 the whole plot; the depth axis' top (mm).
    int painted = 0;
    double depth_max = 0;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
};

// The tab strip over the page's book: "Line profile" (1000) and "Stability lobes" (1001).
class AnaTabs : public Drawn {
public:
    AnaTabs(wxWindow *parent, StudioFrame *frame, wxSimplebook *book);
    wxSimplebook *book;
    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
};

class AnalysisPage : public wxPanel {
public:
    AnalysisPage(wxWindow *parent, StudioFrame *frame);
    StudioFrame *frame;
    wxPanel *side;
    wxStaticText *caption;
    wxListCtrl *runs;
    CurvesView *curves;
    AnaTabs *tabs;
    wxSimplebook *book;
    ProfileList *list;
    LobesView *lobes;
    Summary *summary;
    Profile profile;
    int runs_seen = -1;
    bool dirty = true;

    void RunsColumns();
    void FillRuns();
    void FitRuns();
    void Sync(bool force);
    void Colours();
    void Relang();
    // A profile row chosen (double click or Enter): its line in the listing and the editor.
    void Activate(long row);
    // The first line with the largest finite, positive chatter margin among the rows that
    // removed material; 0 when none does.
    static int worst_margin_line(const std::vector<bridge_pline_t> &lines, const std::vector<int> &rows);
};

void profile_take(Profile &to, const bridge_profile_t *p);
int analysis_profile_rows(AnalysisPage *page);
int analysis_curve_samples(AnalysisPage *page);
bool analysis_have_lobes(AnalysisPage *page, int *points);
void analysis_colours(AnalysisPage *page);
void analysis_relang(AnalysisPage *page);
int analysis_test_worst_margin(void);
// The first column of the runs or profile list too narrow for its header (or, in the runs
// list, a cell) as "\"header\" width < need"; empty when none is, "no page" without a page.
wxString analysis_columns_cut(AnalysisPage *page);
