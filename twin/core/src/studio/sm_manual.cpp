// Manual control: jog steps and hold-to-jog, the handwheel, the override knobs and the typed
// spindle speed. Lines and real-time bytes are paced so that the controller is never flooded.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "studio/sm_act.h"

// The manual state that sm_manual() hands out read-only; sm_tick rewrites its live, jog_ok,
// mpg_live and override fields on each tick, and the other functions here change the rest.
static sm_manual_t manual = {2, 2, 0, 1, 12000, 100, 100, false, false, false, -1, 0, 0};

// One override knob. target is the percent the user asked for. sent is the percent the real-time
// bytes already sent should reach, and is -1 before any send. stepped_at is when bytes last went
// out and turned_at is when the knob last moved.
struct sm_knob_t {
    int target, sent;
    double stepped_at, turned_at;
};
// Both knobs start aiming at 100% with nothing sent. turned_at of -9 puts "now - turned_at < 2"
// outside the turn window from the start.
static sm_knob_t knobs[2] = {{100, -1, 0, -9}, {100, -1, 0, -9}};

// Handwheel pacing. pending counts detents not yet sent and aim is the machine position the sent
// wheel jogs will end at. tracking says whether aim has been seeded, and flushed_at is when
// detents were last taken for sending.
static struct {
    int pending;
    bool tracking;
    double aim;
    double flushed_at;
} wheel;

// The step and feed tables are indexed by manual.step (0..4) and manual.feed (masked to 0..3).
// Inch values are in inches and feeds are per minute.
static const double step_mm[5] = {0.01, 0.1, 1, 10, 50};
static const double step_in[5] = {0.0005, 0.005, 0.05, 0.5, 2};
static const double feed_mm[4] = {100, 300, 1500, 3000};
static const double feed_in[4] = {4, 12, 60, 120};
// Wheel travel per detent, indexed by manual.mpg_factor (0..2).
static const double detent_mm[3] = {0.001, 0.01, 0.1};
static const double detent_in[3] = {0.0001, 0.001, 0.01};
static const char axis_letter[3] = {'X', 'Y', 'Z'};

const sm_manual_t *sm_manual(void)
{
    return &manual;
}

static bool sm_manual_on(void)
{
    return sm_snap.have && sm_snap.snap.mcu;
}

static bool sm_manual_state(const char *text)
{
    return !strcmp(sm_snap.snap.state, text);
}

// The wheel is accepted only when an axis is chosen (mpg_axis 1..3 picks X..Z, 0 is none). No
// replay, job, macro or example may be running, and the controller must report Idle or Jog.
static bool sm_manual_mpg_live(void)
{
    const bridge_state_t &s = sm_snap.snap;
    return manual.mpg_axis > 0 && sm_manual_on() && !s.play.replay && !s.job.running && !s.job.macro.running &&
           !s.example.busy && (sm_manual_state("Idle") || sm_manual_state("Jog"));
}

// what selects the field: 0 step, 1 feed, 2 wheel axis, 3 wheel factor. Values are stored
// unchecked; each reader bounds them on its own.
void sm_manual_choose(int what, int value)
{
    if (what == 0) manual.step = value;
    else if (what == 1) manual.feed = value;
    else if (what == 3) manual.mpg_factor = value;
    else if (what == 2) {
        // A new wheel axis drops detents collected for the old one and makes the next flush seed
        // aim from the new axis's position.
        manual.mpg_axis = value;
        wheel.pending = 0;
        wheel.tracking = false;
    }
}

void sm_rpm_step(double delta)
{
    // Kept within 1000..24000, e.g. 23500 + 1000 gives 24000.
    manual.rpm = std::fmin(24000, std::fmax(1000, manual.rpm + delta));
}

void sm_knob_release(int knob)
{
    // Ends the two-second turn window at once, so sm_tick goes back to showing the controller's
    // value.
    if (knob == 0 || knob == 1) knobs[knob].turned_at = -9;
}

// ---- jogging ----------------------------------------------------------------------------------------------------

bool sm_jog_press(int direction, bool held)
{
    // direction is 0..5. The command slot checked is the one for that direction, so a disabled
    // direction sends nothing.
    if (direction < 0 || direction > 5 || !sm_cmd_enabled((sm_cmd_t)(28 + direction))) return false;
    const bridge_state_t &s = sm_snap.snap;
    // Two directions per axis, odd meaning positive: 3 is Y+, 2 is Y-.
    int axis = direction / 2;
    bool positive = direction % 2;
    bool inch = q_imperial();
    char line[96];
    // A tap sends one step in the user's units. For example, step 2, feed 2, metric and direction
    // 2 gives "$J=G91 G21 Y-1 F1500". When manual.step is outside 0..4, a tap falls through to the
    // held branch below.
    if (!held && manual.step >= 0 && manual.step <= 4) {
        double dist = inch ? step_in[manual.step] : step_mm[manual.step];
        double feed = inch ? feed_in[manual.feed & 3] : feed_mm[manual.feed & 3];
        snprintf(line, sizeof line, "$J=G91 %s %c%s%g F%g", inch ? "G20" : "G21", axis_letter[axis], positive ? "" : "-",
                 dist, feed);
    } else {
        // Only one held jog at a time; a second press is refused until sm_jog_release.
        if (manual.held_axis >= 0) return false;
        // A held jog is one long move toward the envelope edge, always in millimetres. That is why
        // inch feeds are scaled by 25.4 below.
        double limit = positive ? s.ctl.env_max[axis] : s.ctl.env_min[axis];
        double dist = std::fabs(limit - s.mpos[axis]);
        // With soft limits the move stops 0.01 short of the edge. At or past the edge (or NaN)
        // dist is not positive and nothing is sent. Example: mpos -100, env_max 0, X+ gives
        // X99.990.
        if (s.ctl.soft) {
            dist -= 0.01;
            if (!(dist > 0)) return false;
        } else {
            // Without soft limits no edge is known, so a fixed short move is used.
            dist = 9.99;
        }
        double feed = inch ? feed_in[manual.feed & 3] * 25.4 : feed_mm[manual.feed & 3];
        snprintf(line, sizeof line, "$J=G91 G21 %c%s%.3f F%g", axis_letter[axis], positive ? "" : "-", dist, feed);
        // Recording the direction is what tells sm_jog_release a hold is active.
        manual.held_axis = direction;
    }
    sm_send_line(line);
    sm_note_line(line);
    return true;
}

void sm_jog_release(void)
{
    // A release without a held jog sends nothing, so step jogs are never cancelled here.
    if (manual.held_axis < 0) return;
    manual.held_axis = -1;
    sm_send_rt(0x85);
    sm_note(i18n_gettext(nullptr, "» Released: stop jogging (0x85)"));
}

// ---- handwheel ----------------------------------------------------------------------------------------------------

static void sm_manual_flush(double now)
{
    // Mode 1 allows up to a second of queued wheel motion; any other value uses the tighter
    // default below.
    double mode = prefs_num("panel.mpg_mode", 0);
    const bridge_state_t &s = sm_snap.snap;
    int axis = manual.mpg_axis - 1;
    if (axis < 0) {
        wheel.tracking = false;
    } else if (sm_manual_state("Idle") || !wheel.tracking) {
        wheel.aim = s.mpos[axis];
        wheel.tracking = true;
    }
    // pending is cleared before the liveness check, so detents gathered while the wheel is not
    // live are dropped without counting as lost.
    int pending = wheel.pending;
    wheel.pending = 0;
    if (pending == 0 || !sm_manual_mpg_live()) return;
    wheel.flushed_at = now;
    bool inch = q_imperial();
    // An out-of-range factor falls back to the middle detent size.
    int f = manual.mpg_factor < 0 || manual.mpg_factor > 2 ? 1 : manual.mpg_factor;
    double detent = inch ? detent_in[f] * 25.4 : detent_mm[f];
    // max_rate / 60 is the axis's top speed per second; a missing or non-positive rate falls back
    // to 50.
    double v = s.max_rate[axis] / 60;
    if (!(v > 0)) v = 50;
    double lag = std::fabs(wheel.aim - s.mpos[axis]);
    // The default allows at most 0.06 s of travel and keeps queued motion under about 0.12 s.
    // Example: v 50, lag 1 gives min(3, 5) = 3 mm.
    double allowed = mode == 1 ? v - lag : std::fmin(0.06 * v, 0.12 * v - lag);
    int n = std::abs(pending);
    // The 1e-9 keeps floor from losing a detent to rounding, as 0.3 / 0.1 is slightly under 3.
    int fit = allowed > 0 ? (int)std::fmin(n, std::floor(allowed / detent + 1e-9)) : 0;
    // Detents that do not fit are discarded and counted, not carried over.
    manual.mpg_lost += n - fit;
    if (fit <= 0) return;
    double dist = fit * detent * (pending < 0 ? -1 : 1);
    // The feed is chosen to cover the distance in about 0.06 s, at least 30 and at most the axis
    // rate. Example: 5 detents of 0.01 mm gives 0.05 mm at F50.
    double feed = std::fmin(v * 60, std::fmax(30, std::fabs(dist) / 0.06 * 60));
    char line[96];
    if (inch)
        snprintf(line, sizeof line, "$J=G91 G20 %c%.4f F%.2f", axis_letter[axis], dist / 25.4, feed / 25.4);
    else
        snprintf(line, sizeof line, "$J=G91 G21 %c%.3f F%.0f", axis_letter[axis], dist, feed);
    sm_send_line(line);
    // aim advances by what was sent, so the next flush counts it as lag until the machine catches
    // up.
    wheel.aim += dist;
}

bool sm_mpg_detent(int detents)
{
    if (!sm_manual_mpg_live()) return false;
    wheel.pending += detents;
    double now = plat_now();
    // A flush happens at most every 0.06 s; detents in between wait for sm_tick.
    if (now - wheel.flushed_at >= 0.06) sm_manual_flush(now);
    return true;
}

void sm_mpg_turn(int detents)
{
    sm_mpg_detent(detents);
}

// ---- override knobs ---------------------------------------------------------------------------------------------

static void sm_manual_ov_step(int k, bool force, double now)
{
    // k 0 is the feed knob and 1 the spindle knob; they read controller overrides 0 and 2.
    sm_knob_t &kn = knobs[k];
    const bridge_state_t &s = sm_snap.snap;
    int current;
    // For a second after a send, the controller's report may not yet show the bytes, so the value
    // they lead to is trusted. force skips this and always uses the report.
    if (!force && kn.sent >= 0 && now - kn.stepped_at < 1) current = kn.sent;
    else if (!sm_manual_on()) current = 100;
    else current = s.ctl.ov[k == 0 ? 0 : 2];
    if (current == kn.target) return;
    uint8_t reset = k == 0 ? 0x90 : 0x99, up10 = k == 0 ? 0x91 : 0x9A, down10 = k == 0 ? 0x92 : 0x9B;
    uint8_t up1 = k == 0 ? 0x93 : 0x9C, down1 = k == 0 ? 0x94 : 0x9D;
    int bytes = 0;
    // Going back to 100 takes one reset byte. A forced resync instead steps from the reported
    // value.
    if (kn.target == 100 && !force) {
        sm_send_rt(reset);
        kn.sent = 100;
    } else {
        int left = kn.target - current;
        // Steps of 10 while 10 or more remain, then 1, at most 15 bytes per call. Example: 100 to
        // 137 takes three +10 and seven +1. From 200 to 10, the first call sends 15 × -10 and
        // leaves sent at 50 for the next tick.
        while (left != 0 && bytes < 15) {
            int mag = std::abs(left) >= 10 ? 10 : 1;
            sm_send_rt(left > 0 ? (mag == 10 ? up10 : up1) : (mag == 10 ? down10 : down1));
            left -= left > 0 ? mag : -mag;
            bytes++;
        }
        kn.sent = kn.target - left;
    }
    kn.stepped_at = now;
    // ov_burst_max keeps the largest burst seen, for display.
    if (bytes > manual.ov_burst_max) manual.ov_burst_max = bytes;
}

void sm_knob_turn(int knob, int percent)
{
    if ((knob != 0 && knob != 1) || !sm_manual_on()) return;
    double now = plat_now();
    // Clamped to 10..200 percent.
    int p = percent < 10 ? 10 : percent > 200 ? 200 : percent;
    sm_knob_t &kn = knobs[knob];
    // The same value within the turn window is ignored, so a knob reporting repeatedly neither
    // resends nor logs.
    if (p == kn.target && now - kn.turned_at < 2) return;
    kn.target = p;
    kn.turned_at = now;
    (knob == 0 ? manual.ov_feed : manual.ov_spindle) = p;
    sm_manual_ov_step(knob, false, now);
    sm_note(i18n_gettext(nullptr, "» %s override %d %%"),
            knob == 0 ? i18n_gettext("override", "Feed") : i18n_gettext("override", "Spindle"), p);
}

// ---- the manual timer ----------------------------------------------------------------------------------------------

double sm_tick(double now)
{
    const bridge_state_t &s = sm_snap.snap;
    bool on = sm_manual_on();
    manual.live = on && !s.play.replay;
    manual.jog_ok = sm_cmd_enabled(28);
    manual.mpg_live = sm_manual_mpg_live();
    double period = 0;
    for (int k = 0; k < 2; k++) {
        // For two seconds after a turn the display shows the knob's target. After that it shows
        // the controller's value, or 100 without a connection.
        bool turned = now - knobs[k].turned_at < 2;
        int ctl = s.ctl.ov[k == 0 ? 0 : 2];
        (k == 0 ? manual.ov_feed : manual.ov_spindle) = turned ? knobs[k].target : on ? ctl : 100;
        if (!turned || !on) continue;
        period = 0.06;
        // Unsent steps go out first. Once all are sent, a controller still off target after 0.3 s
        // gets a forced resync from its report.
        if (knobs[k].target != knobs[k].sent) sm_manual_ov_step(k, false, now);
        else if (now - knobs[k].stepped_at > 0.3 && ctl != knobs[k].target) sm_manual_ov_step(k, true, now);
    }
    sm_fits_step(now);
    // A waiting fit check asks for a slower tick only when nothing faster is needed.
    if (sm_fits.waiting && period <= 0) period = 0.1;
    if (wheel.pending != 0) {
        if (now - wheel.flushed_at >= 0.06) sm_manual_flush(now);
        // Detents still pending because 0.06 s has not passed keep the tick running at 0.06 s.
        if (wheel.pending != 0) period = 0.06;
    }
    return period;
}

// ---- typed spindle speed ---------------------------------------------------------------------------------------------

bool sm_rpm_editable(void)
{
    return !sm_snap.have || !sm_snap.snap.job.running;
}

bool sm_rpm_turning(void)
{
    const bridge_state_t &s = sm_snap.snap;
    // A typed speed goes out only while the spindle already turns and no job or macro runs.
    return sm_manual_on() && s.ctl.sp && !s.job.running && !s.job.macro.running;
}

// Fills fmt with the 1000 and 24000 rpm limits in the user's speed unit, then the unit symbol.
static char *sm_manual_range(char *buf, size_t size, const char *fmt)
{
    char lo[40], hi[40];
    q_num(lo, sizeof lo, Q_SPEED, 0, 1000);
    q_num(hi, sizeof hi, Q_SPEED, 0, 24000);
    return sm_fmt(buf, size, fmt, lo, hi, q_sym(Q_SPEED));
}

const char *sm_rpm_text(int kind)
{
    // Shared static buffer: each call overwrites the previous text. Kinds other than 0..2 give an
    // empty string.
    static char text[240];
    text[0] = 0;
    if (kind == 0)
        sm_copy(text, sm_snap.have && sm_snap.snap.job.running
                          ? i18n_gettext("panel", "A program is running: its speed is the program's")
                          : i18n_gettext("panel", "Double-click to type the speed; − / + change it by 1000"));
    else if (kind == 1)
        sm_manual_range(text, sizeof text, i18n_gettext("panel", "Enter applies, Esc keeps it · range %s – %s %s"));
    else if (kind == 2)
        sm_fmt(text, sizeof text, i18n_gettext("panel", "The spindle turns: S%.0f goes out as it applies"), manual.rpm);
    return text;
}

bool sm_rpm_read(const char *text, double *value, char *msg, size_t size)
{
    double v = 0;
    // msg is cleared first, and value is left untouched on failure.
    if (msg && size) msg[0] = 0;
    if (!q_parse(Q_SPEED, text ? text : "", &v)) {
        if (msg) sm_copy(msg, size, q_why(Q_SPEED, text ? text : ""));
        return false;
    }
    // The half-unit margins accept entries that round into 1000..24000, as sm_rpm_apply rounds.
    if (v >= 999.5 && v <= 24000.5) {
        if (value) *value = v;
        return true;
    }
    if (msg) sm_manual_range(msg, size, i18n_gettext("panel", "Outside this spindle's range: %s – %s %s"));
    return false;
}

bool sm_rpm_apply(double rpm)
{
    if (!std::isfinite(rpm)) return false;
    // The value is stored rounded and clamped even when it cannot be sent. True is returned only
    // when an S word went out.
    manual.rpm = std::fmin(24000, std::fmax(1000, std::round(rpm)));
    if (!sm_rpm_turning()) return false;
    char line[32];
    snprintf(line, sizeof line, "S%.0f", manual.rpm);
    sm_send_line(line);
    sm_note_line(line);
    return true;
}
