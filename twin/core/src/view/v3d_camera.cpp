// The view model's record and its camera: presets, orbit, pan, zoom about the pointer, short
// glides between jumps, following the tool, framing the workpiece, the close-up camera and the
// projection of points into the window.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "view/scene.h"
#include "view/view3d.h"

namespace {

const double TAN15 = 0.2679491924311227;
// Just below pi/2, so orbiting never looks straight up or down and yaw stays meaningful.
const double PITCH_MAX = 1.55;
// Length of a camera glide in seconds.
const double GLIDE_S = 0.2;
const float PRESET_TARGET[3] = {0.035f, 0.2f, -0.045f};

struct preset_t {
    double d[3];
    double dist;
};
// Each preset is a direction from the target to the eye and a distance in metres. The tiny x in
// the last one keeps atan2 off (0, 0) for a top view whose pitch comes out near PITCH_MAX.
const preset_t PRESETS[4] = {
    {{1.0, 0.95, 1.45}, 1.4},
    {{0.0, 0.08, 1.0}, 1.5},
    {{1.0, 0.08, 0.0}, 1.5},
    {{0.0001, 1.0, 0.02}, 1.5},
};

void aim(view3d *v, const double d[3])
{
    // Inverse of camera_eye: yaw comes from the x and z parts, pitch from the y part over the
    // length.
    v->yaw = atan2(d[0], d[2]);
    v->pitch = asin(d[1] / sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
}

// A free move: the glide stops where it is and no preset holds.
void free_move(view3d *v)
{
    v->gliding = false;
    v->preset = -1;
    v->dirty = true;
}

void cam_norm3(double a[3])
{
    double l = sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (l > 0) a[0] /= l, a[1] /= l, a[2] /= l;
}

// The camera's right (x) and up (y) axes as the renderer's look-at builds them; false when the
// eye sits on the target.
bool camera_axes(const float eye[3], const float target[3], double x[3], double y[3], double z[3])
{
    double d[3] = {(double)eye[0] - target[0], (double)eye[1] - target[1], (double)eye[2] - target[2]};
    double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(l > 0)) return false;
    for (int i = 0; i < 3; i++) z[i] = d[i] / l;
    double up[3] = {0, 1, 0};
    // When looking almost straight up or down, the world up is nearly parallel to z and the cross
    // product collapses, so -z is used as up instead.
    if (fabs(z[1]) > 0.9999) up[1] = 0, up[2] = -1;
    x[0] = up[1] * z[2] - up[2] * z[1];
    x[1] = up[2] * z[0] - up[0] * z[2];
    x[2] = up[0] * z[1] - up[1] * z[0];
    cam_norm3(x);
    y[0] = z[1] * x[2] - z[2] * x[1];
    y[1] = z[2] * x[0] - z[0] * x[2];
    y[2] = z[0] * x[1] - z[1] * x[0];
    return true;
}

bool frame_stock(view3d *v, const double dir[3], int preset, double factor)
{
    const stock_copy_t *c = &v->stock;
    if (c->nx <= 0 || c->ny <= 0) return false;
    v3d_glide_start(v);
    // Only the first framing saves the view, so repeated framings still return to the view from
    // before any of them.
    if (!v->saved) {
        v->saved_yaw = v->yaw, v->saved_pitch = v->pitch, v->saved_dist = v->dist;
        memcpy(v->saved_target, v->target, sizeof v->target);
        v->saved_preset = v->preset, v->saved_following = v->following, v->saved = true;
    }
    // The stock centre in its own grid (u, w) is rotated by the stock angle and offset by its
    // origin; z is mid-height.
    double u = c->u0 + c->nx * c->cell / 2, w = c->v0 + c->ny * c->cell / 2;
    double mm[3] = {c->x0 + u * cos(c->angle) - w * sin(c->angle), c->y0 + u * sin(c->angle) + w * cos(c->angle),
                    c->z0 + c->height / 2};
    v3d_mm_scene(v, mm, v->target);
    aim(v, dir);
    double side = (c->nx > c->ny ? c->nx : c->ny) * c->cell;
    // The longer side in mm, times the factor, in metres, with 0.12 m as the floor. Example: 200
    // cells of 0.5 mm and factor 4.5 give 0.45.
    v->dist = fmax(side * factor / 1000, 0.12);
    v->following = false;
    v->preset = preset;
    v->dirty = true;
    return true;
}

}  // namespace

void camera_eye(double yaw, double pitch, double dist, const float target[3], float eye[3])
{
    eye[0] = (float)(target[0] + dist * cos(pitch) * sin(yaw));
    eye[1] = (float)(target[1] + dist * sin(pitch));
    eye[2] = (float)(target[2] + dist * cos(pitch) * cos(yaw));
}

void camera_shown(const view3d *v, double *yaw, double *pitch, double *dist, float target[3])
{
    double k = 1;
    if (v->gliding) {
        double u = v->glide_len > 0 ? (v->tick_time - v->glide_t0) / v->glide_len : 1;
        // glide_t0 < 0 means the glide has not been timed yet, so the start pose is still shown.
        if (v->glide_t0 < 0 || u < 0) k = 0;
        else if (u < 1) k = 1 - (1 - u) * (1 - u) * (1 - u);
    }
    if (k >= 1) {
        *yaw = v->yaw, *pitch = v->pitch, *dist = v->dist;
        memcpy(target, v->target, 3 * sizeof(float));
        return;
    }
    *yaw = v->glide_yaw + k * remainder(v->yaw - v->glide_yaw, 2 * M_PI);
    *pitch = v->glide_pitch + k * (v->pitch - v->glide_pitch);
    for (int i = 0; i < 3; i++) target[i] = (float)(v->glide_target[i] + k * (v->target[i] - v->glide_target[i]));
    *dist = v->glide_dist > 0 && v->dist > 0 ? v->glide_dist * pow(v->dist / v->glide_dist, k) : v->dist;
}

void v3d_glide_start(view3d *v)
{
    // The glide starts from the pose currently shown, so a jump made during a glide continues
    // smoothly from where the camera is.
    camera_shown(v, &v->glide_yaw, &v->glide_pitch, &v->glide_dist, v->glide_target);
    v->glide_t0 = -1;
    v->glide_len = GLIDE_S;
    // With glides off, gliding stays false and camera_shown gives the final pose at once.
    v->gliding = v->glides;
}

void v3d_mm_scene(const view3d *v, const double mm[3], float out[3])
{
    // Without a scene there is no frame to map into; the origin is returned.
    if (!v->scene) {
        out[0] = out[1] = out[2] = 0;
        return;
    }
    float p[3], off[SCENE_GROUPS * 3];
    scene_tip_on_table(v->scene, mm, p);
    scene_offsets(v->scene, v->pos, off);
    for (int i = 0; i < 3; i++) p[i] += off[3 * SCENE_Y_TABLE + i];
    const float *m = v->scene->root;
    // The scene root is applied as a 3x4 row-major affine: rotation and scale in the first three
    // columns, translation in the fourth.
    for (int r = 0; r < 3; r++) out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
}

void tip_scene(const view3d *v, float out[3])
{
    v3d_mm_scene(v, v->pos, out);
}

view3d *v3d_new(const scene_t *scene)
{
    // calloc zeroes every field; pb_reset, carve_reset, trail_clear and v3d_preset then set the
    // ones that need other starting values.
    view3d *v = (view3d *)calloc(1, sizeof(view3d));
    if (!v) return nullptr;
    v->scene = scene;
    v->show_trail = v->show_path = true;
    v->stock_mode = 0;
    pb_reset(&v->pb);
    carve_reset(&v->carver);
    trail_clear(&v->trail);
    v3d_preset(v, 0);
    return v;
}

void v3d_free(view3d *v)
{
    if (!v) return;
    v3d_intake_free(v);
    v3d_paths_free(v);
    free(v);
}

double v3d_preset(view3d *v, int n)
{
    // Any out-of-range preset falls back to preset 0.
    if (n < 0 || n > 3) n = 0;
    v3d_glide_start(v);
    aim(v, PRESETS[n].d);
    v->dist = PRESETS[n].dist;
    memcpy(v->target, PRESET_TARGET, sizeof v->target);
    v->preset = n;
    v->dirty = true;
    return v->dist;
}

int32_t v3d_preset_of(const view3d *v)
{
    return v->preset;
}

void v3d_orbit(view3d *v, double dx, double dy, double scale)
{
    // Dragging across `scale` pixels turns a full circle; scale is floored at 1 to avoid dividing
    // by zero or scaling up.
    double k = 2 * M_PI / fmax(scale, 1);
    v->yaw -= dx * k;
    v->pitch = fmin(fmax(v->pitch + dy * k, -PITCH_MAX), PITCH_MAX);
    free_move(v);
}

void v3d_pan(view3d *v, double dx, double dy, double scale)
{
    v->following = false;
    // Height of the view at the target's distance under the same TAN15 half-angle v3d_project
    // uses, so the scene follows the pointer at about one view height per `scale` pixels.
    double s = 2 * v->dist * TAN15;
    if (scale > 1) s /= scale;
    float eye[3];
    camera_eye(v->yaw, v->pitch, v->dist, v->target, eye);
    double f[3] = {(double)v->target[0] - eye[0], (double)v->target[1] - eye[1], (double)v->target[2] - eye[2]};
    double l = sqrt(f[0] * f[0] + f[2] * f[2]);
    // Looking straight down leaves no horizontal forward direction; l = 1 avoids dividing by zero.
    if (l == 0) l = 1;
    double r[3] = {-f[2] / l, 0, f[0] / l};
    double u[3] = {-f[0] * f[1] / l, (f[0] * f[0] + f[2] * f[2]) / l, -f[1] * f[2] / l};
    cam_norm3(u);
    for (int i = 0; i < 3; i++) v->target[i] += (float)(s * (-dx * r[i] + dy * u[i]));
    free_move(v);
}

double v3d_zoom(view3d *v, double steps, double x, double y, double width, double height)
{
    double old = v->dist;
    // Each step scales the distance by 0.9 (two steps give 0.81), clamped to 0.04 .. 4.0 m.
    v->dist = fmin(fmax(old * pow(0.9, steps), 0.04), 4.0);
    double k = v->dist / old;
    double nx = 0;
    if (x >= 0 && x < width && y >= 0 && y < height && width > 1 && height > 1) {
        float eye[3];
        camera_eye(v->yaw, v->pitch, old, v->target, eye);
        double rx[3], uy[3], z[3];
        if (camera_axes(eye, v->target, rx, uy, z)) {
            // The pointer's offset from the centre as slopes along the camera axes, using the same
            // TAN15 field and the window's aspect.
            nx = ((x + 0.5) * 2 / width - 1) * TAN15 * (width / height);
            double ny = (1 - (y + 0.5) * 2 / height) * TAN15;
            // Moving the target by (1 - k) of the old offset along the pointer's ray keeps the
            // point under the pointer in place while the view zooms.
            for (int i = 0; i < 3; i++) v->target[i] += (float)((ny * uy[i] + nx * rx[i]) * old * (1 - k));
        }
    }
    free_move(v);
    return nx;
}

void v3d_follow(view3d *v, bool on)
{
    v3d_glide_start(v);
    v->following = on;
    // Following ends with the target back on the preset target, not on the tool.
    if (!on) memcpy(v->target, PRESET_TARGET, sizeof v->target);
    v->dirty = true;
}

bool v3d_following(const view3d *v)
{
    return v->following;
}

void v3d_glides(view3d *v, bool on)
{
    v->glides = on;
    // Turning glides off also stops a glide already running.
    if (!on) v->gliding = false;
}

bool v3d_frame_stock(view3d *v)
{
    const double d[3] = {1.0, 0.95, 1.45};
    return frame_stock(v, d, -1, 4.5);
}

bool v3d_frame_stock_close(view3d *v)
{
    const double d[3] = {1.0, 0.95, 1.45};
    return frame_stock(v, d, -1, 2.6);
}

bool v3d_frame_stock_top(view3d *v)
{
    const double d[3] = {0.0001, 1.0, 0.02};
    return frame_stock(v, d, 3, 2.4);
}

bool v3d_frame_back(view3d *v)
{
    // Restores once; a second call without a new framing does nothing and returns false.
    if (!v->saved) return false;
    v3d_glide_start(v);
    v->yaw = v->saved_yaw, v->pitch = v->saved_pitch, v->dist = v->saved_dist;
    memcpy(v->target, v->saved_target, sizeof v->target);
    v->preset = v->saved_preset, v->following = v->saved_following;
    v->saved = false;
    v->dirty = true;
    return true;
}

void v3d_pip_set(view3d *v, bool on)
{
    v->pip_off = !on;
    v->dirty = true;
}

bool v3d_pip_on(const view3d *v)
{
    return !v->pip_off;
}

void v3d_pip_camera(const view3d *v, float eye[3], float target[3])
{
    tip_scene(v, target);
    // The close-up camera looks at a spot slightly below the tool tip. The eye sits 0.052 m out
    // along the main camera's yaw and 0.047 m above that spot, so it turns with the main view.
    target[1] -= 0.004f;
    eye[0] = (float)(target[0] + 0.052 * sin(v->yaw));
    eye[1] = target[1] + 0.047f;
    eye[2] = (float)(target[2] + 0.052 * cos(v->yaw));
}

bool v3d_project(const view3d *v, const float point[3], float *x, float *y, float width, float height)
{
    float eye[3];
    camera_eye(v->yaw, v->pitch, v->dist, v->target, eye);
    double ax[3], ay[3], az[3];
    if (!(width > 0) || !(height > 0) || !camera_axes(eye, v->target, ax, ay, az)) return false;
    double d[3] = {(double)point[0] - eye[0], (double)point[1] - eye[1], (double)point[2] - eye[2]};
    // az points from the target to the eye, so points in front of the camera have negative depth;
    // anything behind it or within 0.01 of the eye's plane is not projected.
    double depth = d[0] * az[0] + d[1] * az[1] + d[2] * az[2];
    if (depth > -0.01) return false;
    // 3.732051 is 1 / TAN15, matching the field that v3d_zoom and v3d_pan assume.
    double aspect = (double)width / height;
    double px = d[0] * ax[0] + d[1] * ax[1] + d[2] * ax[2], py = d[0] * ay[0] + d[1] * ay[1] + d[2] * ay[2];
    *x = (float)((1 + 3.732051 / aspect * px / -depth) * width / 2);
    *y = (float)((1 - 3.732051 * py / -depth) * height / 2);
    return true;
}

bool v3d_project_mm(const view3d *v, const double point[3], float *x, float *y, float width, float height)
{
    float p[3];
    v3d_mm_scene(v, point, p);
    return v3d_project(v, p, x, y, width, height);
}
