// The "Connect AI clients" dialog: one command-link button per way of registering the program's
// MCP server with an AI client, the command and configuration for copying by hand, and the
// reminder that the AI never reaches the real machine. Every text comes from the connection model.
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/commandlinkbutton.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/i18n.h"
#include "pages/pages.h"
#include "studio/studio_ai_clients.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

namespace {

bool connect_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// sai_client_prepare fills prepared and chooses the flow. A result of 2 shows information only. A
// result of 1 asks first: OK runs and Cancel cancels. Any other result runs at once. A message
// from the run or the cancel is shown only when the model wrote one.
void connect_clicked(StudioFrame *frame, wxDialog *dialog, int kind)
{
    if (connect_self_test(frame)) return;
    // Starts empty, so no box appears when the model writes no message.
    char message[2000] = "";
    char prepared[3000];
    int r = sai_client_prepare(kind, prepared, sizeof prepared);
    wxString title = U(sai_client_box_title(kind));
    if (r == 2) {
        wxMessageDialog box(dialog, U(prepared), title, wxOK | wxICON_INFORMATION);
        stock_labels(&box);
        box.ShowModal();
        return;
    }
    if (r == 1) {
        wxMessageDialog ask(dialog, U(prepared), title, wxOK | wxCANCEL | wxICON_QUESTION);
        stock_labels(&ask);
        if (ask.ShowModal() == wxID_OK) sai_client_run(kind, message, sizeof message);
        else sai_client_cancel(kind, message, sizeof message);
    } else {
        sai_client_run(kind, message, sizeof message);
    }
    if (message[0]) {
        wxMessageDialog box(dialog, U(message), U(sai_connect_text(0)), wxOK | wxICON_INFORMATION);
        stock_labels(&box);
        box.ShowModal();
    }
}

}  // namespace

wxDialog *connect_make(StudioFrame *frame)
{
    wxDialog *d = new wxDialog(studio_top(frame), wxID_ANY, U(sai_connect_text(0)), wxDefaultPosition, wxSize(640, 620),
                               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    wxBoxSizer *col = new wxBoxSizer(wxVERTICAL);
    col->Add(dlg_words(d, U(sai_connect_text(1)), 0, 12, true, wxColour()), 0,
             wxALL, 14);
    col->Add(dlg_words(d, U(sai_connect_text(2)), 600, -1, false, wxColour()), 0, wxLEFT | wxRIGHT | wxBOTTOM, 14);
    // At most 7 entries; the buttons follow the model's order.
    int kinds[7];
    int n = sai_connect_entries(kinds, 7);
    for (int i = 0; i < n; i++) {
        int kind = kinds[i];
        wxCommandLinkButton *b = new wxCommandLinkButton(d, wxID_ANY, U(sai_client_title(kind)), U(sai_client_note(kind)));
        b->Bind(wxEVT_BUTTON, [frame, d, kind](wxCommandEvent &) { connect_clicked(frame, d, kind); });
        col->Add(b, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    }
    // The collapsible pane holds the read-only monospace details for copying by hand.
    wxCollapsiblePane *pane = new wxCollapsiblePane(d, wxID_ANY, U(sai_connect_text(3)));
    wxWindow *inside = pane->GetPane();
    wxTextCtrl *details = new wxTextCtrl(inside, wxID_ANY, U(sai_connect_details()), wxDefaultPosition, wxSize(600, 160),
                                         wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
    details->SetFont(mono_font(details, 9, false));
    wxBoxSizer *in = new wxBoxSizer(wxVERTICAL);
    in->Add(details, 1, wxEXPAND);
    inside->SetSizer(in);
    col->Add(pane, 0, wxEXPAND | wxALL, 14);
    col->Add(dlg_words(d, U(sai_connect_text(4)), 600, -1, false, tok.ink_soft), 0, wxLEFT | wxRIGHT | wxBOTTOM, 14);
    wxStdDialogButtonSizer *buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(d, wxID_CLOSE));
    buttons->Realize();
    col->Add(buttons, 0, wxEXPAND | wxALL, 14);
    stock_labels(d);
    d->SetSizer(col);
    d->Fit();
    d->Layout();
    // Escape and the Close button both end a modal dialog, and hide the modeless one that
    // ai_connect_test shows.
    d->SetEscapeId(wxID_CLOSE);
    d->Bind(wxEVT_BUTTON, [d](wxCommandEvent &) {
        if (d->IsModal()) d->EndModal(wxID_CLOSE);
        else d->Hide();
    }, wxID_CLOSE);
    d->CentreOnParent();
    return d;
}

void ai_connect(StudioFrame *frame)
{
    // A self-test never opens the modal dialog. A modal run ends with Destroy, so each call builds
    // a fresh dialog.
    if (connect_self_test(frame)) return;
    wxDialog *d = connect_make(frame);
    d->ShowModal();
    d->Destroy();
}

wxDialog *ai_connect_test(StudioFrame *frame)
{
    // Shown without focus and returned. The caller must destroy it.
    wxDialog *d = connect_make(frame);
    d->ShowWithoutActivating();
    return d;
}
