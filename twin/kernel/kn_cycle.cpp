// Stand-in until the cycles are built: a drilling cycle, G33, G33.1 or G76 block is refused, so a
// program that needs one stops there instead of running on without its moves.
#include "kn_cycle.h"

#include "kn_error.h"

int kn_cycle_check(const kn_kernel *, ngc_block *) { return KN_E_BAD_COMMAND; }
