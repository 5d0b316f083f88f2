// Spindle drive (a Huanyang HY series VFD) on the RS-485 bus, and its induction motor: the
// parameter set, the bus protocol with its timing and faults, the V/f output with ramps and
// stall prevention, the rotor, the DC bus and the protective trips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sim/rs485.h"

struct json_node;

// What the views, the summary and the cutting model read; all zero without a drive.
struct vfd_status_t {
    uint8_t present;
    int32_t state;   // 0 off, 1 booting, 2 ready
    uint8_t mains, run, reverse;
    double f_set_hz, f_out_hz, rpm, current_a, load_pct, torque_nm, bus_v;
    char fault[4], warning[4];
    double bus_v_max;
    int32_t reply_mode;   // 0 ok, 1 exception, 2 garbage, 3 late, 4 silent
    uint8_t pump;
    double dry_s;
    uint64_t frames, replies, ignored;
};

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

double hy_power_max(double rpm);               // W the motor gives at this speed
double hy_ramp_s(bool accelerating, double rpm);   // ramp time from 0 to rpm
double hy_param(int n);                        // PDn in its display unit
double hy_vout(void);                          // output voltage
int hy_set_rpm(void);                          // the commanded speed while running
void hy_status(vfd_status_t *out);
void hy_summary(FILE *f);                      // its line of the run summary
