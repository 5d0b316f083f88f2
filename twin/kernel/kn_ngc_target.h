// Motion targets, arcs and coordinate transforms: a block's axis words become machine targets
// through polar words, scaling, units, diameter mode, work offsets and the rotation of a
// coordinate system; arcs get their centres and motion commands their geometry checks.
#pragma once

#include "kn_kernel.h"
#include "kn_ngc_read.h"

// Work X/Y of a machine X/Y in coordinate system `system`, and the inverse.
void kn_ngc_work_xy(const kn_kernel *k, int system, double *x, double *y, double mx, double my);
void kn_ngc_machine_xy(const kn_kernel *k, int system, double *mx, double *my, double x,
                       double y);
bool kn_ngc_turned(const kn_kernel *k, int system);
bool kn_ngc_g92_active(const kn_kernel *k);
// Rotates the pair in place by `angle` degrees.
void turn_xy(double *x, double *y, double angle);

// Steps of the block checks, each 0 or an error code.
int kn_ngc_polar(const kn_kernel *k, ngc_block *b);         // polar words into X and Y
int kn_ngc_axis_values(const kn_kernel *k, ngc_block *b);   // scaling, units, diameter
void kn_ngc_targets(const kn_kernel *k, ngc_block *b);      // machine targets
int kn_ngc_motion_check(const kn_kernel *k, ngc_block *b);  // geometry of motion commands
