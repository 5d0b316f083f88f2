// Heights at machine points, the measure of what was cut, and shadows of the workpiece.
#include <cmath>
#include <cstring>

#include "stock/stock_cut.h"
#include "stock/stock_shadow.h"
#include "stock_util.h"

namespace {

class StockShape : public ::testing::Test {
protected:
    char msg[400] = "";
    void SetUp() override { load_archive(R"({"cutting":{"stock_res_mm":0.1}})"); }
    void TearDown() override { stock_remove(); }
    void place(double sx, double sy, double sz, double cell, stock_pose_t pose = {0, 0, 0, -20})
    {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, sx, sy, sz);
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, cell)) << msg;
    }
    void cut(int i0, int i1, int j0, int j1, double z)
    {
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) cell_cut(i, j, z);
    }
};

TEST_F(StockShape, HeightsComeFromRegionsFirst)
{
    EXPECT_TRUE(std::isnan(stock_height(0, 0)));   // no workpiece
    place(10, 10, 5, 0.1, {100, 50, 0, -20});
    EXPECT_DOUBLE_EQ(stock_height(100, 50), -15);
    EXPECT_TRUE(std::isnan(stock_height(106, 50)));   // beside the blank
    cut(0, 0, 0, 0, 0);
    EXPECT_TRUE(std::isnan(stock_height(95.05, 45.05)));   // cut through
    ASSERT_TRUE(stock_refine_set("r", msg, sizeof msg, 99, 101, 49, 51, 0.05)) << msg;
    const stock_fine_t *f;
    ASSERT_TRUE(stock_refine_get(0, &f, nullptr, nullptr, nullptr, nullptr, nullptr));
    for (int k = 0; k < f->nx * f->ny; k++) f->top[k] = 3.25f;
    EXPECT_DOUBLE_EQ(stock_height(100, 50), -16.75);
    EXPECT_DOUBLE_EQ(stock_height(102, 50), -15);   // beyond the region: the coarse grid
}

TEST_F(StockShape, PiecesIslandsAndOpenSides)
{
    place(30, 30, 10, 0.1);   // 300 x 300 cells of 0.1 mm, as measured
    cut(100, 119, 100, 119, 0);               // through, closed
    cut(0, 49, 200, 249, 5);                  // reaching the left side
    // A pocket around a 2 x 2 mm boss left uncut.
    cut(150, 249, 150, 189, 6), cut(150, 249, 210, 249, 6), cut(150, 189, 190, 209, 6), cut(210, 249, 190, 209, 6);
    cut(20, 29, 20, 29, 9.96);                // too shallow to count
    stock_shape_t s;
    ASSERT_EQ(stock_cut_shape(&s), 1);
    EXPECT_DOUBLE_EQ(s.cell_mm, 0.1);
    EXPECT_NEAR(s.top_mm2, 900, 1e-6);
    ASSERT_EQ(s.n, 3);
    EXPECT_EQ(s.more, 0);
    const stock_piece_t &ring = s.pieces[0], &side = s.pieces[1], &hole = s.pieces[2];
    EXPECT_NEAR(ring.area_mm2, 100 - 4, 1e-6);
    EXPECT_NEAR(ring.volume_mm3, 96 * 4, 1e-3);
    EXPECT_EQ(ring.islands, 1);
    EXPECT_NEAR(ring.islands_mm2[0], 4, 1e-6);
    EXPECT_FALSE(ring.open_side);
    EXPECT_NEAR(side.area_mm2, 25, 1e-6);
    EXPECT_TRUE(side.open_side);
    EXPECT_NEAR(side.deepest_mm, 5, 1e-6);
    EXPECT_NEAR(side.box[0], -15, 1e-9);
    EXPECT_NEAR(side.box[2], -10, 1e-9);
    EXPECT_NEAR(hole.deepest_mm, 10, 1e-6);   // the blank's full height
    EXPECT_FALSE(hole.open_side);
    EXPECT_EQ(hole.islands, 0);
    EXPECT_NEAR(s.cut_mm2, 96 + 25 + 4, 1e-6);
}

TEST_F(StockShape, WidthsAndTheFourLargest)
{
    place(30, 30, 10, 0.1);
    cut(10, 19, 0, 299, 8);   // a slot 1 mm wide across the blank
    for (int k = 0; k < 4; k++) cut(50 + 20 * k, 50 + 20 * k + k, 50, 50 + k, 9);   // small holes
    stock_shape_t s;
    ASSERT_EQ(stock_cut_shape(&s), 1);
    ASSERT_EQ(s.n, 4);
    EXPECT_EQ(s.more, 1);
    EXPECT_NEAR(s.pieces[0].widest_mm, 1.0, 1e-6);
    EXPECT_NEAR(s.pieces[0].typical_width_mm, 1.0, 1e-6);
    EXPECT_TRUE(s.pieces[0].open_side);
    for (int k = 1; k < 4; k++) EXPECT_GE(s.pieces[k - 1].area_mm2, s.pieces[k].area_mm2);
    stock_remove();
    EXPECT_EQ(stock_cut_shape(&s), 0);
}

TEST_F(StockShape, Shadows)
{
    place(100, 100, 20, 0.1, {100, 75, 0, -80});
    EXPECT_DOUBLE_EQ(stock_shadow_res(0), 0.1);
    EXPECT_DOUBLE_EQ(stock_shadow_res(0.5), 0.05);
    cut(0, 99, 0, 99, 12);   // the corner block x 50..60, y 25..35 down to -68
    stock_shadow_t sh;
    ASSERT_EQ(stock_shadow_make(&sh, 0.5), 1);
    EXPECT_EQ(sh.nx, 200);
    EXPECT_EQ(sh.ny, 200);
    EXPECT_DOUBLE_EQ(sh.x0, 50);
    EXPECT_DOUBLE_EQ(sh.y0, 25);
    EXPECT_DOUBLE_EQ(sh.top, -60);
    EXPECT_EQ(sh.h[0], -68);
    EXPECT_EQ(sh.h[199 * 200 + 199], -60);
    // A flat 6 mm cutter 1 mm into the top along Y = 75 carves it.
    stock_tool_t tool;
    ASSERT_TRUE(stock_parse_tool("flat 6", &tool, msg, sizeof msg)) << msg;
    double a[3] = {80, 75, -61}, b[3] = {120, 75, -61}, at[3];
    EXPECT_NEAR(stock_shadow_sweep_tool(&sh, &tool, a, b, true, at, 0), 1, 1e-6);
    EXPECT_EQ(stock_shadow_sweep_tool(&sh, &tool, a, b, false, at, 0), 0);
    stock_shadow_free(&sh);
    EXPECT_EQ(sh.h, nullptr);
    stock_remove();
    EXPECT_EQ(stock_shadow_make(&sh, 0), 0);
}

} // namespace
