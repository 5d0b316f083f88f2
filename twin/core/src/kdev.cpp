// Firmware debug channel. Stand-in until the console is built: the bytes are not decoded.
#include "kdev.h"

void kdev_rx(uint8_t) {}
