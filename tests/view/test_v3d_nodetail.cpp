// FERROWVALE_R5_NODETAIL is read once a process: CTest runs this binary with the variable set to
// an empty value, which still turns fine detail off, and once without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "v3d_fixture.h"

namespace {

bool g_off;

TEST(V3dNoDetail, AnyValueEvenEmptyKeepsDetailOff)
{
    ASSERT_EQ(getenv("FERROWVALE_R5_NODETAIL") != nullptr, g_off);
    scene_t s = v3d_test_scene();
    view3d *v = v3d_new(&s);
    bridge_state_t st = {};
    v3d_take(v, &st);
    TestGrid g(100, 100, 2);
    g.c.base_cell = 0.5;
    g.c.t = -1;
    ASSERT_TRUE(bridge_stock(&g.c));
    v3d_take(v, &st);
    v3d_tick(v, false, 1);
    v3d_zoom(v, 40, -1, -1, 0, 0);
    v3d_r5_detail_allow(true);
    v3d_tick(v, false, 2);
    EXPECT_EQ(v->req.w > 0, !g_off);
    v3d_free(v);
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    g_off = argc > 1 && !strcmp(argv[1], "off");
    return RUN_ALL_TESTS();
}
