// Number, axis and date text. No formatted I/O of the runtime library: the firmware writes and
// reads its numbers itself so that its output is the same on every board.
#include "kn_text.h"

#include <float.h>

// Returns the terminator it wrote, so calls can be chained and the next write overwrites it.
char *kn_put(char *dst, const char *text)
{
    while (*text) *dst++ = *text++;
    *dst = 0;
    return dst;
}

// The do-while writes "0" for zero. Ten digits cover any uint32_t, and they are collected
// backwards, then copied out in reverse.
char *kn_put_u32(char *dst, uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *dst++ = digits[--n];
    *dst = 0;
    return dst;
}

char *kn_put_i32(char *dst, int32_t value)
{
    // Negating in unsigned arithmetic handles INT32_MIN, whose magnitude does not fit in int32_t.
    uint32_t mag = (uint32_t)value;
    if (value < 0) {
        *dst++ = '-';
        mag = 0u - mag;
    }
    return kn_put_u32(dst, mag);
}

// Exactly n digits of v, leading zeros included.
static char *put_digits(char *dst, uint32_t v, int n)
{
    // Fills from the right, so a v with more than n digits loses its high digits.
    for (int i = n - 1; i >= 0; i--) {
        dst[i] = (char)('0' + v % 10);
        v /= 10;
    }
    dst += n;
    *dst = 0;
    return dst;
}

// Float to u32 as the controller's FPU converts: saturating, NaN gives 0 (a plain cast of a
// value beyond the range is undefined).
static uint32_t to_u32(float f)
{
    if (!(f > 0)) return 0;
    if (f >= 4294967296.0f) return 4294967295u;
    return (uint32_t)f;
}

// Rounds by adding half of the last kept unit, then prints the integer part and n fraction digits.
// For 2.5 with 2 decimals: f = 2.505, whole 2, r is about 0.505 times 100, giving 50, so the text
// is "2.50". With 0 decimals the text ends in a bare point, such as "3.". At 2^32 and above the
// fraction is set to 0 rather than computed.
char *kn_put_float(char *dst, uint8_t decimals, float value)
{
    static const float half_unit[8] = {0.5f, 0.05f, 0.005f, 0.0005f,
                                       0.00005f, 0.000005f, 0.0000005f, 0.00000005f};
    int n = decimals > 7 ? 7 : decimals;
    float f = (value < 0 ? -value : value) + half_unit[n];
    uint32_t whole = to_u32(f);
    float r = f < 4294967296.0f ? f - (float)whole : 0;
    if (n == 1) {
        r *= 10.0f;
    } else {
        for (int i = 0; i < n / 2; i++) r *= 100.0f;
        if (n & 1) r *= 10.0f;
    }
    if (value < 0) *dst++ = '-';
    dst = kn_put_u32(dst, whole);
    *dst++ = '.';
    return put_digits(dst, to_u32(r), n);
}

// Counts every character after the first point: "0.000" gives 3. A null format, or one with no
// point, gives 1.
uint8_t kn_format_decimals(const char *format)
{
    if (!format) return 1;
    const char *p = format;
    while (*p && *p != '.') p++;
    if (!*p) return 1;
    uint8_t n = 0;
    for (p++; *p; p++) n++;
    return n;
}

// Under report_inches each value is converted from millimetres to inches and printed with 4
// decimals. Otherwise values are printed with 3 decimals, separated by commas.
char *kn_put_values(const kn_kernel *k, char *dst, const float *values)
{
    for (int i = 0; i < k->axes; i++) {
        if (i) *dst++ = ',';
        if (k->set.report_inches)
            dst = kn_put_float(dst, 4, values[i] * 0.03937008f);
        else
            dst = kn_put_float(dst, 3, values[i]);
    }
    *dst = 0;
    return dst;
}

char *kn_put_axes(const kn_kernel *k, char *dst, const float *values)
{
    // Only when set.mode is 2 and diameter mode is on is X printed doubled. This is done on a
    // copy, so the caller's array is unchanged.
    if (k->set.mode != 2 || !k->gc.diameter) return kn_put_values(k, dst, values);
    float v[KN_AXES_MAX];
    for (int i = 0; i < k->axes; i++) v[i] = values[i];
    v[0] *= 2.0f;
    return kn_put_values(k, dst, v);
}

char *kn_put_axes_d(const kn_kernel *k, char *dst, const double *values)
{
    float v[KN_AXES_MAX];
    for (int i = 0; i < k->axes; i++) v[i] = (float)values[i];
    return kn_put_axes(k, dst, v);
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keeps up to 9 significant digits. Further integer digits only raise the exponent, and further
// fraction digits are dropped. "12.50" gives mantissa 1250 and exponent -2, so 12.5. Zeros before
// the first significant digit only move the exponent after a point. A second point ends the
// number. A sign with no digits fails and leaves *pos unchanged.
bool kn_read_float(const char *text, size_t *pos, float *out)
{
    size_t p = *pos;
    bool negative = false;
    if (text[p] == '+' || text[p] == '-') negative = text[p++] == '-';
    uint32_t mantissa = 0;
    int significant = 0, exponent = 0;
    bool point = false, any = false;
    for (;; p++) {
        char c = text[p];
        if (c == '.') {
            if (point) break;
            point = true;
            continue;
        }
        if (!is_digit(c)) break;
        any = true;
        if (mantissa == 0 && c == '0') {   // a leading zero
            if (point) exponent--;
            continue;
        }
        if (significant < 9) {
            mantissa = mantissa * 10 + (uint32_t)(c - '0');
            significant++;
            if (point) exponent--;
        } else if (!point) {
            exponent++;
        }
    }
    if (!any) return false;
    float v = (float)mantissa;
    if (mantissa) {
        while (exponent <= -2) {
            v *= 0.01f;
            exponent += 2;
        }
        if (exponent == -1) v *= 0.1f;
        for (; exponent > 0; exponent--) v *= 10.0f;
    }
    // Also fails on overflow, again without moving *pos.
    if (!(v <= FLT_MAX)) return false;   // beyond a float: infinity is no number
    *out = negative ? -v : v;
    *pos = p;
    return true;
}

// Fails with *pos unchanged when there is no digit or the value passes 4294967295. The 64-bit sum
// lets the check run before truncation.
bool kn_read_uint(const char *text, size_t *pos, uint32_t *out)
{
    size_t p = *pos;
    if (!is_digit(text[p])) return false;
    uint64_t v = 0;
    for (; is_digit(text[p]); p++) {
        v = v * 10 + (uint64_t)(text[p] - '0');
        if (v > 4294967295u) return false;
    }
    *out = (uint32_t)v;
    *pos = p;
    return true;
}

// Days since 1970-01-01 to a calendar date, counted in 400-year eras from 1 March of year 0. Day
// 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, month 1, day 1, year 369 + 1600 + 1 =
// 1970.
void date_of(int64_t days, int32_t *year, uint32_t *month, uint32_t *day)
{
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;                                    // day of era
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // year of era
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // from March 1
    int64_t mp = (5 * doy + 2) / 153;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    *day = (uint32_t)(doy - (153 * mp + 2) / 5 + 1);
    *month = (uint32_t)m;
    *year = (int32_t)(yoe + era * 400 + (m <= 2));
}

// The inverse of date_of. January and February count as months 10 and 11 of the previous year.
static int64_t days_from(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

char *kn_put_datetime(char *dst, int64_t seconds)
{
    // Floor division, so negative times fall on the previous day: -1 gives days -1 and rest 86399,
    // which is 1969-12-31T23:59:59.
    int64_t days = seconds / 86400;
    if (seconds % 86400 < 0) days--;
    int64_t rest = seconds - days * 86400;
    int32_t y;
    uint32_t m, d;
    date_of(days, &y, &m, &d);
    dst = kn_put_i32(dst, y);
    *dst++ = '-';
    dst = put_digits(dst, m, 2);
    *dst++ = '-';
    dst = put_digits(dst, d, 2);
    *dst++ = 'T';
    dst = put_digits(dst, (uint32_t)(rest / 3600), 2);
    *dst++ = ':';
    dst = put_digits(dst, (uint32_t)(rest / 60 % 60), 2);
    *dst++ = ':';
    return put_digits(dst, (uint32_t)(rest % 60), 2);
}

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional trailing Z, with the year from 1970 to 2099.
// Converting to days and back rejects a day that does not exist in its month, because such a day
// rolls into the next month.
bool kn_read_datetime(const char *text, int64_t *seconds)
{
    static const char sep[] = "--T::";
    static const uint32_t lo[6] = {1970, 1, 1, 0, 0, 0};
    static const uint32_t hi[6] = {2099, 12, 31, 23, 59, 59};
    uint32_t v[6];
    size_t p = 0;
    for (int i = 0; i < 6; i++) {
        if (!kn_read_uint(text, &p, &v[i]) || v[i] < lo[i] || v[i] > hi[i]) return false;
        if (i < 5) {
            if (text[p] != sep[i]) return false;
            p++;
        }
    }
    if (text[p] != 'Z' && text[p] != 0) return false;
    int64_t days = days_from(v[0], v[1], v[2]);
    int32_t y;
    uint32_t m, d;
    date_of(days, &y, &m, &d);
    if ((uint32_t)y != v[0] || m != v[1] || d != v[2]) return false;
    *seconds = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
    return true;
}
