// Machine states, alarms and inputs: the state numbers and their report texts, the two
// operations that change state, the input words with the input-interrupt entry, and the
// homing requirement checks.
#pragma once

#include "kn_kernel.h"

void kn_state_set(kn_kernel *k, uint32_t state);
void kn_alarm_raise(kn_kernel *k, uint32_t code);
char *kn_put_state(const kn_kernel *k, char *dst, bool with_code);

void kn_inputs_read(kn_kernel *k);
uint32_t kn_inputs_changed(kn_kernel *k);     // input interrupt; returns the event bits posted

uint16_t kn_control_active(const kn_kernel *k);
uint16_t kn_limits_ends(const kn_kernel *k);
uint8_t kn_limits_active(const kn_kernel *k);
bool kn_probe_active(const kn_kernel *k);
bool kn_homing_enabled(const kn_kernel *k);
uint8_t kn_homing_axes(const kn_kernel *k, uint8_t *axes_mask);
bool kn_homing_required(const kn_kernel *k);
