// Part heat: the lumped temperature of the workpiece and how it scales the tool tip.
#include <cmath>

#include "foundation/json.h"
#include "machine/geom.h"
#include "machine/machine.h"
#include "stock/stock_cut.h"
#include "stock_util.h"

namespace {

// Parses the JSON into the geometry settings; TearDown passes "{}" to reset them.
void geom_from(const char *json)
{
    char err[200], msg[200] = "";
    json_node *root = json_parse(json, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    EXPECT_TRUE(geom_load(root, msg, sizeof msg)) << msg;
    json_free(root);
}

// Each test gets a placed 20 × 20 × 10 block. TearDown stops cutting and clears the fixture, the
// part temperature and the geometry, since all of these are global.
struct HeatTest : ::testing::Test {
    void SetUp() override
    {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 20, 20, 10);
        stock_pose_t pose = {0, 0, 0, 0};
        char msg[200];
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.1)) << msg;
        plant_cfg.tool_extra_mm = 0;
    }
    void TearDown() override
    {
        stock.cutting = 0;
        stock_heat_fixture(nullptr);
        stock_set_part_thermal(0, 0);
        stock_remove();
        geom_from("{}");
    }
    // The part's rise after long cutting at 100 W in that fixture.
    double steady(const char *fixture)
    {
        // Two hundred steps of 10 at 100 W bring the part to its steady rise, which is then
        // returned.
        stock_heat_fixture(fixture);
        stock_set_part_thermal(0, 0);
        stock.cutting = 1;
        stock.last_cut.power = 100;
        for (int k = 0; k < 200; k++) stock_heat_step(10);
        double t, offset;
        stock_part_thermal(&t, &offset);
        return t;
    }
};

TEST_F(HeatTest, TapeHoldsFiveTimesTheHeatOfAVise)
{
    double vise = steady("vise"), tape = steady("tape");
    // The expected rise is 0.15 × 100 / 5 = 3; tape is five times that, 15.
    EXPECT_NEAR(vise, 0.15 * 100 / 5, 1e-9);
    EXPECT_NEAR(tape, 5 * vise, 1e-9);
    EXPECT_NEAR(steady("none"), tape, 1e-9);
    EXPECT_NEAR(steady(nullptr), vise, 1e-9);   // no set-up: the good conductance
    stock.cutting = 0;   // the tool stood still: the part cools towards 0
    for (int k = 0; k < 200; k++) stock_heat_step(10);
    double t, offset;
    stock_part_thermal(&t, &offset);
    EXPECT_NEAR(t, 0, 1e-9);
}

TEST_F(HeatTest, APartCutAwayKeepsTheCapacityOfOneCubicMillimetre)
{
    // Removal beyond the volume leaves no mass, yet the capacity used is that of 1 mm³: 2.7e-6 × 1
    // × 896 ≈ 2.42e-3.
    stock.removed_mm3 = stock.volume_mm3 + 5;
    stock_set_part_thermal(10, 0);
    // stock_heat_step returns the decay factor exp(−dt × 5 / cp). For dt 0.001 that is exp(−2.067)
    // ≈ 0.127.
    double cp = 2.7e-6 * 1 * 896, k = stock_heat_step(0.001);
    EXPECT_NEAR(k, exp(-0.001 * 5 / cp), 1e-12);
    double t, offset;
    stock_part_thermal(&t, &offset);
    EXPECT_NEAR(t, 10 * k, 1e-12);
    // stock_part_cool applies the same law over 0.002, starting from where the step left off.
    stock_part_cool(0.002);
    stock_part_thermal(&t, &offset);
    EXPECT_NEAR(t, 10 * k * exp(-0.002 * 5 / cp), 1e-12);
}

TEST_F(HeatTest, OnlyGeometricErrorsLetTheHeatScaleTheTip)
{
    stock_set_part_thermal(40, 10);
    double m[3] = {5, -4, 8}, b[3], dt;
    // Without an enabled accuracy model, stock_part_dt reports false with dt 0, and local_tip
    // leaves the coordinates unchanged.
    EXPECT_FALSE(stock_part_dt(&dt));
    EXPECT_EQ(dt, 0);
    local_tip(m, b);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[2], 8);
    geom_from(R"({"accuracy": {"enabled": true, "thermal": {"ambient_dt_k": 2}}})");
    ASSERT_TRUE(stock_part_dt(&dt));
    EXPECT_NEAR(dt, 2 + 40 + 10, 1e-12);   // the frame's offset, the rise and the imposed offset
    local_tip(m, b);
    // Every axis is divided by the factor 1 + 23.6e-6 × 52 ≈ 1.00123.
    double s = 1 + 23.6e-6 * 52;
    EXPECT_NEAR(b[0], 5 / s, 1e-12);
    EXPECT_NEAR(b[1], -4 / s, 1e-12);
    EXPECT_NEAR(b[2], 8 / s, 1e-12);
}

} // namespace
