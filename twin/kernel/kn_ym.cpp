// Stand-in until YMODEM upload is built: no transfer runs; a start byte is swallowed.
#include "kn_ym.h"

bool kn_ym_start(kn_kernel *, int, uint8_t) { return true; }
bool kn_ym_rx(kn_kernel *, int, uint8_t) { return false; }
void kn_ym_abort(kn_kernel *, int) {}
bool kn_ym_poll(kn_kernel *) { return false; }
