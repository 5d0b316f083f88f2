// Drilling cycles, rigid tapping and threading: their block checks.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

int kn_cycle_check(const kn_kernel *k, ngc_block *b);   // 0 or an error code
