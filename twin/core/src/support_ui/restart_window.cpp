// The restart window. Its texts and flags come from the studio model's restart view; the window
// asks the model for a fresh preview each time it opens and for a trial on a copy when asked.
// One window per process, made on first use, afterwards only shown and hidden.
#include "support_ui/restart_window.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "studio/studio_info.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

static wxWeakRef<RestartWindow> restart_win;

static bool restart_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// The background tool runner's busy flag, through the model's runner record so that a test can
// stand in for the runner.
static bool restart_runner_busy(void)
{
    return sm_runner.busy && sm_runner.busy();
}

RestartWindow::RestartWindow(StudioFrame *main_window)
    : wxFrame(studio_top(main_window), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      main(main_window)
{
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto *column = new wxBoxSizer(wxVERTICAL);
    headline = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    column->Add(headline, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    explanation = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    explanation->SetForegroundColour(tok.ink_soft);
    column->Add(explanation, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    program = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_DONTWRAP);
    program->SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE)));
    column->Add(program, 1, wxEXPAND | wxALL, 12);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    status = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    status->SetForegroundColour(tok.ink_soft);
    try_button = new wxButton(panel, wxID_ANY, wxEmptyString);
    close_button = new wxButton(panel, wxID_CANCEL, wxEmptyString);
    row->Add(status, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    row->Add(try_button, 0, wxRIGHT, 8);
    row->Add(close_button, 0);
    column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    panel->SetSizer(column);

    SetMinSize(wxSize(480, 360));
    SetSize(wxSize(720, 560));
    wxWindow *top = studio_top(main_window);
    if (restart_self_test(main_window)) CentreOnScreen();
    else if (top) Move(top->GetPosition() + wxPoint(80, 80));

    try_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { sm_restart_try(), Sync(); });
    close_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Hide(); });
    hide_on_close(this);
}

RestartWindow::~RestartWindow() = default;

void RestartWindow::Sync()
{
    const sm_restart_view_t *v = sm_restart_view();
    // The runner going idle raises no revision: without its flag the button would stay disabled.
    int busy = restart_runner_busy() ? 1 : 0;
    if (v->rev == revision && busy == busy_seen) return;
    revision = v->rev;
    busy_seen = busy;
    SetTitle(U(v->preview_label));
    headline->SetLabel(U(v->advice));
    headline->Show(v->advice[0] != 0);
    explanation->SetLabel(U(v->note));
    wrap_words(explanation, GetClientSize().x - 24);
    wxString text = U(v->program);
    if (program->GetValue() != text) program->ChangeValue(text);
    status->SetLabel(U(v->status));
    try_button->SetLabel(U(v->try_label));
    try_button->Enable(v->program && v->program[0] && !v->waiting && !v->trying && !busy);
    close_button->SetLabel(U(v->close_label));
    panel->Layout();
}

// ---- entry points ----------------------------------------------------------------------------------

void restart_open(StudioFrame *frame)
{
    if (!frame) return;
    if (!restart_win) restart_win = new RestartWindow(frame);
    sm_restart_preview(sm_restart_line());
    restart_win->Sync();
    show(restart_win, restart_self_test(frame));
}

void restart_sync(void)
{
    if (restart_win && restart_win->IsShown()) restart_win->Sync();
}

RestartWindow *restart_window(void) { return restart_win.get(); }
