// The cutting end of a tool for 3D work: one small record and the height of its end surface
// above the tip at a distance from the axis, which every 3D kernel asks of it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

enum { CAM_CUT_FLAT = 0, CAM_CUT_BALL = 1, CAM_CUT_BULL = 2, CAM_CUT_V = 3 };

struct cam_cutter_t {
    int32_t kind;    // CAM_CUT_*
    double radius;   // R, mm
    double corner;   // r: a bull-nose's own, a ball's R, else 0
    double slope;    // V-bit: rise per mm of radius, 1 / tan(half angle); else 0
};

// Clears c, stores kind and R = diameter / 2, then checks; the corner counts for a bull-nose
// only, the half angle (degrees) for a V-bit only. 1, or 0 with the sentence in err.
int cam_cutter(cam_cutter_t *c, int kind, char *err, size_t err_size, double diameter, double corner,
               double half_angle);
// Height of the end surface above the tip at horizontal distance rho from the axis. Inline: the
// drop-cutter asks it for every corner and edge it tries.
inline double cam_cutter_h(const cam_cutter_t *c, double rho)
{
    double R = c->radius, r = c->corner;
    switch (c->kind) {
    case CAM_CUT_BALL: {
        double q = R * R - rho * rho;
        return q > 0 ? R - sqrt(q) : R;
    }
    case CAM_CUT_BULL: {
        if (rho <= R - r) return 0;
        double t = rho - (R - r), q = r * r - t * t;
        return q > 0 ? r - sqrt(q) : r;
    }
    case CAM_CUT_V:
        return c->slope * rho;
    default:
        return 0;
    }
}
