// Machine information model: the twin's state put into words from every snapshot (power chain,
// drives, spindle drive, cut, warnings, program, check, tool, position, model values, the example
// note) and the seven work-flow steps with one hint; the standard tool labels, the set-up's tool
// table, the step names and the "Model and data" text.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "prog/txt.h"
#include "session/world.h"
#include "sim/nvs_emu.h"
#include "stock/tool_std.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "ui/example.h"

// The one information model that every update rebuilds in place and that sm_info hands out by
// pointer; each text builder below writes only its own fields of it.
static sm_info_t inf;
// The snapshot from the last sm_info_update, kept only so that sm_tool_table can read the tool
// table and current tool later; while it is null, sm_tool_table returns 0.
static const bridge_state_t *s_;
// The job name whose example note was last built; example_note rebuilds inf.example only when the
// job name differs from this.
static char example_seen[256];

// Appends while the text and its terminator leave room; the tail is cut to fit.
static void cat(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Unlike sm_fmt, this writes after the existing text, so several calls build one field piece by
// piece.
static void cat(char *buf, size_t size, const char *fmt, ...)
{
    size_t len = strlen(buf);
    // A buffer already full up to its last byte is left unchanged, so later appends on a full
    // field do nothing.
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    sm_vfmt(buf + len, size - len, fmt, ap);
    va_end(ap);
}
// Only for real char arrays: sizeof on a pointer would give the pointer's size, not the buffer's.
#define CAT(field, ...) cat(field, sizeof field, __VA_ARGS__)

// One row of a lookup table: the state key the snapshot carries and the marked text shown for it.
struct info_word_t {
    const char *key, *text;
};

// The translated text of the row whose key is the text, else the fallback (null: the text itself).
template <size_t N>
static const char *info_word(const info_word_t (&rows)[N], const char *context, const char *key, const char *fallback)
{
    // A linear search with exact, case-sensitive matching, so "Ready" does not match the key
    // "ready".
    for (const auto &r : rows)
        if (!strcmp(key, r.key)) return i18n_gettext(context, r.text);
    return fallback ? fallback : key;
}

// Translated label for a drive state; an unknown state shows as "—".
static const char *drive_label(const char *state)
{
    static const info_word_t rows[] = {{"ready", i18n_mark("drive", "Ready")},   {"disabled", i18n_mark("drive", "Disabled")},
                                       {"alarm", i18n_mark("drive", "Alarm")},   {"boot", i18n_mark("drive", "Starting")},
                                       {"off", i18n_mark("drive", "Off")}};
    return info_word(rows, "drive", state, "—");
}

// Label for the state word the real machine reports in shadow mode; an unknown word shows as "—".
static const char *real_state_label(const char *state)
{
    static const info_word_t rows[] = {
        {"Idle", i18n_mark("state", "Idle")},     {"Run", i18n_mark("state", "Run")},
        {"Jog", i18n_mark("state", "Jog")},       {"Home", i18n_mark("state", "Homing")},
        {"Hold", i18n_mark("state", "Hold")},     {"Door", i18n_mark("state", "Door")},
        {"Tool", i18n_mark("state", "Tool change")}, {"Check", i18n_mark("state", "Check mode")},
        {"Sleep", i18n_mark("state", "Sleep")},   {"Alarm", i18n_mark("state", "Alarm")},
        {"E-stop", i18n_mark("state", "E-stop")}, {"Off", i18n_mark("state", "Off")}};
    return info_word(rows, "state", state, "—");
}

// Reason phrase for an axis whose position was lost; an unknown reason gives null, not the key.
static const char *why_label(const char *why)
{
    static const info_word_t whys[] = {{"drive off", i18n_mark("position lost", "the drive lost its power")},
                                       {"drive alarm", i18n_mark("position lost", "drive alarm")},
                                       {"moved unheld", i18n_mark("position lost", "pushed while not held")},
                                       {"blocked", i18n_mark("position lost", "hit an obstacle and was stopped")},
                                       {"lost steps", i18n_mark("position lost", "lost steps")},
                                       {"power-up jump", i18n_mark("position lost", "the rotor jumped at power-up")},
                                       {"controller restart", i18n_mark("position lost", "the controller restarted")}};
    return info_word(whys, "position lost", why, nullptr);
}

// Only the three listed drive fault codes are named; any other code, including an empty one, gives
// null, which spindle_text and its warning flag treat as no fault.
static const char *vfd_fault(const char *code)
{
    if (!strcmp(code, "OC")) return i18n_gettext("vfd", "OC overcurrent");
    if (!strcmp(code, "OL")) return i18n_gettext("vfd", "OL overload");
    if (!strcmp(code, "LU")) return i18n_gettext("vfd", "LU undervoltage");
    return nullptr;
}

// Marked but not translated here; sm_step_name translates on each call, so the language in use at
// that moment applies.
static const char *const step_names[7] = {i18n_mark("step", "Power"), i18n_mark("step", "Home"),
                                          i18n_mark("step", "Setup"), i18n_mark("step", "Tool"),
                                          i18n_mark("step", "Zero"),  i18n_mark("step", "Program"),
                                          i18n_mark("step", "Cut")};

// The four static buffers rotate, so up to four results can be used in one expression before one
// is overwritten; program_text copies both results out at once. 1524 mm gives "5.00 ft" in
// imperial units, "1.52 m" otherwise.
static const char *path_len(double mm)
{
    static char ring[4][40];
    static int next;
    next = (next + 1) % 4;
    if (q_imperial()) sm_fmt(ring[next], sizeof ring[0], "%.2f %s", mm / 304.8, i18n_gettext("unit", "ft"));
    else sm_fmt(ring[next], sizeof ring[0], "%.2f %s", mm / 1000, i18n_gettext("unit", "m"));
    return ring[next];
}

// Clamps the snapshot's wire count to 0..12, so a negative or too large count never indexes past
// the wire arrays.
static int wire_count(const bridge_state_t &s)
{
    return s.n_wires < 0 ? 0 : s.n_wires > 12 ? 12 : s.n_wires;
}

// ---- power chain, drives and shadow mode ----------------------------------------------------------------

static void power_text(const bridge_state_t &s)
{
    // Cleared first because shadow_lines appends to this field right after; when the power chain
    // is down the field stays empty apart from shadow lines.
    inf.drives[0] = 0;
    // Any missing link in mains, 24 V or controller outranks everything below; the four messages
    // are chosen in order, so with both mains and 24 V off only the first one shows.
    if (!s.mains || !s.v24 || !s.mcu) {
        inf.power_warn = true;
        const char *t =
            !s.mains && !s.v24
                ? i18n_mark("power", "Main switch off (QF1): controller, sensors, drives and VFD without power")
            : !s.mains ? i18n_mark("power", "Main switch off (QF1): 24 V still held up, the controller still runs")
            : !s.v24   ? i18n_mark("power", "Main switch on, 24 V rising")
                       : i18n_mark("power", "24 V on, the controller is starting");
        sm_copy(inf.power, i18n_gettext("power", t));
        return;
    }
    // Without the drive model the power line is informational only, and no following-error line is
    // written.
    if (!s.drives.present) {
        sm_copy(inf.power, i18n_gettext("power", "Drives: ideal model L0 (drives and supply not simulated)"));
        inf.power_warn = false;
        return;
    }
    bool alarm = false;
    // One drive in alarm is enough to turn the warning on, even while 48 V is up.
    for (const auto &d : s.drives.state) alarm = alarm || !strcmp(d, "alarm");
    if (s.drives.km1 && s.drives.bus) {
        inf.power_warn = alarm;
        sm_fmt(inf.power, sizeof inf.power, i18n_gettext("power", "48 V on · drives X %s · Y %s · Z %s"),
               drive_label(s.drives.state[0]), drive_label(s.drives.state[1]), drive_label(s.drives.state[2]));
    } else {
        inf.power_warn = true;
        // KM1 closed but no bus means the supply is still rising; bus without KM1 means it is
        // still holding up after opening.
        const char *t = s.drives.km1     ? i18n_mark("power", "KM1 closed, 48 V rising")
                        : s.drives.bus   ? i18n_mark("power", "KM1 open, the 48 V supply still holds up")
                        : s.estop_button ? i18n_mark("power", "48 V off: KM1 open (E-stop pressed)")
                                         : i18n_mark("power", "48 V off: KM1 open, press \"Power on\" to switch it on");
        sm_copy(inf.power, i18n_gettext("power", t));
    }
    char now[3][40], max[3][40];
    for (int i = 0; i < 3; i++) {
        // The following error is scaled by 1000 before it is handed to the Q_FINE quantity; the
        // current value shows only for a ready drive, while the maximum always shows.
        sm_copy(now[i], !strcmp(s.drives.state[i], "ready") ? Qn(Q_FINE, 1, s.drives.ferr[i] * 1000) : "—");
        sm_copy(max[i], Qn(Q_FINE, 1, s.drives.ferr_max[i] * 1000));
    }
    sm_fmt(inf.drives, sizeof inf.drives, i18n_gettext("power", "Following error %s: X %s  Y %s  Z %s (max %s / %s / %s)"),
           q_sym(Q_FINE), now[0], now[1], now[2], max[0], max[1], max[2]);
    // The geometry error line is added only while that model is on, with the same scaling and with
    // the decimals q_dec gives for Q_FINE.
    if (s.geom.on) {
        int d = q_dec(Q_FINE, 1);
        CAT(inf.drives, i18n_gettext("power", "\nTool tip geometry error %s: X %+.*f  Y %+.*f  Z %+.*f"), q_sym(Q_FINE), d,
            q_to(Q_FINE, s.geom.err[0] * 1000), d, q_to(Q_FINE, s.geom.err[1] * 1000), d, q_to(Q_FINE, s.geom.err[2] * 1000));
    }
}

// Appends shadow-mode status to inf.drives, so it has to run after power_text has reset that
// field.
static void shadow_lines(const bridge_state_t &s)
{
    if (!s.shadow.on) return;
    const auto &w = s.shadow;
    if (w.link) {
        CAT(inf.drives, i18n_gettext("shadow", "\nShadow mode · real machine %s: %s"), w.host, real_state_label(w.state));
        // A negative age skips the position, so machine coordinates show only once a report has
        // arrived.
        if (w.age >= 0)
            CAT(inf.drives, i18n_gettext("shadow", " · MPos X %s Y %s Z %s"), Qn(Q_LEN, 3, w.mpos[0]), Qn(Q_LEN, 3, w.mpos[1]),
                Qn(Q_LEN, 3, w.mpos[2]));
        CAT(inf.drives, i18n_gettext("shadow", "\nTool off the twin's path %s (this section's largest %s)"),
            Q(Q_FINE, 1, w.dev * 1000), Q(Q_FINE, 1, w.dev_max * 1000));
        // Lags under 1 ms are not shown; a negative lag reads as the twin ahead, a positive one as
        // behind, both in whole milliseconds.
        if (fabs(w.lag) >= 0.001)
            CAT(inf.drives, i18n_gettext("shadow", " · twin %s %.0f ms"),
                w.lag < 0 ? i18n_gettext("shadow", "ahead") : i18n_gettext("shadow", "behind"), fabs(w.lag) * 1000);
        CAT(inf.drives, i18n_gettext("shadow", "\nAnswers compared: %u lines, differing %u%s%s"), w.lines, w.mismatch,
            w.note[0] ? i18n_gettext("separator", ": ") : "", w.note);
        if (w.settings[0]) CAT(inf.drives, "\n%s", w.settings);
        if (w.ident[0]) CAT(inf.drives, "\n%s", w.ident);
        if (w.run[0] > 0) {
            CAT(inf.drives, i18n_gettext("shadow", "\nLast section: real machine %.2f s, twin %.2f s"), w.run[0], w.run[1]);
            // The waiting share shows only above 5 ms, and the twin's own time is the twin total
            // minus that wait: 2.40 s with 0.90 s waiting gives about 1.50 s.
            if (w.run[2] > 0.005)
                CAT(inf.drives,
                    i18n_gettext("shadow", " (of which waiting for the machine's next line %.2f s, the twin itself about %.2f s)"),
                    w.run[2], w.run[1] - w.run[2]);
        }
    } else {
        CAT(inf.drives,
            i18n_gettext("shadow", "\nShadow mode: connecting to the real machine %s (the sender connects to the twin's "
                                   "sender port, the twin passes it on to the machine)"),
            w.host);
    }
    // Every line here starts with "\n"; when inf.drives was empty before them, that first break is
    // dropped by moving the text one byte left, terminator included.
    if (inf.drives[0] == '\n') memmove(inf.drives, inf.drives + 1, strlen(inf.drives));
}

// ---- spindle drive and cut --------------------------------------------------------------------------------

static void spindle_text(const bridge_state_t &s)
{
    inf.spindle[0] = 0;
    inf.spindle_warn = false;
    if (!s.spindle.present) return;
    const auto &p = s.spindle;
    const char *fault = vfd_fault(p.fault);
    // Warns on a named fault, a VFD state other than "ready", or a spindle that turns while the
    // pump is off.
    inf.spindle_warn = fault || strcmp(p.vfd, "ready") || (p.rpm != 0 && !p.pump);
    char speed[40], cmd[40];
    sm_copy(speed, Q(Q_SPEED, 0, fabs(p.rpm)));
    sm_copy(cmd, p.cmd > 0 ? Qn(Q_SPEED, 0, p.cmd) : i18n_gettext("spindle command", "off"));
    // "off" and "boot" get short lines; any other state shows the full line, with the fault name
    // in place of running/stopped when there is one.
    if (!strcmp(p.vfd, "off"))
        sm_fmt(inf.spindle, sizeof inf.spindle, i18n_gettext("spindle", "Spindle %s · VFD without power (KM1 open)"), speed);
    else if (!strcmp(p.vfd, "boot"))
        sm_fmt(inf.spindle, sizeof inf.spindle, i18n_gettext("spindle", "Spindle %s · VFD self-test after power-on"), speed);
    else
        sm_fmt(inf.spindle, sizeof inf.spindle,
               i18n_gettext("spindle", "Spindle %s (commanded %s) · pump %s\nVFD %s · %.2f Hz · %.1f A · load %.0f %%"), speed,
               cmd, p.pump ? i18n_gettext("pump", "on") : i18n_gettext("pump", "off"),
               fault ? fault : p.run ? i18n_gettext("vfd", "running") : i18n_gettext("vfd", "stopped"), p.f, p.amps, p.load);
}

static void cut_text(const bridge_state_t &s)
{
    const auto &c = s.cut;
    // The warning is set before the active check, so counts of rapid or stopped-spindle cuts keep
    // it on even when no cut is shown.
    inf.cut_warn = c.rapid != 0 || c.stopped != 0 || (c.cutting && c.margin > 1);
    inf.cut[0] = 0;
    if (!c.active) return;
    // A standard tool is shown by its translated title, any other spec by its raw text.
    int k = tool_std_find(c.tool);
    const char *tool = k >= 0 ? i18n_gettext("tool", tool_std[k].title) : c.tool;
    // The event counts go between the removed volume and the tool name in both layouts, so they
    // are collected first.
    char events[300] = "";
    if (c.rapid)
        CAT(events, i18n_ngettext("cut", " · %u cut in a rapid move", " · %u cuts in rapid moves", c.rapid), c.rapid);
    if (c.stopped)
        CAT(events, i18n_ngettext("cut", " · %u cut with the spindle stopped", " · %u cuts with the spindle stopped", c.stopped),
            c.stopped);
    // When not cutting, only the total removed and the events are shown; the cutting figures would
    // be out of date.
    if (!c.cutting) {
        sm_fmt(inf.cut, sizeof inf.cut, i18n_gettext("cut", "Removed %s%s (%s) · not cutting now"), Q(Q_VOL, 1, c.removed),
               events, tool);
        return;
    }
    sm_fmt(inf.cut, sizeof inf.cut,
           i18n_gettext("cut", "Removed %s%s (%s)\nCutting %s · ap %s · ae %s · per tooth %s\nForce %s · torque %s · power %s"),
           Q(Q_VOL, 1, c.removed), events, tool, Q(Q_MRR, 1, c.mrr), Qn(Q_LEN, 2, c.ap), Q(Q_LEN, 2, c.ae),
           Q(Q_FINE, 0, c.fz * 1000), Q(Q_FORCE, 0, c.force), Q(Q_TORQUE, 3, c.torque), Q(Q_POWER, 0, c.power));
    // A margin above 1 means the depth is past the stable depth and a better speed is offered; a
    // margin in (0, 1] is shown as a number; a margin that is not finite goes through Qmargin; a
    // finite margin of 0 or less adds nothing.
    if (c.margin > 1)
        CAT(inf.cut, i18n_gettext("cut", "\nChatter risk: depth of cut %s is over the stable depth %s at this speed · try S%.0f"),
            Q(Q_LEN, 2, c.ap), Q(Q_LEN, 2, c.alim), c.best_s);
    else if (c.margin > 0)
        CAT(inf.cut, i18n_gettext("cut", "\nChatter margin %.2f (stable depth at this speed %s)"), c.margin, Q(Q_LEN, 2, c.alim));
    else if (!std::isfinite(c.margin)) CAT(inf.cut, i18n_gettext("cut", "\nChatter margin %s"), Qmargin(true, c.margin));
    // The harmonic line needs a positive tooth frequency; res.k of 0 means no harmonic lies near a
    // machine mode, which is said at the line's end instead of adding the resonance line.
    if (c.tpf > 0)
        CAT(inf.cut,
            i18n_gettext("cut", "\nCutting force harmonics (tooth frequency %.0f Hz): mean %s · 1× %s · 2× %s · 3× %s · 4× %s%s"),
            c.tpf, Q(Q_FORCE, 0, c.harm[0]), Qn(Q_FORCE, 1, c.harm[1]), Qn(Q_FORCE, 1, c.harm[2]), Qn(Q_FORCE, 1, c.harm[3]),
            Q(Q_FORCE, 1, c.harm[4]), c.res.k == 0 ? i18n_gettext("cut", " (none near a machine mode)") : "");
    if (c.res.k != 0)
        CAT(inf.cut,
            i18n_gettext("cut", "\nHarmonic %d at %.0f Hz is close to the machine mode at %.0f Hz: the forced vibration is "
                                "amplified (as it is at the stability lobes' peak speeds)"),
            c.res.k, c.res.f, c.res.mode_f);
}

// ---- warnings ------------------------------------------------------------------------------------------------

static const char *wire_label(const char *id, char *out, size_t size)
{
    // Limit switch ids have the form "x_min", "y_max" and so on: the axis letter is upper-cased
    // and min/max become "−"/"+", so "z_max" becomes "Z+ limit"; any other suffix leaves no sign.
    if ((id[0] == 'x' || id[0] == 'y' || id[0] == 'z') && id[1] == '_') {
        const char *rest = id + 2;
        return sm_fmt(out, size, i18n_gettext("", "%c%s limit"), toupper((unsigned char)id[0]),
                      !strcmp(rest, "min") ? "−" : !strcmp(rest, "max") ? "+" : "");
    }
    static const struct {
        const char *id, *name;
    } names[] = {{"setter", i18n_mark("", "Tool setter")},   {"alm", i18n_mark("", "ALM chain")},
                 {"estop", i18n_mark("", "E-stop line")},     {"estop_km1", i18n_mark("", "KM1 circuit")},
                 {"rs485", i18n_mark("", "RS485 bus")}};
    // Known ids get a translated name; an unknown id is shown as it is.
    for (const auto &n : names)
        if (!strcmp(id, n.id)) return sm_copy(out, size, i18n_gettext("", n.name));
    return sm_copy(out, size, id);
}

static void warnings_text(const bridge_state_t &s)
{
    // The warnings are collected in a fixed order, one per line, each ending in "\n"; cat cuts
    // them off once the buffer is full.
    char *w = inf.warnings;
    const size_t W = sizeof inf.warnings;
    w[0] = 0;
    if (world_refused()[0])
        cat(w, W, "%s\n", i18n_gettext("", "This machine is open in another Studio window: this window keeps nothing - what "
                                           "is changed here is lost when it closes"));
    char problem[160] = "";
    if (!audit_healthy(problem, sizeof problem))
        cat(w, W,
            i18n_gettext("", "The audit log cannot be written (%s): what happens now is not recorded - look at its folder "
                             "(Tools > Settings… > Log)\n"),
            problem);
    const char *kept = nullptr;
    // world_lost returns a bit set: bit 0 means the whole saved machine was unreadable and
    // outranks the others; any other bits are parts, named by world_lost_parts.
    int lost = world_lost(&kept);
    const char *name = kept && kept[0] ? kept : "-";
    if (lost & 1)
        cat(w, W,
            i18n_gettext("", "The saved machine could not be read at the start: kept as %s, the machine started from the "
                             "factory state - position, tool, set-up and cuts as new\n"),
            name);
    else if (lost) {
        char parts[300];
        world_lost_parts(lost, parts, sizeof parts);
        cat(w, W, i18n_gettext("", "Part of the saved machine could not be restored at the start - %s; the saved file is kept as %s\n"),
            parts, name);
    }
    const char *nvs = nvs_emu_unreadable();
    if (nvs && nvs[0])
        cat(w, W,
            i18n_gettext("", "The controller's settings memory was not usable at the start (an earlier version's, cut short, "
                             "damaged or blank): kept as %s, the KR-5 factory settings in its place - set your own settings "
                             "and work offsets again\n"),
            nvs);
    // s.drives.present is part of the loop condition, so no drive alarm is listed while the drive
    // model is off.
    for (int i = 0; s.drives.present && i < 3; i++) {
        if (strcmp(s.drives.state[i], "alarm")) continue;
        const char *code = s.drives.code[i];
        const char *why = !strcmp(code, "following error") ? i18n_gettext("", "Following error over its limit")
                          : !strcmp(code, "injected")      ? i18n_gettext("fault", "Injected")
                                                           : "";
        // "XYZ"[i] picks the axis letter; an unknown alarm code leaves empty parentheses.
        cat(w, W, i18n_gettext("", "%c drive alarm (%s): the motor is free; it clears only after the power is cut (E-stop → power on)\n"),
            "XYZ"[i], why);
    }
    int wires = wire_count(s);
    bool relay = false;
    for (int i = 0; i < wires; i++) {
        // The fault relay is found before the mode check, so a relay wire in good order still
        // counts for the VFD message below.
        relay = relay || !strcmp(s.wire_name[i], "vfd_relay");
        const char *mode = s.wire_mode[i];
        if (!mode[0] || !strcmp(mode, "ok")) continue;
        char label[96];
        wire_label(s.wire_name[i], label, sizeof label);
        static const char *const words[3] = {i18n_mark("wire fault", "open"), i18n_mark("wire fault", "short"),
                                             i18n_mark("wire fault", "intermittent")};
        // Any mode other than "open" or "short" is reported as intermittent.
        const char *word = !strcmp(mode, "open") ? words[0] : !strcmp(mode, "short") ? words[1] : words[2];
        cat(w, W, i18n_gettext("", "Injected fault: %s %s\n"), label, i18n_gettext("wire fault", word));
    }
    // Only overcurrent and overload are treated as VFD trips here; whether the relay wire exists
    // decides which alarm the message names.
    if (s.spindle.present && (!strcmp(s.spindle.fault, "OC") || !strcmp(s.spindle.fault, "OL"))) {
        if (relay)
            cat(w, W,
                i18n_gettext("", "VFD fault %s: its output is off, the spindle coasts; its fault relay is in the drives' alarm "
                                 "chain, so the machine stops with ALARM:17 - the fault clears only after the power is cut "
                                 "(E-stop → power on)\n"),
                s.spindle.fault);
        else
            cat(w, W,
                i18n_gettext("", "VFD fault %s: its output is off, the spindle coasts; with no fault relay in the alarm chain "
                                 "the controller notices it by itself and stops with ALARM:14 - the fault clears only after "
                                 "the power is cut (E-stop → power on)\n"),
                s.spindle.fault);
    }
    if (s.spindle.present && s.spindle.dry_s > 0) {
        // The dry time is a running total: with the spindle stopped or the pump on it is past;
        // otherwise, with mains the pump is switched off, without it the spindle is coasting.
        if (s.spindle.rpm == 0 || s.spindle.pump)
            cat(w, W, i18n_gettext("", "The spindle ran without coolant: %.1f s dry in all\n"), s.spindle.dry_s);
        else if (s.spindle.mains)
            cat(w, W, i18n_gettext("", "The spindle runs but the pump is off (M8): %.1f s dry in all\n"), s.spindle.dry_s);
        else
            cat(w, W, i18n_gettext("", "The spindle is coasting, the pump lost its power with KM1: %.1f s dry in all\n"),
                s.spindle.dry_s);
    }
    // With drives the twin tolerates up to 8 steps of drift before warning; without them any lost
    // step is reported. n / 800.0 is the length handed to Q, so 1600 steps show as 2.000.
    for (int i = 0; i < 3; i++) {
        unsigned long long n = s.lost[i];
        if (s.drives.present && n > 8)
            cat(w, W, i18n_gettext("", "%c axis: the actual position is %s off the controller's (%llu steps), home again\n"),
                "XYZ"[i], Q(Q_LEN, 3, n / 800.0), n);
        else if (!s.drives.present && n != 0)
            cat(w, W,
                i18n_gettext("", "%c axis lost %llu steps (%s, against a mechanical stop or an obstacle), home again\n"),
                "XYZ"[i], n, Q(Q_LEN, 3, n / 800.0));
    }
    char pair[160];
    if (s.collisions > 0)
        cat(w, W, i18n_ngettext("", "%u collision, the last: %s\n", "%u collisions, the last: %s\n", s.collisions),
            s.collisions, txt_collision(s.collision, pair, sizeof pair));
    if (s.near.count > 0) {
        char gap[40];
        sm_copy(gap, Qg(Q_LEN, 1.0));
        cat(w, W,
            i18n_ngettext("", "%u near miss (gap under %s), the closest: %s only %s\n",
                          "%u near misses (gap under %s), the closest: %s only %s\n", s.near.count),
            s.near.count, gap, txt_near(s.near.parts, pair, sizeof pair), Q(Q_LEN, 2, s.near.gap));
    }
    // A pending alarm equal to the one already shown in s.alarm is not repeated.
    if (s.ctl.pending != 0 && s.ctl.pending != s.alarm)
        cat(w, W, i18n_gettext("", "ALARM:%d (%s) is still pending in the controller; it shows at the next reset%s\n"),
            s.ctl.pending, txt_alarm(s.ctl.pending),
            s.ctl.pending == 19 ? i18n_gettext("", " (the VFD had no power at start-up, see finding 56)") : "");
    if (s.underruns) cat(w, W, i18n_gettext("", "Step buffer underruns: %llu\n"), (unsigned long long)s.underruns);
    // Trailing newlines are stripped, so the last warning does not end in an empty line and an
    // empty list stays "".
    size_t n = strlen(w);
    while (n > 0 && w[n - 1] == '\n') w[--n] = 0;
}

// ---- program, check and tool ------------------------------------------------------------------------------

static void plan_time(double plan_s, char *out, size_t size)
{
    // NaN, infinite, zero and negative times become 0 s, and very large ones are capped before
    // rounding so the long conversion cannot overflow. 3725 s gives "1 h 2 min", 125 s "2 min 5
    // s", 42 s "42 s".
    long s = std::isfinite(plan_s) && plan_s > 0 ? (long)std::lround(fmin(plan_s, 1e12)) : 0;
    if (s >= 3600) sm_fmt(out, size, i18n_gettext("", "%ld h %ld min"), s / 3600, s % 3600 / 60);
    else if (s < 60) sm_fmt(out, size, i18n_gettext("", "%ld s"), s);
    else sm_fmt(out, size, i18n_gettext("", "%ld min %ld s"), s / 60, s % 60);
}

static void program_text(const bridge_state_t &s)
{
    const auto &j = s.job;
    char *p = inf.program;
    const size_t P = sizeof inf.program;
    int32_t exec = j.exec != 0 && (j.exec >> 21) == j.prog ? (int32_t)(j.exec & 0x1FFFFF) : 0;
    char time[64], cost[80] = "";
    plan_time(j.plan_s, time, sizeof time);
    // The rate is per hour: a rate of 60 and a 1800 s plan show about 30.
    if (loc_rate() > 0 && j.plan_s > 0) sm_fmt(cost, sizeof cost, " · ≈ %s", loc_money_s(loc_rate() * j.plan_s / 3600));
    // Precedence: a running job (check mode, then single block, then normal), an example still
    // loading, the job's own message, a loaded program's summary, and last "No program loaded".
    if (j.running) {
        if (j.checkrun)
            sm_fmt(p, P,
                   i18n_gettext("", "Checking %s (check mode, the machine does not move): line %d · %d / %d lines checked%s"),
                   j.name, j.line, j.acked, j.lines, j.n_err ? i18n_gettext("", ", the lines with errors are red in the listing") : "");
        else if (j.sb.next)
            sm_fmt(p, P,
                   i18n_gettext("", "Single block %s: line %d done, the next is line %d · press \"Cycle start\" (or \"Next "
                                    "block\") to go on%s"),
                   j.name, j.sb.next, j.sb.after, j.sb.run_to ? i18n_gettext("", " (running on to the selected line)") : "");
        else {
            const char *word = j.stopping ? i18n_gettext("job", "Stopping") : i18n_gettext("job", "Running");
            if (exec)
                sm_fmt(p, P,
                       i18n_gettext("", "%s %s: executing line %d (the controller has answered up to line %d) · sent %d / %d "
                                        "lines, confirmed %d"),
                       word, j.name, exec, j.line, j.sent, j.lines, j.acked);
            else
                sm_fmt(p, P, i18n_gettext("", "%s %s: line %d · sent %d / %d lines, confirmed %d"), word, j.name, j.line, j.sent,
                       j.lines, j.acked);
        }
    } else if (s.example.busy) {
        sm_copy(p, P, s.example.msg);
    } else if (j.msg[0]) {
        sm_fmt(p, P, "%s: %s", j.name, j.msg);
    } else if (j.lines > 0) {
        char feed[40], rapid[40];
        sm_copy(feed, path_len(j.feed_mm));
        sm_copy(rapid, path_len(j.rapid_mm));
        sm_fmt(p, P,
               i18n_ngettext("", "%s: %d line · about %s%s (cutting %s, rapid %s) · %s",
                             "%s: %d lines · about %s%s (cutting %s, rapid %s) · %s", j.lines),
               j.name, j.lines, time, cost, feed, rapid,
               (s.homed & 7) == 7 ? i18n_gettext("", "press \"Cycle start\"") : i18n_gettext("", "home, then press \"Cycle start\""));
    } else {
        sm_copy(p, P, i18n_gettext("", "No program loaded"));
    }
}

static void check_text(const bridge_state_t &s)
{
    const auto &j = s.job;
    inf.check[0] = 0;
    // check_bad is set before the early return, so it follows the issue count even with no program
    // loaded.
    inf.check_bad = j.issues > 0;
    if (j.lines <= 0) return;
    // Being unhomed outranks a running or finished check, since the preview rests on the
    // controller's idea of the position.
    if ((s.homed & 7) != 7) {
        sm_copy(inf.check, i18n_gettext("", "Program check: the machine is not homed, the path is drawn where the controller "
                                            "thinks it is; check again after homing"));
    } else if (j.check_state == 1 || j.check_state == 3) {
        sm_fmt(inf.check, sizeof inf.check,
               i18n_gettext("", "Program check: running, %.0f %% - what it finds shows here when it is done"),
               j.check_progress * 100);
    } else if (j.issues > 0) {
        sm_fmt(inf.check, sizeof inf.check,
               i18n_ngettext("", "The program check found %d problem (red boxes in the 3D view):\n",
                             "The program check found %d problems (red boxes in the 3D view):\n", j.issues),
               j.issues);
        // The check's own lines follow the count; trailing newlines are then trimmed, as in
        // warnings_text.
        sm_append(inf.check, sizeof inf.check, j.check);
        size_t n = strlen(inf.check);
        while (n > 0 && inf.check[n - 1] == '\n') inf.check[--n] = 0;
    } else {
        sm_fmt(inf.check, sizeof inf.check,
               i18n_gettext("", "Program check: with this setup, tool and zero, no collision, rapid cut or overtravel was found%s"),
               j.skipped ? i18n_gettext("", " (a few lines use parameters or expressions and could not be previewed)") : "");
    }
}

static void tool_text(const bridge_state_t &s)
{
    char name[160];
    int k = tool_std_find(s.tool_spec);
    if (k >= 0) sm_copy(name, i18n_gettext("tool", tool_std[k].title));
    else sm_copy(name, sm_tool_name(s.tool_spec));
    double off = s.tool_offset;
    // Offsets under 0.05 in either direction count as standard length; a positive offset puts the
    // tip below it, a negative one above.
    if (fabs(off) < 0.05) sm_fmt(inf.tool, sizeof inf.tool, i18n_gettext("", "Tool: %s, standard length"), name);
    else {
        char by[40];
        sm_copy(by, Q(Q_LEN, 1, fabs(off)));
        sm_fmt(inf.tool, sizeof inf.tool,
               off > 0 ? i18n_gettext("", "Tool: %s, the tip %s below the standard length (stick-out %s)")
                       : i18n_gettext("", "Tool: %s, the tip %s above the standard length (stick-out %s)"),
               name, by, Q(Q_LEN, 1, 15.5));
    }
    // A macro message replaces the standard tool-setter hint; it does not add to it.
    if (s.job.macro.msg[0]) CAT(inf.tool, "\n%s", s.job.macro.msg);
    else
        CAT(inf.tool, "\n%s",
            i18n_gettext("", "Tool setter: first \"Measure reference tool\" with the tool that set the work's Z zero; after a "
                             "tool change press \"Set tool offset\" (G43.1)"));
    inf.macro_failed = s.job.macro.failed;
}

// The homed axes whose position can no longer be trusted, and why.
static uint32_t position_text(const bridge_state_t &s)
{
    // Axes that are homed but whose position is no longer valid, low three bits only. With homed 7
    // and pos_valid 5, m is 2, only Y.
    uint32_t m = s.homed & ~s.pos_valid & 7;
    inf.position[0] = 0;
    if (!m) return 0;
    const char *why[3] = {"", "", ""};
    bool same = true;
    const char *first = nullptr;
    for (int i = 0; i < 3; i++) {
        if (!(m & (1u << i))) continue;
        // Only the flagged axes get a reason; same stays true when all of them share one reason
        // text.
        why[i] = why_label(s.pos_why[i]);
        if (first && strcmp(first, why[i])) same = false;
        if (!first) first = why[i];
    }
    if (same) {
        char reason[160];
        sm_copy(reason, first);
        // The shared reason starts the sentence, so its first letter is upper-cased in a copy, not
        // in the translated text.
        reason[0] = (char)toupper((unsigned char)reason[0]);
        if (m == 7)
            sm_fmt(inf.position, sizeof inf.position,
                   i18n_gettext("", "%s: the actual position can no longer be trusted - home again after the recovery"), reason);
        else {
            char axes[8] = "";
            // Builds "X", "X Z" and so on from the mask; at most two axes land here, since all
            // three take the branch above.
            for (int i = 0; i < 3; i++)
                if (m & (1u << i)) {
                    if (axes[0]) strcat(axes, " ");
                    strncat(axes, &"XYZ"[i], 1);
                }
            sm_fmt(inf.position, sizeof inf.position,
                   i18n_gettext("", "%s: the actual position of %s can no longer be trusted - home again after the recovery"),
                   reason, axes);
        }
        return m;
    }
    // Different reasons get one clause per axis, joined with the list separator, and a single
    // "(home again)" at the end.
    for (int i = 0; i < 3; i++)
        if (m & (1u << i))
            CAT(inf.position, i18n_gettext("", "%s%c: the actual position can no longer be trusted: %s"),
                inf.position[0] ? i18n_gettext("list", "; ") : "", "XYZ"[i], why[i]);
    CAT(inf.position, "%s", i18n_gettext("", " (home again)"));
    // The mask goes to steps, which treats any lost axis as homing not done.
    return m;
}

static void model_text(const bridge_state_t &s)
{
    const auto &p = s.params;
    inf.model[0] = 0;
    // With no model values in use the field stays empty.
    if (!p.used) return;
    sm_fmt(inf.model, sizeof inf.model, i18n_gettext("", "Model values in use: %d · assumed %d · from the literature %d · "),
           p.used, p.assumed, p.literature);
    // Calibrated when any value was measured or set; otherwise everything is reported as nominal.
    if (p.measured + p.set) CAT(inf.model, i18n_gettext("", "calibrated %d (--set: %d)"), p.measured, p.set);
    else CAT(inf.model, "%s", i18n_gettext("", "not calibrated (all nominal)"));
}

// ---- example note ----------------------------------------------------------------------------------------

static void example_blank(json_node *root, char *out, size_t size)
{
    // Writes nothing when neither a known shape with a positive first size nor a valid blank_mm
    // array is found.
    out[0] = 0;
    json_node *setup = json_get(root, "setup");
    const char *shape = json_str(json_get(setup, "shape"), "block");
    json_node *sz = json_get(setup, "size");
    double v[3];
    // Missing size entries read as 0, which sends a known shape to the blank_mm fallback.
    for (int i = 0; i < 3; i++) v[i] = json_num(json_at(sz, (size_t)i), 0);
    char a[40], b[40], c[40];
    sm_copy(a, Qdia(Q_LEN, v[0]));
    sm_copy(b, Qsize(Q_LEN, v[1]));
    // For round shapes v[0] is the diameter and v[1] the length; a tube uses v[1] as its second
    // diameter and v[2] as the length.
    if (v[0] > 0 && !strcmp(shape, "cylinder")) {
        sm_fmt(out, size, i18n_gettext("example", " · Blank: round bar Ø%s × %s"), a, b);
    } else if (v[0] > 0 && !strcmp(shape, "rod")) {
        sm_fmt(out, size, i18n_gettext("example", " · Blank: bar lying down Ø%s × %s"), a, b);
    } else if (v[0] > 0 && !strcmp(shape, "hex")) {
        sm_fmt(out, size, i18n_gettext("example", " · Blank: hex bar %s across flats × %s"), a, b);
    } else if (v[0] > 0 && !strcmp(shape, "tube")) {
        sm_copy(b, Qdia(Q_LEN, v[1]));
        sm_copy(c, Qsize(Q_LEN, v[2]));
        sm_fmt(out, size, i18n_gettext("example", " · Blank: tube Ø%s / Ø%s × %s"), a, b, c);
    } else {
        json_node *bl = json_get(root, "blank_mm");
        // The fallback needs exactly three numbers; anything else leaves the blank text empty.
        if (!bl || bl->kind != JSON_ARRAY || bl->count != 3) return;
        for (size_t i = 0; i < 3; i++)
            if (json_at(bl, i)->kind != JSON_NUMBER) return;
        sm_copy(a, Qdia(Q_LEN, json_num(json_at(bl, 0), 0)));
        sm_copy(b, Qdia(Q_LEN, json_num(json_at(bl, 1), 0)));
        sm_copy(c, Qsize(Q_LEN, json_num(json_at(bl, 2), 0)));
        sm_fmt(out, size, i18n_gettext("example", " · Blank %s × %s × %s"), a, b, c);
    }
}

static void example_note(const bridge_state_t &s)
{
    // The note is built once per job name; the name is stored before loading, so a name whose
    // example cannot be read is not tried again on every update.
    if (!strncmp(example_seen, s.job.name, sizeof example_seen)) return;
    sm_copy(example_seen, s.job.name);
    inf.example[0] = 0;
    char id[256];
    sm_copy(id, s.job.name);
    // The extension after the last dot is dropped: "bracket.nc" gives the id "bracket".
    char *dot = strrchr(id, '.');
    if (dot) *dot = 0;
    // Empty ids and ids with path separators or ".." are refused, so the path below stays inside
    // the examples folder.
    if (!id[0] || strchr(id, '/') || strchr(id, '\\') || strstr(id, "..")) return;
    char path[320];
    sm_fmt(path, sizeof path, "/twin/examples/%s/example.json", id);
    size_t len = 0;
    char *text = example_asset(path, &len);
    // A job that is not an example has no asset, and its note stays empty.
    if (!text) return;
    char err[120];
    json_node *root = json_parse(text, err, sizeof err);
    // The text is freed right after parsing; from here on only the parsed tree is read.
    free(text);
    if (!root) return;
    char blank[400], shows[2000] = "";
    example_blank(root, blank, sizeof blank);
    json_node *list = json_get(root, "shows");
    // A missing or non-array "shows" gives no "Shows:" line; each entry is translated and joined
    // with the list separator.
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
        if (shows[0]) sm_append(shows, sizeof shows, i18n_gettext("list", ", "));
        sm_append(shows, sizeof shows, i18n_gettext("example", json_str(json_at(list, i), "")));
    }
    // The whole folder name is the example's short id: it is what the user picked from the list.
    sm_fmt(inf.example, sizeof inf.example, "%s %s · %s\n%s%s\n%s", i18n_gettext("example", "Example"), id,
           i18n_gettext("example", json_str(json_get(root, "title"), "")), json_str(json_get(root, "material"), ""), blank,
           i18n_gettext("example", json_str(json_get(root, "summary"), "")));
    if (shows[0]) CAT(inf.example, "%s%s", i18n_gettext("example", "\nShows: "), shows);
    // Every string taken from the tree has been copied into inf.example by now, so the tree can be
    // freed.
    json_free(root);
}

// ---- work-flow steps --------------------------------------------------------------------------------------

static bool tools_listed(const char *tools)
{
    // An empty text and an empty JSON object both count as no tool table.
    return tools[0] && strcmp(tools, "{}");
}

// Indexed by step; the power step's hint is chosen in steps itself, so its slot is empty. Texts
// are only marked and are translated when copied into inf.hint.
static const char *const step_hints[7] = {
    "",
    i18n_mark("", "Press \"Home\": the three axes find their home one after the other and set up the machine coordinates"),
    i18n_mark("", "Setup: put a blank and a fixture on the table in the \"Setup\" workspace, or pick an example part "
                  "(File ▸ Example parts…)"),
    i18n_mark("", "Tool: measure the reference tool with the tool setter (Tools and zero), or touch the workpiece's top "
                  "with this tool and press \"Zero Z\""),
    i18n_mark("", "Work zero: jog or turn the handwheel to the zero, then press \"Zero all\""),
    i18n_mark("", "Load a program: File ▸ Open program… or File ▸ Example parts…"),
    i18n_mark("", "All set: press \"Cycle start\" to begin cutting"),
};

// Rebuilds the seven step states and the single hint; lost is the mask from position_text.
static void steps(const bridge_state_t &s, int level, uint32_t lost)
{
    bool zero = false;
    // Any work offset other than zero counts as a zero having been set.
    for (double v : s.ctl.wcs_off) zero = zero || fabs(v) > 1e-6;
    // Power needs mains, controller, no E-stop, and, with the drive model, KM1 closed with the bus
    // up. Setup counts as done with a placement or while no cut is active. Tool needs a reference
    // measurement, a tool table or a Z offset. Cut needs a finished, not failed run.
    bool done[7] = {
        s.mains && s.mcu && !s.estop_button && (!s.drives.present || (s.drives.km1 && s.drives.bus)),
        (s.homed & 7) == 7 && lost == 0,
        s.setup.place[0] || !s.cut.active,
        s.job.macro.ref || tools_listed(s.job.tools) || fabs(s.ctl.wcs_off[2]) > 1e-6,
        zero,
        s.job.lines > 0 && !s.example.busy,
        s.job.lines > 0 && !s.job.running && s.job.end == 1 && !s.job.failed,
    };
    int first = -1;
    // Walking down from 6, first ends as the lowest step not yet done; states are 0 for done and 4
    // for open until one is raised below.
    for (int k = 6; k >= 0; k--) {
        inf.step_state[k] = done[k] ? 0 : 4;
        if (!done[k]) first = k;
    }
    const char *hint;
    // A running job outranks the check list: step 7 lies past the last index and marks the cut
    // step active.
    if (s.job.running) {
        inf.step_state[6] = 1;
        inf.step = 7;
        hint = s.job.stopping ? i18n_mark("", "Stopping…") : i18n_mark("", "Cutting: \"Feed hold\" or \"Stop\" at any time");
    } else if (first < 0) {
        inf.step = -1;
        hint = i18n_mark("", "Done: turn the view to look at the workpiece, or pick the next example part");
    } else if (first == 0) {
        inf.step = 0;
        // State 3 marks a step that is blocked by a problem rather than simply open.
        inf.step_state[0] = s.estop_button ? 3 : 1;
        hint = s.estop_button ? i18n_mark("", "E-stop pressed: release it, then press \"Power on\"")
               : s.mains      ? i18n_mark("", "Press \"Power on\": the drives get their supply (KM1 closes, 48 V)")
                              : i18n_mark("", "Main switch off: switch it on first (QF1)");
    } else if (first == 1 && lost) {
        inf.step = 1;
        inf.step_state[1] = 3;
        hint = i18n_mark("", "An axis's position can no longer be trusted: home again");
    } else {
        inf.step = first;
        inf.step_state[first] = 1;
        // At level 0 the steps from setup to program point to an example part, which sets them all
        // up at once.
        hint = first >= 2 && first <= 5 && level == 0
                   ? i18n_mark("", "Pick an example part (File ▸ Example parts…): blank, fixture, tool table, zero and "
                                   "program are set up in one go")
                   : step_hints[first];
    }
    // The marked hint is translated only here, so every branch above stays on marked text.
    sm_copy(inf.hint, i18n_gettext("", hint));
}

// ---- interfaces -----------------------------------------------------------------------------------------------

void sm_info_update(const bridge_state_t *s, int level)
{
    // A null snapshot leaves the model and its revision unchanged.
    if (!s) return;
    static sm_info_t old;
    // The previous model is kept to tell whether anything changed.
    old = inf;
    s_ = s;
    // Order matters: shadow_lines appends to what power_text resets, and steps needs the mask from
    // position_text.
    power_text(*s);
    shadow_lines(*s);
    spindle_text(*s);
    cut_text(*s);
    warnings_text(*s);
    program_text(*s);
    check_text(*s);
    tool_text(*s);
    uint32_t lost = position_text(*s);
    model_text(*s);
    example_note(*s);
    steps(*s, level, lost);
    // rev is restored before comparing so that it takes no part in the comparison; it goes up by
    // one only when some text or flag really changed.
    inf.rev = old.rev;
    if (memcmp(&old, &inf, sizeof inf)) inf.rev = old.rev + 1;
}

// The pointer stays the same across updates; its contents change with each sm_info_update.
const sm_info_t *sm_info(void)
{
    return &inf;
}

const char *sm_tool_label(const char *spec)
{
    // A null spec gives "", a standard spec its translated title, anything else the spec itself.
    if (!spec) return "";
    for (const auto &t : tool_std)
        if (!strcmp(t.spec, spec)) return i18n_gettext("tool", t.title);
    return spec;
}

// The length of the text before its first "L" without the blanks before it, and the number after
// that "L" (-1 without one).
static size_t tool_body(const char *spec, double *length)
{
    // The first 'L' anywhere in the spec starts the length: "ab  L40" gives a body of 2 and a
    // length of 40; without an 'L' the length is -1 and the body is the whole text minus trailing
    // blanks.
    const char *l = strchr(spec, 'L');
    *length = l ? strtod(l + 1, nullptr) : -1;
    size_t n = l ? (size_t)(l - spec) : strlen(spec);
    while (n > 0 && spec[n - 1] == ' ') n--;
    return n;
}

int sm_tool_table(sm_tool_row_t *rows, int n)
{
    // Works from the snapshot kept by the last update; no snapshot, no room or an empty table
    // gives 0 rows.
    if (!s_ || !rows || n <= 0 || !s_->job.tools[0]) return 0;
    char err[120];
    json_node *root = json_parse(s_->job.tools, err, sizeof err);
    // Only a non-empty JSON object with keys is read; anything else is freed and gives no rows.
    if (!root || root->kind != JSON_OBJECT || !root->count || !root->keys) {
        json_free(root);
        return 0;
    }
    double cur_len, len;
    size_t cur_n = tool_body(s_->tool_spec, &cur_len);
    int filled = 0;
    for (size_t i = 0; i < root->count && filled < n; i++) {
        json_node *v = root->items[i];
        const char *key = root->keys[i];
        if (!v || v->kind != JSON_STRING || !key) continue;
        char *end;
        long number = strtol(key, &end, 10);
        // A key must be a positive decimal number with nothing after it that fits int32: "7" and
        // "07" pass, "7a", "0" and "" are skipped; values that are not strings are skipped too.
        if (end == key || *end || number <= 0 || number > INT32_MAX) continue;
        sm_tool_row_t &r = rows[filled++];
        memset(&r, 0, sizeof r);
        r.number = (int32_t)number;
        sm_copy(r.spec, v->text);
        sm_copy(r.name, sm_tool_name(v->text));
        size_t k = tool_body(v->text, &len);
        // A row is current when its body text and its length match the current tool's, lengths
        // within 1e-6, so the same tool at another length is not current.
        r.current = s_->tool_spec[0] && k == cur_n && !strncmp(v->text, s_->tool_spec, k) && fabs(len - cur_len) < 1e-6;
    }
    json_free(root);
    // Insertion sort by tool number, since the keys come in object order; rows with equal numbers
    // keep that order.
    for (int i = 1; i < filled; i++) {
        sm_tool_row_t r = rows[i];
        int j = i;
        for (; j > 0 && rows[j - 1].number > r.number; j--) rows[j] = rows[j - 1];
        rows[j] = r;
    }
    return filled;
}

const char *sm_step_name(int k)
{
    // Any index outside 0..6 gives "".
    return k >= 0 && k <= 6 ? i18n_gettext("step", step_names[k]) : "";
}

const char *sm_model_text(const char *renderer, int64_t triangles, const char *why, const int32_t ports[3],
                          const char *shadow, const char *replay)
{
    // The result lives in one static buffer, so each call overwrites the text the previous call
    // returned.
    static char out[1600];
    char view[400], line[1200] = "";
    // renderer null means no 3D view, and why then explains it; a null why shows as empty.
    if (renderer)
        sm_fmt(view, sizeof view, i18n_ngettext("", "%s  ·  %ld triangle", "%s  ·  %ld triangles", (unsigned long)triangles),
               renderer, (long)triangles);
    else sm_fmt(view, sizeof view, i18n_gettext("", "The 3D view is not available: %s"), why ? why : "");
    // A replay replaces the whole ports line; otherwise each port set to 0 is left out, and a null
    // ports array counts as all three 0.
    if (replay) {
        sm_fmt(line, sizeof line, i18n_gettext("", "Replay %s"), replay);
    } else {
        int32_t p[3] = {0, 0, 0};
        if (ports) memcpy(p, ports, sizeof p);
        if (p[0]) CAT(line, "%s 127.0.0.1:%d    ", i18n_gettext("", "Sender"), p[0]);
        if (p[1]) CAT(line, "%s http://127.0.0.1:%d/", i18n_gettext("", "Browser view"), p[1]);
        if (p[2]) CAT(line, "    MTConnect :%d", p[2]);
        if (shadow) CAT(line, "    Shadow → %s", shadow);
    }
    // sm_kernel picks which of the two controller descriptions is shown; both are marked and then
    // translated below.
    const char *fmt =
        sm_kernel() ? i18n_mark("", "3D view: %s\nPorts: %s\nController: Ferrowvale's own controller firmware, built for the "
                                    "KR-5's Teensy 4.1 board (run cycle by cycle in the twin); the mechanics, drives, spindle "
                                    "and cutting are physical models, their values' sources on the line above")
                    : i18n_mark("", "3D view: %s\nPorts: %s\nController: the same firmware as the real machine, run cycle by "
                                    "cycle in the twin; the mechanics, drives, spindle and cutting are physical models, their "
                                    "values' sources on the line above");
    return sm_fmt(out, sizeof out, i18n_gettext("", fmt), view, line);
}
