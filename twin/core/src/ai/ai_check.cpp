// The program check on the call's twin: a $C job over the whole text, then the refused lines with
// their text, the alarms that stopped it, the preview against the set-up and its Z room, and the
// static rules. Refusals and alarms are findings, not failures of the check.
#include "ai/ai_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_osrc.h"
#include "ai/ai_runs.h"
#include "ai/ai_setup.h"
#include "ai/ai_tools.h"
#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/json.h"

namespace {

// Closes every check object; it says that nothing moved and that the preview started from the
// present setup.
const char *const CHECK_NOTE = "the controller's check mode ($C): every line parsed by the controller, nothing moved; "
                               "the preview then followed the path from the present setup";
// Only preview issues of kind "travel" whose text contains this marker get the sentence about the
// room left above the blank.
const char *const CHECK_Z_TRAVEL = ": Z leaves the travel";

// Line n (1-based) of the text without its line end; empty outside the text.
std::string check_line(const char *text, long n)
{
    // Line numbers are 1-based, so 0 or a negative number gives an empty line.
    if (n < 1) return "";
    // Each pass skips past one line end. A text with fewer than n lines gives an empty string, so
    // a line number past the end never reads outside the text.
    const char *p = text;
    for (long i = 1; i < n; i++) {
        p = strchr(p, '\n');
        if (!p) return "";
        p++;
    }
    size_t len = strcspn(p, "\n");
    // Drops a carriage return, so CRLF text gives the same line as LF text; "G0\r\nG1" gives "G0"
    // for n=1 and "G1" for n=2.
    if (len && p[len - 1] == '\r') len--;
    return std::string(p, len);
}

// Counts line ends plus one. An empty text counts 1 line, and a text ending in a line end counts
// an empty last line: "a\nb\n" counts 3.
long check_count_lines(const char *text)
{
    long n = 1;
    for (const char *p = text; (p = strchr(p, '\n')); p++) n++;
    return n;
}

// job.errs holds [line, code] pairs. Each one becomes an object with the controller's wording of
// the code and the program's own text at that line. The array is written even when it is empty.
void check_refused(jb_buf *b, json_node *frame, const char *text)
{
    json_node *errs = json_path(frame, "job.errs");
    jb_puts(b, ",\"refused\":[");
    for (size_t i = 0; errs && errs->kind == JSON_ARRAY && i < errs->count; i++) {
        json_node *e = json_at(errs, i);
        long line = (long)json_num(json_at(e, 0), 0);
        int code = (int)json_num(json_at(e, 1), 0);
        // A code without wording, or with empty wording, is written as "unknown error".
        const char *doc = ctl_error_doc(code);
        jb_putf(b, "%s{\"line\":%ld,\"code\":%d,\"error\":", i ? "," : "", line, code);
        jb_str(b, doc && *doc ? doc : "unknown error");
        jb_puts(b, ",\"text\":");
        jb_str(b, check_line(text, line).c_str());
        jb_puts(b, "}");
    }
    jb_puts(b, "]");
}

// The preview object; the number of its issues, or -1 without an answer.
int check_preview(ai_call *c, jb_buf *b, const ai_room *room, const char *words)
{
    // Without an answer in 60 s the object is null and -1 is returned, which the caller counts as
    // no issues.
    json_node *p = rq(c, "{\"cmd\":\"preview\"}", 60);
    if (!p) {
        jb_puts(b, ",\"preview\":null");
        return -1;
    }
    jb_puts(b, ",\"preview\":{\"estimated_time_s\":");
    // Times and path lengths are rounded to one decimal: 12.345 s becomes 12.3.
    jb_num(b, round(jnum(p, "t_s", 0) * 10) / 10);
    jb_puts(b, ",\"feed_path_mm\":");
    jb_num(b, round(jnum(p, "feed_mm", 0) * 10) / 10);
    jb_puts(b, ",\"rapid_path_mm\":");
    jb_num(b, round(jnum(p, "rapid_mm", 0) * 10) / 10);
    jb_puts(b, ",\"lines_not_followed\":");
    jb_num(b, jnum(p, "skipped", 0));
    jb_putf(b, ",\"checked_against_setup\":%s,\"issues\":[", jflag(p, "checked") ? "true" : "false");
    json_node *issues = json_get(p, "issues");
    int n = 0;
    // n counts only the twin's own issues. The setup entry added below is not counted; the caller
    // judges it on its own.
    for (size_t i = 0; issues && issues->kind == JSON_ARRAY && i < issues->count; i++, n++) {
        json_node *it = json_at(issues, i);
        std::string text = jstr(it, "text", "");
        // A travel issue gets the highest Z this setup allows, but only when the room could be
        // worked out.
        if (room->valid && !strcmp(jstr(it, "kind", ""), "travel") && text.find(CHECK_Z_TRAVEL) != std::string::npos) {
            char more[200];
            snprintf(more, sizeof more, " - with this setup a program can rise to Z%.2f at most (the tool tip %.2f mm "
                     "over the blank's top)", room->program_z_max, room->above_blank);
            text += more;
            // The twin's text plus this sentence is capped at 699 characters.
            if (text.size() > 699) text.resize(699);
        }
        jb_puts(b, i ? ",{\"line\":" : "{\"line\":");
        jb_num(b, jnum(it, "line", 0));
        jb_puts(b, ",\"kind\":");
        jb_str(b, jstr(it, "kind", ""));
        jb_puts(b, ",\"at\":");
        json_node *at = json_get(it, "at");
        if (at) jb_json(b, at);
        else jb_puts(b, "null");
        jb_puts(b, ",\"text\":");
        jb_str(b, text.c_str());
        jb_puts(b, "}");
    }
    if (*words) {
        jb_puts(b, n ? ",{\"line\":0,\"kind\":\"setup\",\"text\":" : "{\"line\":0,\"kind\":\"setup\",\"text\":");
        jb_str(b, words);
        jb_puts(b, "}");
    }
    jb_puts(b, "],\"note\":\"the time is estimated from feeds and rapids without acceleration; program_simulate gives "
               "the real one\"}");
    json_free(p);
    return n;
}

// Sends the whole text for the static rules. Their findings are copied as given, and without
// findings an empty array is written.
void check_rules(ai_call *c, jb_buf *b, const char *text)
{
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"lint\",\"text\":");
    jb_str(&q, text);
    jb_puts(&q, "}");
    json_node *a = rqj(c, &q, 60);
    json_node *findings = json_get(a, "findings");
    jb_puts(b, ",\"static_rules\":");
    if (findings) jb_json(b, findings);
    else jb_puts(b, "[]");
    json_free(a);
}

void check_interrupted(jb_buf *b, json_node *frame, const char *text, const scan_lists *found)
{
    // job.line is the line where the check stopped. Its text is taken from the program, so the
    // twin's message can be read beside it.
    long at = (long)jnum(frame, "job.line", 0);
    jb_putf(b, ",\"interrupted\":{\"at_line\":%ld,\"text\":", at);
    jb_str(b, check_line(text, at).c_str());
    jb_puts(b, ",\"alarms\":[");
    // The alarms are already comma-joined JSON objects from the scan, so they go into the array
    // unchanged.
    if (found->alarms.len) jb_puts(b, found->alarms.text);
    jb_puts(b, "],\"twin_message\":");
    jb_str(b, jstr(frame, "job.msg", ""));
    jb_puts(b, ",\"meaning\":");
    // Only an alarm whose code is 2 gets an explanation.
    if (found->alarms.text && strstr(found->alarms.text, "{\"code\":2,"))
        jb_puts(b, "\"ALARM:2 in a check means a move leaves the machine's travel: check the clearance heights against "
                   "the work zero and the fixture\"");
    else jb_puts(b, "null");
    jb_puts(b, "}");
}

// Fetches the twin's collected output lines and sorts each one into the alarm, error and message
// lists.
void check_scan(ai_call *c, scan_lists *found)
{
    json_node *t = rq(c, "{\"cmd\":\"take\"}", 60);
    json_node *lines = json_get(t, "lines");
    for (size_t i = 0; lines && lines->kind == JSON_ARRAY && i < lines->count; i++)
        scan_line(found, json_str(json_at(lines, i)), true);
    json_free(t);
}

}   // namespace

bool check_into(ai_call *c, jb_buf *b, const char *text, const char *name, bool *clean, bool *passed)
{
    *clean = *passed = false;
    // The twin must be ready before a job can start; otherwise the call's error stands and nothing
    // is written.
    if (!ready_did(c, nullptr)) return false;
    note(c, i18n_mark("ai", "checking %s"), name);
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"job\",\"name\":");
    jb_str(&q, name);
    jb_puts(&q, ",\"text\":");
    jb_str(&q, text);
    // check:true runs the job in the controller's check mode, so every line is parsed and nothing
    // moves.
    jb_puts(&q, ",\"check\":true}");
    json_node *started = rqj(c, &q, 120);
    if (!started) return fail(c, "the check did not start: %s", c->twin_error);
    json_free(started);
    // The wait grows with the program: 600 s plus 0.01 s per line. For 20000 lines that is 800 s,
    // with 400 s as the second argument.
    long lines = check_count_lines(text);
    double limit = 600 + 0.01 * (double)lines;
    bool met = until(c, "job", limit, fmax(limit / 2, 300));
    // A short settle, so the state read next includes the job's end.
    settle(c, 0.3);
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!s) return fail(c, "%s", c->twin_error);
    json_node *frame = json_get(s, "frame");
    note_status(c, frame);
    jb_puts(b, "{\"program\":");
    jb_str(b, name);
    jb_putf(b, ",\"lines\":%ld", lines);
    check_refused(b, frame, text);
    json_node *errs = json_path(frame, "job.errs");
    // Any entry in errs counts as a refusal.
    bool refused = errs && errs->kind == JSON_ARRAY && errs->count > 0;
    scan_lists found = {};
    check_scan(c, &found);
    bool job_failed = jnum(frame, "job.failed", 0) != 0;
    // A timeout or an alarm in the output leaves both failed and interrupted true. Otherwise a
    // refusal fails the check without calling it interrupted, and a failure without refusals is an
    // interruption.
    bool failed = true, interrupted = true;
    if (met && !found.alarm_count) {
        failed = job_failed || refused;
        interrupted = job_failed && !refused;
    }
    *passed = !failed;
    ai_room room;
    room_of(&room, c, frame);
    // Room words may fill up to 699 characters, the same cap the preview puts on issue text.
    char words[700] = "";
    if (room.valid) room_words_as(&room, words, sizeof words, true);
    // The preview goes into its own buffer because "ok" has to come before it, and "ok" depends on
    // the preview's issue count.
    jb_buf preview = {};
    int issues = check_preview(c, &preview, &room, words);
    *clean = *passed && issues <= 0 && !words[0];
    jb_puts(b, *clean ? ",\"ok\":true" : ",\"ok\":false");
    jb_puts(b, preview.text);
    jb_free(&preview);
    jb_puts(b, ",\"room\":");
    if (room.valid) put_room(b, &room);
    else jb_puts(b, "null");
    check_rules(c, b, text);
    if (interrupted) check_interrupted(b, frame, text, &found);
    jb_puts(b, ",\"note\":");
    jb_str(b, CHECK_NOTE);
    jb_puts(b, "}");
    json_free(s);
    jb_free(&found.alarms);
    jb_free(&found.errors);
    jb_free(&found.messages);
    // After an interruption the twin is made ready again. If that fails the call fails, even
    // though the check object is already complete in b.
    if (interrupted && !ready_did(c, nullptr)) return false;
    return true;
}
