// The probe panel at the foot of the set-up page's zero card: seven cards over the probing,
// inspection and reports models (the probe, the cycle with its settings, its result, the twin
// note, measuring the part, its results and the reports), kept in step with the models by one
// refresh and drawing the probing path, planned touches and measured features into the 3D view.
// Window thread only.
#pragma once

#include <functional>
#include <vector>

#include <wx/panel.h>
#include <wx/string.h>

class PrCard;
class PrPart;
class PrBtns;
class PrBesideHint;
class PrUnderList;
class StudioFrame;
class wxChoice;
class wxFlexGridSizer;
class wxRadioButton;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
struct view3d;

class ProbePanel : public wxPanel {
public:
    ProbePanel(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout);
    ~ProbePanel() override;

    StudioFrame *frame;
    std::function<void()> relayout;
    std::function<void()> part_relayout;   // given to every part

    // cards 0 head, 1 probing, 2 result, 3 twin, 4 measuring, 5 results, 6 reports
    PrCard *cards[7] = {};
    PrPart *head = nullptr, *checks = nullptr;
    PrBtns *start_btns = nullptr, *keep_btns = nullptr, *result_btns = nullptr;
    PrPart *sep2 = nullptr, *cal_result = nullptr, *cal_note = nullptr;
    PrPart *result = nullptr, *fail_text = nullptr, *turn_note = nullptr;
    std::vector<PrPart *> all_parts, insp_parts;

    wxFlexGridSizer *grid = nullptr;
    wxStaticText *row_labels[8] = {};
    wxSizer *row_sizers[8] = {};
    wxChoice *corner = nullptr, *side = nullptr;
    wxRadioButton *outside = nullptr, *inside = nullptr, *points[2] = {}, *start[2] = {};
    wxTextCtrl *fields[6] = {};
    wxStaticText *units[6] = {}, *reasons[6] = {};
    wxStaticText *corner_note = nullptr, *ring_note = nullptr, *x_label = nullptr, *y_label = nullptr;
    wxSizer *xy_row = nullptr;

    // measuring, results and reports cards
    wxChoice *class_choice = nullptr;
    wxStaticText *class_label = nullptr;
    PrBesideHint *beside_hint = nullptr;
    PrUnderList *under_hint = nullptr;
    bool hint_under = false;
    PrBtns *measure_btns = nullptr, *results_btns = nullptr, *rep_btns[2] = {};
    PrPart *rep_items[2] = {}, *folder_note = nullptr;
    wxString report_made[2];
    wxString report_target;
    int report_running = -1;
    int insp_rev = -1;   // none seen: the first refresh brings the cards in step
    int insp_state = 0;

    // remembered values
    int loc_seen = -1, rev_seen = 0, result_seen = -1, relabel_cycle = -1;
    bool path_wanted = false, path_drawn = false;
    int path_answer = -1;
    bool touches_wanted = false, marks_wanted = false;

    static wxStaticText *Label(wxWindow *parent, const wxString &text, double size, bool muted);
    void Words();
    void Field(int i);
    void Fill();
    void Sync(bool force);
    void Leave();
    void Colours();
    void ShowPath();
    wxString Overflow();

    // measuring, results and reports (probe_insp.cpp)
    void BuildInsp();
    void InspSync(bool force);
    void RepRead();
    void Report(int k);
    void ReportDone(const char *answer, const char *error);
    void ReportOpen(int k);
    wxString ReportLine(int k);
    bool ReportStart(int k);
    void ShowTouches(bool framing);
    void ShowMarks(bool framing);
    void ClassWords();

private:
    void BuildProbing();
    void Relayout();
    void Refit(PrPart *p);
    bool SelfTest();
};

// Refits a part to its content at its client width: its minimum height and its owner's layout.
void pr_refit(PrPart *p);
// Puts the text on the clipboard; nothing when the clipboard does not open.
void pr_clip(const wxString &text);
// The frame's 3D view model when the view is usable, else null; and asking it for a new frame.
view3d *pr_view_model(StudioFrame *frame);
void pr_view_dirty(view3d *m);

wxWindow *probe_panel_new(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout);
void probe_panel_sync(wxWindow *window, bool force);
void probe_panel_leave(wxWindow *window);
void probe_panel_colours(wxWindow *window);
wxString probe_panel_overflow(wxWindow *window);   // "no probe panel" without one
bool probe_panel_test_path(wxWindow *window);
bool probe_panel_test_touches(wxWindow *window);
