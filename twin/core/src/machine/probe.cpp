// Touch probe and tool setter: both close the controller's one probe input. The setter switches
// with pretravel, release hysteresis and contact bounce; the probe's ball touches the workpiece
// and, in the typical model, its switch opens only after a direction-dependent pretravel.
#include "machine/probe.h"

#include <cmath>

#include "machine/geom.h"
#include "machine/machine.h"
#include "machine/pins.h"
#include "machine/plant.h"
#include "machine/plant_power.h"
#include "machine/zone.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/trace.h"

// The tool setter's thresholds and press counter: pl_setter_init sets the thresholds at power-on,
// and pl_setter_changed redraws them around each press and release.
setter_rec setter;
tp_rec tp;

// True only with an active workpiece model whose hook reports a probe mounted; a missing hook
// counts as no probe.
static bool probe_on(void)
{
    return plant_work_active() && plant_work_hook.probe_mounted && plant_work_hook.probe_mounted();
}

// The probe's ball touches the material with the tip there.
static bool ball_touches(const double tip[3])
{
    return probe_on() && plant_work_hook.probe_touch && plant_work_hook.probe_touch(tip, nullptr);
}

// When a probe is mounted and the workpiece model gives its own probe model, that decides: 2 is
// typical, and any other nonzero value is not. A 0, or no probe or hook, falls back to the
// configured probe_typical flag.
bool plant_tp_typical(void)
{
    int own = probe_on() && plant_work_hook.probe_model ? plant_work_hook.probe_model() : 0;
    return own ? own == 2 : plant_cfg.probe_typical != 0;
}

// The first spindle part is the tool. Its radius must overlap the plunger zone in XY, its bottom
// (p[2] + h0 - tool_extra_mm) must be at or below the plunger top, and its top must stay above the
// plunger bottom. The depth below the plunger top is the travel; e.g. plunger top 50 and bottom
// 49.8 give 0.2.
bool setter_pressed(const double p[3])
{
    int k = zone_plunger();
    if (k < 0 || plant_cfg.n_spindle_parts <= 0) return false;
    const zone_item &pl = plant_cfg.zone_items[k];
    const spindle_part &tool = plant_cfg.spindle_parts[0];
    if (!zone_overlap(&pl, tool.r, p[0], p[1])) return false;
    double bottom = p[2] + tool.h0 - plant_cfg.tool_extra_mm;
    if (bottom > pl.max[2] || pl.min[2] >= p[2] + tool.h1) return false;
    return pl_setter_pressed(pl.max[2] - bottom);
}

// Hysteresis: e.g. trigger 0.5 and release 0.4 switch on at 0.5 of travel and hold down to 0.4.
// Negative travel (the tool above the plunger) is always open.
bool pl_setter_pressed(double travel)
{
    if (travel < 0) return false;
    return setter.pressed ? travel >= setter.release_mm : travel >= setter.trigger_mm;
}

// Shifts the tip into the table frame for the setter, and a pressed setter wins. In the typical
// model the contact is the seat opening after pretravel, not the bare touch of the ball.
bool probe_contact(const double tip[3])
{
    double p[3] = {tip[0] - plant_cfg.table_origin[0], tip[1] - plant_cfg.table_origin[1],
                   tip[2] - plant_cfg.ref_tip_on_table_z};
    if (zone_plunger() >= 0 && setter_pressed(p)) return true;
    bool touch = ball_touches(tip);
    if (probe_on() && plant_tp_typical()) return tp_seat_open(tip, touch);
    return touch;
}

// Deflection past the touch point: the tip's displacement projected on the approach direction that
// tp_touch recorded.
static double along(const double tip[3])
{
    return (tip[0] - tp.touch_at[0]) * tp.dir[0] + (tip[1] - tp.touch_at[1]) * tp.dir[1] +
           (tip[2] - tp.touch_at[2]) * tp.dir[2];
}

// Pretravel blends by direction: pretravel_z weighted by dir_z², the XY pretravel weighted by the
// XY share, plus normal scatter, clamped at 0. E.g. straight down (0,0,-1) gives xy 0 and
// pretravel_z plus scatter. The non-typical model keeps 0, so the touch itself triggers.
double tp_touch(const double point[3], const double dir[3])
{
    for (int a = 0; a < 3; a++) {
        tp.touch_at[a] = point[a];
        tp.dir[a] = dir[a];
    }
    tp.pretravel_mm = 0;
    tp.contact = 1;
    tp.seat_open = 0;
    if (plant_tp_typical()) {
        const plant_cfg_t &c = plant_cfg;
        double xy = dir[0] * dir[0] + dir[1] * dir[1];
        double pt_xy = c.pretravel_xy_mm;
        // The lobing term needs a horizontal component; for a purely vertical direction atan2 has
        // no meaningful angle, so it is skipped.
        if (xy > 1e-18 && c.lobing_xy_mm != 0)
            pt_xy += c.lobing_xy_mm * cos((atan2(dir[1], dir[0]) - c.lobing_phase_rad) * c.lobing_count);
        uint64_t *src = pl_sensor_source();
        double scatter = src ? pl_rng_normal(src) * c.repeatability_sigma_mm : 0;
        tp.pretravel_mm = fmax(c.pretravel_z_mm * dir[2] * dir[2] + xy * pt_xy + scatter, 0);
    }
    plant.touches++;
    plant.last_pretravel_mm = tp.pretravel_mm;
    return tp.pretravel_mm;
}

// On the first touching step, bisects prev→tip 40 times; hi always stays on the touching side, so
// the touch point is in contact. The step's motion, or straight down when motion is zero, is the
// approach direction. Clearing contact on any miss makes the next touch re-detected.
double tp_update(const double prev[3], const double tip[3], const double motion[3])
{
    if (!probe_on()) {
        tp.contact = tp.seat_open = 0;
        return 0;
    }
    if (!ball_touches(tip)) {
        tp.contact = 0;
        return 0;
    }
    if (!tp.contact) {
        double len = sqrt(motion[0] * motion[0] + motion[1] * motion[1] + motion[2] * motion[2]);
        double dir[3] = {0, 0, -1};
        if (len > 0)
            for (int a = 0; a < 3; a++) dir[a] = motion[a] / len;
        double lo = 0, hi = 1, at[3];
        for (int i = 0; i < 40; i++) {
            double mid = (lo + hi) / 2;
            for (int a = 0; a < 3; a++) at[a] = prev[a] + (tip[a] - prev[a]) * mid;
            if (ball_touches(at)) hi = mid;
            else lo = mid;
        }
        for (int a = 0; a < 3; a++) at[a] = prev[a] + (tip[a] - prev[a]) * hi;
        tp_touch(at, dir);
    }
    double d = along(tip);
    if (d > plant.max_deflection_mm) plant.max_deflection_mm = d;
    return d;
}

// Once open, the seat stays open until deflection falls below pretravel less
// release_hysteresis_mm, so it does not chatter at the threshold.
bool tp_seat_open(const double tip[3], bool contact)
{
    if (!contact) return false;
    double need = tp.pretravel_mm - (tp.seat_open ? plant_cfg.release_hysteresis_mm : 0);
    return along(tip) >= need;
}

// The contact is inverted for a normally closed setter, then passed through the setter wire. The
// MCU input is driven and traced only on a real level change.
void apply_probe_pin(void)
{
    int level = pl_wire(plant_wiring.setter, plant.probe_contact != plant_cfg.setter_nc);
    if (level == plant.probe_pin) return;
    plant.probe_pin = (uint8_t)level;
    mcu_gpio_in(PORT_PROBE, (uint16_t)level, 1);
    trace_input(PORT_PROBE, mcu_gpio_get(PORT_PROBE, 0xffff));
}

// Power-on thresholds are nominal, with no scatter; release sits reset_hyst_mm below trigger.
void pl_setter_init(void)
{
    setter.pressed = 0;   // presses stays: bounces of a press before power-off stay void
    setter.trigger_mm = plant_cfg.pretravel_mm;
    setter.release_mm = plant_cfg.pretravel_mm - plant_cfg.reset_hyst_mm;
}

// A bounce edge: arg carries the press it belongs to and the contact level.
static void bounce_event(uint64_t arg)
{
    // arg bit 0 is the level and the rest the press number. Edges of an earlier press, or ones
    // that arrive after release, are dropped.
    if ((int32_t)(arg >> 1) != setter.presses || !setter.pressed) return;
    plant.probe_contact = (uint8_t)(arg & 1);
    apply_probe_pin();
}

// On release, redraws the next trigger with repeatability scatter. On press, fixes release from
// the current trigger and schedules n bounces, seeded 0..bounces+1 at random, unseeded exactly
// bounces. Each bounce opens within its slice of bounce_s and recloses 0.2 period later. E.g.
// unseeded with 2 bounces: opens at 0.5 and 1.5 periods.
void pl_setter_changed(bool pressed, uint64_t tick)
{
    setter.pressed = pressed;
    uint64_t *src = pl_sensor_source();
    if (!pressed) {
        setter.trigger_mm = plant_cfg.pretravel_mm + (src ? pl_rng_normal(src) * plant_cfg.repeat_sigma_mm : 0);
        return;
    }
    int n = src ? (int)floor(pl_rng_uniform(src) * (plant_cfg.bounces + 2)) : plant_cfg.bounces;
    setter.presses++;
    setter.release_mm = setter.trigger_mm - plant_cfg.reset_hyst_mm;
    if (n <= 0) return;   // a seeded press may draw no bounce at all
    double period = plant_cfg.bounce_s / n * (double)SIM_HZ;
    // The press number is shifted so that bit 0 is free for the level. It is truncated to 32 bits
    // to match bounce_event's int32 comparison.
    uint64_t press = (uint64_t)(uint32_t)setter.presses << 1;
    for (int i = 0; i < n; i++) {
        double j = src ? pl_rng_uniform(src) * 0.5 : 0.25;
        uint64_t open = tick + (uint64_t)llround((i + 0.25 + j) * period);
        sim_schedule(open, bounce_event, press | 0);
        sim_schedule(open + (uint64_t)llround(0.2 * period), bounce_event, press | 1);
    }
}

// The plunger centre is the box midpoint for an unrotated box, otherwise the zone's stored centre.
// z is the plunger top above the reference tip height.
bool plant_setter(double xyz[3])
{
    int k = zone_plunger();
    if (k < 0) return false;
    const zone_item &pl = plant_cfg.zone_items[k];
    double cx = pl.is_box && !pl.rotated ? (pl.min[0] + pl.max[0]) / 2 : pl.cx;
    double cy = pl.is_box && !pl.rotated ? (pl.min[1] + pl.max[1]) / 2 : pl.cy;
    xyz[0] = cx + plant_cfg.table_origin[0];
    xyz[1] = cy + plant_cfg.table_origin[1];
    xyz[2] = plant_cfg.ref_tip_on_table_z + pl.max[2];
    return true;
}

// Undoes apply_probe_pin's normally-closed inversion, so true means contact.
bool plant_probe_seen(void) { return (plant.probe_pin != 0) != (plant_cfg.setter_nc != 0); }

// Deflection is measured from the last geometry tip when geometry is on, otherwise from the plant
// positions. In the typical model, triggered means the seat opened; otherwise touch alone
// triggers.
bool plant_tp_state(bool *contact, bool *triggered, double *deflection, double *pretravel)
{
    if (!plant_work_active()) return false;
    if (!probe_on()) return true;
    double tip[3];
    if (geom_on()) {
        const double *t = geom_last_tip();
        for (int a = 0; a < 3; a++) tip[a] = t[a];
    } else {
        for (int a = 0; a < 3; a++) tip[a] = plant_pos(a);
    }
    *contact = tp.contact != 0;
    *triggered = plant_tp_typical() ? tp.seat_open != 0 : tp.contact != 0;
    *deflection = tp.contact ? along(tip) : 0;
    *pretravel = tp.contact ? tp.pretravel_mm : 0;
    return true;
}
