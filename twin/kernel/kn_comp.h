// Cutter radius compensation: the moves of a block offset by the tool radius, held back one
// move so that the corner to the next can be made.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

void kn_comp_reset(kn_kernel *k);
// A block that switches compensation on, after its radius is known: 0 or an error code.
int kn_comp_check(const kn_kernel *k, const ngc_block *b);
void kn_comp_on(kn_kernel *k, const double position[KN_AXES_MAX], int first, int second,
                int normal, float radius);
int kn_comp_move(kn_kernel *k, const kn_comp_seg *seg, int trial);   // 0 or an error code
void kn_comp_off(kn_kernel *k, int trial);
void kn_comp_flush(kn_kernel *k, int trial);
bool kn_comp_drain(kn_kernel *k);   // false: the planner is full, call again
void kn_comp_drop(kn_kernel *k);
