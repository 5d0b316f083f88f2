// probe_cycle: the job from the machine's state, its program sent line by line as an operator
// would, the controller's [PRB:] reports evaluated by the probing library, the work offset moved
// when asked, and a ring-gauge calibration kept on the machine or held in the session until the
// client saves it. A dry run plans the same cycle and says every check without moving anything.
#include "ai/ai_probe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_mdi.h"
#include "ai/ai_osrc.h"
#include "ai/ai_probe_job.h"
#include "ai/ai_probe_ready.h"
#include "ai/ai_runs.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "inspect/probe.h"

namespace {

// PC_LINES caps the program lines returned in an answer. PC_REPORTS caps the [PRB:] reports kept
// from one take.
enum { PC_LINES = 320, PC_REPORTS = 128 };

bool pc_window(const ai_call *c) { return ai_twin_is_window(c->machine ? c->machine->twin : nullptr); }

// This scans every cycle index from PROBE_EDGE to PROBE_CALIBRATE, so it relies on those constants
// being contiguous. An unknown name gives -1.
int pc_cycle_of(const char *name)
{
    for (int i = PROBE_EDGE; i <= PROBE_CALIBRATE; i++)
        if (!strcmp(name, probe_cycle_name(i))) return i;
    return -1;
}

// A count from the arguments, kept within 0 .. 1000 before it becomes an integer.
int pc_count(double x)
{
    // NaN fails both comparisons and gives 0. For example, 2.7 gives 2, 5000 gives 1000 and -3
    // gives 0.
    return x >= 0 && x <= 1000 ? (int)x : x > 1000 ? 1000 : 0;
}

// How many touches the user is asked to allow.
int pc_touch_count(ai_call *c, int cycle)
{
    // The count is only shown in the confirmation. The real number of touches comes from the job.
    // For example, grid [3, 4] gives 12, a grid that is not an array gives 1, and bore or boss
    // give 8 only when points is 8, else 4.
    int points = pc_count(arg_num(c->args, "points", 0));
    switch (cycle) {
    case PROBE_EDGE: return points > 0 ? points : 1;
    case PROBE_CORNER: return points == 3 ? 3 : 2;
    case PROBE_SURFACE: {
        json_node *grid = c->args ? json_get(c->args, "grid") : nullptr;
        // A missing grid entry counts as 1, so grid [5] asks for 5 touches.
        int nx = pc_count(json_num(json_at(grid, 0), 1)), ny = pc_count(json_num(json_at(grid, 1), 1));
        return grid && grid->kind == JSON_ARRAY ? nx * ny : 1;
    }
    case PROBE_CALIBRATE: return 8;
    default: return points == 8 ? 8 : 4;
    }
}

// The program's lines without comments and empty lines, at most max.
std::vector<std::string> pc_lines(const char *text, size_t max)
{
    // Only lines whose first character is '(' are dropped as comments. A trailing '\r' is cut. For
    // example, "G38.2 Z-5\r\n(x)\n\nG0 Z5" gives ["G38.2 Z-5", "G0 Z5"].
    std::vector<std::string> out;
    for (const char *p = text ? text : ""; *p && out.size() < max;) {
        const char *e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n && p[n - 1] == '\r') n--;
        if (n && p[0] != '(') out.emplace_back(p, n);
        // This steps past the newline, or to the end of the text when none is left.
        p += e ? (size_t)(e - p) + 1 : strlen(p);
    }
    return out;
}

void pc_put_lines(jb_buf *b, const std::vector<std::string> &lines)
{
    jb_puts(b, "[");
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) jb_puts(b, ",");
        jb_str(b, lines[i].c_str());
    }
    jb_puts(b, "]");
}

// ---- save: a calibration measured earlier in the session kept on the machine -----------------------

int pc_save(ai_call *c, const char *id)
{
    // The held result is duplicated under the session lock, so it outlives a later replacement of
    // the session's copy. The id must match the one held; only one calibration is held at a time.
    char machine[24] = "";
    double ball = 0;
    char *result = nullptr;
    if (c->session) {
        plat_mutex_lock(c->session->lock);
        if (c->session->cal_result && !strcmp(c->session->cal_id, id)) {
            result = strdup(c->session->cal_result);
            snprintf(machine, sizeof machine, "%s", c->session->cal_machine);
            ball = c->session->cal_ball_mm;
        }
        plat_mutex_unlock(c->session->lock);
    }
    if (!result)
        return fail(c, "save: no calibration %s measured in this session and not kept yet - probe_cycle {cycle: "
                    "\"calibrate\", keep: false} measures one and gives its cal_id", id);
    std::string text = result;
    free(result);
    if (!use_twin(c, true) || shadow_refuses(c, false)) return 0;
    // A calibration is kept only on the machine it was measured on.
    if (strcmp(machine, c->machine_name))
        return fail(c, "save: calibration %s was measured on %s, not on %s", id, machine, c->machine_name);
    if (!confirm(c, "probe", i18n_mark("ai", "Keep the touch probe's ring-gauge calibration on %s: the cycles after it "
                                             "are compensated with it"), who(c)))
        return 0;
    json_node *res = json_parse(text.c_str(), nullptr, 0);
    char words[640];
    bool kept = probe_cal_put(c, res, words, sizeof words, ball);
    json_free(res);
    jb_puts(&c->out, "{\"cycle\":\"calibrate\",\"saved\":");
    jb_str(&c->out, id);
    jb_puts(&c->out, kept ? ",\"calibration_kept\":" : ",\"calibration_not_kept\":");
    jb_str(&c->out, words);
    jb_puts(&c->out, "}");
    // A refusal is still an answer. It returns 1 with is_error set, so the words reach the client.
    if (!kept) {
        c->is_error = 1;
        say(c, "Calibration %s not kept by %s: %s.", id, who(c), words);
        return 1;
    }
    // c->session cannot be null here, because result came from it. The held entry is cleared only
    // if its id is still this one, since a newer calibration may have replaced it in the meantime.
    plat_mutex_lock(c->session->lock);
    if (!strcmp(c->session->cal_id, id)) {
        free(c->session->cal_result);
        c->session->cal_result = nullptr;
        c->session->cal_id[0] = 0;
        c->session->cal_machine[0] = 0;
    }
    plat_mutex_unlock(c->session->lock);
    say(c, "Calibration %s kept by %s (%s): its next cycles are compensated with it.", id, who(c), words);
    return 1;
}

// ---- the dry run ----------------------------------------------------------------------------------

// The "limits" check over every touch's three points.
void pc_limits(jb_buf *b, const probe_job_t *job, const probe_checks *k)
{
    // Each touch is checked at three points: straight above its start at the safe height, the
    // start itself, and the end of the fast move at full reach. least is the smallest distance to
    // any limit on any axis, and it is negative once a point lies outside. Only the first breach
    // is quoted.
    char tail[200] = "";
    if (k->shift_used) {
        bool measured = true;
        // The tail says "where it homed before" only when all three axes' shifts were measured.
        for (int i = 0; i < 3; i++) measured &= !strcmp(k->shift_from[i], "measured");
        snprintf(tail, sizeof tail, " - those homing will set: the twin's reckoning (%s), the machine not homed yet",
                 measured ? "where it homed before" : "its switches as the machine's archive has them");
    }
    // Unhomed without a home shift, the limits are not checked at all. The check is only a
    // warning.
    if (k->not_homed && !k->shift_used) {
        check_add(b, "limits", "warn", "not homed yet: the soft limits hold from homing on - the cycle homes the machine "
                                       "first, then checks every move against them", "");
        return;
    }
    if (!job->env_on) {
        check_add(b, "limits", "warn", "the soft limits are not known: the moves not checked against them", "");
        return;
    }
    static const char *const what[3] = {"the move across at the safe height", "the move to its start",
                                        "the fast touch, if it meets nothing"};
    double least = INFINITY;
    char breach[300] = "";
    for (int t = 0; t < job->n_touches; t++) {
        const probe_touch_t *p = &job->touches[t];
        // For example, from (10, 20, 5), dir (0, 0, -1), reach 8 and safe_z 30 give the points
        // (10, 20, 30), (10, 20, 5) and (10, 20, -3).
        double pts[3][3] = {{p->from[0], p->from[1], job->safe_z}, {p->from[0], p->from[1], p->from[2]}, {}};
        for (int i = 0; i < 3; i++) pts[2][i] = p->from[i] + p->dir[i] * p->reach;
        for (int q = 0; q < 3; q++)
            for (int i = 0; i < 3; i++) {
                double v = pts[q][i], lo = job->env_min[i], hi = job->env_max[i];
                least = fmin(least, fmin(hi - v, v - lo));
                // A point within 1e-6 mm past a limit still counts as inside.
                if (!breach[0] && (v < lo - 1e-6 || v > hi + 1e-6))
                    snprintf(breach, sizeof breach, "touch %d: %s would reach %c %.3f, outside the soft limits (%.3f .. "
                             "%.3f)", t + 1, what[q], "XYZ"[i], v, lo, hi);
            }
    }
    char text[600], data[64] = "";
    // With no touches, least stays infinite and margin_mm is left out.
    if (std::isfinite(least)) snprintf(data, sizeof data, "\"margin_mm\":%.3f", least);
    if (breach[0]) {
        snprintf(text, sizeof text, "%s%s", breach, tail);
        check_add(b, "limits", "bad", text, data);
    } else {
        snprintf(text, sizeof text, "every move within the soft limits, the fast touches' full reach too%s", tail);
        check_add(b, "limits", "ok", text, data);
    }
}

// A plain text search of the checks' JSON for a check at level "bad".
bool pc_has_bad(const jb_buf *b) { return b->text && strstr(b->text, "\"level\":\"bad\""); }

void pc_checks(jb_buf *out, const probe_checks *k, const jb_buf *limits)
{
    jb_puts(out, ",\"checks\":[");
    bool any = false;
    // The checks come in a fixed order: the job's first checks, then limits, then the rest. Empty
    // buffers are skipped, so commas fall only between entries.
    for (const jb_buf *b : {&k->first, limits, &k->second}) {
        if (!b->len) continue;
        if (any) jb_puts(out, ",");
        jb_puts(out, b->text);
        any = true;
    }
    jb_puts(out, "]");
}

void pc_p3(jb_buf *b, const char *key, const double v[3], int decimals)
{
    // Adding 0.0 turns -0.0 into 0.0, so a zero prints as 0.0000 and not as -0.0000.
    jb_putf(b, ",\"%s\":[%.*f,%.*f,%.*f]", key, decimals, v[0] + 0.0, decimals, v[1] + 0.0, decimals, v[2] + 0.0);
}

// This does the same reading and planning as a real run but sends no motion. A plan that cannot be
// built because a check stands in the way still gets a full answer, with ok false and an empty
// plan. Any other build failure fails the call.
int pc_dry(ai_call *c, int cycle)
{
    const char *name = probe_cycle_name(cycle);
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *frame = json_get(s, "frame");
    if (frame) note_status(c, frame);
    json_node *m = frame ? rq(c, "{\"cmd\":\"summary\"}", 60) : nullptr;
    if (!frame || !m) {
        json_free(s);
        return fail(c, "%s", c->twin_error);
    }
    json_node *sum = json_get(m, "summary");
    probe_checks k = {};
    // The shadow check is added only for the window's twin whose frame reports shadow mode.
    if (pc_window(c) && json_get(frame, "shadow"))
        check_add(&k.first, "shadow", "bad", "the window's twin follows a real machine (shadow mode): a cycle is not "
                                             "started from here", "");
    jb_buf job_text = {}, limits = {};
    double ball = 2;
    char msg[700] = "";
    // probe_job_of collects its checks into k and may set ball. The job is built only when it
    // returns nonzero.
    bool built = probe_job_of(c, cycle, frame, sum, &job_text, &ball, msg, sizeof msg, &k) != 0;
    bool homed = jnum(frame, "homed", 0) == 7;
    json_free(m);
    json_free(s);
    probe_job_t job = {};
    json_node *jj = built ? json_parse(job_text.text, nullptr, 0) : nullptr;
    if (built && !probe_job_read(jj, &job, msg, sizeof msg)) built = false;
    double z = jnum(jj, "z", NAN);
    json_free(jj);
    jb_free(&job_text);
    if (!built) {
        bool bad = pc_has_bad(&k.first) || pc_has_bad(&k.second);
        if (!bad) {
            probe_checks_free(&k);
            return fail(c, "%s", msg);
        }
        check_add(&limits, "limits", "warn", "no path planned - a check stands in the way: the moves not checked against "
                                             "the soft limits", "");
        jb_puts(&c->out, "{\"cycle\":");
        jb_str(&c->out, name);
        jb_puts(&c->out, ",\"dry\":true,\"ok\":false");
        pc_checks(&c->out, &k, &limits);
        jb_putf(&c->out, ",\"plan\":[],\"program\":[],\"seconds\":0,\"touches\":0,\"homed\":%s,\"why\":",
                homed ? "true" : "false");
        jb_str(&c->out, msg);
        jb_puts(&c->out, "}");
        say(c, "Dry run of the touch-probe cycle %s on %s: a check stands in the way (level bad): not to be started so - "
            "no path planned (%s); nothing moved.", name, who(c), msg);
        probe_checks_free(&k);
        jb_free(&limits);
        return 1;
    }
    // With a home shift, the job was planned in the coordinates homing will set. Subtracting the
    // shift gives today's readings. For example, a shift of 2 on X moves a start at X 10 to X 8.
    // The safe height, z and the limits move with it.
    if (k.shift_used) {
        for (int t = 0; t < job.n_touches; t++)
            for (int i = 0; i < 3; i++) job.touches[t].from[i] -= k.shift[i];
        z -= k.shift[2];
        job.safe_z -= k.shift[2];
        for (int i = 0; i < 3; i++) {
            job.env_min[i] -= k.shift[i];
            job.env_max[i] -= k.shift[i];
        }
    }
    pc_limits(&limits, &job, &k);
    jb_buf prog = {};
    char pmsg[300];
    bool made = probe_program(&job, &prog, nullptr, pmsg, sizeof pmsg) != 0;
    std::vector<std::string> lines = made ? pc_lines(prog.text, PC_LINES) : std::vector<std::string>();
    jb_free(&prog);
    double seconds = probe_seconds(&job, 1500);
    // ok needs all three check groups free of a bad level and a program that could be made.
    bool ok = !pc_has_bad(&k.first) && !pc_has_bad(&limits) && !pc_has_bad(&k.second) && made;
    jb_puts(&c->out, "{\"cycle\":");
    jb_str(&c->out, name);
    jb_putf(&c->out, ",\"dry\":true,\"ok\":%s", ok ? "true" : "false");
    pc_checks(&c->out, &k, &limits);
    jb_puts(&c->out, ",\"plan\":[");
    for (int t = 0; t < job.n_touches; t++) {
        const probe_touch_t *p = &job.touches[t];
        double end[3];
        for (int i = 0; i < 3; i++) end[i] = p->from[i] + p->dir[i] * p->reach;
        jb_putf(&c->out, "%s{\"touch\":%d", t ? "," : "", t + 1);
        pc_p3(&c->out, "start", p->from, 4);
        pc_p3(&c->out, "dir", p->dir, 6);
        jb_putf(&c->out, ",\"fast_mm\":%.4f", p->reach);
        pc_p3(&c->out, "end", end, 4);
        // The first touch always starts from the safe height. Later touches do so only when
        // via_safe_z says so.
        jb_putf(&c->out, ",\"via_top\":%s}", t == 0 || p->via_safe_z ? "true" : "false");
    }
    jb_puts(&c->out, "],\"program\":");
    pc_put_lines(&c->out, lines);
    jb_putf(&c->out, ",\"seconds\":%.1f,\"safe_z\":%.4f", seconds, job.safe_z);
    // z appears in the answer only when the job JSON carried a finite one.
    if (std::isfinite(z)) jb_putf(&c->out, ",\"z\":%.4f", z);
    jb_putf(&c->out, ",\"touches\":%d,\"homed\":%s", job.n_touches, homed ? "true" : "false");
    if (k.shift_used) {
        pc_p3(&c->out, "home_shift", k.shift, 4);
        jb_puts(&c->out, ",\"home_shift_from\":[");
        for (int i = 0; i < 3; i++) {
            if (i) jb_puts(&c->out, ",");
            jb_str(&c->out, k.shift_from[i]);
        }
        jb_puts(&c->out, "]");
    }
    jb_puts(&c->out, "}");
    const char *unhomed = "";
    if (k.shift_used)
        unhomed = " Not homed yet: planned in the coordinates homing will set and checked against the soft limits it "
                  "will set (the twin's reckoning), the path said in the coordinates as they read now; the cycle homes "
                  "first and works it out again.";
    else if (k.not_homed)
        unhomed = " Not homed yet: the machine coordinates here are the controller's as they read now - homing sets them "
                  "anew, and the cycle (which homes first) works its path out again after it.";
    say(c, "Dry run of the touch-probe cycle %s on %s: %d touch(es), about %.0f s; %s - nothing moved.%s", name, who(c),
        job.n_touches, seconds, ok ? "every check passes" : "a check stands in the way (level bad): not to be started so",
        unhomed);
    probe_checks_free(&k);
    jb_free(&limits);
    return 1;
}

// ---- the real run -------------------------------------------------------------------------------------

// What a run found, for the answer and its sentence.
struct pc_run {
    int cycle;
    double ball;
    std::vector<std::string> lines;
    jb_buf result;             // the library's result JSON
    bool evaluated;
    char error[700];
    int reports;
    bool idle;
    scan_lists scan;
    std::string sent, set_refused, cal_words, cal_id;
    int cal_kept;              // 1 kept, 0 not kept, -1 nothing said
};

// Only the jb_buf members are freed here. The strings and the vector are left to the destructor.
void pc_run_free(pc_run *r)
{
    jb_free(&r->result);
    jb_free(&r->scan.alarms);
    jb_free(&r->scan.errors);
    jb_free(&r->scan.messages);
}

// Takes the twin's output into the scan; with reports the probe reports among it, in order.
void pc_take(ai_call *c, scan_lists *scan, std::vector<probe_prb_t> *reports)
{
    // Every line goes into the scan. Probe reports are also parsed from them, in their order,
    // until PC_REPORTS are held.
    json_node *a = rq(c, "{\"cmd\":\"take\"}", 60);
    json_node *out = json_get(a, "lines");
    for (size_t i = 0; out && out->kind == JSON_ARRAY && i < out->count; i++) {
        const char *line = json_str(json_at(out, i), "");
        scan_line(scan, line, false);
        probe_prb_t p;
        if (reports && reports->size() < PC_REPORTS && probe_prb_parse(line, &p)) reports->push_back(p);
    }
    json_free(a);
}

// Sends the result's G10 line; what the controller said goes into r.
void pc_set(ai_call *c, pc_run *r, const char *line)
{
    // Draining first means the take after the wait holds only this line's answers.
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    bool sent = send_lines(c, &line, 1);
    if (sent) until(c, "idle", 10, 15);
    scan_lists after = {};
    pc_take(c, &after, nullptr);
    // The line counts as set only when it was sent and no error came back. Otherwise the
    // controller's error texts are joined with "; ".
    if (sent && !after.error_count) {
        r->sent = line;
    } else {
        std::string words;
        // The error entries are wrapped in brackets so they parse as one array. Their "text"
        // fields are what is quoted.
        std::string list = "[" + std::string(after.errors.text ? after.errors.text : "") + "]";
        json_node *errs = json_parse(list.c_str(), nullptr, 0);
        for (size_t i = 0; errs && i < errs->count; i++) {
            words += i ? "; " : "";
            words += jstr(json_at(errs, i), "text", "");
        }
        json_free(errs);
        r->set_refused = std::string("the controller refused ") + line + (words.empty() ? "" : ": ") + words;
    }
    jb_free(&after.alarms);
    jb_free(&after.errors);
    jb_free(&after.messages);
}

// Keeps the calibration on the machine, or holds it in the session for a later save.
void pc_calibration(ai_call *c, pc_run *r, bool keep)
{
    // With keep, the calibration goes to the machine at once. Without it, the session holds it as
    // "cal<N>", with N counting up per session, and replaces any calibration held before. Without
    // a session and without keep, nothing is said and cal_kept stays -1.
    json_node *res = json_parse(r->result.text, nullptr, 0);
    char words[640];
    if (keep) {
        r->cal_kept = probe_cal_put(c, res, words, sizeof words, r->ball) ? 1 : 0;
        r->cal_words = words;
    } else if (c->session) {
        char id[16];
        plat_mutex_lock(c->session->lock);
        c->session->cal_counter++;
        snprintf(id, sizeof id, "cal%d", (int)c->session->cal_counter);
        snprintf(c->session->cal_id, sizeof c->session->cal_id, "%s", id);
        snprintf(c->session->cal_machine, sizeof c->session->cal_machine, "%s", c->machine_name);
        c->session->cal_ball_mm = r->ball;
        free(c->session->cal_result);
        c->session->cal_result = strdup(r->result.text);
        plat_mutex_unlock(c->session->lock);
        r->cal_id = id;
        r->cal_kept = 0;
        snprintf(words, sizeof words, "not asked to (keep false) - probe_cycle {cycle: \"calibrate\", save: \"%s\"} keeps it",
                 id);
        r->cal_words = words;
    }
    json_free(res);
}

void pc_answer(ai_call *c, pc_run *r)
{
    jb_buf *o = &c->out;
    // The result's closing brace is cut off so further fields can follow. The last line closes the
    // object. Without an evaluation, the answer opens with an empty cycle.
    if (r->evaluated && r->result.len > 1) jb_put(o, r->result.text, r->result.len - 1);
    else jb_puts(o, "{\"cycle\":\"\"");
    jb_puts(o, ",\"program\":");
    pc_put_lines(o, r->lines);
    jb_puts(o, ",\"sent\":");
    jb_str(o, r->sent.c_str());
    jb_putf(o, ",\"reports\":%d,\"idle\":%s", r->reports, r->idle ? "true" : "false");
    if (r->cal_kept >= 0) {
        jb_puts(o, r->cal_kept ? ",\"calibration_kept\":" : ",\"calibration_not_kept\":");
        jb_str(o, r->cal_words.c_str());
    }
    if (!r->cal_id.empty()) {
        jb_puts(o, ",\"cal_id\":");
        jb_str(o, r->cal_id.c_str());
    }
    // A refused offset is reported only for an evaluated run. A failed run reports its error
    // instead.
    if (r->evaluated && !r->set_refused.empty()) {
        jb_puts(o, ",\"set_refused\":");
        jb_str(o, r->set_refused.c_str());
    }
    if (!r->evaluated) {
        jb_puts(o, ",\"error\":");
        jb_str(o, r->error);
    }
    // The alarms buffer holds comma-separated entries, wrapped here as an array.
    if (r->scan.alarm_count) jb_putf(o, ",\"alarms\":[%s]", r->scan.alarms.text);
    jb_puts(o, "}");
}

void pc_say(ai_call *c, pc_run *r)
{
    const char *name = probe_cycle_name(r->cycle);
    if (!r->evaluated) {
        c->is_error = 1;
        say(c, "Touch-probe cycle %s on %s failed: %s%s", name, who(c), r->error,
            r->scan.alarm_count ? " (an alarm stopped the machine: machine_control {action: \"unlock\"} after looking at "
                                  "it)" : "");
        return;
    }
    json_node *res = json_parse(r->result.text, nullptr, 0);
    std::string set = r->sent.empty() ? "" : "; set: " + r->sent;
    // Only a compensation source beginning with "none" adds the uncalibrated remark.
    bool none = !strncmp(jstr(res, "comp.source", ""), "none", 4);
    switch (r->cycle) {
    case PROBE_EDGE: {
        // The face defaults to "x-". Its first letter chooses the axis letter printed and whether
        // result.x or result.y is read.
        const char *side = jstr(res, "result.face", "x-");
        say(c, "The blank's %s face is at %c %.4f (machine)%s%s.", side, side[0],
            jnum(res, side[0] == 'x' ? "result.x" : "result.y", NAN), set.c_str(),
            none ? " - uncalibrated: off by the probe's pretravel" : "");
        break;
    }
    case PROBE_CORNER:
        say(c, "The %s corner is at X %.4f Y %.4f (machine)%s.", jstr(res, "result.corner", ""), jnum(res, "result.x", NAN),
            jnum(res, "result.y", NAN), set.c_str());
        break;
    case PROBE_SURFACE:
        say(c, "The surface is at Z %.4f (machine; the probe's tip)%s.", jnum(res, "result.z", NAN), set.c_str());
        break;
    case PROBE_CALIBRATE:
        say(c, "Calibrated on the %g mm ring: effective ball radius %.4f (pretravel %.4f), three lobes %.4f at %.1f degrees; "
            "%s%s%s (the archive's touch_probe values in the result).", jnum(res, "result.ring_d", NAN),
            jnum(res, "result.r_eff", NAN), jnum(res, "result.pretravel_xy", NAN), jnum(res, "result.lobing", NAN),
            jnum(res, "result.phase_deg", NAN), who(c), r->cal_kept == 1 ? " keeps it for its next cycles: " :
            " did not keep it: ", r->cal_words.c_str());
        break;
    default:
        say(c, "The %s: centre X %.4f Y %.4f (machine), diameter %.4f (nominal %g)%s%s.", name,
            jnum(res, "result.center.0", NAN), jnum(res, "result.center.1", NAN), jnum(res, "result.d", NAN),
            jnum(res, "result.d_nominal", NAN), set.c_str(),
            none ? " - uncalibrated: off by twice the probe's pretravel" : "");
    }
    json_free(res);
}

// Reads the machine again after it was made ready and builds the job; 0 with the call failed.
int pc_job(ai_call *c, int cycle, probe_job_t *job, double *ball)
{
    // The state is read again because making the machine ready can move or home it. Passing a null
    // checks pointer builds the job without collecting checks.
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *m = s ? rq(c, "{\"cmd\":\"summary\"}", 60) : nullptr;
    if (!s || !m) {
        json_free(s);
        return fail(c, "%s", c->twin_error);
    }
    note_status(c, json_get(s, "frame"));
    jb_buf text = {};
    char msg[700];
    int ok = probe_job_of(c, cycle, json_get(s, "frame"), json_get(m, "summary"), &text, ball, msg, sizeof msg, nullptr);
    json_free(s);
    json_free(m);
    json_node *j = ok ? json_parse(text.text, nullptr, 0) : nullptr;
    jb_free(&text);
    if (ok && !probe_job_read(j, job, msg, sizeof msg)) ok = 0;
    json_free(j);
    return ok ? 1 : fail(c, "%s", msg);
}

int pc_real(ai_call *c, int cycle, int count, bool keep)
{
    const char *name = probe_cycle_name(cycle);
    // The order is: the shadow refusal, the readiness check, the user's confirmation, making the
    // machine ready, then building the job. A failure at any step returns before anything moves.
    if (shadow_refuses(c, false)) return 0;
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    char why[600];
    // A nonzero result means something stands in the way, given in why. A missing state skips this
    // check.
    if (s && probe_ready(json_get(s, "frame"), false, nullptr, why, sizeof why)) {
        json_free(s);
        return fail(c, "%s", why);
    }
    json_free(s);
    if (!confirm(c, "probe", i18n_mark("ai", "Run a touch-probe cycle (%s): the probe moves over the blank and touches "
                                             "it %d time(s)"), name, count))
        return 0;
    if (!ready_did(c, nullptr)) return 0;
    probe_job_t job;
    pc_run r = {};
    r.cycle = cycle;
    r.cal_kept = -1;
    if (!pc_job(c, cycle, &job, &r.ball)) return 0;
    jb_buf prog = {};
    char msg[700];
    if (!probe_program(&job, &prog, nullptr, msg, sizeof msg)) {
        jb_free(&prog);
        return fail(c, "%s", msg);
    }
    r.lines = pc_lines(prog.text, PC_LINES);
    jb_free(&prog);
    double seconds = probe_seconds(&job, 1500);
    bool window = pc_window(c);
    // On the window, a cycle whose time scaled by the pace would come within 8 s of probe_wait is
    // refused before it starts. For example, 100 s at pace 2 is 50 s, which passes a wait of 60
    // (limit 52).
    if (window && seconds / window_pace(c) > probe_wait(c) - 8) return too_long(c, false, nullptr, seconds);
    note(c, i18n_mark("ai", "probing: %s, %d touch(es)"), name, job.n_touches);
    // The window's deadline ends 3 s before the probe wait runs out. Other twins have none.
    double deadline = window ? plat_now() + probe_wait(c) - 3 : INFINITY;
    std::vector<const char *> texts;
    // The pointers point into r.lines, which lives past mdi_lines.
    for (const std::string &l : r.lines) texts.push_back(l.c_str());
    jb_buf fates = {};
    mdi_send sent;
    mdi_lines(c, texts.data(), (int)texts.size(), &fates, &sent, 120, deadline);
    jb_free(&fates);
    // The wait lasts at most 60 s, no later than the deadline, and never less than 0.5 s. For
    // example, a deadline already past still waits 0.5 s.
    r.idle = until(c, "idle", 60, fmax(fmin(deadline - plat_now(), 60), 0.5));
    std::vector<probe_prb_t> reports;
    pc_take(c, &r.scan, &reports);
    r.reports = (int)reports.size();
    // Evaluation runs even when the machine did not come to idle, using whatever reports arrived.
    r.evaluated = probe_eval(&job, reports.data(), r.reports, &r.result, r.error, sizeof r.error) != 0;
    if (r.evaluated) {
        json_node *res = json_parse(r.result.text, nullptr, 0);
        // The result's "set" line, when present, is sent so the controller applies the measured
        // offset.
        std::string line = jstr(res, "set", "");
        json_free(res);
        if (!line.empty()) pc_set(c, &r, line.c_str());
        if (cycle == PROBE_CALIBRATE) pc_calibration(c, &r, keep);
    }
    // The answer and the sentence are given either way, and the call returns 1. pc_say marks a
    // failed evaluation with is_error.
    pc_answer(c, &r);
    pc_say(c, &r);
    pc_run_free(&r);
    return 1;
}

}   // namespace

int t_probe_cycle(ai_call *c)
{
    int cycle = pc_cycle_of(arg_str(c->args, "cycle", ""));
    if (cycle < 0)
        return fail(c, "probe_cycle wants cycle: edge (a face of the blank: side x-, x+, y-, y+), corner (front-left ...; "
                    "inside: a pocket's), bore, boss, surface or calibrate (a ring gauge of known d)");
    int count = pc_touch_count(c, cycle);
    // keep defaults to true, so a calibration goes to the machine unless asked otherwise.
    bool dry = arg_bool(c->args, "dry", false), keep = arg_bool(c->args, "keep", true);
    json_node *save = c->args ? json_get(c->args, "save") : nullptr;
    if (save && cycle != PROBE_CALIBRATE) return fail(c, "save: a calibration's cal_id - cycle calibrate");
    // save takes precedence over dry. pc_save opens the twin only after it finds the held
    // calibration.
    if (save) return pc_save(c, json_str(save, ""));
    if (!use_twin(c, true)) return 0;
    return dry ? pc_dry(c, cycle) : pc_real(c, cycle, count, keep);
}
