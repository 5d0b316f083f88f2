// Motion tick and motion slices: the 1 ms motion interrupt that decides one future millisecond
// of motion and hands it to the board as a slice of 16.16 fixed-point positions, the step
// timing inside a slice, the drive enable policy and the idle tests.
#pragma once

#include "kn_kernel.h"

void kn_motion_tick(kn_kernel *k);
// Calls step(user, tick, axis, direction) for every step of the axis in the slice, in time order.
int kn_slice_steps(const kn_slice *s, int axis, void (*step)(void *user, uint64_t tick, int axis, int dir),
                   void *user);
uint64_t kn_begun_at(const kn_kernel *k);
bool kn_motion_quiet(kn_kernel *k);
bool kn_motion_idle(kn_kernel *k);
bool kn_motion_idle_held(kn_kernel *k);
void kn_motion_drives_keep(kn_kernel *k);
void kn_motion_drives_reinit(kn_kernel *k);

static inline int64_t kn_step_index(int64_t x) { return (x + 32768) >> 16; }

namespace kn_mo {
void block_position(const kn_kernel *k, const kn_block *b, double *out, double s);
void begun(kn_kernel *k, uint16_t slot, uint64_t tick);
bool drives_wake(kn_kernel *k, uint64_t now);
void drives_rest(kn_kernel *k, uint64_t now, bool force);
}
