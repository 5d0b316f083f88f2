// What the AI switch's source files (studio_ai*.cpp) share and nothing else includes: the window's
// hooks, the log, the test folder, the latest snapshot, the program copy's line count, the pending
// pasted program, and the text helpers that cut to a whole UTF-8 character.
#pragma once

#include <cstddef>

struct bridge_state_t;
struct sai_host_t;

// An AI's program taken from the clipboard, waiting for the user's OK; freed by sai_end.
struct sai_pending_t {
    char *text;       // owned; null when none waits
    char name[96];    // the name it loads under
};

namespace sai_in {

const sai_host_t *hooks(void);
const char *folder(void);             // the test folder, "" when none
bool on(void);                        // the switch
const bridge_state_t *snap(void);     // the latest snapshot, null before the first
int program_lines(void);
sai_pending_t *pending(void);
char *whole(char *buf);               // drops an incomplete character a cut left at the end
char *put(char *dst, size_t size, const char *src);
// A translated format through the positional formatter, cut to a whole character.
char *fmt(char *dst, size_t size, const char *f, ...);
void say(const char *f, ...);         // the same, to the log callback

}  // namespace sai_in
