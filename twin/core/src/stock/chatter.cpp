// Surface location error of a stable cut. Stand-in until its simulation is built: no request has
// a key and nothing is computed.
#include "stock/chatter.h"

bool chatter_sle_key(const chatter_model_t *, int, const double *, sle_key_t *, double, double, double, double, double,
                     double, double)
{
    return false;
}

bool chatter_sle_compute(const chatter_model_t *, int, const double *, double *, double, double, double, double,
                         double, double, double)
{
    return false;
}
