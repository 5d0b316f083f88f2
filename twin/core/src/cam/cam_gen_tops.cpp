// The stock's top over a region or a hole from what earlier features left. Nothing records cleared
// floors or surfaces yet, so only faces lower it.
#include <cmath>

#include "cam/cam_gen_int.h"

double region_top(gen_state_t *g, const cam_paths_t *region, bool *lowered, double top, double depth)
{
    (void)g, (void)region, (void)depth;
    if (lowered) *lowered = false;
    return top;
}

double hole_top(gen_state_t *g, double x, double y, double r)
{
    return faced_top(g, x - r, y - r, x + r, y + r);
}
