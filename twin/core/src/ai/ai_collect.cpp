// The run thread and the collection: follows the job on the run's twin in short waits (so that a
// stop or the end is seen quickly), keeps what the twin gives as it goes, then reads the end state,
// summary and line profile and writes the run's result, sentence and what is kept with it.
#include "ai/ai_collect.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_checks.h"
#include "ai/ai_helpers.h"
#include "ai/ai_results.h"
#include "ai/ai_run.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/plat.h"

namespace {

// 24 MiB (24 << 20 bytes); collect_result compares the serialized profile's length against it, and
// the run's keep_profile flag keeps a larger one anyway.
const size_t COLLECT_PROFILE_MAX = 24u << 20;   // a larger line profile is kept only when asked for

// Writes one formatted string into the run's error under pool.lock, the lock every write to the
// run's shared fields in this file takes; snprintf truncates a long message to the buffer.
void collect_error(ai_run *r, const char *fmt, const char *what)
{
    plat_mutex_lock(pool.lock);
    snprintf(r->error, sizeof r->error, fmt, what);
    plat_mutex_unlock(pool.lock);
}

// The twin's error as the run's; a twin whose process has gone stopped answering.
void collect_lost(ai_run *r, ai_call *c)
{
    // Counted as gone when the call has no machine or the machine's twin process is no longer
    // alive; only then is the prefix added.
    bool gone = !c->machine || !ai_twin_alive(c->machine->twin);
    // An empty twin_error is reported as "no answer", so the run's error is never blank here.
    collect_error(r, gone ? "the twin stopped answering: %s" : "%s", c->twin_error[0] ? c->twin_error : "no answer");
}

// Asks the twin for what it has gathered and keeps its lines and data with the run; a missing
// answer is ignored, since the following state request reports a lost twin.
void collect_take(ai_run *r, ai_call *c)
{
    json_node *a = rq(c, "{\"cmd\":\"take\"}", 60);
    if (!a) return;
    run_keep_lines(r, a);
    run_keep_data(r, a);
    json_free(a);
}

// The state frame noted for the run and the machine slot; the answer stays the caller's.
json_node *collect_state(ai_run *r, ai_call *c, bool *running)
{
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *f = a ? json_get(a, "frame") : nullptr;
    if (!f) {
        json_free(a);
        return nullptr;
    }
    // Noted for the call before the frame is copied; the copy below is the frame's text for the
    // machine slot.
    note_status(c, f);
    jb_buf copy{};
    jb_json(&copy, f);
    char *frame = jb_take(&copy);
    // The run's line counts and the machine's frame change together under one lock so readers
    // never see one updated without the other.
    plat_mutex_lock(pool.lock);
    r->lines_answered = (int32_t)jnum(f, "job.acked", 0);
    r->lines = (int32_t)jnum(f, "job.lines", 0);
    // Without a machine the copied text is not handed over, and the free after the unlock releases
    // it.
    if (r->machine) {
        free(r->machine->frame_json);
        r->machine->frame_json = frame;
        r->machine->frame_time = plat_now();
        // Set to null so the free after the unlock does not release the text the machine now owns.
        frame = nullptr;
    }
    plat_mutex_unlock(pool.lock);
    free(frame);
    // running is optional; collect_result passes null because it only wants the frame.
    if (running) *running = jnum(f, "job.running", 0) != 0;
    // Returned whole because f points inside a: the caller must keep a alive while it reads the
    // frame, then free it.
    return a;
}

void collect_elapsed(ai_run *r, ai_call *c)
{
    // Elapsed time is measured on the twin's own clock from the run's start_t, not on the wall
    // clock; with no machine ai_twin_time gets null.
    double t = ai_twin_time(c->machine ? c->machine->twin : nullptr) - r->start_t;
    plat_mutex_lock(pool.lock);
    r->elapsed_s = t;
    plat_mutex_unlock(pool.lock);
}

// How the loop was left.
struct collect_exit {
    // finished is set only when the twin reports the wait met; stopped only after a requested
    // stop; out_of_time only when the time limit ends the loop.
    bool finished, stopped, out_of_time;
};

// Follows the job until it ends, runs out of time or is stopped; false when the twin stopped
// answering (the run's error set).
bool collect_follow(ai_run *r, ai_call *c, collect_exit *x)
{
    *x = collect_exit{};
    // Each pass waits, updates elapsed time, takes the twin's data, reads the state, then checks
    // in turn the job's end, the time limit and a stop request.
    for (;;) {
        // Clamped at zero so an overrun never asks the twin for a negative timeout.
        double remaining = fmax(r->timeout_s - r->elapsed_s, 0);
        // From a window the wait covers all the remaining time with a 31 s answer limit; otherwise
        // each wait is at most 20 s of the remaining time with a 900 s limit, so a stop is seen
        // between waits. Example: 50 s remaining off-window sends timeout 20.000.
        json_node *a = r->on_window
                           ? rq(c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":%.3f,\"wall\":1.00}", 31, remaining)
                           : rq(c, "{\"cmd\":\"until\",\"what\":\"job\",\"timeout\":%.3f,\"wall\":5.0}", 900,
                                fmin(remaining, 20));
        // A wait with no answer ends the follow; the error text is whatever twin_error holds.
        if (!a) {
            collect_error(r, "the twin stopped answering: %s", c->twin_error);
            return false;
        }
        bool met = json_flag(json_get(a, "met"), false);
        json_free(a);
        collect_elapsed(r, c);
        collect_take(r, c);
        bool running = false;
        json_node *st = collect_state(r, c, &running);
        if (!st) {
            // A state with no answer but no twin error ends the follow normally with every exit
            // flag false, and collect_result still reads the result.
            if (!c->twin_error[0]) return true;
            collect_lost(r, c);
            return false;
        }
        json_free(st);
        // A job that stopped running without the wait being met leaves finished false, so the
        // result does not report it as met.
        if (met || !running) {
            x->finished = met;
            return true;
        }
        // The 1e-6 allowance keeps rounding in elapsed_s from needing another wait; collect_result
        // uses the same test for out_of_time.
        if (r->elapsed_s >= r->timeout_s - 0.000001) {
            x->out_of_time = true;
            return true;
        }
        // The stop is sent with the run's reason, or a default when none was given; the answer is
        // freed unread, then the job gets up to 30 s to reach idle before elapsed time is read
        // again.
        if (r->stop_requested.load()) {
            jb_buf b{};
            jb_puts(&b, "{\"cmd\":\"job_stop\",\"why\":");
            jb_str(&b, r->stop_reason[0] ? r->stop_reason : "a stop was asked for");
            jb_puts(&b, "}");
            json_free(rqj(c, &b, 30));
            until(c, "idle", 30, 30);
            collect_elapsed(r, c);
            x->stopped = true;
            return true;
        }
    }
}

// Without line profile rows: the worst margin and the peaks from the workpiece's own records,
// where they rose during the run.
void collect_scan_stock(const json_node *base, const json_node *now, run_scan *s)
{
    // Chatter fields are filled only when the workpiece's worst margin rose over the baseline;
    // otherwise they keep what run_scan_profile set.
    if (dnum(base, now, "stock.chatter.max_margin") > 0) {
        s->margin = jnum(now, "stock.chatter.max_margin", 0);
        s->depth = jnum(now, "stock.chatter.ap_mm", 0);
        s->best_s = jnum(now, "stock.chatter.best_cmd_rpm", 0);
        double alim = jnum(now, "stock.chatter.best_alim_mm", 0);
        // A negative best stable depth is recorded as 999, the same cap collect_chatter applies.
        s->best_alim = alim < 0 ? 999 : alim;
        s->rpm = jnum(now, "stock.chatter.rpm", 0);
        // With a single stock record there is one margin, so the count of lines over 1 can only be
        // 0 or 1.
        s->over_1 = s->margin > 1 ? 1 : 0;
    }
    struct {
        const char *path;
        double *peak;
    } peaks[] = {{"stock.max_force_n", &s->force}, {"stock.max_power_w", &s->power}, {"stock.max_fz_mm", &s->chip},
                 {"stock.max_ap_mm", &s->ap},       {"stock.max_ae_mm", &s->ae}};
    // Each peak is replaced only when its stock record rose over the baseline.
    for (auto &p : peaks)
        if (dnum(base, now, p.path) > 0) *p.peak = jnum(now, p.path, 0);
}

// The first "<mark><code>" item of a scan list: its code and its text up to the first ".".
void collect_first(const jb_buf *list, int32_t *code, char *text, size_t size)
{
    *code = 0;
    // An empty list leaves code 0 and empty text.
    text[0] = 0;
    if (!list->text) return;
    jb_buf wrap{};
    // The list holds comma-joined items without brackets, as collect_list also shows, so it is
    // wrapped to parse as a JSON array.
    jb_putf(&wrap, "[%s]", list->text);
    json_node *items = json_parse(wrap.text, nullptr, 0);
    jb_free(&wrap);
    json_node *first = items ? json_at(items, 0) : nullptr;
    if (first) {
        *code = (int32_t)jnum(first, "code", 0);
        const char *t = jstr(first, "text", "");
        size_t n = strcspn(t, ".");
        // The text stops before the first "." and at 119 characters, fitting the 120-byte buffers
        // collect_result passes.
        snprintf(text, size, "%.*s", (int)(n < 119 ? n : 119), t);
    }
    json_free(items);
}

// A line that holds code: not empty, not "%" or ";" first, not one "(...)" comment.
bool collect_code_line(const char *p, size_t n)
{
    while (n && (*p == ' ' || *p == '\t')) p++, n--;
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
    // Blank lines and lines starting with "%" or ";" after trimming are not code.
    if (!n || *p == '%' || *p == ';') return false;
    // Only a line that is exactly one "(...)" with no ")" inside is a comment: "(drill)" is not
    // code, while "(a)(b)" and "(a) G1" count as code.
    bool one_comment = n >= 2 && *p == '(' && p[n - 1] == ')' && !memchr(p + 1, ')', n - 2);
    return !one_comment;
}

// A move out of travel stops the controller before the line it reports: the next code line.
int32_t collect_alarm2_line(const src *prog, int32_t job_line, int32_t line)
{
    for (int32_t i = job_line + 1; prog && i <= prog->count; i++)
        if (i >= 1 && collect_code_line(prog->starts[i - 1], (size_t)prog->lengths[i - 1])) return i;
    return line;
}

// The items are comma-joined text without brackets; an empty buffer writes [].
void collect_list(jb_buf *b, const char *key, const jb_buf *items)
{
    jb_putf(b, ",\"%s\":[", key);
    if (items->text) jb_puts(b, items->text);
    jb_puts(b, "]");
}

// Rounds to 1/scale: 1.23456 with scale 1000 gives 1.235; a non-finite value is written as 0.
void collect_round(jb_buf *b, const char *key, double v, double scale)
{
    jb_putf(b, ",\"%s\":", key);
    jb_num(b, std::isfinite(v) ? round(v * scale) / scale : 0);
}

void collect_chatter(jb_buf *b, const run_scan *s, bool rows)
{
    // Without profile rows and with no positive margin from the stock records there is nothing to
    // report.
    if (!rows && !(s->margin > 0)) {
        jb_puts(b, ",\"chatter\":null");
        return;
    }
    // Stable depth is depth over margin: depth 2 mm at margin 1.6 gives 1.25 mm stable, and
    // max_depth_mm below is 0.8 × 1.25 = 1.0 mm.
    double stable = s->depth > 0 && s->margin > 0 ? s->depth / s->margin : 0;
    // Speed advice needs the cut to chatter (margin above 1) and speed_helps to find the steadier
    // speed worthwhile for this depth, speed and spindle speed under load.
    bool speed = s->margin > 1 && s->depth > 0 && speed_helps(s->best_s, s->best_alim, s->depth, s->s, s->rpm, nullptr);
    jb_puts(b, ",\"chatter\":{\"max_margin\":");
    jb_num(b, round(s->margin * 1000) / 1000);
    jb_putf(b, ",\"line\":%d,\"lines_over_1\":%d", s->worst_line, s->over_1);
    collect_round(b, "depth_mm", s->depth, 1000);
    collect_round(b, "stable_depth_mm", stable, 1000);
    jb_puts(b, ",\"lines\":");
    jb_str(b, s->ranges);
    collect_round(b, "s", s->s, 1);
    collect_round(b, "rpm_under_load", s->rpm, 1);
    jb_puts(b, ",\"advice\":");
    // "none" at or below margin 1, otherwise "speed" when a speed change helps, else "depth".
    jb_str(b, !(s->margin > 1) ? "none" : speed ? "speed" : "depth");
    collect_round(b, "max_depth_mm", 0.8 * stable, 1000);
    collect_round(b, "steadier_s", s->best_s, 1);
    // Capped at 999 to match the value written for a negative record in collect_scan_stock.
    collect_round(b, "stable_depth_at_steadier_s_mm", fmin(s->best_alim, 999), 1000);
    jb_puts(b, ",\"meaning\":\"margin = depth of cut / stable depth at that speed, this run's worst line; above 1 the "
               "cut chatters. advice depth: cut at most max_depth_mm deep there (80 % of the stable depth); advice "
               "speed: steadier_s allows half as deep again (stable_depth_at_steadier_s_mm) - run it at that S, or cut "
               "shallower\"}");
}

void collect_peaks(jb_buf *b, const run_scan *s)
{
    jb_puts(b, ",\"run_peaks\":{\"cutting_force_n\":");
    jb_num(b, round(s->force * 10) / 10);
    collect_round(b, "cutting_power_w", s->power, 10);
    collect_round(b, "spindle_load_pct", s->load, 10);
    collect_round(b, "chip_thickness_mm", s->chip, 100000);
    collect_round(b, "depth_of_cut_mm", s->ap, 1000);
    collect_round(b, "width_of_cut_mm", s->ae, 1000);
    // Multiplied by 1000 to match the key's micrometre unit, then rounded to 0.1.
    collect_round(b, "following_error_um", s->ferr * 1000, 10);
    jb_puts(b, ",\"note\":\"this run's highest values (its line profile), not the workpiece's so far\"}");
}

// The comparison with the design part, the cut shape and the line profile's five slowest and
// riskiest lines: each left out (or null) when the twin does not give it.
// The finished workpiece at the program's check points against the depths it means.
void collect_cut_check(ai_run *r, ai_call *c, jb_buf *b)
{
    // Cleared first so a run without check points puts no checked text into its sentence.
    r->check_words[0] = 0;
    if (r->check_count <= 0 || !r->check_points || !r->check_data) return;
    double *after = (double *)malloc(sizeof(double) * (size_t)r->check_count);
    // Nothing is written when allocation or probing fails; cut_check compares each probed top with
    // the point's data within the run's tolerance.
    if (after && probe_tops(c, r->check_points, r->check_count, after)) {
        jb_buf members{};
        cut_check(r->check_points, r->check_count, r->check_data, after, &members, r->check_words, r->check_tol);
        jb_puts(b, ",\"cut_check\":{");
        // A leading comma is dropped so the object starts with its first member.
        if (members.text) jb_puts(b, members.text[0] == ',' ? members.text + 1 : members.text);
        jb_puts(b, "}");
        jb_free(&members);
    }
    free(after);
}

void collect_extras(ai_run *r, ai_call *c, jb_buf *b, const json_node *frame, const src *prog, bool have_src,
                    bool finished)
{
    // The design part's name is copied under the lock so the slow comparison request below runs
    // without holding it.
    char label[640];
    plat_mutex_lock(pool.lock);
    snprintf(label, sizeof label, "%s", r->machine ? r->machine->design_part : "");
    plat_mutex_unlock(pool.lock);
    if (label[0]) {
        // Compared only when a design part is named; a failed request still writes the key, as an
        // object holding the twin's error.
        json_node *a = rq(c, "{\"cmd\":\"compare\",\"tol\":0.02}", 120);
        jb_puts(b, ",\"part_comparison\":");
        if (a) {
            put_compare_view(b, a);
        } else {
            jb_puts(b, "{\"error\":");
            jb_str(b, c->twin_error);
            jb_puts(b, "}");
        }
        json_free(a);
    }
    // The cut shape is skipped entirely when the twin gives no answer, leaving cut_words as it
    // was.
    if (json_node *shape = rq(c, "{\"cmd\":\"cut_shape\"}", 60)) {
        char words[400];
        shape_words(shape, words, jnum(frame, "tool_geom.d", 0));
        snprintf(r->cut_words, sizeof r->cut_words, "%s", words);
        jb_puts(b, ",\"cut_shape\":{\"words\":");
        jb_str(b, words[0] ? words : "nothing cut");
        // Cut area over top area, with the top floored at 1e-9 to avoid dividing by zero: 50 mm²
        // cut of 200 mm² gives 0.25.
        collect_round(b, "share_of_top", jnum(shape, "cut_mm2", 0) / fmax(jnum(shape, "top_mm2", 0), 1e-9), 1000);
        jb_puts(b, ",\"pieces\":");
        json_node *pieces = json_get(shape, "pieces");
        if (pieces) jb_json(b, pieces);
        else jb_puts(b, "[]");
        jb_puts(b, ",\"meaning\":\"the cuts seen from above: each piece's area, volume, deepest point, widest place (a "
                   "groove's width), the uncut islands it closes round, whether it reaches the blank's side (machine mm; "
                   "the box: x0, y0, x1, y1)\"}");
        json_free(shape);
    }
    // The workpiece is checked only when the run completed.
    if (finished) collect_cut_check(r, c, b);
    // Two queries: the five slowest lines and the five riskiest.
    json_node *slow = rq(c, "{\"cmd\":\"profile\",\"sort\":\"time\",\"limit\":5}", 120);
    json_node *risk = rq(c, "{\"cmd\":\"profile\",\"sort\":\"risk\",\"limit\":5}", 120);
    json_node *p = json_get(slow, "profile");
    // Null when the twin has no profile or the program's source did not load, since the line texts
    // come from it.
    if (!jflag(p, "have") || !have_src) {
        jb_puts(b, ",\"line_profile\":null");
    } else {
        double total = jnum(p, "total_s", 0);
        jb_putf(b, ",\"line_profile\":{\"total_s\":%.3f,\"lines_timed\":%d,\"rapid_s\":%.3f,\"air_cut_s\":%.3f,"
                   "\"feed_short\":",
                total, (int)jnum(p, "lines_timed", 0), jnum(p, "rapid_s", 0), jnum(p, "air_cut_s", 0));
        json_node *limits = json_get(p, "limits");
        if (limits) jb_json(b, limits);
        else jb_puts(b, "[]");
        jb_puts(b, ",\"slowest_lines\":");
        put_profile_lines(b, json_get(p, "per_line"), prog, 5, total);
        jb_puts(b, ",\"lines_with_events\":[");
        json_node *rows = json_path(risk, "profile.per_line");
        int n = 0;
        // Risk rows with events missing, null or an empty array are skipped; n places the commas
        // between the rows kept.
        for (size_t i = 0; rows && rows->kind == JSON_ARRAY && i < rows->count; i++) {
            json_node *row = json_at(rows, i), *ev = json_get(row, "events");
            if (!ev || ev->kind == JSON_NULL || (ev->kind == JSON_ARRAY && !ev->count)) continue;
            jb_putf(b, "%s{\"line\":%d,\"text\":", n++ ? "," : "", (int)jnum(row, "line", 0));
            src_put(b, prog, (int32_t)jnum(row, "line", 0));
            jb_puts(b, ",\"events\":");
            jb_json(b, ev);
            jb_puts(b, "}");
        }
        jb_puts(b, "],\"more\":\"run_profile has every line\"}");
    }
    json_free(slow);
    json_free(risk);
}

// Appends a part of the sentence only when it fits whole.
void collect_words_add(char *words, size_t size, const char *part)
{
    // A part fits only when used + n < size, leaving room for the terminator: with size 10 and 6
    // used, a 4-character part is skipped.
    size_t used = strlen(words), n = strlen(part);
    if (used + n < size) memcpy(words + used, part, n + 1);
}

// The final reading and the result; false with the run's error set.
bool collect_result(ai_run *r, ai_call *c, const collect_exit *x)
{
    // The run has ended, so the final reading waits briefly, takes the last data and then reads
    // state and summary.
    settle(c, 0.2);
    collect_take(r, c);
    json_node *st = collect_state(r, c, nullptr);
    if (!st) {
        collect_lost(r, c);
        return false;
    }
    json_node *sum = rq(c, "{\"cmd\":\"summary\"}", 60);
    if (!sum) {
        json_free(st);
        collect_lost(r, c);
        return false;
    }
    collect_elapsed(r, c);
    json_node *frame = json_get(st, "frame"), *now = json_get(sum, "summary");
    // The profile may be large, so its wait grows with the line count, held between 120 and 900 s:
    // 60000 lines give 400 s, 3000 lines give 120 s.
    double wait = fmin(fmax(r->lines / 150.0, 120), 900);
    json_node *prof = rq(c, "{\"cmd\":\"profile\",\"sort\":\"line\",\"limit\":0}", wait);
    json_node *profile = json_get(prof, "profile"), *per_line = json_get(profile, "per_line");
    // Rows exist only for a non-empty per_line array; without them, peaks and chatter come from
    // the stock records.
    bool rows = per_line && per_line->kind == JSON_ARRAY && per_line->count > 0;

    // The controller's answers, line by line.
    scan_lists l{};
    // The controller's answers are newline-separated; each line is copied, cut at 1099 characters,
    // into a buffer for scan_line.
    for (const char *p = r->answers.text; p && *p;) {
        const char *end = strchr(p, '\n');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        char line[1100];
        snprintf(line, sizeof line, "%.*s", (int)(n < 1099 ? n : 1099), p);
        scan_line(&l, line, true);
        p = end ? end + 1 : p + n;
    }
    run_scan s;
    run_scan_profile(rows ? per_line : nullptr, &s);
    if (!rows) collect_scan_stock(r->baseline, now, &s);
    json_node *preview = r->preview_issues.text ? json_parse(r->preview_issues.text, nullptr, 0) : nullptr;
    run_issues is;
    run_find_issues(r->baseline, now, &s, &l, preview, r->through_expected, &is);
    json_free(preview);

    src prog{};
    bool have_src = src_load(c, &prog);
    run_end_facts f{};
    f.met = x->finished;
    f.stopped = x->stopped;
    // Recomputed from the times so a loop left for another reason is still reported as timed out
    // when the time was used.
    f.out_of_time = !x->finished && !x->stopped && r->elapsed_s >= r->timeout_s - 0.000001;
    f.on_window = r->on_window;
    f.failed = (int32_t)jnum(frame, "job.failed", 0);
    f.end_code = (int32_t)jnum(frame, "job.end", 0);
    f.lines = (int32_t)jnum(frame, "job.lines", 0);
    // The scan's max_line when it has one, else the line the job reached.
    f.line = s.max_line ? s.max_line : (int32_t)jnum(frame, "job.line", 0);
    f.alarms = l.alarm_count;
    f.errors = l.error_count;
    char alarm_text[120], error_text[120];
    collect_first(&l.alarms, &f.alarm_code, alarm_text, sizeof alarm_text);
    collect_first(&l.errors, &f.error_code, error_text, sizeof error_text);
    // Only when there are alarms, the first alarm's code is 2, and the source loaded.
    if (f.alarms && f.alarm_code == 2 && have_src)
        f.line = collect_alarm2_line(&prog, (int32_t)jnum(frame, "job.line", 0), f.line);
    f.alarm_text = alarm_text;
    f.error_text = error_text;
    f.stop_reason = r->stop_reason;
    f.timeout_s = r->timeout_s;
    run_ending e;
    run_ending_of(&f, &e);
    double seconds = r->elapsed_s;
    // The profile's total time is preferred over the twin's elapsed time when present and
    // positive, then rounded to 0.01 s.
    if (jflag(profile, "have") && jnum(profile, "total_s", 0) > 0) seconds = jnum(profile, "total_s", 0);
    seconds = round(seconds * 100) / 100;

    jb_buf b{};
    jb_puts(&b, "{\"program\":");
    jb_str(&b, r->program);
    jb_putf(&b, ",\"completed\":%s,\"ended\":\"%s\",\"stopped_by_request\":%s,\"timed_out\":%s,\"simulated_time_s\":",
            e.completed ? "true" : "false", e.ended, x->stopped ? "true" : "false", f.out_of_time ? "true" : "false");
    jb_num(&b, seconds);
    if (r->started[0]) {
        jb_puts(&b, ",\"started\":");
        jb_str(&b, r->started);
    }
    // The end line and reason are written only for a run that did not complete.
    if (!e.completed) {
        jb_putf(&b, ",\"ended_at_line\":%d,\"why\":", f.line);
        jb_str(&b, e.why[0] ? e.why : "it did not reach its end cleanly: see issues");
    }
    jb_putf(&b, ",\"lines_answered\":%d,\"lines\":%d,\"final_state\":", (int)jnum(frame, "job.acked", 0), f.lines);
    jb_str(&b, jstr(frame, "state", ""));
    jb_puts(&b, ",\"collisions\":");
    // The collisions during this run, floored at zero.
    jb_num(&b, fmax(dnum(r->baseline, now, "collisions"), 0));
    collect_list(&b, "issues", &is.issues);
    if (is.expected_count) collect_list(&b, "expected", &is.expected);
    collect_list(&b, "alarms", &l.alarms);
    collect_list(&b, "errors", &l.errors);
    collect_list(&b, "controller_messages", &l.messages);
    collect_round(&b, "material_removed_mm3", dnum(r->baseline, now, "stock.removed_mm3"), 100);
    collect_peaks(&b, &s);
    collect_chatter(&b, &s, rows);
    jb_puts(&b, ",\"preview_issues\":");
    // Inserted as stored text; empty gives [].
    jb_puts(&b, r->preview_issues.len ? r->preview_issues.text : "[]");
    if (r->fits[0]) {
        jb_puts(&b, ",\"fit_regions\":");
        jb_str(&b, r->fits);
    }
    jb_puts(&b, ",\"replay_hash\":");
    jb_str(&b, jstr(now, "hash.all", ""));
    jb_puts(&b, ",\"nominal\":\"the twin's cutting and machine parameters are nominal (literature and design values) "
                "until the machine is built and calibrated\"");
    collect_extras(r, c, &b, frame, &prog, have_src, e.completed);
    jb_puts(&b, ",\"run\":");
    jb_str(&b, r->id);
    jb_puts(&b, "}");

    char words[1500];
    run_sentence(&e, seconds, f.line, f.lines, r->started, &is, words, sizeof words);
    char part[700];
    if (r->fits[0]) {
        // Fits are cut to 600 characters so the part fits its 700-byte buffer.
        snprintf(part, sizeof part, " Fits: %.600s.", r->fits);
        collect_words_add(words, sizeof words, part);
    }
    if (r->cut_words[0]) {
        snprintf(part, sizeof part, " Cut: %s.", r->cut_words);
        collect_words_add(words, sizeof words, part);
    }
    if (r->check_words[0]) {
        snprintf(part, sizeof part, " Checked: %s.", r->check_words);
        collect_words_add(words, sizeof words, part);
    }
    // The pointer to the image and profile tools is added last, so it is the first part dropped
    // when the sentence is full.
    snprintf(part, sizeof part, " Next: result_image {run: \"%s\"} shows the workpiece, run_profile {run: \"%s\"} its lines.",
             r->id, r->id);
    collect_words_add(words, sizeof words, part);

    // Kept with the run: the program's text, the result under its hash, the profile and the scene.
    char *text = have_src ? strdup(prog.text) : nullptr;
    // The result text is kept under the hash of the program's text, only when the source loaded.
    if (text) kept_store(program_hash(text, strlen(text)), b.text);
    char *kept_profile = nullptr;
    if (profile) {
        jb_buf pj{};
        jb_json(&pj, profile);
        // A profile over COLLECT_PROFILE_MAX is dropped unless the run asked to keep it.
        if (pj.len < COLLECT_PROFILE_MAX || r->keep_profile) kept_profile = jb_take(&pj);
        jb_free(&pj);
    }
    char *scene = nullptr;
    // The scene is asked for with max 256 and kept as text; no answer leaves it null.
    if (json_node *sc = rq(c, "{\"cmd\":\"scene\",\"max\":256}", 60)) {
        jb_buf sj{};
        jb_json(&sj, sc);
        scene = jb_take(&sj);
        json_free(sc);
    }
    // Every result field is swapped in under one lock and the old buffers are freed; b's buffer
    // passes to the run, so it is not freed below.
    plat_mutex_lock(pool.lock);
    jb_free(&r->result);
    r->result = b;
    snprintf(r->words, sizeof r->words, "%s", words);
    // Empty for a completed run; otherwise the reason, or how the run ended when there is none.
    snprintf(r->why, sizeof r->why, "%s", e.completed ? "" : e.why[0] ? e.why : e.ended);
    r->worst_margin = s.margin;
    free(r->text);
    r->text = text;
    free(r->profile);
    r->profile = kept_profile;
    free(r->scene);
    r->scene = scene;
    plat_mutex_unlock(pool.lock);

    src_free(&prog);
    run_issues_free(&is);
    jb_free(&l.alarms);
    jb_free(&l.errors);
    jb_free(&l.messages);
    json_free(prof);
    json_free(sum);
    json_free(st);
    return true;
}

}   // namespace

// The result is read only when following succeeded; otherwise the run's error is already set.
void run_collect(ai_run *r, ai_call *c)
{
    collect_exit x;
    if (!collect_follow(r, c, &x)) return;
    collect_result(r, c, &x);
}

// The thread builds its own call from the run's machine, client, window flag and owner, collects,
// then always calls run_finish, even after a failed collection, before freeing the call's buffers.
void run_thread(void *arg)
{
    ai_run *r = (ai_run *)arg;
    plat_thread_name("mcp run");
    ai_call c{};
    c.machine = r->machine;
    snprintf(c.client, sizeof c.client, "%s", r->client);
    c.window_ui = r->from_window;
    c.call_no = r->owner;
    run_collect(r, &c);
    run_finish(r, &c);
    jb_free(&c.out);
    jb_free(&c.machine_json);
    jb_free(&c.issues);
    jb_free(&c.image);
}
