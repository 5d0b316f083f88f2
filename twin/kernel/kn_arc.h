// Arcs and helices: G2/G3 moves cut into arc pieces whose position the tick computes on the
// true circle; the arc tolerance only decides the speed, as if the arc were made of chords.
#pragma once

#include "kn_kernel.h"

bool kn_motion_arc_begin(kn_kernel *k, kn_arc *arc, const double *start, const double *target,
                         const double *centre_offset, uint8_t axis1, uint8_t axis2, uint8_t axis_lin,
                         int turns);
bool kn_motion_arc_within(kn_kernel *k, const kn_arc *arc);
uint32_t kn_motion_arc_piece(kn_kernel *k, kn_arc *arc, const kn_line_data *ld);

namespace kn_mo {
double arc_accel(const kn_kernel *k, const kn_block *b, double v);
double amp_max(double e, double f, double l);   // max |e cos p + f sin p| for p in [0, l]
}
