// The audit-log window: the day choice, filters, search and buttons over a virtual list of the
// audit records, the chosen record in full and a status line. Every text, count and colour comes
// from the audit-log viewer's model (studio_support/studio_log.h); the window passes clicks back.
#pragma once

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include "support_ui/support_ui.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

class LogList : public wxListCtrl {
public:
    explicit LogList(wxWindow *parent);
    wxString OnGetItemText(long item, long column) const override;
    wxItemAttr *OnGetItemAttr(long item) const override;

private:
    mutable wxItemAttr ai, warn, error, ai_warn, ai_error;
};

class AuditLogWindow : public wxFrame {
public:
    explicit AuditLogWindow(StudioFrame *main_window);
    ~AuditLogWindow() override;
    void Open();
    void Sync(bool force, int mode);   // mode 0 same rows, 1 rows added, 2 a new set of rows
    void Words();
    void Lists();
    LogList *List() { return list; }

    StudioFrame *main = nullptr;
    wxPanel *panel = nullptr;
    wxStaticText *labels[5] = {};
    wxChoice *day = nullptr;
    wxChoice *filters[3] = {};
    wxTextCtrl *search = nullptr;
    wxTextCtrl *detail = nullptr;
    wxCheckBox *follow = nullptr;
    wxButton *show_all = nullptr;
    wxButton *export_button = nullptr;
    wxButton *verify = nullptr;
    wxButton *open_folder = nullptr;
    LogList *list = nullptr;
    wxStaticText *status = nullptr;
    wxTimer *timer = nullptr;
    int revision = -1;

private:
    void Export();
    void Hidden();
};

AuditLogWindow *auditlog_window(void);   // null before the first auditlog_open
const char *auditlog_test_columns(void);
