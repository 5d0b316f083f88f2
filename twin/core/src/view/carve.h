// Carving the window's workpiece copy as the tool passes, so that cuts show at once rather than
// with the next copy from the twin: tool-tip points are merged into straight segments and each
// segment is swept over the cells, lowering tops, raising bottoms or opening gaps, and marking
// only the display tiles it changed.
#pragma once

#include <cstdint>

#include "stock/stock.h"
#include "ui/bridge.h"
#include "view/stock_tiles.h"

// One a view model, zero-initialised then reset.
struct carve_t {
    bool active;              // a tool and a segment are pending
    bool dir_ok;              // the segment has a direction
    int32_t tool_id;          // another id starts afresh
    stock_tool_t tool;
    double offset;            // mm, taken from every tip Z
    double start[3], end[3], swept[3];   // machine mm
    double dir[3], len;       // unit direction and length along it
    int32_t line;             // tag of the newest point
    double time;              // s of the newest point; -inf after a reset
    int64_t changed;          // cells changed, only ever counted up
};

void carve_reset(carve_t *cv);
// A tool-tip position (machine mm) at virtual time `time` with its line tag.
void carve_point(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles, const stock_tool_t *tool, int32_t tool_id,
                 double offset, double time, const double tip[3], int32_t line);
// Sweeps what the pending segment has not swept yet.
void carve_flush(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles);
// Lowers cell (i, j) (index `cell`) to z, never through its bottom.
void cell_lower(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles, int i, int j, int64_t cell, double z);
