// Controller firmware records: the board record `kn_port` through which the kernel reaches the
// board, and the kernel record `kn_kernel` that holds the whole state of one controller.
// The kernel record owns no heap memory; every kernel operation takes it as its first argument.
// Fields shared with the interrupt side are plain words touched with __atomic builtins, so the
// record stays a plain block of memory that kn_init can clear.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define KN_AXES_MAX 6
#define KN_CHANNELS 3
#define KN_CH_ALL 255          // channel argument of the output functions: every channel
#define KN_RX_SIZE 1024        // receive ring; at most KN_RX_SIZE - 1 bytes wait
#define KN_TX_SIZE 4096        // transmit ring; at most KN_TX_SIZE - 1 bytes wait
#define KN_LINE_MAX 256        // characters of an assembled line
#define KN_OV_QUEUE 16         // override byte queue
#define KN_TRACE_SIZE 256      // trace ring entries
#define KN_BLOCK_SLOTS 101     // planner ring slots; at most 100 blocks queued
#define KN_BLOCK_CAPACITY 100
#define KN_TEXT_FIELD 71       // startup lines and build info: 70 characters and a NUL
#define KN_TOOLS 33            // tool table entries 0 to 32
#define KN_COORD_SYSTEMS 9     // G54 to G59.3
#define KN_PARAMS 160
#define KN_OWORD_DEPTH 20
#define KN_OWORD_SUBS 32
#define KN_OWORD_STORE 4096
#define KN_HM_CELLS 32
#define KN_HM_LOG 1024

// Result codes of line execution besides 0 (ok) and 1..255 (errors).
#define KN_BUSY 0xFFFE         // the line is held and offered again on a later pass
#define KN_LATER 0xFFFF        // answered later by a job or module

// Machine states as the firmware numbers them.
enum {
    KN_IDLE = 0, KN_ALARM = 1, KN_CHECK = 2, KN_HOME = 3, KN_RUN = 4, KN_HOLD = 5,
    KN_JOG = 6, KN_DOOR = 7, KN_SLEEP = 8, KN_TOOL = 9, KN_ESTOP = 10
};

// Real-time request word of a channel.
enum {
    KN_RQ_STATUS = 0x0001, KN_RQ_STATUS_FULL = 0x0002, KN_RQ_HOLD = 0x0004,
    KN_RQ_CYCLE_START = 0x0008, KN_RQ_RESET = 0x0010, KN_RQ_STOP = 0x0020,
    KN_RQ_DOOR = 0x0040, KN_RQ_JOG_CANCEL = 0x0080, KN_RQ_GC_STATE = 0x0100,
    KN_RQ_SOFT_ESTOP = 0x0200, KN_RQ_MPG = 0x0400, KN_RQ_TOOL_DONE = 0x0800,
    KN_RQ_REBOOT = 0x1000, KN_RQ_RESET_ESTOP = 0x2000, KN_RQ_DROPPED = 0x4000
};

// Control input bits (board packed inputs, bits 16..31).
enum {
    KN_CTL_RESET = 0x0001, KN_CTL_HOLD = 0x0002, KN_CTL_CYCLE_START = 0x0004,
    KN_CTL_DOOR = 0x0008, KN_CTL_BLOCK_DELETE = 0x0010, KN_CTL_OPT_STOP = 0x0020,
    KN_CTL_ESTOP = 0x0040, KN_CTL_PROBE_CONNECTED = 0x0080, KN_CTL_MOTOR_FAULT = 0x0100,
    KN_CTL_MOTOR_WARNING = 0x0200
};

// Input-event word posted by the input interrupt for the foreground.
enum {
    KN_EV_HARD_LIMIT = 0x01, KN_EV_ESTOP = 0x02, KN_EV_MOTOR_FAULT = 0x04, KN_EV_RESET = 0x08,
    KN_EV_HOLD = 0x10, KN_EV_CYCLE_START = 0x20, KN_EV_DOOR = 0x40
};

// Trace kinds.
enum {
    KN_TR_START = 1, KN_TR_RESTART = 2, KN_TR_STATE = 3, KN_TR_ALARM = 4, KN_TR_ERROR = 5,
    KN_TR_TICK = 6, KN_TR_INPUT = 7, KN_TR_HOMING = 8, KN_TR_PROBE = 9, KN_TR_SYNC = 10,
    KN_TR_DRIVE = 11, KN_TR_TOOL = 12, KN_TR_OVERRIDE = 13, KN_TR_SETTING = 14,
    KN_TR_DEVICE = 15, KN_TR_AUX = 16
};

struct kn_kernel;
struct kn_job;

// ---------------------------------------------------------------------------------------------
// Motion records handed between the interpreter, the planner and the board.

// The motion request every mover passes to the planner.
struct kn_line_data {
    uint8_t flags;             // condition flags: 0x01 rapid ... 0x80 spindle-synchronised
    double feed;               // mm/min, or 1/min in inverse time
    uint32_t line_number;
    uint32_t tag;
    float css_speed, css_max, css_origin;
    uint8_t css_axis;
    float blend_tol;           // mm; 0 or less: no blending
    int32_t aux_event;
    uint8_t laser_mode;
    float spindle_speed;
    float pitch;
    float reverse_at_end;
    uint8_t continue_thread;
};

// One slot of the planner's block ring.
struct kn_block {
    uint8_t kind;              // 0 line, 1 arc piece, 2 corner blend, 3 profile move
    uint8_t flags;
    uint8_t axis1, axis2, axis_lin;
    uint32_t line_number;
    uint32_t tag;
    int32_t target_steps[KN_AXES_MAX];
    float target_mm[KN_AXES_MAX];
    double start_mm[KN_AXES_MAX];
    double delta_mm[KN_AXES_MAX];
    double length;
    double entry_dir[KN_AXES_MAX];
    double exit_dir[KN_AXES_MAX];
    double curve[13];
    double max_speed;          // mm/s
    double prog_speed;         // mm/s
    double accel;              // mm/s^2
    double accel_limit;
    float plane_share;
    double cos_extent, sin_extent;
    double arc_accel;
    double peak_limit;
    double junction_speed;
    double exit_speed;
    uint8_t planned;
    uint8_t peak_limited;
    float css_speed, css_max, css_origin;
    uint8_t css_axis;
    float blend_tol;
    uint8_t aux_set, aux_clear;
    uint8_t laser_mode;
    float spindle_speed;
    float pitch;
    float reverse_at_end;
    uint8_t continue_thread;
    uint32_t start_offset;     // ticks from the start of the slice in which the block began
};

// One millisecond of motion handed to the board.
struct kn_slice {
    uint64_t start;
    uint32_t length;
    int64_t from[KN_AXES_MAX];  // 16.16 fixed-point steps
    int64_t to[KN_AXES_MAX];
    uint8_t moving;
    uint32_t tag;
    float feed;
    float duty;                // -1: no change
    uint8_t laser_on;
    uint32_t duty_offset;
};

// What the board's `planned` callback receives for a committed block.
struct kn_planned_info {
    uint32_t tag;
    uint8_t rapid;
    uint8_t curved;
    uint8_t flag4;
    uint8_t zero;
    double length;
    double entry_dir[KN_AXES_MAX];
    double prog_speed;
    double max_speed;
    double axis_rate_speed;
    double accel;
    double junction_speed;
};

// ---------------------------------------------------------------------------------------------
// The board record. The board fills it before kn_init and leaves it alone while the kernel runs.
// Every callback takes `user` first; optional ones may be null and the kernel then skips them.

struct kn_port {
    void *user;
    uint32_t clock;                                               // ticks per second of now
    uint64_t (*now)(void *user);
    void (*tx_notify)(void *user, int ch);                        // optional
    bool (*connected)(void *user, int ch);                        // optional
    uint64_t (*inputs)(void *user);                               // optional
    uint32_t nvs_size;
    bool (*nvs_read)(void *user, uint32_t addr, void *buf, uint32_t len);
    bool (*nvs_write)(void *user, uint32_t addr, const void *data, uint32_t len);
    void (*reboot)(void *user);                                   // optional
    bool (*rtc_get)(void *user, int64_t *seconds);                // optional
    bool (*rtc_set)(void *user, int64_t seconds);                 // optional
    void (*slice)(void *user, const kn_slice *s);
    void (*enable)(void *user, uint8_t mask);
    void (*halt)(void *user, uint8_t mask);
    void (*guard)(void *user, int on);                            // optional
    void (*planned)(void *user, const kn_planned_info *info);     // optional
    void (*trimmed)(void *user, uint32_t tag, double new_length); // optional
    void (*dropped)(void *user);                                  // optional
    void (*synced)(void *user);                                   // optional
    void (*block_begun)(void *user, uint32_t tag, uint8_t flag);  // optional
    bool (*fg_line_done)(void *user);                             // optional
    void (*settings_changed)(void *user);                         // optional
    void (*coolant)(void *user, uint8_t bits);
    void (*pwm)(void *user, int enable, int direction, float duty); // optional
    void (*encoder)(void *user, int32_t out[3]);                  // optional
    void (*rs485_line)(void *user, uint32_t baud, int format);
    void (*rs485_out)(void *user, const uint8_t *bytes, int len);
    bool (*rs485_done)(void *user);
    void (*rs485_rx_on)(void *user);
    int (*rs485_in)(void *user);
    // File system, optional as a whole; present when fs_open is.
    void *(*fs_open)(void *user, const char *path);
    void (*fs_close)(void *user, void *file);
    int32_t (*fs_read)(void *user, void *file, void *buf, uint32_t len);
    int32_t (*fs_size)(void *user, void *file);
    bool (*fs_dir_entry)(void *user, const char *dir, int index, char *name, int name_size,
                         int32_t *size);
    bool (*fs_delete)(void *user, const char *path);
    bool (*fs_seek)(void *user, void *file, uint32_t offset);
    void *(*fs_create)(void *user, const char *path, const char *header_rest);
    int32_t (*fs_write)(void *user, void *file, const uint8_t *data, uint32_t len,
                        uint32_t block_len, uint32_t block_no);
    bool (*fs_mkdir)(void *user, const char *path);
    bool (*fs_rmdir)(void *user, const char *path);
    int32_t (*fs_kind)(void *user, const char *path);
    bool (*fs_control)(void *user, int op, uint32_t *a, uint32_t *b);
    const char *fs_name;
    uint8_t fs_removable;
    void (*aux_out)(void *user, int output, int level);           // optional
    int (*aux_in)(void *user, int input);                         // optional
    uint8_t aux_out_count, aux_in_count;
    const uint8_t *aux_out_pins, *aux_in_pins;                    // optional
    const char *board_name, *driver_version;
    const char *driver_options, *board_text, *plugin_text;        // optional
    const char *port_kind, *link_kind;
    uint8_t axes;                                                 // 0 means 3, above 6 means 6
    uint16_t control_mask;
    uint16_t second_switches;
    uint8_t mist, s_flag, spindle_kind, probe, open_channels, uarts, mpg_port;
    const char *factory;
    uint8_t factory_at_load;
};

// ---------------------------------------------------------------------------------------------
// Settings block: every $-setting at a fixed place. It is also the stored settings image, so the
// layout (offsets checked below) is a stored format.

struct kn_settings {
    float step_pulse_us;             // $0
    uint16_t step_idle_delay;        // $1
    uint8_t step_invert;             // $2
    uint8_t dir_invert;              // $3
    uint8_t enable_invert;           // $4
    uint8_t limit_invert;            // $5
    uint8_t probe_invert;            // $6
    uint8_t pad11;
    uint16_t status_report;          // $10
    uint16_t pad14;
    float junction_deviation;        // $11
    float arc_tolerance;             // $12
    uint8_t report_inches;           // $13
    uint8_t pad25;
    uint16_t control_invert;         // $14
    uint8_t coolant_invert;          // $15
    uint8_t pad29;
    uint16_t control_pullup_off;     // $17
    uint8_t limit_pullup_off;        // $18
    uint8_t probe_pullup_off;        // $19
    uint8_t soft_limits;             // $20
    uint8_t hard_limits;             // $21
    uint16_t homing;                 // $22
    uint8_t homing_dir_invert;       // $23
    uint8_t pad39;
    float homing_locate_rate;        // $24
    float homing_seek_rate;          // $25
    uint16_t homing_debounce_ms;     // $26
    uint16_t pad50;
    float homing_pulloff;            // $27
    float g73_retract;               // $28
    float pulse_delay_us;            // $29
    float spindle_max;               // $30
    float spindle_min;               // $31
    uint8_t mode;                    // $32: 0 normal, 1 laser, 2 lathe
    uint8_t steppers_kept;           // $37
    uint8_t legacy_rt;               // $39
    uint8_t limit_jog;               // $40
    uint8_t parking;                 // $41
    uint8_t parking_axis;            // $42
    uint8_t homing_passes;           // $43
    uint8_t homing_cycle[3];         // $44, $45, $46
    uint16_t pad82;
    float park_pullout;              // $56
    float park_pullout_rate;         // $57
    float park_target;               // $58
    float park_fast_rate;            // $59
    uint8_t restore_overrides;       // $60
    uint8_t door_options;            // $61
    uint8_t sleep_enable;            // $62
    uint8_t hold_actions;            // $63
    uint8_t force_init_alarm;        // $64
    uint8_t probing_options;         // $65
    uint16_t pad106;
    float steps_per_mm[KN_AXES_MAX];   // $100-$105
    float max_rate[KN_AXES_MAX];       // $110-$115
    float accel[KN_AXES_MAX];          // $120-$125
    float max_travel[KN_AXES_MAX];     // $130-$135
    float homing_locate_axis[KN_AXES_MAX]; // $180-$185
    float homing_seek_axis[KN_AXES_MAX];   // $190-$195
    float at_speed_tol;              // $340
    uint8_t tool_change_mode;        // $341
    uint8_t pad257[3];
    float tc_probe_distance;         // $342
    float tc_locate_rate;            // $343
    float tc_seek_rate;              // $344
    float tc_pulloff_rate;           // $345
    uint8_t tc_options;              // $346
    uint8_t modbus_baud;             // $374
    uint16_t modbus_timeout_ms;      // $375
    uint8_t g92_volatile;            // $384
    uint8_t pad281[3];
    float door_spindle_delay;        // $392
    float door_coolant_delay;        // $393
    float spindle_on_delay;          // $394
    uint16_t planner_blocks;         // $398
    uint8_t vfd_address;             // $460
    uint8_t pad299;
    uint16_t autoreport_ms;          // $481
    uint8_t estop_unlock;            // $484
    uint8_t keep_tool;               // $485
    uint8_t coord_lock;              // $486
    uint8_t pad305[3];
    float spindle_off_delay;         // $539
    float coolant_on_delay;          // $673
    uint8_t reset_actions;           // $676
    uint8_t pad317;
    uint16_t enable_delay_ms;        // $680
    uint8_t modbus_format;           // $681
    uint8_t fs_options;              // $650
    uint8_t aux_in_invert;           // $370
    uint8_t aux_in_pullup_off;       // $371
    uint8_t aux_out_invert;          // $372
    uint8_t pwm_options;             // $9
    uint8_t spindle_invert;          // $16
    uint8_t pad327;
    float pwm_freq;                  // $33
    float pwm_off;                   // $34
    float pwm_min;                   // $35
    float pwm_max;                   // $36
    uint8_t shaper[KN_AXES_MAX];     // $1000-$1005
    uint16_t pad350;
    float shaper_freq[KN_AXES_MAX];  // $1010-$1015
    float shaper_damping[KN_AXES_MAX]; // $1020-$1025
    uint16_t spindle_ppr;            // $38
    uint8_t host_lost_stop;          // $1030
    uint8_t mpg_baud;                // $720
};

// The stored layout of the settings block.
static_assert(sizeof(kn_settings) == 404);
static_assert(offsetof(kn_settings, step_pulse_us) == 0);
static_assert(offsetof(kn_settings, step_idle_delay) == 4);
static_assert(offsetof(kn_settings, step_invert) == 6);
static_assert(offsetof(kn_settings, dir_invert) == 7);
static_assert(offsetof(kn_settings, enable_invert) == 8);
static_assert(offsetof(kn_settings, limit_invert) == 9);
static_assert(offsetof(kn_settings, probe_invert) == 10);
static_assert(offsetof(kn_settings, status_report) == 12);
static_assert(offsetof(kn_settings, junction_deviation) == 16);
static_assert(offsetof(kn_settings, arc_tolerance) == 20);
static_assert(offsetof(kn_settings, report_inches) == 24);
static_assert(offsetof(kn_settings, control_invert) == 26);
static_assert(offsetof(kn_settings, coolant_invert) == 28);
static_assert(offsetof(kn_settings, control_pullup_off) == 30);
static_assert(offsetof(kn_settings, limit_pullup_off) == 32);
static_assert(offsetof(kn_settings, probe_pullup_off) == 33);
static_assert(offsetof(kn_settings, soft_limits) == 34);
static_assert(offsetof(kn_settings, hard_limits) == 35);
static_assert(offsetof(kn_settings, homing) == 36);
static_assert(offsetof(kn_settings, homing_dir_invert) == 38);
static_assert(offsetof(kn_settings, homing_locate_rate) == 40);
static_assert(offsetof(kn_settings, homing_seek_rate) == 44);
static_assert(offsetof(kn_settings, homing_debounce_ms) == 48);
static_assert(offsetof(kn_settings, homing_pulloff) == 52);
static_assert(offsetof(kn_settings, g73_retract) == 56);
static_assert(offsetof(kn_settings, pulse_delay_us) == 60);
static_assert(offsetof(kn_settings, spindle_max) == 64);
static_assert(offsetof(kn_settings, spindle_min) == 68);
static_assert(offsetof(kn_settings, mode) == 72);
static_assert(offsetof(kn_settings, steppers_kept) == 73);
static_assert(offsetof(kn_settings, legacy_rt) == 74);
static_assert(offsetof(kn_settings, limit_jog) == 75);
static_assert(offsetof(kn_settings, parking) == 76);
static_assert(offsetof(kn_settings, parking_axis) == 77);
static_assert(offsetof(kn_settings, homing_passes) == 78);
static_assert(offsetof(kn_settings, homing_cycle) == 79);
static_assert(offsetof(kn_settings, park_pullout) == 84);
static_assert(offsetof(kn_settings, park_pullout_rate) == 88);
static_assert(offsetof(kn_settings, park_target) == 92);
static_assert(offsetof(kn_settings, park_fast_rate) == 96);
static_assert(offsetof(kn_settings, restore_overrides) == 100);
static_assert(offsetof(kn_settings, door_options) == 101);
static_assert(offsetof(kn_settings, sleep_enable) == 102);
static_assert(offsetof(kn_settings, hold_actions) == 103);
static_assert(offsetof(kn_settings, force_init_alarm) == 104);
static_assert(offsetof(kn_settings, probing_options) == 105);
static_assert(offsetof(kn_settings, steps_per_mm) == 108);
static_assert(offsetof(kn_settings, max_rate) == 132);
static_assert(offsetof(kn_settings, accel) == 156);
static_assert(offsetof(kn_settings, max_travel) == 180);
static_assert(offsetof(kn_settings, homing_locate_axis) == 204);
static_assert(offsetof(kn_settings, homing_seek_axis) == 228);
static_assert(offsetof(kn_settings, at_speed_tol) == 252);
static_assert(offsetof(kn_settings, tool_change_mode) == 256);
static_assert(offsetof(kn_settings, tc_probe_distance) == 260);
static_assert(offsetof(kn_settings, tc_locate_rate) == 264);
static_assert(offsetof(kn_settings, tc_seek_rate) == 268);
static_assert(offsetof(kn_settings, tc_pulloff_rate) == 272);
static_assert(offsetof(kn_settings, tc_options) == 276);
static_assert(offsetof(kn_settings, modbus_baud) == 277);
static_assert(offsetof(kn_settings, modbus_timeout_ms) == 278);
static_assert(offsetof(kn_settings, g92_volatile) == 280);
static_assert(offsetof(kn_settings, door_spindle_delay) == 284);
static_assert(offsetof(kn_settings, door_coolant_delay) == 288);
static_assert(offsetof(kn_settings, spindle_on_delay) == 292);
static_assert(offsetof(kn_settings, planner_blocks) == 296);
static_assert(offsetof(kn_settings, vfd_address) == 298);
static_assert(offsetof(kn_settings, autoreport_ms) == 300);
static_assert(offsetof(kn_settings, estop_unlock) == 302);
static_assert(offsetof(kn_settings, keep_tool) == 303);
static_assert(offsetof(kn_settings, coord_lock) == 304);
static_assert(offsetof(kn_settings, spindle_off_delay) == 308);
static_assert(offsetof(kn_settings, coolant_on_delay) == 312);
static_assert(offsetof(kn_settings, reset_actions) == 316);
static_assert(offsetof(kn_settings, enable_delay_ms) == 318);
static_assert(offsetof(kn_settings, modbus_format) == 320);
static_assert(offsetof(kn_settings, fs_options) == 321);
static_assert(offsetof(kn_settings, aux_in_invert) == 322);
static_assert(offsetof(kn_settings, aux_in_pullup_off) == 323);
static_assert(offsetof(kn_settings, aux_out_invert) == 324);
static_assert(offsetof(kn_settings, pwm_options) == 325);
static_assert(offsetof(kn_settings, spindle_invert) == 326);
static_assert(offsetof(kn_settings, pwm_freq) == 328);
static_assert(offsetof(kn_settings, pwm_off) == 332);
static_assert(offsetof(kn_settings, pwm_min) == 336);
static_assert(offsetof(kn_settings, pwm_max) == 340);
static_assert(offsetof(kn_settings, shaper) == 344);
static_assert(offsetof(kn_settings, shaper_freq) == 352);
static_assert(offsetof(kn_settings, shaper_damping) == 376);
static_assert(offsetof(kn_settings, spindle_ppr) == 400);
static_assert(offsetof(kn_settings, host_lost_stop) == 402);
static_assert(offsetof(kn_settings, mpg_baud) == 403);

// ---------------------------------------------------------------------------------------------
// Interpreter state.

// Drilling-cycle parameters kept modal between blocks (80 bytes).
struct kn_cycle_params {
    double r_level;
    double axis[KN_AXES_MAX];
    double peck;
    double dwell;
    uint8_t rapid_retract;
    int32_t repeats;
};

// The modal groups saved by M70 and restored by M72/M73.
struct kn_modal_saved {
    uint8_t valid;
    uint8_t motion, coord_system, plane, inch, incremental, feed_mode, retract_r, spindle,
        coolant, override_disable, diameter, css, path_control;
    float path_tol;
    double feed, speed;
    uint8_t tlo_mode, scaling, cycle_active, cutter_comp;
    float comp_radius;
    double tlo[KN_AXES_MAX];
    uint8_t ov_feed, ov_rapid, ov_spindle;
    uint8_t call_level;
    uint8_t auto_restore;      // M73: restore when the subroutine that saved returns
};

// The interpreter's modal state, shared by every channel.
struct kn_modal {
    uint8_t motion;            // 0 G0 ... 21 G80
    uint8_t coord_system;      // 0..8: G54..G59.3
    uint8_t plane;             // 0 XY, 1 ZX, 2 YZ
    uint8_t inch;
    uint8_t incremental;
    uint8_t feed_mode;         // 0 G94, 1 G93, 2 G95
    uint8_t tlo_mode;          // 0 G49, 1 G43, 2 G43.1, 3 G43.2
    uint8_t retract_r;         // G99
    uint8_t scaling;           // G51
    uint8_t spindle;           // 0 off, 1 M3, 2 M4
    uint8_t coolant;           // bit 0 flood, bit 1 mist
    uint8_t cycle_active;
    uint8_t override_disable;  // bit 0 feed, 1 spindle, 2 feed hold, 3 parking
    uint8_t diameter;          // G7
    uint8_t css;               // G96
    uint8_t path_control;      // 0 G61, 1 G61.1, 2 G64
    uint8_t cutter_comp;       // 0 G40, 1 G41, 2 G42
    float path_tol;
    double position[KN_AXES_MAX];
    double feed;
    double speed;
    uint8_t last_feed_move;
    double surface_speed;
    double css_limit;
    double speed_before_css;
    double thread_pitch;
    uint8_t sync_last;
    int32_t current_tool;
    int32_t selected_tool;
    uint8_t program_mark;
    int32_t line_number;
    int32_t block_counter;
    double coord[KN_COORD_SYSTEMS][KN_AXES_MAX];
    double rotation[KN_COORD_SYSTEMS];  // degrees about Z
    double g28[KN_AXES_MAX];
    double g30[KN_AXES_MAX];
    double g92[KN_AXES_MAX];
    double g92_stored[KN_AXES_MAX];
    double tlo[KN_AXES_MAX];
    double scale_centre[KN_AXES_MAX];
    float scale[3];
    double spline_tangent[2];
    kn_cycle_params cycle;
    kn_modal_saved saved;
};

struct kn_tool_table {
    float offset[KN_TOOLS][KN_AXES_MAX];
    float radius[KN_TOOLS];
    uint32_t defined;          // bit t-1 for tool t
};

struct kn_param_entry {
    uint16_t number;           // 1..5000 or 5599; 0 for a named parameter
    char name[32];
    uint8_t scope;
    float value;
};

struct kn_oword_block {
    int32_t label;
    uint8_t kind;
    uint8_t skip, done, cont, own_source, macro;
    uint32_t count;
    int32_t resume_offset, resume_line;
};

struct kn_oword_sub {
    int32_t label;
    uint8_t kind;
    uint8_t source_level;
    int32_t body_offset, body_line;
    char name[32];             // folded name of a named label: a hash match alone is no match
};

struct kn_oword {
    uint8_t depth;
    kn_oword_block blocks[KN_OWORD_DEPTH];
    uint8_t sub_count;
    kn_oword_sub subs[KN_OWORD_SUBS];
    uint8_t call_level;        // shared with the parameter scopes
    uint8_t skipping_def;
    int32_t skip_label;
    // forward scan
    uint8_t scan_eof, scan_overflow;
    char scan_line[48];
    uint8_t scan_len, scan_paren, scan_semi, scan_too_long;
    int32_t scan_offset, scan_line_no;
};

struct kn_drill {
    uint8_t motion, axis1, axis2, axis_lin, step, incremental, check, cancelled, soft_limit_hit;
    int32_t repeats_left;
    double point[KN_AXES_MAX];
    double hole[KN_AXES_MAX];
    double start_level, retract_level, depth;
    kn_cycle_params params;
    kn_line_data rapid, feed;
};

struct kn_thread {
    uint8_t step, check, soft_limit_hit, cancelled;
    double x_start, z_start, z_end;
    double peak_i, first_j, full_k, degression_r, compound_tan_q, taper_e;
    uint8_t taper_l;
    int32_t pass;
    int32_t spring_left;
    double depth, compound_shift;
    uint8_t final_depth;
    double point[KN_AXES_MAX];
    kn_line_data rapid, sync;
};

struct kn_tap {
    uint8_t step, cancelled, soft_limit_hit;
    double start[KN_AXES_MAX];
    double bottom[KN_AXES_MAX];
    kn_line_data rapid, sync;
};

struct kn_spline {
    float ctrl[4][2];
    float t, dt;
    float last[2];
    double target[KN_AXES_MAX];
    kn_line_data feed;
    uint8_t cancelled;
};

struct kn_macro_entry {
    uint8_t kind;              // 1 G66, 2 G66.1
    uint8_t call_level;
    uint32_t words;            // letters A..Z
    float value[26];
};

struct kn_hm_line {
    uint8_t continuing;
    uint32_t pieces, done;
    double seg_start[KN_AXES_MAX];
    double target[KN_AXES_MAX];
    kn_line_data req;
    uint8_t end_at_rest;
    double last[KN_AXES_MAX];
};

struct kn_hm_arc {
    uint8_t active, axis1, axis2, axis_lin;
    uint32_t pieces, done;
    double centre[2];
    double radius;
    double start_angle, sweep;
    double start[KN_AXES_MAX], end[KN_AXES_MAX];
    kn_line_data req;
};

// A move held by cutter radius compensation.
struct kn_comp_seg {
    uint8_t kind;              // 0 line, 1 arc
    int8_t dir;                // +1 G3, -1 G2
    int32_t turns;
    double start[2], end[2], centre[2];
    double target[KN_AXES_MAX];
    kn_line_data req;
};

struct kn_comp_out {
    uint8_t kind;
    int32_t turns;
    double centre[2];
    double start[KN_AXES_MAX];
    double target[KN_AXES_MAX];
    kn_line_data req;
};

// The arc being planned.
struct kn_arc {
    uint8_t axis1, axis2, axis_lin;
    double centre[2];
    double r_start, r_end;
    double start_angle, sweep;
    double start[KN_AXES_MAX], target[KN_AXES_MAX];
    double length;
    double chord_cos;
    uint32_t segments, per_piece, pieces, pieces_done;
    kn_line_data req;
};

struct kn_comp {
    uint8_t mode;              // 0 off, 1 on without a move, 2 active, 3 leaving
    uint8_t axes[3];
    float radius;
    int8_t side;               // +1 G41 (tool left of the path), -1 G42
    uint8_t held, entry;
    kn_comp_seg held_seg;
    uint8_t trailing_count;
    kn_comp_seg trailing[4];
    uint8_t corner_pending;
    double corner_dir[2], corner_point[2];
    uint8_t out_count, out_next;
    kn_comp_out out[8];
    uint8_t arc_active;
    kn_arc arc;
    double position[KN_AXES_MAX];
};

// ---------------------------------------------------------------------------------------------
// Probe, height map, homing, tool change.

struct kn_probe {
    uint8_t on;
    uint8_t contact;
    uint8_t start_state;
    uint8_t no_error;
    int32_t trigger[KN_AXES_MAX];
    uint8_t trigger_pending, released;
    uint64_t trigger_tick, release_tick;
    uint32_t bounces;
    uint8_t coord_system;      // active when the last probe ended, for #5061..#5069
};

struct kn_height_map {
    uint8_t on;
    uint8_t nx, ny;
    uint32_t rows_set;
    double x0, y0, dx, dy;
    float z[KN_HM_CELLS * KN_HM_CELLS];
    uint8_t log_open;
    uint16_t log_count;
    float log[KN_HM_LOG][3];
};

struct kn_homing {
    uint8_t cycles[9];
    uint8_t cycle_count;
    uint8_t next_cycle;
    uint8_t axes;
    uint16_t move, moves;      // up to 2 x 128 passes + 2
    uint8_t phase;
    uint8_t watched;
    uint8_t full;
    uint64_t deadline;
    uint8_t debouncing, released;
    uint64_t trigger_tick[KN_AXES_MAX], release_tick[KN_AXES_MAX];
    int32_t trigger_pos[KN_AXES_MAX], overshoot[KN_AXES_MAX];
    uint32_t bounces;
    // the home positions are kn_kernel.home_pos
    float travel_min[KN_AXES_MAX], travel_max[KN_AXES_MAX];
};

struct kn_tool_change {
    uint8_t phase;
    uint8_t channel;
    uint8_t set_aside;
    uint8_t probed;
    uint8_t tpw_running;
    uint8_t message_shown;
    uint8_t motion_started;
    uint8_t cycle_start;
    uint32_t new_tool;
    double position[KN_AXES_MAX];
    double contact_z;
    uint64_t restart_deadline;
    uint16_t aside_count;
    uint8_t aside_term;
    uint8_t aside[KN_RX_SIZE];
    int32_t aside_tags[KN_RX_SIZE];
};

struct kn_tool_ref {
    uint8_t flags;             // bit 2: a reference exists
    int32_t steps[KN_AXES_MAX];
};

// ---------------------------------------------------------------------------------------------
// Planner and step generator.

struct kn_shaper_table {
    uint8_t impulses[KN_AXES_MAX];
    double amp[KN_AXES_MAX][4];
    double time_ms[KN_AXES_MAX][4];
    uint16_t history_len;
    uint32_t delay;
};

struct kn_shaper {
    kn_shaper_table live, staged;
    uint8_t staged_pending;
    uint8_t running;
    uint16_t write;
    uint16_t settle;
    int64_t history[128][KN_AXES_MAX];
    int64_t last[KN_AXES_MAX];
};

struct kn_sync {
    int32_t enc_count, enc_index, enc_count_at_index;
    uint64_t sample_tick;
    int64_t accumulated;
    int32_t ring[32];
    uint8_t ring_write, ring_fill;
    float speed_rpm;
    uint32_t index_seen;
    int64_t accumulated_at_index;
    int32_t counts_between;
    uint8_t state;
    int8_t dir;
    uint32_t start_index_seen;
    uint64_t start_sample_tick;
    double origin;
    double start_tick;
    double r, v_s;
    uint8_t spindle_ov;
    float reverse;
    uint64_t state_tick;
    uint8_t active, chain;
    int8_t prev_dir;
    double end_phase;
};

struct kn_motion {
    // block ring
    kn_block blocks[KN_BLOCK_SLOTS];
    uint16_t head, tail;
    // planner
    uint8_t replan;
    uint32_t committed;
    uint8_t full_replan;
    int32_t plan_pos[KN_AXES_MAX];
    double last_exit_dir[KN_AXES_MAX];
    uint8_t from_rest;
    kn_arc arc;
    // path
    double done_mm;
    double speed;
    double began_at;           // seconds into the tick; -1 when no block began in it
    // tick
    uint8_t moving;
    uint8_t begun;
    uint16_t begun_slot;
    uint64_t begun_tick;
    int64_t pos[KN_AXES_MAX];  // 16.16 fixed-point steps
    uint64_t next_start;
    uint8_t end_wait;
    uint64_t end_tick;
    float report_feed;         // mm/min
    uint8_t halted;
    uint8_t drives_sent, drives_sent_valid, idle_handled;
    uint64_t disable_at, wake_at;
    uint8_t keep_request, reinit_request;
    uint32_t events;           // motion event word (atomic OR)
    // control
    uint8_t cycle_running;
    uint8_t hold_requested;
    uint8_t discard;
    uint8_t stop_requests, stops_handled;
    // parking move
    uint8_t park_active, park_stop, park_axis, park_started;
    int64_t park_start, park_target;
    double park_dist, park_done, park_speed, park_vmax, park_accel;
    kn_shaper shaper;
    kn_sync sync;
};

// ---------------------------------------------------------------------------------------------
// Spindle and coolant.

struct kn_modbus {
    uint8_t state;             // 0 free, 1 sending, 2 receiving, 3 retry wait, 4 quiet gap
    uint8_t request[16];
    uint8_t reply[16];
    uint8_t request_len, expected_len, received, retries_left, tag, result, cancelled;
    uint64_t deadline;
    uint32_t counters[5];
};

struct kn_spindle {
    uint8_t vfd_reads_pending, vfd_limits_known;
    float rpm_at_50hz, rpm_min, rpm_max, rated_current;
    float measured, current;
    uint8_t zero_count, status_reads, read_failures;
    uint64_t last_poll;
    float last_load;
    uint8_t dir;               // 0 off, 1 cw, 2 ccw
    float speed;
    float css_rpm;
    int8_t confirmed_dir;
    float confirmed_speed;
    float written_speed;
    uint8_t at_speed_dir, lost, failed, reached, stopped;
    uint64_t retry_tick;
    uint8_t ramp_dir;
    float ramp_speed, ramp_target, ramp_step;
    uint64_t ramp_next;
    float ramp_mode;
    uint8_t out_valid, out_enable, out_dir;
    float out_duty;
    float laser_power;
    uint8_t wait;
    float band_lo, band_hi;
    uint8_t at_speed_armed, at_speed;
    uint64_t wait_deadline, next_status;
    uint8_t hold;              // 0x01 spindle suspended ... 0x20 minimum speed in a hold
    uint8_t stop_request;
    uint8_t restoring;
    uint64_t coolant_deadline;
    uint8_t coolant_out;       // 255 until first written
    uint8_t tap_reversing;     // a tapping move runs the spindle backwards
    uint8_t laser_ride;        // the laser output follows the current block's motion
    kn_modbus mb;
};

struct kn_aux_entry {
    int32_t stamp;
    uint8_t set, clear;
};

struct kn_aux {
    uint8_t outputs;
    kn_aux_entry queue[6];
    uint8_t queue_count;
    uint8_t wait_active, wait_channel, wait_input, wait_mode;
    int8_t wait_result;
    uint64_t wait_deadline, wait_hold_start;
    uint8_t watch_input, watch_level, watch_edges;
    int32_t report_result;
    uint8_t report_mask;
};

// ---------------------------------------------------------------------------------------------
// Trace ring, device channel, YMODEM.

// One trace entry, 20 bytes; the kind is written last so that readers never see half an entry.
struct kn_trace_entry {
    uint32_t ms;
    uint16_t us;
    uint8_t kind;
    uint8_t a;
    int32_t v1;
    int32_t v2;
    uint32_t seq;
};

struct kn_break_slot {
    uint8_t kind;              // 0 empty, 1 line number, 2 line tag
    int32_t value;
};

struct kn_dev {
    uint8_t rx[256];
    uint16_t rx_w, rx_r;
    uint8_t tx[2048];
    uint16_t tx_w, tx_r;
    uint8_t frame[160];
    uint16_t frame_len;
    uint8_t frame_overflow;
    uint16_t interval_ms;
    uint64_t next_state;
    kn_break_slot breaks[8];
    uint8_t step_mode, halted, report_pending, slot, active;
    int32_t break_line, break_tag;
    uint32_t dropped;
};

struct kn_ymodem {
    uint8_t state;
    uint8_t channel;
    uint8_t complete;
    uint16_t block_len;
    uint8_t block[1029];
    uint16_t last_len;
    uint64_t last_activity;
    uint8_t expected, retries, cancels;
    void *file;
    uint32_t size, written;
    uint16_t header_crc, header_len;
    char path[64];
    uint16_t held_sub;         // SUB bytes that ended the last block: padding, or data if more follows
};

// ---------------------------------------------------------------------------------------------
// Channels.

typedef int (*kn_job_fn)(kn_kernel *k, kn_job *job);   // non-zero when the job is done

// A channel's job slot; `state` is the handler's own scratch space.
struct kn_job {
    kn_job_fn handler;
    uint16_t step;
    uint16_t out_ch;
    uint16_t pending;
    uint32_t result;
    uint64_t deadline;
    uint64_t hold_start;
    uint64_t extra_dwell;
    int32_t state[8];
};

struct kn_file_frame {
    void *source;
    int32_t size;
    char name[48];
};

// Programs read from the board's file system or the O-word store.
struct kn_file_state {
    void *current;
    void *pending;
    void *dump;
    uint8_t ended, eof, rewind, rerun, wait_start, dump_last;
    uint8_t answer_owed;       // the streamed line that started the O-word store's lines
    char cwd[64];
    int32_t size, pos, lines, line_no, line_start;
    char program_dir[64];
    uint8_t depth;
    kn_file_frame frames[3];
    uint8_t buf[128];
    uint16_t buf_fill, buf_read;
    char name[48];
    char list_dir[4][64];
    uint16_t list_index[4];
    uint8_t list_pass[4];
    uint8_t list_level;
};

struct kn_oword_store {
    char text[KN_OWORD_STORE];
    uint16_t write;
    uint8_t collect_kind;
    uint8_t spoiled;
    int32_t collect_label;
    uint16_t collect_start;
    uint8_t replaying;
    uint16_t loop_start;
    uint8_t sub_count;
    char collect_name[32];
    struct { int32_t label; uint16_t start; char name[32]; } subs[16];
    // as a line source
    uint16_t read;
    uint8_t loop_replay;
    uint16_t saved_len;
};

struct kn_channel {
    // receive ring (written by the interrupt side only at w, read by the foreground at r)
    uint8_t rx[KN_RX_SIZE];
    uint16_t rx_w, rx_r;
    uint8_t ymodem;            // a YMODEM transfer owns the channel
    uint16_t line_start;       // rx_w when the input was last dropped or flushed
    uint16_t rx_count;         // bytes offered, wrapping
    // lexer state of the line being received
    uint16_t lex_count;
    uint8_t lex_text, lex_paren, lex_semi;
    uint8_t prev_esc;
    uint8_t utf8_left;
    uint32_t requests;         // real-time request word (atomic)
    int32_t tags[KN_RX_SIZE];
    int32_t tag;               // tag of the line taken last
    // line assembly
    char line[KN_LINE_MAX + 1];
    uint16_t line_len;
    uint8_t overflow;
    uint8_t last_term;         // CR, LF or 0
    // transmit ring (written by the foreground, drained by the board)
    uint8_t tx[KN_TX_SIZE];
    uint16_t tx_w, tx_r;
    // protocol
    kn_job job;
    uint8_t open;
    uint8_t watch;             // 0 connected, 1 missing since watch_tick, 2 lost
    uint64_t watch_tick;
    uint8_t job_stopped;       // a job was stopped by host loss
    uint16_t report;           // report-request word
    uint8_t ov_countdown, wco_countdown;
    uint32_t gc_fingerprint;
    double tlo_sent[3][2];
    uint8_t quiet;
    uint8_t held;              // the current line waits for planner room
    uint8_t ok_owed;
    uint8_t dropped;           // the dropped-input mark
    uint8_t locked;            // the locked-line flag
    uint16_t sleep_rx_seen;    // rx_count last seen by the sleep timer
    // line wait of the interpreter
    uint8_t wait_slots, wait_stop, wait_input;
    uint32_t wait_since;
    kn_file_state file;
    kn_oword_store oword;
};

// ---------------------------------------------------------------------------------------------
// The kernel record, in the groups of its outline.

struct kn_kernel {
    // 1. board
    const kn_port *port;

    // 2. axes (3..6: X Y Z A B C)
    uint8_t axes;

    // 3. settings, startup lines, build info
    kn_settings set;
    char startup[2][KN_TEXT_FIELD];
    char build_info[KN_TEXT_FIELD];

    // 4. protocol state
    uint32_t state;
    uint32_t alarm;
    uint8_t booting;
    uint8_t started;
    uint8_t su_line;           // 0 idle, 1..2 running that startup line, 3 finished
    uint8_t su_pos;
    uint8_t su_report[3];      // deferred startup report: line + 1, segment start, length
    uint8_t su_answer_ch;      // channel + 1 to answer after the lines, 0 none
    uint32_t su_answer_code;
    uint8_t homed;
    uint8_t soft_stop;
    uint64_t sleep_deadline;
    uint8_t program_open;      // between "%" marks

    // 5. interpreter
    kn_modal gc;               // with programmed feed and speed, current and selected tool
    uint8_t tool_change_pending;
    uint32_t last_answer;      // the error latch
    uint8_t block_delete;
    kn_param_entry params[KN_PARAMS];
    uint8_t param_count;
    kn_oword ow;
    kn_comp comp;
    kn_drill drill;
    kn_thread thread;
    kn_tap tap;
    kn_spline spline;
    uint8_t macro_count;
    kn_macro_entry macros[4];
    kn_hm_line hm_line;
    kn_hm_arc hm_arc;

    // 6. height map, probe, tools, positions, planner and step generator
    kn_height_map hm;
    kn_probe probe;
    kn_tool_table tools;
    int32_t steps[KN_AXES_MAX];  // the board's step counters
    kn_motion mo;

    // 7. protocol flags, critical flags, homing, input events
    uint8_t hold_sub;          // 1 decelerating, 0 stopped
    uint8_t stop_pending;
    uint8_t deferred_stop;
    uint8_t fg_yield;
    int32_t changes;           // change counter (atomic)
    uint8_t position_lost;
    uint8_t critical;
    uint8_t estop_at_start;
    uint8_t reset_pending;
    uint8_t soft_limit_pending;
    uint32_t deferred_alarm;
    double home_pos[KN_AXES_MAX];
    kn_homing homing;
    uint32_t input_events;     // atomic

    // 8. spindle and coolant, parking, tool-length reference, tool change
    kn_spindle sp;
    uint8_t restore_phase;
    uint8_t park_phase;
    uint8_t repark;
    int64_t park_pos[3];       // retract-from, pull-out, park target (1/65536 steps)
    uint8_t spindle_stop_ov;
    kn_tool_ref tool_ref;
    kn_tool_change tc;

    // 9. trace ring
    kn_trace_entry trace[KN_TRACE_SIZE];
    uint32_t trace_seq;        // atomic
    uint32_t trace_mask;

    // 10. device channel and YMODEM
    kn_dev dev;
    kn_ymodem ym;

    // 11. real-time state
    uint8_t ov_feed, ov_rapid, ov_spindle;
    uint8_t ov_queue[KN_OV_QUEUE];
    uint8_t ov_w, ov_r;
    uint8_t opt_stop;
    uint8_t single_block;
    uint8_t mpg_mode;
    uint8_t auto_report;
    uint8_t auto_armed;
    uint64_t auto_next;
    uint64_t watch_next;

    // 12. input words and auxiliary I/O
    uint16_t limits;           // raw: first switches low byte, second switches high byte
    uint16_t control;          // raw control levels
    uint8_t probe_in;          // raw probe level in bit 0
    uint16_t last_control;
    uint16_t limit_latch;
    kn_aux aux;

    // 13. channels 0, 1, 2
    kn_channel ch[KN_CHANNELS];

    // 14. counters and store bookkeeping
    uint32_t lines_answered;
    uint8_t gcode_channel;     // channel that last sent a host G-code line
    uint32_t bad_blocks;
    uint32_t store_dirty;
    uint32_t store_failed;     // blocks whose last write failed; retried from store_retry on
    uint64_t store_retry;
    uint64_t boot_tick;
};

// Change counter: moved whenever something a host may show changed.
static inline void kn_changed(kn_kernel *k) { __atomic_fetch_add(&k->changes, 1, __ATOMIC_RELAXED); }

static inline uint8_t kn_axes_mask(const kn_kernel *k) { return (uint8_t)((1u << k->axes) - 1); }

static inline bool kn_alarmed(const kn_kernel *k) { return k->state == KN_ALARM || k->state == KN_ESTOP; }
static inline bool kn_checking(const kn_kernel *k) { return k->state == KN_CHECK; }   // $C
static inline bool kn_homing_rates_per_axis(const kn_kernel *k) { return (k->set.homing & 0x200) != 0; }   // $22
static inline bool kn_has_fs(const kn_kernel *k) { return k->port && k->port->fs_open; }
static inline bool kn_has_vfd(const kn_kernel *k) { return k->port->spindle_kind == 2 && k->port->rs485_out; }

// Ring indexes shared between the foreground and the interrupts.
static inline uint16_t kn_load16(const uint16_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void kn_store16(uint16_t *p, uint16_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

static inline void kn_guard(kn_kernel *k, int on)
{
    if (k->port && k->port->guard) k->port->guard(k->port->user, on);
}

static inline uint64_t kn_now(const kn_kernel *k)
{
    return (k->port && k->port->now) ? k->port->now(k->port->user) : 0;
}
