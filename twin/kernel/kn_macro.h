// Macro calls (G65, G66, G66.1, G67): the check of a macro block.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

int kn_macro_check(kn_kernel *k, ngc_block *b);   // 0 or an error code
