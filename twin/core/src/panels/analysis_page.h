// The analysis page's data: its copy of the latest per-line profile and its own curves view.
// The runs list, the profile list, the lobes view, the tab strip and the summary are not built
// yet: the page shows only its curves view.
#pragma once

#include <vector>

#include <wx/panel.h>

#include "ui/bridge.h"

class CurvesView;
class StudioFrame;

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

class AnalysisPage : public wxPanel {
public:
    AnalysisPage(wxWindow *parent, StudioFrame *frame);
    StudioFrame *frame;
    CurvesView *curves;
    Profile profile;
    int runs_seen = -1;
    bool dirty = true;
    void Sync(bool force);
    // The first line with the largest finite, positive chatter margin among the rows that
    // removed material; 0 when none does.
    static int worst_margin_line(const std::vector<bridge_pline_t> &lines, const std::vector<int> &rows);
};

void profile_take(Profile &to, const bridge_profile_t *p);
int analysis_profile_rows(AnalysisPage *page);
int analysis_curve_samples(AnalysisPage *page);
int analysis_test_worst_margin(void);
