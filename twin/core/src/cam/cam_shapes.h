// Basic shapes: the "shapes" source of an import, a list of rectangles, circles, ellipses, slots,
// polygons, stars and closed SVG paths, each added, cut or intersected in order into one region.
#pragma once

#include <cstddef>

#include "cam/cam_import.h"

// Replaces the shape's paths with the combined region and sets fill 1. tol is in the list's own
// units. On failure false with one sentence in err (the caller empties the shape).
bool cam_shapes_read(json_node *list, cam_shape_t *shape, char *err, size_t errn, double tol);
