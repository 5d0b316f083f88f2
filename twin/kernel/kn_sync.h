// Spindle-synchronised motion: the encoder sampling and the synchronised phases of a block
// that follows the spindle (G33, rigid tapping, threading).
#pragma once

#include <stdint.h>

#include "kn_kernel.h"

void kn_sync_sample(kn_kernel *k, uint64_t now);
bool kn_sync_phase(kn_kernel *k, double *tau);   // true: no further phases in this tick
