// Limit sensors and random sources. Thresholds are drawn once per state change, so a sensor
// resting near its trigger point does not chatter; contact changes keep their order even when
// the jitter would let a later one overtake an earlier one.
#include "machine/plant_switch.h"

#include <cmath>

#include "machine/machine.h"
#include "machine/pins.h"
#include "machine/plant.h"
#include "machine/plant_power.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/trace.h"

plant_switch_rec plant_switch;

// One limit input: slot 0 the min (or shared) input of an axis, slot 1 its max input.
struct limit_input {
    uint8_t contact_goal;    // the level the sensor decided on
    uint8_t contact_out;     // the level the contact has reached
    uint64_t last_edge;      // tick of the last scheduled change
};

static limit_input g_in[3][2];
static uint64_t g_seed;
static uint64_t g_sensor_src, g_fault_src;

static const uint64_t FAULT_SALT = 0x632be59bd9b4e019ull;

// ---- random sources ----------------------------------------------------------------------------

uint64_t pl_rng_next(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double pl_rng_uniform(uint64_t *state) { return (double)(pl_rng_next(state) >> 11) * 0x1p-53; }

double pl_rng_normal(uint64_t *state)
{
    double sum = 0;
    for (int i = 0; i < 12; i++) sum += pl_rng_uniform(state);
    return sum - 6;
}

void plant_seed(uint64_t n) { g_seed = n; }

uint64_t plant_get_seed(void) { return g_seed; }

void pl_rng_start(void)
{
    g_sensor_src = g_seed;
    g_fault_src = g_seed + FAULT_SALT;
}

uint64_t *pl_sensor_source(void) { return g_seed ? &g_sensor_src : nullptr; }

uint64_t *pl_fault_source(void) { return &g_fault_src; }

static double normal_or_zero(uint64_t *src) { return src ? pl_rng_normal(src) : 0; }

// ---- the sensor model --------------------------------------------------------------------------

static double drift_now(const sw_state *s, int end, uint64_t now)
{
    double d = s->drift_mm[end];
    if (s->drift_rate[end] != 0) d += (double)(int64_t)(now - s->drift_t[end]) / (double)SIM_HZ * s->drift_rate[end];
    return d;
}

// Thresholds move with the drift: the min end's down, the max end's up.
static double shifted(double th, int end, double drift) { return end == 0 ? th - drift : th + drift; }

// The level rule for an end that is off (turns on) or on (turns off).
static bool level_on(const sw_state *s, int end, double c, double drift)
{
    bool on = s->state[end];
    if (end == 0) return on ? !(c >= shifted(s->arm_off[0], 0, drift)) : c <= shifted(s->arm_on[0], 0, drift);
    return on ? !(c <= shifted(s->arm_off[1], 1, drift)) : c >= shifted(s->arm_on[1], 1, drift);
}

void pl_switch_arm(sw_state *s, const switch_cfg *cfg, int end, uint64_t *src)
{
    s->band = 0;
    double scatter = normal_or_zero(src) * cfg->repeat_sigma_mm;
    double trigger = cfg->trigger[end];
    if (s->state[end]) s->arm_off[end] = (end == 0 ? trigger + cfg->hyst_mm : trigger - cfg->hyst_mm) + scatter;
    else s->arm_on[end] = trigger + scatter;
}

void pl_switch_init(sw_state *s, const switch_cfg *cfg, uint64_t now, uint64_t *src, double carriage, double)
{
    for (int end = 0; end < 2; end++) {
        s->state[end] = 0;
        s->arm_on[end] = cfg->trigger[end];
        if (cfg->dead[end] || s->stuck[end]) s->state[end] = s->stuck[end];
        else s->state[end] = level_on(s, end, carriage, drift_now(s, end, now));
        pl_switch_arm(s, cfg, end, src);
    }
}

static bool end_on(const sw_state *s, const switch_cfg *cfg, int end, uint64_t now, double c)
{
    if (s->stuck[end]) return true;
    if (cfg->dead[end]) return false;
    return level_on(s, end, c, drift_now(s, end, now));
}

// Arming one end leaves the other's thresholds alone, so both ends can be judged before either
// changes.
__attribute__((noinline)) static int switch_level_apply(sw_state *s, const switch_cfg *cfg, uint64_t now, double c,
                                                        uint64_t *src)
{
    int changed = 0;
    for (int end = 0; end < 2; end++) {
        bool on;
        if (s->stuck[end]) on = true;
        else if (cfg->dead[end]) on = false;
        else on = level_on(s, end, c, drift_now(s, end, now));
        if (on == (s->state[end] != 0)) continue;
        s->state[end] = on;
        pl_switch_arm(s, cfg, end, src);
        changed |= 1 << end;
    }
    return changed;
}

static uint8_t dead_ends(const switch_cfg *cfg) { return (uint8_t)((cfg->dead[0] ? 1 : 0) | (cfg->dead[1] ? 2 : 0)); }

// The band of carriage positions in which level_on leaves both ends as they are, each end's rule
// turned into one bound on c with the very threshold level_on compares against; false when an
// end drifts, or is stuck or dead in the other state, so that only the full rule will do.
static bool band_set(sw_state *s, const switch_cfg *cfg)
{
    s->band_lo = s->band_hi = 0;
    for (int end = 0; end < 2; end++) {
        bool on = s->state[end];
        if (s->stuck[end] || cfg->dead[end]) {
            if (on != (s->stuck[end] != 0)) return false;
            continue;
        }
        if (s->drift_rate[end] != 0) return false;
        double t = shifted(on ? s->arm_off[end] : s->arm_on[end], end, s->drift_mm[end]);
        if (std::isnan(t)) return false;
        // min end on, max end off: stays while !(c >= t); min end off, max end on: while !(c <= t)
        if ((end == 0) == on) {
            s->hi = s->band_hi ? std::fmin(s->hi, t) : t;
            s->band_hi = 1;
        } else {
            s->lo = s->band_lo ? std::fmax(s->lo, t) : t;
            s->band_lo = 1;
        }
    }
    s->band_dead = dead_ends(cfg);
    s->band = 1;
    return true;
}

// Every ideal step of an axis comes here; nearly always neither end changes, which the band
// decides in two comparisons.
int pl_switch_level(sw_state *s, const switch_cfg *cfg, uint64_t now, double c, uint64_t *src)
{
    if ((s->band && s->band_dead == dead_ends(cfg)) || band_set(s, cfg)) {
        if ((!s->band_lo || !(c <= s->lo)) && (!s->band_hi || !(c >= s->hi))) return 0;
    }
    if (end_on(s, cfg, 0, now, c) == (s->state[0] != 0) && end_on(s, cfg, 1, now, c) == (s->state[1] != 0)) return 0;
    return switch_level_apply(s, cfg, now, c, src);
}

bool pl_switch_cross(sw_state *s, const switch_cfg *cfg, int end, uint64_t now, double c_old, double c_new,
                     uint64_t *src, double *th)
{
    if (cfg->dead[end] || s->stuck[end]) return false;
    bool on = s->state[end];
    double t = shifted(on ? s->arm_off[end] : s->arm_on[end], end, drift_now(s, end, now));
    bool toward_min = c_new <= t && t < c_old;   // moving down through t
    bool toward_max = c_old < t && t <= c_new;   // moving up through t
    bool crossed = end == 0 ? (on ? toward_max : toward_min) : (on ? toward_min : toward_max);
    if (!crossed) return false;
    s->state[end] = !on;
    pl_switch_arm(s, cfg, end, src);
    *th = t;
    return true;
}

int pl_switch_reeval(sw_state *s, const switch_cfg *cfg, uint64_t now, double carriage, double)
{
    s->band = 0;
    int changed = 0;
    for (int end = 0; end < 2; end++) {
        bool on;
        if (s->stuck[end]) {
            on = true;
        } else {
            s->arm_on[end] = cfg->trigger[end];
            s->arm_off[end] = end == 0 ? cfg->trigger[0] + cfg->hyst_mm : cfg->trigger[1] - cfg->hyst_mm;
            on = !cfg->dead[end] && level_on(s, end, carriage, drift_now(s, end, now));
        }
        if (on == (s->state[end] != 0)) continue;
        s->state[end] = on;
        changed |= 1 << end;
    }
    return changed;
}

uint64_t pl_switch_delay(const switch_cfg *cfg, uint64_t *src, double tps)
{
    double d = cfg->response_s;
    if (src) d += pl_rng_normal(src) * cfg->jitter_s;
    double ticks = std::round(d * tps);
    return ticks > 0 ? (uint64_t)ticks : 0;
}

void pl_sensor_fault(sw_state *s, int end, int kind, double rate_um_min, uint64_t now)
{
    s->band = 0;
    s->drift_mm[end] = drift_now(s, end, now);
    s->drift_t[end] = now;
    if (kind == 1) {
        s->stuck[end] = 1;
    } else if (kind == 2) {
        s->drift_rate[end] = rate_um_min / 60000.0;
    } else {
        s->stuck[end] = 0;
        s->drift_mm[end] = 0;
        s->drift_rate[end] = 0;
    }
}

// ---- from sensors to inputs --------------------------------------------------------------------

static bool shared(int axis) { return !(plant_cfg.separate_inputs >> axis & 1); }

static int slots(int axis) { return shared(axis) ? 1 : 2; }

static uint8_t contact_level(int axis, int slot)
{
    const sw_state *s = &plant_switch.axis[axis];
    bool on = shared(axis) ? (s->state[0] || s->state[1]) : s->state[slot] != 0;
    return (uint8_t)(on != (plant_cfg.switches_nc != 0));
}

void pl_drive_limit_ports(void)
{
    for (int slot = 0; slot < 2; slot++) {
        int port = PORT_LIMITS + slot;
        mcu_gpio_in(port, (uint16_t)(plant.limit_bits >> (3 * slot) & 7), 7);
        trace_input(port, mcu_gpio_get(port, 0xffff));
    }
}

void pl_refresh_input(int axis, int slot)
{
    const limit_input &in = g_in[axis][slot];
    int level = pl_sensors_ready() ? in.contact_out : 0;
    int bit = pl_wire(plant_wiring.limit[axis][slot], level);
    uint16_t mask = (uint16_t)(1u << (axis + 3 * slot));
    if (((plant.limit_bits & mask) != 0) == (bit != 0)) return;
    plant.limit_edges[axis]++;
    plant.limit_bits = (uint16_t)(bit ? plant.limit_bits | mask : plant.limit_bits & ~mask);
    int port = PORT_LIMITS + slot;
    mcu_gpio_in(port, (uint16_t)(plant.limit_bits >> (3 * slot) & 7), 7);
    trace_input(port, mcu_gpio_get(port, 0xffff));
}

void pl_refresh_limits(void)
{
    for (int a = 0; a < 3; a++)
        for (int k = 0; k < slots(a); k++) pl_refresh_input(a, k);
}

static void contact_event(uint64_t arg)
{
    int axis = (int)(arg & 3), slot = (int)(arg >> 2 & 1);
    g_in[axis][slot].contact_out = (uint8_t)(arg >> 3 & 1);
    pl_refresh_input(axis, slot);
}

void update_inputs(int axis, uint64_t tick)
{
    const switch_cfg *cfg = &plant_cfg.switches[axis];
    for (int k = 0; k < slots(axis); k++) {
        limit_input &in = g_in[axis][k];
        uint8_t level = contact_level(axis, k);
        if (level == in.contact_goal) continue;
        in.contact_goal = level;
        uint64_t at = tick + pl_switch_delay(cfg, pl_sensor_source(), (double)SIM_HZ);
        if (at < in.last_edge) at = in.last_edge;   // changes never overtake each other
        in.last_edge = at;
        if (at > sim.now) {
            sim_schedule(at, contact_event, (uint64_t)axis | (uint64_t)k << 2 | (uint64_t)level << 3);
        } else {
            in.contact_out = level;
            pl_refresh_input(axis, k);
        }
    }
}

void pl_inputs_power_on(void)
{
    plant.limit_bits = 0;
    for (int a = 0; a < 3; a++) {
        for (int k = 0; k < 2; k++) {
            limit_input &in = g_in[a][k];
            in = limit_input{};
            if (k >= slots(a)) continue;
            in.contact_goal = in.contact_out = contact_level(a, k);
            if (pl_wire(plant_wiring.limit[a][k], in.contact_out))
                plant.limit_bits |= (uint16_t)(1u << (a + 3 * k));
        }
    }
    pl_drive_limit_ports();
}

// ---- readers -----------------------------------------------------------------------------------

static bool pl_axis_ok(int axis, int end) { return axis >= 0 && axis < 3 && end >= 0 && end < 2; }

double plant_switch_at(int axis, int end)
{
    if (!pl_axis_ok(axis, end)) return NAN;
    const switch_cfg *cfg = &plant_cfg.switches[axis];
    if (cfg->dead[end]) return NAN;
    return shifted(cfg->trigger[end], end, drift_now(&plant_switch.axis[axis], end, sim.now));
}

bool plant_sensor_on(int axis, int end) { return pl_axis_ok(axis, end) && plant_switch.axis[axis].state[end]; }

uint16_t plant_max_inputs(void) { return plant_cfg.separate_inputs; }

static uint16_t g_limit_invert;   // as the board last told it

void plant_set_limit_invert(uint16_t axes) { g_limit_invert = (uint16_t)(axes & 7); }

uint16_t plant_limits_seen(void)
{
    uint16_t inv = g_limit_invert;
    uint16_t low = (uint16_t)((inv ^ plant.limit_bits) & 7);
    uint16_t high = (uint16_t)((inv ^ (plant.limit_bits >> 3)) & 7 & plant_cfg.separate_inputs);
    return (uint16_t)(low | high << 3);
}
