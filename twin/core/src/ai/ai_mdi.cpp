// MDI lines: each line sent and answered before the next, as at the console. Sending stops for
// good at the first refusal or alarm (the controller would refuse the rest), and a line still
// running when the call must answer is reported as such, the lines after it queued behind it.
#include "ai/ai_mdi.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_status.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

namespace {

// Reason for a line reported still_going; the lines after it are still sent and marked sent with
// MDI_SENT_WHY.
const char *const MDI_STILL_WHY =
    "still going when the call had to answer (clients wait at most 60 s); the lines after it were sent to run after it "
    "- machine_status shows when the machine is idle";
const char *const MDI_SENT_WHY =
    "sent behind a line still going when the call had to answer: the controller runs it after that one";

// Falls back to none when the documentation text is null or empty.
const char *mdi_doc(const char *text, const char *none) { return text && *text ? text : none; }

// Cancellation is polled between requests; a call without a cancel flag is never seen as
// cancelled.
bool mdi_cancelled(const ai_call *c) { return c->cancel && c->cancel->load() != 0; }

// One line's run: what the whole run stops on and whether a line was left going.
struct mdi_run {
    // Non-empty once a line was refused, alarmed, lost or left unanswered; from then on mdi_one
    // marks every later line not_sent with this text.
    std::string stop;
    // Set when a line is still running at the deadline; later lines are then sent without waiting
    // for their answers.
    bool going;
    // Whether the machine was in Alarm before the first line, so an alarm already present is not
    // blamed on a line.
    bool started_in_alarm;
    int start_alarm;
};

void mdi_result(jb_buf *b, const char *result, const char *why)
{
    // Both members follow the "line" member the caller has already written; why is added only when
    // given.
    jb_puts(b, ",\"result\":");
    jb_str(b, result);
    if (why) {
        jb_puts(b, ",\"why\":");
        jb_str(b, why);
    }
}

}   // namespace

void mdi_answered(ai_call *c, int id, double wait)
{
    // A background twin gets one request carrying the whole wait; a window twin is asked in
    // repeated requests, each with a 31 s request limit, so the loop can stop early on cancel, on
    // a failed request or once the answer's met flag is set.
    if (!ai_twin_is_window(c->machine ? c->machine->twin : nullptr)) {
        json_free(rq(c, "{\"cmd\":\"until\",\"what\":\"answered\",\"id\":%d,\"timeout\":%.3f}", 600, id, wait));
        return;
    }
    for (double start = plat_now(); plat_now() < start + wait && !mdi_cancelled(c);) {
        json_node *a = rq(c, "{\"cmd\":\"until\",\"what\":\"answered\",\"id\":%d,\"timeout\":%.3f,\"wall\":1}", 31, id,
                          wait);
        if (!a) return;
        bool met = jflag(a, "met");
        json_free(a);
        if (met) return;
    }
}

namespace {

// A line the controller has not answered: a new alarm, one it could not take, still going or
// not answered in time.
void mdi_unanswered(ai_call *c, jb_buf *b, mdi_send *r, mdi_run *run, int n, double deadline)
{
    // The state decides which case applies; Alarm counts as new only with a non-zero alarm code.
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    int alarm = (int)jnum(s, "frame.alarm", 0);
    bool in_alarm = !strcmp(jstr(s, "frame.state", ""), "Alarm") && alarm != 0;
    json_free(s);
    char text[300];
    // A new alarm counts as a refusal with the alarm stored as a negative code, so t_machine_mdi
    // can tell it from an error: ALARM:2 is kept as -2.
    if (!run->started_in_alarm && in_alarm) {
        jb_putf(b, ",\"result\":\"alarm\",\"alarm\":%d,\"meaning\":", alarm);
        jb_str(b, mdi_doc(ctl_alarm_doc(alarm), "unknown alarm"));
        jb_puts(b, ",\"next\":");
        jb_str(b, mdi_alarm_next(alarm));
        r->refused++;
        r->refused_line = n;
        r->refused_code = -alarm;
        snprintf(text, sizeof text, "line %d ran into ALARM:%d, which stops the controller, so the lines after it were "
                 "not sent", n, alarm);
        run->stop = text;
    } else if (run->started_in_alarm && (run->start_alarm == 1 || run->start_alarm == 2)) {
        snprintf(text, sizeof text, "after ALARM:%d the controller takes nothing but a reset", run->start_alarm);
        mdi_result(b, "not_answered", text);
        jb_puts(b, ",\"next\":\"machine_control {action: \\\"unlock\\\"} (it resets first, the position is kept), then "
                   "send the lines again\"");
        r->not_answered++;
        snprintf(text, sizeof text, "the controller waits for a reset after ALARM:%d, so the lines after line %d were "
                 "not sent", run->start_alarm, n);
        run->stop = text;
    } else if (plat_now() >= deadline - 0.3) {
        mdi_result(b, "still_going", MDI_STILL_WHY);
        r->still_going++;
        run->going = true;
    } else {
        mdi_result(b, "no_answer_yet", "not answered within timeout_s (a long move or homing may still be going on): "
                                       "machine_status shows the state");
        r->not_answered++;
        snprintf(text, sizeof text, "line %d was not answered within timeout_s, so the lines after it were not sent", n);
        run->stop = text;
    }
}

// Sends one line and writes its fate after its "line" member.
void mdi_one(ai_call *c, const char *line, int n, jb_buf *b, mdi_send *r, mdi_run *run, double timeout_s,
             double deadline)
{
    // Once the run has stopped, the line is not sent but still gets an entry with the reason.
    if (!run->stop.empty()) {
        mdi_result(b, "not_sent", run->stop.c_str());
        r->not_sent++;
        return;
    }
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"line\",\"text\":");
    jb_str(&q, line);
    jb_puts(&q, "}");
    json_node *a = rqj(c, &q, 30);
    int id = (int)jnum(a, "id", 0);
    bool queued = jflag(a, "queued");
    json_free(a);
    // The line must come back queued with a non-zero id; a null answer means the request itself
    // failed, and c->twin_error says why.
    if (!a || !queued || !id) {
        char why[400];
        if (!a) snprintf(why, sizeof why, "%.380s", c->twin_error);
        else snprintf(why, sizeof why, "a program is running on this machine (machine_control {action: \"stop\"} ends "
                                       "it) or its input is full");
        run->stop = why;
        mdi_result(b, "not_sent", why);
        r->not_sent++;
        return;
    }
    // Behind a line left going, this one is queued without waiting and counts as still going.
    if (run->going) {
        mdi_result(b, "sent", MDI_SENT_WHY);
        r->still_going++;
        return;
    }
    // Waits for the time left to the deadline, at least 0.2 s and at most timeout_s: 10 s left
    // with timeout_s 120 gives 10; a passed deadline gives 0.2; with no window the deadline is
    // infinite, so timeout_s is used.
    mdi_answered(c, id, fmin(fmax(deadline - plat_now(), 0.2), timeout_s));
    json_node *ans = rq(c, "{\"cmd\":\"answer\",\"id\":%d}", 30, id);
    char word[16];
    // The answer word is copied into a short buffer because ans is freed next; an absent answer
    // counts as unknown.
    snprintf(word, sizeof word, "%s", ans ? jstr(ans, "line", "unknown") : "unknown");
    int code = (int)jnum(ans, "code", 0);
    json_free(ans);
    char text[300];
    if (!strcmp(word, "ok")) {
        mdi_result(b, "ok", nullptr);
        r->ok++;
    } else if (!strcmp(word, "error")) {
        jb_putf(b, ",\"result\":\"error\",\"code\":%d,\"meaning\":", code);
        jb_str(b, mdi_doc(ctl_error_doc(code), "unknown error"));
        if (const char *next = error_next(code)) {
            jb_puts(b, ",\"next\":");
            jb_str(b, next);
        }
        r->refused++;
        r->refused_line = n;
        r->refused_code = code;
        snprintf(text, sizeof text, "line %d was refused (error:%d): the controller refuses every G-code line after an "
                 "error until it is cleared, so the lines after it were not sent", n, code);
        run->stop = text;
    } else if (!strcmp(word, "sent") || !strcmp(word, "queued")) {
        mdi_unanswered(c, b, r, run, n, deadline);
    } else {
        // Any other word, such as lost, or a code of -1, means the line never got through, and the
        // run stops.
        bool lost = !strcmp(word, "lost") || code == -1;
        mdi_result(b, word, lost ? "the controller was reset before it answered" : "the line was dropped before it "
                                                                                    "was sent");
        r->not_sent++;
        snprintf(text, sizeof text, "line %d did not get through (%s), so the lines after it were not sent", n, word);
        run->stop = text;
    }
}

// The lines argument as texts; false when it is missing or of the wrong kind.
bool mdi_args(ai_call *c, std::vector<std::string> *lines)
{
    json_node *v = c->args ? json_get(c->args, "lines") : nullptr;
    // A single string is taken as one line; an array must hold 1 to 64 items, and a non-string
    // item becomes an empty line rather than an error.
    if (!v || (v->kind != JSON_STRING && v->kind != JSON_ARRAY))
        return fail(c, "machine_mdi wants lines: [\"G0 X10\", ...] (for homing, unlocking or stopping: machine_control)");
    if (v->kind == JSON_STRING) {
        lines->push_back(v->text);
        return true;
    }
    if (v->count == 0 || v->count > 64)
        return fail(c, "machine_mdi takes 1 to 64 lines at a time (a longer program: program_run)");
    for (size_t i = 0; i < v->count; i++) {
        json_node *item = json_at(v, i);
        lines->push_back(item->kind == JSON_STRING ? item->text : "");
    }
    return true;
}

}   // namespace

const char *mdi_alarm_next(int code)
{
    // Operator advice by alarm code; codes without their own case get the generic
    // reset-then-home-or-unlock text.
    switch (code) {
    case 1: return "a limit switch was hit: machine_control {action: \"home\"} (the position is lost)";
    case 2:
        return "the target is outside the machine's travel (machine coordinates are negative from home; work = machine "
               "- G54): machine_control {action: \"unlock\"} (it resets, then unlocks: the position is kept), then move "
               "within the travel";
    case 3:
    case 6: return "the machine was reset while moving: machine_control {action: \"home\"}";
    case 11: return "homing is required: machine_control {action: \"home\"}";
    default: return "machine_status shows the alarm; machine_control {action: \"reset\"} then \"home\" or \"unlock\"";
    }
}

void mdi_lines(ai_call *c, const char *const *lines, int count, jb_buf *b, mdi_send *r, double timeout_s,
               double deadline)
{
    mdi_run run{};
    // The state is read before anything is sent so that an alarm already present is not reported
    // as caused by a line.
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    if (s) note_status(c, json_get(s, "frame"));
    if (!strcmp(jstr(s, "frame.state", ""), "Alarm")) {
        run.started_in_alarm = true;
        run.start_alarm = (int)jnum(s, "frame.alarm", 0);
    }
    json_free(s);
    *r = mdi_send{};
    // The answer to this take is discarded; t_machine_mdi later scans only what its own take
    // returns.
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    jb_puts(b, "[");
    // Each line becomes an object with its text, then mdi_one appends its result members; lines
    // are numbered from 1.
    for (int i = 0; i < count; i++) {
        jb_puts(b, i ? ",{\"line\":" : "{\"line\":");
        jb_str(b, lines[i]);
        mdi_one(c, lines[i], i + 1, b, r, &run, timeout_s, deadline);
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
}

int t_machine_mdi(ai_call *c)
{
    std::vector<std::string> texts;
    // Arguments are checked before the twin is chosen or the operator asked, so a bad call fails
    // without a confirmation.
    if (!mdi_args(c, &texts)) return 0;
    std::vector<const char *> lines;
    for (const std::string &t : texts) lines.push_back(t.c_str());
    int n = (int)lines.size();
    double timeout_s = arg_num(c->args, "timeout_s", 120);
    if (!use_twin(c, true)) return 0;
    // The confirmation shows only the first line, followed by ... when there are more.
    if (!confirm(c, "mdi", i18n_mark("ai", "Send %d MDI line(s): %s%s"), n, lines[0], n > 1 ? " ..." : "")) return 0;
    note(c, i18n_mark("ai", "sending %d MDI line(s)"), n);
    bool window = ai_twin_is_window(c->machine->twin);
    // In a window the call must answer within the client's wait less a 3 s margin; a background
    // machine has no deadline.
    double deadline = window ? plat_now() + wait_max() - 3 : INFINITY;
    mdi_send r;
    jb_puts(&c->out, "{\"lines\":");
    mdi_lines(c, lines.data(), n, &c->out, &r, timeout_s, deadline);
    // The idle wait is the least of time to deadline, timeout_s and 180, but at least 0.5 s: 20 s
    // left with timeout_s 120 gives 20; a passed deadline gives 0.5.
    double wall = fmax(fmin(fmin(deadline - plat_now(), timeout_s), 180), 0.5);
    bool idle = until(c, "idle", timeout_s, wall);
    scan_lists found = {};
    // Controller output gathered while the lines ran is scanned for messages and alarms, which are
    // reported beside the per-line results.
    json_node *take = rq(c, "{\"cmd\":\"take\"}", 60);
    json_node *out = json_get(take, "lines");
    for (size_t i = 0; out && out->kind == JSON_ARRAY && i < out->count; i++)
        scan_line(&found, json_str(json_at(out, i)), false);
    json_free(take);
    jb_puts(&c->out, ",\"messages\":[");
    if (found.messages.len) jb_puts(&c->out, found.messages.text);
    jb_puts(&c->out, "],\"alarms\":[");
    if (found.alarms.len) jb_puts(&c->out, found.alarms.text);
    jb_putf(&c->out, "],\"idle\":%s,\"status\":", idle ? "true" : "false");
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *f = json_get(s, "frame");
    if (s) {
        note_status(c, f);
        put_status_view(&c->out, f, window);
    } else {
        jb_puts(&c->out, "null");
    }
    jb_puts(&c->out, "}");
    char refusal[600] = "", going[200] = "";
    // A non-negative refused_code is a controller error; a negative one is an alarm stored
    // negated, so -refused_code gives the ALARM number back.
    if (r.refused && r.refused_code >= 0) {
        const char *next = error_next(r.refused_code);
        snprintf(refusal, sizeof refusal, " Line %d was refused: error:%d %s%s%s", r.refused_line, r.refused_code,
                 mdi_doc(ctl_error_doc(r.refused_code), "unknown error"), next ? " - " : "", next ? next : "");
    } else if (r.refused) {
        snprintf(refusal, sizeof refusal, " Line %d ran into ALARM:%d %s - %s", r.refused_line, -r.refused_code,
                 mdi_doc(ctl_alarm_doc(-r.refused_code), "unknown alarm"), mdi_alarm_next(-r.refused_code));
    }
    if (r.still_going)
        snprintf(going, sizeof going, " %d line(s) still going or queued to run on when the call had to answer: "
                 "machine_status shows when the machine is idle.", r.still_going);
    say(c, "%d line(s) on %s: %d ok, %d refused or alarmed, %d not sent%s.%s%s State now %s%s%s.", n, who(c), r.ok,
        r.refused, r.not_sent, r.not_answered ? ", 1 not answered yet" : "", refusal, going, jstr(f, "state", "?"),
        jnum(f, "homed", 0) == 7 ? ", homed" : ", not homed", found.alarm_count ? ", with alarm(s)" : "");
    // A line still going does not by itself mark the call as an error; refusals, unsent lines and
    // alarms in the output do.
    if (r.refused || r.not_sent || found.alarm_count) c->is_error = 1;
    json_free(s);
    jb_free(&found.alarms);
    jb_free(&found.errors);
    jb_free(&found.messages);
    // Returns 1 once the result is written, error or not; the early returns give 0 when the
    // arguments, use_twin or the confirmation fail.
    return 1;
}
