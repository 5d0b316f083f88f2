// The machine switcher. A switch never swaps machines inside a running window: it makes the other
// machine current in the registry, asks for a restart and closes the window on its normal path,
// whose exit saves the machine being left. The layout of a window goes to the machine it started
// with, whatever the registry names by the time it closes.
#include "pages/machines.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/graphics.h>
#include <wx/srchctrl.h>
#include <wx/toplevel.h>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "session/machines.h"
#include "studio/studio.h"
#include "studio/studio_aiact.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The one switcher popup; machines_menu creates it on first use and the popup's own destroy
// handler sets this back to null, so the next call builds a fresh one.
static SwitchPop *switcher;
// machines_ui_save writes to the layout file of this id, not of the current machine; an empty id
// is handed to mach_ui_file as null by sw_ui_path.
static char sw_window_machine[40];   // the machine this window started with; "" before the layout read

// Height of every row in the list; switch_list_height, Draw's row loops and the footer offset all
// step by it.
static const double SW_ROW_H = 47.52;

// False when the frame has no studio_vars, so a missing frame counts as a normal run.
static bool sw_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

static void sw_log(const char *text)
{
    std::string line = std::string("» ") + text;
    studio_log(line.c_str());
}

// Later on the window thread, through the main window when there is one.
static void sw_post(StudioFrame *frame, std::function<void()> fn)
{
    // Falls back to the application when there is no main window; with neither, the function is
    // dropped and never runs.
    if (wxTopLevelWindow *top = studio_top(frame)) top->CallAfter(fn);
    else if (wxTheApp) wxTheApp->CallAfter(fn);
}

// ---- switch ----------------------------------------------------------------------------------

void machines_switch(StudioFrame *frame, const char *id)
{
    // Returns without a word for a null or unknown id and for the machine already current; only
    // the self-test and busy refusals are logged.
    const mach_t *cur = mach_current();
    const mach_t *m = id ? mach_find(id) : nullptr;
    if (!m || (cur && !strcmp(cur->id, m->id))) return;
    if (sw_self_test(frame)) {
        sw_log(i18n_gettext(nullptr, "The self-test keeps to its own machine"));
        return;
    }
    const bridge_state_t *s = sm_state();
    // A running job or a busy example blocks the switch, since the restart would cut them off.
    if (s && (s->job.running || s->example.busy)) {
        sw_log(i18n_gettext(nullptr, "Stop the program before switching machines"));
        return;
    }
    // The id and name are copied into strings before the registry changes, so the message below
    // does not read through m after mach_set_current.
    std::string target = m->id, name = m->name;
    // When the registry refuses the new machine nothing is logged and no restart or close is asked
    // for.
    if (!mach_set_current(target.c_str())) return;
    char text[400];
    // TRANSLATORS: %s is the name of the machine the program starts again with.
    tr_snprintf(text, sizeof text,
                i18n_gettext(nullptr, "Switching to %s: this machine is kept as it is, the program starts again with that one"),
                name.c_str());
    sw_log(text);
    // Restart is requested before the close, and the close needs a frame; each hook is skipped
    // when unset.
    if (studio_hook.restart) studio_hook.restart();
    if (frame && studio_hook.close) studio_hook.close(frame);
}

// ---- layout file -----------------------------------------------------------------------------

// The file's bytes, at most cap of them; false when it cannot be read or is longer than cap
// (unless cut is set, which keeps the first cap bytes).
static bool sw_bytes(const char *path, size_t cap, bool cut, std::string *out)
{
    int why = 0;
    FILE *f = plat_fopen_regular(path, true, &why);
    if (!f) return false;
    // Reading cap + 1 bytes tells a file of exactly cap bytes from a longer one: with cap 65536 a
    // 70000-byte file gives n = 65537, so ok is false unless cut, and out keeps 65536 bytes either
    // way.
    out->assign(cap + 1, '\0');
    size_t n = fread(&(*out)[0], 1, cap + 1, f);
    bool ok = !ferror(f) && (cut || n <= cap);
    fclose(f);
    out->resize(n > cap ? cap : n);
    return ok;
}

// An integer from a JSON number, truncated; false for anything else or a value no int holds.
static bool sw_int(json_node *n, int *out)
{
    // Truncates toward zero: 3.9 gives 3 and -2.5 gives -2; 1e10, NaN, infinity and non-numbers
    // fail and leave out untouched.
    if (!n || n->kind != JSON_NUMBER || !std::isfinite(n->number)) return false;
    double t = std::trunc(n->number);
    if (t < INT_MIN || t > INT_MAX) return false;
    *out = (int)t;
    return true;
}

static bool sw_ui_path(const char *id, char *out, size_t size)
{
    return mach_ui_file(id && *id ? id : nullptr, out, size);
}

bool machines_ui_load(StudioFrame *frame, int *workspace, int *dock_of, bool *folded)
{
    // In self-test the machine is not recorded, and machines_ui_save also returns early in
    // self-test, so neither touches a layout file.
    if (sw_self_test(frame)) return false;
    const mach_t *cur = mach_current();
    // The machine is recorded before the file is read, so even when the file is missing or bad the
    // later save goes to the machine this window started with; this call must come before
    // machines_ui_save.
    snprintf(sw_window_machine, sizeof sw_window_machine, "%s", cur ? cur->id : "");
    char path[1200];
    std::string text;
    // Files over 64 KiB are rejected whole rather than cut, since a cut JSON text would not parse.
    if (!sw_ui_path(sw_window_machine, path, sizeof path) || !sw_bytes(path, 65536, false, &text)) return false;
    json_node *root = json_parse(text.c_str(), nullptr, 0);
    if (!root || root->kind != JSON_OBJECT) {
        json_free(root);
        return false;
    }
    // workspace defaults to 3 when absent or not an int-sized number; no range check is made here.
    int ws = 3;
    if (!sw_int(json_get(root, "workspace"), &ws)) ws = 3;
    if (workspace) *workspace = ws;
    json_node *f = json_get(root, "folded");
    // Only a JSON true folds; a missing key, a number or a string gives false.
    if (folded) *folded = f && f->kind == JSON_BOOL && f->flag;
    json_node *dock = json_get(root, "dock");
    // At most six dock entries are read; entries that are not numbers leave the caller's value in
    // place, and values are truncated then clamped to 0..9, so 12.7 becomes 9, -3 becomes 0 and an
    // infinity becomes 9.
    for (size_t i = 0; dock_of && dock && dock->kind == JSON_ARRAY && i < dock->count && i < 6; i++) {
        json_node *e = json_at(dock, i);
        if (!e || e->kind != JSON_NUMBER || std::isnan(e->number)) continue;
        double shown = std::trunc(e->number);
        dock_of[i] = shown < 0 ? 0 : shown > 9 ? 9 : (int)shown;
    }
    // Panes are read only after the object has parsed; when loading fails earlier the panes stay
    // as they were.
    studio_panes_read(frame, json_get(root, "panes"));
    json_free(root);
    return true;
}

void machines_ui_save(StudioFrame *frame, int workspace, const int *dock_of, bool folded)
{
    if (sw_self_test(frame) || !dock_of) return;
    char path[1200], tmp[1300];
    if (!sw_ui_path(sw_window_machine, path, sizeof path)) return;
    std::string panes(studio_panes_text(frame).utf8_str());
    char line[512];
    // Six dock slots are always written, so dock_of must hold at least six ints; the panes text is
    // spliced in unquoted as the value of "panes".
    snprintf(line, sizeof line, "{\"workspace\":%d,\"folded\":%s,\"dock\":[%d,%d,%d,%d,%d,%d],\"panes\":", workspace,
             folded ? "true" : "false", dock_of[0], dock_of[1], dock_of[2], dock_of[3], dock_of[4], dock_of[5]);
    std::string text = line + panes + "}\n";
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    plat_out o;
    // The text goes to path.tmp and plat_out_close is told whether fwrite wrote every byte; when
    // the open fails nothing is written.
    FILE *f = plat_out_open(&o, path, tmp);
    if (f) plat_out_close(&o, fwrite(text.data(), 1, text.size(), f) == text.size());
}

int switch_last_workspace(const char *ui_file)
{
    std::string text;
    // Only the first 2047 bytes are read so a paint stays cheap; a file longer than that is cut
    // and will usually fail to parse, giving -1.
    if (!ui_file || !sw_bytes(ui_file, 2047, true, &text)) return -1;
    json_node *root = json_parse(text.c_str(), nullptr, 0);
    int ws = -1;
    // Only workspaces 0 to 5 count; anything else or an unreadable file gives -1, which Draw takes
    // as no "Last:" line.
    if (!sw_int(json_get(root, "workspace"), &ws) || ws < 0 || ws > 5) ws = -1;
    json_free(root);
    return ws;
}

// ---- popup -----------------------------------------------------------------------------------

int switch_list_height(int rows, int practice)
{
    // At least one practice row is counted because Draw paints a "None now" row when there are
    // none, and the extra one is the real-machine row. With 3 machines and 0 practice: (3 + 1 + 1)
    // × 47.52 = 237.6, plus 192.68, gives 430.
    int p = practice > 1 ? practice : 1;
    return (int)((rows + p + 1) * SW_ROW_H + 108.01 + 33.67 + 51);
}

int switch_step(int selected, int rows, int dir)
{
    if (rows <= 0) return -1;
    // Up with nothing chosen starts from the bottom, as Down starts from the top
    if (dir < 0) return selected < 0 ? rows - 1 : (rows + selected - 1) % rows;
    // With no selection, -1 + 1 makes Down start at row 0.
    return (selected + 1) % rows;
}

// A practice-table row counts only when its column 1 holds something other than the dash.
static bool sw_practice_row(int r) { return strcmp(sac_cell(SAC_MACHINES, r, 1), "—") != 0; }

int switch_practice_count(void)
{
    int p = 0;
    for (int r = 0; r < sac_rows(SAC_MACHINES); r++) p += sw_practice_row(r);
    return p;
}

// The field filters the list, and arrow, Enter and Escape keys reach NavKey from the popup, the
// field and the field's own child controls, whichever has the focus.
SwitchPop::SwitchPop(wxWindow *parent, StudioFrame *frame_)
    : wxPopupTransientWindow(parent, wxBORDER_NONE), frame(frame_)
{
    field = new wxSearchCtrl(this, wxID_ANY, wxString());
    field->ShowCancelButton(true);
    list = new SwitchList(this, frame_);
    field->Bind(wxEVT_TEXT, [this](wxCommandEvent &) {
        list->search = field->GetValue();
        list->Rows();
        // A non-empty search preselects the first match so Enter switches straight away; clearing
        // it drops the selection.
        list->selected = !list->search.empty() && !list->rows.empty() ? 0 : -1;
        Fit2();
    });
    field->Bind(wxEVT_SEARCH, [this](wxCommandEvent &) { list->Go(list->selected); });
    auto keys = [this](wxKeyEvent &e) {
        if (!NavKey(e.GetKeyCode())) e.Skip();
    };
    // Keys NavKey does not take are skipped on so typing still reaches the search box.
    Bind(wxEVT_CHAR_HOOK, keys);
    field->Bind(wxEVT_KEY_DOWN, keys);
    for (wxWindow *child : field->GetChildren()) child->Bind(wxEVT_KEY_DOWN, keys);
    Bind(wxEVT_SHOW, [this](wxShowEvent &e) {
        // On hiding, the anchor is repainted so it can drop any look it took while the popup was
        // open.
        if (!e.IsShown() && anchor) anchor->Refresh(false);
        e.Skip();
    });
    Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent &e) {
        // The event-object test keeps a child's destroy event, passed up to here, from clearing
        // the pointer.
        if (e.GetEventObject() == this && switcher == this) switcher = nullptr;
        e.Skip();
    });
}

// Returns true when the key was used; list->rows must be current, since the step wraps on its
// size.
bool SwitchPop::NavKey(int code)
{
    int n = (int)list->rows.size();
    switch (code) {
    case WXK_DOWN:
    case WXK_NUMPAD_DOWN:
        list->selected = switch_step(list->selected, n, 1);
        list->Refresh(false);
        return true;
    case WXK_UP:
    case WXK_NUMPAD_UP:
        list->selected = switch_step(list->selected, n, -1);
        list->Refresh(false);
        return true;
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER: list->Go(list->selected); return true;
    case WXK_ESCAPE: Dismiss(); return true;
    default: return false;
    }
}

void SwitchPop::Show2(const wxPoint &screen_at)
{
    // Each opening starts with an empty search and no selection, whatever was typed last time.
    list->search.clear();
    field->ChangeValue(wxString());
    field->SetDescriptiveText(T("machines", "Find a machine (type its name)"));
    list->selected = -1;
    list->Rows();
    SetBackgroundColour(lib_pal(1));
    // A zero size positions the popup's corner at the point itself.
    Position(screen_at, wxSize(0, 0));
    Fit2();
    // Passing the field makes it take the focus, so typing goes straight to the search.
    Popup(field);
}

void SwitchPop::Fit2()
{
    // The list sits below a 44-pixel strip that holds the search box, and its height follows the
    // current match and practice counts, so the popup shrinks as the search narrows.
    int h = switch_list_height((int)list->rows.size(), switch_practice_count());
    field->SetSize(14, 10, 440, 24);
    list->SetSize(0, 44, SWITCH_W, h);
    SetSize(SWITCH_W, h + 44);
    list->Refresh(false);
}

void machines_menu(StudioFrame *frame, wxWindow *anchor, const wxPoint &at)
{
    // The parent is the main window, else the anchor's top-level window; with neither, no popup is
    // shown.
    if (!switcher) {
        wxWindow *parent = studio_top(frame);
        if (!parent && anchor) parent = wxGetTopLevelParent(anchor);
        if (!parent) return;
        switcher = new SwitchPop(parent, frame);
    }
    switcher->anchor = anchor;
    // at is client coordinates of the anchor when there is one, screen coordinates otherwise.
    switcher->Show2(anchor ? anchor->ClientToScreen(at) : at);
    if (anchor) anchor->Refresh(false);
}

bool machines_menu_shown(void) { return switcher && switcher->IsShown(); }

SwitchPop *machines_menu_window(void) { return switcher; }

// Feeds keys from elsewhere into the open popup; while it is shown every key is consumed, even
// ones it does nothing with.
bool machines_menu_key(int code, bool shift)
{
    if (!machines_menu_shown()) return false;
    if (switcher->NavKey(code)) return true;
    wxString value = switcher->field->GetValue();
    if (code == WXK_BACK) {
        if (value.empty()) return true;
        value.RemoveLast();
    } else if (code >= 32 && code <= 126) {
        wxChar c = (wxChar)code;
        // Letters are lowercased unless shift is held; the filter compares lowercase anyway.
        if (c >= 'A' && c <= 'Z' && !shift) c = (wxChar)(c - 'A' + 'a');
        value += c;
    } else {
        return true;
    }
    // SetValue, unlike ChangeValue, sends wxEVT_TEXT, so the list filters and reselects through
    // the field's handler.
    switcher->field->SetValue(value);
    switcher->field->SetInsertionPointEnd();
    return true;
}

void machines_library(StudioFrame *frame)
{
    // With the library already shown, the current workspace is set again; otherwise the library is
    // shown.
    if (library_shown(frame)) studio_set_workspace(frame, studio_workspace(frame));
    else library_show(frame, true);
}

wxWindow *machines_library_window(void) { return library_window(); }

// ---- list ------------------------------------------------------------------------------------

SwitchList::SwitchList(wxWindow *parent, StudioFrame *frame_) : Drawn(parent, frame_, wxSize(SWITCH_W, 200)) {}

// Rows keeps registry indices, not machines, and looks at no more than SWITCH_ROWS_MAX of them;
// the match is a case-insensitive substring of the name.
void SwitchList::Rows()
{
    rows.clear();
    wxString want = search.Lower();
    int n = mach_count();
    for (int i = 0; i < n && i < SWITCH_ROWS_MAX; i++) {
        const mach_t *m = mach_at(i);
        if (!m) continue;
        if (!want.empty() && !U(m->name).Lower().Contains(want)) continue;
        rows.push_back(i);
    }
    // The selection is pulled back to the last match, or to -1 when nothing matches.
    if (selected >= (int)rows.size()) selected = (int)rows.size() - 1;
}

void SwitchList::Hide2()
{
    wxWindow *p = GetParent();
    // Dismiss is used for the transient popup; any other parent is just hidden.
    if (auto *pop = dynamic_cast<wxPopupTransientWindow *>(p)) pop->Dismiss();
    else if (p) p->Hide();
}

// The popup is hidden first and the switch posted with the id copied by value, so it runs after
// this event and after the popup is gone, and never for the current machine.
void SwitchList::Go(int position)
{
    if (position < 0 || position >= (int)rows.size()) return;
    const mach_t *cur = mach_current();
    std::string now = cur ? cur->id : "";
    const mach_t *m = mach_at(rows[position]);
    if (!m || now == m->id) return;
    std::string id = m->id;
    Hide2();
    StudioFrame *f = frame;
    sw_post(f, [f, id] { machines_switch(f, id.c_str()); });
}

void SwitchList::Clicked(int id)
{
    StudioFrame *f = frame;
    // Hit ids come from Draw: 2000 plus a list position, 2100 plus a practice-table row, and 2200
    // or 2201 for the two footer buttons, which run the same command.
    if (id >= 2000 && id <= 2099) {
        Go(id - 2000);
    } else if (id >= 2100 && id <= 2199) {
        Hide2();
        sw_post(f, [f] { studio_command(f, 124); });
    } else if (id == 2200 || id == 2201) {
        Hide2();
        sw_post(f, [f] { studio_command(f, 120); });
    }
}

static void sw_text(wxGraphicsContext *gc, const wxFont &font, const wxColour &colour, const wxString &text, double x,
                    double y, double w, double h, int align)
{
    set_font(gc, font, colour);
    text_in(gc, text, x, y, w, h, align);
}

void SwitchList::Row(wxGraphicsContext *gc, double y, double width, const char *icon, const wxColour &icon_colour,
                     bool under_mark, const wxString &title, const wxString &badge, const wxColour &badge_colour,
                     const wxString &detail, const wxString &note, bool current, bool highlighted, bool muted)
{
    // The current row gets a solid fill; a highlighted row gets a lighter fill and a one-pixel
    // frame.
    if (current) {
        fill_rect(gc, 1, y, width - 2, SW_ROW_H, lib_pal(11), 0);
    } else if (highlighted) {
        fill_rect(gc, 1, y, width - 2, SW_ROW_H, lib_pal(2), 0);
        frame_rect(gc, 1, y, width - 2, SW_ROW_H, lib_pal(4), 0, 1);
    }
    draw_icon(gc, this, icon, 17, y + 16.76, 14, icon_colour, false);
    if (under_mark) fill_rect(gc, 17, y + 31.76, 14, 1, lib_pal(1), 0);
    sw_text(gc, ui_font(this, 9.75, true), lib_pal(muted ? 9 : 7), title, 44, y + 6, width - 68, 19, -1);
    double x = 44;
    wxFont small = ui_font(this, 8.625, false);
    if (!badge.empty()) {
        wxFont bold = ui_font(this, 8.625, true);
        set_font(gc, bold, badge_colour);
        // The badge is measured so the detail starts 4 pixels after it instead of at x = 44.
        double bw = text_w(gc, badge) + 1;
        text_in(gc, badge, 44, y + 24.85, bw, 17, -1);
        x = 44 + bw + 4;
    }
    // A note takes the last 100 pixels before a 14-pixel margin: at width 520 the note spans 406
    // to 506 and the detail is cut off before it.
    double dw = width - x - 14 - (note.empty() ? 0 : 100);
    sw_text(gc, small, lib_pal(8), detail, x, y + 24.85, dw, 17, -1);
    if (!note.empty()) sw_text(gc, small, lib_pal(9), note, width - 114, y, 100, SW_ROW_H, 1);
}

void SwitchList::FooterButton(wxGraphicsContext *gc, double x, double y, double width, double height,
                              const char *icon, const wxString &label, const wxString &key, int id)
{
    // hits.size() before AddHit is the index this button's hit will get, so comparing it with
    // hovered tells whether the pointer is over this button.
    bool hot = hovered == (int)hits.size();
    fill_rect(gc, x, y, width, height, hot ? lib_pal(2).ChangeLightness(96) : lib_pal(1), 6);
    frame_rect(gc, x, y, width, height, lib_pal(6), 6, 1);
    draw_icon(gc, this, icon, x + 14, y + (height - 14) / 2, 14, lib_pal(7), false);
    set_font(gc, ui_font(this, 9.375, true), lib_pal(7));
    double lw = text_w(gc, label);
    text_in(gc, label, x + 34, y, lw + 1, height, -1);
    if (!key.empty()) sw_text(gc, mono_font(this, 8.25, false), lib_pal(9), key, x + 34 + lw + 6, y, width, height, -1);
    AddHit(wxRect((int)x, (int)y, (int)width, (int)height), id, label);
}

// The section's line and header; the y its rows start at.
static double sw_section(wxGraphicsContext *gc, wxWindow *w, double W, double y0, const wxString &header, bool line)
{
    // Returns the y where the section's rows start, 31.67 below its top.
    if (line) fill_rect(gc, 0, y0, W, 1, lib_pal(4), 0);
    sw_text(gc, ui_font(w, 8.625, false), lib_pal(9), header, 14, y0 + 8, W - 28, 19.67, -1);
    return y0 + 31.67;
}

void SwitchList::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    fill_rect(gc, 0, 0, W, H, lib_pal(1), 0);
    fill_rect(gc, 0, 0, W, 1, lib_pal(4), 0);
    const bridge_state_t *s = sm_state();
    bool busy = s && (s->job.running || s->example.busy);
    const sm_top_bar_t *top = sm_top_bar();
    const sm_machine_bar_t *bar = sm_machine_bar();
    const mach_t *cur = mach_current();
    std::string now = cur ? cur->id : "";

    double y = sw_section(gc, this, W, 0, T("machines", "Machines in the window"), false);
    // Each machine row's hit is added straight after it is painted, so hit k has id 2000 + k,
    // matching the position Go expects.
    for (size_t k = 0; k < rows.size(); k++, y += SW_ROW_H) {
        const mach_t *m = mach_at(rows[k]);
        if (!m) continue;
        wxString name = U(m->name), badge, detail, note;
        bool current = now == m->id;
        bool lit = false;
        if (current) {
            badge = top ? U(top->state) : wxString();
            int kind = top ? top->state_kind : 0;
            wxColour bc = lib_pal(kind == 2 ? 14 : kind == 4 ? 19 : 8);
            detail = bar ? U(bar->program) : wxString();
            Row(gc, y, W, "check", lib_pal(10), false, name, badge, bc, detail, T("machines", "Viewing"), true, false,
                false);
        } else {
            char path[1200];
            // Each paint reads the layout file of every other machine to show the workspace it was
            // last left in.
            int ws = mach_ui_file(m->id, path, sizeof path) ? switch_last_workspace(path) : -1;
            if (ws >= 0) {
                char text[200];
                tr_snprintf(text, sizeof text, i18n_gettext("machines", "Last: %s"), sm_workspace_name(ws));
                detail = U(text);
            }
            // A row is lit by the pointer or by the keyboard selection; the current machine is
            // never lit.
            lit = hovered == (int)hits.size() || (int)k == selected;
            // The busy note takes the place of the Enter hint, matching machines_switch's refusal
            // while a program runs.
            if (busy) note = T("machines", "not while a program runs");
            else if (lit) note = T("machines", "Enter: switch");
            Row(gc, y, W, "mill", lib_pal(9), false, name, wxString(), lib_pal(8), detail, note, false, lit, false);
        }
        AddHit(wxRect(0, (int)y, (int)W, 47), 2000 + (int)k, badge.empty() ? name : name + ", " + badge);
    }

    // With no matches the practice section starts at 35.67, just below the empty first section.
    double y0 = rows.empty() ? 35.67 : y + 4;
    y = sw_section(gc, this, W, y0, T("machines", "Practice machines (the AI uses them; you cannot see them)"), true);
    int drawn = 0;
    wxString view = T("machines", "View (read-only)");
    for (int r = 0; r < sac_rows(SAC_MACHINES); r++) {
        if (!sw_practice_row(r)) continue;
        wxString name = U(sac_cell(SAC_MACHINES, r, 0));
        wxString detail = U(sac_cell(SAC_MACHINES, r, 2));
        const char *client = sac_cell(SAC_MACHINES, r, 5), *used = sac_cell(SAC_MACHINES, r, 6);
        // The client and its use are added only when the client cell is filled.
        if (client[0]) {
            detail += wxString::FromUTF8(" · ") + U(client);
            if (used[0]) detail += " " + U(used);
        }
        Row(gc, y, W, "mill", lib_pal(9), true, name, wxString(), lib_pal(8), detail, wxString(), false, false, false);
        // The view button's hit index is taken before AddHit, as in FooterButton.
        bool hot = hovered == (int)hits.size();
        double bx = W - 112, by = y + 10.76;
        fill_rect(gc, bx, by, 98, 26, lib_pal(hot ? 2 : 1), 4);
        frame_rect(gc, bx, by, 98, 26, lib_pal(6), 4, 1);
        sw_text(gc, ui_font(this, 9, false), lib_pal(7), view, bx, by, 98, 26, 0);
        AddHit(wxRect((int)bx, (int)by, 98, 26), 2100 + r, view + " " + name);
        y += SW_ROW_H;
        drawn++;
    }
    // With no practice machines a muted placeholder row holds the section's place, which
    // switch_list_height counts as one row.
    if (!drawn) {
        Row(gc, y, W, "mill", lib_pal(9), true, T("machines", "None now"), wxString(), lib_pal(8),
            T("machines", "An AI client's background machines show here while it uses them"), wxString(), false,
            false, true);
        y += SW_ROW_H;
    }

    y = sw_section(gc, this, W, y + 4, T("machines", "Real machines (shadow mode)"), true);
    Row(gc, y, W, "mill", lib_pal(12), false, T("machines", "Later"), wxString(), lib_pal(8),
        T("machines", "A real KR-5 shows here once connected: read-only, never open to AI"), wxString(), false, false,
        true);

    // The info line starts one row plus 4 pixels below the real-machine section's row.
    double yF = y + 51.52;
    fill_rect(gc, 0, yF, W, 1, lib_pal(4), 0);
    draw_icon(gc, this, "info", 14, yF + 10, 12, lib_pal(8), false);
    sw_text(gc, ui_font(this, 8.625, false), lib_pal(8),
            T("machines", "Switching saves this machine as it is and starts again with the other one: it starts cold - "
                          "power it on and home it."),
            30, yF, W - 44, 33.67, -1);

    double yB = yF + 33.67;
    fill_rect(gc, 0, yB, W, H - yB, lib_pal(2), 0);
    fill_rect(gc, 0, yB, W, 1, lib_pal(4), 0);
    wxString library = U(sm_cmd_label((sm_cmd_t)120)), add = T("machines", "New machine…");
    // The font is set before measuring so both widths match the font FooterButton draws its labels
    // in.
    set_font(gc, ui_font(this, 9.375, true), lib_pal(7));
    double lw = text_w(gc, library) + 120, aw = text_w(gc, add) + 48;
    FooterButton(gc, 14, yB + 10, lw, 30, "layers", library, wxString(), 2200);
    FooterButton(gc, W - 14 - aw, yB + 10, aw, 30, "plus", add, wxString(), 2201);
    frame_rect(gc, 0, 0, W, H, lib_pal(5), 0, 1);
}
