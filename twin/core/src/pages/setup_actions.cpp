// The set-up page's actions, its shared file dialog, the workpiece export, and the plain functions
// through which the main frame and the self-test reach the page, the steps strip and the tool table.
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "pages/mat_combo.h"
#include "pages/pages.h"
#include "pages/probe_panel.h"
#include "pages/setup_panel.h"
#include "pages/setup_widgets.h"
#include "studio/studio_info.h"
#include "studio_setup/studio_setup.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"

// setup_file_dialog calls this in place of a wxFileDialog when it is set. A false return counts as
// a cancel and yields an empty path. For save kinds, the path it fills in still goes through
// setup_save_name with the filter index it writes.
std::function<bool(int kind, wxString *path, int *filter)> setup_dialog_hook;

// Weak references become null once the page or strip window is destroyed, so the functions below
// can test them instead of keeping a dangling pointer.
static wxWeakRef<SetupPanel> sa_page;
static wxWeakRef<SetupSteps> sa_strip;

// Gives the page only when it belongs to this frame. A null frame, a destroyed page or a page of
// another frame all give nullptr, and every function below then returns early.
static SetupPanel *page_of(StudioFrame *frame)
{
    SetupPanel *p = sa_page;
    return frame && p && p->frame == frame ? p : nullptr;
}

// A null or empty ext, or a path that already has any extension, leaves the path as typed. Kind 3
// with filter 3 always adds png, whatever ext holds: "block" becomes "block.png", while "block.x"
// stays "block.x".
wxString setup_save_name(const wxString &path, int kind, int filter, const char *ext)
{
    if (!ext || !*ext || wxFileName(path).HasExt()) return path;
    return path + "." + (kind == 3 && filter == 3 ? "png" : ext);
}

wxString setup_file_dialog(wxWindow *parent, int kind, int *filter)
{
    // An unknown kind has no descriptor and behaves like a cancel.
    const ss_dialog_t *d = ss_dialog(kind);
    if (!d) return wxString();
    wxString wild;
    // Builds "label|pattern|label|pattern…" for the wildcard, taking at most four filters even if
    // the descriptor lists more.
    for (int i = 0; i < d->n_filters && i < 4; i++) {
        if (i) wild += "|";
        wild += U(d->label[i]) + "|" + U(d->pattern[i]);
    }
    wxString path;
    int chosen = 0;
    if (setup_dialog_hook) {
        if (!setup_dialog_hook(kind, &path, &chosen)) return wxString();
    } else {
        // Save dialogs ask before overwriting; open dialogs accept only existing files.
        long style = d->save ? wxFD_SAVE | wxFD_OVERWRITE_PROMPT : wxFD_OPEN | wxFD_FILE_MUST_EXIST;
        // An empty message falls back to wxWidgets' default selector prompt.
        wxFileDialog dlg(parent, d->message[0] ? U(d->message) : wxString(wxFileSelectorPromptStr), wxString(),
                         U(d->name), wild, style);
        if (dlg.ShowModal() != wxID_OK) return wxString();
        path = dlg.GetPath();
        chosen = dlg.GetFilterIndex();
    }
    // The extension is added after the choice so that the chosen filter can decide it. Open
    // dialogs return the path untouched.
    if (d->save) path = setup_save_name(path, kind, chosen, d->ext);
    if (filter) *filter = chosen;
    return path;
}

void SetupPanel::OnButton(int button)
{
    // Buttons 0-4 are model actions; 5, 6 and 7 are save, open and export, using dialog kinds 0, 1
    // and 3. During the self-test the file buttons show no dialog and only resync.
    if (button < 0 || button > 7) return;
    if (button <= 4) {
        ss_run(button);
    } else if (!Selfie()) {
        int filter = 0;
        wxString path = setup_file_dialog(this, button == 5 ? 0 : button == 6 ? 1 : 3, &filter);
        // A cancelled dialog returns before Sync, so nothing is refreshed.
        if (path.empty()) return;
        if (button == 5) ss_save(path.utf8_str());
        else if (button == 6) ss_open(path.utf8_str());
        else ss_export(path.utf8_str(), filter);
    }
    Sync(true);
}

void SetupPanel::OnShape(int selection)
{
    // A file is asked for only when ss_set_shape returns false for entry 5 (dialog kind 2). Under
    // the self-test, or on cancel, ss_stl receives nullptr.
    if (!ss_set_shape(selection) && selection == 5) {
        wxString path = Selfie() ? wxString() : setup_file_dialog(this, 2);
        ss_stl(path.empty() ? nullptr : (const char *)path.utf8_str());
    }
    Sync(true);
}

void SetupPanel::OnField(int field, const wxString &text)
{
    if (field < 0 || field > 6) return;
    ss_set_field(field, text.utf8_str());
    // A relayout happens only when the note under the field changed in a way that can move the
    // grid.
    if (Below(field)) Relayout();
}

void SetupPanel::OnPart(bool stop)
{
    view3d *v = studio_view3d(frame) ? view3d_model(studio_view3d(frame)) : nullptr;
    // Stopping clears the part, and puts the viewer back to stock mode 0 only if it was showing
    // mode 1.
    if (stop) {
        ss_part_clear();
        if (v && v3d_stock_mode_of(v) == 1) v3d_stock_mode(v, 0);
        return;
    }
    if (Selfie()) return;
    wxString path = setup_file_dialog(this, 4);
    if (path.empty()) return;
    // The viewer switches to stock mode 1 only when the part loaded and a 3D view exists.
    if (ss_part(path.utf8_str()) && v) v3d_stock_mode(v, 1);
}

int SetupPanel::OnToolChange()
{
    int sel = tools->GetSelection();
    // A selection that maps to a tool yields ss_tool_change's result as 1 or 0.
    if (sel >= 0 && sel < (int)tool_map.size() && tool_map[sel] >= 0) return ss_tool_change(tool_map[sel]) ? 1 : 0;
    // With no usable selection the raw selection is returned, for example -1 when nothing is
    // selected.
    return sel;
}

// ---- facades ----------------------------------------------------------------------------------------

int export_workpiece(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    // Without a page for this frame, the dialog is parented to the frame's top window.
    wxWindow *parent = p ? (wxWindow *)p : (wxWindow *)studio_top(frame);
    int filter = 0;
    wxString path = setup_file_dialog(parent, 3, &filter);
    // 0 on cancel, else whatever ss_export reports.
    return path.empty() ? 0 : ss_export(path.utf8_str(), filter);
}

wxWindow *setup_panel_create(wxWindow *parent, StudioFrame *frame)
{
    // Registers the page so that page_of can find it.
    auto *p = new SetupPanel(parent, frame);
    sa_page = p;
    return p;
}

wxWindow *setup_steps_create(wxWindow *parent, StudioFrame *frame)
{
    auto *s = new SetupSteps(parent, frame);
    // shown and info_rev start at -1 so that the first strip_take differs from any real card and
    // revision.
    s->SetMinSize(wxSize(216, -1));
    s->shown = -1;
    s->info_rev = -1;
    sa_strip = s;
    return s;
}

wxWindow *tooltable_create(wxWindow *parent, StudioFrame *frame) { return new ToolTable(parent, frame); }

void tooltable_update(wxWindow *table, bool force)
{
    // Any window that is not a ToolTable is ignored.
    if (auto *t = dynamic_cast<ToolTable *>(table)) t->Update(force);
}

static void strip_take(SetupPanel *p, bool always)
{
    SetupSteps *s = sa_strip;
    if (!s) return;
    // Unless forced, the strip is repainted only when the page's card or the info revision moved,
    // so idle passes cost nothing.
    if (!always && s->shown == p->shown && s->info_rev == sm_info()->rev) return;
    s->shown = p->shown;
    s->info_rev = sm_info()->rev;
    s->Refresh(false);
}

void setup_update(StudioFrame *frame, bool force)
{
    SetupPanel *p = page_of(frame);
    if (!p) return;
    // A forced update refreshes the page and strip even while hidden.
    if (force) {
        p->Sync(true);
        strip_take(p, true);
        return;
    }
    // Idle updates skip a page that is not on screen.
    if (!p->IsShownOnScreen()) return;
    p->Sync(false);
    strip_take(p, false);
}

void setup_select(StudioFrame *frame, int card)
{
    SetupPanel *p = page_of(frame);
    if (!p) return;
    // A card outside 0-6 drops the user's choice, so the page follows the model's step again.
    p->choice = card >= 0 && card <= 6 ? card : -1;
    p->Sync(true);
    strip_take(p, true);
}

void setup_relang(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    if (!p) return;
    p->Relabel();
    // The strip only repaints, picking up new labels from its own drawing.
    if (SetupSteps *s = sa_strip) s->Refresh(false);
}

void setup_page_relang(StudioFrame *frame) { setup_relang(frame); }

void setup_colours(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    if (!p) return;
    p->Colours();
    if (SetupSteps *s = sa_strip) s->Refresh(false);
}

void setup_leave(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    // Tells the probe panel that the page is being left.
    if (p && p->probe) probe_panel_leave(p->probe);
}

wxWindow *setup_probe(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    return p ? p->probe : nullptr;
}

int setup_selected(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    return p ? p->shown : -1;
}

void setup_scroll_to(StudioFrame *frame, wxWindow *window)
{
    SetupPanel *p = page_of(frame);
    if (!p || !window) return;
    int px = 0, py = 0, vx = 0, vy = 0;
    p->GetScrollPixelsPerUnit(&px, &py);
    // Guards the division below against a zero scroll rate.
    if (py < 1) py = 1;
    p->GetViewStart(&vx, &vy);
    int w = window->GetScreenPosition().y, t = p->GetScreenPosition().y;
    // Window offset below the page's top plus the pixels already scrolled, less an 8 px margin.
    // With 16 px units, 3 units scrolled and the window 200 px below: 200+48-8=240 px, so
    // Scroll(0, 15).
    int y = w + py * vy - t - 8;
    p->Scroll(0, (y > 0 ? y : 0) / py);
}

void setup_test_field(StudioFrame *frame, int field, const char *text)
{
    SetupPanel *p = page_of(frame);
    if (!p || field < 0 || field > 6) return;
    // SetValue raises wxEVT_TEXT, so the field's OnField handler runs as if typed.
    p->fields[field]->SetValue(U(text));
}

bool setup_test_enabled(StudioFrame *frame, int button)
{
    if (!page_of(frame) || button < 0 || button > 7) return false;
    // Reports the model's enabled flag, not the key widget's state.
    return ss_panel()->buttons[button];
}

int setup_test_tool_choice(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    if (!p) return -1;
    int sel = p->tools->GetSelection();
    // Translates the choice position back to the model tool index, -1 when none.
    return sel >= 0 && sel < (int)p->tool_map.size() ? p->tool_map[sel] : -1;
}

int setup_test_tool_change(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    return p ? p->OnToolChange() : 0;
}

std::string setup_test_info(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    return p && p->work_text ? std::string(p->work_text->text.utf8_str()) : std::string();
}

std::string setup_test_material(StudioFrame *frame, const char *text, bool take)
{
    SetupPanel *p = page_of(frame);
    if (!p) return std::string();
    p->material->Typed(U(text));
    // The search hint is read before TakeHit, and only while a search is active.
    std::string hint = p->material->search ? std::string(p->material->line) : std::string();
    if (take) p->material->TakeHit();
    p->Sync(false);
    return hint;
}

void setup_test_choice(StudioFrame *frame, int which, int value)
{
    SetupPanel *p = page_of(frame);
    if (!p) return;
    if (which == 1) {
        // Material is set by model index straight into the model and the combo.
        if (value < 0 || value >= ss_materials()) return;
        ss_set_material(value);
        p->material->Show_(value);
        p->Sync(false);
        return;
    }
    wxChoice *c = which == 0 ? p->shape : which == 2 ? p->fixture : p->tools;
    // For the tool chooser, value is a model tool index, turned into a choice position through
    // tool_map (the last match wins). An index not listed is ignored.
    if (which == 3) {
        int at = -1;
        for (size_t k = 0; k < p->tool_map.size(); k++)
            if (p->tool_map[k] == value) at = (int)k;
        if (at < 0) return;
        value = at;
    }
    if (value < 0 || value >= (int)c->GetCount()) return;
    c->SetSelection(value);
    // SetSelection raises no wxEVT_CHOICE, so the shape and fixture handlers are called here by
    // hand. A tool selection changes only the chooser.
    if (which == 0) p->OnShape(value);
    else if (which == 2) ss_set_fixture(value);
    p->Sync(false);
}

void setup_test_button(StudioFrame *frame, int button)
{
    SetupPanel *p = page_of(frame);
    // Ignores disabled buttons, as a click on a disabled key would do nothing.
    if (p && button >= 0 && button <= 7 && ss_panel()->buttons[button]) p->OnButton(button);
}

std::string setup_test_outside(StudioFrame *frame)
{
    SetupPanel *p = page_of(frame);
    // An empty string means nothing passes the right edge; "no panel" means the page is absent.
    return p ? std::string(p->TestOutside().utf8_str()) : std::string("no panel");
}

// Climbs from the window to its first scrolled ancestor, stopping at the top-level window.
// Positive steps scroll up by 3 units each, clamped at 0: from 10 with 2 steps the view goes to 4.
void wheel_scrolls(wxWindow *window, int steps)
{
    for (wxWindow *w = window; w; w = w->GetParent()) {
        if (auto *page = dynamic_cast<wxScrolledWindow *>(w)) {
            int x, y;
            page->GetViewStart(&x, &y);
            page->Scroll(x, y - 3 * steps > 0 ? y - 3 * steps : 0);
            return;
        }
        if (w->IsTopLevel()) return;
    }
}
