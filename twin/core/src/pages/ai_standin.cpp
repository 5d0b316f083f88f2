// Stand-in for the assistant's window parts until they are built: an empty calls list, no
// assistant or activity window.
#include <wx/panel.h>

#include "pages/pages.h"

wxWindow *aicalls_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void aicalls_update(wxWindow *calls) { (void)calls; }
int aicalls_count(wxWindow *calls) { (void)calls; return 0; }
void assistant_poll(void) {}
void assistant_open(StudioFrame *frame) { (void)frame; }
void activity_open(StudioFrame *frame) { (void)frame; }
// No picture viewer yet: the picture stays in its file and nothing is shown.
void activity_picture(StudioFrame *frame, const char *path, const char *title) { (void)frame, (void)path, (void)title; }
void assistant_end(void) {}
void assistant_relang(void) {}
void activity_relang(void) {}
void aicalls_relang(wxWindow *calls) { (void)calls; }
bool ai_host_admin(const char *line, double timeout_s, char *answer, size_t size)
{
    (void)line, (void)timeout_s;
    if (size) answer[0] = 0;
    return false;
}
