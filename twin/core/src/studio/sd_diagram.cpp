// Electrical diagram model. So far an update changes nothing.
#include "studio/sm_private.h"

void sd_update(const bridge_state_t *s)
{
    (void)s;
}
