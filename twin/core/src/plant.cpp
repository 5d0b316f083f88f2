// Plant. Stand-in until the machine physics are built: nothing moves, no switch has a max-end
// input of its own, a reboot request is not served and the RS-485 bus is intact.
#include "plant.h"

void plant_init(void) {}
void plant_foreground(void) {}
void plant_on_enable(uint8_t) {}
void plant_on_step(uint16_t, uint16_t) {}
uint16_t plant_max_inputs(void) { return 0; }
void plant_mcu_reboot(void) {}
bool plant_rs485_ok(void) { return true; }
