// Stand-in until macro calls are built: a macro block passes its check and does nothing.
#include "kn_macro.h"

int kn_macro_check(kn_kernel *, ngc_block *) { return 0; }
