// Feed drives: reads the machine archive's "drives" section into drive_cfg and derives the
// figures the drive models work with (forces of the pull-out curve, encoder scale, current-loop
// gains, damping coefficients, smoothing windows); at run time the drives' power sequence on the
// 48 V bus behind KM1, enabling, step pulses, alarms and the ALM chain, and the drives' lines of
// the run summary. Owns drive_cfg, the drive records and the power state.
#include "machine/drive.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "foundation/json.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "sim/sim.h"
#include "sim/trace.h"

// Filled only by drive_load, which zeroes it first. Without a "drives" section, or after a failed
// load, every flag, count and derived figure stays 0.
drive_cfg_t drive_cfg;

// DRIVE_RING is 512, so 511 earlier commands stay in the ring besides the current one. A window
// reaching back this far lands on the oldest entry and never wraps onto the newest.
static const int RING_BEHIND = DRIVE_RING - 1;   // commands the ring holds behind the current one

// Keys are given relative to the section, so "lead_mm" reads drives.lead_mm.
static double dnum(json_node *root, double def, const char *key) { return arch_num(root, def, "drives.%s", key); }

static int window(double seconds, double step)
{
    // Rounds to the nearest whole step, so 2 ms at a 0.1 ms step gives 20. A zero, negative or NaN
    // ratio fails the test and gives 1, and anything over RING_BEHIND is cut to 511.
    double n = std::round(seconds / step);
    if (!(n >= 1)) return 1;
    return n > RING_BEHIND ? RING_BEHIND : (int)n;
}

// Turns table speed into motor rpm through the lead, then reads pullout_n, the curve as
// drive_derive converted it to newtons. A 4 mm lead at 100 mm/s gives 1500 rpm. Speeds below the
// first point or above the last take the end values. An empty curve or a non-positive lead gives
// 0.
double drive_pullout_force(double v_mm_s)
{
    const drive_cfg_t &c = drive_cfg;
    if (c.n_pullout < 1 || !(c.lead_mm > 0)) return 0;
    double rpm = std::fabs(v_mm_s) / c.lead_mm * 60;
    if (rpm <= c.pullout_rpm[0]) return c.pullout_n[0];
    int last = c.n_pullout - 1;
    if (rpm >= c.pullout_rpm[last]) return c.pullout_n[last];
    // The search stops at the first point at or above rpm, taking the curve's speeds as rising.
    // Between the two points around it the force is interpolated linearly in rpm.
    int i = 1;
    while (i < last && rpm > c.pullout_rpm[i]) i++;
    double span = c.pullout_rpm[i] - c.pullout_rpm[i - 1];
    // Two points at the same speed give a zero span. f = 1 then takes the upper point instead of
    // dividing by zero.
    double f = span > 0 ? (rpm - c.pullout_rpm[i - 1]) / span : 1;
    return c.pullout_n[i - 1] + f * (c.pullout_n[i] - c.pullout_n[i - 1]);
}

// 2 zeta sqrt(k m) with k in N/mm and m in kg, in N s/mm.
static double damping_n_s_mm(double zeta, double k_n_mm, double m_kg)
{
    // k in N/mm times 1000 is N/m, so the root is in N s/m and the division by 1000 returns N
    // s/mm. zeta 0.02, k 100 N/mm and m 10 kg give 40 N s/m, that is 0.04 N s/mm. A non-positive
    // stiffness or mass gives no damping.
    if (!(k_n_mm > 0) || !(m_kg > 0)) return 0;
    return 2 * zeta * std::sqrt(k_n_mm * 1000 * m_kg) / 1000;
}

// Defaults apply to every missing key. Unit suffixes in the keys are converted here, milliseconds
// to seconds by dividing by 1000.
static void read_main(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    c.lead_mm = dnum(root, 4, "lead_mm");
    c.full_steps = arch_int(root, 200, 0, 100000, "drives.motor.full_steps_per_rev");
    // Four full steps make one electrical period, so 200 full steps a revolution give 50 pole
    // pairs.
    c.pole_pairs = (int)std::lround(c.full_steps / 4.0);
    json_node *curve = json_path(root, "drives.pullout_48v_rpm_nm");
    // Each curve item is an [rpm, N m] pair read by index, and items past DRIVE_PULLOUT_MAX are
    // dropped. A missing or non-array curve leaves n_pullout at 0, which drive_load rejects.
    for (size_t i = 0; curve && curve->kind == JSON_ARRAY && i < curve->count && c.n_pullout < DRIVE_PULLOUT_MAX; i++) {
        c.pullout_rpm[c.n_pullout] = arch_num(curve->items[i], 0, "0");
        c.pullout_nm[c.n_pullout] = arch_num(curve->items[i], 0, "1");
        c.n_pullout++;
    }
    c.detent_nm = dnum(root, 0.05, "motor.detent_nm");
    c.power_up_jump = arch_bool(root, false, "drives.motor.power_up_jump");
    // Only the exact string "open" selects open loop; any other value, or none, keeps the closed
    // loop.
    c.open_loop = !strcmp(arch_str(root, "closed", "drives.drive.loop"), "open");
    c.holding = dnum(root, 0.5, "drive.holding_current");
    c.damping_ratio = dnum(root, 0.5, "drive.damping_ratio");
    c.smoothing_s = dnum(root, 0, "drive.smoothing_ms") / 1000;
    c.encoder_counts_per_rev = dnum(root, 4000, "drive.encoder_counts_per_rev");
    c.fe_limit_counts = dnum(root, 4000, "drive.following_error_limit_counts");
    // Clearing an alarm by re-enabling needs "ena". With any other value, drive_enable leaves an
    // alarm latched, and only drives_ready or drive_init set the state back to ready.
    c.alarm_reset_ena = !strcmp(arch_str(root, "power", "drives.drive.alarm_reset"), "ena");
    c.alm_wired = arch_bool(root, true, "drives.alm.wired");
    c.alm_vfd_relay = arch_bool(root, false, "drives.alm.vfd_relay");
    // The power timings are given in milliseconds and kept in seconds, the unit schedule_step
    // passes on.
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

// Motor data default to 0, so l3_valid stays false unless resistance, inductance, torque constant
// and rated current are all given.
static void read_l3(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    c.phase_r_ohm = dnum(root, 0, "motor.phase_resistance_ohm");
    c.phase_l_h = dnum(root, 0, "motor.phase_inductance_mh") / 1000;
    c.kt_nm_a = dnum(root, 0, "motor.torque_constant_nm_a");
    c.rated_current_a = dnum(root, 0, "motor.rated_current_a");
    // 1000 rpm is 104.72 rad/s, so N m per 1000 rpm divided by it gives N m per rad/s, the unit
    // l3_step multiplies by omega.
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
    // The lower bound of 1 keeps the sub-step dt = step_s / n of the L2 models from dividing by
    // zero.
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
    // The archive gives N/um; times 1000 is N/mm, matching positions in mm.
    c.lugre_sigma0_n_mm = dnum(root, 10, "l2.lugre_sigma0_n_um") * 1000;
}

// Reads axis a under drives.axes.<a>. Every figure defaults to 0, and drive_derive's validity
// checks decide which models may use them.
static void drive_read_axis(json_node *root, int a)
{
    drive_axis_cfg &x = drive_cfg.axes[a];
    auto an = [&](double def, const char *key) { return arch_num(root, def, "drives.axes.%d.%s", a, key); };
    x.mass_kg = an(0, "equivalent_mass_kg");
    x.gravity_n = an(0, "gravity_n");
    x.friction_n = an(0, "friction_n");
    x.rotating_mass_kg = an(0, "l2.rotating_mass_kg");
    x.table_mass_kg = an(0, "l2.table_mass_kg");
    x.k_axial_at_mm[0] = an(0, "l2.k_axial_n_um.0.0");
    // Each stiffness point is [distance from the fixed bearing in mm, stiffness in N/um]; the
    // stiffness is turned into N/mm.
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
    // Only the stiffness of each rest point is read; interpolate_compliance places them at the
    // k_axial distances.
    x.k_rest_n_mm[0] = an(0, "l2.k_rest_n_um.0.1") * 1000;
    x.k_rest_n_mm[1] = an(0, "l2.k_rest_n_um.1.1") * 1000;
    // Converts N/um^1.5 to N/mm^1.5. A deflection in mm is 1000 times larger in um, and 1000^1.5
    // is 31622.78.
    x.nut_hertz_n_mm15 = an(0, "l2.nut_hertz_n_um15") * 31622.776601683796;
    x.frame_k_n_mm = an(0, "l2.frame.k_n_um") * 1000;
    x.frame_m_kg = an(0, "l2.frame.m_kg");
    x.frame_zeta = an(0.02, "l2.frame.zeta");
    // Backlash comes from the accuracy section, keyed by the upper-case axis letter, in um turned
    // into mm.
    x.backlash_mm = arch_num(root, 0, "accuracy.axes.%c.backlash_um", "XYZ"[a]) / 1000;
    x.bearing_at_mm = arch_num(root, 0, "accuracy.thermal.bk_at.%d", a);
}

// True only when the test holds for all three axes.
static bool all_axes(bool (*ok)(const drive_axis_cfg &))
{
    for (const drive_axis_cfg &x : drive_cfg.axes)
        if (!ok(x)) return false;
    return true;
}

static void drive_derive(json_node *root)
{
    drive_cfg_t &c = drive_cfg;
    // A 4 mm lead over 200 full steps gives 0.02 mm a full step.
    c.mm_per_full_step = c.full_steps > 0 ? c.lead_mm / c.full_steps : 0;
    // Table metres per motor radian. A 4 mm lead gives 0.004 / 2 pi, about 6.37e-4, so a torque of
    // 1 N m becomes about 1571 N on the table.
    c.m_per_rad = c.lead_mm / 1000 / (2 * std::numbers::pi);
    for (int i = 0; i < c.n_pullout; i++) c.pullout_n[i] = c.m_per_rad > 0 ? c.pullout_nm[i] / c.m_per_rad : 0;
    c.detent_n = c.m_per_rad > 0 ? c.detent_nm / c.m_per_rad : 0;
    // The snap grid is one electrical period, four full steps: 0.08 mm with the figures above.
    c.jump_mm = c.power_up_jump ? 4 * c.mm_per_full_step : 0;
    c.counts_per_mm = c.lead_mm > 0 ? c.encoder_counts_per_rev / c.lead_mm : 0;
    // 4000 counts a revolution on a 4 mm lead are 1000 counts/mm, so the default limit of 4000
    // counts is 4 mm.
    c.fe_limit_mm = c.counts_per_mm > 0 ? c.fe_limit_counts / c.counts_per_mm : 0;
    // kp = 2 pi f L and ki = 2 pi f R, so ki / kp equals R / L. A 2 mH phase at 2000 Hz gives kp
    // of about 25.1 V/A.
    c.kp = 2 * std::numbers::pi * c.current_loop_hz * c.phase_l_h;
    c.ki = 2 * std::numbers::pi * c.current_loop_hz * c.phase_r_ohm;
    c.l3_valid = c.phase_r_ohm > 0 && c.phase_l_h > 0 && c.kt_nm_a > 0 && c.rated_current_a > 0 && c.l3_sub_steps > 0 &&
                 c.pole_pairs > 0;
    // L2 needs an l2 block on axis 0 in the archive, and on every axis both masses and both axial
    // stiffness points positive.
    c.l2_valid = json_path(root, "drives.axes.0.l2") && all_axes([](const drive_axis_cfg &x) {
                     return x.rotating_mass_kg > 0 && x.table_mass_kg > 0 && x.k_axial_n_mm[0] > 0 && x.k_axial_n_mm[1] > 0;
                 });
    // Three masses need masses set to 3 and a valid L2. Every axis also needs positive motor and
    // screw masses, coupling and torsion stiffness, and both rest stiffnesses.
    c.three_masses = c.masses == 3 && c.l2_valid && all_axes([](const drive_axis_cfg &x) {
                         return x.motor_mass_kg > 0 && x.screw_mass_kg > 0 && x.coupling_n_mm > 0 &&
                                x.torsion_gj_nmm2 > 0 && x.k_rest_n_mm[0] > 0 && x.k_rest_n_mm[1] > 0;
                     });
    // Flank impact coefficient from the restitution. The default restitution 1 gives 0, while 0.8
    // at an impact speed of 5 mm/s gives 1.5 × 0.2 / 5 = 0.06 s/mm.
    c.flank_lambda = c.impact_speed_mm_s > 0 ? 1.5 * (1 - c.contact_restitution) / c.impact_speed_mm_s : 0;
    // drive_load has already refused windows longer than the ring, so window only rounds them and
    // floors them at 1 here.
    c.n_smooth = window(c.smoothing_s, c.step_s);
    c.n_smooth_l2 = window(c.l2_smoothing_s, c.step_s);
    c.n_speed = window(0.002, c.step_s);
}

// Damping coefficients come last: they need the pull-out curve as forces.
static void derive_damping(void)
{
    drive_cfg_t &c = drive_cfg;
    double full_step_m = c.mm_per_full_step / 1000;
    // Servo stiffness is the slope of the torque-angle curve at zero lag: 1.5 times the standstill
    // pull-out force per full step, in N/m. 1000 N over 0.02 mm gives 7.5e7 N/m.
    double k_servo = full_step_m > 0 ? 1.5 * drive_pullout_force(0) / full_step_m : 0;   // N/m
    for (drive_axis_cfg &x : c.axes) {
        // With k in N/m and m in kg these come out in N s/m; motor_force scales them by 0.001 for
        // speeds in mm/s.
        x.c_servo_l1 = 2 * c.damping_ratio * std::sqrt(k_servo * x.mass_kg);
        x.c_servo_l2 = x.rotating_mass_kg > 0 ? 2 * c.servo_damping_ratio * std::sqrt(k_servo * x.rotating_mass_kg) : 0;
        x.c_frame = damping_n_s_mm(x.frame_zeta, x.frame_k_n_mm, x.frame_m_kg);
        // Reduced mass of motor and screw, m1 m2 / (m1 + m2); 0 when both are 0.
        double m_pair = x.motor_mass_kg + x.screw_mass_kg > 0 ? x.motor_mass_kg * x.screw_mass_kg / (x.motor_mass_kg + x.screw_mass_kg) : 0;
        x.c_coupling = damping_n_s_mm(c.zeta_coupling, x.coupling_n_mm, m_pair);
        // Critical damping, ratio 1, of the LuGre bristle stiffness against the table mass.
        x.c_lugre = damping_n_s_mm(1, c.lugre_sigma0_n_mm, x.table_mass_kg);
    }
}

bool drive_load(json_node *root, char *msg, size_t size)
{
    // Zeroed first so nothing of an earlier archive survives, the early return below included.
    memset(&drive_cfg, 0, sizeof drive_cfg);
    // A missing section is not an error. present and modelled stay 0, and the run has no drive
    // model.
    if (!json_get(root, "drives")) return true;
    drive_cfg_t &c = drive_cfg;
    c.present = 1;
    // Only "L1" turns modelling on; the default "L0" and any other string leave it off.
    c.modelled = !strcmp(arch_str(root, "L0", "drives.model"), "L1");
    read_main(root);
    read_l3(root);
    read_l2(root);
    for (int a = 0; a < 3; a++) drive_read_axis(root, a);

    // The checks use the raw figures. They need at least two curve points for interpolation, a
    // step in (0, 2 ms], a mass on each axis and a positive following-error limit.
    bool masses = c.axes[0].mass_kg > 0 && c.axes[1].mass_kg > 0 && c.axes[2].mass_kg > 0;
    if (c.n_pullout < 2 || !(c.step_s > 0 && c.step_s <= 0.002) || !masses || !(c.fe_limit_counts > 0)) {
        arch_msg(msg, size, "machine archive: drives: incomplete (pull-out curve, step_s, masses, limit)");
        return false;
    }
    // The L2 window reads the same ring, so it is held to the same length.
    if (std::round(c.smoothing_s / c.step_s) > RING_BEHIND || std::round(0.002 / c.step_s) > RING_BEHIND ||
        std::round(c.l2_smoothing_s / c.step_s) > RING_BEHIND) {
        arch_msg(msg, size, "machine archive: drives: smoothing longer than %d steps", RING_BEHIND);
        return false;
    }
    drive_derive(root);
    derive_damping();
    return true;
}

// ---- the drives at run time ------------------------------------------------------------------
// Power events carry the generation they were scheduled with; any later change on the bus raises
// it, so a newer change voids every pending one.

drive_rec drive[3];

// Power state shared by the sequence below. It holds mains and KM1 contact closed, the
// emergency-stop coil circuit open, the bus up, the generation of pending events, and per axis
// whether its ALM contact is reversed.
static struct {
    uint8_t mains, km1, coil_open, bus;
    uint32_t gen;
    uint8_t alm_reversed[3];
} drive_pw;

// The step code fits the low two bits of an event argument; schedule_step puts the generation
// above them.
enum { STEP_BUS_OFF = 0, STEP_BOOTING = 1, STEP_READY = 2 };

static bool drive_axis_ok(int axis) { return axis >= 0 && axis < 3; }

static char letter(int axis) { return "xyz"[axis]; }

static void drive_trace(int axis, const char *what) { trace_event("drive %c %s %.6f", letter(axis), what, drive[axis].position); }

// origin plus steps over steps per mm. Origin 10 mm and 250 steps at 100 steps/mm give 12.5 mm. An
// axis outside 0 to 2 gives 0.
double drive_command(int axis)
{
    if (!drive_axis_ok(axis)) return 0;
    return drive[axis].origin + (double)drive[axis].steps / plant_cfg.steps_per_mm[axis];
}

// Expects axis 0 to 2. Under L2, restart_command and drive_check work from the rotating side here,
// not the table.
double drive_motor_pos(int axis) { return drive_cfg.l2 ? drive[axis].motor_pos : drive[axis].position; }

// The command side starts over at the motor: origin, field and the whole ring.
static void fill_command(drive_rec &d, double at)
{
    // Setting unchanged to the ring's length counts the whole ring as equal. The next smoothing
    // then takes its shortcut, the commanded speed reads 0, and drive_at_rest's window test passes
    // at once.
    d.origin = d.field = d.smoothed = at;
    for (double &r : d.ring) r = at;
    d.ring_i = 0;
    d.unchanged = DRIVE_RING;
    d.command_speed = 0;
}

static void restart_command(int axis)
{
    // Starting at the motor's own position with steps at 0 makes drive_command equal the motor. A
    // drive that becomes ready or enabled therefore starts with no following error.
    drive_rec &d = drive[axis];
    fill_command(d, drive_motor_pos(axis));
    d.l2_force = d.force = 0;
    d.steps = 0;
    d.ferr = 0;
}

// The rotor snaps to the field's nearest electrical zero when the drive first energises.
static void power_up_jump(int axis)
{
    drive_rec &d = drive[axis];
    // Acts once per power-up. drives_ready sets snap_pending, and the snap waits until the drive
    // is both ready and enabled, so an axis enabled later snaps in drive_enable.
    if (!d.snap_pending || d.state != DRIVE_READY || !d.enabled) return;
    d.snap_pending = 0;
    double jump = drive_cfg.jump_mm;
    // With no jump configured, the pending snap is cleared without moving anything.
    if (jump == 0) return;
    double old = d.origin;
    // Rounds to the nearest multiple of the jump. With 0.08 mm and origin 10.05, 10.05 / 0.08 +
    // 0.5 = 126.125 floors to 126, so the command goes to 10.08 and snap_mm is 0.03.
    double to = jump * std::floor(old / jump + 0.5);
    fill_command(d, to);
    d.snap_mm = to - old;
    trace_event("drive %c snaps %.6f mm at power-up", letter(axis), d.snap_mm);
    plant_pos_jumped(axis, d.snap_mm);
}

void drive_init(const double positions[3])
{
    // Raising the generation voids any power event still pending, since drive_init takes mains,
    // KM1 and bus as up.
    drive_pw.gen++;
    drive_pw.mains = drive_pw.km1 = drive_pw.bus = 1;
    drive_pw.coil_open = 0;
    for (int a = 0; a < 3; a++) {
        drive_pw.alm_reversed[a] = 0;
        drive_rec &d = drive[a];
        // Each record starts from zero: ready but not enabled, no pending snap, no steps. Only
        // positions, bus voltage and at_rest are set.
        d = drive_rec{};
        d.state = DRIVE_READY;
        d.bus_v = d.bus_v_max = drive_cfg.bus_v;
        d.position = d.motor_pos = d.motor_pos_p = d.screw_pos = d.screw_pos_p = positions[a];
        d.at_rest = 1;
        // The L2 rest positions are set before fill_command, so the command starts at the settled
        // rotating side.
        if (drive_cfg.l2) drive_l2_equilibrium(a, positions[a]);
        fill_command(d, drive_motor_pos(a));
    }
}

// ---- the power sequence --------------------------------------------------------------------------

static void power_event(uint64_t arg);

static void schedule_step(double delay_s, int step)
{
    // Generation 5 and STEP_BOOTING pack as 5 << 2 | 1 = 21. power_event compares the upper bits
    // with the generation at firing time.
    sim_schedule(sim_after(delay_s), power_event, (uint64_t)drive_pw.gen << 2 | (uint64_t)step);
}

// Currents, integrators and bus voltage go back to rest values. Enabled flags and step counts are
// kept, and drives_ready later restarts the command.
static void bus_off(void)
{
    for (int a = 0; a < 3; a++) {
        drive_rec &d = drive[a];
        d.state = DRIVE_OFF;
        d.i_a = d.i_b = d.int_a = d.int_b = 0;
        d.bus_v = drive_cfg.bus_v;
        d.ferr = 0;
        plant_pos_invalid(a, "drive off");
        drive_trace(a, "power off");
    }
}

static void bus_on_booting(void)
{
    for (int a = 0; a < 3; a++) {
        drive[a].state = DRIVE_BOOTING;
        drive_trace(a, "power on, booting");
    }
    // Scheduled with the unchanged generation, so the ready step fires unless a bus change comes
    // first.
    schedule_step(drive_cfg.drive_boot_s, STEP_READY);
}

static void drives_ready(void)
{
    for (int a = 0; a < 3; a++) {
        drive_rec &d = drive[a];
        // snap_pending is set first, so an already enabled drive snaps here. restart_command runs
        // before power_up_jump, so the snap rounds the motor's own position.
        d.snap_pending = 1;
        d.state = DRIVE_READY;
        restart_command(a);
        d.at_rest = 0;
        power_up_jump(a);
        drive_trace(a, "ready");
    }
}

static void power_event(uint64_t arg)
{
    // A bus change since scheduling raised gen, so a stale event is dropped.
    if ((uint32_t)(arg >> 2) != drive_pw.gen) return;
    int step = (int)(arg & 3);
    if (step == STEP_BUS_OFF) bus_off();
    else if (step == STEP_BOOTING) bus_on_booting();
    else drives_ready();
    // The bus counts as up from the booting step on, while the drives are still booting.
    drive_pw.bus = step != STEP_BUS_OFF;
    plant_drives_changed();
}

static void km1_closes(void)
{
    drive_pw.km1 = 1;
    // With the mains off, closing only records the contact; drive_mains starts the bus when mains
    // return.
    if (!drive_pw.mains) return;
    // Voiding a pending bus-off keeps the bus up when KM1 recloses within drop plus hold-up time,
    // 15 + 40 ms by default.
    drive_pw.gen++;
    hy_mains(true, drive_cfg.km1_pickup_s);
    // Boot starts after pickup and supply rise, 25 + 150 = 175 ms by default. A bus still up needs
    // no boot.
    if (!drive_pw.bus) schedule_step(drive_cfg.km1_pickup_s + drive_cfg.psu_rise_s, STEP_BOOTING);
}

void drive_mains(bool on)
{
    // Repeating the current state does nothing. With KM1 open, only the mains flag changes.
    if (on == (drive_pw.mains != 0)) return;
    drive_pw.mains = on;
    if (!drive_pw.km1) return;
    drive_pw.gen++;
    hy_mains(on, 0);
    // Off lets the supply hold the bus for psu_holdup_s, 40 ms by default; on boots after
    // psu_rise_s. gen++ voids the opposite pending step, so a dip shorter than the hold-up leaves
    // the bus up.
    if (!on && drive_pw.bus) schedule_step(drive_cfg.psu_holdup_s, STEP_BUS_OFF);
    if (on && !drive_pw.bus) schedule_step(drive_cfg.psu_rise_s, STEP_BOOTING);
}

void drive_estop(bool coil_open)
{
    // Repeats are ignored. Opening the coil drops KM1, and the bus goes off after km1_drop_s plus
    // psu_holdup_s, 55 ms by default.
    if (coil_open == (drive_pw.coil_open != 0)) return;
    drive_pw.coil_open = coil_open;
    if (coil_open) {
        if (!drive_pw.km1) return;
        drive_pw.km1 = 0;
        if (!drive_pw.mains) return;
        drive_pw.gen++;
        hy_mains(false, drive_cfg.km1_drop_s);
        if (drive_pw.bus) schedule_step(drive_cfg.km1_drop_s + drive_cfg.psu_holdup_s, STEP_BUS_OFF);
    } else if (!drive_cfg.km1_latched && !drive_pw.km1) {
        km1_closes();
    }
}

void drive_start(void)
{
    // A latched KM1 closes only while the emergency-stop coil circuit is closed and the contact is
    // still open.
    if (drive_cfg.km1_latched && !drive_pw.coil_open && !drive_pw.km1) km1_closes();
}

bool drive_km1(void) { return drive_pw.km1; }

// ---- enabling, pulses and states -----------------------------------------------------------------

void drive_enable(int axis, bool on)
{
    // Repeating the current enable state, or an axis outside 0 to 2, changes nothing.
    if (!drive_axis_ok(axis) || on == (drive[axis].enabled != 0)) return;
    drive_rec &d = drive[axis];
    d.enabled = on;
    if (on) {
        // With alarm_reset_ena, enabling resets an alarmed drive; otherwise it stays in alarm.
        // Enabling a drive that is off or booting only records the flag, and drives_ready restarts
        // it later.
        if (d.state == DRIVE_ALARM && drive_cfg.alarm_reset_ena) d.state = DRIVE_READY;
        if (d.state == DRIVE_READY) {
            restart_command(axis);
            power_up_jump(axis);
        }
    } else {
        // A disabled drive holds nothing, so its following error is cleared and drive_check skips
        // it.
        d.ferr = 0;
    }
    d.at_rest = 0;
    drive_trace(axis, on ? "enabled" : "disabled");
    plant_drives_changed();
}

// Ready and enabled: only then do pulses count, the motor models apply force and the following
// error is checked.
bool drive_holds(int axis) { return drive_axis_ok(axis) && drive[axis].state == DRIVE_READY && drive[axis].enabled; }

bool drive_pulse(int axis, int dir)
{
    // Pulses to a drive that does not hold are lost and reported by false.
    if (!drive_holds(axis)) return false;
    drive[axis].steps += dir;
    return true;
}

const char *drive_state_name(int axis)
{
    if (!drive_axis_ok(axis)) return "";
    switch (drive[axis].state) {
    case DRIVE_OFF: return "off";
    case DRIVE_BOOTING: return "boot";
    case DRIVE_ALARM: return "alarm";
    // A ready drive shows as ready or disabled by its enable flag.
    default: return drive[axis].enabled ? "ready" : "disabled";
    }
}

// ---- alarms and the ALM chain --------------------------------------------------------------------

void drive_latch(int axis, const char *cause)
{
    // Expects axis 0 to 2. Every latch counts, even on a drive already in alarm, and the cause is
    // cut to 23 characters.
    drive_rec &d = drive[axis];
    plant_pos_invalid(axis, "drive alarm");
    d.alarms++;
    d.state = DRIVE_ALARM;
    snprintf(d.cause, sizeof d.cause, "%s", cause);
    d.at_rest = 0;
    drive_trace(axis, cause);
    plant_drives_changed();
}

void drive_inject_alarm(int axis)
{
    // Only a ready drive can be alarmed this way; it need not be enabled.
    if (drive_axis_ok(axis) && drive[axis].state == DRIVE_READY) drive_latch(axis, "injected");
}

void drive_alm_reversed(int axis, bool on)
{
    if (!drive_axis_ok(axis)) return;
    drive_pw.alm_reversed[axis] = on;
    plant_drives_changed();
}

bool drive_alm_closed(void)
{
    for (int a = 0; a < 3; a++)
        if ((drive[a].state == DRIVE_READY) == (drive_pw.alm_reversed[a] != 0)) return false;
    return true;
}

bool drive_check(int axis)
{
    // Only holding drives are checked. The error is the smoothed command minus drive_motor_pos,
    // the rotating side under L2.
    if (!drive_holds(axis)) return false;
    drive_rec &d = drive[axis];
    d.ferr = d.smoothed - drive_motor_pos(axis);
    if (std::fabs(d.ferr) > d.ferr_max) d.ferr_max = std::fabs(d.ferr);
    // The largest error is kept in open loop too, but open loop never latches. A NaN error fails
    // the comparison and does not latch either.
    if (drive_cfg.open_loop || !(std::fabs(d.ferr) > drive_cfg.fe_limit_mm)) return false;
    drive_latch(axis, "following error");
    return true;
}

// ---- the run summary -----------------------------------------------------------------------------

static const char *model_name(void)
{
    // L3 takes precedence over L2 when both flags are set.
    if (drive_cfg.l3) return "L3";
    if (drive_cfg.l2) return drive_cfg.three_masses ? "L2/3" : "L2";
    return "L1";
}

const char *drive_model_name(void) { return drive_cfg.modelled ? model_name() : "L0"; }
bool drive_bus_on(void) { return drive_pw.bus != 0; }

void drive_summary(FILE *f)
{
    // Without modelling, only the model name is written. Each line ends with a comma for the
    // enclosing JSON object.
    if (!drive_cfg.modelled) {
        fputs("  \"drive_model\": \"L0\",\n", f);
        return;
    }
    const drive_rec *d = drive;
    fprintf(f, "  \"drive_model\": \"%s\", \"drive_bus\": %s, \"drive_states\": [\"%s\", \"%s\", \"%s\"],\n", model_name(),
            drive_pw.bus ? "true" : "false", drive_state_name(0), drive_state_name(1), drive_state_name(2));
    fprintf(f, "  \"drive_alarms\": [%u, %u, %u], \"drive_alarm_causes\": [\"%s\", \"%s\", \"%s\"],\n", d[0].alarms,
            d[1].alarms, d[2].alarms, d[0].cause, d[1].cause, d[2].cause);
    // Errors are kept in mm and written in um.
    fprintf(f, "  \"following_error_um\": [%.3f, %.3f, %.3f], \"following_error_max_um\": [%.3f, %.3f, %.3f],\n",
            d[0].ferr * 1000, d[1].ferr * 1000, d[2].ferr * 1000, d[0].ferr_max * 1000, d[1].ferr_max * 1000,
            d[2].ferr_max * 1000);
    fprintf(f, "  \"cutting_force_max_n\": [%.2f, %.2f, %.2f],\n", drive_outside_max_n[0], drive_outside_max_n[1],
            drive_outside_max_n[2]);
    if (drive_cfg.l2)
        fprintf(f, "  \"l2_motor_mm\": [%.6f, %.6f, %.6f], \"l2_command_mm\": [%.6f, %.6f, %.6f], \"l2_frame_um\": [%.4f, %.4f, %.4f],\n",
                d[0].motor_pos, d[1].motor_pos, d[2].motor_pos, drive_command(0), drive_command(1), drive_command(2),
                d[0].frame_x * 1000, d[1].frame_x * 1000, d[2].frame_x * 1000);
    if (drive_cfg.l3) {
        double amps[3];
        // Magnitude of the two phase currents, sqrt(i_a² + i_b²).
        for (int a = 0; a < 3; a++) amps[a] = std::sqrt(d[a].i_a * d[a].i_a + d[a].i_b * d[a].i_b);
        fprintf(f, "  \"l3_current_a\": [%.3f, %.3f, %.3f], \"l3_bus_v_max\": [%.2f, %.2f, %.2f],\n", amps[0], amps[1],
                amps[2], d[0].bus_v_max, d[1].bus_v_max, d[2].bus_v_max);
    }
    if (drive_cfg.l2 && drive_cfg.three_masses)
        fprintf(f, "  \"l2_screw_mm\": [%.6f, %.6f, %.6f],\n", d[0].screw_pos, d[1].screw_pos, d[2].screw_pos);
}
