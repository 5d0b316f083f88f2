// The rules of a finished run, apart from the twin: the peaks and the worst chatter line of its
// line profile, the issues found between the baseline and the final summary, how it ended, and
// the result sentence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/json.h"

struct scan_lists;

// What the line profile scan finds.
struct run_scan {
    int32_t max_line;              // highest line with time spent
    int32_t worst_line, over_1;    // the worst chatter line, lines with margin above 1
    double margin, depth, best_s, best_alim, rpm, s;
    double force, power, load, ap, ae, ferr, chip;   // peaks
    char ranges[120];              // "3-5, 9, ..."
};

// The issues of a run: a JSON list body and its count for each list; the first six issue
// sentences also joined for the result sentence.
struct run_issues {
    jb_buf issues, expected, words;
    int32_t issue_count, expected_count;
};

// What decides how a run ended.
struct run_end_facts {
    bool met, stopped, out_of_time, on_window;
    int32_t failed, end_code;          // "job.failed", "job.end"
    int32_t line, lines;               // L and N of "at line %d of %d"
    int32_t alarms, errors;            // alarm and error lines among the answers
    int32_t alarm_code, error_code;
    const char *alarm_text, *error_text, *stop_reason;
    double timeout_s;
};

struct run_ending {
    const char *ended;   // "done", "stopped_on_request", ...
    char why[300];       // empty for "done" and "incomplete"
    bool completed;
};

enum { RUN_WORDS_ISSUES = 6 };
constexpr double RUN_POWER_RATING_W = 800;   // the KR-5 spindle's rating

// Scans the rows of "per_line" (line order); null or empty leaves the scan zero.
void run_scan_profile(const json_node *per_line, run_scan *s);
// Fills the issues from the summaries at the start and the end; preview is a JSON array or null.
void run_find_issues(const json_node *base, const json_node *now, const run_scan *s, const scan_lists *l,
                     const json_node *preview, bool through_expected, run_issues *out);
void run_issues_free(run_issues *i);
// The chatter sentence of a scan whose margin is above 1.
void run_chatter_words(const run_scan *s, char *out, size_t size);
void run_ending_of(const run_end_facts *f, run_ending *e);
// The result sentence's opening and issues (items 1 to 3 of the sentence).
void run_sentence(const run_ending *e, double seconds, int32_t line, int32_t lines, const char *started,
                  const run_issues *i, char *out, size_t size);
