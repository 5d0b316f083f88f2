// Height-map moves: moves that follow the probed height map of the work surface.
#pragma once

#include "kn_kernel.h"

// 0 when every piece of the move is queued, KN_BUSY when the planner filled up.
uint32_t hm_line(kn_kernel *k, const double *target, const kn_line_data *ld);
