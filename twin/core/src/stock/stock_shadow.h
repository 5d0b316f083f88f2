// Workpiece shadows: a coarse grid of the workpiece's top heights that the program check sweeps
// tools through, carving an estimate of the cut without touching the real workpiece.
#pragma once

#include <cstdint>

#include "stock/stock.h"

struct stock_shadow_t {
    int32_t nx, ny;     // columns along X, rows along Y
    double x0, y0;      // lowest corner, machine mm
    double cell;        // mm
    double top;         // the largest height, -inf when none
    float *h;           // nx * ny heights, row by row along Y; NaN where there is no material
};

double stock_shadow_res(double tool_d);   // a cell size for the smallest tool diameter (0: none)
// The workpiece's heights at the cell centres (cell 0 or less: automatic); 0 when none was made.
int stock_shadow_make(stock_shadow_t *sh, double cell);
void stock_shadow_free(stock_shadow_t *sh);
// The deepest cut of the tool's envelope (tip from a to b, runout envelope e) into the shadow,
// 0 or less when none; `at` gets the cell centre and envelope Z there. With `carve` the cells
// are lowered to the envelope.
double stock_shadow_sweep_tool(stock_shadow_t *sh, const stock_tool_t *tool, const double a[3], const double b[3],
                               bool carve, double at[3], double e);
double stock_shadow_sweep(stock_shadow_t *sh, const double a[3], const double b[3], bool carve, double at[3]);
// How deep the part above the cutter (shank, or a probe's body) enters the shadow along the move.
double stock_shadow_shank(const stock_shadow_t *sh, const stock_tool_t *tool, const double a[3], const double b[3],
                          double at[3]);
