// Stand-in for the libraries until they are built: the library page never opens and no saved
// layout is read.
#include <wx/panel.h>

#include "pages/pages.h"

wxWindow *library_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void library_update(StudioFrame *frame, bool force) { (void)frame, (void)force; }
bool library_shown(StudioFrame *frame) { (void)frame; return false; }
const char *library_test_keys(StudioFrame *frame) { (void)frame; return ""; }
void library_parts(StudioFrame *frame) { (void)frame; }
void parts_answers(StudioFrame *frame) { (void)frame; }
void parts_autosave(StudioFrame *frame) { (void)frame; }
void machines_switch(StudioFrame *frame, const char *id) { (void)frame, (void)id; }
bool machines_ui_load(StudioFrame *frame, int *workspace, int *dock_of, bool *folded)
{
    (void)frame, (void)workspace, (void)dock_of, (void)folded;
    return false;
}
bool machines_menu_key(int code, bool shift) { (void)code, (void)shift; return false; }
void machines_menu(StudioFrame *frame, wxWindow *bar, const wxPoint &at) { (void)frame, (void)bar, (void)at; }
void machines_library(StudioFrame *frame) { (void)frame; }
void library_show(StudioFrame *frame, bool show) { (void)frame, (void)show; }
void library_words(StudioFrame *frame) { (void)frame; }
void machines_ui_save(StudioFrame *frame, int workspace, const int *dock_of, bool folded)
{
    (void)frame, (void)workspace, (void)dock_of, (void)folded;
}
