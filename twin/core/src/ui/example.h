// Example parts: loading a ready-made part (set-up, tool, program) into the twin.
#pragma once

#include <cstddef>

bool example_busy(void);              // a load is under way
const char *example_message(void);    // the last message, "" when none
// True when no load is in progress; else false with the reason.
bool example_allows(char *msg, size_t size);
void example_tick(void);              // advances a load, about 30 times a second of virtual time
void example_cancel(void);            // Stop while a load is under way
