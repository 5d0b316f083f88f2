/*
 * Answers every host admin request with failure and, when the buffer has room, an empty answer.
 */
#include <wx/panel.h>

#include "pages/pages.h"

bool ai_host_admin(const char *line, double timeout_s, char *answer, size_t size)
{
    (void)line, (void)timeout_s;
    if (size) answer[0] = 0;
    return false;
}
