// Kernel operations the board calls whose kernel modules are not built yet (motion tick and
// slices, settings table, device channel). kn_pending.cpp holds weak stand-ins in a library
// linked after the kernel, so a kernel that has the real operation always wins; delete each
// stand-in here once its module is in the kernel.
#pragma once

#include <stdint.h>

#include "kn_kernel.h"

typedef void (*kn_step_fn)(void *user, uint64_t tick, int axis, int direction);

void kn_motion_tick(kn_kernel *k);
int kn_slice_steps(const kn_slice *s, int axis, kn_step_fn fn, void *user);
uint64_t kn_begun_at(const kn_kernel *k);
bool kn_motion_quiet(kn_kernel *k);
bool kn_setting(const kn_kernel *k, uint32_t number, double *value);
int kn_dev_tx_take(kn_kernel *k, uint8_t *buf, int n);
