// Power chain, control inputs and wiring faults: mains, the 24 V supply with its rise and hold-up,
// the controller's boot and reboot, the sensors' power-on delay, the emergency stop's two contacts
// (controller input and KM1's self-holding circuit), the ALM chain with the VFD's fault relay, the
// operator's control inputs, and the faults that can be put on every wire.
#pragma once

#include <cstdint>

#include "machine/pins.h"

// Control input flags: the PORT_CONTROL pins and inputs that have none.
enum {
    PLANT_IN_ESTOP = PIN_ESTOP,
    PLANT_IN_MOTOR_FAULT = PIN_MOTOR_FAULT,
    PLANT_IN_MAINS = 0x4000,
    PLANT_IN_START = 0x8000,
};

enum { WIRE_OK = 0, WIRE_OPEN = 1, WIRE_SHORT = 2, WIRE_INTERMITTENT = 3 };

// An operator, panel, script or browser input; on is pressed, closed or switched on.
void plant_control_input(uint32_t flags, bool on);
void plant_mcu_reboot(void);
// "x_drive"=alarm, "vfd"=trip:E01, "y_min"=open, "z_switch"=chip ... false when refused.
bool plant_set_fault(const char *name, const char *mode);
bool plant_fault_valid(const char *name, const char *mode);
const char *plant_wire_name(int i);
const char *plant_wire_mode(int m);
int plant_wire(int i);   // wire i's mode, WIRE_OK outside the table
bool plant_mains_on(void);
bool plant_24v_on(void);
bool plant_estop_pressed(void);
bool plant_rs485_ok(void);
void plant_vfd_changed(void);

// ---- for the plant's other modules ---------------------------------------------------------------
// The line rule: an open wire or a dropout reads 0, a short reads 1, else the level.
int pl_through_wire(int level, int mode, int dropout);
int pl_wire(int wire, int level);   // through wire `wire`; -1 passes the level unchanged
bool pl_sensors_ready(void);
void pl_power_on(void);             // mains, 24 V and sensors on, no dropouts, first flex distances
void pl_power_pins(void);           // drive the control pins, the fault and e-stop pins, KM1
void pl_update_fault_pin(void);
bool pl_flaky(void);                // some wire is intermittent
void pl_flex(int axis, double mm);  // an axis moved: intermittent wires flex
