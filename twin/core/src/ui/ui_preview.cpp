// Program preview. Stand-in until the preview pass exists: there is no preview, so the state
// carries none and no preview message goes out.
#include "ui/ui_preview.h"

void preview_update(bridge_state_t *) {}
void preview_publish(void) {}
