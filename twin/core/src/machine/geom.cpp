// Geometric and thermal errors. The axes' commanded positions come in after every change; the
// carriages follow them through the nut's play, and the tool tip's true place follows from the
// carriages' lead, straightness and angular errors, squareness and the thermal growth of screws,
// spindle and frame. The thermal state advances every 0.1 s of virtual time when the dynamic
// model is on.
#include "machine/geom.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/json.h"
#include "machine/drive.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "sim/sim.h"

namespace {

// Works out where the tool tip really lands for commanded X, Y and Z positions, and ages the
// thermal state behind that error. geom_load fills the single record A from the archive's
// "accuracy" section; geom_reset seeds the carriages and geom_commit moves them through the nut's
// dead band, adds up travel and caches the tip in g_tip. tip_of sums each axis's lead, periodic
// and thermal error, the straightness and angular terms through their lever arms, squareness and
// growth. Once geom_thermal_start runs, thermal_tick reschedules itself each tick and moves screw,
// spindle and frame temperatures toward steady values set by friction and spindle load. Every
// setter and tick ends in retip, so the cached tip follows each change of state.
enum { TABLE_MAX = 96 };
// Simulator clock units per tick; TICK_S must name the same interval in seconds, because all
// thermal rates divide by it.
const uint64_t TICK = 2400000;   // 0.1 s
const double TICK_S = 0.1;

// Samples spaced s apart starting at p0; lookup reads any table with n below 2 as zero.
struct table {
    int n;   // 0: absent, reads 0
    double p0, s;
    double v[TABLE_MAX];
};

struct axis_acc {
    table lead;
    double amp, period, phase;
    table straight[3];   // by the other axis's index
    table angle[3];      // A, B, C
    double backlash;     // mm
    uint8_t gravity;
};

struct accuracy {
    uint8_t on;
    axis_acc ax[3];
    double sq_xy, sq_xz, sq_yz;   // rad
    double tip_z0, x_y, x_z, z_y, z_dz, y_x, y_y, y_z;
    double alpha_s;               // 1/K
    double screw_dt[3], bearing[3];
    double growth;                // mm
    uint8_t dynamic;
    double screw_k_per_w, screw_tau, spindle_um_per_w, spindle_tau, bearing_w, copper_w, rated_a;
    double alpha_f, frame_dt, tool_table_mm_k, capacity, conductance, motors_w, spindle_share;
    double ambient_dt;
    double home[3];
    double datum[2], datum_def[2];
};

accuracy A;
// g_carriage holds each carriage after play, g_last the last committed command, g_tip the tip
// cached for it, and g_travel the distance moved since the last thermal tick.
double g_carriage[3], g_last[3], g_tip[3], g_travel[3];
uint8_t g_ticking;
// -1 follows the archive's "enabled" flag; 0 or 1 overrides it.
int g_forced = -1;

const char LETTERS[] = "XYZ";

double lookup(const table &t, double x)
{
    // Interpolates linearly and clamps at both ends. With p0 = 0, s = 10 and v = {0, 2, 6}, x = 15
    // gives u = 1.5, k = 1 and 2 + 0.5 * 4 = 4; x = -5 returns 0 and x = 30 returns 6.
    if (t.n < 2) return 0;
    double u = (x - t.p0) / t.s, k = floor(u);
    if (k < 0) return t.v[0];
    if (k >= t.n - 1) return t.v[t.n - 1];
    int i = (int)k;
    return t.v[i] + (u - k) * (t.v[i + 1] - t.v[i]);
}

// An error table of [position, value] pairs; absent leaves it empty.
bool read_table(json_node *node, table *t, const char *name, char *msg, size_t size)
{
    memset(t, 0, sizeof *t);
    if (!node) return true;
    bool pairs = node->kind == JSON_ARRAY && node->count >= 2 && node->count <= TABLE_MAX;
    for (size_t k = 0; pairs && k < node->count; k++) {
        json_node *p = node->items[k];
        pairs = p && p->kind == JSON_ARRAY && p->count == 2 && p->items[0]->kind == JSON_NUMBER &&
                p->items[1]->kind == JSON_NUMBER;
    }
    if (!pairs) {
        arch_msg(msg, size, "machine archive: accuracy: %s: 2 .. %d [position, value] pairs", name, TABLE_MAX);
        return false;
    }
    // The step comes from the first two positions, and every later position must sit on that grid.
    double p0 = json_num(node->items[0]->items[0], 0), s = json_num(node->items[1]->items[0], 0) - p0;
    for (size_t k = 0; k < node->count; k++) {
        double p = json_num(node->items[k]->items[0], 0);
        // The negated tests also reject NaN. With positions 0, 10, 25, k = 2 fails because 25 is 5
        // away from 20.
        if (!(s > 0) || !(fabs(p - (p0 + (double)k * s)) <= 1e-6)) {
            arch_msg(msg, size, "machine archive: accuracy: %s: positions must be evenly spaced and rising", name);
            return false;
        }
        t->v[k] = json_num(node->items[k]->items[1], 0);
    }
    // n is set only after every check passes, so a rejected table keeps n = 0 and reads zero.
    t->n = (int)node->count, t->p0 = p0, t->s = s;
    return true;
}

bool geom_read_axis(json_node *acc, int a, char *msg, size_t size)
{
    char path[64], name[64];
    snprintf(path, sizeof path, "axes.%c", LETTERS[a]);
    json_node *ax = json_path(acc, path);
    // A missing axis section keeps that axis at the zeros geom_load cleared A to.
    if (!ax) return true;
    axis_acc &x = A.ax[a];
    snprintf(name, sizeof name, "%c lead_um", LETTERS[a]);
    if (!read_table(json_get(ax, "lead_um"), &x.lead, name, msg, size)) return false;
    x.amp = json_num(json_get(ax, "periodic_um"), 0);
    x.period = json_num(json_get(ax, "periodic_mm"), 0);
    x.phase = json_num(json_get(ax, "periodic_phase"), 0);
    for (int o = 0; o < 3; o++) {
        // An axis has no straightness along itself, so straight[a] stays empty.
        if (o == a) continue;
        snprintf(name, sizeof name, "%c straight_um %c", LETTERS[a], LETTERS[o]);
        char key[2] = {LETTERS[o], 0};
        if (!read_table(json_get(json_get(ax, "straight_um"), key), &x.straight[o], name, msg, size)) return false;
    }
    for (int r = 0; r < 3; r++) {
        snprintf(name, sizeof name, "%c angle_urad %c", LETTERS[a], "ABC"[r]);
        char key[2] = {"ABC"[r], 0};
        if (!read_table(json_get(json_get(ax, "angle_urad"), key), &x.angle[r], name, msg, size)) return false;
    }
    // Converts µm to mm.
    x.backlash = json_num(json_get(ax, "backlash_um"), 0) / 1000;
    json_node *g = json_get(ax, "gravity_loaded");
    x.gravity = g && g->kind == JSON_BOOL && g->flag;
    return true;
}

bool flag(json_node *acc, const char *path)
{
    json_node *n = json_path(acc, path);
    return n && n->kind == JSON_BOOL && n->flag;
}

// The carriage for axis position x from the stored carriage c. Under L2 the drive model's nut
// has the play itself.
double play(int a, double x, double c)
{
    if (drive_cfg.l2) return x;
    // Outside L2 the carriage moves only once the command leaves a band of ±h around it. With
    // backlash 0.02 mm, h = 0.01 and c = 5.0: x = 5.005 leaves 5.0, and x = 5.03 gives 5.02. A
    // gravity-loaded axis always sits h below the command.
    double h = A.ax[a].backlash / 2;
    if (A.ax[a].gravity) return x - h;
    if (x > c + h) return x - h;
    if (x < c - h) return x + h;
    return c;
}

// The axis's own error at carriage position c (mm).
double axis_error(int a, double c)
{
    const axis_acc &x = A.ax[a];
    // The table is in µm; the result is in mm.
    double e = lookup(x.lead, c) * 0.001;
    if (x.period > 0) e += 0.001 * x.amp * sin(2 * M_PI * c / x.period + x.phase);
    // Screw expansion grows with distance from the bearing point at bearing[a].
    e += A.alpha_s * A.screw_dt[a] * (c - A.bearing[a]);
    // X and Y also take the frame's temperature rise: the screw stretch from the bearing, less the
    // frame's own expansion between the bearing and the workpiece datum.
    if (a < 2) e += (A.alpha_s * (c - A.bearing[a]) - A.alpha_f * (A.datum[a] - A.bearing[a])) * A.frame_dt;
    return e;
}

// e += sign * (theta x r), theta from the axis's angle tables at c (urad).
void tilt(double e[3], const axis_acc &x, double c, const double r[3], double sign)
{
    // Converts µrad to rad. The cross product below turns the small rotations into a shift at
    // lever arm r.
    double t[3] = {lookup(x.angle[0], c) * 1e-6, lookup(x.angle[1], c) * 1e-6, lookup(x.angle[2], c) * 1e-6};
    e[0] += sign * (t[1] * r[2] - t[2] * r[1]);
    e[1] += sign * (t[2] * r[0] - t[0] * r[2]);
    e[2] += sign * (t[0] * r[1] - t[1] * r[0]);
}

void tip_of(const double q[3], double tip[3])
{
    // zt is the height of the tool tip: tip_z0 plus Z, less the extra tool length.
    double to = plant_cfg.tool_extra_mm, zt = A.tip_z0 + q[2] - to, e[3] = {0, 0, 0}, c[3];
    for (int a = 0; a < 3; a++) {
        c[a] = play(a, q[a], g_carriage[a]);
        // c - q adds the play offset itself to the tip error.
        e[a] += axis_error(a, c[a]) + (c[a] - q[a]);
    }
    const axis_acc &X = A.ax[0], &Y = A.ax[1], &Z = A.ax[2];
    e[1] += lookup(X.straight[1], c[0]) * 0.001;
    e[2] += lookup(X.straight[2], c[0]) * 0.001;
    // Lever arm from X's rotation reference to the tip, for the Abbe error of X's angles.
    const double rx[3] = {0, -A.x_y, zt - A.x_z};
    tilt(e, X, c[0], rx, 1);
    e[0] += lookup(Z.straight[0], c[2]) * 0.001;
    e[1] += lookup(Z.straight[1], c[2]) * 0.001;
    const double rz[3] = {0, -A.z_y, -A.z_dz - to};
    tilt(e, Z, c[2], rz, 1);
    // Y moves the work, so its errors enter with the opposite sign.
    e[0] -= lookup(Y.straight[0], c[1]) * 0.001;
    e[2] -= lookup(Y.straight[2], c[1]) * 0.001;
    const double ry[3] = {q[0] - A.y_x, q[1] - A.y_y, zt - A.y_z};
    tilt(e, Y, c[1], ry, -1);
    // Squareness errors grow with distance from the home positions.
    e[0] += A.sq_xy * (q[1] - A.home[1]) + A.sq_xz * (q[2] - A.home[2]);
    e[1] += A.sq_yz * (q[2] - A.home[2]);
    // Spindle growth lowers the tip. The frame term scales the tool-to-table drift by the frame's
    // temperature rise.
    e[2] += -A.growth + A.tool_table_mm_k * A.frame_dt;
    for (int a = 0; a < 3; a++) tip[a] = q[a] + e[a];
}

void retip(void)
{
    // Recomputes the tip for the last committed command, using the stored carriages.
    if (A.on) tip_of(g_last, g_tip);
}

void thermal_tick(uint64_t)
{
    // Rescheduling comes first, so the chain keeps running even while the dynamic model is off.
    sim_schedule(sim.now + TICK, thermal_tick, 0);
    if (!geom_thermal_dynamic()) return;   // an archive loaded since has no dynamic model
    double ks = geom_texp(-TICK_S / A.screw_tau);
    for (int a = 0; a < 3; a++) {
        // Friction force times speed, where speed is travel in mm over the tick and /1000 gives
        // metres; the travel is cleared once used.
        double p = drive_cfg.axes[a].friction_motor_n * g_travel[a] / TICK_S / 1000;
        g_travel[a] = 0;
        double steady = p * A.screw_k_per_w;
        // First-order lag: the temperature relaxes toward its steady value by the factor for one
        // tick at the screw time constant.
        A.screw_dt[a] = steady + (A.screw_dt[a] - steady) * ks;
    }
    double ps = 0;
    vfd_status_t s;
    hy_status(&s);
    if (s.present) {
        // Speed as a fraction of 24000 rpm and current as a fraction of rated current; with
        // rated_a at 0 the copper term is zero.
        double n = fabs(s.rpm) / 24000, i = A.rated_a > 0 ? s.current_a / A.rated_a : 0;
        // Bearing loss grows with speed to the power 1.5, copper loss with the square of the
        // current.
        ps = A.bearing_w * pow(n, 1.5) + A.copper_w * i * i;
    }
    double gs = A.spindle_um_per_w * ps / 1000;
    A.growth = gs + (A.growth - gs) * geom_texp(-TICK_S / A.spindle_tau);
    // Steady frame rise is the heat into the frame over its conductance, on top of ambient.
    double steady = (ps * A.spindle_share + A.motors_w) / A.conductance + A.ambient_dt;
    A.frame_dt = steady + (A.frame_dt - steady) * geom_texp(-A.conductance * TICK_S / A.capacity);
    if (plant_work_hook.heat_step) plant_work_hook.heat_step(TICK_S);
    retip();
}

} // namespace

// A value of 1 makes a missing "accuracy" section an error in geom_load.
void geom_force(int n) { g_forced = n; }

bool geom_load(json_node *root, char *msg, size_t size)
{
    // Clearing first makes missing keys read zero and drops any errors left from an earlier
    // archive.
    memset(&A, 0, sizeof A);
    for (int a = 0; a < 3; a++) {
        double lo = arch_num(root, 0, "axes.%d.travel.0", a), hi = arch_num(root, 0, "axes.%d.travel.1", a);
        // Home sits at the low end when home_dir is "-", otherwise at the high end; "+" is the
        // default.
        A.home[a] = !strcmp(arch_str(root, "+", "axes.%d.home_dir", a), "-") ? lo : hi;
        // The X and Y datum defaults to the middle of travel, and geom_set_datum restores it from
        // datum_def.
        if (a < 2) A.datum[a] = A.datum_def[a] = (lo + hi) / 2;
    }
    json_node *acc = json_get(root, "accuracy");
    if (!acc) {
        if (g_forced == 1) {
            arch_msg(msg, size, "--geom on: the machine archive has no \"accuracy\" section");
            return false;
        }
        return true;
    }
    // A forced value overrides the archive's flag.
    A.on = g_forced >= 0 ? g_forced == 1 : flag(acc, "enabled");
    for (int a = 0; a < 3; a++)
        if (!geom_read_axis(acc, a, msg, size)) {
            A.on = 0;
            return false;
        }
    A.sq_xy = json_path_num(acc, "square_urad.xy") * 1e-6;
    A.sq_xz = json_path_num(acc, "square_urad.xz") * 1e-6;
    A.sq_yz = json_path_num(acc, "square_urad.yz") * 1e-6;
    A.tip_z0 = json_path_num(acc, "abbe.tip_z0");
    A.x_y = json_path_num(acc, "abbe.X.y"), A.x_z = json_path_num(acc, "abbe.X.z");
    A.z_y = json_path_num(acc, "abbe.Z.y"), A.z_dz = json_path_num(acc, "abbe.Z.dz");
    A.y_x = json_path_num(acc, "abbe.Y.x"), A.y_y = json_path_num(acc, "abbe.Y.y"),
    A.y_z = json_path_num(acc, "abbe.Y.z");
    // µm/(m·K) to 1/K, defaulting to 11.6.
    A.alpha_s = json_path_num(acc, "thermal.alpha_um_m_k", 11.6) * 1e-6;
    char path[48];
    for (int a = 0; a < 3; a++) {
        snprintf(path, sizeof path, "thermal.screw_dt_k.%d", a);
        A.screw_dt[a] = json_path_num(acc, path);
        snprintf(path, sizeof path, "thermal.bk_at.%d", a);
        A.bearing[a] = json_path_num(acc, path);
    }
    A.growth = json_path_num(acc, "thermal.spindle_growth_um") / 1000;
    A.dynamic = flag(acc, "thermal.dynamic.enabled");
    A.screw_k_per_w = json_path_num(acc, "thermal.dynamic.screw_k_per_w");
    A.screw_tau = json_path_num(acc, "thermal.dynamic.screw_tau_s", 900);
    A.spindle_um_per_w = json_path_num(acc, "thermal.dynamic.spindle_um_per_w");
    A.spindle_tau = json_path_num(acc, "thermal.dynamic.spindle_tau_s", 600);
    A.bearing_w = json_path_num(acc, "thermal.dynamic.spindle_bearing_w_at_24000");
    A.copper_w = json_path_num(acc, "thermal.dynamic.spindle_copper_w_rated");
    A.rated_a = arch_num(root, 5, "spindle.motor.rated_current_a");
    A.alpha_f = json_path_num(acc, "thermal.frame.alpha_um_m_k", 23.1) * 1e-6;
    A.ambient_dt = json_path_num(acc, "thermal.ambient_dt_k");
    // The frame starts at the ambient rise plus its own stated rise.
    A.frame_dt = json_path_num(acc, "thermal.frame.dt_k") + A.ambient_dt;
    A.tool_table_mm_k = json_path_num(acc, "thermal.frame.tool_to_table_um_k") / 1000;
    A.capacity = json_path_num(acc, "thermal.frame.capacity_j_k", 48000);
    A.conductance = json_path_num(acc, "thermal.frame.g_w_k", 9);
    A.motors_w = json_path_num(acc, "thermal.frame.motors_w");
    A.spindle_share = json_path_num(acc, "thermal.frame.spindle_share");
    // Time constants, capacity and conductance that are zero or not numbers turn the dynamic model
    // off, since thermal_tick divides by them.
    if (!(A.screw_tau > 0) || !(A.spindle_tau > 0) || !(A.capacity > 0) || !(A.conductance > 0)) A.dynamic = 0;
    return true;
}

bool geom_on(void) { return A.on; }
bool geom_thermal_dynamic(void) { return A.on && A.dynamic; }

void geom_reset(const double axes[3])
{
    for (int a = 0; a < 3; a++) {
        // A gravity-loaded carriage starts h below the command, where play would put it.
        g_carriage[a] = axes[a] - (A.ax[a].gravity && !drive_cfg.l2 ? A.ax[a].backlash / 2 : 0);
        g_last[a] = axes[a];
    }
    if (A.on) tip_of(g_last, g_tip);
    else memcpy(g_tip, g_last, sizeof g_tip);
}

void geom_commit(const double axes[3])
{
    if (!A.on) return;
    for (int a = 0; a < 3; a++) {
        // play needs the previous carriage and travel needs the previous command, so g_last is
        // updated only after both.
        g_carriage[a] = play(a, axes[a], g_carriage[a]);
        g_travel[a] += fabs(axes[a] - g_last[a]);
        g_last[a] = axes[a];
    }
    tip_of(g_last, g_tip);
}

void geom_tip(const double axes[3], double tip[3])
{
    // Evaluates any position with the current carriages and commits nothing.
    if (A.on) return tip_of(axes, tip);
    for (int a = 0; a < 3; a++) tip[a] = axes[a];
}

const double *geom_last_tip(void) { return g_tip; }

void geom_error(double out[3])
{
    for (int a = 0; a < 3; a++) out[a] = A.on ? g_tip[a] - g_last[a] : 0;
}

double geom_carriage(int axis, double position)
{
    if (!A.on || axis < 0 || axis > 2) return position;
    double c = play(axis, position, g_carriage[axis]);
    // Only the axis's own error; cross-axis, angular and squareness terms are left out.
    return c + axis_error(axis, c);
}

void geom_set_thermal(int index, double value)
{
    // Indexes 0 to 2 are screw rises in K, 3 is spindle growth in µm, 4 the frame rise and 5
    // ambient; any other index returns without retip.
    switch (index) {
    case 0:
    case 1:
    case 2: A.screw_dt[index] = value; break;
    case 3: A.growth = value / 1000; break;
    case 4: A.frame_dt = value; break;
    case 5:
        A.ambient_dt = value;
        // Without the dynamic model the frame simply follows ambient.
        if (!A.dynamic) A.frame_dt = value;
        break;
    default: return;
    }
    retip();
}

double geom_thermal_get(int index)
{
    switch (index) {
    case 0:
    case 1:
    case 2: return A.screw_dt[index];
    case 3: return A.growth * 1000;
    case 4: return A.frame_dt;
    case 5: return A.ambient_dt;
    default: return 0;
    }
}

void geom_thermal_cool(double t)
{
    if (!(t > 0)) return;
    // Decays the screw rises and spindle growth toward zero over t seconds; a time constant of
    // zero clears them at once.
    for (double &s : A.screw_dt) s = A.screw_tau > 0 ? s * geom_texp(-t / A.screw_tau) : 0;
    A.growth = A.spindle_tau > 0 ? A.growth * geom_texp(-t / A.spindle_tau) : 0;
    if (A.dynamic && A.capacity > 0)
        A.frame_dt = A.ambient_dt + (A.frame_dt - A.ambient_dt) * geom_texp(-A.conductance * t / A.capacity);
    else
        A.frame_dt = A.ambient_dt;
    retip();
}

void geom_set_datum(const stock_pose_t *pose)
{
    // A pose begins with the machine X and Y of the workpiece's origin.
    const double *xy = reinterpret_cast<const double *>(pose);
    // A null pose puts the datum back at the middle of travel.
    for (int a = 0; a < 2; a++) A.datum[a] = xy ? xy[a] : A.datum_def[a];
    retip();
}

double geom_frame_dt(void) { return A.on ? A.frame_dt : 0; }
double geom_ambient_dt(void) { return A.on ? A.ambient_dt : 0; }
double geom_texp(double x) { return dexp(x); }

void geom_thermal_start(void)
{
    // g_ticking is never cleared, so only one tick chain ever runs; clearing travel makes the
    // first tick count only moves made after the start.
    if (!geom_thermal_dynamic() || g_ticking) return;
    memset(g_travel, 0, sizeof g_travel);
    g_ticking = 1;
    sim_schedule(sim.now + TICK, thermal_tick, 0);
}

void geom_summary(char *buf, size_t size)
{
    double err[3], pl[3];
    for (int a = 0; a < 3; a++) {
        // Reported in µm: tip error and play are measured from the last command.
        err[a] = A.on ? (g_tip[a] - g_last[a]) * 1000 : 0;
        pl[a] = A.on ? (g_carriage[a] - g_last[a]) * 1000 : 0;
    }
    snprintf(buf, size,
             "\"geom\": {\"on\": %s, \"tip_err_um\": [%.3f, %.3f, %.3f], \"play_um\": [%.3f, %.3f, %.3f], "
             "\"screw_dt_k\": [%.3f, %.3f, %.3f], \"spindle_growth_um\": %.3f, \"frame_dt_k\": %.4f, "
             "\"ambient_dt_k\": %.3f}",
             A.on ? "true" : "false", err[0], err[1], err[2], pl[0], pl[1], pl[2], A.screw_dt[0], A.screw_dt[1],
             A.screw_dt[2], A.growth * 1000, A.frame_dt, A.ambient_dt);
}
