// The main window and the generator dialog sit above the CAM job page's model; it reaches them
// only through this record, which the program's wiring fills. An unset entry answers "no",
// "none" or an empty text.
#pragma once

#include <cstdint>

struct bridge_state_t;

// A tool call's completion on the window thread: the user value, the result text or null, the
// error text or null.
typedef void (*scm_done_fn)(void *user, const char *result, const char *error);
// A generation start: the job's JSON, name, title, description, the verify switch, the twin's
// state and a 700-byte buffer for the reason it was refused.
typedef bool (*scm_start_fn)(const char *job_json, const char *name, const char *title, const char *description,
                             bool verify, const bridge_state_t *state, char *reason);

struct scm_port {
    int32_t (*sm_outline)(void);                                   // the program outline's count
    double (*sm_gen_lines_time)(int first, int last);              // twin seconds of lines, -1 unknown
    const char *(*sm_tool_table)(int row, int *number, bool *current);   // a tool-table row's spec
    const char *(*sm_tool_name)(const char *spec);
    bool (*sgn_tool_start)(const char *tool, const char *args, scm_done_fn done, void *user);
    bool (*sgn_tool_busy)(void);
    const char *(*sgn_last_result)(const char **name, int32_t *seq);   // the last answer, its program
    const char *(*sgn_last_check)(int32_t *seq);                      // the last set-up check
    bool (*sgn_checking)(void);
    scm_start_fn sgn_start_job;                                    // "features"
    scm_start_fn sgn_start_setups;                                 // "setups"
    bool (*sgn_start_nest)(const char *features, const char *nest, const char *name, const char *title,
                           const char *description, bool verify, const bridge_state_t *state, char *reason);
    int32_t (*sgn_generated)(void);                                // the generation counter
    const char *(*sed_setup_json)(void);                           // the set-up document text
    bool (*sm_spindle_range)(double *lowest, double *highest);     // the machine's "$31" and "$30"
};

// The record the model reads; the wiring writes its entries once at start.
scm_port *scm_port_get(void);

// The answers of the entries, "none" or empty when unset.
int32_t scm_outline(void);
int32_t scm_generated(void);
const char *scm_setup_json(void);
