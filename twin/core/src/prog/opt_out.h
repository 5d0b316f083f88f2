// The program optimiser's output: the new program with its line map, the list of changes, the
// result as JSON, and the --opt-plan command line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prog/opt_plan.h"

struct jb_buf;

// Writes res->text and the line map from the model's plan (false without memory).
bool opt_out_write(opt_result_t *res);
// Lists the changes of the plan, counting speeds_changed.
void opt_out_changes(opt_result_t *res);
// The source line (1-based) of a line of the new program, 0 when unknown; *changed tells whether
// the plan touched it.
int32_t opt_line_src(const opt_result_t *res, int32_t out_line, bool *changed);
void opt_result_json(jb_buf *jb, const opt_result_t *res, int32_t max_changes);
void opt_result_free(opt_result_t *res);
// Number text: `decimals` fixed decimals, trailing zeros and point removed, never "-0".
void opt_num(char *out, size_t size, double v, int decimals);
