// Workpiece display tiles: triangle counts of a plain blank, flat floors and vertical walls at
// pocket steps, dirty marking, the colour modes, gap cells and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fail_alloc.h"
#include "stock_grid.h"
#include "view/scene.h"
#include "view/stock_tiles.h"
#include "mesh_check.h"
#include "view/vmesh.h"

namespace {

struct Tiles {
    stock_tiles_t t = {};
    ~Tiles() { stock_tiles_free(&t); }
};

// Vertex q of a mesh in machine millimetres (the plain scene only scales).
double mm(const vmesh_t &m, int64_t q, int axis) { return m.vertices[VMESH_FLOATS * q + axis] * 1000.0; }

// Corners of a tile whose upper layer stands apart from the lowest top: the step corners.
int step_corners(const vmesh_t &m, int w, int h, bool lying)
{
    int per = (w + 1) * (h + 1), n = 0;
    for (int q = 0; q < per; q++)
        if (fabs(mm(m, q, 2) - mm(m, per * (1 + lying) + q, 2)) > 1e-4) n++;
    return n;
}

// Every triangle of area is wound counter-clockwise seen from the side its normals point to.
void expect_tile_winding_follows_normals(const vmesh_t &m) { EXPECT_EQ(wound_against_normals(m, 1e-12), 0); }

}  // namespace

TEST(StockTiles, FlatBlankHasTopsAndOutlineWallsOnly)
{
    StockGrid g(40, 10, 1.0, 10);
    scene_t sc = {};
    Tiles t;
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 2);
    EXPECT_EQ(t.t.across, 2);
    EXPECT_EQ(t.t.down, 1);
    EXPECT_EQ(stock_tiles_triangles(&t.t), 1000);
    // 32 x 10 and 8 x 10 cells: two triangles a cell on top, the rest walls along the outline.
    EXPECT_EQ(t.t.mesh[0].n_indices / 3, 640 + 2 * (32 + 32 + 10));
    EXPECT_EQ(step_corners(t.t.mesh[0], 32, 10, false), 0);
    EXPECT_EQ(step_corners(t.t.mesh[1], 8, 10, false), 0);
    expect_tile_winding_follows_normals(t.t.mesh[0]);
    // Nothing dirty: nothing rebuilt.
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 0);
}

TEST(StockTiles, PocketFloorStaysFlatAndItsWallsAreVertical)
{
    StockGrid g(32, 32, 0.5, 10);   // threshold max(1.25, 0.08): a 4 mm deep pocket is a step
    g.pocket(8, 8, 24, 24, 6);
    scene_t sc = {};
    Tiles t;
    ASSERT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 1);
    const vmesh_t &m = t.t.mesh[0];
    EXPECT_GT(step_corners(m, 32, 32, false), 0);
    // Every vertex of a pocket cell's top face lies on the floor.
    int64_t n = 0;
    for (int j = 0; j < 32; j++)
        for (int i = 0; i < 32; i++) {
            if (i < 8 || i >= 24 || j < 8 || j >= 24) continue;
            // Top faces come first, six indices a cell in row order.
            int64_t cell = (int64_t)j * 32 + i;
            for (int e = 0; e < 6; e++) EXPECT_NEAR(mm(m, m.indices[6 * cell + e], 2), 6, 1e-4);
            n++;
        }
    EXPECT_EQ(n, 256);
    // Walls after the two corner layers: each side's two edges are vertical, and the pocket's
    // walls span exactly its floor to the blank's top.
    int64_t first = 2 * 33 * 33, steps = 0;
    for (int64_t q = first; q < m.n_vertices; q += 4) {
        for (int e : {0, 1}) {
            int64_t lo = q + (e == 0 ? 0 : 1), hi = q + (e == 0 ? 3 : 2);
            EXPECT_NEAR(mm(m, lo, 0), mm(m, hi, 0), 1e-4);
            EXPECT_NEAR(mm(m, lo, 1), mm(m, hi, 1), 1e-4);
            EXPECT_NEAR(m.vertices[VMESH_FLOATS * lo + 5], 0, 1e-6);   // horizontal normal
        }
        if (fabs(mm(m, q, 2) - 6) < 1e-4) {
            EXPECT_NEAR(mm(m, q + 3, 2), 10, 1e-4);
            steps++;
        }
    }
    EXPECT_EQ(steps, 4 * 16);   // one a side of each rim cell
    expect_tile_winding_follows_normals(m);
}

TEST(StockTiles, MarkDirtiesOnlyTilesWithinFourCells)
{
    StockGrid g(96, 64, 1.0, 5);
    scene_t sc = {};
    Tiles t;
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 6);
    stock_tiles_mark(&t.t, 60, 40);
    for (int q = 0; q < 6; q++) EXPECT_EQ(t.t.dirty[q], q == 4 || q == 5) << "tile " << q;
    stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
    stock_tiles_mark(&t.t, 35, 3);
    for (int q = 0; q < 6; q++) EXPECT_EQ(t.t.dirty[q], q == 0 || q == 1) << "tile " << q;
    stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
    stock_tiles_all(&t.t);
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 6);
}

// Each tile's mesh names the top corners of its changed cells until it is rebuilt: cell (35, 3)
// reaches cells 31..39 x 0..7, the last column of tile 0 and the first eight of tile 1.
TEST(StockTiles, MarksWidenTheMeshesDirtyRangesAndABuildClearsThem)
{
    StockGrid g(64, 40, 1.0, 5);
    scene_t sc = {};
    Tiles t;
    auto range = [&](int q) { return std::make_pair(t.t.mesh[q].dirty_lo, t.t.mesh[q].dirty_hi); };
    stock_tiles_reset(&t.t, 64, 40);
    EXPECT_EQ(range(0), std::make_pair(0, 33 * 33));   // all of a new tile: 32 x 32 cells
    EXPECT_EQ(range(3), std::make_pair(0, 33 * 9));    // the last row of tiles has 8 rows of cells
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 4);
    for (int q = 0; q < 4; q++) EXPECT_GE(range(q).first, range(q).second) << "tile " << q;
    stock_tiles_mark(&t.t, 35, 3);
    EXPECT_EQ(range(0), std::make_pair(31, 8 * 33 + 33));   // corners 31..32 of rows 0..8
    EXPECT_EQ(range(1), std::make_pair(0, 8 * 33 + 9));     // corners 0..8 of rows 0..8
    stock_tiles_mark(&t.t, 60, 10);   // cells 56..63 x 6..14 of the same tile: the range grows
    EXPECT_EQ(range(1), std::make_pair(0, 15 * 33 + 33));
    EXPECT_GE(range(2).first, range(2).second);
    stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
    EXPECT_GE(range(0).first, range(0).second);
    EXPECT_GE(range(1).first, range(1).second);
}

TEST(StockTiles, EmptyGridLaysOutNoTile)
{
    StockGrid g(0, 5, 1.0, 5);
    scene_t sc = {};
    Tiles t;
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 0);
    EXPECT_EQ(t.t.across * t.t.down, 0);
    EXPECT_EQ(stock_tiles_triangles(&t.t), 0);
    stock_tiles_mark(&t.t, 0, 0);   // no tile to mark
}

TEST(StockTiles, ModeColoursFollowDeviationAndProgram)
{
    float red[3], line7[3], srgb_red[3] = {0.95f - 0.35f * 0.06f, 0.12f * 0.94f, 0.1f * 0.94f};
    vmesh_linear(srgb_red, red);
    scene_line_color(7, line7);
    for (float &v : line7) v *= 0.35f;
    const float green[3] = {0.009524f, 0.119837f, 0.020739f}, other[3] = {0.16695f, 0.180168f, 0.197381f};
    struct Case {
        int mode;
        float dlo, dhi;
        int32_t tag, program;
        const float *want;
    } cases[] = {
        {1, -0.05f, -0.05f, 0, 0, red},
        {1, -0.02f, 0.02f, 0, 0, green},
        {2, NAN, NAN, (3 << 21) | 7, 3, line7},
        {2, NAN, NAN, (3 << 21) | 7, 4, other},
    };
    for (const Case &k : cases) {
        StockGrid g(4, 4, 1.0, 5);
        g.c.has_dev = 1;
        for (size_t q = 0; q < g.top.size(); q++) g.dmin[q] = k.dlo, g.dmax[q] = k.dhi, g.line[q] = k.tag;
        float col[3];
        ASSERT_TRUE(corner_mode(&g.c, 2, 2, k.mode, k.program, col)) << "mode " << k.mode;
        for (int q = 0; q < 3; q++) EXPECT_NEAR(col[q], k.want[q], 1e-5) << "mode " << k.mode;
        // The tile's corner vertices take it.
        scene_t sc = {};
        Tiles t;
        stock_tiles_build(&t.t, &sc, &g.c, k.mode, k.program);
        const float *v = t.t.mesh[0].vertices + VMESH_FLOATS * 12;   // corner (2, 2)
        for (int q = 0; q < 3; q++) EXPECT_NEAR(v[6 + q], k.want[q], 1e-5) << "mode " << k.mode;
    }
    StockGrid g(4, 4, 1.0, 5);
    float col[3];
    EXPECT_FALSE(corner_mode(&g.c, 2, 2, 1, 0, col));   // no deviations
    EXPECT_FALSE(corner_mode(&g.c, 2, 2, 2, 0, col));   // no line tags
    EXPECT_FALSE(corner_mode(&g.c, 2, 2, 0, 0, col));
}

TEST(StockTiles, GapCellHasFloorAndCeilingAndLyingBlankItsBottom)
{
    for (int lying = 0; lying < 2; lying++) {
        StockGrid g(3, 3, 1.0, 10);
        g.gap(1, 1, 3, 6);
        g.c.lying = (uint8_t)lying;
        float iv[3][2];
        ASSERT_EQ(cell_intervals(&g.c, 1, 1, iv), 2);
        EXPECT_EQ(iv[0][1], 3);
        EXPECT_EQ(iv[1][0], 6);
        scene_t sc = {};
        Tiles t;
        stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
        const vmesh_t &m = t.t.mesh[0];
        int64_t first = 16 * (2 + lying) + 4 * 12;   // corner layers, then the 12 outline walls
        int floor_up = 0, ceiling_down = 0, bottom_down = 0, quads = 0;
        for (int64_t q = first; q < m.n_vertices; q += 4, quads++) {
            double z = mm(m, q, 2), nz = m.vertices[VMESH_FLOATS * q + 5];
            floor_up += fabs(z - 3) < 1e-4 && nz > 0.99;
            ceiling_down += fabs(z - 6) < 1e-4 && nz < -0.99;
            bottom_down += fabs(z) < 1e-4 && nz < -0.99;
        }
        EXPECT_EQ(floor_up, 1);
        EXPECT_EQ(ceiling_down, 1);
        EXPECT_EQ(bottom_down, lying);
        EXPECT_EQ(quads, 3 + lying);   // solid neighbours leave no side pieces
        // 8 top cells (and bottoms), 12 walls, the gap cell's quads.
        EXPECT_EQ(m.n_indices / 3, 2 * 8 * (1 + lying) + 2 * 12 + 2 * (3 + lying));
        expect_tile_winding_follows_normals(m);
    }
}

TEST(StockTiles, CellHelpersKeepToTheGrid)
{
    StockGrid g(3, 2, 1.0, 4);
    float iv[3][2], gaps[2][2] = {{3, 3.5f}, {1, 2}};
    EXPECT_EQ(cell_intervals(&g.c, -1, 0, iv), 0);
    EXPECT_EQ(cell_intervals(&g.c, 3, 0, iv), 0);
    cell_gap_set(&g.c, 1, gaps, 2);
    EXPECT_EQ(g.c.gaps, 1);
    float out[2][2];
    ASSERT_EQ(cell_gap_list(&g.c, 1, out), 2);
    EXPECT_EQ(out[0][0], 1);   // lowest first
    ASSERT_EQ(cell_intervals(&g.c, 1, 0, iv), 3);
    EXPECT_EQ(iv[1][0], 2);
    EXPECT_EQ(iv[1][1], 3);
    g.top[0] = 1, g.hi[0] = 3, g.hshare[0] = 51;
    EXPECT_EQ(step_cell(&g.c, 0, 0, 0.5), 1);
    EXPECT_NEAR(step_cell(&g.c, 0, 0, 2), 0.2, 1e-9);
    EXPECT_EQ(step_cell(&g.c, 0, 0, 3.5), 0);
    EXPECT_EQ(step_cell(&g.c, -1, 0, 0), 0);
    EXPECT_NEAR(step_corner(&g.c, 0, 0, 0), 0.25, 1e-9);   // one of four cells inside
    g.c.detail = 1;
    EXPECT_NEAR(step_corner(&g.c, 0, 0, 0), 1, 1e-9);      // a detail grid clamps to its border
}

TEST(StockTiles, FailedAllocationsKeepTheOldArraysAndMeshes)
{
    StockGrid g(40, 10, 1.0, 10);
    scene_t sc = {};
    Tiles t;
    stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
    vmesh_t before = t.t.mesh[0];
    // Gap cells need more vertices than the mesh holds.
    for (int j = 0; j < 10; j++)
        for (int i = 0; i < 32; i++) g.gap(i, j, 2, 4);
    stock_tiles_all(&t.t);
    fail_alloc_from(1);
    int built = stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
    fail_alloc_from(0);
    EXPECT_EQ(built, 1);   // the small tile fits; the big one keeps its mesh
    EXPECT_EQ(t.t.mesh[0].vertices, before.vertices);
    EXPECT_EQ(t.t.mesh[0].n_indices, before.n_indices);
    EXPECT_EQ(t.t.mesh[0].version, before.version);
    EXPECT_EQ(t.t.dirty[0], 1);
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 1);   // and is built once memory is back

    vmesh_t *meshes = t.t.mesh;
    fail_alloc_from(1);
    stock_tiles_reset(&t.t, 4000, 4000);
    fail_alloc_from(0);
    EXPECT_EQ(t.t.across, 0);
    EXPECT_EQ(t.t.mesh, meshes);
    EXPECT_EQ(stock_tiles_build(&t.t, &sc, &g.c, 0, 0), 2);   // laid out again
}

TEST(StockTiles, CornersAreTurnedAboutThePlacementOrigin)
{
    StockGrid g(2, 1, 1.0, 3);   // u from -1 to 1, v from -0.5 to 0.5
    g.c.x0 = 10, g.c.y0 = 5, g.c.z0 = -4, g.c.angle = M_PI / 2;
    scene_t sc = {};
    Tiles t;
    stock_tiles_build(&t.t, &sc, &g.c, 0, 0);
    const vmesh_t &m = t.t.mesh[0];
    // Corner (0, 0) at (u, v) = (-1, -0.5) turned a quarter: (0.5, -1) from the origin.
    EXPECT_NEAR(mm(m, 0, 0), 10.5, 1e-4);
    EXPECT_NEAR(mm(m, 0, 1), 4, 1e-4);
    EXPECT_NEAR(mm(m, 0, 2), -1, 1e-4);
    // Corner (2, 1) at (1, 0.5): (-0.5, 1).
    EXPECT_NEAR(mm(m, 5, 0), 9.5, 1e-4);
    EXPECT_NEAR(mm(m, 5, 1), 6, 1e-4);
    expect_tile_winding_follows_normals(m);
}
