// The closed loop of program generation behind the call: each version run on a fresh twin, its
// chatter, load, deflection and spring passes remedied in the next, every version saved, the best
// run kept, and a clean end followed by the optimiser's feeds along the path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"
#include "foundation/json.h"

struct ai_call;
struct ai_run;
struct ai_shape_pt;

enum { LOOP_TRIES = 6, LOOP_ROWS = 9 };

// One run of the loop.
struct try_row_t {
    int32_t version;       // the stored version that ran; below 1 when not saved
    int32_t worst_line;
    double time_s;
    double margin;         // the largest chatter margin of its lines
    double load;           // the largest spindle load as a fraction of the rating
    double deflection;     // the largest finishing deflection as a multiple of 0.01 mm
    uint8_t optimised;
};

// What the loop leaves for its caller.
struct loop_log_t {
    int32_t tries;
    int32_t report_version;
    int32_t operations_version;
    int32_t kept_index;    // -1: the run ended with an error or has no result
    try_row_t rows[LOOP_ROWS];
    uint8_t optimised;
    char ended[300];
};

// The results of one run put aside while another runs.
struct kept_run_t {
    jb_buf result, answers, preview_issues;
    char *profile, *text, *scene;
    float (*samples)[9];
    int32_t sample_count, sample_cap;
    double sample_step;
    float (*curves)[8];
    int32_t curve_count, curve_cap, curve_stride, curve_seen;
    json_node *baseline;
    ai_shape_pt *check_points;
    double *check_data, check_tol;
    int32_t check_count;
    char check_words[600];
    int32_t lines_answered, lines;
    double elapsed_s, start_t;
    char words[1500];
    char cut_words[400];
};

// Runs the loop from the program saved as that version (below 1: not saved). The program text and
// the information are the loop's from then on (a null text ends the loop at once); log may be null.
void gen_loop_run(ai_run *r, ai_call *c, char *program, gen_info_t *info, int version, loop_log_t *log);
// Exchanges the run's collected results with the kept ones.
void run_swap(ai_run *r, kept_run_t *k);
void kept_free(kept_run_t *k);
// Keeps the twin's workpiece of try index i in the set-ups record's snapshot slot; nothing outside
// a job in set-ups or when the run failed.
void loop_stock(ai_call *c, ai_run *r, int index);

// One try as the decision table sees it.
struct loop_try_t {
    try_row_t row;
    int n;                    // the try's number, from 1
    const char *why;          // how the run ended; "" when it ran to its end
    bool lines;               // its per-line rows were read
    double report_margin;     // the worst chatter margin the run's collection found
    int32_t program_lines;
    bool spring;              // a spring pass is due
    bool stopped;
    int no_progress;          // tries in a row without progress, this one counted
};
double loop_score(const try_row_t *row);
// Tries in a row without progress after a try of that score.
int loop_progress(bool have_best, double best, double score, int count);
bool loop_alarm17(const loop_try_t *t);    // a remedy's matter, not an end
bool loop_disagree(const loop_try_t *t);
// The decision table up to the remedy step: true with the ending written when the loop ends there.
bool loop_decide(const loop_try_t *t, char *ended, size_t size);
