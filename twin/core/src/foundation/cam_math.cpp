// The CAM's maths. Stand-in until its own kernels are built: the platform's cosine.
#include "foundation/cam_math.h"

#include <cmath>

double cam_cos(double x) { return std::isfinite(x) ? cos(x) : NAN; }
