// Splines (G5 cubic, G5.1 quadratic): their block check, and the curve cut into short straight
// moves with an adaptive parameter step, queued by the channel's job while the planner has room.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

int kn_spline_check(const kn_kernel *k, ngc_block *b);   // 0 or an error code

// Sets the spline up from the position to the block's target; `prev` is the tangent of the G5
// before it.
void spline_start(kn_kernel *k, const ngc_block *b, const double *prev, const kn_line_data *feed);
// The next parameter and point of the curve; false once the end was taken.
bool spline_next(kn_spline *s, float *t, float point[2]);
float bez_eval(const float ctrl[4][2], int coord, float t);
// Queues pieces while the planner has room: 0 when the curve is done, KN_BUSY for more later,
// KN_LATER after a soft-limit stop. The check state walks the curve testing the limits only.
uint32_t kn_spline_run(kn_kernel *k);
int job_spline(kn_kernel *k, kn_job *job);
