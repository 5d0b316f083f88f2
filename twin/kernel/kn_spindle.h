// Spindle and coolant: the modal spindle and coolant state and the spindle override turned into
// outputs for a PWM spindle or a VFD on the Modbus line, ramps, at-speed waits, the suspend and
// restore around holds, doors and sleep, and the spindle alarms.
#pragma once

#include "kn_kernel.h"

// Hold flags of the spindle record.
enum {
    KN_SH_SUSPENDED = 0x01, KN_SH_COOLANT = 0x02, KN_SH_STOP_OV = 0x04, KN_SH_FORCED = 0x08,
    KN_SH_TOOL = 0x10, KN_SH_MINIMUM = 0x20
};

void kn_spindle_init(kn_kernel *k);
void kn_spindle_config(kn_kernel *k);
void kn_spindle_sync(kn_kernel *k);
void kn_spindle_override(kn_kernel *k);
bool kn_spindle_variable(const kn_kernel *k);
bool kn_laser(const kn_kernel *k);
float kn_spindle_duty(kn_kernel *k, float speed, float *max_duty);
float kn_spindle_target(kn_kernel *k, float speed);
float kn_spindle_actual(const kn_kernel *k);
void kn_spindle_wait(kn_kernel *k, int mode, float seconds);
bool kn_spindle_settled(const kn_kernel *k);
bool kn_spindle_poll(kn_kernel *k);
bool kn_spindle_at_rest(const kn_kernel *k);   // its poll does nothing while this holds

void kn_spindle_hold(kn_kernel *k, bool idle);
void kn_spindle_hold_done(kn_kernel *k);
void kn_spindle_stop_ov(kn_kernel *k);
void kn_spindle_suspend(kn_kernel *k);
bool kn_spindle_resume(kn_kernel *k, bool door);
bool kn_spindle_restoring(const kn_kernel *k);
void kn_spindle_hold_tool(kn_kernel *k, bool hold);
void kn_spindle_release(kn_kernel *k);
void kn_spindle_off(kn_kernel *k);
void kn_spindle_sleep(kn_kernel *k);
void kn_spindle_reset(kn_kernel *k);
void kn_spindle_settings_changed(kn_kernel *k);
void kn_spindle_programmed(kn_kernel *k);
// The new speed rides with the block's motion (laser output follows the motion).
void kn_spindle_ride(kn_kernel *k, bool ride);

void kn_spindle_tap(kn_kernel *k, bool reversing);
void kn_spindle_sync_lost(kn_kernel *k);

void kn_spindle_report(kn_kernel *k);
bool kn_spindle_load_changed(kn_kernel *k, float *load);
void kn_coolant_toggle(kn_kernel *k, uint8_t bits);
