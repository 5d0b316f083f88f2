// The main frame: the one main window with every bar, page and dock; its tick, frame pacing,
// command dispatch and keys. Window thread only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "studio/studio.h"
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

class wxMenu;
class wxMenuBar;
struct json_node;

// Gives a styled text control a drop target that takes dropped text or G-code files for the frame.
void text_accepts_files(wxWindow *text, StudioFrame *frame);
// Makes the frame a drop target for G-code files.
void frame_drop_target(StudioFrame *frame);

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
    // Told each step of the close sequence by name; tests set it.
    void (*close_log)(const char *step) = nullptr;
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
    std::vector<wxString> shows;   // window-show requests queued by the tick

    // panes, sashes and docks
    int pane_size[12] = {};   // stored sizes, 0 the default
    int pane_fit[12] = {};    // what the last ApplyPanes applied
    int sash_pane = -1;
    wxPoint sash_from = wxPoint(0, 0);
    int sash_size0 = 0;
    int sash_hover = -1, sash_hover_kind = 0;
    int dock_height = 216;
    bool dock_yield = false;
    int dock_of[6] = {4, 6, 2, 0, 0, 0};

    // workspace switch timing, for the self-test
    bool ws_timing = false, ws_marking = false;
    std::vector<std::vector<std::pair<const char *, double>>> ws_marks;

    // menus
    std::vector<std::pair<wxString, wxMenu *>> title_menus;
    wxMenu *recent_menu = nullptr;
    bool menu_open_bound = false;

    double reset_click = -1e9;   // the last unconfirmed factory-reset click, in seconds of `now`
    double (*now)(void) = nullptr;   // the frame's clock; unset: plat_now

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

    // panes, sashes and docks
    int PaneSize(int i) const;
    void PaneFits(int *out) const;
    void ApplyPanes();
    void PaneTo(int i, int px);
    void DockYield(bool yield);
    int PaneEdge(wxWindow *w, const wxPoint &p, int *kind);
    void SashBegin(int i, const wxPoint &screen);
    void SashMove(const wxPoint &screen);
    void SashEnd();
    void ViewDirty();
    void SetDock(int page);
    void FoldDock(bool fold);
    bool typing() const;
    bool Pick(double x, double y);
    void HidePages();
    void FocusView();
    wxString ModelText();

    // place and close
    void Place();
    void OnClose(wxCloseEvent &e);

    // workspaces
    void SetWorkspace(int ws);
    void SetWorkspaceFrozen(int ws);
    void Arrange(int ws);
    void LevelChanged();
    void WsMark(const char *name);

    // appearance, language and units
    void Appearance();
    void LanguageChoose(const char *tag);
    void UnitsChoose(const char *id);
    void Relang();

    // menus and title
    void BuildMenus();
    void MenusSync();
    bool CmdOn(int cmd);
    void EditCommand(int id);
    void ExamplesMenu();
    void SpeedMenu(wxWindow *w, const wxRect &r);
    wxMenuItem *MenuItem(int id);
    int MenuFind(const wxString &text);
    void SetTitle(const wxString &title) override;

    // programs and drops
    void OpenProgram();
    void OpenRecent(int index);
    wxString DropWhat(const wxArrayString &files, wxString *why);
    bool DropFiles(const wxArrayString &files);

    // utility commands
    void ExportCurves();
    void WindowShow(const char *spec);
    void FactoryReset();
    void About();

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

// The pane table: name, default and minimum size in px; "" and 0 outside 0-11.
const char *pane_name(int i);
int pane_default(int i);
int pane_min(int i);
// Stored pane sizes from a layout object keyed by pane name; 0 (the default) for what is missing,
// not a number, below the pane's minimum or above 4000.
void panes_parse(const json_node *obj, int *sizes);
// The stored sizes as a JSON object, defaults left out.
void panes_json(const int *sizes, wxString *out);
// The text of a listing line for the pick, trailing blanks removed; null outside the listing.
const char *listing_line_text(int line, void *frame);

// The window-place file beside the settings file; empty when the settings have no file.
wxString window_file();

// A command's menu text: its label with a tab and its accelerator, or four blanks and a hint.
wxString menu_label(sm_cmd_t cmd);
int menu_count_id();

// The display line of the About box: the renderer and the display's scale in per cent.
wxString about_display(StudioFrame *frame);
