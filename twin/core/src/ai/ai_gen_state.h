// The program-generation states a run may hold: the set-ups of a job generated in several
// set-ups, and the closed loop's state. The generation tools fill them; a run frees them with
// gen_setups_free and gen_loop_free.
#pragma once

#include <cstdint>

struct json_node;

enum { GEN_SETUP_BUFS = 5, GEN_TEMPS = 9, GEN_LOOP_VALUES = 4, GEN_LOOP_BUFS = 4 };
// The loop record's parts: the job's features (as the loop left them), the request's "cutting" and
// the job as saved; the program, the options (a gen_params_t), the author and the stage prefix.
enum { GEN_LOOP_FEATURES = 0, GEN_LOOP_CUTTING, GEN_LOOP_JOB };
enum { GEN_LOOP_PROGRAM = 0, GEN_LOOP_OPTIONS, GEN_LOOP_AUTHOR, GEN_LOOP_PREFIX };

struct gen_setup_entry {
    json_node *value;
    char *bufs[GEN_SETUP_BUFS];   // heap texts, or null
    char tmp[700];                // its temporary file; empty for none
};

struct gen_setups {
    int32_t count;
    gen_setup_entry *entries;     // heap array of count entries
    char temps[GEN_TEMPS][700];   // further temporary files; empty slots unused
    double temp_mm3[GEN_TEMPS];   // the removed volume of the workpiece each holds
};

struct gen_loop {
    json_node *values[GEN_LOOP_VALUES];
    char *bufs[GEN_LOOP_BUFS];
};

void gen_setups_free(gen_setups *s);   // null allowed; removes its temporary files
void gen_loop_free(gen_loop *l);       // null allowed
