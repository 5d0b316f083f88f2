// YMODEM upload: a host channel's bytes go to the receiver while a transfer runs.
#pragma once

#include <stdint.h>

#include "kn_kernel.h"

bool kn_ym_start(kn_kernel *k, int ch, uint8_t byte);   // true: the byte was consumed
bool kn_ym_rx(kn_kernel *k, int ch, uint8_t byte);      // true: the byte was consumed
void kn_ym_abort(kn_kernel *k, int ch);                 // ch 0xFF: any channel
bool kn_ym_poll(kn_kernel *k);                          // true: it did work
bool kn_ym_idle(const kn_kernel *k);                    // its poll does nothing while this holds
