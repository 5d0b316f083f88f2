// The program editor's views the main frame holds: listings, console, messages, program page.
// Stand-ins so far: plain panels that keep what the frame's tick and tests look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/panel.h>

class StudioFrame;
struct bridge_profile_t;

class Listing : public wxPanel {
public:
    Listing(wxWindow *parent, StudioFrame *frame);
    std::string text;
    int32_t line = 0;          // the current line, 0 none
    bool shaded = false;       // lines up to `line` shaded as run
    std::vector<int32_t> errors;
    int error_sets = 0;        // how often the error marks were set
    bool big = false;
    int32_t shown = 0;         // the line last shown and selected, 0 none
};

Listing *listing_create(wxWindow *parent, StudioFrame *frame);
void listing_big(Listing *l);
void listing_program(Listing *l, const char *text);
void listing_profile(Listing *l, const bridge_profile_t *p);
void listing_line(Listing *l, int32_t line, bool shade);
void listing_errors(Listing *l, const int32_t *lines, int n, bool scroll);
bool listing_has_text(const Listing *l);
// Shows and selects a line of the listing; lines outside its text are ignored.
void listing_show(Listing *l, int32_t line);
bool listing_follows(void);
void listing_set_follow(bool on);
int listing_bars_source(void);   // 0 no time bars yet, 1 this run so far, 2 the last run
void text_accepts_files(wxWindow *w, StudioFrame *frame);
void listing_menu_attach(Listing *l, StudioFrame *frame);

class Console : public wxPanel {
public:
    Console(wxWindow *parent, StudioFrame *frame);
    std::vector<std::string> lines;
    void Append(const char *line);
    void Controller(const char *line);
};

class Messages {
public:
    Messages(wxWindow *parent, StudioFrame *frame);
    wxPanel *panel;
    int count = 0;
    void Update(bool force);
};

class ProgramPage;
ProgramPage *program_create(wxWindow *parent, StudioFrame *frame);
wxWindow *program_window(ProgramPage *p);
bool program_key(ProgramPage *p, int code, int mods);
void program_update(ProgramPage *p, bool force);
bool program_print(StudioFrame *frame, Listing *l, const char *title);
