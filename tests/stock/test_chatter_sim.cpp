// The milling simulation: refused cuts, a cut that does not move, samples and their spacing, a
// run that blows up, few periods, and the frequency pick away from the tooth harmonics.
#include <vector>

#include "chatter_util.h"
#include "stock/chatter_sim.h"

using namespace chatter;

namespace {

bool run(const chatter_model_t &m, chatter_sim_t *r, double ap, double T, std::vector<chatter_xy_t> *xy = nullptr,
         double rpm = 15000, int N = 2)
{
    return chatter_sim(&m, N, X, xy ? xy->data() : nullptr, xy ? (int)xy->size() : 0, r, rpm, 0, M_PI, 700, 0.3, ap,
                       0.02, T);
}

}   // namespace

TEST(ChatterSim, RefusedCutsGiveZeros)
{
    chatter_model_t m = kr5_model(), quick = kr5_model();
    quick.fn_tool = 1e7;   // more than 100,000 steps a tooth period
    struct {
        const chatter_model_t *m;
        double ap, rpm;
        int N;
    } cases[] = {{&m, 0, 15000, 2}, {&m, -1, 15000, 2}, {&m, 1, 0, 2}, {&m, 1, NAN, 2}, {&m, 1, 15000, 0},
                 {&quick, 1, 15000, 2}};
    for (auto &c : cases) {
        chatter_sim_t r;
        r.count = 5, r.scatter = 1;
        EXPECT_FALSE(run(*c.m, &r, c.ap, 0.01, nullptr, c.rpm, c.N)) << c.ap << " " << c.rpm << " " << c.N;
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(r.scatter, 0);
        EXPECT_EQ(r.dt, 0);
    }
}

TEST(ChatterSim, ToolThatNeverMovesDoesNotChatter)
{
    chatter_model_t rigid = {};   // no mode: the tool stays where it is
    chatter_sim_t r;
    ASSERT_TRUE(run(rigid, &r, 1, 0.05));
    EXPECT_EQ(r.scatter, 0);
    EXPECT_FALSE(r.chatter);
    EXPECT_EQ(r.chatter_hz, 0);
}

TEST(ChatterSim, SamplesAreSpreadOverTheRun)
{
    chatter_model_t m = kr5_model();
    std::vector<chatter_xy_t> xy(2000);
    chatter_sim_t r;
    ASSERT_TRUE(run(m, &r, 0.05, 0.5, &xy));
    // 400 steps a tooth period of 2 ms: 100,000 steps, a sample every 50.
    EXPECT_EQ(r.count, 2000);
    EXPECT_NEAR(r.dt, 50 * 0.002 / 400, 1e-15);
    EXPECT_FALSE(r.chatter);
    EXPECT_EQ(r.chatter_hz, 0);
    EXPECT_GT(fabs(xy[1999].x) + fabs(xy[1999].y), 0);
}

TEST(ChatterSim, BlowingUpStopsEarlyAsChatter)
{
    chatter_model_t m = kr5_model();
    std::vector<chatter_xy_t> xy(2000);
    chatter_sim_t r;
    ASSERT_TRUE(run(m, &r, 1000, 0.5, &xy));
    EXPECT_TRUE(r.chatter);
    EXPECT_LT(r.count, 2000);
}

TEST(ChatterSim, FewerThanFourPeriodsHaveNoScatter)
{
    chatter_model_t m = kr5_model();
    chatter_sim_t r;
    ASSERT_TRUE(run(m, &r, 1000, 3.9 * 0.002, nullptr));
    EXPECT_EQ(r.scatter, 0);
}

TEST(ChatterSim, PickSkipsTheToothHarmonics)
{
    const double f_tp = 500;
    struct {
        std::vector<double> f, amp;
        int want;
    } cases[] = {
        {{500, 760, 1000}, {9, 1, 8}, 1},          // harmonics, however strong, are never picked
        {{1014, 1016, 1200}, {9, 5, 1}, 1},        // 14 Hz off is within 3 %, 16 Hz is not
        {{760, 820}, {3, 3}, 0},                   // the first of equals
        {{760, 820}, {0, 0}, -1},                  // nothing above 0
        {{100, 2000}, {4, 4}, 0},                  // below the first harmonic counts too
    };
    for (auto &c : cases) EXPECT_EQ(sim_pick(c.f.data(), c.amp.data(), (int)c.f.size(), f_tp), c.want) << c.f[0];
}
