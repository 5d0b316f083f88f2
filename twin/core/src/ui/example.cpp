// Example parts. Stand-in until the loader exists: no load is ever under way.
#include "ui/example.h"

bool example_busy(void) { return false; }
const char *example_message(void) { return ""; }
