// The inspection model's record and helpers shared by its two source files (planning and
// starting, results and verdicts). Nothing outside this folder includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "studio_setup/studio_inspect.h"

struct json_node;

namespace sin_m {

extern sin_view_t v;

// The planner's English reason in the user's words; 0 (and the text unchanged) when no row of
// the reasons table matches.
int cam_reason(const char *text, char *out, size_t size);
// A hole: "hole d …", or a bore that is not a circle.
bool is_hole(const char *op, const char *what);
void run_done(uintptr_t value, const char *answer, const char *error);
void result_of(const char *answer);
// Copies at most size - 1 bytes, never splitting a UTF-8 character.
void put(char *dst, size_t size, const char *src);
// A translated format written through the positional formatter, then copied as put does.
void fmt(char *dst, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace sin_m
