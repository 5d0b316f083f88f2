// Manual control: jogging, the handwheel, the override knobs and typed spindle speeds. So far
// only the record with its start values; nothing moves the machine yet.
#include "studio/sm_private.h"

static sm_manual_t manual = {2, 2, 0, 1, 12000, 100, 100, false, false, false, -1, 0, 0};

const sm_manual_t *sm_manual(void)
{
    return &manual;
}

double sm_tick(double now)
{
    (void)now;
    return 0;
}
