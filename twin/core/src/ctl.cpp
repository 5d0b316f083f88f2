// Controller facade. Stand-in until the facade is built: the answers it gives while the board
// is unpowered.
#include "ctl.h"

int32_t ctl_homed(void) { return 0; }
int32_t ctl_limit_invert(void) { return 0; }
