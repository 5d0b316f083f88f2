// Number, axis and date text.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kn_text.h"
#include "test_board.h"

// Checks the kernel's text helpers. These are fixed-point float and integer writers that return
// the end of what they wrote, a decimal count taken from a format string, axis lists in
// millimetres or inches, parsers for floats, unsigned integers and date-times that leave position
// and value unchanged on failure, and conversion of day counts to civil dates. put_float wraps
// kn_put_float and checks that the returned end pointer lands on the terminator.
static std::string put_float(float v, uint8_t decimals)
{
    char buf[32];
    char *end = kn_put_float(buf, decimals, v);
    EXPECT_EQ(*end, 0);
    return buf;
}

TEST(KernelText, FixedPointFloats)
{
    // Rounding carries through, so 0.999951 at 4 decimals becomes 1.0000, and a small negative
    // keeps its sign as -0.000.
    struct { float v; uint8_t d; const char *text; } cases[] = {
        {1.23456f, 3, "1.235"}, {-0.0004f, 3, "-0.000"}, {0.999951f, 4, "1.0000"},
        {0, 3, "0.000"}, {25.4f, 1, "25.4"}, {-12.5f, 2, "-12.50"}, {100, 6, "100.000000"},
        {0.05f, 2, "0.05"},
        // beyond the integer range the digits saturate; NaN prints as zero
        {1e21f, 3, "4294967295.000"}, {-1e21f, 1, "-4294967295.0"},
        {std::numeric_limits<float>::infinity(), 2, "4294967295.00"},
        {std::numeric_limits<float>::quiet_NaN(), 3, "0.000"},
    };
    for (auto &c : cases) EXPECT_EQ(put_float(c.v, c.d), c.text) << c.v << "/" << int(c.d);
}

TEST(KernelText, Integers)
{
    char buf[32];
    kn_put_i32(buf, INT32_MIN);
    EXPECT_STREQ(buf, "-2147483648");
    kn_put_u32(buf, 4294967295u);
    EXPECT_STREQ(buf, "4294967295");
    // kn_put returns the end of what it wrote, so writers chain. "error:0" is 7 characters, and
    // the returned end points at its terminator.
    char *end = kn_put_u32(kn_put(buf, "error:"), 0);
    EXPECT_STREQ(buf, "error:0");
    EXPECT_EQ(end - buf, 7);
}

TEST(KernelText, FormatDecimals)
{
    // The count is the number of characters after the point; no string or no point gives 1.
    EXPECT_EQ(kn_format_decimals(nullptr), 1);
    EXPECT_EQ(kn_format_decimals("####0"), 1);
    EXPECT_EQ(kn_format_decimals("#####0.000"), 3);
    EXPECT_EQ(kn_format_decimals("#####0.000##"), 5);
}

TEST(KernelText, AxisValues)
{
    test_board b;
    b.start();
    float v[3] = {25.4f, -1, 0.5f};
    char buf[96];
    kn_put_values(b.k, buf, v);
    // Millimetres print with 3 decimals, and inches with 4 after dividing by 25.4, so -1 becomes
    // -0.0394.
    EXPECT_STREQ(buf, "25.400,-1.000,0.500");
    b.k->set.report_inches = 1;
    kn_put_values(b.k, buf, v);
    EXPECT_STREQ(buf, "1.0000,-0.0394,0.0197");
    b.k->set.report_inches = 0;
    b.k->set.mode = 2;     // lathe, X doubled only in diameter mode
    kn_put_axes(b.k, buf, v);
    EXPECT_STREQ(buf, "25.400,-1.000,0.500");
    // With diameter mode on, X is doubled, 1.25 becoming 2.500, while Y and Z stay as given.
    b.k->gc.diameter = 1;
    double d[3] = {1.25, 2, 3};
    kn_put_axes_d(b.k, buf, d);
    EXPECT_STREQ(buf, "2.500,2.000,3.000");
}

TEST(KernelText, ReadFloat)
{
    // Reading stops at the first character that cannot continue the number, such as the second
    // point in 1.2.3, and pos ends there.
    struct { const char *text; float v; size_t end; } cases[] = {
        {"12.5abc", 12.5f, 4}, {".5", 0.5f, 2}, {"1.2.3", 1.2f, 3}, {"-3", -3, 2},
        {"+0.05", 0.05f, 5}, {"1234567890123", 1234567890123.0f, 13}, {"0.000", 0, 5},
    };
    for (auto &c : cases) {
        size_t pos = 0;
        float v = 99;
        ASSERT_TRUE(kn_read_float(c.text, &pos, &v)) << c.text;
        EXPECT_FLOAT_EQ(v, c.v) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
    // 13 digits keep 9 significant ones, scaled by 10^4.
    size_t pos = 0;
    float v = 0;
    kn_read_float("1234567890123", &pos, &v);
    EXPECT_EQ(v, 123456789.0f * 10 * 10 * 10 * 10);
    // 39 digits still fit a float; beyond its range the text is no number.
    std::string big = "3" + std::string(38, '0');
    pos = 0;
    ASSERT_TRUE(kn_read_float(big.c_str(), &pos, &v));
    EXPECT_FLOAT_EQ(v, 3e38f);
    // These values lie beyond the largest float, so every one is rejected untouched.
    std::string too_big[] = {"4" + std::string(38, '0'), "-1" + std::string(42, '0'),
                             std::string(50, '9'), "1" + std::string(39, '0') + ".5"};
    for (const std::string &bad : too_big) {
        pos = 0;
        v = 7;
        EXPECT_FALSE(kn_read_float(bad.c_str(), &pos, &v)) << bad;
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(v, 7);
    }
    // A sign or point alone is no number, and a failed read leaves pos and v as they were.
    for (const char *bad : {"-", "", ".", "+x", "abc"}) {
        pos = 0;
        v = 7;
        EXPECT_FALSE(kn_read_float(bad, &pos, &v)) << bad;
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(v, 7);
    }
}

TEST(KernelText, ReadUint)
{
    size_t pos = 0;
    uint32_t v = 0;
    ASSERT_TRUE(kn_read_uint("4294967295x", &pos, &v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(pos, 10u);
    // Unlike kn_read_float, a leading plus is refused, as are leading spaces and any value above
    // 4294967295.
    for (const char *bad : {"4294967296", "+5", "", " 1", "99999999999999999999"}) {
        pos = 0;
        v = 1;
        EXPECT_FALSE(kn_read_uint(bad, &pos, &v)) << bad;
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(v, 1u);
    }
}

TEST(KernelText, DateTime)
{
    char buf[32];
    // Negative seconds count back before the epoch.
    struct { int64_t s; const char *text; } cases[] = {
        {0, "1970-01-01T00:00:00"}, {86399, "1970-01-01T23:59:59"},
        {951782400, "2000-02-29T00:00:00"}, {1797054212, "2026-12-12T05:43:32"},
        {-1, "1969-12-31T23:59:59"},
    };
    for (auto &c : cases) {
        kn_put_datetime(buf, c.s);
        EXPECT_STREQ(buf, c.text) << c.s;
    }
    int64_t s = 0;
    ASSERT_TRUE(kn_read_datetime("2026-12-12T05:43:32", &s));
    EXPECT_EQ(s, 1797054212);
    ASSERT_TRUE(kn_read_datetime("2026-12-12T05:43:32Z", &s));
    EXPECT_EQ(s, 1797054212);
    // Text after a Z is ignored, yet a trailing space without a Z fails.
    ASSERT_TRUE(kn_read_datetime("2024-02-29T00:00:00Z trailing after Z", &s));
    // The rejected inputs are impossible days, years outside the accepted span at either end,
    // month 13, hour 24, a space in place of T, and missing seconds. s keeps 5 each time.
    for (const char *bad : {"2026-02-30T00:00:00", "1969-12-31T23:59:59", "2026-12-12T05:43:32 ",
                            "2100-01-01T00:00:00", "2026-13-01T00:00:00", "2026-12-12T24:00:00",
                            "2026-12-12 05:43:32", "2025-02-29T00:00:00", "2026-12-12T05:43"}) {
        s = 5;
        EXPECT_FALSE(kn_read_datetime(bad, &s)) << bad;
        EXPECT_EQ(s, 5);
    }
}

TEST(KernelText, DateOfCivilDays)
{
    int32_t y;
    uint32_t m, d;
    // Dates are packed as y*10000 + m*100 + d so each check is one comparison, and year zero packs
    // to just 301.
    date_of(0, &y, &m, &d);
    EXPECT_EQ(y * 10000 + int(m) * 100 + int(d), 19700101);
    date_of(-719468, &y, &m, &d);   // the era base
    EXPECT_EQ(y * 10000 + int(m) * 100 + int(d), 301);
    date_of(11016, &y, &m, &d);
    EXPECT_EQ(y * 10000 + int(m) * 100 + int(d), 20000229);
}
