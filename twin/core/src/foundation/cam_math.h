// The CAM's maths: trigonometry, exponentials, rounding and number texts that give the same bits
// wherever they run and read and write a decimal point whatever the locale. It depends on
// nothing, so every layer may use it.
#pragma once

#include <cstddef>
#include <cstdint>

// Sine and cosine of x (radians) from one kernel; not a number into both for a non-finite x.
void cam_sincos(double *s, double *c, double x);
double cam_sin(double x);
double cam_cos(double x);
// Not a number for an infinite or not-a-number argument.
double cam_tan(double x);
double cam_atan(double x);
// Angle of (x, y) in (-pi, pi]; 0 for (0, 0); +pi for a negative zero y and a negative x.
double cam_atan2(double y, double x);
// Clamped outside [-1, 1]: never not a number for a number.
double cam_asin(double x);
double cam_acos(double x);
double cam_exp(double x);
double cam_log(double x);
// Not a number when either argument is not a number.
double cam_pow(double x, double y);
double cam_hypot(double x, double y);
// Nearest integer, halves away from zero; meant for abs(x) < 2^63 (saturates outside, 0 for
// not a number). cam_round64_ok says whether x is in that range before rounding it.
int64_t cam_round64(double x);
bool cam_round64_ok(double x, int64_t *out);
// The number at the start of the text (no spaces skipped); *end after it, or null when the text
// starts with no number (the result is then 0). end may be null.
double cam_strtod(const char *text, const char **end);
// x with at most `decimals` decimals (clamped to 0 .. 9, and fewer where they would pass fifteen
// significant digits), no trailing zeros, never "-0", "nan"
// for a non-finite x; cut to the buffer's size like snprintf, whose result it also returns.
int cam_fmt(char *buf, size_t size, int decimals, double x);
// x with six significant digits, as %g reads to people but never with an exponent (decimals
// kept to at most 9); otherwise as cam_fmt.
int cam_fmt_g(char *buf, size_t size, double x);
