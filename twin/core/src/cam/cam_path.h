// Paths with bulge arcs, the CAM's two-dimensional currency: records, segments made explicit,
// flattening, measures and rigid changes (cam_path.cpp); distances and inside tests
// (cam_dist.cpp); cleaning and arc fitting (cam_clean.cpp). Millimetres, radians, Y up; a closed
// path of positive area runs counter-clockwise. Bulge = tan(sweep / 4), stored on the vertex where
// its segment starts; |bulge| < 1e-12 is straight.
#pragma once

#include <cstdint>

struct cam_path_t {
    double (*v)[3];   // {x, y, bulge} per vertex; null when cap is 0
    int n;
    int cap;
    uint8_t closed;
    int tag;   // index of the loop directly around this one in its set, -1 when none
};

struct cam_paths_t {
    cam_path_t *p;
    int n;
    int cap;
};

// One segment made explicit; every field after `arc` is 0 for a straight segment.
struct cam_seg_t {
    double x0, y0;
    double x1, y1;
    uint8_t arc;
    double cx, cy;
    double r;
    double a0;      // angle of the start seen from the centre, in (-pi, pi]
    double sweep;   // signed, positive counter-clockwise, |sweep| < 2 pi
};

struct cam_box_t {
    double xmin, ymin, xmax, ymax;   // empty: (+inf, +inf, -inf, -inf)
};

// Records. "ok" results are 1 for success and 0 when out of memory; what was built stays valid.
void cam_path_init(cam_path_t *path);
void cam_path_free(cam_path_t *path);
int cam_path_add(cam_path_t *path, double x, double y, double bulge);
// The destination is taken as uninitialised.
int cam_path_copy(cam_path_t *dst, const cam_path_t *src);
void cam_paths_init(cam_paths_t *set);
void cam_paths_free(cam_paths_t *set);
// Valid only until the next cam_paths_add on the same set.
cam_path_t *cam_paths_add(cam_paths_t *set);
// Copies keep holes tied to their outer loops: a tag >= 0 is moved by dst's count before the call.
int cam_paths_append(cam_paths_t *dst, const cam_paths_t *src);
int cam_paths_copy(cam_paths_t *dst, const cam_paths_t *src);
void cam_paths_take(cam_paths_t *dst, cam_paths_t *src);

// Segments.
int cam_path_segs(const cam_path_t *path);
void cam_path_seg(const cam_path_t *path, int i, cam_seg_t *seg);
void cam_arc_of(cam_seg_t *seg, double x0, double y0, double x1, double y1, double bulge);
double cam_bulge_of(double sweep);
double cam_seg_length(const cam_seg_t *seg);
void cam_seg_at(const cam_seg_t *seg, double out[2], double s);
void cam_seg_tangent(const cam_seg_t *seg, int at_end, double dir[2]);
double cam_turn(const cam_seg_t *a, const cam_seg_t *b);
int cam_arc_steps(double r, double sweep, double tol);
int cam_seg_points(const cam_seg_t *seg, double (*pts)[2], int m, double tol);
// True when the angle lies on the arc's sweep.
bool cam_on_sweep(const cam_seg_t *seg, double theta);

// Whole paths and sets.
double (*cam_path_points(const cam_path_t *path, int *count, double tol))[2];
double cam_path_area(const cam_path_t *path);
double cam_paths_area(const cam_paths_t *set);
double cam_path_length(const cam_path_t *path);
double cam_paths_length(const cam_paths_t *set);
void cam_path_bbox(const cam_path_t *path, cam_box_t *box);
void cam_paths_bbox(const cam_paths_t *set, cam_box_t *box);
int cam_paths_count(const cam_paths_t *set, int closed);
void cam_path_reverse(cam_path_t *path);
void cam_path_rotate(cam_path_t *path, int k);
// m = {a, b, c, d, e, f}: (x, y) -> (a x + c y + e, b x + d y + f).
int cam_path_transform(cam_path_t *path, const double m[6], double tol);
int cam_paths_transform(cam_paths_t *set, const double m[6], double tol);

// Distances and inside tests, closed-form on arcs.
double cam_seg_dist(const cam_seg_t *seg, double px, double py);
double cam_path_dist(const cam_path_t *path, double px, double py);
double cam_paths_dist(const cam_paths_t *set, double px, double py);
int cam_path_winding(const cam_path_t *path, double px, double py);
bool cam_paths_inside(const cam_paths_t *set, int even_odd, double px, double py);
double cam_paths_line_dist(const cam_paths_t *set, const double a[2], const double b[2]);

// Cleaning and arc fitting, in place.
void cam_path_clean(cam_path_t *path, double tol);
int cam_path_fit_arcs(cam_path_t *path, double tol);
