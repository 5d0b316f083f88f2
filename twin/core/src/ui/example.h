// Example parts: loading a ready-made part (set-up, tool, program) into the twin.
#pragma once

bool example_busy(void);              // a load is under way
const char *example_message(void);    // the last message, "" when none
