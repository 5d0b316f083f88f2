// Tooth-level cutting-force kernel: an engagement map of the cut's slices and angles, then the
// teeth's passes over it for one revolution.
#pragma once

#include <cstdint>

enum { TK_SLICES = 48, TK_BINS = 120, TK_POINTS = 24, TK_OUT = 18 };

// The tool and its material. kind: 1 ball, 2 bull, 3 cone, else a cylinder; lengths in mm,
// angles in rad; a size-effect table of up to 24 chip thicknesses with three factors each.
struct tk_tool_t {
    int32_t kind;
    double radius, corner, half_angle;
    int32_t flutes;
    double helix, lever, runout, runout_phase, h_min;
    double ktc, krc, kac, kte, kre, kae, kc11, mc;
    int32_t points;
    double h[TK_POINTS], factor[TK_POINTS][3];
};

struct tk_eng_t {
    double dz, inv_dz;
    int32_t n;
    int32_t marks[TK_SLICES + 1][TK_BINS + 1];
    uint8_t engaged[TK_SLICES][TK_BINS];
};

typedef double tk_out_t[TK_OUT];

// Out: 0 engaged (its first byte 1; all else 0 when nothing was in material), 1 and 2 the forces along and across the feed (N), 3 axial (N),
// 4 torque (N mm), 5 peak force (N), 6 peak bending moment (N mm), 7 to 14 the harmonics of the
// tooth frequency (N), 15 the revolution force (N), 16 the largest chip (mm), 17 the ploughing share.
void tk_eng_begin(tk_eng_t *map, double depth);
void tk_eng_cell(tk_eng_t *map, const tk_tool_t *tool, double y, double half, double z0, double z1);
void tk_eng_end(tk_eng_t *map);
void tk_forces(const tk_tool_t *tool, const tk_eng_t *map, tk_out_t out, double fz);

// The cutting radius at height z above the tip, with the sine and cosine of the edge's lead angle.
double tk_radius(const tk_tool_t *tool, double *sk, double *ck, double z);
// Tangential, radial and axial force per mm of edge at chip thickness h (N/mm).
void unit_cut(const tk_tool_t *tool, double f[3], double h);
