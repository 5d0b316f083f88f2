// Stand-ins for the parts of the libraries not built yet: the machines view, the machine card and
// the navigation column are plain panels, the machine switcher never switches and no saved
// layout is read.
#include <wx/panel.h>

#include "pages/library.h"
#include "pages/pages.h"

wxWindow *libnav_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
wxWindow *libmain_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
wxWindow *libdetail_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void libmain_words(wxWindow *main) { (void)main; }
const char *library_test_keys(StudioFrame *frame) { (void)frame; return ""; }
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
