// The CAM's maths. Stand-in until its own kernels are built: the platform's routines, with the
// CAM's rules for numbers that are not finite.
#include "foundation/cam_math.h"

#include <cmath>

double cam_cos(double x) { return std::isfinite(x) ? cos(x) : NAN; }

double cam_tan(double x) { return std::isfinite(x) ? tan(x) : NAN; }

double cam_pow(double x, double y) { return std::isnan(x) || std::isnan(y) ? NAN : pow(x, y); }
