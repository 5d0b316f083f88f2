// Stand-in for the assistant's window parts until they are built: an empty calls list and bar.
#include <wx/panel.h>

#include "pages/pages.h"

wxWindow *aicalls_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void aicalls_update(wxWindow *calls) { (void)calls; }
int aicalls_count(wxWindow *calls) { (void)calls; return 0; }
wxWindow *aibar_create(wxWindow *parent, StudioFrame *frame)
{
    (void)frame;
    wxPanel *p = new wxPanel(parent);
    p->SetMinSize(wxSize(-1, 0));
    return p;
}
void aibar_sync(wxWindow *bar, bool force) { (void)bar, (void)force; }
void ai_start(StudioFrame *frame, const char *folder, bool on) { (void)frame, (void)folder, (void)on; }
void assistant_poll(void) {}
void assistant_open(StudioFrame *frame) { (void)frame; }
void activity_open(StudioFrame *frame) { (void)frame; }
void ai_connect(StudioFrame *frame) { (void)frame; }
void assistant_end(void) {}
void ai_end(void) {}
void assistant_relang(void) {}
void activity_relang(void) {}
void aicalls_relang(wxWindow *calls) { (void)calls; }
bool ai_host_admin(const char *line, double timeout_s, char *answer, size_t size)
{
    (void)line, (void)timeout_s;
    if (size) answer[0] = 0;
    return false;
}
