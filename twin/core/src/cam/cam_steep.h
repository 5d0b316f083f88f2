// Steep and shallow finishing: the area split by the surface's slope, waterline runs on the steep
// part and parallel passes on the shallow part with a band of overlap, optionally only where a
// rest model says the tool takes material.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_grid.h"
#include "cam/cam_passes.h"

// g: tip heights over the area dropped with c; mask (one byte a node, nonzero where finishing is
// wanted) and rest (the height of the material left at each node) may be null. Waterlines from
// z_high down by z_step to z_low. Both sets are emptied first and the caller's; 1, or 0 with
// both freed and the sentence in err.
int cam_steep_shallow(const cam_dc_t *dc, const cam_cutter_t *c, const cam_grid_t *g, const cam_finish_t *f,
                      const uint8_t *mask, const float *rest, double steep_deg, double z_step, double z_low,
                      double z_high, double margin, cam_lines3_t *shallow, cam_lines3_t *water, char *err,
                      size_t err_size);

// The bands near steep and near shallow nodes over a whole grid, kept between calls on the same
// grid: a mask only clears them outside it, so later calls with a mask take them from here.
struct cam_steep_maps_t {
    const cam_grid_t *grid;
    double steep_deg;
    int32_t k;
    uint8_t *near_steep, *near_shallow;   // null until the first call fills them
};
void cam_steep_maps_init(cam_steep_maps_t *m);
void cam_steep_maps_free(cam_steep_maps_t *m);

// cam_steep_shallow, with the bands kept in maps (may be null) for later calls on the same grid.
int cam_steep_shallow_kept(const cam_dc_t *dc, const cam_cutter_t *c, const cam_grid_t *g, const cam_finish_t *f,
                           const uint8_t *mask, const float *rest, double steep_deg, double z_step, double z_low,
                           double z_high, double margin, cam_lines3_t *shallow, cam_lines3_t *water,
                           cam_steep_maps_t *maps, char *err, size_t err_size);
