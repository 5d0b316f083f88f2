// The views' hook record and the note that falls back to standard error, where a user of the
// command line sees it, while no view is wired.
#include "session/ui.h"

#include <cstdio>
#include <cstring>

ui_hooks ui_hook;
mtc_hooks mtc_hook;

void ui_hook_note(const char *text)
{
    if (ui_hook.note) return ui_hook.note(text);
    fprintf(stderr, "%s%s\n", strncmp(text, ":: ", 3) ? ":: " : "", text);
}
