// Auxiliary inputs and outputs: the logical output states, the outputs that ride on planner
// blocks (M62/M63), outputs set at once (M64/M65), and the single input wait (M66) with its
// edge detection in the step tick.
#pragma once

#include "kn_kernel.h"

// Input-wait modes of M66 L.
enum { KN_AUX_NOW = 0, KN_AUX_RISE, KN_AUX_FALL, KN_AUX_HIGH, KN_AUX_LOW };

void kn_aux_init(kn_kernel *k);
void kn_aux_refresh(kn_kernel *k);
void kn_aux_set(kn_kernel *k, int output, bool on);
void kn_aux_sync(kn_kernel *k, int output, bool on);
void kn_aux_take(kn_aux *queue, kn_block *b, int32_t stamp);
void kn_aux_block(kn_kernel *k, kn_block *b);        // step tick: a block starts
void kn_aux_drop(kn_kernel *k);
void kn_aux_refused(kn_kernel *k, int ch);
void kn_aux_release(kn_kernel *k, int ch);
// 0 when the wait is over (or needed none), KN_BUSY while the line must wait.
uint32_t kn_aux_wait(kn_kernel *k, int ch, int input, int mode, bool resume, float timeout_s);
bool kn_aux_wait_over(kn_kernel *k);
void kn_aux_tick(kn_kernel *k);                       // step tick while an input is watched
int kn_aux_job_pins(kn_kernel *k, kn_job *job);       // "$PINSTATE"
