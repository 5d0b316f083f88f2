// Feed drives: reads the machine archive's "drives" section into drive_cfg and derives the
// figures the drive models work with (forces of the pull-out curve, encoder scale, current-loop
// gains, damping coefficients, smoothing windows). Owns drive_cfg.
#include "machine/drive.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "foundation/json.h"
#include "machine/machine.h"
#include "machine/plant.h"

drive_cfg_t drive_cfg;

static const int RING_BEHIND = DRIVE_RING - 1;   // commands the ring holds behind the current one
static const double TWO_PI = 2 * std::numbers::pi;

static double dnum(json_node *root, double def, const char *key) { return arch_num(root, def, "drives.%s", key); }

static int window(double seconds, double step)
{
    double n = std::round(seconds / step);
    if (!(n >= 1)) return 1;
    return n > RING_BEHIND ? RING_BEHIND : (int)n;
}

double drive_pullout_force(double v_mm_s)
{
    const drive_cfg_t &c = drive_cfg;
    if (c.n_pullout < 1 || !(c.lead_mm > 0)) return 0;
    double rpm = std::fabs(v_mm_s) / c.lead_mm * 60;
    if (rpm <= c.pullout_rpm[0]) return c.pullout_n[0];
    int last = c.n_pullout - 1;
    if (rpm >= c.pullout_rpm[last]) return c.pullout_n[last];
    int i = 1;
    while (i < last && rpm > c.pullout_rpm[i]) i++;
    double span = c.pullout_rpm[i] - c.pullout_rpm[i - 1];
    double f = span > 0 ? (rpm - c.pullout_rpm[i - 1]) / span : 1;
    return c.pullout_n[i - 1] + f * (c.pullout_n[i] - c.pullout_n[i - 1]);
}

// 2 zeta sqrt(k m) with k in N/mm and m in kg, in N s/mm.
static double damping_n_s_mm(double zeta, double k_n_mm, double m_kg)
{
    if (!(k_n_mm > 0) || !(m_kg > 0)) return 0;
    return 2 * zeta * std::sqrt(k_n_mm * 1000 * m_kg) / 1000;
}

static void read_main(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    c.lead_mm = dnum(root, 4, "lead_mm");
    c.full_steps = arch_int(root, 200, 0, 100000, "drives.motor.full_steps_per_rev");
    c.pole_pairs = (int)std::lround(c.full_steps / 4.0);
    json_node *curve = json_path(root, "drives.pullout_48v_rpm_nm");
    for (size_t i = 0; curve && curve->kind == JSON_ARRAY && i < curve->count && c.n_pullout < DRIVE_PULLOUT_MAX; i++) {
        c.pullout_rpm[c.n_pullout] = arch_num(curve->items[i], 0, "0");
        c.pullout_nm[c.n_pullout] = arch_num(curve->items[i], 0, "1");
        c.n_pullout++;
    }
    c.detent_nm = dnum(root, 0.05, "motor.detent_nm");
    c.power_up_jump = arch_bool(root, false, "drives.motor.power_up_jump");
    c.open_loop = !strcmp(arch_str(root, "closed", "drives.drive.loop"), "open");
    c.holding = dnum(root, 0.5, "drive.holding_current");
    c.damping_ratio = dnum(root, 0.5, "drive.damping_ratio");
    c.smoothing_s = dnum(root, 0, "drive.smoothing_ms") / 1000;
    c.encoder_counts_per_rev = dnum(root, 4000, "drive.encoder_counts_per_rev");
    c.fe_limit_counts = dnum(root, 4000, "drive.following_error_limit_counts");
    c.alarm_reset_ena = !strcmp(arch_str(root, "power", "drives.drive.alarm_reset"), "ena");
    c.alm_wired = arch_bool(root, true, "drives.alm.wired");
    c.alm_vfd_relay = arch_bool(root, false, "drives.alm.vfd_relay");
    c.km1_drop_s = dnum(root, 15, "power.km1_drop_ms") / 1000;
    c.km1_pickup_s = dnum(root, 25, "power.km1_pickup_ms") / 1000;
    c.psu_holdup_s = dnum(root, 40, "power.psu_holdup_ms") / 1000;
    c.psu_rise_s = dnum(root, 150, "power.psu_rise_ms") / 1000;
    c.drive_boot_s = dnum(root, 800, "power.drive_boot_ms") / 1000;
    c.km1_latched = arch_bool(root, false, "drives.power.km1_latched");
    c.bus_v = dnum(root, 48, "power.bus_v");
    c.step_s = dnum(root, 0.0001, "step_s");
    c.open_loop_below_rpm = dnum(root, 0, "drive.open_loop_below_rpm");
}

static void read_l3(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    c.phase_r_ohm = dnum(root, 0, "motor.phase_resistance_ohm");
    c.phase_l_h = dnum(root, 0, "motor.phase_inductance_mh") / 1000;
    c.kt_nm_a = dnum(root, 0, "motor.torque_constant_nm_a");
    c.rated_current_a = dnum(root, 0, "motor.rated_current_a");
    c.iron_nm_per_rad_s = dnum(root, 0, "motor.iron_loss_nm_per_krpm") / 104.71975511965977;
    c.current_loop_hz = dnum(root, 2000, "drive.current_loop_hz");
    c.bus_capacitance_f = dnum(root, 470, "drive.bus_capacitance_uf") * 1e-6;
    c.overvoltage_v = dnum(root, 60, "drive.overvoltage_v");
    c.l3_sub_steps = arch_int(root, 20, 0, 100000, "drives.drive.l3_sub_steps");
    c.max_phase_advance_rad = dnum(root, 90, "drive.max_phase_advance_deg") * std::numbers::pi / 180;
}

static void read_l2(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    c.zeta_axial = dnum(root, 0.03, "l2.zeta_axial");
    c.l2_sub_steps = arch_int(root, 5, 1, 100000, "drives.l2.sub_steps");
    c.l2_sub_steps_3 = arch_int(root, 20, 1, 100000, "drives.l2.sub_steps_3");
    c.current_lag_s = dnum(root, 0.2, "l2.current_lag_ms") / 1000;
    c.servo_damping_ratio = dnum(root, 0.7, "l2.servo_damping_ratio");
    c.l2_smoothing_s = dnum(root, 1, "l2.smoothing_ms") / 1000;
    c.contact_restitution = dnum(root, 1, "l2.contact_restitution");
    c.impact_speed_mm_s = dnum(root, 5, "l2.impact_speed_mm_s");
    c.masses = arch_int(root, 2, 0, 3, "drives.l2.masses");
    c.zeta_coupling = dnum(root, 0.05, "l2.zeta_coupling");
    c.lugre = !strcmp(arch_str(root, "karnopp", "drives.l2.friction"), "lugre");
    c.stribeck_ratio = dnum(root, 1, "l2.stribeck_ratio");
    c.stribeck_v_mm_s = dnum(root, 1, "l2.stribeck_v_mm_s");
    c.viscous_n_s_mm = dnum(root, 0, "l2.viscous_n_s_mm");
    c.lugre_sigma0_n_mm = dnum(root, 10, "l2.lugre_sigma0_n_um") * 1000;
}

static void read_axis(json_node *root, int a)
{
    drive_axis_cfg &x = drive_cfg.axes[a];
    auto an = [&](double def, const char *key) { return arch_num(root, def, "drives.axes.%d.%s", a, key); };
    x.mass_kg = an(0, "equivalent_mass_kg");
    x.gravity_n = an(0, "gravity_n");
    x.friction_n = an(0, "friction_n");
    x.rotating_mass_kg = an(0, "l2.rotating_mass_kg");
    x.table_mass_kg = an(0, "l2.table_mass_kg");
    x.k_axial_at_mm[0] = an(0, "l2.k_axial_n_um.0.0");
    x.k_axial_n_mm[0] = an(0, "l2.k_axial_n_um.0.1") * 1000;
    x.k_axial_at_mm[1] = an(0, "l2.k_axial_n_um.1.0");
    x.k_axial_n_mm[1] = an(0, "l2.k_axial_n_um.1.1") * 1000;
    x.friction_motor_n = an(0, "l2.friction_motor_n");
    x.friction_table_n = an(0, "l2.friction_table_n");
    x.motor_mass_kg = an(0, "l2.motor_mass_kg");
    x.screw_mass_kg = an(0, "l2.screw_mass_kg");
    x.coupling_n_mm = an(0, "l2.coupling_n_um") * 1000;
    x.coupling_play_mm = an(0, "l2.coupling_play_um") / 1000;
    x.torsion_gj_nmm2 = an(0, "l2.torsion_gj_nmm2");
    x.torsion_extra_mm = an(0, "l2.torsion_extra_mm");
    x.k_rest_n_mm[0] = an(0, "l2.k_rest_n_um.0.1") * 1000;
    x.k_rest_n_mm[1] = an(0, "l2.k_rest_n_um.1.1") * 1000;
    x.nut_hertz_n_mm15 = an(0, "l2.nut_hertz_n_um15") * 31622.776601683796;
    x.frame_k_n_mm = an(0, "l2.frame.k_n_um") * 1000;
    x.frame_m_kg = an(0, "l2.frame.m_kg");
    x.frame_zeta = an(0.02, "l2.frame.zeta");
    x.backlash_mm = arch_num(root, 0, "accuracy.axes.%c.backlash_um", "XYZ"[a]) / 1000;
    x.bearing_at_mm = arch_num(root, 0, "accuracy.thermal.bk_at.%d", a);
}

static bool all_axes(bool (*ok)(const drive_axis_cfg &))
{
    for (const drive_axis_cfg &x : drive_cfg.axes)
        if (!ok(x)) return false;
    return true;
}

static void derive(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    c.mm_per_full_step = c.full_steps > 0 ? c.lead_mm / c.full_steps : 0;
    c.m_per_rad = c.lead_mm / 1000 / TWO_PI;
    for (int i = 0; i < c.n_pullout; i++) c.pullout_n[i] = c.m_per_rad > 0 ? c.pullout_nm[i] / c.m_per_rad : 0;
    c.detent_n = c.m_per_rad > 0 ? c.detent_nm / c.m_per_rad : 0;
    c.jump_mm = c.power_up_jump ? 4 * c.mm_per_full_step : 0;
    c.counts_per_mm = c.lead_mm > 0 ? c.encoder_counts_per_rev / c.lead_mm : 0;
    c.fe_limit_mm = c.counts_per_mm > 0 ? c.fe_limit_counts / c.counts_per_mm : 0;
    c.kp = TWO_PI * c.current_loop_hz * c.phase_l_h;
    c.ki = TWO_PI * c.current_loop_hz * c.phase_r_ohm;
    c.l3_valid = c.phase_r_ohm > 0 && c.phase_l_h > 0 && c.kt_nm_a > 0 && c.rated_current_a > 0 && c.l3_sub_steps > 0 &&
                 c.pole_pairs > 0;
    c.l2_valid = json_path(root, "drives.axes.0.l2") && all_axes([](const drive_axis_cfg &x) {
                     return x.rotating_mass_kg > 0 && x.table_mass_kg > 0 && x.k_axial_n_mm[0] > 0 && x.k_axial_n_mm[1] > 0;
                 });
    c.three_masses = c.masses == 3 && c.l2_valid && all_axes([](const drive_axis_cfg &x) {
                         return x.motor_mass_kg > 0 && x.screw_mass_kg > 0 && x.coupling_n_mm > 0 &&
                                x.torsion_gj_nmm2 > 0 && x.k_rest_n_mm[0] > 0 && x.k_rest_n_mm[1] > 0;
                     });
    c.flank_lambda = c.impact_speed_mm_s > 0 ? 1.5 * (1 - c.contact_restitution) / c.impact_speed_mm_s : 0;
    c.n_smooth = window(c.smoothing_s, c.step_s);
    c.n_smooth_l2 = window(c.l2_smoothing_s, c.step_s);   // bounded by the ring, like the others
    c.n_speed = window(0.002, c.step_s);
}

// Damping coefficients come last: they need the pull-out curve as forces.
static void derive_damping(void)
{
    drive_cfg_t &c = drive_cfg;
    double full_step_m = c.mm_per_full_step / 1000;
    double k_servo = full_step_m > 0 ? 1.5 * drive_pullout_force(0) / full_step_m : 0;   // N/m
    for (drive_axis_cfg &x : c.axes) {
        x.c_servo_l1 = 2 * c.damping_ratio * std::sqrt(k_servo * x.mass_kg);
        x.c_servo_l2 = x.rotating_mass_kg > 0 ? 2 * c.servo_damping_ratio * std::sqrt(k_servo * x.rotating_mass_kg) : 0;
        x.c_frame = damping_n_s_mm(x.frame_zeta, x.frame_k_n_mm, x.frame_m_kg);
        double m_pair = x.motor_mass_kg + x.screw_mass_kg > 0 ? x.motor_mass_kg * x.screw_mass_kg / (x.motor_mass_kg + x.screw_mass_kg) : 0;
        x.c_coupling = damping_n_s_mm(c.zeta_coupling, x.coupling_n_mm, m_pair);
        x.c_lugre = damping_n_s_mm(1, c.lugre_sigma0_n_mm, x.table_mass_kg);
    }
}

bool drive_load(json_node *root, char *msg, size_t size)
{
    memset(&drive_cfg, 0, sizeof drive_cfg);
    if (!json_get(root, "drives")) return true;
    drive_cfg_t &c = drive_cfg;
    c.present = 1;
    c.modelled = !strcmp(arch_str(root, "L0", "drives.model"), "L1");
    read_main(root);
    read_l3(root);
    read_l2(root);
    for (int a = 0; a < 3; a++) read_axis(root, a);

    bool masses = c.axes[0].mass_kg > 0 && c.axes[1].mass_kg > 0 && c.axes[2].mass_kg > 0;
    if (c.n_pullout < 2 || !(c.step_s > 0 && c.step_s <= 0.002) || !masses || !(c.fe_limit_counts > 0)) {
        arch_msg(msg, size, "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)");
        return false;
    }
    if (std::round(c.smoothing_s / c.step_s) > RING_BEHIND || std::round(0.002 / c.step_s) > RING_BEHIND) {
        arch_msg(msg, size, "machine archive: drives: smoothing longer than %d steps", RING_BEHIND);
        return false;
    }
    derive(root);
    derive_damping();
    return true;
}

// ---- the drives at run time ------------------------------------------------------------------
// Stand-in until the drive models are built: a ready and enabled drive puts its table at the
// commanded position within one physics step; the power chain does not act on the drives.

drive_rec drive[3];
static uint8_t g_alm_reversed[3];

static bool axis_ok(int axis) { return axis >= 0 && axis < 3; }

static double command(int axis)
{
    return drive[axis].origin + (double)drive[axis].steps / plant_cfg.steps_per_mm[axis];
}

void drive_init(const double positions[3])
{
    for (int a = 0; a < 3; a++) {
        drive[a] = drive_rec{};
        drive[a].state = DRIVE_READY;
        drive[a].position = drive[a].origin = positions[a];
        drive[a].at_rest = 1;
        g_alm_reversed[a] = 0;
    }
}

void drive_enable(int axis, bool on)
{
    if (!axis_ok(axis) || on == (drive[axis].enabled != 0)) return;
    drive[axis].enabled = on;
    if (on) {
        drive[axis].origin = drive[axis].position;
        drive[axis].steps = 0;
    }
}

bool drive_holds(int axis) { return axis_ok(axis) && drive[axis].state == DRIVE_READY && drive[axis].enabled; }

bool drive_pulse(int axis, int dir)
{
    if (!drive_holds(axis)) return false;
    drive[axis].steps += dir;
    drive[axis].at_rest = 0;
    return true;
}

void drive_propose(int axis, double *position, double *velocity)
{
    *position = drive_holds(axis) ? command(axis) : drive[axis].position;
    *velocity = drive_cfg.step_s > 0 ? (*position - drive[axis].position) / drive_cfg.step_s : 0;
}

void drive_commit(int axis, bool stopped, double position, double velocity)
{
    drive_rec &d = drive[axis];
    d.at_rest = stopped ? position == d.position : velocity == 0 && position == d.position;
    d.position = position;
    d.velocity = stopped ? 0 : velocity;
}

bool drive_check(int) { return false; }

bool drive_at_rest(void)
{
    for (auto &d : drive)
        if (!d.at_rest || d.velocity != 0) return false;
    return true;
}

void drive_mains(bool) {}
void drive_estop(bool) {}
void drive_start(void) {}

void drive_inject_alarm(int axis)
{
    if (!axis_ok(axis) || drive[axis].state != DRIVE_READY) return;
    drive[axis].state = DRIVE_ALARM;
    plant_drives_changed();
}

void drive_alm_reversed(int axis, bool on)
{
    if (!axis_ok(axis)) return;
    g_alm_reversed[axis] = on;
    plant_drives_changed();
}

bool drive_alm_closed(void)
{
    for (int a = 0; a < 3; a++)
        if ((drive[a].state == DRIVE_READY) == (g_alm_reversed[a] != 0)) return false;
    return true;
}

void drive_set_force(int, double) {}
