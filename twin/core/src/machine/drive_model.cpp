// Feed drive motion models: how one physics step moves each axis under its drive. L1 is a rigid
// axis pulled by the motor's torque-angle curve; L2 splits the rotating side from the table (two
// masses on the screw's spring, or motor, coupling, screw and nut with three); L3 drives the
// rigid axis through the motor's two phase currents on a bus that braking can raise. Also the
// outside force on each axis, the torque in use, rest detection and the L3 dynamometer.
// Sine, cosine and e^x are computed here so that every build gives the same run.
#include "machine/drive.h"

#include <cmath>
#include <numbers>

#include "machine/machine.h"
#include "machine/plant.h"

// Outside forces per axis in N, set by drive_set_force and added in every model's step. The maxima
// hold the largest magnitude for the run summary.
double drive_outside_n[3], drive_outside_max_n[3];

static const double PI = std::numbers::pi;
static const double TWO_PI = 2 * PI;
static const double HALF_PI = PI / 2;
static const double LN2 = std::numbers::ln2;

// Read-only alias of drive_cfg; drive_l3_dyno writes drive_cfg itself.
static const drive_cfg_t &cfg = drive_cfg;

// ---- the system's own functions ------------------------------------------------------------------

// Reduced by the nearest multiple of 2 pi, then of pi/2; Taylor series on the remainder.
void dsincos(double x, double *s, double *c)
{
    static const double INV_TWO_PI = 1 / TWO_PI, INV_HALF_PI = 1 / HALF_PI;
    // r takes x to within pi of zero. q is the nearest multiple of pi/2 in r, from -2 to 2, and
    // leaves r within pi/4, where the series converge fast.
    double r = x - std::floor(x * INV_TWO_PI + 0.5) * TWO_PI;
    double q = std::floor(r * INV_HALF_PI + 0.5);
    r -= q * HALF_PI;
    double z = r * r;
    // Horner forms of the Taylor series. Sine runs to r^13 with factors 1/(2·3) up to 1/(12·13);
    // cosine runs to r^14 up to 1/(13·14).
    double sn = r * (1 - z * (1.0 / 6) * (1 - z * (1.0 / 20) * (1 - z * (1.0 / 42) * (1 - z * (1.0 / 72) * (1 - z * (1.0 / 110) * (1 - z * (1.0 / 156)))))));
    double cs = 1 - z * 0.5 * (1 - z * (1.0 / 12) * (1 - z * (1.0 / 30) * (1 - z * (1.0 / 56) * (1 - z * (1.0 / 90) * (1 - z * (1.0 / 132) * (1 - z * (1.0 / 182)))))));
    switch ((int)q & 3) {   // q lies in -2 .. 2; two's complement keeps the quadrant
    // For x = 2, q = 1 and r = 0.4292, so sine is cos r = 0.9093 and cosine is -sin r = -0.4161.
    // For x = -2, q = -1 masks to 3.
    case 0: *s = sn, *c = cs; break;
    case 1: *s = cs, *c = -sn; break;
    case 2: *s = -sn, *c = -cs; break;
    default: *s = -cs, *c = sn; break;
    }
}

double dexp(double x)
{
    // Below -700 the result is taken as 0.
    if (x < -700) return 0;
    // Splits x into n ln 2 + r with |r| at most ln 2 / 2, sums a 15-term Horner series for e^r,
    // then scales by 2^n. For x = 1: n = 1, r = 0.3069, e^r = 1.3591, doubled to 2.7183.
    double n = std::floor(x / LN2 + 0.5);
    double r = x - n * LN2;
    double p = 1;
    for (int k = 15; k >= 1; k--) p = 1 + r / k * p;
    return std::ldexp(p, (int)n);
}

// Gives 0 for 0, so a body at rest gets no friction direction.
static double sign(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

// One electrical period is 4 full steps: the torque peaks at one full step of lag, 0 at two.
static double torque_angle(double lag)
{
    // Wraps lag into [-2, 2), one electrical period, and folds |lag| above one full step back as 2
    // - |lag|. The cubic has slope 1.5 at 0, peaks at 1 and falls to 0 at 2. A lag of 0.5 gives
    // 0.6875; a lag of 3 wraps to -1 and pulls backward at full force.
    lag -= std::floor((lag + 2) / 4) * 4;
    double f = std::fabs(lag);
    if (f > 1) f = 2 - f;
    return sign(lag) * (1.5 - 0.5 * f * f) * f;
}

// Inside the play a contact carries nothing; beyond it the stretch counts from its edge.
static double past_play(double stretch, double half_play)
{
    // A stretch of 0.012 mm with half play 0.005 carries 0.007 mm; anything within ±0.005 carries
    // nothing.
    if (std::fabs(stretch) <= half_play) return 0;
    return stretch - sign(stretch) * half_play;
}

// ---- the command -------------------------------------------------------------------------------

// The commanded position enters the ring; the smoothed command and the commanded speed follow.
static void command_step(int axis, drive_rec &d, int n)
{
    double c = drive_command(axis);
    int prev = d.ring_i;
    // The mask needs DRIVE_RING to be a power of two.
    d.ring_i = (d.ring_i + 1) & (DRIVE_RING - 1);
    d.ring[d.ring_i] = c;
    if (c != d.ring[prev]) d.unchanged = 0;
    else if (d.unchanged < (1 << 30)) d.unchanged++;
    // When each of the last n - 1 commands equalled the one before, all n entries are c, so the
    // sum is skipped.
    if (n < 2 || d.unchanged >= n - 1) {
        d.smoothed = c;   // all n the same
    } else {
        double sum = 0;
        // Mean of the newest n commands, the current one included; negative indices wrap through
        // the mask.
        for (int k = 0; k < n; k++) sum += d.ring[(d.ring_i - k) & (DRIVE_RING - 1)];
        d.smoothed = sum / n;
    }
    int back = cfg.n_speed;
    // Commanded speed over n_speed steps: 0.2 mm in 20 steps of 0.1 ms is 100 mm/s.
    d.command_speed = (c - d.ring[(d.ring_i - back) & (DRIVE_RING - 1)]) / (back * cfg.step_s);
}

static bool open_loop(double v)
{
    // Open loop applies always when configured, otherwise below open_loop_below_rpm when that is
    // set. With a 4 mm lead, 30 rpm means below 2 mm/s.
    return cfg.open_loop || (cfg.open_loop_below_rpm > 0 && std::fabs(v) / cfg.lead_mm * 60 < cfg.open_loop_below_rpm);
}

// The motor's force on the table (L1, L2) at position x and speed v, commanded to u.
static double motor_force(double x, double v, double u, double v_cmd, double c_servo)
{
    // Pull-out force at the actual speed bounds the result in every branch, the damping term
    // included.
    double f_po = drive_pullout_force(v);
    double lag = (u - x) / cfg.mm_per_full_step;
    double f;
    if (open_loop(v)) {
        // A command slower than 0.01 mm/s counts as standstill and gets only the holding fraction
        // of the pull-out force.
        double available = std::fabs(v_cmd) < 0.01 ? f_po * cfg.holding : f_po;
        f = torque_angle(lag) * available;
    } else if (std::fabs(lag) < 1) {
        // Within one step of lag, current rises linearly from the holding fraction to full, shaped
        // by the torque-angle cubic. Holding 0.5, lag 0.5 and 1000 N pull-out give 0.75 × 1000 ×
        // 1.375 × 0.5 = 515.6 N. At a lag of 1 this meets the full force below.
        f = (cfg.holding + (1 - cfg.holding) * std::fabs(lag)) * f_po * (1.5 - 0.5 * lag * lag) * lag;
    } else {
        f = sign(lag) * f_po;   // the field stays at full torque ahead of the rotor
    }
    // c_servo in N s/m times a speed difference in mm/s needs 0.001 to give N.
    f += c_servo * (v_cmd - v) * 0.001;
    return std::fmin(std::fmax(f, -f_po), f_po);
}

// ---- friction steps --------------------------------------------------------------------------------

// A mass under Coulomb friction for dt; true when it ends stuck.
static bool coulomb_step(double &x, double &v, double f, double breakaway, double kinetic, double m, double dt)
{
    // k turns newtons on m kg into mm/s of speed over dt: 10 kg at 0.1 ms gives 0.01 mm/s per
    // newton.
    double k = 1000 * dt / m;
    if (v != 0) {
        double v2 = v + (f - sign(v) * kinetic) * k;
        // A sign change, or reaching exactly 0, means friction stopped the mass within dt. It ends
        // still and does not move this step.
        if (sign(v2) != sign(v)) {
            v = 0;
            return true;
        }
        v = v2;
        x += v * dt;
        return false;
    }
    // At rest the mass holds while the force does not exceed breakaway; otherwise it starts
    // against kinetic friction. 10 kg, 0.1 ms and 50 N against breakaway 30 and kinetic 20 give v
    // = 0.3 mm/s and a move of 3e-5 mm.
    if (breakaway >= std::fabs(f)) return true;
    v = (f - sign(f) * kinetic) * k;
    x += v * dt;
    // True when force and kinetic friction cancel exactly.
    return v == 0;
}

// As coulomb_step, with kinetic friction falling from the static value over the Stribeck speed
// and a viscous term.
static bool stribeck_step(double &x, double &v, double f, double stat, double kinetic, double visc, double m, double dt)
{
    double k = 1000 * dt / m;
    if (v != 0) {
        double fr = kinetic;
        // Equal static and kinetic values skip the exponential.
        if (stat != kinetic) {
            double q = v / cfg.stribeck_v_mm_s;
            // At v equal to the Stribeck speed, the excess over kinetic falls to e^-1, about 0.37
            // of its standstill value.
            fr = kinetic + (stat - kinetic) * dexp(-q * q);
        }
        // viscous is in N s/mm times mm/s. fabs makes the friction's direction follow v alone.
        double v2 = v + (f - std::fabs(fr) * sign(v) - visc * v) * k;
        if (sign(v2) != sign(v)) {
            v = 0;
            return true;
        }
        v = v2;
        x += v * dt;
        return false;
    }
    if (stat >= std::fabs(f)) return true;
    // Starting from rest subtracts the static value, not the kinetic one as coulomb_step does.
    v = (f - std::fabs(stat) * sign(f)) * k;
    x += v * dt;
    return v == 0;
}

// ---- L1 --------------------------------------------------------------------------------------------

static void l1_step(int axis, drive_rec &d, double *x_out, double *v_out)
{
    const drive_axis_cfg &ax = cfg.axes[axis];
    // The unpowered motor's detent adds to the breakaway force.
    double f_m = 0, breakaway = cfg.detent_n + ax.friction_n;   // the unpowered motor's detent holds too
    if (drive_holds(axis)) {
        // Powered, the motor pulls toward the smoothed command, damped against the command speed,
        // and breakaway is friction alone.
        f_m = motor_force(d.position, d.velocity, d.smoothed, d.command_speed, ax.c_servo_l1);
        breakaway = ax.friction_n;
    }
    d.force = f_m;
    double x = d.position, v = d.velocity;
    // gravity_n is signed, so it adds directly to the other forces.
    double f = ax.gravity_n + drive_outside_n[axis] + f_m;
    // x and v go out as a proposal for drive_commit, while at_rest and force are written at once.
    d.at_rest = coulomb_step(x, v, f, breakaway, std::fabs(ax.friction_n), ax.mass_kg, cfg.step_s);
    *x_out = x;
    *v_out = v;
}

// ---- L2 --------------------------------------------------------------------------------------------

static double interpolate_compliance(const drive_axis_cfg &ax, double x, double k0, double k1)
{
    // Compliance, not stiffness, is interpolated linearly over the distance from the fixed
    // bearing. t is not clamped, so it extrapolates beyond the points. 100 N/mm at 100 mm and 50
    // N/mm at 300 mm give 0.015 mm/N at 200 mm, that is 66.7 N/mm rather than 75. A span under
    // 1e-9 mm uses the first point.
    double d = std::fabs(x - ax.bearing_at_mm);
    double span = ax.k_axial_at_mm[1] - ax.k_axial_at_mm[0];
    double t = span <= 1e-9 ? 0 : (d - ax.k_axial_at_mm[0]) / span;
    return 1 / k0 + t * (1 / k1 - 1 / k0);
}

// Axial stiffness of screw and nut at the table position, N/mm.
static double axial_k(const drive_axis_cfg &ax, double x)
{
    return 1 / interpolate_compliance(ax, x, ax.k_axial_n_mm[0], ax.k_axial_n_mm[1]);
}

// Screw torsion reflected to the table in series with the rest of the axial stiffness, N/mm.
static double series_k(const drive_axis_cfg &ax, double x)
{
    double d = std::fabs(x - ax.bearing_at_mm);
    // r is mm of table travel per radian.
    double r = 1000 * cfg.m_per_rad;
    // GJ over the twisted length gives N mm per radian; dividing by r squared reflects it to N/mm
    // at the table.
    double k_t = ax.torsion_gj_nmm2 / (d + ax.torsion_extra_mm) / (r * r);
    // Torsion and the rest of the axial path add as compliances in series.
    return 1 / (1 / k_t + interpolate_compliance(ax, x, ax.k_rest_n_mm[0], ax.k_rest_n_mm[1]));
}

static bool has_frame(const drive_axis_cfg &ax) { return ax.frame_k_n_mm > 0 && ax.frame_m_kg > 0; }

static void frame_step(const drive_axis_cfg &ax, double &x_f, double &v_f, double f_spring, double dt)
{
    // The frame takes the contact's reaction, -f_spring, against its own spring and damper. N over
    // kg times 1000 gives mm/s².
    double a = (-ax.frame_k_n_mm * x_f - ax.c_frame * v_f - f_spring) / ax.frame_m_kg * 1000;
    v_f += a * dt;
    x_f += v_f * dt;
}

// First-order lag of the motor force, applied once a sub-step; a sub-step longer than the lag
// reaches the target at once. With 0.2 ms and a 20 us sub-step, the force closes a tenth of the
// gap each time.
static double current_lag_factor(double dt) { return dt < cfg.current_lag_s ? dt / cfg.current_lag_s : 1; }

// Damping of a contact of stiffness k between masses of reduced mass mu, plus flank impacts when
// there is play.
static double contact_damping(double k, double mu, double stretch, bool play)
{
    // k in N/mm times 1000 is N/m. The root gives N s/m, and 0.001 returns N s/mm.
    double c = 2 * cfg.zeta_axial * std::sqrt(1000 * k * mu) * 0.001;
    // With play, the flank term rises with penetration: 0.06 s/mm at 100 N/mm and 0.01 mm adds
    // 0.06 N s/mm.
    if (play) c += cfg.flank_lambda * k * std::fabs(stretch);
    return c;
}

static void l2_two_masses(int axis, drive_rec &d, double *x_out, double *v_out)
{
    const drive_axis_cfg &ax = cfg.axes[axis];
    int n = cfg.l2_sub_steps;
    double dt = cfg.step_s / n;
    // mu is the reduced mass of rotating side and table.
    double m_r = ax.rotating_mass_kg, m_t = ax.table_mass_kg, mu = m_r * m_t / (m_r + m_t);
    double half_play = ax.backlash_mm / 2, lag = current_lag_factor(dt);
    bool powered = drive_holds(axis), frame = has_frame(ax);
    double f_push = ax.gravity_n + drive_outside_n[axis];
    double x_t = d.position, v_t = d.velocity, x_r = d.motor_pos, v_r = d.motor_vel;
    double x_f = d.frame_x, v_f = d.frame_v, f_m = d.l2_force, f0 = d.field, s = d.smoothed;
    // Field, lagged force and stuck flags carry over from the last step.
    bool rot_stuck = d.motor_stuck, table_stuck = d.at_rest;
    for (int i = 1; i <= n; i++) {
        // Positive stretch means the rotating side, carried on the frame, leads the table. Within
        // half the backlash the contact carries nothing.
        double stretch = past_play(x_f + x_r - x_t, half_play);
        double k = axial_k(ax, x_t);
        double f_s = k * stretch;
        // Contact damping acts only while in contact.
        if (stretch != 0) f_s += (v_f + v_r - v_t) * contact_damping(k, mu, stretch, ax.backlash_mm > 0);
        double breakaway = cfg.detent_n + ax.friction_motor_n;
        if (powered) {
            // The field command ramps linearly across the sub-steps, from the last step's smoothed
            // command to this one's.
            double u = f0 + (s - f0) * i / n;
            f_m += (motor_force(x_r, v_r, u, d.command_speed, ax.c_servo_l2) - f_m) * lag;
            breakaway = ax.friction_motor_n;
        } else {
            f_m = 0;
        }
        // The spring pulls back on the rotating side and pushes the table. The table's friction
        // uses one value for both breakaway and sliding.
        rot_stuck = coulomb_step(x_r, v_r, f_m - f_s, breakaway, ax.friction_motor_n, m_r, dt);
        table_stuck = coulomb_step(x_t, v_t, f_push + f_s, ax.friction_table_n, ax.friction_table_n, m_t, dt);
        if (frame) frame_step(ax, x_f, v_f, f_s, dt);
    }
    // Written back at once, while positions wait in the _p fields. A step proposed but never
    // committed still moves the field, the lagged force and the stuck flags.
    d.field = s;
    d.l2_force = f_m;
    d.motor_pos_p = x_r, d.motor_vel_p = v_r;
    d.frame_x_p = x_f, d.frame_v_p = v_f;
    d.motor_stuck = rot_stuck;
    d.at_rest = table_stuck;
    *x_out = x_t;
    *v_out = v_t;
}

// The nut's contact deflection d with k_H d^1.5 / k_s + d = D (Hertzian contact in series).
static double hertz_contact(double k_h, double k_s, double total)
{
    // Newton's method on k_H d^1.5 / k_s + d - D, starting at D, which bounds d from above. A step
    // that would reach zero or below halves d instead. It stops at a step of 1e-15 mm or after 40
    // rounds, when the spring's k_s (D - d) equals the Hertzian k_H d^1.5.
    double d = total;
    for (int round = 0; round < 40; round++) {
        double root = std::sqrt(d);
        double step = (k_h * d * root / k_s + d - total) / (1.5 * k_h * root / k_s + 1);
        if (d - step <= 0) d /= 2;
        else d -= step;
        if (std::fabs(step) <= 1e-15) break;
    }
    return d;
}

// Table friction by LuGre: the bristles' deflection z carries the friction force.
static void lugre_step(int axis, double &x, double &v, double &z, double f, double dt)
{
    const drive_axis_cfg &ax = cfg.axes[axis];
    // Static friction is the Stribeck ratio times the Coulomb value.
    double f_c = ax.friction_table_n, f_s = cfg.stribeck_ratio * f_c, sigma0 = cfg.lugre_sigma0_n_mm;
    double q = v / cfg.stribeck_v_mm_s;
    // g is the Stribeck curve. At standstill it is 0, and z is left as it is.
    double g = v != 0 ? f_c + (f_s - f_c) * dexp(-q * q) : 0;
    double z_before = z;
    if (v != 0 && g > 0) {
        double z_ss = sign(v) * g / sigma0;
        // Exact relaxation of z toward its steady value sign(v) g / sigma0 for a constant v over
        // dt, so long steps do not overshoot.
        z = z_ss + (z - z_ss) * dexp(-sigma0 * std::fabs(v) * dt / g);
    }
    // Sums bristle stiffness, bristle damping from z's change over dt, and viscous friction. With
    // the table still, sigma0 z alone holds it.
    double friction = sigma0 * z + ax.c_lugre * (z - z_before) / dt + cfg.viscous_n_s_mm * v;
    // There is no stuck state here: the table is integrated every sub-step.
    v += (f - friction) / ax.table_mass_kg * 1000 * dt;
    x += v * dt;
}

static void l2_three_masses(int axis, drive_rec &d, double *x_out, double *v_out)
{
    const drive_axis_cfg &ax = cfg.axes[axis];
    int n = cfg.l2_sub_steps_3;
    double dt = cfg.step_s / n;
    // mu pairs screw and table across the nut contact.
    double m_m = ax.motor_mass_kg, m_s = ax.screw_mass_kg, m_t = ax.table_mass_kg, mu = m_s * m_t / (m_s + m_t);
    double half_coupling = ax.coupling_play_mm / 2, half_play = ax.backlash_mm / 2, lag = current_lag_factor(dt);
    bool powered = drive_holds(axis), frame = has_frame(ax), lugre = cfg.lugre;
    double f_push = ax.gravity_n + drive_outside_n[axis];
    double f_fm = ax.friction_motor_n, f_ft = ax.friction_table_n, ratio = cfg.stribeck_ratio;
    double x_t = d.position, v_t = d.velocity, x_m = d.motor_pos, v_m = d.motor_vel;
    double x_s = d.screw_pos, v_s = d.screw_vel, x_f = d.frame_x, v_f = d.frame_v, z = d.lugre_z;
    double f_m = d.l2_force, f0 = d.field, s = d.smoothed;
    bool motor_stuck = d.motor_stuck, screw_stuck = d.screw_stuck, table_stuck = false;
    for (int i = 1; i <= n; i++) {
        // The coupling between motor and screw has play; force and damping act only past it.
        double dc = past_play(x_m - x_s, half_coupling);
        double f_c = dc != 0 ? ax.coupling_n_mm * dc + ax.c_coupling * (v_m - v_s) : 0;
        // The nut contact lies between the screw, carried on the frame, and the table.
        double stretch = past_play(x_s + x_f - x_t, half_play);
        double depth = std::fabs(stretch), f_n = 0;
        if (depth > 0) {
            double k_s = series_k(ax, x_t);
            double f_0 = k_s * stretch;
            // With a Hertz constant, the nut's force comes from the contact deflection in series
            // with k_s instead of the linear spring.
            if (ax.nut_hertz_n_mm15 > 0) {
                double dh = hertz_contact(ax.nut_hertz_n_mm15, k_s, depth);
                f_0 = sign(stretch) * ax.nut_hertz_n_mm15 * dh * std::sqrt(dh);
            }
            f_n = f_0 + (v_s + v_f - v_t) * contact_damping(k_s, mu, depth, ax.backlash_mm > 0);
        }
        // The motor has no friction of its own. Unpowered, only the detent holds it; powered,
        // nothing does.
        double breakaway = cfg.detent_n;
        if (powered) {
            double u = f0 + (s - f0) * i / n;
            f_m += (motor_force(x_m, v_m, u, d.command_speed, ax.c_servo_l2) - f_m) * lag;
            breakaway = 0;
        } else {
            f_m = 0;
        }
        motor_stuck = stribeck_step(x_m, v_m, f_m - f_c, breakaway, 0, 0, m_m, dt);
        // The screw's bearing friction uses friction_motor_n, with the Stribeck ratio raising its
        // static value.
        screw_stuck = stribeck_step(x_s, v_s, f_c - f_n, f_fm * ratio, f_fm, 0, m_s, dt);
        // The table takes LuGre or a Stribeck curve with a viscous term.
        if (lugre) lugre_step(axis, x_t, v_t, z, f_push + f_n, dt);
        else table_stuck = stribeck_step(x_t, v_t, f_push + f_n, f_ft * ratio, f_ft, cfg.viscous_n_s_mm, m_t, dt);
        if (frame) frame_step(ax, x_f, v_f, f_n, dt);
    }
    d.field = s;
    d.l2_force = f_m;
    d.motor_pos_p = x_m, d.motor_vel_p = v_m;
    d.screw_pos_p = x_s, d.screw_vel_p = v_s, d.screw_stuck_p = screw_stuck;
    d.frame_x_p = x_f, d.frame_v_p = v_f;
    d.lugre_z_p = z;
    d.motor_stuck = motor_stuck;
    d.at_rest = table_stuck;   // never under LuGre
    *x_out = x_t;
    *v_out = v_t;
}

// The rotating side starts where it holds the axis's weight, so the axis does not sag at power-on.
void drive_l2_equilibrium(int axis, double position)
{
    drive_rec &d = drive[axis];
    const drive_axis_cfg &ax = cfg.axes[axis];
    // Both rotating parts start held by static friction. With no gravity, the positions stay as
    // the caller set them.
    d.motor_stuck = d.screw_stuck = d.screw_stuck_p = 1;
    double g = ax.gravity_n;
    if (g == 0) return;
    double load = std::fabs(g), dir = -sign(g);
    // The frame starts deflected by the weight, g / k, where frame_step finds no net force.
    if (has_frame(ax)) d.frame_x = d.frame_x_p = g / ax.frame_k_n_mm;
    if (!cfg.three_masses) {
        // The rotating side sits opposite gravity by half the backlash plus load / k, so the
        // contact pushes exactly -g. g = -200 N, k = 100 N/mm and 0.01 mm backlash put it 2.005 mm
        // above the table, less the frame's deflection.
        d.motor_pos = position + dir * (load / axial_k(ax, position) + ax.backlash_mm / 2) - d.frame_x;
    } else {
        double dh = 0;
        if (ax.nut_hertz_n_mm15 > 0) {
            // Solves dh^1.5 = load / k_H by Newton's method, starting at no less than 1 mm and
            // halving whenever a step would reach zero or below.
            double target = load / ax.nut_hertz_n_mm15;
            dh = std::fmax(target, 1);
            for (int round = 0; round < 60; round++) {
                double step = (dh * std::sqrt(dh) - target) / (1.5 * std::sqrt(dh));
                if (dh - step <= 0) dh /= 2;
                else dh -= step;
                if (std::fabs(step) <= 1e-15 * std::fmax(1, dh)) break;
            }
        }
        // The nut's total stretch is the Hertz deflection plus load over the series stiffness,
        // which hertz_contact inverts back to the same force.
        d.screw_pos = position + dir * (dh + load / series_k(ax, position) + ax.backlash_mm / 2) - d.frame_x;
        // The motor leads the screw by half the coupling play plus the coupling's deflection under
        // the load.
        d.motor_pos = d.screw_pos + dir * (ax.coupling_play_mm / 2 + load / ax.coupling_n_mm);
        d.screw_pos_p = d.screw_pos;
    }
    d.motor_pos_p = d.motor_pos;
}

// ---- L3 --------------------------------------------------------------------------------------------

// The field's advance that lets rated current flow against the back-EMF at speed omega (rad/s).
static double phase_advance(double omega)
{
    // Voltage needed for rated current in the rotor frame at advance delta: resistive drop,
    // inductive drop p w L i and back-EMF kt w. It is compared with the nominal bus, not the
    // drive's present voltage.
    double w = std::fabs(omega), r = cfg.phase_r_ohm, l = cfg.phase_l_h, i = cfg.rated_current_a;
    double p = cfg.pole_pairs, v_n = cfg.bus_v;
    auto needed = [&](double delta) {
        double s, c;
        dsincos(delta, &s, &c);
        double v_d = -r * i * s - p * w * l * i * c;
        double v_q = r * i * c - p * w * l * i * s + cfg.kt_nm_a * w;
        return std::sqrt(v_d * v_d + v_q * v_q);
    };
    // If rated current fits without advance, none is used.
    if (needed(0) <= v_n) return 0;
    double lo = 0, hi = HALF_PI;
    // Bisection on 0 to pi/2 for 30 rounds, about 1.5e-9 rad, keeping hi on the side that fits and
    // taking the need as falling with advance. If nothing fits, hi stays pi/2. The cap applies
    // afterwards.
    for (int k = 0; k < 30; k++) {
        double mid = (lo + hi) / 2;
        if (needed(mid) <= v_n) hi = mid;
        else lo = mid;
    }
    return std::fmin(hi, cfg.max_phase_advance_rad);
}

// The current loop's step length and the factors it needs, worked out once a physics step.
struct loop_step {
    double l_per_dt, dt_per_l, ki_dt;
};

// Worked out once per call, so the sub-step loop only multiplies.
static loop_step loop_step_of(double dt) { return {cfg.phase_l_h / dt, dt / cfg.phase_l_h, cfg.ki * dt}; }

// One PI current-loop step of a phase with feed-forward; returns the voltage applied.
static double current_loop(double &i, double &integ, double ref, double &ref_prev, double emf, double bus, const loop_step &k)
{
    double r = cfg.phase_r_ohm;
    double err = ref - i;
    // Feed-forward of inductance times the reference's change, resistive drop and back-EMF, plus
    // the PI terms.
    double v = (ref - ref_prev) * k.l_per_dt + r * ref + emf + cfg.kp * err + integ;
    if (v > bus) v = bus;
    else if (v < -bus) v = -bus;
    else integ += err * k.ki_dt;   // no wind-up while saturated
    // Explicit Euler on L di/dt = v - R i - emf, with the voltage actually applied.
    i += (v - r * i - emf) * k.dt_per_l;
    ref_prev = ref;
    return v;
}

// The current references (amplitude and electrical angle) a powered drive commands at u.
static void current_reference(const drive_rec &d, double theta, double v, double u, double r, double *amps, double *angle)
{
    // r is mm of travel per radian, so u / r is the commanded rotor angle and v / r its speed.
    double p = cfg.pole_pairs, rated = cfg.rated_current_a, omega = v / r;
    if (open_loop(v)) {
        *angle = p * u / r;
        *amps = std::fabs(d.command_speed) < 0.01 ? rated * cfg.holding : rated;
        return;
    }
    double counts = cfg.encoder_counts_per_rev;
    // The encoder rounds the rotor angle down to whole counts; with 4000 counts the steps are 2 pi
    // / 4000.
    double theta_q = std::floor(theta / TWO_PI * counts) * TWO_PI / counts;
    double e = p * (u / r - theta_q);
    // Beyond 90 electrical degrees of error, rated current goes a quarter period ahead of the
    // rotor, plus the advance in the direction of rotation. Within it the field points at the
    // command, and the amplitude rises from holding to rated: holding 0.5 at pi/4 gives 0.75 of
    // rated.
    if (std::fabs(e) > HALF_PI) {
        double adv = phase_advance(omega);
        *angle = p * theta_q + sign(e) * HALF_PI + (omega < 0 ? -adv : adv);
        *amps = rated;
    } else {
        *angle = p * u / r;
        *amps = (1 - cfg.holding) * rated * std::fabs(e) / HALF_PI + cfg.holding * rated;
    }
}

static void bus_step(drive_rec &d, double power, double dt)
{
    // Capacitor energy C V² / 2 gives V² a change of -2 P dt / C.
    double v_n = cfg.bus_v, c = cfg.bus_capacitance_f;
    // Negative power, returned by braking, raises the bus. Drawn power lowers it only while above
    // nominal, and never below. 470 uF and -100 W over 5 us take 48 V to about 48.022 V.
    if (power < 0) {
        d.bus_v = std::sqrt(d.bus_v * d.bus_v - 2 * power * dt / c);
    } else if (d.bus_v > v_n) {
        double e = d.bus_v * d.bus_v - 2 * power * dt / c;
        d.bus_v = e > v_n * v_n ? std::sqrt(e) : v_n;
    }
    if (d.bus_v > d.bus_v_max) d.bus_v_max = d.bus_v;
}

static void l3_step(int axis, drive_rec &d, double *x_out, double *v_out)
{
    const drive_axis_cfg &ax = cfg.axes[axis];
    int n = cfg.l3_sub_steps;
    // r is mm per radian, as in current_reference.
    double dt = cfg.step_s / n, r = cfg.m_per_rad * 1000, p = cfg.pole_pairs, kt = cfg.kt_nm_a;
    bool powered = drive_holds(axis);
    loop_step ks = loop_step_of(dt);
    double breakaway = powered ? ax.friction_n : cfg.detent_n + ax.friction_n;
    double f_push = ax.gravity_n + drive_outside_n[axis], f0 = d.field, s = d.smoothed;
    double x = d.position, v = d.velocity;
    bool stuck = d.at_rest;
    for (int i = 1; i <= n; i++) {
        double theta = x / r, omega = v / r, sp, cp;
        dsincos(p * theta, &sp, &cp);
        double torque = 0;
        // An unpowered drive with current left runs the loops once toward zero. Its currents and
        // integrators are then cleared, so that sub-step draws no power and makes no torque.
        if (powered || d.i_a != 0 || d.i_b != 0) {
            double ref_a = 0, ref_b = 0;
            if (powered) {
                double amps, angle, sa, ca;
                current_reference(d, theta, v, f0 + (s - f0) * i / n, r, &amps, &angle);
                dsincos(angle, &sa, &ca);
                ref_a = amps * ca, ref_b = amps * sa;
            }
            // Back-EMF of each phase from speed and electrical angle.
            double e_a = -kt * omega * sp, e_b = kt * omega * cp;
            double v_a = current_loop(d.i_a, d.int_a, ref_a, d.ref_a, e_a, d.bus_v, ks);
            double v_b = current_loop(d.i_b, d.int_b, ref_b, d.ref_b, e_b, d.bus_v, ks);
            if (!powered) d.i_a = d.i_b = d.int_a = d.int_b = 0;
            bus_step(d, v_a * d.i_a + v_b * d.i_b, dt);
            // Torque comes from the current component in quadrature with the rotor.
            torque = kt * (d.i_b * cp - d.i_a * sp);
        }
        // force keeps the last sub-step's value.
        d.force = torque / cfg.m_per_rad;
        double s2 = 2 * sp * cp, c2 = cp * cp - sp * sp;
        // Applying the double angle twice gives sin 4 p theta.
        double s4 = 2 * s2 * c2;   // the detent's four periods an electrical one
        double f = (torque - cfg.detent_nm * s4 - cfg.iron_nm_per_rad_s * omega) / cfg.m_per_rad + f_push;
        stuck = coulomb_step(x, v, f, breakaway, std::fabs(ax.friction_n), ax.mass_kg, dt);
    }
    d.field = s;
    d.at_rest = stuck;
    // Checked once after the step, and only on a ready drive, so a drive already in alarm is not
    // latched again.
    if (d.bus_v > cfg.overvoltage_v && d.state == DRIVE_READY) drive_latch(axis, "overvoltage");
    *x_out = x;
    *v_out = v;
}

// ---- the plant's calls -----------------------------------------------------------------------------

void drive_propose(int axis, double *position, double *velocity)
{
    drive_rec &d = drive[axis];
    // The command moves before the model runs, so the smoothed command and speed are this step's.
    // Under L2 the L2 window is used.
    command_step(axis, d, cfg.l2 ? cfg.n_smooth_l2 : cfg.n_smooth);
    // L3 takes precedence, then L2 with three masses, then L2 with two, then L1.
    if (cfg.l3) l3_step(axis, d, position, velocity);
    else if (cfg.l2 && cfg.three_masses) l2_three_masses(axis, d, position, velocity);
    else if (cfg.l2) l2_two_masses(axis, d, position, velocity);
    else l1_step(axis, d, position, velocity);
}

void drive_commit(int axis, bool stopped, double position, double velocity)
{
    drive_rec &d = drive[axis];
    // A stop forces zero speed, and the drive is at rest only if it did not move.
    if (stopped) {
        d.at_rest = position == d.position;
        velocity = 0;
    } else if (velocity != 0 || position != d.position) {
        d.at_rest = 0;
    }
    d.position = position;
    d.velocity = velocity;
    if (!cfg.l2) return;
    // Proposed L2 state is copied only now; field and lagged force were already written in
    // drive_propose.
    d.motor_pos = d.motor_pos_p, d.motor_vel = d.motor_vel_p;
    d.frame_x = d.frame_x_p, d.frame_v = d.frame_v_p;
    if (!cfg.three_masses) return;
    d.screw_pos = d.screw_pos_p, d.screw_vel = d.screw_vel_p, d.screw_stuck = d.screw_stuck_p;
    d.lugre_z = d.lugre_z_p;
}

bool drive_at_rest(void)
{
    // The command must have stood still for the longer of the smoothing and speed windows. Only
    // then does the smoothed command equal it and the command speed read 0.
    int need = cfg.l2 ? cfg.n_smooth_l2 : cfg.n_smooth;
    if (cfg.n_speed > need) need = cfg.n_speed;
    for (const drive_rec &d : drive) {
        if (!d.at_rest || d.velocity != 0 || d.unchanged < need) return false;
        // Under L2 the rotating side must also be held and still, and with three masses the screw
        // too.
        if (cfg.l2 && (!d.motor_stuck || d.motor_vel != 0)) return false;
        if (cfg.l2 && cfg.three_masses && (!d.screw_stuck || d.screw_vel != 0)) return false;
    }
    return true;
}

void drive_set_force(int axis, double newtons)
{
    // Axes outside 0 to 2 and repeated values are ignored, so the plant is woken only on a change.
    if (axis < 0 || axis > 2 || drive_outside_n[axis] == newtons) return;
    drive_outside_n[axis] = newtons;
    if (std::fabs(newtons) > drive_outside_max_n[axis]) drive_outside_max_n[axis] = std::fabs(newtons);
    plant_wake();
}

double drive_torque_use(void)
{
    if (!cfg.modelled) return 0;
    double use = 0;
    for (const drive_rec &d : drive) {
        // Under L2 the lagged motor force and the rotating side's speed are used.
        double f = cfg.l2 ? d.l2_force : d.force, v = cfg.l2 ? d.motor_vel : d.velocity;
        double f_po = drive_pullout_force(v);
        // Takes the largest share of pull-out over the axes: 600 N against 1000 N gives 0.6. An
        // axis with no pull-out force is skipped.
        if (f_po > 0 && std::fabs(f) / f_po > use) use = std::fabs(f) / f_po;
    }
    return use;
}

// ---- the dynamometer -------------------------------------------------------------------------------

// Mean torque of the motor held at a speed with rated current ahead of the rotor.
static double dyno_torque(double rpm)
{
    const double dt = 5e-6;
    loop_step ks = loop_step_of(dt);
    // The speed is held fixed, with the same advance the drive would use; rpm is turned into
    // rad/s.
    double omega = rpm * TWO_PI / 60, delta = phase_advance(omega), p = cfg.pole_pairs;
    double kt = cfg.kt_nm_a, amps = cfg.rated_current_a;
    double i_a = 0, i_b = 0, int_a = 0, int_b = 0, ref_a = 0, ref_b = 0, sum = 0;
    // 40000 steps of 5 us run 0.2 s. The first half settles the loops, and the mean of the second
    // half, net of iron loss, is returned.
    for (int k = 0; k < 40000; k++) {
        double theta = omega * (k * dt), sp, cp, sa, ca;
        dsincos(p * theta, &sp, &cp);
        // Current a quarter electrical period ahead of the rotor, plus the advance.
        dsincos(p * theta + HALF_PI + delta, &sa, &ca);
        current_loop(i_a, int_a, amps * ca, ref_a, -kt * omega * sp, cfg.bus_v, ks);
        current_loop(i_b, int_b, amps * sa, ref_b, kt * omega * cp, cfg.bus_v, ks);
        if (k >= 20000) sum += kt * (i_b * cp - i_a * sp) - cfg.iron_nm_per_rad_s * omega;
    }
    return sum / 20000;
}

void drive_l3_dyno(FILE *f, double bus_v)
{
    static const double RPM[] = {0, 150, 300, 450, 600, 750, 900, 1050, 1200, 1350, 1500, 1800, 2400, 3000};
    // A given bus voltage overwrites drive_cfg for the rest of the run; phase_advance and the
    // loops read it through cfg.
    if (bus_v > 0) drive_cfg.bus_v = bus_v;
    fprintf(f, "{\"bus_v\": %g, \"points\": [", cfg.bus_v);
    const char *sep = "";
    for (double rpm : RPM) {
        fprintf(f, "%s[%.0f, %.4f]", sep, rpm, dyno_torque(rpm));
        sep = ", ";
    }
    // The archive's curve follows in N m, for comparison with the points.
    fputs("], \"pullout_48v\": [", f);
    sep = "";
    for (int i = 0; i < cfg.n_pullout; i++) {
        fprintf(f, "%s[%.0f, %.4f]", sep, cfg.pullout_rpm[i], cfg.pullout_nm[i]);
        sep = ", ";
    }
    fputs("]}\n", f);
}
