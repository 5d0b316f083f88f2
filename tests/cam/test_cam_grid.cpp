// Height grids: the node limits, the level regions of cases made by hand, and a region on a
// mesh whose crossings are found by bisection drops, everywhere or only beside the nodes asked.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_grid.h"
#include "cam/cam_mesh.h"
#include "cam/cam_path.h"

bool dc_load(const char *name, cam_mesh_t *m, cam_dc_t *dc);

namespace {
// A grid over the given heights (row-major, rows from y0 upwards), step 1 from (0, 0).
struct grid_fix_t {
    std::vector<float> z;
    cam_grid_t g;
    grid_fix_t(int nx, int ny, std::vector<float> heights) : z(heights)
    {
        g = {};
        g.nx = nx, g.ny = ny, g.step = 1, g.z = z.data();
    }
};

double grid_area(const cam_path_t *p)
{
    double a = 0;
    for (int i = 0; i < p->n; i++) {
        const double *u = p->v[i], *w = p->v[(i + 1) % p->n];
        a += u[0] * w[1] - w[0] * u[1];
    }
    return a / 2;
}

cam_paths_t grid_region(const cam_grid_t *g, double level)
{
    cam_paths_t out;
    char err[200];
    cam_cutter_t c = {CAM_CUT_FLAT, 1, 0, 0};
    EXPECT_TRUE(cam_grid_region(g, nullptr, &c, &out, err, sizeof err, -100, level)) << err;
    return out;
}
}   // namespace

TEST(CamGrid, NodeLimits)
{
    cam_dc_t dc = {};
    cam_cutter_t c = {CAM_CUT_FLAT, 1, 0, 0};
    cam_grid_t g;
    char err[300] = "";
    EXPECT_TRUE(cam_grid_drop(&g, &dc, &c, 2, 2, err, 0, 0, 1, -3, sizeof err)) << err;
    EXPECT_EQ(g.z[3], -3);   // an empty index: the floor
    cam_grid_free(&g);
    EXPECT_FALSE(cam_grid_drop(&g, &dc, &c, 1, 1000, err, 0, 0, 1, -3, sizeof err));
    EXPECT_STREQ(err, "grid: 1 x 1000 nodes of 1 mm - 4 to 50 million: a smaller area, e.g. \"area\": [0, 0, 60, 40]");
    EXPECT_EQ(g.z, nullptr);
    EXPECT_FALSE(cam_grid_drop(&g, &dc, &c, 10000, 5001, err, 0, 0, 0.5, -3, sizeof err));
    EXPECT_STREQ(err, "grid: 10000 x 5001 nodes of 0.5 mm - 4 to 50 million: a smaller area, e.g. \"area\": [0, 0, 60, 40]");
}

TEST(CamGrid, LevelRegions)
{
    // Everything at or below the level: the rectangle one step outside the nodes alone.
    grid_fix_t low(3, 3, std::vector<float>(9, 0));
    cam_paths_t r = grid_region(&low.g, 0);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.p[0].n, 4);
    EXPECT_DOUBLE_EQ(grid_area(&r.p[0]), 16);   // (-1, -1) to (3, 3)
    EXPECT_DOUBLE_EQ(r.p[0].v[0][0], -1);
    cam_paths_free(&r);

    // Everything above: a clockwise loop through the border nodes cutting the four corners.
    grid_fix_t high(3, 3, std::vector<float>(9, 1));
    r = grid_region(&high.g, 0);
    ASSERT_EQ(r.n, 2);
    EXPECT_NEAR(grid_area(&r.p[1]), -(16 - 4 * 0.5), 1e-12);
    for (int i = 0; i < r.p[1].n; i++) {
        double x = r.p[1].v[i][0], y = r.p[1].v[i][1];
        EXPECT_TRUE(x == -1 || x == 3 || y == -1 || y == 3) << x << ", " << y;   // on the border nodes
    }
    cam_paths_free(&r);

    // One node above in the middle: a clockwise diamond halfway to its neighbours.
    grid_fix_t peak(3, 3, {-1, -1, -1, -1, 1, -1, -1, -1, -1});
    r = grid_region(&peak.g, 0);
    ASSERT_EQ(r.n, 2);
    EXPECT_EQ(r.p[1].n, 4);
    EXPECT_NEAR(grid_area(&r.p[1]), -0.5, 1e-12);
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(fabs(r.p[1].v[i][0] - 1) + fabs(r.p[1].v[i][1] - 1), 0.5, 1e-12);
    cam_paths_free(&r);
}

TEST(CamGrid, SaddlesGoByTheMean)
{
    // Two diagonal corners above in one cell: the mean of the four heights (2 + 2 - 1 - 1) / 4 =
    // 0.5 joins them at level 0.4 and parts them at level 0.6.
    grid_fix_t saddle(2, 2, {2, -1, -1, 2});
    cam_paths_t r = grid_region(&saddle.g, 0.4);
    EXPECT_EQ(r.n, 2);
    cam_paths_free(&r);
    r = grid_region(&saddle.g, 0.6);
    EXPECT_EQ(r.n, 3);
    cam_paths_free(&r);
}

TEST(CamGrid, RegionOnAMeshBisects)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("step.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    cam_cutter_t flat = {CAM_CUT_FLAT, 2, 0, 0};
    cam_grid_t g;
    char err[300];
    ASSERT_TRUE(cam_grid_drop(&g, &dc, &flat, 41, 21, err, 10, 10, 1, -1, sizeof err)) << err;
    EXPECT_EQ(g.z[0], 6);
    EXPECT_EQ(g.z[22], 6);    // x 32: the step's edge 2 mm off
    EXPECT_EQ(g.z[23], 5);
    cam_paths_t r;
    ASSERT_TRUE(cam_grid_region(&g, &dc, &flat, &r, err, sizeof err, -1, 5.5)) << err;
    ASSERT_EQ(r.n, 2);
    // The raised half's edge lies at x = 32 + 0 .. 1/64 of a step (the side not above).
    double edge = -1e9;
    for (int i = 0; i < r.p[1].n; i++)
        if (r.p[1].v[i][1] > 10.5 && r.p[1].v[i][1] < 29.5) edge = fmax(edge, r.p[1].v[i][0]);
    EXPECT_GE(edge, 32);
    EXPECT_LE(edge, 32 + 1.0 / 64 + 1e-12);
    cam_paths_free(&r);
    cam_grid_free(&g);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

// Crossings bisected only beside the nodes asked for: all asked gives the bisected region, none
// the interpolated one, and half of them each kind on its own side.
TEST(CamGrid, RegionNearBisectsOnlyWhereAsked)
{
    cam_mesh_t m;
    cam_dc_t dc;
    if (!dc_load("step.stl", &m, &dc)) GTEST_SKIP() << "openscad and admesh make the meshes (scripts/install-deps.sh)";
    cam_cutter_t ball = {CAM_CUT_BALL, 2, 2, 0};
    cam_grid_t g;
    char err[300];
    ASSERT_TRUE(cam_grid_drop(&g, &dc, &ball, 41, 21, err, 10, 10, 1, -1, sizeof err)) << err;
    std::vector<uint8_t> all((size_t)g.nx * g.ny, 1), none(all.size(), 0), low(all.size(), 0);
    for (int32_t iy = 0; iy < 10; iy++) memset(&low[(size_t)iy * g.nx], 1, (size_t)g.nx);
    cam_paths_t bisected, interpolated, r;
    ASSERT_TRUE(cam_grid_region(&g, &dc, &ball, &bisected, err, sizeof err, -1, 5.5)) << err;
    ASSERT_TRUE(cam_grid_region(&g, nullptr, &ball, &interpolated, err, sizeof err, -1, 5.5)) << err;
    ASSERT_EQ(bisected.n, 2);
    ASSERT_EQ(interpolated.n, 2);
    ASSERT_EQ(bisected.p[1].n, interpolated.p[1].n);
    auto same = [](const cam_paths_t &a, const cam_paths_t &b, double y_from, double y_to) {
        for (int i = 0; i < a.p[1].n; i++)
            if (a.p[1].v[i][1] >= y_from && a.p[1].v[i][1] <= y_to &&
                (a.p[1].v[i][0] != b.p[1].v[i][0] || a.p[1].v[i][1] != b.p[1].v[i][1]))
                return false;
        return true;
    };
    bool differ = !same(bisected, interpolated, -1e9, 1e9);
    EXPECT_TRUE(differ);   // else the check below shows nothing
    ASSERT_TRUE(cam_grid_region_near(&g, &dc, &ball, &r, err, sizeof err, -1, 5.5, all.data())) << err;
    EXPECT_TRUE(same(r, bisected, -1e9, 1e9));
    cam_paths_free(&r);
    ASSERT_TRUE(cam_grid_region_near(&g, &dc, &ball, &r, err, sizeof err, -1, 5.5, none.data())) << err;
    EXPECT_TRUE(same(r, interpolated, -1e9, 1e9));
    cam_paths_free(&r);
    // Rows 0 to 9 (Y 10 to 19) asked: bisected up to Y 19, the edges from row 10 up interpolated.
    ASSERT_TRUE(cam_grid_region_near(&g, &dc, &ball, &r, err, sizeof err, -1, 5.5, low.data())) << err;
    EXPECT_TRUE(same(r, bisected, -1e9, 19));
    EXPECT_TRUE(same(r, interpolated, 20, 1e9));
    cam_paths_free(&r);
    cam_paths_free(&bisected), cam_paths_free(&interpolated);
    cam_grid_free(&g);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}
