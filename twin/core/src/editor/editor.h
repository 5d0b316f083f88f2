// The program page the main frame holds. A stand-in so far: a plain panel.
#pragma once

#include <wx/panel.h>

class StudioFrame;

class ProgramPage;
ProgramPage *program_create(wxWindow *parent, StudioFrame *frame);
wxWindow *program_window(ProgramPage *p);
bool program_key(ProgramPage *p, int code, int mods);
void program_update(ProgramPage *p, bool force);
wxWindow *program_side(ProgramPage *p);          // the side card beside the page, null when none
void program_shown(ProgramPage *p, bool shown);   // told when the Program workspace shows or hides it
void program_colours(ProgramPage *p);
