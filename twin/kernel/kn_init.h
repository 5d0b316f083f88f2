// Start-up of one kernel instance and its foreground entry.
#pragma once

#include "kn_kernel.h"

// Clears the record and starts the kernel on the given board; called once per instance.
void kn_init(kn_kernel *k, const kn_port *port);
// One foreground pass; the board calls it over and over and drains the transmit rings between.
void kn_poll(kn_kernel *k);
// After a pass: the tick before which another would change nothing, while nothing reaches the
// kernel from outside its passes (interrupts, bytes received, bytes taken for sending); 0 when
// the next pass may act.
uint64_t kn_calm_until(kn_kernel *k);
