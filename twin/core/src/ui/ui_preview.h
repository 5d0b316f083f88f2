// Program preview: its fields of the state record and its message to the views.
#pragma once

#include "foundation/bridge.h"

void preview_update(bridge_state_t *s);   // the rebuild decision, then the state's preview fields
void preview_publish(void);               // the preview to the window and the browsers
