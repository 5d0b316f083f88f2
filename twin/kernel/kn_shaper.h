// Input shaper: per-axis impulse shaping of the 1 ms position stream so that the commanded
// motion does not excite one resonance of the machine.
#pragma once

#include "kn_kernel.h"

void kn_motion_shaper_setup(kn_kernel *k);

namespace kn_mo {
bool shaper_start(kn_kernel *k);                           // at motion start; true when it runs
bool shaper_step(kn_kernel *k, int64_t *from, int64_t *to);  // shapes a slice; true when settled
}
