// Fonts and scripts: the face for the current language's script, cached UI and monospaced
// fonts, and the conversion of the program's UTF-8 texts and translations to toolkit strings.
// Window thread only: the caches have no locks.
#pragma once

#include <wx/font.h>
#include <wx/string.h>

class wxWindow;

// Faces tried in order, null-terminated; the first installed one wins. `faces_latin` is also
// the fallback of every script.
extern const char *const faces_latin[];
extern const char *const faces_sc[];
extern const char *const faces_tc[];
extern const char *const faces_ja[];
extern const char *const faces_ko[];
extern const char *const faces_th[];
extern const char *const faces_mono[];
extern const char *const *const by_script[6];

// The script class of a language tag: 0 Latin and other, 1 Simplified Chinese, 2 Traditional
// Chinese, 3 Japanese, 4 Korean, 5 Thai.
int lang_script(const char *tag);

// The first installed face of a null-terminated list; empty when none is.
wxString face_of(const char *const *names);

// `preferred` when installed, else the first installed face for the language's script, else the
// first installed Latin face, else empty.
wxString face_for(const char *lang, const char *preferred);

// Cached fonts; pt < 0 is the toolkit's default size. `bold` is semi-bold (600). The window is
// not used: sizes are points, which the toolkit scales for the display.
wxFont ui_font(wxWindow *window, double pt, bool bold);
wxFont mono_font(wxWindow *window, double pt, bool bold);

// UTF-8 to a toolkit string; null and invalid UTF-8 give an empty string.
wxString U(const char *text);

// The translation of `text` in `context` (null or empty for none) for the current language.
wxString T(const char *context, const char *text);

// Gives the stock buttons (OK, Cancel, Close, Yes, No) below `root` their translated labels.
void stock_labels(wxWindow *root);
