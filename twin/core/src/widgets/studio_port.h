// The main window and its studio model sit above the widget kit; drawn widgets reach them only
// through this record, which the program's wiring fills. `StudioFrame` stays opaque here. An
// unset entry does nothing: a query answers "no", "none" or an empty text.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <wx/string.h>

class StudioFrame;
class wxMenu;
class wxTopLevelWindow;
class wxWindow;
class wxStyledTextCtrl;
class wxPoint;
struct bridge_state_t;
struct json_node;
struct View3D;

// One drawn 3D frame while frame timing is on: start s, the renderer's draw ms and its second value.
struct studio_frame_rec {
    double start, draw_ms, other;
};

// The frame's fields that drawn widgets and the 3D view read and write.
struct studio_vars {
    int32_t edge_hover = -1;   // pane whose edge is highlighted, -1 none
    int32_t edge_side = 0;     // its side code, 0 none
    int32_t sash_pane = -1;    // pane being dragged, -1 none
    bool paint_timing = false;
    std::vector<std::pair<double, double>> paint_times;   // start s, duration ms
    std::vector<const char *> paint_names;
    bool frame_timing = false;
    std::vector<studio_frame_rec> frame_recs;
    std::vector<std::pair<double, double>> latency;   // drawn at s, s since the input
    std::vector<double> input_sends;                  // send times the self-test's stamps index
    double input_pending = 0;                         // > 0: an input waits for its frame
    int64_t frames_drawn = 0;
    bool self_test = false;
};

// One row of the command table.
struct sm_cmd_row {
    const char *name, *kind, *label, *key, *group;
    char radio[8];
};

struct studio_port {
    // frame operations
    void (*command)(StudioFrame *frame, int id);
    int (*pane_edge)(StudioFrame *frame, wxWindow *child, const wxPoint &p, int *side);
    void (*sash_begin)(StudioFrame *frame, int pane, const wxPoint &screen);
    void (*sash_move)(StudioFrame *frame, const wxPoint &screen);
    void (*sash_end)(StudioFrame *frame);
    void (*pane_to)(StudioFrame *frame, int pane, int size);
    void (*view_dirty)(StudioFrame *frame);
    void (*focus_view)(StudioFrame *frame);
    studio_vars *(*vars)(StudioFrame *frame);
    // studio model
    const sm_cmd_row *(*cmd_info)(unsigned id);
    const char *(*cmd_label)(unsigned id);
    const char *(*cmd_tip)(int id);
    bool (*cmd_enabled)(unsigned id);
    bool (*cmd_checked)(unsigned id);
    int (*look)(void);
    bool (*shop)(void);
    const bridge_state_t *(*state)(void);
    void (*seek)(double t);
    // the frame's menus and top-level window, for the drawn title bar
    const std::vector<std::pair<wxString, wxMenu *>> *(*menus)(StudioFrame *frame);
    void (*menus_sync)(StudioFrame *frame);
    int (*menu_count_id)(void);
    wxTopLevelWindow *(*top)(StudioFrame *frame);
    // the frame's tick, console and layout, for the editor's views
    void (*tick)(StudioFrame *frame);
    void (*log)(const char *line);   // to the console and the editor's log
    void (*set_workspace)(StudioFrame *frame, int workspace);
    void (*arrange)(StudioFrame *frame, int workspace);
    void (*accepts_files)(wxWindow *text, StudioFrame *frame);
    // the About box's controller line
    const char *(*sab_controller)(void);
    // the program generator's dialog (none by default) and the frame's program listings
    void (*generator_open)(StudioFrame *frame);
    wxStyledTextCtrl *(*listing)(StudioFrame *frame, int k);   // k 0 and 1; null when none
    // what the settings window asks of the frame after an apply or a factory reset
    void (*level_changed)(StudioFrame *frame);
    void (*appearance)(StudioFrame *frame);
    void (*relang)(StudioFrame *frame);          // rebuilds every text, after the current event
    void (*close)(StudioFrame *frame);           // a close request that may be refused
    void (*restart)(void);                       // start the program again once the window closed
    View3D *(*view3d)(StudioFrame *frame);       // the frame's 3D view, null when none
    int (*workspace)(StudioFrame *frame);        // the workspace shown, 0-5
    // the frame's twelve stored pane sizes, for the machine's saved layout: read from a layout
    // object (null: all defaults) and written as one
    void (*panes_read)(StudioFrame *frame, const json_node *panes);
    wxString (*panes_text)(StudioFrame *frame);
    // what a full-window page asks of the frame while it shows: the workspace panes hidden, and
    // the top bar repainted at once so its state follows the page
    void (*hide_pages)(StudioFrame *frame);
    void (*top_bar_update)(StudioFrame *frame);
};
extern studio_port studio_hook;

// Callers go through these: each tolerates an unset entry and a null frame.
void studio_command(StudioFrame *frame, int id);
int studio_pane_edge(StudioFrame *frame, wxWindow *child, const wxPoint &p, int *side);
void studio_sash_begin(StudioFrame *frame, int pane, const wxPoint &screen);
void studio_sash_move(StudioFrame *frame, const wxPoint &screen);
void studio_sash_end(StudioFrame *frame);
void studio_pane_to(StudioFrame *frame, int pane, int size);
void studio_view_dirty(StudioFrame *frame);
studio_vars *studio_vars_of(StudioFrame *frame);   // null when unknown
bool pane_is_dock(int pane);                       // the bottom docks, panes 8 to 11
const sm_cmd_row *studio_cmd_info(unsigned id);
const char *studio_cmd_label(unsigned id);
const char *studio_cmd_tip(int id);
bool studio_cmd_enabled(unsigned id);
bool studio_cmd_checked(unsigned id);
const bridge_state_t *studio_state(void);
void studio_seek(double t);
// The frame's top-level menus in order, each a title with '&' before its mnemonic and the menu
// the frame owns; an empty list when unknown.
const std::vector<std::pair<wxString, wxMenu *>> &studio_menus(StudioFrame *frame);
void studio_menus_sync(StudioFrame *frame);
void studio_focus_view(StudioFrame *frame);
View3D *studio_view3d(StudioFrame *frame);        // null when none
int studio_workspace(StudioFrame *frame);         // -1 when unknown
int studio_menu_count_id(void);                    // -1 when unknown
wxTopLevelWindow *studio_top(StudioFrame *frame);  // the frame as a window, null when unknown
void studio_tick(StudioFrame *frame);
void studio_log(const char *line);
void studio_set_workspace(StudioFrame *frame, int workspace);
void studio_arrange(StudioFrame *frame, int workspace);
void studio_accepts_files(wxWindow *text, StudioFrame *frame);
// The controller line the console shows for the start-up banner, never null; unset: the
// program's own version line.
const char *studio_sab_controller(void);
void studio_generator_open(StudioFrame *frame);
wxStyledTextCtrl *studio_listing(StudioFrame *frame, int k);
void studio_panes_read(StudioFrame *frame, const json_node *panes);
wxString studio_panes_text(StudioFrame *frame);   // "{}" when unknown
void studio_hide_pages(StudioFrame *frame);
void studio_top_bar_update(StudioFrame *frame);
