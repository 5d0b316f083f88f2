// The smoothing switch is read once a process: this program runs once per value and is told
// whether smoothing must be on. Off, outlines follow the cell staircase and no step is made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "stock_grid.h"
#include "view/scene.h"
#include "view/stock_tiles.h"
#include "view/vmesh.h"

static bool g_smooth;

TEST(StockTilesSwitch, FlatBlankCountIsTheSame)
{
    StockGrid g(40, 10, 1.0, 10);
    scene_t sc = {};
    stock_tiles_t t = {};
    EXPECT_EQ(stock_tiles_build(&t, &sc, &g.c, 0, 0), 2);
    EXPECT_EQ(stock_tiles_triangles(&t), 1000);
    stock_tiles_free(&t);
}

TEST(StockTilesSwitch, PocketStepsOnlyWithSmoothing)
{
    // A round-cornered pocket: a disc of cells 4 mm deep.
    StockGrid g(32, 32, 0.5, 10);
    for (int j = 0; j < 32; j++)
        for (int i = 0; i < 32; i++)
            if (hypot(i - 15.5, j - 15.5) < 9) g.pocket(i, j, i + 1, j + 1, 6);
    scene_t sc = {};
    stock_tiles_t t = {};
    ASSERT_EQ(stock_tiles_build(&t, &sc, &g.c, 0, 0), 1);
    const vmesh_t &m = t.mesh[0];
    int per = 33 * 33, steps = 0, off_grid = 0;
    for (int q = 0; q < per; q++) {
        const float *a = m.vertices + VMESH_FLOATS * q, *b = m.vertices + VMESH_FLOATS * (per + q);
        steps += fabs(a[2] - b[2]) > 1e-7;
        // Corners of the staircase sit on the 0.5 mm lattice (the grid is centred).
        double u = a[0] * 1000 / 0.5, v = a[1] * 1000 / 0.5;
        off_grid += fabs(u - round(u)) > 1e-3 || fabs(v - round(v)) > 1e-3;
    }
    if (g_smooth) {
        EXPECT_GT(steps, 0);
        EXPECT_GT(off_grid, 0);   // the rim follows the round outline
    } else {
        EXPECT_EQ(steps, 0);
        EXPECT_EQ(off_grid, 0);
    }
    stock_tiles_free(&t);
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: test_view_smooth on|off\n");
        return 2;
    }
    g_smooth = !strcmp(argv[1], "on");
    return RUN_ALL_TESTS();
}
