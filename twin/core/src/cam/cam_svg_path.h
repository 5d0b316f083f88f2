// SVG path data (the text of a `d` attribute) into paths with bulge arcs, in the data's own
// units with Y as written: lines stay lines, circular arcs become bulge arcs, curves and other
// elliptic arcs are flattened to the tolerance.
#pragma once

#include <cstddef>

#include "cam/cam_path.h"

// Appends the paths of `data` (null reads as empty) to the set; 1 when at least one was added.
// On failure 0 with one sentence in err, and the set is as before. tolerance <= 0 means 0.001.
int cam_svg_path(const char *data, cam_paths_t *set, char *err, size_t errn, double tolerance);
// Appends an SVG elliptic arc (endpoint form) from the path's last vertex to (x, y): a circle as
// bulge segments, another ellipse as chords within tol. 0 when out of memory.
int cam_svg_arc(cam_path_t *path, double rx, double ry, double rotation_deg, int large, int sweep, double x,
                double y, double tol);
