// Stand-in for the CAM job tree and the checks and versions docks until they are built: empty
// panels. The tree stand-in is what the page's update looks for on screen.
#include <wx/panel.h>

#include "pages/cam_page.h"

wxWindow *cam_tree_create(wxWindow *parent, StudioFrame *frame)
{
    (void)frame;
    tree_of = new wxPanel(parent);
    return tree_of;
}
wxWindow *cam_dock_create(wxWindow *parent, StudioFrame *frame, int i) { (void)frame, (void)i; return new wxPanel(parent); }
void cam_dock_update(StudioFrame *frame) { (void)frame; }
void cam_dock_relang(StudioFrame *frame) { (void)frame; }
