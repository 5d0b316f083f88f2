// Plain comments: what the controller would misread is spelled out in ASCII. Drill cycles and
// arcs as the controller reads them in single precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "prog/gcode_safe.h"

namespace {

TEST(PlainAscii, SpellsOutSignsAndTheControllersCommandCharacters)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"\xc3\x98" "6 drill \xe2\x80\x93 90\xc2\xb0", "D6 drill - 90deg"},
        {"Stop!", "Stop."},
        {"Why? ~now", "Why_ -now"},
        {"tab\there\x7f", "tab here "},
        {"\xc3\x86r\xc3\xb8 \xc3\x9f \xc2\xb1" "0.1 \xe2\x89\xa4 \xe2\x80\x9cok\xe2\x80\x9d", "AErD ss +/-0.1 <= \"ok\""},
        {"\xff", "_"},
        {"\xc3", "_"},                        // an é cut after its first byte
        {"\xc3" "A", "_A"},                   // a lead byte without its continuation
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "_ _"},   // no replacement: one underscore per character
    };
    for (auto &c : cases) {
        char out[64];
        size_t n = plain_ascii(out, sizeof out, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out));
    }
}

TEST(PlainAscii, StopsAtTheFirstReplacementThatDoesNotFit)
{
    char out[8];
    EXPECT_EQ(plain_ascii(out, 4, "abcdef"), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(plain_ascii(out, 4, "ab\xc3\x86"), 2u);   // "AE" would need two more bytes
    EXPECT_STREQ(out, "ab");
    memcpy(out, "keep", 5);
    EXPECT_EQ(plain_ascii(out, 0, "abc"), 0u);
    EXPECT_STREQ(out, "keep");
}

TEST(DrillF32, ReadsNumbersDigitByDigit)
{
    EXPECT_FLOAT_EQ(drill_f32_read("-.5"), -0.5f);
    EXPECT_FLOAT_EQ(drill_f32_read("1.2.3"), 1.23f);
    EXPECT_FLOAT_EQ(drill_f32_read("+12.5X"), 12.5f);
    EXPECT_EQ(drill_f32_read("X1"), 0.0f);
    EXPECT_EQ(drill_f32_read(""), 0.0f);
}

TEST(DrillF32, CountsPlungesAsMeantAndAsTheControllerDoes)
{
    EXPECT_EQ(drill_f32_plunges_meant("1", "-3", "1"), 4);
    EXPECT_EQ(drill_f32_plunges_meant("1", "-3", nullptr), 1);
    EXPECT_EQ(drill_f32_plunges_meant("1", "-3", "0"), -1);
    EXPECT_EQ(drill_f32_plunges_meant("-3", "1", "1"), -1);
    float depth = 0;
    EXPECT_EQ(drill_f32_plunges("1", "-3", "1.5", &depth), 3);
    EXPECT_FLOAT_EQ(depth, -3);
    EXPECT_EQ(drill_f32_plunges("1", "-3", "-1", &depth), -1);
    EXPECT_EQ(drill_f32_plunges("1", "-3", "0.000001", &depth), 1000000);   // stops counting there
    EXPECT_EQ(drill_f32_plunges_at("0.1", "-0.1", "0.1", true, 10, &depth), 2);
    EXPECT_FLOAT_EQ(depth, 10 - 2.54f);
    EXPECT_FLOAT_EQ(drill_f32_offset(0.1, 0.2, 0), 0.3f);
}

TEST(DrillF32, SafeRefusesACycleThatCannotRunAndKeepsTheTexts)
{
    char r[16], z[16];
    float off = 0;
    struct {
        const char *r, *z, *q;
    } cases[] = {{"1", "-3", "0"}, {"-3", "1", "1"}, {"2", "2", nullptr}};
    for (auto &c : cases) {
        EXPECT_EQ(drill_f32_safe(c.r, c.z, c.q, false, &off, 1, r, z, sizeof r), 0) << c.r << " " << c.z;
        EXPECT_STREQ(r, c.r);
        EXPECT_STREQ(z, c.z);
    }
    EXPECT_EQ(drill_f32_safe("1", "-3", "1", false, &off, 1, r, z, sizeof r), 1);
    EXPECT_STREQ(r, "1");
    EXPECT_STREQ(z, "-3");
}

TEST(DrillF32, SafeMovesROnlyWhenThatMendsTheCount)
{
    // In floats 0.3 less three pecks of 0.1 stays above 0: a fourth plunge.
    EXPECT_EQ(drill_f32_plunges("0.3", "0", "0.1", nullptr), 4);
    char r[16], z[16];
    float offs[2] = {0, 10};
    EXPECT_EQ(drill_f32_safe("0.3", "0", "0.1", false, offs, 2, r, z, sizeof r), 1);
    EXPECT_STREQ(r, "0.299");
    EXPECT_STREQ(z, "0");
    EXPECT_EQ(drill_f32_plunges_at(r, z, "0.1", false, 10, nullptr), 3);
}

TEST(ArcF32, ExtremesOfArcsAboutTheOrigin)
{
    const double o[2] = {0, 0};
    struct {
        double s[2], e[2];
        bool ccw;
        int grbl, truth;
    } cases[] = {
        {{7, 7}, {7, -7}, false, 1, 1},
        {{7, 7}, {7, -7}, true, 14, 14},
        {{10, 0}, {-10, 0}, true, 2, 7},   // the end on -X counts for the true arc only
        {{10, 0}, {10, 0}, false, 15, 15},
    };
    for (auto &c : cases) {
        double off[2] = {o[0] - c.s[0], o[1] - c.s[1]};
        EXPECT_EQ(arc_f32_grbl(c.s, c.e, off, c.ccw, 0), c.grbl) << c.s[0] << "," << c.s[1] << " ccw " << c.ccw;
        EXPECT_EQ(arc_f32_true(c.s, c.e, off, c.ccw, 0), c.truth) << c.s[0] << "," << c.s[1] << " ccw " << c.ccw;
    }
    const double s[2] = {7, 7}, e[2] = {7, -7}, off[2] = {-7, -7};
    EXPECT_EQ(arc_f32_grbl(s, e, off, false, 2), 15);
    double ext[4] = {};
    EXPECT_EQ(arc_f32_false(s, e, off, false, 0, ext), 0);   // both agree
    EXPECT_EQ(arc_f32_false(s, e, off, false, 2, ext), 0);   // more than one turn reaches all
}

TEST(ArcF32, AFalseExtremeFarFromTheOriginIsReportedWithItsPlace)
{
    // Nearly a full circle clockwise from just below +X to just above it, a million mm up in Y:
    // in floats both ends lie on the X axis, so the controller counts +X as reached.
    const double s[2] = {0.0953939, 1e6 - 0.03}, e[2] = {0.0953939, 1e6 + 0.03}, off[2] = {-0.0953939, 0.03};
    EXPECT_EQ(arc_f32_true(s, e, off, false, 0), 14);
    EXPECT_EQ(arc_f32_grbl(s, e, off, false, 0), 15);
    double ext[4] = {};
    EXPECT_EQ(arc_f32_false(s, e, off, false, 0, ext), 1);
    EXPECT_NEAR(ext[0], 0.1, 1e-6);
}

TEST(ArcF32, RadiusShorterThanHalfTheChordPutsTheCentreOnItsMiddle)
{
    const double s[2] = {0, 0}, e[2] = {10, 0};
    double off[2];
    arc_f32_r_offset(s, e, true, off, 3);
    EXPECT_DOUBLE_EQ(off[0], 5);
    EXPECT_DOUBLE_EQ(off[1], 0);
    arc_f32_r_offset(s, e, true, off, 5 * sqrt(2.0));   // a quarter circle clockwise: centre below
    EXPECT_NEAR(off[0], 5, 1e-5);
    EXPECT_NEAR(off[1], -5, 1e-5);
    arc_f32_r_offset(s, e, false, off, 5 * sqrt(2.0));
    EXPECT_NEAR(off[1], 5, 1e-5);
}

} // namespace
