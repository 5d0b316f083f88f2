// Stand-in for the assistant's window until it is built: no assistant window.
#include <wx/panel.h>

#include "pages/pages.h"

void assistant_poll(void) {}
void assistant_open(StudioFrame *frame) { (void)frame; }
void assistant_end(void) {}
void assistant_relang(void) {}
bool ai_host_admin(const char *line, double timeout_s, char *answer, size_t size)
{
    (void)line, (void)timeout_s;
    if (size) answer[0] = 0;
    return false;
}
