// The clock chip: civil time and the clock's run with virtual time.
#include <gtest/gtest.h>

#include <ctime>

#include "sim/rtc.h"
#include "sim/sim.h"

namespace {

TEST(Rtc, CivilTime)
{
    struct { int64_t s; int year, mon, mday, hour, min, sec; } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0},
        {951782400, 2000, 2, 29, 0, 0, 0},    // 2000 is a leap year
        {4107542400, 2100, 3, 1, 0, 0, 0},    // 2100 is not
        {1767225600, 2026, 1, 1, 0, 0, 0},
        {1767225600 + 86399, 2026, 1, 1, 23, 59, 59},
        {1709164800, 2024, 2, 29, 0, 0, 0},
        {-5, 1970, 1, 1, 0, 0, 0},            // only times since 1970 are meant
    };
    for (auto &c : cases) {
        struct tm t;
        // Only year, month, day and time are filled; the check on tm_wday, tm_yday and tm_isdst
        // shows all three are left 0.
        rtc_civil(c.s, &t);
        EXPECT_EQ(t.tm_year + 1900, c.year) << c.s;
        EXPECT_EQ(t.tm_mon + 1, c.mon) << c.s;
        EXPECT_EQ(t.tm_mday, c.mday) << c.s;
        EXPECT_EQ(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, c.hour * 3600 + c.min * 60 + c.sec) << c.s;
        EXPECT_EQ(t.tm_wday + t.tm_yday + t.tm_isdst, 0) << c.s;
    }
}

TEST(Rtc, CivilTimeAgreesWithTheCLibraryAndRoundTrips)
{
    // Steps of 37 days plus 3671 seconds move the time of day as well as the date on each pass, up
    // to 2 × 10^10 seconds.
    for (int64_t s = 0; s < 20000000000; s += 86400 * 37 + 3671) {
        struct tm mine, libc;
        rtc_civil(s, &mine);
        time_t tt = (time_t)s;
        gmtime_r(&tt, &libc);
        ASSERT_EQ(mine.tm_year, libc.tm_year) << s;
        ASSERT_EQ(mine.tm_mon, libc.tm_mon) << s;
        ASSERT_EQ(mine.tm_mday, libc.tm_mday) << s;
        ASSERT_EQ(mine.tm_hour, libc.tm_hour) << s;
        int64_t back = -1;
        ASSERT_TRUE(rtc_seconds(&mine, &back));
        ASSERT_EQ(back, s);
    }
}

TEST(Rtc, SecondsRefuseTimesBefore1970AndBadMonths)
{
    struct tm t = {};
    // s starts at 7 so the last check shows a refusal leaves it unchanged.
    int64_t s = 7;
    // tm_year counts from 1900, so 69 is 1969; months run 0..11, so 12 and -1 are refused.
    t.tm_year = 69;
    EXPECT_FALSE(rtc_seconds(&t, &s));
    t.tm_year = 70;
    t.tm_mon = 12;
    EXPECT_FALSE(rtc_seconds(&t, &s));
    t.tm_mon = -1;
    EXPECT_FALSE(rtc_seconds(&t, &s));
    EXPECT_EQ(s, 7);
}

TEST(Rtc, ClockCountsWholeSecondsFromWhereItWasSet)
{
    sim_init(50);
    EXPECT_EQ(rtc_now(), 1767225600);
    sim.now = SIM_HZ / 2;   // half a second in
    // Set half a second in, the clock counts whole seconds from this moment: SIM_HZ - 1 ticks
    // later it still reads 1000, at SIM_HZ ticks 1001, and 10 s after that 1011.
    rtc_write(1000);
    sim.now += SIM_HZ - 1;
    EXPECT_EQ(rtc_now(), 1000);
    sim.now += 1;
    EXPECT_EQ(rtc_now(), 1001);
    sim.now += 10 * SIM_HZ;
    EXPECT_EQ(rtc_now(), 1011);
    // Time and clock are put back so later tests start from the same state.
    sim.now = 0;
    rtc_write(1767225600);
}

}  // namespace
