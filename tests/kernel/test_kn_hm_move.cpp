// Height-map moves: straight moves cut by the grid rule, arcs cut by the arc tolerance and then
// by the grid rule, and piece ends raised by the map's correction.
#include <gtest/gtest.h>

#include "kn_hm_move.h"
#include "kn_planner.h"
#include "kn_probe.h"
#include "test_board_spindle.h"

namespace {

// A 3 x 3 map rising 0.1 mm per mm along X.
void fit_map(kn_kernel *k, double grid)
{
    {
        kn_height_map *hm = &k->hm;
        hm->nx = hm->ny = 3;
        hm->x0 = hm->y0 = 0;
        hm->dx = hm->dy = grid;
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 3; i++) hm->z[j * KN_HM_CELLS + i] = (float)(0.1 * grid * i);
        hm->on = 1;
    }
}

struct HmMoveTest : PwmBoardTest {
    void map(double grid) { fit_map(k, grid); }
    double plan_mm(int axis) const { return k->mo.plan_pos[axis] / (double)k->set.steps_per_mm[axis]; }
};

TEST(HmMove, LinesAreCutByTheGrid)
{
    const struct { double grid; double target[3]; int pieces; } cases[] = {
        {10, {10, 0, 0}, 10},   // the 1 mm cap
        {2, {10, 0, 0}, 20},    // a quarter of the grid
        {2, {10, 0, -1}, 1},    // Z alone
    };
    for (const auto &c : cases) {
        spindle_board b;
        b.fit_pwm();
        b.start();
        kn_kernel *k = b.k;
        fit_map(k, c.grid);
        double target[KN_AXES_MAX] = {c.target[0], c.target[1], c.target[2]};
        double start[KN_AXES_MAX] = {c.pieces == 1 ? c.target[0] : 0, 0, 0};
        if (c.pieces == 1) {   // already over there
            kn_line_data ld = {};
            ld.feed = 1000;
            hm_line(k, start, &ld);
        }
        memcpy(k->hm_line.last, start, sizeof start);
        int before = kn_motion_room(k);
        kn_line_data ld = {};
        ld.feed = 1000;
        EXPECT_EQ(hm_line(k, target, &ld), 0u);
        EXPECT_EQ(before - kn_motion_room(k), c.pieces) << c.grid;
        EXPECT_NEAR(k->mo.plan_pos[0] / (double)k->set.steps_per_mm[0], c.target[0], 0.01);
        EXPECT_NEAR(k->mo.plan_pos[2] / (double)k->set.steps_per_mm[2], c.target[2] + kn_hm_dz(k, c.target[0], c.target[1]),
                    0.01);   // raised by the map
    }
}

TEST_F(HmMoveTest, AFullPlannerContinuesLater)
{
    map(10);
    double target[KN_AXES_MAX] = {150, 0, 0};
    memset(k->hm_line.last, 0, sizeof k->hm_line.last);
    kn_line_data ld = {};
    ld.feed = 1000;
    EXPECT_EQ(hm_line(k, target, &ld), (uint32_t)KN_BUSY);
    EXPECT_EQ(kn_motion_room(k), 0);
    EXPECT_EQ(k->hm_line.done, 100u);
    EXPECT_NEAR(plan_mm(2), 2.0, 0.01);   // x = 100 is past the map: its edge, 2 mm
}

TEST_F(HmMoveTest, ArcsAreCutByTheToleranceThenTheGrid)
{
    map(10);
    k->set.arc_tolerance = 0.002f;
    int before = kn_motion_room(k);
    b.line("G17 G2 X20 Y0 I10 J0 F1000");   // half a circle of radius 10
    EXPECT_EQ(before - kn_motion_room(k), 79);   // pi / (2 acos(0.9998)), each chord under 1 mm
    EXPECT_NEAR(plan_mm(0), 20, 0.01);
    EXPECT_NEAR(plan_mm(2), 2.0, 0.01);
    EXPECT_EQ(k->gc.position[2], 0);   // the interpreter keeps Z without the correction
}

}  // namespace
