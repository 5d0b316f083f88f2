// Clock chip. The clock counts whole seconds of virtual time since its base was set, so a base
// set between two whole seconds keeps its offset.
#include "sim/rtc.h"

#include <cstring>

#include "sim/sim.h"

static int64_t base_seconds = 1767225600;   // 2026-01-01T00:00:00Z
static uint64_t base_tick = 0;

int64_t rtc_now(void) { return base_seconds + (int64_t)((sim.now - base_tick) / SIM_HZ); }

void rtc_write(int64_t seconds)
{
    base_seconds = seconds;
    base_tick = sim.now;
}

static bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

static int64_t leaps_through(int64_t y) { return y / 4 - y / 100 + y / 400; }

// Days from 1970-01-01 to the first of January of the year (the year 1970 or later).
static int64_t days_before_year(int64_t y)
{
    return 365 * (y - 1970) + leaps_through(y - 1) - leaps_through(1969);
}

static const int MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static const int DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

void rtc_civil(int64_t seconds, struct tm *out)
{
    if (seconds < 0) seconds = 0;   // only times since 1970 are meant
    memset(out, 0, sizeof *out);
    int64_t days = seconds / 86400, rest = seconds % 86400;
    out->tm_hour = (int)(rest / 3600);
    out->tm_min = (int)(rest / 60 % 60);
    out->tm_sec = (int)(rest % 60);
    int64_t year = 1970 + 400 * (days / 146097);   // 400 years are always 146,097 days
    days %= 146097;
    for (;;) {
        int64_t len = leap(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        year++;
    }
    int month = 0;
    for (; month < 11; month++) {
        int len = MONTH_DAYS[month] + (month == 1 && leap(year));
        if (days < len) break;
        days -= len;
    }
    out->tm_mday = (int)days + 1;
    out->tm_mon = month;
    out->tm_year = (int)(year - 1900);
}

bool rtc_seconds(const struct tm *t, int64_t *out)
{
    int64_t year = (int64_t)t->tm_year + 1900;
    if (year < 1970 || t->tm_mon < 0 || t->tm_mon > 11) return false;
    int64_t days = days_before_year(year) + DAYS_BEFORE_MONTH[t->tm_mon] +
                   (t->tm_mon >= 2 && leap(year)) + t->tm_mday - 1;
    *out = days * 86400 + (int64_t)t->tm_hour * 3600 + (int64_t)t->tm_min * 60 + t->tm_sec;
    return true;
}
