// Weak stand-ins for kernel operations whose modules are not built yet; see kn_pending.h.
#include "board/kn_pending.h"

#define PENDING __attribute__((weak))

// No device channel yet: every byte is refused and nothing is sent.
PENDING bool kn_dev_rx(kn_kernel *, uint8_t) { return false; }
PENDING int kn_dev_tx_take(kn_kernel *, uint8_t *, int) { return 0; }
