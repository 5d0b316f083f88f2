// Hardware-in-the-loop log: items the twin adds while a log is written.
#pragma once

#include <cstdint>

void hil_log_input(int port, uint16_t level);
void hil_log_step(uint16_t step_bits, uint16_t dir_bits);
void hil_log_enable(uint16_t bits);
void hil_log_pc(const char *text);   // a program point of the PC side ("%plant_init")
bool hil_replaying(void);   // a log is loaded and drives the machine
