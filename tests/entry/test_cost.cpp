// The simulation cost sampler: the figures of a second, the stage words, and the sampler thread
// as FERROWVALE_COST starts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "entry/run.h"
#include "foundation/plat.h"
#include "machine_util.h"
#include "sim/cost.h"
#include "stock/stock.h"
#include "stock_util.h"

TEST(Cost, FiguresOfASecond)
{
    cost_shares_t f;
    // Only the idle slot holds samples, so no stage is busy: there is no busiest (-1) and every
    // share is zero.
    uint64_t idle[9] = {1000};
    cost_figures(idle, 0, &f);
    EXPECT_EQ(f.busiest, -1);
    EXPECT_EQ(f.busiest_share, 0);
    EXPECT_EQ(f.busy_share, 0);
    for (double s : f.share) EXPECT_EQ(s, 0);
    uint64_t mix[9] = {500, 100, 0, 200, 200, 0, 0, 0, 0};   // drives and cut tie: the first wins
    // The numbers fit shares taken over the 500 non-idle samples: 200/500 = 0.4 for the busiest
    // and 100/500 = 0.2 for slot 1. Busy is 500/1000 = 0.5 and the background 250/1000 = 0.25 of
    // all samples.
    cost_figures(mix, 250, &f);
    EXPECT_EQ(f.busiest, 3);
    EXPECT_DOUBLE_EQ(f.busiest_share, 0.4);
    EXPECT_DOUBLE_EQ(f.busy_share, 0.5);
    EXPECT_DOUBLE_EQ(f.chatter_bg_share, 0.25);
    EXPECT_DOUBLE_EQ(f.share[1], 0.2);
}

TEST(Cost, KeysAndWords)
{
    EXPECT_STREQ(cost_key(0), "idle");
    EXPECT_STREQ(cost_key(8), "sound");
    // An index past the nine stages gives an empty key.
    EXPECT_STREQ(cost_key(9), "");
    EXPECT_STREQ(cost_word(0), "");
    EXPECT_STREQ(cost_word(1), "other");
    run_wire();
    // Sets the archive's stock resolution to 0.1 mm, the size each placed cell is compared with
    // below.
    load_archive(R"({"cutting":{"stock_res_mm":0.1}})");
    struct {
        double cell;
        const char *word;
    } cases[] = {{0.05, "fine_cells"}, {0.1, "cutting"}};
    // A cell finer than the archive's resolution (0.05) makes stage 4 read "fine_cells"; one equal
    // to it (0.1) reads "cutting".
    for (auto &c : cases) {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 10, 10, 5);
        stock_pose_t at = {};
        char msg[300] = "";
        ASSERT_TRUE(stock_place(&b, &at, nullptr, msg, sizeof msg, c.cell)) << msg;
        EXPECT_STREQ(cost_word(4), c.word) << c.cell;
    }
    // With no stock placed, stage 4 goes back to "cutting".
    stock_remove();
    EXPECT_STREQ(cost_word(4), "cutting");
}

// The sampler measures whole seconds of wall time, so this waits for them (a few seconds at most).
static bool wait_second(cost_shares_t *f)
{
    // 500 tries of 0.01 s is about five seconds of waiting.
    for (int i = 0; i < 500; i++) {
        if (cost_last_second(f)) return true;
        plat_sleep(0.01);
    }
    return false;
}

TEST(Cost, EnvironmentStartsTheSamplerAndSwitchingOffInvalidates)
{
    // The checks run inside in_child, which returns the first failure as text or an empty string
    // when all pass.
    std::string failed = in_child([] {
        cost_shares_t f;
        unsetenv("FERROWVALE_COST");
        if (cost_wanted() || cost_last_second(&f)) return std::string("sampling without being asked");
        setenv("FERROWVALE_COST", "1", 1);
        if (!cost_wanted()) return std::string("the environment did not start it");
        // The current stage is set to idle (0), so the measured second must name no busiest stage.
        cost_now = 0;
        if (!wait_second(&f)) return std::string("no second measured");
        if (f.busiest != -1) return "busiest " + std::to_string(f.busiest) + " while idle";
        cost_want(true);
        cost_want(false);
        if (cost_last_second(&f)) return std::string("figures kept after switching off");
        // Stage 3 is set so the sampler has something to count again after being switched off.
        cost_now = 3;
        if (!wait_second(&f)) return std::string("no second after switching off");
        cost_now = 0;
        double share[9], busy, bg;
        uint64_t samples;
        cost_totals(share, &busy, &bg, &samples);
        if (samples == 0) return std::string("no samples in the totals");
        return std::string();
    });
    EXPECT_EQ(failed, "");
}
