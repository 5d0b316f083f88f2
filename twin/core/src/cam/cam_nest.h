// Nesting: copies of part outlines placed on a rectangular plate, bottom-left on no-fit polygons,
// each turned by an allowed quarter turn, at least `gap` apart and `margin` inside the plate
// edge, small parts optionally in the holes of larger ones; with the cut order (parts in holes
// first) and each copy's transform. No state is kept: calls may run at once on any threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_path.h"

struct cam_nest_part_t {
    const cam_paths_t *shape;   // one counter-clockwise outer loop and its holes, own coordinates
    int count;                  // copies wanted; 0 or less places none
    int turns;                  // bit k allows k quarter turns counter-clockwise; 0 means bit 0
};

struct cam_nest_params_t {
    double x0, y0, x1, y1;   // the plate's corners
    double gap;              // least distance between two copies
    double margin;           // least distance from a copy to the plate edge
    double tolerance;        // 0 or less means 0.02 mm
    uint8_t holes_filled;    // 1: nothing goes into a part's holes
};

struct cam_nest_place_t {
    int part;
    int copy;   // number of the copy within its part, in placing order
    int turn;   // quarter turns counter-clockwise
    double x, y;   // where the part's own origin goes after turning
    int host;   // index of the copy in whose hole this one lies, or -1
};

struct cam_nest_t {
    cam_nest_place_t *places;   // in placing order
    int n;
    int *placed;   // copies placed per part kind
    double area;   // sum of the placed outlines' areas
    double plate_area;
};

// 1 on success, also when some copies do not fit; 0 with a message and `result` empty.
int cam_nest(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, cam_nest_t *result,
             char *err, size_t errn);
// Frees the arrays and zeroes the record; safe on a zeroed record.
void cam_nest_free(cam_nest_t *result);
// The indices of result->places in cutting order (deepest in holes first) into order[0 .. n - 1].
void cam_nest_cut_order(const cam_nest_t *result, int *order);
// {a, b, c, d, e, f}: (u, v) of the part goes to (a u + c v + e, b u + d v + f).
void cam_nest_matrix(const cam_nest_place_t *place, double m[6]);
