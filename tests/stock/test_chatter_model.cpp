// The modal model: the tool tip's response, the modal set, the bending mode's place.
#include <array>
#include <cstring>

#include "chatter_util.h"

using namespace chatter;

TEST(ChatterModel, ResponseAtTheNaturalFrequency)
{
    chatter_model_t m = {};
    m.c_x = 2e-4, m.fn_x = 185, m.zeta_s = 0.04, m.c_y = 3e-4, m.fn_y = 230, m.fn_tool = 2600;
    std::complex<double> g = frf_at(m, 0, 185), h = frf_at(m, 1, 230);
    EXPECT_DOUBLE_EQ(g.real(), 0);
    EXPECT_DOUBLE_EQ(g.imag(), -2e-4 / (2 * 0.04));
    EXPECT_DOUBLE_EQ(h.imag(), -3e-4 / (2 * 0.04));
}

// The lobe scan takes both axes at once: the same bits as one axis at a time.
TEST(ChatterModel, BothAxesAsEach)
{
    chatter_model_t bent = kr5_bent(), plain = kr5_bent();
    plain.c_bend = 0;
    for (const chatter_model_t &m : {bent, plain})
        for (double f : {10.0, 185.0, 230.5, 2600.0, 9000.0, 31000.0}) {
            std::complex<double> gx, gy;
            frf_xy(m, f, &gx, &gy);
            std::complex<double> ax = frf_at(m, 0, f), ay = frf_at(m, 1, f);
            EXPECT_EQ(memcmp(&gx, &ax, sizeof gx), 0) << f;
            EXPECT_EQ(memcmp(&gy, &ay, sizeof gy), 0) << f;
        }
}

TEST(ChatterModel, NoBendingModeEitherWay)
{
    chatter_model_t a = kr5_bent(), b = kr5_bent();
    a.c_bend = 0, a.fn_bend = 9000;   // not apart, so it would widen the scan
    b.fn_bend = 0;
    for (double f : {100.0, 185.0, 2600.0, 9000.0})
        for (int axis : {0, 1}) EXPECT_EQ(frf_at(a, axis, f), frf_at(b, axis, f)) << f;
    const double dir[2] = {0.6, 0.8};
    for (int kind : {0, 1, 2}) {
        mode_set_t sa, sb;
        td_modes(a, dir, kind, &sa);
        td_modes(b, dir, kind, &sb);
        EXPECT_EQ(memcmp(&sa, &sb, sizeof sa), 0) << kind;
    }
    static lobe_table_t ta, tb;
    build(&ta, a, 2, dir, 0, M_PI / 2, 1, 0.3);
    build(&tb, b, 2, dir, 0, M_PI / 2, 1, 0.3);
    EXPECT_EQ(memcmp(ta.lim, tb.lim, sizeof ta.lim), 0);
    EXPECT_EQ(memcmp(ta.freq, tb.freq, sizeof ta.freq), 0);
}

TEST(ChatterModel, ModalSets)
{
    chatter_model_t m = kr5_bent();
    m.c_y = 0;   // left out, and does not raise f_max
    const double dir[2] = {0, 1};
    mode_set_t s;
    td_modes(m, dir, 0, &s);
    ASSERT_EQ(s.n, 5);
    EXPECT_EQ(s.f_max, 18000);
    EXPECT_EQ(s.c_static, 0);
    // X structure along (c, -s), at rest; the tool starts a nanometre out.
    EXPECT_EQ(s.ux[0], 0);
    EXPECT_EQ(s.uy[0], -1);
    EXPECT_EQ(s.q0[0], 0);
    EXPECT_EQ(s.q0[1], 1e-6);
    EXPECT_DOUBLE_EQ(s.k[0], 1 / 4e-4);
    EXPECT_NEAR(sqrt(s.k[0] / s.m[0]) / (2 * M_PI), 185, 1e-9);
    EXPECT_NEAR(s.b[0] / (2 * sqrt(s.k[0] * s.m[0])), 0.03, 1e-12);
    td_modes(m, dir, 1, &s);
    EXPECT_EQ(s.n, 3);
    EXPECT_EQ(s.c_static, 5e-5);
    EXPECT_EQ(s.f_max, 2600);
    td_modes(m, dir, 2, &s);
    ASSERT_EQ(s.n, 2);
    EXPECT_EQ(s.ux[0], 1);
    EXPECT_EQ(s.uy[1], 1);
    EXPECT_EQ(s.f_max, 18000);
}

TEST(ChatterModel, BendingModeApartFromSixTimesTheHighest)
{
    chatter_model_t m = kr5_model();
    m.c_bend = 1e-5;
    double six;
    m.fn_bend = 6 * 2600;
    EXPECT_TRUE(bend_apart(m, &six));
    EXPECT_EQ(six, 15600);
    m.fn_bend = std::nextafter(15600.0, 0.0);
    EXPECT_FALSE(bend_apart(m, &six));
    m.c_bend = 0;
    EXPECT_FALSE(bend_apart(m, &six));
    EXPECT_EQ(six, 0);
}

TEST(ChatterModel, DirectionsOfZeroAndAnyLengthAreUnit)
{
    chatter_model_t m = kr5_model();
    cut_t c;
    chatter_limit_t want, got;
    ASSERT_TRUE(chatter_limit(&m, c.N, c.dir, false, &want, 12000, c.pst, c.pex, c.Kt, c.Kr, 0, INFINITY, 1e-6));
    for (auto d : {std::array<double, 2>{0, 0}, std::array<double, 2>{2, 0}}) {
        ASSERT_TRUE(chatter_limit(&m, c.N, d.data(), false, &got, 12000, c.pst, c.pex, c.Kt, c.Kr, 0, INFINITY, 1e-6));
        EXPECT_EQ(memcmp(&want, &got, sizeof got), 0) << d[0];
    }
}

TEST(ChatterModel, CuttingCoefficients)
{
    double h[4];
    // Two teeth, one at 90 degrees in a cut from 45 to 135 degrees, the other out of it.
    coef_matrix(2, 2 * M_PI * 100, 0.25 / 100, M_PI / 4, 3 * M_PI / 4, 0.5, h);
    EXPECT_NEAR(h[0], -0.5, 1e-12);   // s(-c - Kr s)
    EXPECT_NEAR(h[1], 0, 1e-12);
    EXPECT_NEAR(h[2], 1, 1e-12);      // s(s - Kr c)
    EXPECT_NEAR(h[3], 0, 1e-12);
    double A[4] = {1, 2, 3, 4}, B[4] = {0, 1, 1, 0}, R[4];
    mat_mul(2, A, B, R);
    EXPECT_EQ(R[0], 2);
    EXPECT_EQ(R[3], 3);
}
