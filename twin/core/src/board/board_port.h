// The KR-5 board as the kernel meets it: the fields of its port record that describe the board
// itself (identity, axes, spindle, probe, coolant). The board, the factory-image generator, the
// kernel's test board and the benchmarks all start their port records here, so none of them
// can report another board than the others.
#pragma once

#include "kn_kernel.h"

// Fills the description fields of p (clock, identity, axes, spindle, probe, coolant) and leaves
// the rest (callbacks, store) alone.
void board_port_kr5(kn_port *p);

// A plain EEPROM in memory for boards without the emulated chip (the factory-image generator,
// the kernel's test board, the benchmarks): their store callbacks call these. False, and nothing
// copied, when the range does not lie inside the size bytes of mem.
bool board_port_mem_read(const uint8_t *mem, uint32_t size, uint32_t addr, void *buf, uint32_t len);
bool board_port_mem_write(uint8_t *mem, uint32_t size, uint32_t addr, const void *data, uint32_t len);
