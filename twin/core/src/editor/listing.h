// Program listings: read-only styled text views of the controller's program with their own
// G-code colouring, line numbers, the running line with the lines run dimmed, the stopped line,
// check-mode error lines, breakpoints, per-line time bars and a line menu. Window thread only.
#pragma once

#include <wx/stc/stc.h>

class StudioFrame;
struct bridge_profile_t;

wxStyledTextCtrl *listing_create(wxWindow *parent);
void listing_colours(wxStyledTextCtrl *ctrl);   // again after every change of appearance
// The text look the listings and the console share.
void base_style(wxStyledTextCtrl *ctrl, wxWindow *window, double size);
void listing_columns(wxStyledTextCtrl *ctrl);
void listing_big(wxStyledTextCtrl *ctrl);        // large mode, for good
void listing_program(wxStyledTextCtrl *ctrl, const char *text);   // UTF-8; null: empty
void margin_of(wxStyledTextCtrl *ctrl, int line);   // 0-based line
// Line n (1-based) becomes the current line; outside 1 to the line count: none.
void listing_line(wxStyledTextCtrl *ctrl, int n, bool stopped);
void bold_line(wxStyledTextCtrl *ctrl, int n, bool on);
void listing_show(wxStyledTextCtrl *ctrl, int n);
void listing_set_follow(bool on);   // for all listings
bool listing_follows(void);
void listing_errors(wxStyledTextCtrl *ctrl, const int *lines, int count, bool scroll);
void listing_breakpoints(wxStyledTextCtrl *ctrl);
bool listing_breakpoint_shown(wxStyledTextCtrl *ctrl, int n);
int listing_error_marks(wxStyledTextCtrl *ctrl);
void listing_menu_attach(wxStyledTextCtrl *ctrl, StudioFrame *frame);

// Time bars from a run profile (listing_bars.cpp).
void listing_profile(wxStyledTextCtrl *ctrl, const bridge_profile_t *profile);
int listing_bars_source(void);   // 0 none yet, 1 the run in progress, 2 a finished run
int listing_bar_lines(wxStyledTextCtrl *ctrl);
