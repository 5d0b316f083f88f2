// Device channel: the binary channel of a debugging client, with its receive and transmit
// bytes, the breakpoint test of every block and its reset.
#pragma once

#include <stdint.h>

#include "kn_kernel.h"

bool kn_dev_rx(kn_kernel *k, uint8_t byte);             // false: the receive ring is full
int kn_dev_tx_take(kn_kernel *k, uint8_t *buf, int n);  // bytes copied
void kn_dev_poll(kn_kernel *k);
bool kn_dev_idle(const kn_kernel *k);   // its poll does nothing while this holds
void kn_dev_reset(kn_kernel *k);
void kn_dev_detached(kn_kernel *k);                    // the client is gone
uint32_t kn_dev_break_check(kn_kernel *k, uint32_t line_number, uint32_t tag);   // 0 or KN_BUSY
