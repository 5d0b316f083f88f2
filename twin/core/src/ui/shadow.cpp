// Shadow mode. Stand-in until the shadow link exists: shadow mode is never on and its groups
// stay empty.
#include "ui/shadow.h"

bool shadow_on(void) { return false; }
void shadow_fill(bridge_state_t *) {}
