// Chatter limits, speed windows and best speeds.
#include <cstring>

#include "chatter_util.h"

using namespace chatter;

// Best speeds round to the nearest multiple of 200 rpm, and a half goes up: 12100 becomes 12200,
// while 12099 becomes 12000.
TEST(ChatterLimit, SpeedsRoundTo200)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    chatter_limit_t r;
    struct {
        double rpm, rounded;
    } cases[] = {{12099, 12000}, {12100, 12200}, {12000, 12000}, {999, 1000}};
    for (auto &k : cases) {
        ASSERT_TRUE(chatter_limit(&m, c.N, c.dir, false, &r, k.rpm, c.pst, c.pex, c.Kt, c.Kr, 0, INFINITY, 1e-6));
        EXPECT_EQ(r.best_rpm, k.rounded) << k.rpm;
    }
}

TEST(ChatterLimit, QuickAnswerComesFromTheTableUncapped)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    cut_env_t e;
    ASSERT_TRUE(cut_env(m, c.N, c.dir, &e, c.pst, c.pex, c.Kr));
    int bin = bin_of(12000);
    // Kt is chosen so this bin's limit becomes lim / Kt = 40 mm. That is over 20 mm, yet the quick
    // answer reports it as it is rather than as INFINITY.
    double Kt = e.table->lim[bin] / 40;   // a limit of 40 mm
    chatter_limit_t r;
    ASSERT_TRUE(chatter_limit(&m, c.N, c.dir, true, &r, 12050, c.pst, c.pex, Kt, c.Kr, 6000, 24000, 2));
    // Equality with the bin of 12000 rather than that of 12050 shows the table is read at the
    // rounded speed.
    EXPECT_EQ(r.limit, e.table->lim[bin] / Kt);
    EXPECT_GT(r.limit, 20);
    EXPECT_EQ(r.freq, e.table->freq[bin]);
    EXPECT_EQ(r.best_rpm, 12000);
    EXPECT_EQ(r.best_limit, r.limit);
}

TEST(ChatterLimit, SearchedLimitAbove20IsUnlimited)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    chatter_limit_t r;
    // A soft material and a cut deeper than the table allows: the search runs and finds a
    // limit far above 20 mm.
    ASSERT_TRUE(chatter_limit(&m, c.N, c.dir, false, &r, 16000, c.pst, c.pex, 1e-3, c.Kr, 0, INFINITY, 1e9));
    // A searched limit above 20 mm becomes INFINITY. With nothing better, the best speed stays at
    // 16000.
    EXPECT_EQ(r.limit, INFINITY);
    EXPECT_EQ(r.best_limit, INFINITY);
    EXPECT_EQ(r.best_rpm, 16000);
}

TEST(ChatterLimit, AboveTheTableSearchesWithoutFrequency)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    chatter_limit_t r;
    // 30100 rpm lies above the lobe table. The result has no table frequency (0) and a searched
    // limit, while the best speed still rounds to 30200.
    ASSERT_TRUE(chatter_limit(&m, c.N, c.dir, false, &r, 30100, c.pst, c.pex, c.Kt, c.Kr, 0, INFINITY, 1e-6));
    EXPECT_EQ(r.freq, 0);
    EXPECT_EQ(r.best_rpm, 30200);
    EXPECT_GT(r.limit, 0);
}

TEST(ChatterLimit, WindowLooksTwoPercentBelow)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    cut_env_t e;
    ASSERT_TRUE(cut_env(m, c.N, c.dir, &e, c.pst, c.pex, c.Kr));
    // This helper gives the searched (not quick) limit at one speed, with any speed range allowed.
    auto at = [&](double rpm) {
        chatter_limit_t r;
        EXPECT_TRUE(chatter_limit(&m, c.N, c.dir, false, &r, rpm, c.pst, c.pex, c.Kt, c.Kr, 0, INFINITY, 1e-6));
        return r.limit;
    };
    // A speed whose own limit beats the worst bin of the 2 % below it.
    int found = 0;
    for (double rpm = 6000; rpm <= 24000 && !found; rpm += 200) {
        // Bin j stands for 1000 + 20j rpm. lo is the first bin at or above 98 % of rpm, and hi is
        // rpm's own bin. For rpm 6000: 0.98 * 6000 = 5880, and (5880 - 1000) / 20 = 244.
        int lo = (int)ceil((0.98 * rpm - 1000) / 20), hi = bin_of(rpm);
        int worst = lo;
        for (int j = lo; j <= hi; j++)
            if (lim_at(e, j) < lim_at(e, worst)) worst = j;
        double below = at(1000 + 20.0 * worst);
        // Only a speed whose own limit is higher than the worst bin's limit shows that the window
        // looks below it.
        if (!(below < at(rpm))) continue;
        found = 1;
        chatter_limit_t w;
        ASSERT_TRUE(chatter_limit_window(&m, c.N, c.dir, &w, rpm, 0, c.pst, c.pex, c.Kt, c.Kr, 1e-6));
        EXPECT_EQ(w.limit, below) << rpm;
        EXPECT_EQ(w.best_rpm, rpm);
        EXPECT_EQ(w.best_limit, below);
    }
    EXPECT_TRUE(found);
}

// Each case breaks one input. field indexes the model as an array of doubles: 2 is fn_x, 3 is fn_y
// and 5 is fn_tool, as the case names say. Otherwise the case sets N or Kt out of range. All three
// entry points must refuse each case.
TEST(ChatterLimit, BadArgumentsAreRefused)
{
    cut_t c;
    chatter_limit_t r;
    struct {
        const char *what;
        int field;   // -1: none
        double value;
        int N;
        double Kt;
    } cases[] = {{"fn_x 0", 2, 0, 2, 700},       {"fn_y negative", 3, -5, 2, 700}, {"fn_tool 0", 5, 0, 2, 700},
                 {"fn_x NaN", 2, NAN, 2, 700},    {"no teeth", -1, 0, 0, 700},     {"Kt 0", -1, 0, 2, 0},
                 {"Kt negative", -1, 0, 2, -1}};
    for (auto &k : cases) {
        chatter_model_t m = kr5_model();
        if (k.field >= 0) ((double *)&m)[k.field] = k.value;
        EXPECT_FALSE(chatter_limit(&m, k.N, c.dir, false, &r, 12000, c.pst, c.pex, k.Kt, c.Kr, 0, INFINITY, 1))
            << k.what;
        EXPECT_FALSE(chatter_limit_window(&m, k.N, c.dir, &r, 12000, 0.1, c.pst, c.pex, k.Kt, c.Kr, 1)) << k.what;
        EXPECT_FALSE(
            chatter_best_window(&m, k.N, c.dir, true, &r, 12000, c.pst, c.pex, k.Kt, c.Kr, 8000, 20000, 0.1, 1))
            << k.what;
    }
    chatter_model_t m = kr5_model();
    // A speed of zero or below is refused, as is a negative value in the argument that is 0.1
    // elsewhere.
    EXPECT_FALSE(chatter_limit_window(&m, c.N, c.dir, &r, 0, 0.1, c.pst, c.pex, c.Kt, c.Kr, 1));
    EXPECT_FALSE(chatter_limit_window(&m, c.N, c.dir, &r, -100, 0.1, c.pst, c.pex, c.Kt, c.Kr, 1));
    EXPECT_FALSE(chatter_limit_window(&m, c.N, c.dir, &r, 12000, -0.01, c.pst, c.pex, c.Kt, c.Kr, 1));
}

TEST(ChatterLimit, BestWindowNeedsARange)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    chatter_limit_t r;
    // A reversed range, an empty range and one starting at or below zero are not refused. The call
    // succeeds and keeps 12345 as the best speed, unrounded.
    for (auto range : {std::pair<double, double>{20000, 8000}, {12000, 12000}, {0, 20000}, {-5, 20000}}) {
        ASSERT_TRUE(chatter_best_window(&m, c.N, c.dir, true, &r, 12345, c.pst, c.pex, c.Kt, c.Kr, range.first,
                                        range.second, 0.1, 1e-6));
        EXPECT_EQ(r.best_rpm, 12345) << range.first;
    }
}

TEST(ChatterLimit, BestWindowBeatsAPoorSpeed)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    chatter_limit_t at, best;
    // Quick answers only: the cut is far below every limit.
    ASSERT_TRUE(chatter_limit_window(&m, c.N, c.dir, &at, 9000, 0.1, c.pst, c.pex, c.Kt, c.Kr, 1e-6));
    ASSERT_TRUE(chatter_best_window(&m, c.N, c.dir, true, &best, 9000, c.pst, c.pex, c.Kt, c.Kr, 6300, 16200, 0.1,
                                    1e-6));
    // Over 6300 to 16200 rpm, the best window must do at least as well as 9000 itself and stay
    // inside the range.
    EXPECT_GE(best.best_limit, at.limit);
    EXPECT_GE(best.best_rpm, 6300);
    EXPECT_LE(best.best_rpm, 16200);
    // Remembered: without search the same answer.
    chatter_limit_t again;
    ASSERT_TRUE(chatter_best_window(&m, c.N, c.dir, false, &again, 9000, c.pst, c.pex, c.Kt, c.Kr, 6300, 16200, 0.1,
                                    1e-6));
    // The whole structs are compared byte for byte, so every field of the remembered answer must
    // match.
    EXPECT_EQ(memcmp(&again, &best, sizeof best), 0);
}
