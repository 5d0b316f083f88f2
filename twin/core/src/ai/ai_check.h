// The program check: the controller's own check mode over every line, the preview of the path
// against the set-up, the Z room and the static rules, without moving anything.
#pragma once

struct ai_call;
struct jb_buf;

// Writes the check object into b; true when the check was made, false with the call's error.
// passed: the controller took every line and no alarm stopped it; clean: passed, and neither the
// preview nor the Z room found anything.
bool check_into(ai_call *c, jb_buf *b, const char *text, const char *name, bool *clean, bool *passed);
