// Shadow mode: the twin follows a real machine and compares.
#pragma once

#include "foundation/bridge.h"

bool shadow_on(void);
void shadow_fill(bridge_state_t *s);   // the shadow, prediction and guard groups
void shadow_twin_line(const char *line);   // a line of the twin's controller output
