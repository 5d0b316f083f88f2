// Drilling cycles, rigid tapping and threading: the checks of their blocks, their set-up in the
// block's execution, and the jobs that queue their moves one planner slot at a time.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

// Checks of G73, G81-G89, G33, G33.1 and G76: 0 or an error code.
int kn_cycle_check(const kn_kernel *k, ngc_block *b);

// Set-ups from the block's execution, with the block's rapid and feed (or synchronised) motion
// requests. In the check state they run to the end at once. 0 when done, KN_LATER when the
// channel's job continues (`fn` is then the job to start or chain).
uint32_t kn_cycle_begin(kn_kernel *k, const ngc_block *b, const kn_line_data *rapid,
                        const kn_line_data *feed, kn_job_fn *fn);
uint32_t kn_tap_begin(kn_kernel *k, const ngc_block *b, const kn_line_data *rapid,
                      const kn_line_data *sync, kn_job_fn *fn);
uint32_t kn_thread_begin(kn_kernel *k, const ngc_block *b, const kn_line_data *rapid,
                         const kn_line_data *sync, kn_job_fn *fn);

int job_cycle(kn_kernel *k, kn_job *job);
int job_thread(kn_kernel *k, kn_job *job);
int job_tap(kn_kernel *k, kn_job *job);
