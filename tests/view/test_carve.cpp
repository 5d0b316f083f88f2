// Carving the display copy: merging tool tips into segments, lowering tops through gaps, the
// heads of undercutting tools, the tiles a change dirties, and a randomised run that must stay
// inside every grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "stock/stock.h"
#include "stock_grid.h"
#include "view/carve.h"
#include "view/scene.h"
#include "view/stock_tiles.h"

namespace {

struct Carver {
    carve_t cv = {};
    stock_tiles_t t = {};
    Carver() { carve_reset(&cv); }
    ~Carver() { stock_tiles_free(&t); }
};

stock_tool_t tool_of(const char *spec)
{
    stock_tool_t tool = {};
    char err[240];
    EXPECT_TRUE(stock_parse_tool(spec, &tool, err, sizeof err)) << err;
    return tool;
}

stock_tool_t tslot(double d, double head, double neck)
{
    stock_tool_t tool = {};
    tool.kind = 6, tool.diameter = d, tool.radius = d / 2, tool.head_t = head, tool.neck = neck, tool.flutes = 2;
    return tool;
}

void point(Carver &k, StockGrid &g, const stock_tool_t &tool, double x, double y, double z, int32_t line = 1,
           int32_t tool_id = 1)
{
    const double tip[3] = {x, y, z};
    carve_point(&k.cv, &g.c, &k.t, &tool, tool_id, 0, 0, tip, line);
}

}  // namespace

TEST(Carve, CollinearPointsMergeIntoOneSegment)
{
    StockGrid g(0, 0, 1, 1);
    Carver k;
    stock_tool_t tool = tool_of("flat 6 n2");
    point(k, g, tool, 0, 0, 0);
    point(k, g, tool, 1, 0, 0);
    point(k, g, tool, 2, 0.004, 0);
    EXPECT_EQ(k.cv.start[0], 0);
    EXPECT_EQ(k.cv.end[0], 2);
    EXPECT_NEAR(k.cv.len, 2, 1e-12);
    point(k, g, tool, 3, 0.01, 0);
    EXPECT_EQ(k.cv.start[0], 2);
    EXPECT_EQ(k.cv.start[1], 0.004);
    EXPECT_EQ(k.cv.end[0], 3);
    EXPECT_TRUE(k.cv.dir_ok);
    // Back by less than a micrometre: a bend to a point that gives no direction.
    point(k, g, tool, 3 - 5e-7, 0.01, 0);
    EXPECT_FALSE(k.cv.dir_ok);
    EXPECT_EQ(k.cv.len, 0);
    EXPECT_EQ(k.cv.start[0], 3);
}

TEST(Carve, ToolAboveTheBlankOrAProbeChangesNothing)
{
    for (const char *spec : {"flat 6 n2", "probe 2"}) {
        StockGrid g(20, 20, 1, 10);
        Carver k;
        stock_tiles_reset(&k.t, 20, 20);
        stock_tool_t tool = tool_of(spec);
        double z = tool.kind == 5 ? 5 : 10.1;
        point(k, g, tool, -8, 0, z);
        point(k, g, tool, 8, 0, z);
        carve_flush(&k.cv, &g.c, &k.t);
        EXPECT_EQ(k.cv.changed, 0) << spec;
        for (float v : g.top) ASSERT_EQ(v, 10);
    }
}

TEST(Carve, FlatToolLowersTheCellsUnderItsPath)
{
    StockGrid g(20, 20, 1, 10);
    Carver k;
    stock_tiles_reset(&k.t, 20, 20);
    stock_tool_t tool = tool_of("flat 4 n2");
    point(k, g, tool, -5, 0.5, 7, 42);
    point(k, g, tool, 5, 0.5, 7, 42);
    carve_flush(&k.cv, &g.c, &k.t);
    EXPECT_GT(k.cv.changed, 0);
    EXPECT_EQ(g.top[g.k(10, 10)], 7);   // centre (0.5, 0.5), on the path
    EXPECT_EQ(g.top[g.k(10, 15)], 10);  // 5 mm aside
    EXPECT_EQ(g.cut[g.k(10, 10)] & 1, 1);
    EXPECT_EQ(g.line[g.k(10, 10)], 42);
    // A second flush of the same segment has nothing left to sweep.
    int64_t changed = k.cv.changed;
    carve_flush(&k.cv, &g.c, &k.t);
    EXPECT_EQ(k.cv.changed, changed);
}

TEST(Carve, LoweringStopsAtTheBottomAndOpensGapsItReaches)
{
    StockGrid g(4, 4, 1, 10);
    Carver k;
    stock_tiles_reset(&k.t, 4, 4);
    g.bot[g.k(0, 0)] = 2;
    g.dmin[g.k(0, 0)] = 0.5f, g.dmax[g.k(0, 0)] = 0.7f;
    cell_lower(&k.cv, &g.c, &k.t, 0, 0, (int64_t)g.k(0, 0), -5);
    EXPECT_EQ(g.top[g.k(0, 0)], 2);
    EXPECT_FLOAT_EQ(g.dmin[g.k(0, 0)], -7.5f);
    EXPECT_FLOAT_EQ(g.dmax[g.k(0, 0)], -7.3f);

    // A ball plunging to 3 mm into a cell whose gap spans 2 to 4 mm takes the gap's roof too.
    g.gap(2, 2, 2, 4);
    stock_tool_t ball = tool_of("ball 1 n2");
    double cx = g.c.u0 + 2.5, cy = g.c.v0 + 2.5;
    point(k, g, ball, cx, cy, 12);
    point(k, g, ball, cx, cy, 3);
    carve_flush(&k.cv, &g.c, &k.t);
    EXPECT_EQ(g.top[g.k(2, 2)], 2);
    float gaps[2][2];
    EXPECT_EQ(cell_gap_list(&g.c, (int64_t)g.k(2, 2), gaps), 0);
}

TEST(Carve, TslotOpensOneGapAndAnOverlappingPassWidensIt)
{
    StockGrid g(30, 30, 1, 10);
    Carver k;
    stock_tiles_reset(&k.t, 30, 30);
    stock_tool_t tool = tslot(10, 2, 4);
    point(k, g, tool, -20, 0.5, 4);
    point(k, g, tool, 20, 0.5, 4);
    carve_flush(&k.cv, &g.c, &k.t);
    int64_t cell = (int64_t)g.k(15, 15);
    float gaps[2][2];
    ASSERT_EQ(cell_gap_list(&g.c, cell, gaps), 1);
    EXPECT_NEAR(gaps[0][0], 4, 1e-6);
    EXPECT_NEAR(gaps[0][1], 6, 1e-6);
    EXPECT_EQ(g.top[cell], 10);
    point(k, g, tool, -20, 0.5, 5);   // a bend: the second pass
    point(k, g, tool, 20, 0.5, 5);
    carve_flush(&k.cv, &g.c, &k.t);
    ASSERT_EQ(cell_gap_list(&g.c, cell, gaps), 1);
    EXPECT_NEAR(gaps[0][0], 4, 1e-6);
    EXPECT_NEAR(gaps[0][1], 7, 1e-6);
    // A pass under two gaps that are kept: the third, highest, is dropped.
    g.glo[2 * cell] = 2, g.ghi[2 * cell] = 3, g.glo[2 * cell + 1] = 5, g.ghi[2 * cell + 1] = 6;
    stock_tool_t thin = tslot(10, 0.5, 4);
    point(k, g, thin, -20, 0.5, 1, 1, 2);
    point(k, g, thin, 20, 0.5, 1, 1, 2);
    carve_flush(&k.cv, &g.c, &k.t);
    ASSERT_EQ(cell_gap_list(&g.c, cell, gaps), 2);
    EXPECT_NEAR(gaps[0][0], 1, 1e-6);
    EXPECT_NEAR(gaps[1][0], 2, 1e-6);
    // Under the material: the bottom rises and takes the gaps below the head's top.
    StockGrid h(30, 30, 1, 10);
    h.gap(15, 15, 1, 2);
    Carver k2;
    stock_tiles_reset(&k2.t, 30, 30);
    point(k2, h, tool, -20, 0.5, -0.5);
    point(k2, h, tool, 20, 0.5, -0.5);
    carve_flush(&k2.cv, &h.c, &k2.t);
    EXPECT_NEAR(h.bot[cell], 2, 1e-6);
    EXPECT_EQ(h.cut[cell] & 2, 2);
    EXPECT_EQ(cell_gap_list(&h.c, cell, gaps), 0);
}

TEST(Carve, ChangeAtFourTilesMarksAllAndCutsItsOwn)
{
    StockGrid g(64, 64, 1, 10);
    scene_t sc = {};
    Carver k;
    stock_tiles_build(&k.t, &sc, &g.c, 0, 0);
    for (int q = 0; q < 4; q++) ASSERT_EQ(k.t.dirty[q], 0);
    cell_lower(&k.cv, &g.c, &k.t, 32, 32, (int64_t)g.k(32, 32), 5);
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(k.t.dirty[q], 1) << q;
        EXPECT_EQ(k.t.cut[q], q == 3) << q;
    }
    EXPECT_EQ(k.cv.changed, 1);
}

TEST(Carve, DisplayFinerThanTheWorkpieceSamplesItsCells)
{
    // Display cells of 0.25 mm over workpiece cells of 0.5 mm: both display cells of one base
    // cell take the height at the base cell's centre.
    StockGrid g(40, 40, 0.25, 10);
    g.c.res = 0.5;
    Carver k;
    stock_tiles_reset(&k.t, 40, 40);
    stock_tool_t ball = tool_of("ball 4 n2");
    point(k, g, ball, -6, 0.1, 8);
    point(k, g, ball, 6, 0.1, 8);
    carve_flush(&k.cv, &g.c, &k.t);
    for (int j = 0; j < 40; j += 2) EXPECT_EQ(g.top[g.k(20, j)], g.top[g.k(20, j + 1)]) << j;
}

// Random grids, corners, angles, detail grids, tools and moves: under AddressSanitizer any read
// or write outside a grid fails the run.
TEST(Carve, RandomRunsStayInsideTheGrid)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u01(0, 1);
    const char *specs[] = {"flat 3 n2", "ball 2 n2", "bull 6 1 n3", "v 6 90", "drill 3"};
    scene_t sc = {};
    for (int run = 0; run < 60; run++) {
        int nx = 1 + (int)(u01(rng) * 70), ny = 1 + (int)(u01(rng) * 50);
        StockGrid g(nx, ny, 0.2 + u01(rng), 5 + 5 * u01(rng));
        g.c.u0 += (u01(rng) - 0.5) * 5, g.c.v0 += (u01(rng) - 0.5) * 5;
        g.c.angle = u01(rng) * 6.3, g.c.x = u01(rng) * 10, g.c.y = -u01(rng) * 10, g.c.z = -2;
        g.c.detail = run % 3 == 0, g.c.lying = run % 4 == 0, g.c.part = 1;
        if (run % 5 == 0) g.c.res = g.c.cell * 2.5;
        if (run % 6 == 0) g.c.hole[0] = 2, g.c.hole[1] = 1, g.c.hole[2] = nx / 2, g.c.hole[3] = ny / 2;
        for (size_t q = 0; q < g.top.size(); q++) {
            g.top[q] = (float)(g.c.height * u01(rng) * 1.2);
            g.hi[q] = g.top[q] + 0.5f;
            g.cover[q] = (uint8_t)(u01(rng) * 255);
            if (u01(rng) < 0.1) g.bot[q] = g.top[q] + 1;   // empty
            if (u01(rng) < 0.1) g.glo[2 * q] = 0.5f, g.ghi[2 * q] = 1.0f, g.c.gaps = 1;
            g.dmin[q] = (float)(u01(rng) - 0.5), g.dmax[q] = g.dmin[q] + 0.1f;
        }
        Carver k;
        stock_tool_t tool = run % 7 == 0 ? tslot(4, 1, 2) : tool_of(specs[run % 5]);
        for (int p = 0; p < 30; p++) {
            double tip[3] = {g.c.x + (u01(rng) - 0.5) * 2 * nx * g.c.cell,
                             g.c.y + (u01(rng) - 0.5) * 2 * ny * g.c.cell, g.c.z + u01(rng) * 12 - 1};
            carve_point(&k.cv, &g.c, &k.t, &tool, 1 + p / 10, 0.5, p, tip, p);
            if (p % 4 == 0) carve_flush(&k.cv, &g.c, &k.t);
            if (p % 9 == 0) stock_tiles_build(&k.t, &sc, &g.c, run % 3, 0);
        }
        carve_flush(&k.cv, &g.c, &k.t);
        stock_tiles_build(&k.t, &sc, &g.c, run % 3, 0);
        for (int q = 0; q < k.t.across * k.t.down; q++) {
            const vmesh_t &m = k.t.mesh[q];
            for (int e = 0; e < m.n_indices; e++) ASSERT_LT(m.indices[e], (uint32_t)m.n_vertices);
        }
    }
}
