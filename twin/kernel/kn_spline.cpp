// Stand-in until splines are built: a spline block is refused, so a program that needs one stops
// there instead of running on without its moves.
#include "kn_spline.h"

#include "kn_error.h"

int kn_spline_check(const kn_kernel *, ngc_block *) { return KN_E_BAD_COMMAND; }
