// The twin state record, filled from the live twin on the simulation thread. Besides the record
// the module keeps the bases that lost steps and the lag are counted from (re-based whenever an
// axis becomes homed), the set-up message seen last, and the offsets of axes seen homed.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/pins.h"
#include "machine/plant.h"
#include "machine/probe.h"
#include "machine/ptrace.h"
#include "session/job.h"
#include "session/rt.h"
#include "session/world.h"
#include "sim/cost.h"
#include "sim/mcu.h"
#include "sim/rs485.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/api_control.h"
#include "ui/example.h"
#include "ui/shadow.h"
#include "ui/ui_state.h"

namespace {

// Module state that persists from one fill to the next; fill_state clears only the record it is
// given, so nothing here is reset except by ui_state_forget.
struct {
    // Plant readings subtracted from plant_gap and plant_behind, so lost steps and lag count only
    // from the last rebase.
    double gap_base[3], lag_base[3];
    // The homed bitmask seen at the previous rebase, bit a for axis a, used to spot axes that have
    // just become homed.
    uint32_t homed;
    bool homing, mcu_seen;
    // the set-up message and the language it was seen in
    char setup_msg[800];
    // The i18n serial at the time the stored set-up message last changed; the message is shown
    // only while the current serial still matches.
    int32_t setup_serial;
    // the virtual times of the VFD's last new reply and the line's last new request
    uint64_t replies, tx_bytes;
    // Virtual seconds, taken from the record's t when the reply count or the sent-byte count last
    // changed.
    double reply_t, request_t;
    // Set once any new VFD reply has been seen, and never cleared except by ui_state_forget.
    bool replied;
    // axes seen homed while the controller was idle, with their offset pos - mpos
    bool seen_homed[3];
    double measured[3];
} S;

// Copies text into a fixed array, truncating to N-1 bytes with a terminator; a null pointer gives
// an empty string.
template <size_t N> void put(char (&out)[N], const char *text) { snprintf(out, N, "%s", text ? text : ""); }

void run_and_time(bridge_state_t *s, double speed)
{
    // Simulation ticks converted to seconds by dividing by SIM_HZ.
    s->t = (double)sim.now / (double)SIM_HZ;
    s->speed = speed;
    s->factor = rt_factor();
    s->paused = rt_paused();
    s->lite = rt_lite();
    s->to_end = rt_to_end_state(&s->to_end_frac, &s->to_end_left_s);
    cost_shares_t c;
    // Filled only when last second's cost figures exist and name a busiest item; otherwise the
    // fields keep the zeros from fill_state's memset.
    if (cost_last_second(&c) && c.busiest >= 0) {
        put(s->busiest, cost_word(c.busiest));
        s->busiest_share = c.busiest_share;
    }
    s->break_count = (int32_t)lstat_break_count();
    const lstat_stop_t *b = lstat_break_last();
    // The break fields are filled only when the last stop actually fired; the count and the armed
    // flag are written either way.
    if (b && b->fired) {
        s->break_line = b->line;
        put(s->break_kind, b->kind);
        put(s->break_text, b->text_loc);
        s->break_t = (double)b->t / (double)SIM_HZ;
    }
    s->break_armed = lstat_break_armed();
}

// What the control port's clients ask of the window: the question, what they are doing, a draft,
// what to show and which settings to change. Nothing while the port is closed.
void assistant(bridge_state_t *s)
{
    s->ai.port = api_control_port();
    // With the port closed, every ai field other than port stays zero.
    if (!s->ai.port) return;
    s->ai.clients = api_control_clients();
    uint32_t id = 0;
    const char *loc = nullptr, *lang = nullptr, *client = nullptr;
    // The question fields are written only while a question is pending; activity, show and
    // settings are copied even when null, and put turns null into "".
    const char *ask = api_control_asking(&id, &loc, &lang);
    if (ask) {
        s->ai.ask_id = (int32_t)id;
        put(s->ai.ask_text, ask);
        put(s->ai.ask_loc, loc);
        put(s->ai.ask_lang, lang);
    }
    put(s->ai.activity, api_control_activity(&client, &loc, &lang));
    put(s->ai.activity_loc, loc);
    put(s->ai.activity_lang, lang);
    put(s->ai.activity_client, client);
    const char *draft = api_control_draft(&s->ai.draft_seq, &s->ai.draft_kind, &client);
    if (draft) {
        put(s->ai.draft_client, client);
        put(s->ai.draft, draft);
    }
    put(s->ai.show, api_control_show(&s->ai.show_seq));
    put(s->ai.settings, api_control_settings(&s->ai.settings_seq));
}

// Copies the parameter counts by origin, whether the plant position is valid and why for each
// axis, and the example's busy flag and message.
void provenance(bridge_state_t *s)
{
    param_counts_t p = {};
    ptrace_counts(&p);
    s->params.used = p.in_use;
    s->params.assumed = p.assumption;
    s->params.literature = p.literature;
    s->params.measured = p.measured;
    s->params.set = p.set;
    s->pos_valid = plant_pos_valid();
    for (int a = 0; a < 3; a++) put(s->pos_why[a], plant_pos_why(a));
    s->example.busy = example_busy();
    put(s->example.msg, example_message());
}

// The set-up in force as its "place" command, left empty when it would not fit whole (a cut
// command would not parse).
void setup_place(bridge_state_t *s)
{
    const setup_spec_t *spec = setup_current();
    if (!spec) return;
    // The buffer is twice the field's size so that a length too long for the field can be
    // detected. For example, with a 256-byte field and n = 300, the field is left empty rather
    // than truncated.
    char text[2 * sizeof s->setup.place];
    int n = setup_format(spec, "place", text, sizeof text);
    if (n > 0 && (size_t)n < sizeof s->setup.place) put(s->setup.place, text);
}

void setup_holding(bridge_state_t *s)
{
    // Description, warning and mass come only from geometry that has been built.
    if (const setup_geom_t *g = setup_current_geom(); g && g->built) {
        put(s->setup.description, g->description);
        put(s->setup.warning, g->warning);
        s->setup.mass = g->mass;
    }
    uint32_t slips = 0;
    setup_slip(s->setup.slip, &slips);
    s->setup.slips = (int32_t)slips;
    double smallest = 0, safety = 0;
    setup_margin(&smallest, &safety);
    // A non-finite smallest margin is reported as 0; the safety value is copied as given.
    s->setup.margin[0] = std::isfinite(smallest) ? smallest : 0;
    s->setup.margin[1] = safety;
}

void tool_and_setup(bridge_state_t *s)
{
    put(s->tool_spec, stock_tool_spec());
    s->tool_offset = plant_cfg.tool_extra_mm;
    put(s->part_path, stock_part_path());
    setup_place(s);
    setup_holding(s);
    // The set-up message stays as long as the language it was written in.
    const char *msg = setup_message();
    // Compares only the prefix the stored copy can hold, so a message longer than the buffer is
    // not treated as new on every call. A real change re-stamps it with the current language
    // serial.
    if (strncmp(msg, S.setup_msg, sizeof S.setup_msg - 1)) {
        put(S.setup_msg, msg);
        S.setup_serial = i18n_serial();
    }
    s->setup.refused = setup_refused();
    // Once the language has changed, the stored message is hidden. A refused set-up then shows a
    // freshly translated refusal line; otherwise msg stays empty.
    if (S.setup_serial == i18n_serial()) put(s->setup.msg, S.setup_msg);
    else if (s->setup.refused)
        tr_snprintf(s->setup.msg, sizeof s->setup.msg, i18n_gettext("twin", "Setup refused: %s"), setup_refusal_reason_en());
    s->setup.version = setup_version();
    char why[400] = "";
    s->setup.allowed = setup_allowed(why, sizeof why);
    // The reason is copied only when the set-up is not allowed.
    if (!s->setup.allowed) put(s->setup.why, why);
}

// Maps the cut's milling letter to its word; any other letter gives "".
const char *mill_name(char m)
{
    switch (m) {
    case 'd': return "down";
    case 'u': return "up";
    case 's': return "slot";
    case 'p': return "plunge";
    case 'r': return "strip";
    default: return "";
    }
}

void workpiece(bridge_state_t *s)
{
    auto &c = s->cut;
    // The rapid and stopped cut counts are written even when no stock is active.
    c.rapid = stock.rapid_cuts;
    c.stopped = stock.stopped_cuts;
    if (!stock_active()) return;
    c.active = 1;
    put(c.tool, stock_tool.label[0] ? stock_tool.label : stock_tool.spec);
    c.cutting = stock.cutting;
    c.removed = stock.removed_mm3;
    // The cutting detail below is filled only while a cut is in progress.
    if (!c.cutting) return;
    const stock_cut_t &k = stock.last_cut;
    c.mrr = k.mrr;
    c.ap = k.ap;
    c.ae = k.ae;
    c.fz = k.fz;
    // Magnitude of the XY force; for example, fx 3 and fy 4 give 5.
    c.force = std::sqrt(k.fx * k.fx + k.fy * k.fy);
    c.torque = k.torque;
    c.power = k.power;
    // Entry and exit angles converted from radians to degrees, so π/2 becomes 90.
    c.phi[0] = k.phi_in * 180 / M_PI;
    c.phi[1] = k.phi_out * 180 / M_PI;
    put(c.mill, mill_name(k.milling));
    c.margin = k.margin;
    // NaN passes through unchanged, finite values are kept, and ±infinity becomes 0.
    c.alim = std::isnan(k.alim) ? k.alim : std::isfinite(k.alim) ? k.alim : 0;
    c.best_s = k.best_rpm;
    c.vc = k.vc;
    c.ktc = k.ktc_eff;
    c.tpf = k.tpf_hz;
    for (int i = 0; i < 8; i++) c.harm[i] = k.amp_n[i];
    c.res.k = k.res_k;
    c.res.f = k.res_hz;
    c.res.mode_f = k.res_mode_hz;
}

void accuracy_and_probe(bridge_state_t *s)
{
    s->geom.on = geom_on();
    // The error array is filled only while geometric error is on.
    if (s->geom.on) geom_error(s->geom.err);
    bool contact = false, triggered = false;
    double defl = 0, pre = 0;
    // Touch-probe fields are set only with active stock, a mounted probe and a plant that reports
    // the probe state.
    if (stock_active() && stock_probe_mounted() && plant_tp_state(&contact, &triggered, &defl, &pre)) {
        s->tp.present = 1;
        s->tp.typical = plant_tp_typical();
        s->tp.on = contact;
        s->tp.open = triggered;
        s->tp.defl = defl;
        // The pre value is reported only while in contact; otherwise it is 0.
        s->tp.p = contact ? pre : 0;
    }
    probe_cal c;
    if (world_probe_cal(&c)) {
        s->probe_cal.have = 1;
        s->probe_cal.ball_d = c.ball_d;
        s->probe_cal.ring_d = c.ring_d;
        put(s->probe_cal.when, c.when);
        put(s->probe_cal.by, c.by);
    }
}

// Bases of the lost steps and the lag: taken when the controller first runs, and again for each
// axis that becomes homed or when a homing cycle ends.
void rebase(uint32_t homed, bool homing)
{
    // The first call with the controller powered takes the lag base once, before any homing.
    if (!S.mcu_seen) {
        S.mcu_seen = true;
        for (int a = 0; a < 3; a++) S.lag_base[a] = plant_behind(a);
    }
    for (int a = 0; a < 3; a++) {
        // An axis counts as having become homed when its bit is set now and was clear before. For
        // example, homed 0b001 followed by 0b011 rebases axis 1 only.
        bool became = (homed >> a & 1) && !(S.homed >> a & 1);
        // The end of a homing cycle rebases all three axes, whatever their bits.
        if (became || (S.homing && !homing)) {
            S.gap_base[a] = plant_gap(a);
            S.lag_base[a] = plant_behind(a);
        }
    }
    S.homed = homed;
    S.homing = homing;
}

void take_controller(bridge_state_t *s)
{
    ctl_view_t v;
    ctl_view(&v);
    put(s->state, ctl_state_text());
    s->alarm = v.alarm;
    s->ctl.pending = 0;
    for (int a = 0; a < 3; a++) {
        // Positions are taken only for axes with positive steps per mm; the others keep zero.
        if (v.steps_per_mm[a] > 0) {
            s->mpos[a] = v.mpos[a];
            s->wpos[a] = v.mpos[a] - v.wco[a];
        }
        // Machine position less the plant's lag accumulated since the lag base.
        s->mpos_lag[a] = s->mpos[a] - (plant_behind(a) - S.lag_base[a]);
        s->max_rate[a] = v.max_rate[a];
    }
    s->feed = v.rate;
    s->homed = (uint32_t)v.homed;
    uint16_t in = mcu_gpio_get(PORT_CONTROL, 0xFFFF);
    s->estop = (in & PIN_ESTOP) != 0;
    s->door = (in & PIN_SAFETY_DOOR) != 0;
    s->motorfault = (in & PIN_MOTOR_FAULT) != 0;
    s->limits = plant_limits_seen();
    s->probe = plant.probe_pin;
    auto &c = s->ctl;
    c.ov[0] = v.ov_feed;
    c.ov[1] = v.ov_rapid;
    c.ov[2] = v.ov_spindle;
    c.flood = v.flood;
    c.mist = v.mist;
    c.sp = v.spindle_on;
    c.ccw = v.spindle_ccw;
    c.s = v.spindle_speed;
    c.wcs = v.wcs;
    // Offsets are read only for a wcs index from 0 to 8, so the table is never indexed out of
    // range.
    if (v.wcs >= 0 && v.wcs < 9)
        for (int a = 0; a < 3; a++) c.wcs_off[a] = v.offsets[v.wcs][a];
    for (int a = 0; a < 3; a++) c.g92[a] = v.g92[a];
    c.tlo = v.tlo;
    c.wcs_rot = v.wcs >= 0 && v.wcs < 9 ? v.coord_extra[v.wcs] : 0;
    c.hm = v.hm_on;
    c.tool = v.tool;
    // For the six listed full motion codes the full code is reported; for any other code the plain
    // motion is reported.
    c.modal.motion = v.motion_full == 140 || v.motion_full == 141 || v.motion_full == 142 || v.motion_full == 143 ||
                             v.motion_full == 51 || v.motion_full == 331
                         ? v.motion_full
                         : v.motion;
    c.modal.plane = v.plane;
    c.modal.feed_mode = v.feed_mode;
    c.modal.incremental = v.incremental;
    c.modal.inch = v.inch;
    c.modal.feed = v.feed;
    c.soft = v.soft_limits;
    for (int a = 0; a < 3; a++) {
        c.env_min[a] = v.travel_min[a];
        c.env_max[a] = v.travel_max[a];
        c.home[a] = v.home[a];
    }
    s->job.exec = (uint32_t)ctl_exec_tag();
}

// Only modelled drives have a contactor and a bus of their own: at L0 the record says none, or
// every reader would see KM1 open for good.
void take_drives(bridge_state_t *s)
{
    if (!drive_cfg.present || !drive_modelled()) return;
    auto &d = s->drives;
    d.present = 1;
    d.km1 = drive_km1();
    for (int a = 0; a < 3; a++) {
        d.bus |= drive[a].state != DRIVE_OFF;   // a drive that boots or runs has its supply
        put(d.state[a], drive_state_name(a));
        put(d.code[a], drive[a].cause);
        d.ferr[a] = drive[a].ferr;
        d.ferr_max[a] = drive[a].ferr_max;
    }
}

// The last collision ("part/item") was with the setter's plunger: pushed past its overtravel.
bool setter_crashed(void)
{
    // Returns false when there has been no collision, or when the last collision name has no '/'.
    if (plant.collisions <= 0) return false;
    const char *item = strchr(plant.last_collision, '/');
    if (!item) return false;
    // True only when a zone item flagged as a probe has exactly the name after the slash.
    for (int k = 0; k < plant_cfg.n_zone_items; k++) {
        const zone_item &z = plant_cfg.zone_items[k];
        if (z.probe && !strcmp(z.name, item + 1)) return true;
    }
    return false;
}

void wires_and_collisions(bridge_state_t *s)
{
    s->max_inputs = plant_cfg.separate_inputs;
    s->setter_pressed = plant.setter_hit != 0;
    s->setter_crash = setter_crashed();
    // The wire count is capped at 12, so any wires beyond that are not listed.
    s->n_wires = plant_n_wires < 12 ? plant_n_wires : 12;
    for (int i = 0; i < s->n_wires; i++) {
        put(s->wire_name[i], plant_wire_name(i));
        put(s->wire_mode[i], plant_wire_mode(plant_wire(i)));
    }
    s->estop_button = plant_estop_pressed();
    s->collisions = (uint32_t)plant.collisions;
    put(s->collision, plant.last_collision);
    s->near.count = (uint32_t)plant.near_misses;
    s->near.gap = plant.nearest_mm;
    put(s->near.parts, plant.nearest_pair);
}

void vfd(bridge_state_t *s)
{
    vfd_status_t v;
    hy_status(&v);
    // Without a VFD the spindle fields stay zero and the reply and request times are not updated.
    if (!v.present) return;
    double t = s->t;
    const rs485_counts_t *line = rs485_counts();
    if (v.replies != S.replies) {
        S.replies = v.replies;
        S.reply_t = t;
        S.replied = true;
    }
    // The line counts may be null; then the request time keeps its last value.
    if (line && line->tx_bytes != S.tx_bytes) {
        S.tx_bytes = line->tx_bytes;
        S.request_t = t;
    }
    auto &o = s->spindle;
    o.present = 1;
    put(o.vfd, v.state == 2 ? "ready" : v.state == 1 ? "boot" : "off");
    o.mains = v.mains;
    o.run = v.run;
    o.pump = v.pump;
    put(o.fault, v.fault);
    o.f = v.f_out_hz;
    o.rpm = v.rpm;
    o.amps = v.current_a;
    o.load = v.load_pct;
    o.dry_s = v.dry_s;
    // Talks needs the ready state, a working line, at least one reply and a last reply no more
    // than 0.5 s older than the last request. For example, a request at 10.0 with a reply at 9.6
    // passes, but a reply at 9.4 fails.
    o.talks = v.state == 2 && plant_rs485_ok() && S.replied && S.reply_t >= S.request_t - 0.5;
    // Reads ctl, which take_controller filled earlier in fill_state; with the controller off ctl
    // is all zero and cmd is 0.
    o.cmd = s->mcu && s->ctl.sp ? s->ctl.s : 0;
}

}  // namespace

void fill_state(bridge_state_t *s, double speed)
{
    // Each section writes only what currently exists, relying on this zeroing for everything else.
    memset(s, 0, sizeof *s);
    run_and_time(s, speed);
    assistant(s);
    provenance(s);
    tool_and_setup(s);
    workpiece(s);
    accuracy_and_probe(s);
    s->mains = plant_mains_on();
    s->v24 = plant_24v_on();
    s->mcu = sim.powered;
    // Rebase must run before take_controller, which subtracts lag_base when computing mpos_lag.
    if (s->mcu) rebase((uint32_t)ctl_homed(), ctl_state() == CTL_HOME);
    if (s->mcu) take_controller(s);
    else put(s->state, "Off");
    for (int a = 0; a < 3; a++) {
        s->pos[a] = plant_pos(a);
        // Lost steps are the absolute gap change since the base times steps per mm, rounded. For
        // example, 0.0125 mm at 800 steps per mm gives 10.
        s->lost[a] = (uint64_t)std::llround(std::fabs(plant_gap(a) - S.gap_base[a]) * plant_cfg.steps_per_mm[a]);
    }
    take_drives(s);
    wires_and_collisions(s);
    vfd(s);
    job_fill(s);
}

void ui_fill_state(bridge_state_t *s, double speed)
{
    fill_state(s, speed);
    shadow_fill(s);
    // No home estimate is given while the controller is off, in shadow mode or during a replay.
    if (!s->mcu || s->shadow.on || s->play.replay) {
        s->home_known = 0;
        return;
    }
    s->home_known = 1;
    home_expect_t h = {};
    ctl_home_expect(&h);
    // Offsets are measured only when the controller is idle and not moving, so a position read
    // mid-move is never stored.
    bool idle = ctl_state() == CTL_IDLE && !ctl_motion();
    for (int a = 0; a < 3; a++) {
        if (s->homed >> a & 1) {
            if (idle) {
                S.seen_homed[a] = true;
                S.measured[a] = s->pos[a] - s->mpos[a];
            }
            // A homed axis shows no shift and takes its home and envelope from the controller.
            s->home_shift[a] = 0;
            s->home_mpos[a] = s->ctl.home[a];
            s->home_env.min[a] = s->ctl.env_min[a];
            s->home_env.max[a] = s->ctl.env_max[a];
            put(s->home_shift_from[a], "homed");
            continue;
        }
        s->home_mpos[a] = h.pos[a];
        s->home_env.min[a] = h.min[a];
        s->home_env.max[a] = h.max[a];
        double f;
        // The offset is taken from a measured value when one exists, otherwise from the archived
        // switch position and pull-off, and otherwise from the current offset, which gives a shift
        // of 0.
        if (S.seen_homed[a]) {
            f = S.measured[a];
            put(s->home_shift_from[a], "measured");
        } else if (h.dir[a]) {
            const switch_cfg &sw = plant_cfg.switches[a];
            // For homing toward the negative side the expected position is switch pos[0] plus the
            // pull-off, otherwise switch pos[1] minus it, both relative to the expected home
            // position. For example, pulloff 1, pos[0] −2 and h.pos −1 give f = 0.
            f = (h.dir[a] < 0 ? h.pulloff[a] + sw.pos[0] : sw.pos[1] - h.pulloff[a]) - h.pos[a];
            put(s->home_shift_from[a], "archive");
        } else {
            f = s->pos[a] - s->mpos[a];
            put(s->home_shift_from[a], "none");
        }
        // The shift is how far the current pos − mpos offset differs from the expected one. For
        // example, pos 12, mpos 6 and f 5 give 1.
        s->home_shift[a] = s->pos[a] - f - s->mpos[a];
    }
}

// Clears every base, the seen-homed offsets and the VFD times, so the next powered fill takes the
// lag base again.
void ui_state_forget(void) { memset(&S, 0, sizeof S); }

