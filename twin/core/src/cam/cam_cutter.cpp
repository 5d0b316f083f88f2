// Cutter model: validation of the cutting end and its profile height.
#include "cam/cam_cutter.h"

#include <cmath>
#include <cstdio>

#include "cam/cam_gen_int.h"
#include "foundation/cam_math.h"

int cam_cutter(cam_cutter_t *c, int kind, char *err, size_t err_size, double diameter, double corner,
               double half_angle)
{
    *c = {};
    c->kind = kind;
    // R is stored before the diameter check, so a refused cutter still carries its radius.
    c->radius = 0.5 * diameter;
    if (!(diameter > 0 && diameter <= 100)) {
        snprintf(err, err_size, "cutter: diameter %s mm - more than 0, 100 at most", gen_g(diameter).s);
        return 0;
    }
    if (kind == CAM_CUT_BULL) {
        if (!(corner > 0 && corner <= c->radius)) {
            snprintf(err, err_size, "cutter: corner radius %s mm - more than 0, the radius (%s mm) at most",
                     gen_g(corner).s, gen_g(c->radius).s);
            return 0;
        }
        c->corner = corner;
        // A corner equal to R turns the bull-nose into a ball, so cam_cutter_h and the drop-cutter
        // take the ball case for it.
        if (corner == c->radius) c->kind = CAM_CUT_BALL;
        return 1;
    }
    if (kind == CAM_CUT_V) {
        if (!(half_angle >= 5 && half_angle <= 85)) {
            snprintf(err, err_size, "cutter: half angle %s degrees - 5 to 85 (a 90 degree V-bit: 45)",
                     gen_g(half_angle).s);
            return 0;
        }
        // slope is the rise per mm of radius: a 45 degree half angle gives 1, and 30 degrees gives
        // about 1.73.
        c->slope = 1 / cam_tan(half_angle * M_PI / 180);
        return 1;
    }
    // Of the kinds left, only flat (0) and ball (1) pass; a ball's corner is set to R, while a
    // flat's stays 0 from the clear.
    if (kind < 0 || kind > CAM_CUT_V) {
        snprintf(err, err_size, "cutter: unknown kind %d", kind);
        return 0;
    }
    if (kind == CAM_CUT_BALL) c->corner = c->radius;
    return 1;
}
