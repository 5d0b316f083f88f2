// Stand-in for the set-up, probing and inspection pages until they are built: empty panels.
#include <wx/panel.h>

#include "pages/pages.h"

wxWindow *tooltable_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void tooltable_update(wxWindow *table) { (void)table; }
wxWindow *inspect_dock_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void inspect_dock_sync(wxWindow *dock) { (void)dock; }
wxWindow *setup_steps_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
wxWindow *setup_panel_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void setup_update(StudioFrame *frame, bool force) { (void)frame, (void)force; }
void export_workpiece(StudioFrame *frame) { (void)frame; }
void setup_leave(StudioFrame *frame) { (void)frame; }
void setup_select(StudioFrame *frame, int step) { (void)frame, (void)step; }
void setup_colours(StudioFrame *frame) { (void)frame; }
void setup_page_relang(StudioFrame *frame) { (void)frame; }
