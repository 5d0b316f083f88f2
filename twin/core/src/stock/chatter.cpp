// Chatter stability maps. Stand-in until the stability mathematics is built: only the maps'
// lowest speed is kept.
#include "stock/chatter.h"

#include <cmath>

static double g_floor = 1000;

double chatter_set_rpm_floor(double rpm)
{
    bool usable = std::isfinite(rpm) && rpm > 1000;
    g_floor = usable ? fmin(rpm, 30000) : 1000;
    return usable ? fmin(rpm, 30000) : rpm;
}

double chatter_rpm_floor(void) { return g_floor; }
