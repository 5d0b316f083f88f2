// Operator panel routing. For now the button names and entries the machine archive loader
// calls; the routing itself is not kept yet.
#include "panel.h"

#include <cstring>

void panel_reset(void) {}

int panel_find(const char *name)
{
    if (!strcmp(name, "cycle_start")) return 0;
    if (!strcmp(name, "feed_hold")) return 1;
    return -1;
}

int panel_set(const char *, char *err, size_t size)
{
    if (size) err[0] = 0;
    return 1;
}
