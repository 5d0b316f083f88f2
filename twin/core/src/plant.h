// Plant: the machine's physics as the controller board meets it.
#pragma once

#include <cstdint>

void plant_init(void);                                 // at every firmware start
void plant_foreground(void);                           // from the firmware's main loop
void plant_on_enable(uint8_t bits);                    // drive-enable outputs
void plant_on_step(uint16_t step_bits, uint16_t dir_bits);
uint16_t plant_max_inputs(void);                       // axes whose max-end switch has its own input
void plant_mcu_reboot(void);                           // the firmware asked for a reboot
bool plant_rs485_ok(void);                             // the RS-485 bus wiring is intact
