// Homing cycle and limit supervision: "$H" and "$HX".. start a homing job that drives the planner
// with seek, locate and pull-off moves while the input interrupt catches the switch edges and the
// step tick debounces them; afterwards the soft-limit envelope is computed. Limit switches that
// trip outside homing halt all axes and post the hard-limit event.
#pragma once

#include "kn_kernel.h"

// axes 0 is "$H" (every homing axis in its cycles); one axis bit is "$HX" and the like.
// 0, an error code, or KN_LATER when the homing job answers.
uint32_t kn_home_start(kn_kernel *k, int ch, uint8_t axes);
// Input interrupt, after the inputs were read: probe edges, switch edges while homing, then the
// hard limits.
void kn_home_inputs(kn_kernel *k, uint8_t old_limits);
// Step tick, every tick: confirms a probe contact and debounces the home switches.
void kn_probe_tick(kn_kernel *k, uint64_t now);
uint8_t kn_home_switches(const kn_kernel *k);
void kn_home_envelope(kn_kernel *k);
// Every axis's target (mm) lies within the step counters' range of +-2,130,706,432 steps.
bool kn_home_in_steps(const kn_kernel *k, const double *target);
bool kn_home_within(kn_kernel *k, const double *target);
void kn_home_cancel(kn_kernel *k);
