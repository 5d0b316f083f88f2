// Power chain, control inputs and wiring faults. Delayed power events carry the generation they
// were scheduled with and do nothing once a later change has superseded them, so a mains switch
// within the hold-up or rise time simply cancels the pending 24 V change.
#include "machine/plant_power.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "machine/drive.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/pins.h"
#include "machine/plant.h"
#include "machine/plant_switch.h"
#include "machine/probe.h"
#include "sim/mcu.h"
#include "sim/rec.h"
#include "sim/sim.h"
#include "sim/trace.h"


// Models the machine's power chain and wiring faults as shared state changed by scheduled
// simulator events. Switching mains bumps a generation and schedules the 24 V change after the
// rise or hold-up time. The 24 V event then schedules controller boot and sensor readiness, each
// tagged with its own generation so that superseded events return early. Every wire has a mode and
// a dropout count that pl_wire applies to levels. Changing either refreshes whatever reads that
// wire, such as limit inputs, the probe, the fault and e-stop pins, and KM1. plant_set_fault
// validates through plant_fault_valid, then routes a fault to a drive, the VFD, the limit sensors
// or the wire itself.
static struct {
    // l0_drive_fault is the drive alarm latched by an "alarm" fault when drives are not modelled;
    // update_km1 clears it when KM1 drops.
    uint8_t mains, supply_24v, sensors_ready, estop_pressed, ext_fault, l0_drive_fault;
    uint16_t ext_pins;          // control-input bits held now
    // Each delayed event carries the generation current when it was scheduled and acts only if it
    // still matches, so incrementing a counter cancels every pending event of that kind.
    uint32_t v24_gen, boot_gen, ready_gen;
} pw;

struct wire_state {
    // Holds a WIRE_* value, which doubles as an index into WIRE_MODES.
    int32_t mode;
    uint8_t dropout;            // dropouts under way; overlapping ones each keep the wire open
    double flex_left;           // mm of flexing travel before the next dropout (intermittent)
};

static wire_state g_wire[PLANT_MAX_WIRES];
// Count of wires in WIRE_INTERMITTENT mode, kept in step by set_mode.
static int g_n_flaky;

// The order matches WIRE_OK..WIRE_INTERMITTENT, so find_text on this list yields the mode value
// directly.
static const char *const WIRE_MODES[] = {"ok", "open", "short", "intermittent"};
// The index is the axis number handed to drive_fault.
static const char *const DRIVE_WIRES[] = {"x_drive", "y_drive", "z_drive"};

// ---- the line rule -----------------------------------------------------------------------------

int pl_through_wire(int level, int mode, int dropout)
{
    // Open and dropout win over short: a shorted wire in a dropout reads 0.
    if (mode == WIRE_OPEN || dropout) return 0;
    if (mode == WIRE_SHORT) return 1;
    return level ? 1 : 0;
}

int pl_wire(int wire, int level)
{
    // Unwired (-1) or out-of-range wires pass the level, normalised to 0 or 1.
    if (wire < 0 || wire >= plant_n_wires) return level ? 1 : 0;
    return pl_through_wire(level, g_wire[wire].mode, g_wire[wire].dropout);
}

bool pl_sensors_ready(void) { return pw.sensors_ready; }

// Writes one control pin of port 2 when its level differs from the port's.
static void set_control_pin(uint16_t bit, bool on)
{
    // Returning when the pin already matches avoids a redundant GPIO write and trace line.
    if ((mcu_gpio_get(PORT_CONTROL, bit) != 0) == on) return;
    mcu_gpio_in(PORT_CONTROL, on ? bit : 0, bit);
    trace_input(PORT_CONTROL, mcu_gpio_get(PORT_CONTROL, 0xffff));
}

// ---- e-stop, KM1 and the fault input -----------------------------------------------------------

static void update_estop_pin(void)
{
    // The released contact drives 1 through the wire and the pin is set when the line reads 0, so
    // an open e-stop wire looks like a pressed button.
    int line = pl_wire(plant_wiring.estop, pw.estop_pressed ? 0 : 1);   // normally closed contact
    set_control_pin(PIN_ESTOP, !line);
}

void pl_update_fault_pin(void)
{
    bool fault;
    if (pw.ext_fault) {
        fault = true;
    } else {
        // closed means the ALM chain carries no alarm; with unmodelled drives it opens only while
        // l0_drive_fault is latched.
        int closed = drive_modelled() ? drive_alm_closed() : !pw.l0_drive_fault;
        // The VFD's fault relay sits in series, so a tripped relay or a broken relay wire opens
        // the chain.
        if (plant_wiring.vfd_relay >= 0) closed &= pl_wire(plant_wiring.vfd_relay, hy_fault_relay() ? 0 : 1);
        // A shorted alm wire reads closed and hides any drive alarm; without alm_wired only the
        // external fault input sets the pin.
        fault = drive_cfg.alm_wired ? !pl_wire(plant_wiring.alm, closed) : false;
    }
    set_control_pin(PIN_MOTOR_FAULT, fault);
}

static void update_km1(void)
{
    // KM1 holds only while the e-stop is released, its wire passes, and 24 V is present.
    bool holds = pl_wire(plant_wiring.km1, pw.estop_pressed ? 0 : 1) && pw.supply_24v;
    if (drive_modelled()) {
        drive_estop(!holds);
    } else if (!holds) {
        pw.l0_drive_fault = 0;   // the drives lose power: their alarms clear
        pl_update_fault_pin();
    }
}

// ---- mains, 24 V, boot and sensors ---------------------------------------------------------------

static void boot_event(uint64_t gen)
{
    // Stale generation, no 24 V, or a controller already running: nothing to boot.
    if (gen != pw.boot_gen || !pw.supply_24v || sim.powered) return;
    trace_event("power controller boots");
    // A controller restart invalidates all three axis positions and the homing state.
    for (int a = 0; a < 3; a++) plant_pos_invalid(a, "controller restart");
    plant_forget_homed();
    sim_mcu_power(true);
}

static void ready_event(uint64_t gen)
{
    if (gen != pw.ready_gen || !pw.supply_24v || pw.sensors_ready) return;
    pw.sensors_ready = 1;
    trace_event("power sensors %s", "ready");
    pl_refresh_limits();
}

static void reboot_event(uint64_t gen)
{
    // The boot_gen check drops a reboot that a 24 V loss has already superseded. Bumping it also
    // cancels any boot still pending before the new one is scheduled.
    if (gen != pw.boot_gen || !sim.powered) return;
    trace_event("power controller resets ($REBOOT)");
    pw.boot_gen++;
    sim_mcu_power(false);
    sim_schedule(sim_after(plant_cfg.boot_s), boot_event, pw.boot_gen);
}

static void v24_event(uint64_t gen)
{
    // Mains off then on within the hold-up bumps v24_gen twice. The first event is stale, and the
    // second finds supply_24v already equal to mains and returns.
    if (gen != pw.v24_gen || pw.supply_24v == pw.mains) return;
    pw.supply_24v = pw.mains;
    trace_event("power 24V %s", pw.mains ? "on" : "off");
    rec_line(1, pw.mains);
    if (pw.mains) {
        sim_schedule(sim_after(plant_cfg.boot_s), boot_event, pw.boot_gen);
        // Readiness for every sensor uses the first switch's ready_s.
        sim_schedule(sim_after(plant_cfg.switches[0].ready_s), ready_event, pw.ready_gen);
    } else {
        // Cancels a boot or readiness still pending from the last power-up.
        pw.boot_gen++;
        pw.ready_gen++;
        if (pw.sensors_ready) {
            pw.sensors_ready = 0;
            trace_event("power sensors %s", "off");
            pl_refresh_limits();
        }
        sim_mcu_power(false);
        hy_coolant(0);
    }
    // KM1 is re-evaluated on both edges, since it needs 24 V to hold.
    update_km1();
}

static void switch_mains(bool on)
{
    // An unchanged request schedules nothing, so a pending 24 V change keeps its generation.
    if (on == (pw.mains != 0)) return;
    pw.mains = on;
    trace_event("power mains %s", on ? "on" : "off");
    rec_line(0, on);
    if (drive_modelled()) drive_mains(on);
    else hy_mains(on, 0);
    pw.v24_gen++;
    // The rise time applies when switching on and the hold-up time when switching off.
    sim_schedule(sim_after(on ? plant_cfg.psu24_rise_s : plant_cfg.psu24_holdup_s), v24_event, pw.v24_gen);
}

// Runs one tick later under the current boot_gen, so a 24 V loss in between cancels it.
void plant_mcu_reboot(void) { sim_schedule(sim.now + 1, reboot_event, pw.boot_gen); }

// ---- control inputs ----------------------------------------------------------------------------

void plant_control_input(uint32_t flags, bool on)
{
    if (flags & PLANT_IN_MAINS) {
        switch_mains(on);
        flags &= ~(uint32_t)PLANT_IN_MAINS;
        // A pure mains request touches no control pins.
        if (!flags) return;
    }
    if (flags & PLANT_IN_START) {
        // Start is honoured only on press, with modelled drives and 24 V present.
        if (on && drive_modelled() && pw.supply_24v) drive_start();
        flags &= ~(uint32_t)PLANT_IN_START;
    }
    if (flags & PLANT_IN_MOTOR_FAULT) {
        pw.ext_fault = on;
        pl_update_fault_pin();
        flags &= ~(uint32_t)PLANT_IN_MOTOR_FAULT;
    }
    if (flags & PLANT_IN_ESTOP) {
        pw.estop_pressed = on;
        update_estop_pin();
        update_km1();
        flags &= ~(uint32_t)PLANT_IN_ESTOP;
    }
    // The e-stop and fault bits have been stripped above, so what is left goes straight to port
    // pins. ext_pins remembers the held bits for pl_power_pins to replay.
    uint16_t pins = (uint16_t)flags;
    pw.ext_pins = (uint16_t)(on ? pw.ext_pins | pins : pw.ext_pins & ~pins);
    mcu_gpio_in(PORT_CONTROL, on ? pins : 0, pins);
    trace_input(PORT_CONTROL, mcu_gpio_get(PORT_CONTROL, 0xffff));
}

// ---- wires ---------------------------------------------------------------------------------------

static int wire_index(const char *name)
{
    for (int w = 0; w < plant_n_wires; w++)
        if (!strcmp(wire_names[w], name)) return w;
    return -1;
}

static bool is_limit_wire(int w)
{
    for (int a = 0; a < 3; a++)
        if (plant_wiring.limit[a][0] == w || plant_wiring.limit[a][1] == w) return true;
    return false;
}

// Every limit input, the setter's probe pin, the fault, e-stop and KM1 logic a wire feeds.
static void refresh_consumers(int w)
{
    if (w == plant_wiring.setter) apply_probe_pin();
    if (w == plant_wiring.alm || w == plant_wiring.vfd_relay) pl_update_fault_pin();
    if (w == plant_wiring.estop) update_estop_pin();
    if (w == plant_wiring.km1) update_km1();
    for (int a = 0; a < 3; a++) {
        if (plant_wiring.limit[a][0] == w) pl_refresh_input(a, 0);
        // When both slots share one wire, only slot 0 is refreshed.
        if (plant_wiring.limit[a][1] == w && plant_wiring.limit[a][0] != w) pl_refresh_input(a, 1);
    }
}

static void dropout_event(uint64_t arg)
{
    // arg packs the wire in its low 8 bits and, in bit 8, 1 for a dropout's start and 0 for its
    // end.
    int w = (int)(arg & 0xff);
    if (w >= plant_n_wires) return;
    if (arg >> 8 & 1) g_wire[w].dropout++;
    else if (g_wire[w].dropout) g_wire[w].dropout--;
    refresh_consumers(w);
}

static double dead_time(int w)
{
    // The dead time is how long a dropout must last to be seen: KM1's drop time with modelled
    // drives, none for RS-485, else the input filter.
    if (w == plant_wiring.km1) return drive_modelled() ? drive_cfg.km1_drop_s : 0;
    if (w == plant_wiring.rs485) return 0;
    return plant_cfg.input_filter_s;
}

static void start_dropout(int w, double d)
{
    double dead = dead_time(w);
    // A dropout no longer than the dead time is swallowed; for example, a 1 ms glitch behind a 2
    // ms filter never reaches the input.
    if (d < dead) return;
    uint64_t start = sim_after(dead);
    sim_schedule(start, dropout_event, (uint64_t)w | 1u << 8);
    // The start is delayed by the dead time and the end follows d seconds later.
    sim_schedule(start + sim_us_ticks(d * 1e6), dropout_event, (uint64_t)w);
    trace_event_at(start, "dropout %s %.6f", wire_names[w], d);
}

// Mean distance between dropouts is 1 / intermittent_per_mm; none when the rate is not positive.
static double next_flex(void)
{
    double u = pl_rng_uniform(pl_fault_source());
    // u lies in [0,1), so the distance spans 0.5 to 1.5 times the mean; at 0.01 per mm that is 50
    // to 150 mm.
    return plant_cfg.intermittent_per_mm > 0 ? (u + 0.5) / plant_cfg.intermittent_per_mm : HUGE_VAL;
}

bool pl_flaky(void) { return g_n_flaky > 0; }

void pl_flex(int axis, double mm)
{
    for (int w = 0; w < plant_n_wires; w++) {
        wire_state &ws = g_wire[w];
        if (ws.mode != WIRE_INTERMITTENT) continue;
        // A zero flex mask lets the wire flex on every axis; otherwise only axes with their bit
        // set count.
        if (plant_wiring.flex[w] && !(plant_wiring.flex[w] >> axis & 1)) continue;
        ws.flex_left -= mm;
        // Looping lets one long move start several dropouts, each lasting a uniform draw between
        // intermittent_min_s and intermittent_max_s.
        while (ws.flex_left <= 0) {
            double u = pl_rng_uniform(pl_fault_source());
            start_dropout(w, plant_cfg.intermittent_min_s + u * (plant_cfg.intermittent_max_s - plant_cfg.intermittent_min_s));
            ws.flex_left += next_flex();
        }
    }
}

// ---- faults --------------------------------------------------------------------------------------

static int find_text(const char *s, const char *const *list, int n)
{
    for (int i = 0; i < n; i++)
        if (!strcmp(s, list[i])) return i;
    return -1;
}

static bool drift_rate(const char *mode, double *rate)
{
    if (strncmp(mode, "drift:", 6)) return false;
    char *end;
    *rate = strtod(mode + 6, &end);
    // Needs at least one digit, nothing after the number, and a finite value: "drift:5" gives 5,
    // "drift:" and "drift:5x" fail.
    return end != mode + 6 && !*end && std::isfinite(*rate);
}

static bool vfd_mode_valid(const char *mode)
{
    static const char *const MODES[] = {"ok", "exception", "garbage", "late", "silent"};
    if (find_text(mode, MODES, 5) >= 0) return true;
    // A trip needs a non-empty code after "trip:".
    return !strncmp(mode, "trip:", 5) && mode[5];
}

bool plant_fault_valid(const char *name, const char *mode)
{
    if (!name || !mode) return false;
    static const char *const DRIVE_MODES[] = {"alarm", "alm_reversed", "ok"};
    if (find_text(name, DRIVE_WIRES, 3) >= 0) return find_text(mode, DRIVE_MODES, 3) >= 0;
    if (!strcmp(name, "vfd")) return vfd_mode_valid(mode);
    int w = wire_index(name);
    if (w < 0) return false;
    if (find_text(mode, WIRE_MODES, 4) >= 0 || !strcmp(mode, "glitch")) return true;
    double rate;
    // Chip and drift apply only to wires that feed a limit input.
    return is_limit_wire(w) && (!strcmp(mode, "chip") || drift_rate(mode, &rate));
}

static bool drive_fault(int axis, const char *mode)
{
    // Drive faults are refused while the plant is unpowered.
    if (!plant_powered()) return false;
    trace_event("fault %s %s", DRIVE_WIRES[axis], mode);
    if (!strcmp(mode, "alarm")) {
        if (drive_modelled()) {
            drive_inject_alarm(axis);
        } else {
            pw.l0_drive_fault = 1;
            pl_update_fault_pin();
        }
    } else if (drive_modelled()) {
        drive_alm_reversed(axis, !strcmp(mode, "alm_reversed"));
    }
    return true;
}

// "ok", "chip" or a drift on the sensors a limit wire serves.
static void sensor_fault(int w, int kind, double rate)
{
    for (int a = 0; a < 3; a++) {
        bool any = false;
        for (int end = 0; end < 2; end++) {
            if (plant_wiring.limit[a][end] != w) continue;
            // kind 0 clears the sensor's fault, 1 sticks it on, and 2 sets a drift.
            pl_sensor_fault(&plant_switch.axis[a], end, kind, rate, sim.now);
            any = true;
        }
        if (!any || !plant_powered()) continue;
        // Only axes served by this wire are re-evaluated, and only while powered. Changes then
        // pass through update_inputs with its response delay.
        if (pl_switch_reeval(&plant_switch.axis[a], &plant_cfg.switches[a], sim.now, plant_carriage(a), (double)SIM_HZ))
            update_inputs(a, sim.now);
    }
}

static void set_mode(int w, int mode)
{
    wire_state &ws = g_wire[w];
    // The count moves only on a change into or out of intermittent, and entering it draws a fresh
    // flex distance.
    if ((ws.mode == WIRE_INTERMITTENT) != (mode == WIRE_INTERMITTENT)) {
        g_n_flaky += mode == WIRE_INTERMITTENT ? 1 : -1;
        if (mode == WIRE_INTERMITTENT) ws.flex_left = next_flex();
    }
    ws.mode = mode;
    if (plant_powered()) refresh_consumers(w);
}

bool plant_set_fault(const char *name, const char *mode)
{
    if (!plant_fault_valid(name, mode)) return false;
    int axis = find_text(name, DRIVE_WIRES, 3);
    if (axis >= 0) return drive_fault(axis, mode);
    if (!strcmp(name, "vfd")) {
        trace_event("fault %s %s", name, mode);
        return hy_fault(mode);
    }
    int w = wire_index(name);
    bool glitch = !strcmp(mode, "glitch");
    // A glitch needs power because it only schedules dropout events.
    if (glitch && !plant_powered()) return false;
    trace_event("fault %s %s", name, mode);
    double rate = 0;
    bool chip = !strcmp(mode, "chip"), drift = drift_rate(mode, &rate);
    if (is_limit_wire(w) && (chip || drift || !strcmp(mode, "ok"))) {
        sensor_fault(w, chip ? 1 : drift ? 2 : 0, rate);
        // "ok" on a limit wire clears the sensor fault and still falls through to reset the wire
        // mode.
        if (chip || drift) return true;
    }
    if (glitch) {
        start_dropout(w, plant_cfg.glitch_s);
        return true;
    }
    // The mode was validated above, so the lookup cannot return -1 here.
    set_mode(w, find_text(mode, WIRE_MODES, 4));
    return true;
}

// ---- power-on and readers ------------------------------------------------------------------------

void pl_power_on(void)
{
    pw.mains = pw.supply_24v = pw.sensors_ready = 1;
    pw.estop_pressed = pw.ext_fault = pw.l0_drive_fault = 0;
    pw.ext_pins = 0;
    for (int w = 0; w < plant_n_wires; w++) {
        g_wire[w].dropout = 0;
        // Wire modes survive power-off; intermittent wires only redraw their distance.
        if (g_wire[w].mode == WIRE_INTERMITTENT) g_wire[w].flex_left = next_flex();
    }
}

void pl_power_pins(void)
{
    uint16_t held = pw.ext_pins;
    mcu_gpio_in(PORT_CONTROL, held, held);
    pl_update_fault_pin();
    update_estop_pin();
    // KM1 needs a fresh evaluation only when its wire blocks the hold; dropouts were cleared at
    // power-on, so that means an open wire.
    if (!pl_wire(plant_wiring.km1, 1)) update_km1();
}

const char *plant_wire_name(int i) { return i >= 0 && i < plant_n_wires ? wire_names[i] : ""; }

const char *plant_wire_mode(int m) { return m >= 0 && m <= 3 ? WIRE_MODES[m] : ""; }

int plant_wire(int i) { return i >= 0 && i < plant_n_wires ? g_wire[i].mode : WIRE_OK; }

bool plant_mains_on(void) { return pw.mains; }

bool plant_24v_on(void) { return pw.supply_24v; }

bool plant_estop_pressed(void) { return pw.estop_pressed; }

bool plant_rs485_ok(void)
{
    int w = plant_wiring.rs485;
    if (w < 0 || w >= plant_n_wires) return true;
    if (g_wire[w].dropout) return false;
    // Between dropouts an intermittent wire still carries RS-485; open or short does not.
    return g_wire[w].mode == WIRE_OK || g_wire[w].mode == WIRE_INTERMITTENT;
}

void plant_vfd_changed(void)
{
    // While unpowered the pin is left alone; pl_power_pins sets it at power-on.
    if (plant_powered()) pl_update_fault_pin();
}
