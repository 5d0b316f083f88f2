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

struct side_case {
    const chatter_model_t *m;
    double rpm, pst, pex, ap, dir;
};

// The cases side by side, then each alone: the same answers, bit for bit. The number answered.
template <int n> int each_as_alone(const side_case (&cases)[n], sle_req_t (&reqs)[n])
{
    sle_req_t *at[n];
    for (int i = 0; i < n; i++) {
        sle_req_t &q = reqs[i];
        q = sle_req_t{};
        q.model = *cases[i].m, q.N = 2, q.dir[0] = cos(cases[i].dir), q.dir[1] = sin(cases[i].dir);
        q.rpm = cases[i].rpm, q.pst = cases[i].pst, q.pex = cases[i].pex, q.Kt = 700, q.Kr = 0.3;
        q.ap = cases[i].ap, q.fz = 0.02;
        at[i] = &q;
    }
    chatter_sle_compute_many(at, n);
    int fine = 0;
    for (int i = 0; i < n; i++) {
        const sle_req_t &q = reqs[i];
        double out[2];
        bool ok = chatter_sle_compute(&q.model, 2, q.dir, out, q.rpm, q.pst, q.pex, 700, 0.3, q.ap, 0.02);
        EXPECT_EQ(q.ok, ok) << i;
        if (!ok || !q.ok) continue;
        fine++;
        EXPECT_EQ(memcmp(q.out, out, sizeof out), 0) << i << ": " << q.out[0] << " " << out[0];
    }
    return fine;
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

// Requests side by side answer exactly as each does alone: mixed speeds (periods), directions,
// depths, a chattering cut, a bending mode apart (the static compliance) and an unusable one.
TEST(ChatterSle, SideBySideAnswersAsEachAlone)
{
    chatter_model_t plain = kr5_model(), bend = kr5_model();
    bend.c_bend = 6.5e-5, bend.fn_bend = 19245, bend.zeta_b = 0.025;
    const side_case cases[] = {{&plain, 12000, 0, M_PI, 0.05, 0},  {&plain, 12000, 0.3, 2.5, 0.2, 0.4},
                               {&plain, 2500, 0, 1.2, 0.1, 1.1},   {&plain, 12000, 0, M_PI, 100, 0},
                               {&bend, 18000, 0, M_PI, 0.5, 0},    {&bend, 17400, 2.0, M_PI, 0.3, 2.0},
                               {&plain, 0, 0, M_PI, 0.1, 0},       {&bend, 17800, 0.5, 2.9, 0.8, 0.7},
                               {&plain, 12400, 0.1, 3.0, 0.07, 0.2}};
    sle_req_t reqs[sizeof cases / sizeof cases[0]];
    int fine = each_as_alone(cases, reqs);
    EXPECT_GE(fine, 6);
    EXPECT_FALSE(reqs[3].ok);   // chatters
    EXPECT_FALSE(reqs[6].ok);   // no speed
}

// Eight requests of one speed fill a vector of eight lanes (where the machine has one), the rest
// go four or fewer side by side: each answers bit for bit as it does alone, a chattering lane
// dropping out while the others run on.
TEST(ChatterSle, EightOfOneSpeedAnswerAsEachAlone)
{
    chatter_model_t m = kr5_model();
    const side_case cases[] = {{&m, 12000, 0, M_PI, 0.05, 0},    {&m, 12000, 0.3, 2.5, 0.2, 0.4},
                               {&m, 12000, 0, 1.2, 0.1, 1.1},     {&m, 12000, 0, M_PI, 100, 0},
                               {&m, 12000, 2.0, M_PI, 0.3, 2.0},  {&m, 12000, 0.5, 2.9, 0.8, 0.7},
                               {&m, 12000, 0.1, 3.0, 0.07, 0.2},  {&m, 12000, 1.0, 2.0, 0.4, 3.0},
                               {&m, 9000, 0, M_PI, 0.1, 0.5},     {&m, 12000, 0.2, 2.2, 0.15, 1.5}};
    sle_req_t reqs[sizeof cases / sizeof cases[0]];
    int fine = each_as_alone(cases, reqs);
    EXPECT_GE(fine, 8);
    EXPECT_FALSE(reqs[3].ok);   // chatters
}
