// MTConnect adapter: what the publishers hand it.
#pragma once

#include "foundation/bridge.h"

void mtc_line(const char *line);               // a line of the controller's output
void mtc_publish(const bridge_state_t *s);     // at every state publication
