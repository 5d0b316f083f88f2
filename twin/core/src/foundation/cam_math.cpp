// The CAM's maths: every routine fixes the order of its double operations, so that an input gives
// the same bits on every machine and thread. Only operations that IEEE arithmetic defines exactly
// come from the platform: sqrt, fmod, frexp, ldexp, integer conversions and snprintf of integers
// and strings (frexp and ldexp read and build the exponent bits directly where that is the same).
#include "foundation/cam_math.h"

#include "foundation/ascii.h"

#include <cmath>
#include <cstdio>
#include <cstring>

static const double cm_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
static const int64_t cm_pow10i[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

static const double cm_half_pi = 1.5707963267948966;
static const double cm_pi = 3.141592653589793;
static const double cm_ln2_hi = 0.6931471803691238, cm_ln2_lo = 1.9082149292705877e-10;

static bool cm_finite(double x) { return x - x == 0; }

// floor(v), computed only below 2^52 (a larger double is already whole).
static double cm_floor(double v)
{
    if (!(v < 4503599627370496.0 && v > -4503599627370496.0)) return v;
    double t = (double)(int64_t)v;
    return t > v ? t - 1 : t;
}

// 2^k for -1022 < k < 1024, built from its exponent bits.
static double cm_two_to(int k)
{
    uint64_t b = (uint64_t)(k + 1023) << 52;
    double v;
    memcpy(&v, &b, sizeof v);
    return v;
}

// frexp, read from the bits for a normal positive x (what frexp gives), else frexp itself.
static double cm_frexp(double x, int *e)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    int biased = (int)(b >> 52);   // x > 0: no sign bit
    if (biased == 0 || biased == 2047) return frexp(x, e);
    *e = biased - 1022;
    b = (b & 0x000fffffffffffffull) | (1022ull << 52);
    double m;
    memcpy(&m, &b, sizeof m);
    return m;
}

// 1/n! as the double nearest to it: n! is exact in a double up to 18!.
static constexpr double cm_inv_fact(int n)
{
    double f = 1;
    for (int i = 2; i <= n; i++) f *= i;
    return 1 / f;
}

void cam_sincos(double *s, double *c, double x)
{
    if (!cm_finite(x)) {
        *s = *c = NAN;
        return;
    }
    double k = cm_floor(x * 0.6366197723675814 + 0.5);
    double r = ((x - k * 1.5707963267341256) - k * 6.077100506303966e-11) - k * 2.0222662487111665e-21;
    double z = r * r;
    static const double sc[] = {cm_inv_fact(17), -cm_inv_fact(15), cm_inv_fact(13), -cm_inv_fact(11),
                                cm_inv_fact(9),  -cm_inv_fact(7),  cm_inv_fact(5),  -cm_inv_fact(3)};
    static const double cc[] = {-cm_inv_fact(18), cm_inv_fact(16), -cm_inv_fact(14), cm_inv_fact(12), -cm_inv_fact(10),
                                cm_inv_fact(8),   -cm_inv_fact(6), cm_inv_fact(4),   -0.5};
    double ps = sc[0];
    for (int i = 1; i < 8; i++) ps = ps * z + sc[i];
    double pc = cc[0];
    for (int i = 1; i < 9; i++) pc = pc * z + cc[i];
    double sv = ps * (r * z) + r, cv = pc * z + 1;
    // k mod 4 in 0..3; fmod gives what the 64-bit remainder gives, without its range limit.
    double qd = fmod(k, 4);
    int q = (int)(qd < 0 ? qd + 4 : qd);
    switch (q) {
    case 0: *s = sv, *c = cv; break;
    case 1: *s = cv, *c = -sv; break;
    case 2: *s = -sv, *c = -cv; break;
    default: *s = -cv, *c = sv; break;
    }
}

double cam_sin(double x)
{
    double s, c;
    cam_sincos(&s, &c, x);
    return s;
}

double cam_cos(double x)
{
    double s, c;
    cam_sincos(&s, &c, x);
    return c;
}

double cam_tan(double x)
{
    double s, c;
    cam_sincos(&s, &c, x);
    return s / c;
}

// 1/n for n = 1, 3, ..., 23, each correctly rounded (as the division at run time would give).
static constexpr double cm_inv_odd[12] = {1.0 / 1,  1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11,
                                          1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21, 1.0 / 23};

// Arctangent of t in [0, 1]: two half-angle steps, then the series to t^23, times four.
static double cm_atan_quarter(double t)
{
    t = t / (sqrt(t * t + 1) + 1);
    t = t / (sqrt(t * t + 1) + 1);
    double tt = t * t, f = cm_inv_odd[11];
    for (int k = 10; k >= 0; k--) f = cm_inv_odd[k] - f * tt;
    return (t * f) * 4;
}

double cam_atan(double x)
{
    if (x != x) return x;
    double a = fabs(x);
    double r = a <= 1 ? cm_atan_quarter(a) : cm_half_pi - cm_atan_quarter(1 / a);
    return x < 0 ? -r : r;
}

double cam_atan2(double y, double x)
{
    if (x != x || y != y) return NAN;
    if (x == 0 && y == 0) return 0;
    double ax = fabs(x), ay = fabs(y);
    double a = ax >= ay ? cm_atan_quarter(ay / ax) : cm_half_pi - cm_atan_quarter(ax / ay);
    if (x < 0) a = cm_pi - a;
    return y < 0 ? -a : a;
}

double cam_asin(double x)
{
    if (x < -1) return -cm_half_pi;
    if (x > 1) return cm_half_pi;
    return cam_atan2(x, sqrt((1 - x) * (1 + x)));
}

double cam_acos(double x)
{
    if (x < -1) return cm_pi;
    if (x > 1) return 0;
    return cam_atan2(sqrt((1 - x) * (1 + x)), x);
}

double cam_exp(double x)
{
    if (x != x) return x;
    if (x > 709.78) return INFINITY;
    if (x < -745.2) return 0;
    double k = cm_floor(x * 1.4426950408889634 + 0.5);
    double r = (x - k * cm_ln2_hi) - k * cm_ln2_lo;
    // 1/i! for i = 13 down to 2, each one division of 1 by the exact product 2 x 3 x ... x i,
    // made once by the compiler with the same rounding.
    static constexpr double inv[] = {cm_inv_fact(13), cm_inv_fact(12), cm_inv_fact(11), cm_inv_fact(10),
                                     cm_inv_fact(9),  cm_inv_fact(8),  cm_inv_fact(7),  cm_inv_fact(6),
                                     cm_inv_fact(5),  cm_inv_fact(4),  cm_inv_fact(3),  cm_inv_fact(2)};
    double p = inv[0];
    for (int i = 1; i < 12; i++) p = p * r + inv[i];
    double v = (p * r + 1) * r + 1;
    // v lies near 1: times 2^k for a normal 2^k is exact, the same as ldexp and quicker.
    if (k > -1022 && k < 1024) return v * cm_two_to((int)k);
    return ldexp(v, (int)k);
}

double cam_log(double x)
{
    if (x != x || x < 0) return NAN;
    if (x == 0) return -INFINITY;
    if (!cm_finite(x)) return INFINITY;
    int e;
    double m = cm_frexp(x, &e);
    if (m < 0.7071067811865476) {
        m = 2 * m;
        e = e - 1;
    }
    double s = (m - 1) / (m + 1), w = s * s;
    double o = cm_inv_odd[10];
    for (int k = 9; k >= 0; k--) o = o * w + cm_inv_odd[k];
    double ed = e;
    return ((2 * s) * o + ed * cm_ln2_lo) + ed * cm_ln2_hi;
}

double cam_pow(double x, double y)
{
    if (x != x || y != y) return NAN;
    if (fabs(y) <= 1073741824.0 && cm_floor(y) == y) {
        uint32_t bits = (uint32_t)fabs(y);
        double r = 1, b = x;
        for (; bits; bits >>= 1) {
            if (bits & 1) r *= b;
            b *= b;
        }
        return y < 0 ? 1 / r : r;
    }
    if (x == 0) return y > 0 ? 0 : INFINITY;
    if (x < 0) return NAN;
    return cam_exp(cam_log(x) * y);
}

double cam_hypot(double x, double y) { return sqrt(x * x + y * y); }

// Rounding of a non-negative m half up, as a double.
static double cm_round_half_up(double m)
{
    double f = cm_floor(m);
    return m - f >= 0.5 ? f + 1 : f;
}

bool cam_round64_ok(double x, int64_t *out)
{
    if (!(fabs(x) < 9223372036854775808.0)) return false;
    double f = cm_round_half_up(fabs(x));
    if (f >= 9223372036854775808.0) return false;   // rounds up to 2^63 itself
    *out = x < 0 ? -(int64_t)f : (int64_t)f;
    return true;
}

int64_t cam_round64(double x)
{
    int64_t n;
    if (cam_round64_ok(x, &n)) return n;
    if (x != x) return 0;
    return x < 0 ? INT64_MIN : INT64_MAX;
}

// Mantissa times 10^e: exact scaling for small cases, 1e22 steps beyond.
static double cm_scale10(uint64_t mant, int64_t e)
{
    double v = (double)mant;
    if (mant <= 9007199254740992ull && e >= 0 && e <= 22) return v * cm_pow10[e];
    if (mant <= 9007199254740992ull && e < 0 && e >= -22) return v / cm_pow10[-e];
    while (e > 22) {
        v = v * 1e22;
        e -= 22;
        if (!cm_finite(v)) return INFINITY;
    }
    while (e < -22 && v != 0) {
        v = v / 1e22;
        e += 22;
    }
    if (e < -22) return 0;
    return e >= 0 ? v * cm_pow10[e] : v / cm_pow10[-e];
}

double cam_strtod(const char *text, const char **end)
{
    const char *p = text;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    uint64_t mant = 0;
    int sig = 0, digits = 0;
    int64_t e = 0;
    for (; ascii_is_digit(*p); p++, digits++) {
        if (sig == 0 && *p == '0') continue;
        if (sig < 19) {
            mant = mant * 10 + (uint64_t)(*p - '0');
            sig++;
        } else {
            e++;
        }
    }
    if (*p == '.') {
        for (p++; ascii_is_digit(*p); p++, digits++) {
            if (sig >= 19) continue;
            e--;
            if (sig == 0 && *p == '0') continue;
            mant = mant * 10 + (uint64_t)(*p - '0');
            sig++;
        }
    }
    if (digits == 0) {
        if (end) *end = nullptr;
        return 0;
    }
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        bool eneg = false;
        if (*q == '+' || *q == '-') eneg = *q++ == '-';
        if (ascii_is_digit(*q)) {
            int64_t ev = 0;
            for (; ascii_is_digit(*q); q++)
                if (ev < 100000) ev = ev * 10 + (*q - '0');
            e += eneg ? -ev : ev;
            p = q;
        }
    }
    if (end) *end = p;
    double v = mant == 0 ? 0 : cm_scale10(mant, e);
    return neg ? -v : v;
}

int cam_fmt(char *buf, size_t size, int decimals, double x)
{
    char text[64];
    int64_t n = 0;
    int d = decimals < 0 ? 0 : decimals > 9 ? 9 : decimals;
    int64_t s = cm_pow10i[d];
    if (!cm_finite(x)) {
        snprintf(text, sizeof text, "nan");
    } else {
        // Fifteen significant digits read back as the same double; more would print noise that reads
        // back as a neighbour and writes differently the next time.
        while (d > 0 && (x < 0 ? -x : x) * (double)s >= 1e15) {
            d--;
            s /= 10;
        }
        double y = (double)s * x;
        n = cam_round64(y);
        if (n == 0) {
            snprintf(text, sizeof text, "0");
        } else {
            uint64_t a = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
            uint64_t frac = a % (uint64_t)s;
            int len = snprintf(text, sizeof text, "%s%llu", n < 0 ? "-" : "", (unsigned long long)(a / (uint64_t)s));
            if (frac) {
                len += snprintf(text + len, sizeof text - (size_t)len, ".%0*llu", d, (unsigned long long)frac);
                while (text[len - 1] == '0') text[--len] = 0;
            }
        }
    }
    return snprintf(buf, size, "%s", text);
}

int cam_fmt_g(char *buf, size_t size, double x)
{
    int digits = 1;
    double a = x < 0 ? -x : x;
    if (a > 0 && cm_finite(a)) {
        for (; a >= 10 && digits < 20; a /= 10) digits++;
        for (; a < 1 && digits > -12; a *= 10) digits--;
    }
    return cam_fmt(buf, size, digits >= 6 ? 0 : 6 - digits > 9 ? 9 : 6 - digits, x);
}
