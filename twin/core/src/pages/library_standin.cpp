// Stand-ins for the parts of the libraries not built yet: the machine switcher never switches and
// no saved layout is read.
#include <wx/gdicmn.h>

#include "pages/library.h"
#include "pages/pages.h"

void machines_switch(StudioFrame *frame, const char *id) { (void)frame, (void)id; }
bool machines_ui_load(StudioFrame *frame, int *workspace, int *dock_of, bool *folded)
{
    (void)frame, (void)workspace, (void)dock_of, (void)folded;
    return false;
}
bool machines_menu_key(int code, bool shift) { (void)code, (void)shift; return false; }
void machines_menu(StudioFrame *frame, wxWindow *bar, const wxPoint &at) { (void)frame, (void)bar, (void)at; }
void machines_library(StudioFrame *frame) { (void)frame; }
void machines_ui_save(StudioFrame *frame, int workspace, const int *dock_of, bool folded)
{
    (void)frame, (void)workspace, (void)dock_of, (void)folded;
}
