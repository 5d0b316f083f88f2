// Surface location error: keys, a chattering cut, the memo in front of the computation.
#include "chatter_util.h"
#include "stock/chatter_sle.h"

using namespace chatter;

namespace {

sle_key_t key_of(const double dir[2], double rpm, int N = 2, double ap = 1)
{
    chatter_model_t m = kr5_model();
    sle_key_t k = {};
    EXPECT_TRUE(chatter_sle_key(&m, N, dir, &k, rpm, 0, M_PI, 700, 0.3, ap, 0.02));
    return k;
}

}   // namespace

TEST(ChatterSle, Keys)
{
    chatter_model_t m = kr5_model();
    sle_key_t k;
    struct {
        int N;
        double rpm, ap;
    } refused[] = {{0, 12000, 1}, {2, 0, 1}, {2, 12000, 0}, {2, NAN, 1}, {-1, 12000, 1}};
    for (auto &r : refused) EXPECT_FALSE(chatter_sle_key(&m, r.N, X, &k, r.rpm, 0, 1, 700, 0.3, r.ap, 0.02)) << r.N;
    const double back[2] = {-2, 0}, zero[2] = {0, 0}, diag[2] = {1, 1};
    sle_key_t a = key_of(X, 12000);
    EXPECT_EQ(a.v[0], 2);
    EXPECT_EQ(a.v[5], 0);
    EXPECT_EQ(a.v[6], 240);
    EXPECT_EQ(a.v[17], -100000);   // no bending mode
    auto same = [](const sle_key_t &p, const sle_key_t &q) { return !memcmp(&p, &q, sizeof p); };
    EXPECT_TRUE(same(a, key_of(back, 12000)));   // folded into half a turn
    EXPECT_TRUE(same(a, key_of(zero, 12000)));
    EXPECT_EQ(key_of(diag, 12000).v[5], 9);
    EXPECT_FALSE(same(a, key_of(X, 12050)));
    chatter_model_t rigid = kr5_model();
    rigid.c_tool = 0;   // no logarithm: a value no compliance gives
    sle_key_t r;
    ASSERT_TRUE(chatter_sle_key(&rigid, 2, X, &r, 12000, 0, M_PI, 700, 0.3, 1, 0.02));
    EXPECT_LT(r.v[9], -1000000);
}

TEST(ChatterSle, ChatteringCutFails)
{
    chatter_model_t m = kr5_model();
    double out[2] = {7, 7};
    EXPECT_FALSE(chatter_sle_compute(&m, 2, X, out, 12000, 0, M_PI, 700, 0.3, 100, 0.02));
    EXPECT_FALSE(chatter_sle(&m, 2, X, out, 12000, 0, M_PI, 700, 0.3, 100, 0.02));
    EXPECT_EQ(out[0], 7);   // untouched on a fresh failure
    EXPECT_FALSE(chatter_sle_compute(&m, 2, X, out, 0, 0, M_PI, 700, 0.3, 1, 0.02));
}

TEST(ChatterSle, StableCutLeavesTheWallOffItsPlace)
{
    chatter_model_t m = kr5_model();
    double out[2];
    ASSERT_TRUE(chatter_sle_compute(&m, 2, X, out, 12000, 0, M_PI, 700, 0.3, 0.05, 0.02));
    EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
    EXPECT_GT(fabs(out[0]) + fabs(out[1]), 0);
    EXPECT_LT(fabs(out[0]) + fabs(out[1]), 100);   // µm from 0.05 mm deep
}

TEST(ChatterSle, MemoAnswersRepeatsAndForgetsTheOldest)
{
    chatter_model_t m = kr5_model();
    double out[2], again[2];
    // No tooth ever cuts (pst past pex): cheap and settled.
    auto ask = [&](double rpm, double *o) { return chatter_sle(&m, 2, X, o, rpm, 2, 1, 700, 0.3, 1, 0.02); };
    uint64_t before = sle_computed();
    ASSERT_TRUE(ask(10000, out));
    ASSERT_TRUE(ask(10000, again));
    EXPECT_EQ(sle_computed() - before, 1u);
    EXPECT_EQ(out[0], again[0]);
    for (int i = 1; i <= 8; i++) ask(10000 + 100 * i, again);   // the ninth distinct request
    EXPECT_EQ(sle_computed() - before, 9u);
    ask(10800, again);   // still remembered
    EXPECT_EQ(sle_computed() - before, 9u);
    ask(10000, again);   // replaced
    EXPECT_EQ(sle_computed() - before, 10u);
}
