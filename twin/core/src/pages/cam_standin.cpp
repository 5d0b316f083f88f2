// Stand-in for the CAM job page until it is built: empty panels.
#include <wx/panel.h>

#include "pages/pages.h"

wxWindow *cam_tree_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
wxWindow *cam_panel_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
wxWindow *cam_dock_create(wxWindow *parent, StudioFrame *frame, int i) { (void)frame, (void)i; return new wxPanel(parent); }
void cam_update(StudioFrame *frame) { (void)frame; }
void cam_dock_update(StudioFrame *frame) { (void)frame; }
void cam_undo(StudioFrame *frame) { (void)frame; }
void cam_view3d_leave(StudioFrame *frame) { (void)frame; }
void cam_end(void) {}
void cam_colours(StudioFrame *frame) { (void)frame; }
void cam_relang(StudioFrame *frame) { (void)frame; }
void cam_dock_relang(StudioFrame *frame) { (void)frame; }
