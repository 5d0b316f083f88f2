// Plant state and fixed-step physics. With ideal steps (L0) every accepted pulse moves its axis
// at the pulse's tick and everything is evaluated at once; with modelled drives the pulses go to
// the drives and one physics event a step_ticks advances them, cutting moves short at hard stops
// and collisions and timing switch and probe edges inside the step.
#include "machine/plant.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/pins.h"
#include "machine/probe.h"
#include "machine/zone.h"
#include "sim/cost.h"
#include "sim/hil.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/trace.h"

// Moves the three axes from the board's step and enable outputs in one of two modes chosen by
// drive_modelled(). With ideal steps, plant_on_step runs each pulse through take_step against hard
// stops and collisions, then updates geometry, workpiece and probe once per call. With modelled
// drives, pulses go to drive_pulse and start_ticking begins a chain of physics_event calls every
// step_ticks until the drives rest. Each event clamps and collision-cuts every axis, times switch
// and probe edges inside the step, and records a segment that plant_pos interpolates. The static g
// holds position, validity and speed windows, and plant_init must run at each firmware start.
plant_rec plant;
plant_hooks plant_hook;
plant_work plant_work_hook;

// The workpiece hears of motion only when a move hook is set.
static void work_move(const double from[3], const double to[3], uint64_t t0, uint64_t t1)
{
    if (plant_work_hook.move) plant_work_hook.move(from, to, t0, t1);
}

// A hundred windows make a second, so a window's step sum times 100 over steps/mm is mm/s.
static const uint64_t WINDOW_TICKS = 10 * SIM_MS;   // kinematics windows

// Signed steps of one axis summed in 10 ms windows, for peak speed and speed change.
struct kin_window {
    // Index of the open window, sim.now / WINDOW_TICKS.
    int64_t window;
    // Signed steps counted in the open window.
    int32_t sum;
    // Sums of the last five closed windows, slot count % 5.
    int32_t ring[5];
    // Windows closed so far; the ring is full once this reaches 5.
    uint32_t count;
    // Consecutive closed windows with no steps.
    int32_t idle;
};

static struct {
    // Where each axis is: moved per accepted step with ideal steps, and copied from each physics
    // step with modelled drives.
    double pos_mm[3];
    // The last physics step's segment: from seg_x0 at seg_t0 to seg_x1 at seg_t1.
    double seg_x0[3], seg_x1[3];
    uint64_t seg_t0, seg_t1;
    uint64_t step_ticks;
    uint8_t ticking;
    uint8_t powered;
    // Bit a set while axis a's position is valid; pos_why holds the reason it is not.
    uint16_t pos_valid;
    char pos_why[3][32];
    double pos_jump[3];
    // The homed axes plant_foreground last saw, so it can spot newly homed ones.
    uint16_t homed_seen;
    kin_window kin[3];
    uint16_t homed_now;   // as the board last told it
} g;

static double spm(int a) { return plant_cfg.steps_per_mm[a]; }

// With 400 steps/mm, 800 steps from a power-on position of 10 mm give 12 mm.
static double commanded(int a) { return (double)plant.steps[a] / spm(a) + plant_cfg.power_on_pos[a]; }

// ---- position validity -------------------------------------------------------------------------

void plant_pos_invalid(int axis, const char *why)
{
    if (axis < 0 || axis > 2) return;
    // Traced only when the axis was valid or had no reason. An axis already invalid just has its
    // reason replaced, so "not homed" followed by "lost steps" is silent.
    if ((g.pos_valid >> axis & 1) || !g.pos_why[axis][0])
        trace_event("position %c invalid: %s", 'x' + axis, why);
    // Reasons longer than 31 characters are cut.
    snprintf(g.pos_why[axis], sizeof g.pos_why[axis], "%s", why);
    g.pos_valid &= (uint16_t)~(1u << axis);
}

void plant_pos_jumped(int axis, double mm)
{
    if (axis < 0 || axis > 2) return;
    g.pos_jump[axis] = mm;
    // A zero jump is recorded without touching validity.
    if (mm != 0) plant_pos_invalid(axis, "power-up jump");
}

// Every homed axis then counts as fresh at the next plant_foreground and is marked valid again.
void plant_forget_homed(void) { g.homed_seen = 0; }

// Only recorded here; validity changes in plant_foreground.
void plant_set_homed(uint16_t axes) { g.homed_now = axes; }

__attribute__((noinline)) static void homed_now_valid(uint16_t homed, uint16_t fresh)
{
    for (int a = 0; a < 3; a++) {
        if (!(fresh >> a & 1)) continue;
        g.pos_why[a][0] = 0;
        g.pos_valid |= (uint16_t)(1u << a);
        trace_event("position %c valid: homed", 'x' + a);
    }
    g.homed_seen = homed;
}

// Every main-loop turn comes here; an axis is newly homed a few times a run.
void plant_foreground(void)
{
    // While the simulation is unpowered nothing counts as homed, so axes homed after power returns
    // are fresh again.
    uint16_t homed = sim.powered ? g.homed_now : 0;
    // Homed 0b011 with 0b001 seen gives fresh 0b010; axes no longer homed just drop from
    // homed_seen and stay valid.
    uint16_t fresh = (uint16_t)(homed & ~g.homed_seen);
    if (fresh) homed_now_valid(homed, fresh);
    else g.homed_seen = homed;
}

uint16_t plant_pos_valid(void) { return g.pos_valid; }

const char *plant_pos_why(int axis) { return axis >= 0 && axis < 3 ? g.pos_why[axis] : ""; }

double plant_pos_jump(int axis) { return axis >= 0 && axis < 3 ? g.pos_jump[axis] : 0; }

// ---- motion statistics -------------------------------------------------------------------------

static void close_windows(int a, int64_t n)
{
    kin_window &k = g.kin[a];
    while (k.window < n) {
        // Five empty windows already left five zeros in the ring, so the remaining empty windows
        // would change nothing and are skipped.
        if (k.idle >= 5 && k.sum == 0) {
            k.window = n;   // a long pause: nothing more to learn from empty windows
            break;
        }
        // 40 steps in a window at 400 steps/mm give 40 * 100 / 400 = 10 mm/s.
        double v = std::fabs((double)k.sum) * 100 / spm(a);
        if (v > plant.peak_speed[a]) plant.peak_speed[a] = v;
        int slot = (int)(k.count % 5);
        // The slot still holds the sum from five windows back, so dv is the change in speed over
        // 50 ms. It is taken only once the ring has been filled.
        if (k.count >= 5) {
            double dv = std::fabs((double)k.sum - k.ring[slot]) * 100 / spm(a);
            if (dv > plant.peak_dv[a]) plant.peak_dv[a] = dv;
        }
        k.ring[slot] = k.sum;
        k.idle = k.sum == 0 ? k.idle + 1 : 0;
        k.sum = 0;
        k.count++;
        k.window++;
    }
}

static void count_step(int a, int step)
{
    // Inside the current window without dividing: windows start at multiples of WINDOW_TICKS.
    kin_window &k = g.kin[a];
    // The window start is k.window * WINDOW_TICKS, so the division runs only when a step falls
    // past the open window.
    if (sim.now - (uint64_t)k.window * WINDOW_TICKS >= WINDOW_TICKS) close_windows(a, (int64_t)(sim.now / WINDOW_TICKS));
    k.sum += step;
}

static void follow_extremes(int a)
{
    if (g.pos_mm[a] < plant.travel_min[a]) plant.travel_min[a] = g.pos_mm[a];
    if (g.pos_mm[a] > plant.travel_max[a]) plant.travel_max[a] = g.pos_mm[a];
}

void plant_stats_reset(void)
{
    memset(plant.limit_edges, 0, sizeof plant.limit_edges);
    plant.probe_edges = plant.touches = 0;
    plant.max_deflection_mm = 0;
    for (int a = 0; a < 3; a++) {
        g.kin[a] = kin_window{};
        // Counting starts in the current window, and the travel extremes at the current position;
        // lost, ignored and pulse counts are left as they are.
        g.kin[a].window = (int64_t)(sim.now / WINDOW_TICKS);
        plant.peak_speed[a] = plant.peak_dv[a] = 0;
        plant.travel_min[a] = plant.travel_max[a] = g.pos_mm[a];
    }
}

void plant_stats_flush(void)
{
    // Closes the open window so its steps reach the peaks. The five empty windows after it let the
    // drop to rest count toward peak_dv.
    for (int a = 0; a < 3; a++) close_windows(a, g.kin[a].window + 6);
}

// ---- readers -----------------------------------------------------------------------------------

bool plant_powered(void) { return g.powered; }

double plant_pos(int axis)
{
    if (axis < 0 || axis > 2) return 0;
    // Ideal steps: the position is the accepted steps.
    if (!drive_modelled()) return commanded(axis);
    // Inside the last segment the position is linear in time: t0 1000, t1 1100 and now 1050 give
    // the midpoint. Equal ends, as after power-on, skip the division. Because the segment starts
    // when the physics has already computed seg_x1, the reported position trails it by up to one
    // step.
    if (sim.now < g.seg_t1 && g.seg_t1 != g.seg_t0)
        return g.seg_x0[axis] + (g.seg_x1[axis] - g.seg_x0[axis]) * (double)(sim.now - g.seg_t0) /
                                    (double)(g.seg_t1 - g.seg_t0);
    return g.seg_x1[axis];
}

int64_t plant_lost(int axis)
{
    if (axis < 0 || axis > 2) return 0;
    if (!drive_modelled()) return plant.lost[axis];
    // Modelled drives keep no lost count; it is the gap rounded to whole steps.
    return (int64_t)std::llround(std::fabs(commanded(axis) - plant_pos(axis)) * spm(axis));
}

double plant_gap(int axis)
{
    if (axis < 0 || axis > 2) return 0;
    // With ideal steps, gap uses the unsigned lost count, while plant_behind uses the signed sum.
    return drive_modelled() ? commanded(axis) - plant_pos(axis) : (double)plant.lost[axis] / spm(axis);
}

double plant_behind(int axis)
{
    if (axis < 0 || axis > 2) return 0;
    return drive_modelled() ? plant_gap(axis) : (double)plant.behind[axis] / spm(axis);
}

double plant_carriage(int axis) { return geom_carriage(axis, g.pos_mm[axis]); }

// ---- collisions --------------------------------------------------------------------------------

static const char *part_name(int part)
{
    // Parts from 100 up are groups; lower numbers are spindle parts.
    if (part >= 100) return part - 100 < plant_n_groups ? plant_groups[part - 100].name : "?";
    return part >= 0 && part < plant_cfg.n_spindle_parts ? plant_cfg.spindle_parts[part].name : "?";
}

static const char *item_name(int item)
{
    // Item -1 is the workpiece.
    if (item == -1) return "workpiece";
    return item >= 0 && item < plant_cfg.n_zone_items ? plant_cfg.zone_items[item].name : "?";
}

struct hit {
    int part, item;
};

static bool collides(const double from[3], const double to[3], hit *h)
{
    return zone_hit(from, to, &h->part, &h->item) != 0;
}

static void note(const hit &h, const double at[3], uint64_t tick)
{
    note_collision(part_name(h.part), item_name(h.item), at, tick);
}

// ---- probe and setter --------------------------------------------------------------------------

static bool probe_on_work(void)
{
    return plant_work_active() && plant_work_hook.probe_mounted && plant_work_hook.probe_mounted();
}

static void table_frame(const double tip[3], double p[3])
{
    // Tip in table coordinates: X and Y from the table origin, Z from the reference tip height on
    // the table.
    p[0] = tip[0] - plant_cfg.table_origin[0];
    p[1] = tip[1] - plant_cfg.table_origin[1];
    p[2] = tip[2] - plant_cfg.ref_tip_on_table_z;
}

// True when neither device can change: no plunger and no workpiece, or the tool high above the
// plunger with nothing in contact and no workpiece. `work`: plant_work_active(), asked once a step.
static bool probe_idle(const double tip[3], bool work)
{
    if (work) return false;
    int plunger = zone_plunger();
    if (plunger < 0) return true;
    // Bottom of spindle part 0 in table Z, less the tool's extra length; above the plunger's top
    // nothing can touch it.
    double bottom = tip[2] - plant_cfg.ref_tip_on_table_z + plant_cfg.spindle_parts[0].h0 - plant_cfg.tool_extra_mm;
    return bottom > plant_cfg.zone_items[plunger].max[2] && !plant.probe_contact && !setter.pressed;
}

static bool pressed_at(const double tip[3])
{
    if (zone_plunger() < 0) return false;
    double p[3];
    table_frame(tip, p);
    return setter_pressed(p);
}

static void store_seat(const double tip[3])
{
    // Only the typical probe model keeps a seat state.
    if (plant_tp_typical()) tp.seat_open = tp_seat_open(tip, tp.contact);
}

// Ideal steps: everything at once, the probe's motion smoothed over step groups.
static void probe_after_steps(bool geom, bool work)
{
    // The tip from the geometry when it is on, otherwise the axis positions themselves.
    const double *tip = geom ? geom_last_tip() : g.pos_mm;
    if (probe_idle(tip, work)) return;
    if (probe_on_work()) {
        // The first call seeds prev_tip so the smoothed motion starts from zero.
        if (!tp.prev_valid) {
            memcpy(tp.prev_tip, tip, sizeof tp.prev_tip);
            tp.prev_valid = 1;
        }
        // An average over about 64 calls of the per-call displacement, so single-step jumps reach
        // tp_update smoothed.
        for (int a = 0; a < 3; a++) tp.motion[a] += (tip[a] - tp.prev_tip[a] - tp.motion[a]) / 64;
        tp_update(tp.prev_tip, tip, tp.motion);
        memcpy(tp.prev_tip, tip, sizeof tp.prev_tip);
    }
    bool contact = probe_contact(tip);
    bool pressed = pressed_at(tip);
    // Ideal steps: an edge is counted and the pin is applied at once, at sim.now.
    if (contact != (plant.probe_contact != 0)) {
        plant.probe_edges++;
        plant.probe_contact = contact;
        apply_probe_pin();
    }
    store_seat(tip);
    if (pressed != (setter.pressed != 0)) pl_setter_changed(pressed, sim.now);
}

static void probe_pin_event(uint64_t) { apply_probe_pin(); }

static void tip_between(const double a[3], const double b[3], double f, double tip[3])
{
    double axes[3];
    for (int i = 0; i < 3; i++) axes[i] = a[i] + (b[i] - a[i]) * f;
    geom_tip(axes, tip);
}

// Physics step: a contact change is timed inside the step by bisection.
static void probe_after_physics(const double old[3], const double cur[3], uint64_t t0)
{
    double tip[3], tip_old[3];
    geom_tip(cur, tip);
    if (probe_idle(tip, plant_work_active())) return;
    if (probe_on_work()) {
        geom_tip(old, tip_old);
        double motion[3] = {tip[0] - tip_old[0], tip[1] - tip_old[1], tip[2] - tip_old[2]};
        tp_update(tip_old, tip, motion);
    }
    bool contact = probe_contact(tip);
    bool pressed = pressed_at(tip);
    uint64_t tick = sim.now;
    if (contact != (plant.probe_contact != 0)) {
        double lo = 0, hi = 1, at[3];
        // Thirty halvings of the step fraction; hi ends at a fraction where contact already has
        // its new state, to 2^-30 of a step.
        for (int i = 0; i < 30; i++) {
            double mid = (lo + hi) / 2;
            tip_between(old, cur, mid, at);
            if (probe_contact(at) == contact) hi = mid;
            else lo = mid;
        }
        plant.probe_edges++;
        plant.probe_contact = contact;
        // The contact state changes now, but the pin follows at the scheduled tick inside the
        // step.
        tick = t0 + (uint64_t)((double)g.step_ticks * hi);
        sim_schedule(tick, probe_pin_event, 0);
    }
    store_seat(tip);
    // The setter changes at the probe's edge tick when both change in the same step, otherwise at
    // sim.now.
    if (pressed != (setter.pressed != 0)) pl_setter_changed(pressed, tick);
}

// ---- ideal steps -------------------------------------------------------------------------------

// One accepted L0 step of axis a; false when it was lost at a hard stop or a collision.
static bool take_step(int a, int step)
{
    double next = (double)(plant.steps[a] + step) / spm(a) + plant_cfg.power_on_pos[a];
    double to[3] = {g.pos_mm[0], g.pos_mm[1], g.pos_mm[2]};
    to[a] = next;
    hit h;
    // Collisions are checked only inside the hard stops.
    bool stopped = next < plant_cfg.hard_stop_min[a] || next > plant_cfg.hard_stop_max[a];
    if (!stopped && collides(g.pos_mm, to, &h)) {
        note(h, to, sim.now);
        stopped = true;
    }
    if (stopped) {
        // A lost step leaves steps unchanged, so the commanded position stays at the last accepted
        // step.
        plant.lost[a]++;
        plant.behind[a] += step;
        plant_pos_invalid(a, "lost steps");
        return false;
    }
    plant.steps[a] += step;
    g.pos_mm[a] = next;
    follow_extremes(a);
    // A switch level change is applied to the inputs at this pulse's tick.
    if (pl_switch_level(&plant_switch.axis[a], &plant_cfg.switches[a], sim.now, plant_carriage(a), pl_sensor_source()))
        update_inputs(a, sim.now);
    if (pl_flaky()) pl_flex(a, 1 / spm(a));
    return true;
}

static void physics_event(uint64_t);

static void start_ticking(void)
{
    // Does nothing until power-on and with ideal steps; the ticking flag keeps one chain of
    // physics events.
    if (!g.powered || !drive_modelled() || g.ticking) return;
    g.ticking = 1;
    sim_schedule(sim.now, physics_event, 0);
}

void plant_on_step(uint16_t step_bits, uint16_t dir_bits)
{
    hil_log_step(step_bits, dir_bits);
    double old[3] = {g.pos_mm[0], g.pos_mm[1], g.pos_mm[2]};
    bool moved = false;
    // Only X, Y and Z step bits are used; bits &= bits - 1 clears each lowest set bit after its
    // axis is handled.
    for (unsigned bits = step_bits & 7u; bits; bits &= bits - 1) {
        int a = __builtin_ctz(bits);
        // With dir_sign 1, a set direction bit gives a step of -1.
        int step = (dir_bits >> a & 1) ? -plant_cfg.dir_sign[a] : plant_cfg.dir_sign[a];
        plant.pulses[a]++;
        if (plant_hook.odo_step) plant_hook.odo_step(a, step, -plant_cfg.dir_sign[a]);
        count_step(a, step);
        if (drive_modelled()) {
            // Modelled: every pulse counts as commanded, even one the drive refuses.
            plant.steps[a] += step;
            if (!drive_pulse(a, step)) plant.ignored[a]++;
        } else if (!(plant.enable_bits >> a & 1)) {
            plant.ignored[a]++;
        } else {
            moved |= take_step(a, step);
        }
    }
    // Modelled drives move only in physics_event.
    if (drive_modelled()) {
        start_ticking();
        return;
    }
    bool geom = geom_on();   // asked once a pulse, as is whether a workpiece is on the table
    bool work = plant_work_active();
    if (moved) {
        if (geom) {
            double from[3];
            memcpy(from, geom_last_tip(), sizeof from);
            geom_commit(g.pos_mm);
            // Ideal steps move the workpiece's tool instantly: t0 and t1 are both now.
            if (work) work_move(from, geom_last_tip(), sim.now, sim.now);
        } else if (work) {
            work_move(old, g.pos_mm, sim.now, sim.now);
        }
        near_check(g.pos_mm);
        group_near_check(g.pos_mm);
    }
    // The probe is evaluated after any pulse on X, Y or Z, even a lost one.
    if (step_bits & 7) probe_after_steps(geom, work);
}

void plant_on_enable(uint8_t bits)
{
    hil_log_enable(bits);
    plant.enable_bits = bits;
    if (!drive_modelled()) return;
    // Modelled drives get each axis's enable bit.
    for (int a = 0; a < 3; a++) drive_enable(a, bits >> a & 1);
}

// ---- the physics step (modelled drives) --------------------------------------------------------

// The part of the move from cur to target along axis a that is free of collisions.
static double free_target(const double cur[3], int a, double target, uint64_t t0)
{
    double to[3] = {cur[0], cur[1], cur[2]};
    to[a] = target;
    hit h, probe;
    if (!collides(cur, to, &h)) return target;
    double lo = 0, hi = 1;
    // Forty halvings; lo ends at the largest fraction found free of collision, and probe is only
    // scratch.
    for (int i = 0; i < 40; i++) {
        double mid = (lo + hi) / 2;
        to[a] = cur[a] + (target - cur[a]) * mid;
        if (collides(cur, to, &probe)) hi = mid;
        else lo = mid;
    }
    // Under 1e-9 mm counts as no movement, so the axis stays put.
    double f = std::fabs(target - cur[a]) * lo < 1e-9 ? 0 : lo;
    to[a] = cur[a] + (target - cur[a]) * f;
    // The first hit is noted at its tick inside the step.
    note(h, to, t0 + (uint64_t)((double)g.step_ticks * f));
    return to[a];
}

// Limit sensor edges inside the step, each at the tick where the carriage crossed its threshold.
static void switch_crossings(int a, double from, double to, uint64_t t0)
{
    double c_old = geom_carriage(a, from), c_new = geom_carriage(a, to);
    for (int end = 0; end < 2; end++) {
        double th;
        if (!pl_switch_cross(&plant_switch.axis[a], &plant_cfg.switches[a], end, sim.now, c_old, c_new, pl_sensor_source(), &th))
            continue;
        // The tick is interpolated by carriage travel: from 0 to 0.1 with the threshold at 0.025
        // and step_ticks 100 gives t0 + 25.
        update_inputs(a, t0 + (uint64_t)((double)g.step_ticks * (th - c_old) / (c_new - c_old)));
    }
}

// One axis of the physics step; true when it moved.
static bool physics_axis(int a, double cur[3], uint64_t t0)
{
    double p, v;
    drive_propose(a, &p, &v);
    // The drive's proposal is clamped to the hard stops.
    double target = std::fmin(std::fmax(p, plant_cfg.hard_stop_min[a]), plant_cfg.hard_stop_max[a]);
    bool clamped = target != p;
    // No motion: the drive commits at its place, told whether a stop held it.
    if (target == cur[a]) {
        drive_commit(a, clamped, cur[a], v);
        return false;
    }
    double reached = free_target(cur, a, target, t0);
    bool blocked = reached != target || clamped;
    target = reached;
    // Blocking invalidates the axis only when it ends more than one step from the commanded
    // position.
    if (blocked && std::fabs(commanded(a) - target) > 1 / spm(a)) plant_pos_invalid(a, "blocked");
    if (target == cur[a]) {
        drive_commit(a, blocked, cur[a], v);
        return false;
    }
    // Moving while the drive does not hold it makes the position untrustworthy.
    if (!drive_holds(a)) plant_pos_invalid(a, "moved unheld");
    // Crossings are timed from the old position before cur is updated.
    switch_crossings(a, cur[a], target, t0);
    if (pl_flaky()) pl_flex(a, std::fabs(target - cur[a]));
    cur[a] = target;
    drive_commit(a, blocked, target, v);
    return true;
}

static void physics_event(uint64_t)
{
    // The cost class is set for this event and restored at the end.
    uint8_t was = cost_enter(3);
    uint64_t t0 = sim.now;
    double old[3], cur[3];
    for (int a = 0; a < 3; a++) old[a] = cur[a] = drive[a].position;
    bool moved = false;
    // Axes go X, Y, Z, each seeing the earlier axes' new positions in cur, so collisions are
    // checked one axis at a time.
    for (int a = 0; a < 3; a++) moved |= physics_axis(a, cur, t0);
    if (moved) probe_after_physics(old, cur, t0);
    memcpy(g.seg_x0, old, sizeof old);
    memcpy(g.seg_x1, cur, sizeof cur);
    memcpy(g.pos_mm, cur, sizeof cur);
    for (int a = 0; a < 3; a++) follow_extremes(a);
    // The workpiece sees the move spread over the whole step.
    if (moved) {
        uint64_t t1 = t0 + g.step_ticks;
        if (geom_on()) {
            double from[3];
            memcpy(from, geom_last_tip(), sizeof from);
            geom_commit(cur);
            work_move(from, geom_last_tip(), t0, t1);
        } else {
            work_move(old, cur, t0, t1);
        }
        near_check(cur);
        group_near_check(cur);
    }
    g.seg_t0 = t0;
    g.seg_t1 = t0 + g.step_ticks;
    for (int a = 0; a < 3; a++) drive_check(a);
    // The chain ends once every drive is at rest; start_ticking starts it again on the next pulse
    // or change.
    if (drive_at_rest()) g.ticking = 0;
    else sim_schedule(t0 + g.step_ticks, physics_event, 0);
    cost_set(was);
}

void plant_wake(void) { start_ticking(); }

void plant_drives_changed(void)
{
    // Drive changes before power-on are ignored.
    if (!g.powered) return;
    pl_update_fault_pin();
    start_ticking();
}

// ---- power-on ------------------------------------------------------------------------------------

// A board restart: the plant keeps everything and only drives the pins again.
static void drive_pins_again(void)
{
    pl_drive_limit_ports();
    mcu_gpio_in(PORT_PROBE, plant.probe_pin, 1);
    pl_power_pins();
    trace_input(PORT_CONTROL, mcu_gpio_get(PORT_CONTROL, 0xffff));
}

static void power_on_drives(void)
{
    if (!drive_modelled()) return;
    drive_init(plant_cfg.power_on_pos);
    // The physics step in ticks, rounded and at least 1 so events always advance time.
    g.step_ticks = (uint64_t)std::llround(drive_cfg.step_s * (double)SIM_HZ);
    if (!g.step_ticks) g.step_ticks = 1;
    g.ticking = 0;
    memcpy(g.seg_x0, plant_cfg.power_on_pos, sizeof g.seg_x0);
    memcpy(g.seg_x1, plant_cfg.power_on_pos, sizeof g.seg_x1);
    // An empty segment at the power-on position, so plant_pos returns it until the first step.
    g.seg_t0 = g.seg_t1 = sim.now;
}

static void power_on_probe(void)
{
    pl_setter_init();
    tp = tp_rec{};
    const double *tip = g.pos_mm;
    // A probe resting on the workpiece at power-on is recorded as touched downwards.
    if (probe_on_work() && plant_work_hook.probe_touch && plant_work_hook.probe_touch(tip, nullptr)) {
        const double down[3] = {0, 0, -1};
        tp_touch(tip, down);
    }
    plant.probe_contact = probe_contact(tip);
    setter.pressed = pressed_at(tip);
    apply_probe_pin();
}

void plant_init(void)
{
    hil_log_pc("%plant_init");
    // A board restart while powered keeps all plant state and only drives the pins again.
    if (g.powered) {
        drive_pins_again();
        return;
    }
    plant = plant_rec{};
    memset(&plant_switch, 0, sizeof plant_switch);
    // Every axis starts invalid as "not homed".
    for (auto &why : g.pos_why) snprintf(why, sizeof why, "not homed");
    g.pos_valid = g.homed_seen = 0;
    memset(g.pos_jump, 0, sizeof g.pos_jump);
    pl_rng_start();
    pl_power_on();
    power_on_drives();
    // Both modes give the power-on position here, since steps are zero and the segment sits there.
    // pos_mm must be set before the switches are initialised, because plant_carriage reads it.
    for (int a = 0; a < 3; a++) g.pos_mm[a] = plant_pos(a);
    geom_reset(g.pos_mm);
    geom_thermal_start();
    for (int a = 0; a < 3; a++)
        pl_switch_init(&plant_switch.axis[a], &plant_cfg.switches[a], sim.now, pl_sensor_source(), plant_carriage(a), (double)SIM_HZ);
    pl_inputs_power_on();
    // After the positions are set, so travel extremes start there.
    plant_stats_reset();
    power_on_probe();
    hy_init(true);
    // Only now may start_ticking and plant_drives_changed act.
    g.powered = 1;
    pl_power_pins();
}
