// Stand-in for the support service's models until they are built: no poll is ever due.
#include "studio_support/support.h"

bool stk_due(double now)
{
    (void)now;
    return false;
}

void stk_status(void) {}
