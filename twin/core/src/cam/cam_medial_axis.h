// Medial axis of a region for V-carving: the middle lines of the material as chains of points,
// each with its clearance radius (the distance to the nearest part of the outline). Built from the
// Voronoi diagram of the outline's sides (Boost.Polygon) on the 0.0001 mm integer plane. No state
// is kept: calls may run at once on any threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_path.h"

struct cam_mpt_t {
    double x, y;
    double r;   // clearance radius
};

struct cam_mchain_t {
    cam_mpt_t *pts;
    int n;
    uint8_t closed;   // the last point joins the first, which is not repeated
};

struct cam_maxis_t {
    cam_mchain_t *chains;
    int n;
    double r_max;   // 0 without points
    int spurs;      // edges pruned as running into nearly flat corners
};

// The axis of the closed paths of `region` (open paths are ignored; orientation and nesting do
// not matter). tolerance bounds the chord error and the radius error between points; 0 or less
// means 0.002 mm. 1 on success (possibly with no chains); 0 with a message and `result` empty.
int cam_medial_axis(const cam_paths_t *region, cam_maxis_t *result, char *err, size_t errn, double tolerance);
// Frees the chains and zeroes the record; safe on a zeroed record.
void cam_maxis_free(cam_maxis_t *result);
