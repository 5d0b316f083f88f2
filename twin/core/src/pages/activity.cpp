// The AI activity window over the activity model (sac_): it draws what sac_view and the tables
// hold and hands the buttons back to the model. The model's threads reach it only through
// activity_wake, which posts to the window thread.
#include "pages/activity.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "foundation/plat.h"
#include "studio/studio_aiact.h"
#include "studio_support/studio_viewer.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

namespace {

// Cleared by the toolkit when the main window takes the frame down with it.
wxWeakRef<ActivityWindow> activity;

// True only when the frame has studio vars and their self-test flag is set. Open uses it to show
// the window without taking focus, and Press uses it to skip the confirmation dialog, so a
// self-test never waits on a modal.
bool activity_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

}  // namespace

// ---- the lists ------------------------------------------------------------------------------------

ActList::ActList(wxWindow *parent, int t)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL),
      table(t)
{
}

wxString ActList::OnGetItemText(long item, long column) const
{
    // The lists are virtual, so the control asks for each visible cell. The range check keeps the
    // long-to-int casts from truncating before sac_cell gets the table, row and column.
    if (item < 0 || item > 0x7fffffffL || column < 0 || column > 0x7fffffffL) return wxString();
    return U(sac_cell(table, (int)item, (int)column));
}

// ---- the window ---------------------------------------------------------------------------------

ActivityWindow::ActivityWindow(StudioFrame *frame)
    : wxFrame(studio_top(frame), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      main(frame), timer(this)
{
    // One panel fills the frame, and every control is parented to it so tab traversal runs across
    // all of them.
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto *fill = new wxBoxSizer(wxVERTICAL);
    fill->Add(panel, 1, wxEXPAND);
    SetSizer(fill);

    auto *col = new wxBoxSizer(wxVERTICAL);
    status = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    col->Add(status, 0, wxEXPAND | wxALL, 10);

    auto *line_row = new wxBoxSizer(wxHORIZONTAL);
    window_line = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    ai = new wxCheckBox(panel, wxID_ANY, wxEmptyString);
    line_row->Add(window_line, 1, wxALIGN_CENTER_VERTICAL);
    line_row->Add(ai, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    col->Add(line_row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    // One heading and one list for each table index 0 to 2. Each list has proportion 1, so the
    // three share the spare height equally.
    for (int t = 0; t < 3; t++) {
        heads[t] = new wxStaticText(panel, wxID_ANY, wxEmptyString);
        heads[t]->SetFont(ui_font(heads[t], 9, true));
        col->Add(heads[t], 0, wxLEFT | wxRIGHT | wxTOP, 10);
        lists[t] = new ActList(panel, t);
        col->Add(lists[t], 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    }

    auto *button_row = new wxBoxSizer(wxHORIZONTAL);
    for (int b = 0; b < 6; b++) {
        buttons[b] = new wxButton(panel, wxID_ANY, wxEmptyString);
        button_row->Add(buttons[b], 0, wxRIGHT, 6);
        // Each click acts on the model and then ticks at once. The window shows the result and
        // reschedules its timer without waiting for the next timer event.
        buttons[b]->Bind(wxEVT_BUTTON, [this, b](wxCommandEvent &) {
            Press(b);
            Tick();
        });
    }
    message = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    message->SetForegroundColour(tok.ink_soft);
    button_row->Add(message, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    col->Add(button_row, 0, wxEXPAND | wxALL, 10);
    panel->SetSizer(col);

    SetSize(wxSize(1100, 760));
    CentreOnScreen();

    // The checkbox writes straight to the model. Sync later sets it back from v->ai_on, so the
    // model's value is the one shown.
    ai->Bind(wxEVT_CHECKBOX, [](wxCommandEvent &e) { sac_set_ai(e.IsChecked()); });
    // A close the user can veto becomes Conceal, so the frame survives for the next open. A close
    // that cannot be vetoed is passed on with Skip.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &e) {
        if (!e.CanVeto()) {
            e.Skip();
            return;
        }
        e.Veto();
        Conceal();
    });
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        if (e.GetKeyCode() == WXK_ESCAPE) Conceal();
        else e.Skip();
    });
    Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Tick(); });
    Words();
}

ActivityWindow::~ActivityWindow() { timer.Stop(); }

void ActivityWindow::Words()
{
    // Rebuilds the columns as well as the labels, because their headings and widths come from the
    // model. Resetting both seen values to -1 makes the next Sync redo everything.
    SetTitle(U(sac_text(0)));
    ai->SetLabel(U(sac_text(1)));
    // Texts 2, 3 and 4 are the headings of tables 0, 1 and 2.
    static const int heads_of[3] = {2, 3, 4};
    for (int t = 0; t < 3; t++) {
        heads[t]->SetLabelText(U(sac_text(heads_of[t])));
        lists[t]->ClearAll();
        for (int c = 0; c < sac_columns(t); c++)
            lists[t]->AppendColumn(U(sac_column(t, c)), wxLIST_FORMAT_LEFT, sac_column_width(t, c));
    }
    for (int b = 0; b < 6; b++) buttons[b]->SetLabel(U(sac_button(b)));
    seen_revision = seen_rows = -1;
    panel->Layout();
}

void ActivityWindow::Sync(bool force)
{
    const sac_view_t *v = sac_view();
    // Without force, nothing is done until the model's view revision moves past the one last
    // drawn.
    if (!force && v->revision == seen_revision) return;
    seen_revision = v->revision;
    status->SetLabelText(U(v->status));
    wrap_words(status, 1060);
    window_line->SetLabelText(U(v->window_line));
    ai->SetValue(v->ai_on);
    message->SetLabelText(U(v->message));
    for (int b = 0; b < 6; b++) buttons[b]->Enable(sac_button_enabled(b));
    // Row counts are set only when the rows serial changes. SetItemCount and Refresh make the
    // virtual lists ask again for every visible cell.
    if (force || v->rows_serial != seen_rows) {
        seen_rows = v->rows_serial;
        for (int t = 0; t < 3; t++) {
            lists[t]->SetItemCount(sac_rows(t));
            lists[t]->Refresh();
        }
    }
    panel->Layout();
}

void ActivityWindow::Tick()
{
    // sac_tick returns the seconds until the model next wants a tick. A value of 0 or less, or a
    // hidden window, schedules nothing. A delay of 0.02 s gives 20 ms, raised to the 50 ms floor,
    // and 1.5 s gives 1500 ms.
    double delay = sac_tick(plat_now());
    Sync(false);
    if (delay > 0 && IsShown()) {
        int ms = (int)(delay * 1000);
        timer.StartOnce(ms < 50 ? 50 : ms);
    }
}

void ActivityWindow::Open()
{
    // The model hears it is shown before the forced Sync, so the first draw uses its current view.
    sac_show(true);
    Sync(true);
    if (activity_self_test(main)) {
        ShowWithoutActivating();
    } else {
        if (IsIconized()) Iconize(false);
        Show();
        Raise();
    }
    // This first Tick starts the timer chain that keeps the window updated while it is shown.
    Tick();
}

void ActivityWindow::Conceal()
{
    // Stopping the timer here means no pending tick runs while the window is hidden and the model
    // no longer counts it as shown.
    sac_show(false);
    timer.Stop();
    Hide();
}

void ActivityWindow::Press(int button)
{
    // Returns the index of the selected row of table t, or -1 when no row is selected. Single
    // selection allows at most one selected row.
    auto selected = [this](int t) { return (int)lists[t]->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); };
    switch (button) {
    case 0: sac_stop_run(selected(SAC_RUNS)); break;
    case 1: sac_run_image(selected(SAC_RUNS), nullptr); break;
    case 2: sac_close_machine(selected(SAC_MACHINES)); break;
    // Stopping the host asks for confirmation first: text 6 is the question and text 5 the title.
    // Cancel leaves the host running. A self-test skips the question.
    case 3:
        if (!activity_self_test(main)) {
            wxMessageDialog ask(this, U(sac_text(6)), U(sac_text(5)), wxOK | wxCANCEL | wxICON_QUESTION);
            stock_labels(&ask);
            if (ask.ShowModal() != wxID_OK) break;
        }
        sac_stop_host();
        break;
    case 4: sac_start_host(); break;
    case 5: sac_refresh(); break;
    default: break;
    }
}

// ---- the module's functions ------------------------------------------------------------------------

void activity_open(StudioFrame *frame)
{
    // The weak reference is null before the first open and again after the toolkit has destroyed
    // the frame. In both cases a new window is made.
    if (!activity) activity = new ActivityWindow(frame);
    activity->Open();
}

ActivityWindow *activity_window(void) { return activity.get(); }

void activity_relang(void)
{
    if (!activity) return;
    activity->Words();
    activity->Sync(true);
}

void activity_wake(void)
{
    // CallAfter runs the lambda on the window thread, so the model's threads never touch a widget.
    // With no app instance the wake is dropped. The lambda checks the weak reference again because
    // the window may be gone by the time it runs.
    wxAppConsole *app = wxApp::GetInstance();
    if (!app) return;
    app->CallAfter([] {
        if (activity && activity->IsShown()) activity->Tick();
    });
}

int activity_image(const char *path, const char *title) { return siv_open(path, title); }
