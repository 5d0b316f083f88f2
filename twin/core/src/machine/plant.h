// Plant: the machine's mechanical side as the controller board sees it. Takes the board's step
// pulses and drive enables, moves the three axes (ideal steps, or the drive models in fixed
// physics steps), keeps where each axis really is and whether the controller may trust it,
// applies hard stops, and hands switch, probe and setter changes back as input pins.
#pragma once

#include <cstdint>

struct plant_rec {
    int64_t steps[3];        // from the power-on position: accepted steps (L0), every pulse (modelled)
    int64_t pulses[3];
    int64_t lost[3];         // L0: pulses not executed (hard stop or collision)
    int64_t behind[3];       // L0: their signed sum
    int64_t ignored[3];      // pulses while disabled (L0) or refused by the drive model
    int32_t limit_edges[3];
    int32_t probe_edges;
    uint16_t limit_bits;     // after the wiring: bit a min (or shared) input, bit 3 + a max input
    uint8_t probe_contact;   // before the wiring
    int32_t touches;
    double last_pretravel_mm;
    double max_deflection_mm;
    uint8_t probe_pin;       // after the wiring
    uint8_t setter_hit;
    uint16_t enable_bits;
    int32_t collisions;
    char last_collision[40];
    char first_collision[40];
    double first_collision_at[3];
    uint64_t first_collision_tick;
    int32_t near_misses;
    double nearest_mm;
    char nearest_pair[40];
    double nearest_at[3];
    uint32_t nearest_tag;
    double travel_min[3], travel_max[3];
    double peak_speed[3], peak_dv[3];   // mm/s
};

extern plant_rec plant;

// ---- called by the board -----------------------------------------------------------------------
void plant_init(void);                                 // at every firmware start
void plant_on_step(uint16_t step_bits, uint16_t dir_bits);
void plant_on_enable(uint8_t bits);                    // drive-enable outputs
void plant_foreground(void);                           // from the firmware's main loop
void plant_set_homed(uint16_t axes);                   // the axes the firmware has homed, on a change
void plant_set_limit_invert(uint16_t axes);            // the limit inputs the firmware inverts, on a change

// What the plant tells the layers above it, filled at run set-up; a null entry is skipped.
struct plant_hooks {
    void (*odo_step)(int axis, int dir, int unused);   // a step the physics executed
    void (*odo_spindle)(double s);                     // seconds the spindle turned
    void (*collision)(const char *name);               // "part/item", for the line being run
    void (*near)(double mm);                           // a near miss's clearance
    int32_t (*exec_tag)(void);                         // the line being run
};
extern plant_hooks plant_hook;

// The workpiece on the table as the plant meets it, filled at run set-up; without an entry
// there is no workpiece (nothing to cut, nothing for the probe to touch).
struct json_node;
struct plant_work {
    void (*load)(json_node *root);   // the archive's cutting and set-up sections, at every load
    bool (*active)(void);
    // The tool tip moved from `from` to `to` (machine mm) between the two ticks.
    void (*move)(const double from[3], const double to[3], uint64_t t0, uint64_t t1);
    bool (*probe_mounted)(void);
    // The probe's ball touches the material with the tip there; depth may be null.
    int (*probe_touch)(const double tip[3], double *depth);
    int (*probe_model)(void);   // the mounted probe's own model: 0 the archive's, 1 ideal, 2 typical
    int (*bounds)(double lo[3], double hi[3]);   // the workpiece's box (machine mm); 0 without one
    double (*heat_step)(double dt);   // the part's heat advances by dt seconds
    const char *(*material)(void);    // the key of the material in use
};
extern plant_work plant_work_hook;
// A workpiece is on the table; asked several times every step.
inline bool plant_work_active(void) { return plant_work_hook.active && plant_work_hook.active(); }

// ---- read by the twin --------------------------------------------------------------------------
bool plant_powered(void);
double plant_pos(int axis);        // machine mm
int64_t plant_lost(int axis);
double plant_gap(int axis);        // commanded less actual, mm
double plant_behind(int axis);
uint16_t plant_pos_valid(void);
const char *plant_pos_why(int axis);
double plant_pos_jump(int axis);
void plant_pos_invalid(int axis, const char *why);
void plant_pos_jumped(int axis, double mm);
void plant_stats_reset(void);
void plant_stats_flush(void);
void plant_wake(void);             // the drive models want physics steps
void plant_drives_changed(void);

// ---- for the plant's other modules -------------------------------------------------------------
void plant_forget_homed(void);
double plant_carriage(int axis);   // what the axis's limit sensors see now

// The power chain and the sensors belong to the plant as the board meets it.
#include "machine/plant_power.h"
#include "machine/plant_switch.h"
