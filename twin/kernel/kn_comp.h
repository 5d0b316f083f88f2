// Cutter radius compensation: the moves of a block offset by the tool radius, held back one
// move so that the corner to the next can be made.
#pragma once

#include "kn_kernel.h"

void kn_comp_reset(kn_kernel *k);
// left: G41 (tool left of the path), else G42.
void kn_comp_on(kn_kernel *k, const double position[KN_AXES_MAX], int first, int second,
                int normal, float radius, int left);
// 0, 33 (the offset path cannot be made) or 20 (an arc that would leave compensation).
// With trial set nothing is listed; only the compensated position moves.
int kn_comp_move(kn_kernel *k, const kn_comp_seg *seg, int trial);
void kn_comp_off(kn_kernel *k, int trial);
void kn_comp_flush(kn_kernel *k, int trial);
bool kn_comp_active(const kn_kernel *k);
int kn_comp_listed(const kn_kernel *k);      // listed entries not yet in the planner
bool kn_comp_waiting(const kn_kernel *k);    // a move is held
// When a move is held: the line number of the last move waiting behind it (or its own).
bool kn_comp_held(const kn_kernel *k, int32_t *line);
bool kn_comp_drain(kn_kernel *k);   // false: the planner is full, call again
void kn_comp_drop(kn_kernel *k);
