// The rest mask: grids of different sizes refused, rest material where the previous tool's
// envelope stands over the current heights, spread along a floor but not up a wall.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_rest_pencil.h"

namespace {

struct rest_grid_t {
    std::vector<float> z;
    cam_grid_t g = {};
    rest_grid_t(int nx, int ny, float height) : z((size_t)nx * ny, height)
    {
        g.nx = nx, g.ny = ny, g.step = 0.5, g.z = z.data();
    }
    float &at(int ix, int iy) { return z[(size_t)iy * g.nx + ix]; }
};

}   // namespace

TEST(CamRestMask, RestAlongATroughTheLargerToolMissed)
{
    // A trough 3 deep along row 10; the larger flat (R 0.5, one node) reached its floor from
    // column 10 on only.
    rest_grid_t cur(20, 20, 0), prev(20, 20, 0);
    for (int ix = 0; ix < 20; ix++) cur.at(ix, 10) = -3, prev.at(ix, 10) = ix >= 10 ? -3 : 0;
    cam_cutter_t flat;
    char err[200];
    ASSERT_EQ(cam_cutter(&flat, CAM_CUT_FLAT, err, sizeof err, 1, 0, 0), 1);
    uint8_t *mask = nullptr;
    float *env = nullptr;
    ASSERT_EQ(cam_rest_mask(&prev.g, &flat, &cur.g, 2, &mask, &env, 0.01), 1);
    EXPECT_EQ(env[10 * 20 + 0], 0);    // the flat's body over the trough
    EXPECT_EQ(env[10 * 20 + 9], -3);   // next to where it reached the floor
    for (int iy = 0; iy < 20; iy++)
        for (int ix = 0; ix < 20; ix++) {
            // Rest up to column 8, spread two nodes along the floor; never onto the top 3 higher.
            bool want = iy == 10 && ix <= 10;
            EXPECT_EQ(mask[iy * 20 + ix], want) << ix << " " << iy;
        }
    free(mask);
    free(env);
    rest_grid_t other(20, 19, 0);
    mask = (uint8_t *)1, env = (float *)1;
    EXPECT_EQ(cam_rest_mask(&prev.g, &flat, &other.g, 2, &mask, &env, 0.01), 0);
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(env, nullptr);
}
