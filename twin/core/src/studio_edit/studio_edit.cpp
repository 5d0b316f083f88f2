// Stand-in for the program editor's model: it is never ready, so it takes nothing and shows
// nothing; the set-up JSON is refused because no set-up text is kept here yet.
#include "studio_edit/studio_edit.h"

void sed_log(const char *) {}
void sed_state(const bridge_state_t *) {}
void sed_program(int, int, const char *, const char *) {}
void sed_profile(const bridge_profile_t *) {}
void sed_lint(const lint_report_t *) {}
void sed_select(int) {}
void sed_relang(void) {}
bool sed_big(void) { return false; }
void sed_tool_note(int) {}
void sed_take_program(const char *, const char *, int, const char *) {}
bool sed_setup_json(const bridge_state_t *, jb_buf *) { return false; }
void sed_optimize_done(const char *, const char *) {}
