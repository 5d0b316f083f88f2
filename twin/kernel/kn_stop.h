// Holds, doors, parking, stops and resets: the protocol's transitions between machine states
// that the foreground pass and the modules trigger. Foreground only.
#pragma once

#include "kn_kernel.h"

// The messages that repeat while an emergency stop or motor fault holds the machine.
extern const char *const KN_MSG_ESTOP;
extern const char *const KN_MSG_MOTOR;

void kn_proto_reset(kn_kernel *k);
void kn_proto_critical(kn_kernel *k, uint32_t alarm);
void kn_proto_fail(kn_kernel *k, uint32_t alarm);
void kn_proto_alarm_stop(kn_kernel *k, uint32_t alarm);
void kn_proto_soft_limit(kn_kernel *k);
void kn_proto_sleep(kn_kernel *k);
void kn_proto_host_lost(kn_kernel *k, int ch);

void kn_proto_feed_hold(kn_kernel *k);
void kn_proto_cycle_start(kn_kernel *k);
// The last step of leaving a hold or the door, once spindle and coolant are back.
void kn_proto_resume(kn_kernel *k, bool door);
// Leaving a hold or the door: first brings spindle and coolant back when they must be.
void kn_proto_resuming(kn_kernel *k, bool door);
void kn_proto_stop(kn_kernel *k);
void kn_proto_stop_done(kn_kernel *k);
bool kn_proto_park_begin(kn_kernel *k);
// Moves the parking axis to a position (1/65536 steps) at a rate in mm/min.
void kn_proto_park_move(kn_kernel *k, int64_t target, float rate);
// The parking move ended: the next phase of parking or unparking.
void kn_proto_park_done(kn_kernel *k);
// Finishes going to sleep once the machine is parked or parking was not possible.
void kn_proto_sleep_now(kn_kernel *k);
void kn_proto_door_open(kn_kernel *k);
void kn_proto_restart(kn_kernel *k);
// Machine moving as a reset or critical alarm counts it.
bool kn_proto_moving(kn_kernel *k);
