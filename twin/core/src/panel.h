// Operator panel routing: which way the cycle-start and feed-hold buttons reach the controller.
#pragma once

#include <cstddef>

// Back to the default routing.
void panel_reset(void);
// 0 "cycle_start", 1 "feed_hold", -1 for any other name.
int panel_find(const char *name);
// Applies a routing spec ("cycle_start=pin feed_hold=sender"); 0 with a message in err.
int panel_set(const char *spec, char *err, size_t size);
