// Stand-in until height-map moves are built: the move goes to the planner as one straight line,
// as it does while no height map is on.
#include "kn_hm_move.h"

#include "kn_line.h"

uint32_t hm_line(kn_kernel *k, const double *target, const kn_line_data *ld) { return kn_motion_line(k, target, ld); }
