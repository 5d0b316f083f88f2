// The pages of the window's neighbouring subsystems that the main frame creates, feeds and asks.
// Stand-ins so far: plain panels, no-ops and honest "no" answers.
#pragma once

#include <string>

#include <wx/window.h>

class StudioFrame;

// CAM job page
wxWindow *cam_tree_create(wxWindow *parent, StudioFrame *frame);
wxWindow *cam_panel_create(wxWindow *parent, StudioFrame *frame);
wxWindow *cam_dock_create(wxWindow *parent, StudioFrame *frame, int i);
void cam_update(StudioFrame *frame, bool force = false);   // force: rebuild even when nothing moved
void cam_dock_update(StudioFrame *frame, bool force = false);   // force: even when hidden
void cam_undo(StudioFrame *frame);
void cam_view3d_leave(StudioFrame *frame);   // the CAM scenes leave the 3D view
void cam_end(void);
void cam_colours(StudioFrame *frame);
void cam_relang(StudioFrame *frame);
void cam_dock_relang(StudioFrame *frame);
// The window self-test's hooks on the CAM form: what the field with a key shows (its reading, its
// warning, whether it is marked refused), typing a text into it, and the first control past the
// form's right edge ("" none, "no panel" without a form). False when there is no such field.
bool cam_test_reads(const char *key, std::string *reads, std::string *warning, bool *refused);
bool cam_test_type(const char *key, const char *text);
std::string cam_panel_outside(void);

// set-up, probing and inspection pages
wxWindow *tooltable_create(wxWindow *parent, StudioFrame *frame);
void tooltable_update(wxWindow *table, bool force = false);
wxWindow *inspect_dock_create(wxWindow *parent, StudioFrame *frame);
void inspect_dock_sync(wxWindow *dock);   // repaints only after the model or the locale moved
wxWindow *setup_steps_create(wxWindow *parent, StudioFrame *frame);
wxWindow *setup_panel_create(wxWindow *parent, StudioFrame *frame);
void setup_update(StudioFrame *frame, bool force);
int export_workpiece(StudioFrame *frame);   // what the export answered, 0 when cancelled
void setup_leave(StudioFrame *frame);
void setup_select(StudioFrame *frame, int step);   // the setup panel's step 0-6, else follow the model
void setup_colours(StudioFrame *frame);
void setup_relang(StudioFrame *frame);
void setup_page_relang(StudioFrame *frame);
wxWindow *setup_probe(StudioFrame *frame);        // the probe panel, null without the page
int setup_selected(StudioFrame *frame);           // the card shown, -1 none
void setup_scroll_to(StudioFrame *frame, wxWindow *window);   // the window 8 px below the page's top
// The self-test's hooks on the set-up page; each does nothing, or answers empty, without the page.
void setup_test_field(StudioFrame *frame, int field, const char *text);
bool setup_test_enabled(StudioFrame *frame, int button);
int setup_test_tool_choice(StudioFrame *frame);
int setup_test_tool_change(StudioFrame *frame);
std::string setup_test_info(StudioFrame *frame);
std::string setup_test_material(StudioFrame *frame, const char *text, bool take);
void setup_test_choice(StudioFrame *frame, int which, int value);
void setup_test_button(StudioFrame *frame, int button);
std::string setup_test_outside(StudioFrame *frame);   // "" when nothing sticks out, "no panel" without the page
// Scrolls the nearest scrolled window at or above `window` by 3 scroll units a wheel step.
void wheel_scrolls(wxWindow *window, int steps);

// assistant
wxWindow *aicalls_create(wxWindow *parent, StudioFrame *frame);
void aicalls_update(wxWindow *calls, bool force = false);   // force: read now, shown or not
int aicalls_count(wxWindow *calls);
wxWindow *aibar_create(wxWindow *parent, StudioFrame *frame);
void aibar_sync(wxWindow *bar, bool force);
void ai_start(StudioFrame *frame, const char *folder, bool on);
void assistant_poll(void);
void assistant_open(StudioFrame *frame);
void activity_open(StudioFrame *frame);
void ai_connect(StudioFrame *frame);
void assistant_end(void);
void ai_end(void);
void assistant_relang(void);
void activity_relang(void);
void aicalls_relang(wxWindow *calls);
// The AI menu under the AI chip at (x, y) in `window`; its entries into a menu and its submenu.
struct sai_menu_entry_t;
class wxMenu;
void ai_menu(StudioFrame *frame, wxWindow *window, int x, int y);
void ai_menu_fill(wxMenu *popup, const sai_menu_entry_t *entries, int count);
// The AI models' desktop hooks: true when the clipboard took the text, when a handler took the URL.
bool clip_set(const char *text);
bool open_url(const char *url);
void ai_paste(StudioFrame *frame);   // an AI's program from the clipboard, loaded after the user's OK
class wxDialog;
wxDialog *connect_make(StudioFrame *frame);
wxDialog *ai_connect_test(StudioFrame *frame);   // shown without activation; the caller closes it

// libraries and manual
wxWindow *library_create(wxWindow *parent, StudioFrame *frame);
void library_update(StudioFrame *frame, bool force);
bool library_shown(StudioFrame *frame);
void library_show(StudioFrame *frame, bool show);
void library_words(StudioFrame *frame);
const char *library_test_keys(StudioFrame *frame);   // "" when every key fits
void library_parts(StudioFrame *frame);
void parts_answers(StudioFrame *frame);
void parts_autosave(StudioFrame *frame);
// The machine switcher (pages/machines.h): a switch restarts the program with another machine.
class SwitchPop;
void machines_switch(StudioFrame *frame, const char *id);
// The machine's saved layout; false when none was read.
bool machines_ui_load(StudioFrame *frame, int *workspace, int *dock_of, bool *folded);
void machines_ui_save(StudioFrame *frame, int workspace, const int *dock_of, bool folded);
bool machines_menu_key(int code, bool shift);
void machines_menu(StudioFrame *frame, wxWindow *bar, const wxPoint &at);
bool machines_menu_shown(void);
SwitchPop *machines_menu_window(void);   // null before the first opening
void machines_library(StudioFrame *frame);
wxWindow *machines_library_window(void);
void help_open(StudioFrame *frame, const char *topic);
wxWindow *help_window(void);                       // the manual window, null when closed
void help_place_read(const struct json_node *doc);   // the manual's place in the window-place file
const char *help_place_json(void);                 // its fragment for that file, "" when none
