// Firmware maths: the kernel's own sine, cosine, arc tangent, exponential, logarithm and
// power, so that every board computes the same numbers whatever its C library does.
// Nothing here reports errors; out-of-range arguments give fixed values instead.
#pragma once

constexpr double KN_PI = 3.141592653589793;
constexpr double KN_TWO_PI = 6.283185307179586;
constexpr double KN_DEG = 0.017453292519943295;   // radians a degree

double kn_sin(double x);
double kn_cos(double x);
double kn_tan(double x);
double kn_atan2(double y, double x);   // in (-pi, pi]; atan2(0, 0) is 0
double kn_asin(double x);              // arguments beyond +-1 act as +-1
double kn_acos(double x);
double kn_exp(double x);
double kn_log(double x);
double kn_pow(double x, double y);
double kn_sqrt(double x);              // 0 for negative numbers and NaN
float kn_sqrtf(float x);
