// Tooth-level cutting-force kernel. Stand-in until the kernel is built: the map only takes its
// slices, and no forces are valid, so every cut falls back to the mean-force model.
#include "stock/tk.h"

#include <cmath>
#include <cstring>

void tk_eng_begin(tk_eng_t *map, double depth)
{
    int n = depth > 0 ? (int)ceil(depth / 0.02) : 1;
    map->n = n < 1 ? 1 : n > TK_SLICES ? TK_SLICES : n;
    map->dz = depth > 0 ? depth / map->n : 0.02;
    map->inv_dz = 1 / map->dz;
    memset(map->marks, 0, sizeof map->marks);
}

void tk_eng_cell(tk_eng_t *, const tk_tool_t *, double, double, double, double) {}

void tk_eng_end(tk_eng_t *map) { memset(map->engaged, 0, sizeof map->engaged); }

void tk_forces(const tk_tool_t *, const tk_eng_t *, double out[TK_OUT], double)
{
    memset(out, 0, TK_OUT * sizeof out[0]);
}
