// The audit-log window over the viewer's model. One per process, made on first use and afterwards
// only shown and hidden; each opening reloads the model from disk.
#include "support_ui/audit_window.h"

#include <cstdio>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "studio_support/studio_log.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// The one audit-log window for the process. It is null until the first auditlog_open creates it,
// and the destructor sets it back to null.
static AuditLogWindow *audit_win;

// A frame without studio vars counts as not under self test. Under self test the window never
// launches the folder or shows the export dialog, and Open passes this flag to show().
static bool audit_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// ---- the list ----------------------------------------------------------------------------------

LogList::LogList(wxWindow *parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL)
{
    // Rows made by AI get a pale blue ground. Warnings and errors get their own ink, and the two
    // combined attributes carry both. The members are mutable because OnGetItemAttr is const yet
    // hands out pointers to them.
    const wxColour ai_ground(232, 242, 255), warn_ink(170, 100, 0), error_ink(190, 20, 20);
    ai.SetBackgroundColour(ai_ground);
    warn.SetTextColour(warn_ink);
    error.SetTextColour(error_ink);
    ai_warn.SetBackgroundColour(ai_ground);
    ai_warn.SetTextColour(warn_ink);
    ai_error.SetBackgroundColour(ai_ground);
    ai_error.SetTextColour(error_ink);
}

// The list is virtual, so wx asks for each visible cell when it paints. Nothing is copied into the
// control; the model answers by row and column.
wxString LogList::OnGetItemText(long item, long column) const
{
    return U(slg_cell((int)item, (int)column));
}

// In the model's flags, bit 1 marks an AI row, bit 2 a warning and bit 4 an error, and an error
// outranks a warning. For example, flags 5 gives ai_error and flags 6 gives error. A null return
// leaves the list's default look.
wxItemAttr *LogList::OnGetItemAttr(long item) const
{
    int flags = slg_row_flags((int)item);
    bool by_ai = flags & 1;
    if (flags & 4) return by_ai ? &ai_error : &error;
    if (flags & 2) return by_ai ? &ai_warn : &warn;
    return by_ai ? &ai : nullptr;
}

// ---- the window --------------------------------------------------------------------------------

AuditLogWindow::AuditLogWindow(StudioFrame *main_window)
    : wxFrame(studio_top(main_window), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      main(main_window)
{
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto *column = new wxBoxSizer(wxVERTICAL);
    auto *bar = new wxBoxSizer(wxHORIZONTAL);
    // Every control in the top bar is centred vertically, with a 6 pixel gap on its right.
    auto add = [bar](wxWindow *w) { bar->Add(w, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6); };
    // All texts start empty. Words fills them from the model, so a language change can relabel the
    // window without rebuilding it.
    for (auto &l : labels) l = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    day = new wxChoice(panel, wxID_ANY);
    for (auto &f : filters) f = new wxChoice(panel, wxID_ANY);
    search = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(160, -1));
    detail = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
    follow = new wxCheckBox(panel, wxID_ANY, wxEmptyString);
    show_all = new wxButton(panel, wxID_ANY, wxEmptyString);
    export_button = new wxButton(panel, wxID_ANY, wxEmptyString);
    verify = new wxButton(panel, wxID_ANY, wxEmptyString);
    open_folder = new wxButton(panel, wxID_ANY, wxEmptyString);
    // The bar reads: label 0 with the day choice, labels 1 to 3 each before one filter, label 4
    // before the search field, then the buttons.
    add(labels[0]), add(day);
    for (int j = 0; j < 3; j++) add(labels[j + 1]), add(filters[j]);
    add(labels[4]), add(search), add(show_all), add(follow), add(export_button), add(verify), add(open_folder);
    column->Add(bar, 0, wxEXPAND | wxALL, 10);
    list = new LogList(panel);
    // The seven columns start at the model's widths. Words may only widen them afterwards.
    for (int c = 0; c < 7; c++) list->AppendColumn(wxEmptyString, wxLIST_FORMAT_LEFT, slg_column_width(c));
    // The list has proportion 2 and the detail pane has 1, so the list takes two thirds of any
    // spare height.
    column->Add(list, 2, wxEXPAND | wxLEFT | wxRIGHT, 10);
    detail->SetFont(mono_font(detail, 9, false));
    column->Add(detail, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    status = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    status->SetForegroundColour(tok.ink_soft);
    column->Add(status, 0, wxEXPAND | wxALL, 10);
    panel->SetSizer(column);
    timer = new wxTimer(this);

    SetSize(wxSize(1180, 720));
    SetMinSize(wxSize(900, 420));
    CentreOnParent(wxBOTH);

    // A new day is a new set of rows (mode 2): the selection is dropped and the list scrolls to
    // its end. Filter changes use mode 0, which redraws only if the model's revision moved.
    day->Bind(wxEVT_CHOICE, [this](wxCommandEvent &e) { slg_choose_day(e.GetSelection()), Sync(false, 2); });
    for (int j = 0; j < 3; j++)
        filters[j]->Bind(wxEVT_CHOICE, [this, j](wxCommandEvent &e) { slg_set_filter(j, e.GetSelection()), Sync(false, 0); });
    search->Bind(wxEVT_TEXT, [this](wxCommandEvent &) {
        slg_search(search->GetValue().utf8_string().c_str());
        Sync(false, 0);
    });
    // The model's filters and search are reset, then copied back into the controls. ChangeValue
    // does not raise wxEVT_TEXT, so the search handler is not run a second time.
    show_all->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        slg_show_all();
        for (int j = 0; j < 3; j++) filters[j]->SetSelection(slg_filter(j));
        search->ChangeValue(U(slg_search_text()));
        Sync(false, 0);
    });
    follow->Bind(wxEVT_CHECKBOX, [](wxCommandEvent &e) { slg_follow(e.IsChecked()); });
    export_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Export(); });
    verify->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { slg_verify(), Sync(true, 0); });
    open_folder->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        // The button does nothing under self test or when the model's folder path is empty.
        if (!audit_self_test(main) && slg_folder()[0]) wxLaunchDefaultApplication(U(slg_folder()));
    });
    list->Bind(wxEVT_LIST_ITEM_SELECTED,
               [this](wxListEvent &e) { detail->ChangeValue(U(slg_detail((int)e.GetIndex()))); });
    // Activating a row reloads the list as a new set of rows only when slg_same_call reports true.
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent &e) {
        if (slg_same_call((int)e.GetIndex())) Sync(false, 2);
    });
    // A close that can be vetoed only hides the window, so the single instance is reused. A forced
    // close goes on to the default handling, and the destructor then clears audit_win.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &e) {
        if (!e.CanVeto()) return e.Skip();
        e.Veto();
        Hidden();
    });
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        if (e.GetKeyCode() == WXK_ESCAPE) Hidden();
        else e.Skip();
    });
    // Each second, the value from slg_tick becomes the sync mode. Mode 0 repaints only when the
    // revision changed.
    Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Sync(false, slg_tick()); });
    Words();
}

AuditLogWindow::~AuditLogWindow()
{
    // The global is cleared only when it points here, so a later auditlog_open builds a fresh
    // window.
    if (audit_win == this) audit_win = nullptr;
    delete timer;
}

// The timer stops before the window hides, so no ticks reach the model while nobody is looking.
// Open starts it again.
void AuditLogWindow::Hidden()
{
    timer->Stop();
    Hide();
}

// The order matters. The model reloads from disk first, then the choices are refilled from it,
// then a forced sync starts a new set of rows, and only after that is the window shown and the
// one-second timer started.
void AuditLogWindow::Open()
{
    slg_open();
    Lists();
    Sync(true, 2);
    show(this, audit_self_test(main));
    timer->Start(1000);
}

// Unforced mode 0 returns early while the revision is unchanged; force always redraws. Mode 2
// drops the selection and the detail because the row indexes now point at other records. Modes 1
// and 2 scroll to the last row, for example row 41 of 42.
void AuditLogWindow::Sync(bool force, int mode)
{
    if (!force && mode == 0 && slg_rev() == revision) return;
    revision = slg_rev();
    int rows = slg_rows();
    list->SetItemCount(rows);
    list->Refresh();
    if (mode == 2) {
        long sel = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
        if (sel >= 0) list->SetItemState(sel, 0, wxLIST_STATE_SELECTED);
        detail->ChangeValue(wxEmptyString);
    }
    if ((mode == 1 || mode == 2) && rows > 0) list->EnsureVisible(rows - 1);
    status->SetLabel(U(slg_status()));
}

// Label 0 of the model is the title, labels 1 to 5 go to the static texts, and labels 6 to 10 go
// to the buttons and the checkbox.
void AuditLogWindow::Words()
{
    SetTitle(U(slg_label(0)));
    for (int i = 0; i < 5; i++) labels[i]->SetLabel(U(slg_label(i + 1)));
    show_all->SetLabel(U(slg_label(6)));
    follow->SetLabel(U(slg_label(7)));
    export_button->SetLabel(U(slg_label(8)));
    verify->SetLabel(U(slg_label(9)));
    open_folder->SetLabel(U(slg_label(10)));
    wxFont font = list->GetFont();
    for (int c = 0; c < 7; c++) {
        wxListItem item;
        item.SetMask(wxLIST_MASK_TEXT);
        item.SetText(U(slg_column(c)));
        list->SetColumn(c, item);
        // The width wanted is the widest of the column's fit texts, plus 18 pixels for the first
        // text and 14 for the others. The loop stops when slg_column_fit returns null. A column
        // whose widest first text is 100 pixels needs 118. Columns grow but never shrink, so a
        // width the user widened is kept.
        int want = 0;
        for (int i = 0; const char *t = slg_column_fit(c, i); i++) {
            int w = list->GetTextExtent(U(t)).x + (i == 0 ? 18 : 14);
            if (w > want) want = w;
        }
        if (list->GetColumnWidth(c) < want) list->SetColumnWidth(c, want);
    }
    Lists();
    panel->Layout();
}

// Each choice is cleared before it is filled, so repeated calls do not duplicate entries. The
// model's current selection is then applied.
void AuditLogWindow::Lists()
{
    day->Clear();
    for (int k = 0; k < slg_days(); k++) day->Append(U(slg_day(k)));
    day->SetSelection(slg_day_chosen());
    for (int j = 0; j < 3; j++) {
        filters[j]->Clear();
        for (int k = 0; k < slg_filter_items(j); k++) filters[j]->Append(U(slg_filter_item(j, k)));
        filters[j]->SetSelection(slg_filter(j));
    }
    follow->SetValue(slg_following());
}

// Under self test no dialog appears. An empty prompt falls back to the default wx prompt. The
// wildcard joins the filter description and the pattern with '|'.
void AuditLogWindow::Export()
{
    if (audit_self_test(main)) return;
    slg_save_dialog_t d = slg_export_dialog();
    wxFileDialog dialog(this, d.prompt[0] ? U(d.prompt) : wxString(wxFileSelectorPromptStr), wxEmptyString,
                        U(d.file_name), U(d.filter) + "|" + U(d.pattern), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return;
    wxString path = dialog.GetPath();
    wxString ext = wxString(".") + U(d.ext);
    // The comparison ignores case. With ext "txt", "Log.TXT" is kept as it is, while "log" becomes
    // "log.txt".
    if (!path.Lower().EndsWith(ext)) path += ext;
    slg_export(path.utf8_string().c_str());
    // The sync is forced so that the status line reports the export's outcome.
    Sync(true, 0);
}

// ---- entry points ------------------------------------------------------------------------------

void auditlog_open(StudioFrame *frame)
{
    // A null frame is ignored. The window is built once and reused afterwards.
    if (!frame) return;
    if (!audit_win) audit_win = new AuditLogWindow(frame);
    audit_win->Open();
}

AuditLogWindow *auditlog_window(void) { return audit_win; }

// After a language change every text is set again, and a forced sync repaints the cells and the
// status line in the new words.
void auditlog_relang(void)
{
    if (!audit_win) return;
    audit_win->Words();
    audit_win->Sync(true, 0);
}

// This test helper names the first column narrower than one of its fit texts plus 8 pixels. The
// result is formatted into a static buffer that the next call overwrites. It returns "" when
// everything fits and "no log" when there is no window. The 8 pixel check is looser than the 14 or
// 18 pixels that Words adds.
const char *auditlog_test_columns(void)
{
    static char out[300];
    if (!audit_win || !audit_win->List()) return "no log";
    LogList *list = audit_win->List();
    for (int c = 0; c < 7 && c < list->GetColumnCount(); c++)
        for (int i = 0; const char *t = slg_column_fit(c, i); i++) {
            int width = list->GetColumnWidth(c);
            if (width < list->GetTextExtent(U(t)).x + 8) {
                snprintf(out, sizeof out, "column %d \"%s\": %d", c, t, width);
                return out;
            }
        }
    return "";
}
