// The About window and the notices window: every text comes from the About model, the layout
// from the dialog helpers of the widget kit.
#include "support_ui/about_window.h"
#include "support_ui/support_ui.h"

#include <cstring>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dcbuffer.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/graphics.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "pages/pages.h"
#include "studio_support/studio_about.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// Opens the manual from the About box's Manual button, always with an empty topic. It is a plain
// function pointer, so it can be pointed elsewhere.
void (*about_manual)(StudioFrame *frame, const char *topic) = help_open;

// The maker's mark, as high as the window.
class Mark : public wxWindow {
public:
    explicit Mark(wxWindow *parent) : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE)
    {
        // wxAutoBufferedPaintDC needs the paint background style; Paint clears to the background
        // colour itself.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        SetMinSize(wxSize(56, 56));
        Bind(wxEVT_PAINT, [this](wxPaintEvent &) { Paint(); });
    }

private:
    void Paint()
    {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
        wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
        if (!gc) return;
        // Draws the logo at the origin with the client height as its size. When no graphics
        // context can be made, only the cleared background shows.
        draw_logo(gc, this, 0, 0, GetClientSize().y);
        delete gc;
    }
};

// The foot band with its buttons between 12 px spacers; `left` may be null.
static void about_foot(wxDialog *d, wxSizer *outer, wxButton **left, int left_kind, wxButton **close)
{
    // Close gets wxID_CLOSE, the id about_finish gives the Escape key. The stretch spacer pushes
    // Close to the right edge, while the optional left button stays at the left.
    wxPanel *band = dlg_foot_band(d);
    auto *col = new wxBoxSizer(wxVERTICAL);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    if (left) {
        *left = new wxButton(band, wxID_ANY, U(sab_text(left_kind)));
        row->Add(*left, 0, wxALIGN_CENTER_VERTICAL);
    }
    row->AddStretchSpacer();
    *close = new wxButton(band, wxID_CLOSE, U(sab_text(10)));
    row->Add(*close, 0, wxALIGN_CENTER_VERTICAL);
    col->AddSpacer(12);
    col->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 20);
    col->AddSpacer(12);
    band->SetSizer(col);
    outer->Add(band, 0, wxEXPAND | wxTOP, 18);
}

// Fit, Escape as Close, and Close ends the modal loop or hides.
static void about_finish(wxDialog *d, wxSizer *outer, wxButton *close)
{
    // Sizing comes before centring, so the dialog is placed at its final size.
    d->SetSizerAndFit(outer);
    close->SetDefault();
    d->SetEscapeId(wxID_CLOSE);
    // One way out for both the button and the window's close box: a modal dialog ends its loop, a
    // modeless one is only hidden. The dialog is never destroyed here; its caller does that.
    auto shut = [d] {
        if (d->IsModal()) d->EndModal(wxID_CLOSE);
        else d->Hide();
    };
    close->Bind(wxEVT_BUTTON, [shut](wxCommandEvent &) { shut(); });
    d->Bind(wxEVT_CLOSE_WINDOW, [shut](wxCloseEvent &) { shut(); });
    d->CentreOnParent(wxBOTH);
}

wxDialog *about_make(StudioFrame *frame, const wxString &display)
{
    std::string line = display.utf8_string();
    // Works on a copy of the About record. The clipboard text is built now and captured by the
    // Copy button.
    sab_about_t about = *sab_about(line.c_str());
    wxString copy = U(sab_copy(line.c_str()));
    auto *d = new wxDialog((wxWindow *)studio_top(frame), wxID_ANY, U(about.title), wxDefaultPosition, wxDefaultSize,
                           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    auto *outer = new wxBoxSizer(wxVERTICAL);

    auto *head = new wxBoxSizer(wxHORIZONTAL);
    head->Add(new Mark(d), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 16);
    auto *names = new wxBoxSizer(wxVERTICAL);
    names->Add(dlg_words(d, U(about.product), 0, 15, true, tok.ink));
    names->Add(dlg_words(d, U(about.version_line), 440, 9, false, tok.ink_soft), 0, wxTOP, 2);
    head->Add(names, 1, wxALIGN_CENTER_VERTICAL);
    outer->Add(head, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 18);

    auto *rule = new wxWindow(d, wxID_ANY, wxDefaultPosition, wxSize(-1, 1));
    rule->SetBackgroundColour(tok.line);
    rule->SetMinSize(wxSize(-1, 1));
    outer->Add(rule, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 14);

    auto *grid = new wxFlexGridSizer(2, 4, 12);
    const struct {
        int kind;
        const char *value;
    } rows[] = {{1, about.controller}, {2, about.machine}, {3, about.system}, {4, about.display}, {5, about.language_units}};
    for (const auto &r : rows) {
        // Only the display row is left out when its value is empty; every other row shows even
        // with an empty value.
        if (r.kind == 4 && !r.value[0]) continue;
        grid->Add(dlg_words(d, U(sab_text(r.kind)), 0, 9, false, tok.ink_soft), 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(dlg_words(d, U(r.value), 410, 9, false, tok.ink), 0, wxALIGN_CENTER_VERTICAL);
    }
    outer->Add(grid, 0, wxLEFT | wxRIGHT | wxTOP, 18);

    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    auto *manual = new wxButton(d, wxID_ANY, U(sab_text(6)));
    auto *notices = new wxButton(d, wxID_ANY, U(sab_text(7)));
    auto *copier = new wxButton(d, wxID_ANY, U(sab_text(8)));
    buttons->Add(manual, 0, wxRIGHT, 8);
    buttons->Add(notices, 0, wxRIGHT, 8);
    buttons->Add(copier);
    outer->Add(buttons, 0, wxLEFT | wxRIGHT | wxTOP, 18);

    outer->Add(dlg_words(d, U(sab_rights()) + "\n" + U(about.contact), 520, 8.6, false, tok.ink_faint), 0,
               wxLEFT | wxRIGHT | wxTOP, 18);

    wxButton *close = nullptr;
    about_foot(d, outer, nullptr, 0, &close);
    about_finish(d, outer, close);

    // A modal box is ended first, and the manual is queued on the parent rather than opened from
    // inside the handler.
    manual->Bind(wxEVT_BUTTON, [d, frame](wxCommandEvent &) {
        if (d->IsModal()) d->EndModal(wxID_CLOSE);
        // After the modal loop has ended, so the manual never opens under the About box.
        d->GetParent()->CallAfter([frame] { about_manual(frame, ""); });
    });
    notices->Bind(wxEVT_BUTTON, [d](wxCommandEvent &) {
        // The notices window runs modally over the About box and is destroyed when it closes.
        wxDialog *n = notices_make(d);
        n->ShowModal();
        n->Destroy();
    });
    copier->Bind(wxEVT_BUTTON, [d, copy](wxCommandEvent &) {
        // If the clipboard cannot be opened, nothing is copied and no message shows.
        if (!wxTheClipboard->Open()) return;
        wxTheClipboard->SetData(new wxTextDataObject(copy));
        wxTheClipboard->Close();
        wxMessageBox(U(sab_text(9)), d->GetTitle(), wxOK | wxICON_INFORMATION, d);
    });
    return d;
}

// A frame without vars counts as not under self test.
static bool about_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

void about_dialog(StudioFrame *frame, const wxString &display)
{
    // Under self test the modal box is not opened, so nothing waits for a click.
    if (about_self_test(frame)) return;
    wxDialog *d = about_make(frame, display);
    d->ShowModal();
    d->Destroy();
}

wxDialog *about_dialog_test(StudioFrame *frame, const wxString &display)
{
    wxDialog *d = about_make(frame, display);
    // Tests get the dialog shown without a modal loop and must destroy it themselves.
    show(d, true);
    return d;
}

// ---- the notices window -----------------------------------------------------------------------

bool notices_save(const char *path, char *err, size_t err_size)
{
    // Writes every notice as one text; err is filled only when the write fails.
    const char *all = sab_notices_all();
    if (plat_write_file(path, all, strlen(all), nullptr)) return true;
    // TRANSLATORS: %s is the path the user chose for the notices text.
    tr_snprintf(err, err_size, i18n_gettext("about", "The notices could not be saved as %s. Choose another folder and try again."),
                path);
    return false;
}

static wxString notices_entry(const sab_notice_t *n)
{
    wxString s = U(n->name);
    if (n->version[0]) s += " " + U(n->version);
    // The entry reads name, the version when present, a middle dot and the licence.
    return s + wxString::FromUTF8("  \xc2\xb7  ") + U(n->licence);
}

wxDialog *notices_make(wxWindow *parent)
{
    int count = sab_notices();
    auto *d = new wxDialog(parent, wxID_ANY, U(sab_text(11)), wxDefaultPosition, wxDefaultSize,
                           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    auto *outer = new wxBoxSizer(wxVERTICAL);
    char heading[300];
    // The heading's %s is filled with the product name from the About record read with an empty
    // display line.
    tr_snprintf(heading, sizeof heading, sab_text(12), sab_about("")->product);
    outer->Add(dlg_words(d, U(heading), 0, 11.5, true, tok.ink), 0, wxLEFT | wxRIGHT | wxTOP, 18);
    outer->Add(dlg_words(d, U(sab_text(13)), 680, 9, false, tok.ink_soft), 0, wxLEFT | wxRIGHT, 18);
    // With no notices, a message takes the list's place and Save stays disabled.
    if (count == 0) {
        outer->Add(dlg_words(d, U(sab_text(17)), 680, 9, false, tok.ink_faint), 0, wxALL, 18);
    } else {
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        auto *list = new wxListBox(d, wxID_ANY, wxDefaultPosition, wxSize(250, 320), 0, nullptr, wxLB_SINGLE);
        for (int i = 0; i < count; i++) list->Append(notices_entry(sab_notice(i)));
        auto *text = new wxTextCtrl(d, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(440, 320),
                                    wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
        text->SetFont(mono_font(text, 8.6, false));
        row->Add(list, 0, wxEXPAND | wxRIGHT, 8);
        row->Add(text, 1, wxEXPAND);
        outer->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 18);
        auto pick = [list, text] {
            // ChangeValue fills the text without sending a text-change event; a null notice leaves
            // it empty.
            const sab_notice_t *n = sab_notice(list->GetSelection());
            text->ChangeValue(n ? U(n->text) : wxString());
        };
        list->Bind(wxEVT_LISTBOX, [pick](wxCommandEvent &) { pick(); });
        // SetSelection sends no list-box event, so the first notice is shown by calling pick
        // directly.
        list->SetSelection(0);
        pick();
    }
    wxButton *save = nullptr, *close = nullptr;
    about_foot(d, outer, &save, 14, &close);
    save->Enable(count > 0);
    about_finish(d, outer, close);
    save->Bind(wxEVT_BUTTON, [d](wxCommandEvent &) {
        // Suggests a default file name and asks before overwriting. On cancel nothing is written;
        // a failed write shows the message notices_save built.
        wxFileDialog ask(d, U(sab_text(15)), wxEmptyString, "THIRD-PARTY-NOTICES.txt", U(sab_text(16)),
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (ask.ShowModal() != wxID_OK) return;
        char err[1400];
        if (!notices_save(ask.GetPath().utf8_string().c_str(), err, sizeof err))
            wxMessageBox(U(err), U(sab_text(11)), wxOK | wxICON_ERROR, d);
    });
    return d;
}

wxDialog *notices_dialog_test(wxWindow *parent)
{
    wxDialog *d = notices_make(parent);
    // Shown modeless like about_dialog_test, for tests to inspect and then destroy.
    show(d, true);
    return d;
}
