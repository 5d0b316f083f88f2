// The KR-5 board as the kernel meets it: the fields of its port record that describe the board
// itself (identity, axes, spindle, probe, coolant). The board, the factory-image generator, the
// kernel's test board and the benchmarks all start their port records here, so none of them
// can report another board than the others.
#pragma once

#include "kn_kernel.h"

// Fills the description fields of p and leaves the rest (callbacks, clock, store) alone.
void board_port_kr5(kn_port *p);
