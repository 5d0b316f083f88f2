// Probe touch on the workpiece: flat tops, pocket floors and walls, free air and outside the
// blank, and the stylus's overtravel.
#include <cmath>

#include "machine/machine.h"
#include "machine/plant.h"
#include "sim/sim.h"
#include "stock/stock_cut.h"
#include "stock_util.h"

namespace {

// A 40 x 30 x 20 block on the machine's frame, cells of 0.5 mm, a 2 mm probe, and a pocket
// 10 mm deep over u, v in [-10, 0).
struct ProbeTouch : ::testing::Test {
    void SetUp() override
    {
        sim_init(1000);
        sim.powered = 0;
        plant_cfg.tool_extra_mm = 0;
        plant_cfg.n_spindle_parts = 0;
        stock_hook = stock_hooks{};
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 40, 30, 20);
        stock_pose_t pose = {0, 0, 0, 0};
        char msg[200];
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.5)) << msg;
        ASSERT_TRUE(stock_set_tool("probe 2", msg, sizeof msg)) << msg;
        for (int i = 20; i < 40; i++)
            for (int j = 10; j < 30; j++) cell_cut(i, j, 10);
    }
    void TearDown() override { stock_remove(); }
    static double touch(double x, double y, double z, double *depth = nullptr)
    {
        const double tip[3] = {x, y, z};
        return stock_probe_touch(tip, depth);
    }
};

TEST_F(ProbeTouch, FlatTopTouchesWhenTheBallReachesIt)
{
    double depth = -1;
    EXPECT_EQ(touch(10, 8, 20.001), 0);
    EXPECT_EQ(touch(10, 8, 20.001, &depth), 0);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(touch(10, 8, 19.999), 1);
    EXPECT_EQ(touch(10, 8, 19.75, &depth), 1);
    EXPECT_NEAR(depth, 0.25, 1e-9);
}

TEST_F(ProbeTouch, PocketFloorAndWallAtTheirEdges)
{
    // the pocket spans u in [-10, 0) and v in [-10, 0) (rows 10 to 29 of 60 start at v -15 + 5)
    EXPECT_EQ(touch(-5, -5, 10.0005), 0);
    EXPECT_EQ(touch(-5, -5, 9.9995), 1);
    // from the pocket's middle towards its wall at u = 0, ball centre 3 mm above the floor
    EXPECT_EQ(touch(-1.001, -5, 12), 0);
    EXPECT_EQ(touch(-0.999, -5, 12), 1);
    double depth;
    EXPECT_EQ(touch(-0.9, -5, 12, &depth), 1);
    EXPECT_NEAR(depth, 20 - (13 - std::sqrt(1 - 0.9 * 0.9)), 1e-9);   // up to the wall's top
}

TEST_F(ProbeTouch, FreeAirAndOutsideTheBlank)
{
    for (int k = 0; k < 20; k++) EXPECT_EQ(touch(-5 + 0.01 * k, -5, 12), 0);   // the free sphere answers
    EXPECT_EQ(touch(-5, -5, 10.002), 0);
    EXPECT_EQ(touch(-5, -5, 9.999), 1);
    double depth = -1;
    EXPECT_EQ(touch(100, 0, 0, &depth), 0);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(touch(21.01, 0, 10), 0);
    EXPECT_EQ(touch(20.99, 0, 10), 1);   // the block's side at u = 20, met by the outline
}

TEST_F(ProbeTouch, OvertravelIsOneCrashUntilTheProbeLeaves)
{
    plant_cfg.stylus_travel_mm = 0.4;
    int before = plant.collisions;
    double from[3] = {10, 8, 20.2};
    uint64_t t = sim.now;
    for (int k = 1; k <= 14; k++) {   // 0.05 mm steps down to 0.5 mm past the top
        double to[3] = {10, 8, 20.2 - 0.05 * k};
        stock_move(from, to, t, t + 2400);
        t += 2400;
        from[2] = to[2];
    }
    EXPECT_EQ(plant.collisions, before + 1);
    EXPECT_STREQ(plant.last_collision, "probe/stock");
}

// A finer region's heights stand in for the coarse cells under it: a fine pocket the coarse grid
// does not have is probed at its own floor.
TEST_F(ProbeTouch, AFinerRegionOwnsItsCells)
{
    char msg[400];
    ASSERT_TRUE(stock_refine_set("r", msg, sizeof msg, 5, 10, 5, 10, 0.05)) << msg;
    EXPECT_EQ(touch(7.5, 7.5, 19.9), 1);
    stock_fine_t &f = fines[0];
    for (int j = 20; j < 80; j++)   // u, v in [6, 9): 5 mm lower
        for (int i = 20; i < 80; i++) f.top[(size_t)j * f.nx + i] = 15;
    probe_gen++;
    EXPECT_EQ(touch(7.5, 7.5, 15.5), 0);
    double depth;
    EXPECT_EQ(touch(7.5, 7.5, 14.9, &depth), 1);
    EXPECT_NEAR(depth, 0.1, 1e-6);
    EXPECT_EQ(touch(6.5, 7.5, 15.5), 1);   // the ball reaches the fine wall at u = 6
    stock_refine_clear();
    EXPECT_EQ(touch(7.5, 7.5, 15.5), 1);   // without the region, the coarse top
}

}  // namespace
