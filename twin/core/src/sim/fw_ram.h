// The firmware's RAM: every static variable of the controller firmware and of the board it runs
// on lives in two sections of the program, so that a board power-on can put them back to the
// state they had when the program was loaded. The kernel library's data land there by the link
// script fw_ram.ld; the board's own state is marked with FW_DATA (initialised) or FW_BSS (zeroed).
#pragma once

#include <cstddef>

#define FW_DATA __attribute__((section(".fwdata")))
#define FW_BSS __attribute__((section(".fwbss")))

int fw_ram_init(void);      // 1 when both sections are there; saves the initial data once
void fw_ram_reset(void);    // initial data back over fwdata, fwbss zeroed
size_t fw_ram_size(void);   // both sections together, in bytes
