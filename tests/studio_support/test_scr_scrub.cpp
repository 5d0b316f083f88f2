// Scrubbing of free text and of audit records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "studio_support/studio_crash.h"

// Scrubs into a 512-byte buffer but allows only size bytes, 200 by default.
static std::string scrub_text_of(const std::string &src, size_t size = 200)
{
    char out[512];
    scr_scrub_text(src.c_str(), out, size);
    return out;
}

TEST(ScrubText, Table)
{
    // These set the length limit: a run of 25 hex letters becomes <hex>, while 24 followed by g,
    // and 23 on their own, stay as they are.
    std::string hex24(24, 'a'), hex25(25, 'b');
    struct {
        std::string in, want;
    } cases[] = {
        {"/home/u/p q.nc, rest", "<path>, rest"},
        {"at C:\\jobs\\a.nc", "at <path>"},
        {"feed 1/2 in", "feed 1/2 in"},
        {"speed mm/min", "speed mm/min"},
        {"x C:\\a", "x <path>"},
        {"xC:\\a", "xC:\\a"},
        {"see ~/jobs/a b", "see <path>"},
        {"\\\\server\\share x", "<path>"},
        {hex24 + "g", hex24 + "g"},
        {hex25, "<hex>"},
        {std::string(23, 'c'), std::string(23, 'c')},
        {"M3 S1000 now", "<gcode>now"},
        {"M30", "M30"},
        {"ran G1 X20 Y30", "ran <gcode>"},
        {"x@y", "x@y"},
        {"mail bo.b+1@shop.example.org now", "mail <email> now"},
        {"Teil.STL", "<file>"},
        {"Teil\xc3\xa4.stl", "<file>"},
        {"part.NC", "<file>"},
        {"backup.nc.old", "backup.nc.old"},
        {"a.json.bak", "a.json.bak"},
    };
    for (auto &c : cases) EXPECT_EQ(scrub_text_of(c.in), c.want) << c.in;
}

TEST(ScrubText, CutsAtTheOutputsEnd)
{
    char out[8];
    // "ab " plus "<pat" fills 7 of the 8 bytes; the cut token ends the scan, and the return value
    // is the length written.
    EXPECT_EQ(scr_scrub_text("ab /home/u/x", out, sizeof out), 7u);
    EXPECT_STREQ(out, "ab <pat");   // the token is cut and the scan stops
    // Size 1 holds only the terminator; a null source and size 0 both return 0.
    EXPECT_EQ(scr_scrub_text("abc", out, 1), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(scr_scrub_text(nullptr, out, sizeof out), 0u);
    EXPECT_EQ(scr_scrub_text("abc", out, 0), 0u);
}

static std::string scrub_line_of(const std::string &line, size_t size = 4096)
{
    char out[4096];
    scr_scrub_line(line.c_str(), out, size);
    return out;
}

TEST(ScrubLine, KeepsTheFixedMembersAndPrunesData)
{
    // Members come out in a fixed order and corr is dropped. The machine name is replaced and msg
    // is scrubbed as text. In data, path is removed, arrays become item counts and objects nested
    // below the first level become field counts.
    EXPECT_EQ(scrub_line_of(R"({"act":"job.run","who":{"kind":"ai","name":"bot","model":"m1"},"mc":"Mill 2",)"
                            R"("msg":"see /home/u/a.nc","data":{"path":"/x","k":[1,2,3],"o":{"p":{"q":1}}},)"
                            R"("corr":"c1","ok":true})"),
              R"({"act":"job.run","ok":true,"who":{"kind":"ai","name":"bot","model":"m1"},"mc":"<machine>",)"
              R"("msg":"see <path>","data":{"path":"<removed>","k":"<3 items>","o":{"p":"<1 fields>"}}})");
}

TEST(ScrubLine, UsersChatsAndBadLines)
{
    // A user's name is dropped; a who without a kind becomes "system", and its name is scrubbed as
    // text.
    EXPECT_EQ(scrub_line_of(R"({"act":"x","who":{"kind":"user","name":"Anna"}})"),
              R"({"act":"x","who":{"kind":"user"}})");
    EXPECT_EQ(scrub_line_of(R"({"act":"x","who":{"name":"svc Teil.stl"}})"),
              R"({"act":"x","who":{"kind":"system","name":"svc <file>"}})");
    // In a chat reply the message is replaced, and msg_loc and data are dropped.
    EXPECT_EQ(scrub_line_of(R"({"act":"ai.chat.reply","msg":"hello Anna","msg_loc":"hallo","data":{"n":1}})"),
              R"({"act":"ai.chat.reply","msg":"<message>"})");
    // Anything that is not a JSON object gives the unreadable marker.
    EXPECT_EQ(scrub_line_of("[1,2]"), R"({"unreadable":true})");
    EXPECT_EQ(scrub_line_of("not json"), R"({"unreadable":true})");
    std::string long_msg(100, 'w');
    // A message is capped at 80 characters.
    EXPECT_EQ(scrub_line_of(R"({"msg":")" + long_msg + R"("})"), R"({"msg":")" + std::string(80, 'w') + R"("})");
    // With 8 bytes the line is cut at 7, even in the middle of a member.
    EXPECT_EQ(scrub_line_of(R"({"act":"abcdef"})", 8), R"({"act":)");
}

// The scrubbed lines are JSON that jq reads.
TEST(ScrubLine, JqReadsEveryLine)
{
    const char *lines[] = {R"({"act":"a\"b","data":{"x":[{"y":"C:\\a b"},"\u00e9",null,1.5e3]}})",
                           R"({"act":"x","msg":"\ud83d\ude00 /home/q/\u00e4.nc","ts":"2026"})", "garbage"};
    // mkstemp replaces the XXXXXX and opens the file, so the name is unique.
    char path[] = "/tmp/kr5-scrub-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    char out[4096];
    for (const char *l : lines) {
        scr_scrub_line(l, out, sizeof out);
        fprintf(f, "%s\n", out);
    }
    fclose(f);
    std::string cmd = std::string("jq -c . < ") + path + " > /dev/null 2>&1";
    // system returns 0 only if jq parsed every line, including the escaped quote, the surrogate
    // pair and the garbage line.
    EXPECT_EQ(system(cmd.c_str()), 0);
    remove(path);
}
