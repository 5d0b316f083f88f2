// Job streamer, run control: how answers to program lines advance and end a run, errors and
// alarms, the check mode, the tool-setter and edge-finding macros, following tool changes with
// the tool table, single block, and the notes left for the console.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "foundation/txt.h"
#include "machine/hy.h"
#include "session/job.h"
#include "session/job_int.h"
#include "session/tcpio.h"
#include "sim/sim.h"

// The one measuring or edge-finding macro under way, with its touches and its last message; kind 0
// means none runs.
static struct {
    int kind;               // 0 none, 1 reference tool, 2 current tool, 3 edge
    int dir;                // edge: 0..4 X+, X-, Y+, Y-, Z-
    double r, off[3];
    int touches;
    double touch[2];        // fast, slow
    double ref_contact;
    bool have_ref, failed;
    char msg[800];
    int32_t msg_serial;
    bool g90_due;           // a failed macro left the controller in G91
} M;

// The tool change being followed; job_watch steps it each tick and job_pump holds the program
// while phase is not 0.
static struct {
    int phase;              // 0 none, 1 waiting for the tool, 2 tool put in, 3 cycle start sent
    int tool, modal_tool;
    double t;
} TC;

// Tool table texts for T1..T99, each a heap copy owned here; index 0 is never used.
static char *g_tools[JOB_TOOLS];
static bool g_tool_auto;

void job_note(const char *text) { snprintf(J.note, sizeof J.note, "%s", text); }

const char *job_take_note(void)
{
    // The note is copied out so that a later job_note cannot change the returned text; each note
    // is returned once.
    static char taken[sizeof J.note];
    if (!J.note[0]) return nullptr;
    snprintf(taken, sizeof taken, "%s", J.note);
    J.note[0] = 0;
    return taken;
}

// The controller's line with its explanation, or the line as it came.
static const char *explained(const char *line, char *buf, size_t size)
{
    // The hook's explanation when it gives one, otherwise the line unchanged.
    const char *e = txt_hook.explain ? txt_hook.explain(line, buf, size) : nullptr;
    return e ? e : line;
}

void job_run_begin(void)
{
    J.run_to = 0;
    J.pressed_at = -1;
    M.g90_due = false;
}

// ---- a normal run's answers ------------------------------------------------------------------------

// An M2 or M30 word (M02 and M030 too), not M20, M300 or M3.0.
static bool ends_program(const char *line)
{
    // For each M or m, reads up to four digits as a number; a fifth digit or a '.' after them
    // means the word is skipped.
    for (const char *p = line; *p; p++) {
        if (*p != 'M' && *p != 'm') continue;
        long n = 0;
        const char *d = p + 1;
        for (; *d >= '0' && *d <= '9' && n < 1000; d++) n = n * 10 + (*d - '0');
        // "M30" ends with n 30 and passes; "M3.0" stops at the '.' and "M300" reads 300, so
        // neither ends a program; "M02" reads 2.
        if (d == p + 1 || (*d >= '0' && *d <= '9') || *d == '.') continue;
        if (n == 2 || n == 30) return true;
    }
    return false;
}

static void program_answer(const char *line)
{
    // The caller has already counted this answer in J.acked.
    bool ok = line[0] == 'o';
    if (ok) {
        // The answer to the last line, when that line ends the program, marks the program's end
        // time at once; end_tick keeps that time instead of its own.
        if (J.acked == J.n_lines && ends_program(J.lines[J.n_lines - 1])) {
            J.t_end = sim_now_s();
            lstat_end(1);
        }
        return;
    }
    // An error while stopping only moves the stop sequence on.
    if (J.stopping) return job_stop();
    // J.acked was raised before this call, so the erroring line is acked - 1.
    int i = J.acked - 1;
    char buf[400], text[600];
    // TRANSLATORS: the program line's number, the line as sent, the controller's answer.
    tr_snprintf(text, sizeof text, i18n_gettext("job", "Line %d %.60s → %s"), J.src_line[i], J.lines[i],
                explained(line, buf, sizeof buf));
    // Marked failed first so the stop keeps this message; running is set again so job_stop runs
    // its stop sequence.
    job_end(4, text, true);
    J.running = true;
    job_stop();
}

// ---- check mode ----------------------------------------------------------------------------------

int job_check(char *text, size_t size)
{
    // Refusal order: handwheel, a running job, no program, then a check still leaving check mode.
    if (job_line_refused(nullptr, text, size)) return 0;
    const char *why = nullptr;
    if (J.running) why = i18n_gettext("check", "A job is running");
    else if (!J.n_lines && !J.check_reset) why = i18n_gettext("check", "No program loaded");
    else if (J.check_reset) why = i18n_gettext("job", "The last check is still leaving check mode");
    if (why) {
        snprintf(text, size, "%s", why);
        return 0;
    }
    // A controller already in check mode is used as it is, and no "$C" is sent to enter or to
    // leave.
    if (sim.powered && ctl_state() == CTL_CHECK) {
        J.check_phase = J.check_own = false;
        job_begin(true);
        return 1;
    }
    // Entering check mode needs an empty transport, since "$C" waits for every line in flight and
    // would otherwise go out behind queued lines.
    if (job_in_flight() || job_queued_count()) {
        snprintf(text, size, "%s",
                 i18n_gettext("job", "The controller still has lines it has not answered: try again shortly"));
        return 0;
    }
    // Sent counted and flagged check_enter so that its answer reaches check_enter_answer;
    // check_phase holds the program lines until then.
    job_send_counted("$C", false, true, 0, 0, true);
    J.check_phase = J.check_own = true;
    job_begin(true);
    return 1;
}

// True lets job_pump send the next program line; a check sends one line at a time, only when
// nothing is queued or in flight and the "$C" is answered.
bool job_check_pump(void)
{
    if (!J.running || J.stopping || J.check_phase || job_queued_count() || job_in_flight()) return false;
    // After an error, an empty line is sent first to clear the controller's error lock; the next
    // line follows once it is answered.
    if (!J.check_clear) return true;
    J.check_clear = false;
    job_send_counted("", false, true, 0, 0, false);
    return false;
}

static void check_summary(char *out, size_t size)
{
    // Without errors only the line count is given.
    if (!J.n_err) {
        tr_snprintf(out, size,
                    i18n_ngettext("check", "Check done: %d line, the controller found no errors",
                                  "Check done: %d lines, the controller found no errors", (uint64_t)J.n_lines),
                    J.n_lines);
        return;
    }
    tr_snprintf(out, size,
                i18n_ngettext("check", "Check done: %d lines, %d line with an error: ",
                              "Check done: %d lines, %d lines with errors: ", (uint64_t)J.n_err),
                J.n_lines, J.n_err);
    // At most three errors are listed; with five errors the first three appear, then "; …".
    for (int i = 0; i < J.n_err && i < 3 && strlen(out) < size - 1; i++) {
        char answer[32], buf[400], item[500];
        // Rebuilt as a controller line so that explained gives the same text as for a live answer.
        snprintf(answer, sizeof answer, "error:%d", J.err_code[i]);
        tr_snprintf(item, sizeof item, i18n_gettext("check", "line %d: %s"), J.err_line[i],
                    explained(answer, buf, sizeof buf));
        size_t n = strlen(out);
        snprintf(out + n, size - n, "%s%s", i ? i18n_gettext("list", "; ") : "", item);
    }
    size_t n = strlen(out);
    if (J.n_err > 3 && n < size - 1) snprintf(out + n, size - n, "%s", i18n_gettext("list", "; …"));
}

// The caller has counted this answer, so its line is acked - 1.
static void check_answer(const char *line)
{
    bool ok = line[0] == 'o';
    if (!ok) {
        // Only the first JOB_ERRS errors are kept, but every error is counted.
        if (J.n_err < JOB_ERRS) {
            J.err_line[J.n_err] = J.src_line[J.acked - 1];
            J.err_code[J.n_err] = atoi(line + 6);
        }
        J.n_err++;
        J.check_clear = true;
    }
    // The summary comes with the answer to the last line.
    if (J.acked < J.n_lines) return;
    char text[1024];
    check_summary(text, sizeof text);
    job_end(6, text, J.n_err > 0);
    J.check_clear = false;
    // The last line's error lock is cleared, as no later program line will do it.
    if (!ok) job_manual_raw("");
    // Only a check that entered check mode with "$C" sends "$C" again to leave it; check_reset
    // then refuses new runs and checks until the restart clears it.
    if (J.check_own) {
        job_manual_raw("$C");
        J.check_reset = true;
    }
}

// The answer to the "$C" that entered check mode.
static void check_enter_answer(const char *line)
{
    // An "ok" lets job_check_pump send the program.
    if (line[0] == 'o') {
        J.check_phase = false;
        return;
    }
    // An error ends the check only if that check is still running.
    if (!J.running || !J.check) return;
    J.check_phase = false;
    char buf[400], text[700];
    tr_snprintf(text, sizeof text,
                i18n_gettext("job", "Cannot enter check mode (the controller must be idle: home first, or unlock "
                                    "with $X): %s"),
                explained(line, buf, sizeof buf));
    job_end(8, text, true);
}

static void on_alarm(const char *line)
{
    char buf[400], text[700];
    const char *alarm = explained(line, buf, sizeof buf);
    // In a check with a line sent but unanswered, the first unanswered line (src_line[acked]) is
    // named.
    if (J.check && J.next > J.acked)
        tr_snprintf(text, sizeof text, i18n_gettext("job", "Check interrupted at line %d: %s"), J.src_line[J.acked],
                    alarm);
    else
        snprintf(text, sizeof text, "%s", alarm);
    job_end(5, text, true);
}

void job_run_line(const char *line, const job_sent *popped)
{
    // The check_enter entry is a manual "$C", so it never counts as a program line.
    if (popped && popped->check_enter) check_enter_answer(line);
    // Answers to program lines count only while the run is active; answers arriving after its end
    // are not counted.
    if (popped && popped->job && J.running) {
        J.acked++;
        if (J.check) check_answer(line);
        else program_answer(line);
    }
    // An alarm during a stop is left to stop_tick.
    if (!strncmp(line, "ALARM:", 6) && J.running && !J.stopping) on_alarm(line);
}

// Copies at most room errors and never more than the stored JOB_ERRS, but returns the full count,
// which can be larger.
int job_check_errors(int *lines, int *codes, int room)
{
    for (int i = 0; i < J.n_err && i < JOB_ERRS && i < room; i++) {
        lines[i] = J.err_line[i];
        codes[i] = J.err_code[i];
    }
    return J.n_err;
}

// ---- the macros ---------------------------------------------------------------------------------

static void macro_message(const char *text)
{
    // The language serial is recorded with the text so that job_macro_msg can tell when it is out
    // of date.
    snprintf(M.msg, sizeof M.msg, "%s", text);
    M.msg_serial = i18n_serial();
}

// A failed macro's relative moves may still be in force; g90_due makes job_watch send G90 once the
// controller is idle.
static void macro_fail(const char *text)
{
    M.kind = 0;
    M.failed = true;
    M.g90_due = true;
    macro_message(text);
}

// The macro's lines, queued quietly; false when the queue refused one (those before it stay).
static bool queue_lines(char lines[][80], int n)
{
    // Lines are queued one by one; those queued before a refusal stay and still run.
    for (int i = 0; i < n; i++) {
        if (job_manual_quiet(lines[i])) continue;
        macro_fail(i18n_gettext("macro", "Tool setting not started: the controller's buffer is full"));
        return false;
    }
    return true;
}

// The handwheel refusal writes its own text; a running job or a macro under way gets the text
// given here.
static bool macro_refused(char *text, size_t size, const char *busy)
{
    const char *why = nullptr;
    if (job_line_refused(nullptr, text, size)) return true;
    if (J.running) why = i18n_gettext("macro", "A job is running");
    else if (M.kind) why = busy;
    if (why) snprintf(text, size, "%s", why);
    return why != nullptr;
}

// Touches restart at 0; probe_report fills touch[0] and touch[1] in order.
static void macro_start(int kind, const char *msg)
{
    M.kind = kind;
    M.touches = 0;
    M.failed = false;
    M.g90_due = false;
    macro_message(msg);
}

int job_tool_macro(bool reference, double x, double y, double z, char *text, size_t size, double clearance)
{
    if (macro_refused(text, size, i18n_gettext("macro", "Tool setting is already under way"))) return 0;
    // Measuring a tool needs the reference contact from an earlier reference measurement.
    if (!reference && !M.have_ref) {
        snprintf(text, size, "%s",
                 i18n_gettext("macro", "No reference tool yet: with the tool the work zero was set with, press "
                                       "\"Measure reference tool\" first"));
        return 0;
    }
    macro_start(reference ? 1 : 2, i18n_gettext("macro", "Measuring the tool: moving above the tool setter, probing "
                                                         "once fast, then once slowly"));
    char lines[6][80];
    snprintf(lines[0], 80, "G53 G0 Z%.3f", clearance);
    snprintf(lines[1], 80, "G53 G0 X%.3f Y%.3f", x, y);
    snprintf(lines[2], 80, "G91 G38.2 Z-%.3f F200", clearance - (z - 15));
    // Back off 2 in G91 and probe 4 slowly, so the slow touch is within 2 of the fast one.
    snprintf(lines[3], 80, "G0 Z2");
    snprintf(lines[4], 80, "G38.2 Z-4 F40");
    // G90 restored and the spindle taken back up; every touch is read from the "[PRB:" reports.
    snprintf(lines[5], 80, "G90 G53 G0 Z%.3f", clearance);
    if (queue_lines(lines, 6)) return 1;
    snprintf(text, size, "%s", M.msg);
    return 0;
}

// Indexed by direction 0..4: X+, X-, Y+, Y-, Z-; the axis index is direction / 2.
static const char AXES[] = "XXYYZ";

// Directions 0 and 2 (X+, Y+) are positive; 1, 3 and 4 are negative.
static double dir_sign(int dir) { return dir == 0 || dir == 2 ? 1 : -1; }

int job_probe_macro(int direction, double ox, double oy, double oz, char *text, size_t size, double radius)
{
    if (macro_refused(text, size, i18n_gettext("macro", "Tool setting or edge finding is already under way"))) return 0;
    // !(radius > 0) also refuses a NaN radius.
    if (direction < 0 || direction > 4 || !(radius > 0)) {
        snprintf(text, size, "%s",
                 i18n_gettext("macro", "Edge finding: wrong direction, or the spindle holds no touch probe"));
        return 0;
    }
    M.dir = direction;
    M.r = radius;
    M.off[0] = ox;
    M.off[1] = oy;
    M.off[2] = oz;
    char a = AXES[direction];
    double s = dir_sign(direction);
    char msg[300];
    tr_snprintf(msg, sizeof msg, i18n_gettext("macro", "Finding the edge: probing %c%s, once fast, then once slowly"),
                a, s > 0 ? "+" : "-");
    macro_start(3, msg);
    char lines[5][80];
    // A fast relative probe of up to 20 towards the edge, back 2, a slow probe of up to 4, back 2,
    // then G90; direction 1 gives "G91 G38.2 X-20.000 F150".
    snprintf(lines[0], 80, "G91 G38.2 %c%.3f F150", a, 20 * s);
    snprintf(lines[1], 80, "G0 %c%.3f", a, -2 * s);
    snprintf(lines[2], 80, "G38.2 %c%.3f F40", a, 4 * s);
    snprintf(lines[3], 80, "G0 %c%.3f", a, -2 * s);
    snprintf(lines[4], 80, "G90");
    if (queue_lines(lines, 5)) return 1;
    snprintf(text, size, "%s", M.msg);
    return 0;
}

static void reference_measured(double fast, double slow)
{
    // The slow touch is the one kept; later tool offsets are measured from it.
    M.ref_contact = slow;
    M.have_ref = true;
    // G49 cancels any tool length offset, as the reference tool is the one the work zero is set
    // with.
    job_manual_quiet("G49");
    char msg[800];
    tr_snprintf(msg, sizeof msg,
                i18n_gettext("macro", "Reference tool measured: contact at MPos Z %s (fast and slow touch %s apart). "
                                      "Set the work Z zero with this tool; after a tool change press \"Set tool "
                                      "offset\""),
                Qn(Q_LEN, 3, slow), Q(Q_LEN, 3, fabs(fast - slow)));
    macro_message(msg);
}

static void tool_measured(double fast, double slow)
{
    // A tool touching higher than the reference is longer: reference -50.000 and slow touch
    // -47.500 give d 2.5 and "G43.1 Z2.5000".
    double d = slow - M.ref_contact;
    char line[80], msg[800];
    snprintf(line, sizeof line, "G43.1 Z%.4f", d);
    job_manual_quiet(line);
    const char *format =
        d >= 0 ? i18n_gettext("macro", "Tool length offset G43.1 Z%.3f: this tool is %s longer than the reference "
                                       "tool (fast and slow touch %s apart)")
               : i18n_gettext("macro", "Tool length offset G43.1 Z%.3f: this tool is %s shorter than the reference "
                                       "tool (fast and slow touch %s apart)");
    tr_snprintf(msg, sizeof msg, format, d, Q(Q_LEN, 3, fabs(d)), Q(Q_LEN, 3, fabs(fast - slow)));
    macro_message(msg);
}

static void edge_found(double fast, double slow)
{
    // Axis 0, 1 or 2 for X, Y or Z.
    int axis = M.dir / 2;
    char a = AXES[M.dir];
    // On X and Y the ball's centre touched one radius short, so the edge is the slow touch plus
    // the radius in the probing direction: X+ at 10.0 with radius 1.5 gives 11.5. On Z the touch
    // is used as it is.
    double e = axis < 2 ? slow + dir_sign(M.dir) * M.r : slow;
    char line[80], msg[800];
    // G10 L2 P0 writes the current work coordinate system's offset for that axis, the edge less
    // the given offset for that axis.
    snprintf(line, sizeof line, "G10 L2 P0 %c%.4f", a, e - M.off[axis]);
    job_manual_quiet(line);
    const char *what = axis < 2 ? i18n_gettext("probe", "the edge") : i18n_gettext("probe", "the surface");
    tr_snprintf(msg, sizeof msg,
                i18n_gettext("macro", "Edge finding %c%s: %s is at MPos %c %s (probe ball radius %s, fast and slow "
                                      "touch %s apart); the work coordinates' %c zero is set there"),
                a, dir_sign(M.dir) > 0 ? "+" : "-", what, a, Qn(Q_LEN, 3, e), Qn(Q_LEN, 2, M.r),
                Q(Q_LEN, 3, fabs(fast - slow)), a);
    macro_message(msg);
}

// Parses "[PRB:x,y,z:flag"; a report that does not parse is ignored.
static void probe_report(const char *line)
{
    double p[3];
    int flag;
    if (sscanf(line, "[PRB:%lf,%lf,%lf:%d", &p[0], &p[1], &p[2], &flag) != 4) return;
    // A flag of 0 means the probing move ended without contact, which ends the macro.
    if (!flag) {
        macro_fail(i18n_gettext("macro", "Tool setting failed: the probing move did not touch the tool setter"));
        return;
    }
    // Tool macros read Z; edge finding reads its probing axis.
    int axis = M.kind == 3 ? M.dir / 2 : 2;
    M.touch[M.touches++] = p[axis];
    // Only the second touch finishes the macro; the fast touch is kept for the spread shown in the
    // message.
    if (M.touches < 2) return;
    if (M.kind == 1) reference_measured(M.touch[0], M.touch[1]);
    else if (M.kind == 2) tool_measured(M.touch[0], M.touch[1]);
    else edge_found(M.touch[0], M.touch[1]);
    M.kind = 0;
}

// Runs before the transport sees the line, and only while a macro runs; any error or alarm ends
// the macro, whatever line it answered.
void job_macro_read(const char *line)
{
    if (!M.kind) return;
    if (ctl_banner(line)) return macro_fail(i18n_gettext("macro", "Tool setting interrupted: the controller restarted"));
    if (!strncmp(line, "ALARM:", 6) || !strncmp(line, "error:", 6)) {
        char buf[400], msg[800];
        tr_snprintf(msg, sizeof msg, i18n_gettext("macro", "Tool setting interrupted: %s"),
                    explained(line, buf, sizeof buf));
        return macro_fail(msg);
    }
    if (!strncmp(line, "[PRB:", 5)) probe_report(line);
}

bool job_macro_running(void) { return M.kind != 0; }
bool job_macro_failed(void) { return M.failed; }
bool job_have_tool_ref(void) { return M.have_ref; }
// A message written before the language last changed reads as "", so no text in the old language
// is shown.
const char *job_macro_msg(void) { return M.msg_serial == i18n_serial() ? M.msg : ""; }

// ---- the tool table ------------------------------------------------------------------------------

bool job_tool_table_set(int t, const char *text)
{
    // Tools 1..JOB_TOOLS-1 only; null or empty text removes the entry.
    if (t < 1 || t >= JOB_TOOLS) return false;
    free(g_tools[t]);
    g_tools[t] = text && *text ? strdup(text) : nullptr;
    return true;
}

const char *job_tool_table_get(int t) { return t >= 1 && t < JOB_TOOLS ? g_tools[t] : nullptr; }

void job_tool_table_clear(void)
{
    for (int t = 1; t < JOB_TOOLS; t++) job_tool_table_set(t, nullptr);
}

// Replaces the whole table, so a null or non-object node leaves it empty.
void job_tool_table_json(const json_node *object)
{
    job_tool_table_clear();
    if (!object || object->kind != JSON_OBJECT) return;
    for (size_t i = 0; i < object->count; i++) {
        const json_node *v = object->items[i];
        char *end;
        long t = strtol(object->keys[i], &end, 10);
        // Keys must be whole decimal numbers ("12", not "12a" or ""); non-string values are
        // skipped, and numbers out of range are refused by job_tool_table_set.
        if (*end || end == object->keys[i] || v->kind != JSON_STRING) continue;
        job_tool_table_set((int)t, v->text);
    }
}

int job_tool_table_text(char *out, size_t size)
{
    // Writes at most 1600 bytes whatever size is; below 3 bytes not even "{}" fits, so 0 is
    // returned.
    size_t cap = size < 1600 ? size : 1600, n = 0;
    if (cap < 3) return 0;
    out[n++] = '{';
    for (int t = 1; t < JOB_TOOLS; t++) {
        if (!g_tools[t]) continue;
        // Stops taking tools when fewer than 81 bytes are left, which keeps room for the key and
        // the closing bytes.
        if (cap - n < 81) break;
        n += (size_t)snprintf(out + n, cap - n, "%s\"%d\":\"", n > 1 ? "," : "", t);
        for (const char *p = g_tools[t]; *p; p++) {
            bool esc = *p == '"' || *p == '\\';
            // Quotes and backslashes take two bytes; a long text is cut so that 8 bytes stay free
            // for the closing quote, brace and zero.
            if (cap - n - (esc ? 2 : 1) < 8) break;
            if (esc) out[n++] = '\\';
            out[n++] = *p;
        }
        out[n++] = '"';
    }
    out[n++] = '}';
    out[n] = 0;
    // The length without the final zero.
    return (int)n;
}

void job_tool_auto(bool on) { g_tool_auto = on; }
bool job_tool_auto_on(void) { return g_tool_auto; }
int job_tool_change_pending(void) { return TC.phase ? TC.tool : 0; }

// ---- following a tool change -------------------------------------------------------------------------

bool job_tc_active(void) { return TC.phase != 0; }
void job_tc_clear(void) { TC.phase = 0; }

// Three texts: a table entry with automatic change on, an entry with manual change, or no entry.
static void tool_change_note(int t)
{
    const char *spec = job_tool_table_get(t);
    char note[800];
    if (spec && g_tool_auto)
        tr_snprintf(note, sizeof note,
                    i18n_gettext("job", ":: Tool change T%d: putting in %s from the tool table and pressing \"Cycle "
                                        "start\"; the machine measures the tool length on the tool setter, sets the "
                                        "tool length offset and carries on ($341=3)"),
                    t, spec);
    else if (spec)
        tr_snprintf(note, sizeof note,
                    i18n_gettext("job", ":: Tool change T%d: the tool table has %s; put this tool in (\"Change tool\" "
                                        "in Setup's Tool step), then press \"Cycle start\" (F5, or the panel's green "
                                        "key): the machine measures the tool length on the tool setter, sets the "
                                        "tool length offset and carries on ($341=3)"),
                    t, spec);
    else
        tr_snprintf(note, sizeof note,
                    i18n_gettext("job", ":: Tool change T%d: put this tool in (\"Change tool\" in Setup's Tool step), "
                                        "then press \"Cycle start\" (F5, or the panel's green key): the machine "
                                        "measures the tool length on the tool setter, sets the tool length offset "
                                        "and carries on ($341=3)"),
                    t);
    job_note(note);
}

// Absolute value, so either direction of rotation counts.
static double job_spindle_rpm(void)
{
    vfd_status_t s;
    hy_status(&s);
    return fabs(s.rpm);
}

// Phases: 0 waits for the tool state, 1 waits to put the tool in, 2 waits one second before 0x81,
// 3 waits for the change to end; job_watch resets the phase once no tool change is seen.
static void follow_tool_change(double t)
{
    if (J.stopping) {
        TC.phase = 0;
        return;
    }
    bool tool_state = ctl_state() == CTL_TOOL;
    ctl_modal_t m;
    ctl_modal(&m);
    // A new tool number while in the tool state is a new change, so the machine starts over at
    // phase 0.
    if (TC.phase && tool_state && m.tool != TC.modal_tool) TC.phase = 0;
    const char *spec = nullptr;
    switch (TC.phase) {
    case 0:
        if (!tool_state) return;
        job_send_rt(0xA3);
        // Remembers the selected tool, the modal tool it replaces and the time; the note tells the
        // user what to do.
        TC = {1, ctl_tool_selected(), m.tool, t};
        tool_change_note(TC.tool);
        return;
    case 1:
        spec = job_tool_table_get(TC.tool);
        // Automatic change needs a table entry and auto on, waits at least 2 s after the change
        // began, and only once the spindle has fallen below 1 rpm.
        if (!spec || !g_tool_auto || t - TC.t < 2 || job_spindle_rpm() >= 1) return;
        io_input_tool(spec);
        TC.phase = 2;
        TC.t = t;
        return;
    case 2:
        if (t - TC.t < 1) return;
        // The same byte job_step sends to release a block.
        job_send_rt(0x81);
        TC.phase = 3;
        return;
    default: return;
    }
}

// ---- single block --------------------------------------------------------------------------------

static bool hold_complete(void) { return sim.powered && ctl_state() == CTL_HOLD && ctl_hold_done(); }

bool job_single_block(bool on)
{
    if (!sim.powered) return false;
    // 0x89 toggles, so it is sent only when the controller's state differs from on; it returns
    // false only with the machine unpowered.
    if (ctl_single_block() != on) job_send_rt(0x89);
    // Turning single block off ends any run-to.
    if (!on) J.run_to = 0;
    return true;
}

bool job_single_block_on(void) { return ctl_single_block(); }

static bool no_program_running(char *text, size_t size)
{
    // A check run, a stopping run or no run counts as no program running.
    if (J.running && !J.check && !J.stopping) return false;
    snprintf(text, size, "%s", i18n_gettext("job", "No program is running"));
    return true;
}

bool job_step(char *text, size_t size)
{
    if (no_program_running(text, size)) return false;
    if (ctl_single_block() && hold_complete()) {
        // Each answered line takes one press: a second press before the next answer returns true
        // but sends nothing.
        if (J.pressed_at != J.acked) {
            J.pressed_at = J.acked;
            job_send_rt(0x81);
        }
        return true;
    }
    snprintf(text, size, "%s",
             ctl_single_block() ? i18n_gettext("job", "This block is not done yet: press again once it has stopped")
                                : i18n_gettext("job", "Single block is off"));
    return false;
}

bool job_run_to(int line, char *text, size_t size)
{
    if (no_program_running(text, size)) return false;
    int i = 0;
    while (i < J.n_lines && J.src_line[i] < line) i++;
    if (i == J.n_lines) {
        tr_snprintf(text, size, i18n_gettext("job", "No program line at or after line %d"), line);
        return false;
    }
    // acked equal to i means that line is the one now running.
    if (J.acked >= i) {
        tr_snprintf(text, size, i18n_gettext("job", "Line %d has run already (or is running)"), J.src_line[i]);
        return false;
    }
    J.run_to = J.src_line[i];
    // Run-to works through single block, turning it on when it is off.
    if (!ctl_single_block()) job_send_rt(0x89);
    return true;
}

bool job_presses_on(void) { return J.run_to && J.pressed_at != J.acked; }

// Each tick with the hold complete, presses on once per answered line until the next line to
// answer reaches the target.
static void run_to_tick(void)
{
    if (!J.run_to) return;
    // Single block turned off elsewhere cancels the run-to.
    if (!ctl_single_block()) {
        J.run_to = 0;
        return;
    }
    if (!hold_complete()) return;
    int a = J.acked;
    if (a < J.n_lines && J.src_line[a] < J.run_to) {
        if (J.pressed_at != a) {
            J.pressed_at = a;
            job_send_rt(0x81);
        }
        return;
    }
    // Names the line it stopped before and the one just done; past the last line it names the
    // target and the last line.
    char note[300];
    tr_snprintf(note, sizeof note,
                i18n_gettext("job", ":: Single block: stopped before line %d (line %d just done); press \"Next "
                                    "block\" to go on"),
                a < J.n_lines ? J.src_line[a] : J.run_to, a >= 1 && a <= J.n_lines ? J.src_line[a - 1] : 0);
    job_note(note);
    J.run_to = 0;
}

// ---- the watch ----------------------------------------------------------------------------------

// While stopping, before the reset: hold again while the machine still runs, reset once it rests.
static void stop_tick(void)
{
    // Runs only while stopping before the reset: a controller no longer busy gets the reset at
    // once.
    if (!job_controller_busy()) return job_send_reset();
    int32_t state = ctl_state();
    if (state == CTL_TOOL && !ctl_motion()) return job_send_reset();
    switch (state) {
    case CTL_IDLE:
    case CTL_RUN:
    case CTL_TOOL:
        // The hold is sent again when 6000000 ticks of sim.now pass without a hold state.
        if (sim.now - J.hold_sent > 6000000) {
            job_send_rt('!');
            J.hold_sent = sim.now;
        }
        return;
    case CTL_HOLD:
        // In hold, the reset waits until the hold has brought the motion to rest.
        if (ctl_hold_done()) job_send_reset();
        return;
    case CTL_HOME:
    case CTL_ALARM:
    // Homing, alarm and emergency stop get the reset at once.
    case CTL_ESTOP: return job_send_reset();
    default: return;
    }
}

static void end_tick(double t, const char *state)
{
    // Done means every line sent and answered and the controller reporting "Idle".
    bool done = J.next >= J.n_lines && J.acked >= J.n_lines && !strcmp(state, "Idle");
    // Counts consecutive done ticks; any tick not done starts the count over.
    J.idle_count = done ? J.idle_count + 1 : 0;
    if (!done) return;
    // Keeps the end time set by program_answer for an M2 or M30 last line.
    if (J.t_end < 0) {
        J.t_end = t;
        lstat_end(1);
    }
    // The run ends only on the second done tick in a row, so one "Idle" report does not end it.
    if (J.idle_count < 2) return;
    char text[200];
    tr_snprintf(text, sizeof text,
                i18n_ngettext("job", "Done: %d line in %.1f s (simulated time)",
                              "Done: %d lines in %.1f s (simulated time)", (uint64_t)J.n_lines),
                J.n_lines, J.t_end - J.t0);
    job_end(1, text, false);
}

void job_watch(double t, const char *state)
{
    // Order: the stop sequence, then the tool change, then run-to and the end test, then a macro's
    // G90.
    if (J.running && J.stopping && !J.reset_sent) stop_tick();
    // Any tool change on a powered machine is followed, even with no run active; otherwise the
    // phase resets.
    if (sim.powered && (ctl_tool_change() || ctl_state() == CTL_TOOL)) follow_tool_change(t);
    else TC.phase = 0;
    if (J.running && !J.check && !J.stopping) {
        if (sim.powered) run_to_tick();
        end_tick(t, state);
    }
    // The macro's relative moves stay in force after it failed; the controller takes G90 again
    // once it is idle (in alarm it would only refuse it).
    if (M.g90_due && !J.running && !strcmp(state, "Idle") && job_manual_raw("G90")) M.g90_due = false;
}

// ---- the state record -----------------------------------------------------------------------------

// The file line of the planner's block i when it belongs to the loaded program, else 0.
static int32_t block_line(int i)
{
    ctl_block_t b;
    // A tag whose top 11 bits are not the current program id belongs to another program or to a
    // manual line.
    if (!ctl_queue_block(i, &b) || (uint32_t)b.tag >> 21 != job_prog_id()) return 0;
    return (int32_t)((uint32_t)b.tag & 0x1FFFFF);
}

void job_fill(bridge_state_t *s)
{
    auto &o = s->job;
    snprintf(o.name, sizeof o.name, "%s", J.name);
    o.lines = J.n_lines;
    o.sent = J.next;
    o.acked = J.acked;
    // The source line of the last answered program line, 0 before the first answer.
    o.line = J.acked > 0 && J.acked <= J.n_lines && J.src_line ? J.src_line[J.acked - 1] : 0;
    o.prog = job_prog_id();
    o.running = J.running;
    o.stopping = J.stopping;
    o.mpg = J.mpg_mode;
    o.failed = J.failed;
    o.end = J.end_code;
    o.restart = J.restart_line;
    o.checkrun = J.check;
    o.n_err = J.n_err;
    for (int i = 0; i < J.n_err && i < JOB_ERRS; i++) {
        o.err_line[i] = J.err_line[i];
        o.err_code[i] = J.err_code[i];
    }
    snprintf(o.msg, sizeof o.msg, "%s", J.msg);
    o.tc = job_tool_change_pending();
    o.tool_auto = job_tool_auto_on();
    if (job_tool_table_text(o.tools, sizeof o.tools) <= 0) o.tools[0] = 0;
    o.sb.on = job_single_block_on();
    // The source lines of the planner's first two blocks, 0 for blocks that are not the program's.
    o.sb.next = block_line(0);
    o.sb.after = block_line(1);
    o.sb.run_to = J.run_to;
    o.macro.running = job_macro_running();
    o.macro.ref = job_macro_running() && M.kind == 1;
    o.macro.failed = job_macro_failed();
    snprintf(o.macro.msg, sizeof o.macro.msg, "%s", job_macro_msg());
}
