// The tools that set a machine up for cutting: the blank on the table (placed, taken off, turned
// over, saved to and opened from the window's setup file) and G54 on it.
#pragma once

struct ai_call;

extern const char SETUP_WORKPIECE_OUTPUT[], SET_WORK_ZERO_INPUT[], SET_WORK_ZERO_OUTPUT[];
int t_setup_workpiece(ai_call *c);
// Also run by setup_workpiece for keep_zero, with the arguments {"corner": keep_zero}.
int t_set_work_zero(ai_call *c);
