// The workpiece display tiles: the tile grid and its dirty marks. Building the tile meshes is
// not done here yet: a build leaves the meshes empty and reports no tile built.
#include "view/stock_tiles.h"

#include <cstdlib>
#include <cstring>

#include "ui/bridge.h"
#include "view/vmesh.h"

void stock_mesh_clear(vmesh_t *m)
{
    m->version++;
    m->n_vertices = m->n_indices = 0;
}

void stock_tiles_reset(stock_tiles_t *t, int32_t nx, int32_t ny)
{
    int32_t across = nx > 0 && ny > 0 ? (nx + 31) / 32 : 0, down = nx > 0 && ny > 0 ? (ny + 31) / 32 : 0;
    int32_t n = across * down;
    if (n > t->cap) {
        vmesh_t *m = (vmesh_t *)realloc(t->mesh, (size_t)n * sizeof(vmesh_t));
        if (m) t->mesh = m;
        uint8_t *d = m ? (uint8_t *)realloc(t->dirty, (size_t)n) : nullptr;
        if (d) t->dirty = d;
        uint8_t *c = d ? (uint8_t *)realloc(t->cut, (size_t)n) : nullptr;
        if (c) t->cut = c;
        if (!c) {
            // the meshes already held stay owned; only the layout is given up
            if (m) memset(t->mesh + t->cap, 0, (size_t)(n - t->cap) * sizeof(vmesh_t)), t->cap = n;
            t->across = 0;
            return;
        }
        memset(t->mesh + t->cap, 0, (size_t)(n - t->cap) * sizeof(vmesh_t));
        t->cap = n;
    }
    t->across = across, t->down = down, t->nx = nx, t->ny = ny;
    for (int32_t i = 0; i < n; i++) {
        stock_mesh_clear(&t->mesh[i]);
        t->dirty[i] = 1;
        t->cut[i] = 0;
    }
}

int stock_tiles_build(stock_tiles_t *t, const scene_t *s, const stock_copy_t *cells, int mode, uint32_t line_program)
{
    (void)s, (void)mode, (void)line_program;
    if (cells && (cells->nx != t->nx || cells->ny != t->ny)) stock_tiles_reset(t, cells->nx, cells->ny);
    return 0;
}

void stock_tiles_mark(stock_tiles_t *t, int32_t i, int32_t j)
{
    if (t->across <= 0 || t->down <= 0) return;
    int32_t c0 = (i - 4) / 32, c1 = (i + 4) / 32, r0 = (j - 4) / 32, r1 = (j + 4) / 32;
    if (i - 4 < 0) c0 = 0;
    if (j - 4 < 0) r0 = 0;
    if (c1 >= t->across) c1 = t->across - 1;
    if (r1 >= t->down) r1 = t->down - 1;
    for (int32_t r = r0; r <= r1; r++)
        for (int32_t c = c0; c <= c1; c++) t->dirty[r * t->across + c] = 1;
}

void stock_tiles_all(stock_tiles_t *t)
{
    if (t->across > 0) memset(t->dirty, 1, (size_t)(t->across * t->down));
}

int64_t stock_tiles_triangles(const stock_tiles_t *t)
{
    int64_t n = 0;
    for (int32_t i = 0; t->across > 0 && i < t->across * t->down; i++) n += t->mesh[i].n_indices / 3;
    return n;
}

void stock_tiles_free(stock_tiles_t *t)
{
    for (int32_t i = 0; i < t->cap; i++) vmesh_free(&t->mesh[i]);
    free(t->mesh), free(t->dirty), free(t->cut);
    memset(t, 0, sizeof *t);
}
