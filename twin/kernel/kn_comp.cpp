// Stand-in until cutter compensation is built: moves pass unchanged; a reset clears the state.
#include "kn_comp.h"

#include <string.h>

void kn_comp_reset(kn_kernel *k) { memset(&k->comp, 0, sizeof k->comp); }
void kn_comp_on(kn_kernel *, const double *, int, int, int, float) {}
int kn_comp_move(kn_kernel *, const kn_comp_seg *, int) { return 0; }
void kn_comp_off(kn_kernel *, int) {}
void kn_comp_flush(kn_kernel *, int) {}
bool kn_comp_drain(kn_kernel *) { return true; }
void kn_comp_drop(kn_kernel *) {}
