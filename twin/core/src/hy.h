// Spindle drive (a Huanyang HY series VFD) on the RS-485 bus, and its motor.
#pragma once

#include <cstddef>

struct json_node;

// Reads the archive's "spindle" section; false with a message in msg.
bool hy_load(json_node *root, char *msg, size_t size);
