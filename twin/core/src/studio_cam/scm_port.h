// The main window and the generator dialog sit above the CAM job page's model; it reaches them
// only through this record, which the program's wiring fills. An unset entry answers "no",
// "none" or an empty text.
#pragma once

#include <cstdint>

struct bridge_state_t;

struct scm_port {
    int32_t (*sm_outline)(void);                                   // the program outline's count
    double (*sm_gen_lines_time)(int first, int last);              // twin seconds of lines, -1 unknown
    const char *(*sm_tool_table)(int row, int *number, bool *current);   // a tool-table row's spec
    const char *(*sm_tool_name)(const char *spec);
    bool (*sgn_tool_start)(const char *tool, const char *args);
    bool (*sgn_tool_busy)(void);
    const char *(*sgn_last_result)(void);
    const char *(*sgn_last_check)(void);
    bool (*sgn_checking)(void);
    bool (*sgn_start_job)(const char *job_json);
    bool (*sgn_start_setups)(const char *job_json);
    bool (*sgn_start_nest)(const char *job_json);
    int32_t (*sgn_generated)(void);                                // the generation counter
    const char *(*sed_setup_json)(void);                           // the set-up document text
};

// The record the model reads; the wiring writes its entries once at start.
scm_port *scm_port_get(void);

// The answers of the entries, "none" or empty when unset.
int32_t scm_outline(void);
int32_t scm_generated(void);
const char *scm_setup_json(void);
