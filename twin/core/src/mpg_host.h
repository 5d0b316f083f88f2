// Handwheel host: the far end of the controller's handwheel UART.
#pragma once

#include <cstdint>

void mpg_host_from_controller(uint8_t byte);   // every byte the controller's UART completes
void mpg_host_sink(void (*sink)(uint8_t byte));   // also gets every controller byte; null: none
