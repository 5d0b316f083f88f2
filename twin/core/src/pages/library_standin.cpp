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
