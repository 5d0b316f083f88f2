// Height grids: drop-cutter tip heights on a regular lattice over an area (filled on worker
// threads), and the region at a level where the tool can reach down to it, as closed paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_dropcutter.h"

struct cam_paths_t;

struct cam_grid_t {
    double x0, y0;              // node (0, 0)
    double step;                // node spacing, mm
    int32_t nx, ny;             // at least 2 each, 50 million nodes at most
    float *z;                   // row-major: node (ix, iy) at iy * nx + ix
    const cam_ring_t *rings;    // borrowed: what the heights were dropped with
    int32_t nrings;
};

// Clears g (keeping the rings given) and fills it. 1, or 0 with g empty and the sentence in err.
int cam_grid_drop_with(cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, const cam_ring_t *rings,
                       int32_t nrings, int32_t nx, double x0, double y0, double step, double floor, int32_t ny,
                       char *err, size_t err_size);
int cam_grid_drop(cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, int32_t nx, int32_t ny, char *err,
                  double x0, double y0, double step, double floor, size_t err_size);
void cam_grid_free(cam_grid_t *g);
// Appends the counter-clockwise rectangle (x0, y0)-(x1, y1); false when out of memory.
bool rect(cam_paths_t *set, double x0, double y0, double x1, double y1);
// The area at or below level: a rectangle one step outside the grid, minus clockwise holes round
// what stands above. dc may be null (crossings interpolated, else six bisection drops). out is
// initialised here; 1, or 0 with out empty and the sentence in err.
int cam_grid_region(const cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, cam_paths_t *out, char *err,
                    size_t err_size, double floor, double level);
// The same, where only the crossings on an edge with an end node marked in need (one byte a node)
// are bisected by drops and the others interpolated: for a caller that keeps only the points
// near those nodes. need null: every crossing bisected.
int cam_grid_region_near(const cam_grid_t *g, const cam_dc_t *dc, const cam_cutter_t *c, cam_paths_t *out,
                         char *err, size_t err_size, double floor, double level, const uint8_t *need);
