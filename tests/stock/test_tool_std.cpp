// The standard cutters: the lookup of a spec and the list's own rules.
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "stock/stock.h"
#include "stock/tool_std.h"

namespace {

// Each spec must find the row the table gives, or -1. The stick-out L never changes the match, so
// "flat 6 n2" with L15.5, L20 or no L finds row 0, while null, empty, all-blank and a bare L find
// nothing.
TEST(ToolStd, FindsTheRowWithAnyStickOut)
{
    struct {
        const char *spec;
        int row;
    } cases[] = {
        {"flat 6 n2 L15.5", 0}, {"flat 6 n2", 0}, {"flat 6 n2 L20", 0}, {"flat 2 n2", -1},
        {"flat 2 n2 s4 l6 L99", 3}, {"reamer 3.175 n4", 34}, {"", -1}, {"   ", -1}, {nullptr, -1}, {"L15.5", -1},
    };
    for (auto &c : cases) EXPECT_EQ(tool_std_find(c.spec), c.row) << (c.spec ? c.spec : "(null)");
}

TEST(ToolStd, EverySpecParsesAsItselfOnce)
{
    std::set<std::string> seen;
    int inch = 0;
    for (int i = 0; i < TOOL_STD_COUNT; i++) {
        const tool_std_t &r = tool_std[i];
        stock_tool_t t;
        char msg[200] = "";
        ASSERT_TRUE(stock_parse_tool(r.spec, &t, msg, sizeof msg)) << r.spec << ": " << msg;
        EXPECT_STREQ(t.spec, r.spec);
        EXPECT_TRUE(seen.insert(r.spec).second) << r.spec;
        EXPECT_EQ(tool_std_find(r.spec), i);
        inch += r.inch;
    }
    // The number of inch rows is pinned, so adding or removing an inch cutter must change this
    // count too.
    EXPECT_EQ(inch, 15);
}

}   // namespace
