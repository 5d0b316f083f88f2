// What the studio model's command, manual-control and run modules share: the console note, the
// bridge senders, the program start and the fits request, the manual choices the command table
// sets. Window thread only.
#pragma once

#include <cstdint>

#include "studio/sm_private.h"

// A console note: the translated format through the positional formatter into 1,200 bytes, to
// the log callback (nothing without one).
void sm_note(const char *fmt, ...);
void sm_note_line(const char *line);   // "» %s" with the line

void sm_send_line(const char *line);
void sm_send_rt(uint8_t byte);
void sm_send(bridge_cmd_kind_t kind, uint8_t flag, double value, const char *name, const char *text);

void sm_start_program(void);   // a job start and its console line
void sm_fits_drop(void);
void sm_fits_step(double now);   // the tick's step of a pending fits request

// Manual choices of the command table: 0 jog step, 1 jog feed, 2 handwheel axis, 3 increment.
void sm_manual_choose(int what, int value);
void sm_rpm_step(double delta);     // the typed speed, kept within 1000-24000
void sm_knob_release(int knob);     // the knob shows the controller's value again at once
bool sm_mpg_detent(int detents);    // commands 52 and 53

// The recent list is read again from "recent.json" on its next use.
void sm_recent_forget(void);
