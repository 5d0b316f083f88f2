// Look-ahead speed profile and path advance: the backward pass that sets every block's exit
// speed so the queue can always stop at its end, and the phase-by-phase trapezoid advance of
// the running block inside one millisecond.
#pragma once

#include "kn_kernel.h"

namespace kn_mo {
void lookahead(kn_kernel *k);
// One phase of the path advance of the tail block; tau is the time used in this tick.
// Returns true when a hold has reached standstill.
bool path_phase(kn_kernel *k, double *tau);
void block_done(kn_kernel *k, double tau);
}
