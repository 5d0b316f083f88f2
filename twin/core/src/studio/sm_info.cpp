// Machine information model. So far an update changes nothing.
#include "studio/sm_private.h"

void sm_info_update(const bridge_state_t *s, int level)
{
    (void)s;
    (void)level;
}
