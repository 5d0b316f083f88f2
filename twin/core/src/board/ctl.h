// Controller facade: everything else in the program asks about the controller through these
// plain functions, whichever firmware engine runs. The one engine is "kernel" (the firmware on
// the twin's board); without an engine every answer is a neutral value. Twin thread only.
#pragma once

#include <cstdint>

// Host controller states.
enum {
    CTL_IDLE = 0, CTL_RUN = 1, CTL_HOLD = 2, CTL_JOG = 3, CTL_HOME = 4, CTL_ALARM = 5,
    CTL_ESTOP = 6, CTL_DOOR = 7, CTL_CHECK = 8, CTL_SLEEP = 9, CTL_TOOL = 10
};

// Host state bits, one per state (Idle has none).
enum {
    CTL_BIT_ALARM = 1, CTL_BIT_CHECK = 2, CTL_BIT_HOME = 4, CTL_BIT_RUN = 8, CTL_BIT_HOLD = 16,
    CTL_BIT_JOG = 32, CTL_BIT_DOOR = 64, CTL_BIT_SLEEP = 128, CTL_BIT_ESTOP = 256,
    CTL_BIT_TOOL = 512
};

struct ctl_view_t {
    int32_t state, alarm;                // host numbering
    double mpos[3];                      // mm
    double wco[3];                       // work offset + G92 + tool length offset
    double rate;                         // mm/min
    int32_t homed;
    int32_t ov_feed, ov_rapid, ov_spindle;
    uint8_t flood, mist, spindle_on, spindle_ccw;
    double spindle_speed;                // rpm
    int32_t wcs;                         // 0 G54 .. 8 G59.3
    double offsets[9][3];
    double coord_extra[9];               // the firmware's own, passed through
    uint8_t hm_on;
    int32_t hm_cols, hm_rows;
    double hm[5];                        // x0, y0, dx, dy, correction here
    double g92[3], g28[3], g30[3];
    double tlo;
    int32_t tool;
    uint8_t tool_changing;
    int32_t motion;                      // 0-3 for G0-G3, 80 above
    int32_t motion_full;                 // 51, 331, 140-143 for G38.2-5, else the G number
    int32_t plane;                       // 17, 18, 19
    int32_t feed_mode;                   // 93, 94, 95
    uint8_t incremental, inch;
    double feed;                         // programmed
    uint8_t all_homed;
    double home[3], travel_min[3], travel_max[3];   // the firmware's own, passed through
    double steps_per_mm[3], max_rate[3], accel[3];
    double spindle_min, spindle_max;     // the firmware's own, passed through
    int32_t planner_capacity;
    double arc_tolerance;
    uint8_t soft_limits;
    int32_t tc_mode, tc_options;
};

struct ctl_modal_t {
    uint8_t incremental, inch;
    int32_t plane;       // 0 G17 .. 2 G19
    int32_t wcs;         // 0-8
    int32_t feed_mode;   // 0 G94, 1 G93, 2 G95
    int32_t spindle;     // 0 off, 1 M3, 2 M4
    int32_t coolant;     // 1 flood, 2 mist
    int32_t tool;
};

struct ctl_block_t {
    int32_t tag;
    double length;       // mm
    double feed;         // programmed, mm/min
    double entry_speed;
    uint8_t rapid;
    double target[3];
};

struct home_expect_t {
    double pos[3], min[3], max[3], pulloff[3];
    int32_t dir[3];      // -1, +1, or 0 for an axis not homed
};

extern int32_t twin_engine;   // 1 "kernel", 0 none

const char *ctl_engine_name(void);
int ctl_engine_choose(const char *name);
bool ctl_banner(const char *line);

int32_t ctl_state(void);
const char *ctl_state_text(void);
int32_t ctl_state_bits(void);
bool ctl_cycle(void);
bool ctl_critical(void);
bool ctl_hold_done(void);
bool ctl_motion(void);
bool ctl_quiet(void);
int32_t ctl_rx_count(void);
int32_t ctl_rx_lines(void);
bool ctl_tool_state(void);
bool ctl_tool_change(void);
bool ctl_tool_pending(void);
int32_t ctl_tool_selected(void);   // the tool number a tool change asks for
bool ctl_single_block(void);
bool ctl_rapid(void);
int32_t ctl_exec_tag(void);
void ctl_mpos(double *x, double *y, double *z);
int32_t ctl_homed(void);
int32_t ctl_limit_invert(void);
int32_t ctl_alarm(void);
double ctl_rate(void);
double ctl_pulse_us(void);
bool ctl_spindle(double *speed, bool *ccw);
int32_t ctl_overrides(int32_t *rapid);
void ctl_modal(ctl_modal_t *m);
const ctl_view_t *ctl_view(ctl_view_t *v);
int32_t ctl_queue_blocks(void);
int32_t ctl_queue_size(void);
int ctl_queue_block(int index, ctl_block_t *b);
void ctl_home_expect(home_expect_t *h);
int ctl_steps_check(int64_t counted[3], int64_t sent[3], uint32_t *mismatches);
const char *ctl_alarm_text(int32_t code);
const char *ctl_error_text(int32_t code);
const char *ctl_alarm_doc(int32_t code);
const char *ctl_error_doc(int32_t code);
void ctl_lstat_flush(void);
int ctl_setting_unchecked(const char *name);

// The same questions of the board the kernel runs on, in the host's numbering.
int32_t kn_twin_state(void);
void kn_twin_home_expect(home_expect_t *h);
const char *kn_twin_version(void);
