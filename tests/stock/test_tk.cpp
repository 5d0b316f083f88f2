// The per-tooth force kernel: the engagement map, the chip simulation and the forces of one
// revolution against the closed-form slotting forces.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "stock/tk.h"

namespace {

tk_tool_t flat(int flutes)
{
    tk_tool_t t = {};
    t.radius = 3, t.flutes = flutes, t.lever = 15;
    t.ktc = 750, t.krc = 250, t.kac = 150, t.kte = 5, t.kre = 5, t.kae = 2;
    return t;
}

bool engaged(const double r[TK_OUT]) { return reinterpret_cast<const uint8_t *>(&r[0])[0] == 1; }

// A full-width slot of depth ap.
void slot(const tk_tool_t &t, double ap, double fz, double r[TK_OUT])
{
    static tk_eng_t map;
    tk_eng_begin(&map, ap);
    tk_eng_cell(&map, &t, 0, t.radius + 0.5, 0, ap);
    tk_eng_end(&map);
    tk_forces(&t, &map, r, fz);
}

TEST(TkMap, SlicesOfTheDepth)
{
    static tk_eng_t map;
    tk_eng_begin(&map, 0);
    EXPECT_EQ(map.n, 1);
    EXPECT_DOUBLE_EQ(map.dz, 0.02);
    tk_eng_begin(&map, 2);
    EXPECT_EQ(map.n, 48);
    EXPECT_DOUBLE_EQ(map.dz, 2.0 / 48);
    tk_eng_begin(&map, 0.03);
    EXPECT_EQ(map.n, 2);
}

TEST(TkMap, ThinCellsAndBinRanges)
{
    static tk_eng_t map;
    tk_tool_t t = flat(2);
    struct {
        double y, half, z0, z1;
        int slice, a, b;   // slice -1: nothing marked
    } cases[] = {
        {0, 3.5, 0.013, 0.017, -1, 0, 0},    // 0.004 high between two slice middles
        {0, 3.5, 0.022, 0.028, 1, 0, 119},   // 0.006 high: the slice holding its middle
        {0, 3.5, 0.012, 0.018, 0, 0, 119},
        {2.9, 0.05, 0, 0.01, 0, 0, 12},      // upper edge within two half widths of +r
        {0, 0.05, 0, 0.01, 0, 59, 60},
        {4, 0.5, 0, 0.01, -1, 0, 0},         // beyond +r
    };
    for (auto &c : cases) {
        tk_eng_begin(&map, 0.04);
        tk_eng_cell(&map, &t, c.y, c.half, c.z0, c.z1);
        tk_eng_end(&map);
        for (int i = 0; i < map.n; i++)
            for (int j = 0; j < TK_BINS; j++)
                EXPECT_EQ(map.engaged[i][j], i == c.slice && j >= c.a && j <= c.b) << c.y << " " << c.z0 << " " << i << " " << j;
    }
}

TEST(TkMap, BallMarksEachSliceAtItsRadius)
{
    static tk_eng_t map;
    tk_tool_t t = flat(2);
    t.kind = 1;
    tk_eng_begin(&map, 1);
    tk_eng_cell(&map, &t, 1.5, 0.05, 0, 1);   // a thin wall 1.5 off the axis
    tk_eng_end(&map);
    EXPECT_FALSE(map.engaged[0][0]);   // near the tip the radius is below 1.5
    bool high = false;
    for (int j = 0; j < TK_BINS; j++) high |= map.engaged[map.n - 1][j];
    EXPECT_TRUE(high);
    double sk, ck;
    EXPECT_DOUBLE_EQ(tk_radius(&t, &sk, &ck, 3), 3);
    EXPECT_NEAR(tk_radius(&t, &sk, &ck, 1), sqrt(5.0), 1e-12);
    EXPECT_NEAR(ck, 2.0 / 3, 1e-12);
}

TEST(TkForces, SlottingMatchesTheClosedForm)
{
    tk_tool_t t = flat(2);
    double r[TK_OUT], a = 1, fz = 0.05, Z = 2, R = 3, k = Z * a / (2 * M_PI);
    slot(t, a, fz, r);
    ASSERT_TRUE(engaged(r));
    EXPECT_NEAR(r[1], k * (-t.krc * fz * M_PI / 2 - 2 * t.kre), 0.005 * fabs(r[1]));
    EXPECT_NEAR(r[2], k * (t.ktc * fz * M_PI / 2 + 2 * t.kte), 0.005 * fabs(r[2]));
    EXPECT_NEAR(r[3], k * (2 * t.kac * fz + M_PI * t.kae), 0.005 * r[3]);
    EXPECT_NEAR(r[4], k * R * (2 * t.ktc * fz + M_PI * t.kte), 0.005 * r[4]);
    EXPECT_NEAR(r[16], fz, 1e-4);
    EXPECT_EQ(r[17], 0);
    EXPECT_GT(r[5], hypot(r[1], r[2]));
    EXPECT_NEAR(r[6], r[5] * (15 - a / 2), 0.05 * r[6]);   // every slice about the same lever
    EXPECT_NEAR(r[7], hypot(r[1], r[2]), 1e-9);             // order 0 is the mean
    EXPECT_LT(r[15], 1e-9);                                 // both teeth alike: nothing at the spindle
}

TEST(TkForces, HelixSpreadsTheCutButKeepsTheMean)
{
    tk_tool_t t = flat(2);
    double straight[TK_OUT], helix[TK_OUT];
    slot(t, 2, 0.05, straight);
    t.helix = M_PI / 6;
    slot(t, 2, 0.05, helix);
    for (int i = 1; i <= 4; i++) EXPECT_NEAR(helix[i], straight[i], 1e-9 * fabs(straight[i])) << i;
    EXPECT_LT(helix[5], straight[5]);
    EXPECT_LT(helix[8], straight[8]);   // the tooth frequency's swing is smoothed
}

TEST(TkForces, RunoutAndMinimumChip)
{
    tk_tool_t t = flat(2);
    double r[TK_OUT], fz = 0.01;
    t.runout = 0.02;   // larger than fz: the low tooth never reaches the material
    slot(t, 1, fz, r);
    EXPECT_NEAR(r[16], 2 * fz, 1e-4);
    EXPECT_EQ(r[17], 0);
    EXPECT_GT(r[15], 0.1 * r[8]);

    t.runout = 0, t.h_min = 0.005;   // the thin ends of each chip only plough
    slot(t, 1, fz, r);
    EXPECT_GT(r[17], 0.2);
    EXPECT_LT(r[17], 0.5);
}

TEST(TkForces, NoFeedAndToothCounts)
{
    tk_tool_t t = flat(2);
    double r[TK_OUT];
    slot(t, 1, 0, r);
    EXPECT_TRUE(engaged(r));
    for (int i = 1; i < TK_OUT; i++) EXPECT_EQ(r[i], 0) << i;

    t = flat(1);
    t.runout = 0.01;
    slot(t, 1, 0.05, r);
    EXPECT_GT(r[8], 0);
    EXPECT_EQ(r[15], 0);

    double r8[TK_OUT];
    t = flat(8);
    t.runout = 0.005;
    slot(t, 1, 0.02, r8);
    t.flutes = 12;
    slot(t, 1, 0.02, r);
    for (int i = 0; i < TK_OUT; i++) EXPECT_EQ(memcmp(&r[i], &r8[i], sizeof r[i]), 0) << i;

    static tk_eng_t map;   // nothing in the map: nothing at all
    tk_eng_begin(&map, 1);
    tk_eng_end(&map);
    tk_forces(&t, &map, r, 0.02);
    for (int i = 0; i < TK_OUT; i++) EXPECT_EQ(r[i], 0) << i;
}

TEST(TkForces, SpecificForceModels)
{
    tk_tool_t t = flat(2);
    double f[3];
    t.points = 1, t.h[0] = 0.01, t.factor[0][0] = 3;   // one point: no size effect
    unit_cut(&t, f, 0.1);
    EXPECT_DOUBLE_EQ(f[0], 750 * 0.1 + 5);
    t.points = 2, t.h[1] = 0.1;
    t.factor[0][0] = t.factor[0][1] = t.factor[0][2] = 2;
    t.factor[1][0] = t.factor[1][1] = t.factor[1][2] = 1;
    unit_cut(&t, f, sqrt(0.001));   // halfway in ln h
    EXPECT_NEAR(f[0], 1.5 * 750 * sqrt(0.001) + 5, 1e-12);
    unit_cut(&t, f, 0.001);
    EXPECT_NEAR(f[1], 2 * 250 * 0.001 + 5, 1e-12);
    t.kc11 = 700, t.mc = 0.25;   // Kienzle ignores the table
    unit_cut(&t, f, 0.1);
    EXPECT_NEAR(f[0], 700 * pow(0.1, 0.75), 1e-9);
    EXPECT_NEAR(f[1], (250 * 0.1 + 5) * f[0] / (750 * 0.1 + 5), 1e-9);
}

}   // namespace
