// Shadow mode: the sender port relays to a real machine (serial port or Telnet) while the twin is
// fed the same lines at its own pace, and the two are compared: answers, alarms, settings,
// identity, positions and run times. An optional guard checks each line before the machine gets
// it and holds the machine when the line would crash. All on the simulation thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "foundation/bridge.h"

// "COM3", "\\.\COM3" or "/dev/ttyACM0" is a serial port; anything else is HOST or HOST:PORT
// (port 23 when none is given). False for an address that is neither.
bool shadow_start(const char *address);
bool shadow_on(void);
int shadow_pollfds(pollfd *fds, int room);
void shadow_poll(int sender_fd);   // -1 while no sender is connected
void shadow_from_sender(const uint8_t *bytes, size_t len);
void shadow_twin_line(const char *line);   // a line of the twin's controller output
void shadow_stop(void);

void shadow_guard(bool on);
bool shadow_guard_on(void);
// Lets the held line go (resume: and cycle start). Only the window and authenticated browser or
// API clients may call this: the sender cannot release what the guard held.
void shadow_guard_release(bool resume);

void shadow_fill(bridge_state_t *s);   // the shadow, prediction and guard groups

// The real machine as its status reports show it, for the MTConnect adapter.
struct shadow_mach_t {
    uint8_t link, have_status;
    char state[12];
    int32_t alarm;
    double mpos[3], wpos[3];
    double feed, speed, load;     // mm/min, rpm, percent (-1 when not reported)
    int32_t ov[3];                // feed, rapid, spindle, percent
    uint8_t flood, mist, spindle, estop;
    char pins[16];
};
void shadow_machine(shadow_mach_t *m);
