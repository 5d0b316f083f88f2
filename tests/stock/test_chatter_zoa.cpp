// Zeroth-order lobe tables: their keys, their caches and the direct entries.
#include <cstring>

#include "chatter_util.h"
#include "foundation/pool.h"

using namespace chatter;

// Only v[4], the feed-direction entry of the key, is compared. A direction and its opposite share
// a value. The fixed checks fit a rounded 5° step: 179/5 = 35.8 gives 36, and -90° folds onto 90°,
// 90/5 = 18.
TEST(ChatterZoa, DirectionKeyFoldsHalfATurn)
{
    chatter_model_t m = kr5_model();
    auto step = [&](double deg) {
        double d[2] = {cos(deg * M_PI / 180), sin(deg * M_PI / 180)};
        return cut_key(m, 2, d, 0, 1, 0.3).v[4];
    };
    for (double deg : {0.0, 10.0, 44.0, 90.0, 135.0, 170.0}) EXPECT_EQ(step(deg), step(deg + 180)) << deg;
    EXPECT_EQ(step(179), 36);
    EXPECT_EQ(step(0), 0);
    EXPECT_EQ(step(-90), 18);
}

TEST(ChatterZoa, KeyRoundsAndMarksMissingModes)
{
    chatter_model_t m = kr5_model();
    m.c_y = 0;
    const double d[2] = {1, 0};
    // Entries 1 and 2 follow the 0.05 rad rounding: 0.52/0.05 = 10.4 gives 10, and 2.5/0.05 gives
    // 50. 0.305 taken in hundredths is 30.5, which llround turns into 31.
    cut_key_t k = cut_key(m, 3, d, 0.52, 2.5, 0.305);
    // The two -100000 entries mark the mode made missing by zeroing m.c_y, and the log entries
    // hold 20·ln of their value, rounded.
    int64_t want[16] = {3, 10, 50, 31, 0, (int64_t)llround(20 * log(4e-4)), -100000, 185, 230,
                        (int64_t)llround(20 * log(1.5e-4)), 2600, 30, 30, -100000, 0, 0};
    // memcmp checks all sixteen int64 entries bit for bit, so order and count both have to match.
    EXPECT_EQ(memcmp(k.v, want, sizeof want), 0);
}

TEST(ChatterZoa, CloseCutsShareOneCachedTable)
{
    chatter_model_t m = kr5_model();
    const double d[2] = {1, 0};
    cut_env_t a, b, c;
    ASSERT_TRUE(cut_env(m, 2, d, &a, 0.51, M_PI, 0.3));
    // 0.51/0.05 = 10.2 and 0.52/0.05 = 10.4 round to the same 10 steps, so one cached table serves
    // both; 0.53 gives 10.6, which rounds to 11.
    ASSERT_TRUE(cut_env(m, 2, d, &b, 0.52, M_PI, 0.3));   // both 10 x 0.05 rad
    ASSERT_TRUE(cut_env(m, 2, d, &c, 0.53, M_PI, 0.3));   // 11 x 0.05 rad
    EXPECT_EQ(a.table, b.table);
    EXPECT_NE(a.table, c.table);
    // The env reports the rounded start angle, 10 × 0.05 = 0.5, not the 0.51 asked for.
    EXPECT_EQ(a.pst, 0.5);
    EXPECT_EQ(a.hi, nullptr);
    m.fn_tool = 0.4;   // rounds to 0
    // With its natural frequency rounded to 0, cut_env refuses the cut instead of building a
    // table.
    EXPECT_FALSE(cut_env(m, 2, d, &a, 0.51, M_PI, 0.3));
}

TEST(ChatterZoa, EarlierCutsFindTheirOwnTablesAgain)
{
    chatter_model_t m = kr5_model();
    const double d[2] = {1, 0}, pst[3] = {0.2, 0.7, 1.2};
    cut_env_t first[3], again;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(cut_env(m, 2, d, &first[i], pst[i], M_PI, 0.3));
    EXPECT_NE(first[0].table, first[1].table);
    // The order 0, 2, 1, 0 makes each lookup differ from the call before, so a hit must come from
    // a table kept further back.
    for (int i : {0, 2, 1, 0}) {   // never the cut asked just before
        ASSERT_TRUE(cut_env(m, 2, d, &again, pst[i], M_PI, 0.3));
        EXPECT_EQ(again.table, first[i].table) << pst[i];
    }
}

TEST(ChatterZoa, SpeedsOffTheTableAreUnlimited)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    for (double rpm : {989.9, 500.0, 30010.0, 40000.0})
        EXPECT_EQ(chatter_zoa_limit(&m, c.N, c.dir, rpm, c.pst, c.pex, c.Kt, c.Kr), INFINITY) << rpm;
    double out[4];
    // The curve asks for 29990, 30000, 30010 and 30020 rpm; the return value is the number of
    // points written, here all 4.
    EXPECT_EQ(chatter_zoa_curve(&m, c.N, c.dir, 4, out, c.pst, c.pex, c.Kt, c.Kr, 29990, 10), 4);
    EXPECT_TRUE(std::isfinite(out[0]));
    EXPECT_TRUE(std::isfinite(out[1]));   // 30,000 is the last bin
    EXPECT_EQ(out[2], INFINITY);          // 30,010 rounds past it
    EXPECT_EQ(out[3], INFINITY);
    EXPECT_EQ(out[0], chatter_zoa_limit(&m, c.N, c.dir, 29990, c.pst, c.pex, c.Kt, c.Kr));
}

TEST(ChatterZoa, TableIsTheSameOnOneThreadAndOnThePool)
{
    chatter_model_t m = kr5_model();
    const double d[2] = {0.8, 0.6};
    static lobe_table_t one, many;
    // pool_alone(true) builds the first table on one thread, and the second build runs on the
    // pool; the two must match byte for byte.
    pool_alone(true);
    build(&one, m, 3, d, 0.3, 1.9, 1, 0.3);
    pool_alone(false);
    build(&many, m, 3, d, 0.3, 1.9, 1, 0.3);
    EXPECT_EQ(memcmp(one.lim, many.lim, sizeof one.lim), 0);
    EXPECT_EQ(memcmp(one.freq, many.freq, sizeof one.freq), 0);
    int finite = 0;
    for (int i = 0; i < BINS; i++) finite += std::isfinite(one.lim[i]) && one.lim[i] > 0;
    EXPECT_EQ(finite, BINS);   // every speed meets some lobe
}

TEST(ChatterZoa, RootsOnlyOnTheUnstableSideGiveAnEmptyTable)
{
    // Below every natural frequency the response is in phase: no lobe has a positive depth.
    chatter_model_t m = kr5_model();
    const double d[2] = {1, 0};
    static lobe_table_t t;
    build_scan(&t, m, 2, d, 0, M_PI, 1, 0.3, 10, 80, 80, 0.03, 1000);
    // A is the factor matrix over the cut from 0 to π, taken as the difference of its two ends;
    // its determinant is passed as the product term.
    factors_t a = factors(M_PI, 0.3), b = factors(0, 0.3);
    factors_t A = {a.xx - b.xx, a.xy - b.xy, a.yx - b.yx, a.yy - b.yy};
    double roots[4];
    zoa_point(m, 2, A, d, roots, 1, A.xx * A.yy - A.yx * A.xy, 50);
    EXPECT_LE(roots[0], 0);
    EXPECT_LE(roots[1], 0);
    for (int i = 0; i < BINS; i++) {
        ASSERT_EQ(t.lim[i], INFINITY) << i;
        ASSERT_EQ(t.freq[i], 0) << i;
    }
}

TEST(ChatterZoa, BendingTablesStartAtTheFloor)
{
    chatter_model_t m = kr5_bent();
    const double d[2] = {1, 0};
    EXPECT_EQ(chatter_set_rpm_floor(8000), 8000);
    cut_env_t e;
    ASSERT_TRUE(cut_env(m, 2, d, &e, M_PI / 2, M_PI, 0.3));
    ASSERT_NE(e.hi, nullptr);
    // 7980 rpm lies below the 8000 floor, so its bin stays unlimited in the bending table.
    EXPECT_EQ(e.hi->lim[bin_of(7980)], INFINITY);
    EXPECT_TRUE(std::isfinite(e.hi->lim[bin_of(20000)]));
    // Another floor is another table.
    EXPECT_EQ(chatter_set_rpm_floor(40000), 30000);
    cut_env_t f;
    ASSERT_TRUE(cut_env(m, 2, d, &f, M_PI / 2, M_PI, 0.3));
    EXPECT_NE(f.hi, e.hi);
    // The floor only picks the bending table (hi); the main table is shared.
    EXPECT_EQ(f.table, e.table);
    EXPECT_TRUE(std::isnan(chatter_set_rpm_floor(NAN)));
    // After NaN the floor in force reads 1000. Setting 500 then echoes 500 while the floor still
    // reads 1000.
    EXPECT_EQ(chatter_rpm_floor(), 1000);
    EXPECT_EQ(chatter_set_rpm_floor(500), 500);
    EXPECT_EQ(chatter_rpm_floor(), 1000);
}
