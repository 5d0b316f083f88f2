// G-code output safety: text made safe for the controller that reads programs byte by byte, and
// drill cycles and arcs as it reads them in single precision.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the UTF-8 text as plain ASCII a G-code comment can hold: the controller's real-time
// characters replaced, accented letters and signs spelled out, anything else an underscore.
// Returns the bytes written (without the terminating zero); a capacity of 0 writes nothing.
size_t plain_ascii(char *dst, size_t cap, const char *text);

// ---- the controller's single-precision reading of drill cycles ------------------------------

// A number text as the controller reads it, digit by digit, in single precision.
float drill_f32_read(const char *text);
// The plunges of a peck cycle from R down to Z with peck Q (null: one plunge) as the controller
// counts them; *depth gets the last position. -1 for a peck that is not positive.
int32_t drill_f32_plunges(const char *r, const char *z, const char *q, float *depth);
// The same with the program's inch scaling and one work offset added to R and Z.
int32_t drill_f32_plunges_at(const char *r, const char *z, const char *q, bool inch, float offset, float *depth);
// The plunges the cycle is meant to make, in double precision; -1 for a cycle that cannot run.
int32_t drill_f32_plunges_meant(const char *r, const char *z, const char *q);
// Height plus offset plus length, as the controller holds it in single precision.
float drill_f32_offset(double offset, double height, double length);
// 1 when R and Z, as written to r_out and z_out (each at most `size` bytes with the zero), make
// the meant number of plunges under every offset; R, else Z, is moved by up to 5 steps of the
// last written decimal to get there. 0 otherwise, with the texts copied as they are.
int drill_f32_safe(const char *r, const char *z, const char *q, bool inch, const float *offsets, int n_offsets,
                   char *r_out, char *z_out, size_t size);

// ---- the controller's single-precision view of arcs -------------------------------------------
// Points are (X, Y) in the arc's plane, the centre offset is relative to the start. The bits of
// the axis extremes: 1 +X, 2 +Y, 4 -X, 8 -Y.

int arc_f32_grbl(const double start[2], const double end[2], const double off[2], bool ccw, double turns);
int arc_f32_true(const double start[2], const double end[2], const double off[2], bool ccw, double turns);
// Extremes the controller counts that the arc does not reach, beyond both end points; ext gets
// each one's coordinate (0 +X, 1 +Y, 2 -X, 3 -Y).
int arc_f32_false(const double start[2], const double end[2], const double off[2], bool ccw, double turns,
                  double ext[4]);
// The centre offset the controller derives from a radius-format arc.
void arc_f32_r_offset(const double start[2], const double end[2], bool cw, double off[2], double radius);
