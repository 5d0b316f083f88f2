// Example parts. Stand-in until the loader exists: no load is ever under way.
#include "ui/example.h"

bool example_busy(void) { return false; }
const char *example_message(void) { return ""; }

bool example_allows(char *msg, size_t size)
{
    if (size) msg[0] = 0;
    return true;
}

void example_tick(void) {}
void example_cancel(void) {}
