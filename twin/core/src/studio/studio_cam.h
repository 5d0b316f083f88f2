// What the CAM job page's model offers the rest of the window.
#pragma once

#include <cstddef>

// A stored time and author as the program library shows them: "when" the local date and time,
// the time alone for today, the text itself when it does not parse; "who" the author in words.
void scm_when_who(const char *iso_time, const char *author, char *when, size_t when_size, char *who,
                  size_t who_size);
