// The trail's length limit from FERROWVALE_TRAIL_MAX, which is read once a process: CTest runs
// this binary once per value and passes the limit it must arrive at.
#include <gtest/gtest.h>

#include <cstdlib>

#include "view/scene.h"
#include "view/trail.h"

namespace {

int32_t g_want;

TEST(TrailLimit, FromTheEnvironment)
{
    ASSERT_EQ(trail_limit(), g_want);
    if (g_want > 100000) return;   // the default is not filled here: two million points cost too much
    scene_t s = {};
    trail_t t = {};
    trail_clear(&t);
    // A zigzag: no two points merge.
    for (int i = 0; i <= g_want; i++) {
        pb_sample_t p = {0, (double)i, (double)(i % 2), 0, 0, 0, 0, 0, 1};
        trail_add(&t, &s, &p);
        if (i < g_want) {
            ASSERT_EQ(t.count, i + 1);
        }
    }
    // The last point found the trail full: the older half went first.
    int32_t dropped = g_want / 2;
    EXPECT_EQ(t.count, g_want - dropped + 1);
    EXPECT_NEAR(t.pos[0] * 1000, dropped, 1e-3);
    EXPECT_EQ(t.dirty_first, 0);
    EXPECT_EQ(t.dirty_last, t.count - 1);
    trail_free(&t);
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: test_view_trail_limit LIMIT (the limit FERROWVALE_TRAIL_MAX must give)\n");
        return 2;
    }
    g_want = atoi(argv[1]);
    return RUN_ALL_TESTS();
}
