// Chatter stability maps. Stand-in until the stability mathematics is built: only the maps'
// lowest speed is kept, and no limit, window or surface-location error is computable.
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

bool chatter_limit(const chatter_model_t *, int, const double *, bool, chatter_limit_t *, double, double, double,
                   double, double, double, double, double)
{
    return false;
}

bool chatter_limit_window(const chatter_model_t *, int, const double *, chatter_limit_t *, double, double, double,
                          double, double, double, double)
{
    return false;
}

bool chatter_best_window(const chatter_model_t *, int, const double *, bool, chatter_limit_t *, double, double,
                         double, double, double, double, double, double, double)
{
    return false;
}

bool chatter_sle_key(const chatter_model_t *, int, const double *, sle_key_t *, double, double, double, double,
                     double, double, double)
{
    return false;
}

bool chatter_sle_compute(const chatter_model_t *, int, const double *, double *, double, double, double, double,
                         double, double, double)
{
    return false;
}
