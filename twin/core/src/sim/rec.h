// Recordings: an MCAP file of JSON channels and a VCD trace of the board's pins and the
// machine's lines, both in virtual time, and the hooks the twin calls as things happen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern uint64_t rec_next;   // tick of the next sample; all ones while nothing records
// False while no VCD trace can be written: every step pulse asks, so the answer is a plain load.
extern bool rec_vcd_maybe;

// One sample of what the sampled channels show, filled by the layers above.
struct rec_sample_t {
    double pos[3], mpos[3], tip[3], feed;
    int64_t lost[3];
    bool ctl_on;
    bool drives;                  // the drive models are on
    double ferr_mm[3];
    const char *drive_state[3];
    bool km1, bus48;
    bool spindle;                 // a spindle drive model exists
    int vfd_state;                // 0 off, 1 booting, 2 ready
    double f_out, rpm, amps, load_pct, torque_nm, bus_v, cmd_rpm;
    bool run, pump, vfd_mains;
    const char *fault;
    const char *state;
    int alarm;
    unsigned homed, limits;
    bool probe, estop, motor_fault, door;
    bool mains, v24;
    bool work, cutting;           // a workpiece is on the table; the tool cuts it
    double mrr, ap, ae, fz, cut_rpm, fx, fy, fz_n, cut_torque, power_w, kc, removed;
    bool estop_button, setter_pressed;
    bool sensor[5];               // x min, x max, y min, y max, z (either end)
};

// What the recording reads from the layers above, filled at run set-up; a null entry reads as
// nothing there.
struct rec_source {
    void (*sample)(rec_sample_t *s);
    int (*ui_state)(char *buf, size_t size);   // the browser's state frame, left open
    double (*pulse_us)(void);                  // the controller's step pulse length
    const char *(*machine_name)(void);
    const char *(*drive_model)(void);          // "L0", "L1", "L2", "L2/3", "L3"
    uint16_t (*max_inputs)(void);              // the axes whose max-end switch has its own input
};
extern rec_source rec_hook;

uint64_t rec_ns(uint64_t tick);   // virtual time in whole nanoseconds, to the nearest

bool rec_open_mcap(const char *path);
bool rec_open_vcd(const char *path);
void rec_set_period(double ms);
void rec_start(void);
void rec_finish(void);
bool rec_failed(void);            // a write or a close of either file failed
void rec_summary(FILE *f);
bool rec_active(void);
const char *rec_mcap_file(void);  // the MCAP path while a recording runs, else null

void rec_before_advance(uint64_t t);
void rec_gpio_to(int port, uint16_t old_level, uint16_t new_level);
inline void rec_gpio(int port, uint16_t old_level, uint16_t new_level)
{
    if (rec_vcd_maybe) rec_gpio_to(port, old_level, new_level);
}
void rec_gpio_reset(void);
void rec_line(int line, int level);
void rec_event(uint64_t t, const char *text);
void rec_out_line(const char *line);
void rec_step_to(uint16_t step_bits);
inline void rec_step(uint16_t step_bits)
{
    if (rec_vcd_maybe) rec_step_to(step_bits);
}
void rec_rx(const uint8_t *bytes, size_t count);
void rec_input_line(const char *line);   // a line of the input log, on its channel
void rec_shadow(char dir, const uint8_t *bytes, size_t count, double host_s);
void rec_sound(uint64_t t, const char *members);

// Back to the state before any recording (for tests that record more than once).
void rec_reset(void);
