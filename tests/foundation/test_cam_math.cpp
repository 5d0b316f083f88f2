// The CAM's maths routines: numbers written and read whatever the locale, special values, and
// accuracy and identical bits against a long double reference on one and on many threads.
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/cam_math.h"

namespace {

// Tests the cam_ routines: cam_fmt and cam_strtod against tables of texts, first in the C locale
// and again under a locale with a decimal comma. It also covers special arguments of the
// elementary functions and rounding to 64-bit integers. Accuracy is measured over a grid against
// the long double functions, and the same grid must give equal bit patterns on one and on eight
// threads. cm_bits copies a double into its 64-bit pattern with memcpy, so results are compared by
// bits, which tells -0.0 from 0 and makes equal NaN patterns compare equal.
uint64_t cm_bits(double v)
{
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// size may be smaller than buf to test cutting, but must not exceed 64; the text is read back up
// to the NUL that cam_fmt writes.
std::string cm_text(int decimals, double x, size_t size = 64)
{
    char buf[64];
    cam_fmt(buf, size, decimals, x);
    return buf;
}

// Both tables, as failures; empty when every case holds.
std::string cm_written_failures()
{
    // Rules the table fixes: halves round away from zero, trailing zeros and a bare point are
    // dropped, a result that rounds to zero prints "0" without a sign, and decimals above 9 act as
    // 9 and below 0 as 0. Infinity and NaN both print "nan", and at most fifteen significant
    // digits appear.
    struct {
        int decimals;
        double x;
        size_t size;
        const char *text;
    } cases[] = {
        {2, 0.625, 64, "0.63"},   // halves away from zero; printf gives "0.62"
        {1, -0.05, 64, "-0.1"},
        {4, 1.5, 64, "1.5"},
        {0, -0.4, 64, "0"},
        {2, -0.001, 64, "0"},
        {3, -0.0004, 64, "0"},
        {3, 12.3456, 64, "12.346"},
        {9, 1e-9, 64, "0.000000001"},
        {20, 1e-9, 64, "0.000000001"},   // decimals above 9 act as 9
        {-1, 2.5, 64, "3"},
        {2, 100, 64, "100"},
        {2, -1234.5, 64, "-1234.5"},
        {2, INFINITY, 64, "nan"},
        {2, NAN, 64, "nan"},
        {3, 12.3456, 4, "12."},   // cut to the buffer like snprintf
        // no more than fifteen significant digits: more would read back as another double
        {9, 4444440.414213562, 64, "4444440.41421356"},
        {6, -1234567890.123456, 64, "-1234567890.12346"},
    };
    std::string out;
    // Worked: 4444440.414213562 with 9 decimals has 7 integer digits, so only 8 decimals fit in
    // fifteen significant digits, giving 4444440.41421356.
    for (auto &c : cases) {
        std::string got = cm_text(c.decimals, c.x, c.size);
        if (got != c.text) out += "cm_text(" + std::to_string(c.decimals) + ", " + std::to_string(c.x) + ") = " + got + "; ";
    }
    char small[4];
    // Like snprintf, cam_fmt returns the length the whole text would have, 6 for "12.346", even
    // when only "12." fits.
    if (cam_fmt(small, sizeof small, 3, 12.3456) != 6) out += "fmt's result is not the full length; ";
    return out;
}

std::string cm_read_failures()
{
    // Rules: the longest valid prefix is read, and an exponent marker with no digits after it is
    // not consumed ("12e" ends at 2, "1e+" at 1). A text with no digits gives 0 and a null end.
    // Overflow gives infinity, and underflow gives a zero with the input's sign.
    struct {
        const char *text;
        double value;
        int end;   // bytes read, -1 for a null end
    } cases[] = {
        {"7.5e1y", 75, 5},
        {"+.25", 0.25, 4},
        {"3.4.5", 3.4, 3},
        {"12e", 12, 2},
        {"1e+", 1, 1},
        {"5.", 5, 2},
        {"-", 0, -1},
        {"", 0, -1},
        {"+.e5", 0, -1},
        {"2e400", INFINITY, 5},
        {"-5e-400", -0.0, 7},
        {"-0", -0.0, 2},
        {"0.3", 0.3, 3},
        {"0.1", 0.1, 3},
        {"123.456", 123.456, 7},
        {"0000000000000000000000012", 12, 25},
        {"123456789012345678901234567890", 1234567890123456789.0 * 1e11, 30},
        {"1e999999", INFINITY, 8},
        {"1e-999999", 0, 9},
    };
    std::string out;
    for (auto &c : cases) {
        // A non-null starting value, so a case expecting a null end passes only if cam_strtod sets
        // end to null.
        const char *end = "unset";
        double v = cam_strtod(c.text, &end);
        // end becomes the number of bytes read, or -1 when it is null.
        int got_end = end ? (int)(end - c.text) : -1;
        if (cm_bits(v) != cm_bits(c.value) || got_end != c.end)
            out += std::string(c.text) + " -> " + std::to_string(v) + " end " + std::to_string(got_end) + "; ";
    }
    // A 1 followed by 399 zeros is 1e399: all 400 digits must be consumed, and the value overflows
    // to infinity.
    std::string ones = "1" + std::string(399, '0');
    const char *end = nullptr;
    if (cam_strtod(ones.c_str(), &end) != INFINITY || end != ones.c_str() + 400) out += "400 digits; ";
    // 1e308 lies just below the largest double, so it must stay finite and close to its value.
    double big = cam_strtod("1e308", &end);
    if (!(big > 9.99e307 && big < 1.01e308)) out += "1e308 is not finite; ";
    return out;
}

}  // namespace

TEST(CamMath, NumbersWritten) { EXPECT_EQ(cm_written_failures(), ""); }

TEST(CamMath, NumbersRead) { EXPECT_EQ(cm_read_failures(), ""); }

// A locale whose decimal separator is a comma changes nothing: both tables give the same texts
// and bits.
TEST(CamMath, NumbersIgnoreTheLocale)
{
    // mkdtemp makes a private folder for a locale built with localedef, and LOCPATH makes glibc's
    // setlocale look there.
    char dir[] = "/tmp/kr5-camloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    const char *old_path = getenv("LOCPATH");
    std::string saved_path = old_path ? old_path : "";
    setenv("LOCPATH", dir, 1);
    // comma holds only if the locale was built, could be set, and really uses ',' as its decimal
    // point.
    bool comma = rc == 0 && setlocale(LC_ALL, "de_DE.UTF-8") && strcmp(localeconv()->decimal_point, ",") == 0;
    std::string written, read;
    char platform[32] = "";
    if (comma) {
        // The C library's own %.1f under that locale, checked later to prove the locale took
        // effect while the tables ran.
        snprintf(platform, sizeof platform, "%.1f", 0.5);
        written = cm_written_failures();
        read = cm_read_failures();
    }
    // The locale and LOCPATH are restored and the folder removed before any skip or expectation,
    // so the tests after this one run in the C locale.
    setlocale(LC_ALL, "C");
    if (old_path) setenv("LOCPATH", saved_path.c_str(), 1);
    else unsetenv("LOCPATH");
    if (system((std::string("rm -rf ") + dir).c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma could be made with localedef";
    EXPECT_STREQ(platform, "0,5");   // the locale is really in force
    EXPECT_EQ(written, "");
    EXPECT_EQ(read, "");
}

TEST(CamMath, SpecialValues)
{
    // Expected results, compared by bits: a zero y with negative x gives +pi even for -0, atan2(0,
    // 0) is 0, and acos and asin clamp arguments outside [-1, 1] to the ends. exp overflows to
    // infinity from 709.79, above ln of the largest double, and gives 0 below about -745. pow
    // accepts a negative base only with an integer exponent.
    const double pi = 3.141592653589793, half_pi = 1.5707963267948966;
    struct {
        const char *what;
        double got, want;
    } cases[] = {
        {"atan2(1, 0)", cam_atan2(1, 0), half_pi},
        {"atan2(-0, -3)", cam_atan2(-0.0, -3), pi},
        {"atan2(0, -1)", cam_atan2(0, -1), pi},
        {"atan2(-1, 0)", cam_atan2(-1, 0), -half_pi},
        {"atan2(0, 0)", cam_atan2(0, 0), 0},
        {"acos(-1.5)", cam_acos(-1.5), pi},
        {"acos(1.0000001)", cam_acos(1.0000001), 0},
        {"asin(1.2)", cam_asin(1.2), half_pi},
        {"asin(-2)", cam_asin(-2), -half_pi},
        {"exp(710)", cam_exp(710), INFINITY},
        {"exp(709.79)", cam_exp(709.79), INFINITY},
        {"exp(-746)", cam_exp(-746), 0},
        {"exp(-745.3)", cam_exp(-745.3), 0},
        {"exp(0)", cam_exp(0), 1},
        {"log(0)", cam_log(0), -INFINITY},
        {"log(inf)", cam_log(INFINITY), INFINITY},
        {"log(1)", cam_log(1), 0},
        {"pow(-3, 2)", cam_pow(-3, 2), 9},
        {"pow(-2, 3)", cam_pow(-2, 3), -8},
        {"pow(2, -4)", cam_pow(2, -4), 0.0625},
        {"pow(0, -0.5)", cam_pow(0, -0.5), INFINITY},
        {"pow(2, 10)", cam_pow(2, 10), 1024},
        {"atan(inf)", cam_atan(INFINITY), half_pi},
        {"hypot(3, 4)", cam_hypot(3, 4), 5},
    };
    for (auto &c : cases) EXPECT_EQ(cm_bits(c.got), cm_bits(c.want)) << c.what << " = " << c.got;
    // Each must be NaN: a negative base with a non-integer exponent, log of a negative, any NaN
    // argument (even pow(NAN, 0), where C's pow returns 1), and sin, cos or tan of an infinity.
    double nans[] = {cam_pow(-1, 0.5), cam_pow(-8, 1.0 / 3), cam_pow(NAN, 0), cam_pow(1, NAN), cam_log(-1),
                     cam_log(NAN), cam_exp(NAN), cam_atan(NAN), cam_atan2(NAN, 1), cam_atan2(1, NAN),
                     cam_sin(INFINITY), cam_cos(-INFINITY), cam_tan(NAN), cam_asin(NAN), cam_acos(NAN)};
    for (double v : nans) EXPECT_TRUE(std::isnan(v));
    double s = 0, c = 0;
    // cam_sincos writes both results, and both are NaN for a NaN argument.
    cam_sincos(&s, &c, NAN);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));

    // Rounding goes half away from zero; 0.49999999999999994 must give 0, where floor(x + 0.5)
    // would give 1 because the sum rounds up to 1.0, and 2^52 + 1 must come back exactly.
    struct {
        double x;
        int64_t n;
    } rounds[] = {{3.5, 4}, {-3.5, -4}, {-0.6, -1}, {2.5, 3}, {-2.5, -3}, {-0.4, 0}, {-0.0, 0},
                  {0.49999999999999994, 0}, {4503599627370497.0, 4503599627370497}};
    for (auto &r : rounds) EXPECT_EQ(cam_round64(r.x), r.n) << r.x;
}

// The checked rounding refuses what a 64-bit integer cannot hold instead of overflowing.
TEST(CamMath, CheckedRoundingKnowsItsRange)
{
    // -9223372036854774784, which is 2^63 - 1024 and the largest double below 2^63 in size, is
    // accepted. 2^63 and -2^63 are both refused, as are larger values, infinity and NaN.
    struct {
        double x;
        bool ok;
        int64_t n;
    } cases[] = {{1e18, true, 1000000000000000000}, {-9223372036854774784.0, true, -9223372036854774784},
                 {9223372036854775808.0, false, 0}, {-9223372036854775808.0, false, 0},
                 {1e300, false, 0}, {INFINITY, false, 0}, {NAN, false, 0}};
    for (auto &c : cases) {
        int64_t n = 0;
        EXPECT_EQ(cam_round64_ok(c.x, &n), c.ok) << c.x;
        // n is checked only when the conversion succeeds.
        if (c.ok) {
            EXPECT_EQ(n, c.n) << c.x;
        }
    }
    // Without the check, cam_round64 saturates at the ends of int64_t.
    EXPECT_EQ(cam_round64(1e300), INT64_MAX);
    EXPECT_EQ(cam_round64(-1e300), INT64_MIN);
}

namespace {

// k runs from -5000 to 5000, so x = k * 0.0071 covers about -35.5 to 35.5.
const int cm_kmin = -5000, cm_kmax = 5000;

// Every routine's bits over the accuracy arguments, from `threads` threads.
std::vector<uint64_t> cm_all_bits(int threads)
{
    const int per = 5;
    // Five slots per k. Each thread takes the k values congruent to its index modulo the thread
    // count, so no two threads write the same slot and the vector needs no lock.
    std::vector<uint64_t> out((size_t)(cm_kmax - cm_kmin + 1) * per);
    auto run = [&](int t) {
        for (int k = cm_kmin + t; k <= cm_kmax; k += threads) {
            double x = k * 0.0071;
            size_t at = (size_t)(k - cm_kmin) * per;
            out[at] = cm_bits(cam_sin(x));
            out[at + 1] = cm_bits(cam_cos(x));
            // atan2 gets y = sin x and x = 0.7 cos x from the platform's functions, which sweeps
            // all four quadrants.
            out[at + 2] = cm_bits(cam_atan2(sin(x), 0.7 * cos(x)));
            out[at + 3] = cm_bits(cam_exp(x / 400));
            // At k = 0, fabs(x) is 0, so the bits of log at zero are compared too.
            out[at + 4] = cm_bits(cam_log(fabs(x)));
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(run, t);
    for (auto &th : pool) th.join();
    return out;
}

}  // namespace

TEST(CamMath, AccurateAgainstLongDouble)
{
    // Each routine's largest error over the grid: absolute for sin, cos and atan2, relative for
    // exp, and for log the absolute error divided by max(|log x|, 1). The log error is taken only
    // for x > 0, and e[4] stays 0 otherwise.
    double worst[5] = {0, 0, 0, 0, 0};
    for (int k = cm_kmin; k <= cm_kmax; k++) {
        double x = k * 0.0071;
        long double lx = x;
        double ys = sin(x), xs = 0.7 * cos(x);
        double e[5] = {(double)fabsl(cam_sin(x) - sinl(lx)), (double)fabsl(cam_cos(x) - cosl(lx)),
                       (double)fabsl(cam_atan2(ys, xs) - atan2l(ys, xs)),
                       (double)(fabsl(cam_exp(x / 400) - expl((long double)(x / 400))) / expl((long double)(x / 400))), 0};
        if (x > 0) e[4] = (double)(fabsl(cam_log(x) - logl(lx)) / fmax(fabs(log(x)), 1));
        for (int i = 0; i < 5; i++) worst[i] = fmax(worst[i], e[i]);
    }
    const char *names[] = {"sin", "cos", "atan2", "exp (relative)", "log (scaled)"};
    for (int i = 0; i < 5; i++) EXPECT_LE(worst[i], 1e-14) << names[i];
    // Near the ends of the range: the largest powers of two, subnormal results and arguments.
    // Far out, ln 2 in two parts times k = 1024 leaves a few 1e-14 in exp.
    struct {
        double got;
        long double want, rel;
    } ends[] = {{cam_exp(709.7), expl(709.7L), 1e-13}, {cam_exp(-708.5), expl(-708.5L), 1e-13},
                {cam_exp(-740), expl(-740.0L), 1e-2},  {cam_log(4.9406564584124654e-324), logl(4.9406564584124654e-324L), 1e-14},
                {cam_log(1.7e308), logl(1.7e308L), 1e-14}, {cam_log(2.2250738585072014e-308), logl(2.2250738585072014e-308L), 1e-14}};
    // Relative bounds: 1e-13 for exp near both ends, 1e-2 for exp(-740), whose subnormal result
    // keeps few bits, and 1e-14 for log of the smallest subnormal, of the smallest normal and of a
    // value near the largest double.
    for (auto &e : ends) EXPECT_LE(fabsl((e.got - e.want) / e.want), e.rel) << e.got;
}

// Results must not depend on how many threads compute them; comparing the whole vectors fails on
// any single differing bit.
TEST(CamMath, SameBitsOnOneAndEightThreads) { EXPECT_EQ(cm_all_bits(1), cm_all_bits(8)); }

TEST(CamMath, TanAndPowKeepNotANumber)
{
    // tan(pi/4) must be within 1e-15 of 1, and tan of an infinity or NaN must be NaN.
    EXPECT_NEAR(cam_tan(M_PI / 4), 1, 1e-15);
    EXPECT_TRUE(std::isnan(cam_tan(INFINITY)));
    EXPECT_TRUE(std::isnan(cam_tan(-INFINITY)));
    EXPECT_TRUE(std::isnan(cam_tan(NAN)));
    EXPECT_DOUBLE_EQ(cam_pow(2, 10), 1024);
    EXPECT_TRUE(std::isnan(cam_pow(NAN, 0)));   // the platform's pow gives 1 here
    EXPECT_TRUE(std::isnan(cam_pow(1, NAN)));
}
