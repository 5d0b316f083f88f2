// G-code output safety: comments in plain ASCII. The controller acts on '!', '?' and '~' anywhere
// in a line and knows nothing of UTF-8, so text written into a program is spelled out in ASCII.
#include "prog/gcode_safe.h"

#include <cstdint>
#include <cstring>

namespace {

// U+00C0 to U+00FF in order; Ø and ø are the diameter sign, not a letter O.
const char *const latin1[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O", "x", "D", "U", "U", "U", "U", "Y", "TH", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "/", "D", "u", "u", "u", "u", "y", "th", "y",
};

struct sign {
    uint32_t code;
    const char *text;
};

const sign signs[] = {
    {0x00A0, " "},   {0x00B0, "deg"}, {0x00BA, "deg"}, {0x00B1, "+/-"},    {0x00B2, "2"},  {0x00B3, "3"},
    {0x00B5, "u"},   {0x03BC, "u"},   {0x00BC, "1/4"}, {0x00BD, "1/2"},    {0x00BE, "3/4"}, {0x2010, "-"},
    {0x2011, "-"},   {0x2012, "-"},   {0x2013, "-"},   {0x2014, "-"},      {0x2212, "-"},  {0x2018, "'"},
    {0x2019, "'"},   {0x2032, "'"},   {0x201C, "\""},  {0x201D, "\""},     {0x2033, "\""}, {0x2022, "*"},
    {0x2026, "..."}, {0x2248, "approx"}, {0x2264, "<="}, {0x2265, ">="}, {0x2300, "D"},
};

const char *ascii_of(unsigned char c, char one[2])
{
    if (c < 32 || c == 127) c = ' ';
    else if (c == '!') c = '.';
    else if (c == '?') c = '_';
    else if (c == '~') c = '-';
    one[0] = (char)c;
    one[1] = 0;
    return one;
}

const char *text_of(uint32_t cp)
{
    if (cp >= 0xC0 && cp <= 0xFF) return latin1[cp - 0xC0];
    for (const sign &s : signs)
        if (s.code == cp) return s.text;
    return "_";
}

// Reads one character at p: its replacement and how many bytes it took.
const char *next(const unsigned char *p, size_t *used, char one[2])
{
    unsigned char c = p[0];
    *used = 1;
    if (c < 0x80) return ascii_of(c, one);
    int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    if (more < 0) return "_";
    uint32_t cp = c & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
    for (int i = 1; i <= more; i++) {
        if ((p[i] & 0xC0) != 0x80) return "_";   // also stops at the terminating zero
        cp = cp << 6 | (p[i] & 0x3F);
    }
    *used = (size_t)more + 1;
    return text_of(cp);
}

} // namespace

size_t plain_ascii(char *dst, size_t cap, const char *text)
{
    if (!cap) return 0;
    size_t len = 0;
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (*p) {
        char one[2];
        size_t used;
        const char *r = next(p, &used, one);
        size_t n = strlen(r);
        if (len + n + 1 > cap) break;
        memcpy(dst + len, r, n);
        len += n;
        p += used;
    }
    dst[len] = 0;
    return len;
}
