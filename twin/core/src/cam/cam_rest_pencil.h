// Finishing aids on height grids: the rest mask (where a larger tool that finished before left
// material the current one can still take) and pencil lines along a mesh's creases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_grid.h"
#include "cam/cam_passes.h"

// mask (and env, when asked): one byte per node, 1 where the previous tool's envelope stands more
// than margin over the current heights, spread up to `dilate` nodes (32 at most) over nodes of a
// like height; env the previous tool's envelope. 1, or 0 (outputs null) when the grids differ in
// size or memory runs out. The caller frees both.
int cam_rest_mask(const cam_grid_t *prev, const cam_cutter_t *prev_cutter, const cam_grid_t *cur, int32_t dilate,
                  uint8_t **mask, float **env, double margin);

// The creases a ball touches two faces at once in, over f's area on a grid of `step`, where the
// contact normals turn by more than crease_deg; out is emptied first. 1, or 0 with the sentence.
int cam_pencil(const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f, cam_lines3_t *out, char *err,
               size_t err_size, double step, double crease_deg);
