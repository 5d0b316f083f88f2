// Firmware maths against the platform's libm, and the fixed answers for edge arguments.
#include "kn_math.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

const double PI = 3.141592653589793;
const double INF = INFINITY;

// Every series is cut off where its next term is below 1e-17 of the result, so what is
// left is rounding: a few units in the last place. Sine and cosine also carry the
// reduction's absolute error of about one ulp of pi/4, hence their absolute floor.
const double TOL = 2 * DBL_EPSILON;

void expect_close(double got, double want, double tol, const char *fn, double a, double b = 0)
{
    EXPECT_LE(std::fabs(got - want), tol) << fn << "(" << a << ", " << b << ") = " << got
                                          << ", libm says " << want;
}

TEST(KnMath, EdgeArgumentsGiveFixedResults)
{
    struct {
        const char *what;
        double got, want;
    } cases[] = {
        {"pow(-2, 3)", kn_pow(-2, 3), -8},
        {"pow(2, -2)", kn_pow(2, -2), 0.25},
        {"pow(0, -1)", kn_pow(0, -1), INF},
        {"pow(NaN, 0)", kn_pow(NAN, 0), 1},
        {"pow(0, 0.5)", kn_pow(0, 0.5), 0},
        {"pow(0, -0.5)", kn_pow(0, -0.5), INF},
        {"pow(0, 2001)", kn_pow(0, 2001), 0},
        {"pow(0, -2001)", kn_pow(0, -2001), INF},
        {"pow(-3, 1025)", kn_pow(-3, 1025), -INF},
        {"pow(2, 1100)", kn_pow(2, 1100), INF},
        {"pow(0.5, 2000)", kn_pow(0.5, 2000), 0},
        {"pow(-1, 2001)", kn_pow(-1, 2001), -1},
        {"atan2(0, -1)", kn_atan2(0, -1), PI},
        {"atan2(0, 0)", kn_atan2(0, 0), 0},
        {"atan2(1, 0)", kn_atan2(1, 0), PI / 2},
        {"atan2(-1, 0)", kn_atan2(-1, 0), -PI / 2},
        {"asin(2)", kn_asin(2), PI / 2},
        {"asin(-2)", kn_asin(-2), -PI / 2},
        {"acos(2)", kn_acos(2), 0},
        {"acos(-2)", kn_acos(-2), PI},
        {"exp(710)", kn_exp(710), INF},
        {"exp(-746)", kn_exp(-746), 0},
        {"exp(0)", kn_exp(0), 1},
        {"log(0)", kn_log(0), -INF},
        {"log(inf)", kn_log(INF), INF},
        {"log(1)", kn_log(1), 0},
        {"sqrt(-4)", kn_sqrt(-4), 0},
        {"sqrt(NaN)", kn_sqrt(NAN), 0},
        {"sqrt(0)", kn_sqrt(0), 0},
        {"sqrt(2)", kn_sqrt(2), std::sqrt(2.0)},
        {"sqrtf(-1)", kn_sqrtf(-1.0f), 0},
        {"sqrtf(2)", kn_sqrtf(2.0f), std::sqrt(2.0f)},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KnMath, UndefinedArgumentsGiveNaN)
{
    struct {
        const char *what;
        double got;
    } cases[] = {
        {"pow(-8, 1/3)", kn_pow(-8, 1.0 / 3)},
        {"pow(-2, 0.5)", kn_pow(-2, 0.5)},
        {"pow(NaN, 2.5)", kn_pow(NAN, 2.5)},
        {"log(-1)", kn_log(-1)},
        {"log(NaN)", kn_log(NAN)},
        {"exp(NaN)", kn_exp(NAN)},
        {"sin(inf)", kn_sin(INF)},
        {"cos(NaN)", kn_cos(NAN)},
    };
    for (auto &c : cases)
        EXPECT_TRUE(std::isnan(c.got)) << c.what << " = " << c.got;
}

TEST(KnMath, ZerosOfSineAndCosineAreTinyNotZero)
{
    // The double nearest pi is not pi: its sine is the gap, about 1.2e-16.
    double s = kn_sin(PI), c = kn_cos(PI / 2);
    EXPECT_NE(s, 0);
    EXPECT_NE(c, 0);
    EXPECT_NEAR(s, std::sin(PI), 1e-30);
    EXPECT_NEAR(c, std::cos(PI / 2), 1e-30);
}

TEST(KnMath, HugeTrigonometricArgumentsStayFinite)
{
    for (double x : {1e10, -3e12, 1e15, 1.2e18, -5e18}) {
        EXPECT_TRUE(std::isfinite(kn_sin(x))) << x;
        EXPECT_TRUE(std::isfinite(kn_cos(x))) << x;
    }
}

TEST(KnMath, TrigonometryAgreesWithLibm)
{
    for (double x : {1e-9, 0.1, -0.5, 0.7853981633974483, 1.0, 2.0, -3.0, 4.5, 10.0, -37.5, 100.0,
                     1000.25, 12345.678, -1e6}) {
        double tol = TOL * (1 + std::fabs(std::sin(x)));
        expect_close(kn_sin(x), std::sin(x), tol, "sin", x);
        tol = TOL * (1 + std::fabs(std::cos(x)));
        expect_close(kn_cos(x), std::cos(x), tol, "cos", x);
        // tan = sin/cos: the quotient's relative error is that of both parts together.
        double t = std::tan(x);
        expect_close(kn_tan(x), t, 2 * TOL * (1 + std::fabs(t)) * (1 + t * t), "tan", x);
    }
}

TEST(KnMath, ArcFunctionsAgreeWithLibm)
{
    struct {
        double y, x;
    } pts[] = {{1, 1}, {1, 2}, {2, 1}, {-1, 3}, {3, -1}, {-2, -5}, {0.5, -0.001}, {1e-10, 1},
               {1, 1e-10}, {-7, 0.25}, {1e-300, -1e-300}, {0.3, 0.2}};
    // The two angle halvings add their own rounding before the series: allow 4 times more.
    for (auto &p : pts) {
        double want = std::atan2(p.y, p.x);
        expect_close(kn_atan2(p.y, p.x), want, 4 * TOL * std::fabs(want), "atan2", p.y, p.x);
    }
    for (double x : {0.0, 1e-8, 0.5, -0.3, 0.99, -0.999999, 1.0}) {
        double want = std::asin(x);
        expect_close(kn_asin(x), want, 4 * TOL * std::fabs(want), "asin", x);
        want = std::acos(x);
        expect_close(kn_acos(x), want, 4 * TOL * std::fabs(want), "acos", x);
    }
}

TEST(KnMath, ExponentialAndLogarithmAgreeWithLibm)
{
    for (double x : {-745.0, -700.0, -20.0, -1.0, -1e-5, 1e-12, 0.3, 0.34657359, 1.0, 10.0, 100.0,
                     709.7}) {
        double want = std::exp(x);
        if (want < DBL_MIN)   // subnormal: only absolute precision is left
            expect_close(kn_exp(x), want, 4.9e-324, "exp", x);
        else
            expect_close(kn_exp(x), want, TOL * want, "exp", x);
    }
    for (double x : {5e-324, 1e-310, 1e-300, 1e-5, 0.5, 0.70710678, 0.75, 0.999999999999, 1.5, 2.0,
                     10.0, 1e10, 1e300, 1.7e308}) {
        double want = std::log(x);
        expect_close(kn_log(x), want, TOL * std::fabs(want) + DBL_MIN, "log", x);
    }
}

TEST(KnMath, PowerAgreesWithLibm)
{
    struct {
        double x, y;
    } cases[] = {{2, 0.5},     {10, -3.5},     {1.5, 100},       {0.9, 37},     {3, 1.0 / 3},
                 {7.5, 2.25},  {1e-3, 0.7},    {1.0001, 10000.5}, {-1.001, 2000}, {-0.999, 2001},
                 {-1.5, -7},   {1.001, 1024},  {0.5, -1023},     {1e5, 61.5},   {123.0, -0.01}};
    for (auto &c : cases) {
        double want = std::pow(c.x, c.y);
        // Squaring repeats the rounding of each step; e^(y ln x) scales the logarithm's
        // rounding by y ln x. Either way the error in ulps grows with those sizes.
        double ulps = 4 + std::fabs(c.y) + std::fabs(c.y * std::log(std::fabs(c.x)));
        expect_close(kn_pow(c.x, c.y), want, ulps * DBL_EPSILON * std::fabs(want), "pow", c.x, c.y);
    }
}

}   // namespace
