// The crash-report dialog shown at start after an unexpected end, the diagnostics dialog, and
// the diagnostics package written as a ZIP file. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

#include "studio_support/studio_support.h"

class StudioFrame;
class wxDialog;
class wxSizer;
class wxWindow;

void crash_prompt(StudioFrame *frame, const wxString &display);
wxDialog *crash_make(wxWindow *parent, const char *when, const char *report);
wxSizer *crash_part(wxWindow *parent, int title_kind, int text_kind);
wxDialog *crash_prompt_test(StudioFrame *frame, const char *when, const char *report);

void diag_dialog(StudioFrame *frame, const wxString &display);
wxDialog *diag_dialog_test(StudioFrame *frame, const wxString &display);
wxDialog *diag_make(StudioFrame *frame, const wxString &display);
int diag_files(StudioFrame *frame, const wxString &display, unsigned mask, ssp_entry_t **out);
uint64_t diag_zip_size(const ssp_entry_t *entries, int count);
bool diag_zip(const ssp_entry_t *entries, int count, const char *path);
bool diag_write(StudioFrame *frame, const wxString &display, unsigned mask, const char *path, char *err, size_t err_size);
// The folder "Browse…" opens in for a path: the path's folder, or its parent when that is missing.
wxString diag_browse_folder(const wxString &path);
