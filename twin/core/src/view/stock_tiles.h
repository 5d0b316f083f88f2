// The workpiece display: the view grid cut into tiles of 32 x 32 cells, each its own mesh, rebuilt
// only when its cells changed.
#pragma once

#include <cstdint>

struct scene_t;
struct stock_copy_t;
struct vmesh_t;

struct stock_tiles_t {
    int32_t across, down;     // ceil(nx / 32), ceil(ny / 32)
    int32_t nx, ny;           // the grid it was laid out for
    int32_t cap;              // tiles
    vmesh_t *mesh;
    uint8_t *dirty;
    uint8_t *cut;             // a carve touched a cell of the tile
};

void stock_tiles_reset(stock_tiles_t *t, int32_t nx, int32_t ny);
void stock_mesh_clear(vmesh_t *m);
int stock_tiles_build(stock_tiles_t *t, const scene_t *s, const stock_copy_t *cells, int mode, uint32_t line_program);
void stock_tiles_mark(stock_tiles_t *t, int32_t i, int32_t j);
void stock_tiles_all(stock_tiles_t *t);
int64_t stock_tiles_triangles(const stock_tiles_t *t);
void stock_tiles_free(stock_tiles_t *t);
