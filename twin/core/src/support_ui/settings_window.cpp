// The settings window over the settings model, and the host the model acts through. The window
// computes nothing: every control comes from a field view and every change goes back to the
// model; a 500 ms timer brings the controls up to the model's revision. One window per process,
// made on first use, afterwards only shown and hidden.
#include "support_ui/settings_window.h"

#include <cstring>
#include <map>
#include <string>

#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uilocale.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "session/world.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "studio_support/studio_prefs.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

static wxWeakRef<SettingsWindow> settings;
static spf_host_t spf_host;
static StudioFrame *frame_of;

// True only when the frame has studio vars with self_test set; a frame without vars counts as a
// normal run.
static bool self_test_of(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// ---- the window ---------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(StudioFrame *main_window)
    : wxFrame(studio_top(main_window), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      frame(main_window), timer(this)
{
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto *column = new wxBoxSizer(wxVERTICAL);
    auto *body = new wxBoxSizer(wxHORIZONTAL);
    // The page list is fixed at 200 px wide; the page area beside it takes the rest of the width
    // and scrolls only vertically, 16 px per step.
    pages = new wxListBox(panel, wxID_ANY, wxDefaultPosition, wxSize(200, -1));
    body->Add(pages, 0, wxEXPAND | wxRIGHT, 12);
    page_area = new wxScrolledWindow(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    page_area->SetScrollRate(0, 16);
    body->Add(page_area, 1, wxEXPAND);
    column->Add(body, 1, wxEXPAND | wxALL, 12);
    note = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    note->SetForegroundColour(tok.good);   // the good-state text colour
    column->Add(note, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    ok = new wxButton(panel, wxID_OK);
    cancel = new wxButton(panel, wxID_CANCEL);
    apply = new wxButton(panel, wxID_APPLY);
    buttons->Add(ok, 0, wxRIGHT, 8);
    buttons->Add(cancel, 0, wxRIGHT, 8);
    buttons->Add(apply, 0);
    column->Add(buttons, 0, wxEXPAND | wxALL, 12);
    panel->SetSizer(column);

    SetMinSize(wxSize(860, 640));
    SetSize(wxSize(960, 700));
    // Laid out before the first page is built, so no row starts narrower than its labels.
    panel->SetSize(GetClientSize());
    panel->Layout();
    CentreOnScreen();
    // Enter in the window triggers OK, which applies before hiding.
    ok->SetDefault();

    // Picking a page only tells the model; Sync then rebuilds the page area because spf_page() no
    // longer matches page_built.
    pages->Bind(wxEVT_LISTBOX, [this](wxCommandEvent &) {
        spf_set_page(pages->GetSelection());
        Sync(false);
    });
    // OK applies first; when spf_apply fails, Close leaves the window open so the model's note can
    // say why.
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Close(true); });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Close(false); });
    // Apply keeps the window open; the Sync shows the revision and note that applying produced.
    apply->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        spf_apply();
        Sync(false);
    });
    // A vetoable close from the title bar is turned into Cancel and a hide, so the one window
    // survives for the next open; a close that cannot be vetoed is skipped on to the default
    // handling.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &e) {
        if (!e.CanVeto()) return e.Skip();
        e.Veto();
        Close(false);
    });
    // Escape anywhere in the window cancels, even inside a text field; every other key goes on as
    // usual.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        if (e.GetKeyCode() == WXK_ESCAPE) Close(false);
        else e.Skip();
    });
    // Each tick costs little: Sync returns at once while neither revision nor the page has moved.
    Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Sync(false); });
}

// Stopping the timer here keeps a last tick from reaching a window that is being destroyed.
SettingsWindow::~SettingsWindow() { timer.Stop(); }

// The model must be opened with the host and page before Sync(true), since the forced rebuild
// reads the model's texts, page and fields; the timer starts only once the window shows.
void SettingsWindow::Open(int page)
{
    spf_open(&spf_host, page);
    Sync(true);
    show(this, spf_host.selftest);
    timer.Start(500);
}

// Cancel always hides; OK hides only when spf_apply succeeds. The window is hidden, never
// destroyed, and the timer stops so a hidden window does no syncing.
void SettingsWindow::Close(bool apply_first)
{
    if (!apply_first) {
        spf_cancel();
    } else if (!spf_apply()) {
        Sync(false);
        return;
    }
    timer.Stop();
    Hide();
}

// A long check-box label (the report poll's, and longer ones in other languages) wraps instead of
// asking for more width than the page has.
static void wrap_check_label(wxCheckBox *box)
{
    // On GTK a check button is a GtkBin whose child is its label; any other handle is left alone.
    // After wrapping at 48 characters the cached best size is dropped so the sizer measures the
    // wrapped label.
    GtkWidget *label = GTK_IS_BIN(box->GetHandle()) ? gtk_bin_get_child(GTK_BIN(box->GetHandle())) : nullptr;
    if (label && GTK_IS_LABEL(label)) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
        box->InvalidateBestSize();
    }
}

// Labels are 230 px wide, the same width that check-box and button rows leave as a spacer, so
// every page's controls start in one column.
static wxWindow *row_sizer_label(wxWindow *parent, wxBoxSizer *row, int indent, const spf_field_t *f)
{
    row->AddSpacer(indent);
    auto *label = new wxStaticText(parent, wxID_ANY, U(f->label), wxDefaultPosition, wxSize(230, -1));
    label->Wrap(226);   // the long labels in lines, not cut off at the control
    label->SetMinSize(wxSize(230, -1));
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    return label;
}

void SettingsWindow::Build()
{
    // Old controls are destroyed and their Ctl records dropped together; a record kept past this
    // point would point at a destroyed control.
    page_area->DestroyChildren();
    controls.clear();
    int page = spf_page();
    auto *rows = new wxBoxSizer(wxVERTICAL);
    // Every model field is walked, but only those on the current page become rows.
    for (int r = 0; r < spf_fields(); r++) {
        const spf_field_t *f = spf_field(r);
        if (f->page != page) continue;
        // Rows marked as_above are pushed 24 px right, under the row they belong to.
        int indent = f->as_above ? 24 : 0;
        // Kind 6 rows become a plain wrapped text line with no Ctl record, so Sync never changes
        // or disables them.
        if (f->kind == 6) {
            auto *text = new wxStaticText(page_area, wxID_ANY, U(f->label));
            text->SetForegroundColour(tok.ink_soft);
            text->Wrap(640);
            rows->Add(text, 0, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, 6);
            continue;
        }
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        rows->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
        // row holds the model's field index, not the position in controls, so Sync can look the
        // field up directly.
        Ctl c = {r, nullptr, nullptr};
        // A check box carries its own label, so the spacer of label width plus indent keeps the
        // box in the control column; the model gets 1 or 0.
        if (f->kind == 3) {
            row->AddSpacer(indent + 230);
            auto *box = new wxCheckBox(page_area, wxID_ANY, U(f->label));
            wrap_check_label(box);
            box->Bind(wxEVT_CHECKBOX, [r, box](wxCommandEvent &) { spf_choose(r, box->GetValue() ? 1 : 0); });
            row->Add(box, 1, wxALIGN_CENTER_VERTICAL);
            c.control = box;
        } else if (f->kind == 4) {
            row->AddSpacer(indent + 230);
            auto *button = new wxButton(page_area, wxID_ANY, U(f->label));
            button->Bind(wxEVT_BUTTON, [this, r](wxCommandEvent &) {
                spf_action(r);
                Sync(false);
            });
            row->Add(button, 0);
            c.control = button;
        } else if (f->kind == 0) {
            row_sizer_label(page_area, row, indent, f);
            auto *choice = new wxChoice(page_area, wxID_ANY);
            for (int i = 0; i < f->choices; i++) choice->Append(U(spf_choice(r, i)));
            choice->Bind(wxEVT_CHOICE, [r, choice](wxCommandEvent &) { spf_choose(r, choice->GetSelection()); });
            row->Add(choice, 1, wxEXPAND);
            c.control = choice;
        } else {
            row_sizer_label(page_area, row, indent, f);
            // Number rows get a fixed 120 px field that does not stretch; the other text rows fill
            // the row.
            bool number = f->kind == 2;
            long style = f->read_only ? wxTE_READONLY : 0;
            auto *text = new wxTextCtrl(page_area, wxID_ANY, U(f->value), wxDefaultPosition,
                                        wxSize(number ? 120 : -1, -1), style);
            if (f->mono) text->SetFont(mono_font(text, 9.5, false));
            if (f->hint && f->hint[0]) text->SetHint(U(f->hint));
            // Every edit goes to the model as UTF-8. Sync writes back with ChangeValue, which
            // raises no wxEVT_TEXT, so the model's own values do not echo back into spf_set.
            text->Bind(wxEVT_TEXT, [r, text](wxCommandEvent &) { spf_set(r, text->GetValue().utf8_str()); });
            row->Add(text, number ? 0 : 1, wxEXPAND);
            if (f->masked) {
                // The bearer token opens the window's machine to any client: dots until asked.
                GtkWidget *entry = text->GetHandle();
                if (GTK_IS_ENTRY(entry)) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
                // The show check box has no Ctl record: Sync never resets or disables it, and it
                // only flips the entry's visibility.
                auto *shown = new wxCheckBox(page_area, wxID_ANY, U(f->button));
                shown->Bind(wxEVT_CHECKBOX, [entry, shown](wxCommandEvent &) {
                    if (GTK_IS_ENTRY(entry)) gtk_entry_set_visibility(GTK_ENTRY(entry), shown->GetValue());
                });
                row->Add(shown, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 6);
            }
            // Rows of kind 5 with a button text get a browse button that runs the row's model
            // action, then Sync shows what it changed.
            if (f->kind == 5 && f->button) {
                auto *browse = new wxButton(page_area, wxID_ANY, U(f->button));
                browse->Bind(wxEVT_BUTTON, [this, r](wxCommandEvent &) {
                    spf_action(r);
                    Sync(false);
                });
                row->Add(browse, 0, wxLEFT, 6);
            }
            c.control = text;
            c.text = text;
        }
        controls.push_back(c);
    }
    // The true argument deletes the previous page's sizer; FitInside resizes the scrolled area to
    // the new rows and Scroll puts the new page at its top.
    page_area->SetSizer(rows, true);
    page_area->FitInside();
    page_area->Scroll(0, 0);
    page_built = page;
}

// Two levels: a forced call, a new texts revision or a page change rebuilds titles, page names and
// rows, then refreshes values; otherwise values are refreshed only when spf_rev() moved. A tick
// with both revisions and the page unchanged returns at once.
void SettingsWindow::Sync(bool force)
{
    if (force || spf_texts_rev() != texts_rev_seen || spf_page() != page_built) {
        texts_rev_seen = spf_texts_rev();
        SetTitle(U(spf_text(0)));
        ok->SetLabel(U(spf_text(1)));
        cancel->SetLabel(U(spf_text(2)));
        apply->SetLabel(U(spf_text(3)));
        pages->Clear();
        // The list always holds six pages; Clear drops the selection, which is set again below.
        for (int i = 0; i < 6; i++) pages->Append(U(spf_page_name(i)));
        Build();
    } else if (spf_rev() == rev_seen) {
        return;
    }
    rev_seen = spf_rev();
    if (pages->GetSelection() != spf_page()) pages->SetSelection(spf_page());
    // The text field that has focus is not overwritten, so a model value cannot move the caret or
    // undo typing in progress.
    wxWindow *focus = wxWindow::FindFocus();
    for (const Ctl &c : controls) {
        const spf_field_t *f = spf_field(c.row);
        // Controls are told apart by type; buttons have no text pointer, so for them only Enable
        // applies.
        if (auto *choice = dynamic_cast<wxChoice *>(c.control)) {
            if (choice->GetSelection() != f->selection) choice->SetSelection(f->selection);
        } else if (auto *box = dynamic_cast<wxCheckBox *>(c.control)) {
            // A check box shows checked exactly when the field's selection is 1.
            if (box->GetValue() != (f->selection == 1)) box->SetValue(f->selection == 1);
        } else if (c.text && c.text != focus) {
            wxString value = U(f->value);
            if (c.text->GetValue() != value) c.text->ChangeValue(value);
        }
        c.control->Enable(f->enabled);
    }
    note->SetLabel(U(spf_note()));
    panel->Layout();
}

// ---- the host -----------------------------------------------------------------------------------

static void host_command(int id)
{
    // Commands from the model reach the frame only after settings_host has named one.
    if (frame_of) studio_command(frame_of, id);
}

void settings_host(StudioFrame *frame)
{
    frame_of = frame;
    // The whole record is reset before filling, so no callback set for an earlier frame survives.
    spf_host = spf_host_t{};
    spf_host.selftest = self_test_of(frame);
    spf_host.on_log = [](const char *line) { studio_log(line); };
    spf_host.on_applied = prefs_applied;
    spf_host.on_audit_log = [] { host_command(122); };
    spf_host.on_assistant = [] { host_command(123); };
    spf_host.on_activity = [] { host_command(124); };
    spf_host.on_connect = [] { host_command(125); };
    spf_host.ai_set = sai_switch;
    spf_host.ai_get = [] { return sai_view()->on; };
    spf_host.on_factory_reset = prefs_factory_reset;
    spf_host.on_browse = prefs_browse;
    spf_host.on_open_folder = prefs_open_folder;
    spf_host.on_copy = clipboard_set;
    spf_host.on_region_name = region_name;
}

// A region's name in its own language does not change during a run; the model asks for all of
// them whenever the locale moves, so each is looked up once.
static std::string region_lookup(const char *tag)
{
    // The cache also keeps empty names for unsupported tags, so failing lookups are made once as
    // well.
    static std::map<std::string, std::string> known;
    auto at = known.find(tag);
    if (at != known.end()) return at->second;
    wxUILocale locale = wxUILocale::FromTag(wxString::FromUTF8(tag));
    std::string name;
    if (locale.IsSupported()) name = locale.GetLocalizedName(wxLOCALE_NAME_LOCALE, wxLOCALE_FORM_NATIVE).utf8_string();
    known[tag] = name;
    return name;
}

bool region_name(const char *tag, char *buf, size_t size)
{
    // False for a null or empty tag, a null buffer, zero size, or a tag with no known name.
    if (!tag || !tag[0] || !buf || !size) return false;
    std::string name = region_lookup(tag);
    if (name.empty()) return false;
    size_t n = name.size();
    // A long name is cut to size - 1 bytes, then backed up past UTF-8 continuation bytes so no
    // character is split. For "éé" (bytes C3 A9 C3 A9) and size 4: n = 3, name[3] is a
    // continuation byte, so n = 2 and only "é" is copied.
    if (n >= size) {
        n = size - 1;
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80) n--;
    }
    memcpy(buf, name.data(), n);
    buf[n] = 0;
    return true;
}

void prefs_browse(int row, const char *title, const char *current)
{
    // No dialog in a self test, without a frame or without the window; Cancel leaves the field as
    // it was.
    if (!frame_of || self_test_of(frame_of) || !settings) return;
    wxDirDialog dialog(settings, U(title), U(current), wxDD_DEFAULT_STYLE);
    if (dialog.ShowModal() != wxID_OK) return;
    spf_folder_chosen(row, dialog.GetPath().utf8_str());
    settings->Sync(false);
}

void prefs_open_folder(const char *path)
{
    // Nothing is launched in a self test.
    if (!frame_of || self_test_of(frame_of) || !path) return;
    wxLaunchDefaultApplication(U(path));
}

bool clipboard_set(const char *text)
{
    // False when there is no clipboard, it cannot be opened, or the text is not taken.
    if (!wxTheClipboard || !wxTheClipboard->Open()) return false;
    bool ok = wxTheClipboard->SetData(new wxTextDataObject(U(text)));
    if (ok) wxTheClipboard->Flush();   // the text stays when the program ends
    wxTheClipboard->Close();
    return ok;
}

// Only with a frame, outside a self test and with a non-empty world folder. The audit line is
// written before the saved state is discarded; then the restart hook and the frame's close hook
// run, each only when set.
void prefs_factory_reset(void)
{
    const char *world = world_dir();
    if (!frame_of || self_test_of(frame_of) || !world || !world[0]) return;
    audit_tr(1, 1, "operator", "machine.factory_reset", nullptr, nullptr,
             "Factory reset: the machine's saved state removed, the program starts again");
    world_discard();
    if (studio_hook.restart) studio_hook.restart();
    if (studio_hook.close) studio_hook.close(frame_of);
}

void prefs_applied(void)
{
    // The serials are compared with those of the last call that saw a change; both start at zero,
    // so a first call with either serial non-zero also runs relang.
    static int32_t lang_seen, loc_seen;
    if (!frame_of) return;
    int rev = sm_settings_rev();
    sm_settings_reload();
    sai_settings_applied();
    // Level and appearance hooks run only when reloading changed the settings revision.
    if (sm_settings_rev() != rev) {
        if (studio_hook.level_changed) studio_hook.level_changed(frame_of);
        if (studio_hook.appearance) studio_hook.appearance(frame_of);
    }
    if (i18n_serial() != lang_seen || loc_serial() != loc_seen) {
        lang_seen = i18n_serial();
        loc_seen = loc_serial();
        if (studio_hook.relang) studio_hook.relang(frame_of);
    }
}

// ---- entry points -------------------------------------------------------------------------------

void settings_open(StudioFrame *frame, int page)
{
    if (!frame) return;
    // The host is rebuilt on every open, so its callbacks act on the frame of the latest call.
    settings_host(frame);
    if (!settings) settings = new SettingsWindow(frame);
    settings->Open(page);
}

SettingsWindow *settings_window(void) { return settings.get(); }

// Refused while the window is shown, so a request does not change values the user is editing;
// otherwise the model is opened with page -1 and given the text without any window.
bool settings_ai_set(StudioFrame *frame, const char *text)
{
    if (settings && settings->IsShown()) return false;
    settings_host(frame);
    spf_open(&spf_host, -1);
    spf_ai_request(text);
    return true;
}

// In a self test the window shows without taking focus; otherwise it is shown and raised. A null
// window is ignored.
void show(wxTopLevelWindow *window, bool self_test)
{
    if (!window) return;
    if (self_test) {
        window->ShowWithoutActivating();
    } else {
        window->Show();
        window->Raise();
    }
}
