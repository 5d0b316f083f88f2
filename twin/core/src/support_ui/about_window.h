// The About window beside the maker's mark, and the third-party notices window with each
// licence text and the whole notices text saved to a file. Window thread only.
#pragma once

#include <wx/string.h>

class StudioFrame;
class wxDialog;
class wxWindow;

wxDialog *about_make(StudioFrame *frame, const wxString &display);
void about_dialog(StudioFrame *frame, const wxString &display);
wxDialog *about_dialog_test(StudioFrame *frame, const wxString &display);
wxDialog *notices_make(wxWindow *parent);
wxDialog *notices_dialog_test(wxWindow *parent);
// Writes the whole notices text to `path`; false with the sentence in err.
bool notices_save(const char *path, char *err, size_t err_size);

// What "User manual" opens; tests record the call in its place.
extern void (*about_manual)(StudioFrame *frame, const char *topic);
