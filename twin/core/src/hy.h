// Spindle drive (a Huanyang HY series VFD) on the RS-485 bus, and its motor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rs485.h"

struct json_node;

// Reads the archive's "spindle" section; false with a message in msg.
bool hy_load(json_node *root, char *msg, size_t size);
// A byte the controller put on the bus, with the sender's line settings.
void hy_from_bus(uint8_t byte, rs485_line_t line);
