// program_optimize: a program made faster on two hidden copies of the set-up - the original run,
// the optimiser's plan run (and corrected) on the second, the two compared into a verdict, and the
// better program saved as a version by the optimizer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/ai_osum.h"

struct ai_call;
struct jb_buf;
struct json_node;
struct opt_result_t;
struct opt_travel_t;

int t_optimize_gcode(ai_call *c);
// The worker of an optimisation run (thread "mcp optimize"); the run is an ai_run.
void opt_thread(void *run);

// The verdict on an optimised run against the original; 1 when it is better in every respect.
int opt_verdict_text(const osum_t *before, const osum_t *after, char *text, size_t size);
// Appends the note on a heavy line the plan did not change to both verdicts (English, the user's
// language).
void verdict_peak_note(char *english, size_t esize, char *local, size_t lsize, int32_t line, double force);

// Asks the call's twin for the height of what lies under each air move (6 mm about its path);
// NaN where nothing is known.
void opt_clearances(ai_call *c, opt_travel_t *travels, int32_t count);

// Seconds the call waits for its run: budget_s (40 by default), at least 1, at most wait_max().
double opt_budget(const json_node *args);

// What the result JSON is written from.
struct opt_outcome_t {
    bool optimized;
    char verdict[600], verdict_loc[1600];
    osum_t before, after;
    int32_t runs;              // runs of the optimised program, 1 .. 3
    bool arcs;                 // the arcs goal as it was used
    const opt_result_t *plan;
    const char *name;
    int32_t saved_version;     // 0: not saved
    char saved_path[700];
};
void opt_put_result(jb_buf *b, const opt_outcome_t *o);
