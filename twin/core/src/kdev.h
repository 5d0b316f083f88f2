// Firmware debug channel: the twin's console for the firmware's binary device channel.
#pragma once

#include <cstdint>

void kdev_rx(uint8_t byte);   // a byte the firmware sent on the device channel
