// Regions: boolean operations on areas bounded by closed bulge paths (cam_region.cpp), and
// offsets and bands built on them (cam_offset.cpp). Every result holds closed loops, outer loops
// counter-clockwise and holes clockwise, each starting at its lowest then leftmost vertex, ordered
// by that vertex and then by signed area, arcs kept as exact bulges, and each loop's tag naming
// the loop directly around it (-1 for none). `out` is initialised by each call; on failure it is
// empty and err holds the reason. No state is kept: calls may run at once on any threads.
#pragma once

#include <cstddef>

#include "cam/cam_path.h"

// Rules: 0 even-odd, anything else non-zero. Ops: 0 union, 1 intersection, 2 a minus b, other
// values exclusive or. With b null the result is a alone under its rule. Open paths and closed
// paths of fewer than two segments take no part.
int cam_region(const cam_paths_t *a, int rule_a, const cam_paths_t *b, int rule_b, int op, cam_paths_t *out,
               char *err, size_t errn);
// The region of the closed paths grown by d millimetres (shrunk for d < 0).
int cam_offset(const cam_paths_t *paths, cam_paths_t *out, char *err, size_t errn, double d);
// All points within r millimetres of any path with a vertex, open or closed.
int cam_band(const cam_paths_t *paths, cam_paths_t *out, char *err, size_t errn, double r);

// The indices of the closed loops of positive area (outer loops and islands) in set order, in a
// new array the caller frees; null with *count 0 when memory runs out.
int *cam_region_pieces(const cam_paths_t *region, int *count);
// A copy of outer loop `index` (tag -1) followed by copies of its holes (tag 0); 0 with `out`
// empty when memory runs out or the index names no path.
int cam_region_piece(const cam_paths_t *region, int index, cam_paths_t *out);
