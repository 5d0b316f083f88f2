// Twin UI. Stand-in until the browser view and the window's bridge exist: notes go to
// standard error, where a user of the command line sees them.
#include "session/ui.h"

#include <cstdio>

void ui_note(const char *text) { fprintf(stderr, ":: %s\n", text); }

// No view keeps the controller's view of its own yet.
void ui_tool_changing(void) {}
