// Weak stand-ins for kernel operations whose modules are not built yet; see kn_pending.h.
#include "kn_pending.h"

#define PENDING __attribute__((weak))

PENDING int kn_dev_tx_take(kn_kernel *, uint8_t *, int) { return 0; }
