// Spindle drive (a Huanyang HY series VFD) on the RS-485 bus, and its motor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/rs485.h"

struct json_node;

// Reads the archive's "spindle" section; false with a message in msg.
bool hy_load(json_node *root, char *msg, size_t size);

void hy_init(bool mains_on);              // the plant's power-on
void hy_mains(bool on, double delay_s);   // mains at the drive's input, after the delay
bool hy_coolant(bool on);                 // the coolant relay K2; returns the pump's mains
bool hy_fault(const char *mode);          // "trip:E01", "ok", "silent" ...; false when refused
bool hy_fault_relay(void);                // the drive's fault relay has tripped
// A byte the controller put on the bus, with the sender's line settings.
void hy_from_bus(uint8_t byte, rs485_line_t line);
void hy_set_load(double torque_nm);       // the cutting load; negative counts as none
