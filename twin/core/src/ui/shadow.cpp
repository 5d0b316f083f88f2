// Shadow mode. Stand-in until the shadow link exists: shadow mode is never on, its groups stay
// empty and it compares nothing.
#include "ui/shadow.h"

bool shadow_on(void) { return false; }
void shadow_fill(bridge_state_t *) {}
void shadow_twin_line(const char *) {}
