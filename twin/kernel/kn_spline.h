// Splines (G5, G5.1): their block check.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

int kn_spline_check(const kn_kernel *k, ngc_block *b);   // 0 or an error code
