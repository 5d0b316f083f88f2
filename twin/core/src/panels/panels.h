// The workspace panels the main frame holds: the top bar, the machine bar, the right panel and the
// shop parts, the dock tabs and the outline and curves views (drawn widgets over the studio model's
// records), and the entry points of the diagnostics and analysis pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "studio/studio.h"
#include "widgets/drawn.h"

#include <wx/graphics.h>

class StudioFrame;
class wxPopupWindow;
class wxTextCtrl;

// ---- top bar --------------------------------------------------------------------------------------

class TopBar : public Drawn {
public:
    TopBar(wxWindow *parent, StudioFrame *frame);
    int workspace = 3;   // the current workspace, 0 Setup … 5 Diagnostics
    int seen_ai = -1;
    wxRect machine_rect;
    wxRect ai_rect;
    int seen_rev = -1;

    using wxWindow::Update;
    void Update(bool force);
    wxString AccName(int id) override;
    wxString AccText() override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
    // The level menu's choice k (1-5; anything else: none).
    void LevelChosen(int k);

private:
    void DrawMachine(wxGraphicsContext *gc, double W, double H);
    void DrawTabs(wxGraphicsContext *gc, double H, double x, bool library);
    void DrawRight(wxGraphicsContext *gc, double W, double H);
};

// The machine's model as the bold part of its name, when the name begins with it and goes on;
// otherwise empty.
wxString top_bar_prefix(const char *machine, const char *model);

// ---- machine bar ----------------------------------------------------------------------------------

class StepsPop;

class MachineBar : public Drawn {
public:
    MachineBar(wxWindow *parent, StudioFrame *frame);
    ~MachineBar() override;
    wxRect timeline_rect;
    int squeeze = 0;
    int seen_rev = -1;
    int seen_clock_rev = -1;
    wxString last_alert;
    wxString announcement;
    double announced_at = -10.0;
    int announced_kind = -1;
    double clock_painted_at = 0;
    double replay_seen = -1.0;
    uint32_t digest = 0;
    double digest_at = 0;
    wxRect clock_rect;
    std::vector<Hit> saved_hits;
    bool saved_paused = false;
    bool saved_shop = false;
    StepsPop *steps_popup = nullptr;
    wxRect steps_rect;

    void Resize();
    using wxWindow::Update;
    void Update(bool force);
    wxRect Paced() const override { return clock_rect; }
    wxString AccText() override;
    wxString AccAlert() override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    bool Pressed(int id) override;
    void Dragged(int id, const wxPoint &from, const wxPoint &to) override;
    wxString TipFor(int id) override;
    bool Acts(int id) override;
    bool ClockOnly(wxGraphicsContext *gc, const wxSize &size);
    void ShowSteps(bool show);
    int FitAt(int width, wxRect *estop, wxRect keys[4]);
    void DrawAll(wxGraphicsContext *gc, const wxSize &size);
    // The replay timeline between left and right; y and h are the key row's, H the bar's height.
    void Timeline(wxGraphicsContext *gc, const bridge_state_t *s, double left, double right, double y, double h,
                  double H);

private:
    void Estop(wxGraphicsContext *gc, double x, double y, bool ring);
    double ProgramKey(wxGraphicsContext *gc, int k, double right, double y);
    double Card(wxGraphicsContext *gc, double left, double right, double H, double ideal, double least,
                double title_w, double detail_w, double steps_w, double next_w, const wxString &title,
                const wxString &detail, const wxString &text, const wxString &steps_text);
    void Program(wxGraphicsContext *gc, double left, double right, double H, const wxString &name,
                 const wxString &second, const wxString &third, const wxString &line, const wxString &progress);
    void Announce(const sm_machine_bar_t *m, const bridge_state_t *s, double now);
    void StepsLater();
};

double clock2_line(wxGraphicsContext *gc, wxWindow *window, const sm_machine_bar_t *m, bool draw,
                   double size, double x, double y, double h);
// The clock's line height and font sizes (px, pt) for the layout mode, and the widths of its
// label with a blank, its time and its second line.
struct clock_fit {
    double p, first, second, lw, cw, l2;
};
clock_fit clock_measure(wxGraphicsContext *gc, wxWindow *window, const sm_machine_bar_t *m);
// Both clock lines from x, around the middle of a bar H high.
void clock_two_lines(wxGraphicsContext *gc, wxWindow *window, const sm_machine_bar_t *m, const clock_fit &c,
                     double x, double H);

// ---- right panel ----------------------------------------------------------------------------------

class RightPanel : public Drawn {
public:
    RightPanel(wxWindow *parent, StudioFrame *frame);
    bool section_open[8] = {true, true, true, true, true, false, false, true};
    int scroll = 0;
    int content_height = 0;
    int seen_rev = -1;
    int seen_info_rev = -1;
    int seen_settings_rev = -1;
    int manual_seen[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    double refreshed_at = 0;
    int knob_start = 0;
    wxRect pos_rect;
    std::vector<Hit> saved_hits;
    double pos_font_px = 27.0;
    double pos_y = 0;
    struct PosSeen {
        char pos[3][3][24];
        int64_t homed = -1, untrusted = -1, controller_on = -1;
    } pos_seen = {};
    int pos_paints = 0;
    wxRect gauge_rect[3], bar_rect[4];
    wxRect vfd_rect, modal_rect;
    sm_gauge_t gauge_seen[3] = {};
    sm_bar_t bar_seen[4] = {};
    double gauge_painted_at[3] = {}, bar_painted_at[4] = {};
    std::string vfd_seen, modal_seen;
    double vfd_painted_at = 0, modal_painted_at = 0;
    uint32_t rest_key = 0;
    wxTextCtrl *rpm_editor = nullptr;
    bool rpm_shown = false;
    std::string rpm_error;
    wxRect rpm_rect;
    bool partial = false;
    bool layout_valid = false;
    double band_top[8] = {}, band_bottom[8] = {};
    int band_first_hit[8] = {}, band_end_hit[8] = {};
    uint32_t layout_key = 0;
    double feed_caption[2] = {}, spindle_caption[2] = {};
    double gauge_line[3][2] = {};
    double pad_left = 0, pad_right = 0;
    double paint_at = 0;     // the time of the paint in progress
    double body_top = 0;     // where the scrolling body begins
    int skipped_bands = 0;   // bit k: the last paint took band k from the saved hits

    using wxWindow::Update;
    void Update(bool force);
    static bool shows(int section);
    uint32_t LayoutKey(const wxSize &size);
    uint32_t RestKey();
    double BandBegin(int section, double y);
    double BandEnd(int section, double y);
    bool SkipBand(int section, double &y, double top, const wxSize &size);
    double Section(wxGraphicsContext *gc, double y, double width, int section, const wxString &title,
                   const wxString &subtitle, bool summary);
    void PosRows(wxGraphicsContext *gc, double width, double y);
    void RpmEdit(bool open);
    void RpmText();
    void RpmApply();
    void RpmPlace();
    wxString TestCaptions();
    wxString RpmTest(const char *text, bool apply);
    void RpmShow(const char *text);
    wxColour Blend(const wxColour &c, double f) const;

    wxString AccText() override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    bool Pressed(int id) override;
    void Released(int id) override;
    void Dragged(int id, const wxPoint &from, const wxPoint &to) override;
    void Wheel(int id, int notches, bool control) override;
    void DoubleClicked(int id) override;
    void WheelElsewhere(int notches) override;
    wxString TipFor(int id) override;
    bool Acts(int id) override;
    bool KeyFirst(wxKeyEvent &e) override;

private:
    void FullRefresh(uint32_t rk, double now);
    void RegionRefresh(const sm_readouts_t *r, double now);
    bool PosChanged(const sm_readouts_t *r) const;
    void DrawAll(wxGraphicsContext *gc, const wxSize &size);
    double Body(wxGraphicsContext *gc, int k, double y, const wxSize &size);
    double Gauges(wxGraphicsContext *gc, double y, const wxSize &size);
    double Overrides(wxGraphicsContext *gc, double y, double W);
    double CutBars(wxGraphicsContext *gc, double y, const wxSize &size);
    double PanelKeys(wxGraphicsContext *gc, double y, double W);
    double Manual(wxGraphicsContext *gc, double y, double W);
    double RpmRow(wxGraphicsContext *gc, double y, double W);
    double ToolsRows(wxGraphicsContext *gc, double y, double W);
    double ExampleCard(wxGraphicsContext *gc, double y, double W);
    bool press_seen = false;   // the dial's drag has begun
    wxPoint drag_from;
};

// A knob dragged dy px upwards from start %: 10 % per 8 px, whole tens, 10 … 200.
int knob_drag(int start, int dy);
// The handwheel dial turned about c from last to `to`: whole detents (100 a turn, clockwise on the
// screen positive); the rest stays in acc, last becomes `to`.
int dial_turn(wxPoint c, wxPoint &last, double &acc, wxPoint to);

// "FERROWVALE_RIGHT_OLD" is set: the older refresh rule, whole paintings only.
bool right_old_rule(void);
wxString right_test_rpm(StudioFrame *frame, const char *text, bool apply);
void right_show_rpm(StudioFrame *frame, const char *text);

// ---- shop parts -----------------------------------------------------------------------------------

class ShopPart : public Drawn {
public:
    struct Msg {
        std::string time, text, icon;
        wxColour colour;
        bool ai = false;
    };
    ShopPart(wxWindow *parent, StudioFrame *frame, int index);
    int index;
    int seen_rev = -1;
    int seen_info = -1;
    double drawn_at = 0;
    double polled_at = -1e9;
    std::string stamp;
    int knob_from = 0;
    std::vector<Msg> msgs;

    void Sync(bool force);
    void ReadMessages();
    void Head(wxGraphicsContext *gc, double W, const wxString &title, const wxString &sub,
              const wxString &right);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    bool Pressed(int id) override;
    void Dragged(int id, const wxPoint &from, const wxPoint &to) override;
    void Wheel(int id, int steps, bool control) override;
    void DoubleClicked(int id) override;
    wxString TipFor(int id) override;
    bool Acts(int id) override;

    double digit_px = 48;   // part 0's digit size at the last paint

private:
    void DrawPosition(wxGraphicsContext *gc, double W, double H);
    void DrawStrip(wxGraphicsContext *gc, double W, double H);
    void DrawSpindle(wxGraphicsContext *gc, double W);
    void DrawOverrides(wxGraphicsContext *gc, double W, double H);
    void DrawKeys(wxGraphicsContext *gc, double W, double H);
    void DrawMessages(wxGraphicsContext *gc, double W, double H);
};

extern const int shop_heights[7];

// ---- dock tabs, outline and curves views ---------------------------------------------------------

class DockTabs : public Drawn {
public:
    DockTabs(wxWindow *parent, StudioFrame *frame);
    int page = 0;          // the dock book's page, 0-9, -1 before the first choice
    bool folded = false;
    int warnings = 0;      // warning lines in the messages dock
    std::string sync_key;  // the badge and switch values at the last Sync
    void Sync();
    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    // What the last paint chose: whether icons fit and the factor the labels were shrunk by.
    bool icons_drawn = true;
    double label_factor = 1;
};

class Outline : public Drawn {
public:
    Outline(wxWindow *parent, StudioFrame *frame);
    int seen_rev = -1;
    int top = 0;   // the first row drawn
    using wxWindow::Update;
    void Update(bool force);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
};

enum { CURVES_RING = 16384, CURVES_N = 14 };

class CurvesView : public Drawn {
public:
    CurvesView(wxWindow *parent, StudioFrame *frame);
    ~CurvesView() override;
    double *times = nullptr;
    float *values[CURVES_N] = {};
    int count = 0;
    int head = 0;
    bool dirty = false;
    bool changing = false;
    double repainted_at = 0;
    bool shown[CURVES_N] = {true, false, true, true, true};
    int window = 1;   // 0 = 10 s, 1 = 30 s, 2 = 120 s

    void Add(const double *rows, int n);
    int Patch(const double *pairs, int n);
    float at(int curve, double t) const;
    float peak(int curve) const;
    void Tick();
    int Export(const wxString &path);
    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;

    // The ring position of the sample at time t, -1 when none is held within 1e-9 s.
    int Find(double t) const;
};

// One pixel column of a curve: its first, lowest, highest and last value into the path; `open`
// tells whether the path has a stretch to continue.
void curves_column(wxGraphicsPath &path, bool &open, double x, const float v[4], double lane_top,
                   double lane_h, double scale);

// ---- pages ----------------------------------------------------------------------------------------

class DiagPage;
class AnalysisPage;
struct bridge_profile_t;
struct bridge_lobes_t;

DiagPage *diag_create(wxWindow *parent, StudioFrame *frame);
void diag_update(DiagPage *page, bool force);
wxWindow *diag_window(DiagPage *page);

AnalysisPage *analysis_create(wxWindow *parent, StudioFrame *frame);
wxWindow *analysis_window(AnalysisPage *page);
void analysis_profile(AnalysisPage *page, const bridge_profile_t *p);
void analysis_lobes(AnalysisPage *page, const bridge_lobes_t *l);
void analysis_curves(AnalysisPage *page, const double *rows, int n);
int analysis_curve_patch(AnalysisPage *page, const double *pairs, int n);
void analysis_update(AnalysisPage *page, bool force);
