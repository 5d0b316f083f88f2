// Envelope and reach grids for the finishing ridge check: the surface a complete sweep of the tool
// over a tip grid leaves, the part of the real surface the tool can touch, and the surface the
// passes made so far leave. Float arrays of one value per node of a height grid, row-major, set by
// the caller (to +infinity where a least value is taken) and only ever lowered here.
#pragma once

#include <cstdint>

#include "cam/cam_grid.h"
#include "cam/cam_passes.h"

// The envelope of a tip grid: table[i] is the cutter's height at sqrt(i) nodes from its axis
// (i from 0 to k * k), k the cutter's radius in nodes; the neighbourhood is kept within the
// window's columns and rows (inclusive).
struct cam_low_ctx_t {
    const cam_grid_t *grid;
    const float *table;
    int32_t k;
    int32_t col0, col1;
    int32_t row0, row1;
    float *out;
};
// The surface the tool can touch: the probe (a flat cutter of 0.002 mm) finds each node's face,
// the tool is set against it, and the node counts when nothing else holds the tool up. The loop's
// rows are counted from row0; columns col0 to col1 (inclusive).
struct cam_surf_ctx_t {
    const cam_dc_t *dc;
    const cam_cutter_t *c;
    const cam_cutter_t *probe;
    const cam_finish_t *f;   // its rings
    const cam_grid_t *grid;
    int32_t col0, col1;
    int32_t row0;
    float *out;
    // When left is given: the surface the passes leave (no higher than rest where that is given)
    // and the height over the best that counts as too high. A node whose face lies no more than
    // that under what the passes leave counts with any best, so the tool is not set against it.
    const float *left = nullptr, *rest = nullptr;
    double allowed = 0;
};
struct cam_env_ctx_t {
    const cam_grid_t *grid;
    const cam_cutter_t *c;
    float *out;
    // When set, each row's first and last column whose value still matters (first > last: none);
    // nodes outside are left as they are.
    const int32_t (*live)[2] = nullptr;
};

// Bodies of cam_par_for over grid rows [begin, end) (low_rows) or window rows (surf_rows).
void low_rows(void *ctx, int32_t begin, int32_t end);
void surf_rows(void *ctx, int32_t begin, int32_t end);
// Lowers the array to the envelope of the tool along the polylines (on the calling thread).
void env_lines(const cam_env_ctx_t *ctx, const cam_lines3_t *lines);
