// The main frame: the one main window with every bar, page and dock; its tick, frame pacing,
// command dispatch and keys. Window thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "view/scene.h"
#include "widgets/studio_port.h"
#include "window/frame_logic.h"

class TitleBar;
class TopBar;
class MachineBar;
class RightPanel;
class DockTabs;
class Outline;
class CurvesView;
class ShopPart;
class DiagPage;
class AnalysisPage;
class wxStyledTextCtrl;
class Console;
class Messages;
class ProgramPage;
class PickBar;
class wxSimplebook;
class wxStaticText;
struct View3D;

// Gives a text control a drop target that takes dropped text or G-code files for the frame.
void text_accepts_files(wxWindow *text, StudioFrame *frame);

class StudioFrame : public wxFrame {
public:
    StudioFrame(const unsigned char *model, size_t model_len, const char *machine_json, const char *selftest_dir);
    ~StudioFrame() override;
    bool Layout() override;

    // windows
    TitleBar *title_bar = nullptr;
    TopBar *top_bar = nullptr;
    wxPanel *middle = nullptr;
    wxPanel *view_column = nullptr;
    View3D *view = nullptr;
    wxStaticText *view_text = nullptr;   // in place of the view when it is not available
    PickBar *pick_bar = nullptr;
    DockTabs *dock_tabs = nullptr;
    wxSimplebook *dock_book = nullptr;
    wxStyledTextCtrl *dock_listing = nullptr;
    Outline *outline_view = nullptr;
    CurvesView *curves_view = nullptr;
    Console *console_dock = nullptr;
    Messages *messages_dock = nullptr;
    wxWindow *tools_dock = nullptr;
    wxWindow *ai_calls = nullptr;
    wxWindow *inspect_dock = nullptr;
    wxWindow *setup_steps = nullptr, *setup_panel = nullptr;
    RightPanel *right_panel = nullptr;
    wxPanel *shop_left_column = nullptr, *shop_right_column = nullptr;
    ShopPart *shop_part[7] = {};
    wxStyledTextCtrl *shop_listing = nullptr;
    wxWindow *cam_tree = nullptr, *cam_panel = nullptr;
    ProgramPage *program_page = nullptr;
    wxPanel *placeholder = nullptr;
    wxStaticText *placeholder_text = nullptr;
    wxWindow *library_page = nullptr;
    DiagPage *diag_page = nullptr;
    AnalysisPage *analysis_page = nullptr;
    wxWindow *ai_bar = nullptr;
    MachineBar *machine_bar = nullptr;
    void *self_test = nullptr;
    bool self_test_in_step = false;

    // state
    const char *machine_json;
    scene_t scene = {};
    bool scene_ok = false;
    wxString view_error;
    studio_vars vars;
    uint64_t layouts = 0, ticks = 0;
    // Told each step of the tick that hands news on, in order, with its count; tests set it.
    void (*tick_log)(const char *step, int n) = nullptr;
    double first_state_s = -1.0;
    int draft_seq = -1, show_seq = -1, settings_seq = -1;
    int line_key = 0;
    int path_serial = -1, tool_serial = -1, pass_serial = -1;
    uint32_t err_hash = 0;
    int prog_id = 0;
    int settings_rev_seen = 0;
    int ai_view_rev = -1;
    bool trail_shown = true, path_shown = true;
    fk_state keys;
    int down_hw = -1;   // hardware code of the key last pressed and not yet released
    wxTimer tick_timer, legacy_timer, manual_timer, frame_timer;
    bool animating = false, idle_more = false, in_render = false;
    bool legacy = false;
    int fps_override = 0;
    int quick_frames = 0;
    double last_frame_t = 0;
    double frame_period = 1.0 / 60;
    bool to_end_seen = false, to_end_drawn = false;
    int lite_sent = -1;
    int dock_of[6] = {4, 6, 2, 0, 0, 0};
    int dock_height = 216;
    std::vector<wxString> shows;   // window-show requests queued by the tick

    bool view_ok() const;
    void Tick();
    void OnIdle(wxIdleEvent &e);
    void Frame();
    void FramePace();
    void FrameNow();
    void JogWatch();
    void Command(int cmd);
    void OnMenu(wxCommandEvent &e);
    bool Key(int code, int mods, bool down, bool repeat);
    void KeyUp(int code);
    void OnCharHook(wxKeyEvent &e);
    void Log(const char *line);

    // workspaces and panes (the least of them so far)
    void Arrange(int ws);
    void SetWorkspace(int ws);
    void SetDock(int page);
    void FoldDock(bool fold);
    void FocusView();
    void Appearance();
    void OnClose(wxCloseEvent &e);
    void WindowShow(const wxString &text);
    bool typing() const;

private:
    void BuildTitleBar();
    void BuildViewColumn(const unsigned char *model, size_t model_len);
    void BuildDockBook();
    void BuildMiddle();
    void BuildPages();
    void Bind_();
    void ReadSwitches();
    void FillHooks();
    void OnActivate(wxActivateEvent &e);
    void OnTimer(wxTimerEvent &e);
    void TickSnapshot(const bridge_state_t *s, double now);
    void TickProgram();
    void TickMarks();
    void TickViews();
    void Logged(const char *step, int n)
    {
        if (tick_log) tick_log(step, n);
    }
    bool OwnCommand(int cmd, bool *done);
};

// The dock pages a workspace offers, in tab order, into pages (at least 5 entries); their count.
int dock_tabs_of(int workspace, int *pages);
void buttons_fit(wxWindow *root);
