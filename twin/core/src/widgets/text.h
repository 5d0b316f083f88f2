// Text measuring, wrapping and painting for drawn widgets: fonts with their colour on a graphics
// context (cached per renderer), one-line texts fitted with an ellipsis, wrapped blocks, line
// breaks for native labels, and the text scan that the language check reads. Window thread only.
#pragma once

#include <cstddef>
#include <vector>

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/string.h>

class wxGraphicsContext;
class wxStaticText;
class wxWindow;

// Chooses font and text colour on the context; an invalid font changes nothing.
void set_font(wxGraphicsContext *gc, const wxFont &font, const wxColour &colour);
size_t set_font_cached(void);   // graphics fonts held, for tests and diagnostics
size_t text_layouts_cached(void);   // shaped texts held, for tests and diagnostics

// Sizes in the context's logical pixels, in its current font; either pointer may be null.
void text_extent(wxGraphicsContext *gc, const wxString &text, double *width, double *height);
double text_w(wxGraphicsContext *gc, const wxString &text);
double text_h(wxGraphicsContext *gc);   // of "Ag汉": Latin and CJK lines get one line height

// One line in the box, cut with "…" when too wide; align < 0 left, 0 centred, > 0 right.
void text_in(wxGraphicsContext *gc, wxString text, double x, double y, double w, double h,
             int align);

// Draws (or with `draw` false only measures) the text wrapped to `width` in at most
// `max_lines` lines; returns the height used.
double text_wrap(wxGraphicsContext *gc, const wxString &text, double x, double y, double width,
                 int max_lines, bool draw);

// The text with line feeds so that each line fits `width` pixels in the window's font;
// width <= 0 returns it unchanged.
wxString wrap_lines(wxWindow *window, const wxString &text, int width);
void wrap_words(wxStaticText *label, int width);

// Breaking helpers: the last space at or before n that does not part a number from its unit
// (wxString::npos when none); whether a break before i is allowed by CJK text; whether the
// character at i is CJK or Hangul; whether the text holds CJK text.
size_t break_space(const wxString &text, size_t n);
bool cjk_break_ok(const wxString &text, size_t i);
bool cjk_char_at(const wxString &text, size_t i);
bool has_cjk(const wxString &text);

// What painting code showed while `on` is set: the window's language check reads it.
struct TextScan {
    bool on = false;
    bool strict = false;   // the text painted now must show whole
    int seen = 0;
    int cjk = 0;
    int latin = 0;
    int strict_cut = 0;
    int cut = 0;
    wxString first_cut;
    int missing = 0;
    wxString first_cjk;
    wxString first_latin;
    wxString first_strict_cut;
    wxString allow;   // a CJK text containing it, or contained in it, is not counted
    std::vector<wxString> cjk_samples;
    std::vector<wxString> strict_samples;
    std::vector<wxString> missing_samples;

    void Saw(const wxString &text, bool cut);
};

extern TextScan text_scan;
