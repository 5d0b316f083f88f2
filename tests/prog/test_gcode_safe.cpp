// Plain comments: what the controller would misread is spelled out in ASCII.
#include <gtest/gtest.h>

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

} // namespace
