// Handwheel pendant: the simulated handwheel on the handwheel host. A wheel, an axis switch,
// an increment switch, path or velocity mode, cycle start, feed hold and reset keys and the MPG
// key that takes control from the sender. It polls the controller's status and turns wheel
// detents into jog commands while the controller gives the handwheel control. Twin thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct pendant_t {
    uint8_t plugged;
    uint8_t take;              // has control, as last pressed
    int32_t axis;              // 0 off, 1 X, 2 Y, 3 Z
    int32_t inc;               // 0-2: 0.001, 0.01, 0.1 mm a detent
    uint8_t path;              // 1 path mode, 0 velocity mode
    char state[16];            // the controller's last status state word
    double mpos[3];            // from "|MPos:"
    uint8_t in_control;        // from "|MPG:"
    uint64_t turned;           // detents turned (absolute)
    uint64_t dropped;          // detents not turned into motion
    uint64_t jogs, oks, errors;
    int32_t last_error;
};

void pendant_reset(void);          // unplugged, axis off, 0.001 mm, velocity mode, state "?"
void pendant_plug(bool on);
void pendant_take(bool on);
void pendant_axis(int axis);       // 0-3
void pendant_inc(int index);       // 0-2
void pendant_mode(bool path);
void pendant_key(uint8_t byte);    // '~', '!' or the reset key 0x18
void pendant_wheel(int detents);
const pendant_t *pendant_state(void);

// A control text "<control> <value>": axis 0-3, inc 0-2, mode path|velocity, wheel N,
// key start|hold|reset, plug N, take N. check: whether it is valid; apply: 1 when applied.
// Both leave the reason in err otherwise.
bool pendant_check(const char *text, char *err, size_t size);
int pendant_apply(const char *text, char *err, size_t size);

// A byte from the controller, through the handwheel host.
void pendant_from_controller(uint8_t byte);
