// Stand-in until macro calls are built: a macro block is refused rather than answered "ok" for
// a call that does not happen.
#include "kn_macro.h"

#include "kn_error.h"

int kn_macro_check(kn_kernel *, ngc_block *) { return KN_E_BAD_COMMAND; }
