// The support, settings and utility windows the main frame opens and feeds; the picture viewer,
// the restart window, the settings window and the audit-log window are built (the Generate-program
// dialog: support_ui/generator_dialog.h; the About window: support_ui/about_window.h; "Report a
// problem": support_ui/report_dialog.h; "My reports": support_ui/reports_pane.h).
#pragma once

#include <wx/string.h>

#include "studio_support/studio_about.h"
#include "studio_support/studio_crash.h"

class StudioFrame;
class wxTopLevelWindow;
class wxWindow;

bool settings_ai_set(StudioFrame *frame, const char *text);   // false: refused, try again later
void settings_open(StudioFrame *frame, int page);
void auditlog_open(StudioFrame *frame);
bool report_dialog_open(void);
void report_dialog(StudioFrame *frame, const wxString &display, const char *text, int kind, const char *client);
void reports_dialog(StudioFrame *frame, const wxString &display);
void diag_dialog(StudioFrame *frame, const wxString &display);
void crash_prompt(StudioFrame *frame, const wxString &display);
// Closing the window or Escape hides it.
void hide_on_close(wxTopLevelWindow *window);
void viewer_init(StudioFrame *frame);   // the picture viewer (support_ui/viewer_window.h)
void viewer_sync(void);
void restart_sync(void);
void restart_open(StudioFrame *frame);   // the restart window (support_ui/restart_window.h)
void siv_end(void);
void slg_end(void);
void auditlog_relang(void);
// The support-ticket view: whether a job keeps it busy, and its unread answers.
bool stk_busy(void);
int stk_unread(void);
// Shows a top-level window: without activating it while the self-test runs, else shown and raised.
void show(wxTopLevelWindow *window, bool self_test);
// The About box (its texts: studio_support/studio_about.h).
void about_dialog(StudioFrame *frame, const wxString &display);
