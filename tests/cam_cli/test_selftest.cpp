// The CAM self-test's reporting: one line a check in its exact form, the counters, the summary and
// the exit code. The whole run, row by row, is the cam_selftest test's (selftest_run.sh).
#include <gtest/gtest.h>

#include <string>

#include "cam_cli/selftest.h"
#include "cli_run.h"

namespace {

// Standard output of fn, with the counters started at 0.
template <class F>
std::string st_output(F &&fn)
{
    passed = failed = 0;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    fn();
    std::string text = out.done();
    rmdir(dir.c_str());
    return text;
}

}   // namespace

TEST(SelftestCheck, HeldAndFailedLinesInTheirExactForm)
{
    struct {
        int held;
        const char *detail;
        const char *line;
    } cases[] = {
        {1, "", "ok   a name\n"},
        {1, "all as expected", "ok   a name: all as expected\n"},
        {0, "", "FAIL a name\n"},
        {0, " area 3 want 4;", "FAIL a name:  area 3 want 4;\n"},
        {256, "", "FAIL a name\n"},   // only the low byte says held
        {0x101, "", "ok   a name\n"},
        {-1, "", "ok   a name\n"},
    };
    for (auto &c : cases) {
        int p = -1, f = -1;
        std::string out = st_output([&] {
            check("a name", c.held, "%s", c.detail);
            p = passed, f = failed;
        });
        EXPECT_EQ(out, c.line) << c.held;
        bool held = (c.held & 0xFF) != 0;
        EXPECT_EQ(p, held ? 1 : 0) << c.held;
        EXPECT_EQ(f, held ? 0 : 1) << c.held;
    }
}

TEST(SelftestCheck, ALongDetailIsCutTo599BytesNeverHalfACharacter)
{
    std::string out = st_output([] { check("long", 0, "%s", std::string(700, 'x').c_str()); });
    EXPECT_EQ(out, "FAIL long: " + std::string(599, 'x') + "\n");

    // "Ø" would straddle the cut: it goes whole.
    std::string wide = std::string(598, 'x') + "\xC3\x98" + "tail";
    out = st_output([&] { check("wide", 1, "%s", wide.c_str()); });
    EXPECT_EQ(out, "ok   wide: " + std::string(598, 'x') + "\n");
    wide = std::string(597, 'x') + "\xC3\x98" + "tail";
    out = st_output([&] { check("wide", 1, "%s", wide.c_str()); });
    EXPECT_EQ(out, "ok   wide: " + std::string(597, 'x') + "\xC3\x98\n");
}

TEST(SelftestCheck, AFailedCheckLetsTheRunGoOnAndTheSummaryCountsBoth)
{
    int code = -1;
    std::string out = st_output([&] {
        check("first", 1, "%s", "");
        check("second", 0, "%d wrong", 3);
        check("third", 1, "all as expected");
        code = selftest_summary();
    });
    EXPECT_EQ(out, "ok   first\nFAIL second: 3 wrong\nok   third: all as expected\n{\"passed\":2,\"failed\":1}\n");
    EXPECT_EQ(code, 1);

    out = st_output([&] {
        check("only", 1, "all as expected");
        code = selftest_summary();
    });
    EXPECT_EQ(out, "ok   only: all as expected\n{\"passed\":1,\"failed\":0}\n");
    EXPECT_EQ(code, 0);
}
