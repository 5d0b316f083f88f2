// Judging a generated or optimised program by a run of it: the run on a hidden twin condensed into
// one summary (completed, time, peaks, removed volume, events, alarms and errors, the comparison
// with the design part), the summary narrowed to the lines an optimiser's plan changed, and the
// "operations" list that describes a generated program operation by operation.
#pragma once

#include <cstdint>

#include "ai/ai_remedy.h"
#include "cam/cam_gen.h"
#include "foundation/json.h"

struct ai_call;
struct ai_run;
struct opt_result_t;

struct osum_t {
    bool completed;
    double time_s;
    double max_force_n, max_chip_mm, max_chatter_margin, max_load_pct;
    double removed_mm3;
    double starved_s;
    int32_t rapid_cuts, stopped_cuts, collisions, near_misses;
    int32_t alarms, errors;
    int32_t first_alarm;
    int32_t last_line;
    bool compared;
    double in_tolerance_pct, max_left_mm, max_cut_in_mm;
    char replay_hash[24];
};

// The optimisation data of one operation: the time before and after, then for each of the eight
// change codes (chip, force, power, air, limit, retract, lobe, chipload) the count of lines and
// the ranges before and after.
enum { OSUM_OPT_VALUES = 42 };

// Runs the program on the call's (hidden) twin to its end and summarises it; *profile gets the
// per-line profile (the caller frees it). False with the call's error set.
bool run_sync(ai_call *c, ai_run *r, const char *program, osum_t *s, json_node **profile);
void count_lines(osum_t *s, const json_node *take);
void osum_lines(osum_t *s, const json_node *profile);
void osum_of_run(const ai_run *r, osum_t *s);
// The optimised run's summary narrowed to the lines the plan changed; the threshold, or 0 with
// the peak force and line of an unchanged line above it.
double osum_by_plan(osum_t *s, const json_node *first_profile, const json_node *opt_profile, const opt_result_t *plan,
                    double *peak_force, int32_t *peak_line, double reference);
void put_osum(jb_buf *b, const osum_t *s);
// per_op: REMEDY_FEATS reason sets, or null for the job's; opt: one row per operation, or null.
void put_operations(jb_buf *b, const gen_info_t *info, const why_rec *job, const why_rec *per_op,
                    const json_node *features, const json_node *cutting, const gen_params_t *p, bool by_operator,
                    const double (*opt)[OSUM_OPT_VALUES]);
// 'f' floor, 's' surface, 'w' wall, 'r' rough, 'o' other.
char pass_kind(const gen_info_t *info, const char *op, int32_t line);
