// Stand-in until cutter compensation is built: switching it on is refused, so no move ever runs
// through the pass-through below; a reset clears the state.
#include "kn_comp.h"

#include <string.h>

#include "kn_error.h"

void kn_comp_reset(kn_kernel *k) { memset(&k->comp, 0, sizeof k->comp); }
int kn_comp_check(const kn_kernel *, const ngc_block *) { return KN_E_BAD_COMMAND; }
void kn_comp_on(kn_kernel *, const double *, int, int, int, float) {}
int kn_comp_move(kn_kernel *, const kn_comp_seg *, int) { return 0; }
void kn_comp_off(kn_kernel *, int) {}
void kn_comp_flush(kn_kernel *, int) {}
bool kn_comp_drain(kn_kernel *) { return true; }
void kn_comp_drop(kn_kernel *) {}
