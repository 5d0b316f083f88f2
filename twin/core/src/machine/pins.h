// The KR-5 board's pin map: the microcontroller's pin ports and bits each signal uses. The board
// drives and reads them for the firmware; the plant answers on them. Both take them from here.
#pragma once

#include <cstdint>

enum {
    PORT_LIMITS = 0,       // the min (or shared) limit inputs, X Y Z in bits 0-2
    PORT_MAX_LIMITS = 1,   // the separate max-limit inputs, bits 0-2
    PORT_CONTROL = 2,      // the control inputs below
    PORT_COOLANT = 4,      // flood bit 0, mist bit 1
    PORT_PROBE = 5,        // the probe in bit 0
    PORT_STEP = 6,         // step outputs, X Y Z in bits 0-2
    PORT_DIR = 8,          // direction outputs, bits 0-2
    PORT_ENABLE = 9,       // drive enables, bits 0-2
};

// The control inputs on PORT_CONTROL, in the kernel's bit order.
enum : uint16_t {
    PIN_RESET = 0x0001,
    PIN_FEED_HOLD = 0x0002,
    PIN_CYCLE_START = 0x0004,
    PIN_SAFETY_DOOR = 0x0008,
    PIN_ESTOP = 0x0040,
    PIN_MOTOR_FAULT = 0x0100,
    PIN_MOTOR_WARNING = 0x0200,
};
