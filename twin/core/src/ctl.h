// Controller facade: what the rest of the twin reads of the controller firmware's state.
#pragma once

#include <cstdint>

int32_t ctl_homed(void);         // homed axes mask; 0 while the board is unpowered
int32_t ctl_limit_invert(void);  // $5 & 7

// What the batch sender and the run summary ask.
bool ctl_banner(const char *line);   // the start-up banner: begins "Grbl" or ends "for help]"
int32_t ctl_state(void);             // host states: 0 Idle ... 10 Tool
bool ctl_critical(void);
bool ctl_hold_done(void);            // a feed hold has come to rest
bool ctl_quiet(void);                // nothing left to do
int32_t ctl_rx_count(void);          // bytes waiting in the firmware's receive buffer
bool ctl_tool_change(void);          // a tool change is under way
void ctl_mpos(double out[3]);        // machine position, mm
