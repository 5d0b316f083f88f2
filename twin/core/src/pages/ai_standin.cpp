// Stand-in for the AI window parts not built yet: an empty calls list, no activity window.
#include <wx/panel.h>

#include "pages/pages.h"

wxWindow *aicalls_create(wxWindow *parent, StudioFrame *frame) { (void)frame; return new wxPanel(parent); }
void aicalls_update(wxWindow *calls) { (void)calls; }
int aicalls_count(wxWindow *calls) { (void)calls; return 0; }
void activity_open(StudioFrame *frame) { (void)frame; }
// No picture viewer yet: the picture stays in its file and nothing is shown.
void activity_picture(StudioFrame *frame, const char *path, const char *title) { (void)frame, (void)path, (void)title; }
void activity_relang(void) {}
void aicalls_relang(wxWindow *calls) { (void)calls; }
bool ai_host_admin(const char *line, double timeout_s, char *answer, size_t size)
{
    (void)line, (void)timeout_s;
    if (size) answer[0] = 0;
    return false;
}
