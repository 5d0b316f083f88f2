// Firmware maths: argument reduction plus truncated Taylor series, evaluated by Horner's
// rule. Only the square root comes from the hardware. No libm call may appear here: the
// results must not depend on the platform's maths library.
#include "kn_math.h"

#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

static const double PI_2 = 1.5707963267948966;
static const double INF = std::numeric_limits<double>::infinity();
static const double NaN = std::numeric_limits<double>::quiet_NaN();

// pi/2 in three parts: k times the first two stays exact for the quadrant counts we meet.
static const double PIO2_1 = 1.5707963267341256;
static const double PIO2_2 = 6.077100506303966e-11;
static const double PIO2_3 = 2.0222662487959506e-21;
static const double TWO_OVER_PI = 0.6366197723675814;

// ln 2 in two parts, for the exponential's reduction and the logarithm's exponent term.
static const double LN2_HI = 0.6931471803691238;
static const double LN2_LO = 1.9082149292705877e-10;
static const double INV_LN2 = 1.4426950408889634;
static const double EXP_MAX = 709.78;
static const double EXP_MIN = -745.2;

// Beyond this every double is an even integer, so rounding is the identity there.
static const double I64_SAFE = 9.0e18;

// Square roots through the SSE unit directly: __builtin_sqrt would keep a libm call for errno.
static double hw_sqrt(double x)
{
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
    return __builtin_sqrt(x);
#endif
}

static float hw_sqrtf(float x)
{
#if defined(__SSE2__)
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
#else
    return __builtin_sqrtf(x);
#endif
}

double kn_sqrt(double x)
{
    return x > 0 ? hw_sqrt(x) : 0.0;
}

float kn_sqrtf(float x)
{
    return x > 0 ? hw_sqrtf(x) : 0.0f;
}

// Nearest integer, halves away from zero; |v| must be below I64_SAFE.
static int64_t round_half_away(double v)
{
    int64_t t = (int64_t)v;
    double frac = v - (double)t;   // exact: the fraction of a double needs no rounding
    if (frac >= 0.5)
        t++;
    else if (frac <= -0.5)
        t--;
    return t;
}

// 2^n for -1022 <= n <= 1023, built from its bits.
static double pow2(int n)
{
    return std::bit_cast<double>((uint64_t)(n + 1023) << 52);
}

// Reduces x to r in [-pi/4, pi/4] and its quadrant q (k mod 4).
static double reduce_quadrant(double x, unsigned *q)
{
    double v = x * TWO_OVER_PI;
    double k;
    if (v > -I64_SAFE && v < I64_SAFE) {
        int64_t ki = round_half_away(v);
        *q = (unsigned)((uint64_t)ki & 3u);
        k = (double)ki;
    } else {
        // Out here v is a multiple of 4 already (or not finite, which ends in NaN anyway),
        // and converting it to an integer would overflow.
        *q = 0;
        k = v;
    }
    return x - k * PIO2_1 - k * PIO2_2 - k * PIO2_3;
}

// c[0] + z (c[1] + z (c[2] + ...)) by Horner's rule.
template <int N> static double poly(const double (&c)[N], double z)
{
    double p = c[N - 1];
    for (int i = N - 2; i >= 0; i--)
        p = c[i] + z * p;
    return p;
}

// sin r = r + r^3 P(r^2), Taylor series up to r^17.
static double sin_small(double r)
{
    static const double P[] = {
        -1.0 / 6.0, 1.0 / 120.0, -1.0 / 5040.0, 1.0 / 362880.0, -1.0 / 39916800.0,
        1.0 / 6227020800.0, -1.0 / 1307674368000.0, 1.0 / 355687428096000.0,
    };
    double z = r * r;
    return r + r * z * poly(P, z);
}

// cos r = 1 + r^2 Q(r^2), Taylor series up to r^16.
static double cos_small(double r)
{
    static const double Q[] = {
        -1.0 / 2.0, 1.0 / 24.0, -1.0 / 720.0, 1.0 / 40320.0, -1.0 / 3628800.0,
        1.0 / 479001600.0, -1.0 / 87178291200.0, 1.0 / 20922789888000.0,
    };
    double z = r * r;
    return 1.0 + z * poly(Q, z);
}

double kn_sin(double x)
{
    unsigned q;
    double r = reduce_quadrant(x, &q);
    switch (q) {
    case 0: return sin_small(r);
    case 1: return cos_small(r);
    case 2: return -sin_small(r);
    default: return -cos_small(r);
    }
}

double kn_cos(double x)
{
    unsigned q;
    double r = reduce_quadrant(x, &q);
    switch (q) {
    case 0: return cos_small(r);
    case 1: return -sin_small(r);
    case 2: return -cos_small(r);
    default: return sin_small(r);
    }
}

double kn_tan(double x)
{
    unsigned q;
    double r = reduce_quadrant(x, &q);
    if (q % 2 == 0)
        return sin_small(r) / cos_small(r);
    return -cos_small(r) / sin_small(r);
}

// atan t for t in [0, 1]: two angle halvings bring t below tan(pi/16), where the
// alternating series up to t^21/21 has converged.
static double atan_unit(double t)
{
    t = t / (kn_sqrt(t * t + 1.0) + 1.0);
    t = t / (kn_sqrt(t * t + 1.0) + 1.0);
    static const double A[] = {
        1.0, -1.0 / 3, 1.0 / 5, -1.0 / 7, 1.0 / 9, -1.0 / 11,
        1.0 / 13, -1.0 / 15, 1.0 / 17, -1.0 / 19, 1.0 / 21,
    };
    return 4.0 * (t * poly(A, t * t));
}

double kn_atan2(double y, double x)
{
    double a = y < 0 ? -y : y;
    double b = x < 0 ? -x : x;
    if (x >= 0 && y >= 0 && a == 0 && b == 0)
        return 0.0;
    double theta = b >= a ? atan_unit(a / b) : PI_2 - atan_unit(b / a);
    if (x < 0)
        theta = KN_PI - theta;
    if (y < 0)
        theta = -theta;
    return theta;
}

double kn_asin(double x)
{
    double c = (1.0 - x) * (1.0 + x);
    return c <= 0 ? kn_atan2(x, 0.0) : kn_atan2(x, kn_sqrt(c));
}

double kn_acos(double x)
{
    double c = (1.0 - x) * (1.0 + x);
    return c <= 0 ? kn_atan2(0.0, x) : kn_atan2(kn_sqrt(c), x);
}

// e^x for x within [EXP_MIN, EXP_MAX]: x = k ln 2 + r, e^r by its series up to r^18.
static double exp_core(double x)
{
    static const double E[] = {
        1.0, 1.0, 1.0 / 2.0, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0, 1.0 / 720.0, 1.0 / 5040.0,
        1.0 / 40320.0, 1.0 / 362880.0, 1.0 / 3628800.0, 1.0 / 39916800.0, 1.0 / 479001600.0,
        1.0 / 6227020800.0, 1.0 / 87178291200.0, 1.0 / 1307674368000.0,
        1.0 / 20922789888000.0, 1.0 / 355687428096000.0, 1.0 / 6402373705728000.0,
    };
    int k = (int)round_half_away(x * INV_LN2);
    double r = x - k * LN2_HI - k * LN2_LO;
    double e = poly(E, r);
    // 2^k in two halves so that neither factor leaves the normal range; only the last
    // product can round, and only when the result is subnormal.
    int half = k / 2;
    return e * pow2(half) * pow2(k - half);
}

double kn_exp(double x)
{
    if (x != x)
        return x;
    if (x > EXP_MAX)
        return INF;
    if (x < EXP_MIN)
        return 0.0;
    return exp_core(x);
}

double kn_log(double x)
{
    if (x != x || x < 0)
        return NaN;
    if (x == 0)
        return -INF;
    if (x == INF)
        return INF;
    int e = 0;
    if (x < std::numeric_limits<double>::min()) {   // subnormal: make it normal first
        x *= pow2(54);
        e = -54;
    }
    uint64_t bits = std::bit_cast<uint64_t>(x);
    e += (int)((bits >> 52) & 0x7ff) - 1022;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | (1022ull << 52));   // [0.5, 1)
    if (m < 0.7071067811865476) {
        m *= 2.0;
        e--;
    }
    double s = (m - 1.0) / (m + 1.0);
    static const double L[] = {
        1.0, 1.0 / 3, 1.0 / 5, 1.0 / 7, 1.0 / 9, 1.0 / 11, 1.0 / 13, 1.0 / 15,
        1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25, 1.0 / 27, 1.0 / 29, 1.0 / 31,
    };
    double ln_m = 2.0 * s * poly(L, s * s);
    return ln_m + e * LN2_LO + e * LN2_HI;
}

static bool is_integer(double y)
{
    if (y != y || y == INF || y == -INF)
        return false;
    if (y <= -I64_SAFE || y >= I64_SAFE)   // every double out here is an integer
        return true;
    return (double)(int64_t)y == y;
}

static bool is_odd(double y)   // y an integer
{
    return y > -I64_SAFE && y < I64_SAFE && ((uint64_t)(int64_t)y & 1u);
}

static double pow_by_squaring(double x, double y)
{
    unsigned n = (unsigned)(y < 0 ? -y : y);
    double result = 1.0;
    double base = x;
    while (n) {
        if (n & 1u)
            result *= base;
        base *= base;
        n >>= 1;
    }
    return y < 0 ? 1.0 / result : result;
}

// e^(y ln x) with the exponential's range checks.
static double pow_general(double x, double y)
{
    return kn_exp(kn_log(x) * y);
}

double kn_pow(double x, double y)
{
    if (y == 0)
        return 1.0;
    if (is_integer(y)) {
        if (y >= -1024 && y <= 1024)
            return pow_by_squaring(x, y);
        if (x == 0)
            return y > 0 ? 0.0 : INF;
        if (x < 0) {
            double mag = pow_general(-x, y);
            return is_odd(y) ? -mag : mag;
        }
        return pow_general(x, y);
    }
    if (x == 0)
        return y > 0 ? 0.0 : INF;
    if (x < 0)
        return NaN;
    return pow_general(x, y);
}
