/*
 * Builds a picking camera from a frame and maps between window pixels and machine millimetres,
 * using the same axes and perspective the renderer uses. ss_camera_of copies eye, target, field of
 * view and axis positions but keeps the caller's scene pointer; ss_ray and ss_to_screen refuse to
 * work until a scene is set. Both convert between scene metres and machine millimetres through the
 * root's turn and the Y table offset that scene_offsets gives for the stored positions.
 */
#include "view/ss_camera.h"

#include <cmath>
#include <cstring>

#include "view/scene.h"
#include "view/srnd.h"

void ss_camera_of(ss_camera_t *out, const srnd_frame_t *frame, double width, double height,
                  double scale)
{
    // The scene survives the reset. With a null frame the camera keeps eye equal to target, so
    // ss_axes fails and nothing projects.
    const scene_t *keep = out->scene;
    memset(out, 0, sizeof *out);
    out->scene = keep;
    out->width = width;
    out->height = height;
    out->scale = scale;
    if (!frame) return;
    memcpy(out->eye, frame->eye, sizeof out->eye);
    memcpy(out->target, frame->target, sizeof out->target);
    out->fov = frame->fov;
    memcpy(out->pos, frame->pos, sizeof out->pos);
}

// The camera's right, up and back axes, as the view model makes them.
static bool ss_axes(const ss_camera_t *c, double x[3], double y[3], double z[3])
{
    double d[3];
    for (int i = 0; i < 3; i++) d[i] = (double)c->eye[i] - c->target[i];
    double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // An eye on the target has no view direction.
    if (!(l > 0)) return false;
    for (int i = 0; i < 3; i++) z[i] = d[i] / l;
    double up[3] = {0, 1, 0};
    if (std::fabs(z[1]) > 0.9999) up[1] = 0, up[2] = -1;
    x[0] = up[1] * z[2] - up[2] * z[1];
    x[1] = up[2] * z[0] - up[0] * z[2];
    x[2] = up[0] * z[1] - up[1] * z[0];
    double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    if (!(n > 0)) return false;
    for (int i = 0; i < 3; i++) x[i] /= n;
    y[0] = z[1] * x[2] - z[2] * x[1];
    y[1] = z[2] * x[0] - z[0] * x[2];
    y[2] = z[0] * x[1] - z[1] * x[0];
    return true;
}

static double focal(const ss_camera_t *c)
{
    // A field of view outside (0°, 179°) falls back to 30°. f = 1 / tan(fov / 2), so 60° gives
    // 1.732.
    double fov = c->fov > 0 && c->fov < 179 ? c->fov : 30;
    return 1 / std::tan(fov * M_PI / 360);
}

// Machine mm to scene metres and back: the table point, moved with the Y table, turned by the
// root. The root is a pure turn, so its inverse is its transpose.
static void mm_to_scene(const ss_camera_t *c, const double mm[3], double out[3])
{
    float p[3], off[SCENE_GROUPS * 3];
    // The point goes into the table's frame, takes the Y table group's offset, and is turned by
    // the 3x3 part of the root; the root's translation is not applied.
    scene_tip_on_table(c->scene, mm, p);
    scene_offsets(c->scene, c->pos, off);
    double q[3];
    for (int i = 0; i < 3; i++) q[i] = (double)p[i] + off[3 * SCENE_Y_TABLE + i];
    const float *m = c->scene->root;
    for (int r = 0; r < 3; r++) out[r] = m[4 * r] * q[0] + m[4 * r + 1] * q[1] + m[4 * r + 2] * q[2];
}

// Undoes mm_to_scene by multiplying with the transpose of the root's turn. A direction is only
// scaled from metres to millimetres. A point also loses the Y table offset and gains the table's
// centre and height: with zero offset, the scene origin maps to (x_centre, y_centre, z_bottom -
// table_top).
static void scene_to_mm(const ss_camera_t *c, const double s[3], double out[3], bool direction)
{
    const float *m = c->scene->root;
    double q[3];
    for (int i = 0; i < 3; i++) q[i] = m[i] * s[0] + m[4 + i] * s[1] + m[8 + i] * s[2];
    if (direction) {
        for (int i = 0; i < 3; i++) out[i] = q[i] * 1000;
        return;
    }
    float off[SCENE_GROUPS * 3];
    scene_offsets(c->scene, c->pos, off);
    for (int i = 0; i < 3; i++) q[i] -= off[3 * SCENE_Y_TABLE + i];
    out[0] = q[0] * 1000 + c->scene->x_centre;
    out[1] = q[1] * 1000 + c->scene->y_centre;
    out[2] = q[2] * 1000 + c->scene->z_bottom - c->scene->table_top;
}

bool ss_ray(const ss_camera_t *c, double origin[3], double direction[3], double x, double y)
{
    double ax[3], ay[3], az[3];
    if (!c || !c->scene || !(c->width > 0) || !(c->height > 0) || !ss_axes(c, ax, ay, az))
        return false;
    double f = focal(c), aspect = c->width / c->height;
    // Maps the pixel onto the view plane at unit distance, flipping y because window rows run
    // down. The centre pixel gives nx = ny = 0, a ray straight from the eye toward the target.
    double nx = (2 * x / c->width - 1) * aspect / f, ny = (1 - 2 * y / c->height) / f;
    double eye[3], d[3];
    for (int i = 0; i < 3; i++) {
        eye[i] = c->eye[i];
        d[i] = nx * ax[i] + ny * ay[i] - az[i];
    }
    scene_to_mm(c, eye, origin, false);
    scene_to_mm(c, d, direction, true);
    double l = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                         direction[2] * direction[2]);
    if (!(l > 0)) return false;
    for (int i = 0; i < 3; i++) direction[i] /= l;
    return true;
}

bool ss_to_screen(const ss_camera_t *c, const double point[3], double *x, double *y)
{
    double ax[3], ay[3], az[3];
    if (!c || !c->scene || !(c->width > 0) || !(c->height > 0) || !ss_axes(c, ax, ay, az))
        return false;
    double s[3];
    mm_to_scene(c, point, s);
    double d[3] = {s[0] - c->eye[0], s[1] - c->eye[1], s[2] - c->eye[2]};
    // Points in front of the eye have negative depth along the back axis; anything closer than
    // 0.01 scene metres in front is refused.
    double depth = d[0] * az[0] + d[1] * az[1] + d[2] * az[2];
    if (depth > -0.01) return false;
    double f = focal(c), aspect = c->width / c->height;
    double px = d[0] * ax[0] + d[1] * ax[1] + d[2] * ax[2];
    double py = d[0] * ay[0] + d[1] * ay[1] + d[2] * ay[2];
    *x = (1 + f / aspect * px / -depth) * c->width / 2;
    *y = (1 - f * py / -depth) * c->height / 2;
    return true;
}
