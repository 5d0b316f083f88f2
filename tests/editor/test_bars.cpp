// Listing time bars: levels against the ~90th-percentile scale, untouched lines on a re-sent
// profile, and the counts the self-test reads.
#include "editor_env.h"

#include <vector>

#include "ui/bridge.h"

// A profile of one record per time, line i + 1 taking times[i].
struct bars_profile {
    std::vector<bridge_pline_t> rows;
    bridge_profile_t p = {};
    bars_profile(const std::vector<float> &times, bool running)
    {
        rows.assign(times.size() + 1, bridge_pline_t{});
        for (size_t i = 0; i < times.size(); i++) rows[i + 1].t = times[i];
        p.running = running ? 1 : 0;
        p.max_line = (int32_t)times.size();
        p.lines = rows.data();
    }
};

// The bar level line n shows, from its markers 9 to 23; -1 when it carries two.
static int bars_level(wxStyledTextCtrl *c, int n)
{
    int bits = c->MarkerGet(n - 1), level = 0;
    for (int k = 9; k <= 23; k++)
        if (bits & (1 << k)) level = level ? -1 : k - 8;
    return level;
}

TEST_F(EditorTest, BarLevelsFollowTheNinetiethPercentileScale)
{
    std::vector<float> twenty(20, 1.0f), tenth;
    twenty[7] = 1e9f;
    for (int i = 1; i <= 10; i++) tenth.push_back((float)i);
    const struct {
        std::vector<float> times;
        std::vector<int> levels;
    } cases[] = {
        {{3, 3, 3, 3, 6}, {8, 8, 8, 8, 15}},
        {tenth, {2, 3, 5, 6, 8, 9, 11, 12, 14, 15}},
        {{0, 5, -1}, {0, 15, 0}},
        {twenty, std::vector<int>(20, 15)},   // a line 10^9 times the scale does not wrap around
        {{0, 0}, {0, 0}},
    };
    wxStyledTextCtrl *c = listing(ed_lines(20));
    for (const auto &k : cases) {
        bars_profile b(k.times, false);
        listing_profile(c, &b.p);
        for (size_t i = 0; i < k.levels.size(); i++)
            EXPECT_EQ(bars_level(c, (int)i + 1), k.levels[i]) << "case of " << k.times.size() << " line " << i + 1;
        EXPECT_EQ(bars_level(c, 21), 0) << "no bar beyond the profile";
    }
}

TEST_F(EditorTest, ReSendingAProfileTouchesOnlyChangedLines)
{
    wxStyledTextCtrl *c = listing(ed_lines(5));
    bars_profile b({3, 3, 3, 3, 6}, true);
    listing_profile(c, &b.p);
    c->MarkerDelete(0, 8 + 8);   // taken away behind the listing's back
    listing_profile(c, &b.p);
    EXPECT_EQ(bars_level(c, 1), 0) << "an unchanged line is not touched";
    b.rows[2].t = 6;
    listing_profile(c, &b.p);
    EXPECT_EQ(bars_level(c, 2), 15);
    EXPECT_EQ(bars_level(c, 3), 8);
}

TEST_F(EditorTest, TheSelfTestCountsBarsAndTheirSource)
{
    wxStyledTextCtrl *c = listing(ed_lines(10));
    bars_profile done({1, 2, 0, 4, 5, 6, 7, 0, 9, 0}, false);
    listing_profile(c, &done.p);
    EXPECT_EQ(listing_bar_lines(c), 7);
    EXPECT_EQ(listing_bars_source(), 2);
    bars_profile running({1, 2}, true);
    listing_profile(c, &running.p);
    EXPECT_EQ(listing_bars_source(), 1);
    EXPECT_EQ(listing_bar_lines(c), 2);
    listing_program(c, ed_lines(10).c_str());
    EXPECT_EQ(listing_bar_lines(c), 0);
    EXPECT_EQ(listing_bars_source(), 0);
}
