// The 3D kernels' parallel loop: an index range spread over a few short-lived threads for the
// length of one call, the caller doing the first chunk itself. No pool, no state between calls.
#pragma once

#include <cstdint>

typedef void (*cam_par_body_t)(void *ctx, int32_t begin, int32_t end);

// Calls body over [0, n) in up to min(processors, n / grain, 16) chunks; returns when all are done.
void cam_par_for(int32_t n, int32_t grain, cam_par_body_t body, void *ctx);
// The same with the processor count given (what cam_par_for asks the platform for).
void cam_par_for_on(int32_t n, int32_t grain, cam_par_body_t body, void *ctx, int processors);
// The same split, but each chunk takes its indices a block at a time from one shared counter, so
// that a chunk of slow indices does not keep the others waiting. For bodies whose every index is
// independent of the rest: which thread runs an index then does not change what it writes.
void cam_par_for_shared(int32_t n, int32_t grain, int32_t block, cam_par_body_t body, void *ctx);
