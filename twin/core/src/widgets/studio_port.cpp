/*
 * Forwards the frame's services to function pointers in the global studio_hook table. Each wrapper
 * checks the hook, and the frame or argument it takes, before calling, so widgets keep working
 * when no hook is installed. Each then gives a fixed fallback: nothing, -1, null, false, an empty
 * string, an empty menu list, "{}" or version_line(). Command queries also reject ids above 162
 * before they reach the hook.
 */
#include "widgets/studio_port.h"

#include "foundation/version.h"

studio_port studio_hook;

void studio_command(StudioFrame *frame, int id)
{
    if (frame && studio_hook.command) studio_hook.command(frame, id);
}

int studio_pane_edge(StudioFrame *frame, wxWindow *child, const wxPoint &p, int *side)
{
    // A negative answer, or none, becomes -1 and clears *side when a side pointer was given.
    int e = frame && studio_hook.pane_edge ? studio_hook.pane_edge(frame, child, p, side) : -1;
    if (e < 0 && side) *side = 0;
    return e < 0 ? -1 : e;
}

void studio_sash_begin(StudioFrame *frame, int pane, const wxPoint &screen)
{
    if (frame && studio_hook.sash_begin) studio_hook.sash_begin(frame, pane, screen);
}

void studio_sash_move(StudioFrame *frame, const wxPoint &screen)
{
    if (frame && studio_hook.sash_move) studio_hook.sash_move(frame, screen);
}

void studio_sash_end(StudioFrame *frame)
{
    if (frame && studio_hook.sash_end) studio_hook.sash_end(frame);
}

void studio_pane_to(StudioFrame *frame, int pane, int size)
{
    if (frame && studio_hook.pane_to) studio_hook.pane_to(frame, pane, size);
}

void studio_view_dirty(StudioFrame *frame)
{
    if (frame && studio_hook.view_dirty) studio_hook.view_dirty(frame);
}

studio_vars *studio_vars_of(StudioFrame *frame)
{
    return frame && studio_hook.vars ? studio_hook.vars(frame) : nullptr;
}

bool pane_is_dock(int pane) { return pane >= 8 && pane <= 11; }

const sm_cmd_row *studio_cmd_info(unsigned id)
{
    // Ids above 162 never reach the hook.
    return id <= 162 && studio_hook.cmd_info ? studio_hook.cmd_info(id) : nullptr;
}

const char *studio_cmd_label(unsigned id)
{
    const char *s = id <= 162 && studio_hook.cmd_label ? studio_hook.cmd_label(id) : nullptr;
    return s ? s : "";
}

const char *studio_cmd_tip(int id)
{
    // The cast to unsigned turns a negative id into a huge one, so it fails the same bound.
    const char *s = (unsigned)id <= 162 && studio_hook.cmd_tip ? studio_hook.cmd_tip(id) : nullptr;
    return s ? s : "";
}

bool studio_cmd_enabled(unsigned id)
{
    return id <= 162 && studio_hook.cmd_enabled && studio_hook.cmd_enabled(id);
}

bool studio_cmd_checked(unsigned id)
{
    return id <= 162 && studio_hook.cmd_checked && studio_hook.cmd_checked(id);
}

const bridge_state_t *studio_state(void)
{
    return studio_hook.state ? studio_hook.state() : nullptr;
}

void studio_seek(double t)
{
    if (studio_hook.seek) studio_hook.seek(t);
}

const std::vector<std::pair<wxString, wxMenu *>> &studio_menus(StudioFrame *frame)
{
    // A static empty list lets the function return a reference when there is no frame, hook or
    // menu list.
    static const std::vector<std::pair<wxString, wxMenu *>> none;
    const std::vector<std::pair<wxString, wxMenu *>> *m =
        frame && studio_hook.menus ? studio_hook.menus(frame) : nullptr;
    return m ? *m : none;
}

void studio_menus_sync(StudioFrame *frame)
{
    if (frame && studio_hook.menus_sync) studio_hook.menus_sync(frame);
}

void studio_focus_view(StudioFrame *frame)
{
    if (frame && studio_hook.focus_view) studio_hook.focus_view(frame);
}

View3D *studio_view3d(StudioFrame *frame)
{
    return frame && studio_hook.view3d ? studio_hook.view3d(frame) : nullptr;
}

int studio_workspace(StudioFrame *frame) { return frame && studio_hook.workspace ? studio_hook.workspace(frame) : -1; }

int studio_menu_count_id(void)
{
    return studio_hook.menu_count_id ? studio_hook.menu_count_id() : -1;
}

wxTopLevelWindow *studio_top(StudioFrame *frame)
{
    return frame && studio_hook.top ? studio_hook.top(frame) : nullptr;
}

void studio_tick(StudioFrame *frame)
{
    if (frame && studio_hook.tick) studio_hook.tick(frame);
}

void studio_log(const char *line)
{
    if (line && studio_hook.log) studio_hook.log(line);
}

void studio_set_workspace(StudioFrame *frame, int workspace)
{
    if (frame && studio_hook.set_workspace) studio_hook.set_workspace(frame, workspace);
}

void studio_arrange(StudioFrame *frame, int workspace)
{
    if (frame && studio_hook.arrange) studio_hook.arrange(frame, workspace);
}

void studio_accepts_files(wxWindow *text, StudioFrame *frame)
{
    if (text && frame && studio_hook.accepts_files) studio_hook.accepts_files(text, frame);
}

const char *studio_sab_controller(void)
{
    const char *s = studio_hook.sab_controller ? studio_hook.sab_controller() : nullptr;
    // Falls back to version_line() when the hook is missing or returns null.
    return s ? s : version_line();
}

void studio_generator_open(StudioFrame *frame)
{
    if (frame && studio_hook.generator_open) studio_hook.generator_open(frame);
}

wxStyledTextCtrl *studio_listing(StudioFrame *frame, int k)
{
    return frame && studio_hook.listing ? studio_hook.listing(frame, k) : nullptr;
}

void studio_panes_read(StudioFrame *frame, const json_node *panes)
{
    if (frame && studio_hook.panes_read) studio_hook.panes_read(frame, panes);
}

wxString studio_panes_text(StudioFrame *frame)
{
    // With no frame or hook, the panes text is an empty JSON object.
    return frame && studio_hook.panes_text ? studio_hook.panes_text(frame) : wxString("{}");
}

void studio_hide_pages(StudioFrame *frame)
{
    if (frame && studio_hook.hide_pages) studio_hook.hide_pages(frame);
}

void studio_top_bar_update(StudioFrame *frame)
{
    if (frame && studio_hook.top_bar_update) studio_hook.top_bar_update(frame);
}
