// The camera with which the set-up model and the pick code project machine points and cast
// rays: the view model's projection (a vertical field of view about the target, Y up), applied
// to machine millimetres through the scene's table placement at the frame's axis positions.
#pragma once

struct scene_t;
struct srnd_frame_t;

struct ss_camera_t {
    float eye[3], target[3];   // scene metres
    double fov;                // degrees, vertical
    double width, height;      // window pixels
    double scale;              // pixels a logical unit
    double pos[3];             // axis positions, machine mm
    const scene_t *scene;      // null: nothing projects
};

void ss_camera_of(ss_camera_t *out, const srnd_frame_t *frame, double width, double height,
                  double scale);
// The pick ray through a window pixel, in machine millimetres (direction of unit length);
// false when the camera cannot cast one.
bool ss_ray(const ss_camera_t *cam, double origin[3], double direction[3], double x, double y);
// A machine point in window pixels; false without a scene or behind the eye.
bool ss_to_screen(const ss_camera_t *cam, const double point[3], double *x, double *y);
