// The rules of a finished run: the line profile scan, the issues table in its order, the ending
// table and the result sentence. Plain functions over the summaries and answers, so the rules
// are the same whether the collection or a test feeds them.
#include "ai/ai_run.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_results.h"
#include "ai/ai_runs.h"

// ---- the line profile scan -------------------------------------------------------------------

static double run_row(const json_node *row, const char *key)
{
    // A missing field reads as 0, the default handed to jnum, so a row without a key never raises
    // a peak or a margin above zero.
    return jnum(row, key, 0);
}

static void run_add_range(run_scan *s, int32_t *ranges, int32_t first, int32_t last)
{
    // Each call counts one range, but only the first four are written; the fifth appends ", ..."
    // once and later ones only count. For example, ranges 3-5, 9, 12, 14 and 20 give "3-5, 9, 12,
    // 14, ...".
    int32_t n = (*ranges)++;
    if (n > 4) return;
    size_t used = strlen(s->ranges);
    if (n == 4) {
        // The check leaves room for the five characters of ", ..." and the terminator.
        if (used + 5 < sizeof s->ranges) strcat(s->ranges, ", ...");
        return;
    }
    char one[48];
    const char *sep = n ? ", " : "";
    if (first == last) snprintf(one, sizeof one, "%s%d", sep, first);
    else snprintf(one, sizeof one, "%s%d-%d", sep, first, last);
    // The 24 spare bytes keep space for a later ", ..."; a range that would not fit is dropped,
    // though the counter has already moved on.
    if (used + strlen(one) + 24 < sizeof s->ranges) strcat(s->ranges, one);
}

static void run_peak(double *peak, double v)
{
    // Peaks start at 0 from the zeroed scan, so negative values never register.
    if (v > *peak) *peak = v;
}

void run_scan_profile(const json_node *per_line, run_scan *s)
{
    *s = run_scan{};
    // A null or non-array input gives no rows, and the scan stays all zero.
    size_t n = per_line && per_line->kind == JSON_ARRAY ? per_line->count : 0;
    // An open_first of 0 means no range is open, so a row numbered 0 never opens one.
    int32_t ranges = 0, open_first = 0, open_last = 0;
    for (size_t i = 0; i < n; i++) {
        const json_node *row = per_line->items[i];
        int32_t line = (int32_t)run_row(row, "line");
        double margin = run_row(row, "margin"), cut = run_row(row, "cut_mm");
        // Only rows that took at least 1 ms count towards the highest line.
        if (run_row(row, "t_s") >= 0.001 && line > s->max_line) s->max_line = line;
        // The strict comparison lets the first of several equal margins win. Margins of 0 or below
        // never fill these fields, since the scan starts at 0.
        if (margin > s->margin) {
            s->margin = margin;
            s->depth = run_row(row, "ap_mm");
            s->best_s = run_row(row, "best_s");
            s->best_alim = run_row(row, "best_alim_mm");
            s->rpm = run_row(row, "rpm");
            s->s = run_row(row, "s");
            s->worst_line = line;
        }
        if (margin > 1) {
            s->over_1++;
            if (!open_first) open_first = line;
            open_last = line;
        } else if (open_first && (margin > 0 || cut > 0)) {
            run_add_range(s, &ranges, open_first, open_last);
            open_first = 0;
        }
        run_peak(&s->force, run_row(row, "force_n"));
        run_peak(&s->power, run_row(row, "power_w"));
        run_peak(&s->load, run_row(row, "load_pct"));
        run_peak(&s->ap, run_row(row, "ap_mm"));
        run_peak(&s->ae, run_row(row, "ae_mm"));
        run_peak(&s->ferr, run_row(row, "ferr_mm"));
        // Chip thickness counts only where the cut is at least 0.01 deep, so grazing rows do not
        // set the peak.
        if (run_row(row, "ap_mm") >= 0.01) run_peak(&s->chip, run_row(row, "chip_mm"));
    }
    // A range still open after the last row is closed here.
    if (open_first) run_add_range(s, &ranges, open_first, open_last);
}

// ---- the issues --------------------------------------------------------------------------------

static void run_item(jb_buf *list, int32_t *count, const char *text)
{
    // Lists are JSON bodies without brackets: a comma goes before every item but the first, and
    // the count goes up by one.
    if ((*count)++) jb_puts(list, ",");
    jb_str(list, text);
}

static void run_issue(run_issues *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void run_issue(run_issues *out, const char *fmt, ...)
{
    char text[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Every issue goes into the list, but only the first RUN_WORDS_ISSUES reach the words. The
    // first is led by a space and the rest by "; ", which run_sentence relies on after
    // "issue(s):".
    if (out->issue_count < RUN_WORDS_ISSUES) jb_putf(&out->words, "%s%s", out->issue_count ? "; " : " ", text);
    run_item(&out->issues, &out->issue_count, text);
}

static void run_expected(run_issues *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void run_expected(run_issues *out, const char *fmt, ...)
{
    // Expected items go only into their own list and never into the words.
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    run_item(&out->expected, &out->expected_count, text);
}

static const char *run_text(const json_node *j, const char *path, const char *def)
{
    json_node *v = j ? json_path(const_cast<json_node *>(j), path) : nullptr;
    // This gives def for a null tree, a missing path, a non-string, or an empty string.
    return v && v->kind == JSON_STRING && v->text[0] ? v->text : def;
}

static void run_collisions(const json_node *base, const json_node *now, run_issues *out)
{
    // Counts are the rise since the baseline summary, so collisions that were there before the run
    // never report.
    double n = dnum(base, now, "collisions");
    if (n <= 0) return;
    const char *what = run_text(now, "first_collision", "see the twin");
    json_node *pos = json_get(const_cast<json_node *>(now), "first_collision_pos");
    // The position is quoted only when it is an array of exactly three entries, read through the
    // path keys "0", "1" and "2".
    if (pos && pos->kind == JSON_ARRAY && pos->count == 3)
        run_issue(out, "%.0f collision(s): %s at machine position [%.2f, %.2f, %.2f] mm, %.2f s", n, what,
                  jnum(pos, "0", 0), jnum(pos, "1", 0), jnum(pos, "2", 0), jnum(now, "first_collision_s", 0));
    else
        run_issue(out, "%.0f collision(s): %s", n, what);
}

static void run_stock(const json_node *base, const json_node *now, bool through_expected, run_issues *out)
{
    double n;
    // Each counter is reported only when it has risen since the baseline, in this fixed order,
    // which also decides which issues reach the six-item words.
    if ((n = dnum(base, now, "stock.rapid_cuts")) > 0)
        run_issue(out, "%.0f rapid move(s) into material (%.3f mm3 cut at rapid rate)", n,
                  dnum(base, now, "stock.rapid_mm3"));
    if ((n = dnum(base, now, "stock.stopped_cuts")) > 0)
        run_issue(out, "%.0f cut(s) with the spindle stopped or still ramping up", n);
    if (dnum(base, now, "stock.holder_hits") > 0)
        run_issue(out, "the tool holder or shank hit the workpiece: %s", run_text(now, "stock.holder_hit", ""));
    if ((n = dnum(base, now, "stock.jams")) > 0) run_issue(out, "%.0f jammed cut(s): feed per tooth too high for the tool", n);
    if ((n = dnum(base, now, "stock.tool_overloads")) > 0) {
        double limit = jnum(now, "stock.root_stress.limit_mpa", 0);
        // When the peak root stress rose during the run, the message quotes it. Otherwise it
        // quotes only the limit.
        if (dnum(base, now, "stock.root_stress.max_mpa") > 0)
            run_issue(out, "%.0f cut(s) over the tool's strength (bending at the flute root up to %.0f MPa, it takes %.0f): "
                      "at risk of breaking", n, jnum(now, "stock.root_stress.max_mpa", 0), limit);
        else
            run_issue(out, "%.0f cut(s) over the tool's strength (bending at the flute root over the %.0f MPa it takes): "
                      "at risk of breaking", n, limit);
    }
    double below = dnum(base, now, "stock.through_bottom_mm3");
    // Less than 0.01 below the bottom is ignored.
    if (below <= 0.01) return;
    json_node *plate = json_path(const_cast<json_node *>(now), "setup.sacrificial_cut_mm");
    // The order decides the wording. A program meant to cut through always counts as expected.
    // Without a numeric plate depth it is an issue. A plate depth of 0.005 or more means the cut
    // reached the plate; anything less means it only reached the tape.
    if (through_expected)
        run_expected(out, "cut through the bottom of the blank, as the program means to (its cut-outs and holes "
                          "through): %.2f mm3 below it", below);
    else if (!plate || plate->kind != JSON_NUMBER)
        run_issue(out, "cut through the bottom of the blank: %.2f mm3 below it", below);
    else if (plate->number >= 0.005)
        run_expected(out, "cut through the bottom of the blank into the sacrificial plate under it, %.2f mm deep "
                          "(%.2f mm3 below the blank)", plate->number, below);
    else
        run_expected(out, "cut through the bottom of the blank into the tape over the sacrificial plate, the plate "
                          "untouched (%.2f mm3 below the blank)", below);
}

static void run_near(const json_node *base, const json_node *now, bool through_expected, run_issues *out)
{
    double n = dnum(base, now, "near_misses");
    if (n <= 0) return;
    const char *what = run_text(now, "near_what", "");
    // Near misses of the tool and the table are expected only when the program is meant to cut
    // through; any other kind stays an issue.
    if (through_expected && !strcmp(what, "tool/table"))
        run_expected(out, "%.0f near miss(es) of the tool and the table, closest %.3f mm: cutting through the blank", n,
                     jnum(now, "near_min_mm", 0));
    else
        run_issue(out, "%.0f near miss(es), closest %.3f mm: %s", n, jnum(now, "near_min_mm", 0), what);
}

static void run_drives(const json_node *base, const json_node *now, run_issues *out)
{
    static const char run_axes[] = "XYZ";
    char path[40], causes[201] = "";
    // causes holds up to three axis causes of at most 50 characters each, and snprintf truncates
    // anything beyond the buffer.
    double rose = 0, lost[3], worst = 0;
    for (int a = 0; a < 3; a++) {
        snprintf(path, sizeof path, "drive_alarms.%d", a);
        // Alarm rises are summed over X, Y and Z; lost steps are kept per axis for the message.
        rose += dnum(base, now, path);
        snprintf(path, sizeof path, "lost_steps.%d", a);
        lost[a] = dnum(base, now, path);
        worst = fmax(worst, lost[a]);
        snprintf(path, sizeof path, "drive_alarm_causes.%d", a);
        const char *cause = run_text(now, path, "");
        size_t used = strlen(causes);
        if (cause[0])
            snprintf(causes + used, sizeof causes - used, "%s%c %.50s", used ? ", " : "", run_axes[a], cause);
    }
    if (rose > 0) run_issue(out, "drive alarm(s): %s", causes[0] ? causes : "see the twin");
    // The message appears only when some axis lost more than 2 steps, and it then prints all three
    // axes.
    if (worst > 2)
        run_issue(out, "lost steps X/Y/Z: %.0f %.0f %.0f (1.25 um each): the drives fell behind", lost[0], lost[1], lost[2]);
    if (dnum(base, now, "setup.slips") > 0)
        run_issue(out, "the workpiece slipped in its fixture (%.3f, %.3f mm)", jnum(now, "setup.slip_mm.0", 0),
                  jnum(now, "setup.slip_mm.1", 0));
}

// Each {code, text} item of a scan list as "ALARM:%.0f - %s".
static void run_coded(const jb_buf *list, const char *prefix, run_issues *out)
{
    // An empty list has no text and adds nothing.
    if (!list->text) return;
    jb_buf wrap{};
    // The list body is wrapped in brackets so it parses as a JSON array. A failed parse gives
    // null, and the loop then adds nothing.
    jb_putf(&wrap, "[%s]", list->text);
    json_node *items = json_parse(wrap.text, nullptr, 0);
    for (size_t i = 0; items && i < items->count; i++)
        run_issue(out, "%s%.0f - %s", prefix, jnum(items->items[i], "code", 0), run_text(items->items[i], "text", ""));
    json_free(items);
    jb_free(&wrap);
}

void run_find_issues(const json_node *base, const json_node *now, const run_scan *s, const scan_lists *l,
                     const json_node *preview, bool through_expected, run_issues *out)
{
    *out = run_issues{};
    // The calls run in order: collisions, stock, near misses, drives, power, VFD, chatter, alarm
    // and error lines, then preview. This order fixes the order of the issues and which of them
    // reach the words.
    run_collisions(base, now, out);
    run_stock(base, now, through_expected, out);
    run_near(base, now, through_expected, out);
    run_drives(base, now, out);
    if (s->power > RUN_POWER_RATING_W)
        run_issue(out, "spindle overload: cutting power peaked at %.0f W, above the spindle's %.0f W rating - usually a "
                       "plunge or a feed that is too fast", s->power, RUN_POWER_RATING_W);
    const char *fault = run_text(now, "spindle.fault", "");
    if (fault[0]) run_issue(out, "VFD fault: %s", fault);
    // The chatter sentence needs the worst row found by run_scan_profile, and it is written only
    // for margins above 1.
    if (s->margin > 1) {
        char chatter[700];
        run_chatter_words(s, chatter, sizeof chatter);
        run_issue(out, "%s", chatter);
    }
    // The scan lists are optional; with none, alarms and errors from the answers are left out.
    if (l) {
        run_coded(&l->alarms, "ALARM:", out);
        run_coded(&l->errors, "error:", out);
    }
    for (size_t i = 0; preview && preview->kind == JSON_ARRAY && i < preview->count; i++)
        run_issue(out, "preview: %s", run_text(preview->items[i], "text", ""));
}

void run_issues_free(run_issues *i)
{
    jb_free(&i->issues);
    jb_free(&i->expected);
    jb_free(&i->words);
    *i = run_issues{};
}

void run_chatter_words(const run_scan *s, char *out, size_t size)
{
    char where[200] = "", speed[80] = " at that speed", advice[300] = "";
    // The "where" part appears only when a worst line was found.
    if (s->worst_line > 0)
        snprintf(where, sizeof where, " on %d line(s) (%s), worst at line %d", s->over_1, s->ranges, s->worst_line);
    // Without both S and rpm, the sentence keeps " at that speed".
    if (s->s > 0 && s->rpm > 0) snprintf(speed, sizeof speed, " at S%.0f (%.0f rpm under load)", s->s, s->rpm);
    // With no depth, the stable depth cannot be derived, so only the margin is given.
    if (s->depth <= 0) {
        snprintf(out, size, "chatter%s: stability margin %.2f > 1 (the depth of cut is that many times the stable depth)",
                 where, s->margin);
        return;
    }
    // For example, a depth of 2 at margin 1.6 gives a stable depth of 1.25, and the advice becomes
    // at most 0.8 × 1.25 = 1.00 mm.
    double stable = s->depth / s->margin;
    if (speed_helps(s->best_s, s->best_alim, s->depth, s->s, s->rpm, nullptr)) {
        char there[80] = "any depth";
        // A best_alim of 998 or more is written as "any depth". Otherwise best_alim 3 at depth 2
        // reads "3.00 mm, 1.5 times this cut".
        if (s->best_alim < 998)
            snprintf(there, sizeof there, "%.2f mm, %.1f times this cut", s->best_alim, s->best_alim / s->depth);
        snprintf(advice, sizeof advice, "run it at S%.0f instead (stable to %s there), or cut at most %.2f mm deep",
                 s->best_s, there, 0.8 * stable);
    } else {
        snprintf(advice, sizeof advice, "cut at most %.2f mm deep there (80 %% of the stable depth; no speed from 0.7 to "
                                        "1.8 times this one allows half as deep again)", 0.8 * stable);
    }
    snprintf(out, size, "chatter%s: stability margin %.2f > 1 - the cut there is %.2f mm deep, %.1f times the stable "
                        "depth (about %.2f mm)%s; %s", where, s->margin, s->depth, s->margin, stable, speed, advice);
}

// ---- the ending ----------------------------------------------------------------------------------

void run_ending_of(const run_end_facts *f, run_ending *e)
{
    *e = run_ending{};
    // L and N feed every "at line L of N" below.
    int L = f->line, N = f->lines;
    // Checks go in priority order. "done" needs every condition clean, so a run that met its goal
    // with one alarm line still ends as "alarm". A stop request beats alarms, alarms beat errors,
    // and errors beat the end codes and the timeout.
    if (f->met && !f->stopped && f->failed == 0 && !f->alarms && !f->errors) {
        e->ended = "done";
        e->completed = true;
    } else if (f->stopped) {
        e->ended = "stopped_on_request";
        snprintf(e->why, sizeof e->why, "Stopped on request (%s) at line %d of %d",
                 f->stop_reason && f->stop_reason[0] ? f->stop_reason : "a stop", L, N);
    } else if (f->alarms) {
        e->ended = "alarm";
        snprintf(e->why, sizeof e->why, "Stopped by ALARM:%d (%s) at line %d of %d", f->alarm_code,
                 f->alarm_text ? f->alarm_text : "", L, N);
    } else if (f->errors || f->end_code == 4) {
        e->ended = "error";
        snprintf(e->why, sizeof e->why, "Stopped by error:%d (%s) at line %d of %d", f->error_code,
                 f->error_text ? f->error_text : "", L, N);
    } else if (f->end_code == 2) {
        e->ended = "stopped";
        if (f->on_window)
            snprintf(e->why, sizeof e->why, "Stopped in the window at line %d of %d (the user's Stop, or machine_control "
                                            "stop: log_query tells who)", L, N);
        else
            snprintf(e->why, sizeof e->why, "Stopped at line %d of %d (machine_control stop)", L, N);
    } else if (f->end_code == 3) {
        e->ended = "reset";
        snprintf(e->why, sizeof e->why, "Interrupted by a reset at line %d of %d", L, N);
    } else if (f->out_of_time) {
        e->ended = "timed_out";
        snprintf(e->why, sizeof e->why, "Not finished: the %.0f s of machine time allowed (timeout_s) ran out at line %d "
                                        "of %d", f->timeout_s, L, N);
    } else {
        // "incomplete" leaves why empty, so run_sentence falls back to its "Did NOT complete"
        // form.
        e->ended = "incomplete";
    }
}

void run_sentence(const run_ending *e, double seconds, int32_t line, int32_t lines, const char *started,
                  const run_issues *i, char *out, size_t size)
{
    // The start note goes after a comma only when it is non-empty.
    const char *sep = started && started[0] ? ", " : "", *st = started ? started : "";
    jb_buf b{};
    if (e->completed) jb_putf(&b, "Completed in %.2f s of machine time%s%s; ", seconds, sep, st);
    else if (e->why[0]) jb_putf(&b, "%s, after %.2f s of machine time%s%s; ", e->why, seconds, sep, st);
    else
        jb_putf(&b, "Did NOT complete cleanly in %.2f s of machine time (it ended at line %d of %d)%s%s; ", seconds, line,
                lines, sep, st);
    // The words already start with a space, so two issues read "2 issue(s): a; b.".
    if (i->issue_count) jb_putf(&b, "%d issue(s):%s.", i->issue_count, i->words.text ? i->words.text : "");
    else jb_puts(&b, "no issues found.");
    // Expected items add one fixed sentence; their own texts are not quoted here.
    if (i->expected_count)
        jb_puts(&b, " As the program means to: it cut through the blank's bottom (its cut-outs and holes) - keep the depth.");
    // The sentence is cut to size by snprintf.
    snprintf(out, size, "%s", b.text ? b.text : "");
    jb_free(&b);
}
