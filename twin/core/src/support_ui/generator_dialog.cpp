// The Generate-program dialog. It shows the model's record and hands edits back; the model keeps
// what the user typed without raising its features revision, so a sync never overwrites typing.
#include "support_ui/generator_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "studio/studio.h"
#include "studio_support/studio_gen.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The dialog opens at 780×640 and can be resized. Its texts come from the model's labels 0 to 6.
GeneratorDialog::GeneratorDialog(StudioFrame *main_window)
    : wxDialog(studio_top(main_window), wxID_ANY, U(sgn_label(0)), wxDefaultPosition, wxSize(780, 640),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      main(main_window)
{
    auto *column = new wxBoxSizer(wxVERTICAL);
    auto *top = new wxBoxSizer(wxHORIZONTAL);
    info = new wxStaticText(this, wxID_ANY, wxEmptyString);
    help = new wxStaticText(this, wxID_ANY, U(sgn_label(2)));
    name_label = new wxStaticText(this, wxID_ANY, U(sgn_label(3)));
    reason = new wxStaticText(this, wxID_ANY, wxEmptyString);
    add = new wxButton(this, wxID_ANY, U(sgn_label(1)));
    generate = new wxButton(this, wxID_OK, U(sgn_label(5)));
    cancel = new wxButton(this, wxID_CANCEL, U(sgn_label(6)));
    features = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_DONTWRAP | wxHSCROLL);
    name = new wxTextCtrl(this, wxID_ANY, wxEmptyString);
    verify = new wxCheckBox(this, wxID_ANY, U(sgn_label(4)));

    top->Add(info, 1, wxALIGN_CENTER_VERTICAL);
    top->Add(add, 0, wxLEFT, 12);
    column->Add(top, 0, wxEXPAND | wxALL, 12);
    features->SetFont(mono_font(features, 9.5, false));
    column->Add(features, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);
    help->SetForegroundColour(tok.ink_soft);
    // The help text wraps at 740 pixels, which fits the 780 pixel dialog inside its 12 pixel
    // margins.
    help->Wrap(740);
    column->Add(help, 0, wxEXPAND | wxALL, 12);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(name_label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    row->Add(name, 1);
    column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    column->Add(verify, 0, wxALL, 12);
    reason->SetForegroundColour(tok.bad);
    column->Add(reason, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(generate, 0, wxRIGHT, 8);
    buttons->Add(cancel, 0);
    column->Add(buttons, 0, wxEXPAND | wxALL, 12);
    SetSizer(column);
    generate->SetDefault();
    CentreOnScreen();

    // Menu ids are the kind index plus one, so a dismissed menu's return value falls outside
    // 1..sgn_kinds() and adds nothing. Sync runs either way, and focus returns to the features
    // text.
    add->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        wxMenu menu;
        for (int k = 0; k < sgn_kinds(); k++) menu.Append(k + 1, U(sgn_kind_name(k)));
        int chosen = GetPopupMenuSelectionFromUser(menu);
        if (chosen >= 1 && chosen <= sgn_kinds()) sgn_add_feature(chosen - 1);
        Sync();
        features->SetFocus();
    });
    // Each edit passes the whole text to the model. The model keeps it without raising
    // features_rev, so Sync leaves the field alone.
    features->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { sgn_set_features(features->GetValue().utf8_string().c_str()); });
    name->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { sgn_set_name(name->GetValue().utf8_string().c_str()); });
    verify->Bind(wxEVT_CHECKBOX, [](wxCommandEvent &e) { sgn_set_verify(e.IsChecked()); });
    generate->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Generate(); });
    // Cancel and close both tell the model first. A modal dialog then ends with wxID_CANCEL; the
    // non-modal test dialog only hides.
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sgn_close();
        if (IsModal()) EndModal(wxID_CANCEL);
        else Hide();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) {
        sgn_close();
        if (IsModal()) EndModal(wxID_CANCEL);
        else Hide();
    });
    // Only Ctrl+Enter with no other modifier generates. Every other key goes on to the focused
    // control.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        int key = e.GetKeyCode();
        if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && e.GetModifiers() == wxMOD_CONTROL) Generate();
        else e.Skip();
    });
    Sync();
}

GeneratorDialog::~GeneratorDialog() = default;

// On success the dialog ends with wxID_OK or hides. On failure Sync shows the model's new reason
// and state.
void GeneratorDialog::Generate()
{
    if (sgn_generate()) {
        if (IsModal()) EndModal(wxID_OK);
        else Hide();
        return;
    }
    Sync();
}

// Two revisions are kept apart. The features text is replaced only when features_rev changes, such
// as after Add, and the caret goes to its end. Everything else refreshes when rev changes. The
// name is not overwritten while it has focus, so typing there is never undone.
void GeneratorDialog::Sync()
{
    const sgn_dialog_t *d = sgn_dialog();
    if (d->features_rev != features_revision) {
        features_revision = d->features_rev;
        features->ChangeValue(U(d->features_view));
        features->SetInsertionPointEnd();
    }
    if (d->rev == revision) return;
    revision = d->rev;
    info->SetLabel(U(d->info));
    info->Wrap(600);
    wxString program = U(d->name);
    if (name->GetValue() != program && !name->HasFocus()) name->ChangeValue(program);
    verify->SetValue(d->verify);
    verify->Enable(d->verify_possible);
    reason->SetLabel(U(d->reason));
    Layout();
}

static bool generator_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// Nothing happens for a null frame, under self test, or when sgn_open declines. The dialog lives
// on the stack for the length of ShowModal.
void generator_open(StudioFrame *frame)
{
    if (!frame || generator_self_test(frame) || !sgn_open(sm_state())) return;
    GeneratorDialog dialog(frame);
    dialog.ShowModal();
}

// The test dialog is heap-allocated and shown without being modal, and the caller destroys it.
// Unlike generator_open, it does not check for self test.
GeneratorDialog *generator_test_dialog(StudioFrame *frame)
{
    if (!sgn_open(sm_state())) return nullptr;
    auto *dialog = new GeneratorDialog(frame);
    dialog->ShowWithoutActivating();
    return dialog;
}
