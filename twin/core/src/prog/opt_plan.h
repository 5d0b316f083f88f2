// The program optimiser's plan: new spindle speeds per tool, new feeds per line, runs of short
// moves merged into one move or one arc, lower retracts over measured travels, and a correction
// of the plan from a second run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prog/opt_model.h"

struct json_node;

struct opt_change_t {
    int32_t line;       // 1-based file line, 0 when unknown
    char what[8];       // "S", "F", "Z", "merge" or "arc"
    double before, after;
    char why[96];
    char code[12];
};

struct opt_result_t {
    char *text;         // the new program
    opt_change_t *changes;
    int32_t n_changes, cap_changes;
    int32_t feeds_changed, speeds_changed, lines_merged, arcs, retracts_lowered, lines_corrected, lines_before,
        lines_after;
    char notes[601];
    opt_model_t *model;
};

struct opt_travel_t {
    int32_t line;           // 1-based line of the rise
    int32_t n;              // travel points, 1 .. 16
    double pt[16][2];       // the first is the rise's position
    double z_up, z_before, z_down;
    // Highest point under the travel, blank and fixture parts alike (a retract lowered over the
    // blank alone could meet a clamp); NaN until the caller measures it.
    double clearance;
};

// Plans and writes the new program into res (cleared first). False with "out of memory reading the
// program" or "no per-line profile of a run of the program" in err; the caller frees res either way.
bool opt_plan(const char *text, json_node *profile, const opt_goals_t *goals, const opt_travel_t *travels,
              int32_t n_travels, opt_result_t *res, char *err, size_t errlen);
// The travels between a rise and a descent of the program (the caller frees them), or null.
opt_travel_t *opt_rapids(const char *text, int32_t *count);
// Lowers the raised feeds a second run shows above a limit; the number of places corrected.
int32_t opt_correct(opt_result_t *res, json_node *profile);

// Merges and arcs planned again from the lines' feeds (used by the plan and its correction).
void opt_plan_merges(opt_model_t *m, opt_result_t *res);
