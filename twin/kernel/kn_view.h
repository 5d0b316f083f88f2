// State view and trace ring: the fixed record the host reads the kernel's state from, the
// queued-block view, a few counters, and a ring of time-stamped trace entries.
#pragma once

#include "kn_kernel.h"

#define KN_VIEW_STAMP 0x00040438u   // version 4, 1080 bytes

// The state view; its layout is fixed for hosts (offsets checked in kn_view.cpp).
struct kn_view_rec {
    uint32_t stamp;
    uint8_t state;
    uint8_t substate;
    uint16_t alarm;
    uint16_t last_answer;
    uint8_t critical;
    uint8_t hold_pending;
    uint8_t moving;
    uint8_t rapid;
    uint8_t quiescent;
    uint8_t job;
    uint8_t single_block;
    uint8_t tool_change_pending;
    uint32_t selected_tool;
    int32_t tag;
    uint8_t axes;
    uint8_t homed;
    int32_t steps[KN_AXES_MAX];
    double machine[KN_AXES_MAX];
    double work_offset[KN_AXES_MAX];
    double coord[KN_COORD_SYSTEMS][KN_AXES_MAX];
    double g92[KN_AXES_MAX];
    double g28[KN_AXES_MAX];
    double g30[KN_AXES_MAX];
    double tlo[KN_AXES_MAX];
    double home[KN_AXES_MAX];
    float travel_min[KN_AXES_MAX];
    float travel_max[KN_AXES_MAX];
    uint8_t soft_limits;
    uint16_t motion_mode;
    uint8_t plane;
    uint8_t units;
    uint8_t distance;
    uint8_t feed_mode;
    uint8_t coord_system;
    uint8_t spindle_mode;
    uint8_t coolant_modal;
    uint8_t override_disable;
    uint32_t tool;
    double feed;
    double speed;
    float feed_rate;
    uint8_t ov_feed, ov_rapid, ov_spindle;
    uint16_t queued;
    uint16_t capacity;
    uint8_t spindle_on;
    uint8_t spindle_ccw;
    float spindle_speed;
    float spindle_actual;
    float spindle_min;
    float spindle_max;
    uint8_t flood;
    uint8_t mist;
    uint16_t limits;
    uint16_t control;
    uint8_t probe;
    uint16_t rx_waiting;
    uint32_t lines_answered;
    uint32_t blocks_committed;
    double rotation[KN_COORD_SYSTEMS];
    uint8_t hm_on;
    uint8_t hm_cols;
    uint8_t hm_rows;
    double hm_x0, hm_y0, hm_dx, hm_dy;
    double hm_dz;
};

// One queued planner block as the host shows it.
struct kn_block_view {
    uint32_t tag;
    double length;             // mm
    double speed;              // programmed, mm/min
    double entry_speed;        // mm/min
    uint8_t rapid;
    uint8_t host;
    float target[KN_AXES_MAX]; // mm
};

void kn_view(kn_kernel *k, kn_view_rec *v);
int32_t kn_view_stamp(kn_kernel *k, uint64_t *valid_until);
// Single words of the view for hosts that poll them often: what kn_view would write there,
// without building the whole record (which the offset reports make costly). Those a host reads
// every foreground turn are inline.
static inline uint8_t kn_view_critical(const kn_kernel *k)
{
    if (k->critical || k->estop_at_start) return 1;
    if (k->soft_stop) return k->soft_stop;
    return k->state == KN_ESTOP;
}
static inline uint8_t kn_view_homed(const kn_kernel *k) { return k->homed; }
uint8_t kn_view_state(const kn_kernel *k);
uint8_t kn_view_quiescent(kn_kernel *k);
uint8_t kn_view_rapid(const kn_kernel *k);   // the view's rapid flag without building the view
uint16_t kn_view_rx_waiting(const kn_kernel *k);
bool kn_view_block(kn_kernel *k, int index, kn_block_view *out);
static inline int32_t kn_parser_tag(const kn_kernel *k) { return k->ch[0].tag; }
// Whether bytes wait for the device link, without a call for the many turns that have none.
static inline bool kn_view_dev_tx_waiting(const kn_kernel *k)
{
    return k->dev.tx_r != __atomic_load_n(&k->dev.tx_w, __ATOMIC_ACQUIRE);
}
static inline void kn_fg_counts(const kn_kernel *k, uint32_t *lines, uint32_t *blocks)
{
    if (lines) *lines = k->lines_answered;
    if (blocks) *blocks = k->mo.committed;
}
bool kn_moving(const kn_kernel *k);

void kn_trace(kn_kernel *k, uint8_t kind, uint8_t a, int32_t v1, int32_t v2);
// A length in mm as whole micrometres for a trace value, held within its range.
int32_t kn_trace_um(double mm);
int kn_trace_read(const kn_kernel *k, uint32_t from, kn_trace_entry *out, int max, uint32_t *next);
