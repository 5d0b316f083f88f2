// Programs run on twins as run records on threads of their own: the run table of the tool pool,
// starting, waiting for, answering, finishing and freeing runs; what a run keeps of the
// controller's output, the path samples and the curve rows; running to a pause; the loaded
// program by lines; the kept run reports; and two small readers the tools share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ai/ai_osrc.h"
#include "foundation/json.h"

struct ai_call;
struct ai_machine;
struct plat_mutex;
struct plat_thread;
struct gen_loop;
struct gen_setups;
struct ai_shape_pt;

enum { RUN_SAMPLES_MAX = 50000, RUN_CURVES_MAX = 30000, RUN_OUTPUT_MAX = 4 << 20 };

// One program run; zero-filled when made (calloc), freed by run_free.
struct ai_run {
    char id[16];                  // "r1", "o2", "r3": one counter for all prefixes
    char client[64];
    uint8_t from_window;          // started from the window's own user interface
    ai_machine *machine;
    uint32_t owner;               // the starting call's number: the slot's busy mark
    char program[96];
    double timeout_s;             // simulated seconds allowed; 3600 when not given
    double deadline;              // plat_now() by which a run within a call hands over; 0 none
    json_node *baseline;          // the twin's "summary" at the start
    jb_buf answers;               // controller lines kept, each with a line end, at most 4 MiB
    std::atomic<int32_t> stop_requested;
    char stop_reason[120];
    int32_t done;                 // under the pool's mutex
    int32_t lines_answered, lines;
    double elapsed_s;             // simulated seconds since the start
    double start_t;               // the twin's simulated time at the start
    jb_buf result;
    jb_buf preview_issues;
    char started[240];
    char fits[700];
    char words[1500];
    char error[700];              // why the run failed; empty when it did not
    plat_thread *thread;
    uint8_t on_window;
    int32_t stage_kind;           // 1: an optimisation run
    char stage[120];
    char machine_name[24];
    double started_utc;
    float (*samples)[9];          // t, X, Y, Z, feed, force, chip, margin, line tag
    int32_t sample_count, sample_cap;
    double sample_step;           // mm; 0 means the first 0.05
    float (*curves)[8];           // t, feed, rpm, load, force, power, chip, margin
    int32_t curve_count, curve_cap, curve_stride, curve_seen;
    int32_t check_count;          // the program's check points
    ai_shape_pt *check_points;
    double *check_data;           // the workpiece's top at each before the run
    double check_tol;             // the stock's resolution, mm
    char check_source[64];
    char check_words[600];        // the cut check's sentence; empty when not checked
    int32_t holds;                // readers holding it: never reused while above 0
    char *profile;                // the per-line profile (JSON), kept when it ended
    osrc *source;
    gen_loop *loop;
    gen_setups *setups;
    // What the collection writes besides the result and its words.
    char cut_words[400];          // the cut shape in words
    char why[300];                // how it ended, or the ending word; empty when completed
    uint8_t keep_profile;         // keep the line profile whatever its size
    uint8_t through_expected;     // the program means to cut through the blank's bottom
    char *text;                   // the program's text as the twin had it at the end
    char *scene;                  // the twin's scene answer (JSON) at the end
    double worst_margin;          // the worst chatter margin the line profile showed
    ai_machine *machine2;         // a second slot the run holds, or null
    json_node *args;              // a copy of the starting call's arguments, or null
};

// The machine limits read from a twin's summary; 0 where not known.
struct ai_limits {
    double rpm_min, rpm_max;
    double xy_feed, xy_accel, z_rate;
};

// The alarm, error and message lists scan_line fills: each a JSON list body and its count.
struct scan_lists {
    jb_buf alarms, errors, messages;
    int32_t alarm_count, error_count, message_count;
};

// A loaded program by lines: start and length of line n at index n - 1.
struct src {
    char *text;
    const char **starts;
    int32_t *lengths;
    int32_t count;
};

// The body of the thread run_start starts for a run: run_thread.
extern void (*run_body)(void *run);

bool run_add(ai_call *c, ai_run *r, const char *prefix);
bool run_start(ai_call *c, const char *program, double budget_s);
void run_wait(ai_call *c, ai_run *r, double seconds);
bool run_answer(ai_call *c, ai_run *r);
void run_finish(ai_run *r, ai_call *c);
void run_free(ai_run *r);   // null allowed
json_node *runs_copy(const json_node *v);   // a tree of its own; null for none
bool run_thread_start(ai_run *r, void (*body)(void *));
ai_run *run_find(const char *id);
ai_run *run_hold(const char *id, const char *machine);
void run_release(ai_run *r);   // lets go of a run_hold; null allowed
void run_keep_lines(ai_run *r, const json_node *answer);
void run_keep_data(ai_run *r, const json_node *answer);
void scan_line(scan_lists *l, const char *line, bool skip_alarm_11);
// 1 paused (*pause the answer's "pause", the caller frees it), 0 ended or budget spent,
// -1 cancelled or out of wall time, -2 the twin did not answer.
int run_to_pause(ai_call *c, json_node **pause, double sim_budget_s, double wall_budget_s);
bool src_load(ai_call *c, src *s);
bool src_split(src *s, char *text);   // takes the text (malloc'd); false when it is null or memory ran out
void src_put(jb_buf *b, const src *s, int32_t line);
void src_free(src *s);

// ---- kept run reports ------------------------------------------------------------------------
enum { KEPT_REPORTS = 16 };
struct kept_entry {
    uint64_t key;
    char *text;
};
extern kept_entry kept[KEPT_REPORTS];
extern uint32_t kept_next;
extern std::atomic<plat_mutex *> kept_lock;   // null until the table is made
void kept_init(void);             // makes the table once; the tool pool's start-up calls it
// The program's 64-bit hash that keys the kept reports (and every other such key).
uint64_t program_hash(const char *text, size_t len);
// Stores a copy of the report for the key: its own entry replaced, else the next in turn.
void kept_store(uint64_t key, const char *report);
json_node *kept_report(uint64_t key);   // parsed, or null

// One part of a window view request; false with "%s: one of %s" in the call's twin error.
bool show_add(ai_call *c, jb_buf *b, const char *key, const char *const *choices, const char *prefix,
              bool as_step);
void limits_from(const json_node *summary, ai_limits *l);
