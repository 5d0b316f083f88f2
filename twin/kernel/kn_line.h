// Line planning, corner blends and profile moves: straight moves into line blocks, with a
// circular blend of limited deviation replacing a sharp corner when both moves allow it, and
// the Z moves with an X taper profile of the threading cycles.
#pragma once

#include "kn_kernel.h"

uint32_t kn_motion_line(kn_kernel *k, const double *target, const kn_line_data *ld);
uint32_t kn_motion_profile(kn_kernel *k, const double *target, const kn_line_data *ld, double xt,
                           double l_in, double l_out);
bool kn_motion_css_rpm(kn_kernel *k, float *rpm);
