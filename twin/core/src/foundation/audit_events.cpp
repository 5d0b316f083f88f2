// Audit of the operator and the machine: the window's commands to its twin become records with
// stable action names (with the channel: window, gamepad or handwheel), and each new snapshot of
// the twin is compared with the previous one for alarms, E-stop, power, homing, runs and
// collisions. Called on the window's thread.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/audit_state.h"
#include "foundation/bridge.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "foundation/txt.h"

namespace {

struct source {
    const char *who_kind, *who_name, *via;
    double vt;
};

// The channel put on operator records. device_record sets it to "gamepad" or "handwheel" for one
// record and then sets it back, so operator_source picks up the channel without an extra
// parameter; this shared state is why every caller must be on the window's thread.
const char *g_via = "window";            // the channel of operator records
// Times of the last jog and override records. They start far in the past, so the first jog and the
// first override always pass the one-second throttle.
double g_last_jog = -1e9, g_last_override = -1e9;
// The last snapshot seen by audit_machine_state, kept so the next snapshot can be compared with
// it; g_have_previous says whether it holds anything yet.
bridge_state_t g_previous;
bool g_have_previous;

// Operator records carry -1 as their twin time. Machine records carry the snapshot's t instead
// (see compare).
source operator_source(void) { return {"user", "operator", g_via, -1}; }

void emit_two(int level, int severity, const char *category, const char *action, const char *data,
              const source &src, const char *msg, const char *loc)
{
    // The event starts zeroed, so any field not set below stays empty. machine is always "window",
    // and ok and ms are always -1 for these records.
    audit_event ev = {};
    ev.level = level;
    ev.severity = severity;
    ev.category = category;
    ev.action = action;
    ev.who_kind = src.who_kind;
    ev.who_name = src.who_name;
    ev.via = src.via;
    ev.machine = "window";
    ev.vt = src.vt;
    ev.msg = msg;
    ev.msg_loc = loc;
    ev.data = data;
    ev.ok = -1;
    ev.ms = -1;
    audit_emit(&ev);
}

// One record whose message is the picked format applied to the same arguments in English and
// in the user's language.
template <class Pick, class... A>
void rec(int level, int severity, const char *category, const char *action, const char *data,
         const source &src, Pick pick, A... args)
{
    // Checked before any formatting, so a filtered-out record costs no string work and pick is
    // never called.
    if (!audit_wants(level, category)) return;
    const char *en, *tr;
    // pick is a callable rather than a string, so audit_forms can obtain both the English and the
    // translated form of one format from it.
    audit_forms(pick, &en, &tr);
    char msg[800], loc[2400];
    // With no arguments, the form is copied through "%s", so a '%' in the text is never read as a
    // conversion.
    if constexpr (sizeof...(A) == 0) {
        snprintf(msg, sizeof msg, "%s", en);
        snprintf(loc, sizeof loc, "%s", tr);
    } else {
        snprintf(msg, sizeof msg, en, args...);
        tr_snprintf(loc, sizeof loc, tr, args...);
    }
    emit_two(level, severity, category, action, data, src, msg, loc);
}

template <class Pick, class... A>
void op(int level, const char *action, const char *data, Pick pick, A... args)
{
    // Every operator record has severity 0. Callers that need a higher severity, such as E-stop
    // pressed, call rec directly.
    rec(level, 0, "operator", action, data, operator_source(), pick, args...);
}

struct quoted {
    char s[1400];
    // The temporary lives until the end of the full expression, so quoted(...).s stays valid for
    // the whole snprintf call that uses it. limit is passed to audit_str along with the 1400-byte
    // buffer.
    quoted(const char *text, size_t limit) { audit_str(s, sizeof s, text, limit); }
};

// ---- commands --------------------------------------------------------------------------------

void line_cmd(const char *line)
{
    // An empty line gives no record.
    if (!*line) return;
    char data[1500];
    snprintf(data, sizeof data, "{\"line\":%s}", quoted(line, 400).s);
    if (!strcmp(line, "$H")) return op(1, "operator.home", data, [] { return i18n_gettext("audit", "Home ($H)"); });
    if (!strcmp(line, "$X")) return op(1, "operator.unlock", data, [] { return i18n_gettext("audit", "Unlock ($X)"); });
    // Jogs are throttled to at most one record per second. For jogs at 0.0, 0.4 and 1.2 s, only
    // 0.0 and 1.2 are logged, since 1.2 - 0.0 >= 1. audit_wants is tested before g_last_jog moves,
    // so a jog that is filtered out does not start a new second. line + 3 skips "$J=".
    if (!strncmp(line, "$J=", 3)) {
        double now = plat_now();
        if (now - g_last_jog < 1.0 || !audit_wants(2, "operator")) return;
        g_last_jog = now;
        return op(2, "operator.jog", data, [] { return i18n_gettext("audit", "Jog %.200s"); }, line + 3);
    }
    // Only reached after $H, $X and $J= have been ruled out. A '$' line with no '=' falls through
    // to the MDI record.
    if (line[0] == '$' && strchr(line, '='))
        return op(1, "operator.setting", data, [] { return i18n_gettext("audit", "Change controller setting %.200s"); }, line);
    op(2, "operator.mdi", data, [] { return i18n_gettext("audit", "MDI command %.300s"); }, line);
}

void realtime_cmd(int byte)
{
    char data[40];
    // Masking keeps the hex at two digits even when byte is negative or wider than 8 bits.
    snprintf(data, sizeof data, "{\"byte\":\"0x%02x\"}", byte & 0xFF);
    if (byte == 0x18) return op(1, "operator.reset", data, [] { return i18n_gettext("audit", "Reset (Ctrl-X)"); });
    if (byte == '!') return op(1, "operator.feed_hold", data, [] { return i18n_gettext("audit", "Feed hold"); });
    if (byte == '~') return op(1, "operator.cycle_start", data, [] { return i18n_gettext("audit", "Cycle start"); });
    if (byte == 0x85) return op(3, "operator.jog_cancel", data, [] { return i18n_gettext("audit", "Stop jogging"); });
    // The override bytes share the same one-second throttle as jogs, through their own time mark.
    if (byte >= 0x90 && byte <= 0x9D) {
        double now = plat_now();
        if (now - g_last_override < 1.0 || !audit_wants(2, "operator")) return;
        g_last_override = now;
        return op(2, "operator.override", data, [] { return i18n_gettext("audit", "Adjust override"); });
    }
    if (byte == 0x9E) return op(1, "operator.spindle_stop", data, [] { return i18n_gettext("audit", "Spindle stop (override key)"); });
    // Any byte not matched above produces no record.
    if (byte == 0xA0 || byte == 0xA1) op(2, "operator.coolant", data, [] { return i18n_gettext("audit", "Coolant on/off"); });
}

void input_cmd(const char *input, bool on)
{
    char data[120];
    snprintf(data, sizeof data, "{\"input\":\"%.60s\",\"value\":%s}", input, on ? "true" : "false");
    if (!strcmp(input, "estop")) {
        // Goes through rec rather than op so the press can carry severity 1.
        if (on) return rec(1, 1, "operator", "operator.estop", data, operator_source(), [] { return i18n_gettext("audit", "E-stop pressed"); });
        return op(1, "operator.estop_release", data, [] { return i18n_gettext("audit", "E-stop released"); });
    }
    if (!strcmp(input, "mains")) {
        if (on) return op(1, "operator.mains_on", data, [] { return i18n_gettext("audit", "Main switch QF1 on"); });
        return op(1, "operator.mains_off", data, [] { return i18n_gettext("audit", "Main switch QF1 off"); });
    }
    if (!strcmp(input, "start")) {
        // Only the press of "start" is recorded; a release produces nothing.
        if (on) op(1, "operator.power", data, [] { return i18n_gettext("audit", "Power on (KM1)"); });
        return;
    }
    if (on) op(2, "operator.input", data, [] { return i18n_gettext("audit", "Input %.60s on"); }, input);
    else op(2, "operator.input", data, [] { return i18n_gettext("audit", "Input %.60s off"); }, input);
}

void load_cmd(const bridge_cmd_t *c)
{
    const char *text = c->text ? c->text : "";
    int lines = 1;
    // Counts newlines plus one. "" counts 1, and "G0\nG1\n" counts 3, because the trailing newline
    // adds a line.
    for (const char *p = text; *p; p++) lines += *p == '\n';
    char data[300];
    snprintf(data, sizeof data, "{\"name\":%s,\"lines\":%d,\"bytes\":%lu}", quoted(c->name, 90).s, lines,
             (unsigned long)strlen(text));
    // Captured by the lambda, so the plural form is chosen for this count.
    unsigned long n = (unsigned long)lines;
    rec(2, 0, "program", "program.load", data, operator_source(),
        [n] { return i18n_ngettext("audit", "Load program %.90s (%d line)", "Load program %.90s (%d lines)", n); },
        c->name, lines);
}

void control_cmd(const bridge_cmd_t *c)
{
    source s = operator_source();
    if (!strcmp(c->name, "open")) return rec(1, 0, "ai", "ai.switch_on", nullptr, s, [] { return i18n_gettext("audit", "AI switch on (control port)"); });
    if (!strcmp(c->name, "close")) return rec(1, 0, "ai", "ai.switch_off", nullptr, s, [] { return i18n_gettext("audit", "AI switch off"); });
    // Any name other than open, close or policy gives no record.
    if (strcmp(c->name, "policy")) return;
    char data[60];
    // %.0f writes the value rounded to a whole number.
    snprintf(data, sizeof data, "{\"policy\":%.0f}", c->value);
    rec(1, 0, "ai", "ai.policy", data, s, [] { return i18n_gettext("audit", "Change the AI's confirmation mode"); });
}

// Commands with an owned text (set-ups, tools, parts, exports, breakpoints, tool tables).
void text_cmd(const bridge_cmd_t *c)
{
    source s = operator_source();
    const char *text = c->text ? c->text : "";
    char data[1500];
    // The default branch handles BRIDGE_TOOL_TABLE, the only other kind audit_bridge_cmd routes
    // here.
    switch (c->kind) {
    case BRIDGE_SETUP:
        snprintf(data, sizeof data, "{\"spec\":%s}", quoted(text, 600).s);
        return rec(1, 0, "setup", "setup.workpiece", data, s, [] { return i18n_gettext("audit", "Setup: place, move or remove the workpiece"); });
    case BRIDGE_TOOL:
        snprintf(data, sizeof data, "{\"tool\":%s}", quoted(text, 100).s);
        return rec(1, 0, "setup", "setup.tool", data, s, [] { return i18n_gettext("audit", "Tool change: %.100s"); }, text);
    case BRIDGE_PART:
        snprintf(data, sizeof data, "{\"stl\":%s}", quoted(text, 400).s);
        // Empty text means the part was cleared; both messages share one action name.
        if (*text) return rec(2, 0, "setup", "setup.part", data, s, [] { return i18n_gettext("audit", "Set the design part"); });
        return rec(2, 0, "setup", "setup.part", data, s, [] { return i18n_gettext("audit", "Clear the design part"); });
    case BRIDGE_EXPORT:
        snprintf(data, sizeof data, "{\"export\":%s}", quoted(text, 400).s);
        return rec(2, 0, "program", "program.export", data, s, [] { return i18n_gettext("audit", "Export"); });
    case BRIDGE_BREAKPOINTS:
        snprintf(data, sizeof data, "{\"pauses\":%s}", quoted(text, 400).s);
        return rec(3, 0, "program", "program.pauses", data, s, [] { return i18n_gettext("audit", "Set breakpoints"); });
    default:
        snprintf(data, sizeof data, "{\"tools\":%s,\"auto\":%s}", quoted(text, 600).s, c->flag ? "true" : "false");
        return rec(1, 0, "setup", "setup.tool_table", data, s, [] { return i18n_gettext("audit", "Set the tool table"); });
    }
}

bool any_command_wanted(void)
{
    // A cheap gate at level 1 across the four categories. Each handler checks again with its own
    // level and category before it formats anything.
    return audit_wants(1, "operator") || audit_wants(1, "setup") || audit_wants(1, "ai") ||
           audit_wants(1, "program");
}

}  // namespace

void audit_bridge_cmd(const bridge_cmd_t *c)
{
    // Null commands and kinds outside 0..32 are ignored. This runs before the switch, so no
    // handler sees such a kind.
    if (!c || c->kind > 32 || c->kind < 0 || !any_command_wanted()) return;
    // Used by the cases that need a category other than operator; those call rec instead of op.
    source s = operator_source();
    char data[200];
    switch (c->kind) {
    case BRIDGE_LINE: return line_cmd(c->text ? c->text : "");
    case BRIDGE_RT: return realtime_cmd(c->byte);
    case BRIDGE_INPUT: return input_cmd(c->name, c->flag);
    case BRIDGE_FAULT:
        // The wire name is cut to 60 characters and the mode to 15, in both the data and the
        // message.
        snprintf(data, sizeof data, "{\"wire\":\"%.60s\",\"mode\":\"%.15s\"}", c->name, c->arg);
        return rec(1, 1, "operator", "operator.fault", data, s, [] { return i18n_gettext("audit", "Wiring fault injected: %.60s %.15s"); }, c->name,
                   c->arg);
    case BRIDGE_JOB_LOAD: return load_cmd(c);
    case BRIDGE_JOB_START: return op(1, "operator.program_start", nullptr, [] { return i18n_gettext("audit", "Start program"); });
    case BRIDGE_JOB_STOP: return op(1, "operator.program_stop", nullptr, [] { return i18n_gettext("audit", "Stop program"); });
    case BRIDGE_FACTOR:
        snprintf(data, sizeof data, "{\"factor\":%g}", c->value);
        return op(3, "operator.speed", data, [] { return i18n_gettext("audit", "Simulation speed"); });
    case BRIDGE_PAUSE:
        if (c->flag) return op(2, "operator.pause", nullptr, [] { return i18n_gettext("audit", "Pause simulation"); });
        return op(2, "operator.pause", nullptr, [] { return i18n_gettext("audit", "Resume simulation"); });
    case BRIDGE_BRANCH: return op(2, "operator.branch", nullptr, [] { return i18n_gettext("audit", "Branch from a moment of the playback"); });
    case BRIDGE_MACRO:
        snprintf(data, sizeof data, "{\"macro\":\"%.90s\"}", c->name);
        return op(2, "operator.macro", data, [] { return i18n_gettext("audit", "Macro: %.90s"); }, c->name);
    case BRIDGE_CHECK: return rec(2, 0, "program", "program.check", nullptr, s, [] { return i18n_gettext("audit", "Check program (the controller's check mode)"); });
    case BRIDGE_EXAMPLE:
        snprintf(data, sizeof data, "{\"example\":\"%.90s\"}", c->name);
        return rec(1, 0, "setup", "setup.example", data, s, [] { return i18n_gettext("audit", "Load example %.90s"); }, c->name);
    case BRIDGE_SINGLE_BLOCK:
        if (c->flag) return op(2, "operator.single_block", nullptr, [] { return i18n_gettext("audit", "Single block on"); });
        return op(2, "operator.single_block", nullptr, [] { return i18n_gettext("audit", "Single block off"); });
    case BRIDGE_STEP: return op(3, "operator.step", nullptr, [] { return i18n_gettext("audit", "Single block: next block"); });
    case BRIDGE_RUN_TO:
        snprintf(data, sizeof data, "{\"line\":%.0f}", c->value);
        return op(2, "operator.run_to", data, [] { return i18n_gettext("audit", "Run to line"); });
    case BRIDGE_CONTROL: return control_cmd(c);
    case BRIDGE_RESTART:
        snprintf(data, sizeof data, "{\"line\":%.0f}", c->value);
        return rec(2, 0, "program", "program.restart", data, s, [] { return i18n_gettext("audit", "Restart from line %.0f"); }, c->value);
    case BRIDGE_SETUP: case BRIDGE_TOOL: case BRIDGE_PART: case BRIDGE_EXPORT: case BRIDGE_BREAKPOINTS:
    case BRIDGE_TOOL_TABLE: return text_cmd(c);
    // Kinds with no case here produce no record.
    default: return;
    }
}

// ---- the gamepad and the handwheel -----------------------------------------------------------

static void device_record(const char *via, int level, const char *action, const char *data,
                          const char *format, va_list ap)
{
    // Checked before formatting, as rec does. The category is always "operator".
    if (!audit_wants(level, "operator")) return;
    char msg[800], loc[2400];
    // The first vsnprintf consumes ap, so the translated pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    vsnprintf(msg, sizeof msg, format, ap);
    // The English format itself is the key passed to i18n_gettext for the translated form, so
    // callers pass only English formats.
    tr_vsnprintf(loc, sizeof loc, i18n_gettext("audit", format), again);
    va_end(again);
    // The channel is set only around emit_two and then reset, so later window records still read
    // "window".
    g_via = via;
    emit_two(level, 0, "operator", action, data, operator_source(), msg, loc);
    g_via = "window";
}

void audit_pad(int level, const char *action, const char *data, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    device_record("gamepad", level, action, data, format, ap);
    va_end(ap);
}

void audit_handwheel(int level, const char *action, const char *data, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    device_record("handwheel", level, action, data, format, ap);
    va_end(ap);
}

// ---- machine events --------------------------------------------------------------------------

namespace {

const char *alarm_text(int32_t code)
{
    // Uses the text hook first and falls back to alarm_doc when the text is null or empty. The
    // result is never null.
    const char *text = txt_hook.alarm ? txt_hook.alarm(code) : "";
    if ((!text || !*text) && audit_hook.alarm_doc) text = audit_hook.alarm_doc(code);
    return text ? text : "";
}

const char *end_word(int32_t kind)
{
    switch (kind) {
    case 2: return i18n_gettext("audit", "stopped");
    case 3: return i18n_gettext("audit", "interrupted by a reset");
    case 4: return i18n_gettext("audit", "error");
    case 5: return i18n_gettext("audit", "alarm");
    case 6: return i18n_gettext("audit", "checked");
    case 7: return i18n_gettext("audit", "check stopped");
    case 8: return i18n_gettext("audit", "refused");
    default: return i18n_gettext("audit", "done");
    }
}

void alarm_event(const bridge_state_t *s, const source &src)
{
    if (!audit_wants(1, "machine")) return;
    const char *en, *tr, *en_text, *tr_text;
    audit_forms([] { return i18n_gettext("audit", "Alarm ALARM:%d %s"); }, &en, &tr);
    // The same lookup is bracketed once in English mode and then made again in the user's
    // language. This order gives en_text the English text and tr_text the translated one.
    i18n_english_begin();
    en_text = alarm_text(s->alarm);
    i18n_english_end();
    tr_text = alarm_text(s->alarm);
    char msg[800], loc[2400], data[40];
    snprintf(msg, sizeof msg, en, s->alarm, en_text);
    tr_snprintf(loc, sizeof loc, tr, s->alarm, tr_text);
    snprintf(data, sizeof data, "{\"alarm\":%d}", s->alarm);
    // Alarms are logged at severity 2.
    emit_two(1, 2, "machine", "machine.alarm", data, src, msg, loc);
}

void power_event(bool mains, bool running, const source &src)
{
    // Four whole sentences rather than pieces, so each combination can be translated as one
    // message.
    if (mains && running)
        rec(1, 0, "machine", "machine.power", nullptr, src, [] { return i18n_gettext("audit", "Power: main switch on, controller running"); });
    else if (mains)
        rec(1, 0, "machine", "machine.power", nullptr, src, [] { return i18n_gettext("audit", "Power: main switch on, controller stopped"); });
    else if (running)
        rec(1, 0, "machine", "machine.power", nullptr, src, [] { return i18n_gettext("audit", "Power: main switch off, controller running"); });
    else
        rec(1, 0, "machine", "machine.power", nullptr, src, [] { return i18n_gettext("audit", "Power: main switch off, controller stopped"); });
}

void run_start(const bridge_state_t *s, const source &src)
{
    char data[300];
    snprintf(data, sizeof data, "{\"name\":%s,\"lines\":%d,\"check\":%s}", quoted(s->job.name, 90).s, s->job.lines,
             s->job.checkrun ? "true" : "false");
    // A negative line count is clamped to 0 only for choosing the plural; the message still prints
    // s->job.lines.
    unsigned long n = (unsigned long)(s->job.lines < 0 ? 0 : s->job.lines);
    if (s->job.checkrun)
        rec(1, 0, "program", "program.check_start", data, src,
            [n] { return i18n_ngettext("audit", "Check started: %s (%d line)", "Check started: %s (%d lines)", n); },
            s->job.name, s->job.lines);
    else
        rec(1, 0, "program", "program.run_start", data, src,
            [n] { return i18n_ngettext("audit", "Run started: %s (%d line)", "Run started: %s (%d lines)", n); },
            s->job.name, s->job.lines);
}

// The same end word in both messages; the controller's own end message goes into the data.
void run_end(const bridge_state_t *prev, const bridge_state_t *s, const source &src)
{
    // A failed run ends with severity 1, otherwise 0.
    int sev = s->job.failed ? 1 : 0;
    if (!audit_wants(1, "program")) return;
    char data[900];
    snprintf(data, sizeof data, "{\"name\":%s,\"lines\":%d,\"answered\":%d,\"failed\":%s,\"message\":%s}",
             quoted(prev->job.name, 90).s, s->job.lines, s->job.acked, s->job.failed ? "true" : "false",
             quoted(s->job.msg, 300).s);
    const char *en, *tr, *en_word, *tr_word;
    audit_forms([] { return i18n_gettext("audit", "%s ended: %s"); }, &en, &tr);
    int32_t kind = s->job.end;
    // kind is captured, so audit_forms can resolve the end word in both languages, just as it does
    // the format.
    audit_forms([kind] { return end_word(kind); }, &en_word, &tr_word);
    char msg[800], loc[2400];
    snprintf(msg, sizeof msg, en, prev->job.name, en_word);
    tr_snprintf(loc, sizeof loc, tr, prev->job.name, tr_word);
    emit_two(1, sev, "program", "program.run_end", data, src, msg, loc);
}

void compare(const bridge_state_t *p, const bridge_state_t *s)
{
    // Machine records carry the new snapshot's time as vt.
    source src = {"system", "machine", "window", s->t};
    char data[300];
    // An alarm is recorded only when its code is nonzero, differs from the previous code and the
    // state string is exactly "Alarm".
    if (s->alarm && s->alarm != p->alarm && !strcmp(s->state, "Alarm")) alarm_event(s, src);
    if (strcmp(s->state, p->state)) {
        snprintf(data, sizeof data, "{\"from\":\"%s\",\"to\":\"%s\"}", p->state, s->state);
        rec(3, 0, "machine", "machine.state", data, src, [] { return i18n_gettext("audit", "State %s → %s"); }, p->state, s->state);
    }
    // Looks only at the low three bits, all of which must be set. For example, homed going from 3
    // to 7 logs "Homing done", and going from 7 to 5 logs the lost-position record.
    if ((s->homed & 7) == 7 && (p->homed & 7) != 7) rec(1, 0, "machine", "machine.homed", nullptr, src, [] { return i18n_gettext("audit", "Homing done"); });
    if ((s->homed & 7) != 7 && (p->homed & 7) == 7)
        rec(1, 1, "machine", "machine.unhomed", nullptr, src, [] { return i18n_gettext("audit", "Position lost, home again"); });
    if (s->estop && !p->estop) rec(1, 1, "machine", "machine.estop", nullptr, src, [] { return i18n_gettext("audit", "E-stop signal active"); });
    if (!s->estop && p->estop) rec(1, 0, "machine", "machine.estop_clear", nullptr, src, [] { return i18n_gettext("audit", "E-stop signal cleared"); });
    // A change in either mains or mcu gives one record that states both current values.
    if (s->mains != p->mains || s->mcu != p->mcu) power_event(s->mains != 0, s->mcu != 0, src);
    if (s->job.running && !p->job.running) run_start(s, src);
    if (!s->job.running && p->job.running) run_end(p, s, src);
    // Counters are compared with '>'. A counter that drops gives nothing, and several collisions
    // between two snapshots give one record carrying the new total.
    if (s->collisions > p->collisions) {
        snprintf(data, sizeof data, "{\"collisions\":%u}", s->collisions);
        rec(1, 2, "machine", "machine.collision", data, src, [] { return i18n_gettext("audit", "Collision (%u in total)"); }, s->collisions);
    }
    if (s->near.count > p->near.count) {
        snprintf(data, sizeof data, "{\"near_misses\":%u,\"closest_mm\":%.3f,\"what\":%s}", s->near.count,
                 s->near.gap, quoted(s->near.parts, 40).s);
        rec(3, 1, "machine", "machine.near_miss", data, src, [] { return i18n_gettext("audit", "Near miss: %s, %.3f mm"); }, s->near.parts,
            s->near.gap);
    }
    // Only the first three characters are compared. A fault is recorded when it is non-empty and
    // those characters differ from the previous fault's.
    if (s->spindle.fault[0] && strncmp(s->spindle.fault, p->spindle.fault, 3)) {
        char fault[4];
        // The copy is cut to three characters, matching the comparison above.
        snprintf(fault, sizeof fault, "%.3s", s->spindle.fault);
        snprintf(data, sizeof data, "{\"fault\":\"%s\"}", fault);
        rec(1, 2, "machine", "machine.vfd_fault", data, src, [] { return i18n_gettext("audit", "VFD fault %s"); }, fault);
    }
    if (s->setup.slips > p->setup.slips) {
        snprintf(data, sizeof data, "{\"slip_mm\":[%.3f,%.3f]}", s->setup.slip[0], s->setup.slip[1]);
        rec(2, 1, "machine", "machine.slip", data, src, [] { return i18n_gettext("audit", "Workpiece slipped in the fixture"); });
    }
}

}  // namespace

void audit_machine_state(const bridge_state_t *s)
{
    if (!s) return;
    // When neither category is wanted, the previous snapshot is forgotten. When logging resumes,
    // the first snapshot only becomes the baseline and is not compared with a stale one.
    if (!audit_wants(1, "machine") && !audit_wants(1, "program")) {
        g_have_previous = false;
        return;
    }
    // The first snapshot after a start or a reset is stored without being compared.
    if (g_have_previous) compare(&g_previous, s);
    g_previous = *s;
    g_have_previous = true;
}
