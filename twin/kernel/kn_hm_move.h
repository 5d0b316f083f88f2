// Height-map moves: with the probed height map on, straight moves and arcs are cut into short
// pieces whose ends are raised by the map's correction, so the tool follows the surface.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

// 0 when every piece of the move is queued, KN_BUSY when the planner filled up (the move goes
// on with hm_go). With the map off the move goes whole.
uint32_t hm_line(kn_kernel *k, const double *target, const kn_line_data *ld);
// Sets up an arc of the block (G2/G3) from the last point; its pieces go through hm_go.
void hm_arc_start(kn_kernel *k, const ngc_block *b, const kn_line_data *ld);
uint32_t hm_go(kn_kernel *k);   // continues an arc, else a line
int job_hm(kn_kernel *k, kn_job *job);
