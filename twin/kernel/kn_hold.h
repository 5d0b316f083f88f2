// Cycle start, hold, discard, parking and abort: the requests the protocol layer makes of the
// motion; the tick carries them out and reports through the motion event word.
#pragma once

#include "kn_kernel.h"

void kn_motion_start(kn_kernel *k);
void kn_motion_stop(kn_kernel *k, bool discard);
void kn_motion_cancel(kn_kernel *k);            // interrupt context: no guard
void kn_motion_flushed(kn_kernel *k);
void kn_motion_sync(kn_kernel *k);
void kn_motion_abort(kn_kernel *k);
void kn_motion_halt(kn_kernel *k, uint8_t axes);
void kn_motion_park(kn_kernel *k, uint8_t axis, int64_t target, double rate);
void kn_motion_park_stop(kn_kernel *k);
bool kn_motion_parking(const kn_kernel *k);

namespace kn_mo {
void stopped(kn_kernel *k);
void park_tick(kn_kernel *k, uint64_t now);
}
