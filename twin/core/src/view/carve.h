// Carving the displayed workpiece between the twin's grids: the tool tip's path swept through
// the view grid so the display follows the tool at once.
#pragma once

#include <cstdint>

#include "stock/stock.h"

struct stock_copy_t;
struct stock_tiles_t;

struct carve_t {
    bool active, dir_valid;
    int32_t tool_id;
    stock_tool_t tool;
    double offset;            // mm subtracted from every tip Z
    double a[3], b[3], swept[3];
    double dir[3], len;
    int32_t line;
    double time;              // s; -inf after a reset
    int64_t changed;          // cells changed
};

void carve_reset(carve_t *cv);
void carve_point(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles, const stock_tool_t *tool, int32_t tool_id,
                 double offset, double time, const double tip[3], int32_t line);
void carve_flush(carve_t *cv, stock_copy_t *cells, stock_tiles_t *tiles);
