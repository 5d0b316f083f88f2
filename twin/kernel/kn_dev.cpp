// Stand-in until the device channel is built: bytes are refused, nothing is sent or held.
#include "kn_dev.h"

bool kn_dev_rx(kn_kernel *, uint8_t) { return false; }
int kn_dev_tx_take(kn_kernel *, uint8_t *, int) { return 0; }
void kn_dev_poll(kn_kernel *) {}
void kn_dev_reset(kn_kernel *) {}
uint32_t kn_dev_break_check(kn_kernel *, uint32_t, uint32_t) { return 0; }
