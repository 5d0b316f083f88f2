// Planner blocks and the block ring: the ring of 101 blocks in the kernel record, the commit
// with its junction speed, per-axis limits, the nominal speed under the overrides, and the
// small queries the rest of the firmware asks of the planner.
#pragma once

#include "kn_kernel.h"

#define KN_FAR 1e15            // "no limit" for speeds and accelerations

// Condition flags of a motion request.
enum {
    KN_MF_RAPID = 0x01, KN_MF_INVERSE = 0x02, KN_MF_NO_FEED_OV = 0x04, KN_MF_SYSTEM = 0x08,
    KN_MF_HOST = 0x10, KN_MF_STOP = 0x20, KN_MF_BLEND = 0x40, KN_MF_SYNC = 0x80,
    KN_MF_NO_BLEND = 0x01 | 0x02 | 0x08 | 0x10 | 0x20 | 0x80
};

// Motion event word.
enum {
    KN_ME_ENDED = 0x01, KN_ME_HELD = 0x02, KN_ME_DISCARDED = 0x04, KN_ME_PARKED = 0x08,
    KN_ME_SYNC_LOST = 0x10, KN_ME_SYNC_ENDED = 0x20, KN_ME_TAP_BOTTOM = 0x40, KN_ME_TAP_BACK = 0x80
};

int kn_motion_free(const kn_kernel *k);
static inline int kn_motion_room(const kn_kernel *k);
bool kn_motion_queued(const kn_kernel *k);
uint32_t kn_motion_line_number(const kn_kernel *k);
const float *kn_motion_target(const kn_kernel *k);     // null when nothing is queued
double kn_motion_rate_along(const kn_kernel *k, const double *from, const double *to);
void kn_motion_replan(kn_kernel *k);

static inline double kn_min(double a, double b) { return a < b ? a : b; }
static inline double kn_max(double a, double b) { return a > b ? a : b; }

// Raises motion event bits; the foreground takes them with an atomic exchange.
static inline void kn_motion_event(kn_kernel *k, uint32_t bits)
{
    __atomic_fetch_or(&k->mo.events, bits, __ATOMIC_SEQ_CST);
}

// Asked on every pass: a compare instead of a division by the ring's odd size.
static inline int kn_motion_count(const kn_kernel *k)
{
    int n = k->mo.head - k->mo.tail;
    return n < 0 ? n + KN_BLOCK_SLOTS : n;
}

// Asked again on every pass while a line waits for room: kept inline.
static inline int kn_motion_room(const kn_kernel *k)
{
    if (k->mo.discard || (__atomic_load_n(&k->mo.events, __ATOMIC_SEQ_CST) & KN_ME_DISCARDED)) return 0;
    return KN_BLOCK_CAPACITY - kn_motion_count(k);
}

static inline uint16_t kn_slot_next(uint16_t slot) { return (uint16_t)((slot + 1) % KN_BLOCK_SLOTS); }
static inline uint16_t kn_slot_prev(uint16_t slot)
{
    return (uint16_t)((slot + KN_BLOCK_SLOTS - 1) % KN_BLOCK_SLOTS);
}

// Speeds and distances closer than this count as equal in the motion modules.
constexpr double KN_MO_EPS = 1e-9;

// Shared by the planning, look-ahead and tick modules.
namespace kn_mo {
kn_block *new_block(kn_kernel *k, const kn_line_data *ld);
void commit(kn_kernel *k, kn_block *b, const kn_line_data *ld, double cap);
double junction(const kn_kernel *k, const double *prev, const double *next);
double junction_for(const kn_kernel *k, double c, double accel);   // corner cosine c, acceleration
void axis_rates(const kn_kernel *k, double *out);                 // mm/min
void accels(const kn_kernel *k, double *out);                     // mm/s^2
double limit_by_axes(const kn_kernel *k, const double *dir, const double *limits, double scale);
double nominal_free(const kn_kernel *k, const kn_block *b);
double steps_per_mm(const kn_kernel *k, int axis);
int32_t to_steps(const kn_kernel *k, int axis, double mm);          // single-precision rounding
}
