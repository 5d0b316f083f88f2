// Machine archive: the records the KR-5's JSON description is read into (the machine's
// configuration `plant_cfg`, the controller board's `board_cfg`, the wiring table and the moving
// groups), the --set overrides, the forced drive model and handwheel option, and the loader that
// hands the parsed tree to the section loaders of the other modules.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;

enum {
    PLANT_MAX_WIRES = 12,
    PLANT_MAX_SPINDLE_PARTS = 10,
    PLANT_MAX_ZONE_ITEMS = 48,
    PLANT_MAX_GROUPS = 8,
    PLANT_MAX_STYLI = 8,
    PLANT_MAX_OVERRIDES = 16,
};

// One axis's pair of limit sensors. Index 0 is the min end, 1 the max end.
struct switch_cfg {
    double trigger[2];     // nominal trigger points, machine mm (derived at load)
    uint8_t dead[2];       // the sensor cannot see its target at its gap and never switches
    double hyst_mm;
    double response_s;
    double jitter_s;
    double repeat_sigma_mm;
    double pos[2];         // the archive's "min" and "max"
    double ready_s;        // time from 24 V to valid outputs
};

struct stylus_cfg {
    double ball_d_mm, stylus_d_mm, body_from_mm;
};

// A coaxial cylinder of the spindle stack, heights above the reference tool's tip.
struct spindle_part {
    char name[16];
    double r, h0, h1;
};

// A collision item in the table frame; item 0 is the table itself.
struct zone_item {
    char name[20];
    uint8_t is_box, probe, rotated, cuttable;
    double cx, cy;
    double r;
    double half_len, half_wid;
    double cos, sin;
    double min[3], max[3];
};

// A moving (or fixed) machine group, a box in the table frame at the reference position.
struct gbox {
    char name[20];
    int32_t moves;         // 0 fixed, 1 with X, 2 with X and Z
    double min[3], max[3];
};

struct plant_cfg_t {
    double steps_per_mm[3];
    int32_t dir_sign[3];
    double power_on_pos[3];
    switch_cfg switches[3];
    uint8_t switches_nc;
    uint16_t separate_inputs;          // bit a: axis a has separate min and max inputs
    double hard_stop_min[3], hard_stop_max[3];
    double setter_overtravel_mm;
    double pretravel_mm, reset_hyst_mm, repeat_sigma_mm;   // tool setter switching
    int32_t bounces;
    double bounce_s;
    uint8_t probe_typical;
    double pretravel_z_mm, pretravel_xy_mm, lobing_xy_mm, lobing_count, lobing_phase_rad,
        repeatability_sigma_mm, release_hysteresis_mm;
    double stylus_travel_mm;
    double stylus_d_mm, body_d_mm, body_from_mm;
    stylus_cfg styli[PLANT_MAX_STYLI];
    int32_t n_styli;
    double tool_extra_mm;              // set by the tool mount and --tool-offset, 0 after a load
    uint8_t setter_nc;
    double input_filter_s, boot_s, psu24_holdup_s, psu24_rise_s, glitch_s;
    double intermittent_per_mm, intermittent_min_s, intermittent_max_s;
    double table_origin[2];
    double ref_tip_on_table_z;
    double near_miss_mm;
    spindle_part spindle_parts[PLANT_MAX_SPINDLE_PARTS];
    zone_item zone_items[PLANT_MAX_ZONE_ITEMS];
    int32_t n_spindle_parts, n_zone_items, n_spindle_base, n_zone_base;
    char name[32];
};

enum { LINK_UART = 0, LINK_USB_CDC = 1, LINK_TELNET = 2 };

struct link_cfg {
    int32_t kind;
    double baud;
    double adapter_timer_ms;
    int32_t adapter_packet;
    double frame_us, poll_us, tx_flush_us;
    int32_t poll_bytes, packet, rx_capacity, tx_buffer;
    double host_out_latency_us, host_in_latency_us, jitter_us;
};

struct board_cfg_t {
    uint8_t present;
    char id[40];
    double step_timer_hz;
    int32_t timer_period_extra;
    int32_t timer_max_cycles;
    double wake_up_ms;
    double step_pulse_latency_us;
    double step_toff_min_us;
    int32_t debounce_ms;
    int32_t debounced;       // reset 1, feed_hold 2, cycle_start 4, safety_door 8
    int32_t signals;         // as debounced, and estop 16, motor_fault 32, motor_warning 64
    uint8_t reboot;
    uint8_t rtc;
    int32_t mpg;
    link_cfg links[3];       // uart, usb_cdc, telnet
    uint8_t link_present[3];
    int32_t link_default;
    double fg_cost_line_us, fg_cost_plan_block_us, fg_cost_segment_us;
    char driver[32];
    char driver_version[16];
    char driver_options[32];
    char board[32];
    char twin_marker[48];
    int32_t mcu_mhz;
};

// Where each named wire goes; -1 for a wire the machine does not have.
struct plant_wiring_t {
    int limit[3][2];         // per axis and end; both ends of a shared input name one wire
    int setter, alm, estop, km1, rs485, vfd_relay;
    uint8_t flex[PLANT_MAX_WIRES];   // bit 0 X, 1 Y, 2 Z; 0 flexes with every axis
};

extern plant_cfg_t plant_cfg;
extern board_cfg_t board_cfg;
extern char wire_names[PLANT_MAX_WIRES][16];
extern int plant_n_wires;
extern plant_wiring_t plant_wiring;
extern gbox plant_groups[PLANT_MAX_GROUPS];
extern int plant_n_groups;
extern double plant_group_floor;   // lowest group bottom; +infinity without groups

// Stores a copy of "PATH=VALUE" for every later load: 0 when the text has no "=" or 16 are
// stored already, else 1.
int plant_override(const char *text);
// The stored overrides, in the order they were given.
const char *const *plant_overrides(int *n);

// n >= 0 replaces the archive's MPG_ENABLE at the next load; -1 keeps the archive's.
void plant_mpg_force(int n);
// n of 0..3 forces the drive model L0..L3 at the next load; -1 keeps the archive's.
void plant_drive_model(int n);

// Read the archive from a file or a text. False with one sentence in msg when the document does
// not parse (the configuration is then left as it was) or when the load finds a fault.
bool plant_load_machine(const char *path, char *msg, size_t size);
bool plant_load_machine_text(const char *text, char *msg, size_t size);

// ---- reading helpers for the section loaders -------------------------------------------------
// Paths are printf formats. The first message written into msg stays; later ones are dropped.

void arch_msg(char *msg, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A required number: "machine archive: missing %s" or "machine archive: %s is not a number"
// with the full path, and 0.
double need_num(json_node *root, char *msg, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
double arch_num(json_node *root, double def, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
const char *arch_str(json_node *root, const char *def, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// A boolean entry; anything that is not true or false gives def.
bool arch_bool(json_node *root, bool def, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A whole number in [lo, hi]: out-of-range values are clamped, a missing one gives def.
int arch_int(json_node *root, int def, int lo, int hi, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
