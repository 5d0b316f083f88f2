// The probe panel's inspection and report parts: the measuring and results heads, the job's
// features to tick, the readiness lines, the results with their chips, out-of-tolerance lines and
// likely cause, and the two report items; and the self-test's ways into those cards. They draw
// the inspection model's view record and the reports model's state. Window thread only.
#pragma once

#include <functional>

#include <wx/geometry.h>
#include <wx/string.h>

#include "pages/probe_cards.h"

enum { PR_ITEM_HIT = 2000 };

// "Measure the part" with the plan's heading, or "Measurement results" with the summary.
class PrInspHead : public PrPart {
public:
    bool results = false;

    using PrPart::PrPart;
    // Whether the subtitle goes under the title at `width`; `h` receives its wrapped height.
    bool Under(int width, double *h = nullptr);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
    double Height(int width) override;
};

// The job's features with a box each; a click flips one that can be measured.
class PrInspItems : public PrPart {
public:
    std::function<void(bool)> on_change;

    using PrPart::PrPart;
    double RowH(int n, int width);
    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    bool Acts(int id) override;
    double Height(int width) override;
};

// The readiness lines: a mark by state, the text and its hint beside it or below.
class PrInspChecks : public PrPart {
public:
    using PrPart::PrPart;
    bool OneLine(int n, double width);
    double RowH(int n, int width);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// The results: the verdict chips, the out-of-tolerance sentences and the likely cause.
class PrInspResult : public PrPart {
public:
    using PrPart::PrPart;
    // The three chips' rectangles at `width` (empty for a chip not shown); the number of rows.
    int Chips(int width, wxRect2DDouble rects[3]);
    // The cause's first sentence and the rest.
    static void CauseParts(const wxString &cause, wxString *head, wxString *body);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    wxString Outside() override;
    double Height(int width) override;
};

// One report item: its title, the line or the reason it cannot be made, and its chip.
class PrRepItem : public PrPart {
public:
    int item = 0;   // 0 the inspection report, 1 the setup sheet

    using PrPart::PrPart;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int) override { return item == 0 ? 40 : 49; }
};

class wxWindow;

// Self-test facades; a window that is not a probe panel answers false, 0, null or empty.
wxWindow *probe_panel_insp_box(wxWindow *window);
int probe_panel_insp_card(wxWindow *window);
double probe_panel_rows_over(wxWindow *window);
bool probe_panel_class_fits(wxWindow *window);
double probe_panel_class_hint_lines(wxWindow *window, bool *under);
bool probe_panel_report_busy(wxWindow *window);
wxString probe_panel_report_made(wxWindow *window, int k);
wxString probe_panel_report_line(wxWindow *window, int k);
bool probe_panel_report_start(wxWindow *window, int k);
