// Shadow mode. Stand-in until the shadow link exists: shadow mode is never on, its groups stay
// empty and it compares nothing.
#include "ui/shadow.h"

#include "ui/predict.h"

bool shadow_on(void) { return false; }
void shadow_fill(bridge_state_t *s) { predict_fill(s); }
void shadow_twin_line(const char *) {}
