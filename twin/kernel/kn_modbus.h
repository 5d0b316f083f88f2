// Modbus RTU master: one outstanding request on the RS-485 line, sent through the board's
// callbacks, answered or timed out, retried, then a quiet gap before the line is free again.
// Polled from the foreground; it never blocks and never reports an error text itself.
#pragma once

#include "kn_kernel.h"

// Counters of the master record.
enum { KN_MB_SENT = 0, KN_MB_RETRIES, KN_MB_TIMEOUTS, KN_MB_BAD_FRAMES, KN_MB_EXCEPTIONS };

uint16_t kn_mb_crc(const uint8_t *data, int len);
void kn_mb_config(kn_kernel *k);
bool kn_mb_free(const kn_kernel *k);
void kn_mb_send(kn_kernel *k, uint8_t tag, const uint8_t *data, int len, int expected, int attempts);
// True when a transaction has just ended; its result and tag are then valid.
bool kn_mb_poll(kn_kernel *k);
void kn_mb_cancel(kn_kernel *k);
