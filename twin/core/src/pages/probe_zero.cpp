// The set-zero dialog. It keeps nothing of its own: the texts, the axis choices and the line all
// come from the probing model, which it asks again after every change, so the line sent on OK is
// the line shown.
#include "pages/probe_zero.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "studio_setup/studio_probe.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

void zero_dialog(wxWindow *parent)
{
    // When spr_zero answers false, no dialog opens.
    if (!spr_zero()) return;
    const spr_panel_t *p = spr_panel();
    wxDialog dialog(parent, wxID_ANY, U(p->zero_question), wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE, "dialog");
    auto *inner = new wxBoxSizer(wxVERTICAL);

    // Escaping mnemonics keeps any "&" in the model's text visible.
    auto *what = new wxStaticText(&dialog, wxID_ANY, wxControl::EscapeMnemonics(U(p->zero_what)));
    wrap_words(what, 400);
    inner->Add(what, 0, wxBOTTOM, 8);

    auto *row = new wxBoxSizer(wxHORIZONTAL);
    wxCheckBox *axes[3];
    for (int a = 0; a < 3; a++) {
        axes[a] = new wxCheckBox(&dialog, wxID_ANY, wxControl::EscapeMnemonics(U(p->axis_lines[a])));
        // An axis the cycle did not find is unchecked and disabled.
        axes[a]->SetValue(p->axis_found[a] && p->axis_on[a]);
        axes[a]->Enable(p->axis_found[a]);
        row->Add(axes[a], 0, wxRIGHT, 16);
    }
    inner->Add(row, 0, wxBOTTOM, 8);

    auto *line = new wxStaticText(&dialog, wxID_ANY, wxString());
    line->SetLabelText(U(p->zero_line));
    line->SetFont(mono_font(&dialog, 9, false));
    line->SetBackgroundColour(tok.well);
    line->SetForegroundColour(tok.ink);
    inner->Add(line, 0, wxBOTTOM, 8);

    auto *help = new wxStaticText(&dialog, wxID_ANY, wxControl::EscapeMnemonics(U(p->zero_help)));
    help->SetFont(ui_font(&dialog, 8.625, false));
    help->SetForegroundColour(tok.ink_faint);
    wrap_words(help, 400);
    inner->Add(help, 0, wxBOTTOM, 12);

    auto *buttons = new wxStdDialogButtonSizer();
    auto *ok = new wxButton(&dialog, wxID_OK);
    buttons->AddButton(ok);
    buttons->AddButton(new wxButton(&dialog, wxID_CANCEL));
    buttons->Realize();
    stock_labels(&dialog);
    // This is set after stock_labels, so the model's wording is the last label written to the
    // button.
    ok->SetLabel(U(p->zero_button));
    ok->SetDefault();
    inner->Add(buttons, 0, wxALIGN_RIGHT);

    for (int a = 0; a < 3; a++)
        axes[a]->Bind(wxEVT_CHECKBOX, [&, a](wxCommandEvent &e) {
            spr_zero_check(a, e.IsChecked());
            line->SetLabelText(U(p->zero_line));
            // An empty line means no axis is chosen and nothing can be sent, so OK is disabled.
            ok->Enable(p->zero_line[0] != 0);
            dialog.Layout();
            // A longer line widens the dialog rather than being cut.
            wxSize need = dialog.GetSizer()->GetMinSize(), have = dialog.GetClientSize();
            // The dialog only grows to fit and never shrinks when the line gets shorter.
            if (need.x > have.x || need.y > have.y) dialog.Fit();
        });
    ok->Enable(p->zero_line[0] != 0);

    auto *outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(inner, 1, wxEXPAND | wxALL, 18);
    dialog.SetSizerAndFit(outer);
    dialog.CentreOnParent();
    // Only OK sends the line. Cancel or closing leaves the work zero as it was.
    if (dialog.ShowModal() == wxID_OK) spr_zero_apply();
}
