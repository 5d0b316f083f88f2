// The workpiece display: the window's copy of the view grid as triangle meshes, 32 x 32 cells a
// tile, each tile rebuilt only while marked dirty. Floors stay flat up to their walls, vertical
// steps get a second vertex layer, outlines follow the half-cover contour, and cells with gaps
// get their own floors, ceilings and sides.
#pragma once

#include <cstdint>

#include "ui/bridge.h"
#include "view/vmesh.h"

struct scene_t;

enum { VIEW_TILE = 32 };

// Owned by the view model, zero-initialised; the arrays only grow.
struct stock_tiles_t {
    int32_t across, down;   // tiles
    int32_t nx, ny;         // the cell grid it was laid out for
    int32_t cap;            // tiles the arrays hold
    vmesh_t *mesh;
    uint8_t *dirty;
    uint8_t *cut;           // a carve touched a cell of the tile
};

// Lays the tiles out for nx x ny cells: every mesh cleared and dirty, no cut flags. When memory
// runs out the old arrays stay and no tile is laid out.
void stock_tiles_reset(stock_tiles_t *t, int nx, int ny);
void stock_tiles_free(stock_tiles_t *t);
// Version + 1, no vertices: the renderer draws nothing for it.
void stock_mesh_clear(vmesh_t *m);
// Rebuilds the dirty tiles (re-laying the grid when its size changed); the count rebuilt.
// mode: 0 material, 1 deviation, 2 program line (lines of line_program in colour).
int stock_tiles_build(stock_tiles_t *t, const scene_t *s, const stock_copy_t *c, int mode, int32_t line_program);
// Dirties every tile within 4 cells of cell (i, j).
void stock_tiles_mark(stock_tiles_t *t, int i, int j);
void stock_tiles_all(stock_tiles_t *t);
int64_t stock_tiles_triangles(const stock_tiles_t *t);

// ---- cells (also for carving and picking) ------------------------------------------------------
// The solid intervals of a cell bottom-up (0 outside the grid or when empty).
int cell_intervals(const stock_copy_t *c, int i, int j, float out[3][2]);
// The gaps in use (0 to 2) as (low, high), lowest first.
int cell_gap_list(const stock_copy_t *c, int64_t cell, float out[2][2]);
// Writes n gaps (0 to 2; unused slots NaN); n > 0 marks the grid as having gaps.
void cell_gap_set(stock_copy_t *c, int64_t cell, const float gaps[][2], int n);
// How much of cell (i, j) is solid at height z, and the mean of that over corner (i, j)'s cells.
double step_cell(const stock_copy_t *c, int i, int j, double z);
double step_corner(const stock_copy_t *c, int i, int j, double z);
// The mode's colour of corner (i, j) (linear); false when it has none.
bool corner_mode(const stock_copy_t *c, int i, int j, int mode, int32_t line_program, float out[3]);
// The quads of the gap cells of window [i0, i1) x [j0, j1), written from vertex `first` when
// emit is set (the mesh must have room); the count of quads.
int gap_quads(vmesh_t *m, const scene_t *s, const stock_copy_t *c, int64_t first, bool emit, bool lying, int mode,
              int32_t line_program, int i0, int j0, int i1, int j1);
