// Command dispatch and keys: every menu item, key and drawn button ends as a command index here;
// the frame runs its own view, workspace, dock, window and file commands and hands the others to
// the studio model, then ticks. The key table is a plain function over a host record so that it
// can be checked without a window.
#include <cstring>
#include <string>

#include <wx/defs.h>
#include <wx/msgdlg.h>

#include "editor/editor.h"
#include "editor/listing.h"
#include "editor/program_print.h"
#include "foundation/i18n.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "panels/panels.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_setup.h"
#include "studio_edit/studio_edit.h"
#include "support_ui/support_ui.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/drawn.h"
#include "window/frame_logic.h"
#include "window/gui_app.h"
#include "studio/sgn.h"
#include "studio/studio_info.h"
#include "window/studio_frame.h"

// ---- the key table ------------------------------------------------------------------------------

static const int fkeys[12] = {2, 1, 4, 5, 68, 69, 70, 10, 11, 12, 13, 3};

// Arrows give 0 to 3 (left, right, down, up) and Page Down and Page Up give 4 and 5, which
// is_arrow leaves out; main and numpad keys give the same direction.
static int jog_direction(int code)
{
    switch (code) {
    case WXK_LEFT: case WXK_NUMPAD_LEFT: return 0;
    case WXK_RIGHT: case WXK_NUMPAD_RIGHT: return 1;
    case WXK_DOWN: case WXK_NUMPAD_DOWN: return 2;
    case WXK_UP: case WXK_NUMPAD_UP: return 3;
    case WXK_PAGEDOWN: case WXK_NUMPAD_PAGEDOWN: return 4;
    case WXK_PAGEUP: case WXK_NUMPAD_PAGEUP: return 5;
    default: return -1;
    }
}

static bool is_arrow(int code)
{
    int d = jog_direction(code);
    return d >= 0 && d <= 3;
}

static bool is_enter(int code) { return code == WXK_RETURN || code == WXK_NUMPAD_ENTER; }

static void run(const fk_host *h, int cmd) { if (h->command) h->command(h->user, cmd); }
static bool ask(bool (*fn)(void *), const fk_host *h) { return fn && fn(h->user); }

// A fresh press without Ctrl or Alt runs the key's entry in fkeys, so F1 runs command 2 and F12
// runs 3. Otherwise the key counts as used when it is F10 or has no Alt. So Alt+F4 returns false
// and is passed on, while Ctrl+F5 is swallowed without running anything.
static bool function_key(const fk_host *h, int code, int mods, bool down, bool repeat)
{
    if (down && !repeat && !(mods & (FK_CTRL | FK_ALT))) {
        run(h, fkeys[code - WXK_F1]);
        return true;
    }
    return code == WXK_F10 || !(mods & FK_ALT);
}

// Arrange mode's keys; 1 used, 0 not used, -1 go on with the usual keys.
static int arrange_key(const fk_host *h, int code, int mods)
{
    // Shift is bit 1 and Ctrl is bit 2, so Ctrl+Shift+arrow passes 3.
    int m = (mods & FK_SHIFT ? 1 : 0) | (mods & FK_CTRL ? 2 : 0);
    auto take = [&](int key) { return h->ss_key && h->ss_key(h->user, key, m); };
    if (is_arrow(code)) {
        static const int arrange[4] = {FK_ARRANGE_LEFT, FK_ARRANGE_RIGHT, FK_ARRANGE_DOWN, FK_ARRANGE_UP};
        // An arrow the arrange handler refuses falls through (-1) to the jog keys.
        return take(arrange[jog_direction(code)]) ? 1 : -1;
    }
    // An Enter that is not taken still ends here, unused, without reaching the usual keys.
    if (is_enter(code)) return take(FK_ARRANGE_ENTER) ? 1 : 0;
    // Escape that is not taken goes on to the usual keys, where it may stop a jog, except with
    // Ctrl, which is then unused.
    if (code == WXK_ESCAPE) return take(FK_ARRANGE_ESC) ? 1 : (mods & FK_CTRL) ? 0 : -1;
    bool shift = mods & FK_SHIFT;
    // E and Q pass only the Shift flag (0 or 1) to ss_key, not the combined m. Ctrl+E is never
    // handed on.
    if (code == 'E') return (mods & FK_CTRL) ? 0 : h->ss_key && h->ss_key(h->user, 'E', shift) ? 1 : 0;
    if (code == 'Q' && (mods & FK_CTRL)) return -1;   // "app.quit" as outside arrange mode
    if (code == 'Q') return h->ss_key && h->ss_key(h->user, 'Q', shift) ? 1 : 0;
    return -1;
}

// Alt never jogs. Ctrl with a main-keyboard arrow runs one of the ov commands once per press. Ctrl
// with Page Up or Down, or with a numpad arrow, is unused.
static bool jog_key(fk_state *st, const fk_host *h, int dir, int code, int mods, bool repeat)
{
    if (mods & FK_ALT) return false;
    if (mods & FK_CTRL) {
        static const int ov[4] = {57, 59, 54, 56};   // left, right, down, up
        if (dir > 3) return false;
        if (code >= WXK_NUMPAD_LEFT && code <= WXK_NUMPAD_DOWN) return false;
        if (!repeat) run(h, ov[dir]);
        return true;
    }
    // Repeats are consumed without acting, because a held jog is ended by the key's release in
    // fk_key.
    if (repeat) return true;
    int step = h->jog_step ? h->jog_step(h->user) : 0;
    // With a step setting of 5, or with Shift, the jog is held. It starts only if no other jog key
    // is held and jog_press accepts it, and the code is recorded so that only this key's release
    // ends it. Otherwise a single step is sent.
    if (step != 5 && !(mods & FK_SHIFT)) {
        if (h->jog_press) h->jog_press(h->user, dir, false);
    } else if (st->held_jog_key < 0 && h->jog_press && h->jog_press(h->user, dir, true)) {
        st->held_jog_key = code;
        st->held_jog_watch = st->in_char_hook;
    }
    return true;
}

// Ctrl+digit 1 to 4 maps to 41 to 44, so Ctrl+3 runs 43. Ctrl+Z is used only in workspace 1;
// elsewhere it is returned unused so it reaches the focused control.
static bool ctrl_key(const fk_host *h, int code, int mods, bool repeat)
{
    int cmd = -1;
    switch (code) {
    case WXK_TAB: cmd = (mods & FK_SHIFT) ? 133 : 132; break;
    case '0': cmd = 63; break;
    case '1': case '2': case '3': case '4': cmd = 41 + code - '1'; break;
    case 'J': cmd = 134; break;
    case 'O': cmd = 64; break;
    case 'Q': cmd = 162; break;
    case 'X': cmd = 3; break;
    case 'Z':
        if (!h->workspace || h->workspace(h->user) != 1) return false;
        if (!repeat && h->cam_undo) h->cam_undo(h->user);
        return true;
    default: return false;
    }
    // Repeats of a mapped key are consumed but do not run the command again.
    if (!repeat) run(h, cmd);
    return true;
}

// Escape is used only while the machine state string is exactly "Jog". Space is left to a drawn
// widget that takes it. Comma and dot turn the handwheel by one step, or ten with Shift (Shift+','
// gives -10), and are consumed even when no handwheel axis is set. Digits and X, Y, Z run on
// repeats too.
static bool plain_key(const fk_host *h, int code, int mods, bool repeat)
{
    switch (code) {
    case WXK_ESCAPE: {
        const char *s = h->state ? h->state(h->user) : nullptr;
        if (!s || strcmp(s, "Jog") != 0) return false;
        run(h, 34);
        return true;
    }
    case WXK_SPACE:
        if (ask(h->takes_space, h)) return false;
        if (!repeat) run(h, 69);
        return true;
    case ',': case '.':
        if (h->mpg_axis && h->mpg_axis(h->user) > 0 && h->mpg_turn)
            h->mpg_turn(h->user, (code == ',' ? -1 : 1) * (mods & FK_SHIFT ? 10 : 1));
        return true;
    case '/': case '?': run(h, 156); return true;
    case '1': case '2': case '3': case '4': case '5': case '6': run(h, 35 + code - '1'); return true;
    case 'X': case 'Y': case 'Z': run(h, 46 + code - 'X'); return true;
    default: return false;
    }
}

// F-keys come first, even while typing. A release matters only for the held jog key. Typing then
// blocks every other key, and arrange mode may claim a key before jogging, Ctrl, Alt and plain
// keys are tried in turn.
bool fk_key(fk_state *st, const fk_host *h, int code, int mods, bool down, bool repeat)
{
    if (code >= WXK_F1 && code <= WXK_F12) return function_key(h, code, mods, down, repeat);
    if (!down) {
        if (code != st->held_jog_key) return false;
        st->held_jog_key = -1;
        if (h->jog_release) h->jog_release(h->user);
        return true;
    }
    if (ask(h->typing, h)) return false;
    if (ask(h->arranging, h) && !(mods & FK_ALT)) {
        int r = arrange_key(h, code, mods);
        if (r >= 0) return r == 1;
    }
    int dir = jog_direction(code);
    if (dir >= 0) return jog_key(st, h, dir, code, mods, repeat);
    if ((mods & FK_CTRL) && !(mods & FK_ALT)) return ctrl_key(h, code, mods, repeat);
    if (mods & FK_CTRL) return false;
    // Alt+1 to 6 gives 126 to 131, which OwnCommand turns into workspace 0 to 5. Alt+3 runs 128
    // and selects workspace 2 if it is shown.
    if (mods & FK_ALT) {
        if (code < '1' || code > '6') return false;
        run(h, 126 + code - '1');
        return true;
    }
    return plain_key(h, code, mods, repeat);
}

// Letters keep their code. Otherwise hardware codes 10 to 18 give '1' to '9', 19 gives '0', and 59
// to 61 give ',', '.' and '/'; any other code passes through unchanged.
int fk_layout_code(int code, int hardware)
{
    if (code >= 'A' && code <= 'Z') return code;
    if (hardware >= 10 && hardware <= 19) return hardware == 19 ? '0' : '1' + hardware - 10;
    static const char punct[3] = {',', '.', '/'};
    if (hardware >= 59 && hardware <= 61) return punct[hardware - 59];
    return code;
}

// ---- the frame's commands -----------------------------------------------------------------------

static void view_command(view3d *m, int cmd, StudioFrame *f)
{
    // Without a model, view commands do nothing. Commands 94 to 97 pick presets 0 to 3, 102 to 107
    // pick trail modes 0 to 5, and 108 to 110 pick stock modes 0 to 2.
    if (!m) return;
    if (cmd >= 94 && cmd <= 97) v3d_preset(m, cmd - 94);
    else if (cmd == 98) f->trail_shown = !f->trail_shown, v3d_show(m, f->trail_shown, f->path_shown);
    else if (cmd == 99) f->path_shown = !f->path_shown, v3d_show(m, f->trail_shown, f->path_shown);
    else if (cmd == 100) v3d_pip_set(m, !v3d_pip_on(m));
    else if (cmd == 101) v3d_clear_trail(m);
    else if (cmd >= 102 && cmd <= 107) v3d_trail_mode(m, (uint32_t)(cmd - 102));
    else if (cmd >= 108 && cmd <= 110) v3d_stock_mode(m, (uint32_t)(cmd - 108));
}

static void keys_text(StudioFrame *f)
{
    const char *text = sm_keys_text();
    if (f->vars.self_test) {
        f->Log(text);
        return;
    }
    wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(sm_cmd_label(156)), wxOK | wxICON_INFORMATION, f);
}

// Step 5 is -1 modulo 6, so Ctrl+Shift+Tab from workspace 0 tries 5 first. If none of the six
// tries finds a shown workspace, the start is kept.
static int next_workspace(int w, int step)
{
    int start = w;
    for (int i = 0; i < 6; i++) {
        w = (w + step) % 6;
        if (sm_workspace_shown(w)) return w;
    }
    return start;
}

// The frame's own commands; false when the command is the studio model's. `done` is set for the
// commands that end at once, without the settings check and the tick.
bool StudioFrame::OwnCommand(int cmd, bool *done)
{
    view3d *m = view ? view3d_model(view) : nullptr;
    bool st = vars.self_test;
    *done = false;
    switch (cmd) {
    case 64: OpenProgram(); return true;
    case 65: ExamplesMenu(); return true;
    case 116: ExportCurves(); return true;
    case 161: About(); return true;
    case 68:
        // The run command moves workspace 1 or 2 to 3 before handing the command on to the studio
        // model.
        if (top_bar->workspace == 1 || top_bar->workspace == 2) SetWorkspace(3);
        sm_run(68);
        return true;
    case 111:
        // Entering arrange mode from another workspace switches to workspace 0 first, and does
        // nothing if workspace 0 is hidden. Leaving arrange mode needs no switch.
        if (!ss_arranging() && top_bar->workspace != 0) {
            if (!sm_workspace_shown(0)) return true;
            SetWorkspace(0);
        }
        ss_arrange(!ss_arranging());
        if (ss_arranging()) FocusView();
        setup_update(this, true);
        return true;
    case 112:
        if (!st && sm_cmd_enabled(112)) export_workpiece(this);
        return true;
    // Assigning inside the return sets done and returns true in one step.
    case 113: library_parts(this); return *done = true;
    case 114: if (!st && sm_cmd_enabled(114)) part_save_dialog(this); return *done = true;
    case 115: if (!st && sm_cmd_enabled(115)) part_load_start(this); return *done = true;
    case 118: FactoryReset(); return *done = true;
    case 117:
        // A printed listing ends here. Otherwise, only an empty listing gets a log line.
        if (!st && program_print(this, dock_listing, wxString::FromUTF8(sm_machine_bar()->part_name))) return true;
        if (dock_listing->GetLength() == 0) {
            std::string line = std::string("» ") + i18n_gettext("print", "Nothing to print: open or load a program first");
            Log(line.c_str());
        }
        return true;
    case 119: machines_menu(this, top_bar, wxPoint(top_bar->machine_rect.x, top_bar->machine_rect.GetBottom() + 3));
        return *done = true;
    case 120: machines_library(this); return *done = true;
    case 121: settings_open(this, 0); return *done = true;
    case 122: auditlog_open(this); return *done = true;
    case 123: assistant_open(this); return *done = true;
    case 124: activity_open(this); return *done = true;
    case 125: ai_connect(this); return *done = true;
    case 132: case 133: SetWorkspace(next_workspace(top_bar->workspace, cmd == 132 ? 1 : 5)); return true;
    case 134: FoldDock(!dock_tabs->folded); return true;
    case 149:
        for (int &s : pane_size) s = 0;
        ApplyPanes();
        return true;
    case 155: if (!st) help_open(this, ""); return true;
    case 156: keys_text(this); return true;
    case 158: if (!st) report_dialog(this, about_display(this), "", 0, ""); return true;
    case 159: if (!st) reports_dialog(this, about_display(this)); return true;
    case 160: diag_dialog(this, about_display(this)); return true;
    case 162: Close(false); return *done = true;
    default: break;
    }
    // The comma operator runs the view command and then yields true.
    if (cmd >= 94 && cmd <= 110) return view_command(m, cmd, this), true;
    if (cmd >= 126 && cmd <= 131) {
        if (sm_workspace_shown(cmd - 126)) SetWorkspace(cmd - 126);
        return true;
    }
    if (cmd >= 135 && cmd <= 144) {
        if (sm_cmd_shown((sm_cmd_t)cmd)) SetDock(cmd - 135);
        return true;
    }
    return false;
}

void StudioFrame::Command(int cmd)
{
    // Out-of-range commands are ignored. The settings revision is compared after the command: a
    // change from commands 150 to 154 calls LevelChanged, and any other change calls Appearance.
    // Every command except those that set done then ticks.
    if (cmd < 0 || cmd > 162) return;
    int rev = sm_settings_rev();
    bool done = false;
    if (OwnCommand(cmd, &done)) {
        if (done) return;
        if (sm_settings_rev() != rev) Appearance();
    } else {
        sm_run((sm_cmd_t)cmd);
        if (sm_settings_rev() != rev) {
            if (cmd >= 150 && cmd <= 154) LevelChanged();
            else Appearance();
        }
    }
    Tick();
}

// Menu ids are offset by 6100, so id 6164 runs command 64, which opens a program.
void StudioFrame::OnMenu(wxCommandEvent &e) { Command(e.GetId() - 6100); }

// ---- keys ---------------------------------------------------------------------------------------

static StudioFrame *host_frame(void *user) { return static_cast<StudioFrame *>(user); }

static const fk_host *frame_keys(StudioFrame *f)
{
    // One static record serves every call; it is refilled each time with this frame as user. The
    // lambdas capture nothing, so they convert to plain function pointers and reach the frame
    // through user.
    static fk_host h;
    h.user = f;
    h.command = [](void *u, int cmd) { host_frame(u)->Command(cmd); };
    h.jog_press = [](void *, int dir, bool held) { return sm_jog_press(dir, held); };
    h.jog_release = [](void *) {
        sm_jog_release();
    };
    h.mpg_turn = [](void *, int n) {
        sm_mpg_turn(n);
    };
    h.jog_step = [](void *) { return (int)sm_manual()->step; };
    h.mpg_axis = [](void *) { return (int)sm_manual()->mpg_axis; };
    h.workspace = [](void *u) { return host_frame(u)->top_bar->workspace; };
    h.state = [](void *) {
        const bridge_state_t *s = sm_state();
        // With no state an empty string is returned, so a plain Escape never matches "Jog".
        return s ? (const char *)s->state : "";
    };
    h.typing = [](void *u) { return host_frame(u)->typing(); };
    // Arrange keys apply only while the middle area is shown.
    h.arranging = [](void *u) { return ss_arranging() && host_frame(u)->middle->IsShown(); };
    h.ss_key = [](void *, int key, int mods) { return ss_key(key, mods); };
    h.takes_space = [](void *) { return drawn_takes_space(); };
    h.cam_undo = [](void *u) { cam_undo(host_frame(u)); };
    return &h;
}

bool StudioFrame::Key(int code, int mods, bool down, bool repeat)
{
    return fk_key(&keys, frame_keys(this), code, mods, down, repeat);
}

void StudioFrame::KeyUp(int code) { Key(code, 0, false, false); }

void StudioFrame::OnCharHook(wxKeyEvent &e)
{
    int mods = (e.ControlDown() ? FK_CTRL : 0) | (e.ShiftDown() ? FK_SHIFT : 0) | (e.AltDown() ? FK_ALT : 0);
    int code = e.GetKeyCode();
    drawn_tab_key(code == WXK_TAB && !(mods & (FK_CTRL | FK_ALT)), mods & FK_SHIFT);
    // While a title-bar menu or title is active, it takes every key.
    if (title_bar && (title_bar->open_menu >= 0 || title_bar->key_title >= 0)) {
        title_bar->MenuKey(e);
        return;
    }
    if (machines_menu_key(code, mods & FK_SHIFT)) return;
    if (title_bar && (mods & FK_ALT) && !(mods & FK_CTRL) && code <= 299 && wxIsalpha(code)) {
        int popups = title_bar->OpenPopups();
        title_bar->KeyMenu(code);
        // Alt+letter is consumed only when it changed the open popups or left the bar in menu
        // mode; otherwise it goes on down the chain.
        if (title_bar->OpenPopups() != popups || title_bar->open_menu >= 0 || title_bar->key_title >= 0) return;
    }
    if (program_key(program_page, code, mods)) return;
    // wxGTK leaves the event's auto-repeat flag unset here: a second press of the key still down
    // is the repeat (the application's filter clears `down_hw` at every release).
    int hw = (int)e.GetRawKeyFlags();
    bool repeat = hw == down_hw;
    down_hw = hw;
    code = fk_layout_code(code, hw);
    // The flag is set around the call so that a held jog started here records, in held_jog_watch,
    // that it came from the char hook.
    keys.in_char_hook = true;
    bool used = Key(code, mods, true, repeat);
    keys.in_char_hook = false;
    // Unused keys are skipped on to the focused control.
    if (!used) e.Skip();
}
