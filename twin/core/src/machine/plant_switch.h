// Limit sensors and the plant's random sources: the inductive sensors at both ends of each axis
// (switching with hysteresis, repeatability scatter, response time and jitter, stuck and drifting
// faults), the path from their contacts to the controller's limit inputs, and the two SplitMix64
// sources that draw all scatter of the plant.
#pragma once

#include <cstdint>

struct switch_cfg;

// One axis's two sensors; index 0 is the min end, 1 the max end.
struct sw_state {
    uint8_t state[2];        // the sensor sees its target
    double arm_on[2];        // threshold of the next switch-on (trigger with scatter)
    double arm_off[2];       // threshold of the next switch-off (release with scatter)
    uint8_t stuck[2];        // a metal chip on the face holds it on
    double drift_rate[2];    // mm per second
    double drift_mm[2];      // drift accumulated up to drift_t
    uint64_t drift_t[2];
    // The carriage positions at which neither end changes, as pl_switch_level last worked them
    // out: while `band` is set and the dead ends are `band_dead`, an end that is not stuck, dead
    // or drifting stays as it is exactly when !(c <= lo) and !(c >= hi), each bound only where
    // its flag says so. Cleared by every change of the fields above.
    uint8_t band, band_dead, band_lo, band_hi;
    double lo, hi;
};

// The limit sensors' states, one an axis.
struct plant_switch_rec {
    sw_state axis[3];
};
extern plant_switch_rec plant_switch;

// ---- random sources ----------------------------------------------------------------------------
uint64_t pl_rng_next(uint64_t *state);
double pl_rng_uniform(uint64_t *state);   // [0, 1)
double pl_rng_normal(uint64_t *state);    // twelve uniforms less 6

void plant_seed(uint64_t n);              // taken at the next power-on; 0 gives nominal sensors
uint64_t plant_get_seed(void);
void pl_rng_start(void);                  // seeds both sources (power-on)
uint64_t *pl_sensor_source(void);         // null with seed 0: no scatter at all
uint64_t *pl_fault_source(void);          // always there

// ---- the sensor model --------------------------------------------------------------------------
void pl_switch_init(sw_state *s, const switch_cfg *cfg, uint64_t now, uint64_t *src, double carriage,
                    double tps);
void pl_switch_arm(sw_state *s, const switch_cfg *cfg, int end, uint64_t *src);
// Re-evaluates both ends by level without scatter (after a fault); mask of the ends that changed.
int pl_switch_reeval(sw_state *s, const switch_cfg *cfg, uint64_t now, double carriage, double tps);
// Response time with jitter, in ticks, never negative.
uint64_t pl_switch_delay(const switch_cfg *cfg, uint64_t *src, double tps);
// Switching by level at carriage c (each ideal step); mask of the ends that changed.
int pl_switch_level(sw_state *s, const switch_cfg *cfg, uint64_t now, double c, uint64_t *src);
// Crossing of one end's current threshold between c_old and c_new (physics step). True when it
// switched; *th is the threshold it crossed.
bool pl_switch_cross(sw_state *s, const switch_cfg *cfg, int end, uint64_t now, double c_old,
                     double c_new, uint64_t *src, double *th);
// Sensor faults: kind 0 "ok", 1 "chip", 2 drift of rate_um_min µm a minute.
void pl_sensor_fault(sw_state *s, int end, int kind, double rate_um_min, uint64_t now);

// ---- from sensors to inputs --------------------------------------------------------------------
// The sensors of an axis changed: bring the contacts to the inputs after their response time.
void update_inputs(int axis, uint64_t tick);
// Power-on: contacts straight from the sensor states, no delay; both limit ports driven.
void pl_inputs_power_on(void);
// The input's output level passes its wire again (sensors' power, wire faults).
void pl_refresh_input(int axis, int slot);
void pl_refresh_limits(void);
void pl_drive_limit_ports(void);          // writes limit_bits to ports 0 and 1

// ---- readers -----------------------------------------------------------------------------------
double plant_switch_at(int axis, int end);   // nominal trigger now with drift; NaN when dead
bool plant_sensor_on(int axis, int end);
uint16_t plant_max_inputs(void);
uint16_t plant_limits_seen(void);
