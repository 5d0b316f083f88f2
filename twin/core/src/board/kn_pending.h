// Kernel operations the board calls whose kernel modules are not built yet (device channel).
// kn_pending.cpp holds weak stand-ins in a library linked after the kernel, so a kernel that has the real operation always wins; delete each
// stand-in here once its module is in the kernel.
#pragma once

#include <stdint.h>

#include "kn_kernel.h"
#include "kn_settings.h"
#include "kn_sys.h"

bool kn_dev_rx(kn_kernel *k, uint8_t byte);
int kn_dev_tx_take(kn_kernel *k, uint8_t *buf, int n);
