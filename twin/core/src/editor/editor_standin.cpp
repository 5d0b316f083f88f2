// Stand-in for the program page until it is built: a plain panel that takes no keys.
#include "editor/editor.h"

#include "widgets/tokens.h"

class ProgramPage : public wxPanel {
public:
    explicit ProgramPage(wxWindow *parent) : wxPanel(parent) { SetBackgroundColour(tok.panel); }
};

ProgramPage *program_create(wxWindow *parent, StudioFrame *frame)
{
    (void)frame;
    return new ProgramPage(parent);
}
wxWindow *program_window(ProgramPage *p) { return p; }
bool program_key(ProgramPage *p, int code, int mods) { (void)p, (void)code, (void)mods; return false; }
void program_update(ProgramPage *p, bool force) { (void)p, (void)force; }
wxWindow *program_side(ProgramPage *p) { (void)p; return nullptr; }
void program_shown(ProgramPage *p, bool shown) { (void)p, (void)shown; }
void program_colours(ProgramPage *p) { (void)p; }
