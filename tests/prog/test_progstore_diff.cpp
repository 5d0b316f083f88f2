// Program comparison: counts, the method chosen and the changed places, as JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/json.h"
#include "prog/progstore_diff.h"

namespace {

// Checks the JSON summary of progstore_diff. diff expects the call to succeed and returns its
// text, and lines builds n numbered lines from a format. The summary counts each side's lines, the
// shared head and tail, and the additions, removals and changes. It names its method: ends, lcs
// for aligned middles, or in_place. Hunks give 1-based ranges in both texts, and an empty range
// ends one below its start. At most max hunks are written, while hunks_total counts them all.
std::string diff(const std::string &a, const std::string &b, int32_t max = 50)
{
    jb_buf jb = {};
    EXPECT_TRUE(progstore_diff(a.c_str(), b.c_str(), max, &jb));
    std::string s = jb.text ? jb.text : "";
    jb_free(&jb);
    return s;
}

std::string lines(int n, const char *fmt)
{
    std::string s;
    char b[64];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, fmt, i);
        s += b;
        s += "\n";
    }
    return s;
}

TEST(ProgDiff, LineEndingsAndAFinalFeedAreTheSame)
{
    // CRLF against LF, and a missing final feed, compare as equal.
    EXPECT_EQ(diff("G0 X1\r\nG1 Y2\r\n", "G0 X1\nG1 Y2"),
              "{\"same\":true,\"a_lines\":2,\"b_lines\":2,\"common_head\":2,\"common_tail\":0,\"added\":0,\"removed\":0,"
              "\"changed\":0,\"feed_speed_only\":0,\"method\":\"ends\",\"hunks_total\":0,\"hunks\":[]}");
}

TEST(ProgDiff, AnAppendedLineIsOneAddAtTheEnds)
{
    std::string a = lines(5, "G1 X%d");
    EXPECT_EQ(diff(a, a + "M30\n"),
              "{\"same\":false,\"a_lines\":5,\"b_lines\":6,\"common_head\":5,\"common_tail\":0,\"added\":1,\"removed\":0,"
              "\"changed\":0,\"feed_speed_only\":0,\"method\":\"ends\",\"hunks_total\":1,\"hunks\":[{\"a\":[6,5],"
              "\"b\":[6,6],\"kind\":\"add\",\"fs_only\":false,\"a_text\":[],\"b_text\":[\"M30\"]}]}");
}

TEST(ProgDiff, FeedsAndSpeedsOnlyChanges)
{
    std::string a = "G0 Z5\nG1 X1 F100\nG1 X2 S1000\nG1 X3 F200 S2\nM30\n";
    std::string b = "G0 Z5\nG1 X1 F150\nG1 X2 S1200\ng1 x3 f250 s3\nM30\n";
    std::string d = diff(a, b);
    EXPECT_NE(d.find("\"changed\":3,\"feed_speed_only\":3,\"method\":\"lcs\",\"hunks_total\":1"), std::string::npos) << d;
    EXPECT_NE(d.find("\"a\":[2,4],\"b\":[2,4],\"kind\":\"change\",\"fs_only\":true"), std::string::npos) << d;
    struct {
        const char *a, *b;
        bool fs;
    } cases[] = {{"G1 X1 F100", "G1 X1 F 100", false}, {"G1 X1 f100", "G1 X1 F250", true},
                 {"G1 X1 F100", "G1 X2 F100", false}, {"S1000 M3", "s 1000 M3", false}};
    for (auto &c : cases)
        EXPECT_EQ(progstore_diff_fs_only(c.a, (int32_t)strlen(c.a), c.b, (int32_t)strlen(c.b)), c.fs) << c.a << c.b;
}

TEST(ProgDiff, AlignmentFindsTheChangedPlaces)
{
    std::string a = "A\nB\nC\nD\nE\nF\n", b = "A\nX\nC\nD\nF\nG\n";
    // No common tail: the middles B..F and X..G align on C, D and F.
    std::string d = diff(a, b, 0);
    EXPECT_NE(d.find("\"added\":1,\"removed\":1,\"changed\":1"), std::string::npos) << d;
    EXPECT_NE(d.find("\"method\":\"lcs\",\"hunks_total\":3,\"hunks\":[]}"), std::string::npos) << d;
    d = diff(a, b);
    EXPECT_NE(d.find("{\"a\":[2,2],\"b\":[2,2],\"kind\":\"change\""), std::string::npos) << d;
    EXPECT_NE(d.find("{\"a\":[5,5],\"b\":[5,4],\"kind\":\"remove\""), std::string::npos) << d;
    EXPECT_NE(d.find("{\"a\":[7,6],\"b\":[6,6],\"kind\":\"add\""), std::string::npos) << d;
}

TEST(ProgDiff, LargeMiddlesAreComparedInPlaceOrAtTheEnds)
{
    // Each of the 3000 lines differs, and with equal lengths the middles are compared line by line
    // in place.
    std::string a = lines(3000, "G1 X%d"), b = lines(3000, "G1 Y%d");
    std::string d = diff(a, b, 1);
    EXPECT_NE(d.find("\"changed\":3000,\"feed_speed_only\":0,\"method\":\"in_place\",\"hunks_total\":1"), std::string::npos);
    // One extra line at the end gives ends: 3000 changes and one add, as a single hunk.
    d = diff(a, b + "M30\n", 1);
    EXPECT_NE(d.find("\"added\":1,\"removed\":0,\"changed\":3000,\"feed_speed_only\":0,\"method\":\"ends\",\"hunks_total\":1"),
              std::string::npos);
    // Each text array holds the first six lines of its range.
    EXPECT_NE(d.find("\"a_text\":[\"G1 X0\",\"G1 X1\",\"G1 X2\",\"G1 X3\",\"G1 X4\",\"G1 X5\"]"), std::string::npos);
}

}   // namespace
