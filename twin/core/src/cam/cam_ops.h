// The 2D strategies an operation hands its outlines and layers to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_gen.h"
#include "cam/cam_moves.h"
#include "cam/cam_path.h"
#include "cam/cam_tp.h"

// The tabs that hold a part cut through, on each loop of a contour.
struct cam_tabs_t {
    int32_t count;     // on each loop, 0 to 32
    double width;      // mm along the outline
    double height;     // mm above the floor
    uint8_t no_holes;  // loops that are holes of the outline get none
};

// Round closed outlines in layers: side 'o' outside (grown by r), 'i' inside (shrunk by r), 'n'
// with the tool's centre on them. layer_z the floors, depth the full depth (positive); tabs may be
// null. 1, or 0 with the message.
int cam_op_contour(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *outlines, char side, const double *layer_z,
                   int layers, double depth, const cam_tabs_t *tabs, const char *label, cam_op_info_t *info, char *err,
                   size_t err_size);
