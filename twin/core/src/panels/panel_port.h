// The main frame sits above the panels; panels reach it only through this record, which the frame
// fills when it is built. An unset entry does nothing: a query answers "no", "none" or 0.
#pragma once

#include <wx/string.h>

class StudioFrame;
class wxWindow;
class DockTabs;
class RightPanel;

struct panel_port {
    void (*command)(StudioFrame *frame, int cmd);
    void (*tick)(StudioFrame *frame);
    void (*log)(const char *line);
    void (*speed_menu)(StudioFrame *frame);
    int (*workspace)(StudioFrame *frame);
    void (*set_workspace)(StudioFrame *frame, int ws);
    int (*dock_page)(StudioFrame *frame);
    bool (*dock_folded)(StudioFrame *frame);
    void (*set_dock)(StudioFrame *frame, int page);
    int (*dock_tabs_of)(StudioFrame *frame, int ws, int *pages);   // pages holds 5; the count
    DockTabs *(*dock_tabs)(StudioFrame *frame);
    void (*focus_view)(StudioFrame *frame);
    wxWindow *(*dock_listing)(StudioFrame *frame);
    bool (*library_shown)(StudioFrame *frame);
    bool (*switcher_shown)(StudioFrame *frame);
    int (*aicalls_count)(StudioFrame *frame);
    void (*ai_menu)(StudioFrame *frame, wxWindow *window, int x, int y);
    double (*now)(void);   // the panels' clock; unset: plat_now
    RightPanel *(*right_panel)(StudioFrame *frame);
    bool (*listing_follows)(StudioFrame *frame);   // the listings follow the executing line
    void (*listing_set_follow)(StudioFrame *frame, bool on);
    void (*listing_show)(wxWindow *listing, int line);
    int (*listing_bars_source)(StudioFrame *frame);   // 0 none yet, 1 this run so far, 2 the last run
    int (*cam_version)(StudioFrame *frame);           // the newest CAM job version number
    wxString (*model_text)(StudioFrame *frame);       // the diagnostics page's "Model and data" text
    void (*restart_open)(StudioFrame *frame);         // the restart window on the restart line
    void (*dock_yield)(StudioFrame *frame, bool yield);   // the dock makes room for the AI request bar
};
extern panel_port panel_hook;

void panel_command(StudioFrame *frame, int cmd);
void panel_tick(StudioFrame *frame);
int panel_workspace(StudioFrame *frame);   // -1 when unknown
bool panel_library_shown(StudioFrame *frame);
bool panel_switcher_shown(StudioFrame *frame);
double panel_now(void);   // monotonic seconds
void panel_restart_open(StudioFrame *frame);
void panel_dock_yield(StudioFrame *frame, bool yield);
// The dock pages the workspace offers into pages (5 entries); Run's when the frame cannot say.
int panel_dock_tabs_of(StudioFrame *frame, int ws, int *pages);
bool panel_listing_follows(StudioFrame *frame);
void panel_listing_set_follow(StudioFrame *frame, bool on);
