// Feed drives: the configuration of the three closed-loop stepper drives read from the machine
// archive's "drives" section, with the values derived from it at load; the per-axis drive
// records with their power, enabling and alarms (drive.cpp) and the motion models that move the
// axes in the plant's physics steps (drive_model.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct json_node;

enum { DRIVE_PULLOUT_MAX = 16, DRIVE_RING = 512 };

struct drive_axis_cfg {
    double mass_kg;                  // rigid axis with rotor and screw reflected (L1, L3)
    double gravity_n;
    double friction_n;
    // L2
    double rotating_mass_kg, table_mass_kg;
    double k_axial_at_mm[2], k_axial_n_mm[2];     // two points: distance from the fixed bearing, stiffness
    double friction_motor_n, friction_table_n;
    double motor_mass_kg, screw_mass_kg;
    double coupling_n_mm, coupling_play_mm;
    double torsion_gj_nmm2, torsion_extra_mm;
    double k_rest_n_mm[2];
    double nut_hertz_n_mm15;
    double frame_k_n_mm, frame_m_kg, frame_zeta;
    // from "accuracy"
    double backlash_mm;
    double bearing_at_mm;
    // derived damping coefficients
    double c_servo_l1;               // N s/m
    double c_servo_l2;               // N s/m
    double c_frame;                  // N s/mm
    double c_coupling;               // N s/mm
    double c_lugre;                  // N s/mm
};

struct drive_cfg_t {
    uint8_t present;                 // the archive has a "drives" section
    uint8_t modelled, l2, l3;        // the model level in force
    uint8_t open_loop;
    double lead_mm;
    int32_t full_steps;
    int32_t pole_pairs;
    int32_t n_pullout;
    double pullout_rpm[DRIVE_PULLOUT_MAX], pullout_nm[DRIVE_PULLOUT_MAX];
    double pullout_n[DRIVE_PULLOUT_MAX];          // the curve as table forces
    double detent_nm, detent_n;
    uint8_t power_up_jump;
    double jump_mm;
    double holding;
    double damping_ratio;
    double smoothing_s;
    double encoder_counts_per_rev;
    double fe_limit_counts;
    uint8_t alarm_reset_ena;
    uint8_t alm_wired, alm_vfd_relay;
    double km1_drop_s, km1_pickup_s, psu_holdup_s, psu_rise_s, drive_boot_s;
    uint8_t km1_latched;
    double bus_v;
    double step_s;
    double open_loop_below_rpm;
    // L3
    double phase_r_ohm, phase_l_h, kt_nm_a, rated_current_a, iron_nm_per_rad_s;
    double current_loop_hz, bus_capacitance_f, overvoltage_v;
    int32_t l3_sub_steps;
    double max_phase_advance_rad;
    // L2
    double zeta_axial;
    int32_t l2_sub_steps, l2_sub_steps_3;
    double current_lag_s;
    double servo_damping_ratio;
    double l2_smoothing_s;
    double contact_restitution;
    double impact_speed_mm_s;
    int32_t masses;
    double zeta_coupling;
    uint8_t lugre;
    double stribeck_ratio, stribeck_v_mm_s, viscous_n_s_mm, lugre_sigma0_n_mm;
    drive_axis_cfg axes[3];
    // derived
    double mm_per_full_step;
    double m_per_rad;
    double counts_per_mm;
    double fe_limit_mm;
    double kp, ki;                   // current loop gains
    uint8_t l3_valid, l2_valid, three_masses;
    double flank_lambda;             // s/mm
    int32_t n_smooth, n_smooth_l2, n_speed;
};

extern drive_cfg_t drive_cfg;

inline bool drive_modelled(void) { return drive_cfg.modelled != 0; }

// Reads "drives" into drive_cfg (zeroed first). No section: true with no drive model.
bool drive_load(json_node *root, char *msg, size_t size);

// Pull-out force (N) at a table speed (mm/s), from the curve.
double drive_pullout_force(double v_mm_s);

// ---- the drives at run time ------------------------------------------------------------------

enum { DRIVE_OFF = 0, DRIVE_BOOTING = 1, DRIVE_READY = 2, DRIVE_ALARM = 3 };

struct drive_rec {
    int32_t state;
    uint8_t enabled;
    double position, velocity;       // the table as the plant committed it, mm and mm/s
    double motor_pos, motor_vel;     // L2 rotating side (motor mass with three), committed, mm of table travel
    double motor_pos_p, motor_vel_p; // the same, proposed
    double field;                    // field command, mm
    double l2_force;                 // lagged motor force of L2, N
    uint8_t motor_stuck;             // L2 rotating side held by static friction
    double screw_pos, screw_vel, screw_pos_p, screw_vel_p;
    double frame_x, frame_v, frame_x_p, frame_v_p;
    uint8_t screw_stuck, screw_stuck_p;
    double i_a, i_b, int_a, int_b, ref_a, ref_b;   // L3 phase currents, integrators, last references
    double bus_v, bus_v_max;
    double lugre_z, lugre_z_p;       // LuGre bristle deflection, mm
    double origin;                   // commanded position at step count 0
    uint8_t snap_pending;
    double snap_mm;
    int64_t steps;                   // steps since the drive became ready or was enabled
    double ferr, ferr_max;           // following error and its largest magnitude, mm
    double force;                    // motor force of L1 and L3, N
    uint32_t alarms;
    char cause[24];
    uint8_t at_rest;
    double ring[DRIVE_RING];         // one commanded position a physics step
    int32_t ring_i;
    int32_t unchanged;               // consecutive unchanged commands
    double smoothed, command_speed;  // of the last step, mm and mm/s
};

extern drive_rec drive[3];

void drive_init(const double positions[3]);
void drive_enable(int axis, bool on);
bool drive_pulse(int axis, int dir);
double drive_command(int axis);
bool drive_holds(int axis);
const char *drive_state_name(int axis);
void drive_mains(bool on);
void drive_estop(bool coil_open);
void drive_start(void);
bool drive_km1(void);
void drive_inject_alarm(int axis);
void drive_alm_reversed(int axis, bool on);
bool drive_alm_closed(void);
// The following-error check after a physics step; true when it latched an alarm.
bool drive_check(int axis);
void drive_summary(FILE *f);
const char *drive_model_name(void);   // "L0" without drive models, else "L1", "L2", "L2/3", "L3"
bool drive_bus_on(void);              // the 48 V bus

// ---- the motion models ---------------------------------------------------------------------------

// The position (and velocity) the axis reaches at the end of the coming physics step.
void drive_propose(int axis, double *position, double *velocity);
void drive_commit(int axis, bool stopped, double position, double velocity);
bool drive_at_rest(void);
// An outside force on the table along the axis, newtons.
void drive_set_force(int axis, double newtons);
double drive_torque_use(void);
// The L3 motor on a dynamometer, one JSON line; bus_v above 0 replaces the archive's bus voltage.
void drive_l3_dyno(FILE *f, double bus_v);

// The system's own sine and cosine, and e^x, so that runs agree whatever the maths library.
void dsincos(double x, double *s, double *c);
double dexp(double x);

// ---- shared by the two halves of the drives ------------------------------------------------------
extern double drive_outside_n[3], drive_outside_max_n[3];
void drive_latch(int axis, const char *cause);
double drive_motor_pos(int axis);                 // the table's, or the rotating side's under L2
void drive_l2_equilibrium(int axis, double position);
