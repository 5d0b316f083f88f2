// Text helpers of the studio model: copies into fixed buffers that never split a UTF-8 sequence,
// translated formats through the positional formatter, grouped numbers and m:ss durations.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/tr_format.h"
#include "studio/sm_private.h"

// How many of the first `avail` bytes of src form whole characters.
static size_t sm_text_whole(const char *src, size_t len, size_t avail)
{
    if (len <= avail) return len;
    size_t n = avail;
    // Back off over continuation bytes to the lead byte of the cut character.
    while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    return n;
}

char *sm_copy(char *dst, size_t size, const char *src)
{
    if (!dst || !size) return dst;
    dst[0] = 0;
    return sm_append(dst, size, src);
}

char *sm_append(char *dst, size_t size, const char *src)
{
    if (!dst || !size) return dst;
    size_t have = strnlen(dst, size - 1);
    if (!src) return dst;
    size_t n = sm_text_whole(src, strlen(src), size - 1 - have);
    memmove(dst + have, src, n);
    dst[have + n] = 0;
    return dst;
}

char *sm_copyn(char *dst, size_t size, const char *src, size_t len)
{
    if (!dst || !size) return dst;
    size_t n = src ? sm_text_whole(src, len, size - 1) : 0;
    memmove(dst, src ? src : "", n);
    dst[n] = 0;
    return dst;
}

char *sm_vfmt(char *dst, size_t size, const char *fmt, va_list ap)
{
    char tmp[4096];
    tr_vsnprintf(tmp, sizeof tmp, fmt ? fmt : "", ap);
    return sm_copy(dst, size, tmp);
}

char *sm_fmt(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sm_vfmt(dst, size, fmt, ap);
    va_end(ap);
    return dst;
}

static char *sm_text_ring(void)
{
    static char ring[8][40];
    static int next;
    next = (next + 1) % 8;
    return ring[next];
}

const char *grouped(int64_t value)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%llu",
             (unsigned long long)(value < 0 ? -(unsigned long long)value : (unsigned long long)value));
    char *out = sm_text_ring();
    size_t o = 0, n = strlen(digits);
    if (value < 0) out[o++] = '-';
    for (size_t i = 0; i < n; i++) {
        // A thin space (U+2009) before every group of three counted from the right.
        if (n >= 4 && i > 0 && (n - i) % 3 == 0) {
            memcpy(out + o, "\xE2\x80\x89", 3);
            o += 3;
        }
        out[o++] = digits[i];
    }
    out[o] = 0;
    return out;
}

const char *group_num(double value)
{
    if (!std::isfinite(value)) value = 0;
    if (value > 9e15) value = 9e15;
    if (value < -9e15) value = -9e15;
    return grouped((int64_t)std::llround(value));
}

const char *minsec(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    if (seconds > 1e12) seconds = 1e12;
    long s = (long)std::lround(seconds);
    char *out = sm_text_ring();
    snprintf(out, 40, "%ld:%02ld", s / 60, s % 60);
    return out;
}
