// The board's battery-backed clock chip: whole seconds of virtual time from a settable base.
// It survives board power cycles.
#pragma once

#include <cstdint>
#include <ctime>

int64_t rtc_now(void);                           // Unix seconds, UTC
void rtc_write(int64_t seconds);                 // the clock reads seconds from now on
void rtc_civil(int64_t seconds, struct tm *out); // UTC calendar fields (day, month, year, time)
bool rtc_seconds(const struct tm *t, int64_t *out);   // false before 1970 or a bad month
