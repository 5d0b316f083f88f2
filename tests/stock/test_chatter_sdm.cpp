// Semi-discretization: free modes decay, the step count's bounds, the limit search's brackets and
// answers against a plain bisection of the growth.
#include "chatter_util.h"
#include "stock/chatter_sdm.h"

using namespace chatter;

namespace {

double bisect_growth(const chatter_model_t &m, const cut_t &c, int steps, double rpm, double lo, double hi)
{
    for (int i = 0; i < 16; i++) {
        double mid = 0.5 * (lo + hi);
        if (chatter_sdm_growth(&m, c.N, X, steps, mid, rpm, c.pst, c.pex, c.Kt, c.Kr) < 1) lo = mid;
        else hi = mid;
    }
    return lo;
}

}   // namespace

TEST(ChatterSdm, NoToothInTheCutLeavesTheFreeModes)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    // pst past pex: no tooth at any step's middle, however deep.
    double g = chatter_sdm_growth(&m, c.N, X, 10, 1e6, 12000, 2, 1, c.Kt, c.Kr);
    EXPECT_GT(g, 0);
    EXPECT_LT(g, 1);
    EXPECT_GT(chatter_sdm_growth(&m, c.N, X, 10, 1e3, 12000, c.pst, c.pex, c.Kt, c.Kr), 1);
}

TEST(ChatterSdm, StepsPerPeriod)
{
    mode_set_t set;
    chatter_model_t m = kr5_model();
    td_modes(m, X, 0, &set);
    EXPECT_EQ(sdm_steps(set, 2, 12000, 2000), SDM_STEPS_MAX);
    EXPECT_EQ(sdm_steps(set, 2, 12000, 1), (int)ceil(16 * 2600 * 60 / (2 * 12000.0)));
    EXPECT_EQ(sdm_steps(set, 2, 12000, 300), 300);
    mode_set_t none = {};
    EXPECT_EQ(sdm_steps(none, 2, 12000, 1), 10);
}

TEST(ChatterSdm, LimitIsAStableDepthNearTheZerothOrder)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    c.pst = 0, c.pex = M_PI;
    double d = chatter_sdm_limit(&m, c.N, X, 10, 12000, c.pst, c.pex, c.Kt, c.Kr);
    ASSERT_TRUE(std::isfinite(d));
    ASSERT_GT(d, 0);
    EXPECT_LT(chatter_sdm_growth(&m, c.N, X, 10, d, 12000, c.pst, c.pex, c.Kt, c.Kr), 1);
    double z = chatter_zoa_limit(&m, c.N, X, 12000, c.pst, c.pex, c.Kt, c.Kr);
    EXPECT_GT(d / z, 0.5) << d << " " << z;
    EXPECT_LT(d / z, 2.0) << d << " " << z;
}

TEST(ChatterSdm, OffTheTableTheSearchSpansTwentyMillimetres)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    // 40,000 rpm lies above the lobe table: the bracket is [0, 20] mm.
    double d = chatter_sdm_limit(&m, c.N, X, 10, 40000, c.pst, c.pex, c.Kt, c.Kr);
    EXPECT_GT(d, 0);
    EXPECT_EQ(d, bisect_growth(m, c, 10, 40000, 0, 20));
    EXPECT_EQ(chatter_sdm_limit(&m, c.N, X, 10, 12000, c.pst, c.pex, 1e-4, c.Kr), INFINITY);   // stable at 20 mm
    EXPECT_EQ(chatter_sdm_limit(&m, 0, X, 10, 12000, c.pst, c.pex, c.Kt, c.Kr), 0);
}
