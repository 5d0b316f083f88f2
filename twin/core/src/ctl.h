// Controller facade: what the rest of the twin reads of the controller firmware's state.
#pragma once

#include <cstdint>

int32_t ctl_homed(void);         // homed axes mask; 0 while the board is unpowered
int32_t ctl_limit_invert(void);  // $5 & 7
