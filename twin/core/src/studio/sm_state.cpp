// Studio model, snapshot intake: sm_update keeps a copy of each new snapshot of the twin and
// rebuilds from it the top bar, machine bar and readout records that the views draw, each with
// change counters so that a view repaints only what moved.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "session/machines.h"
#include "studio/sm_private.h"

sm_snap_state_t sm_snap;
// sm_dtg_clear sets these same values again, so clearing is the same as starting over.
sm_dtg_state_t sm_dtg = {1, false, false, 0, {0, 0, 0}, {false, false, false}};

static sm_top_bar_t top;
static sm_machine_bar_t bar;
static sm_readouts_t ro;

// What survives from one update to the next besides the records.
static struct {
    bool running_last;
    double run_start, stop_t;
    // Kept so that when a run stops in an alarm, the stop line names the last line that executed.
    int32_t last_exec;            // last line that executed in a run that is not a check run
    // Set to -1 at each run start and filled while the run cuts; sm_state_last_cut reports them
    // only after a stop with an alarm.
    double cut_force, cut_margin; // the last cut while a program ran, -1 none
    // The last set-up text seen; while it is unchanged, the workpiece line is not parsed again.
    char setup_seen[1000];
} st = {false, 0, 0, 0, -1, -1, ""};

// Shown wherever a value is missing or the controller is off.
static const char *const DASH = "—";

// ---- states and their labels ------------------------------------------------------------------------

static const struct {
    const char *key, *label;
} state_labels[] = {
    {"Idle", i18n_mark("state", "Idle")},   {"Run", i18n_mark("state", "Run")},
    {"Jog", i18n_mark("state", "Jog")},     {"Home", i18n_mark("state", "Homing")},
    {"Hold", i18n_mark("state", "Hold")},   {"Door", i18n_mark("state", "Door")},
    {"Tool", i18n_mark("state", "Tool change")}, {"Check", i18n_mark("state", "Check mode")},
    {"Sleep", i18n_mark("state", "Sleep")}, {"Alarm", i18n_mark("state", "Alarm")},
    {"E-stop", i18n_mark("state", "E-stop")}, {"Off", i18n_mark("state", "Off")},
};

// The text begins with the key, followed by its end or ':'.
static bool sm_state_keyed(const char *text, const char *key)
{
    size_t n = strlen(key);
    return !strncmp(text, key, n) && (text[n] == 0 || text[n] == ':');
}

const char *sm_state_label(const char *text)
{
    // A null text gives an empty label, a text that matches no key gives the dash, and "Hold:1"
    // matches the "Hold" row.
    if (!text) return "";
    for (const auto &row : state_labels)
        if (sm_state_keyed(text, row.key)) return i18n_gettext("state", row.label);
    return DASH;
}

static int32_t sm_state_kind(const char *s)
{
    // Groups states for colouring: 0 empty, 1 idle, 2 moving, 3 held, 4 alarm or E-stop, 5 off, 6
    // any other, such as "Check" or "Sleep".
    if (!s[0]) return 0;
    if (!strcmp(s, "Idle")) return 1;
    if (sm_state_keyed(s, "Run") || sm_state_keyed(s, "Jog") || !strcmp(s, "Home")) return 2;
    if (!strncmp(s, "Hold", 4) || !strcmp(s, "Door") || !strcmp(s, "Tool")) return 3;
    if (!strcmp(s, "Alarm") || !strcmp(s, "E-stop")) return 4;
    if (!strcmp(s, "Off")) return 5;
    return 6;
}

static bool sm_state_is(const char *text)
{
    return !strcmp(sm_snap.snap.state, text);
}

static bool sm_state_held(void)
{
    return sm_state_kind(sm_snap.snap.state) == 3;
}

// ---- small helpers of the module ------------------------------------------------------------------------

uint64_t text_sum(const char *text)
{
    uint64_t h = 0x14650FB0739D0383ull;
    if (!text) return h;
    size_t n = strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\r') continue;
        // Each byte is XORed in and then multiplied by the FNV-1a 64-bit prime.
        h ^= (unsigned char)text[i];
        h *= 0x100000001B3ull;
    }
    // The lowest bit is forced on, so no text sums to zero.
    return h | 1;
}

static const struct {
    const char *key, *name;
} op_names[] = {
    {"pocket", i18n_mark("cam", "Pocket")},        {"contour", i18n_mark("cam", "Contour")},
    {"engrave", i18n_mark("cam", "Engrave")},      {"face", i18n_mark("cam", "Face")},
    {"slot", i18n_mark("cam", "Slot")},            {"drill", i18n_mark("cam", "Drill")},
    {"bore", i18n_mark("cam", "Bore")},            {"rough3d", i18n_mark("cam", "3D roughing")},
    {"finish3d", i18n_mark("cam", "3D finishing")}, {"chamfer", i18n_mark("cam", "Chamfer")},
    {"thread", i18n_mark("cam", "Thread milling")}, {"vcarve", i18n_mark("cam", "V-carving")},
    {"ream", i18n_mark("cam", "Ream")},            {"groove", i18n_mark("cam", "Groove")},
    {"perlage", i18n_mark("cam", "Perlage")},
};

const char *op_label(const char *key)
{
    // A null or unknown key gives null, so callers can fall back to their own text.
    if (!key) return nullptr;
    for (const auto &o : op_names)
        if (!strcmp(o.key, key)) return i18n_gettext("cam", o.name);
    return nullptr;
}

static const char *const event_names[8] = {
    i18n_mark("event", "rapid into material"), i18n_mark("event", "stopped in the cut"),
    i18n_mark("event", "collision"),           i18n_mark("event", "near miss"),
    i18n_mark("event", "alarm"),               i18n_mark("event", "feed hold"),
    i18n_mark("event", "chatter"),             i18n_mark("event", "the planner ran dry"),
};

char *sm_events_text(unsigned bits, char *buf, size_t size)
{
    if (!buf || !size) return buf;
    buf[0] = 0;
    size_t used = 0;
    // Bit b names event b; bits 0 and 2 set give "rapid into material, collision" before
    // translation.
    for (int b = 0; b < 8; b++) {
        if (!(bits & (1u << b))) continue;
        const char *name = i18n_gettext("event", event_names[b]);
        size_t need = strlen(name) + (used ? 2 : 0);
        // Stops at the first name that does not fit with its separator and terminator, so the
        // result is always a whole-name prefix of the list.
        if (used + need + 1 > size) break;
        if (used) strcat(buf, ", ");
        strcat(buf, name);
        used += need;
    }
    return buf;
}

void sm_dtg_clear(void)
{
    sm_dtg = sm_dtg_state_t{1, false, false, 0, {0, 0, 0}, {false, false, false}};
}

// ---- getters ---------------------------------------------------------------------------------------------

const bridge_state_t *sm_state(void)
{
    return sm_snap.have ? &sm_snap.snap : nullptr;
}

const sm_machine_bar_t *sm_machine_bar(void)
{
    return &bar;
}

const sm_readouts_t *sm_readouts(void)
{
    return &ro;
}

const sm_top_bar_t *sm_top_bar(void)
{
    // The level label is compared on every read and rev is raised only when it changed.
    const char *label = sm_level_name(sm_set.level);
    if (strcmp(top.level, label)) {
        sm_copy(top.level, label);
        top.rev++;
    }
    return &top;
}

void sm_top_bar_names(void)
{
    sm_top_bar_t old = top;
    const mach_t *m = mach_current();
    sm_copy(top.machine, m ? m->name : sm_set.model);
    sm_copy(top.level, sm_level_name(sm_set.level));
    // The copy taken before the change still has the same rev, so any byte that differs means a
    // real change.
    if (memcmp(&old, &top, sizeof top)) top.rev++;
}

int sm_fault_label(char *buf, size_t size)
{
    if (!buf || !size) return -1;
    buf[0] = 0;
    // Returns the index of the first axis whose drive reports "alarm", 0 to 2 for X to Z, or -1
    // when none does or no drive data is present.
    if (!sm_snap.have || !sm_snap.snap.drives.present) return -1;
    for (int i = 0; i < 3; i++) {
        if (strcmp(sm_snap.snap.drives.state[i], "alarm")) continue;
        sm_fmt(buf, size, i18n_gettext("fault", "%c drive ALM"), "XYZ"[i]);
        return i;
    }
    return -1;
}

int32_t sm_stop_line(void)
{
    // While a job runs there is no stop line; after it ends, this is the line set when it stopped.
    if (sm_snap.have && sm_snap.snap.job.running) return 0;
    return sm_outl.stop_line;
}

char *sm_where_short(char *buf, size_t size)
{
    if (!buf || !size) return buf;
    buf[0] = 0;
    // Uses the line from the last machine-bar update, not the live snapshot.
    int32_t line = bar.line, layer, count;
    if (line <= 0) return buf;
    // Layers are counted from 0, so the first layer reads "Layer 1".
    if (outline_layer_of(line, &layer, &count)) return sm_fmt(buf, size, i18n_gettext("outline", "Layer %d"), layer + 1);
    return outline_where(line, buf, size);
}

// ---- machine bar -------------------------------------------------------------------------------------------

// The nearest comment line at or above the line; cached, and a forward move scans only the lines
// since the last search.
static const char *sm_state_comment(int32_t line)
{
    program_text_t &p = sm_prog;
    // Same line as last time: the cached comment is returned without scanning.
    if (line == p.comment_line) return p.comment;
    int32_t stop = p.comment_line >= 1 && line > p.comment_line ? p.comment_line : 0;
    bool found = false;
    // Lines are numbered from 1 while pline takes a 0-based index; the start is capped at the
    // program's line count.
    for (int32_t i = line < p.line_count ? line : p.line_count; i > stop && !found; i--) {
        int32_t len;
        const char *s = pline(i - 1, &len);
        int32_t k = 0;
        while (k < len && (s[k] == ' ' || s[k] == '\t')) k++;
        // A comment line is one whose first non-blank character is '(' or ';'.
        if (k >= len || (s[k] != '(' && s[k] != ';')) continue;
        int32_t end = len;
        while (end > k + 1 && (s[end - 1] == ')' || s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) end--;
        sm_copyn(p.comment, sizeof p.comment, s + k + 1, (size_t)(end - k - 1));
        found = true;
    }
    // When a forward scan finds nothing, the cached comment is still the nearest and is kept; only
    // a full scan that finds nothing clears it.
    if (!found && stop == 0) p.comment[0] = 0;
    p.comment_line = line;
    return p.comment;
}

static void sm_state_transitions(const bridge_state_t &s)
{
    bool running = s.job.running;
    // Compares with running_last, which sm_update sets only after every record is built, so the
    // edge is seen exactly once.
    if (running && !st.running_last) {
        sm_outl.stop_line = 0;
        st.cut_force = st.cut_margin = -1;
        st.run_start = s.t;
    } else if (!running && st.running_last) {
        // A stop keeps a stop line only when there is an alarm; a normal end clears it.
        sm_outl.stop_line = s.alarm != 0 || sm_state_is("Alarm") ? st.last_exec : 0;
        st.stop_t = s.t;
    }
}

static bool sm_state_checking(const bridge_state_t &s)
{
    return s.job.check_state == 1 || s.job.check_state == 3;
}

static void sm_state_program_running(const bridge_state_t &s)
{
    int32_t line = exec_line();
    bar.line = line;
    sm_outl.run_line = line;
    // Check runs do not move the machine, so they never update the line kept for the stop report.
    if (line >= 1 && !s.job.checkrun) st.last_exec = line;
    if (s.job.checkrun) {
        sm_fmt(bar.program, sizeof bar.program,
               i18n_gettext("machine bar", "Checking the program: line %d (the machine does not move)"), s.job.line);
        return;
    }
    int32_t count = sm_prog.line_count > 0 ? sm_prog.line_count : s.job.lines;
    outline_where(line, bar.where, sizeof bar.where);
    if (!bar.where[0] && line >= 1) sm_copy(bar.where, sm_state_comment(line));
    sm_fmt(bar.program, sizeof bar.program, i18n_gettext("machine bar", "%s%s · line %d / %d"),
           s.job.stopping ? i18n_gettext("machine bar", "Stopping · ") : "", s.job.name, line, count);
    if (count >= 1) bar.fraction = fmin(1.0, fmax(0.0, (double)line / count));
    double run = s.t - st.run_start;
    double pct = bar.fraction >= 0 ? bar.fraction * 100 : 0;
    // The time left is shown only when the plan exceeds the time run so far by more than half a
    // second.
    if (s.job.plan_s > run + 0.5)
        sm_fmt(bar.progress, sizeof bar.progress, i18n_gettext("machine bar", "%.0f %% · %s run · about %s left"), pct,
               minsec(run), minsec(s.job.plan_s - run));
    else
        sm_fmt(bar.progress, sizeof bar.progress, i18n_gettext("machine bar", "%.0f %% · %s run"), pct, minsec(run));
}

static void sm_state_program_idle(const bridge_state_t &s)
{
    bar.line = exec_line();
    if (s.example.busy) {
        sm_copy(bar.program, i18n_gettext("machine bar", "Loading the example part…"));
    } else if (s.job.lines != 0 && sm_state_checking(s)) {
        sm_fmt(bar.program, sizeof bar.program,
               i18n_ngettext("machine bar", "%s · %d line · about %s · checking %.0f %% (%s)",
                             "%s · %d lines · about %s · checking %.0f %% (%s)", s.job.lines),
               s.job.name, s.job.lines, minsec(s.job.plan_s), s.job.check_progress * 100, minsec(s.job.check_elapsed_s));
    } else if (s.job.lines != 0) {
        sm_fmt(bar.program, sizeof bar.program,
               i18n_ngettext("machine bar", "%s · %d line · about %s", "%s · %d lines · about %s", s.job.lines), s.job.name,
               s.job.lines, minsec(s.job.plan_s));
    } else {
        sm_copy(bar.program, i18n_gettext("machine bar", "No program loaded"));
    }
}

// The job's name cut to 119 bytes, without a final program extension.
static void sm_state_part_name(const char *name, char *out, size_t size)
{
    static const char *const exts[] = {".nc", ".ngc", ".gcode", ".gc", ".tap", ".cnc", ".txt"};
    sm_copy(out, size, name);
    size_t n = strlen(out);
    for (const char *e : exts) {
        size_t k = strlen(e);
        // The match ignores case and requires at least one character before the extension, so
        // "part.NC" gives "part" while ".nc" alone is kept; only the first match is removed.
        if (n > k && !strcasecmp(out + n - k, e)) {
            out[n - k] = 0;
            break;
        }
    }
}

static void sm_state_part_stopped(const bridge_state_t &s, const char *name)
{
    int32_t stop = sm_outl.stop_line;
    sm_copy(bar.part_name, name);
    sm_fmt(bar.part_line, sizeof bar.part_line, i18n_gettext("machine bar", "stopped at line %s"), grouped(stop));
    double run = st.stop_t - st.run_start;
    int32_t layer, count;
    char where[160];
    if (outline_layer_of(stop, &layer, &count)) {
        char lay[48];
        sm_fmt(lay, sizeof lay, i18n_gettext("outline", "Layer %d/%d"), layer + 1, count);
        sm_fmt(bar.part_time, sizeof bar.part_time, i18n_gettext("machine bar", "%s · %s run"), lay, minsec(run));
    } else if (outline_where(stop, where, sizeof where)[0]) {
        sm_fmt(bar.part_time, sizeof bar.part_time, i18n_gettext("machine bar", "%s · %s run"), where, minsec(run));
    } else {
        sm_fmt(bar.part_time, sizeof bar.part_time, i18n_gettext("machine bar", "%s run"), minsec(run));
    }
    int32_t lines = sm_prog.line_count > 0 ? sm_prog.line_count : s.job.lines;
    bar.fraction = lines >= 1 ? fmin(1.0, (double)stop / lines) : -1;
}

static void sm_state_parts(const bridge_state_t &s)
{
    char name[120];
    sm_state_part_name(s.job.name, name, sizeof name);
    // Branches in order: check run, real run, example loading, stopped in an alarm, loaded
    // program, nothing loaded.
    bool running = s.job.running;
    if (running && s.job.checkrun) {
        sm_copy(bar.part_name, name);
        sm_fmt(bar.part_line, sizeof bar.part_line,
               i18n_gettext("machine bar", "checking line %d (the machine does not move)"), s.job.line);
    } else if (running) {
        sm_fmt(bar.part_name, sizeof bar.part_name, "%s%s", s.job.stopping ? i18n_gettext("machine bar", "Stopping · ") : "",
               name);
        int32_t count = sm_prog.line_count > 0 ? sm_prog.line_count : s.job.lines;
        sm_fmt(bar.part_line, sizeof bar.part_line, i18n_gettext("machine bar", "line %s / %s"), grouped(bar.line),
               grouped(count));
        // Relies on sm_state_program_running having set bar.fraction just before; it stays -1 when
        // the line count is unknown.
        if (bar.fraction >= 0) sm_fmt(bar.part_percent, sizeof bar.part_percent, "%.0f %%", bar.fraction * 100);
        double run = s.t - st.run_start;
        if (s.job.plan_s > run + 0.5)
            sm_fmt(bar.part_time, sizeof bar.part_time, i18n_gettext("machine bar", "%s run · %s left"), minsec(run),
                   minsec(s.job.plan_s - run));
        else
            sm_fmt(bar.part_time, sizeof bar.part_time, i18n_gettext("machine bar", "%s run"), minsec(run));
    } else if (s.example.busy) {
        sm_copy(bar.part_name, i18n_gettext("machine bar", "Loading the example part…"));
        if (sm_state_checking(s))
            sm_fmt(bar.part_line, sizeof bar.part_line, i18n_gettext("machine bar", "checking %.0f %% (%s)"),
                   s.job.check_progress * 100, minsec(s.job.check_elapsed_s));
    } else if (s.job.lines != 0 && sm_outl.stop_line >= 1 && s.alarm != 0) {
        sm_state_part_stopped(s, name);
    } else if (s.job.lines != 0) {
        sm_copy(bar.part_name, name);
        if (sm_state_checking(s))
            sm_fmt(bar.part_line, sizeof bar.part_line,
                   i18n_ngettext("machine bar", "%s line · about %s · checking %.0f %% (%s)",
                                 "%s lines · about %s · checking %.0f %% (%s)", s.job.lines),
                   grouped(s.job.lines), minsec(s.job.plan_s), s.job.check_progress * 100, minsec(s.job.check_elapsed_s));
        else
            sm_fmt(bar.part_line, sizeof bar.part_line,
                   i18n_ngettext("machine bar", "%s line · about %s", "%s lines · about %s", s.job.lines),
                   grouped(s.job.lines), minsec(s.job.plan_s));
    } else {
        sm_copy(bar.part_name, i18n_gettext("machine bar", "No program loaded"));
        // Work offsets 0 to 5 name G54 to G59; any other value shows G54.
        int wcs = s.ctl.wcs >= 0 && s.ctl.wcs < 6 ? 54 + s.ctl.wcs : 54;
        sm_fmt(bar.part_line, sizeof bar.part_line, i18n_gettext("machine bar", "%s · T%d · G%d"),
               (s.homed & 7) == 7 ? i18n_gettext("machine bar", "Homed") : i18n_gettext("machine bar", "Not homed"),
               s.ctl.tool, wcs);
    }
}

static void sm_state_clock(const bridge_state_t &s)
{
    // Non-finite or negative times become 0, and the cap keeps the cast to int64_t in range.
    double t = std::isfinite(s.t) && s.t > 0 ? fmin(s.t, 9e15) : 0;
    double whole = std::floor(t);
    // The small slack keeps 12.3 stored as 12.2999… showing tenth 3; the cap guards the case where
    // rounding reaches 10.
    int tenths = (int)std::floor((t - whole) * 10 + 1e-9);
    if (tenths > 9) tenths = 9;
    sm_fmt(bar.clock, sizeof bar.clock, "%s.%d s", grouped((int64_t)whole), tenths);
    sm_copy(bar.clock_label, i18n_gettext("clock", "Sim"));
    sm_fmt(bar.sim_time, sizeof bar.sim_time, i18n_gettext("clock", "Sim %.1f s"), s.t);
}

static void sm_state_speed(const bridge_state_t &s)
{
    // A factor of 0 or less is the fastest mode, where only the real speed is shown.
    if (s.factor <= 0 && s.paused)
        sm_copy(bar.speed, i18n_gettext("clock", "paused · fastest"));
    else if (s.factor <= 0)
        sm_fmt(bar.speed, sizeof bar.speed, i18n_gettext("clock", "fastest · real ×%.0f"), s.speed);
    else if (s.paused)
        sm_fmt(bar.speed, sizeof bar.speed, i18n_gettext("clock", "paused · ×%g"), s.factor);
    else if (s.speed >= 10)
        sm_fmt(bar.speed, sizeof bar.speed, i18n_gettext("clock", "×%g · real ×%.0f"), s.factor, s.speed);
    else
        sm_fmt(bar.speed, sizeof bar.speed, i18n_gettext("clock", "×%g · real ×%.1f"), s.factor, s.speed);
}

static const struct {
    const char *key, *text;
} busiest_words[] = {
    {"planner", i18n_mark("busiest", "the controller (the G-code, the planning, the step pulses)")},
    {"drives", i18n_mark("busiest", "the drives and the machine's motion")},
    {"cutting", i18n_mark("busiest", "the material removal")},
    {"fine_cells", i18n_mark("busiest", "the material removal on fine cells (these lines' tool is fine)")},
    {"forces", i18n_mark("busiest", "the cutting forces")},
    {"chatter", i18n_mark("busiest", "the chatter check")},
    {"view", i18n_mark("busiest", "the picture, the trail and the curves")},
    {"sound", i18n_mark("busiest", "the sound")},
};

static void sm_state_slow(const bridge_state_t &s)
{
    bar.lite = s.lite && !s.paused;
    bar.to_end = s.to_end;
    if (s.paused || s.to_end) return;
    // Slow means at least ×20 asked while the real speed is under three quarters of it during a
    // run. Example: ×50 asked, real ×30 is under 37.5, so slow.
    bar.slow = s.factor >= 20 && s.speed > 0 && s.speed < 0.75 * s.factor && (s.job.running || sm_state_is("Run"));
    if (!bar.slow) return;
    if (!s.busiest[0]) {
        sm_fmt(bar.slow_text, sizeof bar.slow_text,
               i18n_gettext("machine bar", "This computer cannot keep up with ×%g. To see the result sooner: Simulation > "
                                           "Speed > Compute to the end (no playback)."),
               s.factor);
        return;
    }
    const char *busiest = i18n_mark("busiest", "the simulation's own scheduling");
    for (const auto &w : busiest_words)
        if (!strncmp(s.busiest, w.key, sizeof s.busiest)) busiest = w.text;
    sm_fmt(bar.slow_text, sizeof bar.slow_text,
           i18n_gettext("machine bar", "This computer cannot keep up with ×%g: the busiest now is %s. To see the result "
                                       "sooner: Simulation > Speed > Compute to the end (no playback)."),
           s.factor, i18n_gettext("busiest", busiest));
}

static void sm_state_to_end(const bridge_state_t &s)
{
    if (!s.to_end) return;
    sm_copy(bar.state, i18n_gettext("state", "To the end"));
    // While computing to the end, the run's fraction and times are replaced by the compute
    // progress; a non-finite fraction shows 0.
    bar.fraction = std::isfinite(s.to_end_frac) ? fmin(1.0, fmax(0.0, s.to_end_frac)) : 0;
    sm_fmt(bar.part_percent, sizeof bar.part_percent, "%.0f %%", bar.fraction * 100);
    bar.part_time[0] = 0;
    if (s.to_end_left_s > 0)
        sm_fmt(bar.part_time, sizeof bar.part_time, i18n_gettext("machine bar", "about %s left"), minsec(s.to_end_left_s));
}

static void sm_state_keys(const bridge_state_t &s)
{
    bar.key_single_block = !sm_cmd_enabled(71) ? 0 : s.job.sb.on ? 3 : 1;
    if (sm_cmd_enabled(68)) {
        bool ready = s.job.lines != 0 && !s.job.running && (s.homed & 7) == 7;
        bar.key_cycle_start = sm_next_action() == 8 || ready ? 2 : 1;
    } else {
        bar.key_cycle_start = sm_state_held() ? 0 : (s.job.running || sm_state_is("Run")) ? 3 : 0;
    }
    // A held machine always shows the feed-hold key in its held look, whatever the command's
    // state.
    bar.key_feed_hold = sm_state_held() ? 3 : sm_cmd_enabled(69) ? 1 : 0;
    bar.key_stop = sm_cmd_enabled(70) ? 1 : 0;
}

// Raises rev when anything but the counters and the clock fields changed, clock_rev when those did.
static void sm_state_bar_revs(const sm_machine_bar_t &old)
{
    bool clock = strcmp(old.sim_time, bar.sim_time) || strcmp(old.speed, bar.speed) || strcmp(old.clock, bar.clock) ||
                 strcmp(old.clock_label, bar.clock_label);
    // Both copies get their counters and clock texts blanked, so the byte comparison sees only the
    // other fields.
    sm_machine_bar_t a = old, b = bar;
    for (sm_machine_bar_t *r : {&a, &b}) {
        r->rev = r->clock_rev = 0;
        memset(r->sim_time, 0, sizeof r->sim_time);
        memset(r->speed, 0, sizeof r->speed);
        memset(r->clock, 0, sizeof r->clock);
        memset(r->clock_label, 0, sizeof r->clock_label);
    }
    if (memcmp(&a, &b, sizeof a)) bar.rev++;
    if (clock) bar.clock_rev++;
}

static void sm_state_machine_bar(const bridge_state_t &s)
{
    sm_machine_bar_t old = bar;
    // The bar is rebuilt from zeros each time, so a field no step sets this time is empty; only
    // the two counters carry over.
    memset(&bar, 0, sizeof bar);
    bar.rev = old.rev;
    bar.clock_rev = old.clock_rev;
    int32_t kind = sm_state_kind(s.state);
    sm_copy(bar.state, s.mains ? sm_state_label(s.state) : i18n_gettext("state", "Off"));
    // With mains off the kind is 5; while computing to the end it is 1 unless in an alarm or
    // E-stop.
    bar.state_kind = !s.mains ? 5 : s.to_end && kind != 4 ? 1 : kind;
    bar.estop_pressed = s.estop_button;
    // Must run before the program and part steps, which read the run start and stop line it sets.
    sm_state_transitions(s);
    bar.fraction = -1;
    if (s.job.running) sm_state_program_running(s);
    else sm_state_program_idle(s);
    // Reads bar.line and bar.fraction that the program step just wrote, so it must follow it.
    sm_state_parts(s);
    sm_state_clock(s);
    sm_advise(&bar);
    sm_state_speed(s);
    sm_state_slow(s);
    // Runs after the part step so that its fraction, percent and time replace the run's.
    sm_state_to_end(s);
    sm_state_keys(s);
    outline_rows();
    // Last, so that every change made above is compared with the old bar.
    sm_state_bar_revs(old);
}

static void sm_state_top_bar(const bridge_state_t &s)
{
    sm_top_bar_t old = top;
    const mach_t *m = mach_current();
    sm_copy(top.machine, m ? m->name : sm_set.model);
    top.state_kind = s.mains ? sm_state_kind(s.state) : 5;
    // Copies the state text from the machine bar, so it must be built after it.
    sm_copy(top.state, bar.state);
    top.running = s.job.running;
    const char *ai = s.ai.port && s.ai.clients ? i18n_mark("top bar", "AI connected")
                     : s.ai.port               ? i18n_mark("top bar", "AI on")
                                               : i18n_mark("top bar", "AI off");
    sm_copy(top.ai, i18n_gettext("top bar", ai));
    sm_copy(top.level, sm_level_name(sm_set.level));
    if (memcmp(&old, &top, sizeof top)) top.rev++;
}

// ---- readouts -------------------------------------------------------------------------------------------------

static void sm_state_len(char *out, size_t size, double mm)
{
    if (!std::isfinite(mm)) mm = 0;
    // Values under half a thousandth and non-finite values become exactly 0 before formatting.
    if (std::fabs(mm) < 0.0005) mm = 0;
    sm_copy(out, size, Qn(Q_LEN, 3, mm));
}

static void sm_state_positions(const bridge_state_t &s)
{
    static const char *const wcs_names[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};
    ro.controller_on = s.mcu;
    sm_copy(ro.unit, q_sym(Q_LEN));
    // Work offsets 0 to 8 name G54 to G59.3; any other value shows G54.
    sm_copy(ro.wcs, s.ctl.wcs >= 0 && s.ctl.wcs < 9 ? wcs_names[s.ctl.wcs] : "G54");
    for (int a = 0; a < 3; a++) {
        if (s.mcu) {
            sm_copy(ro.pos[a][0], Qn(Q_LEN, 3, s.wpos[a]));
            sm_copy(ro.pos[a][1], Qn(Q_LEN, 3, s.mpos[a]));
        } else {
            sm_copy(ro.pos[a][0], DASH);
            sm_copy(ro.pos[a][1], DASH);
        }
        // The third column is shown even with the controller off, unlike work and machine
        // positions.
        sm_copy(ro.pos[a][2], Qn(Q_LEN, 3, s.pos[a]));
    }
}

// One line before the executing one moves the programmed position.
static void sm_state_dtg_read(const line_words_t &w)
{
    sm_dtg_state_t &d = sm_dtg;
    // Units 20 switch to inches and distance 91 to incremental; a 0 leaves the modal state as it
    // was.
    if (w.units) d.inch = w.units == 20;
    if (w.distance) d.incremental = w.distance == 91;
    if (w.motion >= 0) d.motion = w.motion;
    const bool has[3] = {w.has_x, w.has_y, w.has_z};
    const double v[3] = {w.x, w.y, w.z};
    for (int a = 0; a < 3; a++) {
        // A line marked unfollowed makes every axis unknown, whether or not it names it.
        if (w.unfollowed) {
            d.known[a] = false;
            continue;
        }
        if (!has[a]) continue;
        double mm = d.inch ? v[a] * 25.4 : v[a];
        // Machine coordinates and motion codes above 3 make the axis unknown; incremental moves
        // add to the position without marking it known.
        if (w.machine_coords || d.motion > 3) d.known[a] = false;
        else if (d.incremental) d.pos[a] += mm;
        else d.pos[a] = mm, d.known[a] = true;
    }
}

static void sm_state_to_go(const bridge_state_t &s)
{
    for (int a = 0; a < 3; a++) sm_copy(ro.to_go[a], DASH);
    int32_t line = exec_line();
    // Nothing is computed without the controller, outside a real run, or for a line outside the
    // program.
    if (!s.mcu || !s.job.running || s.job.checkrun || line < 1 || line > sm_prog.line_count) return;
    // Going back to an earlier line replays from the start, since positions cannot be undone.
    if (line < sm_dtg.next) sm_dtg_clear();
    line_words_t w;
    for (; sm_dtg.next < line; sm_dtg.next++) {
        gline_read(sm_dtg.next - 1, &w);
        sm_state_dtg_read(w);
    }
    gline_read(line - 1, &w);
    // Words on the current line override the replayed modal state for this line only.
    bool inch = w.units ? w.units == 20 : sm_dtg.inch;
    bool inc = w.distance ? w.distance == 91 : sm_dtg.incremental;
    int32_t motion = w.motion >= 0 ? w.motion : sm_dtg.motion;
    const bool has[3] = {w.has_x, w.has_y, w.has_z};
    const double v[3] = {w.x, w.y, w.z};
    // Probing, arcs beyond G3 or unfollowed lines show no distance, so all axes keep the dash.
    if (w.unfollowed || (motion > 3 && (has[0] || has[1] || has[2]))) return;
    for (int a = 0; a < 3; a++) {
        double mm = inch ? v[a] * 25.4 : v[a];
        // An axis not on the line shows 0; an incremental move on an axis whose position is
        // unknown keeps the dash.
        if (!has[a]) sm_state_len(ro.to_go[a], sizeof ro.to_go[a], 0);
        else if (w.machine_coords) sm_state_len(ro.to_go[a], sizeof ro.to_go[a], mm - s.mpos[a]);
        else if (!inc) sm_state_len(ro.to_go[a], sizeof ro.to_go[a], mm - s.wpos[a]);
        else if (sm_dtg.known[a]) sm_state_len(ro.to_go[a], sizeof ro.to_go[a], mm + sm_dtg.pos[a] - s.wpos[a]);
    }
}

// The controller's motion code as G-code: probing, spline and rigid tapping have their own.
static const char *sm_state_motion_code(int32_t m, char *buf, size_t size)
{
    static const char *const probe[4] = {"G38.2", "G38.3", "G38.4", "G38.5"};
    if (m >= 140 && m <= 143) return probe[m - 140];
    if (m == 51) return "G5.1";
    if (m == 331) return "G33.1";
    snprintf(buf, size, "G%d", m);
    return buf;
}

static const char *sm_state_coolant(bool flood, bool mist)
{
    return flood ? "M8" : mist ? "M7" : "M9";
}

static void sm_state_modal(const bridge_state_t &s)
{
    if (!s.mcu) {
        sm_copy(ro.modal, DASH);
        return;
    }
    const auto &c = s.ctl;
    bool alarm = sm_state_is("Alarm") || sm_state_is("E-stop");
    bool vfd = s.spindle.present;
    // In an alarm the spindle and coolant are shown as the VFD reports them, or off without one,
    // instead of as the controller commands.
    bool sp = alarm ? vfd && s.spindle.run : c.sp;
    bool flood = alarm ? vfd && s.spindle.pump : c.flood;
    bool mist = alarm ? false : c.mist;
    double speed = sp || !alarm ? c.s : 0;
    char code[16];
    sm_fmt(ro.modal, sizeof ro.modal, "%s G%d %s G%d %s %s · T%d · F%.0f · S%.0f · %s %s",
           sm_state_motion_code(c.modal.motion, code, sizeof code), c.modal.plane ? c.modal.plane : 17,
           c.modal.incremental ? "G91" : "G90", c.modal.feed_mode ? c.modal.feed_mode : 94, c.modal.inch ? "G20" : "G21",
           ro.wcs, c.tool, c.modal.feed, speed, sp ? (c.ccw ? "M4" : "M3") : "M5", sm_state_coolant(flood, mist));
    // Only in an alarm, and only when the shown spindle or coolant differs from the program's, is
    // that difference reported separately.
    if (!alarm || (c.sp == sp && (bool)c.flood == flood && (bool)c.mist == mist)) return;
    char words[64];
    if (c.sp) sm_fmt(words, sizeof words, "%s S%.0f %s", c.ccw ? "M4" : "M3", c.s, sm_state_coolant(c.flood, c.mist));
    else sm_fmt(words, sizeof words, "M5 %s", sm_state_coolant(c.flood, c.mist));
    sm_fmt(ro.program_modal, sizeof ro.program_modal, i18n_gettext("readout", "In the program: %s - the reset clears them"),
           words);
}

static void sm_state_homing(const bridge_state_t &s)
{
    if (s.homed & 7) {
        char axes[8] = "";
        for (int a = 0; a < 3; a++)
            if (s.homed & (1u << a)) sm_fmt(axes + strlen(axes), sizeof axes - strlen(axes), "%c ", "XYZ"[a]);
        sm_fmt(ro.homing, sizeof ro.homing, i18n_gettext("readout", "Homed: %s"), axes);
    } else {
        sm_copy(ro.homing, i18n_gettext("readout", "Not homed (home first after power-on)"));
    }
    // The tool length offset is shown only with the controller on and when it is not zero.
    if (s.mcu && std::fabs(s.ctl.tlo) > 1e-6) {
        char tail[80];
        sm_fmt(tail, sizeof tail, i18n_gettext("readout", " · tool length offset %+.*f"), q_dec(Q_LEN, 3), q_to(Q_LEN, s.ctl.tlo));
        sm_append(ro.homing, sizeof ro.homing, tail);
    }
    sm_copy(ro.jog_note, i18n_gettext("readout", "jog, handwheel, tool setting"));
    if (s.job.running) sm_append(ro.jog_note, sizeof ro.jog_note, i18n_gettext("readout", " · not while a program runs"));
    else if (sm_state_is("Run") || sm_state_is("Alarm"))
        sm_append(ro.jog_note, sizeof ro.jog_note, i18n_gettext("readout", " · not in an alarm"));
}

static void sm_state_offset(const bridge_state_t &s)
{
    char brief[96], x[24], y[24], z[24];
    tool_short(s.tool_spec, brief, sizeof brief);
    sm_state_len(x, sizeof x, s.ctl.wcs_off[0]);
    sm_state_len(y, sizeof y, s.ctl.wcs_off[1]);
    sm_state_len(z, sizeof z, s.ctl.wcs_off[2]);
    if (brief[0])
        sm_fmt(ro.offset, sizeof ro.offset, "T%d %s · %s X%s Y%s Z%s", s.ctl.tool, brief, ro.wcs, x, y, z);
    else
        sm_fmt(ro.offset, sizeof ro.offset, "%s X%s Y%s Z%s", ro.wcs, x, y, z);
    // The tool line is left empty with the controller off or no tool loaded.
    if (s.mcu && s.ctl.tool > 0) sm_fmt(ro.tool, sizeof ro.tool, "T%d %s", s.ctl.tool, brief);
}

// Speed (signed rpm), commanded speed and load (%) of the spindle, from the VFD when there is one.
struct sm_spindle_now {
    double speed, cmd, load;
};

static sm_spindle_now sm_state_spindle(const bridge_state_t &s)
{
    sm_spindle_now n = {0, 0, 0};
    const auto &v = s.spindle;
    if (v.present) {
        char hz[48];
        if (v.f > 0.05) sm_fmt(hz, sizeof hz, i18n_gettext("readout", "VFD %.1f Hz"), v.f);
        else sm_copy(hz, i18n_gettext("readout", "VFD stopped"));
        sm_fmt(ro.vfd, sizeof ro.vfd, "%s · %s", hz,
               v.pump ? i18n_gettext("readout", "pump on") : i18n_gettext("readout", "pump off"));
        ro.pump = v.pump;
        ro.cw = v.run && !s.ctl.ccw;
        n = {v.rpm, v.cmd, v.load};
    } else {
        ro.pump = s.ctl.flood;
        ro.cw = s.ctl.sp && !s.ctl.ccw;
        if (s.mcu && s.ctl.sp) n.speed = s.ctl.ccw ? -s.ctl.s : s.ctl.s;
        if (s.ctl.sp) n.cmd = s.ctl.s;
        // Without a VFD, load is the cutting power as a percent of 800, so 400 gives 50 %.
        n.load = s.cut.power / 800 * 100;
    }
    for (double *x : {&n.speed, &n.cmd, &n.load})
        if (!std::isfinite(*x)) *x = 0;
    ro.ov_feed = s.mcu ? s.ctl.ov[0] : 100;
    ro.ov_rapid = s.mcu ? s.ctl.ov[1] : 100;
    ro.ov_spindle = s.mcu ? s.ctl.ov[2] : 100;
    double mag = std::fabs(n.speed);
    if (mag < 1) {
        sm_copy(ro.spindle, i18n_gettext("readout", "Spindle stopped"));
        ro.spindle_state = 0;
    } else {
        sm_fmt(ro.spindle, sizeof ro.spindle, i18n_gettext("readout", "Spindle %s %s"),
               n.speed > 0 ? i18n_gettext("spindle", "CW") : i18n_gettext("spindle", "CCW"), Q(Q_SPEED, 0, mag));
        // At speed (2) when the speed is within 5 % of the command: command 10000 and speed 9600
        // differ by 400, under 500.
        ro.spindle_state = n.cmd > 0 && std::fabs(mag - n.cmd) <= 0.05 * n.cmd ? 2 : 1;
    }
    return n;
}

static void sm_state_gauges(const bridge_state_t &s, const sm_spindle_now &n)
{
    double mag = std::fabs(n.speed);
    sm_gauge_t &g0 = ro.gauges[0];
    g0.value = mag;
    g0.max = 24000;
    g0.target = n.cmd > 0 ? n.cmd : -1;
    g0.level = ro.spindle_state == 2 ? 0 : ro.spindle_state == 1 ? 2 : 4;
    sm_copy(g0.value_text, group_num(q_to(Q_SPEED, mag)));
    sm_fmt(g0.title, sizeof g0.title, i18n_gettext("gauge", "Spindle %s"), q_sym(Q_SPEED));
    sm_copy(g0.label, i18n_gettext("gauge", "Spindle"));
    sm_copy(g0.unit, q_sym(Q_SPEED));
    sm_fmt(g0.detail, sizeof g0.detail, i18n_gettext("gauge", "commanded %s"), group_num(q_to(Q_SPEED, n.cmd > 0 ? n.cmd : 0)));

    sm_gauge_t &g1 = ro.gauges[1];
    g1.value = n.load;
    g1.max = 150;
    g1.target = -1;
    // Warn at 80 % and alarm at 100 % load, as fractions of the 150 % scale.
    g1.warn = 0.8 / 1.5;
    g1.alarm = 1.0 / 1.5;
    // A stopped spindle with next to no load is shown grey; over 100 % is level 3 and over 80 %
    // level 2.
    g1.level = mag < 1 && n.load < 0.5 ? 4 : n.load > 100 ? 3 : n.load > 80 ? 2 : 1;
    sm_fmt(g1.value_text, sizeof g1.value_text, "%.0f", n.load);
    sm_copy(g1.title, i18n_gettext("gauge", "Spindle load"));
    sm_copy(g1.label, i18n_gettext("gauge", "Load"));
    sm_copy(g1.unit, "%");
    const char *power = Q(Q_POWER, 0, s.cut.cutting && std::isfinite(s.cut.power) ? s.cut.power : 0);
    if (s.spindle.present) sm_fmt(g1.detail, sizeof g1.detail, "%s · %.1f A", power, s.spindle.amps);
    else sm_copy(g1.detail, power);

    sm_gauge_t &g2 = ro.gauges[2];
    double feed = std::isfinite(s.feed) ? s.feed : 0;
    double aim = s.ctl.modal.feed * ro.ov_feed / 100.0;
    g2.value = q_to(Q_FEED, feed);
    g2.max = q_to(Q_FEED, 3000);
    int m = s.ctl.modal.motion;
    // The aim line shows only for feed moves (motion 1 to 3) while actually moving with a positive
    // programmed feed.
    g2.target = m >= 1 && m <= 3 && aim > 0 && feed > 0.5 ? q_to(Q_FEED, aim) : -1;
    g2.level = feed < 0.5 ? 4 : 1;
    sm_copy(g2.value_text, group_num(q_to(Q_FEED, feed)));
    sm_fmt(g2.title, sizeof g2.title, i18n_gettext("gauge", "Feed %s"), q_sym(Q_FEED));
    sm_copy(g2.label, i18n_gettext("gauge", "Feed"));
    sm_copy(g2.unit, q_sym(Q_FEED));
    sm_fmt(g2.detail, sizeof g2.detail, i18n_gettext("gauge", "programmed %s × %d %%"),
           group_num(q_to(Q_FEED, s.ctl.modal.feed)), ro.ov_feed);
}

static void sm_state_last_cut(const bridge_state_t &s)
{
    // Values are taken only while a real run cuts, so after a stop they hold the last cut before
    // it.
    if (s.job.running && !s.job.checkrun && s.cut.cutting) {
        st.cut_force = s.cut.force;
        st.cut_margin = s.cut.margin;
    }
    // The line is written only after the run ended in an alarm and some cut was seen.
    if (s.job.running || !(st.cut_force >= 0) || s.alarm == 0) return;
    double m = st.cut_margin;
    char force[64];
    sm_fmt(force, sizeof force, "%s %s", Qn(Q_FORCE, 0, st.cut_force), q_sym(Q_FORCE));
    sm_fmt(ro.last_cut, sizeof ro.last_cut, i18n_gettext("readout", "Last cut before the stop: force %s · chatter margin %s"),
           force, m > 0 || !std::isfinite(m) ? Qmargin(false, m) : DASH);
}

// One bar: active with a value, else grey with "—".
static void sm_state_bar(sm_bar_t &b, const char *label, double max, double warn, double alarm)
{
    b.max = max;
    b.warn = warn;
    b.alarm = alarm;
    b.mark = -1;
    b.level = 4;
    sm_copy(b.label, i18n_gettext("bar", label));
    sm_copy(b.value_text, DASH);
}

static void sm_state_bar_value(sm_bar_t &b, double value, const char *text, const char *unit)
{
    b.value = std::isfinite(value) ? value : 0;
    // A zero threshold is off. Example: the power bar with max 800 and warn 0.8 is level 2 above
    // 640 and level 3 above 800.
    b.level = b.alarm > 0 && b.value > b.alarm * b.max ? 3 : b.warn > 0 && b.value > b.warn * b.max ? 2 : 1;
    sm_copy(b.value_text, text);
    sm_copy(b.unit, unit);
}

static double sm_state_finite(double v)
{
    return std::isfinite(v) ? v : 0;
}

static void sm_state_bars(const bridge_state_t &s, const sm_spindle_now &n)
{
    const auto &c = s.cut;
    bool cutting = c.cutting;
    char text[40];
    sm_bar_t *b = ro.bars;
    sm_state_bar(b[0], i18n_mark("bar", "Cutting force"), 400, 0, 0);
    if (cutting) sm_state_bar_value(b[0], c.force, Qn(Q_FORCE, 0, sm_state_finite(c.force)), q_sym(Q_FORCE));
    sm_state_bar(b[1], i18n_mark("bar", "Power"), 800, 0.8, 1.0);
    if (cutting) {
        char unit[24];
        sm_fmt(unit, sizeof unit, "%s / %.0f", q_sym(Q_POWER), 800.0);
        sm_state_bar_value(b[1], c.power, Qn(Q_POWER, 0, sm_state_finite(c.power)), unit);
    }
    sm_state_bar(b[2], i18n_mark("bar", "Chatter margin"), 1.5, 0.8 / 1.5, 1.0 / 1.5);
    b[2].bands = true;
    // The mark at 2/3 of the 1.5 scale sits at a margin of 1.0, where the alarm band starts.
    b[2].mark = 2.0 / 3.0;
    // A non-finite margin gets value 0 with its own text; a finite margin of 0 or less leaves the
    // bar grey with the dash.
    if (cutting && !std::isfinite(c.margin)) {
        sm_state_bar_value(b[2], c.margin, Qmargin(false, c.margin), "");
    } else if (cutting && c.margin > 0) {
        sm_fmt(text, sizeof text, "%.2f", c.margin);
        sm_state_bar_value(b[2], c.margin, text, "");
    }
    sm_state_bar(b[3], i18n_mark("bar", "Feed per tooth"), 100, 0, 0);
    // Feed per tooth is scaled by 1000 for both the value and the text.
    if (cutting) sm_state_bar_value(b[3], c.fz * 1000, Qn(Q_FINE, 0, sm_state_finite(c.fz * 1000)), q_sym(Q_FINE));
    sm_state_bar(b[4], i18n_mark("bar", "Spindle load"), 150, 0.8 / 1.5, 1.0 / 1.5);
    if (s.spindle.present || cutting) {
        sm_fmt(text, sizeof text, "%.0f %%", n.load);
        sm_state_bar_value(b[4], n.load, text, "");
    }
    sm_state_bar(b[5], i18n_mark("bar", "Following error"), 50, 0.4, 0.8);
    if (s.drives.present) {
        double um = 0;
        // Shows the largest absolute error over all axes, scaled by 1000, with non-finite errors
        // taken as 0.
        for (double e : s.drives.ferr) um = fmax(um, std::fabs(sm_state_finite(e)) * 1000);
        sm_state_bar_value(b[5], um, Qn(Q_FINE, 1, um), q_sym(Q_FINE));
    }
}

// The workpiece line, rebuilt only when the set-up text changed.
static void sm_state_workpiece(const bridge_state_t &s, char *kept, size_t size)
{
    // Unchanged set-up text: the line built last time is reused without parsing.
    if (!strncmp(st.setup_seen, s.setup.place, sizeof st.setup_seen)) {
        sm_copy(ro.workpiece, kept);
        return;
    }
    // At most 999 characters are kept, so the comparison above and the parse see the same text.
    snprintf(st.setup_seen, sizeof st.setup_seen, "%.*s", (int)sizeof st.setup_seen - 1, s.setup.place);
    kept[0] = 0;
    char err[120];
    json_node *root = st.setup_seen[0] ? json_parse(st.setup_seen, err, sizeof err) : nullptr;
    json_node *sz = json_get(root, "size");
    bool three = sz && sz->kind == JSON_ARRAY && sz->count >= 3;
    // The line is built only when "size" has at least three entries and the first three are
    // numbers; otherwise the workpiece line is empty.
    for (size_t i = 0; three && i < 3; i++) three = json_at(sz, i)->kind == JSON_NUMBER;
    if (three) {
        const char *mat = json_str(json_get(root, "material"), "");
        char dims[3][40];
        for (int i = 0; i < 3; i++) {
            double v = json_num(json_at(sz, (size_t)i), 0);
            sm_copy(dims[i], sizeof dims[i], q_sizes_inch() ? Qsize(Q_LEN, v) : Qn(Q_LEN, 0, v));
        }
        sm_fmt(kept, size, i18n_gettext("readout", "Workpiece %s %s×%s×%s"), mat[0] ? i18n_gettext("material", mat) : "",
               dims[0], dims[1], dims[2]);
    }
    json_free(root);
    sm_copy(ro.workpiece, kept);
}

static void sm_state_readouts(const bridge_state_t &s)
{
    // Holds the built workpiece line between updates, since ro is cleared on every update.
    static char workpiece[160];
    sm_readouts_t old = ro;
    memset(&ro, 0, sizeof ro);
    ro.rev = old.rev;
    sm_state_positions(s);
    sm_state_to_go(s);
    ro.homed = s.homed;
    // Axes that are homed but whose position is not valid. Example: homed 7 and valid 5 give 2,
    // that is Y.
    ro.untrusted = s.homed & ~s.pos_valid & 7;
    sm_state_modal(s);
    sm_state_homing(s);
    sm_state_offset(s);
    // The spindle values are computed once and shared by the gauges and the bars.
    sm_spindle_now n = sm_state_spindle(s);
    sm_state_gauges(s, n);
    sm_state_last_cut(s);
    sm_state_bars(s, n);
    sm_state_workpiece(s, workpiece, sizeof workpiece);
    // Compared with the old record, which still had the same rev, so rev moves only on a real
    // change.
    if (memcmp(&old, &ro, sizeof ro)) ro.rev++;
}

void sm_update(const bridge_state_t *snapshot)
{
    if (!snapshot) return;
    sm_snap.snap = *snapshot;
    sm_snap.have = true;
    const bridge_state_t &s = sm_snap.snap;
    // The run history is updated from the same copy before the bars are rebuilt.
    sm_runs_update(&s);
    sm_state_machine_bar(s);
    sm_state_top_bar(s);
    sm_state_readouts(s);
    // Set only after all records are built, since the transition step compares against the
    // previous snapshot's value.
    st.running_last = s.job.running;
    sm_info_update(&s, sm_set.level);
    sd_update(&s);
}
