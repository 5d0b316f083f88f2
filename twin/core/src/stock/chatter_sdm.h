// Semi-discretization stability: the delayed modal equations over one tooth period cut into
// steps, chained and run as a power iteration; for the command line's lobes. Static storage:
// one call at a time in the process.
#pragma once

#include "stock/chatter.h"

// The mean growth of the state per tooth period over the last 80 of 120 (below 1: stable); +inf
// when the state vanishes or overflows. m is the least number of steps per period wanted.
double chatter_sdm_growth(const chatter_model_t *model, int N, const double dir[2], int m, double ap, double rpm,
                          double pst, double pex, double Kt, double Kr);
// The limit depth (mm) at rpm: a depth found stable, 0 when none was, +inf when 20 mm is.
double chatter_sdm_limit(const chatter_model_t *model, int N, const double dir[2], int m, double rpm, double pst,
                         double pex, double Kt, double Kr);
